// Patterns from a tokenizer.json file (Split pre-tokenizers, Replace normalizers and decoders)
// on text made for them: the searches of one encode or decode together do work in proportion to
// the text, and a search that cannot finish within it fails the operation with an error naming
// the pattern, never a different split or replacement. Ordinary text stays far from the bound.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/allocation_count.h"
#include "common/budget.h"
#include "common/memory_limit.h"
#include "common/utf8.h"
#include "tokenizer/char_tokenizer.h"
#include "tokenizer/corpus_support.h"
#include "tokenizer/regex.h"
#include "tokenizer/tokenizer.h"

// The part of Oniguruma's interface the work count needs: its header cannot be included with
// gtest's, as both declare `struct re_registers`.
extern "C" {
struct OnigCalloutArgsStruct;
int onig_set_progress_callout(int (*callout)(OnigCalloutArgsStruct*, void*));
}

// The load check compiles pieces of a pattern and tries characters on them: these stand in for
// Oniguruma's compile, match and free calls in this program (the library's own are reached
// through dlsym), so that a test can count them. Past the cap a compile fails for want of memory,
// which fails the load, so that a run without a bound ends soon (and fails the test).
namespace {
std::atomic<bool> g_count_onig{false};
std::atomic<std::uint64_t> g_onig_calls{0};
std::uint64_t g_onig_cap = 0;
// Regexes compiled and not yet freed while counting, and the most at once.
std::atomic<std::int64_t> g_onig_alive{0};
std::atomic<std::int64_t> g_onig_most_alive{0};
}  // namespace
extern "C" {
int onig_new(void** regex, const unsigned char* pattern, const unsigned char* pattern_end,
             unsigned int option, void* encoding, void* syntax, void* error_info) {
  using Fn = int (*)(void**, const unsigned char*, const unsigned char*, unsigned int, void*, void*, void*);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "onig_new"));
  if (g_count_onig && ++g_onig_calls > g_onig_cap) return -5;  // ONIGERR_MEMORY
  const int rc = real(regex, pattern, pattern_end, option, encoding, syntax, error_info);
  if (g_count_onig && rc == 0) {
    const std::int64_t alive = ++g_onig_alive;
    if (alive > g_onig_most_alive) g_onig_most_alive = alive;
  }
  return rc;
}
void onig_free(void* regex) {
  using Fn = void (*)(void*);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "onig_free"));
  if (g_count_onig && regex != nullptr) --g_onig_alive;
  real(regex);
}
int onig_match(void* regex, const unsigned char* text, const unsigned char* end, const unsigned char* at,
               void* region, unsigned int option) {
  using Fn = int (*)(void*, const unsigned char*, const unsigned char*, const unsigned char*, void*, unsigned int);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "onig_match"));
  if (g_count_onig) ++g_onig_calls;
  return real(regex, text, end, at, region, option);
}
}

