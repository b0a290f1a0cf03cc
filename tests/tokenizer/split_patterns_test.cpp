// The hand-written split matchers against Oniguruma running the same patterns: the character
// classes over every code point, and the matches over random and corpus texts.

#include "tokenizer/split_patterns.h"

#include <gtest/gtest.h>

#include <random>

#include "common/utf8.h"
#include "tokenizer/corpus_support.h"
#include "tokenizer/pre_tokenizers.h"
#include "tokenizer/regex.h"

namespace corvane::tokenizer {
namespace {

// find_all appends each match's byte range to out and reports failure through work. A failed
// search adds a test failure here and still returns the ranges already found.
std::vector<MatchRange> matches(const Regex& regex, std::string_view text) {
  std::vector<MatchRange> out;
  SearchWork work(text.size());
  EXPECT_TRUE(regex.find_all(text, out, work)) << work.error();
  return out;
}

// Built once, on the first call. Each pattern must be recognized by known_split_pattern, which
// MatchLikeOnigurumaOnRandomText asserts. The second and third differ only in taking numbers up to
// three at a time or one at a time.
const std::vector<std::string>& known_patterns() {
  static const std::vector<std::string> patterns = {
      std::string(kByteLevelPattern),
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
      R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
  };
  return patterns;
}

TEST(SplitPatterns, ClassesAgreeWithOnigurumaOnEveryCodePoint) {
  std::string all;
  std::vector<char32_t> code_points;
  // Every Unicode scalar value goes into one string. Surrogates U+D800 to U+DFFF are left out
  // because UTF-8 cannot encode them, and code_points keeps the same values in the same order.
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    common::append_utf8(all, c);
    code_points.push_back(c);
  }
  const std::vector<std::pair<std::string, bool (*)(char32_t)>> classes = {
      {R"(\p{L})", split_classes::is_letter},
      {R"(\p{N})", split_classes::is_number},
      {R"(\s)", split_classes::is_space},
      {R"([\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}])", split_classes::is_upper_like},
      {R"([\p{Ll}\p{Lm}\p{Lo}\p{M}])", split_classes::is_lower_like},
  };
  for (const auto& [pattern, predicate] : classes) {
    // false selects the compile that the tests label Oniguruma, so each class is judged by its own
    // regex.
    auto regex = Regex::compile(pattern, false);
    ASSERT_TRUE(regex) << regex.error();
    std::vector<bool> matched(0x110000, false);
    // Each class matches one code point, so a match's first code point is the character matched;
    // next_code_point moves pos past it and yields its value.
    for (const auto& m : matches(*regex, all)) {
      std::size_t pos = m.start;
      matched[*common::next_code_point(all, pos)] = true;
    }
    std::size_t differences = 0;
    for (char32_t c : code_points) {
      // Every difference is counted, but only the first five are printed, so a wrong table cannot
      // flood the log.
      if (matched[c] != predicate(c) && ++differences <= 5)
        ADD_FAILURE() << pattern << " differs at U+" << std::hex << static_cast<unsigned>(c);
    }
    EXPECT_EQ(differences, 0u) << pattern;
  }
}


// Characters that sit on the edges of the patterns' classes.
std::vector<std::string> alphabet() {
  std::vector<std::string> out;
  for (char32_t c : std::u32string(
           U"aAzZsStTrReEvVmMlLdDx'' '  \t\n\r\n\v\f/.,!?-_0179"
           U"\u00a0\u0085\u1680\u2003\u2028\u3000\u200b\u200d\ufeff"  // spaces and formats
           U"\u0301\u0903\u20dd"                                      // Mn, Mc, Me
           U"\u01c5\u02b0\u4e2d\u05d0\u00c4\u00e9\u0130\u00df"        // Lt, Lm, Lo, Lu, Ll
           U"\u0663\u216b\u00bd\u00b2"                                // Nd, Nl, No
           U"\u017f\u212a\ufb06\u0149"                                // case-folding oddities
           U"\U0001F600\U0001D400\u00a9\u2581\u0120")) {
    std::string s;
    common::append_utf8(s, c);
    out.push_back(s);
  }
  return out;
}

TEST(SplitPatterns, MatchLikeOnigurumaOnRandomText) {
  const auto chars = alphabet();
  // A fixed seed repeats the same texts on every run.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
  // Each text has 1 to 14 characters drawn from the alphabet.
  std::uniform_int_distribution<int> length(1, 14);
  for (const auto& pattern : known_patterns()) {
    auto fast = Regex::compile(pattern, true);
    auto slow = Regex::compile(pattern, false);
    ASSERT_TRUE(fast && slow);
    ASSERT_TRUE(known_split_pattern(pattern)) << pattern;
    int failures = 0;
    // Up to 60,000 texts per pattern, stopping after five mismatches.
    for (int n = 0; n < 60000 && failures < 5; ++n) {
      std::string text;
      for (int k = length(rng); k > 0; --k) text += chars[pick(rng)];
      const auto a = matches(*fast, text);
      const auto b = matches(*slow, text);
      bool same = a.size() == b.size();
      for (std::size_t i = 0; same && i < a.size(); ++i)
        same = a[i].start == b[i].start && a[i].end == b[i].end;
      if (!same) {
        ++failures;
        std::string where;
        // The message shows Oniguruma's matches, each in brackets, next to the text as JSON.
        for (const auto& m : b) where += "[" + text.substr(m.start, m.end - m.start) + "]";
        ADD_FAILURE() << "pattern " << pattern << "\n  text " << nlohmann::json(text).dump()
                      << "\n  Oniguruma " << nlohmann::json(where).dump();
      }
    }
  }
}

TEST(SplitPatterns, MatchLikeOnigurumaOnTheCorpus) {
  for (const auto& pattern : known_patterns()) {
    auto fast = Regex::compile(pattern, true);
    auto slow = Regex::compile(pattern, false);
    ASSERT_TRUE(fast && slow);
    // ASSERT stops at the first corpus text on which the match count or any range differs.
    for (const auto& text : testing::load_corpus()) {
      const auto a = matches(*fast, text.text);
      const auto b = matches(*slow, text.text);
      ASSERT_EQ(a.size(), b.size()) << pattern << " on " << text.name;
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].start, b[i].start) << pattern << " on " << text.name;
        ASSERT_EQ(a[i].end, b[i].end) << pattern << " on " << text.name;
      }
    }
  }
}

TEST(SplitPatterns, OtherPatternsStayWithOniguruma) {
  EXPECT_FALSE(known_split_pattern(R"(\p{L}+)"));
  // One character off a known pattern.
  std::string p = known_patterns()[1];
  // Replacing only the final character, the closing parenthesis, is enough for the pattern to be
  // refused.
  p.back() = '*';
  EXPECT_FALSE(known_split_pattern(p));
}

}  // namespace
}  // namespace corvane::tokenizer
