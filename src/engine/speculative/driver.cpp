#include "engine/speculative/driver.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/forced_unwind.h"
#include "engine/decode/kv_tensors.h"
#include "engine/kv_bridge/kv_transfer.h"
#include "engine/sampling.h"
#include "engine/speculative/draft_model.h"
#include "engine/speculative/head_proposers.h"
#include "engine/speculative/prompt_lookup.h"
#include "ort/timing.h"

namespace corvane::engine::speculative {

using common::make_error;

namespace {

using Rows = std::vector<std::vector<float>>;

// Proposes nothing: every round commits the target's own token.
class NoProposer final : public Proposer {
 public:
  Result<std::vector<std::uint32_t>> propose(const ProposalContext&) override { return std::vector<std::uint32_t>{}; }
};

Result<std::unique_ptr<Proposer>> make_proposer(const SpeculativeMethod& method, DriverContext& ctx) {
  if (std::holds_alternative<Disabled>(method)) return std::make_unique<NoProposer>();
  if (std::holds_alternative<DraftModel>(method)) return draft_model_proposer(ctx.draft, ctx.generation);
  if (const auto* lookup = std::get_if<PromptLookup>(&method)) {
    return prompt_lookup_proposer(lookup->ngram, lookup->max_tokens);
  }
  return head_proposer(method, ctx.proposers);
}

// Feeds the runner every token of its list that its KV lacks, in one run, and returns the logits
// rows of the last `want` fed tokens (a runner without KV feeds its whole list); a prompt's other
// positions are never converted. Never a windowed runner: the driver does not take those.
Result<Rows> run_unfed(const decode::StepContext& ctx, decode::DecodeSessionRunner& runner, std::size_t want) {
  auto pending = runner.pending_tokens();
  if (!pending) return std::unexpected(pending.error());
  const std::uint64_t count = pending->tokens.size();
  if (!runner.has_session_kind()) {
    auto outputs = runner.run_step(ctx.session, pending->tokens, pending->start);
    if (!outputs) return std::unexpected(outputs.error());
    if (runner.carries_kv) {
      if (ctx.mapping != nullptr) {
        if (auto ok = kv_bridge::mirror_present_into_pages(ctx.session, *ctx.mapping, ctx.cache, ctx.sequence,
                                                           *outputs, pending->start, count);
            !ok) {
          return std::unexpected(ok.error());
        }
      } else if (auto r = ctx.cache.reserve_tokens(ctx.sequence, count); !r) {
        return std::unexpected(err_advance_kv_sequence(ctx.sequence, r.error()));
      }
      runner.fed_tokens += count;
    }
    return decode::logits_rows(ctx.session.output_names(), std::move(*outputs), runner.io.logits_output, want);
  }
  auto rows = runner.prepare_step(pending->tokens, pending->start, want);
  if (!rows) return std::unexpected(rows.error());
  if (auto r = ctx.cache.reserve_tokens(ctx.sequence, count); !r) {
    return std::unexpected(err_advance_kv_sequence(ctx.sequence, r.error()));
  }
  runner.fed_tokens += count;
  return rows;
}

// Moves the last `count` rows of `from` to the end of `to`.
Result<void> take_last_rows(Rows from, std::size_t count, Rows& to) {
  if (from.size() < count) {
    return std::unexpected(make_error("target verification produced {} logits rows for {} tokens", from.size(), count));
  }
  for (auto it = from.end() - static_cast<std::ptrdiff_t>(count); it != from.end(); ++it) to.push_back(std::move(*it));
  return {};
}

class Driver {
 public:
  Driver(DriverContext& ctx, Proposer& proposer, std::uint64_t k, bool draft_method, GenerationState& state,
         const GenerateOptions& options, LogitsProcessorChain& chain, std::optional<std::uint64_t> limit,
         const StreamCallback* callback)
      : ctx_(ctx),
        proposer_(proposer),
        k_(k),
        draft_method_(draft_method),
        state_(state),
        options_(options),
        chain_(chain),
        limit_(limit),
        callback_(callback) {}

