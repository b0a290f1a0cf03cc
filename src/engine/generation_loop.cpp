// The plain generation loop: one runner step and one committed token per iteration, on the
// device roads when nothing needs the logits on the host, else through the processor chain.

#include <algorithm>

#include "engine/generation.h"
#include "grammar/json_scanner.h"
#include "ort/timing.h"

namespace corvane::engine {

std::string FinishReason::to_string() const {
  switch (kind) {
    case Kind::MaxTokens: return "max_tokens";
    case Kind::EosToken: return "eos_token";
    case Kind::StopSequence: return fmt::format("stop_sequence:{}", stop_index);
    case Kind::Length: return "length";
  }
  return "max_tokens";
}

// The `true` argument skips special tokens. A tokenizer failure becomes an EngineError with the
// tokenizer's message.
std::expected<GenerateOutput, EngineError> GenerateOutput::create(
    const tokenizer::Tokenizer& tokenizer, std::span<const std::uint32_t> token_ids, FinishReason reason,
    std::uint64_t prefix_cache_hit_len, const std::optional<std::vector<TokenLogprob>>& logprobs) {
  auto text = tokenizer.decode(token_ids, true);
  if (!text) {
    return std::unexpected(EngineError(fmt::format("Failed to detokenize generated tokens: {}",
                                                   ort::OrtError::tokenizer(text.error().message()).to_string())));
  }
  GenerateOutput output;
  output.finish_reason = reason;
  output.text = std::move(*text);
  output.token_ids.assign(token_ids.begin(), token_ids.end());
  output.logprobs = logprobs;
  output.prefix_cache_hit_len = prefix_cache_hit_len;
  return output;
}

namespace generation_loop {

namespace {

constexpr const char* kJsonIncomplete =
    "JSON constrained decoding stopped before a complete JSON value; increase max_new_tokens or max_context";

// Without `stop_at_eos` or without an `eos_token_id`, no token counts as EOS.
bool is_eos(const GenerateOptions& options, std::uint32_t token) {
  return options.stop_at_eos && options.eos_token_id && *options.eos_token_id == token;
}

std::expected<std::string, EngineError> detokenize(tokenizer::TokenizerResult<std::string> piece, std::uint32_t token) {
  if (!piece) {
    return std::unexpected(EngineError(fmt::format("Failed to detokenize token {}: {}", token,
                                                   ort::OrtError::tokenizer(piece.error().message()).to_string())));
  }
  return std::move(*piece);
}

using StepResult = std::expected<std::optional<GenerateOutput>, EngineError>;

std::expected<GenerateOutput, EngineError> finish(const tokenizer::Tokenizer& tokenizer, const GenerationState& state,
                                                  FinishReason reason) {
  return GenerateOutput::create(tokenizer, state.token_ids, reason, state.prefix_cache_hit_len, state.logprobs);
}

// Runs one loop iteration. It returns an empty optional to go on, or an output once the request
// finishes. The order is: context check, device fast paths, host logits path, commit, then
// `emit_token`.
StepResult step(LoopContext& ctx, GenerationState& state, const GenerateOptions& options, LogitsProcessorChain& chain,
                const tokenizer::Tokenizer& tokenizer, std::optional<std::uint64_t> context_limit,
                const StreamCallback* callback) {
  auto step_span = ort::PhaseTimer::start("loop.step");
  decode::DecodeSessionRunner& runner = ctx.runner;

  // A full context ends the request before any model run. For example, with a limit of 4096 and
  // 4096 ids already in the history, this returns Length. In JSON mode that finish errors unless
  // the text is complete JSON.
  if (context_limit && runner.token_history.size() >= *context_limit) {
    if (auto ok = check_json_complete(options, state.text, FinishReason::length()); !ok) {
      return std::unexpected(ok.error());
    }
    auto output = finish(tokenizer, state, FinishReason::length());
    if (!output) return std::unexpected(output.error());
    return std::optional<GenerateOutput>(std::move(*output));
  }

  const decode::StepContext step_ctx{ctx.session, ctx.mapping, ctx.cache, ctx.sequence, false, options.cancelled};
  const bool want_logprobs = options.logprobs.has_value();
  const bool on_decode_session = runner.has_decode_session();
  std::optional<std::uint32_t> token;
  std::optional<float> drawn;

  // Greedy device road: the argmax is taken on the device, so no logits reach the host. It is used
  // only with no processors, no logprobs and a decode session.
  if (chain.empty() && !want_logprobs && options.is_greedy() && on_decode_session) {
    auto span = ort::PhaseTimer::start("loop.next_logits");
    auto chosen = runner.step_greedy_device(step_ctx);
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return std::unexpected(EngineError("greedy fast path unexpectedly returned no token"));
    token = **chosen;
  } else if (!options.greedy && options.temperature != 0.0f && !want_logprobs && chain.is_sampling_only() &&
             !runner.device_sampling_off && on_decode_session && runner.decode_session()->can_sample_on_device()) {
    // The uniform draw is taken before the device call. If the device call fails, or succeeds
    // without a token, the host path below reuses this same draw through `apply_and_select`. A
    // sampling-only chain is still applied on the host in that case.
    const float u = sampling::draw(state);
    drawn = u;
    ort::DeviceSamplingParams params;
    params.top_k = options.top_k;
    params.temperature = options.temperature;
    params.top_p = options.top_p;
    params.min_p = options.min_p;
    params.rng = u;
    params.greedy = false;
    auto span = ort::PhaseTimer::start("loop.next_logits");
    auto chosen = runner.step_sample_device(step_ctx, params);
    if (!chosen) {
      // A device sampling failure is not an error. It turns device sampling off for the rest of
      // the request, and this step falls through to the host path.
      runner.device_sampling_off = true;
    } else if (*chosen) {
      token = **chosen;
    }
  }

  if (!token) {
    ProcessorContext context;
    // History, ids and text are handed over only when there are processors to read them.
    if (!chain.empty()) context = ProcessorContext{runner.token_history, state.token_ids, state.text};
    std::vector<float> row;
    {
      auto span = ort::PhaseTimer::start("loop.next_logits");
      auto logits = runner.step_logits(step_ctx);
      if (!logits) return std::unexpected(logits.error());
      row = std::move(*logits);
    }
    {
      auto span = ort::PhaseTimer::start("loop.sampling");
      // With `drawn` set, the chain selects using the draw already taken; otherwise `sample_token`
      // makes its own draw from `state`.
      token = drawn ? chain.apply_and_select(row, context, options, *drawn)
                    : sampling::sample_token(row, context, options, chain, state);
      // A constraint that leaves no token to pick ends the request instead of sampling noise.
      if (const common::Error* failure = chain.failure()) return std::unexpected(*failure);
    }
    // Logprobs are recorded only when `state` holds a list for them.
    if (want_logprobs && state.logprobs) {
      state.logprobs->push_back(sampling::token_logprobs(row, *token, *options.logprobs, chain));
    }
  }

  {
    auto span = ort::PhaseTimer::start("loop.commit_token");
    // The token joins the runner's history, which also holds the prompt, before emission, so
    // `emit_token` sees a history that already ends with it.
    runner.token_history.push_back(*token);
    ctx.scheduler.record_token(ctx.sequence);
  }
  auto span = ort::PhaseTimer::start("loop.commit_selected");
  // The generation ends after this token whatever it is when it reaches the token limit or fills
  // the context: the stream's held-back text goes out with it.
  const bool last = state.token_ids.size() + 1 >= options.max_new_tokens ||
                    (context_limit && runner.token_history.size() >= *context_limit);
  auto decision = emit_token(state, runner.token_history, *token, options, chain, tokenizer, callback, last);
  if (!decision) return std::unexpected(decision.error());
  // No decision means the generation goes on; `run` calls `step` again.
  if (!*decision) return std::optional<GenerateOutput>();
  auto output = finish(tokenizer, state, **decision);
  if (!output) return std::unexpected(output.error());
  return std::optional<GenerateOutput>(std::move(*output));
}

}  // namespace

std::expected<void, EngineError> check_json_complete(const GenerateOptions& options, std::string_view text,
                                                     FinishReason reason) {
  // An EOS or stop finish is accepted as is. MaxTokens and Length finishes in JSON mode need
  // complete JSON text.
  if (reason.kind == FinishReason::Kind::EosToken || reason.kind == FinishReason::Kind::StopSequence) return {};
  if (!options.json_mode() || grammar::json_text_is_complete(text)) return {};
  return std::unexpected(EngineError(kJsonIncomplete));
}

std::expected<EmitDecision, EngineError> emit_token(GenerationState& state, std::span<const std::uint32_t> history,
                                                    std::uint32_t token, const GenerateOptions& options,
                                                    LogitsProcessorChain& chain,
                                                    const tokenizer::Tokenizer& tokenizer,
                                                    const StreamCallback* callback, bool last) {
  // The id is appended first, so a finish built from `state` includes it.
  state.token_ids.push_back(token);
  const bool has_callback = callback != nullptr && *callback;
  // With neither a callback nor a chain, no one reads the text, so detokenizing is skipped and
  // only EOS can end the request here.
  if (!has_callback && chain.empty()) {
    return is_eos(options, token) ? EmitDecision(FinishReason::eos_token()) : EmitDecision();
  }

  std::string piece;
  {
    auto span = ort::PhaseTimer::start("loop.detokenize");
    // The incremental detokenizer is created on first use and kept in `state` for the rest of the
    // request.
    if (!state.detokenizer) state.detokenizer.emplace(tokenizer, true);
    auto stepped = detokenize(state.detokenizer->step(token), token);
    if (!stepped) return std::unexpected(stepped.error());
    piece = std::move(*stepped);
  }

  EmitDecision decision;
  // EOS is decided first; stop sequences are consulted only when the token is not EOS.
  if (is_eos(options, token)) decision = FinishReason::eos_token();
  if (!chain.empty()) {
    state.text += piece;
    if (!decision) {
      const ProcessorContext context{std::vector<std::uint32_t>(history.begin(), history.end()), state.token_ids,
                                     state.text};
      if (auto index = chain.should_stop(context)) {
        // In JSON mode, a stop match over incomplete JSON is ignored and generation continues.
        if (!options.json_mode() || grammar::json_text_is_complete(context.text)) {
          decision = FinishReason::stop_sequence(*index);
        }
      }
    }
  }

  // On any finish, the detokenizer's held-back text is flushed so the last event carries it.
  // `state.text` grows only when a chain reads it.
  if (decision || last) {
    auto span = ort::PhaseTimer::start("loop.detokenize");
    auto tail = detokenize(state.detokenizer->finish(), token);
    if (!tail) return std::unexpected(tail.error());
    if (!chain.empty()) state.text += *tail;
    piece += *tail;
  }

  if (has_callback) {
    // An error from the callback ends the generation with that error.
    if (auto ok = (*callback)(TokenEvent{decision, std::move(piece), token}); !ok) return std::unexpected(ok.error());
  }
  return decision;
}

std::expected<GenerateOutput, EngineError> run(LoopContext& ctx, GenerationState& state,
                                               const GenerateOptions& options, LogitsProcessorChain& chain,
                                               const tokenizer::Tokenizer& tokenizer,
                                               std::optional<std::uint64_t> context_limit,
                                               const StreamCallback* callback) {
  // Saturating subtraction: when the request already holds `max_new_tokens` ids, `room` is 0
  // rather than wrapping.
  const std::uint64_t room =
      options.max_new_tokens > state.token_ids.size() ? options.max_new_tokens - state.token_ids.size() : 0;
  // Reserve at most what a context limit lets through: max_new_tokens may be absurdly large.
  const std::uint64_t bounded = std::min<std::uint64_t>(room, context_limit.value_or(1u << 16));
  state.token_ids.reserve(state.token_ids.size() + bounded);
  if (state.logprobs) state.logprobs->reserve(state.logprobs->size() + bounded);
  while (true) {
    // Cancellation is checked at the top of each iteration, before the token limit and before any
    // model run.
    if (auto ok = options.check_not_cancelled(); !ok) return std::unexpected(ok.error());
    // The token limit is checked before stepping, so a request already at its limit finishes as
    // MaxTokens without running the model.
    if (state.token_ids.size() >= options.max_new_tokens) {
      if (auto ok = check_json_complete(options, state.text, FinishReason::max_tokens()); !ok) {
        return std::unexpected(ok.error());
      }
      return finish(tokenizer, state, FinishReason::max_tokens());
    }
    auto stepped = step(ctx, state, options, chain, tokenizer, context_limit, callback);
    if (!stepped) return std::unexpected(stepped.error());
    // A present output ends the loop; an empty one means another step.
    if (*stepped) return std::move(**stepped);
  }
}

}  // namespace generation_loop
}  // namespace corvane::engine
