/*
 * Runs a smaller draft decoder as a speculative proposer. Each round, the draft's token list is
 * cut to the target's accepted context, and draft_step feeds the tokens its KV lacks and samples
 * one proposal per step with the request's own processor chain. After the driver commits a round,
 * sync cuts the draft's KV back to the prefix it shares with the session's tokens and takes those
 * tokens as its list. The runner's token_history and fed_tokens live in DraftState across rounds,
 * and draft_step rejects a fed count above the list length.
 */
#include "engine/speculative/draft_model.h"

#include <algorithm>
#include <optional>

#include "engine/kv_bridge/kv_transfer.h"
#include "engine/sampling.h"

namespace corvane::engine::speculative {

using common::make_error;

namespace {

// Builds the step context over the draft's own session, cache and sequence; the mapping pointer is
// null when the draft has none.
decode::StepContext draft_context(engine::DraftModel& model, const DraftState& draft,
                                  const std::atomic<bool>* cancelled) {
  return decode::StepContext{*model.session, model.mapping ? &*model.mapping : nullptr, model.cache,
                             draft.sequence, true, cancelled};
}

// Cuts the draft's KV from its current fed count back to `target` positions, through the same
// rewind the driver uses for the target.
Result<void> rewind_draft(engine::DraftModel& model, DraftState& draft, std::uint64_t target) {
  return kv_bridge::rewind_sequence(*model.session, model.mapping ? &*model.mapping : nullptr, model.cache,
                                    draft.sequence, draft.runner, draft.runner.fed_tokens, target);
}

// The most positions the draft's KV can hold, where its runner has a fixed capacity.
std::optional<std::uint64_t> draft_capacity(const engine::DraftModel& model) {
  // Only a static cache, or an Ort runner with a shared buffer, bounds the positions; every other
  // case gives no limit.
  switch (model.mode.kind) {
    case decode::DecodeRunnerMode::Kind::StaticCache: return model.mode.static_capacity;
    case decode::DecodeRunnerMode::Kind::Ort:
      if (model.mode.ort.share_buffer != 0) return model.mode.ort.max_length;
      return std::nullopt;
    case decode::DecodeRunnerMode::Kind::NoKv: return std::nullopt;
  }
  return std::nullopt;
}

// Adapts the draft-model functions to the Proposer interface. It holds references to the engine's
// draft model and the session's draft state, so both must outlive it; capacity is read once, at
// construction.
class DraftModelProposer final : public Proposer {
 public:
  DraftModelProposer(engine::DraftModel& model, DraftState& draft)
      : model_(model), draft_(draft), capacity_(draft_capacity(model)) {}

  Result<std::vector<std::uint32_t>> propose(const ProposalContext& context) override {
    const std::uint64_t c = context.context_tokens.size();
    // A draft whose fixed KV is shorter than the target's context stops proposing where it is
    // full (it feeds every drafted token but the last), and the target goes on alone.
    std::uint64_t budget = context.budget;
    // With capacity 100 and 98 context tokens, a budget of 5 becomes 3: two drafted tokens fill
    // positions 99 and 100 and the third stays unfed. With capacity 97 the budget is 0.
    if (capacity_) budget = *capacity_ >= c ? std::min(budget, *capacity_ - c + 1) : 0;
    if (budget == 0) return std::vector<std::uint32_t>{};
    // The list is reset to exactly the target's context before drafting, and the KV is rewound if
    // it holds more positions.
    if (auto ok = truncate_draft_context(model_, draft_, context.context_tokens, c); !ok) {
      return std::unexpected(ok.error());
    }
    return draft_step(model_, draft_, budget, context.generated_tokens, context.generated_text, context.options,
                      context.chain, context.state, context.target_vocab);
  }

  Result<void> sync(std::span<const std::uint32_t> session_tokens) override {
    return sync_draft_kv(model_, draft_, session_tokens);
  }

