#include "engine/logits/row_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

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

}  // namespace
}  // namespace corvane::engine::row_math
