// The engine's request path: a per-request session is opened, the prompt admitted, its cached
// prefix loaded, the loop run, and the finished sequence's KV kept in pages for later prompts.

#include <algorithm>
#include <utility>

#include "common/forced_unwind.h"
#include "common/logging.h"
#include "engine/constraint/constraint.h"
#include "engine/decode/kv_tensors.h"
#include "engine/engine.h"
#include "engine/kv_bridge/kv_transfer.h"
#include "engine/speculative/driver.h"

namespace corvane::engine {

namespace {

using common::make_error;

auto log() { return common::logger("corvane_engine::engine"); }

// Gives one of a request's resources back when it goes out of scope, unless dismissed: on every
// way out of the request, an exception included. It runs while an exception unwinds, where a
// second one would end the process, so a release that fails in turn (memory still short) is
// dropped and leaves its resource as it is.
template <typename Release>
class GiveBack {
 public:
  explicit GiveBack(Release release) : release_(std::move(release)) {}
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;
  ~GiveBack() {
    if (armed_) common::catch_all_but_forced_unwind([&] { release_(); }, [] {});
  }
  // Its owner has taken the resource over.
  void dismiss() { armed_ = false; }

 private:
  Release release_;
  bool armed_ = true;
};

// Whether `attempt` succeeded; an exception out of it (memory running out while a return builds
// shorter KV tensors) is a failure like any other, and what follows it falls back.
template <typename Attempt>
bool succeeded(Attempt&& attempt) {
  return common::catch_all_but_forced_unwind(std::forward<Attempt>(attempt), [] { return false; });
}

bool zero_copy_decode_session(const decode::DecodeSessionRunner& runner) {
  const auto* session = runner.decode_session();
  return session != nullptr && session->mode() == ort::DecodeKvMode::ZeroCopyRebind;
}

}  // namespace

decode::StepContext Engine::step_context(std::uint64_t sequence, const std::atomic<bool>* cancelled) {
  return decode::StepContext{*session_, kv_io_mapping_ ? &*kv_io_mapping_ : nullptr, kv_cache_, sequence, false,
                             cancelled};
}

std::expected<std::vector<std::uint32_t>, EngineError> Engine::tokenize(std::string_view text) const {
  auto ids = tokenizer_->encode(text, true);
  if (!ids) {
    return std::unexpected(EngineError(fmt::format(
        "failed to tokenize input text with the model's tokenizer: {}; verify the model directory contains a valid "
        "tokenizer.json",
        ort::OrtError::tokenizer(ids.error().message()).to_string())));
  }
  return std::move(*ids);
}

std::expected<GenerateOutput, EngineError> Engine::generate(GenerateRequest request, const StreamCallback* callback) {
  auto sequence = open_session();
  if (!sequence) return std::unexpected(sequence.error());
  GiveBack close([&] { (void)close_session(*sequence); });
  auto output = generate_in_session(*sequence, std::move(request), 1, callback);
  close.dismiss();
  auto closed = close_session(*sequence);
  if (!output) return output;
  if (!closed) return std::unexpected(closed.error());
  return output;
}

std::expected<std::uint64_t, EngineError> Engine::open_session() {
  if (!session_) return std::unexpected(EngineError("ORT decoder session is unavailable"));
  const std::uint64_t budget = resources_->snapshot().host_ram_limit_bytes;
  const auto& io = metadata_.model ? metadata_.model->io : std::nullopt;
  // Head proposers read hidden-state outputs of the target's steps, which only host-stepped
  // runners keep: with one loaded the target never runs as an ONNX Runtime decode session.
  const bool keep_outputs = proposers_.mtp || proposers_.eagle3 || proposers_.shared_kv;
  auto runner = keep_outputs && kv_layout_.kind == decode::DecodeRunnerMode::Kind::Ort
                    ? decode::DecodeSessionRunner::create(session_, io, std::nullopt, budget)
                    : decode::DecodeSessionRunner::for_mode(session_, kv_layout_, io, std::nullopt, budget);
  if (!runner) return std::unexpected(runner.error());
  if (keep_outputs && kv_layout_.kind == decode::DecodeRunnerMode::Kind::Ort) {
    runner->window_tokens = kv_layout_.ort.window_tokens;
    runner->sink_tokens = kv_layout_.ort.sink_tokens.value_or(0);
  }
  // Neither sequence holds pages yet; releasing them on a failure keeps the caches' books exact.
  const std::uint64_t sequence = kv_cache_.create_sequence();
  GiveBack release_target([&] { (void)kv_cache_.release_sequence(sequence); });
  std::optional<DraftState> draft_state;
  std::optional<std::uint64_t> draft_sequence;
  GiveBack release_draft([&] {
    if (draft_sequence) (void)draft_->cache.release_sequence(*draft_sequence);
  });
  if (draft_) {
    draft_sequence = draft_->cache.create_sequence();
    auto draft_runner = decode::DecodeSessionRunner::for_mode(draft_->session, draft_->mode, std::nullopt,
                                                              std::nullopt, std::numeric_limits<std::uint64_t>::max());
    if (!draft_runner) return std::unexpected(draft_runner.error());
    draft_state.emplace(DraftState{std::move(*draft_runner), *draft_sequence});
  }
  sessions_.insert_or_assign(sequence, GenerationSession{std::move(*runner), std::move(draft_state), 0});
  // The session owns its sequences from here on: closing it releases them.
  release_target.dismiss();
  release_draft.dismiss();
  return sequence;
}

std::optional<std::uint64_t> Engine::context_limit(const GenerateOptions& options) const {
  std::optional<std::uint64_t> limit = options.max_context;
  auto lower = [&](std::uint64_t value) { limit = limit ? std::min(*limit, value) : value; };
  if (metadata_.model && metadata_.model->max_sequence_length) lower(*metadata_.model->max_sequence_length);
  switch (kv_layout_.kind) {
    case decode::DecodeRunnerMode::Kind::StaticCache: lower(kv_layout_.static_capacity); break;
    case decode::DecodeRunnerMode::Kind::Ort:
      if (kv_layout_.ort.max_length && kv_layout_.ort.share_buffer != 0) lower(*kv_layout_.ort.max_length);
      break;
    case decode::DecodeRunnerMode::Kind::NoKv: break;
  }
  return limit;
}

std::expected<GenerateOutput, EngineError> Engine::generate_in_session(std::uint64_t sequence, GenerateRequest request,
                                                                       std::uint8_t /*request_class*/,
                                                                       const StreamCallback* callback) {
  // An empty callback asks for no stream, on every road the request may take.
  if (callback != nullptr && !*callback) callback = nullptr;
  if (auto ok = request.options.validate(); !ok) return std::unexpected(ok.error());
  GenerateOptions options = request.options;
  if (!options.eos_token_id && !eos_token_ids_.empty()) options.eos_token_id = eos_token_ids_.front();

  std::vector<std::uint32_t> prompt;
  if (const auto* ids = std::get_if<std::vector<std::uint32_t>>(&request.prompt)) {
    prompt = *ids;
  } else {
    auto encoded = tokenizer_->encode(std::get<std::string>(request.prompt), true);
    if (!encoded) {
      return std::unexpected(EngineError(fmt::format(
          "Failed to tokenize prompt: {}", ort::OrtError::tokenizer(encoded.error().message()).to_string())));
    }
    prompt = std::move(*encoded);
  }
  if (prompt.empty()) return std::unexpected(EngineError("prompt must contain at least one token"));
  if (vocab_size_) {
    for (std::uint32_t id : prompt) {
      if (id >= *vocab_size_) {
        return std::unexpected(
            make_error("prompt token id {} is outside the model's vocabulary of {} tokens", id, *vocab_size_));
      }
    }
  }
  if (!sessions_.contains(sequence)) return std::unexpected(make_error("session {} not found", sequence));

  const auto limit = context_limit(options);
  // The context ends a generation before max_new_tokens can: reserve only what fits in it.
  std::uint64_t new_tokens = options.max_new_tokens;
  if (limit) new_tokens = std::min(new_tokens, *limit > prompt.size() ? *limit - prompt.size() : 0);
  // The request's scheduler entry (its running slot and ledger reservation) ends on every way out,
  // and the prefix cache's charge follows the runs the request recorded.
  GiveBack finish([&] {
    scheduler_->finish(sequence);
    charge_prefix_cache();
  });
  if (auto ok = admit(sequence, prompt.size(), new_tokens); !ok) return std::unexpected(ok.error());
  auto chain = LogitsProcessorChain::from_options(options, tokenizer_.get(), constraint_cache_.factory());
  if (!chain) return std::unexpected(chain.error());

  // The session stays in the map while it runs, so that closing it finds it whatever happens.
  GenerationSession& session = sessions_.at(sequence);
  if (session.undo_failed) {
    return std::unexpected(make_error(
        "session {} takes no more requests: undoing an earlier failed request in it failed; close it", sequence));
  }
  // A request that fails leaves the session as it was, but for an error of the caller's stream
  // callback: the session then keeps the tokens the caller was handed, as the loop leaves them
  // (a speculative round brings its KV back to them, or drops it).
  bool callback_failed = false;
  StreamCallback watched;
  if (callback != nullptr) {
    watched = [&](TokenEvent event) {
      auto ok = (*callback)(std::move(event));
      callback_failed = !ok;
      return ok;
    };
  }
  GiveBack undo([&, start = SessionMark{session.runner.token_history.size(), session.runner.mark(),
                                        session.paged_prefix}] {
    return_session_to(session, kv_cache_, sequence, draft_ ? &*draft_ : nullptr, start);
  });
  auto hit = import_prefix_kv(sequence, session, prompt);
  if (!hit) return std::unexpected(hit.error());
  GenerationState state(*hit, options.seed, options.logprobs.has_value());
  auto output = run_decode(sequence, session, state, options, *chain, limit, callback != nullptr ? &watched : nullptr);
  if (!output) {
    if (callback_failed) undo.dismiss();
    return output;
  }
  if (!limit || session.runner.token_history.size() <= *limit) {
    keep_finished_sequence(sequence, session, prompt.size(), options.cancelled);
  }
  undo.dismiss();
  return output;
}

void return_session_to(GenerationSession& session, kv::PagedKvCache& cache, std::uint64_t sequence,
                       DraftModel* draft_model, const SessionMark& mark) {
  session.undo_failed = true;
  decode::DecodeSessionRunner& runner = session.runner;
  if (runner.token_history.size() > mark.tokens) runner.token_history.resize(mark.tokens);
  // Memory may run out while the return builds shorter KV tensors, or copies the runner's mark.
  // The tokens whose KV is dropped count as never fed.
  const bool kv_back = succeeded([&] {
    decode::DecodeSessionRunner::KvMark held;
    if (!mark.kv) {
      held = runner.mark();
      held.fed = std::min<std::uint64_t>(held.fed, mark.tokens);
    }
    const decode::DecodeSessionRunner::KvMark& kv = mark.kv ? *mark.kv : held;
    return runner.return_to(kv) && cache.truncate_sequence(sequence, kv.fed);
  });
  if (kv_back) {
    session.paged_prefix = mark.paged_prefix;
  } else {
    if (!runner.rewind(0) || !cache.truncate_sequence(sequence, 0)) return;
    runner.fed_tokens = 0;
    session.paged_prefix = 0;
  }
  if (draft_model != nullptr && session.draft_state) {
    // The draft keeps the KV of the tokens it shares with the session; its next round feeds it
    // the rest.
    DraftState& draft = *session.draft_state;
    const bool returned = succeeded([&] {
      const std::span<const std::uint32_t> held = runner.token_history;
      const auto shared = static_cast<std::uint64_t>(
          std::ranges::mismatch(draft.runner.token_history, held).in1 - draft.runner.token_history.begin());
      decode::DecodeSessionRunner::KvMark kept = draft.runner.mark();
      kept.fed = std::min(shared, draft.runner.fed_tokens);
      if (!draft.runner.return_to(kept) || !draft_model->cache.truncate_sequence(draft.sequence, kept.fed)) {
        return false;
      }
      draft.runner.token_history.resize(kept.fed);
      return true;
    });
    if (!returned) {
      if (!draft.runner.rewind(0) || !draft_model->cache.truncate_sequence(draft.sequence, 0)) return;
      draft.runner.token_history.clear();
      draft.runner.fed_tokens = 0;
    }
  }
  session.undo_failed = false;
}

std::expected<void, EngineError> Engine::admit(std::uint64_t sequence, std::uint64_t prompt_tokens,
                                               std::uint64_t new_tokens) {
  const std::uint64_t need = scheduler_->reservation(prompt_tokens, new_tokens);
  scheduler::HostLedger& ledger = *resources_->host_ledger();
  if (ledger.available() < need && prefix_charged_ > 0) {
    // Recorded prefixes give way to a request; the pages they free are reused by it.
    const std::uint64_t shortfall = need - ledger.available();
    const std::uint64_t keep = prefix_charged_ > shortfall ? prefix_charged_ - shortfall : 0;
    prefix_cache_.evict_to(keep / page_bytes_, kv_cache_.table());
    charge_prefix_cache();
  }
  const std::uint64_t request_id = scheduler_->enqueue(sequence, prompt_tokens, new_tokens);
  const std::uint64_t running = scheduler_->running().size();
  const auto admitted = scheduler_->admit_next();
  if (!admitted) {
    // A request that cannot be admitted must not hold the queue for every later one.
    scheduler_->finish(sequence);
    constexpr const char* kRefused = "scheduler did not admit the session generate request";
    if (running >= scheduler_->config().max_running) {
      return std::unexpected(make_error("{}: {} requests are running, the most max_running allows; finish one first",
                                        kRefused, running));
    }
    const auto [used, capacity] = ledger.used_and_capacity();
    const std::uint64_t page_tokens = std::max<std::uint64_t>(scheduler_->config().tokens_per_page.value_or(1), 1);
    return std::unexpected(make_error(
        "{}: it needs {} B of KV memory ({} prompt + {} new tokens in pages of {} tokens, {} B per token) but the KV "
        "budget has {} B free of {} B; lower max_tokens or shorten the prompt, or raise the budget with {}{}",
        kRefused, need, prompt_tokens, new_tokens, page_tokens, scheduler_->config().bytes_per_token.value_or(0),
        capacity > used ? capacity - used : 0, capacity, budget_setting_,
        bytes_per_token_configured_ ? " or lower bytes_per_token" : ""));
  }
  if (admitted->request_id != request_id || admitted->session_id != sequence) {
    scheduler_->finish(sequence);
    return std::unexpected(make_error("scheduler admitted request {} for session {}, expected request {} for session {}",
                                      admitted->request_id, admitted->session_id, request_id, sequence));
  }
  return {};
}

void Engine::charge_prefix_cache() {
  scheduler::HostLedger& ledger = *resources_->host_ledger();
  auto charge_of = [&](std::uint64_t pages) {
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(pages, page_bytes_, &bytes) ? std::numeric_limits<std::uint64_t>::max() : bytes;
  };
  std::uint64_t target = charge_of(prefix_cache_.retained_page_count());
  if (target > prefix_charged_ && !ledger.try_reserve(target - prefix_charged_)) {
    // What the ledger cannot hold beside the running requests is not kept.
    const std::uint64_t room = prefix_charged_ + ledger.available();
    target = charge_of(prefix_cache_.evict_to(room / page_bytes_, kv_cache_.table()));
    if (target > prefix_charged_ && !ledger.try_reserve(target - prefix_charged_)) return;
  }
  if (target < prefix_charged_) ledger.release(prefix_charged_ - target);
  prefix_charged_ = target;
}

std::expected<GenerateOutput, EngineError> Engine::run_decode(std::uint64_t sequence, GenerationSession& session,
                                                              GenerationState& state, const GenerateOptions& options,
                                                              LogitsProcessorChain& chain,
                                                              std::optional<std::uint64_t> context_limit,
                                                              const StreamCallback* callback) {
  if (speculative::can_speculate(*this, options) && speculative::session_can_verify(session)) {
    speculative::DriverContext driver{*session_,
                                      kv_io_mapping_ ? &*kv_io_mapping_ : nullptr,
                                      kv_cache_,
                                      *scheduler_,
                                      *tokenizer_,
                                      draft_ ? &*draft_ : nullptr,
                                      sequence,
                                      session,
                                      default_speculative_method_,
                                      default_num_speculative_tokens_,
                                      round_observer_ ? &round_observer_ : nullptr,
                                      &proposers_};
    return speculative::generate(driver, state, options, chain, context_limit, callback);
  }
  LoopContext ctx{*session_, kv_cache_, kv_io_mapping_ ? &*kv_io_mapping_ : nullptr, *scheduler_, sequence,
                  session.runner};
  return generation_loop::run(ctx, state, options, chain, *tokenizer_, context_limit, callback);
}

bool Engine::mirrors_pages(const decode::DecodeSessionRunner& runner) const {
  return !runner.has_session_kind() && runner.carries_kv && kv_io_mapping_.has_value();
}

bool Engine::pages_reusable(const decode::DecodeSessionRunner& runner) const {
  if (!kv_io_mapping_ || kv_io_mapping_->layers.empty() || runner.window_on()) return false;
  return mirrors_pages(runner) || zero_copy_decode_session(runner);
}

bool Engine::connector_can_use(const decode::DecodeSessionRunner& runner) const {
  if (!zero_copy_decode_session(runner) || !kv_io_mapping_ || kv_io_mapping_->layers.empty()) return false;
  const std::string& first = kv_io_mapping_->layers.front().past_key;
  for (const auto& input : session_->inputs()) {
    if (input.name == first) return input.element_type == ort::TensorElementType::Float32;
  }
  return false;
}

std::expected<std::uint64_t, EngineError> Engine::import_prefix_kv(std::uint64_t sequence, GenerationSession& session,
                                                                   std::span<const std::uint32_t> prompt) {
  decode::DecodeSessionRunner& runner = session.runner;
  if (connector_->active()) connector_->reset_stats();
  std::uint64_t hit = 0;

  if (!runner.token_history.empty()) {
    // A continuing session: what its runner already holds counts as found.
    hit = std::min<std::uint64_t>(runner.fed_tokens, runner.token_history.size());
    runner.token_history.insert(runner.token_history.end(), prompt.begin(), prompt.end());
  } else {
    if (pages_reusable(runner)) {
      auto& table = kv_cache_.table();
      const kv::PrefixMatch match = prefix_cache_.match_and_retain(prompt, table);
      GiveBack give_match([&] { prefix_cache_.release_match(prompt, match, table); });
      if (match.matched > 0) {
        // The last prompt token is always computed again: its logits pick the first new token.
        const std::uint64_t keep = match.matched == prompt.size() ? match.matched - 1 : match.matched;
        const std::uint64_t page_size = kv_io_mapping_->page_size;
        const std::uint64_t page_count = std::min<std::uint64_t>((keep + page_size - 1) / page_size, match.pages.size());
        const std::vector<std::uint32_t> pages(match.pages.begin(),
                                               match.pages.begin() + static_cast<std::ptrdiff_t>(page_count));
        for (std::uint32_t page : pages) table.retain_page(page);
        // The sequence takes these references over as it lists the pages; until then (or when
        // it never does) they are given back here.
        const auto listed = [&] {
          const auto* list = table.sequence_pages(sequence);
          return list == nullptr ? std::size_t{0} : list->size();
        };
        const std::size_t listed_before = listed();
        GiveBack give_pages([&] {
          const std::size_t now = listed();
          const std::size_t taken = std::min(now > listed_before ? now - listed_before : 0, pages.size());
          for (std::size_t i = taken; i < pages.size(); ++i) table.release_page(pages[i]);
        });
        give_match.dismiss();
        prefix_cache_.release_match(prompt, match, table);
        if (keep > 0) {
          auto loaded = [&]() -> Result<void> {
            if (auto ok = kv_bridge::attach_prefix_pages(kv_cache_, sequence, pages, keep); !ok) return ok;
            give_pages.dismiss();
            // The pages' rows go straight into the past tensors the runner is handed.
            std::optional<kv::KvError> failure;
            auto moved = [&]() -> Result<void> {
              if (mirrors_pages(runner)) {
                return kv_bridge::load_pages_into_runner(*session_, *kv_io_mapping_, runner, kv_cache_, sequence,
                                                         &failure);
              }
              auto past = kv_bridge::past_inputs_from_pages(*session_, *kv_io_mapping_, kv_cache_, sequence, &failure);
              if (!past) return std::unexpected(past.error());
              return runner.import_kv(keep, std::move(*past));
            }();
            if (!moved && failure) {
              return std::unexpected(
                  EngineError(fmt::format("Failed to materialize prefix KV: {}", failure->to_string())));
            }
            return moved;
          }();
          if (!loaded) return std::unexpected(loaded.error());
          runner.fed_tokens = keep;
          session.paged_prefix = keep;
          hit = keep;
        }
      }
    }
    runner.token_history.assign(prompt.begin(), prompt.end());
  }

  if (!connector_->active()) return hit;
  // Imported KV sits at positions 0 on: only a session that holds nothing but this prompt can take it.
  const bool fresh = runner.token_history.size() == prompt.size();
  if (!connector_can_use(runner) || !fresh || runner.fed_tokens != 0 || hit != 0) {
    connector_->probe_prefix(prompt, hit);
    return hit;
  }
  const std::uint64_t max_tokens = prompt.empty() ? 0 : prompt.size() - 1;
  auto extension = connector_->extend_prefix(prompt, 0, max_tokens, kv::FetchMode::Peek);
  // At least one prompt token stays to be computed.
  std::uint64_t total = 0;
  for (const auto& chunk : extension.chunks) total += chunk.num_tokens;
  while (!extension.chunks.empty() && total >= prompt.size()) {
    total -= extension.chunks.back().num_tokens;
    extension.chunks.pop_back();
  }
  if (extension.chunks.empty() || total == 0) {
    connector_->probe_prefix(prompt, hit);
    return hit;
  }
  std::vector<kv_bridge::ImportChunk> chunks;
  std::uint64_t offset = 0;
  for (const auto& chunk : extension.chunks) {
    chunks.push_back(kv_bridge::ImportChunk{chunk.payload, offset});
    offset += chunk.num_tokens;
  }
  auto past = kv_bridge::past_inputs_from_payload(*session_, *kv_io_mapping_, chunks, total);
  if (!past) return std::unexpected(past.error());
  // The sequence takes slots for the imported tokens, as a step takes them for the tokens it
  // feeds: a rewind cuts pages and runner to the same length, and the request end writes the
  // runner's rows, imported ones included, into those slots.
  if (auto r = kv_cache_.reserve_tokens(sequence, total); !r) {
    return std::unexpected(make_error("Failed to advance KV sequence {}: {}", sequence, r.error().to_string()));
  }
  if (auto ok = runner.import_kv(total, std::move(*past)); !ok) {
    (void)kv_cache_.truncate_sequence(sequence, 0);
    return std::unexpected(ok.error());
  }
  runner.fed_tokens = total;
  return std::max(hit, total);
}

void Engine::keep_finished_sequence(std::uint64_t sequence, GenerationSession& session, std::uint64_t prompt_len,
                                    const std::atomic<bool>* cancelled) {
  // Keeping the sequence's KV only serves later requests: where it cannot be done, the request
  // still ends with the tokens it produced, and what the pages hold so far is kept.
  decode::DecodeSessionRunner& runner = session.runner;
  if (auto fed = feed_pending_tokens(sequence, session, cancelled); !fed) {
    // A cancelled request keeps what its pages hold and says nothing: its caller is going away.
    if (!check_not_cancelled(cancelled)) return;
    if (decode::is_context_overflow_message(fed.error().message())) {
      log()->debug("the last tokens do not fit in the model's context; keeping the sequence without their KV kept={} "
                   "tokens={}",
                   runner.fed_tokens, runner.token_history.size());
    } else {
      log()->warn("feeding the last tokens to keep their KV failed; keeping the sequence without them error={}",
                  fed.error().chain());
    }
    // A host step that failed after its run may leave the runner's own tensors ahead of its
    // pages (a decode session's cursor is brought back by its next step).
    std::uint64_t held = runner.token_history.size();
    if (auto ok = runner.has_session_kind()
                      ? Result<void>{}
                      : kv_bridge::rewind_sequence(*session_, &*kv_io_mapping_, kv_cache_, sequence, runner, held,
                                                   runner.fed_tokens);
        !ok) {
      log()->warn("bringing the runner back to its kept KV failed; not recording the sequence error={}",
                  ok.error().chain());
      return;
    }
  }
  if (auto ok = export_kv_to_connector(sequence, session, prompt_len); !ok) {
    log()->warn("recording the finished sequence's prefix failed error={}", ok.error().chain());
  }
}

std::expected<void, EngineError> Engine::feed_pending_tokens(std::uint64_t sequence, GenerationSession& session,
                                                             const std::atomic<bool>* cancelled) {
  decode::DecodeSessionRunner& runner = session.runner;
  // Only runners whose KV the engine keeps need the last token's KV; the others are dropped.
  if (!pages_reusable(runner)) return {};
  while (runner.fed_tokens < runner.token_history.size()) {
    if (auto ok = check_not_cancelled(cancelled); !ok) return ok;
    auto logits = runner.step_logits(step_context(sequence, cancelled));
    if (!logits) return std::unexpected(logits.error());
  }
  return {};
}

std::expected<void, EngineError> Engine::export_kv_to_connector(std::uint64_t sequence, GenerationSession& session,
                                                                std::uint64_t prompt_len) {
  decode::DecodeSessionRunner& runner = session.runner;
  const std::uint64_t fed = runner.fed_tokens;

  const bool to_connector = connector_->active() && connector_can_use(runner);
  const bool to_pages = pages_reusable(runner) && fed > 0 && !mirrors_pages(runner);
  // The session's Float32 KV is read where it lies; other types are widened once.
  std::optional<std::vector<kv_bridge::LayerKvF32>> widened;
  std::optional<std::vector<kv_bridge::LayerKvView>> exported;
  if ((to_connector || to_pages) && zero_copy_decode_session(runner) && kv_io_mapping_ &&
      !kv_io_mapping_->layers.empty()) {
    if (auto held = kv_bridge::view_held_kv(*kv_io_mapping_, runner.decode_session()->kv())) {
      exported = std::move(*held);
    } else if (auto tensors = runner.export_kv(); !tensors) {
      log()->debug("runner KV export failed; not storing to connector error={}", tensors.error().message());
    } else if (auto layers = kv_bridge::collect_exported_kv(*kv_io_mapping_, *tensors); !layers) {
      log()->debug("collecting exported runner KV failed; not storing error={}", layers.error().message());
    } else {
      widened = std::move(*layers);
      exported = kv_bridge::views_of(*widened);
    }
  }

  if (exported && to_connector) {
    const auto& mapping = *kv_io_mapping_;
    connector_->store_chunks(runner.token_history, fed, [&](std::uint64_t start, std::uint64_t count) {
      return kv_bridge::gather_chunk_payload(*exported, mapping, start, count);
    });
  }

  if (!pages_reusable(runner) || fed == 0) return {};
  if (!mirrors_pages(runner)) {
    // A runtime decode session keeps its KV inside: its rows go into the sequence's pages now.
    if (!exported) return {};
    if (auto ok = kv_bridge::write_exported_into_pages(*exported, *kv_io_mapping_, kv_cache_, sequence,
                                                        session.paged_prefix, fed);
        !ok) {
      log()->debug("writing exported runner KV into pages failed; not recording the prefix error={}",
                   ok.error().message());
      return {};
    }
  }
  const std::span<const std::uint32_t> tokens = runner.token_history;
  if (fed >= prompt_len && prompt_len >= 1) {
    if (auto ok = record_prefix(sequence, tokens.first(prompt_len)); !ok) return ok;
  }
  // Without the tokens whose KV could not be kept when the last feed failed.
  if (fed > prompt_len) {
    if (auto ok = record_prefix(sequence, tokens.first(fed)); !ok) return ok;
  }
  return {};
}

std::expected<void, EngineError> Engine::record_prefix(std::uint64_t sequence, std::span<const std::uint32_t> tokens) {
  if (prefix_cache_.lookup(tokens).matched == tokens.size()) return {};
  auto pages = kv_bridge::sequence_page_ids(kv_cache_, sequence, tokens.size());
  if (!pages) return std::unexpected(pages.error());
  prefix_cache_.insert_retained(tokens, *pages, kv_cache_.table());
  return {};
}

std::expected<void, EngineError> Engine::close_session(std::uint64_t sequence) {
  scheduler_->finish(sequence);
  auto node = sessions_.extract(sequence);
  if (node.empty()) return std::unexpected(make_error("session {} not found", sequence));
  if (auto ok = kv_cache_.release_sequence(sequence); !ok) {
    return std::unexpected(make_error("Failed to remove KV sequence {}: {}", sequence, ok.error().to_string()));
  }
  if (draft_ && node.mapped().draft_state) {
    if (auto ok = draft_->cache.release_sequence(node.mapped().draft_state->sequence); !ok) {
      return std::unexpected(make_error("Failed to remove draft KV sequence: {}", ok.error().to_string()));
    }
  }
  return {};
}

}  // namespace corvane::engine
