#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime_config/runtime_config.h"

namespace corvane::ort {

using runtime_config::CudaAttentionMode;
using runtime_config::ExecutionProviderSpec;
using runtime_config::OptionPairs;
using runtime_config::RuntimeConfig;

// What a provider lets the decode layer rely on.
inline constexpr std::string_view kFixedCapacityPresentBinding = "fixed_capacity_present_binding";
inline constexpr std::string_view kGraphCapture = "graph_capture";
inline constexpr std::string_view kDeviceKv = "device_kv";
inline constexpr std::string_view kDeviceSampling = "device_sampling";

// ONNX Runtime's hardware device types, plus Other for anything else.
enum class HardwareClass : std::uint8_t { Cpu = 0, Gpu = 1, Npu = 2, Other = 3 };

// Where a provider runs.
struct ProviderDevice {
  std::string name;
  std::optional<std::string> vendor;
  std::optional<std::int32_t> device_id;
  std::set<std::string, std::less<>> capabilities;
  HardwareClass hardware = HardwareClass::Cpu;

  bool has_capability(std::string_view word) const { return capabilities.contains(word); }
  // An NVIDIA GPU: the vendor, ASCII-lower-cased, contains "nvidia" and the class is Gpu.
  bool is_nvidia_gpu() const;
  bool operator==(const ProviderDevice&) const = default;
};

// How a provider is attached to the session options.
struct ProviderRegistration {
  struct Cpu {
    bool operator==(const Cpu&) const = default;
  };
  struct Cuda {
    std::int32_t device_id = 0;
    bool operator==(const Cuda&) const = default;
  };
  struct Plugin {
    std::filesystem::path library;
    std::string registration_name;
    OptionPairs options;
    std::optional<std::string> device_class;  // as written
    bool operator==(const Plugin&) const = default;
  };
  struct ByName {
    std::string name;      // passed to the append-by-name call
    std::string ort_name;  // as ONNX Runtime lists it among the available providers
    bool operator==(const ByName&) const = default;
  };

  std::variant<Cpu, Cuda, Plugin, ByName> value;
  bool operator==(const ProviderRegistration&) const = default;
};

// One resolved execution provider.
struct ExecutionProvider {
  std::string key;
  std::map<std::string, std::string> options;
  ProviderDevice device;
  ProviderRegistration registration;
  bool graph_capture = false;  // the user's capture switch for this provider
  bool is_webgpu = false;

  // Nothing when the entry is dropped ("plugin" without a library, inline plugin with an
  // empty library).
  static std::optional<ExecutionProvider> from_spec(const ExecutionProviderSpec& spec,
                                                    const RuntimeConfig& config = RuntimeConfig::global());
  static ExecutionProvider resolve(std::string_view key, const std::map<std::string, std::string>& options,
                                   const RuntimeConfig& config = RuntimeConfig::global());
  static ExecutionProvider plugin(std::string_view key, const std::map<std::string, std::string>& options,
                                  const std::filesystem::path& library, std::string registration_name,
                                  OptionPairs option_pairs, std::optional<std::string> device_class);

  bool operator==(const ExecutionProvider&) const = default;
};

// The providers and session-wide settings used for every session of one engine load.
struct SessionPlan {
  std::vector<ExecutionProvider> providers;  // never empty
  CudaAttentionMode::Kind cuda_attention = CudaAttentionMode::Kind::Auto;  // never Invalid
  std::uint32_t graph_optimization_level = 99;
  std::int32_t intra_op_threads = 0;  // 0 or less: from the settings
  std::int32_t inter_op_threads = 0;  // 0 or less: ONNX Runtime's default
  bool graph_capture = false;
  bool disable_webgpu_validation = false;

  static SessionPlan from_runtime_config(const RuntimeConfig& config = RuntimeConfig::global());
  // The single "cpu" provider; not finalized.
  static SessionPlan cpu_default(const RuntimeConfig& config = RuntimeConfig::global());
  // Derives graph_capture and disable_webgpu_validation from the providers.
  void finalize(const RuntimeConfig& config = RuntimeConfig::global());
  bool has_nvidia_device() const;

  bool operator==(const SessionPlan&) const = default;
};

// The registration name of a plugin library: its file stem, else "corvane_ep_plugin".
std::string plugin_registration_name(const std::filesystem::path& library);

std::string_view to_string(CudaAttentionMode::Kind mode);

}  // namespace corvane::ort
