#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "onnx/ir/graph.h"
#include "onnx/loader/load_error.h"
#include "onnx/loader/proto.h"

namespace corvane::onnx::loader {

// Before building: one producer per value name, no ref_attr_name outside functions, every
// graph output produced in its own scope, no subgraph input hiding an enclosing initializer.
// The name sets it holds meanwhile are charged to `budget` when given, and given back after.
std::expected<void, LoadError> check_value_producers(const proto::GraphProto& graph,
                                                     common::Budget* budget = nullptr);

// After building and IR validation: the four checks below, in this order. They hold nothing
// beyond the graph.
std::expected<void, LoadError> validate_graph(const ir::Graph& graph);

std::expected<void, LoadError> check_opset_imports(
    const ir::Graph& graph, const ir::OpsetImports& opsets);
std::expected<void, LoadError> check_control_flow(const ir::Graph& graph);
std::expected<void, LoadError> check_tensor_sources(const ir::Graph& graph);
std::expected<void, LoadError> check_initializer_producers(const ir::Graph& graph);

}  // namespace corvane::onnx::loader
