/*
 * Checks how RuntimeConfig::from_env turns environment variables into a typed record. Most tests
 * feed a fixed map through an EnvSource lambda, so the real environment is touched only by the
 * last test, which exercises the process-wide global(). Parsing stays silent: a value it cannot
 * accept is kept as a RejectedValue or an Invalid kind. The accessor functions (cuda_device_index
 * and the others) warn and fall back each time they read such a value. Cases are tables of raw
 * strings and expected results, with the raw string streamed on failure so the offending input is
 * shown.
 */
#include "runtime_config/runtime_config.h"

#include <map>

#include <gtest/gtest.h>

#include "common/logging.h"

namespace corvane::runtime_config {
namespace {

using Named = ExecutionProviderSpec::Named;
using Plugin = ExecutionProviderSpec::InlinePlugin;
using Env = std::map<std::string, std::string>;

// The map is captured by value, so the returned source stays valid after the caller's temporary
// Env is gone; a name missing from the map reads as unset, which the tests below show differs from
// being set to an empty string.
EnvSource source(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Every test builds its record through this helper, so nothing read here depends on the process
// environment.
RuntimeConfig config(const Env& env) { return RuntimeConfig::from_env(source(env)); }

ExecutionProviderSpec named(std::string name, std::map<std::string, std::string> options = {}) {
  return {Named{std::move(name), std::move(options)}};
}

// With nothing set, the provider list stays empty; the cpu fallback seen below appears only when
// CORVANE_EP is set but lists nothing. The device is a parsed 0, not a rejection, and the optional
// settings stay absent.
TEST(RuntimeConfig, Defaults) {
  auto c = config({});
  EXPECT_TRUE(c.execution_providers.empty());
  EXPECT_TRUE(c.ep_options.empty());
  EXPECT_EQ(std::get<std::int32_t>(c.cuda_device), 0);
  EXPECT_EQ(c.cuda_attention.kind, CudaAttentionMode::Kind::Auto);
  EXPECT_FALSE(c.intra_op_threads);
  EXPECT_FALSE(c.cuda_graph_set);
  EXPECT_FALSE(c.trace);
  EXPECT_FALSE(c.fim_model_dir);
  EXPECT_EQ(c.spec_prompt, "Once upon a time, there was a small robot who");
  EXPECT_EQ(c.spec_max_new_tokens, 32u);
  EXPECT_EQ(c.spec_k, 4u);
  EXPECT_EQ(c.mb_prompt, "<bos>The capital of France is");
  EXPECT_EQ(c.mb_max, 64u);
}

TEST(RuntimeConfig, ExecutionProviderLists) {
  struct Case {
    const char* value;
    std::vector<ExecutionProviderSpec> want;
  };
  // Entries are split on commas, trimmed and lowercased, and blank ones are dropped; a list left
  // empty becomes a single cpu entry. Only a "plugin:" prefix makes an inline plugin, so "Foo:Bar"
  // and a bare "plugin" stay named. After the path, '|' fields are read with case-insensitive
  // keys: an empty name or device is ignored and a later non-empty one wins (device=npu), opt.
  // keys keep their case and duplicates in order, and an empty opt key or a field without '=' is
  // dropped.
  const Case cases[] = {
      {"", {named("cpu")}},
      {" , ,\t", {named("cpu")}},
      {" CUDA ,cpu", {named("cuda"), named("cpu")}},
      {"Foo:Bar", {named("foo:bar")}},
      {"plugin", {named("plugin")}},
      {"plugin:", {{Plugin{"", {}, std::nullopt, std::nullopt}}}},
      {" Plugin :  /opt/ep/libx.so | NAME=myep | device= | opt.MixedKey=V | opt.=z | junk",
       {{Plugin{"/opt/ep/libx.so", {{"MixedKey", "V"}}, "myep", std::nullopt}}}},
      {"plugin:/a.so|device=gpu|device=npu|name=one|name=|opt. k = v|opt.k=|Opt.K2=x",
       {{Plugin{"/a.so", {{"k", "v"}, {"k", ""}, {"K2", "x"}}, "one", "npu"}}}},
      {"cpu,plugin:/lib.so", {named("cpu"), {Plugin{"/lib.so", {}, std::nullopt, std::nullopt}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config({{"CORVANE_EP", c.value}}).execution_providers, c.want) << c.value;
  }
}

// Pairs are trimmed; "noeq" and "=empty" are dropped while "c= " keeps an empty value. ep_options
// keeps duplicates in order, but the merge into each named entry is a map, so the later a=2
// replaces a=1; the plugin entry receives nothing.
TEST(RuntimeConfig, OptionsMergeIntoNamedEntriesOnly) {
  auto c = config({{"CORVANE_EP", "cuda,plugin:/x.so,cpu"},
                   {"CORVANE_EP_OPTIONS", "a=1, noeq ,=empty,c= , a = 2 "}});
  EXPECT_EQ(c.ep_options, (OptionPairs{{"a", "1"}, {"c", ""}, {"a", "2"}}));
  std::map<std::string, std::string> merged{{"a", "2"}, {"c", ""}};
  ASSERT_EQ(c.execution_providers.size(), 3u);
  EXPECT_EQ(c.execution_providers[0], named("cuda", merged));
  EXPECT_EQ(std::get<Plugin>(c.execution_providers[1].value).options, OptionPairs{});
  EXPECT_EQ(c.execution_providers[2], named("cpu", merged));
  // Options alone, without CORVANE_EP, leave the provider list empty.
  EXPECT_TRUE(config({{"CORVANE_EP_OPTIONS", "a=1"}}).execution_providers.empty());
}

TEST(RuntimeConfig, CudaDeviceAndThreadsAndAttention) {
  struct Case {
    const char* value;
    std::variant<std::int32_t, RejectedValue> device;
  };
  // The text is trimmed and one leading '+' is allowed; "-0" is accepted, any other negative or a
  // value above 2147483647 is rejected. A rejection stores the untrimmed original, as " 3x" shows.
  const Case devices[] = {
      {" 1 ", 1}, {"+2", 2}, {"-0", 0}, {"-1", RejectedValue{"-1"}}, {"", RejectedValue{""}},
      {"gpu", RejectedValue{"gpu"}}, {"2147483648", RejectedValue{"2147483648"}},
      {"++1", RejectedValue{"++1"}}, {" 3x", RejectedValue{" 3x"}},
  };
  for (const auto& d : devices) {
    EXPECT_EQ(config({{"CORVANE_CUDA_DEVICE", d.value}}).cuda_device, d.device) << d.value;
  }

  EXPECT_EQ(config({{"CORVANE_INTRA_OP_THREADS", "+4"}}).intra_op_threads,
            (std::optional<std::variant<std::int32_t, RejectedValue>>(4)));
  EXPECT_EQ(config({{"CORVANE_INTRA_OP_THREADS", "256"}}).intra_op_threads,
            (std::optional<std::variant<std::int32_t, RejectedValue>>(256)));
  // Absurd counts are refused like malformed ones (a warning, then the default).
  for (const char* bad : {"0", "-3", "2147483648", "four", "", "257", "5000", "2147483647"}) {
    // The accepted range is 1 through 256, so "257" and "2147483647" are rejected even though they
    // parse, and each rejection still keeps its raw text.
    auto t = config({{"CORVANE_INTRA_OP_THREADS", bad}}).intra_op_threads;
    ASSERT_TRUE(t) << bad;
    EXPECT_EQ(std::get<RejectedValue>(*t).text, bad);
  }

  using K = CudaAttentionMode::Kind;
  // Matching trims and ignores case; "default", "optimized" and the empty string all mean Auto,
  // and only an unknown word yields Invalid with the raw value kept in rejected.
  const std::pair<const char*, K> modes[] = {
      {" Fused ", K::Fused}, {"unfused", K::Unfused}, {"Default", K::Auto}, {"optimized", K::Auto},
      {"", K::Auto}, {" flash ", K::Invalid},
  };
  for (auto [value, kind] : modes) {
    auto mode = config({{"CORVANE_CUDA_ATTENTION", value}}).cuda_attention;
    EXPECT_EQ(mode.kind, kind) << value;
    EXPECT_EQ(mode.rejected, kind == K::Invalid ? value : "");
  }
}

// Building the record logs nothing; each of the three accessors logs one warning per call and
// returns its fallback (device 0, no thread count, Auto), so two loop passes give exactly two of
// each message.
TEST(RuntimeConfig, RejectedValuesWarnEachTimeTheyAreRead) {
  common::TestLogSink sink;
  auto bad = config({{"CORVANE_CUDA_DEVICE", " -1"},
                     {"CORVANE_INTRA_OP_THREADS", "0"},
                     {"CORVANE_CUDA_ATTENTION", "Flash"}});
  EXPECT_TRUE(sink.events().empty());  // building the record reports nothing
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(cuda_device_index(bad), 0);
    EXPECT_EQ(intra_op_threads_setting(bad), std::nullopt);
    EXPECT_EQ(cuda_attention_setting(bad), CudaAttentionMode::Kind::Auto);
  }
  const auto warn = spdlog::level::warn;
  // The message quotes the stored raw value, leading space included, which is why "= -1" appears
  // with a space.
  EXPECT_EQ(sink.count(warn, "Ignoring invalid CORVANE_CUDA_DEVICE= -1; expected a non-negative integer, using device 0"), 2u);
  EXPECT_EQ(sink.count(warn, "Ignoring invalid CORVANE_INTRA_OP_THREADS=0; expected a positive integer"), 2u);
  EXPECT_EQ(sink.count(warn, "Ignoring invalid CORVANE_CUDA_ATTENTION=Flash; expected 'auto', 'fused', or 'unfused'"), 2u);
  // Every warning goes to the same log target, whichever accessor emitted it.
  for (const auto& e : sink.events()) EXPECT_EQ(e.target, "corvane_ort::session");

  sink.clear();
  auto good = config({{"CORVANE_CUDA_DEVICE", "3"}, {"CORVANE_INTRA_OP_THREADS", "2"}, {"CORVANE_CUDA_ATTENTION", ""}});
  EXPECT_EQ(cuda_device_index(good), 3);
  EXPECT_EQ(intra_op_threads_setting(good), 2);
  EXPECT_EQ(cuda_attention_setting(good), CudaAttentionMode::Kind::Auto);
  EXPECT_EQ(intra_op_threads_setting(config({})), std::nullopt);
  // Accepted values, an empty attention string and an unset thread count read back without any
  // warning.
  EXPECT_TRUE(sink.events().empty());
}

TEST(RuntimeConfig, Flags) {
  // General on/off flags are trimmed and case-insensitive and accept on, 1, yes and true; "2", "y"
  // and the empty string are false.
  const std::pair<const char*, bool> flags[] = {
      {"ON", true}, {"1", true}, {" yes ", true}, {"True", true},
      {"2", false}, {"y", false}, {"", false}, {"off", false},
  };
  for (auto [value, want] : flags) {
    auto c = config({{"CORVANE_DEVICE_KV", value}, {"CORVANE_WEBGPU_VALIDATION", value}});
    EXPECT_EQ(c.device_kv, want) << value;
    EXPECT_EQ(c.webgpu_validation, want) << value;
  }
  // The profile switch is exact and case-sensitive.
  const std::pair<const char*, bool> profile[] = {
      {"true", true}, {"yes", true}, {"1", true}, {"TRUE", false}, {"on", false}, {" 1", false},
  };
  // Unlike the general flags, a leading space already turns the profile switch off.
  for (auto [value, want] : profile) EXPECT_EQ(config({{"CORVANE_PROFILE", value}}).profile, want) << value;
  // Invalid UTF-8 counts as absent for text; presence flags read the raw value.
  auto c = config({{"CORVANE_CUDA_GRAPH", "\xFF"}, {"CORVANE_SPEC_ALLOW_SLOW", ""},
                   {"CORVANE_CUDA_DEVICE", "\xFF"}});
  // cuda_graph reads false because the undecodable value counts as absent for its text, while
  // cuda_graph_set only checks that the variable exists; likewise an empty CORVANE_SPEC_ALLOW_SLOW
  // is true and an undecodable device falls back to 0 without a rejection.
  EXPECT_FALSE(c.cuda_graph);
  EXPECT_TRUE(c.cuda_graph_set);
  EXPECT_TRUE(c.spec_allow_slow);
  EXPECT_EQ(std::get<std::int32_t>(c.cuda_device), 0);
}

TEST(RuntimeConfig, CountsPathsAndTexts) {
  // Counts are strict: no surrounding spaces, an optional '+', and the full unsigned 64-bit range;
  // anything else, including the value one past that range, silently gives the default 32.
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"7", 7}, {"+7", 7}, {" 7", 32}, {"7 ", 32}, {"+", 32}, {"-1", 32}, {"", 32},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 32},
  };
  for (auto [value, want] : counts) {
    EXPECT_EQ(config({{"CORVANE_SPEC_MAX_NEW_TOKENS", value}}).spec_max_new_tokens, want) << value;
  }
  // A zero draft length is raised to 1 rather than rejected.
  EXPECT_EQ(config({{"CORVANE_SPEC_K", "0"}}).spec_k, 1u);
  EXPECT_EQ(config({{"CORVANE_MB_MAX", "9"}}).mb_max, 9u);

