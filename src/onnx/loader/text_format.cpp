/*
 * Converts a protobuf text-format ONNX model into binary model bytes and hands out the module's
 * shared schema pool. Every failure comes back as LoadError::TextProtoParse with the parser's
 * message.
 */
#include "onnx/loader/text_format.h"

#include "onnx/std/schema.h"
#include "onnx/std/text_format.h"

namespace corvane::onnx::loader {

std::expected<std::vector<std::uint8_t>, LoadError> textproto_to_model_bytes(std::string_view text) {
  auto refuse = [](std::string reason) { return LoadError::TextProtoParse{std::move(reason)}; };
  // The refuse lambda is passed as the second argument too, so refusing_exceptions builds its
  // error the same way as a parse failure does.
  return refusing_exceptions(
      [&]() -> std::expected<std::vector<std::uint8_t>, LoadError> {
        auto bytes = model_text_to_binary(text);
        if (!bytes) return std::unexpected(refuse(std::move(bytes.error())));
        return std::move(*bytes);
      },
      refuse);
}

const google::protobuf::DescriptorPool& descriptor_pool() { return onnx::descriptor_pool(); }

}  // namespace corvane::onnx::loader
