/*
 * Adapts the loaded MTP, EAGLE-3 and shared-KV heads to the driver's Proposer interface, and
 * decides whether a request's head settings match the loaded ones. Each adapter's target_step runs
 * the target with the extra hidden-state outputs its head reads, returns the logits row to the
 * driver and keeps those states in a member. The next propose call on the same object hands the
 * kept states, with the target's greedy token, to the matching drafting function in head_steps. So
 * within a round target_step must come before propose, and a failed step clears the kept state
 * first.
 */
#include "engine/speculative/head_proposers.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "engine/speculative/head_steps.h"
#include "engine/speculative/target_hidden.h"

namespace corvane::engine::speculative {

namespace {

// Two paths match when their strings are equal or, failing that, when their non-empty elements
// match in order: "heads/mtp/" and "heads/mtp" both give heads, mtp. Nothing else is normalised,
// so "a/./b" and "a/b" still differ.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  // Empty elements come from doubled and trailing separators.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p) {
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

// Used only when the refresh reports a KV error through its out-parameter; other refresh errors
// pass through with their own message.
EngineError err_materialize_target_kv(const kv::KvError& error) {
  return common::make_error("Failed to materialize target KV for shared_kv: {}", error.to_string());
}

// Holds the target's last hidden state from target_step until propose; the MTP head's own KV lives
// in state_ and is reset by sync.
class MtpHeadProposer final : public Proposer {
 public:
  MtpHeadProposer(MtpState state, std::string hidden_output)
      : state_(std::move(state)), hidden_output_(std::move(hidden_output)) {}

  bool needs_target_step() const override { return true; }

  Result<std::vector<float>> target_step(const decode::StepContext& ctx, decode::DecodeSessionRunner& runner) override {
    // Cleared first, so a failed step leaves no hidden state from an earlier round for propose to
    // read.
    last_hidden_.clear();
    auto step = target_hidden_state(ctx, runner, hidden_output_);
    if (!step) return std::unexpected(step.error());
    // target_hidden_state yields the logits row first and the hidden state second.
    last_hidden_ = std::move(step->second);
    return std::move(step->first);
  }

  Result<std::vector<std::uint32_t>> propose(const ProposalContext& context) override {
    // The MTP head reads a single hidden vector; the hidden-state list and the KV slices are left
    // unset.
    const HeadProposalInput input{context.next_token,
                                  context.context_tokens,
                                  context.budget,
                                  std::span<const float>(last_hidden_),
                                  std::nullopt,
                                  std::nullopt,
                                  context.options.cancelled};
    return mtp_propose(state_, input);
  }

  Result<void> sync(std::span<const std::uint32_t>) override {
    // The head's KV belongs to one proposal.
    state_.head.reset();
    return {};
  }

 private:
  MtpState state_;
  std::string hidden_output_;
  std::vector<float> last_hidden_;
};

// Keeps every hidden-state output of the target step, in the order of outputs_. There is no sync
// override, so the default no-op applies; eagle3_propose resets the head at the start of each
// proposal instead.
class Eagle3HeadProposer final : public Proposer {
 public:
  Eagle3HeadProposer(Eagle3Wrapper wrapper, std::vector<std::string> outputs)
      : wrapper_(std::move(wrapper)), outputs_(std::move(outputs)) {}

  bool needs_target_step() const override { return true; }

  Result<std::vector<float>> target_step(const decode::StepContext& ctx, decode::DecodeSessionRunner& runner) override {
    hidden_states_.clear();
    auto step = speculative_hidden_outputs(ctx, runner, outputs_);
    if (!step) return std::unexpected(step.error());
    // Refused here, so propose never follows a successful step that produced no hidden states.
    if (step->hidden_states.empty()) return std::unexpected(EngineError("EAGLE-3 target hidden-state list was empty"));
    hidden_states_ = std::move(step->hidden_states);
    return std::move(step->logits);
  }

  Result<std::vector<std::uint32_t>> propose(const ProposalContext& context) override {
    HeadProposalInput input{context.next_token,
                            context.context_tokens,
                            context.budget,
                            std::nullopt,
                            std::span<const std::vector<float>>(hidden_states_),
                            std::nullopt,
                            context.options.cancelled};
    // The last output becomes the recycled hidden state; when it is unset, eagle3_propose uses the
    // third state instead.
    if (!hidden_states_.empty()) input.last_hidden = std::span<const float>(hidden_states_.back());
    return eagle3_propose(wrapper_, input);
  }

 private:
  Eagle3Wrapper wrapper_;
  std::vector<std::string> outputs_;
  std::vector<std::vector<float>> hidden_states_;
};

// Besides the hidden state, keeps the target's KV slices for the configured groups across rounds,
// so each refresh reads only the rows that changed.
class SharedKvHeadProposer final : public Proposer {
 public:
  SharedKvHeadProposer(SharedKvWrapper wrapper, SharedKvModelSpec spec)
      : wrapper_(std::move(wrapper)), spec_(std::move(spec)) {}

  bool needs_target_step() const override { return true; }

  Result<std::vector<float>> target_step(const decode::StepContext& ctx, decode::DecodeSessionRunner& runner) override {
    last_hidden_.clear();
    auto step = target_hidden_state(ctx, runner, spec_.target_hidden_output);
    if (!step) {
      // Dropping the slices forces the next refresh to rebuild them from the pages rather than
      // patch a set that may no longer match the cache.
      slices_.slices.clear();
      return std::unexpected(step.error());
    }
    last_hidden_ = std::move(step->second);
    // The slices hold the target's KV through the pending tokens just fed; each round reads
    // only the rows that changed since the last.
    std::optional<kv::KvError> failure;
    auto refreshed = refresh_shared_kv_from_pages(spec_.shared_kv, ctx.cache, ctx.sequence, slices_, failure);
    // failure is set only for KV errors; a bad group layer comes back without it and is returned
    // as is.
    if (!refreshed && failure) return std::unexpected(err_materialize_target_kv(*failure));
    if (!refreshed) return std::unexpected(refreshed.error());
    return std::move(step->first);
  }

