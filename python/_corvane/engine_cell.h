#pragma once

// The native payload of a Python `Engine`: one engine behind a lock that is only ever tried,
// so a second call (from another thread, or from a streaming callback of the running call)
// is refused at once instead of waiting or deadlocking.

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/engine.h"
#include "forced_unwind.h"
#include "fork_handler.h"

namespace corvane::python {

struct EngineBusy {};
struct EnginePoisoned {};
// A C++ exception escaped engine work: a bug, not an engine error value.
struct EngineFault {
  std::string message;
};
// The interpreter is exiting: the call was not run, or the exit stopped it (exit_gate.h).
struct InterpreterExiting {};
// The process was forked while a call was inside the engine: that call's thread is not in this
// process, and the engine stays as the call left it, half-way.
struct EngineForkedInUse {};
using EngineRefusal = std::variant<EngineBusy, EnginePoisoned, EngineFault, InterpreterExiting, EngineForkedInUse>;

class EngineCell {
 public:
  explicit EngineCell(std::unique_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

  EngineCell(const EngineCell&) = delete;
  EngineCell& operator=(const EngineCell&) = delete;

  // Runs `work(engine)` if the lock is free and the engine is not poisoned. An exception out of
  // `work` poisons the engine for good and comes back as EngineFault. Safe to call without the
  // interpreter lock. Not noexcept: the forced unwind of a thread at interpreter exit passes
  // through (forced_unwind.h).
  template <typename Work>
  auto run(Work&& work) -> std::expected<std::invoke_result_t<Work, engine::Engine&>, EngineRefusal> {
    // A plain flag rather than std::mutex: the thread that holds the lock may try it again
    // (a callback calling back into its engine), which std::mutex leaves undefined. It names
    // the process whose thread holds it, counted in forks: a holder of a parent process never
    // comes back to free it. The forking thread's own locks are renamed as the child's at the
    // fork (fork_handler.h), since that thread goes on there.
    const std::uint64_t mine = fork_generation() + 1;
    std::uint64_t holder = 0;
    if (!holder_.compare_exchange_strong(holder, mine, std::memory_order_acquire)) {
      if (holder != mine) return std::unexpected(EngineForkedInUse{});
      return std::unexpected(EngineBusy{});
    }
    struct Unlock {
      std::atomic<std::uint64_t>& holder;
      HeldLock held{&holder, t_held_locks};
      explicit Unlock(std::atomic<std::uint64_t>& h) : holder(h) { t_held_locks = &held; }
      ~Unlock() {
        t_held_locks = held.outer;
        holder.store(0, std::memory_order_release);
      }
    } unlock{holder_};
    if (poisoned_) return std::unexpected(EnginePoisoned{});
    using Result = std::expected<std::invoke_result_t<Work, engine::Engine&>, EngineRefusal>;
    return catch_all_but_forced_unwind([&]() -> Result { return std::forward<Work>(work)(*engine_); },
                                       [&]() -> Result {
                                         poisoned_ = true;
                                         try {
                                           throw;
                                         } catch (const std::exception& e) {
                                           return std::unexpected(EngineFault{e.what()});
                                         } catch (...) {
                                           return std::unexpected(EngineFault{"unknown exception"});
                                         }
                                       });
  }

 private:
  // 0 when free, else the holder's fork_generation() + 1.
  std::atomic<std::uint64_t> holder_{0};
  // Read and written only while `holder_` is held.
  bool poisoned_ = false;
  std::unique_ptr<engine::Engine> engine_;
};

}  // namespace corvane::python
