#include "ort/timing.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include "runtime_config/runtime_config.h"

namespace corvane::ort {
namespace {

std::optional<PhaseStat> stat_of(const std::string& name) {
  auto stats = phase_stats_snapshot();
  auto it = stats.find(name);
  if (it == stats.end()) return std::nullopt;
  return it->second;
}

TEST(TimingTest, SwitchesComeFromTheRuntimeSettings) {
  struct Case {
    const char* profile;
    const char* trace;
    bool record;
    bool traced;
  };
  const Case cases[] = {
      {"1", nullptr, true, false},   {"yes", nullptr, true, false}, {"true", nullptr, true, false},
      {"TRUE", nullptr, false, false}, {"on", nullptr, false, false}, {nullptr, "", false, false},
      {nullptr, "out.json", false, true},
  };
  for (const Case& c : cases) {
    auto config = runtime_config::RuntimeConfig::from_env([&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "CORVANE_PROFILE" && c.profile) return c.profile;
      if (std::string(name) == "CORVANE_TRACE" && c.trace) return c.trace;
      return std::nullopt;
    });
    EXPECT_EQ(config.profile, c.record) << (c.profile ? c.profile : "-");
    EXPECT_EQ(config.trace.has_value(), c.traced) << (c.trace ? c.trace : "-");
  }
}

TEST(TimingTest, RecordingSumsPerName) {
  { auto span = PhaseTimer::start("test.off", false, false); }
  EXPECT_FALSE(stat_of("test.off"));

  {
    auto span = PhaseTimer::start("test.record", true, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  { auto span = PhaseTimer::start("test.record", true, false); }
  auto stat = stat_of("test.record");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->count, 2u);
  EXPECT_GE(stat->total_nanos, static_cast<unsigned __int128>(2'000'000));

  // A moved-from span records nothing; the moved-to one records once.
  {
    auto span = PhaseTimer::start("test.moved", true, false);
    PhaseTimer other(std::move(span));
  }
  EXPECT_EQ(stat_of("test.moved")->count, 1u);
}

// One test holds all trace checks: the epoch and the thread numbers are fixed by the first
// traced span of the process.
TEST(TimingTest, TraceEventsAndTheirCap) {
  ASSERT_EQ(trace_event_count(), 0u);
  {
    auto early = PhaseTimer::start("test.first", false, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    auto second = PhaseTimer::start("test.second", true, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::thread([] { auto span = PhaseTimer::start("test.other_thread", false, true); }).join();

  auto events = trace_events_snapshot();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_STREQ(events[0].name, "test.first");
  EXPECT_EQ(events[0].start_us, 0u);  // started before the epoch that its own end fixed
  EXPECT_GE(events[0].duration_us, 1000u);
  EXPECT_STREQ(events[1].name, "test.second");
  EXPECT_GE(events[1].duration_us, 2000u);
  EXPECT_EQ(events[1].thread, events[0].thread);
  EXPECT_NE(events[2].thread, events[0].thread);
  EXPECT_EQ(stat_of("test.second")->count, 1u);  // both switches: totals and trace

  // Fill up to the cap; later spans still count in the totals but add no event.
  while (trace_event_count() < kMaxTraceEvents) {
    auto span = PhaseTimer::start("test.fill", false, true);
  }
  for (int i = 0; i < 3; ++i) {
    auto span = PhaseTimer::start("test.after_cap", true, true);
  }
  EXPECT_EQ(trace_event_count(), kMaxTraceEvents);
  EXPECT_EQ(stat_of("test.after_cap")->count, 3u);
  EXPECT_STREQ(trace_events_snapshot().back().name, "test.fill");
}

}  // namespace
}  // namespace corvane::ort
