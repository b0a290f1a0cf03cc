// Every record family of the schema: a full example, the defaults, and the errors that its
// field table decides (required keys, positional lengths, kinds).

#include <gtest/gtest.h>

#include <string>

#include "metadata/inference_metadata.h"
#include "metadata/json_text_source.h"

namespace corvane::metadata {
namespace {

// Tests the JSON readers of the metadata record types through read_json_text, one test per family
// of records. Each test reads a full example, then the defaults and the positional array form,
// then a table of malformed inputs whose exact error messages it checks. Two helpers carry every
// check: read_ok parses text that must succeed and returns the record, and expect_cases turns each
// parse into either the marker "<ok>" or the error message and compares that with the expected
// text. Tests share no state. The root InferenceMetadata and the HuggingFaceModelConfig wrapper
// are read through their own from_json_str entry points instead.
struct Case {
  std::string_view text;
  std::string_view message;  // "<ok>", or the error message without its position
};

// Runs every row through the reader for R and compares one string per row, so a row can demand
// success ("<ok>") or one exact message. Only the message field is compared, never to_string(), so
// positions in the text never enter an expectation. The failure output names the record through
// RecordSchema<R>::name and echoes the input, which lets a failing row in a long table be found.
template <class R>
void expect_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto r = read_json_text<R>(c.text);
    const std::string got = r ? std::string("<ok>") : r.error().message;
    EXPECT_EQ(got, c.message) << RecordSchema<R>::name << ": " << c.text;
  }
}

// Reads text that must parse. On failure, EXPECT_TRUE logs the full error, position included, and
// the test goes on with a value-initialised R. Later EXPECT_EQs then report plain mismatches
// instead of reading an empty result.
template <class R>
R read_ok(std::string_view text) {
  auto r = read_json_text<R>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : R{};
}

TEST(Records, GenerationStructuredOutputAndHardware) {
  // A full object where every number fits its field. The "unknown" key with a nested object must
  // be skipped without error.
  const auto g = read_ok<GenerationDefaults>(
      R"({"do_sample": true, "temperature": 1, "top_k": 40, "top_p": 0.9, "repetition_penalty": 1.1,
          "num_beams": 2, "num_return_sequences": 1, "min_length": 0, "max_length": 512,
          "length_penalty": 1.0, "no_repeat_ngram_size": 3, "diversity_penalty": 0.5,
          "early_stopping": false, "unknown": {"x": 1}})");
  EXPECT_EQ(g.do_sample, true);
  // The integer literal 1 is accepted for a float field, so whole numbers are not rejected for
  // floating fields the way floats are for integer fields.
  EXPECT_EQ(g.temperature, 1.0F);
  EXPECT_EQ(g.top_k, 40U);
  EXPECT_EQ(g.top_p, 0.9F);
  EXPECT_EQ(g.max_length, 512U);
  EXPECT_EQ(g.early_stopping, false);
  // Both an empty object and an empty array yield the defaults, so every generation field is
  // optional in both forms.
  EXPECT_EQ(read_ok<GenerationDefaults>("{}"), GenerationDefaults{});
  EXPECT_EQ(read_ok<GenerationDefaults>("[]"), GenerationDefaults{});
  // The positional form fills fields in declaration order: do_sample first, then temperature.
  // Fields past the end of a short array, top_k here, stay unset.
  const auto positional = read_ok<GenerationDefaults>("[true, 0.7]");
  EXPECT_EQ(positional.do_sample, true);
  EXPECT_EQ(positional.temperature, 0.7F);
  EXPECT_FALSE(positional.top_k);
  // Integer fields reject a float even when it is whole (40.0). A negative number is reported as
  // "invalid value", not "invalid type". Strings are never coerced. A repeated key is an error
  // even when both values are equal.
  expect_cases<GenerationDefaults>({
      {R"({"top_k": 40.0})", "invalid type: floating point `40.0`, expected usize"},
      {R"({"top_k": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"top_k": "40"})", "invalid type: string \"40\", expected usize"},
      {R"({"top_p": 0.9, "top_p": 0.9})", "duplicate field `top_p`"},
  });

  // The nulls leave the optional fields empty. Unlike the generation record, this record's
  // positional form needs all three elements.
  const auto s = read_ok<StructuredOutputSpec>(R"([["json"], null, null])");
  EXPECT_EQ(s.supported_formats, (std::vector<std::string>{"json"}));
  EXPECT_FALSE(s.training_format);
  EXPECT_EQ(read_ok<StructuredOutputSpec>(R"({"stop_sequences": []})").stop_sequences,
            std::vector<std::string>{});
  // A one-element array fails against the three-element layout. A null stop_sequences is accepted
  // like an absent one.
  expect_cases<StructuredOutputSpec>({
      {R"([["json"]])", "invalid length 1, expected struct StructuredOutputSpec with 3 elements"},
      {R"({"stop_sequences": null})", "<ok>"},
  });

  // The fractional per-1k-token figure and min_tp_degree 0 are both taken as they are.
  const auto h = read_ok<HardwareRequirements>(
      R"({"min_memory_gb": 8, "required_dtypes": ["fp16"], "beneficial_dtypes": [],
          "kv_cache_memory_per_1k_tokens_mb": 2.5, "supports_tensor_parallel": true, "min_tp_degree": 0})");
  EXPECT_EQ(h.min_memory_gb, 8.0F);
  EXPECT_EQ(h.min_tp_degree, 0U);
  // Float fields get no range check: a negative memory requirement parses as -4.
  EXPECT_EQ(read_ok<HardwareRequirements>(R"({"min_memory_gb": -4})").min_memory_gb, -4.0F);
  // Five of six elements is too few; a short array is only reported, never padded.
  expect_cases<HardwareRequirements>({
      {"[16, null, null, 2.5, true]",
       "invalid length 5, expected struct HardwareRequirements with 6 elements"},
  });
}