  Result<GenerateOutput> run() {
    while (true) {
      if (auto ok = options_.check_not_cancelled(); !ok) return std::unexpected(ok.error());
      if (state_.token_ids.size() >= options_.max_new_tokens) {
        if (auto ok = generation_loop::check_json_complete(options_, state_.text, FinishReason::max_tokens()); !ok) {
          return std::unexpected(ok.error());
        }
        return finish(FinishReason::max_tokens());
      }
      if (limit_ && runner().token_history.size() >= *limit_) {
        if (auto ok = generation_loop::check_json_complete(options_, state_.text, FinishReason::length()); !ok) {
          return std::unexpected(ok.error());
        }
        return finish(FinishReason::length());
      }
      auto finished = round();
      if (!finished) return std::unexpected(finished.error());
      if (*finished) return std::move(**finished);
    }
  }

 private:
  decode::DecodeSessionRunner& runner() { return ctx_.generation.runner; }
  decode::StepContext step_context() const {
    return decode::StepContext{ctx_.session, ctx_.mapping, ctx_.cache, ctx_.sequence, false, options_.cancelled};
  }

  Result<GenerateOutput> finish(FinishReason reason) {
    return GenerateOutput::create(ctx_.tokenizer, state_.token_ids, reason, state_.prefix_cache_hit_len,
                                  state_.logprobs);
  }

  Result<void> rewind_target(std::uint64_t target) {
    return kv_bridge::rewind_sequence(ctx_.session, ctx_.mapping, ctx_.cache, ctx_.sequence, runner(),
                                      runner().fed_tokens, target);
  }

  void report(std::span<const std::uint32_t> proposal, std::uint64_t accepted, std::uint64_t emitted) {
    if (ctx_.observer == nullptr || !*ctx_.observer) return;
    RoundReport r;
    r.proposal = proposal;
    r.accepted = accepted;
    r.emitted = emitted;
    r.session_tokens = runner().token_history;
    r.target_kv_len = runner().fed_tokens;
    if (draft_method_ && ctx_.generation.draft_state) {
      r.draft_tokens = std::span<const std::uint32_t>(ctx_.generation.draft_state->runner.token_history);
      r.draft_kv_len = ctx_.generation.draft_state->runner.fed_tokens;
    }
    (*ctx_.observer)(r);
  }

  // The processor context of the position after `count` tokens of `proposal`, exactly as the
  // plain loop would build it there: the history and the generated ids end with those tokens,
  // and the text is the stream so far continued through them.
  class Contexts {
   public:
    Contexts(const Driver& d, std::span<const std::uint32_t> session_prefix, std::span<const std::uint32_t> proposal)
        : d_(d), proposal_(proposal) {
      if (d.chain_.empty()) return;
      context_.history.assign(session_prefix.begin(), session_prefix.end());
      context_.generated = d.state_.token_ids;
      context_.text = d.state_.text;
      decoder_ = d.state_.detokenizer ? *d.state_.detokenizer : tokenizer::StreamDecoder(d.ctx_.tokenizer, true);
    }

    Result<const ProcessorContext*> at(std::size_t count) {
      if (d_.chain_.empty()) return &context_;
      while (advanced_ < count) {
        const std::uint32_t token = proposal_[advanced_++];
        auto piece = decoder_->step(token);
        if (!piece) return std::unexpected(err_detokenize_speculative_context(piece.error()));
        context_.history.push_back(token);
        context_.generated.push_back(token);
        context_.text += *piece;
      }
      return &context_;
    }

   private:
    const Driver& d_;
    std::span<const std::uint32_t> proposal_;
    ProcessorContext context_;
    std::optional<tokenizer::StreamDecoder> decoder_;
    std::size_t advanced_ = 0;
  };

  // The target's pick for one verification row, with its log-probability entry when asked.
  Result<std::uint32_t> pick(std::vector<float>& row, const ProcessorContext& context,
                             std::vector<TokenLogprob>& logprobs) {
    const std::uint32_t token = sampling::sample_token(row, context, options_, chain_, state_);
    if (const common::Error* failure = chain_.failure()) return std::unexpected(*failure);
    if (options_.logprobs && state_.logprobs) {
      logprobs.push_back(sampling::token_logprobs(row, token, *options_.logprobs));
    }
    return token;
  }

  // The session's tokens and KV (and the proposer's state) back to the first `keep` tokens.
  Result<void> cut_session(std::uint64_t keep) {
    auto& history = runner().token_history;
    if (history.size() > keep) history.resize(keep);
    if (runner().fed_tokens > keep) {
      if (auto ok = rewind_target(keep); !ok) return ok;
    }
    return proposer_.sync(history);
  }

