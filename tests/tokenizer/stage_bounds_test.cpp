// Stages of a tokenizer.json made to misbehave: chains of stages without end, stages that make
// their text longer and longer, templates that repeat their pieces. Each encode or decode works
// and allocates in proportion to its text and the file, and fails with an error naming the
// stage, never a crash or memory without bound. The fixtures are made here, small generators
// rather than large files.

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/memory_limit.h"
#include "tokenizer/added_tokens.h"
#include "tokenizer/char_tokenizer.h"
#include "tokenizer/corpus_support.h"
#include "tokenizer/factories.h"
#include "tokenizer/tokenizer.h"

namespace corvane::tokenizer {
namespace {

using nlohmann::json;
using testing::ids_of_chars;
using testing::make_char_tokenizer;
using testing::repeat;

json replace(std::string_view pattern, std::string_view content) {
  return {{"type", "Replace"}, {"pattern", {{"String", pattern}}}, {"content", content}};
}

// `count` copies of `stage` in a Sequence of the component, nested `depth` Sequences deep with
// the stages split evenly between the levels.
json chain(std::string_view component, const json& stage, std::size_t count, std::size_t depth = 1) {
  const char* member = component == "normalizer"       ? "normalizers"
                       : component == "pre_tokenizer"  ? "pretokenizers"
                       : component == "post_processor" ? "processors"
                                                       : "decoders";
  json level = json::array();
  const std::size_t per_level = count / depth;
  for (std::size_t i = 0; i < count - per_level * (depth - 1); ++i) level.push_back(stage);
  for (std::size_t d = 1; d < depth; ++d) {
    json outer = json::array();
    outer.push_back({{"type", "Sequence"}, {member, level}});
    for (std::size_t i = 0; i < per_level; ++i) outer.push_back(stage);
    level = std::move(outer);
  }
  return {{component, {{"type", "Sequence"}, {member, level}}}};
}

// The character tokenizer with "ab" as a word of its own, words split at spaces unless
// `stages` has a pre-tokenizer of its own.
Tokenizer load(const json& stages) {
  json doc = {{"pre_tokenizer", {{"type", "Whitespace"}}}};
  doc.update(stages);
  return make_char_tokenizer(doc, {"ab"});
}

TokenizerResult<Tokenizer> try_load(const json& stages) {
  try {
    return load(stages);
  } catch (const std::runtime_error& e) {
    return std::unexpected(TokenizerError(TokenizerErrorKind::Load, e.what()));
  }
}

struct Component {
  const char* name;
  json stage;  // a stage that leaves "ab c" as it is
};

const std::vector<Component>& components() {
  static const std::vector<Component> list = {
      {"normalizer", replace("z", "y")},
      {"pre_tokenizer", {{"type", "Whitespace"}}},
      {"post_processor", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}}},
      {"decoder", {{"type", "Fuse"}}},
  };
  return list;
}

