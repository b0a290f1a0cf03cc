// Per-token cost of constrained decoding over a real 151k vocabulary (Qwen3's tokenizer): the
// constraint processor's mask on one vocabulary-sized row, for JSON mode, for regular
// expressions and for the JSON grammar written in Lark, along generations whose tokens are
// picked from the allowed ones.
//
//   corvane-grammar-bench [--tokens N] [--tokenizer PATH]
//
// Each step takes a fresh row (untimed copy) and times `ConstraintProcessor::apply` on it: the
// catch-up with the committed token, the mask (computed or taken from the per-state cache)
// and the masking of the row. Picks favour structural tokens so the generations move through
// many scanner states rather than staying inside one string.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/constraint/constraint.h"
#include "tokenizer/tokenizer.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  std::vector<double> samples;
  void print(const char* what) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    const auto at = [&](double q) {
      return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    fmt::print("{:<28} tokens {:>6}  mean {:>8.1f} us  p50 {:>8.1f} us  p99 {:>8.1f} us  max {:>9.1f} us\n",
               what, samples.size(), sum / samples.size(), at(0.5), at(0.99), samples.back());
  }
};

void run(const char* what, const tokenizer::Tokenizer& tok, const engine::ConstraintSpec& spec,
         std::uint32_t eos, std::size_t tokens, const std::vector<float>& bias) {
  engine::GenerateOptions options;
  options.constraint = spec;
  options.eos_token_id = eos;
  double build_ms = 0;
  const auto build = [&] {
    const auto build_start = Clock::now();
    auto made = engine::make_constraint_processor(options, tok);
    if (!made) {
      fmt::print(stderr, "{}: {}\n", what, made.error().message());
      std::exit(1);
    }
    build_ms = micros(Clock::now() - build_start) / 1000;
    return std::move(*made);
  };
  // One processor per generation, as each request builds its own.
  auto processor_owner = build();
  fmt::print("{:<28} processor built in {:.0f} ms\n", what, build_ms);

  std::mt19937 gen(42);
  std::uniform_real_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> fresh(tok.vocab_size()), row;
  Stats stats;
  engine::ProcessorContext context;
  int documents = 0;
  while (stats.samples.size() < tokens) {
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = noise(gen) + bias[i];
    row = fresh;
    const auto start = Clock::now();
    processor_owner->apply(row, context);
    stats.samples.push_back(micros(Clock::now() - start));
    if (processor_owner->failure()) {
      fmt::print(stderr, "{}: {}\n", what, processor_owner->failure()->message());
      std::exit(1);
    }
    const auto pick = static_cast<std::uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
    if (pick == eos || context.generated.size() > 400) {
      context = {};
      processor_owner = build();
      ++documents;
      continue;
    }
    context.generated.push_back(pick);
    auto piece = tok.decode(std::span<const std::uint32_t>(&pick, 1), true);
    context.text += piece ? *piece : std::string();
  }
  stats.print(what);
  fmt::print("{:<28} generations ended {}\n", what, documents);
}

// Lark's own JSON example grammar.
constexpr const char* kLarkJson = R"G(
?start: value
?value: object | array | string | SIGNED_NUMBER | "true" | "false" | "null"
array  : "[" [value ("," value)*] "]"
object : "{" [pair ("," pair)*] "}"
pair   : string ":" value
string : ESCAPED_STRING
%import common.ESCAPED_STRING
%import common.SIGNED_NUMBER
%import common.WS
%ignore WS
)G";

}  // namespace

int main(int argc, char** argv) {
  std::size_t tokens = 2000;
  std::string path = std::string(CORVANE_DEPS_DIR) + "/tokenizers/qwen3/tokenizer.json";
  constexpr const char* kUsage =
      "usage: corvane-grammar-bench [--tokens N] [--tokenizer FILE]\n"
      "Generates under JSON mode, two regular expressions and a Lark JSON grammar (default\n"
      "vocabulary: the qwen3 tokenizer.json of the test dependencies) and prints the per-token\n"
      "mask time (mean, p50, p99, max).\n";
  for (int i = 1; i < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if ((arg != "--tokens" && arg != "--tokenizer") || i + 1 >= argc) {
      fmt::print(stderr, "{} {}\n{}", i + 1 >= argc ? "missing value for" : "unknown option", arg, kUsage);
      return 2;
    }
    if (arg == "--tokenizer") {
      path = argv[i + 1];
      continue;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(argv[i + 1], &end, 10);
    if (*argv[i + 1] == '\0' || *end != '\0' || value == 0 || value > 10000000ULL) {
      fmt::print(stderr, "--tokens must be a whole number from 1 to 10000000\n");
      return 2;
    }
    tokens = static_cast<std::size_t>(value);
  }
  auto tok = tokenizer::Tokenizer::from_file(path);
  if (!tok) {
    fmt::print(stderr, "{}\n", tok.error().to_string());
    return 1;
  }
  const auto eos = tok->token_to_id("<|im_end|>").value_or(0);
  std::vector<float> bias(tok->vocab_size(), 0.0f);
  for (std::uint32_t id = 0; id < bias.size(); ++id) {
    auto text = tok->decode(std::span<const std::uint32_t>(&id, 1), true);
    if (text && text->find_first_of("{}[]\",:0123456789.!? ") != std::string::npos) bias[id] = 0.5f;
  }
  bias[eos] = 0.9f;
  fmt::print("vocabulary {} tokens\n", tok->vocab_size());
  run("json mode", *tok, engine::ConstraintSpec::json_mode(), eos, tokens, bias);
  run("regex (sentences)", *tok,
      engine::ConstraintSpec::regex("([A-Z][a-z]{1,12}( [a-z]{1,12}){0,8}[.!?] ){1,100}"), eos,
      tokens, bias);
  run("regex (json-like records)", *tok,
      engine::ConstraintSpec::regex(
          "(\\{\"id\": [0-9]{1,6}, \"name\": \"[A-Za-z ]{0,16}\", \"ok\": (true|false)\\}\\n){1,20}"),
      eos, tokens, bias);
  run("lark (json grammar)", *tok, engine::ConstraintSpec::lark(kLarkJson), eos, tokens, bias);
  return 0;
}
