// The scheduler's books outlive a request: an allocation that fails while a request is queued
// or admitted leaves the queue, the running list, the ledger and the request ids as they were.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/failure_sweep.h"
#include "scheduler/request_scheduler.h"

namespace corvane::scheduler {
namespace {

// Thirty-one requests queued (the queue's block is then full, so queueing one more allocates),
// the first of them running.
struct SchedulerWorld {
  std::shared_ptr<HostLedger> ledger = std::make_shared<HostLedger>(1'000'000);
  RequestScheduler scheduler{{100, 32, std::nullopt}, ledger};

  SchedulerWorld() {
    for (std::uint64_t session = 0; session < 31; ++session) scheduler.enqueue(session, 10, 10);
    scheduler.admit_next();
  }

  std::string state() const {
    std::string out = "ledger " + std::to_string(ledger->used()) + " waiting";
    for (const QueuedRequest& q : scheduler.waiting()) out += " " + std::to_string(q.request_id);
    out += " running";
    for (const RunningRequest& r : scheduler.running()) out += " " + std::to_string(r.request_id);
    return out;
  }
};

TEST(AllocationFailure, QueueingARequestLeavesTheBooksAndIdsAsTheyWere) {
  const std::uint64_t allocations = test_support::sweep_allocation_failures(
      [] { return SchedulerWorld(); }, [](SchedulerWorld& w) { return w.scheduler.enqueue(99, 10, 10) == 31; });
  EXPECT_GT(allocations, 0u);
}

TEST(AllocationFailure, AdmittingARequestLeavesTheBooksAsTheyWere) {
  const std::uint64_t allocations = test_support::sweep_allocation_failures(
      [] { return SchedulerWorld(); },
      [](SchedulerWorld& w) { return w.scheduler.admit_next() == Admission{1, 1}; });
  EXPECT_GT(allocations, 0u);
}

}  // namespace
}  // namespace corvane::scheduler
