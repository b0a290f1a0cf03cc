// The CUDA sampler's host side against a scripted driver and NVRTC: what it asks of the driver,
// in which order, with which arguments, how the scratch buffers grow, and every failure text.
// Device memory is host memory here; the "kernels" write a recognisable id per row.

#include "ort/cuda_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ort/cuda_kernels.h"

namespace corvane::ort {
namespace {

using cuda::CuContext;
using cuda::CuDevicePtr;
using cuda::CuFunction;
using cuda::CuModule;
using cuda::CuResult;

// Moves the value out of a successful Result; a failure throws with the error text, which gtest
// reports as a failure of the running test.
template <typename T>
T must_ok(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Both switches are read once per process; this suite runs with the context sync on.
const bool kSyncOn = (::setenv("CORVANE_ARGMAX_CTX_SYNC", "1", 1), true);

// One decoded cuLaunchKernel call. Sample kernels take ten parameters and argmax kernels four, so
// work and the sampling settings stay zero for argmax launches.
struct Launch {
  std::string kernel;
  unsigned grid[3];
  unsigned block[3];
  unsigned shared;
  void* stream;
  CuDevicePtr logits;
  int rows;
  int vocab;
  CuDevicePtr work;  // sample kernels only
  float temperature, top_p, min_p, rng;
  int top_k;
  CuDevicePtr out;
};

// All state of the scripted driver and NVRTC lives in statics, because the API tables hold
// capture-free lambdas; reset restores it before and after each test.
struct Fake {
  static inline std::vector<std::string> calls;
  // Call name -> which occurrence (1-based) fails, and with which code.
  static inline std::map<std::string, std::pair<int, int>> failures;
  // Occurrences of each call name since the last reset or clear, matched against failures to fail
  // exactly the nth call.
  static inline std::map<std::string, int> seen;
  static inline std::map<CuDevicePtr, std::size_t> live;  // allocation -> bytes
  // Sizes of every successful allocation in order, freed ones included.
  static inline std::vector<std::size_t> allocated;
  // Owns the kernel names so a function handle can point at a stable c_str; set nodes do not move
  // when others are inserted.
  static inline std::set<std::string> function_names;
  static inline std::vector<std::string> functions_asked;
  static inline std::vector<std::string> modules_loaded;
  static inline int modules_live = 0;
  static inline int contexts_retained = 0;
  // The context current on this thread; tests set it to null to make the sampler bind its context
  // again.
  static inline CuContext current = nullptr;
  // Compute capability the attribute query reports; the default 8.6 is why compute_86 appears in
  // the compile-failure text.
  static inline int major = 8, minor = 6;
  static inline std::vector<Launch> launches;
  // NVRTC
  static inline std::vector<std::string> programs;
  static inline std::vector<std::string> options;
  static inline int programs_live = 0;

  // A fixed non-null handle that is compared, never dereferenced.
  static CuContext context() { return reinterpret_cast<CuContext>(0x1234); }

  // Records the call, counts it, and returns the configured code only on the matching occurrence,
  // else 0. With failures["cuMemAlloc_v2"] = {2, 100}, the first allocation succeeds and the
  // second returns 100.
  static int step(const char* name) {
    calls.emplace_back(name);
    const int n = ++seen[name];
    auto f = failures.find(name);
    return f != failures.end() && f->second.first == n ? f->second.second : 0;
  }

  static void reset() {
    // The module cache goes first: unloading modules and releasing contexts call back into the
    // fake and move counters, which are zeroed afterwards.
    CudaSampler::clear_module_cache();
    for (auto& [address, bytes] : live) {
      // Only allocations up to kRealLimit were malloc'd; larger ones have nothing to free.
      if (bytes <= kRealLimit) std::free(reinterpret_cast<void*>(address));
    }
    calls.clear();
    failures.clear();
    seen.clear();
    live.clear();
    allocated.clear();
    functions_asked.clear();
    modules_loaded.clear();
    modules_live = contexts_retained = 0;
    current = nullptr;
    major = 8;
    minor = 6;
    launches.clear();
    programs.clear();
    options.clear();
    programs_live = 0;
  }

  // Larger "allocations" get an address but no memory: they are never written.
  static constexpr std::size_t kRealLimit = std::size_t{1} << 24;
  // Advanced by each large allocation's size, and never reset, so virtual addresses do not repeat
  // within the process.
  static inline CuDevicePtr next_virtual = 0x100000000ull;

  static const cuda::DriverApi& driver() {
    static const cuda::DriverApi api = [] {
      cuda::DriverApi a;
      a.init = [](unsigned) { return step("cuInit"); };
      a.device_get = [](int* device, int ordinal) {
        *device = ordinal;
        return step("cuDeviceGet");
      };
      a.primary_ctx_retain = [](CuContext* ctx, int) {
        // The retain counts only on success, while the release counts before its step, so a failed
        // release still balances the count.
        if (int r = step("cuDevicePrimaryCtxRetain")) return r;
        *ctx = context();
        ++contexts_retained;
        return 0;
      };
      a.primary_ctx_release = [](int) {
        --contexts_retained;
        return step("cuDevicePrimaryCtxRelease");
      };
      a.ctx_set_current = [](CuContext ctx) {
        if (int r = step("cuCtxSetCurrent")) return r;
        current = ctx;
        return 0;
      };
      // Never fails and is not recorded in calls, so it is absent from every expected call list; a
      // context already current skips cuCtxSetCurrent, as the argmax test shows.
      a.ctx_get_current = [](CuContext* ctx) {
        *ctx = current;
        return 0;
      };
      a.ctx_synchronize = [] { return step("cuCtxSynchronize"); };
      a.device_get_attribute = [](int* value, int attribute, int) {
        if (int r = step("cuDeviceGetAttribute")) return r;
        *value = attribute == cuda::kAttributeComputeCapabilityMajor ? major : minor;
        return 0;
      };
      a.module_load_data = [](CuModule* module, const void* image) {
        if (int r = step("cuModuleLoadData")) return r;
        // The image is kept as text, the PTX the fake NVRTC produced; the handle is the 1-based
        // count of loads.
        modules_loaded.emplace_back(static_cast<const char*>(image));
        ++modules_live;
        *module = reinterpret_cast<CuModule>(modules_loaded.size());
        return 0;
      };
      a.module_unload = [](CuModule) {
        --modules_live;
        return step("cuModuleUnload");
      };
      a.module_get_function = [](CuFunction* function, CuModule, const char* name) {
        // Recorded before the step so a failing lookup still shows in functions_asked.
        functions_asked.emplace_back(name);
        if (int r = step("cuModuleGetFunction")) return r;
        *function = reinterpret_cast<CuFunction>(const_cast<char*>(function_names.insert(name).first->c_str()));
        return 0;
      };
      a.mem_alloc = [](CuDevicePtr* pointer, std::size_t bytes) {
        if (int r = step("cuMemAlloc_v2")) return r;
        allocated.push_back(bytes);
        *pointer = bytes <= kRealLimit ? reinterpret_cast<CuDevicePtr>(std::malloc(bytes)) : (next_virtual += bytes);
        live[*pointer] = bytes;
        return 0;
      };
      a.mem_free = [](CuDevicePtr pointer) {
        auto it = live.find(pointer);
        // Freeing an address this fake never handed out is logged under its own name, so a call
        // list would show it.
        if (it == live.end()) return step("cuMemFree_v2 of unknown memory");
        if (it->second <= kRealLimit) std::free(reinterpret_cast<void*>(pointer));
        live.erase(it);
        return step("cuMemFree_v2");
      };
      a.launch_kernel = [](CuFunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                           unsigned shared, cuda::CuStream stream, void** params, void** extra) {
        if (int r = step("cuLaunchKernel")) return r;
        // Arguments must come through params; a launch using extra fails.
        if (extra != nullptr) return 1;
        Launch l{};
        l.kernel = reinterpret_cast<const char*>(f);
        l.grid[0] = gx, l.grid[1] = gy, l.grid[2] = gz;
        l.block[0] = bx, l.block[1] = by, l.block[2] = bz;
        l.shared = shared;
        l.stream = stream;
        l.logits = *static_cast<CuDevicePtr*>(params[0]);
        l.rows = *static_cast<int*>(params[1]);
        l.vocab = *static_cast<int*>(params[2]);
        // Names starting with sample use the ten-parameter layout: logits, rows, vocab, work,
        // temperature, top_k, top_p, min_p, rng, out.
        if (l.kernel.starts_with("sample")) {
          l.work = *static_cast<CuDevicePtr*>(params[3]);
          l.temperature = *static_cast<float*>(params[4]);
          l.top_k = *static_cast<int*>(params[5]);
          l.top_p = *static_cast<float*>(params[6]);
          l.min_p = *static_cast<float*>(params[7]);
          l.rng = *static_cast<float*>(params[8]);
          l.out = *static_cast<CuDevicePtr*>(params[9]);
        } else {
          l.out = *static_cast<CuDevicePtr*>(params[3]);
        }
        // The kernel's result: a recognisable id per row in the output buffer.
        auto* out = reinterpret_cast<int*>(l.out);
        // Writing the ids requires the output buffer to be real memory; ids 1000, 1001, ...
        // identify the row that produced them.
        for (int r = 0; r < l.rows; ++r) out[r] = 1000 + r;
        launches.push_back(l);
        return 0;
      };
      a.memcpy_dtoh = [](void* host, CuDevicePtr device, std::size_t bytes) {
        if (int r = step("cuMemcpyDtoH_v2")) return r;
        // Device memory is host memory here, so a plain memcpy performs the copy.
        std::memcpy(host, reinterpret_cast<const void*>(device), bytes);
        return 0;
      };
      a.stream_synchronize = [](cuda::CuStream) { return step("cuStreamSynchronize"); };
      a.get_error_string = [](CuResult code, const char** text) {
        static std::map<int, std::string> texts;
        *text = (texts[code] = "fake error " + std::to_string(code)).c_str();
        return 0;
      };
      return a;
    }();
    return api;
  }

  static const cuda::NvrtcApi& nvrtc() {
    static const cuda::NvrtcApi api = [] {
      cuda::NvrtcApi a;
      a.create_program = [](cuda::NvrtcProgram* program, const char* source, const char* name, int, const char* const*,
                            const char* const*) {
        if (int r = step("nvrtcCreateProgram")) return r;
        // Kept as name|source so the PTX text below can be derived from the program's name.
        programs.push_back(std::string(name) + "|" + source);
        ++programs_live;
        *program = reinterpret_cast<cuda::NvrtcProgram>(programs.size());
        return 0;
      };
      a.compile_program = [](cuda::NvrtcProgram, int n, const char* const* opts) {
        // Options are recorded before the step, so a failing compile still shows what it was
        // given.
        for (int i = 0; i < n; ++i) options.emplace_back(opts[i]);
        return step("nvrtcCompileProgram");
      };
      a.get_program_log_size = [](cuda::NvrtcProgram, std::size_t* size) {
        *size = 9;
        return 0;
      };
      a.get_program_log = [](cuda::NvrtcProgram, char* log) {
        std::memcpy(log, "bad line", 9);
        return 0;
      };
      a.get_ptx_size = [](cuda::NvrtcProgram program, std::size_t* size) {
        *size = ("ptx of " + programs.at(reinterpret_cast<std::size_t>(program) - 1).substr(0, 6)).size() + 1;
        return 0;
      };
      a.get_ptx = [](cuda::NvrtcProgram program, char* ptx) {
        const std::string text = "ptx of " + programs.at(reinterpret_cast<std::size_t>(program) - 1).substr(0, 6);
        std::memcpy(ptx, text.c_str(), text.size() + 1);
        return 0;
      };
      a.destroy_program = [](cuda::NvrtcProgram* program) {
        --programs_live;
        *program = nullptr;
        return 0;
      };
      // Only code 6 has text; the failure cases use 100, which prints as "?".
      a.get_error_string = [](cuda::NvrtcResult code) -> const char* { return code == 6 ? "fake compile error" : "?"; };
      return a;
    }();
    return api;
  }

  // A source that always yields the fake NVRTC table; one test passes a failing source instead.
  static CudaSampler::NvrtcSource nvrtc_source() {
    return []() -> std::expected<const cuda::NvrtcApi*, std::string> { return &nvrtc(); };
  }
};

class CudaSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kSyncOn);
    Fake::reset();
  }
  void TearDown() override { Fake::reset(); }

