#include "engine/logits/row_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace corvane::engine::row_math {
namespace {

float one_by_one(float r, const Block& terms) {
  for (float t : terms) r += t;
  return r;
}

// The block sum must be the sequential f32 sum whenever it claims one, and claim one for the
// common case: terms well below the sum, which stays in its binade.
TEST(AddInBinade, EqualsAddingOneByOneWheneverItAnswers) {
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  int answered = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const float r = std::ldexp(1.0f + unit(gen), static_cast<int>(gen() % 200) - 100);
    // Terms from far below one unit of r to far above it; some blocks are all tiny.
    const int spread = static_cast<int>(gen() % 40);
    Block terms;
    for (float& t : terms) t = std::ldexp(unit(gen), std::ilogb(r) - 8 - spread + static_cast<int>(gen() % 12));
    if (trial % 10 == 0) terms[gen() % kBlock] = 0.0f;
    float fast = r;
    if (add_in_binade(fast, terms.data())) {
      ++answered;
      ASSERT_EQ(fast, one_by_one(r, terms)) << "trial " << trial;
    } else {
      ASSERT_EQ(fast, r);
    }
  }
  EXPECT_GT(answered, 15000);

  // Halfway terms round to even, which depends on the sum: 1 + u + u/2 rounds up to 1 + 2u,
  // and then 1 + 2u + u/2 stays; rounding each term alone would stay at 1 + u.
  const float u = 0x1p-23f;
  Block halves;
  halves.fill(u / 2);
  // The sum leaves its binade: from 2 - 4u, 32 units lead past 2, where a unit is 2u.
  Block units;
  units.fill(u);
  for (const auto& [r, terms] : {std::pair{1.0f + u, halves}, std::pair{2.0f - 4 * u, units}}) {
    float fast = r;
    if (add_in_binade(fast, terms.data())) {
      EXPECT_EQ(fast, one_by_one(r, terms)) << r;
    }
    float s = r;
    add_block(s, terms.data());
    EXPECT_EQ(s, one_by_one(r, terms)) << r;
  }
  // Zero, tiny and negative sums go one by one.
  for (float r : {0.0f, 0x1p-120f, -1.0f}) {
    float fast = r;
    EXPECT_FALSE(add_in_binade(fast, units.data())) << r;
  }
}

// The weights' exponential is the f32 nearest to e^d: checked against the long double
// exponential rounded to f32, over exponents from the whole range a weight can have (and
// beyond it, where the result underflows or overflows), then block by block on both the
// widest path this machine takes and the portable one.
TEST(ExpWeight, IsTheNearestFloatOnEveryPath) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> inputs = {0.0f, -0.0f, -1e-30f, -0x1p-149f, 1.0f, -1.0f, 88.7f, 88.8f,
                               -87.33654f, -87.4f, -103.2789f, -103.9720f, -104.0f, -150.0f,
                               -200.0f, -1e30f, 1e30f, -inf, inf};
  std::mt19937 gen(23);
  std::uniform_real_distribution<float> wide(-110.0f, 0.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int i = 0; i < 1 << 20; ++i) inputs.push_back(wide(gen));
  for (int i = 0; i < 1 << 18; ++i)
    inputs.push_back(-std::ldexp(unit(gen), -static_cast<int>(gen() % 40)));
  while (inputs.size() % kBlock != 0) inputs.push_back(-1.5f);

  std::size_t off = 0;
  for (float d : inputs) {
    const auto expected = static_cast<float>(std::exp(static_cast<long double>(d)));
    const float got = exp_weight(d);
    if (got != expected) {
      ADD_FAILURE() << std::hexfloat << "exp_weight(" << d << ") = " << got << ", nearest " << expected;
      if (++off == 10) break;
    }
  }
  EXPECT_TRUE(std::isnan(exp_weight(nan)));

  inputs[inputs.size() - 1] = nan;  // the blocks' NaN gives 0
  std::vector<float> fast(inputs.size());
  std::vector<float> portable(inputs.size());
  const auto max_of_block = [](std::size_t b) { return b % 2 == 0 ? 0.0f : 0.75f; };
  for (std::size_t b = 0; b < inputs.size(); b += kBlock) {
    exp_block(inputs.data() + b, max_of_block(b / kBlock), fast.data() + b);
    exp_block_portable(inputs.data() + b, max_of_block(b / kBlock), portable.data() + b);
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const float d = inputs[i] - max_of_block(i / kBlock);
    const float expected = std::isnan(d) ? 0.0f : exp_weight(d);
    ASSERT_EQ(fast[i], expected) << std::hexfloat << inputs[i];
    ASSERT_EQ(portable[i], expected) << std::hexfloat << inputs[i];
  }
}

}  // namespace
}  // namespace corvane::engine::row_math

namespace corvane::engine::row_math {
namespace {

// A NaN anywhere hides nothing: every position of a 16-wide stride holds the maximum once,
// with NaN in every other position that shares its vector lane.
TEST(MaxNonNan, ANaNLaneHidesNoOtherValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t at = 0; at < 32; ++at) {
    for (std::size_t poison = 0; poison < 32; ++poison) {
      if (poison == at) continue;
      std::vector<float> row(33, -1.0f);
      row[at] = 2.0f;
      row[poison] = nan;
      EXPECT_EQ(max_non_nan(row), 2.0f) << at << " " << poison;
    }
  }
  EXPECT_EQ(max_non_nan(std::vector<float>(20, nan)), -std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace corvane::engine::row_math
