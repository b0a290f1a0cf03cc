// Speculative decoding end to end on the fixture packages: prompt lookup and draft models give
// the plain loop's greedy tokens, text, stream and finish; a finish inside a round leaves the
// session exactly as the caller saw it; the draft follows the session round by round.
//
// The echo package copies what followed the same tokens earlier, so prompt lookup is accepted
// there; standard depends on its whole context, so stale KV after a rewind shows in its tokens.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "decode_test_util.h"
#include "engine/engine.h"
#include "engine/speculative/draft_model.h"
#include "engine/speculative/draft_vocab.h"
#include "engine/speculative/prompt_lookup.h"
#include "engine/speculative/target_hidden.h"
#include "kv/local_tiered.h"
#include "package_dir.h"

namespace corvane::engine {
namespace {

using testing::fixture;
using testing::must;
using testing::Reference;
namespace fs = std::filesystem;
namespace sp = speculative;
using Tokens = std::vector<std::uint32_t>;

std::unique_ptr<Engine> load(const fs::path& dir, EngineConfig config = {}) {
  return testing::load_engine(dir, std::move(config));
}

std::string load_error(const fs::path& dir, EngineConfig config) {
  auto engine = testing::try_load_engine(dir, std::move(config));
  return engine ? std::string() : engine.error().message();
}

EngineConfig with_draft(const std::string& package) {
  EngineConfig config;
  config.draft_model_dir = fixture(package);
  return config;
}

// A greedy request; `method` absent takes the engine's default.
GenerateRequest greedy(Tokens prompt, std::uint64_t max_new_tokens,
                       std::optional<sp::SpeculativeMethod> method = sp::Disabled{}) {
  GenerateRequest request{std::move(prompt), {}};
  request.options.temperature = 0.0f;
  request.options.max_new_tokens = max_new_tokens;
  request.options.stop_at_eos = false;
  request.options.speculative = std::move(method);
  return request;
}

sp::SpeculativeMethod lookup(std::uint64_t ngram, std::uint64_t k) { return sp::PromptLookup{ngram, k}; }

Tokens cat(std::initializer_list<std::span<const std::uint32_t>> parts) {
  Tokens out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Every round an engine reports, copied.
struct Round {
  Tokens proposal;
  std::uint64_t accepted = 0;
  std::uint64_t emitted = 0;
  Tokens session;
  std::uint64_t target_kv = 0;
  std::optional<Tokens> draft;
  std::uint64_t draft_kv = 0;
};

struct Rounds {
  std::vector<Round> all;
  explicit Rounds(Engine& engine) {
    engine.set_speculative_round_observer([this](const sp::RoundReport& r) {
      Round round{{r.proposal.begin(), r.proposal.end()}, r.accepted, r.emitted,
                  {r.session_tokens.begin(), r.session_tokens.end()}, r.target_kv_len, std::nullopt, r.draft_kv_len};
      if (r.draft_tokens) round.draft = Tokens(r.draft_tokens->begin(), r.draft_tokens->end());
      all.push_back(std::move(round));
    });
  }
  std::uint64_t accepted() const {
    std::uint64_t n = 0;
    for (const auto& r : all) n += r.accepted;
    return n;
  }
  bool any(bool (*test)(const Round&)) const { return std::ranges::any_of(all, test); }
};

bool corrected(const Round& r) { return r.accepted < r.proposal.size(); }
bool bonus(const Round& r) { return !r.proposal.empty() && r.accepted == r.proposal.size() && r.emitted > r.accepted; }
bool empty_proposal(const Round& r) { return r.proposal.empty(); }

Tokens prompt_of(const std::string& package) {
  const Reference ref(package);
  return {ref.ids.begin(), ref.ids.begin() + static_cast<std::ptrdiff_t>(ref.prompt_len)};
}

// Prompts for a package: the reference prompt P, and prompts that repeat the plain continuation
// G of P, which a copying model continues with.
std::vector<Tokens> prompts_for(Engine& engine, const std::string& package) {
  const Tokens p = prompt_of(package);
  const Tokens g = must(engine.generate(greedy(p, 30), nullptr)).token_ids;
  const std::span<const std::uint32_t> g20(g.data(), 20);
  return {p, cat({p, g, p}), cat({p, g20, p}), cat({g20, g20, g20})};
}

TEST(PromptLookup, ProposesWhatFollowedTheLatestEarlierOccurrence) {
  struct Case {
    Tokens context;
    std::uint64_t ngram, max_tokens, budget;
    Tokens expected;
  };
  const std::vector<Case> cases = {
      {{1, 2, 1, 2}, 2, 8, 8, {1, 2}},
      {{1, 1, 1}, 2, 8, 8, {1}},                                // the window overlapping the suffix
      {{5, 1, 2, 6, 1, 2, 7, 8, 1, 2}, 2, 8, 8, {7, 8, 1, 2}},  // the later of two occurrences
      {{5, 1, 2, 6, 1, 2, 7, 8, 1, 2}, 2, 3, 8, {7, 8, 1}},
      {{5, 1, 2, 6, 1, 2, 7, 8, 1, 2}, 2, 8, 1, {7}},           // the round's budget
      {{1, 2}, 2, 8, 8, {}},                                    // no earlier window
      {{1, 2, 3, 4}, 1, 8, 8, {}},                              // no earlier occurrence
      {{3, 9, 4, 3}, 1, 8, 8, {9, 4, 3}},                       // never past the end
      {{3, 9, 4, 3}, 4, 8, 8, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sp::prompt_lookup(c.ngram, c.max_tokens, c.context, c.budget), c.expected)
        << "ngram " << c.ngram << " max " << c.max_tokens << " budget " << c.budget;
  }
}

// A copy of the echo package whose metadata turns a sliding window on (runners step on the host).
fs::path windowed_echo() {
  static const testing::TempDir copies;  // this process's own, removed when it ends
  const fs::path dir = copies / "window";
  fs::remove_all(dir);
  fs::copy(fixture("echo"), dir, fs::copy_options::recursive);
  std::ofstream(dir / "inference_metadata.json")
      << R"({"model": {"attention": {"type": "mha", "sliding_window": 24}, "max_sequence_length": 256}})";
  return dir;
}

TEST(SpeculativeEngine, PromptLookupGivesThePlainGreedyTokens) {
  struct Package {
    std::string name;
    fs::path dir;
    std::vector<std::uint64_t> ngrams, ks;
  };
  const std::vector<Package> packages = {
      {"echo", fixture("echo"), {1, 2, 3, 4}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"standard", fixture("standard"), {1, 3}, {1, 8}},
      {"contrib", fixture("contrib"), {2}, {3, 8}},
      {"shared_buffer", fixture("shared_buffer"), {2}, {3, 8}},
  };
  for (const auto& package : packages) {
    SCOPED_TRACE(package.name);
    auto engine = load(package.dir);
    Rounds rounds(*engine);
    for (const Tokens& prompt : prompts_for(*engine, package.name)) {
      SCOPED_TRACE(::testing::PrintToString(prompt));
      const std::size_t before = rounds.all.size();
      const auto plain = must(engine->generate(greedy(prompt, 30), nullptr));
      ASSERT_EQ(rounds.all.size(), before) << "the plain loop reports no rounds";
      for (std::uint64_t ngram : package.ngrams) {
        for (std::uint64_t k : package.ks) {
          const auto out = must(engine->generate(greedy(prompt, 30, lookup(ngram, k)), nullptr));
          ASSERT_EQ(out.token_ids, plain.token_ids) << "ngram " << ngram << " k " << k;
          EXPECT_EQ(out.text, plain.text);
          EXPECT_EQ(out.finish_reason, FinishReason::max_tokens());
        }
      }
    }
    EXPECT_FALSE(rounds.all.empty());
    for (const auto& r : rounds.all) EXPECT_LE(r.accepted, r.proposal.size());
    if (package.name == "echo") {
      // The table exercises every kind of round: accepted, corrected, bonus, empty proposal.
      EXPECT_GT(rounds.accepted(), 500u);
      EXPECT_TRUE(rounds.any(corrected));
      EXPECT_TRUE(rounds.any(bonus));
      EXPECT_TRUE(rounds.any(empty_proposal));
    }
  }
}


struct Streamed {
  std::vector<TokenEvent> events;
  StreamCallback callback = [this](TokenEvent e) -> std::expected<void, EngineError> {
    events.push_back(std::move(e));
    return {};
  };
};

void expect_same_stream(const std::vector<TokenEvent>& got, const std::vector<TokenEvent>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].token_id, want[i].token_id) << i;
    EXPECT_EQ(got[i].text, want[i].text) << i;
    EXPECT_EQ(got[i].finish_reason, want[i].finish_reason) << i;
  }
}