TEST(Records, QuantizationAndKvCachePolicy) {
  // "default" is the JSON key for default_precision. The override list mixes the object form and
  // the three-element array form in one sequence. Layer indices may be negative and repeated, and
  // an empty precision string is kept.
  const auto q = read_ok<QuantizationIntent>(
      R"({"default": "int4", "overrides": [{"layers": [0, -1, 0], "component": "attn", "precision": "fp16"},
                                           [[3], null, ""]]})");
  EXPECT_EQ(q.default_precision, "int4");
  ASSERT_EQ(q.overrides->size(), 2U);
  EXPECT_EQ((*q.overrides)[0].layers, (std::vector<std::int32_t>{0, -1, 0}));
  EXPECT_EQ((*q.overrides)[1].precision, "");
  EXPECT_FALSE((*q.overrides)[1].component);
  // Without "overrides" the optional stays empty rather than holding an empty list.
  EXPECT_FALSE(read_ok<QuantizationIntent>(R"({"default": "x"})").overrides);
  // precision is required in an override while component is not. A null list element is a type
  // error, not a skipped entry. 2147483648 is one past the largest i32 and is rejected. An empty
  // array for the intent itself fails.
  expect_cases<QuantizationIntent>({
      {R"({"overrides": [{"layers": [1], "component": "c"}]})", "missing field `precision`"},
      {R"({"overrides": [[[1], null]]})",
       "invalid length 2, expected struct QuantizationOverride with 3 elements"},
      {R"({"overrides": [null]})", "invalid type: null, expected struct QuantizationOverride"},
      {R"({"overrides": [{"layers": [2147483648], "precision": "p"}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {"[]", "invalid length 0, expected struct QuantizationIntent with 2 elements"},
  });

  // Nested optional records: "key" is filled while "value" is null. The unknown "extra" inside the
  // key tolerance is ignored. The empty fork_precision_policy is kept as "".
  const auto kv = read_ok<KvCacheSpec>(
      R"({"native_dtype": "FP16",
          "quantization_tolerance": {"key": {"default": "int8", "per_layer": [{"layers": [0], "min_precision": "fp16"}],
                                             "quantization_axis": "channel", "extra": 1},
                                     "value": null},
          "sensitive_layers": [0, -1, 0],
          "operations": {"rewind_safe": true, "fork_precision_policy": "", "checkpoint_serializable": false}})");
  EXPECT_EQ(kv.native_dtype, "FP16");
  const auto& key = *kv.quantization_tolerance->key;
  EXPECT_EQ(key.default_precision, "int8");
  EXPECT_EQ((*key.per_layer)[0].min_precision, "fp16");
  EXPECT_FALSE(kv.quantization_tolerance->value);
  EXPECT_EQ(kv.operations->fork_precision_policy, "");
  // Key matching is case-sensitive: "NATIVE_DTYPE" is an unknown key and is skipped, and a null
  // native_dtype counts as absent. Together they leave the record equal to its defaults.
  EXPECT_EQ(read_ok<KvCacheSpec>(R"({"native_dtype": null, "NATIVE_DTYPE": "x"})"), KvCacheSpec{});
  // Errors from nested records come back with only the innermost message and no path: a missing
  // layers deep inside per_layer reads just "missing field `layers`". Duplicate detection applies
  // at every depth. Booleans reject the string "true".
  expect_cases<KvCacheSpec>({
      {R"(["fp16", null, null, null])", "<ok>"},
      {R"(["fp16"])", "invalid length 1, expected struct KvCacheSpec with 4 elements"},
      {R"({"sensitive_layers": 3})", "invalid type: integer `3`, expected a sequence"},
      {R"({"native_dtype": "fp16", "native_dtype": "bf16"})", "duplicate field `native_dtype`"},
      {R"({"quantization_tolerance": [null]})",
       "invalid length 1, expected struct KvQuantTolerance with 2 elements"},
      {R"({"quantization_tolerance": {"key": {"per_layer": [{}]}}})", "missing field `layers`"},
      {R"({"quantization_tolerance": {"key": {"per_layer": [{"layers": null, "min_precision": "x"}]}}})",
       "invalid type: null, expected a sequence"},
      {R"({"quantization_tolerance": {"key": {"per_layer": [{"layers": [], "min_precision": "a", "min_precision": "b"}]}}})",
       "duplicate field `min_precision`"},
      {R"({"operations": {"rewind_safe": "true"}})",
       "invalid type: string \"true\", expected a boolean"},
  });
}

TEST(Records, DecodingStrategy) {
  // heads is given as the string "4" and must stay a string. ngram is kept as raw JSON, so its
  // object form is preserved with keys in order. An empty verify object equals the default
  // VerifyConfig.
  const auto s = read_ok<StrategySpec>(
      R"({"kind": "speculative", "draft": {"producer": "p", "session": "s", "depth": 3, "heads": "4",
          "ngram": {"n": 3, "max": 5}}, "verify": {}, "acceptance": "greedy", "tokens_per_step": 0,
          "topology": "chain", "performance_hints": {"expected_acceptance_rate": 1, "optimal_k": 4}})");
  EXPECT_EQ(s.draft->heads, "4");
  ASSERT_TRUE(s.draft->ngram);
  EXPECT_EQ(s.draft->ngram->begin().key(), "n");
  EXPECT_EQ(s.verify, VerifyConfig{});
  EXPECT_EQ(s.tokens_per_step, 0U);
  EXPECT_EQ(s.performance_hints->expected_acceptance_rate, 1.0F);
  // A seven-element array holding kind and six nulls must equal the object that gives only kind,
  // so null and absence agree in both forms.
  const auto array_form = read_ok<StrategySpec>(R"(["k", null, null, null, null, null, null])");
  EXPECT_EQ(array_form, read_ok<StrategySpec>(R"({"kind": "k"})"));
  // kind is the only required top-level field, and draft, when present, requires producer. Usize
  // fields reject 1.5 and the whole-valued 2.0 alike. An empty performance_hints array is measured
  // against its two-element layout.
  expect_cases<StrategySpec>({
      {"{}", "missing field `kind`"},
      {R"({"kind": "k", "draft": {}})", "missing field `producer`"},
      {R"({"kind": "k", "draft": {"producer": "p", "heads": 4}})",
       "invalid type: integer `4`, expected a string"},
      {R"({"kind": "k", "tokens_per_step": 1.5})",
       "invalid type: floating point `1.5`, expected usize"},
      {R"({"kind": "k", "tokens_per_step": 2.0})",
       "invalid type: floating point `2.0`, expected usize"},
      {R"({"kind": "a", "kind": "a"})", "duplicate field `kind`"},
      {R"(["k"])", "invalid length 1, expected struct StrategySpec with 7 elements"},
      {R"({"kind": "k", "performance_hints": []})",
       "invalid length 0, expected struct PerformanceHints with 2 elements"},
  });
  // Because ngram holds raw JSON, a bare number is accepted as well as an object, and it is read
  // as an unsigned integer.
  EXPECT_TRUE(read_ok<StrategySpec>(R"({"kind": "k", "draft": {"producer": "p", "ngram": 3}})")
                  .draft->ngram->is_number_unsigned());
}

