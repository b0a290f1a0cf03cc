#include "onnx/std/text_format.h"

#include <climits>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "common/utf8.h"
#include "onnx/std/schema_internal.h"

namespace corvane::onnx {
namespace {

// Deep enough for any real model (each nested subgraph costs three levels), and the same as the
// binary decoder's default, so every converted model also decodes. Without a limit, deeply
// nested text overflows the stack.
constexpr int kRecursionLimit = 100;

class CollectErrors final : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string& message) override {
    if (!text_.empty()) text_ += "; ";
    if (line >= 0) text_ += fmt::format("{}:{}: ", line + 1, column + 1);
    text_ += message;
  }
  std::string take() { return text_.empty() ? "invalid text format" : std::move(text_); }

 private:
  std::string text_;
};

// proto3 string fields must hold UTF-8, but the text parser accepts any bytes (escapes such as
// "\377" included) and the encoder only logs about them. Find the first offender instead, so
// the conversion fails rather than handing out bytes that strict decoders reject. Depth is
// bounded by the parser's recursion limit.
std::optional<std::string> find_invalid_utf8(const google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  std::string scratch;
  for (const FieldDescriptor* field : fields) {
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      const int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
      for (int i = 0; i < count; ++i) {
        const std::string& value =
            field->is_repeated() ? reflection->GetRepeatedStringReference(message, field, i, &scratch)
                                 : reflection->GetStringReference(message, field, &scratch);
        if (!common::is_valid_utf8(value)) {
          return fmt::format("String field '{}' contains invalid UTF-8 data", field->full_name());
        }
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
      for (int i = 0; i < count; ++i) {
        const auto& child = field->is_repeated() ? reflection->GetRepeatedMessage(message, field, i)
                                                 : reflection->GetMessage(message, field);
        if (auto found = find_invalid_utf8(child)) return found;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> model_text_to_binary(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(
        fmt::format("Input size too large: {} bytes > {} bytes.", text.size(), INT_MAX));
  }
  const detail::Schema& schema = detail::schema();
  std::unique_ptr<google::protobuf::Message> model(schema.model_prototype->New());

  google::protobuf::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  CollectErrors errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  parser.SetRecursionLimit(kRecursionLimit);
  if (!parser.Parse(&input, model.get())) return std::unexpected(errors.take());
  if (auto invalid = find_invalid_utf8(*model)) return std::unexpected(std::move(*invalid));

  const std::size_t size = model->ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(
        fmt::format("model encodes to {} bytes, over the 2 GiB limit of the binary format", size));
  }
  std::vector<std::uint8_t> bytes(size);
  if (size > 0 && !model->SerializeToArray(bytes.data(), static_cast<int>(size))) {
    return std::unexpected(std::string("failed to encode the parsed model"));
  }
  return bytes;
}

std::expected<std::vector<std::uint8_t>, OnnxStdError> textproto_to_binary(std::string_view text) {
  auto bytes = model_text_to_binary(text);
  if (!bytes) return std::unexpected(OnnxStdError::TextProto{std::move(bytes.error())});
  return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, OnnxStdError> textproto_to_binary(
    std::span<const std::uint8_t> text) {
  return textproto_to_binary(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace corvane::onnx
