#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/budget.h"
#include "common/error.h"
#include "common/excerpt.h"

namespace corvane::common {
namespace {

TEST(Budget, ProportionalLimitSaturatesAndChargesUntilSpent) {
  EXPECT_EQ(Budget::proportional(10, 16, 1000).limit(), 1000u);
  EXPECT_EQ(Budget::proportional(100, 16, 1000).limit(), 1600u);
  EXPECT_EQ(Budget::proportional(100, 16, 0, 64).limit(), 1664u);
  EXPECT_EQ(Budget::proportional(UINT64_MAX / 2, 16, 0).limit(), UINT64_MAX);
  EXPECT_EQ(Budget::proportional(UINT64_MAX / 16, 16, 0, UINT64_MAX).limit(), UINT64_MAX);

  Budget b(100);
  EXPECT_TRUE(b.charge(60));
  EXPECT_TRUE(b.charge(40));
  EXPECT_EQ(b.remaining(), 0u);
  EXPECT_FALSE(b.charge(1));
  EXPECT_TRUE(b.exceeded());
  b.release(50);
  EXPECT_FALSE(b.exceeded());
  EXPECT_FALSE(b.charge(UINT64_MAX));  // saturates instead of wrapping back under the limit
  EXPECT_FALSE(b.charge(0));
}

// The square term governs between the proportional one and its ceiling, and only there.
TEST(Budget, ProportionalOrSquareTakesTheSquareUpToItsCeiling) {
  struct Case {
    std::uint64_t input, limit;
  };
  // max(10, 16 × input, min(5000, 3 × input²))
  for (const auto& [input, limit] : {Case{0, 10}, Case{5, 80}, Case{10, 300}, Case{20, 1200}, Case{100, 5000},
                                     Case{1000, 16000}, Case{UINT64_MAX / 2, UINT64_MAX}, Case{UINT64_MAX, UINT64_MAX}})
    EXPECT_EQ(Budget::proportional_or_square(input, 16, 10, 3, 5000).limit(), limit) << input;
  // Past the square's range the ceiling holds.
  EXPECT_EQ(Budget::proportional_or_square(std::uint64_t{1} << 33, 0, 0, 3, 5000).limit(), 5000u);
  EXPECT_EQ(Budget::proportional_or_square(1000, 16, 100, 0, 5000).limit(), 16000u);
}

TEST(Excerpt, CutsLongTextAtACharacterBoundaryAndSaysHowMuchIsLeft) {
  EXPECT_EQ(excerpt("short", 10), "short");
  EXPECT_EQ(excerpt("abcdefghij", 4), "abcd… (6 more bytes)");
  // "é" is two bytes: a cut inside it backs up to before it.
  EXPECT_EQ(excerpt("abc\xC3\xA9z", 4), "abc… (3 more bytes)");
  const std::string huge(50'000'000, 'x');
  EXPECT_LT(excerpt(huge).size(), kExcerptItemBytes + 40);
}

TEST(Excerpt, JoinBoundedQuotesAPieceOfEveryItemAndOfTheList) {
  const std::vector<std::string> few{"a", "b", "c"};
  EXPECT_EQ(join_bounded(few, ", "), "a, b, c");
  EXPECT_EQ(join_bounded(std::vector<std::string>{}, ", "), "");

  std::vector<std::string> many(1'000'000, "capability");
  many[0] = std::string(50'000'000, 'y');
  const std::string joined = join_bounded(many, ", ");
  EXPECT_LT(joined.size(), kExcerptListBytes + 2 * kExcerptItemBytes);
  EXPECT_NE(joined.find("more bytes)"), std::string::npos);
  std::size_t shown = 1;
  for (std::size_t at = joined.find(", "); at != std::string::npos; at = joined.find(", ", at + 2)) ++shown;
  EXPECT_TRUE(joined.ends_with(fmt::format("… and {} more", many.size() - shown))) << joined.substr(joined.size() - 40);

  const auto quoted = join_bounded(few, "|", [](const std::string& s) { return "'" + s + "'"; });
  EXPECT_EQ(quoted, "'a'|'b'|'c'");
}

// Every error text stays readable, whatever site built it: make_error quotes a piece of each text
// argument, and no message is kept past its bound, however it was put together.
TEST(Excerpt, ErrorMessagesQuoteBoundedPiecesOfTheirArguments) {
  const std::string name(50'000'000, 'n');
  const Error made = make_error("output '{}' of {} is missing; outputs: {}", name, 3, std::string_view("a, b"));
  EXPECT_LT(made.message().size(), kMaxErrorArgumentBytes + 100);
  EXPECT_TRUE(made.message().starts_with("output 'nnn"));
  EXPECT_TRUE(made.message().ends_with("more bytes)' of 3 is missing; outputs: a, b")) << made.message().substr(4000);

  const Error whole(std::string(10'000'000, 'm'));
  EXPECT_LT(whole.message().size(), kMaxErrorMessageBytes + 40);
  EXPECT_TRUE(whole.message().ends_with(fmt::format("({} more bytes)", 10'000'000 - kMaxErrorMessageBytes)));
  const Error wrapped = whole.context("while loading: {}");
  EXPECT_LT(wrapped.message().size(), kMaxErrorMessageBytes + 40);
  EXPECT_EQ(make_error("plain {} and {}", "text", 7).message(), "plain text and 7");
}

}  // namespace
}  // namespace corvane::common