// A pre-tokenizer Sequence of 100,000 stages used to load and then overflow the stack at the
// first encode (its stages ran by recursion). Each component may chain a fixed number of
// stages, nested sequences counted by their stages; up to that, they run one after the other.
TEST(StageBounds, ChainsOfStagesAreBoundedAndRunInTurn) {
  for (const auto& c : components()) {
    const auto long_chain = try_load(chain(c.name, c.stage, 10'000));
    ASSERT_FALSE(long_chain) << c.name;
    EXPECT_NE(long_chain.error().message().find("10000 stages, more than the 128"), std::string::npos)
        << long_chain.error().message();

    // Spread over nested sequences, the stages count together.
    const auto nested = try_load(chain(c.name, c.stage, kMaxStages + 1, 4));
    ASSERT_FALSE(nested) << c.name;
    EXPECT_NE(nested.error().message().find("more than the 128"), std::string::npos)
        << nested.error().message();

    const Tokenizer at_bound = load(chain(c.name, c.stage, kMaxStages, 8));
    const Tokenizer one = load({{c.name, c.stage}});
    const auto ids = at_bound.encode("ab c");
    ASSERT_TRUE(ids) << c.name << ": " << ids.error().message();
    EXPECT_EQ(*ids, one.encode("ab c").value()) << c.name;
    const auto text = at_bound.decode(*ids);
    ASSERT_TRUE(text) << c.name << ": " << text.error().message();
    EXPECT_EQ(*text, one.decode(*ids).value()) << c.name;
  }
}

// Stages that make the text longer: each encode or decode may write a multiple of its text,
// and fails naming the stage that would write past it, before it allocates that output. Run
// under an address-space cap: the stages used to grow until allocation failed (30 doublings of
// a 100-byte prompt) or take the machine's memory.
TEST(StageBounds, StagesThatGrowTheTextFailTheOperationNamingTheStage) {
  const std::string mb(1 << 20, 'x');
  const json byte_level = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", false}};
  const json doubling_template = [] {
    json single = json::array();
    for (int i = 0; i < 1000; ++i) single.push_back({{"Sequence", {{"id", "A"}, {"type_id", 0}}}});
    return json{{"post_processor",
                 {{"type", "TemplateProcessing"}, {"single", single}, {"pair", single},
                  {"special_tokens", json::object()}}}};
  }();
  struct Case {
    const char* name;
    json stages;
    const char* stage;  // named in the error
  };
  const std::vector<Case> cases = {
      {"Replace a by aa, 30 times", chain("normalizer", replace("a", "aa"), 30), "normalizer Replace"},
      {"Replace nothing by 1 MB", {{"normalizer", replace("", mb)}}, "normalizer Replace"},
      {"Prepend 1 MB", {{"normalizer", {{"type", "Prepend"}, {"prepend", mb}}}}, "normalizer Prepend"},
      {"Prepend, 100 times", chain("normalizer", {{"type", "Prepend"}, {"prepend", repeat("a", 4096)}}, 100),
       "normalizer Prepend"},
      // Each ByteLevel writes the previous one's two-byte characters as four bytes.
      {"ByteLevel pre-tokenizers, 60 times", chain("pre_tokenizer", byte_level, 60), "pre-tokenizer ByteLevel"},
      {"a template of 1000 copies of the text", doubling_template, "post-processor TemplateProcessing"},
  };
  const std::string prompt = repeat("ab c", 25);
  for (const auto& c : cases) {
    const int code = test_support::run_with_memory_headroom(std::size_t{1} << 30, [&] {
      const Tokenizer t = load(c.stages);
      const auto ids = t.encode(prompt);
      if (ids) return 1;
      if (ids.error().kind() != TokenizerErrorKind::StageOutput) return 2;
      if (ids.error().message().find(c.stage) == std::string::npos) return 3;
      return 0;
    });
    EXPECT_EQ(code, 0) << c.name << " (1: encoded, 2: another error, 3: the stage is not named, "
                       << "102: out of memory)";
  }

  // Decoders alike, on each token: 30 doublings of every "a".
  const int code = test_support::run_with_memory_headroom(std::size_t{1} << 30, [&] {
    const Tokenizer t = load(chain("decoder", replace("a", "aa"), 30));
    const auto text = t.decode(ids_of_chars(t, prompt));
    if (text) return 1;
    if (text.error().kind() != TokenizerErrorKind::StageOutput) return 2;
    return text.error().message().find("decoder Replace") == std::string::npos ? 3 : 0;
  });
  EXPECT_EQ(code, 0);
}

// Growth that real pipelines make stays well within the allowance, and output within it is the
// same as without any: a stage makes 8 copies of its text, a chain 64.
TEST(StageBounds, GrowthWithinTheAllowanceKeepsItsResult) {
  json stages = chain("normalizer", replace("a", "aa"), 6);
  stages.update(testing::split_stage("."));
  const Tokenizer t = load(stages);
  const auto ids = t.encode("ab");
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, ids_of_chars(t, repeat("a", 64) + "b"));
  const Tokenizer decoding = load(chain("decoder", replace("a", "aaaaaaaa"), 2));
  EXPECT_EQ(decoding.decode(ids_of_chars(decoding, "ab")).value(), repeat("a", 64) + "b");
}

// A template piece used to copy its special token's ids: 20,000 pieces naming a token of 20,000
// ids took 1.6 GB at load. The pieces share the ids now; what an encode would add is charged
// to its allowance before it is made.
TEST(StageBounds, TemplatePiecesShareTheirSpecialTokensIds) {
  json ids = json::array();
  for (int i = 0; i < 20'000; ++i) ids.push_back(1);
  json single = json::array();
  for (int i = 0; i < 20'000; ++i) single.push_back({{"SpecialToken", {{"id", "[X]"}, {"type_id", 0}}}});
  single.push_back({{"Sequence", {{"id", "A"}, {"type_id", 0}}}});
  const json stages = {{"post_processor",
                        {{"type", "TemplateProcessing"}, {"single", single}, {"pair", single},
                         {"special_tokens", {{"[X]", {{"id", "[X]"}, {"ids", ids}, {"tokens", {"a"}}}}}}}}};
  const int code = test_support::run_with_memory_headroom(std::size_t{256} << 20, [&] {
    const auto t = try_load(stages);
    if (!t) return 1;
    const auto encoded = t->encode("ab");
    if (encoded) return 2;
    return encoded.error().message().find("post-processor TemplateProcessing") == std::string::npos ? 3 : 0;
  });
  EXPECT_EQ(code, 0) << "1: the load failed (out of memory?), 2: encoded, 3: the stage is not named";
}

// Template pieces find their special tokens through an index: 40,000 special tokens each named
// by a piece compared every token with every piece (10 s of CPU). The child's CPU cap only ends
// that quadratic run; the load takes a fraction of a second. The file is written as text: a
// JSON tree of it would cost the test more than the load.
TEST(StageBounds, TemplatePiecesFindTheirTokensByIndex) {
  constexpr int kSpecials = 40'000;
  std::string specials, single;
  for (int i = 0; i < kSpecials; ++i) {
    const std::string key = "\"[S" + std::to_string(i) + "]\"";
    specials += (i > 0 ? "," : "") + key + ":{\"id\":" + key + ",\"ids\":[" + std::to_string(i % 8) +
                "],\"tokens\":[" + key + "]}";
    single += "{\"SpecialToken\":{\"id\":" + key + ",\"type_id\":0}},";
  }
  single += R"({"Sequence":{"id":"A","type_id":0}})";
  const std::string text = R"({"model":{"type":"WordLevel","vocab":{"[UNK]":0,"x":1},"unk_token":"[UNK]"},)"
                           R"("pre_tokenizer":{"type":"Whitespace"},)"
                           R"("post_processor":{"type":"TemplateProcessing","single":[)" + single +
                           R"(],"pair":[)" + single + R"(],"special_tokens":{)" + specials + "}}}";
  const int code = test_support::run_with_cpu_limit(5, [&] {
    const auto t = Tokenizer::from_json(text);
    if (!t) return 1;
    // Text enough for the template's ids to fit the encode's allowance.
    const auto ids = t->encode(repeat("x ", 1000));
    if (!ids) return 2;
    return ids->size() == kSpecials + 1000u && (*ids)[kSpecials - 1] == (kSpecials - 1) % 8 ? 0 : 3;
  });
  EXPECT_EQ(code, 0) << "1: the load failed, 2: the encode failed, 3: wrong ids, -24: CPU cap";
}

}  // namespace
}  // namespace corvane::tokenizer

namespace corvane::tokenizer {
namespace {

// The leftmost-longest matches of the added tokens as the scan used to find them: at each
// position, the longest token that starts there.
std::vector<TextSpan> split_by_hand(std::string_view text, const std::vector<AddedToken>& tokens) {
  std::vector<TextSpan> out;
  std::size_t done = 0, pos = 0;
  while (pos < text.size()) {
    const AddedToken* best = nullptr;
    for (const auto& t : tokens) {
      if (text.substr(pos).starts_with(t.content) && (best == nullptr || t.content.size() > best->content.size()))
        best = &t;
    }
    if (best == nullptr) {
      ++pos;
      continue;
    }
    const std::size_t stop = pos + best->content.size();
    if (pos > done) out.push_back({done, pos, std::nullopt});
    out.push_back({pos, stop, best->id});
    done = pos = stop;
  }
  if (done < text.size()) out.push_back({done, text.size(), std::nullopt});
  return out;
}

AddedVocabulary raw_tokens(const std::vector<std::string>& contents) {
  std::vector<AddedToken> tokens;
  for (const auto& c : contents) tokens.push_back({.content = c, .normalized = false});
  return AddedVocabulary::create(
      std::move(tokens), [](std::string_view) { return std::optional<TokenId>(); }, 100,
      [](std::string_view c) { return std::string(c); });
}

std::vector<std::tuple<std::size_t, std::size_t, std::optional<TokenId>>> as_tuples(
    const std::vector<TextSpan>& spans) {
  std::vector<std::tuple<std::size_t, std::size_t, std::optional<TokenId>>> out;
  for (const auto& s : spans) out.emplace_back(s.start, s.end, s.token);
  return out;
}

// The scan finds what the position-by-position search found, on texts and tokens of a small
// alphabet where tokens overlap, nest and share prefixes and suffixes. Every tenth text is long
// and has a long token and long runs of its byte, so that the scan takes several windows and
// tokens cross from one into the next.
TEST(AddedTokenScan, FindsTheLeftmostLongestTokens) {
  std::mt19937 random(47);
  for (int round = 0; round < 300; ++round) {
    const bool long_text = round % 10 == 0;
    std::vector<std::string> contents;
    const int count = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) {
      std::string c;
      for (std::size_t n = 1 + random() % 6; n > 0; --n) c.push_back("abc"[random() % 3]);
      contents.push_back(c);
    }
    if (long_text) contents.push_back(repeat("a", 500 + random() % 800) + "b");
    std::string text;
    for (std::size_t n = long_text ? 20'000 : random() % 60; n > 0; --n) {
      if (long_text && random() % 50 == 0) text += repeat("a", random() % 2000);
      text.push_back("abcd"[random() % 4]);
    }
    const AddedVocabulary vocabulary = raw_tokens(contents);
    std::vector<TextSpan> spans;
    vocabulary.raw_matcher().split(text, spans);
    EXPECT_EQ(as_tuples(spans), as_tuples(split_by_hand(text, vocabulary.tokens()))) << text;
  }
}

// One token of 300,000 "X" made the scan restart at every position of a text of "X": 28 s of
// CPU for 40 KB. The automaton moves a bounded number of times per byte, whatever the tokens.
TEST(AddedTokenScan, WorkIsLinearInTheText) {
  const AddedVocabulary vocabulary = raw_tokens({repeat("X", 300'000), "XY"});
  for (const std::size_t n : {10'000u, 40'000u}) {
    std::uint64_t steps = 0;
    std::vector<TextSpan> spans;
    vocabulary.raw_matcher().split(repeat("X", n) + "Y", spans, &steps);
    EXPECT_LE(steps, 2 * (n + 1)) << n;
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[1].start, n - 1);
  }
}

// A 20 MB added token took 1.9 GB at load (a trie node and a hash entry per byte); the load now
// takes a small multiple of the token's bytes, checked on 8 MB in a child under an address-space
// cap (the old load needed 760 MB for it).
TEST(AddedTokenScan, ALongTokenLoadsInASmallMultipleOfItsBytes) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "a sanitized build cannot cap its address space";
  constexpr std::size_t kBytes = 8 << 20;
  const int code = test_support::run_with_memory_headroom(std::size_t{25} * kBytes, [&] {
    std::string text = R"({"model":{"type":"WordLevel","vocab":{"[UNK]":0,"X":1},"unk_token":"[UNK]"},)"
                       R"("pre_tokenizer":{"type":"Whitespace"},"added_tokens":[{"id":2,"content":")";
    text.append(kBytes, 'X');
    text += R"(","special":true,"normalized":false}]})";
    const auto t = Tokenizer::from_json(text);
    if (!t) return 1;
    const auto ids = t->encode("X");
    return ids && *ids == std::vector<TokenId>{1} ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: the load failed (out of memory?), 2: wrong ids";
}

}  // namespace
}  // namespace corvane::tokenizer

