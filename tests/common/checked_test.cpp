/*
 * Checks that the checked add, subtract, multiply, cast and product helpers give the exact value
 * when it fits, and an empty result on overflow, underflow or an out-of-range value.
 */
#include "common/checked.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(Checked, OverflowIsEmptyNeverWrapped) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(checked_add<std::int64_t>(kMax - 1, 1), kMax);
  EXPECT_FALSE(checked_add<std::int64_t>(kMax, 1));
  EXPECT_FALSE(checked_sub<std::uint64_t>(0, 1));
  // 2^33 times 2^33 is 2^66, past a 64-bit size_t.
  EXPECT_FALSE(checked_mul<std::size_t>(std::size_t{1} << 33, std::size_t{1} << 33));
  EXPECT_EQ(checked_cast<std::int32_t>(std::int64_t{-5}), -5);
  EXPECT_FALSE(checked_cast<std::uint32_t>(std::int64_t{-1}));
  EXPECT_FALSE(checked_cast<std::int32_t>(std::uint64_t{1} << 31));
  EXPECT_EQ((checked_product<std::size_t>(std::vector<std::int64_t>{2, 3, 4})), 24u);
  EXPECT_FALSE((checked_product<std::size_t>(std::vector<std::int64_t>{2, -1})));
  // Each factor fits, but together they make 2^90, past int64.
  EXPECT_FALSE((checked_product<std::int64_t>(std::vector<std::int64_t>{1 << 30, 1 << 30, 1 << 30})));
}

}  // namespace
}  // namespace corvane::common
