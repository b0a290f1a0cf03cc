// The device side of decode sessions, which this CPU-only runtime cannot take for real: the
// choice of the device KV allocator and its fallbacks, device KV growth, and the copy of device
// logits. The API table is patched where a device would answer (provider lists, allocators,
// tensor copies); everything else is the real runtime.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "common/logging.h"
#include "decode_test_util.h"
#include "ort/cuda_runtime.h"
#include "ort/decode_internal.h"
#include "ort/decode_session.h"

namespace corvane::ort {
namespace {

using namespace test;

// DecodeSession reads CORVANE_DEVICE_KV from the process-wide settings, which are read once:
// this suite's process runs with it on.
const bool kDeviceKvOn = (::setenv("CORVANE_DEVICE_KV", "1", 1), true);

constexpr std::string_view kFallbackPrefix =
    "CUDA graph decode setup failed; disabling graph capture and falling back to the standard decode path for the "
    "rest of this session";

constexpr std::string_view kExperimental =
    "CORVANE_DEVICE_KV=1: allocating shared GQA KV on the WebGPU device allocator (EXPERIMENTAL; ORT 1.27 WebGPU may "
    "segfault during multi-step decode)";

// An allocator that hands out host memory labelled as WebGPU device memory, filled with 0xAB
// so that a missing zero-fill shows.
struct FakeDeviceAllocator {
  static inline OrtAllocator allocator{};
  static inline OrtMemoryInfo* info = nullptr;
  static inline bool enabled = false;
  static inline int copies = 0;

  static void install(OrtApi& table) {
    if (info == nullptr) {
      // Created once through the real runtime and kept for the process: tensors copy it.
      if (OrtStatus* s = PatchedApi::real().CreateMemoryInfo_V2("WebGPU_Buffer", OrtMemoryInfoDeviceType_GPU, 0, 0,
                                                                OrtDeviceMemoryType_DEFAULT, 0, OrtDeviceAllocator,
                                                                &info)) {
        PatchedApi::real().ReleaseStatus(s);
        throw std::runtime_error("cannot describe WebGPU memory");
      }
    }
    allocator.version = 14;  // no optional entries
    allocator.Alloc = [](OrtAllocator*, size_t size) -> void* {
      void* p = std::malloc(size == 0 ? 1 : size);
      std::memset(p, 0xAB, size);
      return p;
    };
    allocator.Free = [](OrtAllocator*, void* p) { std::free(p); };
    allocator.Info = [](const OrtAllocator*) -> const OrtMemoryInfo* { return info; };
    enabled = true;
    copies = 0;
    table.CreateAllocator = [](const OrtSession* session, const OrtMemoryInfo* mem, OrtAllocator** out) noexcept
        -> OrtStatus* {
      if (!enabled) return PatchedApi::real().CreateAllocator(session, mem, out);
      *out = &allocator;
      return nullptr;
    };
    table.ReleaseAllocator = [](OrtAllocator* a) noexcept {
      if (a != &allocator) PatchedApi::real().ReleaseAllocator(a);
    };
  }

