#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

// A mutex that remembers a holder that left by an exception: the state it guards may be half
// changed, so every later lock reports the poisoning instead of handing out that state.
namespace corvane::kv {

class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    int exceptions_;
  };

  // Waits for the lock; none when it is poisoned.
  std::optional<Guard> lock() {
    mutex_.lock();
    return checked();
  }
  // None when another holder has it or it is poisoned; never waits.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return checked();
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  std::optional<Guard> checked() {
    if (poisoned_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  mutable std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace corvane::kv
