#pragma once

// Engine work that runs without the interpreter lock is kept off the process's exit. When the
// interpreter exits, daemon threads may still be inside a call; once the interpreter is done,
// the process runs the static destructors of ONNX Runtime and of the engine, and a thread still
// inside either would use them freed. So the module's exit hook (run by the interpreter's atexit
// machinery, while threads still run) closes this gate: requests stop at their next step, work in
// progress is waited for, and no call enters the engine afterwards.

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

namespace corvane::python {

class ExitGate {
 public:
  // The process's one gate; never destroyed, so a thread that meets it late never finds it freed.
  static ExitGate& instance();

  // Set once the interpreter exits; requests poll it to end before their next step.
  const std::atomic<bool>& closing() const { return closing_; }

  // Runs `work()` unless the gate is closed. Call without the interpreter lock. A call that
  // finds the gate closed gets nothing at once, on any thread: nothing of it ran, and its thread
  // may go back to Python (a thread an exit handler started, say, which the handler then joins).
  // A thread whose work the closing gate met parks for good instead (a daemon thread the
  // interpreter has let go of: it would only find the interpreter gone), except the thread that
  // closed it.
  template <typename Work>
  auto pass(Work&& work) -> std::optional<decltype(std::forward<Work>(work)())> {
    inside_.fetch_add(1);
    ++calls_on_this_thread_;
    // Leaves on every way out, a forced unwind included.
    struct Leave {
      ExitGate& gate;
      bool left = false;
      ~Leave() {
        if (!left) gate.leave();
      }
    } leave{*this};
    std::optional<decltype(std::forward<Work>(work)())> result;
    if (closing_.load()) return result;
    result.emplace(std::forward<Work>(work)());
    if (closing_.load()) {
      leave.left = true;
      leave_closed_gate();
    }
    return result;
  }

  // Closes the gate and waits for the work inside to leave, up to a bound (work that polls
  // nothing, like a very long tokenization, is not waited for without end). Call without the
  // interpreter lock.
  void close_and_drain();

  // In the child of a fork, which has only the forking thread: the calls other threads were
  // inside are not there to wait for. Touches atomics only, as a fork handler must.
  void reset_in_child() noexcept;

  // The calls inside now, which a closing gate waits for.
  std::uint32_t calls_inside() const { return inside_.load(); }

 private:
  ExitGate() = default;
  void leave();
  // Leaves; parks the thread unless it is the one that closed the gate.
  void leave_closed_gate();

  std::atomic<bool> closing_{false};
  std::atomic<std::thread::id> closed_by_{};
  std::atomic<std::uint32_t> inside_{0};
  // The calls this thread is inside (a stream callback may call again, or fork): a forked child
  // keeps the forking thread's own, which it finishes there.
  static inline thread_local std::uint32_t calls_on_this_thread_ = 0;
};

}  // namespace corvane::python