namespace corvane::tokenizer {
namespace {

using nlohmann::json;
using testing::ids_of_chars;
using testing::repeat;

Tokenizer make_tokenizer(json stages, const std::vector<std::string>& extra_tokens = {}) {
  return testing::make_char_tokenizer(std::move(stages), extra_tokens);
}
json split(std::string_view pattern) { return testing::split_stage(pattern); }

constexpr int kOnigAbort = -3;           // ONIG_ABORT
constexpr int kOnigCalloutSuccess = 0;  // ONIG_CALLOUT_SUCCESS

// Oniguruma calls this at every `(?{...})` of a pattern that the matcher passes: a count of
// its work that does not depend on how the tokenizer drives it. Past `cap` it aborts the
// search, so that a run without a bound ends soon (and fails the test).
std::atomic<std::uint64_t> g_callouts{0};
std::uint64_t g_callout_cap = 0;
int count_callout(OnigCalloutArgsStruct*, void*) {
  return ++g_callouts > g_callout_cap ? kOnigAbort : kOnigCalloutSuccess;
}

// "(a|aa)+b|." backtracks exponentially in the length of a run of "a" at every position of the
// run: Oniguruma's cap of one search never trips on runs of 30, and 200 of them took 31 s.
TEST(PatternWork, AnExponentialSplitPatternIsBoundedByTheText) {
  const Tokenizer t = make_tokenizer(split("(?:a(?{step})|aa(?{step}))+b|."));
  const std::string text = repeat(repeat("a", 30) + "c", 200);
  g_callouts = 0;
  // A few callouts a backtracking step of the allowance (the square term's ceiling, for this text).
  g_callout_cap = 8 * std::max(SearchWork::kStepsPerByte * text.size(), SearchWork::kMaxSquareSteps);
  onig_set_progress_callout(count_callout);
  TokenizerResult<std::vector<TokenId>> ids = std::vector<TokenId>{};
  // A thread of its own: Oniguruma takes the callout into a thread's match settings when they
  // are first made.
  std::thread([&] { ids = t.encode(text, false); }).join();
  onig_set_progress_callout(nullptr);
  EXPECT_GT(g_callouts.load(), 0u) << "the work count saw no search";
  EXPECT_LE(g_callouts.load(), g_callout_cap);
  if (ids) {
    EXPECT_EQ(*ids, ids_of_chars(t, text));
  } else {
    EXPECT_EQ(ids.error().kind(), TokenizerErrorKind::PatternSearch);
    EXPECT_NE(ids.error().message().find("\"(?:a(?{step})|aa(?{step}))+b|.\""), std::string::npos)
        << ids.error().message();
  }
}

// The allowance grows with the text: under the same pattern, 40 "a" stop after work in
// proportion to their bytes, and 1,000 after work in the square of them (a few steps a square
// byte), where a fixed floor of 2^25 steps for every encode made each take a third of a second.
// Added tokens found before the normalizer are never searched and add nothing to it.
TEST(PatternWork, AnEncodesAllowanceGrowsWithItsText) {
  json stages = split("(?:a(?{step})|aa(?{step}))+b|.");
  stages["added_tokens"] = {{{"id", 9}, {"content", "<t>"}, {"special", true}}};
  const Tokenizer t = make_tokenizer(stages, {"<t>"});
  struct Case {
    std::size_t bytes;
    std::size_t tokens;   // "<t>" after them
    std::uint64_t steps;  // the most the encode may take
  };
  for (const auto& [bytes, tokens, steps] :
       {Case{40, 0, 256 * 40}, Case{1000, 0, 4 * 1000 * 1000}, Case{40, 1000, 256 * 40}}) {
    g_callouts = 0;
    g_callout_cap = 2 * steps;  // about a callout a backtracking step
    onig_set_progress_callout(count_callout);
    TokenizerResult<std::vector<TokenId>> ids = std::vector<TokenId>{};
    std::thread([&] { ids = t.encode(repeat("a", bytes) + repeat("<t>", tokens), false); }).join();
    onig_set_progress_callout(nullptr);
    EXPECT_GT(g_callouts.load(), 0u) << "the work count saw no search";
    EXPECT_LE(g_callouts.load(), g_callout_cap) << bytes << " bytes, " << tokens << " tokens";
    ASSERT_FALSE(ids) << bytes << " bytes, " << tokens << " tokens";
    EXPECT_EQ(ids.error().kind(), TokenizerErrorKind::PatternSearch) << ids.error().message();
  }
}

// The patterns search the text as the normalizer makes it, which may be longer: a tab written as
// four spaces. A run of 500 tabs before "x" is 2,000 spaces to `\s+$|.`, which backtracks over
// the run at every start in it: more work than the allowance of the 501 bytes before the
// normalizer (about 750,000 steps), within that of the 2,001 after (about 12 million). The
// encode is sized by the longest form each part of its text takes before a search: the text
// as it comes, the form a normalizer's Replace searches, the normalized text, summed over the
// parts that added tokens cut, which the normalizer takes one by one. Each such text gives the
// ids that the text the normalizer makes gives without it.
TEST(PatternWork, AnEncodesAllowanceCountsTheTextAsTheNormalizerMakesIt) {
  auto encode_allowance = [](std::size_t bytes) {
    return common::Budget::proportional_or_square(bytes, SearchWork::kStepsPerByte, SearchWork::kMinSteps,
                                                  SearchWork::kEncodeStepsPerSquareByte, SearchWork::kMaxSquareSteps)
        .limit();
  };
  const json tab = {{"type", "Replace"}, {"pattern", {{"String", "\t"}}}, {"content", "    "}};
  const char* const counted = "(?:\\s(?{step}))+$|.";
  const std::string run = repeat("\t", 500) + "x";
  struct Case {
    const char* name;
    json stages;
    std::string text;
  };
  json after_tab = split(counted);
  after_tab["normalizer"] = tab;
  // The Replace after the tab's searches its form (and finds nothing); the Split after it only
  // finds characters.
  json replace_after_tab = split(".");
  replace_after_tab["normalizer"] = {
      {"type", "Sequence"},
      {"normalizers",
       {tab, {{"type", "Replace"}, {"pattern", {{"Regex", "(?:\\s(?{step}))+$|y"}}}, {"content", "z"}}}}};
  json between_tokens = after_tab;
  between_tokens["added_tokens"] = {{{"id", 9}, {"content", "<t>"}, {"special", true}}};
  const std::string half = repeat("\t", 250) + "x";
  const std::vector<Case> cases = {
      {"a Split after the normalizer", after_tab, run},
      {"a Replace after another", replace_after_tab, run},
      {"parts between added tokens", between_tokens, repeat(half + "<t>", 3) + half},
  };
  for (const auto& c : cases) {
    const Tokenizer t = make_tokenizer(c.stages, {"<t>"});
    json plain_stages = c.stages;
    plain_stages["normalizer"] = nullptr;
    const Tokenizer plain = make_tokenizer(plain_stages, {"<t>"});
    std::string normalized = c.text;
    for (std::size_t at; (at = normalized.find('\t')) != std::string::npos;) normalized.replace(at, 1, "    ");
    const std::uint64_t before = encode_allowance(c.text.size()), after = encode_allowance(normalized.size());
    // A callout for each space the loop steps over, in each of a search's tries.
    g_callouts = 0;
    g_callout_cap = 2 * after;
    onig_set_progress_callout(count_callout);
    TokenizerResult<std::vector<TokenId>> ids = std::vector<TokenId>{};
    std::thread([&] { ids = t.encode(c.text, false); }).join();
    onig_set_progress_callout(nullptr);
    EXPECT_GT(g_callouts.load(), before) << c.name << ": the run takes no more than the text's allowance";
    EXPECT_LE(g_callouts.load(), g_callout_cap) << c.name;
    if (!ids) {
      ADD_FAILURE() << c.name << ": " << ids.error().message();
      continue;
    }
    const auto expected = plain.encode(normalized, false);
    ASSERT_TRUE(expected) << c.name << ": " << expected.error().message();
    EXPECT_EQ(*ids, *expected) << c.name;
  }
}

// A decode's likewise: a Replace after a decoder that lengthened the tokens searches them as they
// are then. Four "a" become 256, each a search charged at least its first try's steps: more than
// the 4,096 steps of 4 bytes.
TEST(PatternWork, ADecodesAllowanceCountsTheTokensAsTheDecodersMakeThem) {
  const json replace = {{"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", repeat("a", 64)}};
  const json search = {{"type", "Replace"}, {"pattern", {{"Regex", "a"}}}, {"content", "b"}};
  const Tokenizer t =
      make_tokenizer({{"decoder", {{"type", "Sequence"}, {"decoders", json::array({replace, search})}}}});
  const TokenId a = t.token_to_id("a").value();
  const auto text = t.decode(std::vector<TokenId>(4, a));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, repeat("b", 256));
}

// Where one search passes its limit (a run of 40 "a": more than 10^8 steps), the search used to
// count as "no match": the split ended there and the rest of the text became one piece.
// Each stage that searches a pattern of the file either does its work or fails the operation.
TEST(PatternWork, ASearchPastItsBoundFailsTheOperationInsteadOfChangingTheResult) {
  const std::string hostile = "c" + repeat("a", 40) + "c";
  struct Case {
    const char* name;
    json stages;
    std::vector<std::string> extra_tokens;
    std::string correct;  // what a search without bounds gives
  };
  json replace_normalizer = split(".");
  replace_normalizer["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "(a|aa)+b|c"}}}, {"content", "X"}};
  const std::vector<Case> cases = {
      {"Split", split("(a|aa)+b|."), {}, "xyz " + hostile},
      {"Replace normalizer", replace_normalizer, {}, "xyz X" + repeat("a", 40) + "X"},
  };
  for (const auto& c : cases) {
    const Tokenizer t = make_tokenizer(c.stages, c.extra_tokens);
    auto ids = t.encode("xyz " + hostile, false);
    if (ids) {
      EXPECT_EQ(*ids, ids_of_chars(t, c.correct)) << c.name;
    } else {
      EXPECT_EQ(ids.error().kind(), TokenizerErrorKind::PatternSearch) << c.name;
      EXPECT_NE(ids.error().message().find("(a|aa)+b|"), std::string::npos) << ids.error().message();
    }
  }

  // The Replace decoder runs on each token: a long token of the vocabulary meets it whole.
  const Tokenizer decoding = make_tokenizer(
      {{"decoder", {{"type", "Replace"}, {"pattern", {{"Regex", "(a|aa)+b|c"}}}, {"content", "X"}}}},
      {hostile});
  const TokenId id = decoding.token_to_id(hostile).value();
  auto text = decoding.decode(std::vector<TokenId>{id});
  if (text) {
    EXPECT_EQ(*text, "X" + repeat("a", 40) + "X");
  } else {
    EXPECT_EQ(text.error().kind(), TokenizerErrorKind::PatternSearch);
    EXPECT_NE(text.error().message().find("\"(a|aa)+b|c\""), std::string::npos) << text.error().message();
  }
}

// The normalizer also runs on the added tokens that match normalized text, when the file loads.
TEST(PatternWork, AnAddedTokenTheNormalizerCannotFinishFailsTheLoad) {
  json doc = {{"version", "1.0"},
              {"added_tokens", {{{"id", 5}, {"content", "c" + repeat("a", 40) + "c"}, {"normalized", true},
                                 {"special", false}}}},
              {"normalizer", {{"type", "Replace"}, {"pattern", {{"Regex", "(a|aa)+b|c"}}}, {"content", "X"}}},
              {"model", {{"type", "WordLevel"}, {"vocab", {{"[UNK]", 0}, {"a", 1}}}, {"unk_token", "[UNK]"}}}};
  auto t = Tokenizer::from_json(doc.dump());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), TokenizerErrorKind::Load);
  EXPECT_NE(t.error().message().find("added_tokens"), std::string::npos) << t.error().message();
  EXPECT_NE(t.error().message().find("\"(a|aa)+b|c\""), std::string::npos) << t.error().message();
}

