#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::runtime_config {

using OptionPairs = std::vector<std::pair<std::string, std::string>>;

// One entry of CORVANE_EP.
struct ExecutionProviderSpec {
  // A provider chosen by name ("cpu", "cuda", ...), with the CORVANE_EP_OPTIONS merged in.
  struct Named {
    std::string name;
    std::map<std::string, std::string> options;
    bool operator==(const Named&) const = default;
  };
  // "plugin:<library>|name=..|device=..|opt.<key>=.." written inline in CORVANE_EP.
  struct InlinePlugin {
    std::string library;
    OptionPairs options;
    std::optional<std::string> name;
    std::optional<std::string> device;
    bool operator==(const InlinePlugin&) const = default;
  };

  std::variant<Named, InlinePlugin> value;
  bool operator==(const ExecutionProviderSpec&) const = default;
};

// A value that did not parse, kept as read so that its reader can name it in a warning.
struct RejectedValue {
  std::string text;
  bool operator==(const RejectedValue&) const = default;
};

struct CudaAttentionMode {
  enum class Kind { Auto, Fused, Unfused, Invalid };
  Kind kind = Kind::Auto;
  std::string rejected;  // the value as read, for Invalid
  bool operator==(const CudaAttentionMode&) const = default;
};

// Reads one environment variable as raw bytes; nothing when it is not set.
using EnvSource = std::function<std::optional<std::string>(const char* name)>;

// More intra-op threads than any machine runs usefully: such a count is a mistake, and
// starting that many threads makes a session take minutes to open.
inline constexpr std::int32_t kMaxIntraOpThreads = 256;

// The process-wide settings from CORVANE_* environment variables, read once.
struct RuntimeConfig {
  std::vector<ExecutionProviderSpec> execution_providers;
  OptionPairs ep_options;
  std::variant<std::int32_t, RejectedValue> cuda_device = std::int32_t{0};
  CudaAttentionMode cuda_attention;
  std::optional<std::variant<std::int32_t, RejectedValue>> intra_op_threads;
  bool webgpu_validation = false;
  bool webgpu_graph_capture = false;
  bool cuda_graph = false;
  bool require_cuda = false;
  bool cuda_graph_set = false;
  bool device_kv = false;
  bool shared_kv_present_binding = false;
  std::optional<std::filesystem::path> metal_ep_library;
  std::optional<std::filesystem::path> ep_library;
  std::optional<std::string> ep_name;
  std::optional<std::string> ep_device;
  bool profile = false;
  std::optional<std::string> trace;
  std::optional<std::string> fim_model_dir;
  std::optional<std::filesystem::path> spec_target;
  std::optional<std::filesystem::path> spec_draft;
  std::string spec_prompt = "Once upon a time, there was a small robot who";
  std::uint64_t spec_max_new_tokens = 32;
  std::uint64_t spec_k = 4;
  bool spec_allow_slow = false;
  std::optional<std::string> mb_full;
  std::optional<std::string> mb_target;
  std::string mb_prompt = "<bos>The capital of France is";
  std::uint64_t mb_max = 64;

  // The record of this process, built from the real environment on first call.
  static const RuntimeConfig& global();
  // A new record from the real environment.
  static RuntimeConfig from_env();
  // A new record from `env` (tests pass their own source).
  static RuntimeConfig from_env(const EnvSource& env);
};

// Readers of the three settings that keep a rejected value: each logs its warning (target
// "corvane_ort::session") every time it meets the rejected value, then uses the default.
std::int32_t cuda_device_index(const RuntimeConfig& config);
std::optional<std::int32_t> intra_op_threads_setting(const RuntimeConfig& config);
CudaAttentionMode::Kind cuda_attention_setting(const RuntimeConfig& config);

std::vector<ExecutionProviderSpec> parse_execution_provider_list(std::string_view value);
ExecutionProviderSpec parse_execution_provider_spec(std::string_view item);
OptionPairs parse_option_pairs(std::string_view value);
bool env_flag(const EnvSource& env, const char* name);
std::uint64_t env_usize_or(const EnvSource& env, const char* name, std::uint64_t fallback);
std::string trim_lowercase(std::string_view text);

// Environment source over the process environment (getenv).
EnvSource process_env();

}  // namespace corvane::runtime_config
