// Per-token cost of constrained decoding over a real 151k vocabulary (Qwen3's tokenizer): the
// constraint processor's mask on one vocabulary-sized row, for JSON mode, for regular
// expressions, for the JSON grammar written in Lark and for a nested JSON schema, along
// generations whose tokens are picked from the allowed ones. Also the time to compile a JSON
// schema of 50 properties and to build its lexer and parser over a shared token index, and to
// compile and mask under schemas whose automata are large: a 10,000-value enum, 16 properties
// each an enum of 250 two-word values, an e-mail pattern with a maxLength of 200, and strings
// whose limits meet (an e-mail format with a domain pattern and a minLength of 20, a hostname
// with a minLength of 200).
//
//   corvane-grammar-bench [--tokens N] [--tokenizer PATH] [--only TEXT] [--shared | --fresh]
//
// Each step takes a fresh row (untimed copy) and times `ConstraintProcessor::apply` on it: the
// catch-up with the committed token, the mask (computed or taken from the per-state cache)
// and the masking of the row. Each constraint runs twice: with its processor built afresh for
// every generation, and with processors from one `ConstraintCache` (what an engine keeps). Picks favour structural tokens so the generations move through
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
#include "grammar/json_schema.h"
#include "grammar/lark_matcher.h"
#include "grammar/matcher.h"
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

std::string only;  // --only: the constraints whose label holds this text

void run(const char* what, const tokenizer::Tokenizer& tok, const engine::ConstraintSpec& spec,
         std::uint32_t eos, std::size_t tokens, const std::vector<float>& bias, bool shared) {
  if (std::string_view(what).find(only) == std::string_view::npos) return;
  engine::GenerateOptions options;
  options.constraint = spec;
  options.eos_token_id = eos;
  // Shared: one cache across the generations, as an engine keeps; else a fresh build per
  // generation (no token index, compiled constraint or mask carried over).
  engine::ConstraintCache cache;
  double build_ms = 0;
  const auto build = [&] {
    const auto build_start = Clock::now();
    auto made = shared ? cache.make(options, tok) : engine::make_constraint_processor(options, tok);
    if (!made) {
      fmt::print(stderr, "{}: {}\n", what, made.error().message());
      std::exit(1);
    }
    build_ms = micros(Clock::now() - build_start) / 1000;
    return std::move(*made);
  };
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
  fmt::print("{:<28} generations ended {}, last processor built in {:.1f} ms\n", what, documents, build_ms);
  if (shared) fmt::print("{:<28} cache estimate {:.1f} MB\n", what, static_cast<double>(cache.memory_bytes()) / (1 << 20));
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

// Nested objects, an array of objects, enums, bounds, formats and a recursive reference.
constexpr const char* kNestedSchema = R"S({
  "type": "object",
  "properties": {
    "id": {"type": "string", "format": "uuid"},
    "customer": {"type": "object", "properties": {
      "name": {"type": "string", "maxLength": 24},
      "tier": {"enum": ["free", "pro", "enterprise"]},
      "address": {"type": "object", "properties": {
        "street": {"type": "string", "maxLength": 32},
        "city": {"type": "string", "maxLength": 16},
        "zip": {"type": "string", "pattern": "^[0-9]{5}$"}},
        "required": ["city"], "additionalProperties": false}},
      "required": ["name", "tier"], "additionalProperties": false},
    "items": {"type": "array", "minItems": 1, "maxItems": 8, "items": {"type": "object", "properties": {
      "sku": {"type": "string", "pattern": "^[A-Z]{3}-[0-9]{4}$"},
      "qty": {"type": "integer", "minimum": 1, "maximum": 999},
      "price": {"type": "number", "minimum": 0, "multipleOf": 0.01},
      "tags": {"type": "array", "items": {"type": "string", "maxLength": 12}, "maxItems": 4}},
      "required": ["sku", "qty"], "additionalProperties": false}},
    "notes": {"$ref": "#/$defs/note"},
    "paid": {"type": "boolean"}},
  "required": ["id", "customer", "items"],
  "additionalProperties": false,
  "$defs": {"note": {"type": "object", "properties": {
    "text": {"type": "string", "maxLength": 40},
    "replies": {"type": "array", "maxItems": 3, "items": {"$ref": "#/$defs/note"}}},
    "required": ["text"], "additionalProperties": false}}
})S";

