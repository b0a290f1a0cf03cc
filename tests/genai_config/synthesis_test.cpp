// InferenceMetadata synthesized from genai_config.json, compared with the same metadata written
// by hand as inference_metadata.json; and the loader's file handling.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/logging.h"
#include "genai_config/genai_config.h"

namespace corvane::genai_config {
namespace {

namespace fs = std::filesystem;
using metadata::InferenceMetadata;

// Reports a parse failure without stopping the test and falls back to the default config, so later
// checks still run.
GenAiConfig config_of(std::string_view text) {
  auto r = GenAiConfig::from_json_str(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : GenAiConfig{};
}

// The same pattern for the hand-written metadata, which each test compares against.
InferenceMetadata metadata_text(std::string_view text) {
  auto r = InferenceMetadata::from_json_str(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : InferenceMetadata{};
}

// The KV dtype is optional, and with the empty default ports synthesis has no graph to check names
// or dtypes against.
InferenceMetadata synthesize(std::string_view config, std::optional<std::string> kv = {},
                             const GraphPorts& ports = {}) {
  auto r = synthesize_inference_metadata(config_of(config), kv, ports);
  EXPECT_TRUE(r) << config << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : InferenceMetadata{};
}

// With nothing but a decoder, the result is multi_head_attention and the default port names
// input_ids and logits. No generation, tokens or kv_cache section is written.
TEST(Synthesis, MinimalDecoder) {
  EXPECT_EQ(synthesize(R"({"model": {"decoder": {}}})"),
            metadata_text(R"({"schema_version": "v1",
                "model": {"attention": {"type": "multi_head_attention"},
                          "io": {"token_input": "input_ids", "logits_output": "logits"}}})"));
}

// Here every condition for a kv_cache section holds: head counts that give GQA, a context_length,
// share buffer on, and a float dtype. head_size becomes head_dim. KV names follow the default
// patterns for two layers, key then value within each layer. Generation copies only the search
// keys that were written, and the scalar EOS 2 becomes [2].
TEST(Synthesis, DecoderOnlyPackageInFull) {
  const auto synthesized = synthesize(R"({
      "model": {"type": "llama", "context_length": 4096, "vocab_size": 32000, "pad_token_id": -1,
                "bos_token_id": 1, "eos_token_id": 2,
                "decoder": {"head_size": 16, "num_attention_heads": 32, "num_key_value_heads": 8,
                            "num_hidden_layers": 2,
                            "inputs": {"input_ids": "input_ids", "attention_mask": "attention_mask"}}},
      "search": {"past_present_share_buffer": true, "max_length": 2048, "do_sample": false,
                 "top_k": 1, "temperature": 0.5}})",
                                      std::string("float16"));
  EXPECT_EQ(synthesized, metadata_text(R"({"schema_version": "v1",
      "model": {"attention": {"type": "group_query_attention", "num_kv_heads": 8,
                              "num_attention_heads": 32, "head_dim": 16,
                              "key_sequence_lengths": {"scalar_broadcast": "unit_batch"}},
                "max_sequence_length": 4096, "vocab_size": 32000,
                "io": {"token_input": "input_ids", "attention_mask_input": "attention_mask",
                       "logits_output": "logits",
                       "kv_inputs": ["past_key_values.0.key", "past_key_values.0.value",
                                     "past_key_values.1.key", "past_key_values.1.value"],
                       "kv_outputs": ["present.0.key", "present.0.value",
                                      "present.1.key", "present.1.value"]}},
      "generation": {"do_sample": false, "temperature": 0.5, "top_k": 1, "max_length": 2048},
      "tokens": {"pad_token_id": -1, "bos_token_id": 1, "eos_token_id": [2]},
      "kv_cache": {"native_dtype": "float16"}})"));
}

// The pattern in these cases: 0 < kv heads <= attention heads gives GQA, with equal counts still
// counting as GQA. Zero kv heads, more kv heads than attention heads, or a missing count all give
// multi_head_attention.
TEST(Synthesis, AttentionTypeFromHeadCounts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("num_attention_heads": 32, "num_key_value_heads": 8)", "group_query_attention"},
      {R"("num_attention_heads": 32, "num_key_value_heads": 32)", "group_query_attention"},
      {R"("num_attention_heads": 32, "num_key_value_heads": 0)", "multi_head_attention"},
      {R"("num_attention_heads": 32, "num_key_value_heads": 40)", "multi_head_attention"},
      {R"("num_attention_heads": 32)", "multi_head_attention"},
  };
  for (const auto& [heads, type] : cases) {
    // The doubled braces are literal braces in fmt, so the single {} in the middle receives the
    // head members.
    const auto a = attention_section(config_of(fmt::format(R"({{"model": {{"decoder": {{{}}}}}}})", heads)));
    EXPECT_EQ(a["type"], type) << heads;
    // key_sequence_lengths is present exactly when the type is group_query_attention.
    EXPECT_EQ(a.contains("key_sequence_lengths"), type == "group_query_attention") << heads;
  }
}

TEST(Synthesis, SequenceLengthTokensAndSearchValues) {
  // When both are given, max_sequence_length comes from context_length and the generation
  // max_length from search, so 4096 and 2048 stay separate.
  auto both = synthesize(R"({"model": {"decoder": {}, "context_length": 4096}, "search": {"max_length": 2048}})");
  EXPECT_EQ(both.model->max_sequence_length, 4096U);
  EXPECT_EQ(both.generation->max_length, 2048U);
  // Without a context_length, max_sequence_length falls back to the search max_length.
  EXPECT_EQ(synthesize(R"({"model": {"decoder": {}}, "search": {"max_length": 2048}})")
                .model->max_sequence_length,
            2048U);
  EXPECT_EQ(synthesize(R"({"model": {"decoder": {}, "eos_token_id": [1, 2]}})").tokens->eos_token_id,
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(synthesize(R"({"model": {"decoder": {}, "eos_token_id": []}})").tokens->eos_token_id,
            std::vector<std::int64_t>{});
  // A search section of only past_present_share_buffer writes no generation defaults.
  EXPECT_FALSE(synthesize(R"({"model": {"decoder": {}}, "search": {"past_present_share_buffer": true}})")
                   .generation);

  // generation_section yields the raw JSON object. A top_p of 1e39 overflows to infinity and is
  // dumped as null.
  const auto generation = generation_section(config_of(
      R"({"model": {"decoder": {}}, "search": {"temperature": 0.7, "top_p": 1e39, "early_stopping": true}})"));
  ASSERT_TRUE(generation);
  // The temperature is stored as a float and widened, so it equals double(0.7F), not 0.7.
  EXPECT_EQ((*generation)["temperature"].get<double>(), static_cast<double>(0.7F));
  EXPECT_TRUE((*generation)["top_p"].is_null());
  // The dump shows the widened value 0.699999988079071, with keys in written order rather than
  // alphabetical order.
  EXPECT_EQ(generation->dump(), R"({"temperature":0.699999988079071,"top_p":null,"early_stopping":true})");
  // Read back through InferenceMetadata, the value compares equal to 0.7F again.
  const auto read = synthesize(R"({"model": {"decoder": {}}, "search": {"temperature": 0.7}})");
  EXPECT_EQ(read.generation->temperature, 0.7F);
}

// kv_cache is written only when all of these hold: GQA heads, a context_length,
// past_present_share_buffer true, and a dtype accepted by is_kv_float_dtype. Remove any one of
// them and the section disappears.
TEST(Synthesis, KvCacheOnlyWhenEverythingSaysSo) {
  const auto base = std::string(
      R"({"model": {"decoder": {"num_attention_heads": 32, "num_key_value_heads": HEADS}CONTEXT},
          "search": {SHARE}})");
  // Each placeholder is replaced once at its position. CONTEXT sits just after the decoder object,
  // so a non-empty replacement must begin with a comma.
  auto make = [&](std::string heads, std::string context, std::string share) {
    std::string s = base;
    s.replace(s.find("HEADS"), 5, heads);
    s.replace(s.find("CONTEXT"), 7, context);
    s.replace(s.find("SHARE"), 5, share);
    return s;
  };
  const std::string ctx = R"(, "context_length": 256)";
  const std::string share = R"("past_present_share_buffer": true)";
  EXPECT_EQ(synthesize(make("8", ctx, share), "float16").kv_cache->native_dtype, "float16");
  // The dtype name is written as given: "BF16" stays in that case.
  EXPECT_EQ(synthesize(make("8", ctx, share), "BF16").kv_cache->native_dtype, "BF16");
  EXPECT_FALSE(synthesize(make("8", ctx, R"("past_present_share_buffer": false)"), "float16").kv_cache);
  EXPECT_FALSE(synthesize(make("8", ctx, ""), "float16").kv_cache);
  // Forty KV heads exceed the 32 attention heads, which makes this MHA, so no kv_cache is written.
  EXPECT_FALSE(synthesize(make("40", ctx, share), "float16").kv_cache);
  EXPECT_FALSE(synthesize(make("8", "", share), "float16").kv_cache);
  EXPECT_FALSE(synthesize(make("8", ctx, share)).kv_cache);
  EXPECT_FALSE(synthesize(make("8", ctx, share), "int8").kv_cache);
  // The accepted names include short and long spellings in any letter case, while float8 is
  // rejected.
  for (std::string_view name : {"fp16", "HALF", "bf16", "fp32", "Float", "float16", "float32", "bfloat16"}) {
    EXPECT_TRUE(is_kv_float_dtype(name)) << name;
  }
  EXPECT_FALSE(is_kv_float_dtype("float8"));
}

// The encoder turns the result into a two-stage composite pipeline. The decoder's io moves under
// pipeline.models, with %d expanded per layer (one layer gives ck.0 and cv.0) and the default
// filename decoder.onnx. The vision section contributes nothing when an encoder is present.
TEST(Synthesis, EncoderDecoderPackage) {
  const auto m = synthesize(R"({"model": {"decoder": {"num_hidden_layers": 1,
        "inputs": {"cross_past_key_names": "ck.%d", "cross_past_value_names": "cv.%d"}},
      "encoder": {"filename": "audio_encoder.onnx"}, "vision": {}}})");
  EXPECT_EQ(m, metadata_text(R"({"schema_version": "v1",
      "model": {"attention": {"type": "multi_head_attention"}},
      "pipeline": {
        "models": {"encoder": {"filename": "audio_encoder.onnx", "type": "encoder"},
                   "decoder": {"filename": "decoder.onnx", "type": "decoder",
                               "io": {"token_input": "input_ids", "logits_output": "logits",
                                      "kv_inputs": ["past_key_values.0.key", "past_key_values.0.value"],
                                      "kv_outputs": ["present.0.key", "present.0.value"],
                                      "encoder_hidden_states_input": "encoder_hidden_states",
                                      "cross_kv_inputs": ["ck.0", "cv.0"]}}},
        "dataflow": [{"from": "encoder.encoder_hidden_states", "to": "decoder.encoder_hidden_states"}],
        "strategy": {"kind": "composite", "stages": [
            {"name": "encode", "run_on": "prompt_only", "strategy": {"kind": "single_pass", "model": "encoder"}},
            {"name": "decode", "run_on": "every_step", "strategy": {"kind": "autoregressive", "decoder": "decoder"}}]},
        "phases": {"encoder": {"run_on": "prompt_only"}, "decoder": {"run_on": "every_step"}}}})"));
}

