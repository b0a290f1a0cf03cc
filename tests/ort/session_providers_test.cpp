// Provider attachment paths this ONNX Runtime build cannot take for real (CUDA, WebGPU, plugin
// libraries): the provider functions of the API table are replaced by recorders, everything
// else (options, session creation, I/O) is the real runtime running the graph on the CPU.
#include "ort/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.h"
#include "ort/api.h"
#include "ort/session_options.h"

namespace corvane::ort {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Same lookup as the plan tests: a name missing from the map reads as unset.
RuntimeConfig config_of(const std::map<std::string, std::string>& vars) {
  return RuntimeConfig::from_env([vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// CORVANE_ORT_MODELS_DIR is supplied at build time; the path is <dir>/<name>.onnx.
std::string model(const std::string& name) { return std::string(CORVANE_ORT_MODELS_DIR) + "/" + name + ".onnx"; }

// Returns "<success>" for a successful result, so an unexpected success shows up in the assertion
// text instead of calling error() on a value.
std::string err(const auto& r) { return r ? "<success>"s : r.error().to_string(); }

template <typename T>
T ok(Result<T> r) {
  // Throwing the error text aborts the test at the failing step, and gtest reports the message as
  // an uncaught exception.
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Copies the runtime's parallel key and value arrays into owned strings, keeping order and
// duplicates. The recorded options then outlive the caller's arrays.
Pairs pairs(const char* const* keys, const char* const* values, size_t n) {
  Pairs out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(keys[i], values[i]);
  return out;
}

// A plugin device as the fake runtime lists it; its handle is its address.
struct FakeDevice {
  const char* name;  // null: the runtime reports no name
  OrtHardwareDeviceType type;
};

// A device's address serves as its OrtEpDevice handle and, through EpDevice_Device, as its
// OrtHardwareDevice handle too. device_of casts either handle back, so the FakeDevice must outlive
// every session opened with it.
const OrtEpDevice* handle_of(const FakeDevice& d) { return reinterpret_cast<const OrtEpDevice*>(&d); }
const FakeDevice& device_of(const void* handle) { return *static_cast<const FakeDevice*>(handle); }

// All state is static because the API slots are plain function pointers: only lambdas without
// captures convert to them, and such lambdas reach state only through statics. table starts as a
// copy of the real API and base hands it out, so any slot left alone calls the real runtime.
struct Fake {
  static inline OrtApi table{};
  static inline OrtApiBase base{};

  static inline std::vector<std::string> available;
  // Holds pointers into the strings of available and backs the array that GetAvailableProviders
  // returns.
  static inline std::vector<char*> available_ptrs;
  static inline bool available_fails = false;
  static inline int available_releases = 0;

  static inline Pairs cuda_options;
  static inline int cuda_releases = 0;
  static inline bool cuda_append_fails = false;

  static inline std::vector<std::pair<std::string, Pairs>> by_name;
  static inline Pairs config_entries;
  static inline std::vector<int> intra_threads;
  static inline std::vector<int> levels;
  static inline int create_failures = 0;  // CreateSession calls still to fail
  static inline int creates = 0;

  static inline std::vector<std::pair<std::string, std::string>> registrations;
  static inline bool registered = false;  // GetEpDevices lists devices_after once set
  static inline std::vector<const FakeDevice*> devices_before;
  static inline std::vector<const FakeDevice*> devices_after;
  // Backs the array that GetEpDevices returns. It is rebuilt on each call, so a previous listing's
  // pointer is invalidated.
  static inline std::vector<const OrtEpDevice*> listed;
  static inline std::vector<std::string> attached;  // names of the devices passed to the V2 append
  static inline std::vector<const void*> attached_handles;
  static inline Pairs plugin_options;

  // The unpatched table at kApiVersion. The pass-through fakes forward to it, and fail builds its
  // statuses with it.
  static const OrtApi& real() { return *OrtGetApiBase()->GetApi(kApiVersion); }
  // Ignores the requested version and always returns the patched table.
  static const OrtApi* ORT_API_CALL get_api(uint32_t) noexcept { return &table; }
  static const OrtApiBase* source() { return &base; }
  // Builds a real status object, so the code under test can read and release it as usual. Its code
  // shows up as "code: 1" in the expected messages.
  static OrtStatus* fail(const char* message) { return real().CreateStatus(ORT_FAIL, message); }

  static void reset() {
    // Copying the real table again undoes any slot a test overwrote, such as the append restored
    // in one test or HardwareDevice_Type nulled in another.
    table = real();
    base = *OrtGetApiBase();
    base.GetApi = &get_api;
    // By default only the CPU provider is listed, so any by-name provider counts as unavailable
    // unless a test changes this.
    available = {"CPUExecutionProvider"};
    available_fails = false;
    available_releases = 0;
    cuda_options.clear();
    cuda_releases = 0;
    cuda_append_fails = false;
    by_name.clear();
    config_entries.clear();
    intra_threads.clear();
    levels.clear();
    create_failures = 0;
    creates = 0;
    registrations.clear();
    registered = false;
    devices_before.clear();
    devices_after.clear();
    attached.clear();
    attached_handles.clear();
    plugin_options.clear();

    // Fails on demand. Otherwise it returns pointers into available, with the count as an int.
    table.GetAvailableProviders = [](char*** out, int* n) noexcept -> OrtStatus* {
      if (available_fails) return fail("providers unreadable");
      available_ptrs.clear();
      for (auto& a : available) available_ptrs.push_back(a.data());
      *out = available_ptrs.data();
      *n = static_cast<int>(available_ptrs.size());
      return nullptr;
    };
    // Only counts the call: the strings belong to available and are not freed.
    table.ReleaseAvailableProviders = [](char**, int) noexcept -> OrtStatus* {
      ++available_releases;
      return nullptr;
    };
    // Any non-null address works as the CUDA options handle, since none of these fakes
    // dereferences it.
    static int cuda_handle = 0;
    table.CreateCUDAProviderOptions = [](OrtCUDAProviderOptionsV2** out) noexcept -> OrtStatus* {
      *out = reinterpret_cast<OrtCUDAProviderOptionsV2*>(&cuda_handle);
      return nullptr;
    };
    // Each update replaces the recorded pairs, so after each open only that session's CUDA options
    // are visible.
    table.UpdateCUDAProviderOptions = [](OrtCUDAProviderOptionsV2*, const char* const* k, const char* const* v,
                                         size_t n) noexcept -> OrtStatus* {
      cuda_options = pairs(k, v, n);
      return nullptr;
    };
    table.SessionOptionsAppendExecutionProvider_CUDA_V2 = [](OrtSessionOptions*,
                                                             const OrtCUDAProviderOptionsV2*) noexcept -> OrtStatus* {
      return cuda_append_fails ? fail("no CUDA device") : nullptr;
    };
    table.ReleaseCUDAProviderOptions = [](OrtCUDAProviderOptionsV2*) noexcept { ++cuda_releases; };
    // By-name appends are recorded and not forwarded, so a provider missing from this build can
    // still be attached.
    table.SessionOptionsAppendExecutionProvider = [](OrtSessionOptions*, const char* name, const char* const* k,
                                                     const char* const* v, size_t n) noexcept -> OrtStatus* {
      by_name.emplace_back(name, pairs(k, v, n));
      return nullptr;
    };
    // Config entries, thread counts and levels are recorded and then forwarded, so the real
    // session is built with them.
    table.AddSessionConfigEntry = [](OrtSessionOptions* o, const char* k, const char* v) noexcept -> OrtStatus* {
      config_entries.emplace_back(k, v);
      return real().AddSessionConfigEntry(o, k, v);
    };
    table.SetIntraOpNumThreads = [](OrtSessionOptions* o, int n) noexcept -> OrtStatus* {
      intra_threads.push_back(n);
      return real().SetIntraOpNumThreads(o, n);
    };
    table.SetSessionGraphOptimizationLevel = [](OrtSessionOptions* o, GraphOptimizationLevel l) noexcept -> OrtStatus* {
      levels.push_back(static_cast<int>(l));
      return real().SetSessionGraphOptimizationLevel(o, l);
    };
    // Counts every attempt, including refused ones. It refuses while create_failures is positive,
    // decrementing it each time, and otherwise builds a real session on the CPU.
    table.CreateSession = [](const OrtEnv* e, const char* p, const OrtSessionOptions* o,
                             OrtSession** out) noexcept -> OrtStatus* {
      ++creates;
      if (create_failures > 0) {
        --create_failures;
        return fail("creation refused");
      }
      return real().CreateSession(e, p, o, out);
    };
    // Records the name and path and switches GetEpDevices to devices_after. The library file is
    // never loaded.
    table.RegisterExecutionProviderLibrary = [](OrtEnv*, const char* name, const char* path) noexcept -> OrtStatus* {
      registrations.emplace_back(name, path);
      registered = true;
      return nullptr;
    };
    // A null entry in the device vectors is listed as a null handle.
    table.GetEpDevices = [](const OrtEnv*, const OrtEpDevice* const** out, size_t* n) noexcept -> OrtStatus* {
      listed.clear();
      for (const auto* d : registered ? devices_after : devices_before) {
        listed.push_back(d == nullptr ? nullptr : handle_of(*d));
      }
      *out = listed.data();
      *n = listed.size();
      return nullptr;
    };
    table.EpDevice_EpName = [](const OrtEpDevice* d) noexcept -> const char* { return device_of(d).name; };
    table.EpDevice_Device = [](const OrtEpDevice* d) noexcept -> const OrtHardwareDevice* {
      return reinterpret_cast<const OrtHardwareDevice*>(d);
    };
    table.HardwareDevice_Type = [](const OrtHardwareDevice* d) noexcept -> OrtHardwareDeviceType {
      return device_of(d).type;
    };
    // Records the name and handle of each device passed, in order. The option arrays are read only
    // when n is non-zero.
    table.SessionOptionsAppendExecutionProvider_V2 = [](OrtSessionOptions*, OrtEnv*, const OrtEpDevice* const* d,
                                                        size_t nd, const char* const* k, const char* const* v,
                                                        size_t n) noexcept -> OrtStatus* {
      for (size_t i = 0; i < nd; ++i) {
        attached.push_back(device_of(d[i]).name);
        attached_handles.push_back(d[i]);
      }
      plugin_options = n == 0 ? Pairs{} : pairs(k, v, n);
      return nullptr;
    };
  }
};

class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the fake's state and restores the real slots, because static state would otherwise
    // carry over from the previous test.
    Fake::reset();
    // Each test holds its own environment, so the plugin registry starts empty.
    env_.emplace(ok(OrtEnvironment::create("providers-test")));
    // The process id in the name keeps concurrent test processes apart. The file must exist
    // because plugin paths are checked for existence, but its contents are never loaded.
    library_ = fs::temp_directory_path() / ("libcorvane_fake_ep_" + std::to_string(::getpid()) + ".so");
    std::ofstream(library_) << "not loaded: the registration is faked";
  }
  void TearDown() override {
    env_.reset();
    // Clears any API base override, so code running after this test is not routed into the fakes.
    set_api_base_source(nullptr);
    fs::remove(library_);
  }

  // ScopedApiBase routes API lookups to the fake only for this call. The plan is built from the
  // same config that the session reads its settings from.
  Result<std::shared_ptr<Session>> open_with(const RuntimeConfig& config) {
    ScopedApiBase fake(&Fake::source);
    return Session::create(*env_, model("add_mul"), SessionPlan::from_runtime_config(config), config);
  }
  Result<std::shared_ptr<Session>> open(const std::map<std::string, std::string>& vars) {
    return open_with(config_of(vars));
  }
  // An inline plugin entry for the temporary library with two opt. options. extra appends further
  // |key=value fields.
  std::map<std::string, std::string> plugin_env(const std::string& extra = "") {
    return {{"CORVANE_EP", "plugin:" + library_.string() + "|opt.Mode=fast|opt.level=2" + extra}};
  }

  // Optional so a test can release the environment and create a new one, which starts the plugin
  // registry over.
  std::optional<OrtEnvironment> env_;
  fs::path library_;
};

// A CPU plan queries availability once and releases it, attaches nothing and adds no config
// entries. It passes level 99 and parses "+4" as 4 threads.
TEST_F(ProvidersTest, CpuPlanAttachesNothing) {
  auto session = ok(open({{"CORVANE_INTRA_OP_THREADS", "+4"}}));
  EXPECT_EQ(Fake::available_releases, 1);
  EXPECT_TRUE(Fake::by_name.empty());
  EXPECT_TRUE(Fake::cuda_options.empty());
  EXPECT_TRUE(Fake::registrations.empty());
  EXPECT_TRUE(Fake::config_entries.empty());
  EXPECT_EQ(Fake::levels, std::vector<int>{99});
  EXPECT_EQ(Fake::intra_threads, std::vector<int>{4});

  common::TestLogSink sink;
  // "0" is rejected with a warning, and SetIntraOpNumThreads is not called at all.
  ok(open({{"CORVANE_INTRA_OP_THREADS", "0"}}));
  EXPECT_EQ(Fake::intra_threads, std::vector<int>{4});  // no second call
  EXPECT_EQ(sink.messages(spdlog::level::warn),
            std::vector<std::string>{"Ignoring invalid CORVANE_INTRA_OP_THREADS=0; expected a positive integer"});
}

// Plan fields win over the config: the plan's 2 threads reach the options, not the configured 4. A
// plan level of 1 reaches the options as 1, and a level of 3 as 99.
TEST_F(ProvidersTest, PlanLevelAndThreadsReachTheOptions) {
  auto config = config_of({{"CORVANE_INTRA_OP_THREADS", "4"}});
  auto plan = SessionPlan::from_runtime_config(config);
  plan.graph_optimization_level = 1;
  plan.intra_op_threads = 2;
  ScopedApiBase fake(&Fake::source);
  auto path = model("add_mul");
  ok(create_session_with_plan(*env_, ModelSource::from_path(path), plan, config));
  plan.graph_optimization_level = 3;
  ok(create_session_with_plan(*env_, ModelSource::from_path(path), plan, config));
  EXPECT_EQ(Fake::levels, (std::vector<int>{1, 99}));
  EXPECT_EQ(Fake::intra_threads, (std::vector<int>{2, 2}));
}

TEST_F(ProvidersTest, CudaOptions) {
  Fake::available = {"CUDAExecutionProvider", "CPUExecutionProvider"};
  common::TestLogSink sink;
  auto session = ok(open({{"CORVANE_EP", "cuda"},
                          {"CORVANE_CUDA_DEVICE", "1"},
                          {"CORVANE_CUDA_GRAPH", "1"},
                          {"CORVANE_CUDA_ATTENTION", "unfused"}}));
  // Options come in the order device_id, enable_cuda_graph, sdpa_kernel. The unfused attention
  // mode adds sdpa_kernel "16".
  EXPECT_EQ(Fake::cuda_options, (Pairs{{"device_id", "1"}, {"enable_cuda_graph", "1"}, {"sdpa_kernel", "16"}}));
  // The options handle is released once the provider is attached.
  EXPECT_EQ(Fake::cuda_releases, 1);
  EXPECT_EQ(sink.count(spdlog::level::info,
                       "Enabled ONNX Runtime CUDA execution provider device_id=1 graph_capture=true "
                       "attention_mode=Unfused"),
            1u);
  EXPECT_TRUE(session->has_nvidia_gpu());
  EXPECT_EQ(session->nvidia_device_id(), 1);
  EXPECT_TRUE(session->graph_capture());

  // Fused attention adds no sdpa_kernel entry, and an unset device is passed as "0".
  ok(open({{"CORVANE_EP", "cuda"}, {"CORVANE_CUDA_GRAPH", "1"}, {"CORVANE_CUDA_ATTENTION", "fused"}}));
  EXPECT_EQ(Fake::cuda_options, (Pairs{{"device_id", "0"}, {"enable_cuda_graph", "1"}}));
  ok(open({{"CORVANE_EP", "cpu,cuda"}}));
  // With no graph switch set, only device_id is passed, even when cpu is listed first.
  EXPECT_EQ(Fake::cuda_options, (Pairs{{"device_id", "0"}}));
}

// An explicitly requested CUDA that refuses to attach is a hard error naming the device, with no
// CPU fallback. No warning is logged, and no session creation is attempted.
TEST_F(ProvidersTest, RefusedCudaFailsWithoutRetry) {
  Fake::available = {"CUDAExecutionProvider"};
  Fake::cuda_append_fails = true;
  common::TestLogSink sink;
  auto r = open({{"CORVANE_EP", "cuda"}});
  EXPECT_EQ(err(r),
            "Session creation failed: failed to initialize requested CUDAExecutionProvider for device 0: ORT error: "
            "no CUDA device (code: 1). Verify that libonnxruntime_providers_cuda.so and its CUDA/cuDNN dependencies "
            "are loadable from LD_LIBRARY_PATH; to intentionally run on CPU, request it explicitly with "
            "CORVANE_EP=cpu");
  // The options handle is released on the failure path as well.
  EXPECT_EQ(Fake::cuda_releases, 1);
  EXPECT_EQ(Fake::creates, 0);
  EXPECT_TRUE(sink.messages(spdlog::level::warn).empty());

  // A creation failure after CUDA was attached is not retried either.
  Fake::cuda_append_fails = false;
  Fake::create_failures = 1;
  EXPECT_EQ(err(open({{"CORVANE_EP", "cuda"}})), "ORT error: creation refused (code: 1)");
  EXPECT_EQ(Fake::creates, 1);
}

TEST_F(ProvidersTest, ReportedWebGpuIsAttachedByName) {
  Fake::available = {"WebGpuExecutionProvider", "CPUExecutionProvider"};
  common::TestLogSink sink;
  ok(open({{"CORVANE_EP", "cpu,webgpu"},
           {"CORVANE_EP_OPTIONS", "z=last,a=first"},
           {"CORVANE_WEBGPU_GRAPH_CAPTURE", "1"}}));
  // Only the WebGPU entry is appended by name; cpu adds no by-name call.
  ASSERT_EQ(Fake::by_name.size(), 1u);
  EXPECT_EQ(Fake::by_name[0].first, "WebGPU");
  // The options arrive ordered by key, not in the order written.
  EXPECT_EQ(Fake::by_name[0].second, (Pairs{{"a", "first"}, {"z", "last"}}));
  // Two config entries are added, the validation mode first and then graph capture, and both go
  // through AddSessionConfigEntry.
  EXPECT_EQ(Fake::config_entries, (Pairs{{"ep.webgpuexecutionprovider.validationMode", "disabled"},
                                         {"ep.webgpuexecutionprovider.enableGraphCapture", "1"}}));
  EXPECT_EQ(sink.messages(spdlog::level::info)[0], "Enabled ONNX Runtime execution provider WebGpuExecutionProvider");
  EXPECT_EQ(sink.count(spdlog::level::info, "Enabled ONNX Runtime WebGPU graph capture"), 1u);

  // An unrecognised key that the runtime reports under its own spelling.
  Fake::available = {"FOOExecutionProvider"};
  Fake::by_name.clear();
  ok(open({{"CORVANE_EP", "foo"}}));
  ASSERT_EQ(Fake::by_name.size(), 1u);
  // The key is appended as "foo" although the runtime lists FOOExecutionProvider, because the
  // availability check ignores case.
  EXPECT_EQ(Fake::by_name[0].first, "foo");
}

TEST_F(ProvidersTest, RefusedOrUnlistedByNameProvidersAreSkipped) {
  Fake::available = {"WebGpuExecutionProvider"};
  // The real append fails here because this build has no WebGPU, which exercises the runtime's own
  // refusal.
  Fake::table.SessionOptionsAppendExecutionProvider = Fake::real().SessionOptionsAppendExecutionProvider;
  common::TestLogSink sink;
  auto session = ok(open({{"CORVANE_EP", "webgpu"}}));
  auto warnings = sink.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Failed to enable ONNX Runtime execution provider WebGpuExecutionProvider: ORT error: WebGPU execution "
            "provider is not supported in this build.  (code: 2); falling back to CPU");
  // A provider that refuses by name is skipped with one warning, and the session is created once
  // on the CPU.
  EXPECT_EQ(Fake::creates, 1);

  sink.clear();
  // A failed availability query logs a warning, and the provider is then treated as unlisted, with
  // an empty list in the message.
  Fake::available_fails = true;
  ok(open({{"CORVANE_EP", "webgpu"}}));
  EXPECT_EQ(sink.messages(spdlog::level::warn),
            (std::vector<std::string>{
                "Could not query available ORT execution providers: ORT error: providers unreadable (code: 1)",
                "Requested ONNX Runtime execution provider WebGPU is unavailable in this build; falling back to CPU. "
                "Available providers: []"}));
}

// A failed creation with a non-CPU plan is retried once with a CPU plan built from the same
// config.
TEST_F(ProvidersTest, FailedCreationIsRetriedOnceOnTheCpu) {
  Fake::create_failures = 1;
  auto config = config_of({{"CORVANE_EP", "webgpu"},
                           {"CORVANE_WEBGPU_GRAPH_CAPTURE", "1"},
                           {"CORVANE_CUDA_ATTENTION", "bogus"}});
  common::TestLogSink sink;
  auto session = ok(open_with(config));
  EXPECT_EQ(Fake::creates, 2);
  EXPECT_EQ(sink.count(spdlog::level::warn,
                       "ORT session creation failed with requested execution provider(s): ORT error: creation "
                       "refused (code: 1); retrying with CPU"),
            1u);
  // Plan built in open() and the CPU plan of the retry each read the attention setting.
  EXPECT_EQ(sink.count(spdlog::level::warn,
                       "Ignoring invalid CORVANE_CUDA_ATTENTION=bogus; expected 'auto', 'fused', or 'unfused'"),
            2u);
  ASSERT_EQ(session->providers().size(), 1u);
  EXPECT_EQ(session->providers()[0].key, "cpu");
  EXPECT_TRUE(session->graph_capture());  // the requested plan's
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"sum", "prod", "diff"}));

  // The retry's own failure is the result.
  Fake::create_failures = 2;
  Fake::creates = 0;
  EXPECT_EQ(err(open_with(config)), "ORT error: creation refused (code: 1)");
  EXPECT_EQ(Fake::creates, 2);

  // A CPU-only plan never retries.
  Fake::create_failures = 1;
  Fake::creates = 0;
  EXPECT_EQ(err(open({})), "ORT error: creation refused (code: 1)");
  EXPECT_EQ(Fake::creates, 1);
}

