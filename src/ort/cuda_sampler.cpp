/*
 * Runs greedy argmax and filtered categorical sampling over logits that already sit on a CUDA
 * device. It uses the driver API directly, with kernels compiled by NVRTC for the device's compute
 * capability. create_with retains the primary context, derives the architecture, loads both
 * programs through load_program and allocates two scratch buffers, then hands the modules to the
 * process-wide cache with cache_modules. Each call locks the scratch it uses, binds the context in
 * preamble, grows the scratch, launches one block per row on the default stream and copies the
 * int32 ids back with read_ids. Cached modules outlive samplers until clear_module_cache unloads
 * them.
 */
#include "ort/cuda_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/checked.h"
#include "ort/cuda_kernels.h"

namespace corvane::ort {
namespace {

// Scratch sizes are counted in 4-byte elements; this bound keeps needed * 4 in grow below 2^64.
constexpr std::uint64_t kMaxScratchElements = (std::uint64_t{1} << 62) - 1;
// 2^31: rows and vocab must stay below it to fit the kernels' int32 arguments.
constexpr std::uint64_t kI32Limit = std::uint64_t{1} << 31;
// The largest float below 1: a draw must stay inside [0, 1).
constexpr float kBelowOne = 0.99999994f;

OrtError cuda_error(std::string message) { return OrtError::cuda(std::move(message)); }

bool is_float_logits(TensorElementType type) {
  return type == TensorElementType::Float32 || type == TensorElementType::Float16 ||
         type == TensorElementType::BFloat16;
}

// Any type other than Float16 and BFloat16 falls through to the f32 kernel, so callers check
// is_float_logits first.
template <typename Kernels>
auto kernel_for(const Kernels& kernels, TensorElementType type) {
  switch (type) {
    case TensorElementType::Float16: return kernels.f16;
    case TensorElementType::BFloat16: return kernels.bf16;
    default: return kernels.f32;
  }
}

// NaN or below 0 draws 0; 1 or more draws just below 1.
float clamp_draw(float rng) {
  // For example, -0.2 draws 0, 1.5 draws 0.99999994 and 0.3 passes through unchanged.
  if (std::isnan(rng) || rng < 0.0f) return 0.0f;
  if (rng >= 1.0f) return kBelowOne;
  return rng;
}

// Kernel modules loaded once per process for each driver, device and program source. Each entry
// holds its own reference on the device's primary context, so that its module stays loaded
// after the samplers that used it are gone.
struct CachedModule {
  // Entries are keyed by driver table, device and full source text. `functions` holds the f16,
  // bf16 and f32 kernels in that order.
  const cuda::DriverApi* api = nullptr;
  cuda::CuDevice device = 0;
  cuda::CuContext context = nullptr;
  bool holds_context = false;  // the device's first entry holds the cache's one reference
  std::string source;
  cuda::CuModule module = nullptr;
  std::array<cuda::CuFunction, 3> functions{};
};

struct ModuleCache {
  std::mutex mutex;
  std::vector<CachedModule> entries;

