#pragma once

// Runs a piece of a test in a child process whose address space is capped, so a reader that
// allocates past its bound is seen failing (or being killed) without risking the test process.
//
// The capped child is a fresh run of the test binary, never a fork of the test process: a fork
// inherits the heap that earlier tests left (freed memory it may reuse, the arenas of threads
// long gone, which grow without new mappings), so what a cap allows would depend on what ran
// before. The fresh run runs the same test alone up to the same call, the calls before it
// answering what they answered here, so it takes the same path; it computes the cap itself,
// runs the body under it, reports the result and then unwinds the test, so its destructors and
// TearDown clean up as usual. Under valgrind the fresh run runs natively, unless valgrind traces
// children: then valgrind's own memory is under the cap as well, and runs out there (leave the
// fresh runs out with --trace-children-skip='*_test').

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace corvane::test_support {

// AddressSanitizer reserves terabytes of address space, so a cap on it cannot work there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryLimitWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMemoryLimitWorks = false;
#else
inline constexpr bool kMemoryLimitWorks = true;
#endif
#else
inline constexpr bool kMemoryLimitWorks = true;
#endif

// The sanitizers are what stops the cap; they also slow the code several times.
inline constexpr bool kSanitized = !kMemoryLimitWorks;

inline constexpr int kExceptionEscaped = 102;
// The fresh run of the test ended without reaching the capped call, or could not be started.
inline constexpr int kCallNotReached = 103;
// The child did not end within its deadline, and was killed.
inline constexpr int kTimedOut = 104;

// Runs `body` in a forked child with `resource` capped at `limit`, waiting for it up to
// `deadline`. Returns the child's exit code (body's result), kExceptionEscaped when an exception
// left `body`, minus the signal that ended the child, or kTimedOut. Only for limits the
// inherited heap does not bear on (CPU time).
inline int run_with_resource_limit(int resource, rlim_t limit, std::chrono::milliseconds deadline,
                                   const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const rlimit cap{limit, limit};
    if (::setrlimit(static_cast<__rlimit_resource>(resource), &cap) != 0) ::_exit(100);
    int code = kExceptionEscaped;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  if (pid < 0) return 101;
  ::setpgid(pid, pid);  // here too, so that the group is there whichever process runs first
  const ChildStatus status = wait_for_group(pid, {}, deadline);
  switch (status.kind) {
    case ChildStatus::Kind::Exited:
      return status.value;
    case ChildStatus::Kind::Signalled:
      return -status.value;
    case ChildStatus::Kind::TimedOut:
      std::fprintf(stderr, "the capped child: %s\n", status.to_string().c_str());
      return kTimedOut;
    case ChildStatus::Kind::NotStarted:
      break;
  }
  return 101;
}

// The bytes of address space this process maps now.
inline std::size_t mapped_bytes() {
  std::size_t pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The test binary's own path, for the fresh runs. /proc/self/exe names the program the kernel
// started, which is valgrind's tool or the dynamic loader when either runs the binary; the name
// the binary was started by is the binary's under both. Made absolute before main, while the
// folder it is relative to is still the current one.
inline const std::string& test_binary() {
  static const std::string path = [] {
    const auto* started_as = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    char resolved[PATH_MAX];
    if (started_as != nullptr && ::realpath(started_as, resolved) != nullptr) return std::string(resolved);
    return std::string("/proc/self/exe");
  }();
  return path;
}
inline const std::string& test_binary_at_start = test_binary();

namespace fresh_run {

inline constexpr const char* kAssignment = "CORVANE_CAPPED_CALL";

// What a fresh run is to do: in `test`, run capped call number `call` (the calls before it
// answer `earlier`) and write its result to `result_fd`. Its standard output goes to the test
// process, which shows it only where the run fails, but while the body runs, into `output_fd`:
// what the test printed before, the test process has printed already.
struct Assignment {
  int result_fd = -1;
  int output_fd = -1;
  std::size_t call = 0;
  std::vector<int> earlier;
  std::string test;
  std::size_t calls_seen = 0;
};

// Thrown in the fresh run once the call is done, to end the test there.
struct CallDone {};

inline std::string current_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info == nullptr ? std::string() : std::string(info->test_suite_name()) + "." + info->name();
}

// Set once, from the environment, in a fresh run; taken out of the environment so programs the
// test starts do not see it.
inline std::optional<Assignment>& assignment() {
  static std::optional<Assignment> a = []() -> std::optional<Assignment> {
    const char* text = std::getenv(kAssignment);
    if (text == nullptr) return std::nullopt;
    std::istringstream in(text);
    Assignment got;
    std::size_t earlier = 0;
    in >> got.result_fd >> got.output_fd >> got.call >> earlier;
    got.earlier.resize(earlier);
    for (int& r : got.earlier) in >> r;
    in >> got.test;
    ::unsetenv(kAssignment);
    if (!in) return std::nullopt;
    return got;
  }();
  return a;
}

// The results of the running test's capped calls so far; cleared as each test starts.
struct CallLog : ::testing::EmptyTestEventListener {
  std::vector<int> results;
  void OnTestStart(const ::testing::TestInfo&) override { results.clear(); }
};

inline CallLog& call_log() {
  static CallLog* log = [] {
    auto* made = new CallLog;
    ::testing::UnitTest::GetInstance()->listeners().Append(made);  // gtest owns it from here
    return made;
  }();
  return *log;
}

// In the fresh run: the call's result, either the one it had in the run that started this one,
// or (for the assigned call) the body's under the cap, reported before the test is unwound.
inline int run_assigned(Assignment& a, bool above_mapped, std::size_t bytes, const std::function<int()>& body) {
  const std::size_t call = a.calls_seen++;
  if (call < a.earlier.size()) return a.earlier[call];
  if (call > a.earlier.size()) throw CallDone{};
  const auto print_to = [](int fd) {
    std::fflush(stdout);
    if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
  };
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  print_to(a.output_fd);
  int code = 100;
  rlimit old{};
  if (::getrlimit(RLIMIT_AS, &old) == 0) {
    // Only the soft limit: it is lifted again before the test unwinds.
    const rlim_t limit = static_cast<rlim_t>(above_mapped ? mapped_bytes() + bytes : bytes);
    const rlimit cap{limit, old.rlim_max};
    if (::setrlimit(RLIMIT_AS, &cap) == 0) {
      code = kExceptionEscaped;
      try {
        code = body();
      } catch (...) {
      }
      ::setrlimit(RLIMIT_AS, &old);
    }
  }
  ssize_t written = -1;
  do {
    written = ::write(a.result_fd, &code, sizeof code);
  } while (written < 0 && errno == EINTR);
  ::close(a.result_fd);
  // What the test does after this is not this run's to report.
  print_to(null);
  throw CallDone{};
}

// In the test process: runs the running test afresh, alone, up to this call, and returns what
// the call gave there.
inline int run_fresh() {
  auto& log = call_log();
  const std::string test = current_test();
  if (test.empty()) return kCallNotReached;
  // The fresh run writes the call's result into memory this process reads once it has ended.
  const int result = ::memfd_create("capped-call-result", MFD_CLOEXEC);
  if (result < 0) return kCallNotReached;
  const int output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  std::ostringstream assigned;
  assigned << result << ' ' << output << ' ' << log.results.size() << ' ' << log.results.size();
  for (const int r : log.results) assigned << ' ' << r;
  assigned << ' ' << test;

  std::vector<std::string> environment = environment_without({"GTEST_", "CORVANE_CAPPED_CALL="});
  environment.push_back(std::string(kAssignment) + "=" + assigned.str());
  ChildOptions options;
  options.environment = &environment;
  options.inherited = {result};
  if (output >= 0) options.inherited.push_back(output);
  std::fflush(nullptr);
  const ChildRun run = run_child({test_binary(), "--gtest_filter=" + test, "--gtest_brief=1",
                                  "--gtest_also_run_disabled_tests", "--gtest_catch_exceptions=1"},
                                 options);
  std::fwrite(run.err.data(), 1, run.err.size(), stderr);
  int code = 0;
  const bool reported = ::pread(result, &code, sizeof code, 0) == sizeof code;
  ::close(result);
  if (output >= 0) ::close(output);
  const bool timed_out = run.status.kind == ChildStatus::Kind::TimedOut;
  if (!timed_out && !reported && run.status.kind == ChildStatus::Kind::Signalled) {
    code = -run.status.value;
  } else if (timed_out || !reported) {
    code = timed_out ? kTimedOut : kCallNotReached;
    std::fprintf(stderr, "the fresh run of %s %s capped call %zu (%s); it printed:\n%s\n", test.c_str(),
                 reported ? "reached" : "did not reach", log.results.size(), run.status.to_string().c_str(),
                 run.out.c_str());
  }
  log.results.push_back(code);
  return code;
}

// Runs `body` capped at `bytes`, or at `bytes` beyond what the process maps, in a fresh run.
inline int run_capped(bool above_mapped, std::size_t bytes, const std::function<int()>& body) {
  if (auto& a = assignment(); a && a->test == current_test()) return run_assigned(*a, above_mapped, bytes, body);
  return run_fresh();
}

}  // namespace fresh_run

// Runs `body` in a fresh run of this test whose address space is capped at `limit` bytes.
// Returns body's result, kExceptionEscaped when an exception left `body`, minus the signal that
// ended the child, or kCallNotReached or kTimedOut when the fresh run failed.
inline int run_with_address_space_limit(std::size_t limit, const std::function<int()>& body) {
  return fresh_run::run_capped(false, limit, body);
}

// The same, with the cap at `headroom` bytes beyond what the fresh run maps when it gets there.
inline int run_with_memory_headroom(std::size_t headroom, const std::function<int()>& body) {
  return fresh_run::run_capped(true, headroom, body);
}

// The child's CPU time capped at `seconds`: work that is quadratic where it should be linear
// is ended by SIGXCPU (the result is -SIGXCPU) instead of running for minutes. The bound is
// CPU time, so a loaded machine does not trip it.
// A sanitized build runs several times slower, so its cap is wider. The wall-clock deadline
// leaves a loaded machine four times the CPU time, and ends a child that waits for ever.
inline int run_with_cpu_limit(unsigned seconds, const std::function<int()>& body) {
  const unsigned cap = kSanitized ? 8 * seconds : seconds;
  return run_with_resource_limit(RLIMIT_CPU, cap, std::max<std::chrono::milliseconds>(kChildDeadline, std::chrono::seconds(4 * cap)), body);
}

}  // namespace corvane::test_support
