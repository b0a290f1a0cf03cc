// The schema read from an already parsed JSON value: the same records as the JSON-text reader,
// and the value reader's own messages (no positions, no key paths).

#include <gtest/gtest.h>

#include <string>

#include "metadata/inference_metadata.h"
#include "metadata/json_text_source.h"
#include "metadata/json_value_source.h"

namespace corvane::metadata {
namespace {

JsonValue parse(std::string_view text) { return JsonValue::parse(text); }

// Returns only the message: the value reader adds no position.
template <class R>
std::string value_error(std::string_view text) {
  auto r = read_json_value<R>(parse(text));
  return r ? std::string("<ok>") : r.error().message;
}

std::string metadata_error(std::string_view text) { return value_error<InferenceMetadata>(text); }

// Each document is read from text and from a parsed value, and the two results must be equal. The
// set covers keyed and array forms, enum map forms, free-form values and the 11-element root
// array.
TEST(JsonValueReader, ReadsWhatTheTextReaderReads) {
  const std::string_view documents[] = {
      "{}",
      "[]",
      R"({"schema_version": "v1", "required_capabilities": ["kv_cache"], "unknown": [1, {"x": null}],
          "model": {"attention": {"type": "group_query_attention", "num_kv_heads": 2,
                                  "key_sequence_lengths": {"scalar_broadcast": "unit_batch"}},
                    "max_sequence_length": 4096, "vocab_size": 32000,
                    "io": {"token_input": "input_ids", "kv_inputs": ["a", "b"],
                           "kv_ownership": {"shared": null}, "sequence_source": "token_ids",
                           "state_pairs": [{"input": "i", "output": "o", "init": "zeros"}],
                           "optional_inputs": {"z": {"presence": "p", "absent":
                               {"kind": "zeros", "shape": [1, "batch", 0]}},
                                               "a": ["q", ["zeros", []]]}}},
          "kv_cache": {"native_dtype": "float16"},
          "generation": {"temperature": 0.7, "top_k": 50, "top_p": 1, "do_sample": false},
          "tokens": {"eos_token_id": [2, -1], "pad_token_id": -1},
          "pipeline": {"models": {"decoder": {"filename": "d.onnx", "type": "decoder"}},
                       "dataflow": [{"from": "a.x", "to": "b.y"}],
                       "strategy": {"kind": "composite", "state": {"b": null, "a": [1, -2, 2.5]},
                                    "stages": [{"name": "decode", "run_on": "always",
                                                "strategy": {"kind": "autoregressive"}}]},
                       "phases": {"decoder": {"run_on": "every_step", "when_present": "k"}}},
          "speculator_config": {"method": "EAGLE3", "tokens_per_step": 3,
                                "target_hidden_layout": "BSHC"},
          "preprocessing": {"image": {"transforms": [{"op": "resize", "size": {"width": 4, "height": 2}},
                                                     {"op": "crop", "size": 224}],
                                      "outputs": [{"name": "pixel_values", "content": "image",
                                                   "dtype": "float32"}]}}})",
      "[null, [], null, null, null, null, null, null, null, null, [true, 0.5]]",
  };
  for (const auto text : documents) {
    auto from_text = InferenceMetadata::from_json_str(text);
    ASSERT_TRUE(from_text) << text << ": " << from_text.error().to_string();
    auto from_value = InferenceMetadata::from_json_value(parse(text));
    ASSERT_TRUE(from_value) << text << ": " << from_value.error().message;
    EXPECT_EQ(*from_value, *from_text) << text;
  }
}

