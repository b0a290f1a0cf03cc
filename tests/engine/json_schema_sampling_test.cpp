// Seeded sampled generations under JSON schemas through the real processor chain and sampler,
// with random logits rows in place of a model's over the llama2 vocabulary: every output
// parses strictly and an independent validator (Python's jsonschema) finds it valid.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/constraint/constraint.h"
#include "engine/logits/chain.h"
#include "engine/sampling.h"
#include "tokenizer/tokenizer.h"

namespace corvane::engine {
namespace {

constexpr std::uint32_t kEos = 2;

const tokenizer::Tokenizer& llama2() {
  static const auto tok = [] {
    auto t = tokenizer::Tokenizer::from_file(std::filesystem::path(CORVANE_DEPS_DIR) /
                                             "tokenizers" / "llama2" / "tokenizer.json");
    if (!t) throw std::runtime_error(t.error().to_string());
    return std::move(*t);
  }();
  return tok;
}

// Structural pieces and the end of sequence are favoured, so documents close.
const std::vector<float>& bias() {
  static const auto b = [] {
    const auto& tok = llama2();
    std::vector<float> out(tok.vocab_size(), 0.0f);
    for (std::uint32_t id = 0; id < out.size(); ++id) {
      auto text = tok.decode(std::span<const std::uint32_t>(&id, 1), true);
      if (text && text->find_first_of("{}[]\",:") != std::string::npos) out[id] = 2.5f;
    }
    out[kEos] = 6.0f;
    return out;
  }();
  return b;
}

std::string generate(const GenerateOptions& options, std::uint64_t seed) {
  const auto& tok = llama2();
  auto chain = LogitsProcessorChain::from_options(options, &tok, make_constraint_processor);
  if (!chain) {
    ADD_FAILURE() << chain.error().message();
    return {};
  }
  // Rows are windows at random offsets into one table of normal noise: drawing a fresh row
  // per step would cost more than the constraint under test.
  static const std::vector<float> noise = [] {
    std::mt19937 gen(17);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::vector<float> out(1 << 20);
    for (auto& x : out) x = normal(gen);
    return out;
  }();
  GenerationState state(0, seed, false);
  std::mt19937 rows(static_cast<std::uint32_t>(seed));
  std::vector<float> row(tok.vocab_size());
  for (int step = 0; step < 600; ++step) {
    const std::size_t offset = rows() % (noise.size() - row.size());
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = noise[offset + i] + bias()[i];
    const ProcessorContext context{{}, state.token_ids, state.text};
    const auto token = sampling::sample_token(row, context, options, *chain, state);
    if (const auto* failure = chain->failure()) {
      ADD_FAILURE() << "seed " << seed << ": " << failure->message() << " after: " << state.text;
      return {};
    }
    state.token_ids.push_back(token);
    if (token == kEos) {
      auto text = tok.decode(state.token_ids, true);
      EXPECT_TRUE(text);
      return text ? *text : std::string();
    }
    auto piece = tok.decode(std::span<const std::uint32_t>(&token, 1), true);
    state.text += piece ? *piece : std::string();
  }
  ADD_FAILURE() << "seed " << seed << ": no end of sequence in 600 tokens: " << state.text;
  return {};
}

const char* kSchemas[] = {
    // nested objects, formats and bounds
    R"({"type":"object","properties":{
        "name":{"type":"string","minLength":1,"maxLength":12},
        "age":{"type":"integer","minimum":0,"maximum":120},
        "email":{"type":"string","format":"email","maxLength":24},
        "address":{"type":"object","properties":{
            "city":{"type":"string","maxLength":10},
            "zip":{"type":"string","pattern":"^[0-9]{5}$"},
            "geo":{"type":"object","properties":{"lat":{"type":"number","minimum":-90,"maximum":90},
                                                 "lon":{"type":"number","minimum":-180,"maximum":180}},
                   "required":["lat","lon"],"additionalProperties":false}},
          "required":["city","zip"],"additionalProperties":false}},
      "required":["name","age","address"],"additionalProperties":false})",
    // arrays of objects
    R"({"type":"object","properties":{
        "order_id":{"type":"string","format":"uuid"},
        "lines":{"type":"array","minItems":1,"maxItems":4,"items":{"type":"object","properties":{
            "sku":{"type":"string","pattern":"^[A-Z]{3}-[0-9]{3}$"},
            "qty":{"type":"integer","exclusiveMinimum":0,"maximum":99},
            "price":{"type":"number","minimum":0,"multipleOf":0.01}},
          "required":["sku","qty"],"additionalProperties":false}},
        "placed":{"type":"string","format":"date-time"}},
      "required":["order_id","lines"],"additionalProperties":false})",
    // enums, constants, nullable, a tuple and anyOf
    R"({"type":"object","properties":{
        "status":{"enum":["active","inactive","banned"]},
        "shape":{"anyOf":[{"type":"object","properties":{"r":{"type":"number","exclusiveMinimum":0}},
                           "required":["r"],"additionalProperties":false},
                          {"type":"object","properties":{"w":{"type":"integer"}},"required":["w"],
                           "additionalProperties":{"type":"boolean"}},
                          {"type":"array","items":{"type":"number"},"maxItems":2}]},
        "level":{"enum":[1,2,3,null]},
        "kind":{"const":"user"},
        "tags":{"type":"array","items":{"enum":["red","green","blue"]},"maxItems":3},
        "point":{"type":"array","prefixItems":[{"type":"integer"},{"type":"integer"}],"items":false,"minItems":2},
        "note":{"type":["string","null"],"maxLength":8}},
      "required":["status","level","kind","point"],"additionalProperties":false})",
    // a recursive tree through $defs
    R"({"$defs":{"node":{"type":"object","properties":{
          "name":{"type":"string","maxLength":6},
          "children":{"type":"array","maxItems":2,"items":{"$ref":"#/$defs/node"}}},
        "required":["name"],"additionalProperties":false}},
      "$ref":"#/$defs/node"})",
};