  // An early exit from a round brings the session back to what the caller has received, as a
  // finish inside the round does, so that a continued session sees what plain decoding would
  // have left: after an error of the stream callback it keeps those tokens. The cut is the one
  // a round makes; where it fails or throws (memory running out while a rewind builds shorter
  // KV tensors), the session falls back as a failed request's undo does: the KV that cannot be
  // cut back to those tokens is dropped, and the next request computes it again. The caller
  // hears the original error; a failed cut adds nothing to it.
  std::unexpected<EngineError> abandon_round(std::uint64_t keep, EngineError error) {
    const bool cut = common::catch_all_but_forced_unwind([&] { return cut_session(keep).has_value(); },
                                                         [] { return false; });
    if (!cut) {
      return_session_to(ctx_.generation, ctx_.cache, ctx_.sequence, ctx_.draft,
                        SessionMark{keep, std::nullopt, ctx_.generation.paged_prefix});
    }
    return std::unexpected(std::move(error));
  }

  // One round; a finish reason ends the request with its output.
  Result<std::optional<GenerateOutput>> round() {
    const std::uint64_t c = runner().token_history.size();
    auto result = round_from(c);
    if (!result) return abandon_round(c + emitted_in_round_, std::move(result.error()));
    return result;
  }

  Result<std::optional<GenerateOutput>> round_from(const std::uint64_t c) {
    auto span = ort::PhaseTimer::start("speculative.round");
    decode::DecodeSessionRunner& target = runner();
    std::vector<std::uint32_t>& history = target.token_history;
    emitted_in_round_ = 0;
    const std::uint64_t g = state_.token_ids.size();
    const std::uint64_t max_new = options_.max_new_tokens;

    std::uint64_t budget = std::min(k_, max_new - g);
    if (limit_) budget = std::min(budget, *limit_ > c ? *limit_ - c : 0);
    budget = std::max<std::uint64_t>(budget, 1);

    // The pending tokens go ahead of the proposal for proposers that read the target's choice;
    // otherwise they ride along with the proposal, and one target run per round does both.
    const bool separate = proposer_.needs_target_step();
    Rows rows;
    std::optional<std::uint32_t> next_token;
    if (separate) {
      auto row = proposer_.target_step(step_context(), target);
      if (!row) return std::unexpected(row.error());
      auto chosen = target_argmax(*row);
      if (!chosen) return std::unexpected(chosen.error());
      next_token = *chosen;
      seen_vocab_ = row->size();
      rows.push_back(std::move(*row));
    }

    // A proposer may name ids the target cannot read (another vocabulary, a stray LM-head
    // column): the proposal ends before the first of them. Where the target's logits width is
    // open and no run has shown it yet, nothing is proposed: this round's run shows it.
    const auto vocab = target.vocab_size ? target.vocab_size : seen_vocab_;
    std::vector<std::uint32_t> proposal;
    if (vocab) {
      auto propose_span = ort::PhaseTimer::start("speculative.propose");
      const ProposalContext context{next_token, history, state_.token_ids, state_.text, options_,
                                    chain_,     state_,  budget,           vocab};
      auto proposed = proposer_.propose(context);
      if (!proposed) return std::unexpected(proposed.error());
      proposal = std::move(*proposed);
      if (proposal.size() > budget) proposal.resize(budget);
      proposal.erase(std::ranges::find_if(proposal, [&](std::uint32_t id) { return id >= *vocab; }), proposal.end());
    }
    const std::size_t n = proposal.size();

    // The last proposed token's row only scores a token after it, which the round cannot emit
    // when the proposal reaches max_new_tokens or the context limit: that token stays unfed, as
    // the plain loop leaves its last token (the model may have no position left for it).
    const bool last_row_used = g + n < max_new && (!limit_ || c + n < *limit_);
    const std::size_t verified = n > 0 && !last_row_used ? n - 1 : n;
    history.insert(history.end(), proposal.begin(), proposal.begin() + static_cast<std::ptrdiff_t>(verified));
    if (!separate || verified > 0) {
      // The proposer ran models of its own since the round began.
      if (auto ok = options_.check_not_cancelled(); !ok) return std::unexpected(ok.error());
      auto verify_span = ort::PhaseTimer::start("speculative.verify_run");
      const std::size_t want = separate ? verified : verified + 1;
      auto run = run_unfed(step_context(), target, want);
      if (!run) return std::unexpected(run.error());
      if (auto ok = take_last_rows(std::move(*run), want, rows); !ok) {
        return std::unexpected(ok.error());
      }
    }
    history.insert(history.end(), proposal.begin() + static_cast<std::ptrdiff_t>(verified), proposal.end());
    if (!rows.empty()) seen_vocab_ = rows.front().size();

    // Verification: the target's own pick at each proposed position, with the request's
    // processors; the first disagreement is the correction.
    std::vector<TokenLogprob> logprobs;
    Contexts contexts(*this, std::span<const std::uint32_t>(history).first(c), proposal);
    std::uint64_t accepted = 0;
    std::optional<std::uint32_t> extra;
    for (std::size_t i = 0; i < n; ++i) {
      auto context = contexts.at(i);
      if (!context) return std::unexpected(context.error());
      auto token = pick(rows[i], **context, logprobs);
      if (!token) return std::unexpected(token.error());
      if (*token != proposal[i]) {
        extra = *token;
        break;
      }
      ++accepted;
    }

    history.resize(c + accepted);
    if (runner().fed_tokens > c + accepted) {
      if (auto ok = rewind_target(c + accepted); !ok) return std::unexpected(ok.error());
    }

    if (!extra && g + accepted < max_new && (!limit_ || c + accepted < *limit_)) {
      if (rows.size() <= n) {
        return std::unexpected(EngineError("target verification did not produce next-token logits"));
      }
      auto context = contexts.at(n);
      if (!context) return std::unexpected(context.error());
      auto token = pick(rows[n], **context, logprobs);
      if (!token) return std::unexpected(token.error());
      extra = *token;
    }

    std::vector<std::uint32_t> committed(proposal.begin(), proposal.begin() + static_cast<std::ptrdiff_t>(accepted));
    if (extra) committed.push_back(*extra);

    // What the round emits unless a token finishes the generation, and whether the generation
    // ends after it anyway (then the last token flushes the held-back stream text).
    std::size_t emit_count = std::min<std::uint64_t>(committed.size(), max_new - g);
    if (extra && emit_count == committed.size() && limit_ && c + accepted >= *limit_) --emit_count;
    const bool extra_emitted = extra && emit_count == committed.size();
    const bool ends_after =
        g + emit_count >= max_new || (limit_ && c + accepted + (extra_emitted ? 1 : 0) >= *limit_);

    for (std::size_t j = 0; j < emit_count; ++j) {
      // A round commits several tokens: a cancelled request hands over none of the rest.
      if (auto ok = options_.check_not_cancelled(); !ok) return std::unexpected(ok.error());
      const std::uint32_t token = committed[j];
      if (j >= accepted) history.push_back(token);
      ctx_.scheduler.record_token(ctx_.sequence);
      if (state_.logprobs && j < logprobs.size()) state_.logprobs->push_back(logprobs[j]);
      const std::uint64_t through = c + j + 1;
      // From here on the caller has this token, even when its delivery fails.
      emitted_in_round_ = j + 1;
      auto decision =
          generation_loop::emit_token(state_, std::span<const std::uint32_t>(history).first(through), token, options_,
                                      chain_, ctx_.tokenizer, callback_, ends_after && j + 1 == emit_count);
      if (!decision) return std::unexpected(decision.error());
      if (!*decision) continue;
      // The caller received nothing after this token: the accepted tokens after it leave the
      // session's tokens and KV, so that a continued session sees exactly the received text.
      if (auto ok = cut_session(through); !ok) return std::unexpected(ok.error());
      report(proposal, accepted, j + 1);
      auto output = finish(**decision);
      if (!output) return std::unexpected(output.error());
      return std::optional<GenerateOutput>(std::move(*output));
    }

    if (auto ok = proposer_.sync(history); !ok) return std::unexpected(ok.error());
    report(proposal, accepted, emit_count);
    if (state_.token_ids.size() == g) return std::unexpected(EngineError("speculative decoding made no progress"));
    return std::optional<GenerateOutput>();
  }

