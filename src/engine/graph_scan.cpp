#include "engine/graph_scan.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/error.h"
#include "common/file.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "engine/model_files.h"

namespace corvane::engine {
namespace {

using Status = std::expected<void, ScanDecodeError>;

// Nesting allowance of the outermost message; each nested message or skipped group costs one.
constexpr std::uint32_t kRecursionLimit = 100;

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "";
}

std::unexpected<ScanDecodeError> fail(std::string description) {
  return std::unexpected(ScanDecodeError(std::move(description)));
}

struct Key {
  std::uint32_t tag;
  WireType wire_type;
};

// Model bytes held in memory.
class SpanBytes {
 public:
  explicit SpanBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }
  std::optional<std::uint8_t> byte(std::size_t pos) { return bytes_[pos]; }
  bool copy(std::size_t pos, std::size_t n, std::string& out) {
    out.assign(reinterpret_cast<const char*>(bytes_.data() + pos), n);
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A graph file read through a window of fixed size: skipped fields (initializers, often most of
// the file) are never read, and memory stays bounded whatever the file's size. Unlike a mapping,
// a file truncated while it is read only makes a read come back short, which fails the decoding.
class FileWindow {
 public:
  static constexpr std::size_t kWindow = std::size_t{1} << 16;

  FileWindow(int fd, std::size_t size) : fd_(fd), size_(size), window_(kWindow) {}
  std::size_t size() const { return size_; }

  std::optional<std::uint8_t> byte(std::size_t pos) {
    if (pos < base_ || pos >= base_ + filled_) {
      base_ = pos;
      filled_ = 0;
      if (!read_at(pos, std::min(kWindow, size_ - pos), window_.data(), filled_) || filled_ == 0) {
        return std::nullopt;
      }
    }
    return window_[pos - base_];
  }

  bool copy(std::size_t pos, std::size_t n, std::string& out) {
    out.resize(n);
    std::size_t got = 0;
    return read_at(pos, n, reinterpret_cast<std::uint8_t*>(out.data()), got) && got == n;
  }

 private:
  // Reads up to `n` bytes at `pos`; `got` tells how many came (fewer at a shortened file's end).
  bool read_at(std::size_t pos, std::size_t n, std::uint8_t* out, std::size_t& got) const {
    got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(pos + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_;
  std::size_t size_;
  std::vector<std::uint8_t> window_;
  std::size_t base_ = 0;
  std::size_t filled_ = 0;
};

// A cursor over the whole input. Nested messages do not get a sub-slice: like the standard
// decoders, they read until the remaining length drops to their limit and then check that it
// landed exactly there.
template <class Bytes>
class Reader {
 public:
  explicit Reader(Bytes& bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }

  std::expected<std::uint64_t, ScanDecodeError> varint() {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (pos_ >= bytes_.size()) return fail("invalid varint");
      const auto read = bytes_.byte(pos_++);
      if (!read) return fail("buffer underflow");
      const std::uint8_t byte = *read;
      if (i == 9 && byte > 1) return fail("invalid varint");
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) return value;
    }
    return fail("invalid varint");
  }

  std::expected<Key, ScanDecodeError> key() {
    auto raw = varint();
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (*raw > std::numeric_limits<std::uint32_t>::max()) {
      return fail(fmt::format("invalid key value: {}", *raw));
    }
    const auto wire = *raw & 0x07;
    if (wire > 5) return fail(fmt::format("invalid wire type value: {}", wire));
    const auto tag = static_cast<std::uint32_t>(*raw) >> 3;
    if (tag == 0) return fail("invalid tag value: 0");
    return Key{tag, static_cast<WireType>(wire)};
  }

  // The bytes of a length-delimited value whose key has been read, into `out`.
  Status delimited(std::string& out) {
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > remaining()) return fail("buffer underflow");
    const auto n = static_cast<std::size_t>(*len);
    if (!bytes_.copy(pos_, n, out)) return fail("buffer underflow");
    pos_ += n;
    return {};
  }

  Status skip_field(Key key, std::uint32_t depth) {
    if (depth == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (key.wire_type) {
      case WireType::Varint:
        if (auto v = varint(); !v) return std::unexpected(std::move(v.error()));
        break;
      case WireType::ThirtyTwoBit: len = 4; break;
      case WireType::SixtyFourBit: len = 8; break;
      case WireType::LengthDelimited: {
        auto v = varint();
        if (!v) return std::unexpected(std::move(v.error()));
        len = *v;
        break;
      }
      case WireType::StartGroup:
        for (;;) {
          auto inner = this->key();
          if (!inner) return std::unexpected(std::move(inner.error()));
          if (inner->wire_type == WireType::EndGroup) {
            if (inner->tag != key.tag) return fail("unexpected end group tag");
            break;
          }
          if (auto s = skip_field(*inner, depth - 1); !s) return s;
        }
        break;
      case WireType::EndGroup: return fail("unexpected end group tag");
    }
    if (len > remaining()) return fail("buffer underflow");
    pos_ += static_cast<std::size_t>(len);
    return {};
  }

  // Reads a nested message whose key has been read; `field` handles each of its fields one
  // level deeper than `depth`.
  template <typename Field>
  Status nested(std::uint32_t depth, Field&& field) {
    if (depth == 0) return fail("recursion limit reached");
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > remaining()) return fail("buffer underflow");
    const std::size_t limit = remaining() - static_cast<std::size_t>(*len);
    while (remaining() > limit) {
      auto k = key();
      if (!k) return std::unexpected(std::move(k.error()));
      if (auto s = field(*k, depth - 1); !s) return s;
    }
    if (remaining() != limit) return fail("delimited length exceeded");
    return {};
  }

  Status string(Key key, std::string& out) {
    if (auto s = expect_delimited(key); !s) return s;
    if (auto s = delimited(out); !s) {
      out.clear();
      return s;
    }
    if (!common::is_valid_utf8(out)) {
      out.clear();
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    return {};
  }

  static Status expect_delimited(Key key) {
    if (key.wire_type == WireType::LengthDelimited) return {};
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(key.wire_type),
                            wire_type_name(WireType::LengthDelimited)));
  }

 private:
  Bytes& bytes_;
  std::size_t pos_ = 0;
};

Status with_context(Status status, const char* message, const char* field) {
  if (!status) status.error().push(message, field);
  return status;
}

template <class Bytes>
Status node_field(Reader<Bytes>& r, ScanNodeProto& node, Key key, std::uint32_t depth) {
  switch (key.tag) {
    case 4: return with_context(r.string(key, node.op_type), "ScanNodeProto", "op_type");
    case 7: return with_context(r.string(key, node.domain), "ScanNodeProto", "domain");
    default: return r.skip_field(key, depth);
  }
}

// `take_node` receives each node once it is complete.
template <class Bytes, class TakeNode>
Status graph_field(Reader<Bytes>& r, TakeNode& take_node, Key key, std::uint32_t depth) {
  if (key.tag != 1) return r.skip_field(key, depth);
  auto status = Reader<Bytes>::expect_delimited(key);
  if (status) {
    ScanNodeProto node;
    status = r.nested(depth, [&](Key k, std::uint32_t d) { return node_field(r, node, k, d); });
    take_node(std::move(node), status.has_value());
  }
  return with_context(std::move(status), "ScanGraphProto", "node");
}

// Decodes a whole model; `take_node` receives the nodes, `has_graph` is set when a graph field
// is met. `stop` is asked after each node whether the rest may be left unread.
template <class Bytes, class TakeNode, class Stop>
Status decode_model(Bytes& bytes, bool& has_graph, TakeNode&& take_node, Stop&& stop) {
  Reader<Bytes> reader(bytes);
  while (reader.remaining() > 0 && !stop()) {
    auto key = reader.key();
    if (!key) return std::unexpected(std::move(key.error()));
    Status status;
    if (key->tag != 7) {
      status = reader.skip_field(*key, kRecursionLimit);
    } else {
      status = Reader<Bytes>::expect_delimited(*key);
      if (status) {
        has_graph = true;
        status = reader.nested(kRecursionLimit, [&](Key k, std::uint32_t d) {
          return graph_field(reader, take_node, k, d);
        });
      }
      status = with_context(std::move(status), "ScanModelProto", "graph");
    }
    if (!status) return status;
  }
  return {};
}

bool is_control_flow(const ScanNodeProto& node) {
  if (!node.domain.empty() && node.domain != "ai.onnx") return false;
  return node.op_type == "If" || node.op_type == "Loop" || node.op_type == "Scan";
}

// The scan of a binary graph file, through a window: nothing but the node being read is kept.
bool binary_file_may_have_control_flow(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return true;
  }
  FileWindow bytes(fd, static_cast<std::size_t>(st.st_size));
  bool has_graph = false;
  bool control_flow = false;
  const auto decoded = decode_model(
      bytes, has_graph, [&](ScanNodeProto node, bool) { control_flow = control_flow || is_control_flow(node); },
      [&] { return control_flow; });
  ::close(fd);
  // A decoding error, or no graph at all, counts as control flow.
  return control_flow || !decoded || !has_graph;
}

}  // namespace