// A finish by end of sequence or a stop sequence on a token in the middle of a round: the
// output, the text and the stream end there, and the session keeps exactly the prompt and the
// received tokens.
TEST(SpeculativeEngine, AFinishInsideARoundDropsTheLaterTokens) {
  auto engine = load(fixture("echo"));
  const Tokens p = prompt_of("echo");
  const Tokens prompt = cat({p, must(engine->generate(greedy(p, 40), nullptr)).token_ids, p});
  const Tokens g = must(engine->generate(greedy(prompt, 40), nullptr)).token_ids;
  Rounds rounds(*engine);

  std::vector<GenerateOptions> finishes;
  for (std::size_t i = 0; i < 24; ++i) {
    GenerateOptions eos;
    eos.stop_at_eos = true;
    eos.eos_token_id = g[i];
    finishes.push_back(eos);
  }
  for (std::size_t i : {5u, 10u, 17u}) {
    GenerateOptions ids;
    ids.stop = {StopText{"never in this text"}, StopTokenIds{{g[i - 1], g[i]}}};
    finishes.push_back(ids);
  }
  {
    // A stop text runs the processor chain: verification builds the text of each position.
    const std::string text = must(engine->generate(greedy(prompt, 9), nullptr)).text;
    GenerateOptions stop_text;
    stop_text.stop = {StopText{text.substr(text.size() - 4)}};
    finishes.push_back(stop_text);
  }

  bool cut_after_finish = false;
  for (const GenerateOptions& finish : finishes) {
    auto request = [&](std::optional<sp::SpeculativeMethod> method) {
      GenerateRequest r = greedy(prompt, 40, std::move(method));
      r.options.stop_at_eos = finish.stop_at_eos;
      r.options.eos_token_id = finish.eos_token_id;
      r.options.stop = finish.stop;
      return r;
    };
    Streamed plain_stream, spec_stream;
    const auto plain = must(engine->generate(request(sp::Disabled{}), &plain_stream.callback));
    ASSERT_NE(plain.finish_reason, FinishReason::max_tokens());
    rounds.all.clear();
    const auto out = must(engine->generate(request(lookup(2, 8)), &spec_stream.callback));
    EXPECT_EQ(out.token_ids, plain.token_ids);
    EXPECT_EQ(out.text, plain.text);
    EXPECT_EQ(out.finish_reason, plain.finish_reason);
    expect_same_stream(spec_stream.events, plain_stream.events);

    ASSERT_FALSE(rounds.all.empty());
    const Round& last = rounds.all.back();
    EXPECT_EQ(last.session, cat({prompt, out.token_ids}));
    EXPECT_LE(last.target_kv, last.session.size());
    cut_after_finish = cut_after_finish || last.emitted < last.accepted;
  }
  EXPECT_TRUE(cut_after_finish) << "no finish fell on an accepted token followed by others";
}