TEST(JsonSchemaSampling, OutputsParseAndValidate) {
  nlohmann::ordered_json report = nlohmann::ordered_json::array();
  for (const char* schema : kSchemas) {
    GenerateOptions options;
    options.constraint = ConstraintSpec::json_schema(schema);
    options.eos_token_id = kEos;
    options.temperature = 0.9f;
    options.top_k = 64;
    nlohmann::ordered_json instances = nlohmann::ordered_json::array();
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
      const std::string text = generate(options, seed);
      const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
      ASSERT_FALSE(value.is_discarded()) << "seed " << seed << ": " << text;
      bool in_string = false, escaped = false, spaced = false;
      for (char c : text) {
        if (in_string) {
          if (escaped) escaped = false;
          else if (c == '\\') escaped = true;
          else if (c == '"') in_string = false;
        } else {
          in_string = c == '"';
          spaced = spaced || c == ' ' || c == '\n' || c == '\t' || c == '\r';
        }
      }
      EXPECT_FALSE(spaced) << "seed " << seed << ", not compact: " << text;
      instances.push_back(value);
    }
    report.push_back({{"schema", nlohmann::ordered_json::parse(schema)}, {"instances", instances}});
  }
  const auto file = std::filesystem::temp_directory_path() /
                    ("corvane_json_schema_sampling_" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << report.dump();
  const std::string script = R"PY(
import json, sys
from jsonschema import Draft202012Validator, FormatChecker
bad = 0
for case in json.load(open(sys.argv[1])):
    v = Draft202012Validator(case["schema"], format_checker=FormatChecker())
    for inst in case["instances"]:
        for e in v.iter_errors(inst):
            bad += 1
            print("invalid:", json.dumps(inst), "--", e.message)
print(sum(len(c["instances"]) for c in json.load(open(sys.argv[1]))), "instances,", bad, "errors")
sys.exit(1 if bad else 0)
)PY";
  const auto script_file = file.string() + ".py";
  std::ofstream(script_file) << script;
  const int status = std::system(("/usr/bin/python3 " + script_file + " " + file.string()).c_str());
  EXPECT_EQ(status, 0) << "the validator found invalid outputs (listed above) or did not run";
  std::filesystem::remove(file);
  std::filesystem::remove(script_file);
}

}  // namespace
}  // namespace corvane::engine
