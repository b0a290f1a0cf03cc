/*
 * Keeps the process-wide bookkeeping for ONNX Runtime environments and provider plugin libraries.
 * A single ProcessState that is never destroyed holds a live-holder count under the lifecycle lock
 * and a name-to-library registry under the registration lock. create raises the count only after
 * CreateEnv succeeds; reset releases the environment, lowers the count and clears the registry
 * when the count reaches zero. A registration is serialized by registration_call: it checks the
 * registry, calls ONNX Runtime, then inserts the entry. record_provider_name and
 * registered_provider_name later attach and read the provider name matched to that entry.
 */
#include "ort/env.h"

#include <limits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/utf8.h"
#include "ort/api.h"

namespace corvane::ort {
namespace {

// provider_name stays empty from registration until record_provider_name sets it.
struct RegisteredProviderLibrary {
  std::filesystem::path library_path;
  std::optional<std::string> provider_name;
};

// Process-wide state of the environment and the provider-library registry. Lock order:
// discovery, registration call, registration; lifecycle before registration.
struct ProcessState {
  detail::PoisonableMutex lifecycle;
  // Counts the OrtEnvironment holders whose environment is not yet released. It only ever changes
  // while `lifecycle` is held.
  std::uint64_t live_count = 0;  // guarded by `lifecycle`

  // Held across a whole registration, including the ONNX Runtime call, while `registration` is
  // held only for the brief check and insert. This stops two registrations of one name from both
  // passing the check and both calling ONNX Runtime.
  detail::PoisonableMutex registration_call;
  detail::PoisonableMutex registration;
  std::unordered_map<std::string, RegisteredProviderLibrary> registry;  // guarded by `registration`