std::string ScanDecodeError::to_string() const {
  std::string out = "failed to decode model graph: ";
  for (const auto& [message, field] : stack_) out += fmt::format("{}.{}: ", message, field);
  out += description_;
  return out;
}

std::expected<ScanModelProto, ScanDecodeError> ScanModelProto::decode(std::span<const std::uint8_t> bytes) {
  ScanModelProto model;
  SpanBytes source(bytes);
  bool has_graph = false;
  // Nodes are appended as they are met, a failing one too (the error ends the decoding anyway).
  auto status = decode_model(
      source, has_graph,
      [&](ScanNodeProto node, bool) {
        if (!model.graph) model.graph.emplace();
        model.graph->node.push_back(std::move(node));
      },
      [] { return false; });
  if (!status) return std::unexpected(std::move(status.error()));
  if (has_graph && !model.graph) model.graph.emplace();
  return model;
}

bool has_control_flow(const ScanGraphProto& graph) {
  return std::any_of(graph.node.begin(), graph.node.end(), is_control_flow);
}

bool decoder_may_have_control_flow(const std::filesystem::path& path) {
  return common::catch_exceptions(
      [&] {
        if (!model_files::has_textproto_extension(path)) return binary_file_may_have_control_flow(path);
        // A text-format graph is converted in memory first: such files are small.
        auto converted = model_files::read_model_bytes(path);
        if (!converted) return true;
        auto model = ScanModelProto::decode(
            std::span(reinterpret_cast<const std::uint8_t*>(converted->data()), converted->size()));
        return !model || !model->graph || has_control_flow(*model->graph);
      },
      [](std::string_view) noexcept { return true; });
}

bool warn_graph_capture_control_flow(const std::filesystem::path& decoder_path) {
  if (!decoder_may_have_control_flow(decoder_path)) return false;
  common::logger("corvane_engine::engine")
      ->warn(
          "ORT CUDA graph capture was explicitly enabled for model '{}', but it contains "
          "control-flow nodes (If/Loop/Scan); capture may fail or run substantially slower",
          common::display_path(decoder_path));
  return true;
}

}  // namespace corvane::engine
