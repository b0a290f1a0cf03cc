#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/constraint/constraint.h"
#include "engine/logits/chain.h"
#include "tokenizer/tokenizer.h"

namespace corvane::engine {
namespace {

// Ids 0..15 are pieces of JSON and other text; 16 "<eos>" and 18 "<pad>" are special.
tokenizer::Tokenizer json_pieces_tokenizer() {
  auto t = tokenizer::Tokenizer::from_json(R"({
    "model": {"type": "WordLevel", "unk_token": "x", "vocab": {
      "{": 0, "}": 1, "[": 2, "]": 3, "\"": 4, "1": 5, "-": 6, "t": 7, "x": 8, " ": 9,
      "true": 10, ":": 11, ",": 12, "\"a\"": 13, ".": 14, "e": 15, "<eos>": 16, "\n": 17,
      "<pad>": 18}},
    "added_tokens": [
      {"id": 16, "content": "<eos>", "special": true, "single_word": false, "lstrip": false,
       "rstrip": false, "normalized": false},
      {"id": 18, "content": "<pad>", "special": true, "single_word": false, "lstrip": false,
       "rstrip": false, "normalized": false}]})");
  if (!t) throw std::runtime_error(t.error().to_string());
  return std::move(*t);
}

constexpr std::uint32_t kEos = 16;

std::set<std::uint32_t> allowed_after(LogitsProcessor& processor, const ProcessorContext& context,
                                      std::size_t row_size = 19) {
  std::vector<float> row(row_size, 0.5f);
  processor.apply(row, context);
  std::set<std::uint32_t> allowed;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (std::isinf(row[i])) continue;
    EXPECT_EQ(row[i], 0.5f);
    allowed.insert(static_cast<std::uint32_t>(i));
  }
  return allowed;
}

std::unique_ptr<LogitsProcessor> processor_for(const ConstraintSpec& spec,
                                               std::optional<std::uint32_t> eos = kEos) {
  static const auto tok = json_pieces_tokenizer();
  GenerateOptions options;
  options.constraint = spec;
  options.eos_token_id = eos;
  auto processor = make_constraint_processor(options, tok);
  if (!processor) throw std::runtime_error(processor.error().message());
  return std::move(*processor);
}

// Token ids of the pieces above, by their text.
ProcessorContext after(std::vector<std::string> pieces) {
  static const std::map<std::string, std::uint32_t> ids{
      {"{", 0}, {"}", 1}, {"[", 2}, {"]", 3}, {"\"", 4}, {"1", 5}, {"-", 6}, {"t", 7}, {"x", 8},
      {" ", 9}, {"true", 10}, {":", 11}, {",", 12}, {"\"a\"", 13}, {".", 14}, {"e", 15}, {"\n", 17}};
  ProcessorContext context;
  for (const auto& piece : pieces) {
    context.generated.push_back(ids.at(piece));
    context.text += piece;
  }
  return context;
}

TEST(JsonModeConstraint, AllowedSets) {
  auto json = processor_for(ConstraintSpec::json_mode());
  EXPECT_STREQ(json->name(), "json_constraint");
  using S = std::set<std::uint32_t>;
  // At the start: value openers and whitespace; never '}', 'x', the end of sequence, or a
  // special token.
  EXPECT_EQ(allowed_after(*json, after({})), (S{0, 2, 4, 5, 6, 7, 9, 10, 13, 17}));
  EXPECT_EQ(json->failure(), nullptr);
  // Inside a string anything but a second quoted piece continues it.
  EXPECT_EQ(allowed_after(*json, after({"[", "\""})),
            (S{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15}));
  // Inside a number: digits, fraction, exponent, or what may follow the number.
  EXPECT_EQ(allowed_after(*json, after({"[", "\"", "\"", ",", " ", "1"})),
            (S{3, 5, 9, 12, 14, 15, 17}));
  EXPECT_EQ(allowed_after(*json, after({"-"})), (S{5}));
  // A top-level number may end: the end-of-sequence token is allowed beside more digits.
  EXPECT_EQ(allowed_after(*json, after({"1"})), (S{5, 9, 14, 15, 16, 17}));
  // After a complete value: whitespace and the end of sequence only.
  EXPECT_EQ(allowed_after(*json, after({"{", "\"a\"", ":", " ", "true", "}"})), (S{9, 16, 17}));
  // Ids beyond the vocabulary are never allowed.
  EXPECT_EQ(allowed_after(*json, after({"{", "\"a\"", ":", " ", "true", "}"}), 25),
            (S{9, 16, 17}));
}