// A pattern longer than an error text quotes is cut short in it.
TEST(PatternWork, TheErrorQuotesABoundedPieceOfThePattern) {
  const std::string pattern = "(a|aa)+b|" + repeat("(?:zz)?", 2000) + ".";
  const Tokenizer t = make_tokenizer(split(pattern));
  auto ids = t.encode(repeat("a", 40) + "c", false);
  ASSERT_FALSE(ids);
  EXPECT_LT(ids.error().message().size(), 600u) << ids.error().message().substr(0, 600);
  EXPECT_NE(ids.error().message().find("(a|aa)+b|(?:zz)?"), std::string::npos);
}

// 1 MB of ordinary text of many scripts (the corpus again and again).
const std::string& long_text() {
  static const std::string text = [] {
    std::string corpus;
    for (const auto& c : testing::load_corpus()) corpus += c.text + "\n";
    std::string out;
    while (out.size() < (1u << 20)) out += corpus;
    return out;
  }();
  return text;
}

// The split patterns of real tokenizers (GPT-2's, Llama 3's, Qwen's, gpt-4o's) and a few other
// common ones.
const char* const kPublishedPatterns[] = {
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)",
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"(\p{N})",
    // tiktoken's cl100k as converted files write it, with possessive quantifiers.
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?+\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]++[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+)",
    R"( ?[^\s\p{L}\p{N}]+|\s+)",
};

// The split patterns of real tokenizers, searched by Oniguruma itself (not the hand-written
// matchers), and a few other common ones, stay far below the bound on long ordinary text. So
// does an empty pattern, which matches at every character: the most searches a text can take.
TEST(PatternWork, RealPatternsOnLongTextStayFarFromTheBound) {
  const std::string& text = long_text();
  std::vector<const char*> patterns(std::begin(kPublishedPatterns), std::end(kPublishedPatterns));
  patterns.push_back("");
  for (const char* pattern : patterns) {
    auto regex = Regex::compile(pattern, false);
    ASSERT_TRUE(regex) << regex.error();
    SearchWork work(text.size());
    std::vector<MatchRange> matches;
    ASSERT_TRUE(regex->find_all(text, matches, work)) << work.error();
    EXPECT_LT(work.used(), work.limit() / 4) << pattern;
  }
}

