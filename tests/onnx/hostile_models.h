#pragma once

// Models whose built form costs many times their encoded size, in binary form (the text
// converter would take longer than the load): hostile ones that a load must refuse or bound, and
// valid graphs of the most compact constructs, which it must load.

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

// A String initializer "s" of `n` elements, each `each`.
inline Bytes strings(std::size_t n, std::string_view each) {
  const Bytes tensor =
      cat({{0x08}, varint(n), {0x10, 0x08}, repeat(len_field(0x32, text(each)), n), len_field(0x42, text("s"))});
  return model(cat({len_field(0x2A, tensor), len_field(0x62, len_field(0x0A, text("s")))}));
}

// A String initializer of `n` empty elements (two bytes each).
inline Bytes empty_strings(std::size_t n) { return strings(n, ""); }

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

// A short value name for `i` (base 36 in lower case; graph inputs here are upper case).
inline std::string short_name(std::size_t i) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36]);
    i /= 36;
  } while (i != 0);
  return out;
}

// NodeProto { input..., output, op_type } without a name.
inline Bytes node(std::initializer_list<std::string_view> inputs, std::string_view output, std::string_view op) {
  Bytes out;
  for (const auto input : inputs) {
    const Bytes field = len_field(0x0A, text(input));
    out.insert(out.end(), field.begin(), field.end());
  }
  return len_field(0x0A, cat({out, len_field(0x12, text(output)), len_field(0x22, text(op))}));
}

// A chain of `n` nodes from the graph input X of shape [2, 3], each `op` of the previous output
// and of `second(i)` (the previous output itself when it gives nothing), with short names; `more`
// goes into the graph too.
template <typename Second>
Bytes chain(std::size_t n, std::string_view op, Second&& second, const Bytes& more = {}) {
  Bytes graph;
  std::string previous = "X";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string out = short_name(i);
    const std::string other = second(i);
    const Bytes one = node({previous, other.empty() ? std::string_view(previous) : std::string_view(other)}, out, op);
    graph.insert(graph.end(), one.begin(), one.end());
    previous = out;
  }
  const Bytes dims = cat({len_field(0x0A, {0x08, 0x02}), len_field(0x0A, {0x08, 0x03})});
  const Bytes input = len_field(0x5A, cat({len_field(0x0A, text("X")),
                                           len_field(0x12, len_field(0x0A, cat({{0x08, 0x01}, len_field(0x12, dims)})))}));
  return model(cat({graph, more, input, float_value(0x62, previous)}));
}

// `n` Adds of the previous output with itself (some 24 bytes a node).
inline Bytes add_chain(std::size_t n) {
  return chain(n, "Add", [](std::size_t) { return std::string(); });
}

// `n` Reshapes of the previous output to the shape in the initializer S ([3, 2]).
inline Bytes reshape_chain(std::size_t n) {
  const Bytes shape = len_field(0x2A, cat({{0x08, 0x02, 0x10, 0x07}, len_field(0x42, text("S")),
                                           len_field(0x4A, {3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0})}));
  return chain(n, "Reshape", [](std::size_t) { return std::string("S"); }, shape);
}

// `n` Adds, each of the previous output and a scalar float initializer of its own.
inline Bytes add_scalar_chain(std::size_t n) {
  Bytes initializers;
  for (std::size_t i = 0; i < n; ++i) {
    const Bytes tensor =
        len_field(0x2A, cat({{0x10, 0x01}, len_field(0x42, text("K" + short_name(i))), len_field(0x4A, {0, 0, 0x80, 0x3F})}));
    initializers.insert(initializers.end(), tensor.begin(), tensor.end());
  }
  return chain(n, "Add", [](std::size_t i) { return "K" + short_name(i); }, initializers);
}