  detail::PoisonableMutex discovery;
};

ProcessState& state() {
  // The state is leaked on purpose, so a holder dropped during static destruction at exit still
  // finds live mutexes.
  static auto* s = new ProcessState();  // never destroyed: holders may drop during exit
  return *s;
}

constexpr const char* kRegistrationPoisoned = "execution provider registration lock was poisoned";


// The components of a path as compared: root marker, a leading ".", then the named parts.
std::vector<std::string_view> components(const std::string& native) {
  // Paths are compared as text with no filesystem access. For example, "./a//b/./c/" gives [".",
  // "a", "b", "c"], so it differs from "a/b/c". ".." components are kept, so "a/../b" and "b"
  // compare unequal.
  std::vector<std::string_view> out;
  std::string_view rest(native);
  // The "/" marker separates an absolute "/a" from a relative "a", which would otherwise give the
  // same parts.
  if (!rest.empty() && rest.front() == '/') out.emplace_back("/");
  bool first = true;
  while (!rest.empty()) {
    auto cut = rest.find('/');
    auto part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty()) continue;
    // Only a "." that is the very first component and follows no root marker is kept. For "/./a",
    // out already holds "/", so the "." is dropped and the result is ["/", "a"].
    const bool leading = first && out.empty();
    first = false;
    if (part == "." && !leading) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

bool same_library_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

Result<ProviderDiscoveryGuard> lock_provider_discovery() {
  auto guard = state().discovery.lock();
  // A poisoned guard still holds the mutex; returning the error destroys the guard and releases
  // it.
  if (guard.poisoned()) {
    return std::unexpected(OrtError::invalid_argument("execution provider discovery lock was poisoned"));
  }
  return guard;
}

Result<OrtEnvironment> OrtEnvironment::create(std::string_view name) {
  auto& s = state();
  auto lock = s.lifecycle.lock();
  if (lock.poisoned()) {
    return std::unexpected(OrtError::invalid_argument("ORT environment lifecycle lock was poisoned"));
  }
  // The limit is checked before CreateEnv, so the count can never wrap and an environment is never
  // created without being counted.
  if (s.live_count == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(OrtError::invalid_argument("ORT environment reference count overflowed"));
  }
  auto c_name = c_string(name, "environment name contains NUL");
  if (!c_name) return std::unexpected(c_name.error());
  // What can throw is made before the environment exists (a logger's own calls catch their
  // failures), so that nothing stands between the environment and its owner.
  std::string owned_name(name);
  const auto log = common::logger("corvane_ort::env");
  // The environment logs at warning level under the given name; a failure here leaves live_count
  // unchanged.
  auto env = call_out<OrtEnv>(&OrtApi::CreateEnv, "CreateEnv", ORT_LOGGING_LEVEL_WARNING, c_name->c_str());
  if (!env) return std::unexpected(env.error());
  // The increment happens under the same lifecycle lock as the check above, so concurrent creates
  // cannot both pass the limit.
  s.live_count += 1;
  log->info("Creating ORT environment: {}", name);
  return OrtEnvironment(std::move(owned_name), *env);
}

OrtEnvironment::OrtEnvironment(OrtEnvironment&& other) noexcept
    : name_(std::move(other.name_)), env_(std::exchange(other.env_, nullptr)) {}

OrtEnvironment& OrtEnvironment::operator=(OrtEnvironment&& other) noexcept {
  if (this != &other) {
    // This holder's own environment is released and uncounted before it takes over the other's.
    reset();
    name_ = std::move(other.name_);
    env_ = std::exchange(other.env_, nullptr);
  }
  return *this;
}

OrtEnvironment::~OrtEnvironment() { reset(); }

void OrtEnvironment::reset() noexcept {
  if (env_ == nullptr) return;
  // The handle is cleared before anything else, so a second reset, or a destructor after a move,
  // returns at the null check.
  OrtEnv* env = std::exchange(env_, nullptr);
  auto& s = state();
  auto lock = s.lifecycle.lock();  // a poisoned lock is used as it is
  auto table = api();
  if (!table || (*table)->ReleaseEnv == nullptr) return;  // unreachable: the count stays
  (*table)->ReleaseEnv(env);
  // The check keeps the count from dropping below zero.
  if (s.live_count > 0) {
    s.live_count -= 1;
    if (s.live_count == 0) {
      // The registration lock is taken inside the lifecycle lock, in the order the state's comment
      // gives.
      auto reg = s.registration.lock();
      // Once the last holder is gone every registry entry is forgotten, so a later registration
      // under the same name calls ONNX Runtime again.
      s.registry.clear();
    }
  }
}

// The count is read even from a poisoned lock.
std::uint64_t OrtEnvironment::live_count() {
  auto& s = state();
  auto lock = s.lifecycle.lock();
  return s.live_count;
}

Result<bool> OrtEnvironment::register_execution_provider_library(
    std::string_view registration_name, const std::filesystem::path& library) const {
  auto& s = state();
  auto call_lock = s.registration_call.lock();
  if (call_lock.poisoned()) {
    return std::unexpected(
        OrtError::invalid_argument("execution provider registration call lock was poisoned"));
  }
  {
    auto reg = s.registration.lock();
    if (reg.poisoned()) return std::unexpected(OrtError::invalid_argument(kRegistrationPoisoned));
    // The same name from an equal path returns false without calling ONNX Runtime; the same name
    // from a different path is an error.
    if (auto it = s.registry.find(std::string(registration_name)); it != s.registry.end()) {
      if (same_library_path(it->second.library_path, library)) return false;
      return std::unexpected(OrtError::invalid_argument(
          fmt::format("execution provider {} is already registered from {}", registration_name,
                      common::display_path(it->second.library_path))));
    }
  }
  auto c_name = c_string(registration_name, "execution provider registration name contains NUL");
  if (!c_name) return std::unexpected(c_name.error());
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto fn = slot(**table, &OrtApi::RegisterExecutionProviderLibrary, "RegisterExecutionProviderLibrary");
  if (!fn) return std::unexpected(fn.error());
  auto c_path = c_string(library.native(), "execution provider library path contains NUL");
  if (!c_path) return std::unexpected(c_path.error());
  // On failure nothing is recorded, so a later call with the same name tries ONNX Runtime again.
  if (auto r = from_status((*fn)(env_, c_name->c_str(), c_path->c_str())); !r) {
    return std::unexpected(r.error());
  }
  auto reg = s.registration.lock();
  // The library stays registered with ONNX Runtime, but a poisoned registry is not trusted.
  if (reg.poisoned()) return std::unexpected(OrtError::invalid_argument(kRegistrationPoisoned));
  // A new entry starts with no provider name; record_provider_name fills it in later.
  s.registry.insert_or_assign(std::string(registration_name), RegisteredProviderLibrary{library, std::nullopt});
  return true;
}

Result<std::optional<std::string>> OrtEnvironment::registered_provider_name(
    std::string_view registration_name) const {
  auto& s = state();
  auto reg = s.registration.lock();
  if (reg.poisoned()) return std::unexpected(OrtError::invalid_argument(kRegistrationPoisoned));
  auto it = s.registry.find(std::string(registration_name));
  // An unknown name and a registered name with no recorded provider both return an empty optional.
  if (it == s.registry.end()) return std::optional<std::string>();
  return it->second.provider_name;
}

Result<void> OrtEnvironment::record_provider_name(std::string_view registration_name,
                                                  std::string_view provider_name) const {
  auto& s = state();
  auto reg = s.registration.lock();
  if (reg.poisoned()) return std::unexpected(OrtError::invalid_argument(kRegistrationPoisoned));
  auto it = s.registry.find(std::string(registration_name));
  if (it == s.registry.end()) {
    return std::unexpected(OrtError::invalid_argument(
        fmt::format("execution provider {} was not registered", registration_name)));
  }
  auto& stored = it->second.provider_name;
  // The first recorded name sticks: recording the same name again succeeds, and a different name
  // is an error.
  if (!stored) {
    stored = std::string(provider_name);
    return {};
  }
  if (*stored == provider_name) return {};
  return std::unexpected(OrtError::invalid_argument(
      fmt::format("execution provider {} was already resolved as {}, not {}", registration_name,
                  *stored, provider_name)));
}

}  // namespace corvane::ort
