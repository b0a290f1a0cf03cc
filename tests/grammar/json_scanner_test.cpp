/*
 * Tests the JSON completeness check, the prefix scanner and the token masker against independent
 * answers. Fixed tables are compared with a strict parser and with expected results. Masks under
 * real vocabularies are compared with a brute force that rescans the prefix plus each token's
 * text. Random generations picked under the masks must parse strictly. Each walk feeds its chosen
 * piece back into the same scanner state, so the masker always sees the state of the text built so
 * far.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "grammar/json_scanner.h"
#include "vocab_support.h"

namespace corvane::grammar {
namespace {

// Each case is checked twice, by json_text_is_complete and by nlohmann's accept, so the two must
// agree on every row, whitespace and UTF-8 rows included.
TEST(JsonTextIsComplete, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {"[1, 2]  ", true},
      {"\"a\"", true},
      {"12", true},
      {"true", true},
      {" -0.5e+3\n", true},
      {"{\"a\": [null, false, {\"b\": \"\\u00e9\"}]}", true},
      {"", false},
      {"   ", false},
      {"[1, 2", false},
      {"1.", false},
      {"1e", false},
      {"-", false},
      {"tru", false},
      {"{} {", false},
      {"{\"a\"", false},
      {"\"abc", false},
      // Only JSON's own whitespace separates tokens.
      {"\xC2\xA0{}", false},
      {"{}\v", false},
      {"{}\xE3\x80\x80", false},
      // Strings hold valid UTF-8 only, and escapes name no lone surrogate.
      {"\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"", true},
      {"\"\\ud83d\\uDE00\"", true},
      {"\"\\uD7FF\\uE000\"", true},
      {"\"\xFF\"", false},
      {"\"\x80\"", false},
      {"\"\xC0\x80\"", false},          // overlong
      {"\"\xE0\x9F\xBF\"", false},      // overlong
      {"\"\xED\xA0\x80\"", false},      // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", false},  // above U+10FFFF
      {"\"\xE4\xB8\"", false},          // a character cut short
      {"\"\\uD83D\"", false},
      {"\"\\uDE00\"", false},
      {"\"\\uD83D\\n\"", false},
      {"\"\\uD83D\\u0041\"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(json_text_is_complete(text), expected) << text;
    // A strict parser agrees on every case.
    EXPECT_EQ(nlohmann::json::accept(text), expected) << text;
  }
}

// Invalid texts make scan return nothing. Open texts are valid prefixes of some complete document,
// such as "-" or the cut character "\xE4\xB8", so scan returns a state even though none of them is
// complete.
TEST(JsonPrefixScanner, InvalidAndOpenPrefixes) {
  const char* invalid[] = {"01", "{\"a\" 1", "{\"a\"x", "[1,]", "{,", "\"a\nb\"", "{}}", "1 2",
                           "[1 2]", "{\"a\":1,}", "{1:2}", "\"\\x\"", "\"\\u12g\"", "nul1",
                           "[}", "{]", "+1", ".5", "1.e3", "-a"};
  for (const char* text : invalid) EXPECT_FALSE(JsonPrefixScanner::scan(text)) << text;
  const char* open[] = {"{\"key\":", "\"ab\\u00", "[[[", "{\"a\": [1, {\"b\"", "-", "1e+",
                        "\"\\", "  ", "[1, 2, ", "\"é中\"", "\"\xE4\xB8", "\"\xF0\x9F\x98",
                        "\"\\uD83D", "\"\\uD83D\\", "\"\\uD83D\\uDE"};
  for (const char* text : open) EXPECT_TRUE(JsonPrefixScanner::scan(text)) << text;
}

// Decoded texts of a real vocabulary, each id alone, the end-of-sequence entry marked.
std::shared_ptr<const TokenEnv> decoded_env(const char* name, TokenId eos) {
  // Each id is decoded on its own. An id that fails to decode keeps an empty text, which
  // brute_force never allows.
  const auto& tok = testing::real_tokenizer(name);
  std::vector<std::string> texts(tok.vocab_size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const TokenId id = static_cast<TokenId>(i);
    auto text = tok.decode(std::span<const TokenId>(&id, 1), true);
    if (text) texts[i] = *text;
  }
  return std::make_shared<const TokenEnv>(TokenEnv::from_texts(texts, eos));
}

// The reference of a mask: every token's text appended to the prefix and scanned whole.
TokenMask brute_force(const std::string& prefix, const TokenEnv& env) {
  TokenMask mask(env.vocab_size());
  for (std::size_t i = 0; i < env.vocab_size(); ++i) {
    const auto text = env.bytes(static_cast<TokenId>(i));
    // Empty texts are skipped, because an empty token would leave the prefix unchanged and so
    // always pass the scan.
    if (!text.empty() && JsonPrefixScanner::scan(prefix + std::string(text))) mask.set(i);
  }
  // The end-of-sequence token is allowed only when the prefix by itself is a complete document, so
  // after "{" it is masked off but after "{}" it is allowed.
  if (env.eos() && json_text_is_complete(prefix)) mask.set(*env.eos());
  return mask;
}

TEST(JsonTokenMasker, AllowedSetsAtTypicalPoints) {
  const TokenId eos = 2;
  auto env = decoded_env("llama2", eos);
  JsonTokenMasker masker(env);
  // Finds the first token whose text is exactly `text`. A text with no token is reported as a
  // failure rather than as disallowed.
  auto allows = [&](const TokenMask& mask, std::string_view text) {
    for (std::size_t i = 0; i < env->vocab_size(); ++i)
      if (env->bytes(static_cast<TokenId>(i)) == text) return mask.test(i);
    ADD_FAILURE() << "no token " << text;
    return false;
  };
  const JsonPrefixScanner start;
  // A default scanner stands for the empty prefix, which is incomplete, so the end-of-sequence
  // token must be refused there.
  const TokenMask& at_start = masker.mask(start);
  for (const char* ok : {"{", "[", "\"", "1", "-", "t", "f", "n", " ", "\n", "true", "{\""})
    EXPECT_TRUE(allows(at_start, ok)) << ok;
  for (const char* bad : {"}", "]", "x", ",", ":"}) EXPECT_FALSE(allows(at_start, bad)) << bad;
  EXPECT_FALSE(at_start.test(eos));

  const auto in_string = *JsonPrefixScanner::scan("{\"na");
  const TokenMask& string_mask = masker.mask(in_string);
  for (const char* ok : {"x", "me", "\":", "\"", "\\", "the"}) EXPECT_TRUE(allows(string_mask, ok)) << ok;
  EXPECT_FALSE(string_mask.test(eos));

  const auto in_number = *JsonPrefixScanner::scan("[12");
  const TokenMask& number_mask = masker.mask(in_number);
  // After "[12" a digit, a fraction, an exponent, a closing bracket, a comma or whitespace may
  // follow. "}" mismatches the open array, and "-" cannot continue a number.
  for (const char* ok : {"3", ".", "e", "]", ",", " "}) EXPECT_TRUE(allows(number_mask, ok)) << ok;
  for (const char* bad : {"}", "-", "x", "\""}) EXPECT_FALSE(allows(number_mask, bad)) << bad;

  const auto after = *JsonPrefixScanner::scan("{\"a\": 1}");
  const TokenMask& after_mask = masker.mask(after);
  EXPECT_TRUE(after_mask.test(eos));
  // Once the document is whole, the only allowed tokens are pure JSON whitespace and the
  // end-of-sequence token.
  for (std::size_t i = 0; i < env->vocab_size(); ++i) {
    if (!after_mask.test(i) || i == eos) continue;
    for (char c : env->bytes(static_cast<TokenId>(i)))
      ASSERT_TRUE(c == ' ' || c == '\n' || c == '\t' || c == '\r') << i;
  }
  EXPECT_TRUE(allows(after_mask, " "));
}

TEST(JsonTokenMasker, MasksEqualBruteForceAlongRandomDocuments) {
  const TokenId eos = 151645;
  auto env = decoded_env("qwen3", eos);
  JsonTokenMasker masker(env);
  // A fixed seed makes the four random documents repeat from run to run.
  std::mt19937 rng(99);
  std::vector<TokenId> allowed;
  for (int doc = 0; doc < 4; ++doc) {
    std::string text;
    JsonPrefixScanner state;
    for (int step = 0; step < 12; ++step) {
      const TokenMask& mask = masker.mask(state);
      // The mask is checked before every pick, starting from the empty prefix, so the masker and
      // the reference see the same text at each step.
      ASSERT_EQ(mask, brute_force(text, *env)) << "after '" << text << "'";
      allowed.clear();
      for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask.test(i) && i != eos) allowed.push_back(static_cast<TokenId>(i));
      ASSERT_FALSE(allowed.empty());
      const auto piece = env->bytes(allowed[rng() % allowed.size()]);
      text += piece;
      // Any piece the mask allowed must also be accepted by feed, keeping the state in step with
      // `text`.
      ASSERT_TRUE(state.feed(piece));
    }
  }
}

// Over raw token bytes, where many tokens are pieces of a UTF-8 character: inside strings, cut
// characters and surrogate escapes, masks still equal the brute force.
TEST(JsonTokenMasker, MasksOverRawBytesKeepStringsValid) {
  const auto& tok = testing::real_tokenizer("qwen3");
  const TokenId eos = 151645;
  // Token texts here are raw bytes, not decoded strings, so many tokens hold only part of a UTF-8
  // character.
  auto env = std::make_shared<const TokenEnv>(TokenEnv::from_tokenizer(tok, tok.vocab_size(), eos));
  JsonTokenMasker masker(env);
  for (const char* prefix : {"{\"a\": \"x", "[\"\xE4", "[\"\xE4\xB8", "\"\xF0\x9F", "\"\\uD83D",
                             "\"\\uD83D\\", "\"\\ud83d\\uDE", "\"\\u00"}) {
    const auto state = JsonPrefixScanner::scan(prefix);
    ASSERT_TRUE(state) << prefix;
    const TokenMask& mask = masker.mask(*state);
    EXPECT_EQ(mask, brute_force(prefix, *env)) << prefix;
    // Every prefix here is still open, so at least one token must continue it.
    EXPECT_TRUE(mask.any()) << prefix;
  }
}

// Generation under the masks alone: random picks, biased to close what is open, until the
// end-of-sequence token is picked. Everything produced must parse with a strict parser.
TEST(JsonTokenMasker, RandomGenerationsParseStrictly) {
  const TokenId eos = 2;
  auto env = decoded_env("llama2", eos);
  JsonTokenMasker masker(env);
  std::mt19937 rng(5);
  std::vector<TokenId> allowed, closing;
  int finished = 0;
  for (int doc = 0; doc < 50; ++doc) {
    std::string text;
    JsonPrefixScanner state;
    bool ended = false;
    for (int step = 0; step < 400 && !ended; ++step) {
      const TokenMask& mask = masker.mask(state);
      // When the end-of-sequence token is allowed it is always taken after step 20, and before
      // that only one time in four.
      if (mask.test(eos) && (step > 20 || rng() % 4 == 0)) {
        ended = true;
        break;
      }
      allowed.clear();
      closing.clear();
      for (std::size_t i = 0; i < mask.size(); ++i) {
        if (!mask.test(i) || i == eos) continue;
        allowed.push_back(static_cast<TokenId>(i));
        const auto t = env->bytes(static_cast<TokenId>(i));
        // The closing pool holds tokens with a closing brace, bracket or quote, plus "0" and "e",
        // which can finish a number after a sign or exponent, or a literal such as "tru".
        if (t.find_first_of("}]\"") != std::string_view::npos || t == "0" || t == "e") closing.push_back(static_cast<TokenId>(i));
      }
      ASSERT_FALSE(allowed.empty()) << text;
      // From step 11 on, about two picks in three come from the closing pool whenever it is
      // non-empty, steering the text toward an end within 400 steps.
      const bool close = step > 10 && !closing.empty() && rng() % 3 != 0;
      const auto& pool = close ? closing : allowed;
      const auto piece = env->bytes(pool[rng() % pool.size()]);
      text += piece;
      ASSERT_TRUE(state.feed(piece)) << text;
    }
    if (!ended) continue;  // a generation that ran out of steps proves nothing either way
    EXPECT_TRUE(json_text_is_complete(text)) << text;
    // Syntax errors fail; a number beyond double's range (a parser limit that the JSON
    // grammar does not have) is the one tolerated complaint.
    try {
      const auto parsed = nlohmann::json::parse(text);
      EXPECT_FALSE(parsed.is_discarded());
    } catch (const nlohmann::json::out_of_range& e) {
      EXPECT_EQ(e.id, 406) << text << ": " << e.what();
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << text << ": " << e.what();
    }
    ++finished;
  }
  // At least 40 of the 50 generations must reach the end-of-sequence token within their step
  // limit.
  EXPECT_GE(finished, 40);
}

}  // namespace
}  // namespace corvane::grammar