// A missing library path is rejected before any registration or session creation.
TEST_F(ProvidersTest, PluginLibraryMustExist) {
  auto r = open({{"CORVANE_EP", "plugin:/nonexistent/libgone_ep.so"}});
  EXPECT_EQ(err(r), "Invalid argument: execution provider plugin library not found at /nonexistent/libgone_ep.so");
  EXPECT_TRUE(Fake::registrations.empty());
  EXPECT_EQ(Fake::creates, 0);
  // "metal" without a library: the empty path, and no CPU retry.
  EXPECT_EQ(err(open({{"CORVANE_EP", "metal"}})),
            "Invalid argument: execution provider plugin library not found at ");
}

// Six devices are listed after registration, and only the two named VendorEp are attached. The
// pre-existing CPU device, the dotted name, the unnamed device and the null entry are not.
TEST_F(ProvidersTest, PluginDevicesAreMatchedAndTheNameRemembered) {
  const FakeDevice cpu{"CPUExecutionProvider", OrtHardwareDeviceType_CPU};
  const FakeDevice dotted{"Vendor.Ep", OrtHardwareDeviceType_GPU};
  const FakeDevice plain{"VendorEp", OrtHardwareDeviceType_GPU};
  const FakeDevice unnamed{nullptr, OrtHardwareDeviceType_GPU};
  Fake::devices_before = {&cpu, nullptr};
  Fake::devices_after = {&cpu, &dotted, &unnamed, &plain, nullptr, &plain};

  common::TestLogSink sink;
  ok(open(plugin_env()));
  const auto registration = library_.stem().string();
  ASSERT_EQ(Fake::registrations, (Pairs{{registration, library_.string()}}));
  EXPECT_EQ(Fake::attached, (std::vector<std::string>{"VendorEp", "VendorEp"}));
  // The opt. prefix is stripped, and the options keep the order written.
  EXPECT_EQ(Fake::plugin_options, (Pairs{{"Mode", "fast"}, {"level", "2"}}));
  // The environment remembers the provider name under the registration name, so a later open can
  // reuse it.
  EXPECT_EQ(ok(env_->registered_provider_name(registration)), "VendorEp");
  EXPECT_EQ(sink.count(spdlog::level::info, "Enabled ONNX Runtime execution provider plugin plugin=" +
                                                library_.string() + " registration=" + registration +
                                                " provider=VendorEp devices=2"),
            1u);

  // Same name and path again: nothing is registered, the recorded name is used.
  Fake::attached.clear();
  ok(open(plugin_env()));
  // The registration count stays at one, and the remembered name selects the same two devices
  // again.
  EXPECT_EQ(Fake::registrations.size(), 1u);
  EXPECT_EQ(Fake::attached, (std::vector<std::string>{"VendorEp", "VendorEp"}));
}

