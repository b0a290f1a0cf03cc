// The engine end to end on the fixture packages: load, greedy decoding against the numpy
// reference, prefix reuse, context limits, streaming, admission and load failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

#include "decode_test_util.h"
#include "common/logging.h"
#include "engine/engine.h"
#include "kv/local_tiered.h"
#include "package_dir.h"

// The file whose opens are counted (empty: none), and the count. The load runs on the test's
// thread; the runtime's own threads open nothing through the wrapped symbol.
std::string g_watched_path;
std::atomic<int> g_watched_opens{0};

extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (!g_watched_path.empty() && path != nullptr && g_watched_path == path) ++g_watched_opens;
  return __real_open(path, flags, mode);
}

namespace corvane::engine {
namespace {

using testing::fixture;
using testing::must;
using testing::Reference;
namespace fs = std::filesystem;

std::unique_ptr<Engine> load(const fs::path& dir, EngineConfig config = {}) {
  return testing::load_engine(dir, std::move(config));
}

std::string load_error(const fs::path& dir, EngineConfig config = {}) {
  auto engine = testing::try_load_engine(dir, std::move(config));
  return engine ? std::string() : engine.error().chain();
}

GenerateRequest greedy(std::vector<std::uint32_t> prompt, std::uint64_t max_new_tokens) {
  GenerateRequest request{std::move(prompt), {}};
  request.options.temperature = 0.0f;
  request.options.max_new_tokens = max_new_tokens;
  request.options.stop_at_eos = false;
  return request;
}

std::vector<std::uint32_t> prompt_of(const Reference& ref) {
  return {ref.ids.begin(), ref.ids.begin() + static_cast<std::ptrdiff_t>(ref.prompt_len)};
}
std::vector<std::uint32_t> continuation_of(const Reference& ref) {
  return {ref.ids.begin() + static_cast<std::ptrdiff_t>(ref.prompt_len), ref.ids.end()};
}

class EnginePackages : public ::testing::TestWithParam<std::string> {};

TEST_P(EnginePackages, GreedyMatchesTheReferenceAndASecondRunReusesOnlyWhatItLoads) {
  const Reference ref(GetParam());
  auto engine = load(fixture(GetParam()));
  const auto expected = continuation_of(ref);

  auto first = must(engine->generate(greedy(prompt_of(ref), expected.size()), nullptr));
  EXPECT_EQ(first.token_ids, expected);
  EXPECT_EQ(first.finish_reason, FinishReason::max_tokens());
  EXPECT_EQ(first.prefix_cache_hit_len, 0u);

  // The same prompt again: every prompt token but the last comes from pages where the runner can
  // take KV back; the tokens are the same either way.
  auto second = must(engine->generate(greedy(prompt_of(ref), expected.size()), nullptr));
  EXPECT_EQ(second.token_ids, expected);
  // Shared fixed buffers and a static cache take no KV from outside.
  const bool reusable = GetParam() != "shared_buffer" && GetParam() != "static_cache";
  EXPECT_EQ(second.prefix_cache_hit_len, reusable ? ref.prompt_len - 1 : 0u);

  // A prompt that extends the whole first sequence finds all of it, and continues exactly as an
  // engine that computes everything afresh.
  std::vector<std::uint32_t> longer = ref.ids;
  longer.push_back(ref.ids[ref.prompt_len]);
  auto cached = must(engine->generate(greedy(longer, 3), nullptr));
  auto fresh = must(load(fixture(GetParam()))->generate(greedy(longer, 3), nullptr));
  EXPECT_EQ(cached.token_ids, fresh.token_ids);
  EXPECT_EQ(cached.prefix_cache_hit_len, reusable ? ref.ids.size() : 0u);
  EXPECT_EQ(fresh.prefix_cache_hit_len, 0u);
  EXPECT_EQ(engine->open_session_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EnginePackages,
                         ::testing::Values("standard", "contrib", "shared_buffer", "static_cache", "hidden_state",
                                           "genai_contrib"));

TEST(EngineRequests, ContextLimitIsTheSmallestThatApplies) {
  const Reference ref("standard");
  auto engine = load(fixture("standard"));
  auto request = greedy(prompt_of(ref), 50);
  request.options.max_context = ref.prompt_len + 2;
  auto out = must(engine->generate(std::move(request), nullptr));
  EXPECT_EQ(out.finish_reason, FinishReason::length());
  EXPECT_EQ(out.token_ids.size(), 2u);

  // A prompt that already fills the context finishes at once with nothing generated.
  request = greedy(prompt_of(ref), 5);
  request.options.max_context = ref.prompt_len;
  out = must(engine->generate(std::move(request), nullptr));
  EXPECT_EQ(out.finish_reason, FinishReason::length());
  EXPECT_TRUE(out.token_ids.empty());
}

// standard has 256 positions and no metadata, so the engine knows no context limit. A request
// whose last token would sit at position 256 has produced all its tokens, but that token's KV
// has no position to go to: on every road the request still ends with its tokens and finish
// reason, and keeps the sequence without that token for later prompts.
TEST(EngineRequests, ARequestThatFillsTheModelsPositionsEndsWithItsTokensOnEveryRoad) {
  std::vector<std::uint32_t> prompt = {1};
  // A repeating pattern: prompt lookup proposes its continuation, seven tokens at once.
  while (prompt.size() < 250) prompt.push_back(static_cast<std::uint32_t>(300 + prompt.size() % 7));
  struct Road {
    std::string name;
    EngineConfig config;
    std::optional<speculative::SpeculativeMethod> method;  // absent: the engine's default
    std::optional<ConstraintSpec> constraint;
  };
  EngineConfig drafted;
  drafted.draft_model_dir = fixture("standard");
  const std::vector<Road> roads = {
      {"plain", {}, speculative::Disabled{}, std::nullopt},
      {"prompt lookup", {}, speculative::PromptLookup{1, 8}, std::nullopt},
      {"draft model", drafted, std::nullopt, std::nullopt},
      // Never complete within seven tokens, so the end-of-sequence token stays masked.
      {"constrained", {}, speculative::Disabled{}, ConstraintSpec::regex("[a-z ]{200,}")},
  };
  std::optional<std::vector<std::uint32_t>> greedy_tokens;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto engine = load(fixture("standard"), road.config);
    GenerateRequest request = greedy(prompt, 7);
    request.options.speculative = road.method;
    request.options.constraint = road.constraint;
    std::size_t streamed = 0;
    StreamCallback count = [&](TokenEvent) -> std::expected<void, EngineError> {
      ++streamed;
      return {};
    };
    const auto out = must(engine->generate(std::move(request), &count));
    EXPECT_EQ(out.finish_reason, FinishReason::max_tokens());
    ASSERT_EQ(out.token_ids.size(), 7u);
    EXPECT_EQ(streamed, 7u);
    if (!road.constraint) {
      if (!greedy_tokens) greedy_tokens = out.token_ids;
      EXPECT_EQ(out.token_ids, *greedy_tokens);
    }

    // The prompt and the first six tokens are kept: a prompt of exactly those loads all of them
    // but its last token, and goes on as an engine that computes them afresh (its own last token
    // meets the same edge).
    std::vector<std::uint32_t> later = prompt;
    later.insert(later.end(), out.token_ids.begin(), out.token_ids.begin() + 6);
    GenerateRequest next = greedy(later, 1);
    next.options.speculative = road.method;
    const auto again = must(engine->generate(std::move(next), nullptr));
    EXPECT_EQ(again.prefix_cache_hit_len, later.size() - 1);
    const auto cold = must(load(fixture("standard"))->generate(greedy(later, 1), nullptr));
    EXPECT_EQ(again.token_ids, cold.token_ids);
    if (!road.constraint) {
      EXPECT_EQ(again.token_ids, std::vector<std::uint32_t>{out.token_ids[6]});
    }
    EXPECT_EQ(engine->open_session_count(), 0u);
  }
}

TEST(EngineRequests, StreamPiecesJoinToTheTextAndOnlyAStopCarriesAReason) {
  auto engine = load(fixture("standard"));
  GenerateRequest base{std::string("Once upon a time"), {}};
  base.options.temperature = 0.0f;
  base.options.max_new_tokens = 12;
  auto plain = must(engine->generate(base, nullptr));
  ASSERT_EQ(plain.token_ids.size(), 12u);

  std::vector<TokenEvent> events;
  StreamCallback collect = [&](TokenEvent e) -> std::expected<void, EngineError> {
    events.push_back(std::move(e));
    return {};
  };
  auto streamed = must(engine->generate(base, &collect));
  std::string joined;
  for (const auto& e : events) joined += e.text;
  EXPECT_EQ(joined, streamed.text);
  EXPECT_EQ(streamed.text, plain.text);
  ASSERT_EQ(events.size(), 12u);
  for (const auto& e : events) EXPECT_FALSE(e.finish_reason) << "max_tokens is reported only in the result";

  // A stop text that spans tokens and starts with a space: the text generated from the 4th token
  // on, taken from the streamed decode so that its leading space is kept.
  std::string stop_text;
  for (std::size_t i = 3; i < 6; ++i) stop_text += events[i].text;
  ASSERT_FALSE(stop_text.empty());
  GenerateRequest stopping = base;
  stopping.options.stop = {StopText{"text that never appears"}, StopText{stop_text}};
  events.clear();
  auto stopped = must(engine->generate(stopping, &collect));
  EXPECT_EQ(stopped.finish_reason, FinishReason::stop_sequence(1));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().finish_reason, FinishReason::stop_sequence(1));
  joined.clear();
  for (const auto& e : events) joined += e.text;
  EXPECT_EQ(joined, stopped.text);
  EXPECT_TRUE(stopped.text.ends_with(stop_text)) << stopped.text;
}

TEST(EngineRequests, ACallbackErrorEndsTheRequestAndClosesTheSession) {
  auto engine = load(fixture("standard"));
  GenerateRequest request{std::string("Once upon a time"), {}};
  request.options.max_new_tokens = 10;
  int calls = 0;
  StreamCallback fail_third = [&](TokenEvent) -> std::expected<void, EngineError> {
    if (++calls == 3) return std::unexpected(EngineError("callback gave up"));
    return {};
  };
  auto out = engine->generate(std::move(request), &fail_third);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "callback gave up");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(engine->open_session_count(), 0u);
  EXPECT_TRUE(engine->scheduler().running().empty());
}

