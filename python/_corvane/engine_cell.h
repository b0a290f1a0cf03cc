#pragma once

// The native payload of a Python `Engine`: one engine behind a lock that is only ever tried,
// so a second call (from another thread, or from a streaming callback of the running call)
// is refused at once instead of waiting or deadlocking.

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/engine.h"
#include "forced_unwind.h"

namespace corvane::python {

struct EngineBusy {};
struct EnginePoisoned {};
// A C++ exception escaped engine work: a bug, not an engine error value.
struct EngineFault {
  std::string message;
};
// The interpreter is exiting: the call was not run, or the exit stopped it (exit_gate.h).
struct InterpreterExiting {};
using EngineRefusal = std::variant<EngineBusy, EnginePoisoned, EngineFault, InterpreterExiting>;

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
    // (a callback calling back into its engine), which std::mutex leaves undefined.
    if (locked_.exchange(true, std::memory_order_acquire)) return std::unexpected(EngineBusy{});
    struct Unlock {
      std::atomic<bool>& flag;
      ~Unlock() { flag.store(false, std::memory_order_release); }
    } unlock{locked_};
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
  std::atomic<bool> locked_{false};
  // Read and written only while `locked_` is held.
  bool poisoned_ = false;
  std::unique_ptr<engine::Engine> engine_;
};

}  // namespace corvane::python
