#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "onnx/ir/graph.h"
#include "onnx/loader/load_error.h"
#include "onnx/loader/proto.h"
#include "onnx/loader/scope.h"

namespace corvane::onnx::loader::graph_builder {

// What the entries of `scope` take, as the build charged them.
std::uint64_t scope_cost(const Scope& scope);

// Graph-valued attributes nest at most this deep.
inline constexpr int kMaxSubgraphDepth = 64;

struct BuiltGraph {
  ir::Graph graph;
  Scope scope;
};

// Inlines model-local functions, records the opset imports and builds the main graph. The
// main graph's initializer payloads are left to the caller (through the returned scope).
std::expected<BuiltGraph, LoadError> build_graph(const proto::ModelProto& model);
// The same, freeing each node's message in `model` (its graph attributes included) as soon as
// the node is built, so the two forms of a model of many subgraphs are never held whole at once.
// Everything else in `model` stays, the main graph's initializers included.
// What the graph and its name maps take as they are built is charged to `budget` (when given),
// and the build refuses a model that would go past it.
std::expected<BuiltGraph, LoadError> build_graph_releasing_subgraphs(proto::ModelProto& model,
                                                                     common::Budget* budget = nullptr);

// Builds `proto` into `graph`. Inside subgraphs (`top_level` false) initializer payloads are
// decoded here. `depth` counts the enclosing graphs.
std::expected<Scope, LoadError> build_scope(ir::Graph& graph, const proto::GraphProto& proto,
                                               bool top_level, int depth = 0);

// The graph of a graph attribute, built into the shared graph the attribute will hold. With
// `spent` (the same message, writable) the messages of its own graph attributes are freed as
// their graphs are built.
std::expected<std::shared_ptr<ir::Graph>, LoadError> build_subgraph(const proto::GraphProto& proto, int depth = 1,
                                                                    proto::GraphProto* spent = nullptr,
                                                                    common::Budget* budget = nullptr);

struct ValueType {
  std::vector<ir::Dim> dims;
  bool dtype_declared = false;
  ir::DataType dtype = ir::DataType::Float32;
  bool shape_declared = false;
};
std::expected<ValueType, LoadError> convert_value_type(ir::Graph& graph, const proto::ValueInfoProto& info);

std::vector<ir::Dim> convert_dims(ir::Graph& graph, std::span<const proto::TensorShapeDimension> dims);

ir::ValueId resolve_value(ir::Graph& graph, Scope& scope, const std::string& name);

// Attribute conversion: nothing when the node gets no attribute for `attr`.
std::expected<std::optional<ir::Attribute>, LoadError> convert_attribute(ir::Graph& graph,
                                                                         const proto::AttributeProto& attr,
                                                                         int depth = 0);
std::expected<ir::TensorData, LoadError> convert_tensor_attribute(const proto::TensorProto& tensor);
std::expected<ir::SparseTensorData, LoadError> convert_sparse_tensor(const proto::SparseTensorProto& sparse);
std::expected<ir::TypeInfo, LoadError> convert_type_proto(ir::Graph& graph, const proto::TypeProto& type);

}  // namespace corvane::onnx::loader::graph_builder