TEST(Records, MixtureOfExperts) {
  // Kept in its own string so it can be spliced into the expert spec below and so its fields can
  // be checked through moe.router. It leaves group_count unset.
  const std::string router = R"({"score_function": "softmax", "selection_method": "topk",
                                 "normalize_weights": true, "scaling_factor": 1})";
  const auto moe = read_ok<MixtureOfExpertsSpec>(
      R"({"representation": "fused", "routed_expert_count": 4, "shared_expert_count": 0,
          "experts_per_token": 8, "expert_intermediate_size": 1024,
          "shared_expert_intermediate_size": 2048, "activation": "silu", "router": )" +
      router + "}");
  EXPECT_EQ(moe.experts_per_token, 8U);
  EXPECT_EQ(moe.router.scaling_factor, 1.0F);
  EXPECT_FALSE(moe.router.group_count);
  // The router's positional form: scaling_factor is the fourth element, and the three trailing
  // nulls fill the optional fields.
  EXPECT_EQ(read_ok<MoERouterSpec>(R"(["s", "m", false, 2.5, null, null, null])").scaling_factor,
            2.5F);
  // With most fields absent, the expected message names representation. router is required even
  // when every other field is present. A null router, or a float in an integer field, is reported
  // ahead of the fields that are still missing.
  expect_cases<MixtureOfExpertsSpec>({
      {R"({"routed_expert_count": 1})", "missing field `representation`"},
      {R"({"representation": "r", "routed_expert_count": 1, "shared_expert_count": 1,
           "experts_per_token": 1, "expert_intermediate_size": 1,
           "shared_expert_intermediate_size": 1, "activation": "a"})",
       "missing field `router`"},
      {R"({"router": null})", "invalid type: null, expected struct MoERouterSpec"},
      {R"({"routed_expert_count": 2.5})", "invalid type: floating point `2.5`, expected usize"},
  });
  // A four-element router array fails against seven. normalize_weights rejects the integer 1
  // rather than treating it as true.
  expect_cases<MoERouterSpec>({
      {R"(["s", "m", true, 1])", "invalid length 4, expected struct MoERouterSpec with 7 elements"},
      {R"({"normalize_weights": 1})", "invalid type: integer `1`, expected a boolean"},
  });
}

TEST(Records, SchedulerAndPositionProgram) {
  // All twelve positional fields. mask_token_id takes -1 because it is a signed 64-bit field. 1e39
  // is past the largest float and still parses.
  const auto sched = read_ok<SchedulerSpec>(
      R"(["ddpm", 1000, 0.0001, 0.02, "linear", "epsilon", -1, 1e39, 32, "low_conf", true, true])");
  EXPECT_EQ(sched.mask_token_id, -1);
  // temperature is optional, and the out-of-range 1e39 becomes infinity, not an error.
  EXPECT_TRUE(std::isinf(*sched.temperature));
  EXPECT_EQ(sched.num_train_timesteps, 1000U);
  // 9223372036854775808 is one past the largest i64, so it gives a value error. A fractional
  // timestep count gives a type error.
  expect_cases<SchedulerSpec>({
      {"{}", "missing field `kind`"},
      {R"(["ddpm"])", "invalid length 1, expected struct SchedulerSpec with 12 elements"},
      {R"({"kind": "k", "mask_token_id": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind": "k", "num_train_timesteps": 1000.5})",
       "invalid type: floating point `1000.5`, expected usize"},
  });

  // rank 0, an empty axes list and a zero in sections are all accepted; no counts are
  // cross-checked.
  const auto pos = read_ok<PositionProgram>(
      R"({"input": "position_ids", "rank": 0, "axes": [], "sections": [0, 16]})");
  EXPECT_EQ(pos.rank, 0U);
  EXPECT_EQ(pos.axes, std::vector<std::string>{});
  EXPECT_EQ(pos.sections, (std::vector<std::uint64_t>{0, 16}));
  EXPECT_FALSE(pos.dtype);
  // Built field by field because only input and rank are required; every other member keeps its
  // default, matching the two-element array.
  PositionProgram short_form;
  short_form.input = "p";
  short_form.rank = 3;
  EXPECT_EQ(read_ok<PositionProgram>(R"(["p", 3])"), short_form);
  // input and rank are both required, and input is reported first when both are missing. Arrays of
  // length 0 and 1 fail, while length 2 (above) succeeds, so the length check is about the
  // required fields, not the full nine.
  expect_cases<PositionProgram>({
      {"{}", "missing field `input`"},
      {R"({"input": "p"})", "missing field `rank`"},
      {"[]", "invalid length 0, expected struct PositionProgram with 9 elements"},
      {R"(["p"])", "invalid length 1, expected struct PositionProgram with 9 elements"},
      {R"({"input": "p", "rank": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"input": "p", "rank": 2.0})", "invalid type: floating point `2.0`, expected usize"},
      {R"({"input": "p", "rank": 1, "axes": [1]})", "invalid type: integer `1`, expected a string"},
      {R"({"input": "p", "rank": 1, "axes": [], "axes": []})", "duplicate field `axes`"},
  });
}