  // The runtime's tensor copy as a device would do it: here both sides are host memory.
  static OrtStatus* ORT_API_CALL copy(const OrtEnv* env, const OrtValue* const* src, OrtValue* const* dst,
                                     OrtSyncStream*, size_t n) noexcept {
    if (env == nullptr) return PatchedApi::fail("no environment");
    for (size_t i = 0; i < n; ++i) {
      size_t bytes = 0;
      size_t src_bytes = 0;
      void* to = nullptr;
      void* from = nullptr;
      if (OrtStatus* s = PatchedApi::real().GetTensorSizeInBytes(dst[i], &bytes)) return s;
      if (OrtStatus* s = PatchedApi::real().GetTensorSizeInBytes(src[i], &src_bytes)) return s;
      if (bytes != src_bytes) return PatchedApi::fail("size mismatch");
      if (OrtStatus* s = PatchedApi::real().GetTensorMutableData(dst[i], &to)) return s;
      if (OrtStatus* s = PatchedApi::real().GetTensorMutableData(const_cast<OrtValue*>(src[i]), &from)) return s;
      std::memcpy(to, from, bytes);
      ++copies;
    }
    return nullptr;
  }
};

std::size_t count_starting(const common::TestLogSink& sink, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& m : sink.messages(spdlog::level::warn)) n += m.starts_with(prefix);
  return n;
}

std::shared_ptr<const Session> open_webgpu(const fs::path& model) {
  const RuntimeConfig config = config_from({{"CORVANE_EP", "webgpu"}});
  SessionPlan plan = SessionPlan::from_runtime_config(config);
  plan.intra_op_threads = 1;
  return must(Session::create(environment(), model, std::move(plan), config));
}

TEST(DeviceKv, WebGpuAllocatorChoiceAndItsFallbacks) {
  ASSERT_TRUE(kDeviceKvOn);
  auto session = open_webgpu(fixture("shared_buffer"));
  const RuntimeConfig off = config_from({});
  const RuntimeConfig on = config_from({{"CORVANE_DEVICE_KV", "1"}});
  PatchedApi patched;
  common::TestLogSink sink;

  // Switched off: host KV, nothing said.
  EXPECT_FALSE(must(select_device_kv_allocator(*session, off)));
  EXPECT_TRUE(sink.messages(spdlog::level::warn).empty());

  // The runtime has no WebGPU allocator.
  EXPECT_FALSE(must(select_device_kv_allocator(*session, on)));
  EXPECT_EQ(count_starting(sink, "Could not create WebGPU device KV allocator ("), 1u);

  // An allocator, but no way to zero its memory: one message, and the road is not taken.
  FakeDeviceAllocator::install(PatchedApi::table());
  PatchedApi::table().CopyTensors = nullptr;
  auto warnings_before = sink.messages(spdlog::level::warn).size();
  EXPECT_FALSE(must(select_device_kv_allocator(*session, on)));
  auto warnings = sink.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), warnings_before + 1);
  EXPECT_EQ(warnings.back(),
            "Could not zero WebGPU device memory through ONNX Runtime (ORT API function unavailable: CopyTensors); "
            "falling back to CPU KV buffers");

  // A copy that fails in the runtime is reported the same way.
  PatchedApi::table().CopyTensors = [](const OrtEnv*, const OrtValue* const*, OrtValue* const*, OrtSyncStream*,
                                       size_t) noexcept -> OrtStatus* { return PatchedApi::fail("no data transfer"); };
  EXPECT_FALSE(must(select_device_kv_allocator(*session, on)));
  EXPECT_EQ(sink.messages(spdlog::level::warn).back(),
            "Could not zero WebGPU device memory through ONNX Runtime (ORT error: no data transfer (code: 1)); "
            "falling back to CPU KV buffers");
  EXPECT_EQ(sink.count(spdlog::level::warn, kExperimental), 0u);

  // With the runtime's copy the WebGPU road is taken, announced once.
  PatchedApi::table().CopyTensors = &FakeDeviceAllocator::copy;
  auto allocator = must(select_device_kv_allocator(*session, on));
  ASSERT_TRUE(allocator);
  EXPECT_EQ(allocator->memory_info().name(), "WebGPU_Buffer");
  EXPECT_EQ(sink.count(spdlog::level::warn, kExperimental), 1u);
}