// A rank-1 initializer "w" of `n` elements of element type `code` (1: float32, 7: int64), 0, 1, 2...
inline Bytes counting_initializer(std::int32_t code, std::size_t n) {
  Bytes raw;
  for (std::size_t i = 0; i < n; ++i) {
    if (code == 1) {
      const float f = static_cast<float>(i);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
      raw.insert(raw.end(), p, p + 4);
    } else {
      for (int b = 0; b < 8; ++b) raw.push_back(static_cast<std::uint8_t>(std::uint64_t{i} >> (8 * b)));
    }
  }
  return len_field(0x2A, cat({{0x08}, varint(n), {0x10}, varint(static_cast<std::uint64_t>(code)),
                              len_field(0x42, text("w")), len_field(0x4A, raw)}));
}

// `n` Identity nodes, each reading the float32[1024] initializer "w" (some 20 bytes a node).
inline Bytes identities_of_one_initializer(std::size_t n) {
  Bytes nodes;
  for (std::size_t i = 0; i < n; ++i) {
    const Bytes one = node({"w"}, "y" + short_name(i), "Identity");
    nodes.insert(nodes.end(), one.begin(), one.end());
  }
  return model(cat({nodes, counting_initializer(1, 1024), float_value(0x62, "y0")}));
}

// One `op` node with `n` inputs all naming the initializer "w" of element type `code` and 1,024
// elements (three bytes an input), output "y"; `attribute` goes into the node.
inline Bytes fan_in_of_one_initializer(std::string_view op, std::size_t n, std::int32_t code, const Bytes& attribute = {}) {
  const Bytes node = cat({repeat(len_field(0x0A, text("w")), n), len_field(0x12, text("y")), len_field(0x22, text(op)),
                          attribute});
  return model(cat({len_field(0x0A, node), counting_initializer(code, 1024), float_value(0x62, "y")}));
}

// One `op` node with `n` inputs all naming the graph input "w" of shape [2, 2, ...] (rank `rank`),
// output "y".
inline Bytes fan_in_of_one_input(std::string_view op, std::size_t n, std::size_t rank) {
  const Bytes node = cat({repeat(len_field(0x0A, text("w")), n), len_field(0x12, text("y")), len_field(0x22, text(op))});
  const Bytes dims = repeat(len_field(0x0A, {0x08, 0x02}), rank);
  const Bytes input = len_field(0x5A, cat({len_field(0x0A, text("w")),
                                           len_field(0x12, len_field(0x0A, cat({{0x08, 0x01}, len_field(0x12, dims)})))}));
  return model(cat({len_field(0x0A, node), input, float_value(0x62, "y")}));
}

// Concat's axis attribute, 0.
inline Bytes axis_zero() { return len_field(0x2A, cat({len_field(0x0A, text("axis")), {0x18, 0x00, 0xA0, 0x01, 0x02}})); }

// A field of a tag of two bytes (above 15).
inline Bytes wide_field(std::uint8_t low, std::uint8_t high, const Bytes& payload) {
  return cat({{low, high}, varint(payload.size()), payload});
}

// A model-local function local::F of `body` Relus in a row, called by a chain of `calls` nodes
// from the graph input X of shape [2, 3].
inline Bytes function_chain(std::size_t body, std::size_t calls) {
  Bytes nodes;
  for (std::size_t k = 0; k < body; ++k) {
    const std::string in = k == 0 ? "x" : "t" + short_name(k - 1);
    const std::string out = k + 1 == body ? "y" : "t" + short_name(k);
    const Bytes one = len_field(0x3A, cat({len_field(0x0A, text(in)), len_field(0x12, text(out)), len_field(0x22, text("Relu"))}));
    nodes.insert(nodes.end(), one.begin(), one.end());
  }
  const Bytes function = cat({len_field(0x0A, text("F")), len_field(0x22, text("x")), len_field(0x2A, text("y")), nodes,
                              len_field(0x4A, {0x10, 0x11}), len_field(0x52, text("local"))});
  Bytes graph;
  std::string previous = "X";
  for (std::size_t i = 0; i < calls; ++i) {
    const std::string out = short_name(i);
    const Bytes one = len_field(0x0A, cat({len_field(0x0A, text(previous)), len_field(0x12, text(out)),
                                           len_field(0x22, text("F")), len_field(0x3A, text("local"))}));
    graph.insert(graph.end(), one.begin(), one.end());
    previous = out;
  }
  const Bytes dims = cat({len_field(0x0A, {0x08, 0x02}), len_field(0x0A, {0x08, 0x03})});
  const Bytes input = len_field(0x5A, cat({len_field(0x0A, text("X")),
                                           len_field(0x12, len_field(0x0A, cat({{0x08, 0x01}, len_field(0x12, dims)})))}));
  return cat({{0x08, 0x08, 0x42, 0x02, 0x10, 0x11}, len_field(0x42, cat({len_field(0x0A, text("local")), {0x10, 0x01}})),
              len_field(0x3A, cat({graph, input, float_value(0x62, previous)})), wide_field(0xCA, 0x01, function)});
}