// A caller that keeps one callback variable and fills it only when it wants a stream hands an
// empty one otherwise: that is no stream, on every road, in a session too, and never an exception.
TEST(EngineRequests, AnEmptyStreamCallbackIsNoStream) {
  struct Road {
    std::string name;
    EngineConfig config;
    std::optional<speculative::SpeculativeMethod> method;
    std::optional<ConstraintSpec> constraint;
  };
  EngineConfig drafted;
  drafted.draft_model_dir = fixture("echo");
  const std::vector<Road> roads = {
      {"plain", {}, speculative::Disabled{}, std::nullopt},
      {"prompt lookup", {}, speculative::PromptLookup{2, 3}, std::nullopt},
      {"draft model", drafted, std::nullopt, std::nullopt},
      {"regex constraint", {}, speculative::Disabled{}, ConstraintSpec::regex("[a-z ]{200,}")},
  };
  const Reference ref("standard");
  const StreamCallback empty;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto engine = load(fixture("standard"), road.config);
    GenerateRequest request = greedy(prompt_of(ref), 6);
    request.options.speculative = road.method;
    request.options.constraint = road.constraint;
    const auto expected = must(engine->generate(request, nullptr)).token_ids;
    EXPECT_EQ(must(engine->generate(request, &empty)).token_ids, expected);

    // Two requests in one session, against the same two in a session given no callback.
    auto in_session = [&](const StreamCallback* callback) {
      const std::uint64_t session = must(engine->open_session());
      std::vector<std::uint32_t> tokens = must(engine->generate_in_session(session, request, 1, callback)).token_ids;
      const auto next = must(engine->generate_in_session(session, request, 1, callback)).token_ids;
      tokens.insert(tokens.end(), next.begin(), next.end());
      must(engine->close_session(session));
      return tokens;
    };
    EXPECT_EQ(in_session(&empty), in_session(nullptr));
    EXPECT_EQ(engine->open_session_count(), 0u);
  }
}

