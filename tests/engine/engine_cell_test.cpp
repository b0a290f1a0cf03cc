// The Python engine's lock: only ever tried, a nested try refused, and a C++ exception out of
// engine work poisons the engine for good; a forked child neither waits for nor reports busy
// the calls other threads of its parent were inside.

#include <gtest/gtest.h>

#include <unistd.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "common/child_process.h"
#include "decode_test_util.h"
#include "engine/engine.h"
#include "engine_cell.h"
#include "exit_gate.h"
#include "fork_handler.h"

namespace corvane::python {
namespace {

std::unique_ptr<engine::Engine> standard_engine() {
  return engine::testing::load_engine(engine::testing::fixture("standard"));
}

TEST(EngineCell, ANestedCallIsRefusedAndAFaultPoisonsForGood) {
  EngineCell cell(standard_engine());
  // A call made while the engine is held (as from a streaming callback) is refused at once.
  auto outer = cell.run([&](engine::Engine&) {
    auto inner = cell.run([](engine::Engine&) { return 1; });
    return !inner && std::holds_alternative<EngineBusy>(inner.error());
  });
  ASSERT_TRUE(outer);
  EXPECT_TRUE(*outer);
  // The lock is free again afterwards.
  auto tokens = cell.run([](engine::Engine& e) { return e.tokenize("Once upon a time"); });
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(tokens->has_value());

  auto fault = cell.run([](engine::Engine&) -> int { throw std::logic_error("broken invariant"); });
  ASSERT_FALSE(fault);
  ASSERT_TRUE(std::holds_alternative<EngineFault>(fault.error()));
  EXPECT_EQ(std::get<EngineFault>(fault.error()).message, "broken invariant");
  for (int i = 0; i < 2; ++i) {
    auto later = cell.run([](engine::Engine&) { return 1; });
    ASSERT_FALSE(later);
    EXPECT_TRUE(std::holds_alternative<EnginePoisoned>(later.error()));
  }
}

// The child of a fork made while a thread is inside a call: that call's count at the exit gate
// is gone (an exit there waits for nothing), its engine is refused as forked in use, for good,
// and another engine works. In the parent nothing changes.
TEST(EngineCell, AForkedChildRefusesTheEngineACallWasInsideAndWaitsForNoCall) {
  ASSERT_TRUE(install_fork_handler());
  EngineCell held(standard_engine());
  EngineCell other(standard_engine());
  ExitGate& gate = ExitGate::instance();
  std::latch inside(1), release(1);
  std::thread caller([&] {
    gate.pass([&] {
      return held.run([&](engine::Engine&) {
        inside.count_down();
        release.wait();
        return 0;
      });
    });
  });
  inside.wait();
  ASSERT_EQ(gate.calls_inside(), 1u);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    // Each failed check sets a bit of the exit code; _exit runs no static destructors.
    int code = 0;
    if (gate.calls_inside() != 0) code |= 1;
    for (int i = 0; i < 2; ++i) {
      auto refused = held.run([](engine::Engine&) { return 0; });
      if (refused || !std::holds_alternative<EngineForkedInUse>(refused.error())) code |= 2;
    }
    auto tokens = other.run([](engine::Engine& e) { return e.tokenize("Once upon a time"); });
    if (!tokens || !tokens->has_value() || (*tokens)->empty()) code |= 4;
    ::_exit(code);
  }
  ASSERT_GT(child, 0);
  ::setpgid(child, child);
  // A child that waited for the call would wait for ever: the deadline ends it.
  const auto ended = test_support::wait_for_group(child, {}, test_support::kChildDeadline);
  release.count_down();
  caller.join();
  EXPECT_EQ(ended, test_support::ChildStatus::exited(0));
  EXPECT_EQ(gate.calls_inside(), 0u);
  EXPECT_TRUE(held.run([](engine::Engine&) { return 0; }));
}

}  // namespace
}  // namespace corvane::python
