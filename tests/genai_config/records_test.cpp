// genai_config.json read into the GenAiConfig tree: every section from a full example, the
// defaults of a minimal file, and the errors the records decide.

#include <gtest/gtest.h>

#include <string>

#include "genai_config/genai_config.h"

namespace corvane::genai_config {
namespace {

// A parse failure is recorded as a non-fatal expectation and a default GenAiConfig is returned, so
// the remaining checks of the test still run and report.
GenAiConfig read_ok(std::string_view text) {
  auto r = GenAiConfig::from_json_str(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : GenAiConfig{};
}

// Returns "<ok>" on success so that any comparison with an expected error text fails visibly. Only
// the bare message is returned, without the "at line … column …" position that to_string appends.
std::string message_of(std::string_view text) {
  auto r = GenAiConfig::from_json_str(text);
  return r ? std::string("<ok>") : r.error().message;
}

// Wraps the given members in a model object that already holds the required empty decoder. The
// text passed in must therefore start directly with a member, and it follows the comma already
// written here.
std::string model_message(std::string_view model_members) {
  return message_of(std::string(R"({"model": {"decoder": {}, )") + std::string(model_members) +
                    "}}");
}

TEST(GenAiRecords, FullExampleReadsEverySection) {
  // This example also carries an unknown key with deeply nested content, and it must be skipped
  // without error. Duplicate EOS ids, a negative pad id and an overflowing float are accepted too.
  const auto c = read_ok(R"({
    "model": {
      "type": "whisper", "context_length": 448, "vocab_size": 51865, "pad_token_id": -1,
      "bos_token_id": 1, "eos_token_id": [2, 7, 2], "sep_token_id": 3,
      "decoder_start_token_id": 50258, "image_token_id": 10, "video_token_id": 11,
      "vision_start_token_id": 12, "unknown": {"deep": [[[{"x": null}]]]},
      "decoder": {
        "filename": "dec.onnx", "head_size": 64, "num_attention_heads": 8,
        "num_key_value_heads": 2, "num_hidden_layers": 4, "session_options": {"a": 1},
        "inputs": {"input_ids": "ids", "inputs_embeds": "emb", "attention_mask": "mask",
                   "position_ids": "pos", "past_key_names": "pk.%d", "past_value_names": "pv.%d",
                   "past_names": "p.%d", "cross_past_key_names": "cpk.%d",
                   "cross_past_value_names": "cpv.%d", "encoder_hidden_states": "ehs"},
        "outputs": {"logits": "out", "present_key_names": "k.%d", "present_value_names": "v.%d",
                    "present_names": "kv.%d", "output_cross_qk_names": "qk.%d"},
        "pipeline": [{"b": {"filename": "b.onnx", "inputs": ["x", "x"], "outputs": ["y"]},
                      "a": {}}, {}]
      },
      "encoder": {"filename": "enc.onnx", "num_attention_heads": 8, "num_hidden_layers": 4,
                  "inputs": {"input_ids": "i", "audio_features": "af", "attention_mask": "m"},
                  "outputs": {"encoder_hidden_states": "h", "cross_present_key_names": "ck.%d",
                              "cross_present_value_names": "cv.%d"}},
      "embedding": {"filename": "emb.onnx",
                    "inputs": {"input_ids": "i", "image_features": "if", "audio_features": "af"},
                    "outputs": {"inputs_embeds": "e"}},
      "vision": {"filename": "vis.onnx", "config_filename": "processor_config.json",
                 "spatial_merge_size": 2, "patch_size": 14,
                 "inputs": {"pixel_values": "pv", "image_sizes": "is", "image_grid_thw": "thw"},
                 "outputs": {"image_features": "f"}},
      "speech": {"filename": "sp.onnx", "inputs": {"audio_embeds": "ae", "attention_mask": "m"},
                 "outputs": {"audio_features": "a"}}
    },
    "search": {"past_present_share_buffer": true, "max_length": 2048, "do_sample": true,
               "temperature": 0.7, "top_k": 50, "top_p": 0.9, "repetition_penalty": 1,
               "num_beams": 1, "num_return_sequences": 1, "min_length": 0,
               "length_penalty": 1e39, "no_repeat_ngram_size": 0, "diversity_penalty": 0.0,
               "early_stopping": null}
  })");
  const auto& m = c.model;
  EXPECT_EQ(m.type, "whisper");
  EXPECT_EQ(m.context_length, 448U);
  EXPECT_EQ(m.pad_token_id, -1);
  // A list of EOS ids is kept exactly as written, in order and with the repeated 2.
  EXPECT_EQ(m.eos_token_id, (EosTokenId{std::vector<std::int64_t>{2, 7, 2}}));
  EXPECT_EQ(m.vision_start_token_id, 12);
  EXPECT_EQ(m.decoder.num_key_value_heads, 2U);
  EXPECT_EQ(m.decoder.inputs.encoder_hidden_states, "ehs");
  EXPECT_EQ(m.decoder.inputs.past_names, "p.%d");
  EXPECT_EQ(m.decoder.outputs.output_cross_qk_names, "qk.%d");
  ASSERT_EQ(m.decoder.pipeline.size(), 2U);
  std::vector<std::string> stage_names;
  // Each pipeline entry is a map keyed by stage name, so iteration is sorted: "b" is written first
  // but "a" comes out first.
  for (const auto& [name, stage] : m.decoder.pipeline[0]) stage_names.push_back(name);
  EXPECT_EQ(stage_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.decoder.pipeline[0].at("b").inputs, (std::vector<std::string>{"x", "x"}));
  // A stage given as an empty object equals a default-constructed stage.
  EXPECT_EQ(m.decoder.pipeline[0].at("a"), PipelineStageModel{});
  EXPECT_TRUE(m.decoder.pipeline[1].empty());
  ASSERT_TRUE(m.encoder && m.embedding && m.vision && m.speech);
  EXPECT_EQ(m.encoder->outputs.cross_present_value_names, "cv.%d");
  EXPECT_EQ(m.embedding->inputs.image_features, "if");
  EXPECT_EQ(m.vision->config_filename, "processor_config.json");
  EXPECT_EQ(m.vision->inputs.image_grid_thw, "thw");
  EXPECT_EQ(m.speech->outputs.audio_features, "a");
  const auto& s = c.search;
  EXPECT_EQ(s.past_present_share_buffer, true);
  // An exact float comparison: the value is stored as a float, so 0.7 reads back equal to 0.7F.
  EXPECT_EQ(s.temperature, 0.7F);
  EXPECT_EQ(s.repetition_penalty, 1.0F);
  // 1e39 lies beyond the float range and is read as positive infinity rather than rejected.
  EXPECT_EQ(s.length_penalty, std::numeric_limits<float>::infinity());
  EXPECT_EQ(s.top_k, 50U);
  // A null early_stopping leaves the field testing false.
  EXPECT_FALSE(s.early_stopping);
}

TEST(GenAiRecords, MinimalFileAndEmptyForms) {
  // Trailing whitespace after the root value is accepted, and a file holding only a decoder equals
  // the defaults.
  const auto minimal = read_ok(R"({"model": {"decoder": {}}}  )");
  EXPECT_EQ(minimal, GenAiConfig{});
  // Positional forms: a root array holding the model, eleven nulls before the decoder.
  EXPECT_EQ(read_ok(R"([[null,null,null,null,null,null,null,null,null,null,null,{}]])"),
            GenAiConfig{});
  // A record written as an empty array sets no field, so an empty search array gives the default
  // search section.
  EXPECT_EQ(read_ok(R"({"model": {"decoder": {}}, "search": []})"), GenAiConfig{});
  // Arrays fill fields by position. ["s.onnx"] sets only the speech filename, and [null, 4096]
  // leaves the first search field at its default while setting the second, max_length. A null
  // section is read as absent, and an empty array or object as present with defaults.
  const auto sections = read_ok(
      R"({"model": {"decoder": [], "encoder": {}, "embedding": [], "vision": null,
          "speech": ["s.onnx"]}, "search": [null, 4096]})");
  EXPECT_EQ(sections.model.encoder, GenAiEncoder{});
  EXPECT_EQ(sections.model.embedding, GenAiEmbedding{});
  EXPECT_FALSE(sections.model.vision);
  EXPECT_EQ(sections.model.speech->filename, "s.onnx");
  EXPECT_EQ(sections.search.max_length, 4096U);
  EXPECT_FALSE(sections.search.past_present_share_buffer);
  // Keys differing in case are unknown keys.
  EXPECT_FALSE(read_ok(R"({"model": {"decoder": {"Filename": "x"}, "Type": 1}})").model.type);
}

