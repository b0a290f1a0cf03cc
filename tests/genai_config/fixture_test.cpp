// Metadata synthesized for the genai_contrib fixture (the contrib-operator decoder packaged as
// onnxruntime-genai exports it), with the ports of the real ONNX Runtime session.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/logging.h"
#include "common/utf8.h"
#include "genai_config/genai_config.h"
#include "ort/env.h"
#include "ort/session.h"
#include "runtime_config/runtime_config.h"

namespace corvane::genai_config {
namespace {

namespace fs = std::filesystem;

// The package directory is built from the CORVANE_FIXTURES_DIR macro, so the test reads the
// fixture from wherever the build points that macro, not from the working directory.
const fs::path kPackage = fs::path(CORVANE_FIXTURES_DIR) / "genai_contrib";

// Turns the session's reported inputs or outputs into the GraphPort form that synthesis checks
// against. The element type name is lowercased, and every negative dimension becomes an empty
// optional, so the dims {-1, 4} give the shape {nullopt, 4}.
std::vector<GraphPort> ports_of(const std::vector<ort::SessionIoInfo>& infos) {
  std::vector<GraphPort> ports;
  for (const auto& info : infos) {
    GraphPort port{info.name, common::ascii_lowercase(info.element_type.name()), {}};
    for (const auto d : info.dims) port.shape.push_back(d < 0 ? std::nullopt : std::optional(d));
    ports.push_back(std::move(port));
  }
  return ports;
}

TEST(GenAiFixture, SynthesizesTheContribDecodersMetadata) {
  auto env = ort::OrtEnvironment::create("genai-config-test");
  ASSERT_TRUE(env) << env.error().to_string();
  // The lookup lambda answers no variable at all, so the runtime config ignores the process
  // environment and the test behaves the same on every machine.
  const auto config = runtime_config::RuntimeConfig::from_env([](const char*) { return std::optional<std::string>(); });
  auto plan = ort::SessionPlan::cpu_default(config);
  plan.finalize(config);
  // The thread count is assigned after finalize has run on the plan, so this value is the one the
  // session is created with.
  plan.intra_op_threads = 1;
  auto session = ort::Session::create(*env, kPackage / "decoder.onnx", std::move(plan), config);
  ASSERT_TRUE(session) << session.error().to_string();
  // The ports come from the real loaded session, so synthesis checks its KV names and dtypes
  // against the actual graph rather than against nothing.
  const GraphPorts ports{ports_of((*session)->inputs()), ports_of((*session)->outputs())};

  // The sink captures log output while it is in scope. The check below requires zero warnings,
  // which means every KV input/output pair agreed with the graph.
  common::TestLogSink sink;
  // "float32" is passed as the KV dtype, yet the expected metadata has no kv_cache section. As
  // synthesis_test shows, a float dtype alone does not produce that section.
  auto loaded = load_inference_metadata(kPackage, std::string("float32"), ports);
  // The outer check is for a load error; the inner one requires that genai_config.json was found,
  // since a missing file yields an empty optional.
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_TRUE(*loaded);
  EXPECT_TRUE(sink.messages(spdlog::level::warn).empty());

  // Four attention heads and two KV heads give group_query_attention. The two layers expand into
  // four KV names, key before value within each layer. The generation block lists every search
  // value, so the fixture's search section presumably spells them all out.
  auto expected = metadata::InferenceMetadata::from_json_str(R"({"schema_version": "v1",
      "model": {"attention": {"type": "group_query_attention", "num_kv_heads": 2,
                              "num_attention_heads": 4, "head_dim": 16,
                              "key_sequence_lengths": {"scalar_broadcast": "unit_batch"}},
                "max_sequence_length": 256, "vocab_size": 32000,
                "io": {"token_input": "input_ids", "attention_mask_input": "attention_mask",
                       "position_ids_input": "position_ids", "logits_output": "logits",
                       "kv_inputs": ["past_key_values.0.key", "past_key_values.0.value",
                                     "past_key_values.1.key", "past_key_values.1.value"],
                       "kv_outputs": ["present.0.key", "present.0.value",
                                      "present.1.key", "present.1.value"]}},
      "generation": {"do_sample": false, "temperature": 1.0, "top_k": 1, "top_p": 1.0,
                     "repetition_penalty": 1.0, "num_beams": 1, "num_return_sequences": 1,
                     "min_length": 0, "max_length": 256, "length_penalty": 1.0,
                     "no_repeat_ngram_size": 0, "diversity_penalty": 0.0, "early_stopping": true},
      "tokens": {"pad_token_id": 0, "bos_token_id": 1, "eos_token_id": [2]}})");
  ASSERT_TRUE(expected) << expected.error().to_string();
  // The whole synthesized record must equal the hand-written one, field by field.
  EXPECT_EQ(**loaded, *expected);

  // Every KV name is a real port of the session.
  const auto& io = *(*loaded)->model->io;
  // Matching the expected JSON is not enough on its own: each synthesized KV input name must also
  // be an input the session really exposes.
  for (const auto& name : *io.kv_inputs) {
    EXPECT_NE(std::find((*session)->input_names().begin(), (*session)->input_names().end(), name),
              (*session)->input_names().end())
        << name;
  }
  // Likewise, each KV output name must be a real output of the session.
  for (const auto& name : *io.kv_outputs) {
    EXPECT_NE(std::find((*session)->output_names().begin(), (*session)->output_names().end(), name),
              (*session)->output_names().end())
        << name;
  }
}

}  // namespace
}  // namespace corvane::genai_config