TEST(DeviceKv, WebGpuKvStartsZeroedAndCannotGrow) {
  ScopedEnvVar bucket("CORVANE_KV_MIN_BUCKET", "4");
  auto session = open_webgpu(fixture("shared_buffer"));
  PatchedApi patched;
  FakeDeviceAllocator::install(PatchedApi::table());
  PatchedApi::table().CopyTensors = &FakeDeviceAllocator::copy;
  common::TestLogSink sink;
  {
    auto decode = must(DecodeSession::create(session, {64, 1, ShareBufferSetting::On}));
    ASSERT_TRUE(decode.has_device_allocator());
    EXPECT_EQ(sink.messages(spdlog::level::warn), std::vector<std::string>{std::string(kExperimental)});
    EXPECT_EQ(decode.capacity(), 4u);
    std::map<std::string, void*> addresses;
    for (const auto& layer : decode.layers()) {
      const Tensor& kv = *decode.kv().at(layer.past_name);
      EXPECT_FALSE(kv.is_host_accessible());
      // Fake device memory is host memory: every byte must have been zeroed through the copy.
      const auto* bytes = static_cast<const unsigned char*>(must(kv.data_ptr()));
      const std::size_t size = kv.element_count() * kv.element_type().byte_size();
      EXPECT_EQ(std::count(bytes, bytes + size, 0), static_cast<std::ptrdiff_t>(size)) << layer.past_name;
      addresses[layer.past_name] = must(kv.data_ptr());
    }
    EXPECT_GE(FakeDeviceAllocator::copies, static_cast<int>(decode.layers().size()));

    // Five ids need a bucket of 8: WebGPU memory has no device-to-device copy here.
    const std::vector<std::int64_t> ids{1, 2, 3, 4, 5};
    EXPECT_EQ(error_text(decode.step(ids, ids, iota_i64(0, 5))),
              invalid_text("shared-buffer KV growth is only implemented for CPU and CUDA devices; this session's "
                           "device EP has no device-to-device KV copy path"));
    EXPECT_EQ(decode.capacity(), 4u);
    EXPECT_EQ(decode.past_len(), 0u);
    for (const auto& [name, address] : addresses) EXPECT_EQ(must(decode.kv().at(name)->data_ptr()), address);
  }
}

// CUDA as the runtime would list it, attached without a device: the session runs on the CPU.
struct FakeCuda {
  static inline char cuda[] = "CUDAExecutionProvider";
  static inline char cpu[] = "CPUExecutionProvider";
  static inline char* names[] = {cuda, cpu};
  static inline int options_handle = 0;

  static void install(OrtApi& table) {
    table.GetAvailableProviders = [](char*** out, int* n) noexcept -> OrtStatus* {
      *out = names;
      *n = 2;
      return nullptr;
    };
    table.ReleaseAvailableProviders = [](char**, int) noexcept -> OrtStatus* { return nullptr; };
    table.CreateCUDAProviderOptions = [](OrtCUDAProviderOptionsV2** out) noexcept -> OrtStatus* {
      *out = reinterpret_cast<OrtCUDAProviderOptionsV2*>(&options_handle);
      return nullptr;
    };
    table.UpdateCUDAProviderOptions = [](OrtCUDAProviderOptionsV2*, const char* const*, const char* const*,
                                         size_t) noexcept -> OrtStatus* { return nullptr; };
    table.SessionOptionsAppendExecutionProvider_CUDA_V2 =
        [](OrtSessionOptions*, const OrtCUDAProviderOptionsV2*) noexcept -> OrtStatus* { return nullptr; };
    table.ReleaseCUDAProviderOptions = [](OrtCUDAProviderOptionsV2*) noexcept {};
  }
};

TEST(DeviceKv, CudaAllocatorFailureFallsBackToHostKv) {
  const Reference ref("shared_buffer");
  std::shared_ptr<const Session> session;
  {
    PatchedApi patched;
    FakeCuda::install(PatchedApi::table());
    const RuntimeConfig config = config_from({{"CORVANE_EP", "cuda"}, {"CORVANE_CUDA_DEVICE", "1"}});
    SessionPlan plan = SessionPlan::from_runtime_config(config);
    plan.intra_op_threads = 1;
    session = must(Session::create(environment(), fixture("shared_buffer"), std::move(plan), config));
  }
  ASSERT_EQ(session->nvidia_device_id(), 1);
  common::TestLogSink sink;
  // The real runtime has no CUDA allocator: the session keeps host KV and decodes.
  auto decode = must(DecodeSession::create(session, {256, 1, ShareBufferSetting::On}));
  EXPECT_FALSE(decode.has_device_allocator());
  EXPECT_EQ(count_starting(sink, "Could not create CUDA device KV allocator for device 1 ("), 1u);
  const auto warning = sink.messages(spdlog::level::warn).back();
  EXPECT_TRUE(warning.ends_with("); falling back to CPU KV buffers")) << warning;
  EXPECT_EQ(sink.count(spdlog::level::info, "allocating shared GQA KV on CUDA device memory device_id=1"), 0u);

  const std::size_t p = ref.prompt_len;
  const std::vector<std::int64_t> mask(p, 1);
  EXPECT_EQ(must(decode.step_greedy(std::span(ref.ids).first(p), mask, iota_i64(0, p))), ref.ids[p]);
  EXPECT_FALSE(decode.can_sample_on_device());
}

