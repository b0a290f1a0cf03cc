#pragma once

// Models whose built form, left unbounded, costs many times their encoded size, in binary form
// (the text converter would take longer than the load).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "onnx/model_text.h"

namespace corvane::onnx::testing::hostile {

using Bytes = std::vector<std::uint8_t>;

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes repeat(const Bytes& unit, std::size_t n) {
  Bytes out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}
inline Bytes varint(std::uint64_t n) {
  Bytes out;
  do {
    out.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    n >>= 7;
  } while (n != 0);
  return out;
}
// ValueInfoProto { name, type { tensor_type { elem_type: FLOAT } } } under `tag`.
inline Bytes float_value(std::uint8_t tag, std::string_view name) {
  return len_field(tag, cat({len_field(0x0A, text(name)), len_field(0x12, len_field(0x0A, {0x08, 0x01}))}));
}
// ir_version 8, the default opset 17 and `graph`.
inline Bytes model(const Bytes& graph) { return cat({{0x08, 0x08, 0x42, 0x02, 0x10, 0x11}, len_field(0x3A, graph)}); }

// One Concat of `n` absent inputs (two bytes each).
inline Bytes concat_of_absent_inputs(std::size_t n) {
  const Bytes axis = len_field(0x2A, cat({len_field(0x0A, text("axis")), {0x18, 0x00, 0xA0, 0x01, 0x02}}));
  const Bytes node = cat({repeat({0x0A, 0x00}, n), len_field(0x12, text("y")), len_field(0x22, text("Concat")), axis});
  return model(cat({len_field(0x0A, node), float_value(0x62, "y")}));
}

// A String initializer of `n` empty elements (two bytes each).
inline Bytes empty_strings(std::size_t n) {
  const Bytes tensor = cat({{0x08}, varint(n), {0x10, 0x08}, repeat({0x32, 0x00}, n), len_field(0x42, text("s"))});
  return model(cat({len_field(0x2A, tensor), len_field(0x62, len_field(0x0A, text("s")))}));
}

// A Relu node carrying `n` distinct INT attributes (19 bytes each).
inline Bytes many_attributes(std::size_t n) {
  Bytes attributes;
  attributes.reserve(19 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const Bytes attr =
        len_field(0x2A, cat({len_field(0x0A, text(fmt::format("attr{:06}", i))), {0x18, 0x01, 0xA0, 0x01, 0x02}}));
    attributes.insert(attributes.end(), attr.begin(), attr.end());
  }
  const Bytes node = cat({len_field(0x0A, text("x")), len_field(0x12, text("y")), len_field(0x22, text("Relu")), attributes});
  return model(cat({len_field(0x0A, node), float_value(0x5A, "x"), float_value(0x62, "y")}));
}

// `n` float values under `tag`, named `prefix` and their number.
inline Bytes float_values(std::uint8_t tag, std::string_view prefix, std::size_t n) {
  Bytes values;
  for (std::size_t i = 0; i < n; ++i) {
    const Bytes value = float_value(tag, fmt::format("{}{}", prefix, i));
    values.insert(values.end(), value.begin(), value.end());
  }
  return values;
}

// A graph of `n` outputs that nothing produces.
inline Bytes unproduced_outputs(std::size_t n) { return model(float_values(0x62, "y", n)); }

// A graph of `n` typed inputs and nothing else.
inline Bytes typed_inputs(std::size_t n) { return model(float_values(0x5A, "x", n)); }

}  // namespace corvane::onnx::testing::hostile
