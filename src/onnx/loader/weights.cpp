/*
 * Turns a model's initializers into tensor data records, keyed by the ValueId their name has in
 * the graph's Scope, and collects them in a WeightStore. load_external_data walks the
 * initializers: it charges the budget, resolves the data type and dimensions, then either decodes
 * an inline payload into little-endian bytes or checks an external reference. For an external
 * reference it memory-maps the named file once per resolved path and records the byte window.
 * initializer_bytes later reads back either kind of record, slicing external windows out of the
 * store's mappings. Each mapping takes an identity from a process-wide counter.
 */
#include "onnx/loader/weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/excerpt.h"
#include "common/file.h"
#include "common/utf8.h"
#include "onnx/ir/debug_text.h"

namespace corvane::onnx::loader {
namespace {

using ir::DataType;
using ir::debug_quoted;

// Starts at 1; map_file refuses once it reaches UINT64_MAX, so that value is never handed out.
std::atomic<std::uint64_t> g_next_identity{1};

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// "+16" and "16" are 16; anything that is not a plain decimal number fitting 64 bits is not.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Only one leading plus sign is dropped, so "++16" fails on the second '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Empty text, and a lone "+", give no value.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit multiplies and then adds with overflow checks. For "18446744073709551616" the
    // last multiply still fits, giving 18446744073709551610, but adding the final 6 overflows and
    // the text is refused.
    auto next = common::checked_mul<std::uint64_t>(value, 10);
    if (!next) return std::nullopt;
    next = common::checked_add<std::uint64_t>(*next, static_cast<std::uint64_t>(c - '0'));
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

LoadError build_error(std::string message) { return LoadError::GraphBuild{std::move(message)}; }

// Overflow of the product is reported as a GraphBuild error that names `what`.
std::expected<std::uint64_t, LoadError> element_count(std::span<const std::uint64_t> dims,
                                                      std::string_view what) {
  auto count = common::checked_product<std::uint64_t>(dims);
  if (!count) return std::unexpected(build_error(fmt::format("{}: element count overflows 64 bits", what)));
  return *count;
}

// Writes the low `width` bytes of each value's 64-bit pattern, least significant first, and drops
// higher bits: with width 2, the value 0x12345 pushes 0x45 then 0x23. The reserve assumes `out`
// starts empty, as the fresh buffers in decode_payload do.
template <typename T, typename F>
void append_le(std::vector<std::uint8_t>& out, const std::vector<T>& values, std::size_t width, F&& bits) {
  out.reserve(values.size() * width);
  for (const T& v : values) {
    const std::uint64_t b = bits(v);
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(b >> (8 * i)));
  }
}

// Builds the record for an initializer stored outside the model. It takes location, offset and
// length from external_data, checks the path, maps the file into `store`, then checks that the
// window fits the file.
std::expected<ir::TensorData::External, LoadError> external_record(const proto::TensorProto& tensor,
                                                                   DataType dtype,
                                                                   std::vector<std::uint64_t> dims,
                                                                   const std::filesystem::path& directory,
                                                                   WeightStore& store) {
  const std::string label = "external initializer " + debug_quoted(common::excerpt(tensor.name));
  std::optional<std::string> location;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> length;
  // A later entry with the same key replaces an earlier one; keys other than these three are
  // ignored.
  for (const auto& entry : tensor.external_data) {
    if (entry.key == "location") {
      location = entry.value;
    } else if (entry.key == "offset" || entry.key == "length") {
      const auto parsed = parse_decimal(entry.value);
      if (!parsed) {
        return std::unexpected(build_error(
            fmt::format("{} has an invalid '{}' value {}: expected a decimal byte count", label,
                        entry.key, debug_quoted(common::excerpt(entry.value)))));
      }
      (entry.key == "offset" ? offset : length) = *parsed;
    }
  }
  // Only location is required; a missing offset means 0 and a missing length means the size the
  // dimensions need.
  if (!location) return std::unexpected(build_error(label + " missing 'location'"));

  auto resolved = weights::check_external_path(directory, *location);
  if (!resolved) return std::unexpected(LoadError::ExternalDataPath{common::excerpt(*location), resolved.error()});

  // The file is mapped before the size checks, so a path that resolves always leaves its mapping
  // in the store, and the .at below finds it.
  if (auto mapped = store.map_file(*resolved); !mapped) return std::unexpected(mapped.error());

  auto count = element_count(dims, label);
  if (!count) return std::unexpected(count.error());
  const auto needed = ir::storage_bytes(dtype, *count);
  if (!needed) return std::unexpected(build_error(fmt::format("{}: {}", label, needed.error())));
  // A given length must equal the storage size the dimensions need; String tensors accept any
  // length.
  if (length && dtype != DataType::String && *length != *needed) {
    return std::unexpected(build_error(fmt::format(
        "{}: length {} does not match the {} bytes its dimensions need", label, *length, *needed)));
  }
  const std::uint64_t len = length.value_or(*needed);
  const std::uint64_t off = offset.value_or(0);

  const MappedFile& file = *store.mappings.at(*resolved);
  // The window must end inside the file: offset 100 and length 50 against a 120-byte file ends at
  // 150 and is refused. An end that overflows 64 bits shows as "None" in the message.
  const auto end = common::checked_add<std::uint64_t>(off, len);
  if (!end || *end > file.length()) {
    return std::unexpected(LoadError::Mmap{fmt::format(
        "{}: window [{}, {}) exceeds file {} ({} bytes)", label, off,
        end ? fmt::format("Some({})", *end) : std::string("None"), common::display_path(*resolved),
        file.length())});
  }
  ir::TensorData::External record;
  record.dtype = dtype;
  record.dims = std::move(dims);
  // The record keeps the resolved path, which is the same key the mapping is stored under, so
  // initializer_bytes can find it.
  record.ref = ir::ExternalDataRef{*resolved, off, len};
  return record;
}

}  // namespace

