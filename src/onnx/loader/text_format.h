#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "onnx/loader/load_error.h"

namespace corvane::onnx::loader {

// Converts an ONNX model in protobuf text format (UTF-8) to binary model bytes; a malformed
// text fails with LoadError::TextProtoParse holding the parser's message.
std::expected<std::vector<std::uint8_t>, LoadError> textproto_to_model_bytes(std::string_view text);

// The module's one ONNX schema pool (see onnx/std/schema.h).
const google::protobuf::DescriptorPool& descriptor_pool();

}  // namespace corvane::onnx::loader
