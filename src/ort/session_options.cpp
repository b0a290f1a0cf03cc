/*
 * Builds ONNX Runtime session options from a SessionPlan and opens a session with them.
 * create_session_with_plan sets the optimization level and thread counts, then
 * append_execution_providers walks the plan's providers in order and hands each to the CUDA,
 * by-name or plugin path, then WebGPU config entries are added, and the session is created from
 * in-memory bytes or a file path. The list of available providers is read once per creation and
 * matched case-insensitively, with or without the "ExecutionProvider" suffix. CUDA and plugin
 * failures stop creation, while a by-name provider that is missing or fails to attach only logs a
 * warning. Plugin libraries are registered under a provider-discovery lock so that device lists
 * taken before and after registration can be compared.
 */
#include "ort/session_options.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/utf8.h"
#include "ort/api.h"

namespace corvane::ort {
namespace {

// Logger target shared by every message in this file.
constexpr const char* kSessionTarget = "corvane_ort::session";
// ORT provider names carry this suffix; it lets a short name such as "cuda" match
// "CUDAExecutionProvider".
constexpr std::string_view kSuffix = "ExecutionProvider";
// Used only in error text, to tell the user which library to make loadable.
constexpr const char* kCudaProviderLibrary = "libonnxruntime_providers_cuda.so";
constexpr const char* kLibrarySearchVariable = "LD_LIBRARY_PATH";

std::shared_ptr<spdlog::logger> log() { return common::logger(kSessionTarget); }


// Routes release through the API table, so OwnedSessionOptions frees the options on every return
// from create_session_with_plan, failures after providers were appended included.
struct SessionOptionsReleaser {
  void operator()(OrtSessionOptions* options) const noexcept { release(&OrtApi::ReleaseSessionOptions, options); }
};
using OwnedSessionOptions = std::unique_ptr<OrtSessionOptions, SessionOptionsReleaser>;

// Keys and values as NUL-terminated copies, plus the pointer arrays ONNX Runtime reads.
struct CStringPairs {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  // Pointers into keys and values, in the same order, for the parallel arrays the C API takes;
  // they stay valid only while this object lives.
  std::vector<const char*> key_ptrs;
  std::vector<const char*> value_ptrs;