TEST(Records, PipelineComponentsDataflowAndPhases) {
  // The "models" map repeats the key "b", and the component for "a" uses the five-element array
  // form. dataflow mixes an object edge with a four-element array edge. Stages and phases likewise
  // mix object and array forms. positions is null.
  const auto p = read_ok<PipelineSpec>(
      R"({"models": {"b": {"filename": "b1.onnx", "type": "decoder"},
                     "a": ["a.onnx", "encoder", "cuda", null, {"token_input": "ids"}],
                     "b": {"filename": "b2.onnx", "type": "decoder", "io": null}},
          "dataflow": [{"from": "a.out", "to": "b.in"}, ["x.a", "y.b", null, true]],
          "strategy": {"kind": "composite", "stages": [
              {"name": "encode", "run_on": "prompt_only", "strategy": {"kind": "single_pass", "model": "a"}},
              ["decode", {"kind": "autoregressive", "decoder": "b"}, "every_step"]]},
          "phases": {"b": {"run_on": "always"}, "a": ["on_demand", "image"]},
          "vision": {"image_token_id": -1, "placeholder_per_image": false},
          "positions": null})");
  // Three map entries give two components: a repeated key inside a map is not a duplicate-field
  // error.
  ASSERT_EQ(p.models.size(), 2U);
  // The first entry is "a" although "b" comes first in the text, so components are kept in key
  // order.
  EXPECT_EQ(p.models.begin()->first, "a");
  EXPECT_EQ(p.models.at("a").io->token_input, "ids");
  // The later "b" entry replaces the earlier one: its filename b2.onnx wins.
  EXPECT_EQ(p.models.at("b").filename, "b2.onnx");
  EXPECT_EQ(p.dataflow[1].device_transfer, true);
  ASSERT_EQ(p.strategy.stages.size(), 2U);
  // The strategy's kind strings turn into enum kinds: "single_pass" becomes SinglePass, and
  // "every_step" in the stage array becomes EveryStep.
  EXPECT_EQ(p.strategy.stages[0].strategy->kind.kind, PipelineStrategyKind::Kind::SinglePass);
  EXPECT_EQ(p.strategy.stages[0].strategy->model, "a");
  EXPECT_EQ(p.strategy.stages[1].run_on->kind, RunOn::Kind::EveryStep);
  EXPECT_EQ(p.phases.at("a").when_present, PresenceKey{"image"});
  EXPECT_EQ(p.vision->image_token_id, -1);
  EXPECT_FALSE(p.positions);

  // Only models and strategy are needed. dataflow and phases default to empty, and vision and
  // positions stay unset.
  const auto minimal = read_ok<PipelineSpec>(R"({"strategy": {"kind": "autoregressive"}, "models": {}})");
  EXPECT_TRUE(minimal.models.empty() && minimal.dataflow.empty() && minimal.phases.empty());
  EXPECT_FALSE(minimal.vision || minimal.positions);
  // A three-element positional form taken in the order models, dataflow, strategy. The unknown
  // kind "x" is kept in kind.other instead of being rejected.
  EXPECT_EQ(read_ok<PipelineSpec>(R"([{}, [], {"kind": "x"}])").strategy.kind.other, "x");

  // The expected message for the one-element array "[{}]" gives length 2. These strings are
  // matched exactly, so the number must stay as the reader reports it. A null dataflow is a type
  // error even though an absent one is fine, and a null component is rejected inside the map.
  expect_cases<PipelineSpec>({
      {"{}", "missing field `models`"},
      {"[]", "invalid length 0, expected struct PipelineSpec with 6 elements"},
      {"[{}]", "invalid length 2, expected struct PipelineSpec with 6 elements"},
      {R"({"models": {}, "strategy": {"kind": "x"}, "dataflow": null})",
       "invalid type: null, expected a sequence"},
      {R"({"models": {}, "strategy": null})", "invalid type: null, expected struct PipelineStrategy"},
      {R"({"models": {"a": null}, "strategy": {"kind": "x"}})",
       "invalid type: null, expected struct PipelineComponentSpec"},
      {R"({"models": {}, "dataflow": [], "dataflow": [], "strategy": {"kind": "x"}})",
       "duplicate field `dataflow`"},
  });
  // Three elements fall short of the five-element layout. A sixth element is not a length error;
  // it is reported as "trailing characters".
  expect_cases<PipelineComponentSpec>({
      {R"({"filename": "a.onnx"})", "missing field `type`"},
      {R"(["a.onnx", "decoder", null])",
       "invalid length 3, expected struct PipelineComponentSpec with 5 elements"},
      {R"(["a.onnx", "decoder", null, null, {}, 1])", "trailing characters"},
  });
  // device_transfer must be a real boolean, and dtype must be a string.
  expect_cases<DataflowEdge>({
      {R"({"from": "x.a", "to": "y.b", "device_transfer": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"from": "x.a", "to": "y.b", "dtype": 5})", "invalid type: integer `5`, expected a string"},
  });
  // run_on is required, and a duplicate is caught even with equal values.
  expect_cases<PhaseConfig>({
      {R"({"when_present": "image"})", "missing field `run_on`"},
      {R"({"run_on": "final_only", "run_on": "final_only"})", "duplicate field `run_on`"},
  });
}

