#include "exit_gate.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace corvane::python {

ExitGate& ExitGate::instance() {
  static ExitGate* const gate = new ExitGate();  // never deleted, see the header
  return *gate;
}

void ExitGate::leave() {
  --calls_on_this_thread_;
  inside_.fetch_sub(1);
}

void ExitGate::leave_closed_gate() {
  leave();
  if (std::this_thread::get_id() == closed_by_.load()) return;
  // Touches nothing from here on: the process ends around this thread.
  for (;;) ::pause();
}

void ExitGate::reset_in_child() noexcept {
  inside_.store(calls_on_this_thread_);
  // A child forked after the exit closed the gate goes on with the exit on its one thread.
  if (closing_.load()) closed_by_.store(std::this_thread::get_id());
}

void ExitGate::close_and_drain() {
  closed_by_.store(std::this_thread::get_id());
  closing_.store(true);
  // A request stops at its next step, milliseconds away; the bound only keeps the exit from
  // hanging on work that never polls.
  constexpr auto kDrainLimit = std::chrono::seconds(10);
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  while (inside_.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace corvane::python