TEST(JsonModeConstraint, FollowsTheTokensAndReportsABrokenText) {
  auto json = processor_for(ConstraintSpec::json_mode());
  using S = std::set<std::uint32_t>;
  EXPECT_EQ(allowed_after(*json, after({"{"})), (S{1, 4, 9, 13, 17}));
  EXPECT_EQ(allowed_after(*json, after({"{", "\"a\""})), (S{9, 11, 17}));
  EXPECT_EQ(allowed_after(*json, after({"{", "\"a\"", ":"})), (S{0, 2, 4, 5, 6, 7, 9, 10, 13, 17}));
  // Tokens that do not extend the ones read are read afresh.
  EXPECT_EQ(allowed_after(*json, after({"["})), (S{0, 2, 3, 4, 5, 6, 7, 9, 10, 13, 17}));

  EXPECT_TRUE(allowed_after(*json, after({"[", "x"})).empty());
  ASSERT_NE(json->failure(), nullptr);
  EXPECT_EQ(json->failure()->message(),
            "constrained decoding (json_constraint) cannot continue: the generated text is not "
            "the start of a JSON value");
  // Without an end-of-sequence id a complete value can only be followed by whitespace.
  auto no_eos = processor_for(ConstraintSpec::json_mode(), std::nullopt);
  EXPECT_EQ(allowed_after(*no_eos, after({"{", "}"})), (S{9, 17}));
}

// SentencePiece tokens decoded alone lose their leading space; the scanner reads the raw
// bytes, so "1" then "▁2" is the two values "1 2", not the number 12.
TEST(JsonModeConstraint, ReadsRawTokenBytes) {
  auto tok = tokenizer::Tokenizer::from_file(std::filesystem::path(CORVANE_DEPS_DIR) /
                                             "tokenizers" / "llama2" / "tokenizer.json");
  ASSERT_TRUE(tok);
  GenerateOptions options;
  options.constraint = ConstraintSpec::json_mode();
  options.eos_token_id = 2;
  auto json = make_constraint_processor(options, *tok);
  ASSERT_TRUE(json);
  const auto one = *tok->token_to_id("1");
  const auto two = *tok->token_to_id("2");
  const auto space_two = *tok->token_to_id("\xE2\x96\x81" "2");
  const auto space_brace = *tok->token_to_id("\xE2\x96\x81{");
  const auto allowed = allowed_after(**json, {{}, {one}, {}}, tok->vocab_size());
  EXPECT_TRUE(allowed.count(two));
  EXPECT_TRUE(allowed.count(2));
  EXPECT_FALSE(allowed.count(space_two));
  EXPECT_TRUE(allowed_after(**json, {{}, {}, {}}, tok->vocab_size()).count(space_brace));
}

// A grammar engine whose answers the test sets.
struct Script {
  std::vector<std::uint32_t> attempts;  // every token offered to consume_token
  std::vector<std::uint32_t> fed;       // the tokens it accepted
  std::set<std::uint32_t> reject;
  std::set<std::uint32_t> throw_on;
  enum class Answer { Allowed, Stop, Error } answer = Answer::Allowed;
  grammar::TokenMask allowed{19};
};

class ScriptedMatcher final : public grammar::Matcher {
 public:
  explicit ScriptedMatcher(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::expected<void, grammar::GrammarError> consume_token(grammar::TokenId id) override {
    script_->attempts.push_back(id);
    if (script_->throw_on.count(id)) throw std::runtime_error("matcher fault");
    if (script_->reject.count(id))
      return std::unexpected(grammar::GrammarError(grammar::GrammarErrorKind::Rejected, "no"));
    script_->fed.push_back(id);
    return {};
  }
  std::expected<grammar::NextTokens, grammar::GrammarError> next_tokens() override {
    switch (script_->answer) {
      case Script::Answer::Stop: return grammar::NextTokens{grammar::NextTokens::Kind::Stop, nullptr};
      case Script::Answer::Error:
        return std::unexpected(grammar::GrammarError(grammar::GrammarErrorKind::TooComplex, "too big"));
      default: return grammar::NextTokens{grammar::NextTokens::Kind::Allowed, &script_->allowed};
    }
  }

 private:
  std::shared_ptr<Script> script_;
};

struct Scripted {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  GrammarConstraint* constraint = nullptr;
  std::unique_ptr<ConstraintProcessor> processor;