TEST(EngineRequests, SeededSamplingRepeatsAndDiffersAcrossSeeds) {
  auto engine = load(fixture("standard"));
  auto sampled = [&](std::uint64_t seed) {
    GenerateRequest request{std::string("Once upon a time"), {}};
    request.options.max_new_tokens = 16;
    request.options.temperature = 1.5f;
    request.options.seed = seed;
    return must(engine->generate(std::move(request), nullptr)).token_ids;
  };
  EXPECT_EQ(sampled(7), sampled(7));
  EXPECT_NE(sampled(7), sampled(8));
}

TEST(EngineRequests, ARefusedAdmissionDoesNotWedgeLaterRequests) {
  EngineConfig config;
  // A budget of 2 GiB at 64 MiB per token: a page of 16 tokens takes 1 GiB of it.
  config.resource_limits.host_ram_limit = scheduler::ResourceLimit::absolute(std::uint64_t{1} << 31);
  config.bytes_per_token = std::uint64_t{1} << 26;
  auto engine = load(fixture("standard"), config);
  const Reference ref("standard");
  auto too_big = engine->generate(greedy(prompt_of(ref), 1000), nullptr);
  ASSERT_FALSE(too_big);
  // The refusal names what the request needs, the budget, and the settings that change them.
  EXPECT_EQ(too_big.error().message(),
            fmt::format("scheduler did not admit the session generate request: it needs {} B of KV memory ({} prompt + "
                        "1000 new tokens in pages of 16 tokens, 67108864 B per token) but the KV budget has 2147483648 "
                        "B free of 2147483648 B; lower max_tokens or shorten the prompt, or raise the budget with "
                        "resource_limits.host_ram_limit or lower bytes_per_token",
                        (ref.prompt_len + 1000 + 15) / 16 * 16 << 26, ref.prompt_len));
  EXPECT_TRUE(engine->scheduler().waiting().empty());
  auto next = engine->generate(greedy({ref.ids.front()}, 1), nullptr);
  EXPECT_TRUE(next) << next.error().message();
}

