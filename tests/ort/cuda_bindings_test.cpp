// The driver and NVRTC bindings: the library search, and the embedded kernel programs compiled by
// the real NVRTC when this machine has one (the suites that need it skip, saying why, when it
// cannot be loaded). No GPU is needed here.

#include "ort/cuda_bindings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/logging.h"
#include "ort/cuda_kernels.h"
#include "ort/decode_device_sampler.h"

namespace corvane::ort::cuda {
namespace {

// A scripted dynamic loader: which names open and which symbols each library lacks.
struct FakeLoader {
  static inline std::set<std::string> openable;
  static inline std::map<std::string, std::set<std::string>> missing;
  static inline std::vector<std::string> closed;
  static inline std::vector<std::string> looked_up;
  static inline std::string last_error;
  static inline std::map<std::string, int> handles;

  static void* open(const char* name) {
    if (!openable.contains(name)) {
      last_error = std::string(name) + ": cannot open shared object file";
      return nullptr;
    }
    return &handles[name];
  }
  static const char* error() { return last_error.c_str(); }
  static const std::string& name_of(void* library) {
    static const std::string none;
    for (auto& [name, handle] : handles) {
      if (&handle == library) return name;
    }
    return none;
  }
  static void* symbol(void* library, const char* name) {
    looked_up.emplace_back(name);
    if (missing[name_of(library)].contains(name)) return nullptr;
    if (std::string(name) == "nvrtcVersion") {
      auto it = nvrtc_versions.find(name_of(library));
      if (it != nvrtc_versions.end()) return reinterpret_cast<void*>(it->second);
    }
    return reinterpret_cast<void*>(&dummy);
  }
  // nvrtcVersion of each library that has one.
  using VersionFn = int (*)(int*, int*);
  static inline std::map<std::string, VersionFn> nvrtc_versions;
  static void close(void* library) { closed.push_back(name_of(library)); }
  static int dummy() { return 0; }

  static detail::Loader reset() {
    openable.clear();
    missing.clear();
    closed.clear();
    looked_up.clear();
    nvrtc_versions.clear();
    return {&open, &error, &symbol, &close};
  }
};

TEST(CudaLibraries, DriverSearchReportsTheLastCandidateAndSkipsIncompleteLibraries) {
  auto loader = FakeLoader::reset();
  auto none = detail::load_driver_with(loader);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "could not load CUDA driver (libcuda): libcuda.so: libcuda.so: cannot open shared object file");

  // The first library lacks a required entry point: it is closed and the next one serves.
  loader = FakeLoader::reset();
  FakeLoader::openable = {"libcuda.so.1", "libcuda.so"};
  FakeLoader::missing["libcuda.so.1"] = {"cuLaunchKernel"};
  // Drivers before CUDA 11 export the primary-context release without its _v2 suffix.
  FakeLoader::missing["libcuda.so"] = {"cuDevicePrimaryCtxRelease_v2"};
  auto api = detail::load_driver_with(loader);
  ASSERT_TRUE(api) << api.error();
  EXPECT_EQ(FakeLoader::closed, std::vector<std::string>{"libcuda.so.1"});
  EXPECT_NE(api->primary_ctx_release, nullptr);
  EXPECT_NE(std::find(FakeLoader::looked_up.begin(), FakeLoader::looked_up.end(), "cuDevicePrimaryCtxRelease"),
            FakeLoader::looked_up.end());