  static std::unique_ptr<CudaSampler> make(std::int32_t device = 0) {
    auto s = CudaSampler::create_with(device, Fake::driver(), Fake::nvrtc_source());
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
  }
  // Yields "<success>" or the error message, so successes and failures compare as strings.
  static std::string message(const auto& r) { return r ? std::string("<success>") : r.error().message(); }
};

TEST_F(CudaSamplerTest, CreationCompilesForTheDevicesArchitectureAndReleasesEverything) {
  Fake::major = 8;
  Fake::minor = 9;
  {
    auto sampler = make(3);
    EXPECT_EQ(sampler->name(), "cuda_sampler");
    EXPECT_EQ(sampler->architecture(), "compute_89");
    // One option per program, both derived from capability 8.9.
    EXPECT_EQ(Fake::options, (std::vector<std::string>{"--gpu-architecture=compute_89", "--gpu-architecture=compute_89"}));
    ASSERT_EQ(Fake::programs.size(), 2u);
    EXPECT_EQ(Fake::programs[0], "argmax.cu|" + std::string(cuda::kArgmaxProgram));
    EXPECT_EQ(Fake::programs[1], "sample.cu|" + std::string(cuda::kSampleProgram));
    EXPECT_EQ(Fake::programs_live, 0);
    EXPECT_EQ(Fake::modules_loaded, (std::vector<std::string>{"ptx of argmax", "ptx of sample"}));
    EXPECT_EQ(Fake::functions_asked, (std::vector<std::string>{"argmax_f16", "argmax_bf16", "argmax_f32", "sample_f16",
                                                                "sample_bf16", "sample_f32"}));
    // Creation allocates two four-byte scratch buffers, the ones the failure texts call argmax
    // scratch and sample scratch.
    EXPECT_EQ(Fake::allocated, (std::vector<std::size_t>{4, 4}));
    EXPECT_EQ(Fake::current, Fake::context());
    EXPECT_EQ(Fake::contexts_retained, 2);  // the sampler's, and the module cache's
  }
  EXPECT_TRUE(Fake::live.empty());
  // The modules stay loaded for the next sampler of the device, in a context the cache holds.
  EXPECT_EQ(Fake::modules_live, 2);
  EXPECT_EQ(Fake::contexts_retained, 1);
  CudaSampler::clear_module_cache();
  EXPECT_EQ(Fake::modules_live, 0);
  EXPECT_EQ(Fake::contexts_retained, 0);
}