TEST(DeviceKv, GrowthBeyondI64IsRefusedBeforeAnything) {
  // A bucket is capped by max_length only: with no practical cap, a huge minimum bucket asks for
  // a capacity no tensor dimension can hold.
  auto decode = must(DecodeSession::create(open_session(fixture("shared_buffer")),
                                           {std::numeric_limits<std::uint64_t>::max(), 1, ShareBufferSetting::On}));
  EXPECT_EQ(decode.capacity(), 256u);
  const void* before = must(decode.kv().begin()->second->data_ptr());
  ScopedEnvVar bucket("CORVANE_KV_MIN_BUCKET", "9223372036854775808");  // 2^63
  const std::vector<std::int64_t> ids(257, 1);
  EXPECT_EQ(error_text(decode.step(ids, ids, iota_i64(0, ids.size()))), invalid_text("KV capacity exceeds i64"));
  EXPECT_EQ(decode.capacity(), 256u);
  EXPECT_EQ(decode.past_len(), 0u);
  EXPECT_EQ(must(decode.kv().begin()->second->data_ptr()), before);
}

// A sampler whose device memory is host memory; it records the copies asked of it.
class HostSampler : public DeviceSampler {
 public:
  Result<std::vector<std::int32_t>> argmax_rows(TensorElementType, const void*, std::size_t, std::size_t) override {
    return std::vector<std::int32_t>{};
  }
  Result<std::vector<std::int32_t>> sample_rows(TensorElementType, const void*, std::size_t, std::size_t,
                                                const DeviceSamplingParams&) override {
    return std::vector<std::int32_t>{};
  }
  Result<std::int32_t> sample_row(TensorElementType, const void*, std::size_t, const DeviceSamplingParams&) override {
    return 0;
  }
  Result<void> copy_logits_to_host(TensorElementType, const void* logits, std::size_t count,
                                   std::span<std::byte> host) override {
    copies.push_back({count, host.size()});
    std::memcpy(host.data(), logits, host.size());
    return {};
  }
  std::string_view name() const override { return "host_sampler"; }

  std::vector<std::pair<std::size_t, std::size_t>> copies;  // elements, bytes
};