  loader = FakeLoader::reset();
  FakeLoader::openable = {"libcuda.so"};
  FakeLoader::missing["libcuda.so"] = {"cuMemFree_v2"};
  EXPECT_EQ(detail::load_driver_with(loader).error(),
            "could not load CUDA driver (libcuda): libcuda.so: missing symbol cuMemFree_v2");
}

TEST(CudaLibraries, NvrtcNeedsOnlyTheCompilationEntryPoints) {
  auto loader = FakeLoader::reset();
  FakeLoader::openable = {"libnvrtc.so.12"};
  FakeLoader::missing["libnvrtc.so.12"] = {"nvrtcGetSupportedArchs", "nvrtcGetNumSupportedArchs"};
  auto api = detail::load_nvrtc_with(loader);
  ASSERT_TRUE(api) << api.error();
  EXPECT_EQ(api->get_supported_archs, nullptr);
  EXPECT_NE(api->compile_program, nullptr);

  loader = FakeLoader::reset();
  FakeLoader::openable = {"libnvrtc.so"};
  FakeLoader::missing["libnvrtc.so"] = {"nvrtcGetPTX"};
  EXPECT_EQ(detail::load_nvrtc_with(loader).error(),
            "could not load NVRTC (libnvrtc): libnvrtc.so: missing symbol nvrtcGetPTX");
}

// PTX from NVRTC 13 does not load on a CUDA 12 driver: the newest NVRTC the driver can take is
// chosen, and when none fits the search says why.
TEST(CudaLibraries, NvrtcIsOneWhosePtxTheDriverLoads) {
  const FakeLoader::VersionFn v13_0 = [](int* major, int* minor) { return *major = 13, *minor = 0, 0; };
  const FakeLoader::VersionFn v12_8 = [](int* major, int* minor) { return *major = 12, *minor = 8, 0; };
  const FakeLoader::VersionFn v12_4 = [](int* major, int* minor) { return *major = 12, *minor = 4, 0; };
  struct Case {
    std::optional<int> driver;
    std::map<std::string, FakeLoader::VersionFn> libraries;
    std::string chosen;  // or the error
  };
  const Case cases[] = {
      {13000, {{"libnvrtc.so.13", v13_0}, {"libnvrtc.so.12", v12_8}}, "libnvrtc.so.13"},
      {12080, {{"libnvrtc.so.13", v13_0}, {"libnvrtc.so.12", v12_8}}, "libnvrtc.so.12"},
      {12090, {{"libnvrtc.so.13", v13_0}, {"libnvrtc.so", v12_8}}, "libnvrtc.so"},
      // An unknown driver version takes the first that loads.
      {std::nullopt, {{"libnvrtc.so.13", v13_0}, {"libnvrtc.so.12", v12_8}}, "libnvrtc.so.13"},
      {12020,
       {{"libnvrtc.so.13", v13_0}, {"libnvrtc.so.12", v12_8}, {"libnvrtc.so", v12_4}},
       "could not load NVRTC (libnvrtc): libnvrtc.so: NVRTC 12.4 writes PTX that the CUDA 12.2 driver cannot load"},
  };
  for (const Case& c : cases) {
    auto loader = FakeLoader::reset();
    for (const auto& [name, version] : c.libraries) {
      FakeLoader::openable.insert(name);
      FakeLoader::nvrtc_versions[name] = version;
    }
    auto api = detail::load_nvrtc_with(loader, c.driver);
    if (c.chosen.starts_with("could not")) {
      EXPECT_EQ(api ? std::string("<loaded>") : api.error(), c.chosen);
      EXPECT_EQ(FakeLoader::closed.size(), c.libraries.size());
      continue;
    }
    ASSERT_TRUE(api) << api.error();
    int major = 0;
    int minor = 0;
    api->version(&major, &minor);
    EXPECT_EQ(c.libraries.at(c.chosen), api->version) << c.chosen;
    // Only the libraries refused before it were closed.
    for (const auto& name : FakeLoader::closed) EXPECT_NE(name, c.chosen);
  }
}

// ---- the real NVRTC -----------------------------------------------------------------------------

const NvrtcApi* real_nvrtc() {
  auto api = nvrtc();
  return api ? *api : nullptr;
}

#define REQUIRE_NVRTC()                                                                                     \
  if (real_nvrtc() == nullptr) {                                                                            \
    GTEST_SKIP() << "NVRTC cannot be loaded on this machine, so the kernels are not compiled: " << nvrtc().error(); \
  }

// A driver older than every NVRTC found: device sampling is refused, with the reason said once
// however often a sampler asks.
TEST(CudaLibraries, NoNvrtcForTheDriverIsSaidOnce) {
  REQUIRE_NVRTC();
  common::TestLogSink sink;
  auto first = nvrtc_for_driver(1000);  // CUDA 1.0
  auto again = nvrtc_for_driver(1000);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("could not load NVRTC (libnvrtc): ")) << first.error();
  EXPECT_EQ(again.error(), first.error());
  const auto warnings = sink.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "device sampling is off: " + first.error() + "; the other device roads stay on");
}