  std::size_t size() const { return keys.size(); }
};

// Copies every key, then every value, through c_string and returns the first NUL error found, so
// no value is checked while a key is bad; Pairs may be any range of pair-like elements, such as a
// vector of pairs or a map.
template <typename Pairs>
Result<CStringPairs> c_string_pairs(const Pairs& pairs, std::string_view key_nul, std::string_view value_nul) {
  CStringPairs out;
  for (const auto& [key, value] : pairs) {
    auto k = c_string(key, key_nul);
    if (!k) return std::unexpected(k.error());
    out.keys.push_back(std::move(*k));
  }
  for (const auto& [key, value] : pairs) {
    auto v = c_string(value, value_nul);
    if (!v) return std::unexpected(v.error());
    out.values.push_back(std::move(*v));
  }
  // Pointers are taken only once both vectors are complete, because push_back may reallocate and
  // move short strings whose characters live inside the string object itself.
  for (auto& k : out.keys) out.key_ptrs.push_back(k.c_str());
  for (auto& v : out.values) out.value_ptrs.push_back(v.c_str());
  return out;
}

// True when with_suffix is other plus "ExecutionProvider": "CUDAExecutionProvider" with "cuda"
// leaves stem "CUDA", which equals "cuda" ignoring case. The suffix itself must match exactly.
bool ends_with_suffix_matching(std::string_view with_suffix, std::string_view other) {
  if (!with_suffix.ends_with(kSuffix)) return false;
  return common::equals_ignore_ascii_case(with_suffix.substr(0, with_suffix.size() - kSuffix.size()), other);
}

// Fails with a session_creation error when CUDA is not listed or cannot be attached; there is no
// CPU fallback here.
Result<void> append_cuda(OrtSessionOptions* options, const SessionPlan& plan, std::int32_t device_id,
                         std::span<const std::string> available) {
  if (!provider_is_available("CUDAExecutionProvider", available)) {
    return std::unexpected(OrtError::session_creation(fmt::format(
        "CUDAExecutionProvider was requested, but the linked ONNX Runtime does not report it (available "
        "providers: {}). The CUDA provider library '{}' is missing or could not be loaded. Put the directory "
        "containing both the ONNX Runtime core library and '{}' first in {}, and ensure its CUDA/cuDNN "
        "dependencies are loadable; to intentionally run on CPU, request it explicitly with CORVANE_EP=cpu",
        quoted_list(available), kCudaProviderLibrary, kCudaProviderLibrary, kLibrarySearchVariable)));
  }
  auto table = api();
  if (!table) return std::unexpected(table.error());
  // Every needed API entry is resolved before anything is created, so a missing one fails before a
  // CUDA options object exists.
  auto create = slot(**table, &OrtApi::CreateCUDAProviderOptions, "CreateCUDAProviderOptions");
  if (!create) return std::unexpected(create.error());
  auto update = slot(**table, &OrtApi::UpdateCUDAProviderOptions, "UpdateCUDAProviderOptions");
  if (!update) return std::unexpected(update.error());
  auto append = slot(**table, &OrtApi::SessionOptionsAppendExecutionProvider_CUDA_V2,
                     "SessionOptionsAppendExecutionProvider_CUDA_V2");
  if (!append) return std::unexpected(append.error());
  auto release_options = slot(**table, &OrtApi::ReleaseCUDAProviderOptions, "ReleaseCUDAProviderOptions");
  if (!release_options) return std::unexpected(release_options.error());

  OrtCUDAProviderOptionsV2* cuda_options = nullptr;
  if (auto r = from_status((*create)(&cuda_options)); !r) return std::unexpected(r.error());
  if (cuda_options == nullptr) return std::unexpected(OrtError::null_pointer());
  // Releases cuda_options on every return path below.
  const Handed<OrtCUDAProviderOptionsV2, &OrtApi::ReleaseCUDAProviderOptions> owned_options(cuda_options);

  // device_id always comes first; device 1 with graph capture gives
  // {"device_id","1"},{"enable_cuda_graph","1"}.
  std::vector<std::pair<std::string, std::string>> pairs{{"device_id", std::to_string(device_id)}};
  if (plan.graph_capture) pairs.emplace_back("enable_cuda_graph", "1");
  if (plan.cuda_attention == CudaAttentionMode::Kind::Unfused) pairs.emplace_back("sdpa_kernel", "16");

  // The NUL check, the update and the append share this lambda so a failure in any of them is
  // reported through the single message below that names the device and library.
  auto attach = [&]() -> Result<void> {
    auto c = c_string_pairs(pairs, "CUDA provider option key contains NUL", "CUDA provider option value contains NUL");
    if (!c) return std::unexpected(c.error());
    if (auto r = from_status((*update)(cuda_options, c->key_ptrs.data(), c->value_ptrs.data(), c->size())); !r) {
      return r;
    }
    return from_status((*append)(options, cuda_options));
  };
  auto attached = attach();
  if (!attached) {
    return std::unexpected(OrtError::session_creation(fmt::format(
        "failed to initialize requested CUDAExecutionProvider for device {}: {}. Verify that {} and its "
        "CUDA/cuDNN dependencies are loadable from {}; to intentionally run on CPU, request it explicitly with "
        "CORVANE_EP=cpu",
        device_id, attached.error().to_string(), kCudaProviderLibrary, kLibrarySearchVariable)));
  }
  log()->info("Enabled ONNX Runtime CUDA execution provider device_id={} graph_capture={} attention_mode={}",
              device_id, plan.graph_capture, to_string(plan.cuda_attention));
  return {};
}

// Never fails on a missing provider or a failed append: both are logged as warnings and success is
// returned, so the session goes on without this provider. Only a missing API entry or a NUL in the
// name or options is an error.
Result<void> append_by_name(OrtSessionOptions* options, const ExecutionProvider& ep,
                            const ProviderRegistration::ByName& reg, std::span<const std::string> available) {
  if (!provider_is_available(reg.ort_name, available)) {
    log()->warn(
        "Requested ONNX Runtime execution provider {} is unavailable in this build; falling back to CPU. "
        "Available providers: {}",
        reg.name, quoted_list(available));
    return {};
  }
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto append = slot(**table, &OrtApi::SessionOptionsAppendExecutionProvider, "SessionOptionsAppendExecutionProvider");
  if (!append) return std::unexpected(append.error());
  // Availability and log messages use reg.ort_name, but the append call is given reg.name.
  auto name = c_string(reg.name, "execution provider name contains NUL");
  if (!name) return std::unexpected(name.error());
  auto c = c_string_pairs(ep.options, "provider option key contains NUL", "provider option value contains NUL");
  if (!c) return std::unexpected(c.error());
  auto r = from_status((*append)(options, name->c_str(), c->key_ptrs.data(), c->value_ptrs.data(), c->size()));
  if (!r) {
    log()->warn("Failed to enable ONNX Runtime execution provider {}: {}; falling back to CPU", reg.ort_name,
                r.error().to_string());
    return {};
  }
  log()->info("Enabled ONNX Runtime execution provider {}", reg.ort_name);
  return {};
}

// A device handle with the provider name ONNX Runtime gives it.
struct NamedDevice {
  const OrtEpDevice* device;
  std::string name;
};

// Lists the environment's provider devices paired with their provider names; a null list yields an
// empty result, and null devices or null names are skipped.
Result<std::vector<NamedDevice>> named_devices(const OrtApi& table, OrtEnv* env) {
  const OrtEpDevice* const* devices = nullptr;
  std::size_t count = 0;
  if (auto r = from_status(table.GetEpDevices(env, &devices, &count)); !r) return std::unexpected(r.error());
  std::vector<NamedDevice> out;
  if (devices == nullptr) return out;
  for (std::size_t i = 0; i < count; ++i) {
    if (devices[i] == nullptr) continue;
    const char* name = table.EpDevice_EpName(devices[i]);
    if (name == nullptr) continue;
    out.push_back({devices[i], from_ort_string(name)});
  }
  return out;
}

// Per-name device counts; the map keeps names in byte order, which the new-name choice in
// append_plugin relies on.
std::map<std::string, std::size_t> count_by_name(const std::vector<NamedDevice>& devices) {
  std::map<std::string, std::size_t> counts;
  for (const auto& d : devices) counts[d.name] += 1;
  return counts;
}

// Registers the plugin library, finds the provider name it added, selects that provider's devices,
// optionally narrows them to one hardware class, and appends them with the plugin's options.
Result<void> append_plugin(const OrtEnvironment& env, OrtSessionOptions* options,
                           const ProviderRegistration::Plugin& reg) {
  std::error_code ec;
  if (!std::filesystem::exists(reg.library, ec)) {
    return std::unexpected(OrtError::invalid_argument(
        fmt::format("execution provider plugin library not found at {}", common::display_path(reg.library))));
  }
  auto table = api();
  if (!table) return std::unexpected(table.error());
  // These entries are called directly rather than through slot, so each is checked here and the
  // first missing one is reported.
  for (auto [present, name] : {std::pair{(*table)->GetEpDevices != nullptr, "GetEpDevices"},
                               std::pair{(*table)->EpDevice_EpName != nullptr, "EpDevice_EpName"},
                               std::pair{(*table)->SessionOptionsAppendExecutionProvider_V2 != nullptr,
                                         "SessionOptionsAppendExecutionProvider_V2"}}) {
    if (!present) return std::unexpected(OrtError::api_unavailable(name));
  }
  const OrtApi& t = **table;

  std::string provider_name;
  std::vector<NamedDevice> after;
  {
    auto discovery = lock_provider_discovery();
    if (!discovery) return std::unexpected(discovery.error());
    auto before = named_devices(t, env.handle());
    if (!before) return std::unexpected(before.error());
    auto registered_now = env.register_execution_provider_library(reg.registration_name, reg.library);
    if (!registered_now) return std::unexpected(registered_now.error());
    auto listed = named_devices(t, env.handle());
    if (!listed) return std::unexpected(listed.error());
    after = std::move(*listed);

    // A name is new when its device count rose. Before {"CPUExecutionProvider":1}, after
    // {"CPUExecutionProvider":1,"X":2} gives new_names {"X"}.
    if (*registered_now) {
      const auto counts_before = count_by_name(*before);
      std::vector<std::string> new_names;  // sorted by byte order, as the map is
      for (const auto& [name, n] : count_by_name(after)) {
        auto it = counts_before.find(name);
        if (n > (it == counts_before.end() ? 0 : it->second)) new_names.push_back(name);
      }
      if (new_names.empty()) {
        return std::unexpected(OrtError::invalid_argument(fmt::format(
            "execution provider plugin '{}' registered from {} but contributed no new execution-provider devices",
            reg.registration_name, common::display_path(reg.library))));
      }
      // Prefers the first new name without a dot, else the first in byte order: {"a.b","c"} picks
      // "c", {"a.b","d.e"} picks "a.b".
      auto plain = std::find_if(new_names.begin(), new_names.end(),
                                [](const std::string& n) { return n.find('.') == std::string::npos; });
      provider_name = plain != new_names.end() ? *plain : new_names.front();
      // Recorded so a later creation that finds this library already registered can reuse the name
      // in the branch below.
      if (auto r = env.record_provider_name(reg.registration_name, provider_name); !r) {
        return std::unexpected(r.error());
      }
    } else {
      // When registration reports nothing new, the name must have been recorded earlier; without
      // it the provider cannot be identified.
      auto known = env.registered_provider_name(reg.registration_name);
      if (!known) return std::unexpected(known.error());
      if (!*known) {
        return std::unexpected(OrtError::invalid_argument(fmt::format(
            "execution provider plugin '{}' (from {}) was already registered but its provider name is unknown",
            reg.registration_name, common::display_path(reg.library))));
      }
      provider_name = **known;
    }
  }

  // Every device of the chosen provider from the after-listing is used unless a device class
  // narrows the choice.
  std::vector<const OrtEpDevice*> selected;
  for (const auto& d : after) {
    if (d.name == provider_name) selected.push_back(d.device);
  }
  if (selected.empty()) {
    return std::unexpected(OrtError::invalid_argument(
        fmt::format("execution provider plugin '{}' registered from {} but contributed no execution-provider devices",
                    reg.registration_name, common::display_path(reg.library))));
  }

  // An unrecognized class is only warned about and all devices are kept; a recognized one keeps
  // the first matching device or fails.
  if (reg.device_class) {
    auto wanted = parse_hardware_class(*reg.device_class);
    if (!wanted) {
      log()->warn("CORVANE_EP_DEVICE is not a recognized hardware class (expected CPU, GPU, or NPU); ignoring "
                  "requested={}",
                  *reg.device_class);
    } else {
      if (t.EpDevice_Device == nullptr || t.HardwareDevice_Type == nullptr) {
        return std::unexpected(OrtError::api_unavailable(
            "EpDevice_Device/HardwareDevice_Type (required for CORVANE_EP_DEVICE selection)"));
      }
      const OrtEpDevice* match = nullptr;
      for (const auto* device : selected) {
        const OrtHardwareDevice* hw = t.EpDevice_Device(device);
        if (hw == nullptr) continue;
        // Compared as integers, so HardwareClass values are taken to line up with ORT's hardware
        // device type values.
        if (static_cast<int>(t.HardwareDevice_Type(hw)) == static_cast<int>(*wanted)) {
          match = device;
          break;
        }
      }
      if (match == nullptr) {
        return std::unexpected(OrtError::invalid_argument(fmt::format(
            "execution provider plugin '{}' exposes no {} device; unset CORVANE_EP_DEVICE or choose an available "
            "hardware class",
            reg.registration_name, *reg.device_class)));
      }
      selected.assign(1, match);
    }
  }

  auto c = c_string_pairs(reg.options, "EP option key contains NUL", "EP option value contains NUL");
  if (!c) return std::unexpected(c.error());
  // With no options, null arrays are passed instead of pointers into empty vectors.
  const bool has_options = c->size() > 0;
  if (auto r = from_status(t.SessionOptionsAppendExecutionProvider_V2(
          options, env.handle(), selected.data(), selected.size(), has_options ? c->key_ptrs.data() : nullptr,
          has_options ? c->value_ptrs.data() : nullptr, c->size()));
      !r) {
    return r;
  }
  log()->info("Enabled ONNX Runtime execution provider plugin plugin={} registration={} provider={} devices={}",
              common::display_path(reg.library), reg.registration_name, provider_name, selected.size());
  return {};
}

}  // namespace

// Lets OwnedSession free its session through the API table's release entry.
void SessionReleaser::operator()(OrtSession* session) const noexcept { release(&OrtApi::ReleaseSession, session); }

// Formats names as a bracketed, quoted list: {"a\"b","c"} gives ["a\"b", "c"], and an empty span
// gives [].
std::string quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    // Escaped the way a debug listing prints strings, so the list stays unambiguous.
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += "]";
  return out;
}