// Zero-length files are never mapped (map_file leaves their data null), so only a real mapping is
// unmapped.
MappedFile::~MappedFile() {
  if (data_ != nullptr && length_ > 0) {
    ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(length_));
  }
}

std::expected<void, LoadError> WeightStore::map_file(const std::filesystem::path& path) {
  // Repeated paths reuse the first mapping, so several initializers in one file share it.
  if (mappings.contains(path)) return {};
  // When the check fails, a path that does not exist is reported as not found and any other
  // failure as an mmap error.
  if (auto regular = common::check_regular_file(path); !regular) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::unexpected(LoadError::ExternalDataNotFound{path});
    return std::unexpected(LoadError::Mmap{regular.error().message()});
  }
  // Non-blocking, so a file swapped for a FIFO after the check cannot hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(LoadError::ExternalDataNotFound{path});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(LoadError::Mmap{os_error(err)});
  }
  // The opened descriptor is checked again, because the path may have changed between the first
  // check and the open.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(
        LoadError::Mmap{fmt::format("{} is not a regular file", common::display_path(path))});
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  const std::uint8_t* data = nullptr;
  // An empty file is recorded with null data and length 0; any nonzero window into it then fails
  // the bounds checks.
  if (length > 0) {
    // size_t may be narrower than the 64-bit file size.
    if (length > SIZE_MAX) {
      ::close(fd);
      return std::unexpected(LoadError::Mmap{"file is larger than the address space"});
    }
    // The mapping is read-only, and the descriptor is closed right after it; under POSIX the
    // mapping stays valid after that.
    void* addr = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(LoadError::Mmap{os_error(err)});
    }
    data = static_cast<const std::uint8_t*>(addr);
  }
  ::close(fd);

  // A failed compare-exchange reloads `identity` with the counter's current value, so concurrent
  // callers each claim a distinct number. When the counter is exhausted, the fresh mapping is
  // released before the load fails.
  std::uint64_t identity = g_next_identity.load();
  do {
    if (identity == UINT64_MAX) {
      if (data != nullptr) ::munmap(const_cast<std::uint8_t*>(data), static_cast<std::size_t>(length));
      return std::unexpected(LoadError::Mmap{"external mmap identity space exhausted"});
    }
  } while (!g_next_identity.compare_exchange_weak(identity, identity + 1));
  // The store takes ownership; the MappedFile unmaps its memory when it is destroyed.
  mappings.emplace(path, std::make_unique<MappedFile>(data, length, identity));
  return {};
}

