// Cost per token of the logits processor chain and the token pick over one vocabulary-sized
// row (150k entries by default), for the settings a request can take. Each timed step copies a
// fresh row first (untimed), as the generation loop gets a fresh row from every decode step.
//
//   corvane-sampling-bench [--vocab N] [--steps N] [--only TEXT]
//
// Two kinds of rows: "peaked" (a few dozen likely tokens above a broad low tail, the shape of
// a trained model's logits) and "flat" (every token about as likely: top-p must walk most of
// the row, the worst case).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/generate_options.h"
#include "engine/logits/chain.h"
#include "engine/sampling.h"

namespace {

using namespace corvane::engine;
using Clock = std::chrono::steady_clock;

// A fixed seed gives every setting the same rows. Flat rows are N(0, 1). Peaked rows use N(0, 2.5)
// and then overwrite 40 random positions, fewer distinct ones if they collide, with values from 12
// to 24.
std::vector<std::vector<float>> make_rows(std::size_t vocab, bool peaked, std::size_t count) {
  std::mt19937 gen(1234);
  std::vector<std::vector<float>> rows;
  for (std::size_t r = 0; r < count; ++r) {
    std::normal_distribution<float> tail(0.0f, peaked ? 2.5f : 1.0f);
    std::vector<float> row(vocab);
    for (auto& x : row) x = tail(gen);
    if (peaked) {
      std::uniform_real_distribution<float> head(12.0f, 24.0f);
      for (int i = 0; i < 40; ++i) row[gen() % vocab] = head(gen);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A case label plus a function that applies the case's settings to a default-constructed
// GenerateOptions.
struct Setting {
  const char* name;
  std::function<void(GenerateOptions&)> set;
};

void run(const char* row_kind, const std::vector<std::vector<float>>& rows, const Setting& setting,
         std::size_t steps) {
  GenerateOptions options;
  setting.set(options);
  // A chain the options reject ends the program with exit status 1.
  auto chain = LogitsProcessorChain::from_options(options, nullptr);
  if (!chain) {
    std::fprintf(stderr, "%s\n", chain.error().message().c_str());
    std::exit(1);
  }
  GenerationState state(0, 7, options.logprobs.has_value());
  ProcessorContext context;
  // The histories are filled only when the chain is not empty, so penalties have 512 history ids
  // and 128 generated ids to act on. Seed 5 keeps these ids the same across settings.
  if (!chain->empty()) {
    std::mt19937 gen(5);
    for (int i = 0; i < 512; ++i) context.history.push_back(gen() % rows[0].size());
    for (int i = 0; i < 128; ++i) context.generated.push_back(gen() % rows[0].size());
  }
  std::vector<double> micros;
  std::vector<float> row(rows[0].size());
  std::uint64_t checksum = 0;
  for (std::size_t step = 0; step < steps; ++step) {
    // The copy sits outside the timed span, and step % rows.size() cycles through the rows.
    std::copy(rows[step % rows.size()].begin(), rows[step % rows.size()].end(), row.begin());
    const auto start = Clock::now();
    const auto token = sampling::sample_token(row, context, options, *chain, state);
    // When logprobs are requested, their computation is timed along with the pick.
    if (options.logprobs) state.logprobs->push_back(sampling::token_logprobs(row, token, *options.logprobs, *chain));
    const auto stop = Clock::now();
    // The picks are summed and printed, so the timed work has an observable result.
    checksum += token;
    micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }
  // Sorting lets the median and p90 be read by index: with 400 steps, these are indices 200 and
  // 360.
  std::sort(micros.begin(), micros.end());
  double mean = 0;
  for (double m : micros) mean += m;
  mean /= static_cast<double>(micros.size());
  fmt::print("{:<7} {:<46} {:>9.1f} {:>9.1f} {:>9.1f}   (tokens {})\n", row_kind, setting.name,
             micros[micros.size() / 2], mean, micros[micros.size() * 9 / 10], checksum);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t vocab = 150000;
  std::size_t steps = 400;
  constexpr const char* kUsage =
      "usage: corvane-sampling-bench [--vocab N] [--steps N] [--only TEXT]\n"
      "Runs the logits processors and sampling over one logits row per step and prints\n"
      "microseconds per token for several settings (with --only, the case whose row kind and\n"
      "setting are TEXT, e.g. \"flat temperature 0.8\", or else every case whose name\n"
      "contains TEXT).\n";
  std::string only;
  // Options come in name-value pairs, so i advances by two, including after --only's continue.
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // target selects which number the value sets; --only stores a string instead.
    std::size_t* target = arg == "--vocab" ? &vocab : arg == "--steps" ? &steps : nullptr;
    const bool known = target != nullptr || arg == "--only";
    if (!known || i + 1 >= argc) {
      std::fprintf(stderr, "%s %s\n%s", known ? "missing value for" : "unknown option",
                   arg.c_str(), kUsage);
      return 2;
    }
    if (arg == "--only") {
      only = argv[i + 1];
      continue;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(argv[i + 1], &end, 10);
    // Rejects an empty value, trailing characters such as 12x, zero, and anything above 100000000.
    if (*argv[i + 1] == '\0' || *end != '\0' || value == 0 || value > 100000000ULL) {
      std::fprintf(stderr, "%s must be a whole number from 1 to 100000000\n", arg.c_str());
      return 2;
    }
    *target = static_cast<std::size_t>(value);
  }
  const Setting settings[] = {
      {"greedy (empty chain)", [](auto& o) { o.temperature = 0.0f; }},
      {"temperature 0.8", [](auto& o) { o.temperature = 0.8f; }},
      {"temperature 0.8, top-p 0.9 (top-k 0)",
       [](auto& o) {
         o.temperature = 0.8f;
         o.top_p = 0.9f;
       }},
      {"temperature 0.8, top-k 50, top-p 0.9, min-p 0.05",
       [](auto& o) {
         o.temperature = 0.8f;
         o.top_k = 50;
         o.top_p = 0.9f;
         o.min_p = 0.05f;
       }},
      {"penalties, temperature 0.8, top-p 0.9",
       [](auto& o) {
         o.repetition_penalty = 1.1f;
         o.frequency_penalty = 0.2f;
         o.presence_penalty = 0.2f;
         o.temperature = 0.8f;
         o.top_p = 0.9f;
       }},
      {"temperature 0.8, top-p 0.9, logprobs 5",
       [](auto& o) {
         o.temperature = 0.8f;
         o.top_p = 0.9f;
         o.logprobs = 5;
       }},
  };
  fmt::print("vocabulary {}, {} steps; microseconds per token\n", vocab, steps);
  fmt::print("{:<7} {:<46} {:>9} {:>9} {:>9}\n", "row", "setting", "median", "mean", "p90");
  // exact is true when --only names a whole case such as flat temperature 0.8. Otherwise --only
  // selects every case whose name contains it, and an empty --only selects every case.
  bool exact = false;
  for (const char* kind : {"peaked", "flat"})
    for (const auto& setting : settings) exact = exact || fmt::format("{} {}", kind, setting.name) == only;
  for (bool peaked : {true, false}) {
    const char* kind = peaked ? "peaked" : "flat";
    std::vector<const Setting*> chosen;
    for (const auto& setting : settings) {
      const auto name = fmt::format("{} {}", kind, setting.name);
      if (exact ? name == only : name.find(only) != std::string::npos) chosen.push_back(&setting);
    }
    if (chosen.empty()) continue;
    // Rows are built only for a kind with at least one chosen case, and run cycles through these 8
    // rows.
    const auto rows = make_rows(vocab, peaked, 8);
    for (const auto* setting : chosen) run(kind, rows, *setting, steps);
  }
  return 0;
}
