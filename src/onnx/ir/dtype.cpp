/*
 * Turns ONNX element codes into DataType and gives each type its name and element size from one
 * table indexed by the code, so the row order must follow the enum values 0 through 26.
 */
#include "onnx/ir/dtype.h"

#include <array>

#include "common/checked.h"

namespace corvane::onnx::ir {
namespace {

struct TypeRow {
  std::string_view name;
  // Bytes per element; 0 also for String. Packed types are handled apart.
  std::uint64_t bytes;
};

constexpr std::array<TypeRow, kLastDataTypeCode + 1> kTypes{{
    {"Undefined", 0},      {"Float32", 4},         {"Uint8", 1},       {"Int8", 1},
    {"Uint16", 2},         {"Int16", 2},           {"Int32", 4},       {"Int64", 8},
    {"String", 0},         {"Bool", 1},            {"Float16", 2},     {"Float64", 8},
    {"Uint32", 4},         {"Uint64", 8},          {"Complex64", 8},   {"Complex128", 16},
    {"BFloat16", 2},       {"Float8E4M3FN", 1},    {"Float8E4M3FNUZ", 1},
    {"Float8E5M2", 1},     {"Float8E5M2FNUZ", 1},  {"Uint4", 0},       {"Int4", 0},
    {"Float4E2M1", 0},     {"Float8E8M0", 1},      {"Uint2", 0},       {"Int2", 0},
}};

}  // namespace

std::optional<DataType> data_type_from_code(std::int64_t code) {
  // Inside 0..26 every code names an enumerator, so the cast needs no further check.
  if (code < 0 || code > kLastDataTypeCode) return std::nullopt;
  return static_cast<DataType>(code);
}

std::string_view debug_name(DataType type) {
  return kTypes[static_cast<std::size_t>(type)].name;
}

std::expected<std::uint64_t, std::string> storage_bytes(DataType type, std::uint64_t count) {
  switch (type) {
    case DataType::Undefined:
      return std::unexpected(std::string("storage_bytes overflow"));
    case DataType::Uint4:
    case DataType::Int4:
    case DataType::Float4E2M1:
      // Packed types round up: 5 four-bit elements take 5/2 + 1 = 3 bytes, and 5 two-bit elements
      // take 1 + 1 = 2 bytes; neither sum can overflow.
      return count / 2 + count % 2;
    case DataType::Uint2:
    case DataType::Int2:
      return count / 4 + (count % 4 != 0 ? 1 : 0);
    default:
      break;
  }
  // String rows hold 0, so any count gives 0 bytes. An empty checked_mul result, e.g. 2^62 Float64
  // elements needing 2^65 bytes, becomes the overflow error.
  auto bytes = common::checked_mul<std::uint64_t>(count, kTypes[static_cast<std::size_t>(type)].bytes);
  if (!bytes) return std::unexpected(std::string("storage_bytes overflow"));
  return *bytes;
}

}  // namespace corvane::onnx::ir
