/*
 * Tests GenerateOptions::validate by applying one change to default options and comparing the
 * result, either "ok" or the error message, with the expected text. A second test sets many
 * invalid fields together. It then mends them one by one to show that the checks run in a fixed
 * order and that only the first failure is reported. Further tests pin the defaults and the greedy
 * test on a negative-zero temperature. They also check that copying the options copies the stop,
 * constraint and speculative settings deeply, and the name each ConstraintSpec factory reports.
 */
#include "engine/generate_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace corvane::engine {
namespace {

namespace sp = speculative;

// Non-finite values probe the "finite" half of each float check; several rows also use -kInf.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reduces the validation result to one string so that each case needs a single EXPECT_EQ: "ok" on
// success, otherwise the error's message text.
std::string check(const GenerateOptions& o) {
  auto r = o.validate();
  return r ? std::string("ok") : r.error().message();
}

// One table row: a label printed on failure, a mutation applied to fresh default options, and the
// exact message, or "ok", that validate must return.
struct Case {
  const char* what;
  std::function<void(GenerateOptions&)> change;
  const char* expected;
};

TEST(GenerateOptionsValidate, EachCheckWithItsMessage) {
  // Each row must match validate's wording exactly, so any change to a message text fails every
  // row that uses that constant.
  const char* kMax = "max_new_tokens must be greater than zero";
  const char* kTemp = "temperature must be finite and non-negative";
  const char* kTopP = "top_p must be finite and non-negative";
  const char* kMinP = "min_p must be finite and between 0 and 1";
  const char* kRep = "repetition_penalty must be finite and greater than zero";
  const char* kFreq = "frequency_penalty must be finite";
  const char* kPres = "presence_penalty must be finite";
  // -0.0 passes the non-negative checks because it compares equal to 0, but it fails
  // repetition_penalty, which needs a value greater than zero. The 1e-30 and -1e-30 rows sit just
  // either side of zero to show there is no tolerance. top_p 1.5 passes, so top_p has no upper
  // bound, while min_p just above 1 fails.
  const Case cases[] = {
      {"defaults", [](auto&) {}, "ok"},
      {"max_new_tokens 0", [](auto& o) { o.max_new_tokens = 0; }, kMax},
      {"temperature -0.0", [](auto& o) { o.temperature = -0.0f; }, "ok"},
      {"temperature 0", [](auto& o) { o.temperature = 0.0f; }, "ok"},
      {"temperature 1e30", [](auto& o) { o.temperature = 1e30f; }, "ok"},
      {"temperature -1e-30", [](auto& o) { o.temperature = -1e-30f; }, kTemp},
      {"temperature NaN", [](auto& o) { o.temperature = kNaN; }, kTemp},
      {"temperature inf", [](auto& o) { o.temperature = kInf; }, kTemp},
      {"temperature -inf", [](auto& o) { o.temperature = -kInf; }, kTemp},
      {"top_p -0.0", [](auto& o) { o.top_p = -0.0f; }, "ok"},
      {"top_p 1.5", [](auto& o) { o.top_p = 1.5f; }, "ok"},
      {"top_p -0.1", [](auto& o) { o.top_p = -0.1f; }, kTopP},
      {"top_p NaN", [](auto& o) { o.top_p = kNaN; }, kTopP},
      {"top_p inf", [](auto& o) { o.top_p = kInf; }, kTopP},
      {"min_p -0.0", [](auto& o) { o.min_p = -0.0f; }, "ok"},
      {"min_p 1.0", [](auto& o) { o.min_p = 1.0f; }, "ok"},
      {"min_p 1.0000001", [](auto& o) { o.min_p = 1.0000001f; }, kMinP},
      {"min_p -1e-30", [](auto& o) { o.min_p = -1e-30f; }, kMinP},
      {"min_p NaN", [](auto& o) { o.min_p = kNaN; }, kMinP},
      {"min_p inf", [](auto& o) { o.min_p = kInf; }, kMinP},
      {"repetition_penalty 0", [](auto& o) { o.repetition_penalty = 0.0f; }, kRep},
      {"repetition_penalty -0.0", [](auto& o) { o.repetition_penalty = -0.0f; }, kRep},
      {"repetition_penalty -2", [](auto& o) { o.repetition_penalty = -2.0f; }, kRep},
      {"repetition_penalty 1e-30", [](auto& o) { o.repetition_penalty = 1e-30f; }, "ok"},
      {"repetition_penalty NaN", [](auto& o) { o.repetition_penalty = kNaN; }, kRep},
      {"repetition_penalty inf", [](auto& o) { o.repetition_penalty = kInf; }, kRep},
      {"frequency_penalty -3", [](auto& o) { o.frequency_penalty = -3.0f; }, "ok"},
      {"frequency_penalty NaN", [](auto& o) { o.frequency_penalty = kNaN; }, kFreq},
      {"frequency_penalty -inf", [](auto& o) { o.frequency_penalty = -kInf; }, kFreq},
      {"presence_penalty -3", [](auto& o) { o.presence_penalty = -3.0f; }, "ok"},
      {"presence_penalty NaN", [](auto& o) { o.presence_penalty = kNaN; }, kPres},
      {"presence_penalty inf", [](auto& o) { o.presence_penalty = kInf; }, kPres},
      {"max_context 0", [](auto& o) { o.max_context = 0; },
       "max_context must be greater than zero when provided"},
      {"max_context 1", [](auto& o) { o.max_context = 1; }, "ok"},
      {"num_speculative_tokens 0", [](auto& o) { o.num_speculative_tokens = 0; },
       "num_speculative_tokens must be greater than zero when provided"},
      {"prompt lookup ngram 0, max_tokens 0",
       [](auto& o) { o.speculative = sp::PromptLookup{0, 0}; },
       "prompt-lookup ngram must be greater than zero"},
      {"prompt lookup max_tokens 0", [](auto& o) { o.speculative = sp::PromptLookup{3, 0}; },
       "prompt-lookup max_tokens must be greater than zero"},
      {"prompt lookup 3/5", [](auto& o) { o.speculative = sp::PromptLookup{3, 5}; }, "ok"},
      {"disabled", [](auto& o) { o.speculative = sp::Disabled{}; }, "ok"},
      {"draft model", [](auto& o) { o.speculative = sp::DraftModel{}; }, "ok"},
      {"MTP spec", [](auto& o) { o.speculative = sp::MtpHeadSpec{}; },
       "MTP head_model must not be empty"},
      {"EAGLE-3 spec", [](auto& o) { o.speculative = sp::Eagle3ProposerSpec{}; },
       "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high "
       "output names"},
      {"shared-KV spec", [](auto& o) { o.speculative = sp::SharedKvModelSpec{}; },
       "shared-KV proposer target_hidden_output must not be empty"},
      {"fields nobody checks",
       [](auto& o) {
         // top_k and logprobs at the uint64 maximum, seed 0, an empty stop text, an empty regex
         // and a zero repetition window must all still validate.
         o.top_k = std::numeric_limits<std::uint64_t>::max();
         o.seed = 0;
         o.stop = {StopText{""}, StopTokenIds{}};
         o.constraint = ConstraintSpec::regex("");
         o.logprobs = std::numeric_limits<std::uint64_t>::max();
         o.repetition_window = 0;
       },
       "ok"},
  };
  // Every row starts from fresh defaults, so only its own change can produce the reported message.
  for (const auto& c : cases) {
    GenerateOptions o;
    c.change(o);
    EXPECT_EQ(check(o), c.expected) << c.what;
  }
}

TEST(GenerateOptionsValidate, FirstFailingCheckWins) {
  GenerateOptions o;
  o.temperature = kNaN;
  o.top_p = -1.0f;
  o.min_p = 2.0f;
  o.repetition_penalty = 0.0f;
  o.frequency_penalty = kInf;
  o.presence_penalty = kNaN;
  o.max_context = 0;
  o.num_speculative_tokens = 0;
  o.speculative = sp::PromptLookup{0, 0};
  // The order in which fields are checked after max_new_tokens; each entry is the prefix of the
  // message its field produces.
  const char* order[] = {"temperature", "top_p", "min_p", "repetition_penalty",
                         "frequency_penalty", "presence_penalty", "max_context",
                         "num_speculative_tokens", "prompt-lookup ngram"};
  // With every other field also invalid, zeroing max_new_tokens on a copy still yields its
  // message, so it is checked first. Working on a copy leaves o's default max_new_tokens in place
  // for the loop.
  GenerateOptions zero = o;
  zero.max_new_tokens = 0;
  EXPECT_EQ(check(zero), "max_new_tokens must be greater than zero");
  // Mend the failing field one at a time: the next one in the order reports.
  std::function<void(GenerateOptions&)> mends[] = {
      [](auto& x) { x.temperature = 1.0f; },        [](auto& x) { x.top_p = 1.0f; },
      [](auto& x) { x.min_p = 0.0f; },              [](auto& x) { x.repetition_penalty = 1.0f; },
      [](auto& x) { x.frequency_penalty = 0.0f; },  [](auto& x) { x.presence_penalty = 0.0f; },
      [](auto& x) { x.max_context.reset(); },       [](auto& x) { x.num_speculative_tokens.reset(); },
      [](auto& x) { x.speculative.reset(); }};
  // Before mend i runs, the message must begin with order[i], and mending that field hands the
  // report to the next check. The mends line up with order index by index, so adding a check means
  // editing both arrays.
  for (std::size_t i = 0; i < std::size(order); ++i) {
    EXPECT_TRUE(check(o).starts_with(order[i])) << check(o);
    mends[i](o);
  }
  // All nine mends together clear every failure; the three reset calls show that an unset
  // max_context, num_speculative_tokens or speculative skips its check.
  EXPECT_EQ(check(o), "ok");
}

TEST(GenerateOptions, DefaultsAndDeepCopies) {
  GenerateOptions o;
  // Defaults: 128 new tokens, temperature 1.0, which is not greedy, and stopping at end of
  // sequence.
  EXPECT_EQ(o.max_new_tokens, 128u);
  EXPECT_EQ(o.temperature, 1.0f);
  EXPECT_FALSE(o.is_greedy());
  EXPECT_TRUE(o.stop_at_eos);
  // A temperature of -0.0 makes is_greedy true.
  o.temperature = -0.0f;
  EXPECT_TRUE(o.is_greedy());

  o.stop = {StopText{"END"}};
  o.constraint = ConstraintSpec::json_schema("{}");
  o.speculative = sp::SharedKvModelSpec{"m.onnx", "h", "e.bin", {{"g", {1, 2}}}, 8, 16, 2};
  // The copy is taken before o is changed through a string inside the stop variant, the optional
  // constraint, and a vector nested in the speculative variant. The copy must keep the old values,
  // so none of these members may be shared between copies.
  GenerateOptions copy = o;
  std::get<StopText>(o.stop[0]).text = "x";
  o.constraint->text = "changed";
  std::get<sp::SharedKvModelSpec>(*o.speculative).shared_kv[0].target_layers.push_back(3);
  EXPECT_EQ(std::get<StopText>(copy.stop[0]).text, "END");
  EXPECT_EQ(copy.constraint->text, "{}");
  EXPECT_EQ(std::get<sp::SharedKvModelSpec>(*copy.speculative).shared_kv[0].target_layers,
            (std::vector<std::uint64_t>{1, 2}));
}

TEST(ConstraintSpec, Names) {
  // Each factory reports its own fixed name, whatever its argument.
  EXPECT_STREQ(ConstraintSpec::json_mode().name(), "json_constraint");
  EXPECT_STREQ(ConstraintSpec::json_schema("{}").name(), "json_schema_constraint");
  EXPECT_STREQ(ConstraintSpec::regex("a").name(), "regex_constraint");
  EXPECT_STREQ(ConstraintSpec::lark("start: \"a\"").name(), "lark_constraint");
}

}  // namespace
}  // namespace corvane::engine
