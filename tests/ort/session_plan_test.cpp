/*
 * Tests how SessionPlan::from_runtime_config turns CORVANE_* settings into an ordered list of
 * execution providers plus plan-wide flags, and how ExecutionProvider::resolve and
 * plugin_registration_name behave on their own. Each test builds a RuntimeConfig from an in-memory
 * map through config_of, so no real environment variable is read. It then inspects the providers,
 * their device descriptions, the registration variant and the options. TestLogSink captures log
 * events, so the warnings for rejected or unrecognized settings can be counted and their text
 * checked.
 */
#include "ort/session_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/logging.h"

namespace corvane::ort {
namespace {

using Env = std::map<std::string, std::string>;
using Caps = std::set<std::string, std::less<>>;

// The lambda captures the map by value. A name absent from the map reads as unset (nullopt), which
// differs from a name present with an empty value; the metal test relies on that difference.
RuntimeConfig config_of(const Env& vars) {
  return RuntimeConfig::from_env([vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// std::get throws if the registration holds another alternative, so a provider registered some
// other way fails the test instead of yielding a wrong value.
const ProviderRegistration::Plugin& plugin_of(const ExecutionProvider& ep) {
  return std::get<ProviderRegistration::Plugin>(ep.registration.value);
}

const ProviderRegistration::ByName& by_name_of(const ExecutionProvider& ep) {
  return std::get<ProviderRegistration::ByName>(ep.registration.value);
}

// Keys come out in plan order, so comparing the vectors checks the order as well as membership.
std::vector<std::string> keys(const SessionPlan& plan) {
  std::vector<std::string> out;
  for (const auto& ep : plan.providers) out.push_back(ep.key);
  return out;
}

// With nothing set, the plan is a single cpu provider with no graph capture, optimization level
// 99, thread counts of 0 and Auto attention. Building it logs nothing.
TEST(SessionPlanTest, DefaultIsOneCpuProvider) {
  common::TestLogSink sink;
  auto plan = SessionPlan::from_runtime_config(config_of({}));
  ASSERT_EQ(plan.providers.size(), 1u);
  const auto& cpu = plan.providers[0];
  EXPECT_EQ(cpu.key, "cpu");
  EXPECT_EQ(cpu.device.name, "cpu");
  EXPECT_EQ(cpu.device.hardware, HardwareClass::Cpu);
  EXPECT_EQ(cpu.device.capabilities, Caps{"fixed_capacity_present_binding"});
  EXPECT_TRUE(std::holds_alternative<ProviderRegistration::Cpu>(cpu.registration.value));
  EXPECT_FALSE(plan.graph_capture);
  EXPECT_FALSE(plan.disable_webgpu_validation);
  EXPECT_FALSE(plan.has_nvidia_device());
  EXPECT_EQ(plan.graph_optimization_level, 99u);
  EXPECT_EQ(plan.intra_op_threads, 0);
  EXPECT_EQ(plan.inter_op_threads, 0);
  EXPECT_EQ(plan.cuda_attention, CudaAttentionMode::Kind::Auto);
  EXPECT_TRUE(sink.events().empty());
  // A blank CORVANE_EP is the explicit "cpu" entry: the same plan.
  EXPECT_EQ(SessionPlan::from_runtime_config(config_of({{"CORVANE_EP", " , "}})), plan);
}

// Entries are trimmed and lowercased: "CUDA , cpu" gives the keys cuda then cpu in the written
// order. The device id comes from CORVANE_CUDA_DEVICE, and "on" counts as switching graph capture
// on.
TEST(SessionPlanTest, CudaThenCpuWithGraphCapture) {
  auto plan = SessionPlan::from_runtime_config(
      config_of({{"CORVANE_EP", "CUDA , cpu"}, {"CORVANE_CUDA_DEVICE", "1"}, {"CORVANE_CUDA_GRAPH", "on"}}));
  ASSERT_EQ(keys(plan), (std::vector<std::string>{"cuda", "cpu"}));
  const auto& cuda = plan.providers[0];
  EXPECT_EQ(cuda.device.vendor, "NVIDIA");
  EXPECT_EQ(cuda.device.device_id, 1);
  EXPECT_EQ(cuda.device.hardware, HardwareClass::Gpu);
  EXPECT_EQ(cuda.device.capabilities,
            (Caps{"fixed_capacity_present_binding", "graph_capture", "device_kv", "device_sampling"}));
  EXPECT_EQ(std::get<ProviderRegistration::Cuda>(cuda.registration.value).device_id, 1);
  EXPECT_TRUE(cuda.graph_capture);
  EXPECT_TRUE(plan.graph_capture);
  EXPECT_TRUE(plan.has_nvidia_device());

  // The primary provider is the first non-CPU one, whatever the order.
  auto cpu_first = SessionPlan::from_runtime_config(
      config_of({{"CORVANE_EP", "cpu,cuda"}, {"CORVANE_CUDA_GRAPH", "1"}}));
  // cpu is listed first here, yet capture is still on, because cuda is the primary provider and
  // its switch is set.
  EXPECT_TRUE(cpu_first.graph_capture);
  // Without CORVANE_CUDA_GRAPH capture stays off, and an unset device id defaults to 0.
  auto no_switch = SessionPlan::from_runtime_config(config_of({{"CORVANE_EP", "cuda"}}));
  EXPECT_FALSE(no_switch.graph_capture);
  EXPECT_EQ(no_switch.providers[0].device.device_id, 0);
}

// WebGPU has its own capture switch. A validation value of "0" sets disable_webgpu_validation,
// while "yes" below leaves validation on. The WebGPU provider is providers[1] because cpu is
// written first.
TEST(SessionPlanTest, GraphCaptureFollowsThePrimaryProvider) {
  auto webgpu = SessionPlan::from_runtime_config(config_of(
      {{"CORVANE_EP", "cpu,webgpu"}, {"CORVANE_WEBGPU_GRAPH_CAPTURE", "1"}, {"CORVANE_WEBGPU_VALIDATION", "0"}}));
  EXPECT_TRUE(webgpu.graph_capture);
  EXPECT_TRUE(webgpu.disable_webgpu_validation);
  EXPECT_TRUE(webgpu.providers[1].is_webgpu);
  EXPECT_FALSE(webgpu.has_nvidia_device());

  auto validated = SessionPlan::from_runtime_config(
      config_of({{"CORVANE_EP", "webgpu"}, {"CORVANE_WEBGPU_VALIDATION", "yes"}}));
  EXPECT_FALSE(validated.disable_webgpu_validation);
  EXPECT_FALSE(validated.graph_capture);

  // CoreML is primary and cannot capture: CUDA's switch does not count.
  auto coreml_first = SessionPlan::from_runtime_config(
      config_of({{"CORVANE_EP", "coreml,cuda"}, {"CORVANE_CUDA_GRAPH", "1"}}));
  EXPECT_FALSE(coreml_first.graph_capture);
  // has_nvidia_device is still true although cuda is not primary, because a cuda provider is in
  // the list.
  EXPECT_TRUE(coreml_first.has_nvidia_device());
}

// An alias resolves to the same provider as its canonical name, except that the key keeps the
// alias as written. The loop copies the canonical key over the alias's key before comparing whole
// providers.
TEST(SessionPlanTest, AliasesResolveLikeTheirProvider) {
  auto config = config_of({});
  struct Case {
    const char* alias;
    const char* canonical;
  } cases[] = {{"web-gpu", "webgpu"}, {"web_gpu", "webgpu"}, {"core-ml", "coreml"}, {"core_ml", "coreml"}};
  for (const auto& c : cases) {
    auto alias = ExecutionProvider::resolve(c.alias, {}, config);
    auto canonical = ExecutionProvider::resolve(c.canonical, {}, config);
    EXPECT_EQ(alias.key, c.alias);
    alias.key = canonical.key;
    EXPECT_EQ(alias, canonical) << c.alias;
  }
  auto webgpu = ExecutionProvider::resolve("webgpu", {}, config);
  // WebGPU and CoreML are registered by name as a short name plus a runtime provider name. CoreML
  // is classed as NPU and gets no capabilities.
  EXPECT_EQ(by_name_of(webgpu), (ProviderRegistration::ByName{"WebGPU", "WebGpuExecutionProvider"}));
  EXPECT_EQ(webgpu.device.capabilities, (Caps{"fixed_capacity_present_binding", "graph_capture", "device_kv"}));
  auto coreml = ExecutionProvider::resolve("coreml", {}, config);
  EXPECT_EQ(by_name_of(coreml), (ProviderRegistration::ByName{"CoreML", "CoreMLExecutionProvider"}));
  EXPECT_EQ(coreml.device.hardware, HardwareClass::Npu);
  EXPECT_TRUE(coreml.device.capabilities.empty());
}

// An unknown key is registered by name as "<key>ExecutionProvider" with hardware Other and no
// capabilities. "b=2,a=1" lands in a std::map, so the options are ordered by key. Exactly one
// warning is logged, under the ep_compat target.
TEST(SessionPlanTest, UnknownProviderIsAppendedByNameWithAWarning) {
  common::TestLogSink sink;
  auto plan = SessionPlan::from_runtime_config(
      config_of({{"CORVANE_EP", "foo"}, {"CORVANE_EP_OPTIONS", "b=2,a=1"}}));
  ASSERT_EQ(plan.providers.size(), 1u);
  const auto& foo = plan.providers[0];
  EXPECT_EQ(foo.device.name, "foo");
  EXPECT_EQ(foo.device.hardware, HardwareClass::Other);
  EXPECT_TRUE(foo.device.capabilities.empty());
  EXPECT_EQ(by_name_of(foo), (ProviderRegistration::ByName{"foo", "fooExecutionProvider"}));
  EXPECT_EQ(foo.options, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(plan.graph_capture);

  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "corvane_ort::session::ep_compat");
  EXPECT_EQ(events[0].level, spdlog::level::warn);
  EXPECT_EQ(events[0].message,
            "Unrecognized CORVANE_EP=foo; attempting to append it to ONNX Runtime by name with conservative "
            "capabilities (no device-resident KV/sampling, no graph capture, no fixed-capacity present binding)");
}

TEST(SessionPlanTest, PluginEntries) {
  common::TestLogSink sink;
  // "plugin" without a library vanishes silently; the plan falls back to "cpu".
  auto dropped = SessionPlan::from_runtime_config(config_of({{"CORVANE_EP", "plugin"}}));
  EXPECT_EQ(keys(dropped), std::vector<std::string>{"cpu"});
  EXPECT_TRUE(sink.events().empty());

  // The device value " gpu " is trimmed. The trimmed value is both stored in the registration and
  // used to set the hardware class to Gpu. The registration name is the library's file stem.
  auto named = SessionPlan::from_runtime_config(config_of({{"CORVANE_EP", "plugin"},
                                                           {"CORVANE_EP_LIBRARY", "/opt/ep/libfoo_ep.so"},
                                                           {"CORVANE_EP_DEVICE", " gpu "},
                                                           {"CORVANE_EP_OPTIONS", "z=1,a=2,z=3"}}));
  ASSERT_EQ(named.providers.size(), 1u);
  const auto& ep = named.providers[0];
  EXPECT_EQ(ep.key, "plugin");
  EXPECT_EQ(ep.device.name, "plugin");
  EXPECT_EQ(ep.device.hardware, HardwareClass::Gpu);
  EXPECT_TRUE(ep.device.capabilities.empty());
  // The registration keeps every option pair as written; the provider's map keeps the last.
  EXPECT_EQ(plugin_of(ep), (ProviderRegistration::Plugin{"/opt/ep/libfoo_ep.so", "libfoo_ep",
                                                          {{"z", "1"}, {"a", "2"}, {"z", "3"}}, "gpu"}));
  EXPECT_EQ(ep.options, (std::map<std::string, std::string>{{"a", "2"}, {"z", "3"}}));
  EXPECT_FALSE(named.graph_capture);

  // CORVANE_EP_NAME replaces the stem-derived registration name. Without a device setting the
  // hardware class is Other.
  auto renamed = SessionPlan::from_runtime_config(config_of(
      {{"CORVANE_EP", "plugin"}, {"CORVANE_EP_LIBRARY", "/opt/ep/libfoo_ep.so"}, {"CORVANE_EP_NAME", "mine"}}));
  EXPECT_EQ(plugin_of(renamed.providers[0]).registration_name, "mine");
  EXPECT_EQ(renamed.providers[0].device.hardware, HardwareClass::Other);
}

// Inline entries have the form plugin:<path>|key=value and are separated by commas. device= sets
// the class, name= the registration name, and opt.X=v becomes plugin option X. CORVANE_EP_OPTIONS
// is not applied to them, as the empty options show.
TEST(SessionPlanTest, InlinePluginEntries) {
  common::TestLogSink sink;
  auto plan = SessionPlan::from_runtime_config(config_of(
      {{"CORVANE_EP", "plugin:/x/libmy_ep.so|device=npu|opt.Mode=fast,plugin:/y/b.so|device=tpu|name=bee,plugin:"},
       {"CORVANE_EP_OPTIONS", "ignored=1"}}));
  ASSERT_EQ(plan.providers.size(), 2u);
  const auto& first = plan.providers[0];
  EXPECT_EQ(plugin_of(first), (ProviderRegistration::Plugin{"/x/libmy_ep.so", "libmy_ep", {{"Mode", "fast"}}, "npu"}));
  EXPECT_EQ(first.device.hardware, HardwareClass::Npu);
  EXPECT_TRUE(first.options.empty());
  EXPECT_EQ(plugin_of(plan.providers[1]).registration_name, "bee");
  EXPECT_EQ(plan.providers[1].device.hardware, HardwareClass::Other);
  // The trailing bare "plugin:" has an empty path, so it is dropped with exactly one warning while
  // the other two entries remain.
  EXPECT_EQ(sink.count(spdlog::level::warn, "Ignoring inline plugin entry with an empty library path"), 1u);

  // Every entry dropped: the plan keeps "cpu".
  auto empty = SessionPlan::from_runtime_config(config_of({{"CORVANE_EP", "plugin:  "}}));
  EXPECT_EQ(keys(empty), std::vector<std::string>{"cpu"});
}

// metal is a plugin registration named onnxruntime_mlx_ep. With no library variable set its path
// is empty. It is classed as Gpu with only fixed-capacity present binding.
TEST(SessionPlanTest, MetalUsesTheMlxPluginLibrary) {
  auto unset = SessionPlan::from_runtime_config(config_of({{"CORVANE_EP", "metal"}}));
  const auto& ep = unset.providers[0];
  EXPECT_EQ(plugin_of(ep), (ProviderRegistration::Plugin{"", "onnxruntime_mlx_ep", {}, std::nullopt}));
  EXPECT_EQ(ep.device.hardware, HardwareClass::Gpu);
  EXPECT_EQ(ep.device.capabilities, Caps{"fixed_capacity_present_binding"});

  // An empty CORVANE_METAL_EP_LIB does not win over CORVANE_MLX_EP_LIBRARY. Unlike the plain
  // plugin entry, which keeps option pairs as written, metal's registration receives
  // CORVANE_EP_OPTIONS ordered by key.
  auto set = SessionPlan::from_runtime_config(config_of({{"CORVANE_EP", "metal"},
                                                         {"CORVANE_METAL_EP_LIB", ""},
                                                         {"CORVANE_MLX_EP_LIBRARY", "/opt/mlx/libmlx_ep.dylib"},
                                                         {"CORVANE_EP_OPTIONS", "b=2,a=1"}}));
  EXPECT_EQ(plugin_of(set.providers[0]),
            (ProviderRegistration::Plugin{"/opt/mlx/libmlx_ep.dylib", "onnxruntime_mlx_ep",
                                          {{"a", "1"}, {"b", "2"}}, std::nullopt}));
}

// Each invalid value logs one warning and falls back: device -1 becomes 0, and attention "flash"
// becomes Auto.
TEST(SessionPlanTest, RejectedSettingsWarnAndUseDefaults) {
  common::TestLogSink sink;
  auto config = config_of({{"CORVANE_EP", "cuda"}, {"CORVANE_CUDA_DEVICE", "-1"}, {"CORVANE_CUDA_ATTENTION", "flash"}});
  auto plan = SessionPlan::from_runtime_config(config);
  EXPECT_EQ(plan.providers[0].device.device_id, 0);
  EXPECT_EQ(plan.cuda_attention, CudaAttentionMode::Kind::Auto);
  EXPECT_EQ(sink.count(spdlog::level::warn,
                       "Ignoring invalid CORVANE_CUDA_DEVICE=-1; expected a non-negative integer, using device 0"),
            1u);
  const std::string attention = "Ignoring invalid CORVANE_CUDA_ATTENTION=flash; expected 'auto', 'fused', or 'unfused'";
  EXPECT_EQ(sink.count(spdlog::level::warn, attention), 1u);
  // Each build of the CPU plan reads the setting again.
  SessionPlan::cpu_default(config);
  EXPECT_EQ(sink.count(spdlog::level::warn, attention), 2u);

  // The attention value is trimmed and matched ignoring case, so " Unfused " selects Unfused.
  EXPECT_EQ(SessionPlan::cpu_default(config_of({{"CORVANE_CUDA_ATTENTION", " Unfused "}})).cuda_attention,
            CudaAttentionMode::Kind::Unfused);
}

// The result is the file stem: only the last extension is removed, and a leading dot is kept. A
// trailing slash or "." uses the directory's name, while "..", "/" and an empty path fall back to
// corvane_ep_plugin.
TEST(PluginRegistrationNameTest, FileStemOrDefault) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/opt/ep/libfoo_ep.so", "libfoo_ep"},
      {"/x/libmy_ep.so", "libmy_ep"},
      {"lib.v2.so", "lib.v2"},
      {"/opt/ep/plain", "plain"},
      {"/opt/ep/.hidden", ".hidden"},
      {"/opt/ep/dir/", "dir"},
      {"/opt/ep/dir/.", "dir"},
      {"/opt/ep/..", "corvane_ep_plugin"},
      {"/", "corvane_ep_plugin"},
      {"", "corvane_ep_plugin"},
      {"/opt/ep/\xFF.so", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin_registration_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace corvane::ort