// A 14-element root array is refused by count here, where the text reader reports trailing
// characters. speculative and speculator_config clash in either order, even when one is null.
// Inside the section, method and proposal_type fill one field, as do num_speculative_tokens and
// tokens_per_step, and the missing field is named proposal_type. The empty presence key passes
// type checking and is refused by a later check with its own message.
TEST(JsonValueReader, RootAndStructMessages) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"null", "invalid type: null, expected struct InferenceMetadata"},
      {"true", "invalid type: boolean `true`, expected struct InferenceMetadata"},
      {"5", "invalid type: integer `5`, expected struct InferenceMetadata"},
      {"1.5", "invalid type: floating point `1.5`, expected struct InferenceMetadata"},
      {R"("x")", "invalid type: string \"x\", expected struct InferenceMetadata"},
      {"[null, [], null, null, null, null, null, null, null, null, null, null, null, null]",
       "invalid length 14, expected fewer elements in array"},
      {"[null, null]", "invalid type: null, expected a sequence"},
      {R"({"speculative": {"method": "mtp"}, "speculator_config": null})",
       "duplicate field `speculative`"},
      {R"({"speculator_config": null, "speculative": {"method": "mtp"}})",
       "duplicate field `speculative`"},
      {R"({"speculative": {"method": "mtp", "proposal_type": "mtp"}})",
       "duplicate field `proposal_type`"},
      {R"({"speculative": {"method": "mtp", "num_speculative_tokens": 1, "tokens_per_step": 2}})",
       "duplicate field `num_speculative_tokens`"},
      {R"({"speculative": {}})", "missing field `proposal_type`"},
      {R"({"model": true})", "invalid type: boolean `true`, expected struct ModelCapabilities"},
      {R"({"generation": {"top_k": -1}})", "invalid value: integer `-1`, expected usize"},
      {R"({"generation": {"top_k": 3.0}})", "invalid type: floating point `3.0`, expected usize"},
      {R"({"generation": {"top_k": "5"}})", "invalid type: string \"5\", expected usize"},
      {R"({"generation": {"do_sample": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"generation": {"temperature": true}})",
       "invalid type: boolean `true`, expected f32"},
      {R"({"schema_version": 7})", "invalid type: integer `7`, expected a string"},
      {R"({"tokens": {"eos_token_id": [9223372036854775808]}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kv_cache": {"sensitive_layers": [2147483648]}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"kv_cache": {"sensitive_layers": [-2147483649]}})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"kv_cache": {"quantization_tolerance": {"key": []}}})",
       "invalid length 0, expected struct KvComponentTolerance with 3 elements"},
      {R"({"pipeline": {"models": [], "strategy": {"kind": "x"}}})",
       "invalid type: sequence, expected a map"},
      {R"({"pipeline": {"models": {}, "strategy": {"kind": "x"}, "phases": {"a": true}}})",
       "invalid type: boolean `true`, expected struct PhaseConfig"},
      {R"({"pipeline": {"models": {}, "strategy": {"kind": "x"}, "dataflow": [null]}})",
       "invalid type: null, expected struct DataflowEdge"},
      {R"({"pipeline": {"models": {}, "strategy": [1,2,3,4,5,6,7,8,9,10,11]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"pipeline": {"models": {}, "strategy": ["a",null,null,null,null,null,null,null,null,null,null]}})",
       "invalid length 16, expected struct PipelineStrategy with 24 elements"},
      {R"({"pipeline": {"models": {}, "strategy": {"kind": "x"}, "phases": {"a": {"run_on": "x", "when_present": ""}}}})",
       "presence keys must not be empty"},
      {R"({"model": {"mixture_of_experts": {"representation": "r", "routed_expert_count": 1,
          "shared_expert_count": 1, "experts_per_token": 1, "expert_intermediate_size": 1,
          "shared_expert_intermediate_size": 1, "activation": "a", "router": null}}})",
       "invalid type: null, expected struct MoERouterSpec"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(metadata_error(text), message) << text;
}

