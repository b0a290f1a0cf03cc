#pragma once

// A forked child has only the thread that forked: what other threads were doing in the parent
// (a call inside an engine, a wait at the exit gate) is not there to finish.

#include <atomic>
#include <cstdint>

namespace corvane::python {

inline std::atomic<std::uint64_t> g_fork_generation{0};

// How many forks lie between the process that loaded the module and this one (0 there).
inline std::uint64_t fork_generation() noexcept { return g_fork_generation.load(); }

// Installs the process's fork handler once: in the child it counts the fork and resets the
// exit gate. False when the system refuses it.
bool install_fork_handler() noexcept;

}  // namespace corvane::python
