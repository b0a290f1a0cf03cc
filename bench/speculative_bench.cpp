// Greedy generation through the engine, plain and with prompt-lookup speculation, on
// input-grounded prompts: each prompt is B + G + B, where B is a synthetic base and G the
// model's own greedy continuation of B, so that the continuation of the whole prompt copies long
// spans of it (exactly so for a model whose next token follows from the recent tokens; the
// default package, fixtures/large_echo, is one). Both must choose the same tokens.
//
// Each repeat takes a new base (its first id differs from every earlier one). Plain and
// speculative runs use engines of their own, so that neither finds the other's prompt in its
// prefix cache; a third engine computes G. The first repeat only warms caches and allocators.
// Reported are medians over the repeats of generated tokens per second over the whole call and
// of time to first token (from the call to the first streamed token), for each road and as
// per-repeat ratios, and, over all timed repeats, the share of proposed tokens the target
// accepted and the tokens committed per round (per target run). The same is then measured on a
// model whose continuation does not copy (--contrast, default fixtures/large_standard), where
// speculation should cost little. CORVANE_PROFILE=1 adds the engine's timing spans.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli.h"
#include "engine/engine.h"
#include "hand_loop.h"

namespace {

using namespace corvane;
using namespace corvane::bench;
namespace fs = std::filesystem;
namespace sp = engine::speculative;
using Tokens = std::vector<std::uint32_t>;

struct Options : RunFlags {
  Options() : RunFlags{fs::path(CORVANE_FIXTURES_DIR) / "large_echo", 512, 256, 5, 1} {}
  std::size_t ngram = 2;
  std::size_t k = 8;
  fs::path contrast = fs::path(CORVANE_FIXTURES_DIR) / "large_standard";
};

constexpr const char* kUsage =
    "usage: corvane-speculative-bench [--model DIR] [--prompt N] [--steps N] [--repeats N] [--threads N]\n"
    "                                 [--ngram N] [--k N] [--contrast DIR]\n"
    "Greedy generation through corvane's engine, plain and with prompt-lookup speculation (--ngram,\n"
    "at most --k proposed tokens per round), on prompts B + G + B whose continuation copies G: B is\n"
    "a synthetic base of (--prompt - --steps) / 2 ids and G the model's greedy continuation of B\n"
    "(--steps tokens), and each run generates --steps tokens. Prints tokens per second of both, their\n"
    "ratio, whether they chose the same tokens, the share of proposed tokens accepted and the tokens\n"
    "committed per round. DIR is a model package (decoder.onnx and tokenizer.json); the default is\n"
    "the build's fixtures/large_echo, made by `ninja -C build corvane_fixtures_large`, a model whose\n"
    "continuation copies. The same is then measured on --contrast DIR, a model whose continuation\n"
    "does not copy (default fixtures/large_standard; \"none\" skips it). Also prints the time to\n"
    "first token of both. Defaults: prompt 512, steps 256, repeats 5, threads 1, ngram 2, k 8.\n"
    "CORVANE_PROFILE=1 also prints the engine's timing spans.\n";

struct Timed {
  Tokens tokens;
  double rate = 0.0;  // generated tokens per second over the whole call
  double first = 0.0;  // seconds from the call to the first streamed token
};

Timed timed_run(engine::Engine& e, const Tokens& prompt, std::size_t steps, sp::SpeculativeMethod method) {
  engine::GenerateRequest request{prompt, {}};
  request.options.temperature = 0.0f;
  request.options.max_new_tokens = steps;
  request.options.stop_at_eos = false;
  request.options.speculative = std::move(method);
  std::optional<Clock::time_point> first;
  const engine::StreamCallback on_token = [&](engine::TokenEvent) -> std::expected<void, engine::EngineError> {
    if (!first) first = Clock::now();
    return {};
  };
  const auto start = Clock::now();
  auto out = e.generate(std::move(request), &on_token);
  const auto elapsed = Clock::now() - start;
  if (!out) throw std::runtime_error("engine generate: " + out.error().chain());
  if (out->token_ids.size() != steps) {
    throw std::runtime_error(fmt::format("the engine generated {} tokens instead of {} (finish reason {})",
                                         out->token_ids.size(), steps, out->finish_reason.to_string()));
  }
  return {std::move(out->token_ids), static_cast<double>(steps) / seconds(elapsed),
          first ? seconds(*first - start) : seconds(elapsed)};
}

std::unique_ptr<engine::Engine> load(const fs::path& dir, const Options& o, const ort::RuntimeConfig& config) {
  auto loaded = engine::Engine::load(dir.string(), engine::EngineConfig{}, cpu_plan(config, o.threads));
  if (!loaded) {
    throw UsageError(fmt::format("cannot load the model package {}: {}", dir.string(), loaded.error().chain()));
  }
  return std::move(*loaded);
}

// Plain against prompt lookup on one model package; false when they chose different tokens.
bool compare(const fs::path& dir, const Options& o, const ort::RuntimeConfig& config) {
  auto reference = load(dir, o, config);
  auto plain = load(dir, o, config);
  auto speculative = load(dir, o, config);
  const auto& model = reference->metadata().model;
  if (model && model->max_sequence_length && o.prompt + o.steps > *model->max_sequence_length) {
    throw UsageError(fmt::format("prompt {} + steps {} exceed the model's context of {} tokens", o.prompt, o.steps,
                                 *model->max_sequence_length));
  }
  std::uint64_t proposed = 0, accepted = 0, rounds = 0, emitted = 0;
  bool counting = false;
  speculative->set_speculative_round_observer([&](const sp::RoundReport& r) {
    if (!counting) return;
    proposed += r.proposal.size();
    accepted += r.accepted;
    emitted += r.emitted;
    ++rounds;
  });

  const std::size_t base_len = (o.prompt - o.steps) / 2;
  const sp::SpeculativeMethod lookup = sp::PromptLookup{o.ngram, o.k};
  std::vector<double> plain_rates, lookup_rates, ratios, plain_first, lookup_first, first_ratios;
  bool same = true;
  std::size_t prompt_len = 0;
  for (std::size_t r = 0; r <= o.repeats; ++r) {
    const auto ids = prompt_ids(base_len, r + 1, logits_vocab(reference->session()));
    const Tokens base(ids.begin(), ids.end());
    const Tokens copied = timed_run(*reference, base, o.steps, sp::Disabled{}).tokens;
    Tokens prompt = base;
    prompt.insert(prompt.end(), copied.begin(), copied.end());
    prompt.insert(prompt.end(), base.begin(), base.end());
    prompt_len = prompt.size();

    counting = r > 0;
    // Alternate which goes first, so that machine load falls on both alike.
    Timed a, b;
    if (r % 2 == 0) {
      a = timed_run(*plain, prompt, o.steps, sp::Disabled{});
      b = timed_run(*speculative, prompt, o.steps, lookup);
    } else {
      b = timed_run(*speculative, prompt, o.steps, lookup);
      a = timed_run(*plain, prompt, o.steps, sp::Disabled{});
    }
    same = same && a.tokens == b.tokens;
    if (r == 0) continue;
    plain_rates.push_back(a.rate);
    lookup_rates.push_back(b.rate);
    ratios.push_back(b.rate / a.rate);
    plain_first.push_back(a.first * 1e3);
    lookup_first.push_back(b.first * 1e3);
    first_ratios.push_back(b.first / a.first);
  }

  std::printf("model %s, prompt %zu (B %zu + G %zu + B), steps %zu, repeats %zu, threads %d, ngram %zu, k %zu\n",
              dir.c_str(), prompt_len, base_len, o.steps, o.steps, o.repeats, o.threads, o.ngram, o.k);
  std::printf("tokens: prompt lookup %s the plain loop's\n\n", same ? "equal to" : "DIFFER from");
  std::printf("                     generation tok/s   time to first token\n");
  std::printf("plain loop           %16.2f %18.2f ms\n", median(plain_rates), median(plain_first));
  std::printf("prompt lookup        %16.2f %18.2f ms\n", median(lookup_rates), median(lookup_first));
  std::printf("ratio lookup / plain %16.3f %18.3f      (medians of per-repeat ratios; goals >= 1.5 on a\n"
              "                                                   copying continuation, <= 1.1)\n",
              median(ratios), median(first_ratios));
  const double rate = proposed == 0 ? 0.0 : static_cast<double>(accepted) / static_cast<double>(proposed);
  const double per_round = rounds == 0 ? 0.0 : static_cast<double>(emitted) / static_cast<double>(rounds);
  std::printf("acceptance: %llu of %llu proposed tokens (%.1f %%); %.2f tokens committed per round (%llu rounds)\n",
              static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(proposed), rate * 100.0,
              per_round, static_cast<unsigned long long>(rounds));
  return same;
}

int run(const Options& o) {
  if (o.prompt < o.steps + 2) throw UsageError("--prompt must exceed --steps by at least 2 (the base B twice)");
  require_model_files(o.model, {"decoder.onnx", "tokenizer.json"}, o.model == Options{}.model);
  const bool contrast = o.contrast != "none";
  if (contrast) require_model_files(o.contrast, {"decoder.onnx", "tokenizer.json"}, o.contrast == Options{}.contrast);
  const auto config = ort::RuntimeConfig::from_env([](const char*) { return std::optional<std::string>(); });
  bool same = compare(o.model, o, config);
  if (contrast) {
    std::printf("\n");
    same = compare(o.contrast, o, config) && same;
  }
  print_profile();
  if (!same) {
    std::fprintf(stderr, "corvane-speculative-bench: speculative and plain decoding chose different tokens\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const FlagReader on_flag = [&](const std::string& flag, const std::function<std::string()>& value) {
    if (flag == "--ngram") {
      o.ngram = positive(flag, value());
      return true;
    }
    if (flag == "--k") {
      o.k = positive(flag, value());
      return true;
    }
    if (flag == "--contrast") {
      o.contrast = value();
      return true;
    }
    return read_run_flag(o, flag, value);
  };
  return cli_main("corvane-speculative-bench", kUsage, argc, argv, on_flag, [&] { return run(o); });
}