TEST(GenAiRecords, EosTokenIdForms) {
  // Returns nullopt both for a JSON null and for a failed parse, which is why the bad forms are
  // checked through their error message below.
  auto eos = [](std::string_view value) {
    auto r = GenAiConfig::from_json_str(std::string(R"({"model": {"decoder": {}, "eos_token_id": )") +
                                        std::string(value) + "}}");
    return r ? r->model.eos_token_id : std::nullopt;
  };
  // A single integer, negative ones included, is accepted as a scalar EOS id.
  EXPECT_EQ(eos("2"), EosTokenId{2});
  EXPECT_EQ(eos("-1"), EosTokenId{-1});
  EXPECT_EQ(eos("[2, 7]"), (EosTokenId{std::vector<std::int64_t>{2, 7}}));
  // An empty list is kept as a present but empty list, distinct from a null.
  EXPECT_EQ(eos("[]"), EosTokenId{std::vector<std::int64_t>{}});
  EXPECT_EQ(eos("null"), std::nullopt);
  for (std::string_view bad :
       {"2.0", R"("2")", "true", "{}", "[null]", "[[2]]", "9223372036854775808", "[1, 2.5]"}) {
    // Every rejected form gives the same untagged-enum message: floats, strings, booleans,
    // objects, nulls or nested lists inside the list, and 9223372036854775808, which is one past
    // the largest i64.
    EXPECT_EQ(model_message(std::string(R"("eos_token_id": )") + std::string(bad)),
              "data did not match any variant of untagged enum EosTokenId")
        << bad;
  }
}