// Every request builds a decode session and with it a sampler: only the first sampler of a
// device compiles and loads the kernels; the others take the process's modules.
TEST_F(CudaSamplerTest, KernelsAreCompiledOncePerDeviceForTheLifeOfTheProcess) {
  // The first sampler of device 3 compiles and loads; it is destroyed at once but its modules stay
  // cached.
  make(3).reset();
  ASSERT_EQ(Fake::programs.size(), 2u);
  for (int request = 0; request < 3; ++request) {
    auto sampler = make(3);
    const float logits[4] = {};
    // Host arrays serve as device logits because the fake's device memory is host memory; the
    // single row gets id 1000.
    EXPECT_EQ(must_ok(sampler->argmax_rows(TensorElementType::Float32, logits, 1, 4)), std::vector<std::int32_t>{1000});
    DeviceSamplingParams params;
    params.greedy = false;
    EXPECT_EQ(must_ok(sampler->sample_rows(TensorElementType::Float16, logits, 1, 4, params)),
              std::vector<std::int32_t>{1000});
  }
  EXPECT_EQ(Fake::programs.size(), 2u);
  EXPECT_EQ(Fake::modules_loaded.size(), 2u);
  // Indices 0 and 1 belong to the first request; later requests append further launches.
  EXPECT_EQ(Fake::launches.at(0).kernel, "argmax_f32");
  EXPECT_EQ(Fake::launches.at(1).kernel, "sample_f16");
  // Another device compiles its own.
  make(4).reset();
  EXPECT_EQ(Fake::programs.size(), 4u);
  EXPECT_EQ(Fake::modules_live, 4);
  // One cached context each for devices 3 and 4.
  EXPECT_EQ(Fake::contexts_retained, 2);
}