// Constructs whose scans Oniguruma does not count as backtracking made each search linear in the
// text and an encode quadratic (a look-ahead `(?=a*c)x|.`: 80 s for 200 KB; `a*c|.` runs as
// `(?>a*)c|.`: 6 s for 50 KB), and those that compare text at each counted step took 20-110 s
// to fail at 50 KB. Where they can scan unbounded text that is then dropped, the file does not
// load, with an error naming the pattern.
TEST(PatternWork, PatternsWhoseWorkIsNotCountedAreRefusedAtLoad) {
  const char* refused[] = {
      "(?=a*c)x|.",  "(?!a*c)x|.", "(?=[^c]*c)x|.", "(?<!a+)x|.",  "(?>a*)c|.",   "a*+c|.",
      "(a*)\\1c|.", "(?<n>a*)\\k<n>c|.", "(?~c)c|.", "a*c|.", "[ab]*c|.", "\\p{L}+\\r|.",
      "(?:ab)*c|.",  "x(?:[^y]++z)*", R"(\d{1,3}(?=(?:\d{3})*\b))",
      // Loops whose dropped scan no later branch surely takes whole, so that the next start may
      // scan the run again (on the previous main `\s++$|\s|\s+(?!\S)` took four times the work
      // for twice the run).
      R"(\s*\S+)", R"(\w+\W|\W)", R"(\s++$|\s|\s+(?!\S))", R"(\s++$|\s*[\r\n]|\s)",
      R"(\s++$|\s+?(?!\S)|\s)", R"(\s++$|\s++(?!\S)|\s)", R"((?i:[a-z]++\d)|[a-z]+|.)",
      R"(\n++x|(?m:.)|\n+)", R"((?x)\d++x| \d|\d+)",
      // A callout with a tag or a direction before the construct, another callout after it.
      "(?{x}[t])a*+c|.(?{y})", "(?{x}>)a*+c|.(?{y})", "(?{{x}})a*+c|.(?{y})",
      // Read as Oniguruma reads them, these have no later branch that takes the loop's run: an
      // option switch covers the rest of its group, later branches included; a code sequence is
      // as many characters; a "\)" does not end a comment; "\M-\C-|" is one character.
      R"(\s++(?-i)$|\s+(?!\S)|\s)", R"( ++$|\x{20 20}| +)", R"(\s++x(?#\)|\s+))", R"(\s++\M-\C-|\s+)",
      R"(\s++(?#\))x)",
      // A loop stopping only where a literal after it comes (Oniguruma pushes no backtracking
      // point elsewhere), and loops of a class in a group.
      R"(\w+x|.)", R"([^\s]+@|.)", R"('\S+x|.)", R"(\w{2,}x|.)", R"((?:ab)+x|.)", R"(.*x|.)", "[ab]*b|.",
      R"((?:\S)+[\r\n]|.)", R"((\S)+[\r\n]|.)", R"((?:\S){1,}[\r\n]|.)",
      // A grapheme cluster is a possessive scan of a run (of combining marks: "a" and 32,000 of
      // them took 12.9 s), and its boundaries in a run of regional indicators are found by
      // counting them back to the text's start, wherever the escape stands.
      R"(\Xx|.)", R"(\X\s|.)", R"(\X)", R"(\y)", R"(a\Y|.)",
      // A loop runs without counting its way back before a line break `\R` (as before a literal),
      // and a loop of an atomic group as a loop of what it holds.
      R"(a\w*\R|.)", R"((?>[\r\n])*aa|.)",
  };
  for (const char* pattern : refused) {
    for (json stages : {split(pattern),
                        json{{"normalizer", {{"type", "Replace"}, {"pattern", {{"Regex", pattern}}}, {"content", "x"}}}}}) {
      try {
        (void)make_tokenizer(stages);
        ADD_FAILURE() << pattern << " loaded";
      } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("\"" + std::string(pattern) + "\""), std::string::npos) << message;
        EXPECT_NE(message.find("cannot be counted"), std::string::npos) << message;
      }
    }
  }
  // Bounded look-arounds, atomic and possessive scans of bounded text or ending the match,
  // loops whose items can start what follows them when it is a class or a choice (they
  // backtrack, and that is counted), a loop whose run a later branch matches past one that
  // cannot start inside it, code sequences and option switches read as Oniguruma reads them.
  const char* kept[] = {"\\s+(?!\\S)|\\s+", "x(?=abc)|.", "(?<=ab)c|.", "a?+b|.", "(?>ab|a)c|.",
                        " ?[^\\s\\p{L}\\p{N}]++[\\r\\n]*|.", "\\s*[\\r\\n]+|.", "[ab]*[bc]|.", "(a|aa)+b|.",
                        R"(\d+\.\d+|[.,]|\d+|\D)", R"(\x{61 62}+|.)", R"(a(?i)b+|\s+|.)"};
  for (const char* pattern : kept) {
    const Tokenizer t = make_tokenizer(split(pattern));
    EXPECT_TRUE(t.encode("xyz abc").has_value()) << pattern;
  }
}

// Patterns whose possessive (or self-possessive) loop can fail after a long scan, where a later
// branch then matches what the loop scanned: the next search starts past it, so the scan is paid
// for once. tiktoken's own patterns and common custom ones, each also written with a callout in
// every loop, which counts each character the loops step over (Oniguruma counts only
// backtracking). On texts made of the runs that make the first loop fail, a pattern whose scans
// were dropped and repeated would take about the square of the run's length (10^4 a byte here);
// these take a few steps a byte, times the tries of a search that must backtrack over a whole run
// (`\s*[\r\n]` over spaces: each try of Regex::search, with twice the steps of the last, scans the
// run again, 11 tries here).
struct CoveredPattern {
  const char* plain;
  const char* counted;  // the same, each loop counting its steps
};
const CoveredPattern kCoveredPatterns[] = {
    {R"('(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s)",
     R"('(?:[sdmt]|ll|ve|re)| ?(?:\p{L}(?{s}))++| ?(?:\p{N}(?{s}))++| ?(?:[^\s\p{L}\p{N}](?{s}))++|(?:\s(?{s}))++$|(?:\s(?{s}))+(?!\S)|\s)"},
    {R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s)",
     R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+(?:\p{L}(?{s}))++|(?:\p{N}{1,3}(?{s}))+| ?(?:[^\s\p{L}\p{N}](?{s}))++(?:[\r\n](?{s}))*+|(?:\s(?{s}))++$|(?:\s(?{s}))*[\r\n]|(?:\s(?{s}))+(?!\S)|\s)"},
    {R"(\w+\W|\w+|\W)", R"((?:\w(?{s}))++\W|(?:\w(?{s}))+|\W)"},
    {R"(\d+\.\d+|\d+|\D)", R"((?:\d(?{s}))++\.(?:\d(?{s}))+|(?:\d(?{s}))+|\D)"},
    {R"(\s+(?=\S)|\s+)", R"((?:\s(?{s}))++(?=\S)|(?:\s(?{s}))+)"},
    // The loop after an optional character: the later branch starts with the same.
    {R"( ?\p{L}+'\p{L}+| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+)",
     R"( ?(?:\p{L}(?{s}))+'(?:\p{L}(?{s}))+| ?(?:\p{L}(?{s}))+| ?(?:\p{N}(?{s}))+| ?(?:[^\s\p{L}\p{N}](?{s}))+|(?:\s(?{s}))+)"},
};

