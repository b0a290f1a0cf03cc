/*
 * Builds the JSON metadata tree for an onnxruntime-genai package from a read GenAiConfig, then
 * hands it to InferenceMetadata's JSON reader. package_shape picks one of four layouts from the
 * optional sections present. synthesize_metadata_tree fills the model section, with the decoder's
 * io checked against the real graph ports only for a plain decoder. It adds a pipeline section for
 * the other three shapes, plus generation, tokens and kv_cache sections when their data is
 * present. load_inference_metadata starts from a model directory: a directory without a regular
 * genai_config.json gives an empty result, and an exception becomes a Read error.
 */
#include <cmath>

#include <fmt/format.h>

#include "common/error.h"
#include "common/file.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "genai_config/genai_config.h"

namespace corvane::genai_config {
namespace {

// The file's name is kept whenever it is set, even an empty string; only an unset name falls back.
std::string name_or(const std::optional<std::string>& given, std::string_view fallback) {
  return given ? *given : std::string(fallback);
}

// A 32-bit search value widened exactly; JSON has no infinities or NaN.
JsonValue float_value(float v) {
  if (!std::isfinite(v)) return JsonValue(nullptr);
  return JsonValue(static_cast<double>(v));
}

// Dataflow endpoints join the component key and the tensor name with a dot, e.g. "encoder" and
// "encoder_hidden_states" give "encoder.encoder_hidden_states".
std::string qualified(std::string_view component, std::string_view tensor) {
  return fmt::format("{}.{}", component, tensor);
}

// Only these four exact spellings map to lm_head or embedding; any other stage name, "LM_HEAD"
// included, is typed decoder.
std::string_view stage_type(std::string_view name) {
  if (name == "lm_head" || name == "language_model_head") return "lm_head";
  if (name == "embedding" || name == "embeddings") return "embedding";
  return "decoder";
}

// Called only for the three shapes other than DecoderOnly. Each case builds models, dataflow,
// strategy and phases itself. Decoder io here comes from the templates alone, with no graph ports.
std::expected<JsonValue, GenAiConfigError> pipeline_section(const GenAiConfig& config,
                                                            PackageShape shape) {
  const auto& model = config.model;
  const auto& decoder = model.decoder;
  JsonValue pipeline = JsonValue::object();
  JsonValue models = JsonValue::object();
  JsonValue dataflow = JsonValue::array();
  JsonValue phases = JsonValue::object();
  const std::string decoder_file = name_or(decoder.filename, "decoder.onnx");

  switch (shape) {
    case PackageShape::EncoderDecoder: {
      // package_shape returns EncoderDecoder only when encoder is set, so this dereference has a
      // value.
      const auto& encoder = *model.encoder;
      // true selects the encoder-decoder form; nullptr means no pairing with graph ports is tried.
      auto io = decoder_io(config, true, nullptr);
      if (!io) return std::unexpected(std::move(io.error()));
      models["encoder"] =
          component_entry(name_or(encoder.filename, "encoder.onnx"), "encoder", std::nullopt);
      models["decoder"] = component_entry(decoder_file, "decoder", std::move(io->io));
      // A single edge carries the encoder's hidden states into the decoder; each end uses its own
      // name or the default.
      dataflow.push_back(dataflow_edge(
          qualified("encoder", name_or(encoder.outputs.encoder_hidden_states,
                                       kDefaultEncoderHiddenStates)),
          qualified("decoder",
                    name_or(decoder.inputs.encoder_hidden_states, kDefaultEncoderHiddenStates))));
      phases["encoder"] = phase_entry("prompt_only");
      phases["decoder"] = phase_entry("every_step");
      pipeline["models"] = std::move(models);
      pipeline["dataflow"] = std::move(dataflow);
      // Encoder once on the prompt, then the decoder every step, the same split as the phases
      // above.
      pipeline["strategy"] = composite_strategy(std::string("encoder"));
      pipeline["phases"] = std::move(phases);
      return pipeline;
    }
    case PackageShape::Multimodal: {
      // Any of embedding, vision or speech brings this shape. Each part present adds its model and
      // phase. An edge into the embedding is added only when an embedding exists to receive it.
      const auto& embedding = model.embedding;
      std::optional<std::string> first_stage;
      if (model.vision) {
        models["vision_encoder"] = component_entry(name_or(model.vision->filename, "vision.onnx"),
                                                   "encoder", std::nullopt);
        phases["vision_encoder"] = phase_entry("prompt_only");
        if (embedding) {
          dataflow.push_back(dataflow_edge(
              qualified("vision_encoder",
                        name_or(model.vision->outputs.image_features, kDefaultImageFeatures)),
              qualified("embedding",
                        name_or(embedding->inputs.image_features, kDefaultImageFeatures))));
        }
        // When both encoders are present, vision is the strategy's encode stage. Speech is still
        // listed and phased as prompt_only, but the strategy does not name it.
        first_stage = "vision_encoder";
      }
      if (model.speech) {
        models["audio_encoder"] = component_entry(name_or(model.speech->filename, "speech.onnx"),
                                                  "encoder", std::nullopt);
        phases["audio_encoder"] = phase_entry("prompt_only");
        if (embedding) {
          dataflow.push_back(dataflow_edge(
              qualified("audio_encoder",
                        name_or(model.speech->outputs.audio_features, kDefaultAudioFeatures)),
              qualified("embedding",
                        name_or(embedding->inputs.audio_features, kDefaultAudioFeatures))));
        }
        if (!first_stage) first_stage = "audio_encoder";
      }
      if (embedding) {
        std::optional<JsonValue> io;
        // An embedding without an input_ids name gets no io object.
        if (embedding->inputs.input_ids) {
          io = JsonValue::object();
          (*io)["token_input"] = *embedding->inputs.input_ids;
        }
        models["embedding"] = component_entry(name_or(embedding->filename, "embedding.onnx"),
                                              "embedding", std::move(io));
        phases["embedding"] = phase_entry("every_step");
        dataflow.push_back(dataflow_edge(
            qualified("embedding",
                      name_or(embedding->outputs.inputs_embeds, kDefaultInputsEmbeds)),
            qualified("decoder", name_or(decoder.inputs.inputs_embeds, kDefaultInputsEmbeds))));
      }
      // With only an embedding section, first_stage stays empty and the composite strategy holds
      // just the decode stage.
      auto io = decoder_io(config, false, nullptr);
      if (!io) return std::unexpected(std::move(io.error()));
      models["decoder"] = component_entry(decoder_file, "decoder", std::move(io->io));
      phases["decoder"] = phase_entry("every_step");
      pipeline["models"] = std::move(models);
      pipeline["dataflow"] = std::move(dataflow);
      pipeline["strategy"] = composite_strategy(first_stage);
      pipeline["phases"] = std::move(phases);
      if (model.image_token_id) {
        JsonValue vision = JsonValue::object();
        vision["image_placeholder_token_id"] = *model.image_token_id;
        pipeline["vision"] = std::move(vision);
      }
      return pipeline;
    }
    case PackageShape::StagedDecoder: {
      // Stays "decoder" only if every map in the list is empty; in that case no model is added,
      // yet the strategy still names "decoder".
      std::string last = "decoder";
      for (const auto& stages : decoder.pipeline) {
        for (const auto& [name, stage] : stages) {
          // A name met again keeps its last entry.
          if (models.contains(name)) models.erase(name);
          // A stage without a filename is named after its key, e.g. "lm_head" gives
          // "lm_head.onnx", typed lm_head by stage_type.
          models[name] =
              component_entry(stage.filename ? *stage.filename : name + ".onnx", stage_type(name),
                              std::nullopt);
          // The last stage walked becomes the strategy's decoder; for the list [{"embeddings"},
          // {"lm_head"}], that is "lm_head".
          last = name;
        }
      }
      JsonValue strategy = JsonValue::object();
      strategy["kind"] = "autoregressive";
      strategy["decoder"] = last;
      pipeline["models"] = std::move(models);
      // This shape writes an empty dataflow array and no phases object.
      pipeline["dataflow"] = std::move(dataflow);
      pipeline["strategy"] = std::move(strategy);
      return pipeline;
    }
    // The plain decoder needs no pipeline; its io goes under model.io in synthesize_metadata_tree
    // instead.
    case PackageShape::DecoderOnly: break;
  }
  return pipeline;
}

}  // namespace

// The checks run in this order, so an encoder wins over any multimodal section, and a pipeline
// list counts only when no other optional section is set.
PackageShape package_shape(const GenAiConfig& config) {
  const auto& model = config.model;
  if (model.encoder) return PackageShape::EncoderDecoder;
  if (model.embedding || model.vision || model.speech) return PackageShape::Multimodal;
  if (!model.decoder.pipeline.empty()) return PackageShape::StagedDecoder;
  return PackageShape::DecoderOnly;
}

JsonValue attention_section(const GenAiConfig& config) {
  const auto& decoder = config.model.decoder;
  // Both counts must be set with 1 <= KV heads <= attention heads: 32 and 32 is grouped, 32 and 8
  // is grouped, 32 and 0 or 32 and 40 is multi-head.
  const bool grouped = decoder.num_attention_heads && decoder.num_key_value_heads &&
                       *decoder.num_key_value_heads >= 1 &&
                       *decoder.num_key_value_heads <= *decoder.num_attention_heads;
  JsonValue attention = JsonValue::object();
  attention["type"] = grouped ? "group_query_attention" : "multi_head_attention";
  if (decoder.num_key_value_heads) attention["num_kv_heads"] = *decoder.num_key_value_heads;
  if (decoder.num_attention_heads) attention["num_attention_heads"] = *decoder.num_attention_heads;
  if (decoder.head_size) attention["head_dim"] = *decoder.head_size;
  // The key_sequence_lengths list is written only for grouped attention.
  if (grouped) attention["key_sequence_lengths"] = JsonValue{{"scalar_broadcast", "unit_batch"}};
  return attention;
}

std::optional<JsonValue> generation_section(const GenAiConfig& config) {
  const auto& s = config.search;
  JsonValue out = JsonValue::object();
  if (s.do_sample) out["do_sample"] = *s.do_sample;
  if (s.temperature) out["temperature"] = float_value(*s.temperature);
  if (s.top_k) out["top_k"] = *s.top_k;
  if (s.top_p) out["top_p"] = float_value(*s.top_p);
  if (s.repetition_penalty) out["repetition_penalty"] = float_value(*s.repetition_penalty);
  if (s.num_beams) out["num_beams"] = *s.num_beams;
  if (s.num_return_sequences) out["num_return_sequences"] = *s.num_return_sequences;
  if (s.min_length) out["min_length"] = *s.min_length;
  if (s.max_length) out["max_length"] = *s.max_length;
  if (s.length_penalty) out["length_penalty"] = float_value(*s.length_penalty);
  if (s.no_repeat_ngram_size) out["no_repeat_ngram_size"] = *s.no_repeat_ngram_size;
  if (s.diversity_penalty) out["diversity_penalty"] = float_value(*s.diversity_penalty);
  if (s.early_stopping) out["early_stopping"] = *s.early_stopping;
  // An object with no key yields nothing, so the caller leaves out the generation key entirely.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<JsonValue> tokens_section(const GenAiConfig& config) {
  const auto& m = config.model;
  JsonValue out = JsonValue::object();
  if (m.pad_token_id) out["pad_token_id"] = *m.pad_token_id;
  if (m.bos_token_id) out["bos_token_id"] = *m.bos_token_id;
  if (m.eos_token_id) {
    JsonValue ids = JsonValue::array();
    // A single id is wrapped in a one-element array, so eos_token_id always has the same JSON
    // form. An empty list in the file gives an empty array, and that still makes the section
    // non-empty.
    if (const auto* one = std::get_if<std::int64_t>(&m.eos_token_id->value)) {
      ids.push_back(*one);
    } else {
      for (const auto id : std::get<std::vector<std::int64_t>>(m.eos_token_id->value)) {
        ids.push_back(id);
      }
    }
    out["eos_token_id"] = std::move(ids);
  }
  if (m.sep_token_id) out["sep_token_id"] = *m.sep_token_id;
  if (m.decoder_start_token_id) out["decoder_start_token_id"] = *m.decoder_start_token_id;
  if (m.image_token_id) out["image_token_id"] = *m.image_token_id;
  if (m.video_token_id) out["video_token_id"] = *m.video_token_id;
  if (m.vision_start_token_id) out["vision_start_token_id"] = *m.vision_start_token_id;
  if (out.empty()) return std::nullopt;
  return out;
}

// With a first stage, encode runs single_pass on that model for the prompt only, then decode runs
// autoregressive every step; without one, there is only decode. The decode stage always names
// "decoder", so the decoder must be registered under that key.
JsonValue composite_strategy(const std::optional<std::string>& first_stage_model) {
  JsonValue stages = JsonValue::array();
  if (first_stage_model) {
    JsonValue encode = JsonValue::object();
    encode["name"] = "encode";
    encode["run_on"] = "prompt_only";
    encode["strategy"] = JsonValue{{"kind", "single_pass"}, {"model", *first_stage_model}};
    stages.push_back(std::move(encode));
  }
  JsonValue decode = JsonValue::object();
  decode["name"] = "decode";
  decode["run_on"] = "every_step";
  decode["strategy"] = JsonValue{{"kind", "autoregressive"}, {"decoder", "decoder"}};
  stages.push_back(std::move(decode));
  JsonValue strategy = JsonValue::object();
  strategy["kind"] = "composite";
  strategy["stages"] = std::move(stages);
  return strategy;
}

JsonValue component_entry(std::string_view filename, std::string_view type,
                          std::optional<JsonValue> io) {
  JsonValue entry = JsonValue::object();
  entry["filename"] = filename;
  entry["type"] = type;
  // Without io, the key is absent rather than null.
  if (io) entry["io"] = std::move(*io);
  return entry;
}

JsonValue dataflow_edge(std::string_view from, std::string_view to) {
  JsonValue edge = JsonValue::object();
  edge["from"] = from;
  edge["to"] = to;
  return edge;
}

JsonValue phase_entry(std::string_view run_on) {
  JsonValue phase = JsonValue::object();
  phase["run_on"] = run_on;
  return phase;
}

// Exact match after ASCII lowercasing: "FP16" and "Float32" pass, while "float64", "int8" or "
// fp16" with a leading space do not.
bool is_kv_float_dtype(std::string_view dtype) {
  const std::string lowered = common::ascii_lowercase(dtype);
  for (std::string_view name :
       {"fp16", "half", "bf16", "fp32", "float", "float16", "float32", "bfloat16"}) {
    if (lowered == name) return true;
  }
  return false;
}

std::expected<JsonValue, GenAiConfigError> synthesize_metadata_tree(
    const GenAiConfig& config, const std::optional<std::string>& kv_dtype,
    const GraphPorts& ports) {
  const auto shape = package_shape(config);
  JsonValue root = JsonValue::object();
  root["schema_version"] = "v1";

  JsonValue model = JsonValue::object();
  JsonValue attention = attention_section(config);
  // attention_section sets type to one of two strings, so this reads its choice back instead of
  // repeating the head rule.
  const bool grouped = attention["type"].get_ref<const JsonValue::string_t&>() == "group_query_attention";
  model["attention"] = std::move(attention);
  const auto max_sequence_length =
      config.model.context_length ? config.model.context_length : config.search.max_length;
  if (max_sequence_length) model["max_sequence_length"] = *max_sequence_length;
  if (config.model.vocab_size) model["vocab_size"] = *config.model.vocab_size;
  // Only a plain decoder is paired with the real graph ports. A failed pairing is only logged, and
  // the names from the templates are used. An error returned by decoder_io itself aborts
  // synthesis.
  if (shape == PackageShape::DecoderOnly) {
    auto io = decoder_io(config, false, &ports);
    if (!io) return std::unexpected(std::move(io.error()));
    if (io->pairing_failure) {
      common::logger("corvane_genai_config::synthesis")
          ->warn("KV ports of the decoder graph do not pair with genai_config.json's templates; "
                 "naming the KV tensors from the templates: {}",
                 io->pairing_failure->detail());
    }
    model["io"] = std::move(io->io);
  }
  root["model"] = std::move(model);

  if (shape != PackageShape::DecoderOnly) {
    auto pipeline = pipeline_section(config, shape);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    root["pipeline"] = std::move(*pipeline);
  }
  if (auto generation = generation_section(config)) root["generation"] = std::move(*generation);
  if (auto tokens = tokens_section(config)) root["tokens"] = std::move(*tokens);
  // Every condition must hold: share buffer true, a known max sequence length, grouped attention,
  // and a float dtype from the caller. With all set, "FP16" is written as given; "int8" leaves the
  // section out.
  if (config.search.past_present_share_buffer.value_or(false) && max_sequence_length && grouped &&
      kv_dtype && is_kv_float_dtype(*kv_dtype)) {
    root["kv_cache"] = JsonValue{{"native_dtype", *kv_dtype}};
  }
  return root;
}

std::expected<metadata::InferenceMetadata, GenAiConfigError> synthesize_inference_metadata(
    const GenAiConfig& config, const std::optional<std::string>& kv_dtype,
    const GraphPorts& ports) {
  auto tree = synthesize_metadata_tree(config, kv_dtype, ports);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // The schema reader may still refuse the tree; its message becomes a Parse error.
  auto metadata = metadata::InferenceMetadata::from_json_value(std::move(*tree));
  if (!metadata) return std::unexpected(GenAiConfigError::parse(metadata.error().message));
  return std::move(*metadata);
}

std::expected<std::optional<metadata::InferenceMetadata>, GenAiConfigError>
load_inference_metadata(const std::filesystem::path& model_dir,
                        const std::optional<std::string>& kv_dtype, const GraphPorts& ports) {
  using Result = std::expected<std::optional<metadata::InferenceMetadata>, GenAiConfigError>;
  // Only this exact file name inside the directory is looked for.
  const auto path = model_dir / "genai_config.json";
  // The two trailing handlers turn a caught exception's text, or the out-of-memory case, into a
  // Read error, so this function reports every failure through its return value.
  return common::catch_exceptions(
      [&]() -> Result {
        // A path that is missing or not a regular file, such as a directory, gives no metadata
        // rather than an error.
        if (!common::check_regular_file(path)) return std::nullopt;
        auto config = GenAiConfig::from_file(path);
        if (!config) return std::unexpected(std::move(config.error()));
        auto metadata = synthesize_inference_metadata(*config, kv_dtype, ports);
        if (!metadata) return std::unexpected(std::move(metadata.error()));
        return std::optional<metadata::InferenceMetadata>(std::move(*metadata));
      },
      [](std::string_view what) -> Result { return std::unexpected(GenAiConfigError::read(std::string(what))); },
      []() noexcept -> Result { return std::unexpected(GenAiConfigError::read(std::string(common::kOutOfMemory))); });
}

}  // namespace corvane::genai_config