TEST(EngineRequests, ThePrefixCacheIsChargedToTheKvBudgetAndGivesWayToARequest) {
  // Pages of 16 tokens at 512 B per token; a budget of 24 pages, of which the prefix cache may
  // keep 12.
  constexpr std::uint64_t kPage = 16 * 512;
  EngineConfig config;
  config.resource_limits.host_ram_limit = scheduler::ResourceLimit::absolute(24 * kPage);
  auto engine = load(fixture("standard"), config);
  ASSERT_EQ(engine->resources().page_bytes(), kPage);
  const scheduler::HostLedger& ledger = *engine->resources().host_ledger();
  ASSERT_EQ(ledger.capacity(), 24 * kPage);
  auto expect_charged = [&] {
    EXPECT_EQ(engine->prefix_cache_charge(), engine->prefix_cache().retained_page_count() * kPage);
    EXPECT_EQ(ledger.used(), engine->prefix_cache_charge());
    EXPECT_LE(engine->prefix_cache().retained_page_count(), 12u);
  };
  for (std::uint32_t i = 0; i < 6; ++i) {
    std::vector<std::uint32_t> prompt(20, 7);
    prompt[0] = 100 + i;  // distinct prompts: every one records new runs
    must(engine->generate(greedy(prompt, 12), nullptr));
    expect_charged();
  }
  EXPECT_EQ(engine->prefix_cache().retained_page_count(), 12u);

  // 220 tokens take 14 pages, 114,688 B; with 12 pages charged only 98,304 B are free, so
  // recorded runs give way and the request is admitted.
  auto big = engine->generate(greedy(std::vector<std::uint32_t>(20, 9), 200), nullptr);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->token_ids.size(), 200u);
  expect_charged();
}

// --- Quantised pages ---

// The first generated token's top log-probabilities, by token id.
std::map<std::uint32_t, float> first_logprobs(Engine& engine, const std::vector<std::uint32_t>& prompt,
                                              std::uint64_t max_new_tokens = 1,
                                              std::optional<speculative::SpeculativeMethod> method = std::nullopt,
                                              std::vector<std::uint32_t>* tokens = nullptr) {
  GenerateRequest request = greedy(prompt, max_new_tokens);
  request.options.logprobs = 50;
  request.options.speculative = std::move(method);
  const GenerateOutput out = must(engine.generate(std::move(request), nullptr));
  if (tokens != nullptr) *tokens = out.token_ids;
  std::map<std::uint32_t, float> by_id;
  if (out.logprobs && !out.logprobs->empty()) {
    for (const auto& [id, logprob] : out.logprobs->front().top) by_id[id] = logprob;
  }
  return by_id;
}

// The largest difference over the tokens both maps hold (the top lists may differ at their end).
float max_difference(const std::map<std::uint32_t, float>& a, const std::map<std::uint32_t, float>& b) {
  float worst = 0.0f;
  std::size_t common = 0;
  for (const auto& [id, value] : a) {
    if (auto it = b.find(id); it != b.end()) {
      worst = std::max(worst, std::fabs(value - it->second));
      ++common;
    }
  }
  EXPECT_GE(common, 40u);
  return worst;
}

struct QuantisedCase {
  kv::KvStorageDtype dtype;
  // Half a quantisation step relative to a row's largest value.
  float relative_error;
};

class QuantisedPages : public ::testing::TestWithParam<QuantisedCase> {};

// A model's logits move with its KV; this two-layer model's move by less than 16 times the
// KV's relative error (measured: about 9 for int8, 3 for FP8). Different computation orders
// alone (one prefill against a cached prefix and a one-token step) leave up to 1e-4.
constexpr float kLogitsPerKvError = 16.0f;
constexpr float kRounding = 1e-4f;