// Copies the runtime's provider names and hands the runtime's list back; null entries are skipped.
Result<std::vector<std::string>> available_providers() {
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto get = slot(**table, &OrtApi::GetAvailableProviders, "GetAvailableProviders");
  if (!get) return std::unexpected(get.error());
  auto release_list = slot(**table, &OrtApi::ReleaseAvailableProviders, "ReleaseAvailableProviders");
  if (!release_list) return std::unexpected(release_list.error());
  char** list = nullptr;
  int count = 0;
  if (auto r = from_status((*get)(&list, &count)); !r) return std::unexpected(r.error());
  // The list is given back on every way out, a failed copy of a name included.
  struct HandedList {
    std::remove_cvref_t<decltype(*release_list)> release_fn;
    char** list;
    int count;
    ~HandedList() {
      if (list != nullptr) release(&OrtApi::ReleaseStatus, release_fn(list, count));
    }
  } handed{*release_list, list, count};
  std::vector<std::string> names;
  if (list != nullptr) {
    for (int i = 0; i < count; ++i) {
      if (list[i] != nullptr) names.push_back(from_ort_string(list[i]));
    }
  }
  // Disarms the guard so the list is released once, on the line below, where a release failure is
  // returned rather than dropped.
  handed.list = nullptr;
  if (auto r = from_status((*release_list)(list, count)); !r) return std::unexpected(r.error());
  return names;
}