  explicit Scripted(std::optional<std::uint32_t> eos = kEos) {
    auto c = std::make_unique<GrammarConstraint>(GrammarConstraint::Kind::Regex,
                                                 std::make_unique<ScriptedMatcher>(script), eos, 19);
    constraint = c.get();
    processor = std::make_unique<ConstraintProcessor>(std::move(c), eos);
  }
  std::set<std::uint32_t> step(std::vector<std::uint32_t> generated, std::size_t row = 19) {
    return allowed_after(*processor, {{}, std::move(generated), {}}, row);
  }
};

TEST(GrammarConstraint, CatchesUpLazilyWithGeneratedTokens) {
  Scripted s;
  s.script->allowed.set(3);
  s.script->allowed.set(7);
  using S = std::set<std::uint32_t>;
  EXPECT_EQ(s.step({}), (S{3, 7}));
  EXPECT_TRUE(s.script->attempts.empty());
  EXPECT_EQ(s.step({3, 7}), (S{3, 7}));
  EXPECT_EQ(s.step({3, 7, 3}), (S{3, 7}));
  EXPECT_EQ(s.script->fed, (std::vector<std::uint32_t>{3, 7, 3}));
  EXPECT_EQ(s.constraint->consumed(), 3u);
  // A short row keeps only the ids it has.
  EXPECT_EQ(s.step({3, 7, 3}, 5), (S{3}));
  EXPECT_EQ(s.processor->failure(), nullptr);

  // Fewer generated tokens than already fed: nothing is allowed, and the cause is reported.
  EXPECT_TRUE(s.step({3}).empty());
  ASSERT_NE(s.processor->failure(), nullptr);
  EXPECT_EQ(s.processor->failure()->message(),
            "constrained decoding (regex_constraint) cannot continue: 1 generated tokens are "
            "fewer than the 3 the grammar has already read");
}

TEST(GrammarConstraint, RejectedTokenBlocksEveryLaterStep) {
  Scripted s;
  s.script->allowed.set(3);
  s.script->reject.insert(8);
  EXPECT_TRUE(s.step({3, 8}).empty());
  ASSERT_NE(s.processor->failure(), nullptr);
  EXPECT_EQ(s.processor->failure()->message(),
            "constrained decoding (regex_constraint) cannot continue: generated token 8 was "
            "rejected: no");
  EXPECT_EQ(s.constraint->consumed(), 1u);
  // The rejected token stays unconsumed: it is offered again and blocks what follows it.
  EXPECT_TRUE(s.step({3, 8, 3}).empty());
  EXPECT_EQ(s.script->attempts, (std::vector<std::uint32_t>{3, 8, 8}));
  EXPECT_NE(s.processor->failure(), nullptr);

  // A chain reports the processor's failure, so the loop never samples the empty row.
  LogitsProcessorChain chain;
  Scripted t;
  t.script->reject.insert(1);
  auto* processor = t.processor.get();
  chain.push(std::move(t.processor));
  std::vector<float> row(19, 0.0f);
  chain.apply(row, {{}, {1}, {}});
  EXPECT_EQ(chain.failure(), processor->failure());
  EXPECT_NE(chain.failure(), nullptr);
}

TEST(GrammarConstraint, StopAllowsOnlyTheEndOfSequence) {
  Scripted s;
  s.script->answer = Script::Answer::Stop;
  EXPECT_EQ(s.step({5}), (std::set<std::uint32_t>{kEos}));
  EXPECT_EQ(s.processor->failure(), nullptr);

  Scripted no_eos(std::nullopt);
  no_eos.script->answer = Script::Answer::Stop;
  EXPECT_TRUE(no_eos.step({5}).empty());
  ASSERT_NE(no_eos.processor->failure(), nullptr);
  EXPECT_EQ(no_eos.processor->failure()->message(),
            "constrained decoding (regex_constraint) cannot continue: the constraint is satisfied "
            "but the request has no end-of-sequence token to end it");

  Scripted error;
  error.script->answer = Script::Answer::Error;
  EXPECT_TRUE(error.step({}).empty());
  EXPECT_EQ(error.processor->failure()->message(),
            "constrained decoding (regex_constraint) cannot continue: too big");

  // An empty allowed set is a failure too, not a row left for token 0.
  Scripted empty;
  EXPECT_TRUE(empty.step({}).empty());
  EXPECT_EQ(empty.processor->failure()->message(),
            "constrained decoding (regex_constraint) allows no next token");
}

TEST(GrammarConstraint, AFaultMidCallPoisonsTheState) {
  Scripted s;
  s.script->allowed.set(3);
  s.script->throw_on.insert(4);
  std::vector<float> row(19, 0.0f);
  EXPECT_THROW(s.processor->apply(row, {{}, {4}, {}}), std::runtime_error);
  EXPECT_TRUE(s.step({4}).empty());
  EXPECT_EQ(s.processor->failure()->message(),
            "constrained decoding (regex_constraint) cannot continue: the grammar state was lost "
            "when an earlier mask computation failed");
}

TEST(GrammarConstraint, LarkOverTheTokenizer) {
  auto lark = processor_for(ConstraintSpec::lark(
      "start: \"[\" list \"]\"\nlist: list \",\" ITEM | ITEM\nITEM: \"1\" | \"true\"\n%ignore \" \""));
  EXPECT_STREQ(lark->name(), "lark_constraint");
  using S = std::set<std::uint32_t>;
  EXPECT_EQ(allowed_after(*lark, {{}, {}, {}}), (S{2, 9}));
  EXPECT_EQ(allowed_after(*lark, {{}, {2}, {}}), (S{5, 7, 9, 10}));  // "t" begins "true"
  EXPECT_EQ(allowed_after(*lark, {{}, {2, 10, 12, 9, 5}, {}}), (S{3, 9, 12}));
  EXPECT_EQ(allowed_after(*lark, {{}, {2, 10, 12, 9, 5, 3}, {}}), (S{9, kEos}));
}

TEST(GrammarConstraint, RegexOverTheTokenizer) {
  auto regex = processor_for(ConstraintSpec::regex("\\[1(,1)*\\]"));
  EXPECT_STREQ(regex->name(), "regex_constraint");
  using S = std::set<std::uint32_t>;
  EXPECT_EQ(allowed_after(*regex, {{}, {}, {}}), (S{2}));
  EXPECT_EQ(allowed_after(*regex, {{}, {2, 5}, {}}), (S{3, 12}));
  EXPECT_EQ(allowed_after(*regex, {{}, {2, 5, 3}, {}}), (S{kEos}));
}

TEST(GrammarConstraint, BothRoadsFailingGiveOneMessage) {
  static const auto tok = json_pieces_tokenizer();
  const auto vocabulary = decode_vocabulary(tok);
  ASSERT_EQ(vocabulary.size(), 19u);
  EXPECT_EQ(vocabulary[16], "");  // special tokens decode to nothing
  EXPECT_EQ(vocabulary[13], "\"a\"");
  const std::pair<GrammarConstraint::Kind, const char*> cases[] = {
      {GrammarConstraint::Kind::JsonSchema, "{not json"},
      {GrammarConstraint::Kind::Regex, "(a"},
      {GrammarConstraint::Kind::Lark, "start: nope"},
  };
  for (const auto& [kind, text] : cases) {
    auto made = GrammarConstraint::create(kind, text, tok, vocabulary, kEos);
    ASSERT_FALSE(made) << text;
    const std::string& message = made.error().message();
    EXPECT_TRUE(message.starts_with("the grammar engine could not be initialised with the "
                                    "tokenizer ("))
        << message;
    EXPECT_NE(message.find(") nor with the decoded-token fallback ("), std::string::npos) << message;
  }
  auto schema = GrammarConstraint::create(GrammarConstraint::Kind::JsonSchema, "{not json", tok,
                                          vocabulary, kEos);
  EXPECT_EQ(schema.error().message(),
            "the grammar engine could not be initialised with the tokenizer (the JSON schema is "
            "not valid JSON) nor with the decoded-token fallback (the JSON schema is not valid "
            "JSON)");

  GenerateOptions options;
  options.constraint = ConstraintSpec::lark("start: \"a\" nope");
  auto chain = LogitsProcessorChain::from_options(options, &tok, make_constraint_processor);
  ASSERT_FALSE(chain);
  EXPECT_NE(chain.error().message().find("Lark grammar, line 1: 'nope' is not defined"),
            std::string::npos);
  options.constraint = ConstraintSpec::regex("1+");
  options.temperature = 0.5f;
  chain = LogitsProcessorChain::from_options(options, &tok, make_constraint_processor);
  ASSERT_TRUE(chain) << chain.error().message();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_STREQ(chain->at(0).name(), "regex_constraint");
}

// Terminals that refer to terminals are written out into one pattern: a grammar of a few hundred
// bytes whose terminals each double the one before is refused as a value, quickly.
TEST(GrammarConstraint, TerminalsWrittenOutPastTheBoundAreRefused) {
  static const auto tok = json_pieces_tokenizer();
  std::string grammar = "start: T16\nT0: \"ab\"\n";
  for (int i = 1; i <= 16; ++i)
    grammar += fmt::format("T{}: T{} T{}\n", i, i - 1, i - 1);
  GenerateOptions options;
  options.constraint = ConstraintSpec::lark(grammar);
  auto chain = LogitsProcessorChain::from_options(options, &tok, make_constraint_processor);
  ASSERT_FALSE(chain);
  EXPECT_NE(chain.error().message().find("line 18: the terminals' patterns grow past"), std::string::npos)
      << chain.error().message();
}

TEST(GrammarConstraint, JsonSchemaErrorsNameTheSchema) {
  auto schema = processor_for(ConstraintSpec::json_schema(R"({"enum":["a"]})"));
  EXPECT_TRUE(allowed_after(*schema, {{}, {8}, {}}).empty());
  ASSERT_NE(schema->failure(), nullptr);
  EXPECT_EQ(schema->failure()->message(),
            "constrained decoding (json_schema_constraint) cannot continue: generated token 8 was "
            "rejected: token 8 does not continue the JSON schema (at its byte 0)");
  auto lark = processor_for(ConstraintSpec::lark("start: \"x\""));
  EXPECT_TRUE(allowed_after(*lark, {{}, {5}, {}}).empty());
  EXPECT_NE(lark->failure()->message().find("does not continue the Lark grammar"), std::string::npos);
}

// Ids 0 "a", 1 "b", 2 "<eos>" (special).
tokenizer::Tokenizer ab_tokenizer() {
  auto t = tokenizer::Tokenizer::from_json(R"({
    "model": {"type": "WordLevel", "unk_token": "a", "vocab": {"a": 0, "b": 1, "<eos>": 2}},
    "added_tokens": [{"id": 2, "content": "<eos>", "special": true, "single_word": false,
                      "lstrip": false, "rstrip": false, "normalized": false}]})");
  if (!t) throw std::runtime_error(t.error().to_string());
  return std::move(*t);
}

