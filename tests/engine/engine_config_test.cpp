/*
 * Checks the engine configuration: the defaults an EngineConfig starts with, the effective_*
 * helpers that replace zero or invalid settings, and how resolve_decode_backend and
 * require_ort_backend combine the configured backend with the CORVANE_BACKEND variable. Each
 * environment case runs under a ScopedEnv, so the variable holds its value only within that case's
 * scope.
 */
#include "engine/engine_config.h"

#include <limits>

#include <gtest/gtest.h>

#include "package_dir.h"

namespace corvane::engine {
namespace {

using testing::ScopedEnv;

TEST(EngineConfig, DefaultsMatchTheDocumentedValues) {
  const EngineConfig config;
  EXPECT_EQ(config.num_gpu_pages, 1024u);
  EXPECT_EQ(config.page_size, 16u);
  EXPECT_EQ(config.kv_storage_dtype, kv::KvStorageDtype::F32);
  EXPECT_EQ(config.decode_backend, EngineDecodeBackend::Auto);
  EXPECT_EQ(config.resource_limits.vram_limit, scheduler::ResourceLimit::of_total(0.9f));
  EXPECT_EQ(config.resource_limits.host_ram_limit, scheduler::ResourceLimit::of_total(0.25f));
  EXPECT_FALSE(config.resource_limits.disk_spill_limit);
  EXPECT_FALSE(config.speculative_method);
  EXPECT_FALSE(config.kv_connector.local_tiered);
  EXPECT_FALSE(config.bytes_per_token);
  EXPECT_EQ(config.max_running, 32u);
  EXPECT_EQ(config.num_speculative_tokens, 4u);
  EXPECT_FALSE(config.draft_model_dir);
  EXPECT_FALSE(config.kv_connector.namespace_name);
  EXPECT_EQ(config.kv_connector.chunk_size, 256u);
  EXPECT_EQ(config.kv_connector.max_fetch_cost_per_token, 0.05);
  EXPECT_TRUE(config.kv_connector.store_flag);
  // The enum's numeric values are pinned here (Auto 0, Ort 1, Native 2), so reordering the
  // enumerators fails this test.
  EXPECT_EQ(static_cast<int>(EngineDecodeBackend::Auto), 0);
  EXPECT_EQ(static_cast<int>(EngineDecodeBackend::Ort), 1);
  EXPECT_EQ(static_cast<int>(EngineDecodeBackend::Native), 2);
}

TEST(EngineConfig, EffectiveValuesReplaceZeroAndInvalidSettings) {
  EngineConfig config;
  config.num_speculative_tokens = 0;
  // Zero speculative tokens becomes 1; any other count passes through unchanged, as 7 shows.
  EXPECT_EQ(effective_num_speculative_tokens(config), 1u);
  config.num_speculative_tokens = 7;
  EXPECT_EQ(effective_num_speculative_tokens(config), 7u);

  KvConnectorSettings settings;
  settings.chunk_size = 0;
  EXPECT_EQ(effective_chunk_size(settings), 256u);
  settings.chunk_size = 64;
  EXPECT_EQ(effective_chunk_size(settings), 64u);

  // Negative values, both zeros, NaN and negative infinity all give 0.0; only a positive cost such
  // as 0.5 is kept.
  for (double bad : {-1.0, 0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                     -std::numeric_limits<double>::infinity()}) {
    settings.max_fetch_cost_per_token = bad;
    EXPECT_EQ(effective_max_fetch_cost_per_token(settings), 0.0) << bad;
  }
  settings.max_fetch_cost_per_token = 0.5;
  EXPECT_EQ(effective_max_fetch_cost_per_token(settings), 0.5);
}

struct BackendCase {
  const char* env;  // nullptr: unset
  std::optional<EngineDecodeBackend> expected;
  // The exact message expected when `expected` is empty; nullptr for the accepted cases.
  const char* error;
};

TEST(ResolveDecodeBackend, ReadsCorvaneBackendWhenNotConfigured) {
  // The value is trimmed of ASCII and Unicode white space and matched without regard to case. The
  // error quotes the raw, untrimmed value, as " Gpu " shows. An empty string is an error, not the
  // same as unset. A space inside the word is refused. Bytes that are not valid UTF-8 give a read
  // failure that shows them escaped.
  const BackendCase cases[] = {
      {nullptr, EngineDecodeBackend::Auto, nullptr},
      {"auto", EngineDecodeBackend::Auto, nullptr},
      {"  ORT \t", EngineDecodeBackend::Ort, nullptr},
      {"\u00A0ort\u3000", EngineDecodeBackend::Ort, nullptr},  // Unicode white space trimmed
      {"Native", EngineDecodeBackend::Native, nullptr},
      {"gpu", std::nullopt, "invalid CORVANE_BACKEND=gpu; expected one of: auto, ort, native"},
      {"", std::nullopt, "invalid CORVANE_BACKEND=; expected one of: auto, ort, native"},
      {" Gpu ", std::nullopt, "invalid CORVANE_BACKEND= Gpu ; expected one of: auto, ort, native"},
      {"o rt", std::nullopt, "invalid CORVANE_BACKEND=o rt; expected one of: auto, ort, native"},
      {"ort\xFF", std::nullopt,
       "failed to read CORVANE_BACKEND: environment variable was not valid unicode: \"ort\\xFF\""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("CORVANE_BACKEND", c.env);
    auto got = resolve_decode_backend(EngineDecodeBackend::Auto);
    // A nullptr cannot be streamed into a failure message, so unset cases are labelled "<unset>".
    const std::string label = c.env ? c.env : "<unset>";
    if (c.expected) {
      ASSERT_TRUE(got) << label << ": " << got.error().message();
      EXPECT_EQ(*got, *c.expected) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), c.error) << label;
    }
  }
}

// Only a configured Auto consults the environment. The same invalid "gpu" that Ort and Native
// ignore makes Auto fail.
TEST(ResolveDecodeBackend, ConfiguredOrtOrNativeIgnoresTheEnvironment) {
  ScopedEnv env("CORVANE_BACKEND", "gpu");
  EXPECT_EQ(resolve_decode_backend(EngineDecodeBackend::Ort), EngineDecodeBackend::Ort);
  EXPECT_EQ(resolve_decode_backend(EngineDecodeBackend::Native), EngineDecodeBackend::Native);
  EXPECT_FALSE(resolve_decode_backend(EngineDecodeBackend::Auto));
}

// A native backend is refused with the same hint whether it comes from the configuration or the
// environment. An invalid variable is passed on with resolve_decode_backend's own message instead
// of the hint.
TEST(RequireOrtBackend, RefusesNativeWithTheHint) {
  const std::string hint =
      "native decoder backend requires building corvane-engine with the 'native-backend' feature; "
      "set decode_backend = EngineDecodeBackend::Ort (or CORVANE_BACKEND=ort) to run this model on "
      "ONNX Runtime";
  {
    ScopedEnv env("CORVANE_BACKEND", " NATIVE ");
    auto got = require_ort_backend(EngineDecodeBackend::Auto);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), hint);
    // An explicit Ort wins even while the environment asks for native.
    EXPECT_TRUE(require_ort_backend(EngineDecodeBackend::Ort));
  }
  {
    ScopedEnv env("CORVANE_BACKEND", nullptr);
    EXPECT_TRUE(require_ort_backend(EngineDecodeBackend::Auto));
    auto native = require_ort_backend(EngineDecodeBackend::Native);
    ASSERT_FALSE(native);
    EXPECT_EQ(native.error().message(), hint);
  }
  {
    ScopedEnv env("CORVANE_BACKEND", "gpu");
    auto got = require_ort_backend(EngineDecodeBackend::Auto);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid CORVANE_BACKEND=gpu; expected one of: auto, ort, native");
  }
}

}  // namespace
}  // namespace corvane::engine
