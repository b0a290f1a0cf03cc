#include "common/error.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(Error, ContextReplacesPlaceholderAndKeepsChain) {
  Error low("file missing");
  Error mid = low.context("Failed to load draft ORT session: {}");
  Error top = mid.context("failed to load genai model: {}. Check the path.");
  EXPECT_EQ(top.to_string(), "failed to load genai model: Failed to load draft ORT session: file missing. Check the path.");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "Failed to load draft ORT session: file missing");
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->message(), "file missing");
  EXPECT_EQ(top.cause()->cause()->cause(), nullptr);
  EXPECT_EQ(top.chain(),
            "failed to load genai model: Failed to load draft ORT session: file missing. Check the path.\n"
            "caused by: Failed to load draft ORT session: file missing\n"
            "caused by: file missing");
}

TEST(Error, ContextWithoutPlaceholderIsAPrefix) {
  EXPECT_EQ(Error("x").context("Failed to convert genai_config.json: ").message(),
            "Failed to convert genai_config.json: x");
  // Braces inside the lower message are never interpreted.
  EXPECT_EQ(Error("{} {0}").context("a {} b").message(), "a {} {0} b");
}

}  // namespace
}  // namespace corvane::common