TEST_F(CudaSamplerTest, CreationFailuresNameTheirStepAndLeakNothing) {
  struct Case {
    const char* call;
    int occurrence;
    std::string expected;
  };
  // cuDeviceGetAttribute 1 is the major query and 2 the minor; cuModuleGetFunction 2 and 6 hit
  // argmax_bf16 and sample_f32 in the lookup order f16, bf16, f32; only the compile failure adds
  // options and log.
  const std::vector<Case> cases = {
      {"cuInit", 1, "create CUDA context (2): cuInit: CUDA driver error 100 (fake error 100)"},
      {"cuDeviceGet", 1, "create CUDA context (2): cuDeviceGet: CUDA driver error 100 (fake error 100)"},
      {"cuDevicePrimaryCtxRetain", 1,
       "create CUDA context (2): cuDevicePrimaryCtxRetain: CUDA driver error 100 (fake error 100)"},
      {"cuCtxSetCurrent", 1, "create CUDA context (2): cuCtxSetCurrent: CUDA driver error 100 (fake error 100)"},
      {"cuDeviceGetAttribute", 1, "query CC major: CUDA driver error 100 (fake error 100)"},
      {"cuDeviceGetAttribute", 2, "query CC minor: CUDA driver error 100 (fake error 100)"},
      {"nvrtcCompileProgram", 1,
       "NVRTC compile argmax: nvrtcCompileProgram failed: 100 (?); options: --gpu-architecture=compute_86; log: bad "
       "line"},
      {"nvrtcCreateProgram", 2, "NVRTC compile sample: nvrtcCreateProgram failed: 100 (?)"},
      {"cuModuleLoadData", 1, "load argmax module: CUDA driver error 100 (fake error 100)"},
      {"cuModuleLoadData", 2, "load sample module: CUDA driver error 100 (fake error 100)"},
      {"cuModuleGetFunction", 2, "load argmax_bf16: CUDA driver error 100 (fake error 100)"},
      {"cuModuleGetFunction", 6, "load sample_f32: CUDA driver error 100 (fake error 100)"},
      {"cuMemAlloc_v2", 1, "alloc argmax scratch: CUDA driver error 100 (fake error 100)"},
      {"cuMemAlloc_v2", 2, "alloc sample scratch: CUDA driver error 100 (fake error 100)"},
  };
  // Each case arms one occurrence of one call with code 100 and expects a Cuda error naming the
  // step, with every allocation, module, context and program released.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.occurrence));
    Fake::reset();
    Fake::failures[c.call] = {c.occurrence, 100};
    auto sampler = CudaSampler::create_with(2, Fake::driver(), Fake::nvrtc_source());
    ASSERT_FALSE(sampler);
    EXPECT_EQ(sampler.error().kind(), OrtError::Kind::Cuda);
    EXPECT_EQ(sampler.error().message(), c.expected);
    EXPECT_TRUE(Fake::live.empty());
    EXPECT_EQ(Fake::modules_live, 0);
    EXPECT_EQ(Fake::contexts_retained, 0);
    EXPECT_EQ(Fake::programs_live, 0);
  }

  // No NVRTC: the compile step says why.
  Fake::reset();
  // A failing NVRTC source surfaces at the first compile, its text after the argmax prefix, and
  // the retained context is released.
  auto no_nvrtc = CudaSampler::create_with(0, Fake::driver(), []() -> std::expected<const cuda::NvrtcApi*, std::string> {
    return std::unexpected("could not load NVRTC (libnvrtc): libnvrtc.so: gone");
  });
  EXPECT_EQ(message(no_nvrtc), "NVRTC compile argmax: could not load NVRTC (libnvrtc): libnvrtc.so: gone");
  EXPECT_EQ(Fake::contexts_retained, 0);
}

