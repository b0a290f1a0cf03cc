#include <gtest/gtest.h>

#include <algorithm>
#include <random>
// GCC 12 reports a false maybe-uninitialized inside <regex> in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/memory_limit.h"
#include "grammar/regex.h"
#include "grammar/regex_matcher.h"
#include "grammar/token_trie.h"
#include "vocab_support.h"

namespace corvane::grammar {
namespace {

struct MatchCase {
  const char* pattern;
  std::vector<std::string> yes;
  std::vector<std::string> no;
};

TEST(Regex, WholeTextMatches) {
  const MatchCase cases[] = {
      {"abc", {"abc"}, {"", "ab", "abcd", "xabc"}},
      {"^abc$", {"abc"}, {"abcabc"}},
      {"a|bc|", {"a", "bc", ""}, {"b", "abc"}},
      {"(ab)*c", {"c", "abc", "ababc"}, {"ac", "abab"}},
      {"a+b?", {"a", "aab"}, {"", "b", "abb"}},
      {"a{2,3}", {"aa", "aaa"}, {"a", "aaaa"}},
      {"a{2}", {"aa"}, {"a", "aaa"}},
      {"a{2,}", {"aa", "aaaaa"}, {"a"}},
      {"(?:x|y){0,2}z", {"z", "xz", "yxz"}, {"xyxz"}},
      {"(?P<n>\\d+)-(?<m>\\w)", {"12-a", "0-_"}, {"-a", "1-", "1-ab"}},
      {"[a-c-]+", {"a-b", "cc", "-"}, {"d", "A"}},
      {"[^a-c]", {"d", "\n", "é", "中"}, {"a", "", "dd"}},
      {"[]a]", {"]", "a"}, {"b"}},
      {"\\d\\D\\s\\S\\w\\W", {"1a b_!", "9\xC3\xA9\t.z "}, {"11 b_!"}},
      {".", {"a", "é", "中", "😀"}, {"\n", "", "\xC3", "ab"}},
      {"\\x41\\x{1F600}\\u00e9", {"A😀é"}, {"A"}},
      {"é+中", {"éé中"}, {"e中"}},
      {"\\.\\*\\(\\)\\[\\]\\{\\}\\|\\\\", {".*()[]{}|\\"}, {"a"}},
      {"a{,3}", {"a{,3}"}, {"aaa"}},  // not a quantifier: literal braces
      {"a*?b+?", {"aab"}, {"a"}},
      {"[\\d.]+", {"3.14"}, {"3,14"}},
      {"\\n\\t\\r\\f\\v\\0", {std::string("\n\t\r\f\v\0", 6)}, {"n"}},
      {"[^\\x00-\\x{10FFFF}]", {}, {"a", ""}},
  };
  for (const auto& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex) << c.pattern << ": " << regex.error().message();
    for (const auto& s : c.yes) EXPECT_TRUE(regex->matches(s)) << c.pattern << " on " << s;
    for (const auto& s : c.no) EXPECT_FALSE(regex->matches(s)) << c.pattern << " on " << s;
  }
}

TEST(Regex, InvalidOrUnsupportedPatterns) {
  const std::pair<const char*, const char*> cases[] = {
      {"(ab", "unclosed '('"},
      {"ab)", "unmatched ')'"},
      {"[ab", "unclosed '['"},
      {"*a", "follows nothing"},
      {"a{3,2}", "maximum below its minimum"},
      {"a{1001}", "larger than 1000"},
      {"[z-a]", "out of order"},
      {"a(?=b)", "lookaround"},
      {"(?i)a", "not supported"},
      {"(a)\\1", "backreference"},
      {"\\bword", "word boundary"},
      {"\\p{L}", "Unicode property"},
      {"a*+", "possessive"},
      {"a$b", "anchors"},
      {"a^", "anchors"},
      {"\\q", "unknown escape"},
      {"\\x4", "hex digits"},
      {"\\uD800", "surrogate"},
      {"\xFF", "not valid UTF-8"},
      {"ab\\", "ends with a backslash"},
      {"a**", "multiple repeat"},
      {"a{2}{3}", "multiple repeat"},
  };
  for (const auto& [pattern, message] : cases) {
    auto regex = Regex::compile(pattern);
    ASSERT_FALSE(regex) << pattern;
    EXPECT_EQ(regex.error().kind(), GrammarErrorKind::InvalidPattern) << pattern;
    EXPECT_NE(regex.error().message().find(message), std::string::npos)
        << pattern << ": " << regex.error().message();
  }
}

// A pattern no text matches would allow nothing at the first step: refused when compiled.
TEST(RegexMatcher, PatternsThatMatchNothingAreRefused) {
  std::vector<std::string> texts{"a", "b"};
  const auto env = std::make_shared<const TokenEnv>(TokenEnv::from_texts(texts, std::nullopt));
  for (const char* pattern : {"a[^\\s\\S]", "[^\\s\\S]", "(a[^\\s\\S]|b[^\\s\\S]c)+"}) {
    auto m = make_matcher(ConstraintKind::Regex, pattern, env);
    ASSERT_FALSE(m) << pattern;
    EXPECT_EQ(m.error().kind(), GrammarErrorKind::InvalidPattern);
    EXPECT_NE(m.error().message().find("matches no text"), std::string::npos) << m.error().message();
  }
  EXPECT_TRUE(make_matcher(ConstraintKind::Regex, "a[^\\s\\S]|", env));  // the empty text
}

TEST(Regex, SizeLimits) {
  auto huge = Regex::compile("((((a{1000}){1000}){1000}){1000})");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), GrammarErrorKind::TooComplex);
  std::string deep(300, '(');
  deep += "a" + std::string(300, ')');
  auto nested = Regex::compile(deep);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message().find("nested too deeply"), std::string::npos);
}

