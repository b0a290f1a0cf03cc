/*
 * Builds one ir::Node from a Call and runs a single shape handler on it, then returns the
 * handler's outputs or error along with the symbols it made. Input i of the node is ValueId i,
 * unless that position is listed as absent. Only the default domain is registered, at the version
 * the Call gives, and the context is not strict. The helper functions make ValueFacts: a type of
 * given dims, optionally with known contents as ShapeData. Run lets a test compare output dims
 * against fresh symbols by their order of creation.
 */
#pragma once

// Runs one shape handler on a hand-made node and reports what it inferred.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "onnx/shape_inference/context.h"
#include "onnx/shape_inference/handlers/handlers.h"

namespace corvane::onnx::shape_inference::testing {

using ir::DataType;
using Attrs = std::vector<std::pair<std::string, ir::Attribute>>;

inline DimExpr c(std::int64_t n) { return DimExpr::constant(n); }
inline DimExpr s(std::uint32_t id) { return DimExpr::symbol(ir::SymbolId{id}); }
inline std::vector<DimExpr> cs(std::initializer_list<std::int64_t> v) {
  std::vector<DimExpr> out;
  for (auto x : v) out.push_back(c(x));
  return out;
}
inline ValueFacts typed(DataType t, std::vector<DimExpr> dims) { return ValueFacts{InferredType{std::move(dims), t}, {}}; }
inline ValueFacts with_data(ValueFacts f, ShapeData d) {
  f.data = std::make_shared<const ShapeData>(std::move(d));
  return f;
}
// A known Int64 vector with its contents.
inline ValueFacts int_vector(std::vector<DimExpr> v) {
  // The vector's own type is rank 1 with its length as the one dim: three elements give Int64 of
  // dims [3].
  const auto n = static_cast<std::int64_t>(v.size());
  return with_data(typed(DataType::Int64, cs({n})), ShapeData::vector(DataType::Int64, std::move(v)));
}
inline ValueFacts int_scalar(std::int64_t v) {
  return with_data(typed(DataType::Int64, {}), ShapeData::scalar(DataType::Int64, c(v)));
}
inline ValueFacts float_data(DataType t, std::vector<double> v, bool scalar) {
  ShapeData d;
  // A scalar keeps empty dims on both the data and the type; three floats give dims {3} in the
  // data and [3] in the type.
  if (!scalar) d.dims = {static_cast<std::int64_t>(v.size())};
  d.floats = std::move(v);
  d.dtype = t;
  auto f = typed(t, scalar ? std::vector<DimExpr>{} : cs({static_cast<std::int64_t>(d.floats->size())}));
  return with_data(std::move(f), std::move(d));
}

struct Call {
  std::string op;
  std::vector<ValueFacts> inputs;
  Attrs attrs = {};
  std::size_t outputs = 1;
  std::int64_t opset = 21;
  std::set<std::size_t> absent = {};  // input positions the node leaves empty
};

struct Run {
  std::expected<std::vector<ValueFacts>, ShapeInferenceError> outputs;
  std::vector<ir::SymbolId> symbols;  // fresh symbols, in order of creation

  // Empty when the handler failed, when i is past the outputs, or when the handler left output i
  // untyped.
  std::optional<InferredType> type(std::size_t i = 0) const {
    return outputs && i < outputs->size() ? (*outputs)[i].type : std::nullopt;
  }
  std::string error() const { return outputs ? "ok" : outputs.error().to_string(); }
  // at() throws when fewer than i+1 symbols were created, so a test asking for a symbol that was
  // never made fails loudly.
  DimExpr fresh(std::size_t i) const { return DimExpr::symbol(symbols.at(i)); }
};

inline Run run(HandlerResult (*handler)(InferenceContext&), Call call) {
  ir::Node node;
  node.op_type = call.op;
  for (std::size_t i = 0; i < call.inputs.size(); ++i) {
    // Absent inputs keep their slot as nullopt, so later inputs keep their positions and their
    // ValueIds.
    node.inputs.push_back(call.absent.contains(i) ? std::nullopt
                                                   : std::optional(ir::ValueId{static_cast<std::uint32_t>(i)}));
  }
  for (auto& [k, v] : call.attrs) node.attributes.emplace(k, std::move(v));
  const OpsetMap opset{{"", static_cast<std::uint64_t>(call.opset)}};
  SymbolAllocator symbols;
  // The last argument turns strict mode off: a lenient context, where conflicting dims become
  // fresh symbols rather than errors.
  InferenceContext ctx(node, std::move(call.inputs), call.outputs, opset, symbols, false);
  auto ok = handler(ctx);
  // Symbols made before a failure are still reported alongside the error.
  if (!ok) return {std::unexpected(ok.error()), symbols.created()};
  return {std::move(ctx).into_outputs(), symbols.created()};
}

}  // namespace corvane::onnx::shape_inference::testing
