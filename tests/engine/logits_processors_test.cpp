/*
 * Tests for the logits processors: the repetition, frequency and presence penalties, temperature,
 * the top-k, top-p and min-p cuts, stop sequences, and the chain that GenerateOptions builds. Each
 * processor edits a row in place, given a ProcessorContext of history ids, generated ids and text.
 * A cut marks dropped entries as negative infinity. Randomised tests compare the cuts with plain
 * references built on testing::plain_weights. The chain tests check the fixed order from_options
 * uses, when a chain counts as sampling only, the constraint factory's preconditions, token
 * selection, and which stop entry is reported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/logits/chain.h"
#include "engine/logits/penalties.h"
#include "engine/logits/row_math.h"
#include "engine/logits/sampling_filters.h"
#include "engine/logits/stop_sequence.h"
#include "engine/sampling.h"
#include "tokenizer/tokenizer.h"

#include "plain_softmax.h"

namespace corvane::engine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

ProcessorContext context(std::vector<std::uint32_t> history, std::vector<std::uint32_t> generated,
                         std::string text = {}) {
  return {std::move(history), std::move(generated), std::move(text)};
}

// The processor is applied to a copy of the row, which is returned so one expression can compare
// the result.
std::vector<float> run(LogitsProcessor&& processor, std::vector<float> row,
                       const ProcessorContext& ctx = {}) {
  processor.apply(row, ctx);
  return row;
}

// Which entries survived a cut (were not set to negative infinity).
std::vector<bool> kept(const std::vector<float>& row) {
  std::vector<bool> out;
  for (float x : row) out.push_back(x != -kInf);
  return out;
}

TEST(RepetitionPenalty, DividesPositiveAndMultipliesOthersOncePerId) {
  // Token 0 occurs five times; 1 and 2 once; 9 is beyond the row.
  const auto ctx = context({0, 0, 1, 0, 9}, {2, 0, 0});
  EXPECT_EQ(run(RepetitionPenaltyProcessor(std::nullopt, 2.0f), {4.0f, -4.0f, 0.0f, 5.0f}, ctx),
            (std::vector<float>{2.0f, -8.0f, 0.0f, 5.0f}));
  // A penalty below 1 raises positive logits.
  EXPECT_EQ(run(RepetitionPenaltyProcessor(std::nullopt, 0.5f), {4.0f, -4.0f, 1.0f, 5.0f}, ctx),
            (std::vector<float>{8.0f, -2.0f, 2.0f, 5.0f}));
}

TEST(RepetitionPenalty, WindowCountsHistoryThenGenerated) {
  // The sequence is [5, 6, 7, 7]: the window of 3 skips the 5.
  const auto ctx = context({5, 6, 7}, {7});
  // A window of 3 over [5, 6, 7, 7] covers 6, 7, 7, so tokens 6 and 7 are halved once each and
  // token 5 is untouched.
  auto row = run(RepetitionPenaltyProcessor(3, 2.0f), std::vector<float>(8, 1.0f), ctx);
  EXPECT_EQ(row, (std::vector<float>{1, 1, 1, 1, 1, 1.0f, 0.5f, 0.5f}));
  // A window of 0 looks at nothing; one larger than the sequence at everything.
  EXPECT_EQ(run(RepetitionPenaltyProcessor(0, 2.0f), std::vector<float>(8, 1.0f), ctx),
            std::vector<float>(8, 1.0f));
  EXPECT_EQ(run(RepetitionPenaltyProcessor(100, 2.0f), std::vector<float>(8, 1.0f), ctx),
            (std::vector<float>{1, 1, 1, 1, 1, 0.5f, 0.5f, 0.5f}));
}

TEST(FrequencyAndPresencePenalties, CountGeneratedTokensOnly) {
  // Prompt token 1 is not counted; 2 was generated three times, 0 once, 7 is beyond the row.
  const auto ctx = context({1, 1, 2, 0, 2, 2, 7}, {2, 0, 2, 2, 7});
  // Frequency subtracts count × penalty: token 2 (3 times) gives 1 − 1.5 = −0.5 and token 0 gives
  // 0.5. Presence subtracts the penalty once per generated token, and a negative penalty raises
  // the logit (1 + 2 = 3).
  EXPECT_EQ(run(FrequencyPenaltyProcessor(0.5f), {1.0f, 1.0f, 1.0f}, ctx),
            (std::vector<float>{0.5f, 1.0f, -0.5f}));
  EXPECT_EQ(run(FrequencyPenaltyProcessor(-0.5f), {1.0f, 1.0f, 1.0f}, ctx),
            (std::vector<float>{1.5f, 1.0f, 2.5f}));
  EXPECT_EQ(run(PresencePenaltyProcessor(0.5f), {1.0f, 1.0f, 1.0f}, ctx),
            (std::vector<float>{0.5f, 1.0f, 0.5f}));
  EXPECT_EQ(run(PresencePenaltyProcessor(-2.0f), {1.0f, 1.0f, 1.0f}, ctx),
            (std::vector<float>{3.0f, 1.0f, 3.0f}));
}

TEST(Temperature, DividesEveryEntry) {
  // Negative infinity stays negative infinity when divided, so masked entries stay masked.
  EXPECT_EQ(run(TemperatureProcessor(0.5f), {1.0f, -2.0f, -kInf}),
            (std::vector<float>{2.0f, -4.0f, -kInf}));
  EXPECT_EQ(run(TemperatureProcessor(1.0f), {1.0f, 3.0f}), (std::vector<float>{1.0f, 3.0f}));
}

// As the temperature goes to zero, sampling goes to the greedy pick: a temperature so small
// that dividing the largest logit overflows must not tie every positive (or negative) logit
// at an infinity, and top-p and min-p after it must keep the largest logit alone.
TEST(Temperature, NearZeroGivesTheGreedyPick) {
  // The rows cover a NaN entry, a masked entry, all negative values, and values near the float
  // maximum that overflow once divided by a tiny temperature.
  const std::vector<std::vector<float>> rows = {
      {1.0f, 3.0f, 2.0f, -5.0f, kNaN},
      {-3.0f, -1.0f, -2.0f, -kInf},
      {1e30f, 2e30f, -3e38f, 3e38f},
  };
  // The temperatures go down to the smallest subnormal float, 2^−149.
  for (float t : {1e-30f, 1e-38f, 1e-40f, 0x1p-149f}) {
    GenerateOptions o;
    o.temperature = t;
    o.top_p = 0.9f;
    o.min_p = 0.05f;
    for (const auto& base : rows) {
      const auto greedy = sampling::argmax(base);
      // Draws span [0, 1), up to the largest float below 1, so any tie at infinity would show up
      // for some draw.
      for (float u : {0.0f, 0.5f, 1.0f - 0x1p-24f}) {
        std::vector<float> alone = base;
        TemperatureProcessor(t).apply(alone, {});
        EXPECT_EQ(sampling::sample_categorical(alone, u), greedy) << t << " " << ::testing::PrintToString(base);
        // The chain adds top-p 0.9 and min-p 0.05 after the temperature, and it must still pick
        // the greedy token.
        auto chain = LogitsProcessorChain::from_options(o, nullptr);
        ASSERT_TRUE(chain);
        std::vector<float> row = base;
        EXPECT_EQ(chain->apply_and_select(row, {}, o, u), greedy) << t << " " << ::testing::PrintToString(base);
      }
    }
  }
}

TEST(TopK, KeepsTiesAtTheThresholdAndCutsNaN) {
  struct Case {
    std::uint64_t k;
    std::vector<float> row;
    std::vector<bool> kept;
  };
  // Ties at the k-th value are kept: with k = 2 over three 3s, all three stay. NaN entries are
  // always cut. When fewer non-NaN values than k exist, all of them are kept.
  const Case cases[] = {
      {2, {1, 3, 3, 2}, {false, true, true, false}},
      {2, {3, 3, 3, 1}, {true, true, true, false}},
      {1, {1, 5, kNaN, 2}, {false, true, false, false}},
      {3, {kNaN, kNaN, 1, kNaN}, {false, false, true, false}},  // fewer values than k
      {2, {kNaN, 1, 0, 1}, {false, true, false, true}},
  };
  for (const auto& c : cases) {
    auto row = run(TopKProcessor(c.k), c.row);
    EXPECT_EQ(kept(row), c.kept) << "k " << c.k;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Entries that survive keep their exact logits.
      if (c.kept[i] && !std::isnan(c.row[i])) {
        EXPECT_EQ(row[i], c.row[i]);
      }
    }
  }
  // k of 0 or at least the row length leaves the row as it is, NaN included.
  for (std::uint64_t k : {0, 3, 4}) {
    auto row = run(TopKProcessor(k), {1, kNaN, 2});
    EXPECT_TRUE(std::isnan(row[1])) << k;
    EXPECT_EQ(row[0], 1.0f);
  }
}

std::vector<float> logits_of(std::vector<double> probabilities) {
  std::vector<float> row;
  // Taking the log of a probability gives a logit whose softmax returns that probability, because
  // the inputs sum to 1.
  for (double p : probabilities) row.push_back(static_cast<float>(std::log(p)));
  return row;
}

TEST(TopP, ExamplesOfTheCut) {
  // p = 0 keeps exactly one token; 0.5 over [0.5, 0.3, 0.2] keeps only the first, as its
  // probability alone reaches 0.5.
  EXPECT_EQ(kept(run(TopPProcessor(0.0f), {1, 4, 2, 4.5f})), (std::vector<bool>{0, 0, 0, 1}));
  EXPECT_EQ(kept(run(TopPProcessor(0.5f), logits_of({0.5, 0.3, 0.2}))),
            (std::vector<bool>{1, 0, 0}));
  // For [0.2, 0.5, 0.3] at p = 0.6, 0.5 alone falls short, and adding 0.3 reaches 0.8, so tokens 1
  // and 2 are kept. At p = 0.9, 0.8 falls short and all three stay.
  EXPECT_EQ(kept(run(TopPProcessor(0.6f), logits_of({0.2, 0.5, 0.3}))),
            (std::vector<bool>{0, 1, 1}));
  EXPECT_EQ(kept(run(TopPProcessor(0.9f), logits_of({0.2, 0.5, 0.3}))),
            (std::vector<bool>{1, 1, 1}));
  // NaN entries have probability 0 and are cut with the tail.
  EXPECT_EQ(kept(run(TopPProcessor(0.5f), {kNaN, 2, 0})), (std::vector<bool>{0, 1, 0}));
  // Rows it leaves alone: p of 1 or more, an infinite maximum, nothing finite.
  for (float p : {1.0f, 1.5f}) EXPECT_EQ(run(TopPProcessor(p), {1, 2}), (std::vector<float>{1, 2}));
  EXPECT_EQ(run(TopPProcessor(0.5f), {kInf, 2}), (std::vector<float>{kInf, 2}));
  EXPECT_EQ(run(TopPProcessor(0.5f), {-kInf, -kInf}), (std::vector<float>{-kInf, -kInf}));
}

// The cut as written down plainly: sort everything by probability and walk it in f32.
std::vector<float> top_p_reference(std::vector<float> row, float p) {
  // Without plain weights for the row, the reference leaves the row unchanged, as the processor
  // does for the rows above.
  const auto plain = testing::plain_weights(row);
  if (!plain) return row;
  const auto& [w, s] = *plain;
  std::vector<std::size_t> order(row.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return w[a] > w[b]; });
  float running = 0;
  for (std::size_t j = 0; j < order.size(); ++j) {
    running += w[order[j]] / s;
    // The walk stops at the first index where the running f32 sum reaches max(p, 0), so p ≤ 0
    // keeps exactly the most likely entry. Everything after that index is cut.
    if (running >= std::max(p, 0.0f)) {
      for (std::size_t r = j + 1; r < order.size(); ++r) row[order[r]] = -kInf;
      return row;
    }
  }
  return row;
}

// Equal probabilities at the cut may be kept in any order, so compare the weights kept.
std::vector<float> kept_values(const std::vector<float>& row) {
  std::vector<float> out;
  for (float x : row)
    if (x != -kInf) out.push_back(x);
  std::sort(out.begin(), out.end(), [](float a, float b) {
    // NaN sorts after every number, keeping the comparison a strict ordering so std::sort is well
    // defined.
    return std::isnan(b) ? !std::isnan(a) : a < b;
  });
  return out;
}

TEST(TopP, MatchesTheFullSortOnRandomRows) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int trial = 0; trial < 300; ++trial) {
    // Every tenth row has 150000 entries, and the others have 1 to 3000.
    const std::size_t n = trial % 10 == 0 ? 150000 : 1 + gen() % 3000;
    // Flat, peaked and heavy-tailed rows; some with NaN, masked entries and exact ties.
    const float spread = std::array{0.1f, 2.0f, 8.0f, 40.0f}[trial % 4];
    std::normal_distribution<float> normal(0.0f, spread);
    std::vector<float> row(n);
    for (auto& x : row) x = normal(gen);
    if (trial % 3 == 0)
      for (std::size_t i = 0; i < n / 10; ++i) row[gen() % n] = std::round(row[gen() % n]);
    if (trial % 5 == 0) row[gen() % n] = kNaN;
    if (trial % 7 == 0) row[gen() % n] = -kInf;
    // On every eleventh trial p is scaled by a uniform draw, which adds values between the fixed
    // levels.
    const float p = std::array{0.0f, 0.3f, 0.9f, 0.999f, 0.99999994f}[trial % 5] * (trial % 11 == 0 ? unit(gen) : 1.0f);
    auto expected = top_p_reference(row, p);
    auto actual = run(TopPProcessor(p), row);
    // Comparing the sorted kept values makes the order among equal probabilities at the cut
    // irrelevant.
    ASSERT_EQ(kept_values(actual), kept_values(expected)) << "trial " << trial << " n " << n << " p " << p;
  }
}

// Many equal probabilities summed in f32 fall short of their exact total: the walk over the
// top tokens then stops short of p although their exact mass covers it, and the cut must carry
// on into the smaller probabilities as a full sort would.
TEST(TopP, WalkShortOfItsExactMassCarriesOn) {
  // 55731 equal top logits of 0 over a tail of 2000 at −3.
  const std::size_t top = 55731, tail = 2000;
  std::vector<float> row(top, 0.0f);
  row.insert(row.end(), tail, -3.0f);
  float s = 0.0f;
  for (float x : row) s += row_math::exp_weight(x);
  float walk = 0.0f;
  for (std::size_t i = 0; i < top; ++i) walk += 1.0f / s;
  // The f32 sum of the top probabilities falls more than 0.05% below their exact mass, top / s.
  ASSERT_LT(static_cast<double>(walk) * 1.0005, static_cast<double>(top) / s);
  // p is set just above that f32 walk, so a walk over the top tokens alone would stop short.
  const float p = std::nextafter(walk, 1.0f);
  const auto expected = top_p_reference(row, p);
  const auto actual = run(TopPProcessor(p), row);
  const auto count = std::ranges::count_if(actual, [](float x) { return x != -kInf; });
  // Part of the tail must be kept, but not all of it.
  EXPECT_GT(count, static_cast<std::ptrdiff_t>(top));
  EXPECT_LT(count, static_cast<std::ptrdiff_t>(top + tail));
  EXPECT_EQ(kept_values(actual), kept_values(expected));
}

TEST(MinP, KeepsTokensNearTheTop) {
  // q = 1 keeps exactly the tokens at the top probability.
  EXPECT_EQ(kept(run(MinPProcessor(1.0f), {1, 3, 2, 3})), (std::vector<bool>{0, 1, 0, 1}));
  // Probabilities [0.5, 0.3, 0.2] at q = 0.5: the threshold is 0.25.
  EXPECT_EQ(kept(run(MinPProcessor(0.5f), logits_of({0.5, 0.3, 0.2}))),
            (std::vector<bool>{1, 1, 0}));
  // The NaN is cut and the two equal zeros (probability 0.5 each) stay. In the next check, an
  // infinite maximum leaves the row untouched.
  EXPECT_EQ(kept(run(MinPProcessor(0.1f), {kNaN, 0, 0})), (std::vector<bool>{0, 1, 1}));
  EXPECT_EQ(run(MinPProcessor(0.5f), {kInf, 1}), (std::vector<float>{kInf, 1}));
}

// Rows of the kinds the processors meet: flat, peaked (a few likely tokens far above a long
// tail, where most exponentials add nothing to the sums), with NaN, masked entries and ties.
std::vector<float> random_row(std::mt19937& gen, int trial) {
  const std::size_t n = trial % 10 == 0 ? 150000 : 1 + gen() % 3000;
  const float spread = std::array{0.1f, 2.0f, 8.0f, 40.0f}[trial % 4];
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> row(n);
  for (auto& x : row) x = normal(gen);
  if (trial % 4 == 1)
    for (int i = 0; i < 20; ++i) row[gen() % n] = 30.0f + static_cast<float>(i);
  if (trial % 3 == 0)
    for (std::size_t i = 0; i < n / 10; ++i) row[gen() % n] = std::round(row[gen() % n]);
  if (trial % 5 == 0) row[gen() % n] = kNaN;
  if (trial % 7 == 0) row[gen() % n] = -kInf;
  return row;
}

std::vector<float> top_k_reference(std::vector<float> row, std::size_t k) {
  // k = 0 and k ≥ the row length leave the row as it is, matching the processor.
  if (k == 0 || k >= row.size()) return row;
  std::vector<float> values;
  for (float x : row)
    if (!std::isnan(x)) values.push_back(x);
  if (values.empty()) return row;
  std::sort(values.begin(), values.end(), std::greater<>());
  // The threshold is the k-th largest non-NaN value, or the smallest one when fewer exist. Values
  // below it and NaN are cut, and ties at it stay.
  const float threshold = values[std::min(values.size(), k) - 1];
  for (float& x : row)
    if (std::isnan(x) || x < threshold) x = -kInf;
  return row;
}

std::vector<float> min_p_reference(std::vector<float> row, float q) {
  const auto plain = testing::plain_weights(row);
  if (!plain) return row;
  const auto& [w, s] = *plain;
  // The threshold is 1/s times q capped at 1. Entries whose probability is below it, or is not
  // finite, are cut.
  const float threshold = (1.0f / s) * std::min(q, 1.0f);
  for (std::size_t i = 0; i < row.size(); ++i)
    if (!std::isfinite(w[i] / s) || w[i] / s < threshold) row[i] = -kInf;
  return row;
}

bool same_entries(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

TEST(TopKAndMinP, MatchThePlainComputationOnRandomRows) {
  std::mt19937 gen(11);
  for (int trial = 0; trial < 200; ++trial) {
    const auto row = random_row(gen, trial);
    // k ranges from 1 up to the row length minus one, the largest k that still cuts.
    const std::size_t k = std::array<std::size_t, 5>{1, 2, 50, 5000, row.size() - 1}[trial % 5];
    ASSERT_TRUE(same_entries(run(TopKProcessor(k), row), top_k_reference(row, k)))
        << "trial " << trial << " k " << k;
    const float q = std::array{1e-6f, 0.01f, 0.1f, 0.5f, 1.0f}[trial % 5];
    ASSERT_TRUE(same_entries(run(MinPProcessor(q), row), min_p_reference(row, q)))
        << "trial " << trial << " q " << q;
  }
}

// The cut-offs' shared weights take the real maximum whichever lanes hold NaN.
TEST(TopPAndMinP, NaNInAnyLaneNeverHidesTheMaximum) {
  // Each row puts NaN in different positions, and the top-p and min-p results must still match the
  // references.
  for (const auto& row : testing::rows_with_nan_lanes()) {
    for (float p : {0.0f, 0.5f, 0.99f})
      ASSERT_EQ(kept_values(run(TopPProcessor(p), row)), kept_values(top_p_reference(row, p))) << "p " << p;
    for (float q : {1e-6f, 0.1f})
      ASSERT_TRUE(same_entries(run(MinPProcessor(q), row), min_p_reference(row, q))) << "q " << q;
  }
}

TEST(StopSequence, FirstMatchingEntryAtTheEndOnly) {
  // Entry indices 0 to 4: two texts, one token-id run, and an empty text and an empty id list that
  // match nothing.
  StopSequenceProcessor stops({StopText{"\n\n"}, StopText{"END"}, StopTokenIds{{13, 13}},
                               StopText{""}, StopTokenIds{}});
  struct Case {
    std::vector<std::uint32_t> generated;
    std::string text;
    std::optional<std::uint64_t> stop;
  };
  // Matches count only at the end of the text or of the generated ids. When two entries match, the
  // lower index is returned, and empty entries never match.
  const Case cases[] = {
      {{1}, "the END", 1},
      {{1}, "the END.", std::nullopt},
      {{1}, "END\n\n", 0},
      {{5, 13, 13}, "anything", 2},
      {{13}, "", std::nullopt},
      {{}, "", std::nullopt},
      {{13, 13}, "x\n\n", 0},  // two matches: the lower index
  };
  for (const auto& c : cases)
    EXPECT_EQ(stops.should_stop(context({}, c.generated, c.text)), c.stop) << c.text;
  std::vector<float> row{1, 2};
  // The stop processor does not change logits; it only answers should_stop.
  stops.apply(row, {});
  EXPECT_EQ(row, (std::vector<float>{1, 2}));
}

std::vector<std::string> names(const LogitsProcessorChain& chain) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < chain.size(); ++i) out.emplace_back(chain.at(i).name());
  return out;
}

class MaskAllButOne final : public LogitsProcessor {
 public:
  explicit MaskAllButOne(std::uint32_t keep) : keep_(keep) {}
  void apply(std::span<float> row, const ProcessorContext&) override {
    for (std::size_t i = 0; i < row.size(); ++i)
      if (i != keep_) row[i] = -kInf;
  }
  const char* name() const override { return "json_constraint"; }

 private:
  std::uint32_t keep_;
};

tokenizer::Tokenizer small_tokenizer() {
  auto t = tokenizer::Tokenizer::from_json(
      R"({"model": {"type": "WordLevel", "vocab": {"a": 0, "b": 1}, "unk_token": "a"}})");
  // A parse failure throws, so any test using the tokenizer aborts at once.
  if (!t) throw std::runtime_error(t.error().to_string());
  return std::move(*t);
}

TEST(LogitsProcessorChain, NeutralSettingsAddNothing) {
  GenerateOptions o;
  // Default options build an empty chain. Temperatures 0, −0 and 1, and a top-p of 1.5, add no
  // processor either.
  auto chain = LogitsProcessorChain::from_options(o, nullptr);
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->empty());
  EXPECT_TRUE(chain->is_sampling_only());
  for (float t : {0.0f, -0.0f, 1.0f}) {
    o.temperature = t;
    o.top_p = 1.5f;
    EXPECT_TRUE(LogitsProcessorChain::from_options(o, nullptr)->empty()) << t;
  }
}

TEST(LogitsProcessorChain, FixedOrderAndSamplingOnly) {
  GenerateOptions o;
  o.min_p = 0.1f;
  o.top_p = 0.9f;
  o.top_k = 40;
  o.temperature = 0.7f;
  auto chain = LogitsProcessorChain::from_options(o, nullptr);
  ASSERT_TRUE(chain);
  // The order is fixed by the chain, not by the order the fields were set: temperature, then
  // top-k, top-p and min-p.
  EXPECT_EQ(names(*chain), (std::vector<std::string>{"temperature", "top_k", "top_p", "min_p"}));
  EXPECT_TRUE(chain->is_sampling_only());

  // Any penalty or stop sequence makes the chain no longer sampling only.
  const std::function<void(GenerateOptions&)> non_sampling[] = {
      [](auto& x) { x.repetition_penalty = 1.1f; }, [](auto& x) { x.frequency_penalty = 0.1f; },
      [](auto& x) { x.presence_penalty = -0.1f; }, [](auto& x) { x.stop = {StopText{"x"}}; }};
  for (const auto& change : non_sampling) {
    GenerateOptions one = o;
    change(one);
    EXPECT_FALSE(LogitsProcessorChain::from_options(one, nullptr)->is_sampling_only());
  }

  o.repetition_penalty = 1.2f;
  o.presence_penalty = 0.5f;
  o.frequency_penalty = 0.5f;
  o.stop = {StopText{"x"}};
  o.constraint = ConstraintSpec::json_mode();
  const auto tok = small_tokenizer();
  int factory_calls = 0;
  // The factory is called once with the options. Its processor sits after the penalties and stop
  // sequences and before every sampling step.
  auto with_constraint = LogitsProcessorChain::from_options(
      o, &tok, [&](const GenerateOptions& opts, const tokenizer::Tokenizer&) {
        ++factory_calls;
        EXPECT_TRUE(opts.json_mode());
        return std::expected<std::unique_ptr<LogitsProcessor>, common::Error>(
            std::make_unique<MaskAllButOne>(1));
      });
  ASSERT_TRUE(with_constraint) << with_constraint.error().message();
  EXPECT_EQ(factory_calls, 1);
  EXPECT_EQ(names(*with_constraint),
            (std::vector<std::string>{"repetition_penalty", "frequency_penalty", "presence_penalty",
                                      "stop_sequence", "json_constraint", "temperature", "top_k",
                                      "top_p", "min_p"}));
  EXPECT_FALSE(with_constraint->is_sampling_only());
}

TEST(LogitsProcessorChain, ConstraintNeedsATokenizerAndAFactory) {
  GenerateOptions o;
  o.constraint = ConstraintSpec::lark("start: \"a\"");
  // The tokenizer is checked before the factory, and a factory's error message is passed on
  // unchanged.
  auto no_tokenizer = LogitsProcessorChain::from_options(o, nullptr);
  ASSERT_FALSE(no_tokenizer);
  EXPECT_EQ(no_tokenizer.error().message(), "constrained decoding requires a tokenizer");

  const auto tok = small_tokenizer();
  auto no_factory = LogitsProcessorChain::from_options(o, &tok);
  ASSERT_FALSE(no_factory);
  EXPECT_EQ(no_factory.error().message(),
            "constrained decoding (lark_constraint) is not available in this build");

  auto failing = LogitsProcessorChain::from_options(
      o, &tok, [](const GenerateOptions&, const tokenizer::Tokenizer&) {
        return std::expected<std::unique_ptr<LogitsProcessor>, common::Error>(
            std::unexpected(common::Error("grammar engine said no")));
      });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "grammar engine said no");
}

TEST(LogitsProcessorChain, RunsInOrderAndSelects) {
  GenerateOptions o;
  o.repetition_penalty = 4.0f;
  o.temperature = 0.5f;
  o.top_k = 1;
  auto chain = LogitsProcessorChain::from_options(o, nullptr);
  ASSERT_TRUE(chain);
  // Token 2 is seen and drops from 3 to 0.75; temperature doubles; top-k keeps token 1.
  std::vector<float> row{1.0f, 2.0f, 3.0f};
  // Token 2 was seen, so its logit drops from 3 to 3 / 4 = 0.75. Temperature 0.5 gives [2, 4,
  // 1.5], and top-k 1 keeps only token 1, whatever the draw.
  EXPECT_EQ(chain->apply_and_select(row, context({2}, {}), o, 0.99f), 1u);
  EXPECT_EQ(row, (std::vector<float>{-kInf, 4.0f, -kInf}));

  // Greedy picks the largest logit whatever the draw.
  o.top_k = 0;
  o.greedy = true;
  // Greedy mode picks index 2, the largest logit, even with a draw of 0.
  chain = LogitsProcessorChain::from_options(o, nullptr);
  std::vector<float> row2{1.0f, 2.0f, 3.0f};
  EXPECT_EQ(chain->apply_and_select(row2, context({}, {}), o, 0.0f), 2u);
}

TEST(LogitsProcessorChain, FirstStopInChainOrder) {
  GenerateOptions o;
  o.stop = {StopTokenIds{{4}}, StopText{"b"}};
  auto chain = LogitsProcessorChain::from_options(o, nullptr);
  ASSERT_TRUE(chain);
  // Token-id entry 0 and text entry 1 both match "ab" after token 4, and the lower index wins.
  // "ba" after token 3 matches neither entry.
  EXPECT_EQ(chain->should_stop(context({}, {4}, "ab")), 0u);
  EXPECT_EQ(chain->should_stop(context({}, {3}, "ab")), 1u);
  EXPECT_EQ(chain->should_stop(context({}, {3}, "ba")), std::nullopt);
}

}  // namespace
}  // namespace corvane::engine