// A session continued after a finish inside a round sees what the caller received, and nothing
// of the tokens accepted after the finish: its next request decodes as the plain loop's does.
TEST(SpeculativeEngine, AContinuedSessionSeesExactlyWhatTheCallerReceived) {
  auto engine = load(fixture("standard"), with_draft("standard"));
  Rounds rounds(*engine);
  const Tokens p = prompt_of("standard");
  const Tokens g = must(engine->generate(greedy(p, 20), nullptr)).token_ids;

  auto continued = [&](std::optional<sp::SpeculativeMethod> method, std::size_t finish_at) {
    const std::uint64_t session = must(engine->open_session());
    GenerateRequest first = greedy(p, 20, method);
    first.options.num_speculative_tokens = 4;
    first.options.stop_at_eos = true;
    first.options.eos_token_id = g[finish_at];
    auto a = must(engine->generate_in_session(session, std::move(first), 1, nullptr));
    auto b = must(engine->generate_in_session(session, greedy({g[2], g[7]}, 12, method), 1, nullptr));
    must(engine->close_session(session));
    return std::make_pair(a.token_ids, b.token_ids);
  };
  bool cut_after_finish = false;
  for (std::size_t finish_at : {1u, 2u, 6u, 9u}) {
    SCOPED_TRACE(finish_at);
    const auto plain = continued(sp::Disabled{}, finish_at);
    rounds.all.clear();
    const auto spec = continued(std::nullopt, finish_at);
    EXPECT_EQ(spec.first, Tokens(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(finish_at) + 1));
    EXPECT_EQ(spec.first, plain.first);
    EXPECT_EQ(spec.second, plain.second);
    for (const Round& r : rounds.all) cut_after_finish = cut_after_finish || r.emitted < r.accepted;
  }
  EXPECT_TRUE(cut_after_finish);
}

// A stream callback that fails on a token in the middle of a round ends the request with its
// error, and the session keeps what the caller received, as the plain loop leaves it: the next
// request in the session decodes as the plain loop's does.
TEST(SpeculativeEngine, AStreamErrorInsideARoundLeavesTheSessionAsThePlainLoopDoes) {
  auto engine = load(fixture("standard"), with_draft("standard"));
  Rounds rounds(*engine);
  const Tokens p = prompt_of("standard");
  const Tokens g = must(engine->generate(greedy(p, 20), nullptr)).token_ids;

  auto continued = [&](std::optional<sp::SpeculativeMethod> method, std::size_t fail_at) {
    const std::uint64_t session = must(engine->open_session());
    std::size_t calls = 0;
    const StreamCallback failing = [&](TokenEvent) -> std::expected<void, EngineError> {
      if (calls++ == fail_at) return std::unexpected(EngineError("the caller went away"));
      return {};
    };
    GenerateRequest first = greedy(p, 20, method);
    first.options.num_speculative_tokens = 4;
    auto a = engine->generate_in_session(session, std::move(first), 1, &failing);
    EXPECT_EQ(a ? std::string() : a.error().message(), "the caller went away");
    EXPECT_EQ(calls, fail_at + 1);
    auto b = must(engine->generate_in_session(session, greedy({g[2], g[7]}, 12, method), 1, nullptr));
    must(engine->close_session(session));
    return b.token_ids;
  };
  // The draft has the target's graph: every round accepts all 4 proposals and adds a token, so
  // each failure but the one on the fifth token falls before accepted tokens of its round.
  for (std::size_t fail_at : {0u, 1u, 2u, 6u, 9u}) {
    SCOPED_TRACE(fail_at);
    const Tokens plain = continued(sp::Disabled{}, fail_at);
    rounds.all.clear();
    const Tokens spec = continued(std::nullopt, fail_at);
    EXPECT_EQ(spec, plain);
    // The continued request starts from the prompt, the tokens the caller was handed (the
    // failed one too, as in the plain loop) and the new prompt.
    ASSERT_FALSE(rounds.all.empty());
    const Tokens start = cat({p, std::span<const std::uint32_t>(g).first(fail_at + 1), Tokens{g[2], g[7]}});
    const Tokens& session = rounds.all.back().session;
    ASSERT_GE(session.size(), start.size());
    EXPECT_EQ(Tokens(session.begin(), session.begin() + static_cast<std::ptrdiff_t>(start.size())), start);
  }
}

