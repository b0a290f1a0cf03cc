/*
 * Exercises RequestScheduler with a shared HostLedger. enqueue queues a session's request and
 * returns a request id counting up from 0. admit_next moves the front request into the running
 * list when the running limit and the ledger allow, and returns it as {request id, session id}.
 * finish releases a session's reservation or drops its waiting request. The config's three values
 * act, by the expected numbers, as bytes per token, the running limit and an optional page size in
 * tokens.
 */
#include "scheduler/request_scheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace corvane::scheduler {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(RequestSchedulerTest, AdmitsInArrivalOrderWithinTheRunningLimit) {
  auto ledger = std::make_shared<HostLedger>(1'000'000);
  RequestScheduler scheduler({4096, 1, std::nullopt}, ledger);
  EXPECT_EQ(scheduler.enqueue(10, 5, 5), 0u);
  EXPECT_EQ(scheduler.enqueue(11, 5, 5), 1u);
  // With a running limit of 1, the second request stays queued until session 10 finishes.
  EXPECT_EQ(scheduler.admit_next(), (Admission{0, 10}));
  EXPECT_EQ(scheduler.admit_next(), std::nullopt);
  ASSERT_EQ(scheduler.waiting().size(), 1u);
  EXPECT_EQ(scheduler.waiting().front().request_id, 1u);

  scheduler.record_token(10);
  scheduler.record_token(10);
  scheduler.record_token(99);  // no running request: ignored
  EXPECT_EQ(scheduler.running().front().generated_tokens, 2u);

  scheduler.finish(10);
  EXPECT_EQ(scheduler.admit_next(), (Admission{1, 11}));
  EXPECT_EQ(scheduler.admit_next(), std::nullopt);  // queue empty
}

TEST(RequestSchedulerTest, ReservationReturnsExactlyOnFinish) {
  auto ledger = std::make_shared<HostLedger>(1'000'000);
  RequestScheduler scheduler({4096, 32, std::nullopt}, ledger);
  scheduler.enqueue(3, 10, 20);
  ASSERT_TRUE(scheduler.admit_next());
  // 10 + 20 = 30 tokens at 4096 bytes each gives 122,880 bytes, which is taken from the ledger at
  // admission and held until finish.
  EXPECT_EQ(scheduler.running().front().reserved_bytes, 122'880u);
  EXPECT_EQ(ledger->used(), 122'880u);
  scheduler.finish(3);
  EXPECT_EQ(ledger->used(), 0u);

  // Finishing twice, or a session never admitted, leaves the ledger alone.
  ASSERT_TRUE(ledger->try_reserve(500));
  // The 500 bytes reserved directly on the ledger stay untouched, which shows that these two
  // finish calls release nothing.
  scheduler.finish(3);
  scheduler.finish(42);
  EXPECT_EQ(ledger->used(), 500u);
}

TEST(RequestSchedulerTest, PagedReservationsTakeWholePages) {
  RequestScheduler paged({4096, 32, 16}, nullptr);
  // With 16-token pages, 30 tokens round up to 32. 10 + 22 = 32 is already whole, while 33 tokens
  // need a third page, giving 48.
  EXPECT_EQ(paged.reservation(10, 20), 32u * 4096);
  EXPECT_EQ(paged.reservation(10, 22), 32u * 4096);
  EXPECT_EQ(paged.reservation(10, 23), 48u * 4096);
  EXPECT_EQ(paged.reservation(kMax - 3, 0), kMax);  // the rounding saturates too
  EXPECT_EQ(RequestScheduler({4096, 32, 0}, nullptr).reservation(10, 20), 30u * 4096);
}

TEST(RequestSchedulerTest, ARefusedRequestLeavesTheQueueAndDoesNotBlockTheNext) {
  auto ledger = std::make_shared<HostLedger>(200'000);
  RequestScheduler scheduler({4096, 32, std::nullopt}, ledger);
  // 1,000,010 tokens × 4096 bytes far exceed the 200,000-byte ledger, so admission fails and the
  // request is removed instead of staying at the front.
  const std::uint64_t oversized = scheduler.enqueue(1, 10, 1'000'000);
  EXPECT_EQ(scheduler.admit_next(), std::nullopt);
  EXPECT_TRUE(scheduler.waiting().empty());
  EXPECT_TRUE(scheduler.running().empty());
  EXPECT_EQ(ledger->used(), 0u);
  scheduler.finish(1);  // the engine closes the failed session

  const std::uint64_t normal = scheduler.enqueue(2, 10, 20);
  EXPECT_NE(normal, oversized);
  EXPECT_EQ(scheduler.admit_next(), (Admission{normal, 2}));
  scheduler.finish(2);
  EXPECT_EQ(ledger->used(), 0u);

  // A reservation beyond the u64 range saturates and is refused.
  EXPECT_EQ(scheduler.reservation(10, kMax), kMax);
  scheduler.enqueue(3, 10, kMax);
  EXPECT_EQ(scheduler.admit_next(), std::nullopt);
  EXPECT_EQ(ledger->used(), 0u);
}

TEST(RequestSchedulerTest, ClosingASessionDropsItsWaitingRequest) {
  auto ledger = std::make_shared<HostLedger>(1'000'000);
  RequestScheduler scheduler({std::nullopt, 1, std::nullopt}, ledger);
  scheduler.enqueue(1, 4, 4);
  ASSERT_TRUE(scheduler.admit_next());
  scheduler.enqueue(2, 4, 4);
  EXPECT_EQ(scheduler.admit_next(), std::nullopt);  // running list full
  scheduler.finish(2);  // session 2 gives up
  scheduler.finish(1);
  // If session 2 were still queued, it would be admitted here ahead of session 3.
  const std::uint64_t id = scheduler.enqueue(3, 4, 4);
  EXPECT_EQ(scheduler.admit_next(), (Admission{id, 3}));
}

TEST(RequestSchedulerTest, WithoutBytesPerTokenOrLedgerNothingIsReserved) {
  auto ledger = std::make_shared<HostLedger>(0);
  // A 0-byte ledger still admits two requests because nothing is reserved without a
  // bytes-per-token value. The third request waits only on the limit of 2.
  RequestScheduler scheduler({std::nullopt, 2, std::nullopt}, ledger);
  scheduler.enqueue(1, 1000, 1000);
  scheduler.enqueue(2, 1000, 1000);
  scheduler.enqueue(3, 1000, 1000);
  EXPECT_EQ(scheduler.admit_next(), (Admission{0, 1}));
  EXPECT_EQ(scheduler.admit_next(), (Admission{1, 2}));
  EXPECT_EQ(scheduler.admit_next(), std::nullopt);
  EXPECT_EQ(scheduler.running().back().reserved_bytes, 0u);

  // With no ledger there is no budget to check, so even a kMax + kMax token request, whose
  // reservation saturates, is admitted.
  RequestScheduler unbounded({4096, 1, std::nullopt}, nullptr);
  unbounded.enqueue(1, kMax, kMax);
  EXPECT_EQ(unbounded.admit_next(), (Admission{0, 1}));
  unbounded.finish(1);
  EXPECT_TRUE(unbounded.running().empty());
}

}  // namespace
}  // namespace corvane::scheduler
