#include "onnx/shape_inference/loader_entry.h"

namespace corvane::onnx::shape_inference {

// The handler registry and the graph walk are not part of the module yet: until they are, a
// loaded graph keeps the element types and shapes its model declares. The walk's own ordering
// failure is already ruled out by the loader's validation before this point.
std::expected<void, ShapeInferenceError> infer_loaded_graph(ir::Graph& graph, const OpsetMap& opsets) {
  (void)graph;
  (void)opsets;
  return {};
}

}  // namespace corvane::onnx::shape_inference
