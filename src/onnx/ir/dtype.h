#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::onnx::ir {

// Element type of a value, initializer or tensor attribute; the value is the ONNX element code
// (TensorProto.DataType, IR version 13).
enum class DataType : std::uint8_t {
  Undefined = 0,
  Float32 = 1,
  Uint8 = 2,
  Int8 = 3,
  Uint16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Float16 = 10,
  Float64 = 11,
  Uint32 = 12,
  Uint64 = 13,
  Complex64 = 14,
  Complex128 = 15,
  BFloat16 = 16,
  Float8E4M3FN = 17,
  Float8E4M3FNUZ = 18,
  Float8E5M2 = 19,
  Float8E5M2FNUZ = 20,
  Uint4 = 21,
  Int4 = 22,
  Float4E2M1 = 23,
  Float8E8M0 = 24,
  Uint2 = 25,
  Int2 = 26,
};

inline constexpr int kLastDataTypeCode = 26;

// The type with ONNX code `code` (0 through 26), else nothing.
std::optional<DataType> data_type_from_code(std::int64_t code);

// The type's variant name, e.g. "Float64" for code 11.
std::string_view debug_name(DataType type);

// Bytes that `count` elements occupy (packed 4-bit types two per byte, 2-bit types four per
// byte, String 0). Fails with "storage_bytes overflow" for Undefined and past 2^64 - 1.
std::expected<std::uint64_t, std::string> storage_bytes(DataType type, std::uint64_t count);

}  // namespace corvane::onnx::ir