// Vision alone is named vision_encoder with the default file vision.onnx, has no dataflow edge,
// and carries image_token_id forward as image_placeholder_token_id.
TEST(Synthesis, MultimodalPackages) {
  const auto vision = synthesize(R"({"model": {"decoder": {}, "vision": {}, "image_token_id": 7}})");
  EXPECT_EQ(*vision.pipeline, *metadata_text(R"({"pipeline": {
        "models": {"vision_encoder": {"filename": "vision.onnx", "type": "encoder"},
                   "decoder": {"filename": "decoder.onnx", "type": "decoder",
                               "io": {"token_input": "input_ids", "logits_output": "logits"}}},
        "dataflow": [],
        "strategy": {"kind": "composite", "stages": [
            {"name": "encode", "run_on": "prompt_only", "strategy": {"kind": "single_pass", "model": "vision_encoder"}},
            {"name": "decode", "run_on": "every_step", "strategy": {"kind": "autoregressive", "decoder": "decoder"}}]},
        "phases": {"vision_encoder": {"run_on": "prompt_only"}, "decoder": {"run_on": "every_step"}},
        "vision": {"image_placeholder_token_id": 7}}})").pipeline);

  // Speech becomes audio_encoder, and its features flow through the embedding model into the
  // decoder's inputs_embeds. The embedding runs on every step and takes its token_input from the
  // embedding's own input_ids name.
  const auto embedding = synthesize(
      R"({"model": {"decoder": {}, "embedding": {"inputs": {"input_ids": "ids"}}, "speech": {"filename": "s.onnx"}}})");
  EXPECT_EQ(*embedding.pipeline, *metadata_text(R"({"pipeline": {
        "models": {"audio_encoder": {"filename": "s.onnx", "type": "encoder"},
                   "embedding": {"filename": "embedding.onnx", "type": "embedding", "io": {"token_input": "ids"}},
                   "decoder": {"filename": "decoder.onnx", "type": "decoder",
                               "io": {"token_input": "input_ids", "logits_output": "logits"}}},
        "dataflow": [{"from": "audio_encoder.audio_features", "to": "embedding.audio_features"},
                     {"from": "embedding.inputs_embeds", "to": "decoder.inputs_embeds"}],
        "strategy": {"kind": "composite", "stages": [
            {"name": "encode", "run_on": "prompt_only", "strategy": {"kind": "single_pass", "model": "audio_encoder"}},
            {"name": "decode", "run_on": "every_step", "strategy": {"kind": "autoregressive", "decoder": "decoder"}}]},
        "phases": {"audio_encoder": {"run_on": "prompt_only"}, "embedding": {"run_on": "every_step"},
                   "decoder": {"run_on": "every_step"}}}})").pipeline);
  // Once a pipeline exists, the top-level model io is not written; the decoder's io lives in the
  // pipeline.
  EXPECT_FALSE(embedding.model->io);

  // An embedding without any encoder gives a single decode stage, one dataflow edge, and no
  // embedding io because no input names were given.
  const auto only_embedding = synthesize(R"({"model": {"decoder": {}, "embedding": {}}})");
  ASSERT_EQ(only_embedding.pipeline->strategy.stages.size(), 1U);
  EXPECT_EQ(only_embedding.pipeline->strategy.stages[0].name, "decode");
  EXPECT_EQ(only_embedding.pipeline->dataflow.size(), 1U);
  EXPECT_FALSE(only_embedding.pipeline->models.at("embedding").io);
}