TEST_P(QuantisedPages, PrefixHitsDifferFromTheColdRunByNoMoreThanTheQuantisationError) {
  const auto [dtype, relative_error] = GetParam();
  EngineConfig config;
  config.kv_storage_dtype = dtype;
  const Reference ref("standard");
  const std::vector<std::uint32_t> prompt = prompt_of(ref);

  // The cold run computes the prompt's KV in f32; the repeat reads all but the last prompt
  // token back from the pages.
  auto engine = load(fixture("standard"), config);
  const auto cold = first_logprobs(*engine, prompt);
  const auto hit = first_logprobs(*engine, prompt);
  const float difference = max_difference(cold, hit);
  EXPECT_LE(difference, kRounding + kLogitsPerKvError * relative_error);
  // Quantised pages were really read: their error is far above rounding.
  if (dtype != kv::KvStorageDtype::F32) {
    EXPECT_GT(difference, 10 * kRounding);
  }

  // A speculative run over the same quantised prefix rewinds the rejected proposals and ends
  // with the plain loop's tokens; the logits of its first step are the hit's.
  const std::vector<std::uint32_t> repetitive = {ref.ids[0], 5, 6, 7, 5, 6, 7, 5, 6, 7, 5, 6};
  auto plain_engine = load(fixture("standard"), config);
  auto speculative_engine = load(fixture("standard"), config);
  std::vector<std::uint32_t> plain_tokens, speculative_tokens;
  const auto plain_cold = first_logprobs(*plain_engine, repetitive, 20, std::nullopt, &plain_tokens);
  first_logprobs(*speculative_engine, repetitive, 20);
  const auto plain_hit = first_logprobs(*plain_engine, repetitive, 20, std::nullopt, &plain_tokens);
  std::uint64_t rejected = 0;
  speculative_engine->set_speculative_round_observer([&](const speculative::RoundReport& round) {
    rejected += round.proposal.size() - round.accepted;
  });
  first_logprobs(*speculative_engine, repetitive, 20, speculative::PromptLookup{2, 4}, &speculative_tokens);
  EXPECT_GT(rejected, 0u);
  EXPECT_EQ(speculative_tokens, plain_tokens);
  EXPECT_LE(max_difference(plain_cold, plain_hit), kRounding + kLogitsPerKvError * relative_error);
}

TEST_P(QuantisedPages, ConnectorChunksCarryTheRuntimesF32Kv) {
  const auto [dtype, relative_error] = GetParam();
  auto store = must(kv::LocalTiered::create(kv::LocalTieredConfig{}));
  EngineConfig config;
  config.kv_storage_dtype = dtype;
  config.kv_connector.store = store;
  config.kv_connector.chunk_size = 4;
  config.kv_connector.max_fetch_cost_per_token = 1e9;
  const Reference ref("standard");
  const auto cold = first_logprobs(*load(fixture("standard"), config), ref.ids);
  // A second engine on the store has no pages of its own: the prompt's chunks come from the
  // store, exported from the first engine's runtime KV and not from its pages.
  auto second = load(fixture("standard"), config);
  GenerateRequest request = greedy(ref.ids, 1);
  request.options.logprobs = 50;
  const auto out = must(second->generate(std::move(request), nullptr));
  EXPECT_EQ(out.prefix_cache_hit_len, (ref.ids.size() - 1) / 4 * 4);
  std::map<std::uint32_t, float> imported;
  for (const auto& [id, logprob] : out.logprobs->front().top) imported[id] = logprob;
  EXPECT_LE(max_difference(cold, imported), kRounding);
}

INSTANTIATE_TEST_SUITE_P(Engine, QuantisedPages,
                         ::testing::Values(QuantisedCase{kv::KvStorageDtype::F32, 0.0f},
                                           QuantisedCase{kv::KvStorageDtype::Int8, 1.0f / 254},
                                           QuantisedCase{kv::KvStorageDtype::Fp8E4M3, 1.0f / 16},
                                           QuantisedCase{kv::KvStorageDtype::Fp8E5M2, 1.0f / 8}),
                         [](const auto& info) { return std::string(kv::to_string(info.param.dtype)); });

TEST(EngineRequests, TheConnectorExtendsAPrefixThePrefixCacheMisses) {
  EngineConfig config;
  config.kv_connector.local_tiered = kv::LocalTieredConfig{};
  config.kv_connector.chunk_size = 4;
  config.kv_connector.max_fetch_cost_per_token = 1e9;
  auto engine = load(fixture("standard"), config);
  ASSERT_TRUE(engine->connector().active());
  const Reference ref("standard");
  must(engine->generate(greedy(ref.ids, 2), nullptr));
  EXPECT_GT(engine->connector().stats().chunks_stored, 0u);

  // The prefix cache only matches whole recorded runs; a prompt that leaves the first one
  // before its end finds its full chunks in the connector's store instead.
  std::vector<std::uint32_t> prompt(ref.ids.begin(), ref.ids.begin() + 9);
  prompt.push_back(ref.ids[0]);
  auto out = must(engine->generate(greedy(prompt, 4), nullptr));
  EXPECT_EQ(out.prefix_cache_hit_len, 8u);
  EXPECT_EQ(engine->connector().stats().tokens_imported, 8u);
  auto fresh = must(load(fixture("standard"))->generate(greedy(prompt, 4), nullptr));
  EXPECT_EQ(out.token_ids, fresh.token_ids);
}