std::string fifty_properties() {
  const char* kinds[] = {R"({"type":"string","maxLength":32})", R"({"type":"integer","minimum":0})",
                         R"({"type":"number"})", R"({"type":"boolean"})", R"({"enum":["a","b","c"]})",
                         R"({"type":"string","format":"date"})"};
  std::string properties, required;
  for (int i = 0; i < 50; ++i) {
    properties += fmt::format("{}\"field_{}\":{}", i ? "," : "", i, kinds[i % 6]);
    if (i % 2 == 0) required += fmt::format("{}\"field_{}\"", i ? "," : "", i);
  }
  return fmt::format(R"({{"type":"object","properties":{{{}}},"required":[{}],"additionalProperties":false}})",
                     properties, required);
}

void schema_compile_time(const tokenizer::Tokenizer& tok, std::uint32_t eos) {
  const std::string schema = fifty_properties();
  // One token index, as an engine's constraint cache shares it; its tries are built up front.
  const auto index = std::make_shared<grammar::TokenIndex>(std::make_shared<const grammar::TokenEnv>(
      grammar::TokenEnv::from_tokenizer(tok, tok.vocab_size(), eos)));
  index->plain_by_length();
  index->other_trie();
  index->plain_tokens();
  Stats compile, matcher;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    auto g = grammar::compile_json_schema(std::string_view(schema));
    compile.samples.push_back(micros(Clock::now() - start));
    if (!g) {
      fmt::print(stderr, "{}\n", g.error().message());
      std::exit(1);
    }
    const auto made = Clock::now();
    auto m = grammar::CompiledLark::create(std::move(*g), index, "JSON schema",
                                           grammar::CompiledLark::Liveness::LookAhead);
    matcher.samples.push_back(micros(Clock::now() - made));
    if (!m) std::exit(1);
  }
  compile.print("50-property schema compile");
  matcher.print("  then its lexer and parser");
}

// The compile time of `schema` over a shared token index, then the masks of generations under
// it, their tokens picked at random among the allowed ones (the first mask of a compile apart,
// as it also builds the automata's first states). A failed mask, or one allowing nothing, ends
// its generation and is reported; a refused schema ends the line.
void compile_and_masks(const char* what, const std::string& schema, const tokenizer::Tokenizer& tok,
                       std::uint32_t eos, int steps) {
  if (std::string_view(what).find(only) == std::string_view::npos) return;
  const auto index = std::make_shared<grammar::TokenIndex>(std::make_shared<const grammar::TokenEnv>(
      grammar::TokenEnv::from_tokenizer(tok, tok.vocab_size(), eos)));
  index->plain_by_length();
  index->other_trie();
  index->plain_tokens();
  index->trie();
  Stats compile, first, masks;
  std::mt19937 rng(3);
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    auto compiled = grammar::compile_constraint(grammar::ConstraintKind::JsonSchema, schema, index);
    compile.samples.push_back(micros(Clock::now() - start));
    if (!compiled) {
      fmt::print(stderr, "{}: {}\n", what, compiled.error().message());
      return;
    }
    for (int generation = 0; generation < 4; ++generation) {
      auto m = (*compiled)->matcher();
      for (int step = 0; step < steps; ++step) {
        const auto at = Clock::now();
        auto next = (*m)->next_tokens();
        (step == 0 && generation == 0 ? first : masks).samples.push_back(micros(Clock::now() - at));
        if (!next) {
          fmt::print(stderr, "{}: generation ended by a failed mask: {}\n", what, next.error().message());
          break;
        }
        if (next->kind == grammar::NextTokens::Kind::Stop) break;
        std::vector<std::uint32_t> allowed;
        for (std::uint32_t id = 0; id < next->allowed->size(); ++id)
          if (next->allowed->test(id)) allowed.push_back(id);
        if (allowed.empty()) {
          fmt::print(stderr, "{}: generation ended by a mask allowing nothing\n", what);
          break;
        }
        const auto pick = allowed[rng() % allowed.size()];
        if (!(*m)->consume_token(pick) || pick == eos) break;
      }
    }
  }
  compile.print(fmt::format("{} compile", what).c_str());
  first.print("  its first mask");
  masks.print("  then its masks");
}

// One property, an enum of 10,000 names.
std::string ten_thousand_names() {
  std::string values;
  for (int i = 0; i < 10000; ++i) values += fmt::format("{}\"item_{:05}_{}\"", i ? "," : "", i, "abcdefgh"[i % 8]);
  return fmt::format(R"({{"type":"object","properties":{{"name":{{"enum":[{}]}}}},"required":["name"],"additionalProperties":false}})", values);
}

