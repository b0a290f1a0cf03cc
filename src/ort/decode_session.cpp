/*
 * Sets up a DecodeSession and the KV helpers it relies on. KvLayerIo::discover pairs each
 * present-KV output with the past input whose lowercased name has the same remainder after a
 * past/present prefix. create then picks ZeroCopyRebind, which allocates nothing up front, or
 * SharedBuffer, which preallocates one zeroed tensor per layer at a bucketed capacity. Those
 * tensors come from the allocator select_device_kv_allocator picks (CUDA, else WebGPU when
 * configured) or the CPU default, and zero_fill clears them by host memset, CUDA memset or a
 * runtime copy, by where they live. copy_along_axis makes the host copy that keeps a prefix of
 * positions along one axis.
 */
#include "ort/decode_session.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "ort/api.h"
#include "ort/cuda_runtime.h"
#include "ort/decode_internal.h"
#include "ort/env.h"

namespace corvane::ort {
namespace {

// Floor of every KV bucket when CORVANE_KV_MIN_BUCKET is unset or unusable.
constexpr std::uint64_t kDefaultMinBucket = 256;

// CORVANE_KV_MIN_BUCKET: digits with an optional leading "+", no overflow, above 0.
std::uint64_t min_bucket() {
  // Read on every call, not cached. For example "+512" gives 512, while "", "+", "0", "12a", "-5"
  // or a number past 2^64-1 all give 256.
  const char* raw = std::getenv("CORVANE_KV_MIN_BUCKET");
  if (raw == nullptr) return kDefaultMinBucket;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultMinBucket;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultMinBucket;
    // value * 10 + digit is done in checked steps so an over-long number falls back to the default
    // instead of wrapping around.
    auto times_ten = common::checked_mul<std::uint64_t>(value, 10);
    auto next = times_ten ? common::checked_add<std::uint64_t>(*times_ten, static_cast<std::uint64_t>(c - '0'))
                          : std::nullopt;
    if (!next) return kDefaultMinBucket;
    value = *next;
  }
  return value > 0 ? value : kDefaultMinBucket;
}

// Case-insensitive: "Present.0.Key" and "present_value_3" match, while "present_mask" does not.
bool is_present_kv_output(std::string_view name) {
  const std::string lower = common::ascii_lowercase(name);
  return lower.find("present") != std::string::npos &&
         (lower.find("key") != std::string::npos || lower.find("value") != std::string::npos);
}

// Device memory that neither the host nor the CUDA runtime can reach (WebGPU buffers) is
// zeroed by ONNX Runtime itself: a copy from a zeroed host tensor of the same shape through
// the runtime's tensor copy, which works on the process environment.
Result<void> zero_through_runtime(const Tensor& tensor, const OrtEnvironment* env) {
  // Needs the API table and its CopyTensors slot first. An environment made here lives only until
  // this call returns.
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto copy = slot(**table, &OrtApi::CopyTensors, "CopyTensors");
  if (!copy) return std::unexpected(copy.error());
  std::optional<OrtEnvironment> own_env;
  if (env == nullptr) {
    auto made = OrtEnvironment::create("corvane-device-kv");
    if (!made) return std::unexpected(made.error());
    env = &own_env.emplace(std::move(*made));
  }
  auto host = Tensor::allocate_cpu(std::vector<std::int64_t>(tensor.shape().begin(), tensor.shape().end()),
                                   tensor.element_type());
  if (!host) return std::unexpected(host.error());
  // An empty tensor skips the data pointer and memset, and the copy still runs.
  const std::size_t bytes = host->element_count() * host->element_type().byte_size();
  if (bytes > 0) {
    auto data = host->data_ptr();
    if (!data) return std::unexpected(data.error());
    std::memset(*data, 0, bytes);
  }
  const OrtValue* source[] = {host->value()};
  OrtValue* target[] = {tensor.value()};
  // One source and one target, with no stream passed.
  return from_status((*copy)(env->handle(), source, target, nullptr, 1));
}

// Zeroes a freshly allocated tensor wherever its memory lives.
Result<void> zero_fill(const Tensor& tensor, const MemoryInfo& memory, const OrtEnvironment* env) {
  // The order matters: an empty tensor needs nothing, host-reachable memory takes a memset, and
  // only memory named "Cuda" goes through the CUDA runtime. Any other device memory is left to
  // ONNX Runtime.
  const std::size_t bytes = tensor.element_count() * tensor.element_type().byte_size();
  if (bytes == 0) return {};
  if (tensor.is_host_accessible()) {
    auto data = tensor.data_ptr();
    if (!data) return std::unexpected(data.error());
    std::memset(*data, 0, bytes);
    return {};
  }
  if (memory.name() != "Cuda") return zero_through_runtime(tensor, env);
  auto data = tensor.data_ptr();
  if (!data) return std::unexpected(data.error());
  // The guard is held until return, so the memset runs with the tensor's own device current.
  auto guard = cuda_runtime::set_device(memory.device_id());
  if (!guard) return std::unexpected(guard.error());
  return cuda_runtime::memset_zero(*data, bytes);
}

}  // namespace

