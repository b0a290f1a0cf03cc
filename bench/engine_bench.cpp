// Greedy generation through the whole engine (Engine::generate: admission, prefix lookup,
// generation loop, stream callback, and at the end the last token's KV computed and the
// sequence's KV written into pages and recorded for later prompts) against a minimal
// hand-written ONNX Runtime loop on the engine's own session: same model, same prompt, same
// thread count, and both must choose the same tokens.
//
// Each repeat takes a new prompt (its first id differs from every earlier one, so the engine
// finds nothing cached). The engine generates from it with the hand loop in lockstep (one hand
// step in the engine's stream callback after each engine token, timed apart, so that machine
// load falls on both alike); then the engine runs the same prompt again alone, a prefix hit
// whose KV, all but the last prompt token's, comes from pages. The first repeat only warms
// caches and allocators. Reported are medians over the repeats:
//   generation tokens/s  generated tokens over the whole call, prompt and request end included
//   decode tokens/s      the tokens after the first over the time from the first token to the
//                        end of the call (the engine's includes its request end)
//   time to first token  from the call to the first token (the engine's stream callback; the
//                        hand loop's prefill)
// Then a request in a long session (the prompt and 8 tokens of an earlier request) after one
// cancelled before its first step, as a chat front end's "stop" does, against the same request
// in a session that never failed. Last, the time of a host-stepped rewind of 1, 4 and 16 tokens
// at contexts of 128, 512 and 1024 tokens (those the model's context allows).
// CORVANE_PROFILE=1 adds the engine's timing spans, summed over every run.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli.h"
#include "engine/decode/runner.h"
#include "engine/engine.h"
#include "engine/kv_bridge/kv_transfer.h"
#include "ort/env.h"
#include "hand_loop.h"

namespace {

using namespace corvane;
using namespace corvane::bench;
namespace fs = std::filesystem;

struct Options : RunFlags {
  Options() : RunFlags{fs::path(CORVANE_FIXTURES_DIR) / "large_standard", 512, 256, 5, 1} {}
};

constexpr const char* kUsage =
    "usage: corvane-engine-bench [--model DIR] [--prompt N] [--steps N] [--repeats N] [--threads N]\n"
    "Greedy generation through corvane's engine against a hand-written ONNX Runtime loop on the\n"
    "engine's own session (CPU, both with --threads): tokens per second of each and their ratio,\n"
    "and time to first token, the engine's cold and on a repeated prompt (prefix hit). DIR is a\n"
    "model package (decoder.onnx and tokenizer.json) whose graph takes input_ids, attention_mask,\n"
    "position_ids and past_key_values.N.key/value; the default is the build's\n"
    "fixtures/large_standard, made by `ninja -C build corvane_fixtures_large`. Each run generates\n"
    "--steps tokens after a prompt of --prompt ids; both together must fit the model's context.\n"
    "Defaults: prompt 512, steps 256, repeats 5, threads 1. CORVANE_PROFILE=1 also prints the\n"
    "engine's timing spans.\n";

// One timed generation.
struct Run {
  std::vector<std::int64_t> tokens;
  Clock::duration first{};  // from the call to the first token
  Clock::duration last{};   // from the call to the last token
  Clock::duration total{};  // the whole call
  std::uint64_t prefix_hit = 0;