// compute_75, the oldest architecture the toolkits in use still take, and the newest this NVRTC
// knows.
std::vector<std::string> architectures(const NvrtcApi& api) {
  std::vector<std::string> out = {"compute_75"};
  int count = 0;
  if (api.get_num_supported_archs != nullptr && api.get_supported_archs != nullptr &&
      api.get_num_supported_archs(&count) == 0 && count > 0) {
    std::vector<int> archs(static_cast<std::size_t>(count));
    if (api.get_supported_archs(archs.data()) == 0) {
      out.push_back("compute_" + std::to_string(*std::max_element(archs.begin(), archs.end())));
    }
  }
  return out;
}

// The kernel's entry with its parameter count, from the PTX text.
int entry_parameters(const std::string& ptx, const std::string& kernel) {
  const std::string head = ".entry " + kernel + "(";
  const auto at = ptx.find(head);
  if (at == std::string::npos) return -1;
  const auto end = ptx.find(')', at);
  const std::string params = ptx.substr(at, end - at);
  int n = 0;
  for (std::size_t p = params.find(".param"); p != std::string::npos; p = params.find(".param", p + 1)) ++n;
  return n;
}

TEST(CudaKernels, BothProgramsCompileAndExportEveryKernel) {
  REQUIRE_NVRTC();
  for (const std::string& arch : architectures(*real_nvrtc())) {
    SCOPED_TRACE(arch);
    auto argmax = compile_to_ptx(*real_nvrtc(), kArgmaxProgram, "argmax.cu", arch);
    ASSERT_TRUE(argmax) << argmax.error();
    auto sample = compile_to_ptx(*real_nvrtc(), kSampleProgram, "sample.cu", arch);
    ASSERT_TRUE(sample) << sample.error();
    const std::string target = ".target sm_" + arch.substr(std::string("compute_").size());
    EXPECT_NE(argmax->find(target), std::string::npos);
    // The names are unmangled and the argument lists the launches pass.
    for (const char* kernel : kArgmaxKernels) EXPECT_EQ(entry_parameters(*argmax, kernel), 4) << kernel;
    for (const char* kernel : kSampleKernels) EXPECT_EQ(entry_parameters(*sample, kernel), 10) << kernel;
    // Each program holds its own three kernels only.
    EXPECT_EQ(entry_parameters(*argmax, "sample_f32"), -1);
    EXPECT_EQ(entry_parameters(*sample, "argmax_f32"), -1);
  }
}

TEST(CudaKernels, CompileFailureCarriesTheOptionsAndTheLog) {
  REQUIRE_NVRTC();
  auto ptx = compile_to_ptx(*real_nvrtc(), "extern \"C\" __global__ void broken() { undeclared_name(); }",
                            "broken.cu", "compute_75");
  ASSERT_FALSE(ptx);
  EXPECT_TRUE(ptx.error().starts_with("nvrtcCompileProgram failed: 6 (NVRTC_ERROR_COMPILATION); options: "
                                      "--gpu-architecture=compute_75; log: "))
      << ptx.error();
  EXPECT_NE(ptx.error().find("undeclared_name"), std::string::npos) << ptx.error();

  // An architecture NVRTC does not know fails in compilation too, naming it.
  auto bad_arch = compile_to_ptx(*real_nvrtc(), kArgmaxProgram, "argmax.cu", "compute_1");
  ASSERT_FALSE(bad_arch);
  EXPECT_NE(bad_arch.error().find("--gpu-architecture=compute_1"), std::string::npos) << bad_arch.error();
}

// ---- the real driver ----------------------------------------------------------------------------

TEST(CudaLibraries, SamplerWithoutAUsableDriverFailsCleanly) {
  // Here there is no driver; on a machine with one and no device, cuInit reports it; with a GPU
  // the sampler is made. None of these may crash, and the failures are Cuda errors naming the
  // context step and the ordinal.
  auto sampler = make_cuda_device_sampler(0);
  if (sampler) {
    EXPECT_EQ((*sampler)->name(), "cuda_sampler");
    return;
  }
  EXPECT_EQ(sampler.error().kind(), OrtError::Kind::Cuda);
  EXPECT_TRUE(sampler.error().message().starts_with("create CUDA context (0): ")) << sampler.error().message();
  if (!driver()) {
    EXPECT_EQ(sampler.error().message(), "create CUDA context (0): " + driver().error());
    EXPECT_TRUE(driver().error().starts_with("could not load CUDA driver (libcuda): libcuda.so: ")) << driver().error();
  }
  // The failed load is kept: the second attempt reports the same.
  EXPECT_EQ(make_cuda_device_sampler(0).error(), sampler.error());
}

}  // namespace
}  // namespace corvane::ort::cuda