// Inline data returns its own bytes. Anything else is read as external: its window is sliced from
// the mapping under the same location. It gives nothing when the path was never mapped or the
// window does not fit the file.
std::optional<std::span<const std::uint8_t>> WeightStore::initializer_bytes(
    const ir::TensorData& tensor) const {
  if (const auto* in = tensor.as_inline()) return in->bytes();
  const auto& ref = tensor.as_external()->ref;
  const auto it = mappings.find(ref.location);
  if (it == mappings.end()) return std::nullopt;
  const auto end = common::checked_add<std::uint64_t>(ref.offset, ref.length);
  if (!end || *end > it->second->length()) return std::nullopt;
  return it->second->bytes().subspan(static_cast<std::size_t>(ref.offset),
                                     static_cast<std::size_t>(ref.length));
}

namespace weights {

std::expected<void, LoadError> check_rank(std::size_t rank, std::string_view what) {
  // Ranks up to kMaxRank inclusive pass.
  if (rank <= kMaxRank) return {};
  return std::unexpected(
      build_error(fmt::format("{} has {} dimensions, more than the limit of {}", what, rank, kMaxRank)));
}

std::expected<std::vector<std::uint64_t>, LoadError> tensor_dims(std::span<const std::int64_t> dims,
                                                                 std::uint64_t extra_dims, std::string_view what) {
  // The rank counts extra_dims, so a tensor whose dimensions were mostly only counted while
  // decoding is refused with its whole rank.
  if (auto ok = check_rank(dims.size() + extra_dims, what); !ok) return std::unexpected(ok.error());
  std::vector<std::uint64_t> out;
  out.reserve(dims.size());
  for (std::size_t axis = 0; axis < dims.size(); ++axis) {
    // A negative dimension is refused and the message names its axis.
    if (dims[axis] < 0) {
      return std::unexpected(build_error(
          fmt::format("{} has a negative dimension {} at axis {}", what, dims[axis], axis)));
    }
    out.push_back(static_cast<std::uint64_t>(dims[axis]));
  }
  return out;
}

// Refuses NUL bytes, absolute or rooted paths and any ".." component, then joins the result to
// `directory`. Only whole components are compared, so "a..b" passes while "w/../x" is refused.
std::expected<std::filesystem::path, std::string> check_external_path(
    const std::filesystem::path& directory, std::string_view location) {
  // The operating system would read the path only up to the NUL: another file than the one
  // the model names.
  if (location.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("the path contains a NUL byte"));
  }
  const std::filesystem::path path(location);
  if (path.is_absolute()) return std::unexpected(std::string("absolute paths are not allowed"));
  if (path.has_root_name() || path.has_root_directory()) {
    return std::unexpected(std::string("absolute / rooted paths are not allowed"));
  }
  for (const auto& part : path) {
    if (part == "..") {
      return std::unexpected(std::string("parent-directory (`..`) traversal is not allowed"));
    }
  }
  // This joined path is the key the store maps files under.
  return directory / path;
}

namespace {
// `spent`, when given, is `tensor` writable: the texts of a String tensor move out of it.
std::expected<ir::TensorData, LoadError> decode_payload(const proto::TensorProto& tensor, proto::TensorProto* spent,
                                                        DataType dtype, std::span<const std::uint64_t> dims);
}  // namespace

// The bytes a decoded payload holds: the record, its dimensions, name and raw bytes, and 4 or 8
// bytes per typed entry. A string of 16 bytes or more is charged its length plus one on top of its
// string object. When the texts are moved rather than copied, they are not charged again.
std::uint64_t payload_cost(const proto::TensorProto& tensor, bool texts_moved) {
  std::uint64_t texts = 0;
  if (!texts_moved) {
    for (const auto& s : tensor.string_data) texts += sizeof(std::string) + (s.size() < 16 ? 0 : s.size() + 1);
  }
  return sizeof(ir::TensorData) + 8 * tensor.dims.size() + tensor.name.size() + tensor.raw_data.size() +
         4 * (tensor.float_data.size() + tensor.int32_data.size()) +
         8 * (tensor.int64_data.size() + tensor.double_data.size() + tensor.uint64_data.size()) + texts;
}

std::expected<ir::TensorData, LoadError> decode_tensor_payload(const proto::TensorProto& tensor,
                                                               DataType dtype,
                                                               std::span<const std::uint64_t> dims) {
  // Without a writable tensor, String texts are always copied through utf8_lossy.
  return decode_payload(tensor, nullptr, dtype, dims);
}

