#pragma once

// What one generation produces and streams: finish reasons, per-token events, the result, and
// the plain generation loop that runs a request token by token.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/decode/runner.h"
#include "engine/engine_error.h"
#include "engine/generate_options.h"
#include "engine/kv_bridge/kv_mapping.h"
#include "engine/logits/chain.h"
#include "engine/sampling.h"
#include "kv/paged_cache.h"
#include "ort/session.h"
#include "scheduler/request_scheduler.h"
#include "tokenizer/tokenizer.h"

namespace corvane::engine {

// Why a generation ended.
struct FinishReason {
  enum class Kind : std::uint8_t { MaxTokens = 0, EosToken = 1, StopSequence = 2, Length = 3 };
  Kind kind = Kind::MaxTokens;
  // The matched entry of the request's stop list; meaningful only for StopSequence.
  std::uint64_t stop_index = 0;

  static FinishReason max_tokens() { return {Kind::MaxTokens, 0}; }
  static FinishReason eos_token() { return {Kind::EosToken, 0}; }
  static FinishReason stop_sequence(std::uint64_t index) { return {Kind::StopSequence, index}; }
  static FinishReason length() { return {Kind::Length, 0}; }

  // "max_tokens", "eos_token", "stop_sequence:<index>" or "length".
  std::string to_string() const;
  bool operator==(const FinishReason&) const = default;
};

// One streamed token: the text it adds, its id, and the finish reason when this token ends the
// generation by end-of-sequence or a stop sequence.
struct TokenEvent {
  std::optional<FinishReason> finish_reason;
  std::string text;
  std::uint32_t token_id = 0;
};

// Called once per committed token; an error ends the generation with that error.
using StreamCallback = std::function<std::expected<void, EngineError>(TokenEvent)>;

struct GenerateOutput {
  FinishReason finish_reason;
  // All generated ids decoded together, special tokens skipped.
  std::string text;
  std::vector<std::uint32_t> token_ids;
  std::optional<std::vector<TokenLogprob>> logprobs;
  // Prompt tokens found in cached KV state.
  std::uint64_t prefix_cache_hit_len = 0;

  static std::expected<GenerateOutput, EngineError> create(const tokenizer::Tokenizer& tokenizer,
                                                           std::span<const std::uint32_t> token_ids,
                                                           FinishReason reason, std::uint64_t prefix_cache_hit_len,
                                                           const std::optional<std::vector<TokenLogprob>>& logprobs);
};

// What the engine lends the loop for one request.
struct LoopContext {
  const ort::Session& session;
  kv::PagedKvCache& cache;
  const kv_bridge::KvIoMapping* mapping = nullptr;
  scheduler::RequestScheduler& scheduler;
  std::uint64_t sequence = 0;
  decode::DecodeSessionRunner& runner;
};

// A token's effect on the generation: go on, or finish for a reason.
using EmitDecision = std::optional<FinishReason>;

namespace generation_loop {

// Runs the request to its end: one step per generated token until a finish or an error.
std::expected<GenerateOutput, EngineError> run(LoopContext& ctx, GenerationState& state,
                                               const GenerateOptions& options, LogitsProcessorChain& chain,
                                               const tokenizer::Tokenizer& tokenizer,
                                               std::optional<std::uint64_t> context_limit,
                                               const StreamCallback* callback);

// Commits a chosen token to the request's state and output stream. `history` already ends with
// the token. `last` says that the caller ends the generation after this token whatever the
// decision (token limit or context reached), so the held-back stream text is flushed with it.
std::expected<EmitDecision, EngineError> emit_token(GenerationState& state, std::span<const std::uint32_t> history,
                                                    std::uint32_t token, const GenerateOptions& options,
                                                    LogitsProcessorChain& chain,
                                                    const tokenizer::Tokenizer& tokenizer,
                                                    const StreamCallback* callback, bool last);

// The JSON-mode finish rule for a finish decided elsewhere.
std::expected<void, EngineError> check_json_complete(const GenerateOptions& options, std::string_view text,
                                                     FinishReason reason);

}  // namespace generation_loop
}  // namespace corvane::engine