// Stage names are walked sorted within each map and in map order across entries. Missing filenames
// default to name plus ".onnx". The strategy is a plain autoregressive one whose decoder is the
// last stage, lm_head.
TEST(Synthesis, StagedDecoderPackages) {
  const auto staged = synthesize(
      R"({"model": {"decoder": {"pipeline": [{"transformer": {}, "embeddings": {}}, {"lm_head": {"filename": "head.onnx"}}]}}})");
  EXPECT_EQ(*staged.pipeline, *metadata_text(R"({"pipeline": {
        "models": {"embeddings": {"filename": "embeddings.onnx", "type": "embedding"},
                   "transformer": {"filename": "transformer.onnx", "type": "decoder"},
                   "lm_head": {"filename": "head.onnx", "type": "lm_head"}},
        "dataflow": [],
        "strategy": {"kind": "autoregressive", "decoder": "lm_head"}}})").pipeline);
  EXPECT_FALSE(staged.model->io);
  // A pipeline whose only map is empty yields no models, and the strategy decoder falls back to
  // "decoder".
  const auto empty = synthesize(R"({"model": {"decoder": {"pipeline": [{}]}}})");
  EXPECT_TRUE(empty.pipeline->models.empty());
  EXPECT_EQ(empty.pipeline->strategy.decoder, "decoder");
  // An empty pipeline array is treated as having no pipeline at all.
  EXPECT_EQ(package_shape(config_of(R"({"model": {"decoder": {"pipeline": []}}})")),
            PackageShape::DecoderOnly);
}