// A draft model with the target's own graph proposes exactly the target's tokens: every round
// accepts all it proposes and adds the bonus while room remains. A draft of another graph
// disagrees now and then: corrections. Either way the tokens are the plain loop's, and after
// every round the draft's token list is the session's.
TEST(SpeculativeEngine, DraftModelsGiveThePlainGreedyTokens) {
  // contrib and static_cache compute standard's function with other graphs (other runners);
  // static_cache holds 64 positions, fewer than the longer prompts reach.
  enum class Agreement { SameGraph, Corrections, Either };
  struct Case {
    std::string target, draft;
    Agreement agreement;
  };
  for (const Case& c :
       {Case{"standard", "standard", Agreement::SameGraph}, Case{"echo", "echo", Agreement::SameGraph},
        Case{"standard", "echo", Agreement::Corrections},
        Case{"standard", "contrib", Agreement::Either}, Case{"standard", "static_cache", Agreement::Either}}) {
    SCOPED_TRACE(c.target + " drafted by " + c.draft);
    auto engine = load(fixture(c.target), with_draft(c.draft));
    ASSERT_EQ(engine->default_speculative_method(), sp::SpeculativeMethod(sp::DraftModel{}));
    Rounds rounds(*engine);
    const auto prompts = prompts_for(*engine, c.target);
    for (const Tokens& prompt : {prompts[0], prompts[1]}) {
      const auto plain = must(engine->generate(greedy(prompt, 30), nullptr));
      for (std::uint64_t k : c.agreement == Agreement::SameGraph ? std::vector<std::uint64_t>{1, 3, 8}
                                                                 : std::vector<std::uint64_t>{2, 5}) {
        SCOPED_TRACE(k);
        rounds.all.clear();
        GenerateRequest request = greedy(prompt, 30, std::nullopt);
        request.options.num_speculative_tokens = k;
        const auto out = must(engine->generate(std::move(request), nullptr));
        ASSERT_EQ(out.token_ids, plain.token_ids);
        ASSERT_FALSE(rounds.all.empty());
        std::uint64_t generated = 0;
        for (const Round& r : rounds.all) {
          ASSERT_TRUE(r.draft);
          EXPECT_EQ(*r.draft, r.session);
          EXPECT_LE(r.draft_kv, r.session.size());
          EXPECT_LE(r.proposal.size(), std::min<std::uint64_t>(k, 30 - generated));
          if (c.agreement == Agreement::SameGraph) {
            EXPECT_EQ(r.proposal.size(), std::min<std::uint64_t>(k, 30 - generated));
            EXPECT_EQ(r.accepted, r.proposal.size());
            EXPECT_EQ(r.emitted, std::min<std::uint64_t>(r.accepted + 1, 30 - generated));
          }
          generated += r.emitted;
        }
      }
    }
    if (c.agreement == Agreement::Corrections) {
      EXPECT_TRUE(rounds.any(corrected));
    }
  }
}

// A draft's vocabulary: the ids it can read (its embedding rows) and those it names (its logits
// width), against the target's. What load can see is checked at load, a width no shape
// inference tells at the draft's first step, before any pick of it is used. The drafts of
// open_vocab name an extra id 32000 where the first greedy id would win; fed back into a draft or
// a target that cannot read it, it failed as a Gather index out of range, read as a context
// overflow.
TEST(SpeculativeEngine, DraftVocabulariesAreCheckedWhereTheyShow) {
  const std::string mismatch = "draft model vocabulary 32001 does not match the target model's logits vocabulary 32000";
  const auto speculative_error = [](Engine& engine, const Tokens& prompt) {
    GenerateRequest request = greedy(prompt, 12, std::nullopt);
    request.options.num_speculative_tokens = 4;
    auto out = engine.generate(std::move(request), nullptr);
    return out ? std::string() : out.error().message();
  };
  const Tokens prompt = prompt_of("standard");
  // Its logits name an id its embedding table lacks: refused at load, whatever the target.
  EXPECT_EQ(load_error(fixture("open_vocab"), with_draft("open_vocab/wide_head")),
            "draft model logits name 32001 token ids but its embedding table reads only 32000: it would feed itself "
            "ids it cannot read");
  // A width known in a run only: the draft's first step refuses it, whether the target's width
  // is static or shown by the round before.
  for (const char* target : {"standard", "open_vocab"}) {
    SCOPED_TRACE(target);
    auto engine = load(fixture(target), with_draft("open_vocab/hidden_head"));
    EXPECT_EQ(speculative_error(*engine, prompt), mismatch);
  }
  // wide_vocab reads every id it names, one more than the target: with the target's width open
  // nothing tells them apart at load, and the first round, which shows the target's width,
  // proposes nothing.
  {
    auto engine = load(fixture("open_vocab"), with_draft("open_vocab/wide_vocab"));
    Rounds rounds(*engine);
    EXPECT_EQ(speculative_error(*engine, prompt), mismatch);
    ASSERT_EQ(rounds.all.size(), 1u);
    EXPECT_TRUE(rounds.all[0].proposal.empty());
  }
  // Open widths that agree: the plain greedy tokens, speculating from the second round on.
  auto engine = load(fixture("open_vocab"), with_draft("open_vocab"));
  Rounds rounds(*engine);
  const auto plain = must(engine->generate(greedy(prompt, 20), nullptr));
  GenerateRequest request = greedy(prompt, 20, std::nullopt);
  request.options.num_speculative_tokens = 4;
  EXPECT_EQ(must(engine->generate(std::move(request), nullptr)).token_ids, plain.token_ids);
  ASSERT_GT(rounds.all.size(), 1u);
  EXPECT_TRUE(rounds.all[0].proposal.empty());
  EXPECT_GT(rounds.accepted(), 10u);
}

// The checks of a draft's vocabulary, each when both of its sides are known.
TEST(DraftVocab, ChecksEachSideThatIsKnown) {
  using V = sp::DraftVocab;
  const std::optional<std::uint64_t> open;
  const std::tuple<V, std::optional<std::uint64_t>, std::string> cases[] = {
      {V{32000, 32000}, 32000, ""},
      {V{open, open}, 32000, ""},
      {V{40000, open}, open, ""},
      {V{open, 32001}, 32000, "draft model vocabulary 32001 does not match the target model's logits vocabulary 32000"},
      {V{32000, 32001}, open,
       "draft model logits name 32001 token ids but its embedding table reads only 32000: it would feed itself ids it "
       "cannot read"},
      {V{31999, open}, 32000,
       "draft model embedding table reads 31999 token ids, fewer than the target model's logits vocabulary 32000: it "
       "could not read every token the target emits"},
  };
  for (const auto& [draft, target, message] : cases) {
    const auto checked = sp::check_draft_vocab(draft, target);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), message);
  }
  // What load sees: the embedding table's rows, the logits width where shape inference tells it.
  const std::pair<std::string, V> graphs[] = {
      {"standard", V{32000, 32000}},
      {"contrib", V{32000, 32000}},
      {"open_vocab", V{32000, open}},
      {"open_vocab/wide_head", V{32000, 32001}},
      {"open_vocab/hidden_head", V{32000, open}},
      {"open_vocab/wide_vocab", V{32001, 32001}},
  };
  for (const auto& [package, want] : graphs) {
    SCOPED_TRACE(package);
    const auto session = testing::open_session(package);
    const V got = sp::inspect_draft_vocab(fixture(package) / "decoder.onnx", *session);
    EXPECT_EQ(got.input_ids, want.input_ids);
    EXPECT_EQ(got.logits_width, want.logits_width);
  }
}