std::unique_ptr<LogitsProcessor> cached(ConstraintCache& cache, const tokenizer::Tokenizer& tok,
                                        const ConstraintSpec& spec, std::optional<std::uint32_t> eos = kEos) {
  GenerateOptions options;
  options.constraint = spec;
  options.eos_token_id = eos;
  auto processor = cache.make(options, tok);
  if (!processor) throw std::runtime_error(processor.error().message());
  return std::move(*processor);
}

TEST(ConstraintCache, RequestsShareCompiledConstraintsEachAtItsOwnPosition) {
  static const auto tok = json_pieces_tokenizer();
  ConstraintCache cache;
  const auto list = ConstraintSpec::regex("\\[1(,1)*\\]");
  auto first = cached(cache, tok, list);
  auto second = cached(cache, tok, list);
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.hits(), 1u);
  using S = std::set<std::uint32_t>;
  // Interleaved requests: each answers from its own tokens, as a fresh processor would.
  EXPECT_EQ(allowed_after(*first, {{}, {2, 5}, {}}), (S{3, 12}));
  EXPECT_EQ(allowed_after(*second, {{}, {}, {}}), (S{2}));
  EXPECT_EQ(allowed_after(*first, {{}, {2, 5, 3}, {}}), (S{kEos}));
  EXPECT_EQ(allowed_after(*second, {{}, {2, 5, 12}, {}}), (S{5}));

  // JSON mode shares its masker; another end-of-sequence id is another entry.
  auto json = cached(cache, tok, ConstraintSpec::json_mode());
  EXPECT_EQ(allowed_after(*json, after({"{", "}"})), (S{9, 17, kEos}));
  auto other_eos = cached(cache, tok, list, 18);
  EXPECT_EQ(cache.misses(), 2u);
  EXPECT_EQ(allowed_after(*other_eos, {{}, {2, 5, 3}, {}}), (S{18}));

  // Another tokenizer starts the cache over.
  static const auto tok2 = json_pieces_tokenizer();
  auto again = cached(cache, tok2, list);
  EXPECT_EQ(cache.misses(), 3u);
  EXPECT_EQ(cache.entries(), 1u);
}

