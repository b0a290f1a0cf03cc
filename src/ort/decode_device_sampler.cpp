/*
 * Reads the two device-sampling environment switches once per process into function-local statics,
 * recognises NVIDIA vendor or device names, and wraps CudaSampler::create so that callers only
 * ever see the DeviceSampler interface.
 */
#include "ort/decode_device_sampler.h"

#include <cstdlib>
#include <cstring>

#include "common/utf8.h"
#include "ort/cuda_sampler.h"

namespace corvane::ort {

namespace detail {

bool device_argmax_switch(const char* value) {
  return value == nullptr || std::strcmp(value, "0") != 0;
}

bool argmax_ctx_sync_switch(const char* value) {
  if (value == nullptr || !common::is_valid_utf8(value)) return true;
  // A value that is not UTF-8 was already taken as on; among valid values only "" and "0" turn it
  // off, so "00" or "false" leave it on.
  return value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace detail

bool device_argmax_enabled() {
  static const bool enabled = detail::device_argmax_switch(std::getenv("CORVANE_DEVICE_ARGMAX"));
  return enabled;
}

bool argmax_ctx_sync_enabled() {
  static const bool enabled = detail::argmax_ctx_sync_switch(std::getenv("CORVANE_ARGMAX_CTX_SYNC"));
  return enabled;
}

bool is_nvidia_name(std::optional<std::string_view> name) {
  return name && !name->empty() && common::ascii_lowercase(*name).find("nvidia") != std::string::npos;
}

Result<std::unique_ptr<DeviceSampler>> make_cuda_device_sampler(std::int32_t device) {
  auto sampler = CudaSampler::create(device);
  if (!sampler) return std::unexpected(sampler.error());
  return std::unique_ptr<DeviceSampler>(std::move(*sampler));
}

}  // namespace corvane::ort