// Matches a name against each available entry exactly ignoring case, or with the suffix on either
// side; "cuda" and "CUDAExecutionProvider" match in both directions. An empty list matches
// nothing.
bool provider_is_available(std::string_view name, std::span<const std::string> available) {
  for (const auto& a : available) {
    if (common::equals_ignore_ascii_case(a, name)) return true;
    if (ends_with_suffix_matching(a, name)) return true;
    if (ends_with_suffix_matching(name, a)) return true;
  }
  return false;
}

// Trims Unicode whitespace and uppercases ASCII, so " gpu " gives Gpu; anything else gives none.
std::optional<HardwareClass> parse_hardware_class(std::string_view text) {
  const auto upper = common::ascii_uppercase(common::trim_unicode_whitespace(text));
  if (upper == "CPU") return HardwareClass::Cpu;
  if (upper == "GPU") return HardwareClass::Gpu;
  if (upper == "NPU") return HardwareClass::Npu;
  return std::nullopt;
}

// Key and value are both checked for NUL before the call; a missing API entry is an error.
Result<void> add_session_config_entry(OrtSessionOptions* options, std::string_view key, std::string_view value) {
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto add = slot(**table, &OrtApi::AddSessionConfigEntry, "AddSessionConfigEntry");
  if (!add) return std::unexpected(add.error());
  auto k = c_string(key, "session config key contains NUL");
  if (!k) return std::unexpected(k.error());
  auto v = c_string(value, "session config value contains NUL");
  if (!v) return std::unexpected(v.error());
  return from_status((*add)(options, k->c_str(), v->c_str()));
}

