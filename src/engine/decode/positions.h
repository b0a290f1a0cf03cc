#pragma once

// Position ids of a decode step: the linear ids, and the position input of graphs whose
// metadata declares a position program ("pipeline.positions").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/decode/kv_tensors.h"
#include "metadata/pipeline_records.h"
#include "ort/session.h"
#include "ort/tensor.h"

namespace corvane::engine::decode {

// A tensor handed to a step by the caller, matched to a graph input by exact name.
using RoutedInput = std::pair<std::string, ort::Tensor>;

// p, p+1, ..., p+n-1 as i64.
Result<std::vector<std::int64_t>> collect_position_ids_i64(std::uint64_t start, std::uint64_t count);

// The declared shape of a position input agrees with a program of `rank` axes and batch 1.
Result<void> check_position_input_shape(const ort::SessionIoInfo& input, std::uint64_t rank);

// The next position of one axis of a routed position tensor: its largest value plus one.
Result<std::int64_t> next_position_ids(std::span<const std::int64_t> axis_values);

struct PositionInput {
  ort::Tensor tensor;
  std::vector<std::int64_t> next;  // per axis: where the following step starts
};

Result<PositionInput> build_position_input(const ort::SessionIoInfo& input,
                                           const std::optional<metadata::PositionProgram>& program,
                                           const std::optional<std::vector<std::int64_t>>& continuation,
                                           std::uint64_t start, std::uint64_t count,
                                           std::span<const std::int64_t> linear_ids,
                                           std::span<const RoutedInput> routed_inputs);

}  // namespace corvane::engine::decode
