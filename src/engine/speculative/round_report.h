#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace corvane::engine::speculative {

// One speculative round as it stands when the round is over: for tests and benchmarks.
struct RoundReport {
  std::span<const std::uint32_t> proposal;
  // Proposed tokens the target agreed with.
  std::uint64_t accepted = 0;
  // Tokens the round handed to the caller.
  std::uint64_t emitted = 0;
  std::span<const std::uint32_t> session_tokens;
  std::uint64_t target_kv_len = 0;
  // The draft model's token list and KV length, when the method is the draft model.
  std::optional<std::span<const std::uint32_t>> draft_tokens;
  std::uint64_t draft_kv_len = 0;
};

using RoundObserver = std::function<void(const RoundReport&)>;

}  // namespace corvane::engine::speculative