TEST(Records, PipelineStrategyForms) {
  // Whole numbers are taken for float fields: guidance_scale 7 and the mixed timesteps list become
  // floats. pre_embedder uses a two-element array. prefill_embedder gives all four of its fields
  // by name.
  const auto s = read_ok<PipelineStrategy>(
      R"({"kind": "iterative", "guidance_scale": 7, "timesteps": [999, 500.5, 0],
          "scheduler": "ddim", "scheduler_config": {"kind": "ddim"},
          "pre_embedder": ["c", "codes"], "prefill_embedder": {"component": "c", "prompt_input": "p",
          "prefill_output": "o", "trailing_output": "t"}})");
  EXPECT_EQ(s.guidance_scale, 7.0F);
  EXPECT_EQ(s.timesteps, (std::vector<float>{999.0F, 500.5F, 0.0F}));
  EXPECT_EQ(s.scheduler_config->kind, "ddim");
  // The two-element pre_embedder array leaves its third field unset.
  EXPECT_FALSE(s.pre_embedder->text_embed_input);
  EXPECT_TRUE(s.stages.empty());

  // Builds "composite" plus 17 nulls, 18 elements in all, which must read the same as the object
  // form even though the layout has 24 fields.
  std::string eighteen = R"(["composite")";
  for (int i = 0; i < 17; ++i) eighteen += ", null";
  const auto positional = read_ok<PipelineStrategy>(eighteen + "]");
  EXPECT_EQ(positional, read_ok<PipelineStrategy>(R"({"kind": "composite"})"));
  // Twelve and seventeen elements, both below the 18 accepted above. Their expected lengths (16
  // and 17) differ from the counts, so the table records the reader's exact wording.
  std::string twelve = R"(["x")";
  for (int i = 0; i < 11; ++i) twelve += ", null";
  std::string seventeen = R"(["x")";
  for (int i = 0; i < 16; ++i) seventeen += ", null";
  // A null kind, a null stages, a map where scheduler expects a string, and a negative max_tokens
  // are each rejected. timesteps entries must be numbers. A stage array needs its third element,
  // even if null. A named stage requires its strategy, and prefill_embedder requires
  // trailing_output.
  expect_cases<PipelineStrategy>({
      {"{}", "missing field `kind`"},
      {R"({"kind": null})", "invalid type: null, expected a string"},
      {R"({"kind": "composite", "stages": null})", "invalid type: null, expected a sequence"},
      {R"({"kind": "composite", "decoder": null, "decoder": "d"})", "duplicate field `decoder`"},
      {R"({"kind": "x", "scheduler": {}})", "invalid type: map, expected a string"},
      {R"({"kind": "x", "max_tokens": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"kind": "x", "timesteps": ["1"]})", "invalid type: string \"1\", expected f32"},
      {R"(["autoregressive"])", "invalid length 1, expected struct PipelineStrategy with 24 elements"},
      {twelve + "]", "invalid length 16, expected struct PipelineStrategy with 24 elements"},
      {seventeen + "]", "invalid length 17, expected struct PipelineStrategy with 24 elements"},
      {R"({"kind": "c", "stages": [["s", {"kind": "x"}]]})",
       "invalid length 2, expected struct PipelineStrategyStage with 3 elements"},
      {R"({"kind": "c", "stages": [["s", {"kind": "x"}, null]]})", "<ok>"},
      {R"({"kind": "c", "stages": [{"name": "s"}]})", "missing field `strategy`"},
      {R"({"kind": "c", "pre_embedder": ["c"]})",
       "invalid length 1, expected struct PreEmbedderSpec with 3 elements"},
      {R"({"kind": "c", "prefill_embedder": {"component": "c", "prompt_input": "p", "prefill_output": "o"}})",
       "missing field `trailing_output`"},
  });
}

