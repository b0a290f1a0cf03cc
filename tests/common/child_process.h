#pragma once

// Runs a program as a child of a test from an argument vector. No shell reads the arguments, so
// paths holding quotes, spaces or dollars reach the program as they stand, wherever the build
// folder or the temporary folder is.
//
// A child runs in a process group of its own and is waited for up to a deadline. Past it the
// whole group is killed and reaped, so a hung child fails its test with what it printed instead
// of holding the test until ctest's timeout and then outliving it. Once the child has ended,
// what is left of its group is killed too: a grandchild holding the output pipes can neither
// keep the wait going nor run on after the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace corvane::test_support {

// This process's environment without the variables whose names start with one of `prefixes`
// (give "NAME=" for one variable, "GTEST_" for a family).
inline std::vector<std::string> environment_without(std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> kept;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool dropped = false;
    for (const std::string_view prefix : prefixes) dropped = dropped || entry.starts_with(prefix);
    if (!dropped) kept.emplace_back(entry);
  }
  return kept;
}

// Well past the slowest child the tests start (a sanitized build on two loaded cores), well
// short of ctest's own timeout.
inline constexpr std::chrono::milliseconds kChildDeadline = std::chrono::minutes(5);

// How a child ended.
struct ChildStatus {
  enum class Kind { Exited, Signalled, NotStarted, TimedOut };
  Kind kind = Kind::NotStarted;
  // The exit code, the signal, the errno of what failed to start (or wait for) it, or the
  // deadline in milliseconds.
  int value = 0;

  static ChildStatus exited(int code) { return {Kind::Exited, code}; }
  bool operator==(const ChildStatus&) const = default;

  std::string to_string() const {
    switch (kind) {
      case Kind::Exited:
        return "exit code " + std::to_string(value);
      case Kind::Signalled:
        return "ended by signal " + std::to_string(value) + " (" + ::strsignal(value) + ")";
      case Kind::NotStarted:
        return std::string("could not be run: ") + std::strerror(value);
      case Kind::TimedOut:
        return "still running after " + std::to_string(value) + " ms, killed with its process group";
    }
    return "unknown";
  }
  friend std::ostream& operator<<(std::ostream& out, const ChildStatus& status) { return out << status.to_string(); }
};

// An output of a child to read as it comes.
struct ChildOutput {
  int fd;
  std::string* into;
};

// Waits for `pid`, the leader of its own process group, reading `outputs` as they come, until it
// ends or `deadline` passes. Then its group is killed and the child reaped, and what the
// outputs hold by then is read. The outputs stay open.
inline ChildStatus wait_for_group(pid_t pid, std::span<const ChildOutput> outputs, std::chrono::milliseconds deadline) {
  // Tells when the child ends without reaping it: until it is reaped its id cannot name another
  // process or group, so the group can be killed after.
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto ended = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  std::vector<pollfd> polled;
  for (const ChildOutput& o : outputs) polled.push_back({o.fd, POLLIN, 0});
  polled.push_back({watch, POLLIN, 0});  // a negative descriptor is passed over
  const auto read_once = [&](std::size_t i) {
    char buffer[1 << 16];
    const ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
    if (n > 0) outputs[i].into->append(buffer, static_cast<std::size_t>(n));
    if (n > 0 || (n < 0 && errno == EINTR)) return true;
    if (n == 0 || errno != EAGAIN) polled[i].fd = -1;
    return false;
  };

  const auto end_at = std::chrono::steady_clock::now() + deadline;
  bool timed_out = false;
  while (!ended()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_at - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // Without a descriptor to watch the child by, its end is looked for every 50 ms.
    const auto nap = watch >= 0 ? left : std::min(left, std::chrono::milliseconds(50));
    if (::poll(polled.data(), polled.size(), static_cast<int>(std::min<long long>(nap.count(), INT_MAX))) < 0) continue;
    for (std::size_t i = 0; i < outputs.size(); ++i)
      if (polled[i].fd >= 0 && polled[i].revents != 0) read_once(i);
  }
  ::killpg(pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left its group
  if (watch >= 0) ::close(watch);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  const int wait_error = errno;
  // What was written before the group ended is in the pipes; a killed writer may not have
  // closed its end yet, so the reading stops where the pipe is empty.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (polled[i].fd < 0) continue;
    ::fcntl(polled[i].fd, F_SETFL, ::fcntl(polled[i].fd, F_GETFL) | O_NONBLOCK);
    while (read_once(i)) {
    }
  }
  if (timed_out) return {ChildStatus::Kind::TimedOut, static_cast<int>(deadline.count())};
  if (waited != pid) return {ChildStatus::Kind::NotStarted, wait_error};
  if (WIFSIGNALED(status)) return {ChildStatus::Kind::Signalled, WTERMSIG(status)};
  return ChildStatus::exited(WEXITSTATUS(status));
}

struct ChildRun {
  ChildStatus status;
  std::string out;  // standard output, with standard error when `merge_error` was set
  std::string err;

  // Both outputs, for a failure message.
  std::string printed() const { return err.empty() ? out : out + "\n[standard error]\n" + err; }
};

struct ChildOptions {
  std::string working_dir;               // empty: this process's
  std::string input;                     // its standard input
  bool merge_error = false;              // standard error into `out`
  const std::vector<std::string>* environment = nullptr;  // null: this process's
  std::vector<int> inherited;            // descriptors it keeps, under the same numbers
  std::chrono::milliseconds deadline = kChildDeadline;
};

// Runs argv[0] (searched on PATH when it holds no slash) with `argv`, and waits for it.
inline ChildRun run_child(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
  ChildRun run;
  if (argv.empty()) {
    run.status.value = EINVAL;
    return run;
  }
  // The input sits in memory the child reads as a file: no pipe to write while it may have
  // stopped reading.
  const int input = ::memfd_create("child-input", MFD_CLOEXEC);
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  const auto close_all = [&] {
    for (const int fd : {input, out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  };
  std::size_t written = 0;
  while (input >= 0 && written < options.input.size()) {
    const ssize_t n = ::write(input, options.input.data() + written, options.input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (input < 0 || written != options.input.size() || ::lseek(input, 0, SEEK_SET) != 0 ||
      ::pipe2(out, O_CLOEXEC) != 0 || (!options.merge_error && ::pipe2(err, O_CLOEXEC) != 0)) {
    run.status.value = errno;
    close_all();
    return run;
  }

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, options.merge_error ? out[1] : err[1], STDERR_FILENO);
  // A descriptor duplicated onto itself loses its close-on-exec flag.
  for (const int fd : options.inherited) ::posix_spawn_file_actions_adddup2(&actions, fd, fd);
  if (!options.working_dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> arg_text = argv;
  std::vector<char*> args;
  for (auto& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text = options.environment != nullptr ? *options.environment : environment_without({});
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  for (int* fd : {&out[1], &err[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (spawned != 0) {
    run.status.value = spawned;
    close_all();
    return run;
  }

  // Both outputs are read as they come, so a child that fills one pipe never waits on us.
  std::vector<ChildOutput> outputs = {{out[0], &run.out}};
  if (!options.merge_error) outputs.push_back({err[0], &run.err});
  run.status = wait_for_group(pid, outputs, options.deadline);
  close_all();
  return run;
}

}  // namespace corvane::test_support