namespace detail {

Result<Tensor> allocate_zeroed(std::vector<std::int64_t> shape, TensorElementType type, const Allocator& allocator,
                              const OrtEnvironment* env) {
  // When zeroing fails the new tensor is dropped and only the error is returned.
  auto tensor = Tensor::allocate(std::move(shape), type, allocator);
  if (!tensor) return std::unexpected(tensor.error());
  if (auto r = zero_fill(*tensor, allocator.memory_info(), env); !r) return std::unexpected(r.error());
  return tensor;
}

namespace {

// Builds a zero-filled output, then for each outer index copies keep * inner elements from offset
// r * old_len * inner to r * new_len * inner. Example: outer 2, old_len 8, new_len 4, keep 3,
// inner 2: row 1 reads from element 16, writes 6 elements at element 8, and position 3 of each row
// stays zero.
template <typename T>
Result<Tensor> copy_rows(const Tensor& source, std::uint64_t outer, std::uint64_t inner, std::uint64_t old_len,
                         std::uint64_t new_len, std::uint64_t keep, std::vector<std::int64_t> new_shape) {
  // Cannot overflow: copy_along_axis checked outer * new_len * inner before calling.
  const std::size_t total = outer * new_len * inner;
  std::vector<T> out(total, T{});
  if (keep > 0 && inner > 0 && outer > 0) {
    auto data = source.data_ptr();
    if (!data) return std::unexpected(data.error());
    const T* in = static_cast<const T*>(*data);
    for (std::uint64_t r = 0; r < outer; ++r) {
      std::memcpy(out.data() + r * new_len * inner, in + r * old_len * inner, keep * inner * sizeof(T));
    }
  }
  // The uint16_t instantiation serves both half types, and the source's element type decides which
  // constructor wraps the bits.
  if constexpr (std::is_same_v<T, float>) {
    return Tensor::from_f32(std::move(out), std::move(new_shape));
  } else if (source.element_type() == TensorElementType::Float16) {
    return Tensor::from_f16_bits(std::move(out), std::move(new_shape));
  } else {
    return Tensor::from_bf16_bits(std::move(out), std::move(new_shape));
  }
}

}  // namespace

Result<Tensor> copy_along_axis(const Tensor& source, std::size_t axis, std::uint64_t keep,
                               std::vector<std::int64_t> new_shape, const char* what) {
  const auto type = source.element_type();
  if (type != TensorElementType::Float32 && type != TensorElementType::Float16 &&
      type != TensorElementType::BFloat16) {
    return std::unexpected(
        OrtError::invalid_argument(fmt::format("cannot {} KV tensor with dtype {}", what, type)));
  }
  const auto old_shape = source.shape();
  if (axis >= old_shape.size() || new_shape.size() != old_shape.size()) {
    return std::unexpected(OrtError::invalid_argument(
        fmt::format("cannot {} KV tensor of shape {} along axis {}", what, format_shape(old_shape), axis)));
  }
  // Device tensors are refused rather than read through a pointer the host cannot use.
  if (!source.is_host_accessible()) {
    return std::unexpected(OrtError::invalid_argument(
        fmt::format("cannot {} KV tensor in device memory through a host copy", what)));
  }
  // Shapes of live tensors have non-negative dims whose product fits (checked when they were made).
  std::uint64_t outer = 1;
  std::uint64_t inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= static_cast<std::uint64_t>(old_shape[i]);
  for (std::size_t i = axis + 1; i < old_shape.size(); ++i) inner *= static_cast<std::uint64_t>(old_shape[i]);
  const auto old_len = static_cast<std::uint64_t>(old_shape[axis]);
  // keep must fit both lengths, but new_len may exceed old_len: shape [1, 4, 8, 64] to [1, 4, 16,
  // 64] with keep 8 copies every position and pads 8 zero positions per row.
  if (new_shape[axis] < 0 || keep > old_len || keep > static_cast<std::uint64_t>(new_shape[axis])) {
    return std::unexpected(OrtError::invalid_argument(fmt::format(
        "cannot {} KV tensor of shape {} to {} keeping {} positions", what, format_shape(old_shape),
        format_shape(new_shape), keep)));
  }
  const auto new_len = static_cast<std::uint64_t>(new_shape[axis]);
  // The output element count is checked before copy_rows allocates it.
  if (!common::checked_mul<std::uint64_t>(outer, new_len).and_then(
          [&](std::uint64_t v) { return common::checked_mul<std::uint64_t>(v, inner); })) {
    return std::unexpected(OrtError::invalid_argument(fmt::format("tensor shape too large: {}", format_shape(new_shape))));
  }
  if (type == TensorElementType::Float32) {
    return copy_rows<float>(source, outer, inner, old_len, new_len, keep, std::move(new_shape));
  }
  return copy_rows<std::uint16_t>(source, outer, inner, old_len, new_len, keep, std::move(new_shape));
}

}  // namespace detail

