#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ort/error.h"
#include "ort/tensor.h"

// What a decode step needs from a sampler that picks tokens from logits left in device memory.
// The decode session only holds the interface; the CUDA implementation plugs in through
// make_cuda_device_sampler.
namespace corvane::ort {

// Sampling settings of one step, passed through the decode step unchanged.
struct DeviceSamplingParams {
  std::uint64_t top_k = 0;  // 0 = off
  float temperature = 1.0f;
  float top_p = 1.0f;
  float min_p = 0.0f;
  float rng = 0.0f;  // this token's uniform draw in [0, 1)
  bool greedy = false;

  // The settings of a plain argmax step.
  static DeviceSamplingParams greedy_params() {
    DeviceSamplingParams p;
    p.greedy = true;
    return p;
  }
};

class DeviceSampler {
 public:
  virtual ~DeviceSampler() = default;

  // One token id per row of a row-major rows x vocab block of device logits.
  virtual Result<std::vector<std::int32_t>> argmax_rows(TensorElementType type, const void* logits,
                                                        std::size_t rows, std::size_t vocab) = 0;
  virtual Result<std::vector<std::int32_t>> sample_rows(TensorElementType type, const void* logits,
                                                        std::size_t rows, std::size_t vocab,
                                                        const DeviceSamplingParams& params) = 0;
  virtual Result<std::int32_t> sample_row(TensorElementType type, const void* logits, std::size_t vocab,
                                          const DeviceSamplingParams& params) = 0;
  // Copies `count` elements of raw device data into `host` (no conversion).
  virtual Result<void> copy_logits_to_host(TensorElementType type, const void* logits, std::size_t count,
                                           std::span<std::byte> host) = 0;
  virtual std::string_view name() const = 0;
};

// CORVANE_DEVICE_ARGMAX, read once per process: whether logits stay on the device for the
// sampler. On unless the value is exactly "0".
bool device_argmax_enabled();
// CORVANE_ARGMAX_CTX_SYNC, read once per process: whether every sampler operation first waits
// for all work on the device. On when unset or not UTF-8; off when empty or "0".
bool argmax_ctx_sync_enabled();

namespace detail {
// The two switches' rules over a raw environment value (null when unset).
bool device_argmax_switch(const char* value);
bool argmax_ctx_sync_switch(const char* value);
}  // namespace detail

// Whether a vendor or device name is NVIDIA's: contains "nvidia" in any ASCII case. None or an
// empty name is not.
bool is_nvidia_name(std::optional<std::string_view> name);

// The CUDA sampler for `device` (CudaSampler). Fails with OrtError::Cuda when the driver, NVRTC
// or the device is unusable, which a captured decode step treats as a set-up failure.
Result<std::unique_ptr<DeviceSampler>> make_cuda_device_sampler(std::int32_t device);

}  // namespace corvane::ort
