/*
 * Builds the Int64 position-id input of a decode step. build_position_input checks the declared
 * input shape against the program's rank. It then either takes a caller-routed tensor with that
 * exact name and derives each axis's next start from its largest value, or generates ids axis by
 * axis. Generated ids start from the absolute start or from per-axis continuation values carried
 * over from the previous step. The returned PositionInput pairs the tensor with those next starts,
 * which the runner stores and passes back as the continuation of the following step.
 */
#include "engine/decode/positions.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/excerpt.h"

namespace corvane::engine::decode {

using common::make_error;
using ort::Tensor;
using ort::TensorElementType;

namespace {
// Upper bound for unsigned values that must be cast to int64 without wrapping.
constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Only the last id is checked, because if start + count - 1 fits int64, every earlier id does too.
// Example: start 5, count 3 gives 5, 6, 7; count 0 returns an empty vector without checking start.
Result<std::vector<std::int64_t>> collect_position_ids_i64(std::uint64_t start, std::uint64_t count) {
  std::vector<std::int64_t> ids;
  if (count == 0) return ids;
  auto last = common::checked_add(start, count - 1);
  if (!last || *last > kI64Max) return std::unexpected(EngineError("position id exceeds i64 range"));
  ids.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) ids.push_back(static_cast<std::int64_t>(start + i));
  return ids;
}

// Rank 1 expects a 2-D input [batch, sequence]; any other rank expects a 3-D input [rank, batch,
// sequence]. Dynamic dims (zero or negative) pass both the leading-axis and the batch checks. So
// [3, 1, -1] passes for rank 3, while [-1, 2, -1] fails on its static batch of 2.
Result<void> check_position_input_shape(const ort::SessionIoInfo& input, std::uint64_t rank) {
  const auto& dims = input.dims;
  const std::size_t want = rank == 1 ? 2 : 3;
  if (dims.size() != want) {
    std::string required = rank == 1 ? std::string("[batch, sequence]") : fmt::format("[{}, batch, sequence]", rank);
    return std::unexpected(make_error("position input '{}' has shape {}, but metadata rank {} requires tensor shape {}",
                                      input.name, ort::format_shape(dims), rank, required));
  }
  if (rank > 1 && dims[0] > 0 && static_cast<std::uint64_t>(dims[0]) != rank) {
    return std::unexpected(make_error("position input '{}' has leading axis dimension {}, but pipeline.positions.rank is {}",
                                      input.name, dims[0], rank));
  }
  const std::int64_t batch = rank >= 2 ? dims[1] : dims[0];
  if (batch >= 2) {
    return std::unexpected(make_error(
        "position input '{}' has batch dimension {}, but the decode engine currently runs batch size 1", input.name,
        batch));
  }
  return {};
}

Result<std::int64_t> next_position_ids(std::span<const std::int64_t> axis_values) {
  if (axis_values.empty()) return std::unexpected(EngineError("position axis cannot be empty"));
  // Uses the largest value rather than the last, since an axis need not end on its maximum; an
  // axis already at the int64 maximum has no next id. Example: [0, 3, 3, 5] gives 6.
  const std::int64_t top = *std::max_element(axis_values.begin(), axis_values.end());
  if (top == std::numeric_limits<std::int64_t>::max()) return std::unexpected(EngineError("next position id overflow"));
  return top + 1;
}

Result<PositionInput> build_position_input(const ort::SessionIoInfo& input,
                                           const std::optional<metadata::PositionProgram>& program,
                                           const std::optional<std::vector<std::int64_t>>& continuation,
                                           std::uint64_t start, std::uint64_t count,
                                           std::span<const std::int64_t> /*linear_ids*/,
                                           std::span<const RoutedInput> routed_inputs) {
  if (input.element_type != TensorElementType::Int64) {
    return std::unexpected(make_error("input '{}' must be Int64, got {}", input.name, input.element_type));
  }
  // Without a program the input counts as a single axis and must be declared 2-D, so a 3-D input
  // needs metadata that gives its rank.
  std::uint64_t rank = 1;
  if (program) {
    rank = program->rank;
  } else if (input.dims.size() != 2) {
    return std::unexpected(make_error(
        "position input '{}' has shape {}; multi-axis position inputs require pipeline.positions metadata with an "
        "explicit rank",
        input.name, ort::format_shape(input.dims)));
  }
  if (auto ok = check_position_input_shape(input, rank); !ok) return std::unexpected(ok.error());
  if (rank == 0) return std::unexpected(EngineError("pipeline.positions.rank must be at least 1"));
  if (count > kI64Max) return std::unexpected(EngineError("position length exceeds i64"));
  const auto n = static_cast<std::int64_t>(count);
  // The expected shape is [1, n] for one axis and [rank, 1, n] otherwise, with batch fixed at 1.
  std::vector<std::int64_t> shape = rank == 1 ? std::vector<std::int64_t>{1, n}
                                              : std::vector<std::int64_t>{static_cast<std::int64_t>(rank), 1, n};

  // The first routed entry named exactly like the input is used, and the function returns from
  // inside the loop; ids are generated only when no routed entry has this name.
  for (const auto& [name, tensor] : routed_inputs) {
    if (name != input.name) continue;
    if (tensor.element_type() != TensorElementType::Int64) {
      return std::unexpected(
          make_error("routed position input '{}' must be Int64, got {}", input.name, tensor.element_type()));
    }
    if (!std::ranges::equal(tensor.shape(), shape)) {
      return std::unexpected(make_error(
          "routed position input '{}' has shape {}, expected {} from pipeline.positions rank {} and decode sequence "
          "length {}",
          input.name, ort::format_shape(tensor.shape()), ort::format_shape(shape), rank, count));
    }
    auto data = tensor.to_i64_vec();
    if (!data) {
      return std::unexpected(
          EngineError(fmt::format("failed to read routed position tensor '{}'", common::excerpt(input.name)),
                                         from_ort(data.error())));
    }
    auto total = common::checked_mul(rank, count);
    if (!total) return std::unexpected(EngineError("position tensor element count overflow"));
    if (data->size() != *total) {
      return std::unexpected(make_error("position tensor contains {} elements, expected {} axes × {} sequence positions",
                                        data->size(), rank, count));
    }
    // The data is axis-major for shape [rank, 1, n], so axis k occupies elements k*count up to
    // (k+1)*count. Example: with rank 3 and count 4, axis 1 is elements 4..7.
    std::vector<std::int64_t> next_positions;
    for (std::uint64_t k = 0; k < rank; ++k) {
      auto next = next_position_ids(std::span(*data).subspan(k * count, count));
      if (!next) return std::unexpected(next.error());
      next_positions.push_back(*next);
    }
    // The routed tensor is copied, so the returned tensor is separate from the entry that stays in
    // routed_inputs.
    auto copy = clone_cached_tensor(tensor);
    if (!copy) return std::unexpected(copy.error());
    return PositionInput{std::move(*copy), std::move(next_positions)};
  }

  // Without a declared continuation mode the default is linear_increment. Under it, every axis
  // restarts from the absolute start and any carried continuation is ignored.
  const std::string mode = program && program->continuation ? *program->continuation : "linear_increment";
  // On a first step nothing has been carried yet, so from_grid can only proceed when a routed
  // tensor supplied the ids, a case that already returned above.
  if (mode == "from_grid" && !continuation) {
    return std::unexpected(make_error(
        "pipeline.positions continuation 'from_grid' requires the prefill position tensor '{}' to be supplied by a "
        "pipeline dataflow edge; route the processor-derived coordinates to that decoder input",
        input.name));
  }
  if (start > kI64Max) return std::unexpected(EngineError("position id exceeds i64 range"));
  std::vector<std::int64_t> starts(rank, static_cast<std::int64_t>(start));
  // carry_max and from_grid continue from the previous step's per-axis next starts, which may
  // differ from start and from each other; their count must equal the rank.
  if ((mode == "carry_max" || mode == "from_grid") && continuation) {
    if (continuation->size() != rank) {
      return std::unexpected(make_error("position continuation for '{}' retained {} axes, but metadata declares rank {}",
                                        input.name, continuation->size(), rank));
    }
    starts = *continuation;
  }
  auto total = common::checked_mul(rank, count);
  if (!total) return std::unexpected(EngineError("position tensor element count overflow"));
  std::vector<std::int64_t> data;
  data.reserve(*total);
  std::vector<std::int64_t> next_positions;
  // Example: rank 3, starts {10, 10, 12} and n 2 give data [10, 11, 10, 11, 12, 13] and next
  // starts {12, 12, 14}.
  for (std::uint64_t k = 0; k < rank; ++k) {
    for (std::int64_t j = 0; j < n; ++j) {
      auto v = common::checked_add(starts[k], j);
      if (!v) return std::unexpected(EngineError("position id overflow"));
      data.push_back(*v);
    }
    auto next = common::checked_add(starts[k], n);
    if (!next) return std::unexpected(EngineError("next position id overflow"));
    next_positions.push_back(*next);
  }
  auto tensor = Tensor::from_i64(std::move(data), std::move(shape));
  if (!tensor) {
    return std::unexpected(
        EngineError(fmt::format("failed to build position input '{}'", common::excerpt(input.name)),
                    from_ort(tensor.error())));
  }
  return PositionInput{std::move(*tensor), std::move(next_positions)};
}

}  // namespace corvane::engine::decode
