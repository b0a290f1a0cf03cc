/*
 * Wraps the few CUDA runtime calls used on ONNX Runtime's memory so that each returns an OrtError
 * instead of a raw code, finding the runtime library with dlopen. runtime() is the one gate every
 * wrapper passes through. A live ScopedCudaRuntime override wins; otherwise the process-wide load
 * from process_runtime() is used, and its outcome (functions or failure text) is kept for good.
 * copy() serves both memcpy directions. set_device returns a CudaDeviceGuard whose destructor
 * calls runtime() again to put the previous device back.
 */
#include "ort/cuda_runtime.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <fmt/format.h>

#include "common/checked.h"

namespace corvane::ort::cuda_runtime {
namespace {

// Tried in this order, and the first library that opens and exports all five symbols wins, so the
// unversioned Linux name is the last resort.
constexpr std::array<const char*, 6> kCandidates = {
    "cudart64_12.dll", "cudart64_120.dll", "cudart", "libcudart.so.12", "libcudart.so.13", "libcudart.so",
};

// cudaMemcpyKind values.
constexpr int kHostToDevice = 1;
// The wrappers here pass only these two cudaMemcpyKind values.
constexpr int kDeviceToDevice = 3;

// Installed by ScopedCudaRuntime; a null `functions` makes every wrapper fail with `failure`.
struct Override {
  const CudaRuntimeFunctions* functions;
  std::string failure;
};
// The acquire load in runtime() pairs with the release store in ScopedCudaRuntime, so a reader
// that sees the pointer also sees its fields.
std::atomic<const Override*> g_override{nullptr};

const detail::LoadResult& process_runtime() {
  // Loaded once, never retried; concurrent first callers wait for the one load.
  static const detail::LoadResult result = detail::load_with(detail::Loader{
      .open = [](const char* name) -> void* { return ::dlopen(name, RTLD_LAZY); },
      .last_error = []() -> const char* { return ::dlerror(); },
      .symbol = [](void* library, const char* name) -> void* { return ::dlsym(library, name); },
      .close = [](void* library) { ::dlclose(library); },
  });
  return result;
}

Result<const CudaRuntimeFunctions*> runtime() {
  // The override is checked on every call, before the cached load, so a test guard takes effect
  // even after the real library has loaded.
  if (const Override* o = g_override.load(std::memory_order_acquire)) {
    if (o->functions == nullptr) return std::unexpected(OrtError::invalid_argument(o->failure));
    return o->functions;
  }
  const detail::LoadResult& loaded = process_runtime();
  // A failed load gives the same text on every call; nothing retries it.
  if (!loaded.ok) return std::unexpected(OrtError::invalid_argument(loaded.failure));
  return &loaded.functions;
}

Result<void> copy(void* destination, const void* source, std::uint64_t bytes, int kind,
                  const char* direction) {
  // Zero bytes succeeds before the runtime is touched, so an empty copy works even when cudart
  // cannot be loaded.
  if (bytes == 0) return {};
  auto rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  // Fails when the 64-bit count does not fit size_t, and reports that instead of truncating the
  // count.
  const auto size = common::checked_cast<std::size_t>(bytes);
  if (!size) {
    return std::unexpected(OrtError::invalid_argument(fmt::format("cudaMemcpy ({}) byte count overflows usize", direction)));
  }
  // Any nonzero cudaError_t counts as failure; only the numeric code is reported.
  const int code = (*rt)->memcpy(destination, source, *size, kind);
  if (code != 0) {
    return std::unexpected(OrtError::invalid_argument(
        fmt::format("cudaMemcpy ({}) failed with CUDA error code {}", direction, code)));
  }
  return {};
}

}  // namespace

namespace detail {

LoadResult load_with(const Loader& loader) {
  // Each failed candidate overwrites this, so the final message carries only the last name's
  // reason.
  std::string last = "no candidate library names were tried";
  for (const char* name : kCandidates) {
    void* library = loader.open(name);
    if (library == nullptr) {
      const char* why = loader.last_error();
      // dlerror may return null, and the placeholder keeps the message readable.
      last = fmt::format("{}: {}", name, why == nullptr ? "unknown dynamic loader error" : why);
      continue;
    }
    void* memcpy_fn = loader.symbol(library, "cudaMemcpy");
    void* memset_fn = loader.symbol(library, "cudaMemset");
    void* sync_fn = loader.symbol(library, "cudaDeviceSynchronize");
    void* set_fn = loader.symbol(library, "cudaSetDevice");
    void* get_fn = loader.symbol(library, "cudaGetDevice");
    // All five are required; a library missing any of them is closed and the search moves on.
    if (memcpy_fn == nullptr || memset_fn == nullptr || sync_fn == nullptr || set_fn == nullptr ||
        get_fn == nullptr) {
      last = fmt::format(
          "{}: missing cudaMemcpy/cudaMemset/cudaDeviceSynchronize/cudaSetDevice/cudaGetDevice symbol", name);
      loader.close(library);
      continue;
    }
    // The library stays open for the life of the process.
    LoadResult ok;
    ok.ok = true;
    ok.functions.memcpy = reinterpret_cast<decltype(ok.functions.memcpy)>(memcpy_fn);
    ok.functions.memset = reinterpret_cast<decltype(ok.functions.memset)>(memset_fn);
    ok.functions.device_synchronize = reinterpret_cast<decltype(ok.functions.device_synchronize)>(sync_fn);
    ok.functions.set_device = reinterpret_cast<decltype(ok.functions.set_device)>(set_fn);
    ok.functions.get_device = reinterpret_cast<decltype(ok.functions.get_device)>(get_fn);
    return ok;
  }
  LoadResult failed;
  failed.failure = fmt::format("could not load CUDA runtime (cudart): {}", last);
  return failed;
}

}  // namespace detail

ScopedCudaRuntime::ScopedCudaRuntime(const CudaRuntimeFunctions* functions, std::string failure) {
  g_override.store(new Override{functions, std::move(failure)}, std::memory_order_release);
}

ScopedCudaRuntime::~ScopedCudaRuntime() { delete g_override.exchange(nullptr, std::memory_order_acq_rel); }

// Moving the current state into `old` first means `old`'s destructor restores this guard's pending
// device before `other` is taken over. `other` is left not restoring, so each previous device is
// put back once.
CudaDeviceGuard& CudaDeviceGuard::operator=(CudaDeviceGuard&& other) noexcept {
  if (this != &other) {
    CudaDeviceGuard old(std::move(*this));
    previous_ = other.previous_;
    restore_ = std::exchange(other.restore_, false);
  }
  return *this;
}

// A runtime that cannot load, or a failing cudaSetDevice, is ignored here because a destructor
// cannot report it.
CudaDeviceGuard::~CudaDeviceGuard() {
  if (!restore_) return;
  auto rt = runtime();
  if (rt) (void)(*rt)->set_device(previous_);
}

Result<CudaDeviceGuard> set_device(std::int32_t device) {
  auto rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  int current = 0;
  if (int code = (*rt)->get_device(&current); code != 0) {
    return std::unexpected(OrtError::invalid_argument(fmt::format("cudaGetDevice failed with CUDA error code {}", code)));
  }
  // The device is already current, so the guard does not restore and dropping it does nothing.
  if (current == device) return CudaDeviceGuard(current, false);
  if (int code = (*rt)->set_device(device); code != 0) {
    return std::unexpected(OrtError::invalid_argument(
        fmt::format("cudaSetDevice({}) failed with CUDA error code {}", device, code)));
  }
  // For example, with current 0 and device 1, cudaSetDevice(1) runs and the guard sets 0 again
  // when it is dropped.
  return CudaDeviceGuard(current, true);
}

Result<void> memset_zero(void* destination, std::uint64_t bytes) {
  if (bytes == 0) return {};
  auto rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  const auto size = common::checked_cast<std::size_t>(bytes);
  if (!size) return std::unexpected(OrtError::invalid_argument("cudaMemset byte count overflows usize"));
  if (int code = (*rt)->memset(destination, 0, *size); code != 0) {
    return std::unexpected(OrtError::invalid_argument(fmt::format("cudaMemset failed with CUDA error code {}", code)));
  }
  return {};
}

Result<void> copy_host_to_device(void* destination, const void* source, std::uint64_t bytes) {
  return copy(destination, source, bytes, kHostToDevice, "host-to-device");
}

Result<void> copy_device_to_device(void* destination, const void* source, std::uint64_t bytes) {
  return copy(destination, source, bytes, kDeviceToDevice, "device-to-device");
}

// Only forces the load, or replays its stored failure.
Result<void> loaded() {
  auto rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  return {};
}

Result<void> device_synchronize() {
  auto rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  if (int code = (*rt)->device_synchronize(); code != 0) {
    return std::unexpected(
        OrtError::invalid_argument(fmt::format("cudaDeviceSynchronize failed with CUDA error code {}", code)));
  }
  return {};
}

}  // namespace corvane::ort::cuda_runtime
