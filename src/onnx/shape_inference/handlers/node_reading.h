#pragma once

// Small readers shared by the handler files: typed attributes, input presence, error values
// and 128-bit numbers in messages.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/shape_inference/context.h"

namespace corvane::onnx::shape_inference::node_reading {

using Int128 = __int128;
inline constexpr Int128 kI64Max = static_cast<Int128>(INT64_MAX);

// An integer attribute; one of another kind counts as absent.
inline const std::int64_t* int_attr(const ir::Node& node, std::string_view name) {
  const ir::Attribute* a = node.attribute(name);
  return a ? a->get_if<std::int64_t>() : nullptr;
}

inline const std::vector<std::int64_t>* ints_attr(const ir::Node& node, std::string_view name) {
  const ir::Attribute* a = node.attribute(name);
  return a ? a->get_if<std::vector<std::int64_t>>() : nullptr;
}

// Whether the node lists input `i` and does not leave it empty.
inline bool input_present(const ir::Node& node, std::size_t i) {
  return i < node.inputs.size() && node.inputs[i].has_value();
}

inline std::unexpected<ShapeInferenceError> invalid(std::string_view op, std::string detail) {
  return std::unexpected(ShapeInferenceError{ShapeInferenceError::Invalid{std::string(op), std::move(detail)}});
}

inline std::unexpected<ShapeInferenceError> invalid_rank(std::string_view op, std::uint64_t index, std::uint64_t rank,
                                                         std::string detail) {
  return std::unexpected(
      ShapeInferenceError{ShapeInferenceError::InvalidRank{std::string(op), std::move(detail), index, rank}});
}

inline std::unexpected<ShapeInferenceError> missing_attribute(std::string_view op, std::string_view attr) {
  return std::unexpected(
      ShapeInferenceError{ShapeInferenceError::MissingAttribute{std::string(op), std::string(attr)}});
}

// Decimal text of a 128-bit integer.
inline std::string to_decimal(Int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Work on the negative side so that the least value needs no special case.
  std::string digits;
  for (Int128 n = negative ? v : -v; n != 0; n /= 10) digits.push_back(static_cast<char>('0' - static_cast<int>(n % 10)));
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

// Floor and ceiling division of 128-bit integers (d > 0).
inline Int128 floor_div(Int128 n, Int128 d) {
  const Int128 q = n / d;
  return (n % d != 0 && n < 0) ? q - 1 : q;
}
inline Int128 ceil_div(Int128 n, Int128 d) {
  const Int128 q = n / d;
  return (n % d != 0 && n > 0) ? q + 1 : q;
}

}  // namespace corvane::onnx::shape_inference::node_reading
