#include "engine/sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/logits/penalties.h"
#include "engine/logits/row_math.h"
#include "engine/logits/sampling_filters.h"

#include "plain_softmax.h"

namespace corvane::engine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kLastDraw = 1.0f - 0x1p-24f;

using sampling::argmax;
using sampling::sample_categorical;

TEST(Argmax, FirstOfTheLargestIgnoringNaN) {
  struct Case {
    std::vector<float> row;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {{}, 0},
      {{1, 3, 3}, 1},
      {{-kInf, -kInf, -kInf}, 0},
      {{kNaN, kNaN}, 0},
      {{kNaN, 2, kNaN}, 1},
      {{kNaN, -kInf, -5}, 2},
      {{1, kInf, kInf}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(argmax(c.row), c.expected) << ::testing::PrintToString(c.row);
}

TEST(SampleCategorical, PicksByCumulativeProbability) {
  struct Case {
    std::vector<float> row;
    float u;
    std::uint32_t expected;
  };
  const float ln2 = std::log(2.0f);
  const Case cases[] = {
      {{}, 0.5f, 0},
      {{-kInf, -kInf}, 0.3f, 0},
      {{kNaN, 2, kNaN}, 0.0f, 1},
      {{kNaN, 2, kNaN}, 0.5f, 1},
      {{kNaN, 2, kNaN}, kLastDraw, 1},
      {{-kInf, 1, 1}, 0.0f, 1},  // draw 0: the first index with weight
      {{0, 0}, 0.5f, 1},         // 0.5 is not below the running sum 0.5
      {{0, 0}, 0.4999f, 0},
      {{ln2, 0, 0}, 0.49f, 0},  // probabilities 0.5, 0.25, 0.25
      {{ln2, 0, 0}, 0.74f, 1},
      {{ln2, 0, 0}, 0.76f, 2},
      {{0, 0}, -3.0f, 0},       // draws are clamped into [0, 1]
      {{-kInf, 0, 0}, kNaN, 1},
      {{1, kInf, 3}, 0.0f, 1},  // an infinite maximum goes to argmax
      {{3e38f, -3e38f, 3e38f}, 0.9f, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sample_categorical(c.row, c.u), c.expected)
        << ::testing::PrintToString(c.row) << " u " << c.u;
}

// Twelve equal probabilities add up to 0.9999999 in f32, below the largest draw: no index
// passes, and the pick must not fall on the masked entries that follow.
TEST(SampleCategorical, RoundingFallBackNeverPicksAMaskedToken) {
  std::vector<float> row(12, 0.0f);
  row.insert(row.end(), {-kInf, kNaN, -kInf});
  float running = 0.0f;
  for (int i = 0; i < 12; ++i) running += 1.0f / 12.0f;
  ASSERT_LT(running, kLastDraw);
  EXPECT_EQ(sample_categorical(row, kLastDraw), 11u);
  EXPECT_EQ(sample_categorical(row, 1.0f), 11u);
}

// The pick written down plainly: every weight, the sum and the walk in f32, in index order.
std::uint32_t categorical_reference(const std::vector<float>& row, float u) {
  const auto plain = testing::plain_weights(row);
  if (!plain) return argmax(row);
  const auto& [w, s] = *plain;
  const float c = std::min(std::max(u, 0.0f), 1.0f);
  float running = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    running += w[i] / s;
    if (c < running) return static_cast<std::uint32_t>(i);
  }
  for (std::size_t i = row.size(); i-- > 0;)
    if (w[i] > 0) return static_cast<std::uint32_t>(i);
  return 0;
}

TEST(SampleCategorical, MatchesThePlainComputationOnRandomRows) {
  std::mt19937 gen(3);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = trial % 20 == 0 ? 150000 : 1 + gen() % 4000;
    const float spread = std::array{0.1f, 3.0f, 10.0f, 60.0f}[trial % 4];
    std::normal_distribution<float> normal(-20.0f, spread);
    std::vector<float> row(n);
    for (auto& x : row) x = normal(gen);
    // Peaked rows: a few tokens far above the tail, anywhere in the row.
    if (trial % 2 == 1)
      for (int i = 0; i < 5; ++i) row[gen() % n] = 25.0f + static_cast<float>(i);
    if (trial % 5 == 0)
      for (std::size_t i = 0; i < n / 3; ++i) row[gen() % n] = -kInf;
    if (trial % 7 == 0) row[gen() % n] = kNaN;
    // Small draws land in the tail before the peak, where every tiny weight counts.
    const float u = std::array{0.0f, 0x1p-24f, 0x1p-20f, 0.3f, 0.999f, kLastDraw}[trial % 6];
    ASSERT_EQ(sample_categorical(row, u), categorical_reference(row, u))
        << "trial " << trial << " n " << n << " u " << u;
  }
}

// NaN entries neither win nor hide the largest entry, in whichever lane of the vector loops
// they fall: greedy picks, categorical picks and log-probabilities all see the real maximum.
TEST(Sampling, NaNInAnyLaneNeverHidesTheMaximum) {
  for (const auto& row : testing::rows_with_nan_lanes()) {
    std::uint32_t top = 0;
    for (std::uint32_t i = 0; i < row.size(); ++i)
      if (row[i] > row[top] || std::isnan(row[top])) top = i;
    ASSERT_EQ(argmax(row), top);
    for (float u : {0.0f, 0.3f, 0.999f, kLastDraw})
      ASSERT_EQ(sample_categorical(row, u), categorical_reference(row, u)) << "u " << u;
    const auto plain = testing::plain_weights(row);
    ASSERT_TRUE(plain);
    EXPECT_EQ(sampling::token_logprobs(row, top, 1).logprob, row[top] - (row[top] + std::log(plain->s)));
  }
}

// A draw that lands in a long tail after the most likely token: the walk must add up the tail's
// small probabilities one by one.
TEST(SampleCategorical, DrawInTheTailAfterThePeak) {
  std::vector<float> row(1 << 16, -13.86f);
  row.insert(row.begin(), 0.0f);
  for (float u : {0.95f, 0.97f, 0.99f}) {
    const auto expected = categorical_reference(row, u);
    EXPECT_GT(expected, 1000u);
    EXPECT_LT(expected, row.size() - 1000);
    EXPECT_EQ(sample_categorical(row, u), expected) << u;
  }
  // A tail too small to change the sum of weights, between a likely token and a far likelier
  // block: relative to the running probability after the first token it still counts.
  std::vector<float> split(1, 0.0f);
  split.insert(split.end(), 100000, -16.72f);
  split.insert(split.end(), 1024, 0.0f);
  const float u = std::round((1.0f / 1025.0f + 4e-7f) * 0x1p24f) * 0x1p-24f;
  const auto expected = categorical_reference(split, u);
  EXPECT_GT(expected, 1000u);
  EXPECT_LT(expected, 99000u);
  EXPECT_EQ(sample_categorical(split, u), expected);
}

TEST(Draw, TopTwentyFourBitsOfOneWord) {
  GenerationState state(0, 99, false);
  auto words = ChaCha12Rng::from_u64(99);
  for (int i = 0; i < 200; ++i) {
    const float u = sampling::draw(state);
    EXPECT_EQ(u, static_cast<float>(words.next_u32() >> 8) / 16777216.0f);
    EXPECT_GE(u, 0.0f);
    EXPECT_LE(u, kLastDraw);
  }
}

GenerateOptions sampling_options(float temperature) {
  GenerateOptions o;
  o.temperature = temperature;
  return o;
}

// How many words the generator has given since `seed` was set, seen from a twin generator.
std::size_t words_used(GenerationState& state, std::uint64_t seed) {
  const float next = sampling::draw(state);
  auto twin = GenerationState(0, seed, false);
  for (std::size_t used = 0; used < 1000; ++used)
    if (sampling::draw(twin) == next) return used;
  return 1000;
}

TEST(SampleToken, GreedyDrawsNothingSamplingDrawsOncePerCall) {
  LogitsProcessorChain empty;
  const std::vector<float> base{0.5f, 2.0f, 1.0f, 2.0f};
  for (float t : {0.0f, -0.0f}) {
    GenerationState state(0, 5, false);
    auto row = base;
    EXPECT_EQ(sampling::sample_token(row, {}, sampling_options(t), empty, state), 1u);
    EXPECT_EQ(words_used(state, 5), 0u);
  }
  {
    GenerateOptions o = sampling_options(0.8f);
    o.greedy = true;
    GenerationState state(0, 5, false);
    auto row = base;
    EXPECT_EQ(sampling::sample_token(row, {}, o, empty, state), 1u);
    EXPECT_EQ(words_used(state, 5), 0u);
  }
  GenerationState state(0, 5, false);
  for (int i = 0; i < 3; ++i) {
    auto row = base;
    sampling::sample_token(row, {}, sampling_options(1.0f), empty, state);
  }
  EXPECT_EQ(words_used(state, 5), 3u);
}

TEST(SampleToken, RunsTheChainAndTheSameSeedGivesTheSameTokens) {
  GenerateOptions o;
  o.temperature = 1.3f;
  o.top_p = 0.95f;
  o.presence_penalty = 0.2f;
  auto chain = LogitsProcessorChain::from_options(o, nullptr);
  ASSERT_TRUE(chain);
  auto generate = [&](std::uint64_t seed) {
    GenerationState state(0, seed, false);
    ProcessorContext ctx;
    for (int step = 0; step < 300; ++step) {
      std::vector<float> row(64);
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::sin(static_cast<float>(i * 7 + step));
      const auto token = sampling::sample_token(row, ctx, o, *chain, state);
      EXPECT_NE(row[token], -kInf);
      ctx.generated.push_back(token);
    }
    return ctx.generated;
  };
  const auto a = generate(42);
  EXPECT_EQ(a, generate(42));
  EXPECT_NE(a, generate(43));
}

TEST(TokenLogprobs, LogSoftmaxOfTheProcessedRow) {
  const std::vector<float> row{1.0f, 3.0f, 2.0f, -kInf, kNaN};
  double z = 0;
  for (double x : {1.0, 3.0, 2.0}) z += std::exp(x);
  auto lp = [&](double x) { return static_cast<float>(x - std::log(z)); };

  // Chosen third by probability with two alternatives: three entries, chosen last.
  auto r = sampling::token_logprobs(row, 0, 2);
  EXPECT_EQ(r.token, 0u);
  EXPECT_NEAR(r.logprob, lp(1.0), 1e-6);
  ASSERT_EQ(r.top.size(), 3u);
  EXPECT_EQ(r.top[0].first, 1u);
  EXPECT_EQ(r.top[1].first, 2u);
  EXPECT_EQ(r.top[2].first, 0u);
  EXPECT_NEAR(r.top[0].second, lp(3.0), 1e-6);
  EXPECT_EQ(r.top[2].second, r.logprob);

  // N = 0: only the chosen token.
  r = sampling::token_logprobs(row, 2, 0);
  ASSERT_EQ(r.top.size(), 1u);
  EXPECT_EQ(r.top[0].first, 2u);

  // Chosen among the kept: no extra entry. A count beyond the finite entries keeps them all.
  EXPECT_EQ(sampling::token_logprobs(row, 1, 2).top.size(), 2u);
  EXPECT_EQ(sampling::token_logprobs(row, 1, 1000).top.size(), 3u);

  // A masked or NaN choice, or one beyond the row, has negative infinity and comes last.
  for (std::uint32_t token : {3u, 4u, 9u}) {
    r = sampling::token_logprobs(row, token, 3);
    EXPECT_EQ(r.logprob, -kInf);
    ASSERT_EQ(r.top.size(), 4u);
    EXPECT_EQ(r.top.back(), (std::pair<std::uint32_t, float>{token, -kInf}));
  }
}

TEST(TokenLogprobs, MatchesAFullSortOnRandomRows) {
  std::mt19937 gen(9);
  for (int trial = 0; trial < 100; ++trial) {
    const std::size_t n = 1 + gen() % 5000;
    std::normal_distribution<float> normal(0.0f, std::array{0.5f, 5.0f, 50.0f}[trial % 3]);
    std::vector<float> row(n);
    for (auto& x : row) x = normal(gen);
    if (trial % 2 == 0)
      for (std::size_t i = 0; i < n / 4; ++i) row[gen() % n] = -kInf;
    const auto token = static_cast<std::uint32_t>(gen() % n);
    const std::uint64_t count = std::array<std::uint64_t, 4>{1, 5, 64, 200}[trial % 4];

    float m = -kInf;
    for (float x : row)
      if (std::isfinite(x) && x > m) m = x;
    float s = 0;
    for (float x : row)
      if (std::isfinite(x)) s += row_math::exp_weight(x - m);
    const float lse = m + std::log(s);
    std::vector<float> values;
    for (float x : row)
      if (std::isfinite(x)) values.push_back(x - lse);
    std::sort(values.begin(), values.end(), std::greater<>());
    values.resize(std::min<std::size_t>(values.size(), count));

    const auto r = sampling::token_logprobs(row, token, count);
    const float chosen = std::isfinite(row[token]) ? row[token] - lse : -kInf;
    ASSERT_EQ(r.logprob, chosen) << trial;
    std::vector<float> got;
    bool has_token = false;
    for (const auto& [id, value] : r.top) {
      ASSERT_TRUE(got.empty() || got.back() >= value) << "not highest first, trial " << trial;
      got.push_back(value);
      has_token = has_token || id == token;
    }
    ASSERT_TRUE(has_token);
    if (got.size() > values.size()) got.erase(std::find(got.begin(), got.end(), chosen));
    ASSERT_EQ(got, values) << "trial " << trial;
  }
}

TEST(TokenLogprobs, DegenerateRows) {
  auto r = sampling::token_logprobs({}, 0, 5);
  EXPECT_EQ(r.logprob, -kInf);
  EXPECT_EQ(r.top, (std::vector<std::pair<std::uint32_t, float>>{{0, -kInf}}));
  const std::vector<float> masked{-kInf, kInf, kNaN};
  r = sampling::token_logprobs(masked, 1, 5);
  EXPECT_EQ(r.logprob, -kInf);
  EXPECT_EQ(r.top.size(), 1u);
  // Large logits do not overflow: the maximum is subtracted first.
  const std::vector<float> large{1000.0f, 1000.0f};
  r = sampling::token_logprobs(large, 0, 1);
  EXPECT_NEAR(r.logprob, -std::log(2.0f), 1e-4);  // f32 spacing near 1000 is 6e-5
}

// The chain shares the softmax weights between its cut-offs, the pick and the log-probabilities
// of the row; each processor on its own, the pick and the log-probabilities taken anew must
// give the same row, token and log-probabilities.
TEST(SampleToken, TheChainSharingWeightsEqualsEachStepOnItsOwn) {
  std::mt19937 gen(21);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int trial = 0; trial < 240; ++trial) {
    const std::size_t n = trial % 20 == 0 ? 150000 : 1 + gen() % 5000;
    std::normal_distribution<float> normal(0.0f, std::array{0.3f, 2.0f, 8.0f}[trial % 3]);
    std::vector<float> base(n);
    for (auto& x : base) x = normal(gen);
    if (trial % 2 == 1)
      for (int i = 0; i < 8; ++i) base[gen() % n] = 20.0f + static_cast<float>(i);
    if (trial % 3 == 0)
      for (std::size_t i = 0; i < n / 8; ++i) base[gen() % n] = std::round(base[gen() % n]);
    if (trial % 5 == 0) base[gen() % n] = kNaN;
    if (trial % 4 == 0)
      for (std::size_t i = 0; i < n / 3; ++i) base[gen() % n] = -kInf;

    GenerateOptions o;
    o.temperature = std::array{0.7f, 1.0f, 1.3f}[trial % 3];
    o.top_k = std::array<std::uint64_t, 4>{0, 0, 40, 2000}[trial % 4];
    o.top_p = std::array{0.5f, 0.9f, 0.999f, 1.0f, 0.0f}[trial % 5];
    o.min_p = std::array{0.0f, 0.01f, 0.2f}[(trial / 3) % 3];
    if (trial % 7 == 0) o.presence_penalty = 0.5f;
    o.logprobs = std::array<std::uint64_t, 3>{0, 5, 100}[trial % 3];
    const float u = trial % 9 == 0 ? kLastDraw : unit(gen);
    const ProcessorContext ctx{{}, {1, 2, 2}, {}};

    auto chain = LogitsProcessorChain::from_options(o, nullptr);
    ASSERT_TRUE(chain);
    std::vector<float> shared = base;
    const auto token = chain->apply_and_select(shared, ctx, o, u);
    const auto logprobs = sampling::token_logprobs(shared, token, *o.logprobs, *chain);

    std::vector<std::unique_ptr<LogitsProcessor>> alone;
    if (o.presence_penalty != 0.0f)
      alone.push_back(std::make_unique<PresencePenaltyProcessor>(o.presence_penalty));
    if (o.temperature != 1.0f) alone.push_back(std::make_unique<TemperatureProcessor>(o.temperature));
    if (o.top_k != 0) alone.push_back(std::make_unique<TopKProcessor>(o.top_k));
    if (o.top_p < 1.0f) alone.push_back(std::make_unique<TopPProcessor>(o.top_p));
    if (o.min_p > 0.0f) alone.push_back(std::make_unique<MinPProcessor>(o.min_p));
    ASSERT_EQ(alone.size(), chain->size());
    std::vector<float> separate = base;
    for (auto& processor : alone) processor->apply(separate, ctx);

    ASSERT_EQ(std::memcmp(shared.data(), separate.data(), n * sizeof(float)), 0) << "trial " << trial;
    ASSERT_EQ(token, sample_categorical(separate, u)) << "trial " << trial;
    ASSERT_EQ(logprobs, sampling::token_logprobs(separate, token, *o.logprobs)) << "trial " << trial;

    // A row changed after the pick is not the one the chain's weights describe.
    const auto top = static_cast<std::size_t>(argmax(shared));
    shared[top] = std::nextafter(shared[top], 0.0f);
    ASSERT_EQ(sampling::token_logprobs(shared, token, *o.logprobs, *chain),
              sampling::token_logprobs(shared, token, *o.logprobs))
        << "trial " << trial;
  }
}

TEST(GenerationState, StartsEmptyWithLogprobsOnlyWhenAsked) {
  GenerationState with(7, 1, true);
  EXPECT_EQ(with.prefix_cache_hit_len, 7u);
  ASSERT_TRUE(with.logprobs);
  EXPECT_TRUE(with.logprobs->empty());
  EXPECT_TRUE(with.token_ids.empty());
  EXPECT_TRUE(with.text.empty());
  GenerationState without(0, std::nullopt, false);
  EXPECT_FALSE(without.logprobs);
}

}  // namespace
}  // namespace corvane::engine