TEST(DeviceLogits, CopiedToTheHostWithCheckedSizes) {
  HostSampler sampler;
  const std::uint16_t device_logits[] = {0x3c00, 0xc000, 0x4200};  // 1, -2, 3 in float16
  auto host = must(detail::copy_device_logits_to_host(sampler, TensorElementType::Float16, device_logits, 3));
  EXPECT_EQ(std::vector<std::int64_t>(host.shape().begin(), host.shape().end()), (std::vector<std::int64_t>{1, 1, 3}));
  EXPECT_EQ(must(host.widen_to_f32()), (std::vector<float>{1.0f, -2.0f, 3.0f}));
  EXPECT_EQ(sampler.copies, (std::vector<std::pair<std::size_t, std::size_t>>{{3, 6}}));

  // A vocabulary whose byte size overflows is refused before anything is allocated or copied.
  for (std::uint64_t vocab : {(std::uint64_t{1} << 62) + 1, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(error_text(detail::copy_device_logits_to_host(sampler, TensorElementType::Float32, device_logits, vocab)),
              invalid_text("logits byte size overflow"));
  }
  EXPECT_EQ(sampler.copies.size(), 1u);
}


// CUDA memory as the decode session sees it and host memory as the runtime sees it: an allocator
// the session asked for as "Cuda" whose tensors ONNX Runtime places on the CPU while the API table
// describes them as CUDA memory, a CUDA runtime that copies on the host, and a sampler that reads
// host memory. The captured device road then runs whole on this machine.
struct HostCuda {
  static inline OrtAllocator allocator{};
  static inline OrtMemoryInfo* cpu = nullptr;
  static inline OrtMemoryInfo* cuda = nullptr;
  static inline std::set<void*> blocks;
  static inline int copies = 0;
  static inline int device_copies = 0;
  static inline int syncs = 0;
  static inline int binds = 0;

  static void install(OrtApi& table) {
    if (cpu == nullptr) {
      if (OrtStatus* s = PatchedApi::real().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &cpu)) {
        PatchedApi::real().ReleaseStatus(s);
        throw std::runtime_error("cannot describe CPU memory");
      }
      if (OrtStatus* s = PatchedApi::real().CreateMemoryInfo("Cuda", OrtDeviceAllocator, 1, OrtMemTypeDefault, &cuda)) {
        PatchedApi::real().ReleaseStatus(s);
        throw std::runtime_error("cannot describe CUDA memory");
      }
    }
    allocator.version = 14;
    allocator.Alloc = [](OrtAllocator*, size_t size) -> void* { return *blocks.insert(std::malloc(size == 0 ? 1 : size)).first; };
    allocator.Free = [](OrtAllocator*, void* p) {
      blocks.erase(p);
      std::free(p);
    };
    table.GetTensorMemoryInfo = [](const OrtValue* value, const OrtMemoryInfo** out) noexcept -> OrtStatus* {
      void* data = nullptr;
      if (OrtStatus* s = PatchedApi::real().GetTensorMutableData(const_cast<OrtValue*>(value), &data)) return s;
      if (!blocks.contains(data)) return PatchedApi::real().GetTensorMemoryInfo(value, out);
      *out = cuda;
      return nullptr;
    };
    allocator.Info = [](const OrtAllocator*) -> const OrtMemoryInfo* { return cpu; };
    table.CreateAllocator = [](const OrtSession*, const OrtMemoryInfo*, OrtAllocator** out) noexcept -> OrtStatus* {
      *out = &allocator;
      return nullptr;
    };
    table.ReleaseAllocator = [](OrtAllocator* a) noexcept {
      if (a != &allocator) PatchedApi::real().ReleaseAllocator(a);
    };
    table.BindInput = [](OrtIoBinding* binding, const char* name, const OrtValue* value) noexcept -> OrtStatus* {
      ++binds;
      return PatchedApi::real().BindInput(binding, name, value);
    };
    copies = device_copies = syncs = binds = 0;
  }

  static const cuda_runtime::CudaRuntimeFunctions* runtime() {
    static const cuda_runtime::CudaRuntimeFunctions functions{
        [](void* dst, const void* src, std::size_t bytes, int kind) {
          std::memcpy(dst, src, bytes);
          ++copies;
          device_copies += kind == 3;
          return 0;
        },
        [](void* dst, int value, std::size_t bytes) {
          std::memset(dst, value, bytes);
          return 0;
        },
        [] {
          ++syncs;
          return 0;
        },
        [](int) { return 0; },
        [](int* device) {
          *device = 1;
          return 0;
        },
    };
    return &functions;
  }
};

// Greedy on the host over Float32 logits; records what each call asked for.
class HostArgmaxSampler : public HostSampler {
 public:
  Result<std::int32_t> sample_row(TensorElementType type, const void* logits, std::size_t vocab,
                                  const DeviceSamplingParams& params) override {
    rows.push_back({type, vocab, params.temperature, params.greedy});
    if (type != TensorElementType::Float32) return std::unexpected(OrtError::cuda("float32 only"));
    const auto* values = static_cast<const float*>(logits);
    return static_cast<std::int32_t>(std::max_element(values, values + vocab) - values);
  }
  struct Row {
    TensorElementType type;
    std::size_t vocab;
    float temperature;
    bool greedy;
  };
  std::vector<Row> rows;
};

std::shared_ptr<const Session> open_cuda_capture(const fs::path& model) {
  PatchedApi patched;
  FakeCuda::install(PatchedApi::table());
  const RuntimeConfig config =
      config_from({{"CORVANE_EP", "cuda"}, {"CORVANE_CUDA_DEVICE", "1"}, {"CORVANE_CUDA_GRAPH", "1"}});
  SessionPlan plan = SessionPlan::from_runtime_config(config);
  plan.intra_op_threads = 1;
  auto session = must(Session::create(environment(), model, std::move(plan), config));
  if (!session->graph_capture()) throw std::runtime_error("CUDA session lost its graph-capture flag");
  return session;
}

