// Decode session construction: KV pair discovery, the binding mode, bucket sizes and the
// shared-buffer KV tensors.

#include <gtest/gtest.h>

#include <limits>

#include "common/logging.h"
#include "decode_test_util.h"
#include "ort/decode_session.h"

namespace corvane::ort {
namespace {

using namespace test;

TEST(KvLayerKey, StripsTheFirstMatchingPrefixIgnoringCase) {
  // Each expected key is the name with its prefix removed and the rest lower-cased.
  // "past_key_values." gives an empty key, not nullopt. A name that does not start with a prefix
  // ("kv_present_key", "pastkey", "") gives nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"past_key_values.0.key", "0.key"},
      {"present.0.key", "0.key"},
      {"Present_Key_Values.3.Value", "3.value"},
      {"past.1.value", "1.value"},
      {"past_key_values.", ""},
      {"kv_present_key", std::nullopt},
      {"pastkey", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(kv_layer_key(name), key) << name;
}

TEST(KvBucket, PowersOfTwoBetweenTheMinimumAndMaxLength) {
  // Unsets the variable so the default minimum bucket of 256 is in force.
  ScopedEnvVar unset("CORVANE_KV_MIN_BUCKET", std::nullopt);
  // The needed length is rounded up to a power of two, at least the minimum and at most
  // max_length. For example, 300 gives 512, 513 gives 1024, and 3000 with max 3500 gives 3500
  // rather than 4096.
  EXPECT_EQ(kv_bucket(0, 4096), 256u);
  EXPECT_EQ(kv_bucket(1, 4096), 256u);
  EXPECT_EQ(kv_bucket(300, 4096), 512u);
  EXPECT_EQ(kv_bucket(512, 4096), 512u);
  EXPECT_EQ(kv_bucket(513, 4096), 1024u);
  EXPECT_EQ(kv_bucket(3000, 3500), 3500u);
  EXPECT_EQ(kv_bucket(0, 100), 100u);
  EXPECT_EQ(kv_bucket(90, 100), 100u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // 2^63 + 1 would round up to 2^64, which does not fit in 64 bits; the result is the cap instead.
  EXPECT_EQ(kv_bucket((std::uint64_t{1} << 63) + 1, max), max);
}

TEST(KvBucket, MinimumBucketFromTheEnvironment) {
  // Only an optional '+' followed by digits is accepted. Zero, a sign alone, spaces, suffixes,
  // negatives, empty text and values too large for 64 bits all fall back to 256. "1" yields 2
  // because the target of 2 is above the minimum of 1.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {"+64", 64},  {"64", 64},    {"1", 2},       {"0", 256},  {"-64", 256}, {" 64", 256},
      {"64k", 256}, {"", 256},     {"+", 256},     {"99999999999999999999", 256},
  };
  for (const auto& [value, first_bucket] : cases) {
    ScopedEnvVar env("CORVANE_KV_MIN_BUCKET", value);
    // needed 2 makes the power-of-two target 2, so the result shows the minimum in force.
    EXPECT_EQ(kv_bucket(2, 4096), first_bucket) << value.value_or("<unset>");
  }
  ScopedEnvVar env("CORVANE_KV_MIN_BUCKET", "+64");
  // With a minimum of 64: a need of 0 gives 64, and 65 rounds up to 128.
  EXPECT_EQ(kv_bucket(0, 4096), 64u);
  EXPECT_EQ(kv_bucket(65, 4096), 128u);
}

TEST(IsLogitsName, CaseInsensitiveSubstring) {
  EXPECT_TRUE(is_logits_name("logits"));
  EXPECT_TRUE(is_logits_name("lm.LOGITS_out"));
  // "logit" lacks the full substring "logits", so it does not match.
  EXPECT_FALSE(is_logits_name("logit"));
  EXPECT_FALSE(is_logits_name("hidden_states"));
}

TEST(NextGraphId, IncreasingAndNeverZero) {
  const std::uint32_t a = next_graph_id();
  const std::uint32_t b = next_graph_id();
  EXPECT_NE(a, 0u);
  // Only strict increase between two successive calls is checked, not any particular step size.
  EXPECT_GT(b, a);
}

TEST(KvLayerIoDiscover, PairsTheFixtureLayersInOutputOrder) {
  auto session = open_session(fixture("standard"));
  // Discovery pairs each present output with its past input. Dims -1 mark the batch and seq axes,
  // and seq_axis is 2.
  auto layers = must(KvLayerIo::discover(*session));
  ASSERT_EQ(layers.size(), 4u);
  const char* names[] = {"0.key", "0.value", "1.key", "1.value"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(layers[i].past_name, std::string("past_key_values.") + names[i]);
    EXPECT_EQ(layers[i].present_name, std::string("present.") + names[i]);
    EXPECT_EQ(layers[i].seq_axis, 2u);
    EXPECT_EQ(layers[i].past_info.element_type, TensorElementType::Float32);
    EXPECT_EQ(layers[i].past_info.dims, (std::vector<std::int64_t>{-1, 2, -1, 16}));
  }
}

TEST(KvLayerIoDiscover, SkipsOutputsWithoutPrefixOrPastInput) {
  // Outputs: kv_present_key (no prefix), present.3.value (paired), present.5.key (no past).
  auto session = open_session(toy("decode_kv_pairing"));
  auto layers = must(KvLayerIo::discover(*session));
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].past_name, "past_key_values.3.value");
  EXPECT_EQ(layers[0].present_name, "present.3.value");
  // Default options accept a model with its single discovered pair.
  auto decode = must(DecodeSession::create(session, {}));
  EXPECT_EQ(decode.layers().size(), 1u);
}

TEST(DecodeSessionCreate, RejectsUnusableModelsAndOptions) {
  struct Case {
    std::string model;
    DecodeSessionOptions options;
    std::string error;
  };
  // max_length 256 with shared-buffer mode forced on.
  const DecodeSessionOptions shared{256, 1, ShareBufferSetting::On};
  const std::vector<Case> cases = {
      {toy("decode_kv_int8"), {}, "KV input 'past_key_values.0.key' must be Float32, Float16, or BFloat16, got Int8"},
      {toy("decode_kv_rank2"), {}, "KV input 'past_key_values.0.key' has unsupported shape [-1, -1]"},
      {fixture("standard"), {std::nullopt, 1, ShareBufferSetting::On},
       "DecodeSession shared-buffer mode requires max_length"},
      {toy("decode_kv_symbolic_heads"), shared,
       "cannot infer shared-buffer static dimension 1 for 'past_key_values.0.key'"},
  };
  for (const auto& c : cases) {
    auto session = open_session(c.model);
    EXPECT_EQ(error_text(DecodeSession::create(session, c.options)), invalid_text(c.error)) << c.model;
  }
}

TEST(DecodeSessionCreate, CapacityMustFitSignedDimensions) {
  // Setting the minimum bucket to the largest 64-bit value pushes the capacity past the signed
  // 64-bit range used for tensor dimensions.
  ScopedEnvVar env("CORVANE_KV_MIN_BUCKET", "18446744073709551615");
  auto session = open_session(fixture("shared_buffer"));
  DecodeSessionOptions options{std::numeric_limits<std::uint64_t>::max(), 1, ShareBufferSetting::On};
  EXPECT_EQ(error_text(DecodeSession::create(session, options)), invalid_text("max_length exceeds i64"));
}

// FromModel follows the model. Off forces rebind even on the shared_buffer package. On turns
// shared mode on for contrib.
TEST(DecodeSessionCreate, ResolvesTheModeFromTheSettingOrTheModel) {
  struct Case {
    const char* package;
    ShareBufferSetting setting;
    DecodeKvMode mode;
  };
  const Case cases[] = {
      {"standard", ShareBufferSetting::Off, DecodeKvMode::ZeroCopyRebind},
      {"standard", ShareBufferSetting::FromModel, DecodeKvMode::ZeroCopyRebind},
      {"shared_buffer", ShareBufferSetting::FromModel, DecodeKvMode::SharedBuffer},
      {"shared_buffer", ShareBufferSetting::Off, DecodeKvMode::ZeroCopyRebind},
      {"contrib", ShareBufferSetting::On, DecodeKvMode::SharedBuffer},
  };
  for (const auto& c : cases) {
    auto decode = must(DecodeSession::create(open_session(fixture(c.package)), {256, 1, c.setting}));
    EXPECT_EQ(decode.mode(), c.mode) << c.package;
    EXPECT_EQ(decode.past_len(), 0u);
    // In rebind mode nothing is held before the first step: the KV map is empty, capacity is 0 and
    // max_length is unset.
    if (c.mode == DecodeKvMode::ZeroCopyRebind) {
      EXPECT_TRUE(decode.kv().empty());
      EXPECT_EQ(decode.capacity(), 0u);
      EXPECT_FALSE(decode.max_length());
    }
  }
}

TEST(DecodeSessionCreate, SharedBufferTensorsAreZeroedAtTheFirstBucket) {
  ScopedEnvVar env("CORVANE_KV_MIN_BUCKET", std::nullopt);
  auto session = open_session(fixture("shared_buffer"));
  // Allocate and release a few buffers first so that reused memory is likely not zero.
  for (int i = 0; i < 3; ++i) {
    auto junk = must(Tensor::allocate_cpu({3, 2, 256, 16}, TensorElementType::Float32));
    auto* data = static_cast<float*>(must(junk.data_ptr()));
    std::fill(data, data + junk.element_count(), 7.0f);
  }
  // max_length 200 with a second option of 3; the KV tensors below come out with 3 as their
  // leading dimension.
  auto decode = must(DecodeSession::create(session, {200, 3, ShareBufferSetting::On}));
  EXPECT_EQ(decode.mode(), DecodeKvMode::SharedBuffer);
  EXPECT_EQ(decode.capacity(), 200u);  // the default bucket of 256 capped by max_length
  EXPECT_EQ(decode.max_length(), 200u);
  EXPECT_FALSE(decode.has_device_allocator());
  ASSERT_EQ(decode.kv().size(), 4u);
  for (const auto& layer : decode.layers()) {
    const Tensor& t = *decode.kv().at(layer.past_name);
    EXPECT_EQ(std::vector<std::int64_t>(t.shape().begin(), t.shape().end()),
              (std::vector<std::int64_t>{3, 2, 200, 16}));
    auto values = must(t.to_f32_vec());
    // Every element is zero even though recently freed memory was filled with 7.0.
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; })) << layer.past_name;
  }
}