  DriverContext& ctx_;
  Proposer& proposer_;
  std::uint64_t k_;
  bool draft_method_;
  GenerationState& state_;
  const GenerateOptions& options_;
  LogitsProcessorChain& chain_;
  std::optional<std::uint64_t> limit_;
  const StreamCallback* callback_;
  // Tokens of the current round handed to the caller so far.
  std::uint64_t emitted_in_round_ = 0;
  // The target's logits width as seen in verification rows, for a graph whose width is open.
  std::optional<std::uint64_t> seen_vocab_;
};

}  // namespace

const SpeculativeMethod* effective_method(const GenerateOptions& options,
                                          const std::optional<SpeculativeMethod>& default_method) {
  if (options.speculative) return &*options.speculative;
  return default_method ? &*default_method : nullptr;
}

bool can_speculate(const Engine& engine, const GenerateOptions& options) {
  const SpeculativeMethod* method = effective_method(options, engine.default_speculative_method());
  if (method == nullptr) return false;
  bool runnable = false;
  if (std::holds_alternative<DraftModel>(*method)) {
    runnable = engine.has_draft_model();
  } else if (const auto* lookup = std::get_if<PromptLookup>(method)) {
    runnable = lookup->ngram != 0 && lookup->max_tokens != 0;
  } else {
    runnable = head_method_loaded(*method, engine.proposers());
  }
  if (!runnable || options.constraint) return false;
  // A NaN temperature is not greedy.
  if (!options.greedy && !(options.temperature == 0.0f)) return false;
  return engine.kv_io_mapping().has_value();
}

bool session_can_verify(const GenerationSession& session) {
  // A window emulated by trimming KV lets a run of several tokens see more than the window, so
  // a verification run would not score what single steps do.
  if (!session.runner.io.state_pairs.empty() || session.runner.window_on()) return false;
  return !session.draft_state ||
         (session.draft_state->runner.io.state_pairs.empty() && !session.draft_state->runner.window_on());
}

std::uint64_t proposal_budget(const SpeculativeMethod& method, const GenerateOptions& options,
                              std::uint64_t default_num_speculative_tokens) {
  std::uint64_t k = 0;
  if (const auto* lookup = std::get_if<PromptLookup>(&method)) {
    k = lookup->max_tokens;
  } else if (const auto* mtp = std::get_if<MtpHeadSpec>(&method)) {
    k = options.num_speculative_tokens.value_or(mtp->num_speculative_tokens);
    k = k == std::numeric_limits<std::uint64_t>::max() ? k : k + 1;
  } else if (const auto* eagle = std::get_if<Eagle3ProposerSpec>(&method)) {
    k = options.num_speculative_tokens.value_or(eagle->num_speculative_tokens);
    k = k == std::numeric_limits<std::uint64_t>::max() ? k : k + 1;
  } else if (const auto* shared = std::get_if<SharedKvModelSpec>(&method)) {
    k = options.num_speculative_tokens.value_or(shared->num_speculative_tokens);
    k = k == std::numeric_limits<std::uint64_t>::max() ? k : k + 1;
  } else {
    k = options.num_speculative_tokens.value_or(default_num_speculative_tokens);
  }
  return std::max<std::uint64_t>(k, 1);
}

Result<std::uint32_t> target_argmax(std::span<const float> row) {
  if (row.empty()) return std::unexpected(EngineError("target logits were empty"));
  std::size_t best = 0;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] > row[best]) best = i;
  }
  if (best > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(EngineError("target token id exceeds u32 range"));
  }
  return static_cast<std::uint32_t>(best);
}

EngineError err_advance_kv_sequence(std::uint64_t sequence, const kv::KvError& error) {
  return make_error("Failed to advance KV sequence {}: {}", sequence, error.to_string());
}

EngineError err_detokenize_speculative_context(const tokenizer::TokenizerError& error) {
  return make_error("Failed to detokenize speculative context: {}", error.message());
}

Result<GenerateOutput> generate(DriverContext& ctx, GenerationState& state, const GenerateOptions& options,
                                LogitsProcessorChain& chain, std::optional<std::uint64_t> context_limit,
                                const StreamCallback* callback) {
  const SpeculativeMethod* chosen = effective_method(options, ctx.default_method);
  const SpeculativeMethod method = chosen != nullptr ? *chosen : SpeculativeMethod(Disabled{});
  auto proposer = make_proposer(method, ctx);
  if (!proposer) return std::unexpected(proposer.error());
  const std::uint64_t k = proposal_budget(method, options, ctx.default_num_speculative_tokens);
  Driver driver(ctx, **proposer, k, std::holds_alternative<DraftModel>(method), state, options, chain, context_limit,
                callback);
  return driver.run();
}

}  // namespace corvane::engine::speculative