// Both new devices have dotted names, and only a.y is attached.
TEST_F(ProvidersTest, PluginNameChoiceAndFailures) {
  const FakeDevice bx{"b.x", OrtHardwareDeviceType_NPU};
  const FakeDevice ay{"a.y", OrtHardwareDeviceType_NPU};
  Fake::devices_after = {&bx, &ay};
  ok(open(plugin_env("|name=dots")));
  EXPECT_EQ(Fake::attached, std::vector<std::string>{"a.y"});

  // Registered now but nothing new appeared.
  const FakeDevice cpu{"CPUExecutionProvider", OrtHardwareDeviceType_CPU};
  // Resetting registered with identical before and after lists makes the registration add no new
  // device, which is an error.
  Fake::registered = false;
  Fake::devices_before = {&cpu};
  Fake::devices_after = {&cpu};
  EXPECT_EQ(err(open(plugin_env("|name=nothing_new"))),
            "Invalid argument: execution provider plugin 'nothing_new' registered from " + library_.string() +
                " but contributed no new execution-provider devices");
  EXPECT_EQ(Fake::creates, 1);  // only the first, successful, session

  // Already registered (by another holder of the registry) without a recorded name.
  {
    ScopedApiBase fake(&Fake::source);
    // Registering directly through the environment records no provider name for "unnamed".
    ASSERT_EQ(env_->register_execution_provider_library("unnamed", library_), true);
  }
  EXPECT_EQ(err(open(plugin_env("|name=unnamed"))),
            "Invalid argument: execution provider plugin 'unnamed' (from " + library_.string() +
                ") was already registered but its provider name is unknown");

  // A recorded name whose devices are gone.
  ASSERT_TRUE(env_->record_provider_name("unnamed", "GoneEp"));
  // With GoneEp recorded but no listed device of that name, opening fails.
  EXPECT_EQ(err(open(plugin_env("|name=unnamed"))),
            "Invalid argument: execution provider plugin 'unnamed' registered from " + library_.string() +
                " but contributed no execution-provider devices");
}