TEST(PatternWork, ALoopWhoseScanALaterBranchMatchesLoadsAndCostsItsTextOnce) {
  const std::size_t n = 20000;
  const std::vector<std::string> texts = {
      repeat(" ", n) + "x", "\n" + repeat(" ", n) + "x", repeat(" \n\t", n / 3) + "x",
      repeat("1", n) + ".x", repeat("a", n), repeat(" ", n), "x" + repeat(" \u3000", n / 2) + "\u00e9",
  };
  for (const auto& p : kCoveredPatterns) {
    std::optional<Tokenizer> plain, counted;
    try {
      plain.emplace(make_tokenizer(split(p.plain)));
      counted.emplace(make_tokenizer(split(p.counted)));
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    std::uint64_t steps = 0;
    for (const auto& text : texts) {
      g_callouts = 0;
      g_callout_cap = 64 * text.size();
      onig_set_progress_callout(count_callout);
      TokenizerResult<std::vector<TokenId>> ids = std::vector<TokenId>{};
      std::thread([&] { ids = counted->encode(text, false); }).join();
      onig_set_progress_callout(nullptr);
      const std::string what = std::string(p.plain) + " on " + std::to_string(text.size()) + " bytes starting \"" +
                               text.substr(0, 4) + "\"";
      steps += g_callouts.load();
      EXPECT_LE(g_callouts.load(), g_callout_cap) << what;
      ASSERT_TRUE(ids) << what << ": " << ids.error().message();
      EXPECT_EQ(*ids, plain->encode(text, false).value()) << what;
    }
    EXPECT_GT(steps, 0u) << p.counted << ": the work count saw no search";
  }
}

// gpt-4o's tokenizer cut to its first 8,000 tokens and the merges among them: enough to join
// most words, small enough for the reference to load quickly.
json small_gpt4o() {
  auto doc = nlohmann::json::parse(testing::read_file(testing::real_tokenizer_path("gpt4o")));
  json& model = doc["model"];
  json vocab = json::object(), merges = json::array();
  for (const auto& [token, id] : model["vocab"].items())
    if (id.get<int>() < 8000) vocab[token] = id;
  for (const auto& merge : model["merges"]) {
    const std::string m = merge.get<std::string>();
    const std::size_t space = m.find(' ');
    const std::string a = m.substr(0, space), b = m.substr(space + 1);
    if (vocab.contains(a) && vocab.contains(b) && vocab.contains(a + b)) merges.push_back(merge);
  }
  model["vocab"] = std::move(vocab);
  model["merges"] = std::move(merges);
  doc["added_tokens"] = json::array();
  return doc;
}

// Encodes `texts` with each of `docs` (tokenizer.json documents) and compares with the reference.
void expect_reference_ids(const std::vector<json>& docs, const std::vector<testing::CorpusText>& texts) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvane-pattern-work-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int file = 0;
  for (const json& doc : docs) {
    const std::string name = doc["pre_tokenizer"].dump().substr(0, 200);
    const auto path = dir / (std::to_string(file++) + ".json");
    std::ofstream(path) << doc.dump();
    std::string error;
    const auto expected = testing::run_reference(path, texts, error);
    ASSERT_TRUE(error.empty()) << error;
    auto t = Tokenizer::from_file(path);
    ASSERT_TRUE(t) << t.error().message();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ASSERT_FALSE(expected[i].error) << name << ": " << *expected[i].error;
      const auto ids = t->encode(texts[i].text, false);
      const std::string what = name + " on " + texts[i].name + " \"" + texts[i].text.substr(0, 40) + "\"";
      ASSERT_TRUE(ids) << what << ": " << ids.error().message();
      EXPECT_EQ(*ids, expected[i].plain_ids) << what;
    }
  }
  std::filesystem::remove_all(dir);
}

// gpt-4o's byte-level tokenizer with `pattern` in place of its own.
json small_gpt4o_with(const json& base, std::string_view pattern) {
  json doc = base;
  doc["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = pattern;
  return doc;
}

// A run of a few thousand characters of one class is ordinary text (a table in a chat message, a
// code block), before each kind of character.
std::vector<testing::CorpusText> long_runs() {
  std::vector<testing::CorpusText> texts;
  for (const std::string run : {" ", "\t", "\n", "\u00a0", "\u3000", "a", "\u4e2d", "1", "."})
    for (const std::string after : {"\U0001F600", "\u2192", "\u00a0", "x"})
      texts.push_back({"run of 4,000", repeat(run, 4000) + after});
  return texts;
}

// The same patterns give the reference's ids in a byte-level tokenizer made of gpt-4o's (each
// pattern in place of its own), on the hard cases of the corpus and on runs of each kind.
TEST(PatternWork, ALoopWhoseScanALaterBranchMatchesSplitsAsTheReferenceDoes) {
  std::vector<testing::CorpusText> texts;
  for (auto& t : testing::load_corpus())
    if (t.name.starts_with("hard_cases")) texts.push_back(std::move(t));
  for (const std::string run : {" ", "\n", "\t", "1", "a", "\u00e9", "\u3000", "'"}) {
    for (const std::string after : {"", "x", " x", "\n", ".5", "'s"}) {
      texts.push_back({"run", repeat(run, 300) + after});
      texts.push_back({"run", "ab " + repeat(run, 7) + after + repeat(" \n", 3) + after});
    }
  }
  for (auto& t : long_runs()) texts.push_back(std::move(t));
  const json base = small_gpt4o();
  std::vector<json> docs;
  for (const auto& p : kCoveredPatterns) docs.push_back(small_gpt4o_with(base, p.plain));
  expect_reference_ids(docs, texts);
}

// deepseek-llm's pre-tokenizer (its class of letters cut short): Splits in turn, then bytes. A run of spaces before a character
// that no earlier Split takes reaches `\s+$`, which backtracks over the run at every start in it.
json deepseek_pre_tokenizer() {
  json splits = json::array();
  for (const char* pattern :
       {R"([\r\n])", R"(\s?[A-Za-zµÀ-ÖØ-öø-ƺƼ-ƿǄ-ʓʕ-ʯͰ-ͳͶͷͻ-ͽͿΆΈ-ΊΌΎ-ΡΣ-ϵϷ-ҁҊ-ԯԱ-Ֆ]+)",
        R"(\s?[!-/:-~！-／：-～‘-‟　-。]+)", R"(\s+$)", R"([一-龥ࠀ-一가-퟿]+)", R"(\p{N}+)"})
    splits.push_back({{"type", "Split"}, {"pattern", {{"Regex", pattern}}}, {"behavior", "Isolated"}, {"invert", false}});
  splits.push_back({{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}});
  return {{"type", "Sequence"}, {"pretokenizers", splits}};
}

// Published split patterns (and those above) encode long runs as the reference does, though some
// backtrack over the run at every start in it: the encode's allowance has a term in the square of
// its text that such work stays within, up to a ceiling that runs of 4,000 reach. Shorter runs,
// where the square term itself is the allowance, are taken where deepseek-llm's `\s+$` is charged
// the most for their length (its last try twice as long as the one before, which just fell short).
TEST(PatternWork, PublishedPatternsEncodeLongRunsAsTheReferenceDoes) {
  const json base = small_gpt4o();
  std::vector<json> docs;
  json deepseek = base;
  deepseek["pre_tokenizer"] = deepseek_pre_tokenizer();
  docs.push_back(deepseek);
  for (const char* pattern : kPublishedPatterns) docs.push_back(small_gpt4o_with(base, pattern));
  std::vector<testing::CorpusText> texts = long_runs();
  for (const std::size_t n : {1023, 2895})
    for (const std::string after : {"\U0001F600", "\u2192"})
      texts.push_back({"run of " + std::to_string(n), repeat(" ", n) + after});
  // Runs of one text share its allowance: two runs of 2,894, where two of 2,895 fail.
  texts.push_back({"two runs of 2,894", repeat(repeat(" ", 2894) + "\U0001F600", 2)});
  expect_reference_ids(docs, texts);

  // Behind a normalizer that writes a tab as four spaces, deepseek-llm's Splits encode the runs
  // they encode without it, counted in the spaces they search (4,092 here, two short of the
  // longest).
  deepseek["normalizer"] = {{"type", "Replace"}, {"pattern", {{"String", "\t"}}}, {"content", "    "}};
  texts.clear();
  for (const std::string after : {"\U0001F600", "\u2192"})
    texts.push_back({"run of 1,023 tabs", repeat("\t", 1023) + after});
  expect_reference_ids({deepseek}, texts);
}

// The square term has a ceiling: a longer run (here past the ceiling's bytes at 256 a byte,
// 128 KiB) is held to its bytes' allowance.
TEST(PatternWork, ALongerRunStillEndsWithTheBudgetsError) {
  const Tokenizer t = make_tokenizer(split(R"(\s+$)"));
  const std::string text = repeat(" ", 256u << 10) + "x";
  const auto ids = t.encode(text, false);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().kind(), TokenizerErrorKind::PatternSearch);
  EXPECT_NE(ids.error().message().find("the allowance of " + std::to_string(SearchWork::kStepsPerByte * text.size()) +
                                       " backtracking steps for the " + std::to_string(text.size()) +
                                       " bytes that the patterns search ran out while the pattern \"\\s+$\" searched"),
            std::string::npos)
      << ids.error().message();
}