// Does nothing unless some provider in the plan is WebGPU; each entry that is added must succeed.
Result<void> add_webgpu_config_entries(OrtSessionOptions* options, const SessionPlan& plan) {
  if (std::none_of(plan.providers.begin(), plan.providers.end(), [](const auto& ep) { return ep.is_webgpu; })) {
    return {};
  }
  if (plan.disable_webgpu_validation) {
    if (auto r = add_session_config_entry(options, "ep.webgpuexecutionprovider.validationMode", "disabled"); !r) {
      return r;
    }
  }
  if (plan.graph_capture) {
    if (auto r = add_session_config_entry(options, "ep.webgpuexecutionprovider.enableGraphCapture", "1"); !r) {
      return r;
    }
    log()->info("Enabled ONNX Runtime WebGPU graph capture");
  }
  return {};
}

// A failed provider query is only logged and leaves the list empty, so CUDA requests then fail and
// by-name requests fall back; plugins do not use the list. Providers are appended in plan order
// and the first error stops the loop.
Result<void> append_execution_providers(const OrtEnvironment& env, OrtSessionOptions* options,
                                        const SessionPlan& plan) {
  std::vector<std::string> available;
  if (auto listed = available_providers()) {
    available = std::move(*listed);
  } else {
    log()->warn("Could not query available ORT execution providers: {}", listed.error().to_string());
  }
  for (const auto& ep : plan.providers) {
    const auto& reg = ep.registration.value;
    Result<void> r;
    if (auto* cuda = std::get_if<ProviderRegistration::Cuda>(&reg)) {
      r = append_cuda(options, plan, cuda->device_id, available);
    } else if (auto* by_name = std::get_if<ProviderRegistration::ByName>(&reg)) {
      r = append_by_name(options, ep, *by_name, available);
    } else if (auto* plugin = std::get_if<ProviderRegistration::Plugin>(&reg)) {
      r = append_plugin(env, options, *plugin);
    }
    if (!r) return r;
  }
  return {};
}

