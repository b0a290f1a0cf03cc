/*
 * Test helpers that run one shape-inference handler on a node built in the test and collect its
 * result. The small builders make the per-slot ValueFacts that become node inputs, while Attrs and
 * Options describe the node itself. run gives each input slot the ValueId of its position, builds
 * an InferenceContext with a new SymbolAllocator, calls the handler, and returns an Outcome
 * holding either the outputs or the error, plus how many symbols the run created.
 */
#pragma once

// Runs one shape handler on a node built in the test, the way the graph walk does.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "onnx/shape_inference/context.h"
#include "onnx/shape_inference/handlers/handlers.h"

namespace corvane::onnx::shape_inference::testing {

using ir::DataType;

inline DimExpr c(std::int64_t n) { return DimExpr::constant(n); }
inline DimExpr s(std::uint32_t id) { return DimExpr::symbol(ir::SymbolId{id}); }
inline std::vector<DimExpr> cs(std::initializer_list<std::int64_t> v) {
  std::vector<DimExpr> out;
  for (auto x : v) out.push_back(c(x));
  return out;
}
inline ValueFacts typed(DataType t, std::vector<DimExpr> dims) { return ValueFacts{InferredType{std::move(dims), t}, {}}; }
inline ValueFacts f32(std::vector<DimExpr> dims) { return typed(DataType::Float32, std::move(dims)); }
inline ValueFacts with_data(ValueFacts f, ShapeData d) {
  f.data = std::make_shared<const ShapeData>(std::move(d));
  return f;
}
inline ShapeData vec(std::vector<DimExpr> v) { return ShapeData::vector(DataType::Int64, std::move(v)); }
inline ShapeData scalar(DimExpr v) { return ShapeData::scalar(DataType::Int64, std::move(v)); }
// An Int64 vector input whose contents are known.
inline ValueFacts ints(std::vector<DimExpr> v) {
  // The single dim is the element count, so ints({4, 5, 6}) is Int64 of shape [3] with contents 4,
  // 5, 6.
  const auto n = static_cast<std::int64_t>(v.size());
  return with_data(typed(DataType::Int64, cs({n})), vec(std::move(v)));
}
inline ValueFacts ints(std::initializer_list<std::int64_t> v) { return ints(cs(v)); }
// An input slot the node leaves empty.
inline ValueFacts absent() { return ValueFacts{}; }

using Attrs = std::vector<std::pair<std::string, ir::Attribute>>;

struct Options {
  std::size_t outputs = 1;
  std::int64_t opset = 21;
  bool strict = false;
  std::vector<std::size_t> empty_slots = {};  // node input slots left empty
  std::string domain = "";
};

struct Outcome {
  std::expected<std::vector<ValueFacts>, ShapeInferenceError> outputs;
  std::size_t symbols = 0;

  // Each accessor yields nullopt when the handler failed; data also does when output i has no
  // known contents.
  std::optional<InferredType> type(std::size_t i = 0) const { return outputs ? (*outputs)[i].type : std::nullopt; }
  std::optional<ShapeData> data(std::size_t i = 0) const {
    return outputs && (*outputs)[i].data ? std::optional(*(*outputs)[i].data) : std::nullopt;
  }
  std::optional<std::vector<DimExpr>> dims(std::size_t i = 0) const {
    const auto t = type(i);
    return t ? std::optional(t->dims) : std::nullopt;
  }
  std::string error() const { return outputs ? "ok" : outputs.error().to_string(); }
};

inline Outcome run(HandlerResult (*handler)(InferenceContext&), std::string op, std::vector<ValueFacts> inputs,
               Attrs attrs = {}, Options o = {}) {
  ir::Node node;
  node.op_type = std::move(op);
  node.domain = o.domain;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    bool empty = false;
    // A slot listed in empty_slots becomes nullopt on the node, but its ValueFacts stays in
    // inputs, so later slots keep their positions.
    for (const std::size_t e : o.empty_slots) empty |= e == i;
    node.inputs.push_back(empty ? std::nullopt : std::optional(ir::ValueId{static_cast<std::uint32_t>(i)}));
  }
  for (auto& [k, v] : attrs) node.attributes.emplace(k, std::move(v));
  // The opset is registered only for the default domain "", even when Options.domain names
  // another.
  const OpsetMap opset{{"", static_cast<std::uint64_t>(o.opset)}};
  SymbolAllocator symbols;
  InferenceContext ctx(node, std::move(inputs), o.outputs, opset, symbols, o.strict);
  // The created-symbol count is reported alongside the error as well.
  if (auto ok = handler(ctx); !ok) return {std::unexpected(ok.error()), symbols.created().size()};
  return {std::move(ctx).into_outputs(), symbols.created().size()};
}

// A dimension made by the run (a fresh symbol), not one of the test's own symbols.
inline bool fresh(const DimExpr& d) {
  const auto sym = d.as_symbol();
  // This is false when as_symbol gives nothing, and false for any id at or below 2147483647 that a
  // test passes to s().
  return sym && sym->index > 2147483647u;
}

}  // namespace corvane::onnx::shape_inference::testing