TEST_F(CudaSamplerTest, ArgmaxLaunchesOneBlockPerRowAndReadsItsScratch) {
  auto sampler = make();
  const float logits[6] = {};
  const auto logits_address = reinterpret_cast<CuDevicePtr>(logits);

  // No rows: no device work at all.
  Fake::calls.clear();
  // Zero rows return empty before any driver call, binding included.
  EXPECT_TRUE(must_ok(sampler->argmax_rows(TensorElementType::Float16, logits, 0, 5)).empty());
  EXPECT_TRUE(Fake::calls.empty());

  Fake::current = nullptr;  // another context is current on this thread
  EXPECT_EQ(must_ok(sampler->argmax_rows(TensorElementType::Float16, logits, 3, 5)),
            (std::vector<std::int32_t>{1000, 1001, 1002}));
  // With another context current the call binds first, synchronizes the context because the switch
  // is on, allocates the 12-byte scratch before freeing the old one, launches, copies the ids and
  // waits on the stream.
  EXPECT_EQ(Fake::calls, (std::vector<std::string>{"cuCtxSetCurrent", "cuCtxSynchronize", "cuMemAlloc_v2",
                                                   "cuMemFree_v2", "cuLaunchKernel", "cuMemcpyDtoH_v2",
                                                   "cuStreamSynchronize"}));
  EXPECT_EQ(Fake::allocated.back(), 12u);  // exactly rows x 4 bytes
  ASSERT_EQ(Fake::launches.size(), 1u);
  const Launch l = Fake::launches[0];  // a copy: later launches reallocate the list
  EXPECT_EQ(l.kernel, "argmax_f16");
  // One block of 1024 threads per row, no dynamic shared memory, on the default stream.
  EXPECT_EQ(std::vector<unsigned>(l.grid, l.grid + 3), (std::vector<unsigned>{3, 1, 1}));
  EXPECT_EQ(std::vector<unsigned>(l.block, l.block + 3), (std::vector<unsigned>{1024, 1, 1}));
  EXPECT_EQ(l.shared, 0u);
  EXPECT_EQ(l.stream, nullptr);
  EXPECT_EQ(l.logits, logits_address);
  EXPECT_EQ(l.rows, 3);
  EXPECT_EQ(l.vocab, 5);
  EXPECT_TRUE(Fake::live.contains(l.out));

  // Fewer rows reuse the buffer; the context is already current; each type has its kernel; an
  // empty vocabulary is the kernel's business.
  Fake::calls.clear();
  for (auto [type, kernel] : {std::pair{TensorElementType::Float32, "argmax_f32"},
                              std::pair{TensorElementType::BFloat16, "argmax_bf16"}}) {
    // Two rows fit the three-row buffer, so the same out pointer is reused; vocab 0 still
    // launches.
    EXPECT_EQ(must_ok(sampler->argmax_rows(type, logits, 2, 0)), (std::vector<std::int32_t>{1000, 1001}));
    EXPECT_EQ(Fake::launches.back().kernel, kernel);
    EXPECT_EQ(Fake::launches.back().out, l.out);
  }
  EXPECT_EQ(std::count(Fake::calls.begin(), Fake::calls.end(), "cuMemAlloc_v2"), 0);
  EXPECT_EQ(std::count(Fake::calls.begin(), Fake::calls.end(), "cuCtxSetCurrent"), 0);
  // The context synchronize runs on every call, even with the context already current.
  EXPECT_EQ(std::count(Fake::calls.begin(), Fake::calls.end(), "cuCtxSynchronize"), 2);
}

