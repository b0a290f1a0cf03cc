#pragma once

// The draft-model proposer: a second, smaller decoder runs token by token after the target's
// accepted context and picks each proposal with the request's own processors. Its token list and
// KV follow the session's tokens round by round.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/speculative/driver.h"

namespace corvane::engine::speculative {

// Drafts `budget` tokens: each round feeds the tokens of the draft's list that its KV lacks and
// appends the pick, so the last drafted token is in the list but not yet in the KV. Each step's
// logits width is checked against the draft's embedding table and `target_vocab` (when known)
// before its pick is used, and no id the draft cannot read is ever fed to it.
std::expected<std::vector<std::uint32_t>, EngineError> draft_step(
    engine::DraftModel& model, DraftState& draft, std::uint64_t budget, std::span<const std::uint32_t> generated,
    std::string_view text, const GenerateOptions& options, LogitsProcessorChain& chain, GenerationState& state,
    std::optional<std::uint64_t> target_vocab = std::nullopt);

// The draft's list becomes the first `count` of `tokens` (count <= tokens.size()), its KV cut to
// at most that many positions.
std::expected<void, EngineError> truncate_draft_context(engine::DraftModel& model, DraftState& draft,
                                                        std::span<const std::uint32_t> tokens, std::uint64_t count);

// The draft's KV cut back to the common prefix of its list and the session's tokens, then its
// list replaced by the session's tokens.
std::expected<void, EngineError> sync_draft_kv(engine::DraftModel& model, DraftState& draft,
                                               std::span<const std::uint32_t> session_tokens);

// The proposer of a draft-model request; refuses an engine without a draft model or a session
// without draft state.
std::expected<std::unique_ptr<Proposer>, EngineError> draft_model_proposer(engine::DraftModel* model,
                                                                          GenerationSession& session);

}  // namespace corvane::engine::speculative