namespace {

std::expected<ir::TensorData, LoadError> decode_payload(const proto::TensorProto& tensor, proto::TensorProto* spent,
                                                        DataType dtype, std::span<const std::uint64_t> dims) {
  const std::string label = "tensor " + debug_quoted(common::excerpt(tensor.name));
  // The Undefined type is refused with code 0.
  if (dtype == DataType::Undefined) return std::unexpected(LoadError::UnsupportedDataType{0, label});
  ir::TensorData::Inline out;
  out.dtype = dtype;
  out.dims.assign(dims.begin(), dims.end());
  // An empty name leaves out.name unset.
  if (!tensor.name.empty()) out.name = tensor.name;

  auto count = element_count(dims, label);
  if (!count) return std::unexpected(count.error());
  auto mismatch = [&](std::uint64_t have, std::string_view unit, std::uint64_t need) {
    return std::unexpected(build_error(fmt::format(
        "{} of type {} holds {} {} but its dimensions need {}", label, ir::debug_name(dtype), have,
        unit, need)));
  };

  if (dtype == DataType::String) {
    // A String tensor must hold exactly one text per element.
    if (tensor.string_data.size() != *count) return mismatch(tensor.string_data.size(), "strings", *count);
    std::shared_ptr<std::vector<std::string>> strings;
    if (spent != nullptr) {
      // Moved texts are rewritten only when they are not valid UTF-8; the copies in the other
      // branch always pass through utf8_lossy.
      strings = std::make_shared<std::vector<std::string>>(std::move(spent->string_data));
      for (std::string& s : *strings) {
        if (!common::is_valid_utf8(s)) s = common::utf8_lossy(s);
      }
    } else {
      strings = std::make_shared<std::vector<std::string>>();
      strings->reserve(tensor.string_data.size());
      for (const auto& s : tensor.string_data) strings->push_back(common::utf8_lossy(s));
    }
    out.strings = std::move(strings);
    return ir::TensorData{std::move(out)};
  }

  const auto needed = ir::storage_bytes(dtype, *count);
  if (!needed) return std::unexpected(build_error(fmt::format("{}: {}", label, needed.error())));
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  // Non-empty raw_data takes precedence over the typed fields and must match the storage size
  // exactly. Empty raw_data falls through to the typed fields.
  if (!tensor.raw_data.empty()) {
    if (tensor.raw_data.size() != *needed) return mismatch(tensor.raw_data.size(), "bytes", *needed);
    bytes->assign(tensor.raw_data.begin(), tensor.raw_data.end());
    out.raw = std::move(bytes);
    return ir::TensorData{std::move(out)};
  }

  // Typed fields: one entry per element (two per complex element, one per packed byte).
  auto entries_needed = [&]() -> std::uint64_t {
    switch (dtype) {
      case DataType::Complex64:
      case DataType::Complex128: return *count * 2;  // cannot overflow: storage_bytes passed
      case DataType::Uint4:
      case DataType::Int4:
      case DataType::Float4E2M1:
      case DataType::Uint2:
      // For packed types the entry count is the storage byte count, and each entry's low byte is
      // written as it is.
      case DataType::Int2: return *needed;
      default: return *count;
    }
  }();
  auto check = [&](std::size_t have) -> std::optional<LoadError> {
    if (have != entries_needed) {
      return build_error(fmt::format("{} of type {} holds {} entries but its dimensions need {}",
                                     label, ir::debug_name(dtype), have, entries_needed));
    }
    return std::nullopt;
  };
  std::optional<LoadError> bad;
  // Each case checks the length of its typed field and then writes every entry at the type's
  // width, keeping the low bytes. An int32 entry 0x10005 stored as Uint16 writes 0x05 then 0x00,
  // and Uint32 keeps the low four bytes of each uint64_data entry.
  switch (dtype) {
    case DataType::Float32:
    case DataType::Complex64:
      if (!(bad = check(tensor.float_data.size()))) {
        append_le(*bytes, tensor.float_data, 4, [](float v) { return std::bit_cast<std::uint32_t>(v); });
      }
      break;
    case DataType::Uint8:
    case DataType::Int8:
    case DataType::Bool:
    case DataType::Float8E4M3FN:
    case DataType::Float8E4M3FNUZ:
    case DataType::Float8E5M2:
    case DataType::Float8E5M2FNUZ:
    case DataType::Uint4:
    case DataType::Int4:
    case DataType::Float4E2M1:
    case DataType::Float8E8M0:
    case DataType::Uint2:
    case DataType::Int2:
      if (!(bad = check(tensor.int32_data.size()))) {
        append_le(*bytes, tensor.int32_data, 1, [](std::int32_t v) { return static_cast<std::uint32_t>(v); });
      }
      break;
    case DataType::Uint16:
    case DataType::Int16:
    case DataType::Float16:
    case DataType::BFloat16:
      if (!(bad = check(tensor.int32_data.size()))) {
        append_le(*bytes, tensor.int32_data, 2, [](std::int32_t v) { return static_cast<std::uint32_t>(v); });
      }
      break;
    case DataType::Int32:
      if (!(bad = check(tensor.int32_data.size()))) {
        append_le(*bytes, tensor.int32_data, 4, [](std::int32_t v) { return static_cast<std::uint32_t>(v); });
      }
      break;
    case DataType::Int64:
      if (!(bad = check(tensor.int64_data.size()))) {
        append_le(*bytes, tensor.int64_data, 8, [](std::int64_t v) { return static_cast<std::uint64_t>(v); });
      }
      break;
    case DataType::Float64:
    case DataType::Complex128:
      if (!(bad = check(tensor.double_data.size()))) {
        append_le(*bytes, tensor.double_data, 8, [](double v) { return std::bit_cast<std::uint64_t>(v); });
      }
      break;
    case DataType::Uint32:
      if (!(bad = check(tensor.uint64_data.size()))) {
        append_le(*bytes, tensor.uint64_data, 4, [](std::uint64_t v) { return v; });
      }
      break;
    case DataType::Uint64:
      if (!(bad = check(tensor.uint64_data.size()))) {
        append_le(*bytes, tensor.uint64_data, 8, [](std::uint64_t v) { return v; });
      }
      break;
    // These types already returned above.
    case DataType::Undefined:
    case DataType::String:
      break;
  }
  if (bad) return std::unexpected(std::move(*bad));
  out.raw = std::move(bytes);
  return ir::TensorData{std::move(out)};
}

}  // namespace