std::string_view to_string(DecodeKvMode mode) {
  return mode == DecodeKvMode::SharedBuffer ? "SharedBuffer" : "ZeroCopyRebind";
}

// Returns the lowercased remainder after the prefix, so "Past_Key_Values.3.Key" and
// "present_key_values.3.key" both give "3.key" and pair up in discover. Names without one of these
// prefixes give none.
std::optional<std::string> kv_layer_key(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string lower = common::ascii_lowercase(name);
  for (std::string_view prefix : {"past_key_values.", "present_key_values.", "past.", "present."}) {
    if (std::string_view(lower).starts_with(prefix)) return lower.substr(prefix.size());
  }
  return std::nullopt;
}

// Example with min_bucket 256: needed 300 gives needed - 1 = 299, which has 9 significant bits, so
// 1 << 9 = 512. A max_length of 400 then caps it to 400. needed 0 or 1 starts at 1 and is raised
// to 256, which is what create asks for with needed 0.
std::uint64_t kv_bucket(std::uint64_t needed, std::uint64_t max_length) {
  std::uint64_t target = 1;
  if (needed >= 2) {
    // The smallest power of two >= needed; beyond 2^63 none fits, and max_length caps it anyway.
    target = needed > (std::uint64_t{1} << 63) ? std::numeric_limits<std::uint64_t>::max()
                                                 : std::uint64_t{1} << (64 - __builtin_clzll(needed - 1));
  }
  return std::min(std::max(target, min_bucket()), max_length);
}

bool is_logits_name(std::string_view name) {
  return common::ascii_lowercase(name).find("logits") != std::string::npos;
}

// The counter starts at 1 and is masked to 31 bits. A masked value of 0 becomes 0x7fffffff, so an
// id is never 0. The atomic keeps concurrent callers from getting the same id until the 31-bit
// range wraps.
std::uint32_t next_graph_id() {
  static std::atomic<std::uint32_t> counter{1};
  const std::uint32_t id = counter.fetch_add(1) & 0x7fffffffu;
  return id == 0 ? 0x7fffffffu : id;
}

// Exact, case-sensitive match; the first layer wins, and none gives null.
const KvLayerIo* layer_by_present(std::span<const KvLayerIo> layers, std::string_view name) {
  for (const auto& layer : layers) {
    if (layer.present_name == name) return &layer;
  }
  return nullptr;
}