// A part that needs a byte on every way on which another part can no longer read has no text
// in common with it: known at once, where searching their states together takes thousands of
// steps for every new state. Here a pattern needs an "@" once an e-mail's host has begun.
TEST(Regex, PartsAtOddsOverAByteAreDeadAtOnce) {
  std::vector<Regex> parts;
  for (const char* p : {"[\\s\\S]*t[q-z]E{12}ae{16}%e+@x", "[A-Za-z0-9%+-]+@[a-z0-9]{1,63}(?:\\.[a-z0-9]{1,63})*",
                        "[\\s\\S]{1,254}"})
    parts.push_back(*Regex::compile(p, Regex::kDefaultDfaStates, Regex::Text::JsonString));
  Regex regex = Regex::intersect(std::move(parts));
  Regex::State s = regex.start();
  for (char c : std::string_view("\"ab")) ASSERT_NE(s = regex.step(s, static_cast<std::uint8_t>(c)), Regex::kDead) << c;
  // An "@" now would leave the pattern's own "@" nowhere to go.
  const std::size_t before = regex.search_work();
  EXPECT_EQ(regex.step(s, '@'), Regex::kDead);
  EXPECT_LT(regex.search_work() - before, 100u);
  // Without the "@", the pattern's way is open and found.
  Regex::State t = regex.start();
  for (char c : std::string_view("\"tqE")) ASSERT_NE(t = regex.step(t, static_cast<std::uint8_t>(c)), Regex::kDead) << c;
}

// Patterns that each need one letter somewhere (a schema's allOf of N of them): a search for a
// text all of them accept takes about N steps from every state, where asking each subset of the
// parts first took 2^N searches. Counted in tuples expanded, under a CPU cap for the code that
// does not end.
TEST(Regex, ManyPartsEachNeedingALetterAreSearchedInLinearWork) {
  constexpr int kParts = 24;
  const int code = test_support::run_with_cpu_limit(20, [] {
    std::vector<Regex> parts;
    for (int i = 0; i < kParts; ++i)
      parts.push_back(*Regex::compile(fmt::format("[\\s\\S]*{}[\\s\\S]*", static_cast<char>('a' + i)),
                                      Regex::kDefaultDfaStates, Regex::Text::JsonString));
    Regex regex = Regex::intersect(std::move(parts));
    if (regex.start() == Regex::kDead) return 1;
    if (regex.search_work() > 4 * kParts) return 2;
    // Walks through the letters in random orders, with other bytes between: every step has a
    // way on, the end comes only once every letter was read, each new state costs a search of
    // about the letters still missing.
    std::mt19937 rng(4);
    std::size_t steps = 0;
    for (int walk = 0; walk < 8; ++walk) {
      std::string letters;
      for (int i = 0; i < kParts; ++i) letters += static_cast<char>('a' + i);
      std::shuffle(letters.begin(), letters.end(), rng);
      Regex::State s = regex.step(regex.start(), '"');
      for (std::size_t i = 0; i < letters.size(); ++i) {
        for (char c : {letters[i], static_cast<char>('z' - rng() % 2), ' '}) {
          s = regex.step(s, static_cast<std::uint8_t>(c));
          ++steps;
          if (s == Regex::kDead) return 3;
        }
        const bool whole = i + 1 == letters.size();
        if ((regex.step(s, '"') != Regex::kDead) != whole) return 4;
      }
      if (!regex.accepting(regex.step(s, '"'))) return 5;
    }
    return regex.search_work() <= 4 * kParts * steps ? 0 : 6;
  });
  EXPECT_EQ(code, 0) << "1: no start, 2: the start's search too long, 3: a letter refused, 4: the end allowed "
                        "before every letter or refused after, 5: not a match, 6: searches too long, -24: CPU cap";
}

