#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/budget.h"
#include "onnx/ir/graph.h"
#include "onnx/shape_inference/context.h"
#include "onnx/shape_inference/error.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference {

// What one graph walk reports on success.
struct InferenceReport {
  std::vector<ir::ValueId> written_back;  // ascending
  std::vector<ir::ValueId> unresolved;  // live values left without a type, ascending
  std::uint64_t value_count = 0;
  std::uint64_t symbols_created = 0;
  // Entries of enclosing scopes that the subgraph walks took in, over every subgraph.
  std::uint64_t outer_entries_imported = 0;
};

using SymbolMap = std::unordered_map<ir::SymbolId, ir::SymbolId>;

struct GraphRunResult {
  InferenceReport report;
  SymbolMap outer_symbols;  // symbols of this graph -> symbols of the enclosing graph
};

// Gives every value of `graph` and of its subgraphs the element type and shape that can be
// inferred, and writes them into the graphs. `strict` makes incompatible broadcasts and graph
// outputs that contradict their declared shape errors. What the walks hold (their tables, the
// facts gathered for each node) is charged to `budget` when given, and given back after; past
// its limit the walk stops with an error naming the bound.
std::expected<InferenceReport, ShapeInferenceError> infer_shapes(const HandlerRegistry& registry, ir::Graph& graph,
                                                                  const OpsetMap& opset, bool strict,
                                                                  common::Budget* budget = nullptr);

// Types one node through its handler, reading the inputs' facts where they are kept; one
// ValueFacts per node output. The facts it makes are charged to `budget` (when given) as they
// are made, and refused past its limit.
std::expected<std::vector<ValueFacts>, ShapeInferenceError> infer_node(const HandlerRegistry& registry,
                                                                       const ir::Node& node, const OpsetMap& opset,
                                                                       std::vector<InputFacts> inputs, bool strict,
                                                                       SymbolAllocator& symbols,
                                                                       common::Budget* budget = nullptr);

// Declared dims fill in what inference left open; contradictions are errors only with `strict`.
std::expected<std::vector<DimExpr>, ShapeInferenceError> reconcile_with_declared(ir::ValueId value,
                                                                                 std::vector<DimExpr> inferred,
                                                                                 std::span<const ir::Dim> declared,
                                                                                 bool strict);

}  // namespace corvane::onnx::shape_inference