  Result<std::vector<std::uint32_t>> propose(const ProposalContext& context) override {
    const HeadProposalInput input{context.next_token,
                                  context.context_tokens,
                                  context.budget,
                                  std::span<const float>(last_hidden_),
                                  std::nullopt,
                                  std::span<const SharedKvSlice>(slices_.slices),
                                  context.options.cancelled};
    return shared_kv_propose(wrapper_, input);
  }

 private:
  SharedKvWrapper wrapper_;
  SharedKvModelSpec spec_;
  std::vector<float> last_hidden_;
  SharedKvSlices slices_;
};

}  // namespace

// Every listed field must match. Weight and model paths go through same_path, and output names and
// sizes compare exactly.
bool same_spec(const MtpHeadSpec& a, const MtpHeadSpec& b) {
  return same_path(a.head_model, b.head_model) && a.target_hidden_output == b.target_hidden_output &&
         same_path(a.embedding_weights, b.embedding_weights) && same_path(a.lm_head_weights, b.lm_head_weights) &&
         a.vocab_size == b.vocab_size && a.hidden_size == b.hidden_size &&
         a.num_speculative_tokens == b.num_speculative_tokens && a.stateless == b.stateless;
}

bool same_spec(const Eagle3ProposerSpec& a, const Eagle3ProposerSpec& b) {
  return same_path(a.head_model, b.head_model) && a.target_hidden_outputs == b.target_hidden_outputs &&
         same_path(a.embedding_weights, b.embedding_weights) && a.vocab_size == b.vocab_size &&
         a.hidden_size == b.hidden_size && a.num_speculative_tokens == b.num_speculative_tokens &&
         a.stateless == b.stateless;
}

bool same_spec(const SharedKvModelSpec& a, const SharedKvModelSpec& b) {
  return same_path(a.model, b.model) && a.target_hidden_output == b.target_hidden_output &&
         same_path(a.embedding_weights, b.embedding_weights) && a.shared_kv == b.shared_kv &&
         a.backbone_hidden_size == b.backbone_hidden_size && a.vocab_size == b.vocab_size &&
         a.num_speculative_tokens == b.num_speculative_tokens;
}

// Only the alternative the request names is checked, so a loaded head of another kind does not
// count.
bool head_method_loaded(const SpeculativeMethod& method, const LoadedProposers& loaded) {
  if (const auto* mtp = std::get_if<MtpHeadSpec>(&method)) return loaded.mtp && same_spec(*mtp, loaded.mtp->config.head);
  if (const auto* eagle = std::get_if<Eagle3ProposerSpec>(&method)) {
    return loaded.eagle3 && same_spec(*eagle, loaded.eagle3->spec);
  }
  if (const auto* shared = std::get_if<SharedKvModelSpec>(&method)) {
    return loaded.shared_kv && same_spec(*shared, loaded.shared_kv->spec);
  }
  return false;
}

// Each call builds new head state over the loaded session and weights, so proposers from separate
// calls do not share head KV. It checks only that this kind of head is loaded, not that its
// settings match; head_method_loaded does that.
Result<std::unique_ptr<Proposer>> head_proposer(const SpeculativeMethod& method, const LoadedProposers* loaded) {
  if (std::holds_alternative<MtpHeadSpec>(method)) {
    if (loaded == nullptr || !loaded->mtp) {
      return std::unexpected(EngineError("MTP speculation requested without a loaded MTP head"));
    }
    const auto& mtp = *loaded->mtp;
    auto state = build_mtp_state(mtp.session, mtp.options, mtp.weights);
    if (!state) return std::unexpected(state.error());
    return std::make_unique<MtpHeadProposer>(std::move(*state), mtp.config.head.target_hidden_output);
  }
  if (std::holds_alternative<Eagle3ProposerSpec>(method)) {
    if (loaded == nullptr || !loaded->eagle3) {
      return std::unexpected(EngineError("EAGLE-3 speculation requested without a loaded EAGLE-3 head"));
    }
    const auto& eagle = *loaded->eagle3;
    // One head for the whole request: each proposal starts it from an empty KV anyway.
    auto wrapper = build_eagle3_wrapper(*eagle.session, 1, eagle.spec.stateless, eagle.embedding);
    if (!wrapper) return std::unexpected(wrapper.error());
    return std::make_unique<Eagle3HeadProposer>(std::move(*wrapper), eagle.spec.target_hidden_outputs);
  }
  if (std::holds_alternative<SharedKvModelSpec>(method)) {
    if (loaded == nullptr || !loaded->shared_kv) {
      return std::unexpected(EngineError("shared-KV proposer speculation requested without a loaded proposer model"));
    }
    const auto& shared = *loaded->shared_kv;
    // The shared-KV proposer reads embeddings through the EmbeddingSource interface, so the dense
    // matrix is wrapped in one.
    auto wrapper = build_shared_kv_wrapper(*shared.session, std::make_shared<DenseEmbeddingSource>(shared.embedding));
    if (!wrapper) return std::unexpected(wrapper.error());
    return std::make_unique<SharedKvHeadProposer>(std::move(*wrapper), shared.spec);
  }
  // Any method that is none of the three head kinds ends here.
  return std::unexpected(EngineError("not a head proposer method"));
}

}  // namespace corvane::engine::speculative
