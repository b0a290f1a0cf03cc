#pragma once

// Shared pieces of the constrained generation suites: the JSON schemas they generate under, the
// check of schema outputs (strict parse, compact, valid for Python's jsonschema), and seeded
// sampling through the real processor chain and sampler over the llama2 vocabulary.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "engine/constraint/constraint.h"
#include "engine/logits/chain.h"
#include "engine/sampling.h"
#include "tokenizer/tokenizer.h"

namespace corvane::engine::testing {

// The schemas the JSON schema suites generate under: each suite takes every one.
inline constexpr const char* kSchemas[] = {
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
    // enums, constants, nullable and a tuple
    R"({"type":"object","properties":{
        "status":{"enum":["active","inactive","banned"]},
        "level":{"enum":[1,2,3,null]},
        "kind":{"const":"user"},
        "tags":{"type":"array","items":{"enum":["red","green","blue"]},"maxItems":3},
        "point":{"type":"array","prefixItems":[{"type":"integer"},{"type":"integer"}],"items":false,"minItems":2},
        "note":{"type":["string","null"],"maxLength":8}},
      "required":["status","level","kind","point"],"additionalProperties":false})",
    // the same with anyOf, one branch of which takes further properties of any name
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

// Outside strings, compact output has no whitespace.
inline bool compact(const std::string& text) {
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      return false;
    } else {
      in_string = c == '"';
    }
  }
  return true;
}

// The text generated under `schema` with `seed`, or nothing after a reported failure.
using SchemaGenerate = std::function<std::optional<std::string>(const char* schema, std::uint64_t seed)>;

// Generates under each of kSchemas with seeds 1 to 50 and checks every output: it parses, it is
// compact, and Python's jsonschema (Draft 2020-12, formats checked) finds it valid. A failed
// generation or an output that does not parse ends the check.
inline void expect_valid_schema_outputs(const SchemaGenerate& generate) {
  nlohmann::ordered_json report = nlohmann::ordered_json::array();
  for (const char* schema : kSchemas) {
    nlohmann::ordered_json instances = nlohmann::ordered_json::array();
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
      const auto text = generate(schema, seed);
      if (!text) return;
      const auto value = nlohmann::ordered_json::parse(*text, nullptr, false);
      ASSERT_FALSE(value.is_discarded()) << "seed " << seed << ": " << *text;
      EXPECT_TRUE(compact(*text)) << "seed " << seed << ", not compact: " << *text;
      instances.push_back(value);
    }
    report.push_back({{"schema", nlohmann::ordered_json::parse(schema)}, {"instances", instances}});
  }
  const std::string script = R"PY(
import json, sys
from jsonschema import Draft202012Validator, FormatChecker
cases = json.load(sys.stdin)
bad = 0
for case in cases:
    v = Draft202012Validator(case["schema"], format_checker=FormatChecker())
    for inst in case["instances"]:
        for e in v.iter_errors(inst):
            bad += 1
            print("invalid:", json.dumps(inst), "--", e.message)
print(sum(len(c["instances"]) for c in cases), "instances,", bad, "errors")
sys.exit(1 if bad else 0)
)PY";
  test_support::ChildOptions options;
  options.input = report.dump();
  options.merge_error = true;
  const auto run = test_support::run_child({"/usr/bin/python3", "-c", script}, options);
  EXPECT_EQ(run.status, test_support::ChildStatus::exited(0))
      << "the validator found invalid outputs or did not run:\n" << run.out;
}

inline constexpr std::uint32_t kEos = 2;

inline const tokenizer::Tokenizer& llama2() {
  static const auto tok = [] {
    auto t = tokenizer::Tokenizer::from_file(std::filesystem::path(CORVANE_DEPS_DIR) / "tokenizers" / "llama2" /
                                             "tokenizer.json");
    if (!t) throw std::runtime_error(t.error().to_string());
    return std::move(*t);
  }();
  return tok;
}

// Logit offsets that make random rows end generations: the pieces holding any of `favoured` and
// the end of sequence are favoured.
inline std::vector<float> bias_for(const tokenizer::Tokenizer& tok, const char* favoured) {
  std::vector<float> bias(tok.vocab_size(), 0.0f);
  for (std::uint32_t id = 0; id < bias.size(); ++id) {
    auto text = tok.decode(std::span<const std::uint32_t>(&id, 1), true);
    if (text && text->find_first_of(favoured) != std::string::npos) bias[id] = 2.5f;
  }
  bias[kEos] = 6.0f;
  return bias;
}

inline GenerateOptions sampled(ConstraintSpec constraint) {
  GenerateOptions options;
  options.constraint = std::move(constraint);
  options.eos_token_id = kEos;
  options.temperature = 0.9f;
  options.top_k = 64;
  return options;
}

// Fills the logits row of one step from the generation's seeded engine.
using RowSource = std::function<void(std::mt19937& draws, std::span<float> row)>;

// One seeded generation through a fresh processor chain and the sampler, over llama2 rows from
// `fill`: the text decoded from all ids at the end of sequence, or nothing after a reported
// failure (among them no end of sequence within `max_steps`).
inline std::optional<std::string> sample_until_eos(const GenerateOptions& options, std::uint64_t seed,
                                                   int max_steps, const RowSource& fill) {
  const auto& tok = llama2();
  auto chain = LogitsProcessorChain::from_options(options, &tok, make_constraint_processor);
  if (!chain) {
    ADD_FAILURE() << chain.error().message();
    return std::nullopt;
  }
  GenerationState state(0, seed, false);
  std::mt19937 draws(static_cast<std::uint32_t>(seed));
  std::vector<float> row(tok.vocab_size());
  for (int step = 0; step < max_steps; ++step) {
    fill(draws, row);
    const ProcessorContext context{{}, state.token_ids, state.text};
    const auto token = sampling::sample_token(row, context, options, *chain, state);
    if (const auto* failure = chain->failure()) {
      ADD_FAILURE() << "seed " << seed << ": " << failure->message() << " after: " << state.text;
      return std::nullopt;
    }
    state.token_ids.push_back(token);
    if (token == kEos) {
      auto text = tok.decode(state.token_ids, true);
      if (!text) {
        ADD_FAILURE() << "seed " << seed << ": " << text.error().to_string();
        return std::nullopt;
      }
      return std::move(*text);
    }
    auto piece = tok.decode(std::span<const std::uint32_t>(&token, 1), true);
    state.text += piece ? *piece : std::string();
  }
  ADD_FAILURE() << "seed " << seed << ": no end of sequence in " << max_steps << " tokens: " << state.text;
  return std::nullopt;
}

}  // namespace corvane::engine::testing