// Outputs that are not present-KV names, or that have no input with the same key, are skipped. A
// matched pair with a wrong dtype or rank below 3 fails the whole discovery. The sequence axis is
// rank - 2, e.g. axis 2 of [batch, heads, seq, head_dim], so it is never the batch axis 0.
Result<std::vector<KvLayerIo>> KvLayerIo::discover(const Session& session) {
  std::vector<KvLayerIo> layers;
  for (const auto& output : session.outputs()) {
    if (!is_present_kv_output(output.name)) continue;
    auto key = kv_layer_key(output.name);
    if (!key) continue;
    const SessionIoInfo* past = nullptr;
    for (const auto& input : session.inputs()) {
      if (kv_layer_key(input.name) == key) {
        past = &input;
        break;
      }
    }
    if (past == nullptr) continue;
    const auto type = past->element_type;
    if (type != TensorElementType::Float32 && type != TensorElementType::Float16 &&
        type != TensorElementType::BFloat16) {
      return std::unexpected(OrtError::invalid_argument(
          fmt::format("KV input '{}' must be Float32, Float16, or BFloat16, got {}", past->name, type)));
    }
    if (past->dims.size() < 3) {
      return std::unexpected(OrtError::invalid_argument(
          fmt::format("KV input '{}' has unsupported shape {}", past->name, format_shape(past->dims))));
    }
    layers.push_back(KvLayerIo{past->name, output.name, *past, past->dims.size() - 2});
  }
  return layers;
}

// An empty optional means CPU KV buffers. Providers without the kDeviceKv capability leave KV on
// the host. The first NVIDIA GPU provider with a device id decides the CUDA road, and later
// providers are not tried. Only a failed MemoryInfo is an error; a failed allocator or missing
// runtime falls back to the host.
Result<std::optional<Allocator>> select_device_kv_allocator(const Session& session, const RuntimeConfig& config) {
  const auto& providers = session.providers();
  const bool wants_device_kv = std::any_of(providers.begin(), providers.end(), [](const ExecutionProvider& ep) {
    return ep.device.has_capability(kDeviceKv);
  });
  if (!wants_device_kv) return std::optional<Allocator>();
  auto log = common::logger(detail::kDecodeTarget);

  for (const auto& ep : providers) {
    if (!ep.device.is_nvidia_gpu() || !ep.device.device_id) continue;
    const std::int32_t device = *ep.device.device_id;
    auto info = MemoryInfo::create("Cuda", device);
    if (!info) return std::unexpected(info.error());
    auto allocator = Allocator::create(session, std::move(*info));
    if (!allocator) {
      log->warn("Could not create CUDA device KV allocator for device {} ({}); falling back to CPU KV buffers", device,
                allocator.error().to_string());
      return std::optional<Allocator>();
    }
    // Zeroing, growing and synchronising device KV go through the CUDA runtime: without it the
    // session keeps host KV rather than fail every step.
    if (auto runtime = cuda_runtime::loaded(); !runtime) {
      log->warn("CUDA runtime unavailable for device KV on device {} ({}); falling back to CPU KV buffers", device,
                runtime.error().to_string());
      return std::optional<Allocator>();
    }
    log->info("allocating shared GQA KV on CUDA device memory device_id={}", device);
    return std::optional<Allocator>(std::move(*allocator));
  }

  // WebGPU device KV is opt-in through config.device_kv and is reached only when no NVIDIA
  // provider qualified.
  if (!config.device_kv) return std::optional<Allocator>();
  auto info = MemoryInfo::webgpu_buffer();
  if (!info) {
    log->warn("WebGPU device memory info unavailable ({}); using CPU KV buffers", info.error().to_string());
    return std::optional<Allocator>();
  }
  auto allocator = Allocator::create(session, std::move(*info));
  if (!allocator) {
    log->warn("Could not create WebGPU device KV allocator ({}); falling back to CPU KV buffers",
              allocator.error().to_string());
    return std::optional<Allocator>();
  }
  // KV buffers never start with stale memory, and WebGPU memory can only be zeroed through the
  // runtime: without that, this road is not taken at all (one message, before anything else).
  if (auto probe = detail::allocate_zeroed({1}, TensorElementType::Float32, *allocator); !probe) {
    log->warn("Could not zero WebGPU device memory through ONNX Runtime ({}); falling back to CPU KV buffers",
              probe.error().to_string());
    return std::optional<Allocator>();
  }
  log->warn(
      "CORVANE_DEVICE_KV=1: allocating shared GQA KV on the WebGPU device allocator (EXPERIMENTAL; ORT 1.27 WebGPU "
      "may segfault during multi-step decode)");
  return std::optional<Allocator>(std::move(*allocator));
}

