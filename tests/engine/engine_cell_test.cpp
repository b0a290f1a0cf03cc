// The Python engine's lock: only ever tried, a nested try refused, and a C++ exception out of
// engine work poisons the engine for good.

#include <gtest/gtest.h>

#include <stdexcept>

#include "decode_test_util.h"
#include "engine/engine.h"
#include "engine_cell.h"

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

}  // namespace
}  // namespace corvane::python
