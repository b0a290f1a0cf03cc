#pragma once

#include <expected>

#include "common/budget.h"
#include "onnx/ir/graph.h"
#include "onnx/shape_inference/context.h"
#include "onnx/shape_inference/error.h"
#include "onnx/shape_inference/infer.h"

namespace corvane::onnx::shape_inference {

// What the model loader runs once a graph is built, its initializers attached and its
// structure validated: a fresh registry of shape handlers and the non-strict graph walk, which
// writes element types and shapes into `graph` and its subgraphs.
// What the walk holds is charged to the load's `budget`.
std::expected<InferenceReport, ShapeInferenceError> infer_loaded_graph(ir::Graph& graph, const OpsetMap& opsets,
                                                            common::Budget* budget = nullptr);

}  // namespace corvane::onnx::shape_inference