// The DFA is a cache: once full it is reset, the states held saved and restored, and stepping
// goes on exactly; an intersection's parts reset with it.
TEST(Regex, ACacheResetKeepsTheStatesHeld) {
  std::vector<Regex> parts;
  // The parts hold more than the liveness search of one step visits.
  for (const char* p : {"(a|b)*a(a|b){12}", "[ab]*b[ab]{3}"}) parts.push_back(*Regex::compile(p, 4096));
  struct Case {
    Regex regex;
    bool (*accepting)(const std::string& text);
  };
  Case cases[] = {
      {*Regex::compile("(a|b)*a(a|b){12}", 64),
       [](const std::string& t) { return t.size() >= 13 && t[t.size() - 13] == 'a'; }},
      {Regex::intersect(std::move(parts), 64),
       [](const std::string& t) { return t.size() >= 13 && t[t.size() - 13] == 'a' && t[t.size() - 4] == 'b'; }},
  };
  for (auto& [regex, accepting] : cases) {
    std::mt19937 rng(1);
    std::string text;
    Regex::State s = regex.start();
    int resets = 0;
    for (int i = 0; i < 3000; ++i) {
      text += rng() % 2 ? 'a' : 'b';
      s = regex.step(s, static_cast<std::uint8_t>(text.back()));
      ASSERT_NE(s, Regex::kDead) << i;
      ASSERT_EQ(regex.accepting(s), accepting(text)) << i;
      if (regex.full()) {
        const auto saved = regex.save(s);
        regex.reset();
        EXPECT_FALSE(regex.full());
        s = regex.restore(saved);
        ++resets;
        EXPECT_LE(regex.dfa_state_count(), 2u);
      }
      ASSERT_LE(regex.dfa_state_count(), 66u);
    }
    EXPECT_GT(resets, 10);
  }
}

// The automaton against the standard library's backtracking engine on ASCII patterns and
// texts (whole-text match in both).
TEST(Regex, AgreesWithStdRegexOnRandomAsciiPatterns) {
  std::mt19937 rng(7);
  const char* atoms[] = {"a", "b", "ab", "[a-c]", "[^b]", "\\d", "\\s", ".", "(a|bc)", "(?:b|)"};
  const std::string alphabet = "abc1 \n";
  for (int p = 0; p < 300; ++p) {
    std::string pattern;
    const int parts = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < parts; ++i) {
      pattern += atoms[rng() % std::size(atoms)];
      static const char* quantifiers[] = {"", "", "*", "+", "?", "{2}", "{1,3}", "{0,}"};
      pattern += quantifiers[rng() % std::size(quantifiers)];
    }
    if (rng() % 5 == 0) pattern += "|" + std::string(atoms[rng() % std::size(atoms)]);
    auto regex = Regex::compile(pattern);
    ASSERT_TRUE(regex) << pattern;
    const std::regex reference(pattern, std::regex::ECMAScript);
    for (int t = 0; t < 60; ++t) {
      std::string text;
      const int len = static_cast<int>(rng() % 7);
      for (int k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
      ASSERT_EQ(regex->matches(text), std::regex_match(text, reference))
          << pattern << " on '" << text << "'";
    }
  }
}

// A random pattern over pieces that real vocabularies hold in many tokens.
std::string random_pattern(std::mt19937& rng, int depth = 0) {
  static const char* atoms[] = {"a", "e", "th", " ", "[a-z]", "[0-9]", "\\d", "\\w", "\\s", ".",
                                "[^a-m]", "é", "中", "[A-Z ]", "\"", "-", "(?:in|on|at)"};
  const int parts = 1 + static_cast<int>(rng() % 4);
  std::string out;
  for (int i = 0; i < parts; ++i) {
    std::string piece;
    if (depth < 2 && rng() % 4 == 0) {
      piece = "(" + random_pattern(rng, depth + 1) + "|" + random_pattern(rng, depth + 1) + ")";
    } else {
      piece = atoms[rng() % std::size(atoms)];
    }
    switch (rng() % 6) {
      case 0: piece += "*"; break;
      case 1: piece += "+"; break;
      case 2: piece += "?"; break;
      case 3: piece += "{1," + std::to_string(1 + rng() % 4) + "}"; break;
      default: break;
    }
    out += piece;
  }
  return out;
}