// The connector's chunks hold the KV of a prompt from position 0 on; a continued session's
// tokens start with those of its earlier requests, so its runner takes none of them, even when
// it has computed nothing yet.
TEST(EngineRequests, AContinuedSessionTakesNoConnectorKv) {
  EngineConfig config;
  config.kv_connector.local_tiered = kv::LocalTieredConfig{};
  config.kv_connector.chunk_size = 4;
  config.kv_connector.max_fetch_cost_per_token = 1e9;
  const Reference ref("standard");
  auto continued = [&](Engine& engine) {
    const std::uint64_t session = must(engine.open_session());
    // The prompt alone exceeds the context: the request ends at once, having fed nothing.
    GenerateRequest first = greedy({ref.ids[0], 7, 8}, 4);
    first.options.max_context = 2;
    const auto a = must(engine.generate_in_session(session, std::move(first), 1, nullptr));
    EXPECT_EQ(a.finish_reason, FinishReason::length());
    auto b = must(engine.generate_in_session(session, greedy(ref.ids, 4), 1, nullptr));
    must(engine.close_session(session));
    return b;
  };
  auto engine = load(fixture("standard"), config);
  must(engine->generate(greedy(ref.ids, 2), nullptr));
  ASSERT_GT(engine->connector().stats().chunks_stored, 0u);
  const auto out = continued(*engine);
  EXPECT_EQ(engine->connector().stats().tokens_imported, 0u);
  EXPECT_EQ(out.token_ids, continued(*load(fixture("standard"))).token_ids);
}

TEST(EngineRequests, ASecondEngineOnTheSameStoreExtendsARepeatedPromptAndRefusesForeignKv) {
  auto store = must(kv::LocalTiered::create(kv::LocalTieredConfig{}));
  EngineConfig config;
  config.kv_connector.store = store;
  config.kv_connector.chunk_size = 4;
  config.kv_connector.max_fetch_cost_per_token = 1e9;
  const Reference ref("standard");
  const auto cold = must(load(fixture("standard"))->generate(greedy(ref.ids, 3), nullptr));

  must(load(fixture("standard"), config)->generate(greedy(ref.ids, 3), nullptr));
  auto second = load(fixture("standard"), config);
  auto out = must(second->generate(greedy(ref.ids, 3), nullptr));
  // Whole chunks of 4, leaving at least the last prompt token to compute.
  EXPECT_EQ(out.prefix_cache_hit_len, (ref.ids.size() - 1) / 4 * 4);
  EXPECT_EQ(out.token_ids, cold.token_ids);

  // KV of other tokens stored under a prompt's first chunk key, as a 64-bit hash collision
  // would leave it, is never imported.
  const std::vector<std::uint32_t> victim = {ref.ids[0], 7, 8, 9, 10, 11, 12};
  const auto mapping = *second->kv_io_mapping();
  const auto chunks = must(kv::chunk_tokens(victim, 4));
  kv::KvPayload foreign{{}, mapping.num_layers, 4, mapping.kv_heads, mapping.head_dim};
  for (std::uint64_t l = 0; l < mapping.num_layers; ++l) {
    const std::vector<float> rows(4 * mapping.kv_heads * mapping.head_dim, 0.25f);
    foreign.layers.push_back({rows, rows});
  }
  kv::KvStoreRequest collided{{"standard", 0, mapping.num_layers, chunks[0].prefix_hash, 0, 4},
                              foreign, {ref.ids[0], 1, 2, 3}, std::nullopt, 1};
  ASSERT_TRUE(store->store(std::move(collided)).run());
  common::TestLogSink sink;
  auto victim_out = must(second->generate(greedy(victim, 3), nullptr));
  EXPECT_EQ(victim_out.prefix_cache_hit_len, 0u);
  EXPECT_EQ(sink.count(spdlog::level::debug,
                       "KV connector fetch returned KV stored for other tokens; ending prefix extension chunk_start=0"),
            1u);
  EXPECT_EQ(victim_out.token_ids, must(load(fixture("standard"))->generate(greedy(victim, 3), nullptr)).token_ids);
}

TEST(EngineRequests, RequestChecksComeFirst) {
  auto engine = load(fixture("standard"));
  GenerateRequest request{std::vector<std::uint32_t>{}, {}};
  EXPECT_EQ(engine->generate(request, nullptr).error().message(), "prompt must contain at least one token");
  request.options.max_new_tokens = 0;
  EXPECT_EQ(engine->generate(request, nullptr).error().message(), "max_new_tokens must be greater than zero");
  EXPECT_EQ(engine->open_session_count(), 0u);
  EXPECT_EQ(must(engine->tokenize("")), must(engine->tokenize("")));

  // Ids past the decoder's vocabulary are refused before the graph sees them (where they would
  // fail inside an embedding lookup); the last id of the vocabulary is taken.
  const std::string past = "prompt token id 4000000000 is outside the model's vocabulary of ";
  const auto refused = engine->generate(greedy({1, 4000000000u}, 2), nullptr);
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().message().substr(0, past.size()), past);
  const auto vocab = static_cast<std::uint32_t>(std::stoul(refused.error().message().substr(past.size())));
  EXPECT_EQ(engine->generate(greedy({1, vocab}, 2), nullptr).error().message(),
            fmt::format("prompt token id {} is outside the model's vocabulary of {} tokens", vocab, vocab));
  EXPECT_TRUE(engine->generate(greedy({1, vocab - 1}, 2), nullptr));
  EXPECT_EQ(engine->open_session_count(), 0u);
}