TEST_F(ProvidersTest, PluginHardwareClass) {
  const FakeDevice cpu{"PluginEp", OrtHardwareDeviceType_CPU};
  const FakeDevice gpu0{"PluginEp", OrtHardwareDeviceType_GPU};
  const FakeDevice gpu1{"PluginEp", OrtHardwareDeviceType_GPU};
  Fake::devices_after = {&cpu};
  // Asking for gpu when the plugin lists only a CPU device is an error naming the class.
  EXPECT_EQ(err(open(plugin_env("|device=gpu"))),
            "Invalid argument: execution provider plugin '" + library_.stem().string() +
                "' exposes no gpu device; unset CORVANE_EP_DEVICE or choose an available hardware class");

  env_.reset();  // the last holder: the registry starts over
  env_.emplace(ok(OrtEnvironment::create("providers-test")));
  // Fake state is reset to match the fresh registry, so the library registers again.
  Fake::registrations.clear();
  Fake::registered = false;
  Fake::devices_after = {&cpu, &gpu0, &gpu1};
  common::TestLogSink sink;
  ok(open(plugin_env("|device=GPU")));
  // "GPU" is matched ignoring case. Only gpu0 is attached, not gpu1, and the log reports
  // devices=1.
  EXPECT_EQ(Fake::attached_handles, std::vector<const void*>{&gpu0});
  EXPECT_EQ(sink.count(spdlog::level::info, "Enabled ONNX Runtime execution provider plugin plugin=" +
                                                library_.string() + " registration=" + library_.stem().string() +
                                                " provider=PluginEp devices=1"),
            1u);

  Fake::attached.clear();
  ok(open(plugin_env("|device=tpu")));
  // An unknown class logs a warning and is ignored, so all three PluginEp devices are attached.
  EXPECT_EQ(Fake::attached.size(), 3u);
  EXPECT_EQ(sink.count(spdlog::level::warn,
                       "CORVANE_EP_DEVICE is not a recognized hardware class (expected CPU, GPU, or NPU); ignoring "
                       "requested=tpu"),
            1u);

  // Without HardwareDevice_Type a device class cannot be checked, so selecting one fails with an
  // unavailable-API error.
  Fake::table.HardwareDevice_Type = nullptr;
  EXPECT_EQ(err(open(plugin_env("|device=npu"))),
            "ORT API function unavailable: EpDevice_Device/HardwareDevice_Type (required for CORVANE_EP_DEVICE "
            "selection)");
}