TEST(ConstraintCache, EvictsTheLeastRecentlyUsedWithinItsLimits) {
  static const auto tok = json_pieces_tokenizer();
  ConstraintCache cache(ConstraintCache::Limits{2, std::size_t{1} << 30, 2});
  const auto x = ConstraintSpec::regex("1+"), y = ConstraintSpec::regex("t"), z = ConstraintSpec::lark("start: \"1\"");
  auto held = cached(cache, tok, x);
  cached(cache, tok, y);
  cached(cache, tok, x);  // x is now the most recent
  cached(cache, tok, z);  // evicts y
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_EQ(cache.misses(), 3u);
  cached(cache, tok, x);
  EXPECT_EQ(cache.hits(), 2u);
  cached(cache, tok, y);
  EXPECT_EQ(cache.misses(), 4u);
  // x was evicted by y's return; the request holding it still runs.
  cached(cache, tok, z);
  EXPECT_EQ(allowed_after(*held, {{}, {5}, {}}), (std::set<std::uint32_t>{5, kEos}));

  // Token indexes per end-of-sequence id are recently used too: a hit keeps its own.
  ConstraintCache two_eos(ConstraintCache::Limits{16, std::size_t{1} << 30, 2});
  cached(two_eos, tok, x, 16);
  cached(two_eos, tok, x, 18);
  cached(two_eos, tok, x, 16);
  cached(two_eos, tok, x, 17);  // evicts the index of 18 and its entries
  EXPECT_EQ(two_eos.entries(), 2u);
  cached(two_eos, tok, x, 16);
  EXPECT_EQ(two_eos.hits(), 2u);
  cached(two_eos, tok, x, 18);
  EXPECT_EQ(two_eos.misses(), 4u);

  // A byte budget smaller than one entry keeps only the newest.
  ConstraintCache tight(ConstraintCache::Limits{16, 1, 2});
  cached(tight, tok, x);
  cached(tight, tok, y);
  EXPECT_EQ(tight.entries(), 1u);
  EXPECT_GT(tight.memory_bytes(), 1u);
}