TEST(Records, VisionAndImagePreprocessing) {
  // Unknown keys are ignored, and both empty forms give the defaults.
  EXPECT_EQ(read_ok<PipelineVisionConfig>(R"({"unlisted": 1})"), PipelineVisionConfig{});
  EXPECT_EQ(read_ok<PipelineVisionConfig>("[]"), PipelineVisionConfig{});
  // Each kind of field error in the vision config: a negative usize, a fractional usize, a string
  // for a boolean, and a repeated key.
  expect_cases<PipelineVisionConfig>({
      {R"({"tokens_per_tile": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"tokens_per_patch": 2.5})", "invalid type: floating point `2.5`, expected usize"},
      {R"({"placeholder_per_image": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"image_token_id": 1, "image_token_id": 1})", "duplicate field `image_token_id`"},
  });

  // The JSON key "std" fills std_dev. The second transform is positional, with 224 as its fourth
  // element, which sets size. The second output is positional and starts with a null for source,
  // then name, content and dtype.
  const auto pre = read_ok<PreprocessingSpec>(
      R"({"image": {"transforms": [{"op": "resize", "size": {"width": 640, "height": 480}, "mean": [0.5, 0.5, 0.5],
                                    "std": [1, 1, 1], "scale": 1}, ["normalize", null, null, 224]],
                    "outputs": [{"name": "pixel_values", "content": "pixels", "dtype": "float32"},
                                [null, "n", "c", "d"]]}})");
  const auto& program = *pre.image;
  ASSERT_EQ(program.transforms.size(), 2U);
  EXPECT_EQ(program.transforms[0].std_dev, (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(program.transforms[0].scale, 1.0);
  // A bare number for size is read as the scalar variant of ImageSizeSpec, not as width and
  // height.
  EXPECT_EQ(program.transforms[1].size, (ImageSizeSpec{ImageSizeSpec::Scalar{224}}));
  EXPECT_EQ(program.outputs[1].name, "n");
  EXPECT_FALSE(program.outputs[0].source);
  // A null image section reads the same as an absent one.
  EXPECT_EQ(read_ok<PreprocessingSpec>(R"({"image": null})"), read_ok<PreprocessingSpec>("{}"));
  // transforms may be omitted, but outputs is required.
  EXPECT_TRUE(read_ok<ImagePreprocessingProgram>(R"({"outputs": []})").transforms.empty());
  // For the empty array the expected message gives length 1, and a null transforms is a type error
  // even though omitting it is fine.
  expect_cases<ImagePreprocessingProgram>({
      {R"({"transforms": []})", "missing field `outputs`"},
      {"[]", "invalid length 1, expected struct ImagePreprocessingProgram with 2 elements"},
      {R"({"transforms": null, "outputs": []})", "invalid type: null, expected a sequence"},
  });
  expect_cases<PreprocessingSpec>({{"1", "invalid type: integer `1`, expected struct PreprocessingSpec"}});
  // op is required and must be a string, yet the empty string passes. ImageTransform has 29
  // positional elements. max_pixels must be an integer and flatten a boolean.
  expect_cases<ImageTransform>({
      {"{}", "missing field `op`"},
      {R"({"op": null})", "invalid type: null, expected a string"},
      {R"({"op": ""})", "<ok>"},
      {"[]", "invalid length 0, expected struct ImageTransform with 29 elements"},
      {R"({"op": "x", "max_pixels": 1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"op": "x", "flatten": "yes"})", "invalid type: string \"yes\", expected a boolean"},
  });
  // name and content are required, and name is reported first when both are missing. The arrays of
  // length 0, 1 and 3 all fail, while the four-element array above succeeds.
  expect_cases<ImageOutputBinding>({
      {R"({"content": "pixels", "dtype": "float32"})", "missing field `name`"},
      {R"({"name": "pixel_values"})", "missing field `content`"},
      {"[]", "invalid length 1, expected struct ImageOutputBinding with 6 elements"},
      {R"(["src"])", "invalid length 1, expected struct ImageOutputBinding with 6 elements"},
      {R"(["src", "n", "c"])", "invalid length 3, expected struct ImageOutputBinding with 6 elements"},
  });
}

TEST(Records, ModelIoAndItsCompanions) {
  // Both empty forms give the default record, so every member of ModelIoSpec is optional.
  EXPECT_EQ(read_ok<ModelIoSpec>("{}"), ModelIoSpec{});
  EXPECT_EQ(read_ok<ModelIoSpec>("[]"), ModelIoSpec{});
  // The first positional element is sequence_source, and "token_ids" maps to the TokenIds enum
  // value.
  EXPECT_EQ(read_ok<ModelIoSpec>(R"(["token_ids"])").sequence_source, SequenceInputKind::TokenIds);
  // Four positional elements set inputs_embeds_input from the fourth slot; token_input, which is
  // not in those slots, stays unset.
  const auto io = read_ok<ModelIoSpec>(R"(["inputs_embeds", "shared", null, "inputs_embeds"])");
  EXPECT_FALSE(io.token_input);
  EXPECT_EQ(io.inputs_embeds_input, "inputs_embeds");
  // A full object. kv_outputs is left out on purpose. state_pairs mixes the object and
  // four-element array forms. The absent shape mixes an integer and a string dimension.
  const auto full = read_ok<ModelIoSpec>(
      R"({"token_input": "input_ids", "attention_mask_input": "attention_mask",
          "position_ids_input": "position_ids", "logits_output": "logits", "hidden_output": "h",
          "kv_inputs": ["past.0.key"], "encoder_hidden_states_input": "enc",
          "cross_kv_inputs": [], "cross_kv_outputs": [], "kv_update": "ring",
          "state_pairs": [{"input": "s_in", "output": "s_out"}, ["a", "b", "zeros", "replace"]],
          "optional_inputs": {"pixel_values": {"presence": "image", "absent": {"kind": "zeros", "shape": [1, "n"]}}}})");
  EXPECT_EQ(full.kv_inputs, std::vector<std::string>{"past.0.key"});
  EXPECT_FALSE(full.kv_outputs);
  EXPECT_EQ(full.kv_update, "ring");
  EXPECT_FALSE((*full.state_pairs)[0].init);
  EXPECT_EQ((*full.state_pairs)[1].update, "replace");
  // Both dimensions are kept, the integer 1 and the string "n", so shape entries may be numbers or
  // names.
  EXPECT_EQ(full.optional_inputs.at("pixel_values").absent.shape.size(), 2U);
  // An empty state_pairs list stays present and empty, not unset.
  EXPECT_EQ(read_ok<ModelIoSpec>(R"({"state_pairs": []})").state_pairs, std::vector<LoopStatePair>{});
  // kv_inputs accepts null. A null list entry is rejected. A duplicate counts even when the first
  // value was null. "Token_Input" passes because differently cased keys are skipped as unknown.
  expect_cases<ModelIoSpec>({
      {R"({"kv_inputs": null})", "<ok>"},
      {R"({"state_pairs": [null]})", "invalid type: null, expected struct LoopStatePair"},
      {R"({"token_input": null, "token_input": "input_ids"})", "duplicate field `token_input`"},
      {R"({"Token_Input": "x"})", "<ok>"},
      {R"({"token_input": 1})", "invalid type: integer `1`, expected a string"},
  });
  // input is required. Two elements are enough for a four-field pair, but one is not.
  expect_cases<LoopStatePair>({
      {R"({"output": "o"})", "missing field `input`"},
      {R"(["i", "o"])", "<ok>"},
      {R"(["i"])", "invalid length 1, expected struct LoopStatePair with 4 elements"},
  });
  // Both presence and absent are required, and absent cannot be null.
  expect_cases<OptionalInputSpec>({
      {R"({"absent": {"kind": "zeros", "shape": []}})", "missing field `presence`"},
      {R"({"presence": "image"})", "missing field `absent`"},
      {R"({"presence": "image", "absent": null})", "invalid type: null, expected struct AbsentInputSpec"},
      {R"(["image"])", "invalid length 1, expected struct OptionalInputSpec with 2 elements"},
  });
  // kind is an enum whose only variant is "zeros". A null kind gives the bare "expected value"
  // message, unlike the type errors of string fields. shape cannot be null.
  expect_cases<AbsentInputSpec>({
      {R"({"shape": [1]})", "missing field `kind`"},
      {R"({"kind": "ones", "shape": []})", "unknown variant `ones`, expected `zeros`"},
      {R"({"kind": null, "shape": []})", "expected value"},
      {R"({"kind": "zeros", "shape": null})", "invalid type: null, expected a sequence"},
  });
}

