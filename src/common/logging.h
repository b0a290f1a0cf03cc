#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace corvane::common {

// The logger of one diagnostics target (e.g. "corvane_ort::session"). Every target writes to
// one shared sink chain: standard error (warnings and above by default) plus any active
// TestLogSink. Loggers live for the whole process.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

struct LogEvent {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

// Records every event of every target while it is alive (all levels), for tests that check
// what was logged. Keep at most one alive at a time.
class TestLogSink {
 public:
  TestLogSink();
  ~TestLogSink();
  TestLogSink(const TestLogSink&) = delete;
  TestLogSink& operator=(const TestLogSink&) = delete;

  std::vector<LogEvent> events() const;
  // Messages at `level`, in the order they were logged.
  std::vector<std::string> messages(spdlog::level::level_enum level) const;
  // Number of events at `level` whose message equals `message`.
  std::size_t count(spdlog::level::level_enum level, std::string_view message) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::common