// An automaton that outgrows its cache resets it between two steps, keeping the state of every
// request still running: requests go on exactly, the compiled constraint stays shared, and what
// it holds stays bounded.
TEST(ConstraintCache, AnAutomatonPastItsCacheSizeStartsItOver) {
  static const auto tok = ab_tokenizer();
  ConstraintCache cache;
  // The DFA remembers the last 15 letters: a long random text visits thousands of states.
  const auto spec = ConstraintSpec::regex("[ab]*a[ab]{14}");
  auto processor = cached(cache, tok, spec, 2);
  auto other = cached(cache, tok, spec, 2);
  std::mt19937 rng(3);
  ProcessorContext context, other_context;
  std::vector<float> row(3);
  std::size_t most = 0;
  for (int step = 0; step < 60000; ++step) {
    // The other request steps now and then, across the resets.
    const bool second = step % 1000 == 999;
    auto& ctx = second ? other_context : context;
    ctx.generated.push_back(rng() % 2);
    ctx.text += ctx.generated.back() ? 'b' : 'a';
    std::fill(row.begin(), row.end(), 0.0f);
    (second ? other : processor)->apply(row, ctx);
    ASSERT_EQ((second ? other : processor)->failure(), nullptr) << step;
    const bool may_end = ctx.text.size() >= 15 && ctx.text[ctx.text.size() - 15] == 'a';
    ASSERT_EQ(row[0], 0.0f);
    ASSERT_EQ(row[1], 0.0f);
    ASSERT_EQ(std::isinf(row[2]), !may_end) << step;
    most = std::max(most, cache.memory_bytes());
  }
  // 2^15 states would take over 2 MB; the cache holds at most its 20,000.
  EXPECT_LT(most, std::size_t{2} << 20);
  cached(cache, tok, spec, 2);
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.hits(), 2u);
}

}  // namespace
}  // namespace corvane::engine