// A prefix imported from the KV connector is KV that the target runner holds without having
// computed it. Every road that rewinds the target cuts pages and runner back together across
// it, ends with the tokens of an engine without the connector, and leaves a finished sequence
// that a later prompt reuses as it would a computed one. Head proposers run the target on the
// host, which the connector does not import into: their roads only show that it changes nothing.
TEST(SpeculativeEngine, EveryRewindingRoadAfterAConnectorImportGivesThePlainTokens) {
  const fs::path heads = fixture("speculative");
  struct Road {
    std::string name;
    fs::path target;
    EngineConfig config;
    std::optional<sp::SpeculativeMethod> method;  // absent: the engine's default
    bool imports;
  };
  auto with_method = [](sp::SpeculativeMethod method) {
    EngineConfig config;
    config.speculative_method = std::move(method);
    return config;
  };
  const std::vector<Road> roads = {
      {"prompt lookup", fixture("standard"), {}, lookup(2, 4), true},
      {"draft model", fixture("standard"), with_draft("echo"), std::nullopt, true},
      {"EAGLE-3 head", heads,
       with_method(sp::Eagle3ProposerSpec{heads / "eagle3_head.onnx",
                                          {"layer_hidden.0", "layer_hidden.1", "layer_hidden.2"},
                                          heads / "embed_tokens.f32", 32000, 64, 3, false}),
       std::nullopt, false},
      {"MTP head", heads,
       with_method(sp::MtpHeadSpec{heads / "mtp_head.onnx", "hidden_states", heads / "embed_tokens.f32",
                                   heads / "lm_head.f32", 32000, 64, 3, false}),
       std::nullopt, false},
      {"shared-KV proposer", heads,
       with_method(sp::SharedKvModelSpec{heads / "shared_kv_proposer.onnx", "hidden_states",
                                         heads / "embed_tokens.f32", {{"layer0", {0}}, {"layer1", {1}}}, 64, 32000,
                                         4}),
       std::nullopt, false},
  };
  // Repeats that prompt lookup proposes from and the target does not continue: rejections.
  const Tokens prompt = {1, 5, 6, 7, 5, 6, 7, 5, 6, 7, 5, 6, 7, 5, 6};
  const std::uint64_t chunk = 4;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto store = must(kv::LocalTiered::create(kv::LocalTieredConfig{}));
    auto connected = [&](EngineConfig config) {
      config.kv_connector.store = store;
      config.kv_connector.chunk_size = chunk;
      config.kv_connector.max_fetch_cost_per_token = 1e9;
      return config;
    };
    auto request = [&](Tokens tokens, std::uint64_t max_new_tokens) {
      GenerateRequest r = greedy(std::move(tokens), max_new_tokens, road.method);
      return r;
    };
    // Another engine on the store leaves the prompt's chunks there.
    must(load(road.target, connected({}))->generate(greedy(prompt, 2), nullptr));

    auto engine = load(road.target, connected(road.config));
    auto unconnected = load(road.target, road.config);
    const Tokens plain = must(unconnected->generate(greedy(prompt, 24), nullptr)).token_ids;
    Rounds rounds(*engine);
    const auto out = must(engine->generate(request(prompt, 24), nullptr));
    EXPECT_EQ(out.prefix_cache_hit_len, road.imports ? (prompt.size() - 1) / chunk * chunk : 0u);
    EXPECT_EQ(engine->connector().stats().tokens_imported, out.prefix_cache_hit_len);
    EXPECT_TRUE(rounds.any(corrected)) << "the road never rewound";
    EXPECT_EQ(out.token_ids, plain);
    EXPECT_EQ(must(unconnected->generate(request(prompt, 24), nullptr)).token_ids, plain);

    // The finished sequence, imported prefix included, is in the engine's pages: a prompt that
    // continues it loads all of it and goes on as an engine that computes it all.
    const Tokens later = cat({prompt, out.token_ids, Tokens{7}});
    const auto again = must(engine->generate(request(later, 8), nullptr));
    EXPECT_EQ(again.prefix_cache_hit_len, later.size() - 1);
    EXPECT_EQ(again.token_ids, must(load(road.target, road.config)->generate(greedy(later, 8), nullptr)).token_ids);
    EXPECT_EQ(engine->open_session_count(), 0u);
  }
}

