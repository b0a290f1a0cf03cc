/*
 * Turns a small constant tensor's raw little-endian bytes into ShapeData. Only scalars and rank-1
 * tensors are read. Integer kinds become constant DimExpr values, and Float32/Float64 become
 * doubles. from_tensor checks the rank, the element count against kMaxElements and the byte length
 * before it reads any element, and answers nullopt when any check fails or the dtype is not
 * listed.
 */
#include "onnx/shape_inference/shape_data.h"

#include <bit>
#include <cstring>

namespace corvane::onnx::shape_inference::shape_data {
namespace {

template <typename T>
T read_le(const std::uint8_t* p) {
  T v{};
  // memcpy lets `p` point at any byte offset without alignment or aliasing concerns.
  std::memcpy(&v, p, sizeof(T));
  // Bytes are copied without swapping, so a big-endian host fails to build here instead of
  // misreading data.
  static_assert(std::endian::native == std::endian::little);
  return v;
}

}  // namespace

std::optional<ShapeData> from_tensor(ir::DataType dtype, std::span<const std::int64_t> dims,
                                     std::span<const std::uint8_t> bytes) {
  using D = ir::DataType;
  if (dims.size() > 1) return std::nullopt;
  // Rank 0 holds one element. A negative length such as dims {-1} becomes 2^64-1 here, which the
  // next check rejects.
  const std::uint64_t count = dims.empty() ? 1 : static_cast<std::uint64_t>(dims[0]);
  if (count > kMaxElements) return std::nullopt;

  std::size_t size = 0;
  switch (dtype) {
    case D::Bool: case D::Uint8: case D::Int8: size = 1; break;
    case D::Uint16: case D::Int16: size = 2; break;
    case D::Uint32: case D::Int32: case D::Float32: size = 4; break;
    case D::Int64: case D::Uint64: case D::Float64: size = 8; break;
    default: return std::nullopt;
  }
  // count is at most 1024 and size at most 8, so the product cannot overflow. Trailing extra bytes
  // are ignored. Example: Int32 with dims {3} needs 12 bytes.
  if (bytes.size() < count * size) return std::nullopt;

  ShapeData out;
  out.dtype = dtype;
  // The input rank is kept: a scalar stays dims {}, and a vector gets its length.
  out.dims = dims.empty() ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{static_cast<std::int64_t>(count)};
  // Float data fills only `floats`, and integer data fills only `values`.
  if (dtype == D::Float32 || dtype == D::Float64) {
    std::vector<double> floats;
    floats.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t* p = bytes.data() + i * size;
      floats.push_back(dtype == D::Float32 ? static_cast<double>(read_le<float>(p)) : read_le<double>(p));
    }
    out.floats = std::move(floats);
    return out;
  }
  out.values.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* p = bytes.data() + i * size;
    std::int64_t v = 0;
    switch (dtype) {
      // Both are zero-extended, so a Bool byte of 1 gives 1.
      case D::Bool: case D::Uint8: v = read_le<std::uint8_t>(p); break;
      case D::Int8: v = read_le<std::int8_t>(p); break;
      case D::Uint16: v = read_le<std::uint16_t>(p); break;
      case D::Int16: v = read_le<std::int16_t>(p); break;
      case D::Uint32: v = read_le<std::uint32_t>(p); break;
      case D::Int32: v = read_le<std::int32_t>(p); break;
      default: v = read_le<std::int64_t>(p); break;  // Int64, and Uint64 as the same bits
    }
    out.values.push_back(DimExpr::constant(v));
  }
  return out;
}

}  // namespace corvane::onnx::shape_inference::shape_data