 private:
  engine::DraftModel& model_;
  DraftState& draft_;
  std::optional<std::uint64_t> capacity_;
};

}  // namespace

Result<std::vector<std::uint32_t>> draft_step(engine::DraftModel& model, DraftState& draft, std::uint64_t budget,
                                              std::span<const std::uint32_t> generated, std::string_view text,
                                              const GenerateOptions& options, LogitsProcessorChain& chain,
                                              GenerationState& state, std::optional<std::uint64_t> target_vocab) {
  std::vector<std::uint32_t> drafted;
  decode::DecodeSessionRunner& runner = draft.runner;
  const decode::StepContext ctx = draft_context(model, draft, options.cancelled);
  // As in the plain loop: the history ends with every token so far, the generated list with the
  // request's tokens and those drafted in this call.
  ProcessorContext context;
  if (!chain.empty()) {
    context.generated.assign(generated.begin(), generated.end());
    context.text = text;
  }
  for (std::uint64_t i = 0; i < budget; ++i) {
    if (auto ok = options.check_not_cancelled(); !ok) return std::unexpected(ok.error());
    const std::uint64_t fed = runner.fed_tokens;
    const std::uint64_t listed = runner.token_history.size();
    // With KV, fed must be strictly below the list length: the first step feeds the context tokens
    // the KV lacks and each later step feeds the previous pick. Without KV the whole list is fed
    // each step, so it only needs to be non-empty.
    if (runner.carries_kv) {
      if (fed > listed) {
        return std::unexpected(make_error("draft KV token count {} exceeds logical context length {}", fed, listed));
      }
      if (fed == listed) return std::unexpected(EngineError("draft decode step has no new token to feed"));
    } else if (listed == 0) {
      return std::unexpected(EngineError("draft decode step requires at least one context token"));
    }
    // The draft's own embedding lookup would fail on an id past its table, as a Gather index
    // error that reads like a context overflow: say what it is instead.
    if (model.vocab.input_ids) {
      // Only the tokens this step will feed are scanned.
      const auto unfed = std::span<const std::uint32_t>(runner.token_history).subspan(std::min(fed, listed));
      const auto past = std::ranges::find_if(unfed, [&](std::uint32_t id) { return id >= *model.vocab.input_ids; });
      if (past != unfed.end()) {
        return std::unexpected(make_error("draft model cannot read token id {}: its embedding table reads {} token ids",
                                          *past, *model.vocab.input_ids));
      }
    }
    auto row = runner.step_logits(ctx);
    if (!row) return std::unexpected(row.error());
    // A width the graph left open shows here, before any pick of this row is used.
    if (auto ok = check_draft_vocab(DraftVocab{model.vocab.input_ids, row->size()}, target_vocab); !ok) {
      return std::unexpected(ok.error());
    }
    // Refreshed every step because the previous pick was just appended; the chain sees context
    // plus drafted tokens.
    if (!chain.empty()) context.history = runner.token_history;
    const std::uint32_t token = sampling::sample_token(*row, context, options, chain, state);
    drafted.push_back(token);
    // The pick becomes the unfed token the next step feeds, so the last pick is left unfed when
    // the loop ends.
    runner.token_history.push_back(token);
    if (!chain.empty()) context.generated.push_back(token);
  }
  return drafted;
}

Result<void> truncate_draft_context(engine::DraftModel& model, DraftState& draft,
                                    std::span<const std::uint32_t> tokens, std::uint64_t count) {
  // A count past the span is clamped to its size.
  count = std::min<std::uint64_t>(count, tokens.size());
  draft.runner.token_history.assign(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(count));
  // The KV is rewound only when it holds more positions than the new list: fed 10 and count 8
  // rewinds to 8, while fed 6 leaves the KV and the next step feeds tokens 7 and 8.
  if (count < draft.runner.fed_tokens) return rewind_draft(model, draft, count);
  return {};
}

Result<void> sync_draft_kv(engine::DraftModel& model, DraftState& draft,
                           std::span<const std::uint32_t> session_tokens) {
  auto& list = draft.runner.token_history;
  // With list [a,b,c,d] fully fed and session [a,b,x], the common prefix is 2, so the KV rewinds
  // to 2 and the list becomes [a,b,x], leaving x for the next step to feed. When the KV holds no
  // more than the common prefix, nothing is rewound.
  const auto [ends, _] = std::ranges::mismatch(list, session_tokens);
  const auto common = static_cast<std::uint64_t>(ends - list.begin());
  if (common < draft.runner.fed_tokens) {
    if (list.size() > common) list.resize(common);
    if (auto ok = rewind_draft(model, draft, common); !ok) return ok;
  }
  list.assign(session_tokens.begin(), session_tokens.end());
  return {};
}

Result<std::unique_ptr<Proposer>> draft_model_proposer(engine::DraftModel* model, GenerationSession& session) {
  // Both checks fail before any proposer exists, so no round starts without a draft model and its
  // state.
  if (model == nullptr) return std::unexpected(EngineError("speculative decoding requested without a draft model"));
  if (!session.draft_state) return std::unexpected(EngineError("speculative session missing draft state"));
  return std::make_unique<DraftModelProposer>(*model, *session.draft_state);
}

}  // namespace corvane::engine::speculative