// Layer 1's present key and value are both float32 against float16 inputs, yet exactly one warning
// is expected, naming the key pair. Synthesis still succeeds with all four KV inputs.
TEST(Synthesis, PairingFailureIsLogged) {
  GraphPorts graph;
  for (int i = 0; i < 2; ++i) {
    for (const char* kind : {"key", "value"}) {
      graph.inputs.push_back({fmt::format("past_key_values.{}.{}", i, kind), "float16", {}});
      graph.outputs.push_back({fmt::format("present.{}.{}", i, kind), i == 1 ? "float32" : "float16", {}});
    }
  }
  common::TestLogSink sink;
  const auto m = synthesize(R"({"model": {"decoder": {"num_hidden_layers": 2,
      "inputs": {"past_key_names": "past_key_values.%d.key", "past_value_names": "past_key_values.%d.value"},
      "outputs": {"present_key_names": "present.%d.key", "present_value_names": "present.%d.value"}}}})",
                            std::nullopt, graph);
  EXPECT_EQ(m.model->io->kv_inputs->size(), 4U);
  const auto warnings = sink.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_NE(warnings[0].find("key cache input/output dtype agreement: 'past_key_values.1.key' is "
                             "float16, but 'present.1.key' is float32"),
            std::string::npos)
      << warnings[0];
}