TEST(SpeculativeEngine, ContextLimitsLogprobsAndProcessorsAsInThePlainLoop) {
  auto engine = load(fixture("echo"));
  Rounds rounds(*engine);
  const Tokens p = prompt_of("echo");
  const Tokens g = must(engine->generate(greedy(p, 30), nullptr)).token_ids;
  const Tokens prompt = cat({p, g, p});

  // The context limit or the token limit reached inside a round: emission stops there, and the
  // last token flushes the stream's held-back text.
  for (std::uint64_t room : {1u, 2u, 5u, 9u, 16u}) {
    for (bool by_context : {true, false}) {
      auto request = [&](sp::SpeculativeMethod method) {
        GenerateRequest r = greedy(prompt, by_context ? 40 : room, method);
        if (by_context) r.options.max_context = prompt.size() + room;
        return r;
      };
      Streamed plain_stream, spec_stream;
      const auto plain = must(engine->generate(request(sp::Disabled{}), &plain_stream.callback));
      const auto out = must(engine->generate(request(lookup(1, 8)), &spec_stream.callback));
      EXPECT_EQ(out.token_ids, plain.token_ids) << room;
      EXPECT_EQ(out.finish_reason, by_context ? FinishReason::length() : FinishReason::max_tokens());
      EXPECT_EQ(out.token_ids.size(), room);
      expect_same_stream(spec_stream.events, plain_stream.events);
    }
  }

  // A generation that ends on a lone UTF-8 lead byte (echo continues token 423 with <0xC6>): its
  // text is held back until the last token flushes it, whether that token is a bonus or an
  // accepted one.
  for (const Tokens& lead : {Tokens{1, 423}, Tokens{1, 423, 3 + 0xC6, 423}}) {
    Streamed plain_stream, spec_stream;
    const auto plain = must(engine->generate(greedy(lead, 1), &plain_stream.callback));
    ASSERT_EQ(plain.token_ids, Tokens{3 + 0xC6}) << "the echo fixture no longer continues 423 with <0xC6>";
    rounds.all.clear();
    const auto out = must(engine->generate(greedy(lead, 1, lookup(1, 4)), &spec_stream.callback));
    EXPECT_EQ(out.token_ids, plain.token_ids);
    ASSERT_EQ(spec_stream.events.size(), 1u);
    EXPECT_FALSE(spec_stream.events[0].text.empty());
    expect_same_stream(spec_stream.events, plain_stream.events);
    ASSERT_EQ(rounds.all.size(), 1u);
    EXPECT_EQ(rounds.all[0].accepted, lead.size() == 4 ? 1u : 0u);
  }

  // Log-probabilities of every token, and greedy processors that read the history, the
  // generated ids and a window over them.
  auto request = [&](sp::SpeculativeMethod method) {
    GenerateRequest r = greedy(prompt, 30, method);
    r.options.logprobs = 3;
    r.options.repetition_penalty = 1.3f;
    r.options.repetition_window = 7;
    r.options.frequency_penalty = 0.2f;
    return r;
  };
  const auto plain = must(engine->generate(request(sp::Disabled{}), nullptr));
  rounds.all.clear();
  const auto out = must(engine->generate(request(lookup(2, 6)), nullptr));
  EXPECT_GT(rounds.accepted(), 0u);
  EXPECT_EQ(out.token_ids, plain.token_ids);
  ASSERT_TRUE(out.logprobs && plain.logprobs);
  ASSERT_EQ(out.logprobs->size(), plain.logprobs->size());
  for (std::size_t i = 0; i < out.logprobs->size(); ++i) {
    const auto& a = (*out.logprobs)[i];
    const auto& b = (*plain.logprobs)[i];
    EXPECT_EQ(a.token, b.token);
    // One batched verification run against single steps: the same logits up to rounding.
    EXPECT_NEAR(a.logprob, b.logprob, 1e-3);
    ASSERT_EQ(a.top.size(), b.top.size());
    for (std::size_t j = 0; j < a.top.size(); ++j) EXPECT_EQ(a.top[j].first, b.top[j].first);
  }
}

TEST(SpeculativeEngine, OnlyGreedyUnconstrainedRequestsOnRewindableRunnersSpeculate) {
  EngineConfig config;
  config.speculative_method = lookup(1, 4);
  auto engine = load(fixture("echo"), config);
  Rounds rounds(*engine);
  const Tokens prompt = prompt_of("echo");
  auto rounds_of = [&](GenerateRequest request) {
    rounds.all.clear();
    must(engine->generate(std::move(request), nullptr));
    return rounds.all.size();
  };
  // The engine's default method serves a request that names none; Disabled turns it off.
  EXPECT_GT(rounds_of(greedy(prompt, 8, std::nullopt)), 0u);
  EXPECT_EQ(rounds_of(greedy(prompt, 8, sp::Disabled{})), 0u);
  GenerateRequest flagged = greedy(prompt, 8, std::nullopt);
  flagged.options.temperature = 0.7f;
  flagged.options.greedy = true;
  EXPECT_GT(rounds_of(flagged), 0u);
  GenerateRequest sampled = greedy(prompt, 8, std::nullopt);
  sampled.options.temperature = 0.7f;
  sampled.options.seed = 3;
  EXPECT_EQ(rounds_of(sampled), 0u);
  GenerateRequest constrained = greedy(prompt, 8, std::nullopt);
  constrained.options.constraint = ConstraintSpec::json_mode();
  EXPECT_EQ(rounds_of(constrained), 0u);
  // A request for a draft model on an engine without one, or for a head, takes the plain loop.
  EXPECT_EQ(rounds_of(greedy(prompt, 8, sp::DraftModel{})), 0u);

  // Fixed loop-carried state cannot be cut back after a verification, and a window emulated by
  // trimming KV lets a run of several tokens see more than single steps do: the plain loop
  // serves both. A static cache has no KV pairing.
  for (const fs::path& dir : {fixture("loop_state"), windowed_echo(), fixture("static_cache")}) {
    SCOPED_TRACE(dir.string());
    auto other = load(dir, config);
    Rounds other_rounds(*other);
    const Tokens g = must(other->generate(greedy(prompt, 20), nullptr)).token_ids;
    const Tokens repeating = cat({prompt, g, prompt});
    const auto out = must(other->generate(greedy(repeating, 20, std::nullopt), nullptr));
    EXPECT_TRUE(other_rounds.all.empty());
    EXPECT_EQ(out.token_ids, must(other->generate(greedy(repeating, 20), nullptr)).token_ids);
  }
}