// 16 required properties, each an enum of 250 two-word values (88 KB): many large terminals.
std::string sixteen_enums() {
  const char* first[] = {"red", "green", "blue", "amber", "violet", "silver", "golden", "coral", "ivory", "olive"};
  const char* second[] = {"river", "stone", "falcon", "meadow", "harbor", "lantern", "orchard", "summit", "canyon",
                          "prairie", "glacier", "thicket", "estuary", "quarry", "tundra", "lagoon", "delta",
                          "plateau", "ravine", "savanna", "fjord", "marsh", "dune", "grove", "basin"};
  std::string properties, required;
  for (int p = 0; p < 16; ++p) {
    std::string values;
    for (int v = 0; v < 250; ++v)
      values += fmt::format("{}\"{} {} {}{}\"", v ? "," : "", first[v % 10], second[v / 10], p, v);
    properties += fmt::format("{}\"field_{}\":{{\"enum\":[{}]}}", p ? "," : "", p, values);
    required += fmt::format("{}\"field_{}\"", p ? "," : "", p);
  }
  return fmt::format(R"({{"type":"object","properties":{{{}}},"required":[{}],"additionalProperties":false}})",
                     properties, required);
}

constexpr const char* kEmailSchema =
    R"({"type":"string","pattern":"^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,253}\\.[A-Za-z]{2,63}$","maxLength":200})";
constexpr const char* kEmailDomainSchema =
    R"({"type":"string","format":"email","pattern":"@example\\.com$","minLength":20})";
constexpr const char* kLongHostnameSchema = R"({"type":"string","format":"hostname","minLength":200})";

}  // namespace

int main(int argc, char** argv) {
  std::size_t tokens = 2000;
  std::string path = std::string(CORVANE_DEPS_DIR) + "/tokenizers/qwen3/tokenizer.json";
  constexpr const char* kUsage =
      "usage: corvane-grammar-bench [--tokens N] [--tokenizer FILE] [--only TEXT] [--shared | --fresh]\n"
      "Generates under JSON mode, two regular expressions, a Lark JSON grammar and a nested JSON\n"
      "schema (default vocabulary: the qwen3 tokenizer.json of the test dependencies) and prints\n"
      "the per-token mask time (mean, p50, p99, max), then the compile time of a 50-property\n"
      "JSON schema and the compile and mask times of a 10,000-value enum, of 16 enums of 250 values,\n"
      "of an e-mail pattern with a maxLength of 200, of an e-mail format with a domain pattern and a\n"
      "minLength of 20 and of a hostname with a minLength of 200. --only runs the constraints whose\n"
      "label holds TEXT; --shared and --fresh run only processors from one cache or only processors\n"
      "built afresh.\n";
  std::vector<bool> modes{false, true};
  for (int i = 1; i < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (arg == "--shared" || arg == "--fresh") {
      modes = {arg == "--shared"};
      --i;
      continue;
    }
    if ((arg != "--tokens" && arg != "--tokenizer" && arg != "--only") || i + 1 >= argc) {
      fmt::print(stderr, "{} {}\n{}", i + 1 >= argc ? "missing value for" : "unknown option", arg, kUsage);
      return 2;
    }
    if (arg == "--tokenizer") {
      path = argv[i + 1];
      continue;
    }
    if (arg == "--only") {
      only = argv[i + 1];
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
  for (const bool shared : modes) {
    fmt::print("--- {}\n", shared ? "shared across generations (an engine's constraint cache)"
                                  : "built afresh for every generation");
    run("json mode", *tok, engine::ConstraintSpec::json_mode(), eos, tokens, bias, shared);
    run("regex (sentences)", *tok,
        engine::ConstraintSpec::regex("([A-Z][a-z]{1,12}( [a-z]{1,12}){0,8}[.!?] ){1,100}"), eos,
        tokens, bias, shared);
    run("regex (json-like records)", *tok,
        engine::ConstraintSpec::regex(
            "(\\{\"id\": [0-9]{1,6}, \"name\": \"[A-Za-z ]{0,16}\", \"ok\": (true|false)\\}\\n){1,20}"),
        eos, tokens, bias, shared);
    run("lark (json grammar)", *tok, engine::ConstraintSpec::lark(kLarkJson), eos, tokens, bias, shared);
    run("json schema (nested)", *tok, engine::ConstraintSpec::json_schema(kNestedSchema), eos, tokens, bias,
        shared);
  }
  if (only.empty()) schema_compile_time(*tok, eos);
  compile_and_masks("10k-value enum", ten_thousand_names(), *tok, eos, 64);
  compile_and_masks("16 x 250-value enums", sixteen_enums(), *tok, eos, 400);
  compile_and_masks("e-mail pattern, maxLength 200", kEmailSchema, *tok, eos, 200);
  compile_and_masks("e-mail, domain, minLength 20", kEmailDomainSchema, *tok, eos, 64);
  compile_and_masks("hostname, minLength 200", kLongHostnameSchema, *tok, eos, 64);
  return 0;
}
