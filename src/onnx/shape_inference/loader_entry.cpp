/*
 * Builds a fresh default handler registry for each call and runs the non-strict graph walk over a
 * loaded graph, passing the walk's report or its error straight back to the caller.
 */
#include "onnx/shape_inference/loader_entry.h"

#include "onnx/shape_inference/infer.h"
#include "onnx/shape_inference/registry.h"

namespace corvane::onnx::shape_inference {

std::expected<InferenceReport, ShapeInferenceError> infer_loaded_graph(ir::Graph& graph, const OpsetMap& opsets,
                                                            common::Budget* budget) {
  const HandlerRegistry registry = HandlerRegistry::with_defaults();
  auto report = infer_shapes(registry, graph, opsets, false, budget);
  if (!report) return std::unexpected(std::move(report.error()));
  return std::move(*report);
}

}  // namespace corvane::onnx::shape_inference