// The order is fixed: options, optimization level, thread counts, providers, WebGPU entries, then
// the session itself.
Result<OwnedSession> create_session_with_plan(const OrtEnvironment& env, const ModelSource& model,
                                              const SessionPlan& plan, const RuntimeConfig& config) {
  auto created = call_out<OrtSessionOptions>(&OrtApi::CreateSessionOptions, "CreateSessionOptions");
  if (!created) return std::unexpected(created.error());
  OwnedSessionOptions options(*created);

  auto table = api();
  if (!table) return std::unexpected(table.error());
  // Each setter is optional: a null table entry is skipped, but a failing call aborts creation.
  if (auto set_level = (*table)->SetSessionGraphOptimizationLevel) {
    // Levels 0 to 2 are cast directly; 3 or more become ORT_ENABLE_ALL, so 5 gives ORT_ENABLE_ALL.
    const auto level = plan.graph_optimization_level < 3 ? static_cast<GraphOptimizationLevel>(plan.graph_optimization_level)
                                                         : ORT_ENABLE_ALL;
    if (auto r = from_status(set_level(options.get(), level)); !r) return std::unexpected(r.error());
  }
  // The plan's count wins when it is at least 1; otherwise the config setting is used, and with
  // neither the runtime default stays.
  const auto intra = plan.intra_op_threads >= 1 ? std::optional<std::int32_t>(plan.intra_op_threads)
                                                : runtime_config::intra_op_threads_setting(config);
  if (auto set_intra = (*table)->SetIntraOpNumThreads; intra && set_intra) {
    if (auto r = from_status(set_intra(options.get(), *intra)); !r) return std::unexpected(r.error());
  }
  // Inter-op threads are set only for a positive count.
  if (auto set_inter = (*table)->SetInterOpNumThreads; plan.inter_op_threads > 0 && set_inter) {
    if (auto r = from_status(set_inter(options.get(), plan.inter_op_threads)); !r) return std::unexpected(r.error());
  }
  if (auto r = append_execution_providers(env, options.get(), plan); !r) return std::unexpected(r.error());
  if (auto r = add_webgpu_config_entries(options.get(), plan); !r) return std::unexpected(r.error());

  Result<OrtSession*> session;
  // In-memory bytes take precedence; otherwise model.path is dereferenced and must hold a value.
  if (model.bytes) {
    session = call_out<OrtSession>(&OrtApi::CreateSessionFromArray, "CreateSessionFromArray", env.handle(),
                                   static_cast<const void*>(model.bytes->data()), model.bytes->size(),
                                   static_cast<const OrtSessionOptions*>(options.get()));
  } else {
    session = call_out<OrtSession>(&OrtApi::CreateSession, "CreateSession", env.handle(), model.path->c_str(),
                                   static_cast<const OrtSessionOptions*>(options.get()));
  }
  if (!session) return std::unexpected(session.error());
  // The new session passes to OwnedSession, while the options are released when this function
  // returns.
  return OwnedSession(*session);
}

}  // namespace corvane::ort