TEST(SelectDeviceKvAllocator, HostKvUnlessAProviderOffersDeviceKv) {
  auto cpu = open_session(fixture("shared_buffer"));
  // A session on the CPU provider keeps host KV even when CORVANE_DEVICE_KV asks for device KV.
  EXPECT_FALSE(must(select_device_kv_allocator(*cpu, config_from({{"CORVANE_DEVICE_KV", "1"}}))));

  // A WebGPU plan keeps its provider (and its "device_kv" word) although this build runs it on
  // the CPU: without CORVANE_DEVICE_KV the KV stays on the host, with it the WebGPU allocator
  // cannot be made and the session falls back with a warning.
  auto webgpu = open_capture_session(fixture("shared_buffer"));
  // Captures log output so the number of warnings can be counted.
  common::TestLogSink sink;
  EXPECT_FALSE(must(select_device_kv_allocator(*webgpu, config_from({}))));
  EXPECT_TRUE(sink.messages(spdlog::level::warn).empty());
  // With the variable set, a single warning in either of the two accepted forms is logged, and the
  // call still returns no device allocator.
  EXPECT_FALSE(must(select_device_kv_allocator(*webgpu, config_from({{"CORVANE_DEVICE_KV", "1"}}))));
  auto warnings = sink.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  const bool fell_back = warnings[0].starts_with("Could not create WebGPU device KV allocator (") ||
                         warnings[0].starts_with("WebGPU device memory info unavailable (");
  EXPECT_TRUE(fell_back) << warnings[0];
}

}  // namespace
}  // namespace corvane::ort
