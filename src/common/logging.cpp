/*
 * Keeps one process-wide registry of named loggers, all writing into one distributing sink that
 * starts with a standard-error sink limited to warnings. While a TestLogSink lives, its recording
 * sink sits in that chain and every logger is lowered to trace. Its destructor removes the sink
 * and sets every logger back to info. A logger created in between takes the registry's current
 * level.
 */
#include "common/logging.h"

#include <map>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace corvane::common {

struct TestLogSink::Impl final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<LogEvent> events;

  std::vector<LogEvent> snapshot() {
    // The same mutex that base_sink holds around sink_it_, so a copy never overlaps an append.
    std::lock_guard lock(mutex_);
    return events;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    events.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so the push_back needs no lock of its own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    events.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

namespace {

constexpr auto kDefaultLevel = spdlog::level::info;

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_level(spdlog::level::warn);
    dist->add_sink(console);
    return dist;
  }();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::level::level_enum level = kDefaultLevel;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: loggers may be used during exit
  return *r;
}

void set_all_levels(Registry& r, spdlog::level::level_enum level) {
  // Stored so that loggers created later start at the same level.
  r.level = level;
  for (auto& [_, l] : r.loggers) l->set_level(level);
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  // Every logger shares the one dist sink, so a sink added later also reaches loggers that already
  // exist.
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  l->set_level(r.level);
  r.loggers.emplace(std::string(target), l);
  return l;
}

TestLogSink::TestLogSink() : impl_(std::make_shared<Impl>()) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks->add_sink(impl_);
  set_all_levels(r, spdlog::level::trace);
}

TestLogSink::~TestLogSink() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks->remove_sink(impl_);
  // Sets every logger back to info, not to any level that was in force before the sink was made.
  set_all_levels(r, kDefaultLevel);
}

std::vector<LogEvent> TestLogSink::events() const { return impl_->snapshot(); }

std::vector<std::string> TestLogSink::messages(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  // Filters a copy, so logging can go on while this loops.
  for (auto& e : impl_->snapshot()) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

std::size_t TestLogSink::count(spdlog::level::level_enum level, std::string_view message) const {
  std::size_t n = 0;
  for (auto& e : impl_->snapshot()) n += (e.level == level && e.message == message);
  return n;
}

void TestLogSink::clear() { impl_->reset(); }

}  // namespace corvane::common
