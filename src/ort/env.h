#pragma once

#include <onnxruntime_c_api.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ort/error.h"

namespace corvane::ort {

namespace detail {

// A mutex that remembers a holder which left by an exception: the state it guarded may be half
// changed, so later lockers are told instead of going on silently.
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner), exceptions_(std::uncaught_exceptions()) {
      owner_->mutex_.lock();
    }
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
        exceptions_ = other.exceptions_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return owner_ != nullptr; }
    // True when an earlier holder left by an exception.
    bool poisoned() const { return owner_ != nullptr && owner_->poisoned(); }
    void unlock() noexcept {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    PoisonableMutex* owner_ = nullptr;
    int exceptions_ = 0;
  };

  // Always locks; the caller decides what a poisoned lock means for it.
  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace detail

// Held while the provider set-up queries and matches execution-provider devices, so that the
// devices a plugin library contributes are told apart from those of a concurrent registration.
using ProviderDiscoveryGuard = detail::PoisonableMutex::Guard;

// The discovery lock, or InvalidArgument when a holder left it poisoned.
Result<ProviderDiscoveryGuard> lock_provider_discovery();

// One holder of the process's ONNX Runtime environment. Several may be alive at once; the last
// one dropped also forgets every registered provider library.
class OrtEnvironment {
 public:
  // A new holder whose environment logs at warning level under `name`.
  static Result<OrtEnvironment> create(std::string_view name);

  OrtEnvironment(OrtEnvironment&& other) noexcept;
  OrtEnvironment& operator=(OrtEnvironment&& other) noexcept;
  OrtEnvironment(const OrtEnvironment&) = delete;
  OrtEnvironment& operator=(const OrtEnvironment&) = delete;
  ~OrtEnvironment();

  const std::string& name() const { return name_; }
  OrtEnv* handle() const { return env_; }

  // Registers a provider plugin library once per registration name and process. True when
  // this call registered it; false when the name is already registered from an equal path.
  Result<bool> register_execution_provider_library(std::string_view registration_name,
                                                   const std::filesystem::path& library) const;
  // The provider name recorded for a registration, if any.
  Result<std::optional<std::string>> registered_provider_name(
      std::string_view registration_name) const;
  // Records the provider name a registration's devices were matched to; set once.
  Result<void> record_provider_name(std::string_view registration_name,
                                    std::string_view provider_name) const;

  // Holders created and not yet dropped, process-wide.
  static std::uint64_t live_count();

 private:
  OrtEnvironment(std::string name, OrtEnv* env) : name_(std::move(name)), env_(env) {}
  void reset() noexcept;

  std::string name_;
  OrtEnv* env_ = nullptr;
};

// True when the two paths name the same location component by component: repeated
// separators, a trailing separator and "." components inside the path make no difference.
bool same_library_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace corvane::ort