// A copy of a fixture package whose files a test may change.
fs::path copy_package(const std::string& name, const std::string& as) {
  // A folder of this process's own, removed when it ends: runs of this suite side by side never
  // share a copy.
  static const testing::TempDir copies;
  const fs::path dir = copies / as;
  fs::remove_all(dir);
  fs::copy(fixture(name), dir, fs::copy_options::recursive);
  return dir;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(EngineLoad, FailuresNameTheirStep) {
  EXPECT_NE(load_error(fs::path(::testing::TempDir()) / "no_such_package").find("Failed to resolve model directory: "),
            std::string::npos);

  // The runtime's own words, and no hint to switch to the native backend, which this build
  // refuses whatever the model.
  const fs::path corrupt = copy_package("standard", "corrupt");
  write_file(corrupt / "decoder.onnx", "not a model");
  const std::string corrupt_error = load_error(corrupt);
  EXPECT_TRUE(corrupt_error.starts_with("Failed to load ORT session: ")) << corrupt_error;
  EXPECT_EQ(corrupt_error.find("native"), std::string::npos) << corrupt_error;

  const fs::path capabilities = copy_package("standard", "capabilities");
  write_file(capabilities / "inference_metadata.json",
             R"({"required_capabilities": ["kv_cache", "time_travel"]})");
  EXPECT_EQ(load_error(capabilities), "Unsupported capabilities: [\"time_travel\"]");

  const fs::path window = copy_package("standard", "window");
  write_file(window / "inference_metadata.json",
             R"({"model": {"attention": {"type": "mha", "sliding_window": 0}}})");
  EXPECT_EQ(load_error(window), "model.attention.sliding_window must be greater than zero");

  const fs::path tokenizer = copy_package("standard", "tokenizer");
  write_file(tokenizer / "tokenizer.json", "{");
  EXPECT_TRUE(load_error(tokenizer).starts_with("Failed to load tokenizer: ")) << load_error(tokenizer);
}

// A split pattern of the tokenizer file that backtracks past what the prompt's length allows
// fails the request and `tokenize` with an error naming the pattern (it once ended the split
// there, silently, and the prompt went in cut differently).
TEST(EngineRequests, ATokenizerPatternPastItsBoundFailsTheRequestByName) {
  const fs::path dir = copy_package("standard", "tokenizer_pattern");
  auto doc = nlohmann::json::parse(std::ifstream(dir / "tokenizer.json"));
  const nlohmann::json split = {{"type", "Split"},
                                {"pattern", {{"Regex", "(a|aa)+b|."}}},
                                {"behavior", "Isolated"},
                                {"invert", false}};
  nlohmann::json stages = nlohmann::json::array({split});
  if (!doc["pre_tokenizer"].is_null()) stages.push_back(doc["pre_tokenizer"]);
  doc["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", stages}};
  write_file(dir / "tokenizer.json", doc.dump());
  auto engine = load(dir);
  const std::string prompt = "xyz " + std::string(40, 'a') + "c";
  const auto ids = engine->tokenize(prompt);
  ASSERT_FALSE(ids);
  EXPECT_NE(ids.error().message().find("the pattern \"(a|aa)+b|.\""), std::string::npos) << ids.error().message();
  GenerateRequest request{prompt, {}};
  request.options.max_new_tokens = 2;
  const auto out = engine->generate(request, nullptr);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("Failed to tokenize prompt: ")) << out.error().message();
  EXPECT_NE(out.error().message().find("the pattern \"(a|aa)+b|.\""), std::string::npos) << out.error().message();
  EXPECT_FALSE(must(engine->tokenize("xyz")).empty());
}

TEST(EngineLoad, PageCountsACacheCannotUseAreRefusedAndAPageHoldsAtMostTheContext) {
  for (const auto& [pages, cause] :
       {std::pair<std::uint64_t, std::string>{0, "num_gpu_pages must be greater than zero; "},
        {(std::uint64_t{1} << 32) + 1, "num_gpu_pages 4294967297 exceeds the 32-bit page id space; "}}) {
    EngineConfig config;
    config.num_gpu_pages = pages;
    const std::string error = load_error(fixture("standard"), config);
    EXPECT_TRUE(error.starts_with(cause)) << error;
  }
  EngineConfig whole_id_space;
  whole_id_space.num_gpu_pages = std::uint64_t{1} << 32;
  EXPECT_EQ(load_error(fixture("standard"), whole_id_space), "");

  const fs::path dir = copy_package("standard", "page_bound");
  write_file(dir / "inference_metadata.json", R"({"model": {"max_sequence_length": 9}})");
  EngineConfig config;
  config.page_size = 65536;
  auto engine = load(dir, config);
  EXPECT_EQ(engine->kv_io_mapping()->page_size, 9u);
  EXPECT_EQ(engine->kv_cache().table().page_size(), 9u);
  EXPECT_EQ(engine->resources().page_bytes(), 9u * 512);
  const Reference ref("standard");
  auto out = must(engine->generate(greedy(prompt_of(ref), 50), nullptr));
  EXPECT_EQ(out.finish_reason, FinishReason::length());
}