  // Linear search; the caller must hold `mutex`. The source is compared by content.
  CachedModule* find(const cuda::DriverApi* api, cuda::CuDevice device, std::string_view source) {
    for (auto& entry : entries) {
      if (entry.api == api && entry.device == device && entry.source == source) return &entry;
    }
    return nullptr;
  }
};

ModuleCache& module_cache() {
  // Leaked on purpose, so no static destructor runs at exit.
  static ModuleCache* cache = new ModuleCache();  // never destroyed: modules live as long as the process
  return *cache;
}

}  // namespace

// First unloads each module with that entry's context made current, skipping any module whose
// context cannot be bound. It then drops the cache's primary-context references, one per device
// that holds one, and empties the list either way.
void CudaSampler::clear_module_cache() {
  ModuleCache& cache = module_cache();
  std::lock_guard lock(cache.mutex);
  for (const auto& entry : cache.entries) {
    if (entry.api->ctx_set_current(entry.context) == 0) (void)entry.api->module_unload(entry.module);
  }
  for (const auto& entry : cache.entries) {
    if (entry.holds_context) (void)entry.api->primary_ctx_release(entry.device);
  }
  cache.entries.clear();
}

// Moves each module this sampler loaded itself into the cache and nulls it in the sampler, so the
// destructor no longer unloads it. A module whose source is already cached for this driver and
// device stays with the sampler, as does one whose context retain fails. Only a device's first
// entry retains the primary context on the cache's behalf.
void CudaSampler::cache_modules() {
  ModuleCache& cache = module_cache();
  std::lock_guard lock(cache.mutex);
  for (OwnedModule* owned : {&argmax_module_, &sample_module_}) {
    if (owned->module == nullptr || cache.find(api_, device_, owned->source) != nullptr) continue;
    const bool device_held = std::ranges::any_of(
        cache.entries, [&](const CachedModule& e) { return e.api == api_ && e.device == device_ && e.holds_context; });
    if (!device_held) {
      cuda::CuContext context = nullptr;
      if (api_->primary_ctx_retain(&context, device_) != 0) continue;  // stays this sampler's own
    }
    // The function handles come from this sampler's kernels, which load_program filled from this
    // very module.
    const Kernels& kernels = owned == &argmax_module_ ? argmax_ : sample_;
    cache.entries.push_back(CachedModule{api_, device_, context_, !device_held, std::string(owned->source),
                                         owned->module, {kernels.f16, kernels.bf16, kernels.f32}});
    owned->module = nullptr;
  }
}

// NVRTC is chosen through the callback, which only runs on a cache miss. It is matched to the
// driver version so that the driver can load the PTX it produces.
Result<std::unique_ptr<CudaSampler>> CudaSampler::create(std::int32_t device) {
  auto driver = cuda::driver();
  if (!driver) return std::unexpected(cuda_error(fmt::format("create CUDA context ({}): {}", device, driver.error())));
  const auto version = cuda::driver_version(**driver);
  return create_with(device, **driver, [version] { return cuda::nvrtc_for_driver(version); });
}

Result<std::unique_ptr<CudaSampler>> CudaSampler::create_with(std::int32_t device, const cuda::DriverApi& driver,
                                                              const NvrtcSource& nvrtc) {
  // Whatever is made before a failure is released by the destructor.
  std::unique_ptr<CudaSampler> s(new CudaSampler(driver));
  const auto context_failure = [&](const char* call, cuda::CuResult code) {
    return std::unexpected(cuda_error(
        fmt::format("create CUDA context ({}): {}: {}", device, call, cuda::driver_error_text(driver, code))));
  };
  // context_retained_ is set right after the retain, so the destructor releases the context even
  // if a later step fails.
  if (auto r = driver.init(0); r != 0) return context_failure("cuInit", r);
  if (auto r = driver.device_get(&s->device_, device); r != 0) return context_failure("cuDeviceGet", r);
  if (auto r = driver.primary_ctx_retain(&s->context_, s->device_); r != 0) {
    return context_failure("cuDevicePrimaryCtxRetain", r);
  }
  s->context_retained_ = true;
  if (auto r = driver.ctx_set_current(s->context_); r != 0) return context_failure("cuCtxSetCurrent", r);
  // A null stream: launches and copies go to the context's default stream.
  s->stream_ = nullptr;

  int major = 0;
  int minor = 0;
  if (auto r = driver.device_get_attribute(&major, cuda::kAttributeComputeCapabilityMajor, s->device_); r != 0) {
    return std::unexpected(s->driver_failure("query CC major", r));
  }
  if (auto r = driver.device_get_attribute(&minor, cuda::kAttributeComputeCapabilityMinor, s->device_); r != 0) {
    return std::unexpected(s->driver_failure("query CC minor", r));
  }
  // For example, major 8 and minor 6 give "compute_86", which NVRTC receives as the target
  // architecture.
  s->architecture_ = fmt::format("compute_{}{}", major, minor);

  if (auto r = s->load_program(cuda::kArgmaxProgram, "argmax", nvrtc, s->argmax_module_, s->argmax_,
                               cuda::kArgmaxKernels);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = s->load_program(cuda::kSampleProgram, "sample", nvrtc, s->sample_module_, s->sample_,
                               cuda::kSampleKernels);
      !r) {
    return std::unexpected(r.error());
  }

  // Each scratch starts at one 4-byte element, and grow enlarges it as needed. Resetting buffer to
  // 0 on failure keeps the destructor from freeing a value the driver never returned.
  if (auto r = driver.mem_alloc(&s->argmax_scratch_.buffer, 4); r != 0) {
    s->argmax_scratch_.buffer = 0;
    return std::unexpected(s->driver_failure("alloc argmax scratch", r));
  }
  s->argmax_scratch_.capacity = 1;
  if (auto r = driver.mem_alloc(&s->sample_scratch_.buffer, 4); r != 0) {
    s->sample_scratch_.buffer = 0;
    return std::unexpected(s->driver_failure("alloc sample scratch", r));
  }
  s->sample_scratch_.capacity = 1;
  // Modules reach the cache only after every step has succeeded; on an earlier failure the
  // destructor unloads the modules the sampler still owns.
  s->cache_modules();
  return s;
}

Result<void> CudaSampler::load_program(std::string_view source, const char* program, const NvrtcSource& nvrtc,
                                       OwnedModule& owned, Kernels& kernels,
                                       const std::array<const char*, 3>& kernel_names) {
  // The order matches kernel_names and CachedModule::functions.
  cuda::CuFunction* slots[] = {&kernels.f16, &kernels.bf16, &kernels.f32};
  {
    ModuleCache& cache = module_cache();
    std::lock_guard lock(cache.mutex);
    // A cache hit fills the handles, leaves `owned` empty and skips NVRTC. The lock is released
    // before compiling, so if two samplers compile the same source, cache_modules caches only the
    // first module and the other stays with its sampler.
    if (const CachedModule* cached = cache.find(api_, device_, source)) {
      for (std::size_t i = 0; i < kernel_names.size(); ++i) *slots[i] = cached->functions[i];
      return {};
    }
  }
  auto compiled = [&]() -> std::expected<std::string, std::string> {
    auto api = nvrtc();
    if (!api) return std::unexpected(api.error());
    // The name is, for example, "argmax.cu"; the temporary string lives until the call returns.
    return cuda::compile_to_ptx(**api, source, fmt::format("{}.cu", program).c_str(), architecture_);
  }();
  if (!compiled) return std::unexpected(cuda_error(fmt::format("NVRTC compile {}: {}", program, compiled.error())));
  // Set before loading so that cache_modules can key the module by its source.
  owned.source = source;
  if (auto r = api_->module_load_data(&owned.module, compiled->c_str()); r != 0) {
    owned.module = nullptr;
    return std::unexpected(driver_failure(fmt::format("load {} module", program), r));
  }
  for (std::size_t i = 0; i < kernel_names.size(); ++i) {
    // If this fails, owned.module stays set and the destructor unloads it.
    if (auto r = api_->module_get_function(slots[i], owned.module, kernel_names[i]); r != 0) {
      return std::unexpected(driver_failure(fmt::format("load {}", kernel_names[i]), r));
    }
  }
  return {};
}

// Does nothing when the primary context was never retained. Scratch is freed only if the context
// can be bound, under each scratch lock. Modules still owned are then unloaded and the sampler's
// primary-context reference is released.
CudaSampler::~CudaSampler() {
  if (!context_retained_) return;
  if (api_->ctx_set_current(context_) == 0) {
    for (Scratch* scratch : {&argmax_scratch_, &sample_scratch_}) {
      std::lock_guard lock(scratch->mutex);
      if (scratch->buffer != 0) (void)api_->mem_free(scratch->buffer);
      scratch->buffer = 0;
    }
  }
  for (const OwnedModule* owned : {&sample_module_, &argmax_module_}) {
    if (owned->module != nullptr) (void)api_->module_unload(owned->module);
  }
  (void)api_->primary_ctx_release(device_);
}

OrtError CudaSampler::driver_failure(std::string_view what, cuda::CuResult code) const {
  return cuda_error(fmt::format("{}: {}", what, cuda::driver_error_text(*api_, code)));
}

Result<void> CudaSampler::preamble() const {
  cuda::CuContext current = nullptr;
  // The context is rebound only when the thread's current one differs or cannot be read, since
  // calls may come from any thread.
  if (api_->ctx_get_current(&current) != 0 || current != context_) {
    if (auto r = api_->ctx_set_current(context_); r != 0) return std::unexpected(driver_failure("bind context", r));
  }
  // Logits may still be being written by ONNX Runtime on another stream.
  if (argmax_ctx_sync_enabled()) {
    if (auto r = api_->ctx_synchronize(); r != 0) return std::unexpected(driver_failure("ctx synchronize", r));
  }
  return {};
}

// Capacity is in 4-byte elements and never shrinks. For example, capacity 1 and needed 8 allocate
// 32 bytes and then free the old buffer. Allocating first means a failure leaves the old buffer
// and capacity intact.
Result<void> CudaSampler::grow(Scratch& scratch, std::uint64_t needed, const char* overflow, const char* what) const {
  if (scratch.capacity >= needed) return {};
  if (needed > kMaxScratchElements) return std::unexpected(cuda_error(overflow));
  cuda::CuDevicePtr fresh = 0;
  if (auto r = api_->mem_alloc(&fresh, static_cast<std::size_t>(needed * 4)); r != 0) {
    return std::unexpected(driver_failure(what, r));  // the old buffer stays
  }
  if (scratch.buffer != 0) (void)api_->mem_free(scratch.buffer);
  scratch.buffer = fresh;
  scratch.capacity = needed;
  return {};
}

Result<void> CudaSampler::launch(cuda::CuFunction kernel, std::size_t rows, void** params, const char* what) const {
  // A grid of `rows` blocks of kBlock threads with no dynamic shared memory. Callers have checked
  // rows against 2^31, so the unsigned cast is exact.
  if (auto r = api_->launch_kernel(kernel, static_cast<unsigned>(rows), 1, 1, cuda::kBlock, 1, 1, 0, stream_, params,
                                   nullptr);
      r != 0) {
    return std::unexpected(driver_failure(what, r));
  }
  return {};
}

Result<std::vector<std::int32_t>> CudaSampler::read_ids(std::size_t rows, const char* what) const {
  // Allocated only now, after the size checks: a row count from a caller cannot abort the process.
  std::vector<std::int32_t> ids(rows);
  // Both kernels write their ids to the argmax scratch, so that buffer is read for either one,
  // followed by a synchronize on the same stream.
  if (auto r = api_->memcpy_dtoh(ids.data(), argmax_scratch_.buffer, rows * sizeof(std::int32_t)); r != 0) {
    return std::unexpected(driver_failure(what, r));
  }
  if (auto r = api_->stream_synchronize(stream_); r != 0) {
    return std::unexpected(driver_failure("stream synchronize", r));
  }
  return ids;
}

Result<std::vector<std::int32_t>> CudaSampler::argmax_rows(TensorElementType type, const void* logits,
                                                           std::size_t rows, std::size_t vocab) {
  // Zero rows returns an empty list without touching the device or taking the lock.
  if (rows == 0) return std::vector<std::int32_t>{};
  std::lock_guard lock(argmax_scratch_.mutex);
  if (auto r = preamble(); !r) return std::unexpected(r.error());
  if (auto r = grow(argmax_scratch_, rows, "argmax scratch size overflow", "grow argmax scratch"); !r) {
    return std::unexpected(r.error());
  }
  if (!is_float_logits(type)) {
    return std::unexpected(cuda_error(fmt::format("device argmax unsupported logits dtype {}", type.name())));
  }
  if (rows >= kI32Limit) return std::unexpected(cuda_error(fmt::format("row count {} exceeds i32", rows)));
  if (vocab >= kI32Limit) return std::unexpected(cuda_error(fmt::format("vocab {} exceeds i32", vocab)));

  // The caller's pointer is a device address, passed to the kernel as a CUdeviceptr.
  auto logits_ptr = reinterpret_cast<cuda::CuDevicePtr>(logits);
  auto rows_i = static_cast<std::int32_t>(rows);
  auto vocab_i = static_cast<std::int32_t>(vocab);
  cuda::CuDevicePtr out = argmax_scratch_.buffer;
  // cuLaunchKernel takes the address of each argument, in the kernel's parameter order.
  void* params[] = {&logits_ptr, &rows_i, &vocab_i, &out};
  if (auto r = launch(kernel_for(argmax_, type), rows, params, "launch argmax"); !r) return std::unexpected(r.error());
  return read_ids(rows, "copy argmax result");
}

Result<std::vector<std::int32_t>> CudaSampler::sample_rows(TensorElementType type, const void* logits,
                                                           std::size_t rows, std::size_t vocab,
                                                           const DeviceSamplingParams& params) {
  // Greedy goes through argmax, which ignores temperature and the filters.
  if (params.greedy) return argmax_rows(type, logits, rows, vocab);
  if (rows == 0) return std::vector<std::int32_t>{};
  // Unlike argmax, which answers 0 for an empty vocabulary, sampling rejects vocab 0.
  if (vocab == 0) return std::unexpected(cuda_error("device sample requires vocab > 0"));
  // Both scratch buffers stay locked through the launch and the copy back, the argmax one first.
  std::lock_guard out_lock(argmax_scratch_.mutex);
  std::lock_guard work_lock(sample_scratch_.mutex);
  if (auto r = preamble(); !r) return std::unexpected(r.error());
  if (auto r = grow(argmax_scratch_, rows, "argmax scratch size overflow", "grow argmax scratch"); !r) {
    return std::unexpected(r.error());
  }
  // The work scratch holds one 4-byte element per logit. For example, 4 rows of 32000 need 128000
  // elements, which is 512000 bytes.
  auto work = common::checked_mul<std::uint64_t>(rows, vocab);
  if (!work) return std::unexpected(cuda_error("sample scratch size overflow"));
  if (auto r = grow(sample_scratch_, *work, "sample scratch size overflow", "grow sample scratch"); !r) {
    return std::unexpected(r.error());
  }
  if (!is_float_logits(type)) {
    return std::unexpected(cuda_error(fmt::format("device sample unsupported logits dtype {}", type.name())));
  }
  if (rows >= kI32Limit) return std::unexpected(cuda_error(fmt::format("row count {} exceeds i32", rows)));
  if (vocab >= kI32Limit) return std::unexpected(cuda_error(fmt::format("vocab {} exceeds i32", vocab)));

  auto logits_ptr = reinterpret_cast<cuda::CuDevicePtr>(logits);
  auto rows_i = static_cast<std::int32_t>(rows);
  auto vocab_i = static_cast<std::int32_t>(vocab);
  cuda::CuDevicePtr work_ptr = sample_scratch_.buffer;
  float temperature = params.temperature;
  // Clamped to vocab before the int32 cast, so top_k 50000 with vocab 32000 passes 32000.
  auto top_k = static_cast<std::int32_t>(std::min<std::uint64_t>(params.top_k, vocab));
  float top_p = params.top_p;
  float min_p = params.min_p;
  // One draw is shared by every row.
  float rng = clamp_draw(params.rng);
  cuda::CuDevicePtr out = argmax_scratch_.buffer;
  // The order must match the sample kernels' parameters: logits, rows, vocab, work, temperature,
  // top_k, top_p, min_p, rng, out.
  void* args[] = {&logits_ptr, &rows_i, &vocab_i, &work_ptr, &temperature, &top_k,
                  &top_p,      &min_p,  &rng,     &out};
  if (auto r = launch(kernel_for(sample_, type), rows, args, "launch sample"); !r) return std::unexpected(r.error());
  return read_ids(rows, "copy sample result");
}

Result<std::int32_t> CudaSampler::sample_row(TensorElementType type, const void* logits, std::size_t vocab,
                                             const DeviceSamplingParams& params) {
  // A one-row batch, so a success holds exactly one id.
  auto ids = sample_rows(type, logits, 1, vocab, params);
  if (!ids) return std::unexpected(ids.error());
  return ids->front();
}

// Copies the raw elements; `host` must be exactly count times the element size. For example, 32000
// Float16 logits need 64000 bytes. The argmax lock serializes this copy with the argmax and
// sampling calls.
Result<void> CudaSampler::copy_logits_to_host(TensorElementType type, const void* logits, std::size_t count,
                                              std::span<std::byte> host) {
  std::lock_guard lock(argmax_scratch_.mutex);
  if (auto r = preamble(); !r) return std::unexpected(r.error());
  if (!is_float_logits(type)) {
    return std::unexpected(cuda_error(fmt::format("device logits unsupported dtype {}", type.name())));
  }
  auto bytes = common::checked_mul<std::uint64_t>(count, type.byte_size());
  if (!bytes) return std::unexpected(cuda_error("logits byte size overflow"));
  if (host.size() != *bytes) {
    return std::unexpected(
        cuda_error(fmt::format("device logits copy expected {} bytes, got {}", *bytes, host.size())));
  }
  if (auto r = api_->memcpy_dtoh(host.data(), reinterpret_cast<cuda::CuDevicePtr>(logits), host.size()); r != 0) {
    return std::unexpected(driver_failure("copy logits to host", r));
  }
  if (auto r = api_->stream_synchronize(stream_); r != 0) {
    return std::unexpected(driver_failure("stream synchronize", r));
  }
  return {};
}

}  // namespace corvane::ort