TEST_F(CudaSamplerTest, SamplingPassesItsSettingsWithTheDrawClampedAndTopKCapped) {
  auto sampler = make();
  const float logits[14] = {};
  struct Case {
    DeviceSamplingParams params;
    int top_k;
    float rng;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The first field is top_k and the fifth the draw: top_k above the vocabulary 7 is cut to 7
  // while 0 stays 0; a draw of 1 or more becomes 0.99999994, the largest float below 1, and a NaN
  // or negative draw becomes 0.
  const std::vector<Case> cases = {
      {{3, 0.7f, 0.9f, 0.05f, 0.25f, false}, 3, 0.25f},
      {{0, 1.0f, 1.0f, 0.0f, 1.5f, false}, 0, 0.99999994f},
      {{100, 0.0f, 0.5f, 1.0f, 1.0f, false}, 7, 0.99999994f},
      {{std::uint64_t{1} << 40, -2.0f, 0.0f, 2.0f, nan, false}, 7, 0.0f},
      {{7, nan, nan, nan, -0.5f, false}, 7, 0.0f},
  };
  for (const Case& c : cases) {
    auto ids = sampler->sample_rows(TensorElementType::BFloat16, logits, 2, 7, c.params);
    EXPECT_EQ(must_ok(std::move(ids)), (std::vector<std::int32_t>{1000, 1001}));
    const Launch& l = Fake::launches.back();
    EXPECT_EQ(l.kernel, "sample_bf16");
    EXPECT_EQ(l.grid[0], 2u);
    EXPECT_EQ(l.block[0], 1024u);
    EXPECT_EQ(l.rows, 2);
    EXPECT_EQ(l.vocab, 7);
    EXPECT_EQ(l.top_k, c.top_k);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(l.rng), std::bit_cast<std::uint32_t>(c.rng));
    // Temperature, top-p and min-p are the kernel's to interpret, bit for bit.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(l.temperature), std::bit_cast<std::uint32_t>(c.params.temperature));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(l.top_p), std::bit_cast<std::uint32_t>(c.params.top_p));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(l.min_p), std::bit_cast<std::uint32_t>(c.params.min_p));
    EXPECT_EQ(Fake::live.at(l.work), 2u * 7u * 4u);  // the work buffer is rows x vocab floats
  }
  // Grown once to what the calls needed: 2 ids and 14 floats.
  EXPECT_EQ(Fake::allocated, (std::vector<std::size_t>{4, 4, 8, 56}));

  // One row; greedy takes the argmax kernel, in both forms.
  EXPECT_EQ(must_ok(sampler->sample_row(TensorElementType::Float32, logits, 7, {0, 0.5f, 0.9f, 0.0f, 0.3f, false})), 1000);
  EXPECT_EQ(Fake::launches.back().kernel, "sample_f32");
  EXPECT_EQ(Fake::launches.back().rows, 1);
  EXPECT_EQ(must_ok(sampler->sample_row(TensorElementType::Float16, logits, 7, DeviceSamplingParams::greedy_params())),
            1000);
  EXPECT_EQ(Fake::launches.back().kernel, "argmax_f16");
  auto greedy = DeviceSamplingParams::greedy_params();
  greedy.temperature = 0.5f;
  // Greedy ignores the temperature and still uses the argmax kernel for several rows.
  EXPECT_EQ(must_ok(sampler->sample_rows(TensorElementType::Float16, logits, 2, 7, greedy)).size(), 2u);
  EXPECT_EQ(Fake::launches.back().kernel, "argmax_f16");
}