TEST(GenAiRecords, Errors) {
  // Each entry pairs an input with its exact error message. Of note: an empty root array fails as
  // a length error against two fields; eleven positional model entries fail because the twelfth
  // position is the required decoder; an array longer than its record reports trailing characters.
  // A floating-point 4e3 is printed back as 4000.0.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "missing field `model`"},
      {R"({"model": {}})", "missing field `decoder`"},
      {"[]", "invalid length 0, expected struct GenAiConfig with 2 elements"},
      {R"({"model": [null,null,null,null,null,null,null,null,null,null,null]})",
       "invalid length 11, expected struct GenAiModel with 16 elements"},
      {R"({"model": {"decoder": {"outputs": [null,null,null,null,null,null]}}})",
       "trailing characters"},
      {R"({"model": {"decoder": {"outputs": [null,]}}})", "trailing comma"},
      {R"({"model": {"decoder": {}}} x)", "trailing characters"},
      {R"(null)", "invalid type: null, expected struct GenAiConfig"},
      {R"({"model": null})", "invalid type: null, expected struct GenAiModel"},
      {R"({"model": {"decoder": null}})", "invalid type: null, expected struct GenAiDecoder"},
      {R"({"model": {"decoder": {}}, "search": null})",
       "invalid type: null, expected struct GenAiSearch"},
      {R"({"model": {"decoder": {"inputs": null}}})",
       "invalid type: null, expected struct DecoderInputs"},
      {R"({"model": {"decoder": {"outputs": 1}}})",
       "invalid type: integer `1`, expected struct DecoderOutputs"},
      {R"({"model": {"decoder": {"pipeline": null}}})", "invalid type: null, expected a sequence"},
      {R"({"model": {"decoder": {"pipeline": [[]]}}})", "invalid type: sequence, expected a map"},
      {R"({"model": {"decoder": {"pipeline": [{"a": {"inputs": null}}]}}})",
       "invalid type: null, expected a sequence"},
      {R"({"model": {"decoder": {"pipeline": [{"a": {"inputs": [null]}}]}}})",
       "invalid type: null, expected a string"},
      {R"({"model": {"decoder": {"pipeline": [{"a": 1}]}}})",
       "invalid type: integer `1`, expected struct PipelineStageModel"},
      {R"({"model": {"type": null, "type": "llama", "decoder": {}}})", "duplicate field `type`"},
      {R"({"model": {"decoder": {}, "encoder": {"filename": null, "filename": "e"}}})",
       "duplicate field `filename`"},
      {R"({"model": {"decoder": {}, "encoder": {"inputs": null}}})",
       "invalid type: null, expected struct EncoderInputs"},
      {R"({"model": {"decoder": {}, "speech": ["s", {}, {}, 1]}})", "trailing characters"},
      {R"({"model": {"decoder": {}}, "search": [null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})",
       "trailing characters"},
      {R"({"model": {"decoder": {}, "context_length": -1}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"model": {"decoder": {}, "context_length": 4096.0}})",
       "invalid type: floating point `4096.0`, expected usize"},
      {R"({"model": {"decoder": {}, "context_length": 4e3}})",
       "invalid type: floating point `4000.0`, expected usize"},
      {R"({"model": {"decoder": {}, "context_length": "4096"}})",
       "invalid type: string \"4096\", expected usize"},
      {R"({"model": {"decoder": {}, "pad_token_id": 9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"model": {"decoder": {}}, "search": {"top_k": 50.0}})",
       "invalid type: floating point `50.0`, expected usize"},
      {R"({"model": {"decoder": {}}, "search": {"temperature": "0.7"}})",
       "invalid type: string \"0.7\", expected f32"},
      {R"({"model": {"decoder": {}}, "search": {"do_sample": 1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"model": {"decoder": {"unknown": [1, }}})", "expected value"},
  };
  // Each mismatch is reported together with the input text that produced it.
  for (const auto& [text, message] : cases) EXPECT_EQ(message_of(text), message) << text;
}

// Unlike a repeated struct field, which is an error, a repeated stage name inside a pipeline map
// is accepted and the later value replaces the earlier one.
TEST(GenAiRecords, PipelineStageNamesSortAndLaterRepeatWins) {
  const auto c = read_ok(
      R"({"model": {"decoder": {"pipeline": [{"b": {}, "a": {"filename": "1"}, "a": {"filename": "2"}}]}}})");
  ASSERT_EQ(c.model.decoder.pipeline.size(), 1U);
  const auto& stages = c.model.decoder.pipeline[0];
  ASSERT_EQ(stages.size(), 2U);
  EXPECT_EQ(stages.begin()->first, "a");
  // The second "a" wins, so the filename is "2", and the map still holds just two stages.
  EXPECT_EQ(stages.at("a").filename, "2");
}

}  // namespace
}  // namespace corvane::genai_config
