#pragma once

// Fails each allocation of one operation on a structure that outlives a request, in turn, and
// checks that it changed commit-or-rollback: a failed run leaves the structure as it was, and
// running the operation again then gives what a run without failures gives. Includes
// allocation_count.h (it replaces the binary's operator new): one source file per test binary.

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

#include "common/allocation_count.h"

namespace corvane::test_support {

// `make()` builds a fresh world (a type with `std::string state() const` that renders all its
// books); `op(world)` runs the operation and returns whether it succeeded (false: it reported a
// failure as a value), or throws std::bad_alloc. Returns how many allocations the operation
// makes.
template <typename Make, typename Op>
std::uint64_t sweep_allocation_failures(Make make, Op op) {
  auto reference = make();
  EXPECT_TRUE(op(reference));
  const std::string expected = reference.state();
  for (std::uint64_t n = 1;; ++n) {
    auto world = make();
    const std::string before = world.state();
    bool ok = false;
    fail_nth_allocation(n);
    try {
      ok = op(world);
    } catch (const std::bad_alloc&) {
    }
    const bool failed = !allocation_failure_pending();
    fail_nth_allocation(0);
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    if (!failed) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(world.state(), expected);
      return n - 1;
    }
    if (!ok) {
      EXPECT_EQ(world.state(), before);
      EXPECT_TRUE(op(world));
    }
    EXPECT_EQ(world.state(), expected);
    if (::testing::Test::HasFailure()) return n;
  }
}

}  // namespace corvane::test_support