// Variant names match case-sensitively. The map form needs exactly one key whose value is null (a
// unit), so an empty map and a two-key map are refused alike, and a sequence is neither accepted
// form.
TEST(JsonValueReader, EnumerationAndUntaggedMessages) {
  auto io_error = [](std::string_view io) {
    return metadata_error(std::string(R"({"model": {"io": )") + std::string(io) + "}}");
  };
  EXPECT_EQ(io_error(R"({"kv_ownership": "Shared"})"),
            "unknown variant `Shared`, expected `owned` or `shared`");
  EXPECT_EQ(io_error(R"({"kv_ownership": {"shared": 1}})"),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(io_error(R"({"kv_ownership": {}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(io_error(R"({"kv_ownership": {"nope": null, "shared": null}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(io_error(R"({"kv_ownership": ["owned"]})"),
            "invalid type: sequence, expected string or map");
  EXPECT_EQ(io_error(R"({"sequence_source": {"inputs-embeds": null}})"),
            "unknown variant `inputs-embeds`, expected `token_ids` or `inputs_embeds`");
  // A shape dimension is a non-negative integer or a non-empty symbol string. Those two give their
  // own messages; any other kind, or an integer past i64, fails every variant.
  auto shape_error = [&](std::string_view dim) {
    return io_error(std::string(R"({"optional_inputs": {"x": {"presence": "p", "absent": {"kind": "zeros", "shape": [)") +
                    std::string(dim) + "]}}}}");
  };
  EXPECT_EQ(shape_error("-1"), "tensor dimensions must be non-negative");
  EXPECT_EQ(shape_error(R"("")"), "tensor symbols must not be empty");
  for (std::string_view bad : {"3.0", "true", "null", "9223372036854775808"}) {
    EXPECT_EQ(shape_error(bad), "data did not match any variant of untagged enum Representation")
        << bad;
  }
  EXPECT_EQ(metadata_error(R"({"speculative": {"method": 3}})"),
            "invalid type: integer `3`, expected a string");
  // size takes an integer from 0 to 2^32 - 1 (4294967295 reads, 4294967296 does not) or an object
  // with width and height, as in the first test; a missing or negative height fails.
  auto size_error = [](std::string_view size) {
    return metadata_error(
        std::string(R"({"preprocessing": {"image": {"outputs": [], "transforms": [{"op": "r", "size": )") +
        std::string(size) + "}]}}}");
  };
  for (std::string_view bad : {"224.0", "-1", R"("224")", "4294967296", R"({"width": 640})",
                               R"({"width": 640, "height": -1})", "[640, 480]"}) {
    EXPECT_EQ(size_error(bad), "data did not match any variant of untagged enum ImageSizeSpec")
        << bad;
  }
  EXPECT_EQ(size_error("4294967295"), "<ok>");
}

// Non-negative int64 values read into usize and f32 fields, -1 stays signed in the i64 list, and
// the free-form 3 comes out as unsigned, the same kind a parse would give it.
TEST(JsonValueReader, SignedNonNegativeIntegersReadLikeUnsignedOnes) {
  // Trees built in code hold small integers in signed form.
  JsonValue tree = JsonValue::object();
  tree["generation"] = JsonValue{{"top_k", std::int64_t{40}}, {"temperature", std::int64_t{1}}};
  tree["tokens"] = JsonValue{{"eos_token_id", JsonValue::array({std::int64_t{-1}, std::int64_t{2}})}};
  tree["pipeline"] = JsonValue{
      {"models", JsonValue::object()},
      {"strategy", JsonValue{{"kind", "autoregressive"}, {"state", JsonValue{{"n", std::int64_t{3}}}}}}};
  auto r = InferenceMetadata::from_json_value(std::move(tree));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->generation->top_k, 40U);
  EXPECT_EQ(r->generation->temperature, 1.0F);
  EXPECT_EQ(r->tokens->eos_token_id, (std::vector<std::int64_t>{-1, 2}));
  EXPECT_TRUE(r->pipeline->strategy.state->at("n").is_number_unsigned());
}

// 16777217 is 2^24 + 1, which f32 cannot hold, so it rounds to 2^24. 1e300 overflows f32 to an
// infinity of its own sign. describe_value prints floats in shortest exponent form, escapes quotes
// in strings, and gives only "map" for an object.
TEST(JsonValueReader, FloatsNarrowAndWiden) {
  auto g = InferenceMetadata::from_json_value(
      parse(R"({"generation": {"temperature": 16777217, "top_p": 1e300, "length_penalty": -1e300}})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->generation->temperature, 16777216.0F);
  EXPECT_EQ(g->generation->top_p, std::numeric_limits<float>::infinity());
  EXPECT_EQ(g->generation->length_penalty, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(describe_value(parse("1e16")), "floating point `1e+16`");
  EXPECT_EQ(describe_value(parse("0.000001")), "floating point `1e-6`");
  EXPECT_EQ(describe_value(parse("-7")), "integer `-7`");
  EXPECT_EQ(describe_value(parse(R"("a\"b")")), "string \"a\\\"b\"");
  EXPECT_EQ(describe_value(parse("{}")), "map");
}

}  // namespace
}  // namespace corvane::metadata