// A Split of the graph input X of shape [n, 1, 1, ...] (rank `rank`) into `n` outputs.
inline Bytes wide_split(std::size_t rank, std::size_t n) {
  Bytes outputs;
  for (std::size_t i = 0; i < n; ++i) {
    const Bytes one = len_field(0x12, text("s" + short_name(i)));
    outputs.insert(outputs.end(), one.begin(), one.end());
  }
  const Bytes node = cat({len_field(0x0A, text("X")), outputs, len_field(0x22, text("Split")), axis_zero()});
  Bytes dims = len_field(0x0A, cat({{0x08}, varint(n)}));
  for (std::size_t k = 1; k < rank; ++k) {
    const Bytes one = len_field(0x0A, {0x08, 0x01});
    dims.insert(dims.end(), one.begin(), one.end());
  }
  const Bytes input = len_field(0x5A, cat({len_field(0x0A, text("X")),
                                           len_field(0x12, len_field(0x0A, cat({{0x08, 0x01}, len_field(0x12, dims)})))}));
  return model(cat({len_field(0x0A, node), input, float_value(0x62, "s0")}));
}

// Symbolic contents: shape tensors whose elements are polynomials of the dimensions of a graph
// input, and the valid graphs that copy, import and widen them.
namespace symbolic {

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// NodeProto { input..., output..., op_type, attribute... } without a name.
inline Bytes node(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs, std::string_view op,
                  const Bytes& attributes = {}) {
  Bytes out;
  for (const auto& input : inputs) append(out, len_field(0x0A, text(input)));
  for (const auto& output : outputs) append(out, len_field(0x12, text(output)));
  return len_field(0x0A, cat({out, len_field(0x22, text(op)), attributes}));
}

// An int64 initializer of rank 1 holding `values`.
inline Bytes int64_initializer(std::string_view name, const std::vector<std::int64_t>& values) {
  Bytes raw;
  for (const std::int64_t v : values) {
    for (int b = 0; b < 8; ++b) raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * b)));
  }
  return len_field(0x2A, cat({{0x08}, varint(values.size()), {0x10, 0x07}, len_field(0x42, text(name)), len_field(0x4A, raw)}));
}

// ValueInfoProto { name, type { tensor_type { elem_type: `elem`, shape { dims } } } } under `tag`:
// known dims as numbers, the others by name.
inline Bytes value(std::uint8_t tag, std::string_view name, std::uint8_t elem, const std::vector<std::string>& dims) {
  Bytes shape;
  for (const auto& d : dims) {
    const bool number = !d.empty() && d.find_first_not_of("0123456789") == std::string::npos;
    append(shape, len_field(0x0A, number ? cat({{0x08}, varint(std::stoull(d))}) : len_field(0x12, text(d))));
  }
  return len_field(tag, cat({len_field(0x0A, text(name)),
                             len_field(0x12, len_field(0x0A, cat({{0x08, elem}, len_field(0x12, shape)})))}));
}
// The same with no shape.
inline Bytes unshaped_value(std::uint8_t tag, std::string_view name, std::uint8_t elem) {
  return len_field(tag, cat({len_field(0x0A, text(name)), len_field(0x12, len_field(0x0A, {0x08, elem}))}));
}