TEST(SpeculativeEngine, LoadAcceptsLookupAndDraftMethodsAndChecksHeads) {
  EngineConfig zero;
  zero.speculative_method = lookup(0, 3);
  EXPECT_EQ(load_error(fixture("standard"), zero), "prompt-lookup ngram and max_tokens must be greater than zero");
  EngineConfig head;
  head.speculative_method = sp::MtpHeadSpec{"head.onnx", "hidden", "e.bin", "l.bin", 32000, 64, 2, false};
  // A head is set up at load, against the target's outputs.
  EXPECT_EQ(load_error(fixture("standard"), head), "MTP target model must expose hidden-state output 'hidden'");
  EngineConfig missing = with_draft("no_such_package");
  EXPECT_TRUE(load_error(fixture("standard"), missing).starts_with("Failed to resolve draft model directory: "));
  // A draft model reads and names the target's ids: its logits must be as wide as the target's
  // (here a graph whose "draft_logits" are 8 wide).
  {
    testing::TempDir dir;
    fs::copy_file(fixture("standard") / "tokenizer.json", dir / "tokenizer.json");
    fs::copy_file(fs::path(CORVANE_ORT_MODELS_DIR) / "eagle3_head.onnx", dir / "decoder.onnx");
    EngineConfig narrow;
    narrow.draft_model_dir = dir.path();
    EXPECT_EQ(load_error(fixture("standard"), narrow),
              "draft model vocabulary 8 does not match the target model's logits vocabulary 32000");
  }
  // A configured method wins over the loaded draft model.
  EngineConfig both = with_draft("echo");
  both.speculative_method = lookup(2, 2);
  EXPECT_EQ(load(fixture("standard"), both)->default_speculative_method(), sp::SpeculativeMethod(lookup(2, 2)));
}


// The hidden states a head proposer reads come with the step's logits from a host-stepped runner;
// a runtime decode session keeps no extra outputs.
TEST(TargetHiddenStates, AHostStepReturnsTheLogitsAndTheNamedStatesOfItsLastPosition) {
  const Reference ref("hidden_state");
  const auto hidden_ref = fixtures::npy_values<float>(
      fixtures::read_npy(fixture("hidden_state") / "reference" / "hidden_states.npy"), "<f4");
  const std::size_t width = hidden_ref.size() / ref.ids.size();
  const auto session = testing::open_session("hidden_state");
  const auto io = testing::package_metadata("hidden_state").model->io;
  auto runner = must(decode::DecodeSessionRunner::create(session, io, std::nullopt, 1u << 30));
  kv::PagedKvCache cache(16, 16);
  const std::uint64_t sequence = cache.create_sequence();
  const decode::StepContext ctx{*session, nullptr, cache, sequence};
  runner.token_history = prompt_of("hidden_state");

  const std::vector<std::string> names = {"hidden_states", "hidden_states"};
  auto step = must(sp::speculative_hidden_outputs(ctx, runner, names));
  const std::size_t last = ref.prompt_len - 1;
  EXPECT_LT(testing::max_abs_diff(step.logits, ref.row(last)), testing::kTolerance);
  ASSERT_EQ(step.hidden_states.size(), 2u);
  const std::span<const float> want(hidden_ref.data() + last * width, width);
  EXPECT_LT(testing::max_abs_diff(step.hidden_states[0], want), testing::kTolerance);
  EXPECT_EQ(step.hidden_states[1], step.hidden_states[0]);
  EXPECT_EQ(runner.fed_tokens, ref.prompt_len);

  // The next token alone, through the single-name entry.
  runner.token_history.push_back(ref.ids[ref.prompt_len]);
  auto [row, hidden] = must(sp::target_hidden_state(ctx, runner, "hidden_states"));
  EXPECT_LT(testing::max_abs_diff(row, ref.row(ref.prompt_len)), testing::kTolerance);
  EXPECT_LT(testing::max_abs_diff(hidden, std::span<const float>(hidden_ref.data() + ref.prompt_len * width, width)),
            testing::kTolerance);

  // Names are checked in the order asked for, before anything else is read.
  runner.token_history.push_back(ref.ids[ref.prompt_len + 1]);
  const std::vector<std::string> missing = {"hidden_states", "nope"};
  EXPECT_EQ(testing::error_text(sp::speculative_hidden_outputs(ctx, runner, missing)),
            "target model did not expose hidden-state output 'nope'");

  auto optimized = must(decode::DecodeSessionRunner::for_mode(
      session, must(decode::select_kv_layout(*session, std::nullopt, std::nullopt, std::nullopt, 0)), io,
      std::nullopt, 1u << 30));
  optimized.token_history = prompt_of("hidden_state");
  EXPECT_EQ(testing::error_text(sp::speculative_hidden_outputs(ctx, optimized, names)),
            "speculative hidden-state outputs [\"hidden_states\", \"hidden_states\"] are not exposed by the optimized "
            "decode runner; initialize the target with the legacy output-preserving decode path");
}