// The reference: every token's bytes stepped through the automaton one by one.
TokenMask brute_force(Regex& regex, Regex::State state, const TokenEnv& env) {
  TokenMask mask(env.vocab_size());
  for (std::size_t i = 0; i < env.vocab_size(); ++i) {
    const auto bytes = env.bytes(static_cast<TokenId>(i));
    if (bytes.empty()) continue;
    Regex::State s = state;
    for (char c : bytes) s = regex.step(s, static_cast<std::uint8_t>(c));
    if (s != Regex::kDead) mask.set(i);
  }
  if (env.eos() && regex.accepting(state)) mask.set(*env.eos());
  return mask;
}

void check_random_masks(const char* tokenizer_name, std::uint32_t eos, int patterns) {
  const auto& tok = testing::real_tokenizer(tokenizer_name);
  auto env = std::make_shared<const TokenEnv>(TokenEnv::from_tokenizer(tok, tok.vocab_size(), eos));
  std::mt19937 rng(20261212);
  int nontrivial = 0;
  for (int p = 0; p < patterns; ++p) {
    const std::string pattern = random_pattern(rng);
    auto matcher = RegexMatcher::create(pattern, env);
    ASSERT_TRUE(matcher) << pattern << ": " << matcher.error().message();
    // The reference runs its own automaton, advanced by the fed tokens' bytes.
    auto reference = Regex::compile(pattern);
    ASSERT_TRUE(reference);
    Regex::State ref_state = reference->start();
    // Follow a random path of allowed tokens, comparing the mask at every step.
    for (int step = 0; step < 6; ++step) {
      auto next = (*matcher)->next_tokens();
      ASSERT_TRUE(next) << pattern;
      if (next->kind == NextTokens::Kind::Stop) break;
      const TokenMask expected = brute_force(*reference, ref_state, *env);
      ASSERT_EQ(*next->allowed, expected) << pattern << " at step " << step;
      std::vector<TokenId> allowed;
      for (std::size_t i = 0; i < expected.size(); ++i)
        if (expected.test(i) && i != eos) allowed.push_back(static_cast<TokenId>(i));
      if (allowed.empty()) break;
      if (allowed.size() > 1 && allowed.size() < env->vocab_size() / 2) ++nontrivial;
      const TokenId pick = allowed[rng() % allowed.size()];
      ASSERT_TRUE((*matcher)->consume_token(pick)) << pattern;
      for (char c : env->bytes(pick)) ref_state = reference->step(ref_state, static_cast<std::uint8_t>(c));
    }
  }
  EXPECT_GT(nontrivial, patterns / 2);
}

TEST(RegexMatcher, MasksEqualBruteForceOnLlama2Vocabulary) { check_random_masks("llama2", 2, 40); }
TEST(RegexMatcher, MasksEqualBruteForceOnQwen3Vocabulary) {
  check_random_masks("qwen3", 151645, 25);
}

TEST(RegexMatcher, FeedsAndStops) {
  // ids: 0 "ab", 1 "c", 2 "abc", 3 "x", 4 eos, 5 "" (empty), 6 special.
  const std::vector<std::string> texts{"ab", "c", "abc", "x", "", "", "\xFF<s>"};
  auto env = std::make_shared<const TokenEnv>(TokenEnv::from_texts(texts, 4));
  auto m = RegexMatcher::create("abc", env);
  ASSERT_TRUE(m);
  auto first = (*m)->next_tokens();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, NextTokens::Kind::Allowed);
  EXPECT_TRUE(first->allowed->test(0));
  EXPECT_TRUE(first->allowed->test(2));
  EXPECT_EQ(first->allowed->count(), 2u);  // not eos, not the empty or special token

  auto rejected = (*m)->consume_token(3);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), GrammarErrorKind::Rejected);
  EXPECT_FALSE((*m)->consume_token(4));  // eos before a match
  EXPECT_FALSE((*m)->consume_token(6));
  EXPECT_FALSE((*m)->consume_token(99));
  ASSERT_TRUE((*m)->consume_token(0));
  ASSERT_TRUE((*m)->consume_token(1));
  auto done = (*m)->next_tokens();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, NextTokens::Kind::Stop);

  // A pattern that may end or go on offers the end-of-sequence token beside the rest.
  auto more = RegexMatcher::create("(ab)+", env);
  ASSERT_TRUE(more);
  ASSERT_TRUE((*more)->consume_token(0));
  auto next = (*more)->next_tokens();
  ASSERT_TRUE(next);
  ASSERT_EQ(next->kind, NextTokens::Kind::Allowed);
  EXPECT_TRUE(next->allowed->test(4));
  EXPECT_TRUE(next->allowed->test(0));
  ASSERT_TRUE((*more)->consume_token(4));
  EXPECT_EQ((*more)->next_tokens()->kind, NextTokens::Kind::Stop);
  EXPECT_FALSE((*more)->consume_token(0));
}

}  // namespace
}  // namespace corvane::grammar