// A name is available when it equals a listed entry ignoring case, directly or with the
// ExecutionProvider suffix added to one side. Partial names such as cud and the empty name never
// match.
TEST(ProviderNamesTest, AvailabilityMatching) {
  const std::vector<std::string> available = {"CUDAExecutionProvider", "WebGpuExecutionProvider", "CPU", "Exact"};
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"cuda", true},          {"CUDAExecutionProvider", true},   {"cudaExecutionProvider", true},
      {"webgpu", true},        {"WebGpuExecutionProvider", true}, {"CPUExecutionProvider", true},
      {"exact", true},         {"cpu", true},                     {"cud", false},
      {"WebGPU", true},        {"coreml", false},                 {"CUDAexecutionprovider", true},
      {"CUDAExecution", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_is_available(c.name, available), c.found) << c.name;
  EXPECT_FALSE(provider_is_available("cuda", {}));
  // The suffix itself is matched case-sensitively.
  EXPECT_FALSE(provider_is_available("cudaexecutionprovider", std::vector<std::string>{"cuda"}));

  // parse_hardware_class trims whitespace, ignores case and accepts only cpu, gpu and npu.
  EXPECT_EQ(parse_hardware_class(" gpu\t"), HardwareClass::Gpu);
  EXPECT_EQ(parse_hardware_class("Npu"), HardwareClass::Npu);
  EXPECT_EQ(parse_hardware_class("cpu"), HardwareClass::Cpu);
  EXPECT_EQ(parse_hardware_class("tpu"), std::nullopt);
  EXPECT_EQ(parse_hardware_class(""), std::nullopt);

  // Each item is wrapped in double quotes with embedded quotes backslash-escaped, and the items
  // are joined with ", " inside brackets.
  EXPECT_EQ(quoted_list(std::vector<std::string>{"A", "B\"C"}), "[\"A\", \"B\\\"C\"]");
  // This call goes through the real API, which lists only the CPU provider in this build.
  EXPECT_EQ(ok(available_providers()), std::vector<std::string>{"CPUExecutionProvider"});
}

}  // namespace
}  // namespace corvane::ort