TEST(Records, ModelCapabilities) {
  // Nested optional sections. sliding_window 0 is kept as zero. key_sequence_lengths carries an
  // enum string. prefix_cache is null, and chunked_prefill is a one-element array of null.
  const auto m = read_ok<ModelCapabilities>(
      R"({"attention": {"type": "gqa", "num_kv_heads": 8, "num_attention_heads": 32, "head_dim": 128,
                        "sliding_window": 0, "sink_tokens": 4, "key_sequence_lengths": {"scalar_broadcast": "unit_batch"},
                        "fallback_behavior": "none"},
          "max_sequence_length": 4096, "vocab_size": 32000,
          "speculative": {"has_draft_heads": true},
          "runtime_configurable": {"kv_cache": {"dtype": []}, "prefix_cache": null, "continuous_batching": true,
                                   "chunked_prefill": [null]},
          "io": {"logits_output": "logits"}})");
  EXPECT_EQ(m.attention->sliding_window, 0U);
  EXPECT_EQ(m.attention->key_sequence_lengths->scalar_broadcast,
            SequenceLengthScalarBroadcast::UnitBatch);
  EXPECT_EQ(m.runtime_configurable->kv_cache->dtype, std::vector<std::string>{});
  EXPECT_FALSE(m.runtime_configurable->prefix_cache);
  // [null] fills the single-field ChunkedPrefillConfig with its default, so it equals a
  // default-constructed config.
  EXPECT_EQ(m.runtime_configurable->chunked_prefill, ChunkedPrefillConfig{});
  EXPECT_EQ(m.io->logits_output, "logits");
  // Five elements with only the second set must equal a default record with max_sequence_length
  // 4096, so null elements change nothing.
  const auto positional = read_ok<ModelCapabilities>("[null, 4096, null, null, null]");
  ModelCapabilities expected;
  expected.max_sequence_length = 4096;
  EXPECT_EQ(positional, expected);
  // Missing, null and negative values are checked at each level. Two elements give a message with
  // length 3, six attention elements give length 7, and eight succeed. An empty array fails where
  // a one-field record is expected. An empty key_sequence_lengths array is accepted.
  expect_cases<ModelCapabilities>({
      {R"({"attention": {"num_kv_heads": 8}})", "missing field `type`"},
      {R"({"attention": {"type": null}})", "invalid type: null, expected a string"},
      {R"({"max_sequence_length": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"vocab_size": 1, "vocab_size": 2})", "duplicate field `vocab_size`"},
      {R"({"runtime_configurable": {"kv_cache": {}}})", "missing field `dtype`"},
      {R"({"runtime_configurable": {"kv_cache": {"dtype": null}}})",
       "invalid type: null, expected a sequence"},
      {R"({"runtime_configurable": {"prefix_cache": 1}})",
       "invalid type: integer `1`, expected a boolean"},
      {"[null, 4096]", "invalid length 3, expected struct ModelCapabilities with 7 elements"},
      {"[]", "invalid length 0, expected struct ModelCapabilities with 7 elements"},
      {R"({"attention": ["gqa", 8, 32, 128, null, null]})",
       "invalid length 7, expected struct AttentionConfig with 8 elements"},
      {R"({"attention": ["gqa", 8, 32, 128, null, null, null, null]})", "<ok>"},
      {R"({"speculative": [true]})",
       "invalid length 1, expected struct SpeculativeModelInfo with 2 elements"},
      {R"({"runtime_configurable": [null, null, null, []]})",
       "invalid length 0, expected struct ChunkedPrefillConfig with 1 element"},
      {R"({"runtime_configurable": [[]]})",
       "invalid length 0, expected struct RuntimeKvConfig with 1 element"},
      {R"({"attention": {"type": "t", "key_sequence_lengths": []}})", "<ok>"},
  });
}

TEST(Records, SpeculativeSectionAndSpecialTokens) {
  // "method" fills proposal_type, num_speculative_tokens falls back to 4 when not given, and
  // shared_kv defaults to an empty list.
  const auto s = read_ok<SpeculatorConfig>(R"({"method": "mtp"})");
  EXPECT_EQ(s.proposal_type.kind, ProposalType::Kind::Mtp);
  EXPECT_EQ(s.num_speculative_tokens, 4U);
  EXPECT_TRUE(s.shared_kv.empty());
  EXPECT_EQ(read_ok<SpeculatorConfig>(R"(["mtp", 2])").num_speculative_tokens, 2U);
  // "tokens_per_step" fills num_speculative_tokens (3 below). shared_kv mixes the object form with
  // a six-element array. lm_head uses the two-element positional form of the target initializer.
  // The unknown "extra" is skipped.
  const auto full = read_ok<SpeculatorConfig>(
      R"({"proposal_type": "shared_kv", "tokens_per_step": 3,
          "verifier": {"name_or_path": "target", "architectures": ["Llama"]}, "model": "p.onnx",
          "shared_kv": [{"name": "g0"}, ["g1", [0, 1], "k", "v", "tk", "tv"]],
          "embedding": {"source": "target_initializer", "name": "embeddings"},
          "lm_head": ["target_initializer", "lm_head.weight"], "extra": {"anything": [1, 2]}})");
  EXPECT_EQ(full.num_speculative_tokens, 3U);
  EXPECT_EQ(full.verifier->architectures, std::vector<std::string>{"Llama"});
  // The shared_kv entry given only a name leaves target_layers empty.
  EXPECT_TRUE(full.shared_kv[0].target_layers.empty());
  EXPECT_EQ(full.shared_kv[1].target_value_input, "tv");
  EXPECT_EQ(full.lm_head->name, "lm_head.weight");
  EXPECT_EQ(read_ok<SpeculatorVerifier>("{}"), SpeculatorVerifier{});
  // Each alias pair counts as one field, so giving both names reports a duplicate.
  // num_speculative_tokens has a default yet rejects an explicit null, while embedding accepts
  // null. embedding's source is an enum with the single variant "target_initializer".
  // target_layers rejects negatives. The unknown kv_mode and target_hidden_layout keys are
  // accepted.
  expect_cases<SpeculatorConfig>({
      {R"({"proposal_type": "mtp", "method": "eagle"})", "duplicate field `proposal_type`"},
      {R"({"num_speculative_tokens": 1, "tokens_per_step": 2, "method": "mtp"})",
       "duplicate field `num_speculative_tokens`"},
      {"{}", "missing field `proposal_type`"},
      {R"({"proposal_type": "shared_kv", "shared_kv": null})", "invalid type: null, expected a sequence"},
      {R"({"proposal_type": "mtp", "embedding": null})", "<ok>"},
      {R"({"proposal_type": "mtp", "num_speculative_tokens": null})",
       "invalid type: null, expected usize"},
      {"[]", "invalid length 0, expected struct SpeculatorConfig with 20 elements"},
      {R"({"method": "mtp", "embedding": {"name": "x"}})", "missing field `source`"},
      {R"({"method": "mtp", "embedding": {"source": "target", "name": "x"}})",
       "unknown variant `target`, expected `target_initializer`"},
      {R"({"method": "mtp", "embedding": ["target_initializer"]})",
       "invalid length 1, expected struct MtpTargetInitializer with 2 elements"},
      {R"({"method": "x", "shared_kv": [{"target_layers": [0, 1]}]})", "missing field `name`"},
      {R"({"method": "x", "shared_kv": [{"name": "g", "target_layers": [-1]}]})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"method": "x", "verifier": []})",
       "invalid length 0, expected struct SpeculatorVerifier with 2 elements"},
      {R"({"method": "x", "kv_mode": "accepted_prefix", "target_hidden_layout": "BSH"})", "<ok>"},
  });

  // Positional order pad, then an element read by name elsewhere, then eos as a list. sep_token_id
  // stays unset.
  const auto t = read_ok<SpecialTokens>("[0, 1, [2]]");
  EXPECT_EQ(t.pad_token_id, 0);
  EXPECT_EQ(t.eos_token_id, std::vector<std::int64_t>{2});
  EXPECT_FALSE(t.sep_token_id);
  // mask_token_id is not a known key, so it is skipped and the record stays at its defaults.
  EXPECT_EQ(read_ok<SpecialTokens>(R"({"mask_token_id": 4})"), SpecialTokens{});
  EXPECT_EQ(read_ok<SpecialTokens>(R"({"eos_token_id": []})").eos_token_id, std::vector<std::int64_t>{});
  // eos_token_id must be a list even for one id. Ids span the full i64 range from -1 to
  // 9223372036854775807, and one past it, or a fraction, fails.
  expect_cases<SpecialTokens>({
      {R"({"eos_token_id": 2})", "invalid type: integer `2`, expected a sequence"},
      {R"({"pad_token_id": -1, "bos_token_id": 9223372036854775807})", "<ok>"},
      {R"({"bos_token_id": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"bos_token_id": 1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"bos_token_id": 1, "bos_token_id": 1})", "duplicate field `bos_token_id`"},
  });
}