TEST(DeviceCapture, CudaStepsPickTokensOnTheDeviceAndReplayWithoutRebinding) {
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;
  auto session = open_cuda_capture(fixture("shared_buffer"));
  PatchedApi patched;
  HostCuda::install(PatchedApi::table());
  cuda_runtime::ScopedCudaRuntime runtime(HostCuda::runtime());
  common::TestLogSink sink;

  auto decode = must(DecodeSession::create(session, {256, 1, ShareBufferSetting::On}));
  ASSERT_TRUE(decode.has_device_allocator());
  EXPECT_TRUE(decode.can_sample_on_device());
  auto owned = std::make_unique<HostArgmaxSampler>();
  HostArgmaxSampler& sampler = *owned;
  decode.set_device_sampler(std::move(owned));

  std::vector<std::int64_t> mask(p, 1);
  std::int64_t token = must(decode.step_greedy(std::span(ref.ids).first(p), mask, iota_i64(0, p)));
  ASSERT_EQ(token, ref.ids[p]);
  EXPECT_TRUE(sampler.rows.empty());  // a prefill runs the standard road

  DeviceSamplingParams params;
  params.temperature = 0.7f;
  int binds_after_capture = -1;
  for (std::size_t j = p; j + 1 < ref.ids.size(); ++j) {
    mask.push_back(1);
    const auto position = static_cast<std::int64_t>(j);
    token = must(decode.step_sample(std::span(&token, 1), mask, std::span(&position, 1), params));
    ASSERT_EQ(token, ref.ids[j + 1]) << "position " << j;
    ASSERT_TRUE(decode.capture());
    EXPECT_TRUE(decode.capture()->logits_on_device);
    EXPECT_TRUE(decode.capture()->inputs_on_device);
    EXPECT_EQ(decode.capture()->device, 1u);
    if (binds_after_capture < 0) binds_after_capture = HostCuda::binds;
  }
  // Once captured, the device-resident inputs are rewritten in place and never bound again.
  EXPECT_EQ(HostCuda::binds, binds_after_capture);
  ASSERT_EQ(sampler.rows.size(), ref.ids.size() - 1 - p);
  for (const auto& row : sampler.rows) {
    EXPECT_EQ(row.type, TensorElementType::Float32);
    EXPECT_EQ(row.vocab, ref.vocab);
    EXPECT_EQ(row.temperature, 0.7f);
    EXPECT_FALSE(row.greedy);
  }
  EXPECT_GT(HostCuda::copies, 0);
  EXPECT_GT(HostCuda::syncs, 0);

  // Without parameters the device logits come to the host, a copy of the step's row.
  const std::size_t last = ref.ids.size() - 1;
  mask.push_back(1);
  const auto position = static_cast<std::int64_t>(last);
  auto logits = must(decode.step_logits(std::span(&ref.ids[last], 1), mask, std::span(&position, 1)));
  EXPECT_LT(max_abs_diff(logits_row(logits, 0), ref.step_row(last)), kTolerance);
  EXPECT_EQ(sampler.copies.size(), 1u);
  EXPECT_TRUE(decode.captured());
  EXPECT_FALSE(decode.capture_disabled());
  EXPECT_EQ(sink.messages(spdlog::level::warn), std::vector<std::string>{});
}

