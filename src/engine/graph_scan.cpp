#include "engine/graph_scan.h"

#include <limits>
#include <string_view>

#include <fmt/format.h>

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

// A cursor over the whole input. Nested messages do not get a sub-slice: like the standard
// decoders, they read until the remaining length drops to their limit and then check that it
// landed exactly there.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }

  std::expected<std::uint64_t, ScanDecodeError> varint() {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (pos_ >= bytes_.size()) return fail("invalid varint");
      const std::uint8_t byte = bytes_[pos_++];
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

  // Bytes of a length-delimited value whose key has been read.
  std::expected<std::span<const std::uint8_t>, ScanDecodeError> delimited() {
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > remaining()) return fail("buffer underflow");
    auto out = bytes_.subspan(pos_, static_cast<std::size_t>(*len));
    pos_ += out.size();
    return out;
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
    auto bytes = delimited();
    if (!bytes) {
      out.clear();
      return std::unexpected(std::move(bytes.error()));
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!common::is_valid_utf8(text)) {
      out.clear();
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    out.assign(text);
    return {};
  }

  static Status expect_delimited(Key key) {
    if (key.wire_type == WireType::LengthDelimited) return {};
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(key.wire_type),
                            wire_type_name(WireType::LengthDelimited)));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

Status with_context(Status status, const char* message, const char* field) {
  if (!status) status.error().push(message, field);
  return status;
}

Status node_field(Reader& r, ScanNodeProto& node, Key key, std::uint32_t depth) {
  switch (key.tag) {
    case 4: return with_context(r.string(key, node.op_type), "ScanNodeProto", "op_type");
    case 7: return with_context(r.string(key, node.domain), "ScanNodeProto", "domain");
    default: return r.skip_field(key, depth);
  }
}

Status graph_field(Reader& r, ScanGraphProto& graph, Key key, std::uint32_t depth) {
  if (key.tag != 1) return r.skip_field(key, depth);
  auto status = Reader::expect_delimited(key);
  if (status) {
    ScanNodeProto& node = graph.node.emplace_back();
    status = r.nested(depth, [&](Key k, std::uint32_t d) { return node_field(r, node, k, d); });
  }
  return with_context(std::move(status), "ScanGraphProto", "node");
}

Status model_field(Reader& r, ScanModelProto& model, Key key, std::uint32_t depth) {
  if (key.tag != 7) return r.skip_field(key, depth);
  auto status = Reader::expect_delimited(key);
  if (status) {
    ScanGraphProto& graph = model.graph ? *model.graph : model.graph.emplace();
    status = r.nested(depth, [&](Key k, std::uint32_t d) { return graph_field(r, graph, k, d); });
  }
  return with_context(std::move(status), "ScanModelProto", "graph");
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
  Reader reader(bytes);
  while (reader.remaining() > 0) {
    auto key = reader.key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto s = model_field(reader, model, *key, kRecursionLimit); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return model;
}

bool has_control_flow(const ScanGraphProto& graph) {
  for (const auto& node : graph.node) {
    if (!node.domain.empty() && node.domain != "ai.onnx") continue;
    if (node.op_type == "If" || node.op_type == "Loop" || node.op_type == "Scan") return true;
  }
  return false;
}

bool decoder_may_have_control_flow(const std::filesystem::path& path) {
  // Read into memory rather than mapped: a file truncated while mapped would fault the process.
  std::string bytes;
  if (model_files::has_textproto_extension(path)) {
    auto converted = model_files::read_model_bytes(path);
    if (!converted) return true;
    bytes = std::move(*converted);
  } else {
    auto read = common::read_regular_file(path);
    if (!read) return true;
    bytes = std::move(*read);
  }
  auto model = ScanModelProto::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!model || !model->graph) return true;
  return has_control_flow(*model->graph);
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