namespace corvane::tokenizer {
namespace {

// The Unigram and WordPiece vocabularies' trie was built by recursion, a frame per byte of the
// longest token: a token of 2 MB overflowed the stack at load. And the models walked it from
// each position of a word, as far as the word followed a token: a word of 40,000 "X" against
// that token took 3 s, one of 200,000 over a minute. Run in a child, where a crash is a failed
// test rather than the end of the suite; its CPU cap only ends the old quadratic walk.
TEST(ModelBounds, ALongVocabularyTokenLoadsAndCostsLinearWork) {
  const std::string token(2'000'000, 'X');
  const std::vector<json> models = {
      {{"type", "Unigram"},
       {"unk_id", 0},
       {"vocab", json::array({json::array({"<unk>", 0.0}), json::array({"a", -1.0}), json::array({token, -2.0})})}},
      {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", {{"[UNK]", 0}, {"a", 1}, {token, 2}}},
       {"max_input_chars_per_word", 1'000'000'000}, {"continuing_subword_prefix", "##"}},
  };
  for (const auto& model : models) {
    const std::string text = json{{"model", model}, {"pre_tokenizer", {{"type", "Whitespace"}}}}.dump();
    const int code = test_support::run_with_cpu_limit(10, [&] {
      const auto t = Tokenizer::from_json(text);
      if (!t) return 1;
      const auto ids = t->encode(std::string(200'000, 'X') + " a");
      return ids && *ids == std::vector<TokenId>{0, 1} ? 0 : 2;
    });
    EXPECT_EQ(code, 0) << model["type"] << " (1: load failed, 2: wrong ids, -11: crashed, -9: CPU cap)";
  }
}

// The models walk a word's entries in a trie until the walks have cost more than a few steps
// a byte, and finish it with the automaton: a word of "a" against an entry of a hundred "a"
// and a "b" turns in the middle, and gives the ids a short word of the same kind gives.
TEST(ModelBounds, AWordWhoseWalksCostTooMuchIsFinishedByTheAutomaton) {
  const std::string run(100, 'a');
  const json wordpiece = {{"type", "WordPiece"}, {"unk_token", "[UNK]"},
                          {"vocab", {{"[UNK]", 0}, {"a", 1}, {"##a", 2}, {"##" + run + "b", 3}, {"##aa", 4}}},
                          {"max_input_chars_per_word", 1000}, {"continuing_subword_prefix", "##"}};
  const json unigram = {{"type", "Unigram"}, {"unk_id", 0},
                        {"vocab", json::array({json::array({"<unk>", 0.0}), json::array({"a", -1.0}),
                                               json::array({"aa", -1.5}), json::array({run + "b", -2.0})})}};
  const auto wp = Tokenizer::from_json(
      json{{"model", wordpiece}, {"pre_tokenizer", {{"type", "Whitespace"}}}}.dump());
  ASSERT_TRUE(wp) << wp.error().message();
  const auto ug = Tokenizer::from_json(
      json{{"model", unigram}, {"pre_tokenizer", {{"type", "Whitespace"}}}}.dump());
  ASSERT_TRUE(ug) << ug.error().message();
  for (const std::size_t n : {22u, 302u, 900u}) {
    SCOPED_TRACE(n);
    const std::string word(n, 'a');
    std::vector<TokenId> expected = {1};
    expected.insert(expected.end(), (n - 2) / 2, 4);
    expected.push_back(2);
    EXPECT_EQ(wp->encode(word).value(), expected);
    EXPECT_EQ(ug->encode(word).value(), std::vector<TokenId>(n / 2, 2));
  }
}

}  // namespace
}  // namespace corvane::tokenizer

namespace corvane::tokenizer {
namespace {

// The real files on the texts their stages expand most (spaces become "▁" in three bytes,
// U+FDFA normalizes to 33 bytes, a prepended "▁" on each piece): well within the allowance.
TEST(StageBounds, RealTokenizersEncodeExpandingTextsWithinTheAllowance) {
  const std::vector<std::string> texts = {std::string(100'000, ' '), repeat("\uFDFA", 30'000),
                                          repeat("a ", 50'000), repeat("\u4E2D ", 30'000)};
  for (const auto& name : testing::real_tokenizer_names()) {
    auto t = Tokenizer::from_file(testing::real_tokenizer_path(name));
    ASSERT_TRUE(t) << t.error().message();
    for (const auto& text : texts) {
      const auto ids = t->encode(text);
      ASSERT_TRUE(ids) << name << ": " << ids.error().message();
      const auto decoded = t->decode(*ids);
      EXPECT_TRUE(decoded) << name << ": " << decoded.error().message();
    }
  }
}

}  // namespace
}  // namespace corvane::tokenizer