// ZeroCopyRebind returns here with no KV tensors and no capacity. SharedBuffer needs max_length,
// and starts at kv_bucket(0, max_length) = min(min_bucket, max_length): 256 for max_length 4096,
// 100 for max_length 100.
Result<DecodeSession> DecodeSession::create(std::shared_ptr<const Session> session,
                                            const DecodeSessionOptions& options) {
  if (!session) return std::unexpected(OrtError::null_pointer());
  auto layers = KvLayerIo::discover(*session);
  if (!layers) return std::unexpected(layers.error());

  bool shared = options.share_buffer == ShareBufferSetting::On;
  if (options.share_buffer == ShareBufferSetting::FromModel) shared = session->metadata_share_buffer();
  const DecodeKvMode mode = shared ? DecodeKvMode::SharedBuffer : DecodeKvMode::ZeroCopyRebind;

  auto binding = IoBinding::create(*session);
  if (!binding) return std::unexpected(binding.error());
  DecodeSession decode(session, std::move(*layers), mode, std::move(*binding));
  decode.batch_size_ = options.batch_size;
  if (mode == DecodeKvMode::ZeroCopyRebind) return decode;

  if (!options.max_length) {
    return std::unexpected(OrtError::invalid_argument("DecodeSession shared-buffer mode requires max_length"));
  }
  const std::uint64_t capacity = kv_bucket(0, *options.max_length);
  auto capacity_dim = common::checked_cast<std::int64_t>(capacity);
  if (!capacity_dim) return std::unexpected(OrtError::invalid_argument("max_length exceeds i64"));
  auto batch_dim = common::checked_cast<std::int64_t>(options.batch_size);
  if (!batch_dim) return std::unexpected(OrtError::invalid_argument("batch_size exceeds i64"));

  auto device_allocator = select_device_kv_allocator(*session);
  if (!device_allocator) return std::unexpected(device_allocator.error());
  std::optional<Allocator> cpu_allocator;
  if (!*device_allocator) {
    auto made = Allocator::default_allocator();
    if (!made) return std::unexpected(made.error());
    cpu_allocator.emplace(std::move(*made));
  }
  // cpu_allocator is a local that outlives the loop below, so this reference stays valid while the
  // tensors are allocated.
  const Allocator& allocator = *device_allocator ? **device_allocator : *cpu_allocator;
  // Memory only the runtime can zero is zeroed through the process environment: one holder
  // for all layers.
  std::optional<OrtEnvironment> env;
  // Only non-CUDA device memory is zeroed through the runtime, so only that case creates an
  // environment.
  if (*device_allocator && allocator.memory_info().name() != "Cuda") {
    auto made = OrtEnvironment::create("corvane-device-kv");
    if (!made) return std::unexpected(made.error());
    env.emplace(std::move(*made));
  }

  KvMap kv;
  for (const auto& layer : decode.layers_) {
    // Batch and sequence dims are overwritten; every other dim comes from the model and must be
    // static. A head dim declared -1, for example, fails with the index of that dim.
    std::vector<std::int64_t> shape = layer.past_info.dims;
    shape[0] = *batch_dim;
    shape[layer.seq_axis] = *capacity_dim;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] < 0) {
        return std::unexpected(OrtError::invalid_argument(
            fmt::format("cannot infer shared-buffer static dimension {} for '{}'", i, layer.past_name)));
      }
    }
    // Zeroed, so that positions the model has not written read as zeros rather than stale memory.
    auto tensor = detail::allocate_zeroed(std::move(shape), layer.past_info.element_type, allocator,
                                          env ? &*env : nullptr);
    if (!tensor) return std::unexpected(tensor.error());
    kv.insert_or_assign(layer.past_name, std::make_shared<Tensor>(std::move(*tensor)));
  }
  // The session's fields are set only after every layer has been allocated, so a failure above
  // returns the error without a half-built session.
  decode.kv_ = std::move(kv);
  decode.capacity_ = capacity;
  decode.max_length_ = options.max_length;
  decode.device_allocator_ = std::move(*device_allocator);
  return decode;
}

DecodeSession::~DecodeSession() {
  // Releases the captured graph only when a session and a graph id are both present. The release
  // result is ignored, since a destructor cannot report it.
  if (session_ && graph_id_) (void)session_->release_captured_graph(*graph_id_);
}

}  // namespace corvane::ort
