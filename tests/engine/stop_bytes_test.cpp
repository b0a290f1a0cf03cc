// Stop sequences whose last character comes from byte tokens: in byte-fallback vocabularies
// (the demo model's, Llama-2's) the newline and many other characters exist only as "<0xNN>"
// tokens. A constraint forces the text; the stop must end the generation on the very token
// that completes it, and every streamed piece must be whole UTF-8.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"
#include "decode_test_util.h"
#include "engine/engine.h"
#include "engine/generation.h"
#include "package_dir.h"

namespace corvane::engine {
namespace {

struct Forced {
  std::string pattern;
  std::vector<std::string> stop;
  std::string text;        // the result's text
  std::string last_token;  // the vocabulary entry of the last generated token
  std::uint64_t stop_index;
};

void expect_stops(Engine& engine, const Forced& c, float temperature) {
  GenerateRequest request{std::string("Answer:"), {}};
  request.options.constraint = ConstraintSpec::regex(c.pattern);
  for (const auto& s : c.stop) request.options.stop.emplace_back(StopText{s});
  request.options.temperature = temperature;
  request.options.seed = 3;
  request.options.max_new_tokens = 40;
  std::vector<TokenEvent> events;
  StreamCallback collect = [&](TokenEvent e) -> std::expected<void, EngineError> {
    events.push_back(std::move(e));
    return {};
  };
  auto output = engine.generate(std::move(request), &collect);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->finish_reason, FinishReason::stop_sequence(c.stop_index)) << c.pattern;
  EXPECT_EQ(output->text, c.text) << c.pattern;
  ASSERT_FALSE(output->token_ids.empty());
  EXPECT_EQ(engine.tokenizer().id_to_token(output->token_ids.back()), c.last_token) << c.pattern;
  std::string streamed;
  for (const auto& e : events) {
    EXPECT_TRUE(common::is_valid_utf8(e.text)) << c.pattern;
    streamed += e.text;
  }
  EXPECT_EQ(streamed, c.text) << c.pattern;
  ASSERT_EQ(events.size(), output->token_ids.size());
  EXPECT_EQ(events.back().finish_reason, output->finish_reason);
}

TEST(StopOnByteTokens, TheDemoModelStopsOnItsNewlineToken) {
  auto engine = testing::load_engine(CORVANE_DEMO_DIR);
  for (float temperature : {0.0f, 1.0f}) {
    expect_stops(*engine, {"yes\nno\nmaybe", {"\n"}, "yes\n", "<0x0A>", 0}, temperature);
    expect_stops(*engine, {"yes\nno\nmaybe", {"zz", "no\n", "\n"}, "yes\n", "<0x0A>", 2}, temperature);
  }
}

// The standard fixture speaks Llama-2's vocabulary, where "龘" is three byte tokens.
TEST(StopOnByteTokens, AStopEndingInACharacterOfByteTokensFires) {
  auto engine = testing::load_engine(testing::fixture("standard"));
  for (float temperature : {0.0f, 1.0f}) {
    expect_stops(*engine, {"ab龘cd龘", {"b龘"}, "ab龘", "<0x98>", 0}, temperature);
    expect_stops(*engine, {"龘\n龘", {"龘\n"}, "龘\n", "<0x0A>", 0}, temperature);
  }
}

// In a byte-level vocabulary one token can finish a character and add a byte that is none:
// Qwen3's 125430 and 63219 are F0 90 AD | A0 80, that is "𐭠" and a stray continuation byte.
// The model's text then ends in U+FFFD, so a stop "𐭠" does not end the generation on that
// token (a stop is looked for at the end of the text only), while a stop for the whole text
// does; and a text that stops ends with its stop sequence, in the stream and in the result.
TEST(StopOnByteTokens, AStrayByteAfterACharacterIsPartOfTheTextTheStopsSee) {
  auto tokenizer = tokenizer::Tokenizer::from_file(testing::real_tokenizer_path("qwen3"));
  ASSERT_TRUE(tokenizer) << tokenizer.error().message();
  const std::vector<std::uint32_t> tokens{125430, 63219};
  const std::string junk = "\xEF\xBF\xBD";
  struct Case {
    std::string stop;
    std::optional<std::size_t> stops_at;  // the token that ends the generation
  };
  for (const Case& c : {Case{"𐭠", std::nullopt}, Case{"𐭠" + junk, 1}}) {
    GenerateOptions options;
    options.stop.emplace_back(StopText{c.stop});
    options.max_new_tokens = 8;
    auto chain = LogitsProcessorChain::from_options(options, &*tokenizer);
    ASSERT_TRUE(chain);
    GenerationState state(0, 1, false);
    std::string streamed;
    StreamCallback collect = [&](TokenEvent e) -> std::expected<void, EngineError> {
      streamed += e.text;
      return {};
    };
    std::vector<std::uint32_t> history;
    EmitDecision decision;
    std::size_t i = 0;
    for (; i < tokens.size(); ++i) {
      history.push_back(tokens[i]);
      auto emitted = generation_loop::emit_token(state, history, tokens[i], options, *chain, *tokenizer, &collect,
                                                 i + 1 == tokens.size());
      ASSERT_TRUE(emitted) << emitted.error().message();
      decision = *emitted;
      if (decision) break;
    }
    EXPECT_EQ(decision ? std::optional<std::size_t>(i) : std::nullopt, c.stops_at) << c.stop;
    auto output = GenerateOutput::create(*tokenizer, state.token_ids, decision.value_or(FinishReason::max_tokens()), 0,
                                         std::nullopt);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->text, "𐭠" + junk) << c.stop;
    EXPECT_EQ(streamed, output->text) << c.stop;
    EXPECT_EQ(state.text, output->text) << c.stop;
    if (decision) {
      EXPECT_TRUE(output->text.ends_with(c.stop)) << c.stop;
    }
  }
}

}  // namespace
}  // namespace corvane::engine