// Each process gets its own temporary directory, named by pid, so concurrent test processes do not
// share a genai_config.json. TearDown deletes it.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane_genai_load_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Each write truncates the file, so a test can rewrite its content between loads.
  void write(std::string_view content) {
    std::ofstream(dir_ / "genai_config.json", std::ios::binary) << content;
  }
  // Loads with no KV dtype and no graph ports, so no port checks apply.
  auto load() { return load_inference_metadata(dir_, std::nullopt, GraphPorts{}); }
  fs::path dir_;
};

// A missing file is not an error: the result succeeds but holds nothing. A directory with the
// file's name is treated the same way.
TEST_F(LoadTest, NoFileOrNotARegularFileGivesNothing) {
  auto none = load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fs::create_directory(dir_ / "genai_config.json");
  auto dir = load();
  ASSERT_TRUE(dir);
  EXPECT_FALSE(*dir);
}

TEST_F(LoadTest, ReadAndParseErrors) {
  // The raw 0xff byte is not valid UTF-8, so the failure is a Read error, raised before any JSON
  // parsing.
  write("{\"model\": {\"decoder\": {\"filename\": \"\xff\"}}}");
  auto bad_utf8 = load();
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind(), GenAiConfigError::Kind::Read);
  EXPECT_TRUE(bad_utf8.error().to_string().starts_with("failed to read genai_config.json: "));

  write("{\"model\": {\"decoder\": {}},\n \"search\": {\"top_k\": -1}}");
  auto parse = load();
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().to_string(),
            "failed to parse genai_config.json: invalid value: integer `-1`, expected usize at "
            "line 2 column 23");

  // This JSON parses, but past_names "p" has no %d to expand over two layers, and synthesis
  // rejects it with an Invalid error.
  write(R"({"model": {"decoder": {"num_hidden_layers": 2, "inputs": {"past_names": "p"}}}})");
  auto invalid = load();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), GenAiConfigError::Kind::Invalid);
}

TEST_F(LoadTest, ReadsThePackage) {
  write(R"({"model": {"decoder": {"num_attention_heads": 4, "num_key_value_heads": 2}, "bos_token_id": 1}})");
  auto m = load();
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->model->attention->type, "group_query_attention");
  EXPECT_EQ((*m)->tokens->bos_token_id, 1);
  // A plain decoder package asks for no extra capabilities.
  EXPECT_TRUE((*m)->required_capabilities.empty());
}

}  // namespace
}  // namespace corvane::genai_config