TEST(DeviceCapture, CudaKvGrowsOnTheDeviceKeepingHeldPositions) {
  // Buckets of 4: the prompt and the steps after it cross several growths, each a device-to-device
  // copy of the held rows into a zeroed larger buffer and a recapture.
  ScopedEnvVar bucket("CORVANE_KV_MIN_BUCKET", "4");
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;
  auto session = open_cuda_capture(fixture("shared_buffer"));
  PatchedApi patched;
  HostCuda::install(PatchedApi::table());
  cuda_runtime::ScopedCudaRuntime runtime(HostCuda::runtime());
  auto decode = must(DecodeSession::create(session, {64, 1, ShareBufferSetting::On}));
  ASSERT_TRUE(decode.has_device_allocator());
  decode.set_device_sampler(std::make_unique<HostArgmaxSampler>());
  EXPECT_EQ(decode.capacity(), 4u);

  std::vector<std::int64_t> mask(p, 1);
  std::int64_t token = must(decode.step_greedy(std::span(ref.ids).first(p), mask, iota_i64(0, p)));
  ASSERT_EQ(token, ref.ids[p]);
  std::set<std::int32_t> graph_ids;
  for (std::size_t j = p; j + 1 < ref.ids.size(); ++j) {
    mask.push_back(1);
    const auto position = static_cast<std::int64_t>(j);
    token = must(decode.step_greedy(std::span(&token, 1), mask, std::span(&position, 1)));
    ASSERT_EQ(token, ref.ids[j + 1]) << "position " << j;
    graph_ids.insert(*decode.graph_id());
  }
  EXPECT_GE(decode.capacity(), ref.ids.size() - 1);
  EXPECT_GT(HostCuda::device_copies, 0);
  EXPECT_GT(graph_ids.size(), 1u);  // a growth under a captured graph takes a new id
  EXPECT_FALSE(decode.capture_disabled());
}

// A CUDA allocator is there but no CUDA runtime loads: device KV could be neither zeroed, grown
// nor synchronised, so the session keeps host KV, says so once, and decodes.
TEST(DeviceKv, CudaKvWithoutALoadableRuntimeFallsBackToHostKv) {
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;
  auto session = open_cuda_capture(fixture("shared_buffer"));
  PatchedApi patched;
  HostCuda::install(PatchedApi::table());
  cuda_runtime::ScopedCudaRuntime runtime(nullptr, "could not load CUDA runtime (cudart): libcudart.so: gone");
  common::TestLogSink sink;
  auto decode = must(DecodeSession::create(session, {256, 1, ShareBufferSetting::On}));
  EXPECT_FALSE(decode.has_device_allocator());
  EXPECT_EQ(count_starting(sink, "CUDA runtime unavailable for device KV on device 1 (Invalid argument: could not "
                                 "load CUDA runtime (cudart): libcudart.so: gone); falling back to CPU KV buffers"),
            1u);
  EXPECT_EQ(sink.messages(spdlog::level::warn).size(), 1u);
  EXPECT_TRUE(HostCuda::blocks.empty());  // nothing was allocated on the device
  std::vector<std::int64_t> mask(p, 1);
  EXPECT_EQ(must(decode.step_greedy(std::span(ref.ids).first(p), mask, iota_i64(0, p))), ref.ids[p]);
}

TEST(DeviceCapture, NoUsableDriverFallsBackToTheStandardRoadForGood) {
  // The fake device memory below is host memory, which a real sampler must not be given.
  if (make_cuda_device_sampler(1)) GTEST_SKIP() << "this machine has a usable CUDA driver and device 1";
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;
  auto session = open_cuda_capture(fixture("shared_buffer"));
  PatchedApi patched;
  HostCuda::install(PatchedApi::table());
  cuda_runtime::ScopedCudaRuntime runtime(HostCuda::runtime());
  common::TestLogSink sink;

  // The real sampler is made on the first captured step; without a driver that fails.
  auto decode = must(DecodeSession::create(session, {256, 1, ShareBufferSetting::On}));
  std::vector<std::int64_t> mask(p, 1);
  std::int64_t token = must(decode.step_greedy(std::span(ref.ids).first(p), mask, iota_i64(0, p)));
  for (std::size_t j = p; j + 1 < ref.ids.size(); ++j) {
    mask.push_back(1);
    const auto position = static_cast<std::int64_t>(j);
    token = must(decode.step_greedy(std::span(&token, 1), mask, std::span(&position, 1)));
    ASSERT_EQ(token, ref.ids[j + 1]) << "position " << j;
  }
  EXPECT_TRUE(decode.capture_disabled());
  EXPECT_FALSE(decode.capture());
  EXPECT_FALSE(decode.can_sample_on_device());
  const auto warnings = sink.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(std::string(kFallbackPrefix) + " error=CUDA error: create CUDA context (1): "))
      << warnings[0];
}
}  // namespace
}  // namespace corvane::ort
