#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "onnx/shape_inference/context.h"

namespace corvane::onnx::shape_inference::shape_data {

// Elements a ShapeData may hold; larger tensors are not read.
inline constexpr std::uint64_t kMaxElements = 1024;

// The contents of a rank-0 or rank-1 constant of at most 1024 integer or Float32/Float64
// elements, read little-endian from `bytes`; nothing for anything else.
std::optional<ShapeData> from_tensor(ir::DataType dtype, std::span<const std::int64_t> dims,
                                     std::span<const std::uint8_t> bytes);

}  // namespace corvane::onnx::shape_inference::shape_data
