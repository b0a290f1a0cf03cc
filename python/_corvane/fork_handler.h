#pragma once

// A forked child has only the thread that forked: what other threads were doing in the parent
// (a call inside an engine, a wait at the exit gate) is not there to finish.

#include <atomic>
#include <cstdint>

namespace corvane::python {

inline std::atomic<std::uint64_t> g_fork_generation{0};

// How many forks lie between the process that loaded the module and this one (0 there).
inline std::uint64_t fork_generation() noexcept { return g_fork_generation.load(); }

// An engine lock the calling thread holds: a word naming the holder's process (its
// fork_generation() + 1), listed innermost first. The forking thread goes on in the child, and
// so do its calls: the child's fork handler renames the locks it holds as the child's.
struct HeldLock {
  std::atomic<std::uint64_t>* holder = nullptr;
  HeldLock* outer = nullptr;
};
inline thread_local HeldLock* t_held_locks = nullptr;

// Installs the process's fork handler once: in the child it counts the fork and resets the
// exit gate. False when the system refuses it.
bool install_fork_handler() noexcept;

}  // namespace corvane::python
