/*
 * Builds a RuntimeConfig from CORVANE_ environment variables read through an EnvSource callback,
 * so a lookup other than the process environment can be supplied. from_env parses each variable
 * into a typed field. A device index or thread count that fails to parse is kept as a
 * RejectedValue, and an unknown attention mode as Invalid, instead of failing. The accessors at
 * the end turn those into defaults and log a warning on each call. global() parses the process
 * environment once and returns the same object afterwards.
 */
#include "runtime_config/runtime_config.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "common/logging.h"
#include "common/utf8.h"

namespace corvane::runtime_config {
namespace {

using common::trim_unicode_whitespace;

// Reads a variable as text: a value that is not valid UTF-8 counts as absent.
std::optional<std::string> env_text(const EnvSource& env, const char* name) {
  auto v = env(name);
  if (!v || !common::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Empty counts as absent here, unlike env_path, which keeps an empty value as an empty path;
// neither checks UTF-8.
std::optional<std::filesystem::path> env_nonempty_path(const EnvSource& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> env_path(const EnvSource& env, const char* name) {
  auto v = env(name);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

// The value is trimmed first, so text of only whitespace counts as absent.
std::optional<std::string> env_trimmed_nonempty(const EnvSource& env, const char* name) {
  auto v = env_text(env, name);
  if (!v) return std::nullopt;
  auto t = trim_unicode_whitespace(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Signed 32-bit decimal with one optional leading sign; nothing on any other text.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  // from_chars takes only '-', so a leading '+' is stripped by hand and a second sign is then
  // refused; otherwise "+-5" would parse as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  // from_chars also refuses out-of-range text such as 2147483648, which shows up in ec below.
  if (s.empty() || s == "-") return std::nullopt;
  std::int32_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Trailing text such as "12a" fails because end stops before the whole string is consumed.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// One optional '+' is accepted and a digit must come next, so "-1", " 7" and "++5" are refused;
// values above 2^64-1 fail through ec.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// With no separator, at is npos and at + 1 wraps to 0, so both halves are the whole string; both
// callers check for '=' before calling.
std::pair<std::string_view, std::string_view> split_once(std::string_view s, char sep) {
  auto at = s.find(sep);
  return {s.substr(0, at), s.substr(at + 1)};
}

// Calls f on every piece, empty ones included: "a,,b" yields "a", "", "b", and "" yields one empty
// piece.
template <typename F>
void for_each_piece(std::string_view s, char sep, F&& f) {
  for (;;) {
    auto at = s.find(sep);
    f(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
}

// Compares trimmed, ASCII-lowercased text, so " Fused " is Fused and blank text is Auto; unknown
// text keeps the untrimmed raw value for the later warning.
CudaAttentionMode parse_cuda_attention(const std::string& raw) {
  auto key = trim_lowercase(raw);
  using K = CudaAttentionMode::Kind;
  if (key.empty() || key == "auto" || key == "default" || key == "optimized") return {K::Auto, {}};
  if (key == "fused") return {K::Fused, {}};
  if (key == "unfused") return {K::Unfused, {}};
  return {K::Invalid, raw};
}

const char* kSessionTarget = "corvane_ort::session";

}  // namespace

std::string trim_lowercase(std::string_view text) {
  return common::ascii_lowercase(trim_unicode_whitespace(text));
}

// Only 1, on, yes or true (any ASCII case, surrounding whitespace ignored) give true; absent or
// non-UTF-8 values give false.
bool env_flag(const EnvSource& env, const char* name) {
  auto v = env_text(env, name);
  if (!v) return false;
  auto key = trim_lowercase(*v);
  return key == "1" || key == "on" || key == "yes" || key == "true";
}

// The text is not trimmed, so " 8" yields the fallback while "+8" yields 8.
std::uint64_t env_usize_or(const EnvSource& env, const char* name, std::uint64_t fallback) {
  auto v = env_text(env, name);
  if (!v) return fallback;
  return parse_u64(*v).value_or(fallback);
}

// An item is an inline plugin when the text before its first ':' trims to "plugin" in any case,
// e.g. "plugin: lib.so | device=0 | opt.x = 1". The first '|' segment is the library; later
// key=value segments set device, name or "opt."-prefixed options. Other keys, segments without
// '=', and empty device or name values are ignored.
ExecutionProviderSpec parse_execution_provider_spec(std::string_view item) {
  if (auto colon = item.find(':'); colon != std::string_view::npos &&
      common::equals_ignore_ascii_case(trim_unicode_whitespace(item.substr(0, colon)), "plugin")) {
    ExecutionProviderSpec::InlinePlugin plugin;
    bool first = true;
    for_each_piece(item.substr(colon + 1), '|', [&](std::string_view segment) {
      segment = trim_unicode_whitespace(segment);
      if (first) {
        plugin.library = std::string(segment);
        first = false;
        return;
      }
      if (segment.empty() || segment.find('=') == std::string_view::npos) return;
      auto [k, v] = split_once(segment, '=');
      auto key = trim_unicode_whitespace(k);
      auto value = trim_unicode_whitespace(v);
      if (common::equals_ignore_ascii_case(key, "device")) {
        if (!value.empty()) plugin.device = std::string(value);
      } else if (common::equals_ignore_ascii_case(key, "name")) {
        if (!value.empty()) plugin.name = std::string(value);
      } else if (key.size() >= 4 && common::equals_ignore_ascii_case(key.substr(0, 4), "opt.")) {
        auto option = trim_unicode_whitespace(key.substr(4));
        if (!option.empty()) plugin.options.emplace_back(option, value);
      }
    });
    return {std::move(plugin)};
  }
  // Any other item is a provider name, trimmed and lowercased, with no options yet.
  return {ExecutionProviderSpec::Named{trim_lowercase(item), {}}};
}

std::vector<ExecutionProviderSpec> parse_execution_provider_list(std::string_view value) {
  std::vector<ExecutionProviderSpec> out;
  for_each_piece(value, ',', [&](std::string_view piece) {
    piece = trim_unicode_whitespace(piece);
    if (!piece.empty()) out.push_back(parse_execution_provider_spec(piece));
  });
  // A list that is empty or holds only blank pieces falls back to a single cpu provider.
  if (out.empty()) out.push_back({ExecutionProviderSpec::Named{"cpu", {}}});
  return out;
}

OptionPairs parse_option_pairs(std::string_view value) {
  OptionPairs out;
  for_each_piece(value, ',', [&](std::string_view piece) {
    // Pieces without '=' or with an empty key are skipped; empty values and duplicate keys are
    // kept in order.
    if (piece.find('=') == std::string_view::npos) return;
    auto [k, v] = split_once(piece, '=');
    auto key = trim_unicode_whitespace(k);
    if (key.empty()) return;
    out.emplace_back(key, trim_unicode_whitespace(v));
  });
  return out;
}

RuntimeConfig RuntimeConfig::from_env(const EnvSource& env) {
  RuntimeConfig c;
  if (auto v = env_text(env, "CORVANE_EP")) c.execution_providers = parse_execution_provider_list(*v);
  if (auto v = env_text(env, "CORVANE_EP_OPTIONS")) c.ep_options = parse_option_pairs(*v);
  // The shared options go to every named provider, and insert_or_assign lets a later duplicate key
  // win; inline plugins receive none of them.
  for (auto& spec : c.execution_providers) {
    if (auto* named = std::get_if<ExecutionProviderSpec::Named>(&spec.value)) {
      for (auto& [k, v] : c.ep_options) named->options.insert_or_assign(k, v);
    }
  }
  // A present value that is not a non-negative integer is stored as RejectedValue with its
  // untrimmed text, so cuda_device_index can report it.
  if (auto v = env_text(env, "CORVANE_CUDA_DEVICE")) {
    auto n = parse_i32(trim_unicode_whitespace(*v));
    if (n && *n >= 0) {
      c.cuda_device = *n;
    } else {
      c.cuda_device = RejectedValue{*v};
    }
  }
  if (auto v = env_text(env, "CORVANE_CUDA_ATTENTION")) c.cuda_attention = parse_cuda_attention(*v);
  if (auto v = env_text(env, "CORVANE_INTRA_OP_THREADS")) {
    auto n = parse_i32(trim_unicode_whitespace(*v));
    // Accepted range is 1 through kMaxIntraOpThreads; 0, negatives and larger values become
    // RejectedValue.
    if (n && *n >= 1 && *n <= kMaxIntraOpThreads) {
      c.intra_op_threads = *n;
    } else {
      c.intra_op_threads = RejectedValue{*v};
    }
  }
  c.webgpu_validation = env_flag(env, "CORVANE_WEBGPU_VALIDATION");
  c.webgpu_graph_capture = env_flag(env, "CORVANE_WEBGPU_GRAPH_CAPTURE");
  c.cuda_graph = env_flag(env, "CORVANE_CUDA_GRAPH");
  c.require_cuda = env_flag(env, "CORVANE_REQUIRE_CUDA");
  // Records whether the variable exists at all, so an explicit false value can be told apart from
  // an unset one.
  c.cuda_graph_set = env("CORVANE_CUDA_GRAPH").has_value();
  c.device_kv = env_flag(env, "CORVANE_DEVICE_KV");
  c.shared_kv_present_binding = env_flag(env, "CORVANE_SHARED_KV_PRESENT_BINDING");
  c.metal_ep_library = env_nonempty_path(env, "CORVANE_METAL_EP_LIB");
  // CORVANE_METAL_EP_LIB wins, and CORVANE_MLX_EP_LIBRARY is read only when the first is absent or
  // empty.
  if (!c.metal_ep_library) c.metal_ep_library = env_nonempty_path(env, "CORVANE_MLX_EP_LIBRARY");
  c.ep_library = env_nonempty_path(env, "CORVANE_EP_LIBRARY");
  c.ep_name = env_trimmed_nonempty(env, "CORVANE_EP_NAME");
  c.ep_device = env_trimmed_nonempty(env, "CORVANE_EP_DEVICE");
  // Unlike env_flag, this matches exact text ("1", "yes" or "true") with no trimming or case
  // folding; when the variable is unset, the default stays.
  if (auto v = env_text(env, "CORVANE_PROFILE")) c.profile = *v == "1" || *v == "yes" || *v == "true";
  // An empty value leaves trace unset, and PhaseTimer::start enables tracing only when trace holds
  // a value.
  if (auto v = env_text(env, "CORVANE_TRACE"); v && !v->empty()) c.trace = std::move(*v);
  c.fim_model_dir = env_text(env, "CORVANE_FIM_MODEL_DIR");
  c.spec_target = env_path(env, "CORVANE_SPEC_TARGET");
  c.spec_draft = env_path(env, "CORVANE_SPEC_DRAFT");
  if (auto v = env_text(env, "CORVANE_SPEC_PROMPT")) c.spec_prompt = std::move(*v);
  c.spec_max_new_tokens = env_usize_or(env, "CORVANE_SPEC_MAX_NEW_TOKENS", 32);
  // The value is floored at 1, so 0 becomes 1, and text that does not parse gives 4.
  c.spec_k = std::max<std::uint64_t>(1, env_usize_or(env, "CORVANE_SPEC_K", 4));
  // Only presence counts, so any value, even empty or "0", turns this on.
  c.spec_allow_slow = env("CORVANE_SPEC_ALLOW_SLOW").has_value();
  c.mb_full = env_text(env, "CORVANE_MB_FULL");
  c.mb_target = env_text(env, "CORVANE_MB_TARGET");
  if (auto v = env_text(env, "CORVANE_MB_PROMPT")) c.mb_prompt = std::move(*v);
  c.mb_max = env_usize_or(env, "CORVANE_MB_MAX", 64);
  return c;
}

EnvSource process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

RuntimeConfig RuntimeConfig::from_env() { return from_env(process_env()); }

const RuntimeConfig& RuntimeConfig::global() {
  // Environment changes made after the first call are never seen.
  static const RuntimeConfig config = from_env();  // thread-safe one-time initialisation
  return config;
}

// A rejected value logs a warning on every call and then selects device 0.
std::int32_t cuda_device_index(const RuntimeConfig& config) {
  if (auto* rejected = std::get_if<RejectedValue>(&config.cuda_device)) {
    common::logger(kSessionTarget)->warn(
        "Ignoring invalid CORVANE_CUDA_DEVICE={}; expected a non-negative integer, using device 0",
        rejected->text);
    return 0;
  }
  return std::get<std::int32_t>(config.cuda_device);
}

// Unset yields nullopt silently; a rejected value yields nullopt with a warning on each call.
std::optional<std::int32_t> intra_op_threads_setting(const RuntimeConfig& config) {
  if (!config.intra_op_threads) return std::nullopt;
  if (auto* rejected = std::get_if<RejectedValue>(&*config.intra_op_threads)) {
    common::logger(kSessionTarget)->warn(
        "Ignoring invalid CORVANE_INTRA_OP_THREADS={}; expected a positive integer", rejected->text);
    return std::nullopt;
  }
  return std::get<std::int32_t>(*config.intra_op_threads);
}

// Invalid falls back to Auto with a warning on each call.
CudaAttentionMode::Kind cuda_attention_setting(const RuntimeConfig& config) {
  if (config.cuda_attention.kind == CudaAttentionMode::Kind::Invalid) {
    common::logger(kSessionTarget)->warn(
        "Ignoring invalid CORVANE_CUDA_ATTENTION={}; expected 'auto', 'fused', or 'unfused'",
        config.cuda_attention.rejected);
    return CudaAttentionMode::Kind::Auto;
  }
  return config.cuda_attention.kind;
}

}  // namespace corvane::runtime_config
