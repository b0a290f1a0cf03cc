/*
 * Turns the runtime configuration into a SessionPlan, in which each configured provider spec
 * becomes an ExecutionProvider that carries its device description, its capability words and how
 * it is attached to the session options. from_runtime_config starts from the single-CPU default
 * and replaces that provider only when at least one spec survives from_spec. finalize then derives
 * the session-wide graph-capture and WebGPU-validation switches from the resolved list.
 * Unrecognised keys are attached by name with no capabilities. A plugin with no given name is
 * registered under its library's file stem.
 */
#include "ort/session_plan.h"

#include "common/logging.h"
#include "common/utf8.h"
#include "ort/decode_device_sampler.h"

namespace corvane::ort {
namespace {

constexpr const char* kSessionTarget = "corvane_ort::session";
constexpr const char* kEpCompatTarget = "corvane_ort::session::ep_compat";

// The transparent std::less<> comparator lets has_capability look a word up by string_view without
// building a std::string.
std::set<std::string, std::less<>> words(std::initializer_list<std::string_view> list) {
  std::set<std::string, std::less<>> out;
  for (auto w : list) out.emplace(w);
  return out;
}

// Built from the map's iterators, so the pairs come out in the map's sorted key order.
OptionPairs pairs_of(const std::map<std::string, std::string>& options) {
  return OptionPairs(options.begin(), options.end());
}

// The last component of a path when it is a name: not the root, "." or ".." ("." parts
// inside a path and repeated or trailing separators are not components).
std::optional<std::string_view> file_name(std::string_view path) {
  // Splits on '/' only; for example "lib/./libfoo.so/" yields parts "lib", ".", "libfoo.so" and
  // "", so the name is "libfoo.so", while "/" yields nothing.
  std::optional<std::string_view> last;
  while (!path.empty()) {
    auto cut = path.find('/');
    auto part = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    // Empty parts come from a leading "/", doubled "//" or a trailing "/", so "dir/." and "dir/"
    // both name "dir".
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // A trailing "..", as in "a/b/..", gives no name; it is never resolved upward to "a".
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

bool ProviderDevice::is_nvidia_gpu() const {
  // A missing vendor is passed on as nullopt, and the result also requires the Gpu class, so a
  // vendor match alone is not enough.
  return is_nvidia_name(vendor ? std::optional<std::string_view>(*vendor) : std::nullopt) &&
         hardware == HardwareClass::Gpu;
}

std::string_view to_string(CudaAttentionMode::Kind mode) {
  switch (mode) {
    case CudaAttentionMode::Kind::Auto: return "Auto";
    case CudaAttentionMode::Kind::Fused: return "Fused";
    case CudaAttentionMode::Kind::Unfused: return "Unfused";
    case CudaAttentionMode::Kind::Invalid: return "Invalid";
  }
  // Reached only for a value outside the four enumerators, such as an integer cast into the enum.
  return "Auto";
}

// Examples: "/opt/ep/libmy_ep.so" gives "libmy_ep", "a.b.c" gives "a.b" (only the last extension
// goes), and ".hidden" stays ".hidden"; the stem is then passed through common::utf8_lossy.
std::string plugin_registration_name(const std::filesystem::path& library) {
  auto name = file_name(library.native());
  std::string_view stem;
  if (name) {
    auto dot = name->rfind('.');
    // A name whose only "." is its first character keeps it ("." files have no extension).
    stem = (dot == std::string_view::npos || dot == 0) ? *name : name->substr(0, dot);
  }
  // The stem is empty only when the path has no name (an empty path, the root, or one ending in
  // ".."), so the fixed default is used.
  if (stem.empty()) return "corvane_ep_plugin";
  return common::utf8_lossy(stem);
}

// Keys are compared case-sensitively, so "CUDA" takes the unrecognised branch; the hyphen and
// underscore spellings of webgpu and coreml map to one device name. Only cuda and webgpu copy a
// graph-capture switch from the config; every other provider keeps false.
ExecutionProvider ExecutionProvider::resolve(std::string_view key,
                                             const std::map<std::string, std::string>& options,
                                             const RuntimeConfig& config) {
  ExecutionProvider ep;
  ep.key = std::string(key);
  ep.options = options;
  auto& dev = ep.device;
  if (key == "cpu") {
    dev = {"cpu", std::nullopt, std::nullopt, words({kFixedCapacityPresentBinding}), HardwareClass::Cpu};
    ep.registration.value = ProviderRegistration::Cpu{};
  } else if (key == "cuda") {
    // One device index feeds both the device description and the CUDA registration, so the two
    // cannot disagree.
    const auto device_id = runtime_config::cuda_device_index(config);
    dev = {"cuda", "NVIDIA", device_id,
           words({kFixedCapacityPresentBinding, kGraphCapture, kDeviceKv, kDeviceSampling}),
           HardwareClass::Gpu};
    ep.registration.value = ProviderRegistration::Cuda{device_id};
    ep.graph_capture = config.cuda_graph;
  } else if (key == "webgpu" || key == "web-gpu" || key == "web_gpu") {
    dev = {"webgpu", std::nullopt, std::nullopt, words({kFixedCapacityPresentBinding, kGraphCapture, kDeviceKv}),
           HardwareClass::Gpu};
    ep.registration.value = ProviderRegistration::ByName{"WebGPU", "WebGpuExecutionProvider"};
    ep.graph_capture = config.webgpu_graph_capture;
    ep.is_webgpu = true;
  } else if (key == "coreml" || key == "core-ml" || key == "core_ml") {
    dev = {"coreml", std::nullopt, std::nullopt, {}, HardwareClass::Npu};
    ep.registration.value = ProviderRegistration::ByName{"CoreML", "CoreMLExecutionProvider"};
  } else if (key == "metal") {
    dev = {"metal", std::nullopt, std::nullopt, words({kFixedCapacityPresentBinding}), HardwareClass::Gpu};
    // With no metal library configured the path is empty; the provider's option map is also passed
    // as ordered pairs for the plugin call.
    ep.registration.value = ProviderRegistration::Plugin{
        config.metal_ep_library.value_or(std::filesystem::path()), "onnxruntime_mlx_ep", pairs_of(options),
        std::nullopt};
  } else {
    // Any other key is attached by name with "ExecutionProvider" appended for the listed name (key
    // "foo" expects "fooExecutionProvider"), with class Other and no capabilities.
    common::logger(kEpCompatTarget)
        ->warn("Unrecognized CORVANE_EP={}; attempting to append it to ONNX Runtime by name with "
               "conservative capabilities (no device-resident KV/sampling, no graph capture, no "
               "fixed-capacity present binding)",
               key);
    dev = {std::string(key), std::nullopt, std::nullopt, {}, HardwareClass::Other};
    ep.registration.value = ProviderRegistration::ByName{std::string(key), std::string(key) + "ExecutionProvider"};
  }
  return ep;
}

// Unlike parse_hardware_class, the device class is not trimmed; it is upper-cased and matched
// exactly, and any other text, or no text, gives Other. The text as written is still kept in the
// registration, and the capabilities stay empty.
ExecutionProvider ExecutionProvider::plugin(std::string_view key,
                                            const std::map<std::string, std::string>& options,
                                            const std::filesystem::path& library, std::string registration_name,
                                            OptionPairs option_pairs, std::optional<std::string> device_class) {
  HardwareClass hardware = HardwareClass::Other;
  if (device_class) {
    const auto upper = common::ascii_uppercase(*device_class);
    if (upper == "CPU") hardware = HardwareClass::Cpu;
    if (upper == "GPU") hardware = HardwareClass::Gpu;
    if (upper == "NPU") hardware = HardwareClass::Npu;
  }
  ExecutionProvider ep;
  ep.key = std::string(key);
  ep.options = options;
  ep.device = {std::string(key), std::nullopt, std::nullopt, {}, hardware};
  ep.registration.value = ProviderRegistration::Plugin{library, std::move(registration_name),
                                                       std::move(option_pairs), std::move(device_class)};
  return ep;
}

std::optional<ExecutionProvider> ExecutionProvider::from_spec(const ExecutionProviderSpec& spec,
                                                              const RuntimeConfig& config) {
  // A named entry other than "plugin" goes to resolve. A named "plugin" takes its library, name,
  // option pairs and device class from the config, where a configured ep_name overrides the file
  // stem.
  if (auto* named = std::get_if<ExecutionProviderSpec::Named>(&spec.value)) {
    if (named->name != "plugin") return resolve(named->name, named->options, config);
    // A named "plugin" without a configured library is dropped rather than failing the plan.
    if (!config.ep_library) return std::nullopt;
    const auto& library = *config.ep_library;
    return plugin("plugin", named->options, library,
                  config.ep_name ? *config.ep_name : plugin_registration_name(library), config.ep_options,
                  config.ep_device);
  }
  // Inline plugins carry their own library, name, options and device; their option map stays
  // empty.
  const auto& inline_plugin = std::get<ExecutionProviderSpec::InlinePlugin>(spec.value);
  if (inline_plugin.library.empty()) {
    common::logger(kSessionTarget)->warn("Ignoring inline plugin entry with an empty library path");
    return std::nullopt;
  }
  const std::filesystem::path library(inline_plugin.library);
  return plugin("plugin", {}, library,
                inline_plugin.name ? *inline_plugin.name : plugin_registration_name(library), inline_plugin.options,
                inline_plugin.device);
}

// cuda_attention is set here rather than in from_runtime_config, so it survives when the provider
// list is replaced.
SessionPlan SessionPlan::cpu_default(const RuntimeConfig& config) {
  SessionPlan plan;
  plan.providers.push_back(ExecutionProvider::resolve("cpu", {}, config));
  plan.cuda_attention = runtime_config::cuda_attention_setting(config);
  return plan;
}

SessionPlan SessionPlan::from_runtime_config(const RuntimeConfig& config) {
  SessionPlan plan = cpu_default(config);
  // If every spec is dropped, the CPU default is kept, which keeps providers non-empty.
  if (!config.execution_providers.empty()) {
    std::vector<ExecutionProvider> providers;
    for (const auto& spec : config.execution_providers) {
      if (auto ep = ExecutionProvider::from_spec(spec, config)) providers.push_back(std::move(*ep));
    }
    if (!providers.empty()) plan.providers = std::move(providers);
  }
  plan.finalize(config);
  return plan;
}

void SessionPlan::finalize(const RuntimeConfig& config) {
  for (const auto& ep : providers) {
    // This only ever sets the flag: one WebGPU provider with validation off is enough.
    if (ep.is_webgpu && !config.webgpu_validation) disable_webgpu_validation = true;
  }
  const ExecutionProvider* primary = nullptr;
  // The primary provider is the first non-CPU provider; for example, [cpu, cuda] picks cuda.
  for (const auto& ep : providers) {
    if (ep.device.hardware != HardwareClass::Cpu) {
      primary = &ep;
      break;
    }
  }
  if (primary == nullptr) {
    graph_capture = false;
  } else if (primary->device.has_capability(kGraphCapture)) {
    graph_capture = primary->graph_capture;
  } else {
    graph_capture = false;
  }
}

// Checks every provider, not only the primary. In resolve, only the cuda branch sets the NVIDIA
// vendor.
bool SessionPlan::has_nvidia_device() const {
  for (const auto& ep : providers) {
    if (ep.device.is_nvidia_gpu()) return true;
  }
  return false;
}

}  // namespace corvane::ort