  double generation_rate() const { return static_cast<double>(tokens.size()) / seconds(total); }
  double decode_rate() const { return static_cast<double>(tokens.size() - 1) / seconds(total - first); }
};

struct Runs {
  Run engine;
  std::optional<Run> hand;
};

// The engine's generation; with a hand model, the hand loop advances in lockstep: the engine's
// stream callback takes the hand prefill after the engine's first token and one hand step after
// each later one, and the time spent there is taken out of the engine's times.
Runs engine_run(engine::Engine& e, const RawModel* hand_model, const std::vector<std::int64_t>& prompt,
                std::size_t steps) {
  engine::GenerateRequest request{std::vector<std::uint32_t>(prompt.begin(), prompt.end()), {}};
  request.options.temperature = 0.0f;
  request.options.max_new_tokens = steps;
  request.options.stop_at_eos = false;
  Runs runs;
  std::optional<Clock::duration> first, last;
  std::optional<RawLoop> loop;
  Run hand;
  Clock::duration in_hand{};
  Clock::time_point start;
  const engine::StreamCallback on_token = [&](engine::TokenEvent) -> std::expected<void, engine::EngineError> {
    const auto now = Clock::now();
    last = now - start - in_hand;
    if (!first) first = last;
    if (hand_model == nullptr) return {};
    if (!loop) {
      loop.emplace(*hand_model, prompt, prompt.size() + steps, false);
      hand.first = Clock::now() - now;
    } else {
      loop->step();
    }
    hand.tokens.push_back(loop->next());
    in_hand += Clock::now() - now;
    return {};
  };
  start = Clock::now();
  auto out = e.generate(std::move(request), &on_token);
  const auto end = Clock::now();
  if (!out) throw std::runtime_error("engine generate: " + out.error().chain());
  if (out->token_ids.size() != steps || !first) {
    throw std::runtime_error(fmt::format("the engine generated {} tokens instead of {} (finish reason {})",
                                         out->token_ids.size(), steps, out->finish_reason.to_string()));
  }
  runs.engine.tokens.assign(out->token_ids.begin(), out->token_ids.end());
  runs.engine.first = *first;
  runs.engine.last = *last;
  runs.engine.total = end - start - in_hand;
  runs.engine.prefix_hit = out->prefix_cache_hit_len;
  if (hand_model != nullptr) {
    hand.total = hand.last = in_hand;
    runs.hand = std::move(hand);
  }
  return runs;
}

// The request after a cancelled one in a long session, and the same request in a session that
// never failed: 4 new prompt tokens and 4 generated. Medians over the repeats.
void print_after_cancel(engine::Engine& e, const Options& o, std::size_t vocab) {
  constexpr std::uint64_t kEarlierSteps = 8;
  const auto request = [](std::vector<std::int64_t> ids, std::uint64_t steps) {
    engine::GenerateRequest r{std::vector<std::uint32_t>(ids.begin(), ids.end()), {}};
    r.options.temperature = 0.0f;
    r.options.max_new_tokens = steps;
    r.options.stop_at_eos = false;
    return r;
  };
  std::vector<double> never_failed, after_cancel;
  bool same = true;
  for (std::size_t r = 0; r <= o.repeats; ++r) {
    const auto earlier = request(prompt_ids(o.prompt, 1000 + r, vocab), kEarlierSteps);
    const auto next = request(prompt_ids(4, 2000 + r, vocab), 4);
    std::vector<std::uint32_t> tokens[2];  // never failed, after a cancelled request
    double times[2] = {};
    for (const int cancel : {0, 1}) {
      const auto session = e.open_session();
      if (!session) throw std::runtime_error("open session: " + session.error().chain());
      if (auto out = e.generate_in_session(*session, earlier, 1, nullptr); !out) {
        throw std::runtime_error("earlier request: " + out.error().chain());
      }
      if (cancel != 0) {
        const std::atomic<bool> cancelled{true};
        auto cancelled_request = request(prompt_ids(4, 3000 + r, vocab), 4);
        cancelled_request.options.cancelled = &cancelled;
        if (e.generate_in_session(*session, cancelled_request, 1, nullptr)) {
          throw std::runtime_error("a cancelled request ran to its end");
        }
      }
      const auto start = Clock::now();
      auto out = e.generate_in_session(*session, next, 1, nullptr);
      times[cancel] = seconds(Clock::now() - start) * 1e3;
      if (!out) throw std::runtime_error("next request: " + out.error().chain());
      tokens[cancel] = out->token_ids;
      if (auto closed = e.close_session(*session); !closed) throw std::runtime_error(closed.error().chain());
    }
    same = same && tokens[0] == tokens[1];
    if (r == 0) continue;
    never_failed.push_back(times[0]);
    after_cancel.push_back(times[1]);
  }
  std::printf("\nrequest in a session of %zu tokens (4 new, 4 generated): %.2f ms after a cancelled request,\n"
              "  %.2f ms in a session that never failed (ratio %.2f; goal <= 1.5); tokens %s\n",
              o.prompt + kEarlierSteps, median(after_cancel), median(never_failed),
              median(after_cancel) / median(never_failed), same ? "equal" : "DIFFER");
  if (!same) throw std::runtime_error("the request after a cancelled one gave other tokens");
}

// A host-stepped rewind of r tokens at context c, as speculative rounds take with every head
// proposer (those force host steps): the runner steps the graph on the host and mirrors its KV
// into f32 pages; the rewind drops the last r tokens. Only the rewind is timed; the step after it
// feeds the r tokens again and restores context c for the next repeat. Median over the repeats.
void print_rewinds(const Options& o, const ort::RuntimeConfig& config, std::size_t vocab,
                   std::optional<std::uint64_t> max_len) {
  using engine::decode::DecodeRunnerMode;
  using engine::decode::DecodeSessionRunner;
  auto env = ort::OrtEnvironment::create("corvane-engine-bench");
  if (!env) throw std::runtime_error("cannot create the runtime environment");
  auto opened = ort::Session::create(*env, o.model / "decoder.onnx", cpu_plan(config, o.threads), config);
  if (!opened) throw std::runtime_error("cannot open the decoder graph");
  const std::shared_ptr<const ort::Session> session = std::move(*opened);
  constexpr std::uint64_t kPageSize = 16;
  const auto check = [](const auto& r, const char* what) {
    if (!r) throw std::runtime_error(fmt::format("rewind figure: {} failed", what));
  };
  const auto must = [&](auto r, const char* what) {
    check(r, what);
    return std::move(*r);
  };
  auto mapping = must(engine::kv_bridge::map_present_to_past(*session, kPageSize, kv::KvStorageDtype::F32), "mapping");
  if (!mapping) {
    std::printf("host-stepped rewind: the graph has no past KV to page\n");
    return;
  }
  std::printf("\nhost-stepped rewind of r tokens at context c (the rewind alone, median of %zu; ms):\n",
              o.repeats);
  std::printf("  %8s %10s %10s %10s\n", "c", "r = 1", "r = 4", "r = 16");
  for (std::uint64_t c : {128u, 512u, 1024u}) {
    if (max_len && c > *max_len) break;
    const auto prompt = prompt_ids(c, 99, vocab);
    const std::uint64_t pages = c / kPageSize + 2;
    auto cache = kv::PagedKvCache::with_tensor_storage(kPageSize, kv::KvStorageDtype::F32, mapping->layer_configs(),
                                                       pages);
    const std::uint64_t seq = cache.create_sequence();
    auto runner = must(DecodeSessionRunner::for_mode(session, DecodeRunnerMode::no_kv(), std::nullopt, std::nullopt,
                                                     std::numeric_limits<std::uint64_t>::max()),
                       "runner");
    const engine::decode::StepContext ctx{*session, &*mapping, cache, seq};
    runner.token_history.assign(prompt.begin(), prompt.end());
    must(runner.step_logits(ctx), "prefill");
    std::uint64_t kv_length = c;
    std::printf("  %8llu", static_cast<unsigned long long>(c));
    for (std::uint64_t r : {1u, 4u, 16u}) {
      std::vector<double> times;
      for (std::size_t i = 0; i < o.repeats; ++i) {
        const auto start = Clock::now();
        check(engine::kv_bridge::rewind_sequence(*session, &*mapping, cache, seq, runner, kv_length, c - r), "rewind");
        times.push_back(seconds(Clock::now() - start) * 1e3);
        runner.fed_tokens = c - r;
        must(runner.step_logits(ctx), "step after the rewind");
        kv_length = c;
      }
      std::printf(" %10.4f", median(times));
    }
    std::printf("\n");
  }
}

int run(const Options& o) {
  // A decode rate needs a token after the first.
  if (o.steps < 2) throw UsageError("--steps needs at least 2");
  require_model_files(o.model, {"decoder.onnx", "tokenizer.json"}, o.model == Options{}.model);
  const auto config = ort::RuntimeConfig::from_env([](const char*) { return std::optional<std::string>(); });
  auto loaded = engine::Engine::load(o.model.string(), engine::EngineConfig{}, cpu_plan(config, o.threads));
  if (!loaded) {
    throw UsageError(fmt::format("cannot load the model package {}: {}", o.model.string(), loaded.error().chain()));
  }
  engine::Engine& e = **loaded;
  const auto& model = e.metadata().model;
  if (model && model->max_sequence_length && o.prompt + o.steps > *model->max_sequence_length) {
    throw UsageError(fmt::format("prompt {} + steps {} exceed the model's context of {} tokens", o.prompt, o.steps,
                                 *model->max_sequence_length));
  }
  RawModel raw(e.session());

  std::vector<double> engine_gen, hand_gen, gen_ratio, engine_dec, hand_dec, dec_ratio;
  std::vector<double> ttft_cold, ttft_hit, ttft_hand, request_end, hit_ratio, end_steps;
  std::uint64_t min_hit = o.prompt, max_hit = 0;
  bool same_as_hand = true, hit_same = true;
  for (std::size_t r = 0; r <= o.repeats; ++r) {
    const auto prompt = prompt_ids(o.prompt, r + 1, raw.vocab);
    const Runs paired = engine_run(e, &raw, prompt, o.steps);
    const Run& cold = paired.engine;
    const Run& hand = *paired.hand;
    const Run hit = engine_run(e, nullptr, prompt, o.steps).engine;
    if (cold.prefix_hit != 0) {
      throw std::runtime_error(fmt::format("a new prompt reported a prefix hit of {}", cold.prefix_hit));
    }
    same_as_hand = same_as_hand && cold.tokens == hand.tokens;
    hit_same = hit_same && hit.tokens == cold.tokens;
    min_hit = std::min(min_hit, hit.prefix_hit);
    max_hit = std::max(max_hit, hit.prefix_hit);
    if (r == 0) continue;
    engine_gen.push_back(cold.generation_rate());
    hand_gen.push_back(hand.generation_rate());
    gen_ratio.push_back(engine_gen.back() / hand_gen.back());
    engine_dec.push_back(cold.decode_rate());
    hand_dec.push_back(hand.decode_rate());
    dec_ratio.push_back(engine_dec.back() / hand_dec.back());
    ttft_cold.push_back(seconds(cold.first) * 1e3);
    ttft_hit.push_back(seconds(hit.first) * 1e3);
    ttft_hand.push_back(seconds(hand.first) * 1e3);
    request_end.push_back(seconds(cold.total - cold.last) * 1e3);
    hit_ratio.push_back(seconds(hit.first) / seconds(cold.first));
    // One decode step: the mean time between the engine's tokens after the first.
    const double step = seconds(cold.last - cold.first) / static_cast<double>(cold.tokens.size() - 1);
    end_steps.push_back(seconds(cold.total - cold.last) / step);
  }

  std::printf("model %s, prompt %zu, steps %zu, repeats %zu, threads %d (both loops)\n", o.model.c_str(), o.prompt,
              o.steps, o.repeats, o.threads);
  std::printf("tokens: engine %s the hand loop's; the repeated prompt %s\n",
              same_as_hand ? "equal to" : "DIFFER from", hit_same ? "gives the same tokens" : "gives DIFFERENT tokens");
  std::printf("prefix hit on the repeated prompt: %llu", static_cast<unsigned long long>(min_hit));
  if (max_hit != min_hit) std::printf(" to %llu", static_cast<unsigned long long>(max_hit));
  std::printf(" of %zu prompt tokens\n\n", o.prompt);
  std::printf("                      generation tok/s   decode tok/s   time to first token\n");
  std::printf("engine (cold)         %16.2f %14.2f %17.2f ms\n", median(engine_gen), median(engine_dec),
              median(ttft_cold));
  std::printf("engine (prefix hit)   %16s %14s %17.2f ms\n", "", "", median(ttft_hit));
  std::printf("hand-written loop     %16.2f %14.2f %17.2f ms\n", median(hand_gen), median(hand_dec),
              median(ttft_hand));
  std::printf("ratio engine / hand   %16.3f %14.3f   (medians over repeats; goal >= 0.9)\n", median(gen_ratio),
              median(dec_ratio));
  std::printf("time to first token, prefix hit / cold: %.3f   (median of per-repeat ratios; goal <= 0.1)\n",
              median(hit_ratio));
  std::printf("engine request end (the last token's KV computed, %zu positions written into pages): %.2f ms,\n"
              "  %.2f decode steps   (median of per-repeat ratios to the repeat's mean step; goal <= 2)\n",
              o.prompt + o.steps, median(request_end), median(end_steps));
  print_after_cancel(e, o, raw.vocab);
  print_rewinds(o, config, raw.vocab, model ? model->max_sequence_length : std::nullopt);
  print_profile();
  if (!same_as_hand || !hit_same) {
    std::fprintf(stderr, "corvane-engine-bench: the loops chose different tokens\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const FlagReader on_flag = [&](const std::string& flag, const std::function<std::string()>& value) {
    return read_run_flag(o, flag, value);
  };
  return cli_main("corvane-engine-bench", kUsage, argc, argv, on_flag, [&] { return run(o); });
}
