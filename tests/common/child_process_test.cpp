// Children of tests: how each ended is told apart, and one that outlives its deadline is ended
// with everything it started, its output so far reported.

#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test_support {
namespace {

using namespace std::chrono_literals;

// The processes of group `group` still running (a killed one that no parent has reaped yet is
// not), looked for until there are none or ten seconds have passed: a killed process takes a
// moment to end.
std::string running_in_group(pid_t group) {
  std::string running;
  for (int tries = 0; tries < 1000; ++tries) {
    running.clear();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      char state = 0;
      pid_t parent = 0, pgrp = 0;
      fields >> state >> parent >> pgrp;
      if (pgrp == group && state != 'Z' && state != 'X') running += stat + "\n";
    }
    if (running.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  return running;
}

// The number a shell script printed on its first line: its own id, which is its group's.
pid_t first_line_pid(const std::string& out) { return static_cast<pid_t>(std::stol(out.substr(0, out.find('\n')))); }

TEST(ChildProcess, AChildPastItsDeadlineIsKilledWithItsGroupAndWhatItPrintedIsKept) {
  struct Case {
    const char* what;
    const char* script;  // prints its id first
    std::chrono::milliseconds deadline;
    ChildStatus status;
    std::string printed;  // after the id
  };
  // Long enough for any shell to start; a wait held by the grandchild would run into it.
  constexpr auto kLong = 60s;
  const Case cases[] = {
      {"a sleeper", "echo $$; echo started; sleep 600", 1s, {ChildStatus::Kind::TimedOut, 1000}, "started\n"},
      {"a sleeper with a grandchild on its output", "echo $$; sleep 600 & echo started; wait", 1s,
       {ChildStatus::Kind::TimedOut, 1000}, "started\n"},
      // The child ends at once; its grandchild must not hold the wait until the deadline.
      {"a grandchild left on standard output", "echo $$; sleep 600 2>/dev/null & echo started", kLong,
       ChildStatus::exited(0), "started\n"},
      {"a grandchild left on standard error", "echo $$; sleep 600 >/dev/null & exit 4", kLong,
       ChildStatus::exited(4), ""},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.deadline = c.deadline;
    const ChildRun run = run_child({"sh", "-c", c.script}, options);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.printed();
    ASSERT_NE(run.out.find('\n'), std::string::npos) << c.what << "\n" << run.printed();
    EXPECT_EQ(run.out.substr(run.out.find('\n') + 1), c.printed) << c.what;
    const pid_t child = first_line_pid(run.out);
    errno = 0;
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << c.what << ": the child is not reaped";
    EXPECT_EQ(errno, ECHILD) << c.what;
    EXPECT_EQ(running_in_group(child), "") << c.what << ": its group still runs";
  }
}

TEST(ChildProcess, HowAChildEndedIsToldApart) {
  struct Case {
    std::vector<std::string> argv;
    ChildStatus status;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, ChildStatus::exited(0)},
      {{"sh", "-c", "exit 3"}, ChildStatus::exited(3)},
      {{"sh", "-c", "exit 255"}, ChildStatus::exited(255)},
      {{"sh", "-c", "kill -HUP $$"}, {ChildStatus::Kind::Signalled, SIGHUP}},
      {{"sh", "-c", "kill -KILL $$"}, {ChildStatus::Kind::Signalled, SIGKILL}},
      {{"/nonexistent/program"}, {ChildStatus::Kind::NotStarted, ENOENT}},
      {{"corvane-no-such-program-on-path"}, {ChildStatus::Kind::NotStarted, ENOENT}},
      {{}, {ChildStatus::Kind::NotStarted, EINVAL}},
  };
  for (const auto& c : cases) {
    const ChildRun run = run_child(c.argv);
    EXPECT_EQ(run.status, c.status) << (c.argv.empty() ? "no argument" : c.argv.back()) << "\n" << run.printed();
  }
}

}  // namespace
}  // namespace corvane::test_support
