#include "ort/decode_device_sampler.h"

#include <cstdlib>
#include <cstring>

namespace corvane::ort {

bool device_argmax_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("CORVANE_DEVICE_ARGMAX");
    return value == nullptr || std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

Result<std::unique_ptr<DeviceSampler>> make_cuda_device_sampler(std::int32_t device) {
  return std::unexpected(OrtError::cuda(
      fmt::format("CUDA device sampler for device {} is not available in this build", device)));
}

}  // namespace corvane::ort
