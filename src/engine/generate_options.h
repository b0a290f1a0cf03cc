#pragma once

// Everything a caller can ask of one generation, and the checks it passes before a request
// starts.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "engine/speculative/spec.h"

namespace corvane::engine {

// A stop sequence: text matched against the end of the generated text, or ids matched against
// the end of the generated ids.
struct StopText {
  std::string text;
  bool operator==(const StopText&) const = default;
};
struct StopTokenIds {
  std::vector<std::uint32_t> ids;
  bool operator==(const StopTokenIds&) const = default;
};
using StopSequence = std::variant<StopText, StopTokenIds>;

// A structured-output constraint on the generated text.
struct ConstraintSpec {
  enum class Kind { JsonMode, JsonSchema, Regex, Lark };
  Kind kind = Kind::JsonMode;
  // The schema, pattern or grammar; empty for JSON mode.
  std::string text;

  static ConstraintSpec json_mode() { return {Kind::JsonMode, {}}; }
  static ConstraintSpec json_schema(std::string schema) { return {Kind::JsonSchema, std::move(schema)}; }
  static ConstraintSpec regex(std::string pattern) { return {Kind::Regex, std::move(pattern)}; }
  static ConstraintSpec lark(std::string grammar) { return {Kind::Lark, std::move(grammar)}; }

  // "json_constraint", "json_schema_constraint", "regex_constraint" or "lark_constraint".
  const char* name() const;
  bool operator==(const ConstraintSpec&) const = default;
};

// The error of a request whose `cancelled` flag was set.
inline constexpr const char* kRequestCancelledMessage = "the request was cancelled";

// Fails with kRequestCancelledMessage once `flag` is set; never without a flag. Every step that
// runs a model (target, draft or proposer head, prefill or the request's last feed) asks first.
inline std::expected<void, common::Error> check_not_cancelled(const std::atomic<bool>* flag) {
  if (flag != nullptr && flag->load(std::memory_order_acquire)) {
    return std::unexpected(common::Error(kRequestCancelledMessage));
  }
  return {};
}

// The defaults are those of a Python `generate` call that passes no option. Copies are deep.
struct GenerateOptions {
  std::uint64_t max_new_tokens = 128;
  // 0.0 means greedy.
  float temperature = 1.0f;
  // 1.0 or more turns the nucleus cut-off off.
  float top_p = 1.0f;
  // 0 turns the top-k cut-off off.
  std::uint64_t top_k = 0;
  // Relative to the top probability; 0.0 turns it off.
  float min_p = 0.0f;
  float repetition_penalty = 1.0f;
  // The repetition penalty looks only at this many of the last entries.
  std::optional<std::uint64_t> repetition_window;
  float frequency_penalty = 0.0f;
  float presence_penalty = 0.0f;
  std::optional<std::uint64_t> seed;
  // A stop finish reports the position of the matched entry in this list.
  std::vector<StopSequence> stop;
  bool stop_at_eos = true;
  // Filled in with the model's id by the engine when the request leaves it absent.
  std::optional<std::uint32_t> eos_token_id;
  // Pick the largest logit even when the temperature is not 0.
  bool greedy = false;
  // Record the log-probability of each chosen token with this many alternatives.
  std::optional<std::uint64_t> logprobs;
  std::optional<ConstraintSpec> constraint;
  std::optional<std::uint64_t> max_context;
  std::optional<std::uint64_t> num_speculative_tokens;
  // Absent means the engine's default method, which is not the same as Disabled.
  std::optional<speculative::SpeculativeMethod> speculative;
  // When given and set, the request ends with kRequestCancelledMessage before its next model run
  // (the caller's process is shutting down, say). Read from another thread than the one setting it.
  const std::atomic<bool>* cancelled = nullptr;

  // The first failing check in a fixed order, with its fixed message.
  std::expected<void, common::Error> validate() const;

  std::expected<void, common::Error> check_not_cancelled() const { return engine::check_not_cancelled(cancelled); }

  // Temperature 0 (either sign) or the greedy flag: the pick is the largest logit.
  bool is_greedy() const { return temperature == 0.0f || greedy; }
  bool json_mode() const {
    return constraint && constraint->kind == ConstraintSpec::Kind::JsonMode;
  }
};

}  // namespace corvane::engine