// The graph input X of 12 symbolic dims a..l and the nodes that make from its shape "P", the
// one-element vector of (a+b)(c+d)(e+f)(g+h)ijkl (16 terms of degree 8), and "Z", P added to an
// int64[1024] of zeros: 1,024 elements of the polynomial. Some 8 KB, mostly the zeros.
inline Bytes polynomial_contents() {
  Bytes out = cat({node({"X"}, {"S"}, "Shape"), int64_initializer("zeros", std::vector<std::int64_t>(1024, 0)),
                   value(0x5A, "X", 1, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"})});
  for (int k = 0; k < 12; ++k) {
    const std::string index = "i" + std::to_string(k);
    append(out, cat({int64_initializer(index, {k}), node({"S", index}, {"s" + std::to_string(k)}, "Gather")}));
  }
  std::string product;
  for (int k = 0; k < 4; ++k) {
    const std::string sum = "p" + std::to_string(k);
    append(out, node({"s" + std::to_string(2 * k), "s" + std::to_string(2 * k + 1)}, {sum}, "Add"));
    if (!product.empty()) append(out, node({product, sum}, {product + "m"}, "Mul"));
    product = product.empty() ? sum : product + "m";
  }
  for (int k = 8; k < 12; ++k) {
    append(out, node({product, "s" + std::to_string(k)}, {product + "m"}, "Mul"));
    product += "m";
  }
  return cat({out, node({product}, {"P"}, "Identity"), node({"P", "zeros"}, {"Z"}, "Add")});
}

// `n` nodes, each a new buffer of Z's 1,024 polynomials (Z times [1]); output the last.
inline Bytes contents_fan_out(std::size_t n) {
  Bytes out = cat({polynomial_contents(), int64_initializer("one", {1})});
  for (std::size_t i = 0; i < n; ++i) append(out, node({"Z", "one"}, {"y" + short_name(i)}, "Mul"));
  return model(cat({out, unshaped_value(0x62, "y" + short_name(n - 1), 7)}));
}

// X reshaped to Z's 1,024 polynomial dims, then a chain of `n` Relus; output the last.
inline Bytes type_chain(std::size_t n) {
  Bytes out = cat({polynomial_contents(), node({"X", "Z"}, {"r"}, "Reshape")});
  std::string previous = "r";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string next = "r" + short_name(i);
    append(out, node({previous}, {next}, "Relu"));
    previous = next;
  }
  return model(cat({out, unshaped_value(0x62, previous, 1)}));
}

// "U": 1,024 unknown elements (Z times itself is past the degree bound).
inline Bytes unknown_contents() { return cat({polynomial_contents(), node({"Z", "Z"}, {"U"}, "Mul")}); }

// An If attribute `name` of a branch holding `nodes` and its int64 output `out`.
inline Bytes branch(std::string_view name, const Bytes& nodes, std::string_view out) {
  return len_field(0x2A, cat({len_field(0x0A, text(name)), len_field(0x32, cat({nodes, unshaped_value(0x62, out, 7)})),
                              {0xA0, 0x01, 0x05}}));
}

// `names` Identities of U, then `ifs` Ifs whose branches each Concat all those outer names.
inline Bytes ifs_joining_outer_names(std::size_t ifs, std::size_t names) {
  Bytes out = unknown_contents();
  std::vector<std::string> copies;
  for (std::size_t k = 0; k < names; ++k) {
    copies.push_back("n" + short_name(k));
    append(out, node({"U"}, {copies.back()}, "Identity"));
  }
  for (std::size_t i = 0; i < ifs; ++i) {
    const std::string o = "o" + short_name(i);
    append(out, node({"C"}, {o}, "If",
                      cat({branch("then_branch", node(copies, {"t" + o}, "Concat", axis_zero()), "t" + o),
                           branch("else_branch", node(copies, {"e" + o}, "Concat", axis_zero()), "e" + o)})));
  }
  return model(cat({out, value(0x5A, "C", 9, {}), unshaped_value(0x62, "o" + short_name(ifs - 1), 7)}));
}

// `n` Unsqueezes of a scalar by U's 1,024 unknown axes.
inline Bytes unsqueezes_by_unknown_axes(std::size_t n) {
  Bytes out = cat({unknown_contents(), value(0x5A, "x", 1, {})});
  for (std::size_t i = 0; i < n; ++i) append(out, node({"x", "U"}, {"u" + short_name(i)}, "Unsqueeze"));
  return model(cat({out, unshaped_value(0x62, "u0", 1)}));
}

// `n` Ifs whose branches each reshape X by "W", Z times 0, 1, ..., 1023: 1,024 distinct outer
// polynomials.
inline Bytes ifs_reshaping_by_outer_polynomials(std::size_t n) {
  Bytes out = cat({polynomial_contents(), counting_initializer(7, 1024), node({"Z", "w"}, {"W"}, "Mul")});
  for (std::size_t i = 0; i < n; ++i) {
    const std::string o = "o" + short_name(i);
    const auto reshape = [&](std::string_view attr, const std::string& result) {
      return len_field(0x2A, cat({len_field(0x0A, text(attr)),
                                  len_field(0x32, cat({node({"X", "W"}, {result}, "Reshape"), unshaped_value(0x62, result, 1)})),
                                  {0xA0, 0x01, 0x05}}));
    };
    append(out, node({"C"}, {o}, "If", cat({reshape("then_branch", "t" + o), reshape("else_branch", "e" + o)})));
  }
  return model(cat({out, value(0x5A, "C", 9, {}), unshaped_value(0x62, "o0", 1)}));
}

}  // namespace symbolic

// A model-local function local::F that splits its input x into `outputs` outputs and returns
// the first, called `calls` times on the graph input X of shape [outputs].
inline Bytes wide_split_function(std::size_t outputs, std::size_t calls) {
  Bytes split = len_field(0x0A, text("x"));
  for (std::size_t k = 0; k < outputs; ++k) symbolic::append(split, len_field(0x12, text("y" + short_name(k))));
  split = len_field(0x3A, cat({split, len_field(0x22, text("Split")), axis_zero()}));
  const Bytes function = cat({len_field(0x0A, text("F")), len_field(0x22, text("x")), len_field(0x2A, text("y0")), split,
                              len_field(0x4A, {0x10, 0x11}), len_field(0x52, text("local"))});
  Bytes graph;
  for (std::size_t i = 0; i < calls; ++i) {
    symbolic::append(graph, len_field(0x0A, cat({len_field(0x0A, text("X")), len_field(0x12, text(short_name(i))),
                                                 len_field(0x22, text("F")), len_field(0x3A, text("local"))})));
  }
  const Bytes input = symbolic::value(0x5A, "X", 1, {std::to_string(outputs)});
  return cat({{0x08, 0x08, 0x42, 0x02, 0x10, 0x11}, len_field(0x42, cat({len_field(0x0A, text("local")), {0x10, 0x01}})),
              len_field(0x3A, cat({graph, input, float_value(0x62, "0")})), wide_field(0xCA, 0x01, function)});
}

// Torch's export of an attention layer that keeps its head split as a model-local function
// local::HeadSplit, 12 nodes: x [batch, seq, 512] to [batch, 8, seq, 64] by Constants, Shape,
// Gathers, Unsqueezes, a Concat, a Reshape and a Transpose. `layers` layers, each a MatMul of the
// graph input X by W and a call of the function, with torch's names; the output is the last
// layer's.
inline Bytes attention_head_splits(std::size_t layers) {
  using symbolic::append;
  // NodeProto { input..., output, name, op_type, attribute..., domain } under `tag`.
  const auto node = [](std::uint8_t tag, const std::vector<std::string>& inputs, const std::string& output,
                       std::string_view name, std::string_view op, const Bytes& attributes = {},
                       std::string_view domain = {}) {
    Bytes out;
    for (const auto& input : inputs) append(out, len_field(0x0A, text(input)));
    append(out, cat({len_field(0x12, text(output)), len_field(0x1A, text(name)), len_field(0x22, text(op)), attributes}));
    if (!domain.empty()) append(out, len_field(0x3A, text(domain)));
    return len_field(tag, out);
  };
  // Constant's value attribute: an int64 tensor of `values`, a scalar when `scalar`.
  const auto constant = [&](std::string_view name, const std::vector<std::int64_t>& values, bool scalar) {
    Bytes raw;
    for (const std::int64_t v : values) {
      for (int b = 0; b < 8; ++b) raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * b)));
    }
    const Bytes tensor = cat({scalar ? Bytes{} : cat({{0x08}, varint(values.size())}), {0x10, 0x07}, len_field(0x4A, raw)});
    const Bytes value = len_field(0x2A, cat({len_field(0x0A, text("value")), len_field(0x2A, tensor), {0xA0, 0x01, 0x04}}));
    return node(0x3A, {}, "/" + std::string(name) + "_output_0", "/" + std::string(name), "Constant", value);
  };
  const Bytes perm = len_field(0x2A, cat({len_field(0x0A, text("perm")), {0x40, 0x00, 0x40, 0x02, 0x40, 0x01, 0x40, 0x03},
                                          {0xA0, 0x01, 0x07}}));
  const Bytes body = cat({
      constant("Constant", {0}, true),
      constant("Constant_1", {1}, true),
      constant("Constant_2", {0}, false),
      node(0x3A, {"x"}, "/Shape_output_0", "/Shape", "Shape"),
      node(0x3A, {"/Shape_output_0", "/Constant_output_0"}, "/Gather_output_0", "/Gather", "Gather", axis_zero()),
      node(0x3A, {"/Shape_output_0", "/Constant_1_output_0"}, "/Gather_1_output_0", "/Gather_1", "Gather", axis_zero()),
      node(0x3A, {"/Gather_output_0", "/Constant_2_output_0"}, "/Unsqueeze_output_0", "/Unsqueeze", "Unsqueeze"),
      node(0x3A, {"/Gather_1_output_0", "/Constant_2_output_0"}, "/Unsqueeze_1_output_0", "/Unsqueeze_1", "Unsqueeze"),
      constant("Constant_3", {8, 64}, false),
      node(0x3A, {"/Unsqueeze_output_0", "/Unsqueeze_1_output_0", "/Constant_3_output_0"}, "/Concat_output_0", "/Concat",
           "Concat", axis_zero()),
      node(0x3A, {"x", "/Concat_output_0"}, "/Reshape_output_0", "/Reshape", "Reshape"),
      node(0x3A, {"/Reshape_output_0"}, "y", "/Transpose", "Transpose", perm),
  });
  const Bytes function = cat({len_field(0x0A, text("HeadSplit")), len_field(0x22, text("x")), len_field(0x2A, text("y")),
                              body, len_field(0x4A, {0x10, 0x11}), len_field(0x52, text("local"))});
  Bytes graph;
  std::string last;
  for (std::size_t i = 0; i < layers; ++i) {
    const std::string layer = fmt::format("/model/layers.{}/self_attn/", i);
    append(graph, node(0x0A, {"X", "W"}, layer + "q_proj/MatMul_output_0", layer + "q_proj/MatMul", "MatMul"));
    last = layer + "HeadSplit_output_0";
    append(graph, node(0x0A, {layer + "q_proj/MatMul_output_0"}, last, layer + "HeadSplit", "HeadSplit", {}, "local"));
  }
  append(graph, cat({symbolic::value(0x5A, "X", 1, {"batch", "seq", "512"}), symbolic::value(0x5A, "W", 1, {"512", "512"}),
                     float_value(0x62, last)}));
  return cat({{0x08, 0x08, 0x42, 0x02, 0x10, 0x11}, len_field(0x42, cat({len_field(0x0A, text("local")), {0x10, 0x01}})),
              len_field(0x3A, graph), wide_field(0xCA, 0x01, function)});
}

}  // namespace corvane::onnx::testing::hostile