TEST(Records, RootRecordAndConfigJsonWrapper) {
  // A root record with every section present. required_capabilities repeats an entry. The
  // speculative section is given under the key "speculator_config". Empty objects stand for
  // sections that hold only defaults.
  const auto md = InferenceMetadata::from_json_str(
      R"({"schema_version": "2", "required_capabilities": ["kv_cache", "kv_cache"],
          "model": {"max_sequence_length": 128}, "kv_cache": {"native_dtype": "fp16"},
          "quantization": {"default": "int4"}, "strategy": {"kind": "k"},
          "speculator_config": {"method": "mtp"}, "structured_output": {},
          "hardware_requirements": {}, "generation": {}, "tokens": {}, "preprocessing": {},
          "pipeline": {"models": {}, "strategy": {"kind": "autoregressive"}}})");
  ASSERT_TRUE(md) << md.error().to_string();
  EXPECT_EQ(md->schema_version, "2");
  // Repeated capabilities are kept, not merged, so the count is 2.
  EXPECT_EQ(md->required_capabilities.size(), 2U);
  EXPECT_EQ(md->speculative->proposal_type.kind, ProposalType::Kind::Mtp);
  EXPECT_EQ(md->generation, GenerationDefaults{});
  // Sections given as {} exist as values, even though their contents are all defaults.
  EXPECT_TRUE(md->pipeline && md->tokens && md->preprocessing && md->structured_output);

  // Each listed key set to null, schema_version included, must give a record equal to a default
  // InferenceMetadata. A null section is therefore the same as an absent one.
  for (std::string_view section : {"model", "kv_cache", "quantization", "pipeline", "strategy",
                                   "speculative", "structured_output", "hardware_requirements",
                                   "generation", "tokens", "preprocessing", "schema_version"}) {
    auto r = InferenceMetadata::from_json_str("{\"" + std::string(section) + "\": null}");
    ASSERT_TRUE(r) << section;
    EXPECT_EQ(*r, InferenceMetadata{}) << section;
  }

  // The wrapper picks speculator_config out of a larger config and ignores the other keys; the
  // nested record still applies its default of 4 speculative tokens.
  auto hf = HuggingFaceModelConfig::from_json_str(
      R"({"architectures": ["X"], "hidden_size": 4096, "speculator_config": {"method": "mtp"}})");
  ASSERT_TRUE(hf);
  EXPECT_EQ(hf->speculator_config->num_speculative_tokens, 4U);
  // Unrelated keys, an explicit null, a key named "speculative" and an empty array all parse, and
  // none of them yields a speculator config.
  for (std::string_view text : {R"({"a": 1, "b": {"c": [1]}})", R"({"speculator_config": null})",
                                R"({"speculative": {"method": "mtp"}})", "[]"}) {
    auto r = HuggingFaceModelConfig::from_json_str(text);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->speculator_config) << text;
  }
  // In array form, the wrapper's first element is the speculator config.
  EXPECT_TRUE(HuggingFaceModelConfig::from_json_str(R"([{"method": "mtp"}])")->speculator_config);
  // A second element is reported as trailing characters, and a bare number is a type error against
  // the wrapper.
  EXPECT_EQ(HuggingFaceModelConfig::from_json_str(R"([null, 1])").error().message,
            "trailing characters");
  EXPECT_EQ(HuggingFaceModelConfig::from_json_str("3").error().message,
            "invalid type: integer `3`, expected struct HuggingFaceModelConfig");
  EXPECT_EQ(HuggingFaceModelConfig::from_json_str(
                R"({"speculator_config": null, "speculator_config": null})")
                .error()
                .message,
            "duplicate field `speculator_config`");
}

}  // namespace
}  // namespace corvane::metadata