TEST_F(CudaSamplerTest, SizeAndTypeChecksComeInTheirOrder) {
  auto sampler = make();
  const float logits[4] = {};
  const DeviceSamplingParams sampled{0, 1.0f, 1.0f, 0.0f, 0.5f, false};
  const std::size_t two31 = std::size_t{1} << 31;
  const std::size_t two62 = std::size_t{1} << 62;

  // An unsupported type is refused after the scratch has grown for the rows.
  Fake::calls.clear();
  // Five rows grow the argmax scratch to 20 bytes before the dtype check refuses Int64.
  EXPECT_EQ(message(sampler->argmax_rows(TensorElementType::Int64, logits, 5, 4)),
            "device argmax unsupported logits dtype Int64");
  EXPECT_EQ(Fake::allocated.back(), 20u);
  EXPECT_EQ(message(sampler->sample_rows(TensorElementType::Float8E4M3, logits, 1, 4, sampled)),
            "device sample unsupported logits dtype Float8E4M3");
  // Zero rows succeed even with vocab 0; one row with vocab 0 fails before any driver call.
  EXPECT_EQ(message(sampler->sample_rows(TensorElementType::Float32, logits, 0, 0, sampled)), "<success>");
  Fake::calls.clear();
  EXPECT_EQ(message(sampler->sample_rows(TensorElementType::Float32, logits, 1, 0, sampled)),
            "device sample requires vocab > 0");
  EXPECT_TRUE(Fake::calls.empty());

  // Byte-size overflow is checked before the i32 limits: 2^62 rows of 4 bytes pass 2^64, while
  // 2^31 rows need only 2^33 bytes and fail on the row limit; for sampling 1 x 2^62 x 4 overflows
  // and 2 x 2^31 x 4 fits, leaving the vocab limit.
  const std::vector<std::pair<std::string, std::string>> results = {
      {message(sampler->argmax_rows(TensorElementType::Float32, logits, two62, 4)), "argmax scratch size overflow"},
      {message(sampler->argmax_rows(TensorElementType::Float32, logits, two31, 4)), "row count 2147483648 exceeds i32"},
      {message(sampler->argmax_rows(TensorElementType::Float32, logits, 1, two31)), "vocab 2147483648 exceeds i32"},
      {message(sampler->sample_rows(TensorElementType::Float32, logits, 4, std::size_t{1} << 63, sampled)),
       "sample scratch size overflow"},
      {message(sampler->sample_rows(TensorElementType::Float32, logits, 1, two62, sampled)),
       "sample scratch size overflow"},
      {message(sampler->sample_rows(TensorElementType::Float32, logits, 2, two31, sampled)),
       "vocab 2147483648 exceeds i32"},
  };
  for (const auto& [got, expected] : results) EXPECT_EQ(got, expected);
  EXPECT_TRUE(Fake::launches.empty());
}

TEST_F(CudaSamplerTest, DriverFailuresAreReportedAndTheSamplerStaysUsable) {
  auto sampler = make();
  const float logits[8] = {};
  const DeviceSamplingParams sampled{0, 1.0f, 1.0f, 0.0f, 0.5f, false};
  struct Case {
    const char* call;
    int occurrence;  // counted from the start of the operation
    bool sample;
    std::string expected;
  };
  // For sampling the second allocation of the operation is the one named sample scratch.
  const std::vector<Case> cases = {
      {"cuCtxSetCurrent", 1, false, "bind context: CUDA driver error 700 (fake error 700)"},
      {"cuCtxSynchronize", 1, true, "ctx synchronize: CUDA driver error 700 (fake error 700)"},
      {"cuMemAlloc_v2", 1, false, "grow argmax scratch: CUDA driver error 700 (fake error 700)"},
      {"cuMemAlloc_v2", 2, true, "grow sample scratch: CUDA driver error 700 (fake error 700)"},
      {"cuLaunchKernel", 1, false, "launch argmax: CUDA driver error 700 (fake error 700)"},
      {"cuLaunchKernel", 1, true, "launch sample: CUDA driver error 700 (fake error 700)"},
      {"cuMemcpyDtoH_v2", 1, false, "copy argmax result: CUDA driver error 700 (fake error 700)"},
      {"cuMemcpyDtoH_v2", 1, true, "copy sample result: CUDA driver error 700 (fake error 700)"},
      {"cuStreamSynchronize", 1, true, "stream synchronize: CUDA driver error 700 (fake error 700)"},
  };
  std::size_t rows = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ++rows;  // every case needs the scratch to grow
    Fake::current = nullptr;
    // Occurrences are counted afresh per case and clearing current forces a rebind, so every step
    // of the operation can be targeted.
    Fake::seen.clear();
    Fake::failures = {{c.call, {c.occurrence, 700}}};
    const auto before = Fake::live;
    auto ids = c.sample ? sampler->sample_rows(TensorElementType::Float32, logits, rows, 2, sampled)
                        : sampler->argmax_rows(TensorElementType::Float32, logits, rows, 2);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().kind(), OrtError::Kind::Cuda);
    EXPECT_EQ(ids.error().message(), c.expected);
    // A failed grow keeps the old buffer, because the new one is allocated before the old is
    // freed.
    if (std::string(c.call) == "cuMemAlloc_v2" && c.occurrence == 1) {
      EXPECT_EQ(Fake::live, before);  // the old buffer is kept
    }
    Fake::failures.clear();
    // After each failure a one-row argmax must still succeed.
    EXPECT_EQ(must_ok(sampler->argmax_rows(TensorElementType::Float32, logits, 1, 2)), std::vector<std::int32_t>{1000});
  }
}

