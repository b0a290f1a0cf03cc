#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Named timing spans: a PhaseTimer opened at the start of a phase adds its elapsed time to
// per-name totals (CORVANE_PROFILE) and appends a trace event (CORVANE_TRACE) when it ends.
// With both off a span costs one clock reading and two flag tests.
namespace corvane::ort {

class PhaseTimer {
 public:
  // `name` must have static storage duration (a span name literal).
  static PhaseTimer start(const char* name);
  // The same with explicit switches, for callers that hold their own settings (and tests).
  static PhaseTimer start(const char* name, bool record, bool trace);

  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  PhaseTimer(PhaseTimer&& other) noexcept;
  PhaseTimer& operator=(PhaseTimer&&) = delete;
  ~PhaseTimer();

 private:
  PhaseTimer(const char* name, bool record, bool trace)
      : start_(std::chrono::steady_clock::now()), name_(name), record_(record), trace_(trace) {}

  std::chrono::steady_clock::time_point start_;
  const char* name_;
  bool record_;
  bool trace_;
};

struct PhaseStat {
  unsigned __int128 total_nanos = 0;
  std::uint64_t count = 0;
};

struct TraceEvent {
  const char* name = nullptr;
  std::uint64_t thread = 0;
  std::uint64_t start_us = 0;
  std::uint64_t duration_us = 0;
};

// Most events the trace keeps; later ones are dropped.
inline constexpr std::size_t kMaxTraceEvents = 1'000'000;

// Copies of the process-wide records, for export and inspection.
std::map<std::string, PhaseStat> phase_stats_snapshot();
std::vector<TraceEvent> trace_events_snapshot();
std::size_t trace_event_count();

}  // namespace corvane::ort