TEST(EngineLoad, WithoutAGpuTheKvBudgetIsAShareOfThisMachinesMemory) {
  common::TestLogSink sink;
  auto engine = load(fixture("standard"));
  const auto s = engine->resources().snapshot();
  const std::uint64_t memory = scheduler::SystemMemory().total_bytes();
  ASSERT_GT(memory, 0u);
  EXPECT_EQ(s.host_ram_limit_bytes, static_cast<std::uint64_t>(std::llround(static_cast<double>(memory) * 0.25)));
  EXPECT_EQ(s.vram_limit_bytes, 0u);
  EXPECT_EQ(s.budget.kv_budget_bytes, s.host_ram_limit_bytes);
  EXPECT_EQ(s.host_ledger_capacity, s.host_ram_limit_bytes);
  // The figures are in the debug log of the load.
  const auto debug = sink.messages(spdlog::level::debug);
  const std::string head = fmt::format("KV budget from host memory: {} B (resource_limits.host_ram_limit of the host RAM "
                                       "ceiling of {} B); page of 16 tokens = 8192 B",
                                       s.budget.kv_budget_bytes, s.host_ram_limit_bytes);
  EXPECT_EQ(std::ranges::count_if(debug, [&](const std::string& m) { return m.starts_with(head); }), 1)
      << ::testing::PrintToString(debug);

  // The user's host RAM limit sets the budget.
  EngineConfig config;
  config.resource_limits.host_ram_limit = scheduler::ResourceLimit::absolute(std::uint64_t{1} << 20);
  EXPECT_EQ(load(fixture("standard"), config)->resources().snapshot().host_ledger_capacity, std::uint64_t{1} << 20);
}

TEST(EngineLoad, APackageSpeculatorTheEngineCannotRunIsNamedAndDecodingGoesOnPlainly) {
  const fs::path dir = copy_package("standard", "speculator");
  write_file(dir / "config.json", R"({"speculator_config": {"method": "eagle3"}})");
  common::TestLogSink sink;
  auto engine = load(dir);
  const auto warnings = sink.messages(spdlog::level::warn);
  EXPECT_EQ(std::ranges::count_if(warnings, [](const std::string& m) { return m.find("is not used") != std::string::npos; }),
            1)
      << ::testing::PrintToString(warnings);
  const Reference ref("standard");
  EXPECT_EQ(must(engine->generate(greedy(prompt_of(ref), 3), nullptr)).token_ids,
            std::vector<std::uint32_t>(ref.ids.begin() + ref.prompt_len, ref.ids.begin() + ref.prompt_len + 3));
}

// Opens of the file `path` while `run` runs. The suite is linked with --wrap=open, so every
// open the engine's own (static) libraries make passes through __wrap_open below and is
// counted there, without any facility of the host.
template <class Run>
int opens_during(const fs::path& path, Run&& run) {
  g_watched_path = path.string();
  g_watched_opens = 0;
  run();
  g_watched_path.clear();
  return g_watched_opens.load();
}

TEST(EngineLoad, ReadsTheMetadataFileOnce) {
  const fs::path dir = copy_package("standard", "metadata_once");
  write_file(dir / "inference_metadata.yaml", "model: {max_sequence_length: 64}\n");
  std::unique_ptr<Engine> engine;
  EXPECT_EQ(opens_during(dir / "inference_metadata.yaml", [&] { engine = load(dir); }), 1);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->metadata().model->max_sequence_length, 64u);
}

TEST(EngineLoad, ModelLimitAndKvCapBoundTheContext) {
  const fs::path dir = copy_package("standard", "limit");
  write_file(dir / "inference_metadata.json", R"({"model": {"max_sequence_length": 9}})");
  const Reference ref("standard");
  ASSERT_LT(ref.prompt_len, 9u);
  auto engine = load(dir);
  auto request = greedy(prompt_of(ref), 50);
  request.options.max_context = 100;  // a larger request limit does not lift the model's
  auto out = must(engine->generate(std::move(request), nullptr));
  EXPECT_EQ(out.finish_reason, FinishReason::length());
  EXPECT_EQ(out.token_ids.size(), 9u - ref.prompt_len);
}

}  // namespace
}  // namespace corvane::engine
