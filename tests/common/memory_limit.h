#pragma once

// Runs a piece of a test in a child process whose address space is capped, so a reader that
// allocates past its bound is seen failing (or being killed) without risking the test process.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>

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

// Runs `body` in a forked child with `resource` capped at `limit`. Returns the child's exit code
// (body's result), kExceptionEscaped when an exception left `body`, or minus the signal that
// ended the child.
inline int run_with_resource_limit(int resource, rlim_t limit, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit cap{limit, limit};
    if (::setrlimit(static_cast<__rlimit_resource>(resource), &cap) != 0) ::_exit(100);
    int code = kExceptionEscaped;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 101;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The child's address space capped at `limit` bytes.
inline int run_with_address_space_limit(std::size_t limit, const std::function<int()>& body) {
  return run_with_resource_limit(RLIMIT_AS, limit, body);
}

// The child's CPU time capped at `seconds`: work that is quadratic where it should be linear
// is ended by SIGXCPU (the result is -SIGXCPU) instead of running for minutes. The bound is
// CPU time, so a loaded machine does not trip it.
// A sanitized build runs several times slower, so its cap is wider.
inline int run_with_cpu_limit(unsigned seconds, const std::function<int()>& body) {
  return run_with_resource_limit(RLIMIT_CPU, kSanitized ? 8 * seconds : seconds, body);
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

// The same, with the cap at `headroom` bytes beyond what this process maps now.
inline int run_with_memory_headroom(std::size_t headroom, const std::function<int()>& body) {
  return run_with_address_space_limit(mapped_bytes() + headroom, body);
}

}  // namespace corvane::test_support
