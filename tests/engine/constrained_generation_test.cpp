// Seeded sampled generations through the engine on a fixture model (random weights, the llama2
// vocabulary) under each kind of constraint: JSON mode output parses strictly, regex output
// matches the pattern (checked with std::regex), JSON schema output parses and an independent
// validator (Python's jsonschema) finds it valid. One engine serves every request.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "decode_test_util.h"
#include "engine/engine.h"
#include "grammar/json_scanner.h"

namespace corvane::engine {
namespace {

using testing::fixture;
using testing::must;

class ConstrainedGeneration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = must(Engine::load(fixture("standard").string(), {}, testing::single_thread_plan())).release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  struct Outcome {
    std::expected<GenerateOutput, EngineError> result;
    std::string streamed;  // the text streamed before the end, failed generations included
  };

  static Outcome generate(ConstraintSpec constraint, std::uint64_t seed, std::uint64_t max_new_tokens) {
    GenerateRequest request{std::string("Answer:"), {}};
    // The fixture has 256 positions.
    request.options.max_context = std::min<std::uint64_t>(256, max_new_tokens + 8);
    request.options.constraint = std::move(constraint);
    request.options.seed = seed;
    request.options.temperature = 1.0f;
    request.options.max_new_tokens = max_new_tokens;
    Outcome outcome{std::unexpected(EngineError("not run")), {}};
    StreamCallback collect = [&](TokenEvent e) -> std::expected<void, EngineError> {
      outcome.streamed += e.text;
      return {};
    };
    outcome.result = engine_->generate(std::move(request), &collect);
    return outcome;
  }

  static Engine* engine_;
};

Engine* ConstrainedGeneration::engine_ = nullptr;

// A strict parse: syntax errors fail; a number beyond double's range (a limit of the parser,
// not of JSON's grammar) is the one tolerated complaint.
void expect_strict_json(const std::string& text, std::uint64_t seed) {
  try {
    const auto value = nlohmann::json::parse(text);
    EXPECT_FALSE(value.is_discarded());
  } catch (const nlohmann::json::out_of_range& e) {
    EXPECT_EQ(e.id, 406) << seed << ": " << text << ": " << e.what();
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << seed << ": " << text << ": " << e.what();
  }
}

// Random weights spread the probability over the whole vocabulary, so a string, once open, is
// closed only by the rare tokens holding a quote: most strings run past any budget. Those
// generations must end with the loop's incomplete-JSON error, their text still a JSON prefix;
// every generation that ends otherwise must parse.
TEST_F(ConstrainedGeneration, JsonModeOutputParsesStrictly) {
  int complete = 0;
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const auto out = generate(ConstraintSpec::json_mode(), seed, 120);
    if (!out.result) {
      EXPECT_EQ(out.result.error().message(),
                "JSON constrained decoding stopped before a complete JSON value; increase max_new_tokens or "
                "max_context")
          << seed;
      EXPECT_TRUE(grammar::JsonPrefixScanner::scan(out.streamed)) << seed << ": " << out.streamed;
      continue;
    }
    ++complete;
    EXPECT_TRUE(grammar::json_text_is_complete(out.result->text)) << seed << ": " << out.result->text;
    expect_strict_json(out.result->text, seed);
  }
  EXPECT_GE(complete, 10);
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
    // enums, constants, nullable and a tuple
    R"({"type":"object","properties":{
        "status":{"enum":["active","inactive","banned"]},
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
bool compact(const std::string& text) {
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

// Every string, array and number is bounded or ends soon enough, so every generation ends with
// the end of sequence within the budget.
TEST_F(ConstrainedGeneration, JsonSchemaOutputsParseAndValidate) {
  nlohmann::ordered_json report = nlohmann::ordered_json::array();
  for (const char* schema : kSchemas) {
    nlohmann::ordered_json instances = nlohmann::ordered_json::array();
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
      const auto out = generate(ConstraintSpec::json_schema(schema), seed, 240);
      ASSERT_TRUE(out.result) << seed << ": " << out.result.error().message();
      EXPECT_EQ(out.result->finish_reason, FinishReason::eos_token()) << seed << ": " << out.result->text;
      const auto value = nlohmann::ordered_json::parse(out.result->text, nullptr, false);
      ASSERT_FALSE(value.is_discarded()) << seed << ": " << out.result->text;
      EXPECT_TRUE(compact(out.result->text)) << seed << ": " << out.result->text;
      instances.push_back(value);
    }
    report.push_back({{"schema", nlohmann::ordered_json::parse(schema)}, {"instances", instances}});
  }
  const auto file = std::filesystem::temp_directory_path() /
                    ("corvane_constrained_generation_" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << report.dump();
  const std::string script = R"PY(
import json, sys
from jsonschema import Draft202012Validator, FormatChecker
cases = json.load(open(sys.argv[1]))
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
  const auto script_file = file.string() + ".py";
  std::ofstream(script_file) << script;
  const int status = std::system(("/usr/bin/python3 " + script_file + " " + file.string()).c_str());
  EXPECT_EQ(status, 0) << "the validator found invalid outputs (listed above) or did not run";
  std::filesystem::remove(file);
  std::filesystem::remove(script_file);
}

TEST_F(ConstrainedGeneration, RegexOutputMatches) {
  const char* pattern = "[A-Z][a-z]{2,8}( [a-z]{2,8}){1,5}\\. (Yes|No)!";
  const std::regex reference(pattern);
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const auto out = generate(ConstraintSpec::regex(pattern), seed, 64);
    ASSERT_TRUE(out.result) << seed << ": " << out.result.error().message();
    EXPECT_EQ(out.result->finish_reason, FinishReason::eos_token()) << seed;
    EXPECT_TRUE(std::regex_match(out.result->text, reference)) << seed << ": " << out.result->text;
  }
}

}  // namespace
}  // namespace corvane::engine
