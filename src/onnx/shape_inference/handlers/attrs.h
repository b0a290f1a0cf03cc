#pragma once

// Small readers shared by the handler files: attributes of one kind, input slots, error values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/ir/graph.h"
#include "onnx/shape_inference/error.h"

namespace corvane::onnx::shape_inference::detail {

// An attribute of another kind than asked for counts as absent.
inline const std::int64_t* int_attr(const ir::Node& node, std::string_view name) {
  const ir::Attribute* a = node.attribute(name);
  return a ? a->get_if<std::int64_t>() : nullptr;
}

inline const std::vector<std::int64_t>* ints_attr(const ir::Node& node, std::string_view name) {
  const ir::Attribute* a = node.attribute(name);
  return a ? a->get_if<std::vector<std::int64_t>>() : nullptr;
}

// Whether the node names an input at position `i` (an optional input left out is an empty slot).
inline bool input_named(const ir::Node& node, std::size_t i) {
  return i < node.inputs.size() && node.inputs[i].has_value();
}

inline std::unexpected<ShapeInferenceError> invalid(std::string_view op, std::string detail) {
  return std::unexpected<ShapeInferenceError>(ShapeInferenceError::Invalid{std::string(op), std::move(detail)});
}

inline std::unexpected<ShapeInferenceError> invalid_rank(std::string_view op, std::size_t index, std::size_t rank,
                                                         std::string detail) {
  return std::unexpected<ShapeInferenceError>(
      ShapeInferenceError::InvalidRank{std::string(op), std::move(detail), index, rank});
}

// Signed 128-bit decimal text (fmt's 128-bit support depends on how it was built).
inline std::string i128_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (u != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) s.insert(s.begin(), '-');
  return s;
}

}  // namespace corvane::onnx::shape_inference::detail
