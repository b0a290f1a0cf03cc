/*
 * Records the spans that PhaseTimer measures. Each timer reads the steady clock when it is
 * created, and when it is destroyed it adds its elapsed nanoseconds to a per-name total and count,
 * appends a trace event with its start offset and duration in microseconds, or does both, as its
 * two switches say. Each of the two records lives in a heap singleton guarded by its own mutex,
 * and the snapshot functions copy them under that lock. Moving a timer clears the source's
 * switches, so only the final owner records.
 */
#include "ort/timing.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "runtime_config/runtime_config.h"

namespace corvane::ort {
namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  std::mutex mutex;
  std::map<std::string, PhaseStat, std::less<>> by_name;
};

struct Trace {
  std::mutex mutex;
  std::vector<TraceEvent> events;
};

// Process-wide and never destroyed, so spans ending during static destruction stay safe.
Stats& stats() {
  static Stats* s = new Stats();
  return *s;
}

Trace& trace() {
  static Trace* t = new Trace();
  return *t;
}

// The epoch is the `now` passed on the first call and later arguments are ignored, so offsets
// count from when the first traced span ended; spans that started earlier get offset 0 from the
// clamp in the destructor.
Clock::time_point trace_epoch(Clock::time_point now) {
  static const Clock::time_point epoch = now;  // fixed by the first traced span to end
  return epoch;
}

// Threads are numbered in the order they first end a traced span: 0, then 1, and so on. Relaxed
// ordering suffices because only distinct values matter.
std::uint64_t this_thread_number() {
  static std::atomic<std::uint64_t> next{0};
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

// Splits off whole seconds before converting the remainder, e.g. 2.0000035 s gives 2 * 1'000'000 +
// 3500 / 1000 = 2'000'003 µs; sub-microsecond parts are truncated.
std::uint64_t to_micros(Clock::duration d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1'000'000u + static_cast<std::uint64_t>(nanos.count()) / 1000u;
}

}  // namespace

PhaseTimer PhaseTimer::start(const char* name) {
  const auto& config = runtime_config::RuntimeConfig::global();
  return PhaseTimer(name, config.profile, config.trace.has_value());
}

PhaseTimer PhaseTimer::start(const char* name, bool record, bool trace) { return PhaseTimer(name, record, trace); }

PhaseTimer::PhaseTimer(PhaseTimer&& other) noexcept
    : start_(other.start_),
      name_(other.name_),
      record_(std::exchange(other.record_, false)),
      trace_(std::exchange(other.trace_, false)) {}

PhaseTimer::~PhaseTimer() {
  if (!record_ && !trace_) return;
  const Clock::time_point now = Clock::now();
  const Clock::duration elapsed = now > start_ ? now - start_ : Clock::duration::zero();

  try {
    if (record_) {
      Stats& s = stats();
      const std::scoped_lock lock(s.mutex);
      auto it = s.by_name.find(std::string_view(name_));
      // The lookup by string_view uses the transparent std::less<>, so a std::string is built only
      // when a name is inserted for the first time.
      if (it == s.by_name.end()) it = s.by_name.emplace(name_, PhaseStat{}).first;
      it->second.total_nanos +=
          static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
      it->second.count += 1;
    }
    if (trace_) {
      const Clock::time_point epoch = trace_epoch(now);
      const Clock::duration offset = start_ > epoch ? start_ - epoch : Clock::duration::zero();
      const std::uint64_t thread = this_thread_number();
      Trace& t = trace();
      const std::scoped_lock lock(t.mutex);
      // Once kMaxTraceEvents events are held, further events are dropped; the profile totals above
      // are unaffected.
      if (t.events.size() < kMaxTraceEvents) {
        t.events.push_back(TraceEvent{name_, thread, to_micros(offset), to_micros(elapsed)});
      }
    }
  } catch (...) {
    // Out of memory while recording: the span is lost, the caller is not disturbed.
  }
}

std::map<std::string, PhaseStat> phase_stats_snapshot() {
  Stats& s = stats();
  const std::scoped_lock lock(s.mutex);
  return {s.by_name.begin(), s.by_name.end()};
}

std::vector<TraceEvent> trace_events_snapshot() {
  Trace& t = trace();
  const std::scoped_lock lock(t.mutex);
  return t.events;
}

std::size_t trace_event_count() {
  Trace& t = trace();
  const std::scoped_lock lock(t.mutex);
  return t.events.size();
}

}  // namespace corvane::ort