  // Empty or blank text usually means absent (ep_name, trace), but fim_model_dir and spec_prompt
  // keep an empty string as set, and ep_device is trimmed. The empty METAL_EP_LIB falls through to
  // CORVANE_MLX_EP_LIBRARY.
  auto c = config({{"CORVANE_METAL_EP_LIB", ""}, {"CORVANE_MLX_EP_LIBRARY", "/opt/mlx.so"},
                   {"CORVANE_EP_LIBRARY", "/opt/\xFF.so"}, {"CORVANE_EP_NAME", "  "},
                   {"CORVANE_EP_DEVICE", " GPU "}, {"CORVANE_TRACE", ""},
                   {"CORVANE_FIM_MODEL_DIR", ""}, {"CORVANE_SPEC_PROMPT", ""},
                   {"CORVANE_SPEC_TARGET", ""}, {"CORVANE_MB_TARGET", "t"}});
  EXPECT_EQ(c.metal_ep_library, std::filesystem::path("/opt/mlx.so"));
  EXPECT_EQ(c.ep_library, std::filesystem::path("/opt/\xFF.so"));  // paths take any bytes
  EXPECT_FALSE(c.ep_name);
  EXPECT_EQ(c.ep_device, "GPU");
  EXPECT_FALSE(c.trace);
  EXPECT_EQ(c.fim_model_dir, "");
  EXPECT_EQ(c.spec_prompt, "");
  EXPECT_EQ(c.spec_target, std::filesystem::path(""));
  EXPECT_EQ(c.mb_target, "t");
  // When both library variables are set, CORVANE_METAL_EP_LIB wins.
  EXPECT_EQ(config({{"CORVANE_METAL_EP_LIB", "/a.so"}, {"CORVANE_MLX_EP_LIBRARY", "/b.so"}}).metal_ep_library,
            std::filesystem::path("/a.so"));
  // Trace paths are kept exactly, spaces included.
  EXPECT_EQ(config({{"CORVANE_TRACE", " x "}}).trace, " x ");
}

// global() reads the real environment once, on first call, and returns the same object afterwards,
// so later setenv calls have no effect; the test must be the first in the process to call global()
// for the 9 to be seen.
TEST(RuntimeConfig, GlobalIsReadOnceAndNeverChanges) {
  ::setenv("CORVANE_SPEC_K", "9", 1);
  const RuntimeConfig& first = RuntimeConfig::global();
  EXPECT_EQ(first.spec_k, 9u);
  ::setenv("CORVANE_SPEC_K", "5", 1);
  EXPECT_EQ(&RuntimeConfig::global(), &first);
  EXPECT_EQ(RuntimeConfig::global().spec_k, 9u);
  ::unsetenv("CORVANE_SPEC_K");
}

}  // namespace
}  // namespace corvane::runtime_config
