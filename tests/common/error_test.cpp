/*
 * Tests that Error::context builds a message and a cause chain, and that catch_exceptions turns
 * exceptions into the caller's error type. Each exception is mapped to a description, and the
 * describer turns that description into the result. When the describer itself runs out of memory,
 * a third callable gives the fallback result. A thread cancelled inside the guarded call must
 * still unwind through it.
 */
#include "common/error.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_limit.h"

namespace corvane::common {
namespace {

TEST(Error, ContextReplacesPlaceholderAndKeepsChain) {
  Error low("file missing");
  Error mid = low.context("Failed to load draft ORT session: {}");
  // The lower message, already built from the two levels below, replaces "{}". The text after the
  // placeholder (". Check the path.") is kept.
  Error top = mid.context("failed to load genai model: {}. Check the path.");
  EXPECT_EQ(top.to_string(), "failed to load genai model: Failed to load draft ORT session: file missing. Check the path.");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "Failed to load draft ORT session: file missing");
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->message(), "file missing");
  EXPECT_EQ(top.cause()->cause()->cause(), nullptr);
  // The chain is the top message, then each cause's message on its own line after "caused by: ",
  // down to the innermost.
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


using Read = std::expected<int, std::string>;

// The describer used by the tests: the exception's description becomes the error as it is.
Read describe(std::string_view what) { return std::unexpected(std::string(what)); }

TEST(CatchExceptions, AnExceptionBecomesTheCallersErrorWithItsDescription) {
  // Wraps a thrower in a read that returns 1, so a normal return gives Read(1) and a throw gives
  // the mapped description.
  const auto caught = [](auto thrower) {
    return catch_exceptions([&]() -> Read { thrower(); return 1; },
                            [](std::string_view what) noexcept { return describe(what); });
  };
  EXPECT_EQ(caught([] {}), Read(1));
  EXPECT_EQ(caught([] { throw std::bad_alloc(); }).error(), "out of memory");
  EXPECT_EQ(caught([] { throw std::length_error("vector too long"); }).error(), "vector too long");
  // A thrown value that is not a std::exception has no what(), so the fixed "unknown exception"
  // text is used.
  EXPECT_EQ(caught([] { throw 7; }).error(), "unknown exception");
}

// Memory still exhausted after the read gave up (what it took is held elsewhere): building the
// caller's error fails too, and the result is the fallback that needs no allocation, where the
// process used to end in std::terminate.
TEST(CatchExceptions, AnErrorThatCannotBeBuiltForLackOfMemoryGivesTheFallback) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address space cannot be capped under AddressSanitizer";
  const int code = test_support::run_with_memory_headroom(64u << 20, [] {
    std::vector<std::unique_ptr<char[]>> held;
    // Reserving up front means emplace_back below never reallocates the vector while memory is
    // scarce, so only the blocks themselves can fail.
    held.reserve(1u << 20);
    const auto result = catch_exceptions(
        [&]() -> Read {
          // Sizes halve from 1 MiB down to 8 bytes, so memory is filled with ever smaller blocks
          // until even small allocations fail.
          for (std::size_t size = 1u << 20; size >= 8; size /= 2) {
            try {
              while (held.size() < held.capacity()) held.emplace_back(new char[size]);
            } catch (const std::bad_alloc&) {
            }
          }
          throw std::bad_alloc();
        },
        [](std::string_view what) -> Read {
          // The 4096-character message cannot be built once memory is exhausted, so the describer
          // throws and catch_exceptions must fall back.
          return std::unexpected("failed to read " + std::string(4096, 'x') + ": " + std::string(what));
        },
        []() noexcept -> Read { return std::unexpected(std::string(kOutOfMemory)); });
    // Returns 0 only when the fallback's message is the result, which the test then expects.
    return !result && result.error() == kOutOfMemory ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// A thread cancelled inside a read (an exiting interpreter ends its daemon threads so) unwinds
// through catch_exceptions; swallowing the forced unwind used to abort the process.
TEST(CatchExceptions, AForcedUnwindPassesThrough) {
  const int code = test_support::run_with_address_space_limit(static_cast<std::size_t>(RLIM_INFINITY), [] {
    pthread_t thread;
    const auto body = [](void*) -> void* {
      (void)catch_exceptions(
          []() -> Read {
            // pause() is a cancellation point, so pthread_cancel takes effect here and starts the
            // forced unwind through catch_exceptions.
            for (;;) ::pause();
          },
          [](std::string_view what) noexcept { return describe(what); });
      return nullptr;
    };
    if (::pthread_create(&thread, nullptr, body, nullptr) != 0) return 2;
    ::pthread_cancel(thread);
    void* result = nullptr;
    if (::pthread_join(thread, &result) != 0) return 3;
    // PTHREAD_CANCELED shows the thread was cancelled, not returned through the nullptr below.
    // Codes 2 and 3 tell which pthread call failed.
    return result == PTHREAD_CANCELED ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvane::common