// Returns an empty store when there is no graph, no initializer or an empty scope. Initializers
// whose names are not in the scope are skipped. A repeated name keeps the last initializer. When
// `spent` is given it must hold the same initializers at the same indices, because String texts
// are moved out of it.
std::expected<WeightStore, LoadError> load_external_data(const proto::ModelProto& model,
                                                         const std::filesystem::path& directory,
                                                         const Scope& scope, common::Budget* budget,
                                                         proto::ModelProto* spent) {
  WeightStore store;
  if (!model.graph || model.graph->initializer.empty() || scope.empty()) return store;
  for (std::size_t i = 0; i < model.graph->initializer.size(); ++i) {
    const proto::TensorProto& tensor = model.graph->initializer[i];
    const auto id = scope.find(tensor.name);
    if (!id) continue;
    // The record, its entry in the store and the graph's copy of both; the payload once, as
    // copies share it.
    const std::uint64_t cost =
        payload_cost(tensor, spent != nullptr) + 2 * (sizeof(ir::TensorData) + 48 + 8 * tensor.dims.size());
    // The budget is charged before anything is decoded or mapped, so an oversized model is refused
    // before it allocates.
    if (auto ok = charge_load(budget, cost, "the initializers"); !ok) return std::unexpected(ok.error());
    // Codes below 1, and codes data_type_from_code does not know, are refused as unsupported.
    const auto dtype = tensor.data_type >= 1 ? ir::data_type_from_code(tensor.data_type) : std::nullopt;
    if (!dtype) {
      return std::unexpected(
          LoadError::UnsupportedDataType{tensor.data_type, "initializer " + debug_quoted(common::excerpt(tensor.name))});
    }
    auto dims = tensor_dims(tensor.dims, tensor.extra_dims, "initializer " + debug_quoted(common::excerpt(tensor.name)));
    if (!dims) return std::unexpected(dims.error());
    // A data_location of 1 sends the tensor to the external path; every other value is decoded
    // inline.
    if (tensor.data_location == 1) {
      auto record = external_record(tensor, *dtype, std::move(*dims), directory, store);
      if (!record) return std::unexpected(record.error());
      store.initializers.insert_or_assign(*id, ir::TensorData{std::move(*record)});
    } else {
      auto data = decode_payload(tensor, spent ? &spent->graph->initializer[i] : nullptr, *dtype, *dims);
      if (!data) return std::unexpected(data.error());
      store.initializers.insert_or_assign(*id, std::move(*data));
    }
  }
  return store;
}

}  // namespace weights
}  // namespace corvane::onnx::loader
