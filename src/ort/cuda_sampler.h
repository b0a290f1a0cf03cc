#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ort/cuda_bindings.h"
#include "ort/decode_device_sampler.h"

// Argmax and sampling on logits that ONNX Runtime left in CUDA device memory, with kernels
// compiled by NVRTC for the device's own compute capability. Only the chosen ids (4 bytes per
// row) cross to the host.
namespace corvane::ort {

class CudaSampler final : public DeviceSampler {
 public:
  using NvrtcSource = std::function<std::expected<const cuda::NvrtcApi*, std::string>()>;

  // The sampler for CUDA device `device` through the process's driver and NVRTC.
  static Result<std::unique_ptr<CudaSampler>> create(std::int32_t device);
  // The same through given tables (tests); NVRTC is asked for only when compiling.
  static Result<std::unique_ptr<CudaSampler>> create_with(std::int32_t device, const cuda::DriverApi& driver,
                                                          const NvrtcSource& nvrtc);

  CudaSampler(const CudaSampler&) = delete;
  CudaSampler& operator=(const CudaSampler&) = delete;
  ~CudaSampler() override;

  Result<std::vector<std::int32_t>> argmax_rows(TensorElementType type, const void* logits, std::size_t rows,
                                                std::size_t vocab) override;
  Result<std::vector<std::int32_t>> sample_rows(TensorElementType type, const void* logits, std::size_t rows,
                                                std::size_t vocab, const DeviceSamplingParams& params) override;
  Result<std::int32_t> sample_row(TensorElementType type, const void* logits, std::size_t vocab,
                                  const DeviceSamplingParams& params) override;
  Result<void> copy_logits_to_host(TensorElementType type, const void* logits, std::size_t count,
                                   std::span<std::byte> host) override;
  std::string_view name() const override { return "cuda_sampler"; }

  // The "compute_{major}{minor}" architecture the kernels were compiled for.
  const std::string& architecture() const { return architecture_; }

  // Compiled kernel modules are kept for the life of the process, per driver, device and
  // program source, each with a reference on the device's primary context: only the first
  // sampler of a device compiles. This unloads them all and drops those references (tests).
  static void clear_module_cache();

 private:
  // A device buffer that only grows; its mutex serialises the work that uses it.
  struct Scratch {
    std::mutex mutex;
    cuda::CuDevicePtr buffer = 0;
    std::uint64_t capacity = 0;  // elements of 4 bytes
  };
  struct Kernels {
    cuda::CuFunction f16 = nullptr;
    cuda::CuFunction bf16 = nullptr;
    cuda::CuFunction f32 = nullptr;
  };

  explicit CudaSampler(const cuda::DriverApi& api) : api_(&api) {}

  OrtError driver_failure(std::string_view what, cuda::CuResult code) const;
  // A module this sampler loaded itself and unloads on drop, unless the cache took it over.
  struct OwnedModule {
    cuda::CuModule module = nullptr;
    std::string_view source;
  };
  Result<void> load_program(std::string_view source, const char* program, const NvrtcSource& nvrtc,
                            OwnedModule& owned, Kernels& kernels, const std::array<const char*, 3>& kernel_names);
  // Hands this sampler's own modules to the process cache.
  void cache_modules();
  Result<void> preamble() const;
  Result<void> grow(Scratch& scratch, std::uint64_t needed, const char* overflow, const char* what) const;
  Result<std::vector<std::int32_t>> read_ids(std::size_t rows, const char* what) const;
  // Launch with one 1024-thread block per row on the sampler's stream.
  Result<void> launch(cuda::CuFunction kernel, std::size_t rows, void** params, const char* what) const;

  const cuda::DriverApi* api_;
  cuda::CuDevice device_ = 0;
  cuda::CuContext context_ = nullptr;  // retained primary context; released on drop
  bool context_retained_ = false;
  cuda::CuStream stream_ = nullptr;  // the context's default (null) stream
  OwnedModule argmax_module_;
  OwnedModule sample_module_;
  Kernels argmax_;
  Kernels sample_;
  std::string architecture_;
  // Taken first by every operation; sampling also takes sample_scratch_ after it.
  mutable Scratch argmax_scratch_;
  mutable Scratch sample_scratch_;
};

}  // namespace corvane::ort
