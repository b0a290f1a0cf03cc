#pragma once

// A target step that returns, besides the next-token logits, hidden states of the last fed
// position: what head proposers read. Only a host-stepped runner keeps the extra outputs.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/decode/runner.h"
#include "engine/engine_error.h"
#include "ort/tensor.h"

namespace corvane::engine::speculative {

// The next-token logits row and one hidden state per requested output, in the order requested.
struct TargetHiddenStep {
  std::vector<float> logits;
  std::vector<std::vector<float>> hidden_states;
};

// Feeds the runner's pending tokens, accounts their KV like a logits step, and reads the named
// hidden-state outputs at the last position.
std::expected<TargetHiddenStep, EngineError> speculative_hidden_outputs(const decode::StepContext& ctx,
                                                                        decode::DecodeSessionRunner& runner,
                                                                        std::span<const std::string> names);

// speculative_hidden_outputs with one name: the logits row and that hidden state.
std::expected<std::pair<std::vector<float>, std::vector<float>>, EngineError> target_hidden_state(
    const decode::StepContext& ctx, decode::DecodeSessionRunner& runner, const std::string& name);

// The values of output `name` at the last position: [H], the last row of [S, H] or [1, S, H],
// or the last position's A x B values of [1, S, A, B].
std::expected<std::vector<float>, EngineError> read_target_hidden_states(std::span<const std::string> output_names,
                                                                         std::span<const ort::Tensor> outputs,
                                                                         const std::string& name);

}  // namespace corvane::engine::speculative
