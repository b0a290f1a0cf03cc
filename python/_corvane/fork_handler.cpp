#include "fork_handler.h"

#include <pthread.h>

#include "exit_gate.h"

namespace corvane::python {
namespace {

// Runs in the child inside fork(): atomics only.
void in_child() {
  const std::uint64_t generation = g_fork_generation.fetch_add(1) + 1;
  for (HeldLock* lock = t_held_locks; lock != nullptr; lock = lock->outer) lock->holder->store(generation + 1);
  ExitGate::instance().reset_in_child();
}

}  // namespace

bool install_fork_handler() noexcept {
  // Made now: the handler only reads it.
  ExitGate::instance();
  static const bool installed = ::pthread_atfork(nullptr, nullptr, in_child) == 0;
  return installed;
}

}  // namespace corvane::python
