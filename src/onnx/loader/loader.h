#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "onnx/ir/graph.h"
#include "onnx/loader/load_error.h"
#include "onnx/loader/proto.h"
#include "onnx/loader/weights.h"
#include "onnx/shape_inference/infer.h"

namespace corvane::onnx::loader {

// A checked, shape-inferred graph with the store that owns its weight files.
struct LoadedModel {
  ir::Graph graph;
  std::shared_ptr<const WeightStore> weight_store;
};

// Decodes binary model bytes (LoadError::ProtobufParse for a malformed encoding).
std::expected<proto::ModelProto, LoadError> decode_model(std::span<const std::uint8_t> bytes);

// Loads binary model bytes; external data paths are relative to `base_dir` (empty: the
// current directory). The first failing step ends the load with its error. The whole load takes
// memory within one allowance in proportion to the size of `bytes` (proto::decode_budget) and
// refuses a model that would need more.
std::expected<LoadedModel, LoadError> load_model(std::span<const std::uint8_t> bytes,
                                                 const std::filesystem::path& base_dir);
// The same, keeping shape inference's report in `report`.
std::expected<LoadedModel, LoadError> load_model(std::span<const std::uint8_t> bytes,
                                                 const std::filesystem::path& base_dir,
                                                 shape_inference::InferenceReport* report);
// The same within `budget` instead of one of its own: its peak tells what the load charged.
std::expected<LoadedModel, LoadError> load_model_within(std::span<const std::uint8_t> bytes,
                                                        const std::filesystem::path& base_dir, common::Budget& budget,
                                                        shape_inference::InferenceReport* report = nullptr);

}  // namespace corvane::onnx::loader
