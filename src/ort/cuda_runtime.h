#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ort/error.h"

// The few CUDA runtime operations the system does itself on memory that ONNX Runtime's CUDA
// provider owns. The runtime library is opened by name on first need (never linked), once per
// process; every failure is an OrtError, nothing aborts.
namespace corvane::ort::cuda_runtime {

// Puts the calling thread's previous CUDA device back when dropped, if set_device changed it.
class CudaDeviceGuard {
 public:
  CudaDeviceGuard() = default;
  CudaDeviceGuard(std::int32_t previous, bool restore) : previous_(previous), restore_(restore) {}
  CudaDeviceGuard(CudaDeviceGuard&& other) noexcept
      : previous_(other.previous_), restore_(std::exchange(other.restore_, false)) {}
  CudaDeviceGuard& operator=(CudaDeviceGuard&& other) noexcept;
  CudaDeviceGuard(const CudaDeviceGuard&) = delete;
  CudaDeviceGuard& operator=(const CudaDeviceGuard&) = delete;
  ~CudaDeviceGuard();

  std::int32_t previous() const { return previous_; }
  bool restores() const { return restore_; }

 private:
  std::int32_t previous_ = 0;
  bool restore_ = false;
};

// Makes `device` current for the calling thread (cudaSetDevice only when it differs).
Result<CudaDeviceGuard> set_device(std::int32_t device);
Result<void> memset_zero(void* destination, std::uint64_t bytes);
Result<void> copy_host_to_device(void* destination, const void* source, std::uint64_t bytes);
Result<void> copy_device_to_device(void* destination, const void* source, std::uint64_t bytes);
Result<void> device_synchronize();
// Whether the runtime library could be loaded (its stored failure when not); loads it on first use.
Result<void> loaded();

// The five entry points, as the runtime library exports them (cudaError_t is an int).
struct CudaRuntimeFunctions {
  int (*memcpy)(void* dst, const void* src, std::size_t bytes, int kind) = nullptr;
  int (*memset)(void* dst, int value, std::size_t bytes) = nullptr;
  int (*device_synchronize)() = nullptr;
  int (*set_device)(int device) = nullptr;
  int (*get_device)(int* device) = nullptr;
};

// Test seam: while a guard lives, the wrappers use `functions` (or fail with
// `failure` when it is null) instead of the process-wide loaded runtime.
class ScopedCudaRuntime {
 public:
  explicit ScopedCudaRuntime(const CudaRuntimeFunctions* functions, std::string failure = {});
  ~ScopedCudaRuntime();
  ScopedCudaRuntime(const ScopedCudaRuntime&) = delete;
  ScopedCudaRuntime& operator=(const ScopedCudaRuntime&) = delete;
};

namespace detail {
// Runs the candidate search with an injectable loader (tests); returns the functions or the
// stored failure text.
struct Loader {
  void* (*open)(const char* name) = nullptr;
  const char* (*last_error)() = nullptr;
  void* (*symbol)(void* library, const char* name) = nullptr;
  void (*close)(void* library) = nullptr;
};
struct LoadResult {
  bool ok = false;
  CudaRuntimeFunctions functions;
  std::string failure;
};
LoadResult load_with(const Loader& loader);
}  // namespace detail

}  // namespace corvane::ort::cuda_runtime