// The check compares each loop that starts a branch with the branches after it: thousands of
// branches must not make the work of loading grow with the square of the pattern. (Each loop is
// covered by the branch after it, so that the check goes through the whole pattern.)
TEST(PatternWork, TheLoadCheckOfAPatternOfManyBranchesWorksInProportionToIt) {
  std::string pattern;
  for (char32_t c = 0x4E00; c < 0x4E00 + 3000; ++c) {
    std::string item;
    common::append_utf8(item, c);
    pattern += "[" + item + "]++0|[" + item + "]+|";
  }
  pattern += "[a]+";
  g_onig_calls = 0;
  g_onig_cap = 100 * pattern.size();
  g_onig_alive = 0;
  g_onig_most_alive = 0;
  g_count_onig = true;
  try {
    (void)make_tokenizer(split(pattern));
  } catch (const std::runtime_error&) {
    // Refused or not, what counts is the work it took to decide.
  }
  g_count_onig = false;
  EXPECT_GT(g_onig_calls.load(), 3000u);
  EXPECT_LE(g_onig_calls.load(), 4 * pattern.size());
  // Nor its memory: the items it compiles to compare are not all kept until it ends.
  EXPECT_LE(g_onig_most_alive.load(), 300) << "compiled regexes alive at once";
}

// A pattern of many branches, alone, in a group or nested anywhere in a larger one (before a
// suffix, after a prefix, in a look-ahead or a repeated group, in groups that stand for the whole
// pattern, many medium ones): the check holds a few of its branches at once besides the pattern
// (the tree of it all took over a hundred bytes a byte of pattern).
TEST(PatternWork, TheLoadCheckOfAPatternOfManyBranchesHoldsAFewOfThem) {
  std::string words, loops, medium;
  for (int i = 0; i < 40000; ++i) {
    words += (i > 0 ? "|w" : "w") + std::to_string(i);
    std::string item;
    common::append_utf8(item, 0x4E00 + i % 20000);
    loops += (i > 0 ? "| ?[" : " ?[") + item + "]+";
    medium += (i % 100 != 0 ? "|w" : i > 0 ? ")x|(?:w" : "(?:w") + std::to_string(i);
  }
  medium += ")x";
  for (const std::string& pattern :
       {words, "(?:" + words + ")", loops, "(" + loops + ")", "(?:" + words + ")x", "a(?:" + words + ")|\\s+",
        "(?:(?:(?:" + words + ")))y", "a(?=" + words + ")|\\s+", "(?:" + words + ")+|\\s+", "b(" + words + ")c",
        "((" + words + "))", "((" + loops + "))", "(?i)" + words, "(?:" + loops + ")x", medium}) {
    std::optional<std::expected<Regex, std::string>> regex;
    const std::uint64_t peak = test_support::peak_allocated_bytes([&] { regex.emplace(Regex::compile(pattern, false)); });
    ASSERT_TRUE(*regex) << regex->error();
    EXPECT_LE(peak, 2 * pattern.size() + (std::uint64_t{256} << 10)) << pattern.substr(0, 20);
  }
}

// What the check holds is the load's like the rest: a file whose pattern nests an alternation of
// many branches loads within a heap budget of a few times its size, and wherever the heap runs
// out during the check, the compile throws for the load to fail with its out-of-memory error
// (never a refusal or a reading made of what was left).
TEST(PatternWork, TheLoadCheckHoldsItsMemoryWithinTheLoads) {
  std::string words;
  for (int i = 0; i < 40000; ++i) words += (i > 0 ? "|w" : "w") + std::to_string(i);
  json file = split("a(?:" + words + ")x|\\s+");
  file["model"] = {{"type", "WordLevel"}, {"vocab", {{"[UNK]", 0}, {"a", 1}}}, {"unk_token", "[UNK]"}};
  const std::string text = file.dump();
  test_support::fail_allocations_beyond(8 * text.size() + (std::uint64_t{1} << 20));
  auto loaded = Tokenizer::from_json(text);
  test_support::fail_allocations_beyond(0);
  EXPECT_TRUE(loaded) << loaded.error().message();

  for (const std::string pattern : {"(?:w0|w1|\\p{L}\\d|(?:x|y)+)z|\\s++$|(?:a|\\S)|\\s+(?!\\S)|\\s",
                                    "((?:ab|a|b)\\s++$|\\s+(?!\\S)|\\s)", "(?:a|b)(?:\\w+|x)c|\\s++$"}) {
    const auto expected = Regex::compile(pattern, false);
    const std::uint64_t allocations = test_support::count_allocations([&] { (void)Regex::compile(pattern, false); });
    for (std::uint64_t n = 1; n <= allocations; ++n) {
      test_support::fail_nth_allocation(n);
      try {
        const auto got = Regex::compile(pattern, false);
        EXPECT_EQ(got ? std::string() : got.error(), expected ? std::string() : expected.error())
            << "failing allocation " << n;
      } catch (const std::bad_alloc&) {
      }
      test_support::fail_nth_allocation(0);
    }
  }
}

