#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/std/onnx_std_error.h"

namespace corvane::onnx {

// The most bytes of a model file, binary or text, that are read into memory: the binary format
// ends at 2 GiB, and text-format models are small graphs written by hand or by tools.
inline constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{2} << 30;

// Parses `text` as an onnx.ModelProto in protobuf text format and returns the model's binary
// encoding. A failure carries the parser's own message. Every text-format entry point of the
// module wraps this one function.
std::expected<std::vector<std::uint8_t>, std::string> model_text_to_binary(std::string_view text);

// The same, failing with OnnxStdError::TextProto.
std::expected<std::vector<std::uint8_t>, OnnxStdError> textproto_to_binary(std::string_view text);
std::expected<std::vector<std::uint8_t>, OnnxStdError> textproto_to_binary(
    std::span<const std::uint8_t> text);

}  // namespace corvane::onnx
