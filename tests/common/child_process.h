#pragma once

// Runs a program as a child of a test from an argument vector. No shell reads the arguments, so
// paths holding quotes, spaces or dollars reach the program as they stand, wherever the build
// folder or the temporary folder is.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>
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

struct ChildRun {
  int status = -1;  // exit code, minus the signal that ended it, or -1 when it could not start
  std::string out;  // standard output, with standard error when `merge_error` was set
  std::string err;
};

struct ChildOptions {
  std::string working_dir;               // empty: this process's
  std::string input;                     // its standard input
  bool merge_error = false;              // standard error into `out`
  const std::vector<std::string>* environment = nullptr;  // null: this process's
};

// Runs argv[0] (searched on PATH when it holds no slash) with `argv`, and waits for it.
inline ChildRun run_child(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
  ChildRun run;
  if (argv.empty()) return run;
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
    close_all();
    return run;
  }

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, options.merge_error ? out[1] : err[1], STDERR_FILENO);
  if (!options.working_dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  std::vector<std::string> arg_text = argv;
  std::vector<char*> args;
  for (auto& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text = options.environment != nullptr ? *options.environment : environment_without({});
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  ::posix_spawn_file_actions_destroy(&actions);
  for (int* fd : {&out[1], &err[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (spawned != 0) {
    close_all();
    return run;
  }

  // Both outputs are read as they come, so a child that fills one pipe never waits on us.
  pollfd polled[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  char buffer[1 << 16];
  while (polled[0].fd >= 0 || polled[1].fd >= 0) {
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        polled[i].fd = -1;  // closed by close_all below
        continue;
      }
      into[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  close_all();
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid) run.status = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  return run;
}

}  // namespace corvane::test_support