// Pieces that the check used to read past the pattern's end (an unclosed brace after an escape
// made it start again from the pattern's start, growing without end). Each loads or is refused,
// in a child process whose memory is capped.
TEST(PatternWork, TheLoadCheckEndsOnUnclosedPieces) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "a sanitized build cannot cap its address space";
  const char* patterns[] = {"\\0{",     "\\c{",     "\\o{",      "\\x{",     "ab\\0{",       "\\0{1",
                            "[a]\\0{",  "\\p{L",    "a(?{x)b|.", "(?<n|.",    "(?(<n)a|b)", "\\C-\\M-"};
  for (const char* pattern : patterns) {
    const int code = test_support::run_with_memory_headroom(std::size_t{512} << 20, [&] {
      try {
        (void)make_tokenizer(split(pattern));
      } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        // Oniguruma's own refusal, or the check's.
        if (message.find("out of memory") != std::string::npos) return 1;
      }
      return 0;
    });
    EXPECT_EQ(code, 0) << pattern;
  }
}

// Patterns made at random from the items, loops and groups that split patterns use. Each one
// the load check accepts is searched on runs of each kind of character with each ending, once
// as it is and once with a callout in each loop, which counts each character the loops step
// over. That count stays within a constant a byte of the text, plus what the searches of the
// pattern as it is were charged for backtracking: what they scan is either linear in the text or
// counted against the text's allowance.
struct RandomPattern {
  std::string plain, counted;
};

class PatternMaker {
 public:
  // `escapes`: items and anchors include the escapes that stand for more than a character or a
  // position of plain text (a line break, a grapheme cluster, its boundaries, a kept start).
  explicit PatternMaker(std::uint32_t seed, bool escapes = false) : random_(seed), escapes_(escapes) {}

  RandomPattern make() {
    RandomPattern p;
    const std::size_t branches = 1 + pick(4);
    for (std::size_t b = 0; b < branches; ++b) {
      if (b > 0) add(p, "|");
      sequence(p, 0);
    }
    return p;
  }

 private:
  std::size_t pick(std::size_t n) { return random_() % n; }
  static void add(RandomPattern& p, std::string_view s) {
    p.plain += s;
    p.counted += s;
  }

  void sequence(RandomPattern& p, int depth) {
    const std::size_t atoms = 1 + pick(3);
    for (std::size_t a = 0; a < atoms; ++a) atom(p, depth);
  }

  void atom(RandomPattern& p, int depth) {
    static const char* const items[] = {"a", "x", " ", "'", "@", "\\n", "\\s", "\\S", "\\w", "\\W", "\\d",
                                        "[ax]", "[^a]", "[^\\s]", ".", "\\p{L}", "[\\r\\n]", "\\x{61}"};
    static const char* const loops[] = {"+", "*", "++", "*+", "{2,}", "+?", "{1,}"};
    static const char* const bounded[] = {"?", "?+", "{1,3}", "{2}"};
    // Counted, `\X` is what Oniguruma runs: a character, then more while no boundary comes.
    static const std::pair<const char*, const char*> escape_items[] = {
        {"\\R", "\\R"}, {"\\N", "\\N"}, {"\\O", "\\O"}, {"\\X", "(?>\\O(?:\\Y\\O(?{s}))*)"}};
    const std::size_t kind = pick(depth < 2 ? 11 : 7);
    std::string item = items[pick(std::size(items))];
    std::string counted_item = item;
    if (escapes_ && pick(3) == 0) std::tie(item, counted_item) = escape_items[pick(std::size(escape_items))];
    if (kind == 10) {
      // Pieces that are easy to misread: an option switch covers the rest of its group, later
      // branches too; "\)" does not end a comment; a code sequence is several characters.
      static const char* const odd[] = {"(?i)", "(?-i)", "(?#\\)|\\s+)", "\\x{20 61}", "\\x{61 61}", "\\M-\\C-|"};
      add(p, odd[pick(std::size(odd))]);
    } else if (kind <= 2) {
      p.plain += item;
      p.counted += counted_item;
    } else if (kind <= 4) {
      const char* loop = loops[pick(std::size(loops))];
      p.plain += item + loop;
      p.counted += "(?:" + counted_item + "(?{s}))" + loop;
    } else if (kind == 5) {
      const char* loop = bounded[pick(std::size(bounded))];
      p.plain += item + loop;
      p.counted += "(?:" + counted_item + ")" + loop;
    } else if (kind == 6) {
      static const char* const others[] = {"$", "(?!\\S)", "(?=\\s)", "(?!x)", "\\b"};
      static const char* const escape_others[] = {"\\K", "\\y", "\\Y"};
      add(p, escapes_ && pick(2) == 0 ? escape_others[pick(std::size(escape_others))]
                                      : others[pick(std::size(others))]);
    } else {
      // A group, maybe captured, of a branch or two, maybe repeated.
      static const char* const opens[] = {"(?:", "(", "(?i:", "(?>"};
      RandomPattern inner;
      const std::size_t branches = 1 + pick(2);
      for (std::size_t b = 0; b < branches; ++b) {
        if (b > 0) add(inner, "|");
        sequence(inner, depth + 1);
      }
      const std::string open = opens[pick(std::size(opens))];
      p.plain += open + inner.plain + ")";
      const std::size_t q = pick(3);
      if (q == 0) {
        p.counted += open + inner.counted + ")";
      } else {
        const char* loop = q == 1 ? "+" : "*";
        p.plain += loop;
        p.counted += "(?:" + open + inner.counted + ")(?{s}))" + loop;
      }
    }
  }

  std::mt19937 random_;
  bool escapes_;
};