TEST_F(CudaSamplerTest, LogitsCopyChecksTheHostBufferAgainstTheElementCount) {
  auto sampler = make();
  const std::uint16_t device_logits[3] = {0x3c00, 0xc000, 0x4200};
  std::vector<std::byte> host(6);
  Fake::calls.clear();
  // Three half elements need exactly six bytes; the context is already current, so only
  // synchronize, copy and stream wait run.
  ASSERT_EQ(message(sampler->copy_logits_to_host(TensorElementType::Float16, device_logits, 3, host)), "<success>");
  EXPECT_EQ(std::memcmp(host.data(), device_logits, 6), 0);
  EXPECT_EQ(Fake::calls, (std::vector<std::string>{"cuCtxSynchronize", "cuMemcpyDtoH_v2", "cuStreamSynchronize"}));

  std::vector<std::byte> short_host(5);
  // A host buffer one byte short is refused, naming both sizes.
  EXPECT_EQ(message(sampler->copy_logits_to_host(TensorElementType::Float16, device_logits, 3, short_host)),
            "device logits copy expected 6 bytes, got 5");
  EXPECT_EQ(message(sampler->copy_logits_to_host(TensorElementType::Int32, device_logits, 1, host)),
            "device logits unsupported dtype Int32");
  // SIZE_MAX/2 elements of four bytes overflow size_t before any copy.
  EXPECT_EQ(message(sampler->copy_logits_to_host(TensorElementType::Float32, device_logits,
                                                 std::numeric_limits<std::size_t>::max() / 2, host)),
            "logits byte size overflow");
  // seen is not cleared here, so the failure is armed for the next memcpy occurrence.
  Fake::failures = {{"cuMemcpyDtoH_v2", {Fake::seen["cuMemcpyDtoH_v2"] + 1, 1}}};
  EXPECT_EQ(message(sampler->copy_logits_to_host(TensorElementType::Float16, device_logits, 3, host)),
            "copy logits to host: CUDA driver error 1 (fake error 1)");
}

TEST_F(CudaSamplerTest, DropWithoutItsContextLeavesTheScratchButReleasesTheRest) {
  {
    auto sampler = make();
    // Arms the next cuCtxSetCurrent to fail with 201; that call comes as the sampler is destroyed
    // at the end of the block.
    Fake::failures = {{"cuCtxSetCurrent", {Fake::seen["cuCtxSetCurrent"] + 1, 201}}};
  }
  EXPECT_EQ(Fake::live.size(), 2u);  // cannot be freed without the context
  EXPECT_EQ(Fake::modules_live, 2);   // kept by the process's module cache
  // Only the cache's retain is left; the sampler released its own despite the failed bind.
  EXPECT_EQ(Fake::contexts_retained, 1);
}

TEST(DeviceSwitches, EnvironmentRules) {
  struct Case {
    const char* value;
    bool device_argmax;
    bool ctx_sync;
  };
  // Both switches read the same value: unset, "1" and any other text enable both; "0" disables
  // both; an empty value disables only the context sync.
  const Case cases[] = {
      {nullptr, true, true}, {"", true, false}, {"0", false, false}, {"1", true, true},
      {"00", true, true},    {"false", true, true}, {"\xff", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "<unset>" : c.value);
    EXPECT_EQ(detail::device_argmax_switch(c.value), c.device_argmax);
    EXPECT_EQ(detail::argmax_ctx_sync_switch(c.value), c.ctx_sync);
  }
}

TEST(DeviceSwitches, NvidiaNames) {
  // A name matches when it contains nvidia in any letter case; nullopt, empty and a split spelling
  // do not.
  EXPECT_FALSE(is_nvidia_name(std::nullopt));
  EXPECT_FALSE(is_nvidia_name(""));
  EXPECT_FALSE(is_nvidia_name("AMD"));
  EXPECT_FALSE(is_nvidia_name("nvidi a"));
  EXPECT_TRUE(is_nvidia_name("NVIDIA"));
  EXPECT_TRUE(is_nvidia_name("NVIDIA Corporation"));
  EXPECT_TRUE(is_nvidia_name("GeForce by nVidia"));
}

}  // namespace
}  // namespace corvane::ort