TEST(TargetHiddenStates, ShapesGiveTheLastPositionsValues) {
  auto tensor = [](std::vector<std::int64_t> dims) {
    std::size_t n = 1;
    for (auto d : dims) n *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(i);
    return must(ort::Tensor::from_f32(std::move(values), std::move(dims)));
  };
  const std::vector<std::string> names = {"logits", "h"};
  struct Case {
    std::vector<std::int64_t> dims;
    std::size_t first, count;  // the values expected: first, first + 1, ...
  };
  for (const Case& c : {Case{{6}, 0, 6}, Case{{3, 6}, 12, 6}, Case{{1, 5, 2048}, 4 * 2048, 2048},
                        Case{{1, 5, 4, 1024}, 4 * 4096, 4096}}) {
    std::vector<ort::Tensor> outputs;
    outputs.push_back(tensor({1}));
    outputs.push_back(tensor(c.dims));
    const auto values = must(sp::read_target_hidden_states(names, outputs, "h"));
    ASSERT_EQ(values.size(), c.count);
    EXPECT_EQ(values.front(), static_cast<float>(c.first));
    EXPECT_EQ(values.back(), static_cast<float>(c.first + c.count - 1));
  }
  for (const auto& dims : std::vector<std::vector<std::int64_t>>{{2, 5, 2048}, {1, 0, 8}, {1, 1, 1, 1, 8}}) {
    std::vector<ort::Tensor> outputs;
    outputs.push_back(tensor({1}));
    outputs.push_back(tensor(dims));
    EXPECT_EQ(testing::error_text(sp::read_target_hidden_states(names, outputs, "h")),
              "unsupported target hidden-state tensor shape for 'h': " + ort::format_shape(dims));
  }
  std::vector<ort::Tensor> one;
  one.push_back(tensor({1}));
  EXPECT_EQ(testing::error_text(sp::read_target_hidden_states(names, one, "h")),
            "hidden-state output index was out of range");
}


// The draft proposer against the reference's greedy path, with the standard graph as its own
// draft: it drafts the target's tokens, feeds only what its KV lacks, and after a correction or a
// bonus follows the session's tokens.
TEST(DraftModelProposer, DraftsTheGreedyPathAndFollowsTheSessionsTokens) {
  const Reference ref("standard");
  const Tokens prompt = prompt_of("standard");
  const Tokens path(ref.ids.begin() + static_cast<std::ptrdiff_t>(ref.prompt_len), ref.ids.end());
  ASSERT_GE(path.size(), 6u);
  const auto session = testing::open_session("standard");
  const auto mode = must(decode::select_kv_layout(*session, 256, std::nullopt, std::nullopt, 0));
  DraftModel model{session, mode, must(kv_bridge::map_present_to_past(*session, 16, kv::KvStorageDtype::F32)),
                   kv::PagedKvCache(16, 64), {}};
  DraftState draft{must(decode::DecodeSessionRunner::for_mode(session, mode, std::nullopt, std::nullopt, 1u << 30)),
                   model.cache.create_sequence()};
  GenerateOptions options;
  options.temperature = 0.0f;
  LogitsProcessorChain chain;
  GenerationState state(0, 1, false);
  auto draft_tokens = [&](std::uint64_t budget) {
    return must(sp::draft_step(model, draft, budget, {}, "", options, chain, state));
  };
  // The greedy pick after `tokens`, from a fresh runner.
  auto fresh_pick = [&](const Tokens& tokens) {
    auto runner = must(decode::DecodeSessionRunner::for_mode(session, mode, std::nullopt, std::nullopt, 1u << 30));
    kv::PagedKvCache cache(16, 64);
    runner.token_history = tokens;
    return testing::argmax(must(runner.step_logits({*session, nullptr, cache, cache.create_sequence()})));
  };

  must(sp::truncate_draft_context(model, draft, prompt, prompt.size()));
  EXPECT_EQ(draft_tokens(3), Tokens(path.begin(), path.begin() + 3));
  // The last drafted token is listed but not fed.
  EXPECT_EQ(draft.runner.token_history, cat({prompt, std::span(path).first(3)}));
  EXPECT_EQ(draft.runner.fed_tokens, prompt.size() + 2);

  // All three accepted and a bonus: nothing to cut back; the next step feeds two tokens.
  const Tokens accepted = cat({prompt, std::span(path).first(4)});
  must(sp::sync_draft_kv(model, draft, accepted));
  EXPECT_EQ(draft.runner.token_history, accepted);
  EXPECT_EQ(draft.runner.fed_tokens, prompt.size() + 2);
  EXPECT_EQ(draft_tokens(2), Tokens(path.begin() + 4, path.begin() + 6));

  // A correction at the first drafted position: the KV of the drafted tokens goes; the next
  // step feeds the correction first.
  const Tokens corrected = cat({accepted, Tokens{7}});
  must(sp::sync_draft_kv(model, draft, corrected));
  EXPECT_EQ(draft.runner.token_history, corrected);
  EXPECT_EQ(draft.runner.fed_tokens, accepted.size());
  EXPECT_EQ(draft_tokens(1), Tokens{fresh_pick(corrected)});

  // A draft whose KV holds its whole list has nothing to feed.
  must(sp::truncate_draft_context(model, draft, corrected, corrected.size()));
  EXPECT_EQ(draft.runner.fed_tokens, corrected.size());
  EXPECT_EQ(testing::error_text(sp::draft_step(model, draft, 1, {}, "", options, chain, state)),
            "draft decode step has no new token to feed");

  // An id past the draft's embedding table is never fed to it.
  model.vocab.input_ids = 20000;
  const Tokens unreadable = cat({corrected, Tokens{25000}});
  must(sp::sync_draft_kv(model, draft, unreadable));
  EXPECT_EQ(testing::error_text(sp::draft_step(model, draft, 1, {}, "", options, chain, state)),
            "draft model cannot read token id 25000: its embedding table reads 20000 token ids");
  EXPECT_EQ(draft.runner.fed_tokens, corrected.size());
}

}  // namespace
}  // namespace corvane::engine