// Makes `count` patterns; those the check accepts are searched on `texts`, as they are and
// counted. The number of patterns accepted.
std::size_t expect_linear_or_counted(PatternMaker& maker, int count, const std::vector<std::string>& texts) {
  std::size_t accepted = 0;
  for (int made = 0; made < count; ++made) {
    const RandomPattern p = maker.make();
    auto plain = Regex::compile(p.plain, false);
    if (!plain) continue;
    ++accepted;
    auto counted = Regex::compile(p.counted, false);
    EXPECT_TRUE(counted) << p.plain << " was accepted, its counted form not: " << counted.error();
    if (!counted) continue;
    g_callout_cap = std::uint64_t{1} << 40;
    onig_set_progress_callout(count_callout);
    // A thread of its own: Oniguruma takes the callout into a thread's match settings when they
    // are first made.
    std::thread([&] {
      for (const auto& text : texts) {
        SearchWork plain_work(text.size());
        std::vector<MatchRange> plain_matches;
        const bool plain_done = plain->find_all(text, plain_matches, plain_work);
        if (!plain_done) continue;  // its work was counted and passed the allowance
        // Each search is charged a first limit however few steps it takes.
        const std::uint64_t backtracking = plain_work.used() - std::min<std::uint64_t>(
            plain_work.used(), 32 * (plain_matches.size() + 1));
        g_callouts = 0;
        SearchWork counted_work(text.size());
        std::vector<MatchRange> counted_matches;
        (void)counted->find_all(text, counted_matches, counted_work);
        EXPECT_LE(g_callouts.load(), 32 * text.size() + 8 * backtracking)
            << p.plain << " on " << text.size() << " bytes of \"" << text.substr(0, 4) << "\"…\""
            << text.substr(text.size() - 2) << "\"";
      }
    }).join();
    onig_set_progress_callout(nullptr);
  }
  return accepted;
}

std::vector<std::string> runs_with_endings(std::size_t n, const std::vector<std::string>& runs,
                                           const std::vector<std::string>& endings) {
  std::vector<std::string> texts;
  for (const auto& run : runs)
    for (const auto& ending : endings) texts.push_back(repeat(run, n / run.size()) + ending);
  return texts;
}

TEST(PatternWork, EveryPatternTheCheckAcceptsScansLinearlyOrCountsItsWork) {
  const auto texts = runs_with_endings(512, {"a", "x", " ", "'", "@", "\n", "1", "A", "\u00e9", "-", "ax", " a"},
                                       {"", "x", "a", " ", "\n", "'", "@", "\u00e9", "1"});
  PatternMaker maker(20261214);
  EXPECT_GT(expect_linear_or_counted(maker, 300, texts), 40u) << "too few patterns were accepted to tell";
}

// The same with the escapes that stand for more than a character of plain text, on runs of what
// they scan: combining marks, regional indicators, line breaks.
TEST(PatternWork, EveryPatternWithEscapesTheCheckAcceptsScansLinearlyOrCountsItsWork) {
  const auto texts = runs_with_endings(2048, {"a", " ", "\u0301", "\U0001F1E6", "\r\n", "\n"},
                                       {"", "x", " ", "\n", "a\u0301"});
  PatternMaker maker(20261215, true);
  EXPECT_GT(expect_linear_or_counted(maker, 300, texts), 40u) << "too few patterns were accepted to tell";
}

// Runs `f` on a thread whose stack is small (wider in a sanitized build, whose frames are larger).
void on_small_stack(const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, (test_support::kSanitized ? 1024 : 256) << 10), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Oniguruma's parser recurses once a level of nesting: 40,000 `\M-\C-` before a character or
// 80,000 `\c` ended the load with a segmentation fault on the main thread's stack, a smaller stack
// failed sooner. Patterns nested past a fixed depth, however they nest, are refused before
// Oniguruma reads them; patterns nested less, and published ones, load as before, on a thread
// with a small stack too.
TEST(PatternWork, DeeplyNestedPatternsAreRefusedBeforeOnigurumaReadsThem) {
  auto nested = [](std::size_t n) {
    return std::vector<std::string>{
        repeat("\\M-\\C-", n / 2) + "x|.", "\\s++" + repeat("\\c", n) + "x|\\s+", "[" + repeat("\\M-", n) + "x]|.",
        repeat("(", n) + "a" + repeat(")", n) + "|.", repeat("(?:", n) + "a" + repeat(")", n),
        repeat("(?=", n) + "a" + repeat(")", n) + "|.", repeat("a(?i)", n) + "b|.", repeat("[a", n) + repeat("]", n),
        "a" + repeat("{1}", n) + "|.", "a" + repeat("+?", n / 2) + "|.", repeat("(?#)(", n) + repeat(")", n),
        repeat("(?:[(]", n) + repeat(")", n), repeat("((?i)", n) + repeat(")", n)};
  };
  on_small_stack([&] {
    for (const std::string& pattern : nested(80000)) {
      const auto regex = Regex::compile(pattern, false);
      ASSERT_FALSE(regex) << pattern.substr(0, 40);
      EXPECT_NE(regex.error().find("\"" + pattern.substr(0, 20)), std::string::npos) << regex.error();
      EXPECT_NE(regex.error().find("more than 100 deep"), std::string::npos) << regex.error();
    }
    for (const std::string& pattern : nested(45)) {
      const auto regex = Regex::compile(pattern, false);
      EXPECT_TRUE(regex) << regex.error();
    }
    // Free spacing hides ")" in comments from the reading before the compile: Oniguruma's own
    // count of its depth stops it.
    EXPECT_FALSE(Regex::compile("(?x)" + repeat("(#)\n", 80000), false));
    // The bound itself: the deepest nesting allowed loads on the small stack, one level more does not.
    EXPECT_TRUE(Regex::compile(repeat("(?:", 100) + "a" + repeat(")", 100), false));
    EXPECT_TRUE(Regex::compile(repeat("[a", 100) + repeat("]", 100), false));
    EXPECT_FALSE(Regex::compile(repeat("(?:", 101) + "a" + repeat(")", 101), false));
    for (const char* pattern : kPublishedPatterns) EXPECT_TRUE(Regex::compile(pattern, false)) << pattern;
    for (const auto& p : kCoveredPatterns) EXPECT_TRUE(Regex::compile(p.plain, false)) << p.plain;
  });
}

TEST(PatternWork, RealTokenizersEncodeLongTextWithoutError) {
  for (const auto& name : testing::real_tokenizer_names()) {
    auto t = Tokenizer::from_file(testing::real_tokenizer_path(name));
    ASSERT_TRUE(t) << t.error().message();
    auto ids = t->encode(long_text(), false);
    ASSERT_TRUE(ids) << name << ": " << ids.error().message();
    EXPECT_GT(ids->size(), long_text().size() / 8) << name;
  }
}

}  // namespace
}  // namespace corvane::tokenizer
