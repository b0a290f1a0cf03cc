/*
 * Checks that a TestLogSink records events from any logger target, with level and formatted text,
 * only while it lives, and that the loggers keep one instance per target.
 */
#include "common/logging.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(Logging, TestSinkCapturesEveryTargetWhileAlive) {
  // Logged before the sink exists, so it is not among the three events counted below.
  logger("corvane_test::before")->warn("not captured");
  {
    TestLogSink sink;
    logger("corvane_test::a")->warn("value {}", 1);
    logger("corvane_test::b")->debug("detail");
    logger("corvane_test::a")->warn("value {}", 1);
    auto events = sink.events();
    // The repeated warning on target a is kept as its own event, which gives three events and a
    // count of two.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].target, "corvane_test::a");
    EXPECT_EQ(events[1].target, "corvane_test::b");
    EXPECT_EQ(events[1].level, spdlog::level::debug);
    EXPECT_EQ(sink.count(spdlog::level::warn, "value 1"), 2u);
    EXPECT_EQ(sink.messages(spdlog::level::debug), std::vector<std::string>{"detail"});
    sink.clear();
    EXPECT_TRUE(sink.events().empty());
  }
  // After the sink is gone the logger goes back to its default level.
  EXPECT_FALSE(logger("corvane_test::b")->should_log(spdlog::level::debug));
  EXPECT_EQ(logger("corvane_test::a").get(), logger("corvane_test::a").get());
}

}  // namespace
}  // namespace corvane::common
