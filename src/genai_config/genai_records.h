/*
 * Declares the records that the metadata module's record driver fills from the text of
 * genai_config.json, and the RecordSchema specializations that give that driver each record's name
 * and field list. GenAiConfig nests a GenAiModel and a GenAiSearch. GenAiModel holds one decoder
 * and optional encoder, embedding, vision and speech sections, each split into inputs and outputs
 * records. Leaves are std::optional or vectors, so a key absent from the file stays empty and
 * synthesis.cpp applies default names and filenames. EosTokenId has its own from_buffered_json,
 * which accepts either one integer or a list of integers. Defaulted equality lets whole trees be
 * compared member by member.
 */
#pragma once

// The record tree of an onnxruntime-genai package's "genai_config.json", read by the metadata
// module's record driver with the JSON-text reading rules. Records check kinds only; names,
// defaults and relations between values belong to the conversion.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "metadata/json_text_error.h"
#include "metadata/json_value.h"
#include "metadata/record.h"

namespace corvane::genai_config {

using metadata::NameMap;

// `eos_token_id`: one id or a list of ids (file order, repeats kept, possibly empty).
struct EosTokenId {
  // A bare integer in the file gives the int64_t alternative and any array the vector, even with
  // one element; tokens_section writes both as a JSON array, so downstream readers see one form.
  std::variant<std::int64_t, std::vector<std::int64_t>> value;

  // Accepts an integer that fits int64_t, or an array whose every element does. Anything else,
  // such as [2, 1.5] or a number above INT64_MAX, gets the untagged-enum error text.
  static std::expected<EosTokenId, std::string> from_buffered_json(const metadata::JsonValue& v);
  bool operator==(const EosTokenId&) const = default;
};

// Tensor names for the decoder's inputs as the file spells them; an unset member leaves the name
// to a default chosen during synthesis.
struct DecoderInputs {
  std::optional<std::string> input_ids;
  // pipeline_section uses this as the target of the embedding-to-decoder edge, falling back to
  // kDefaultInputsEmbeds when it is unset.
  std::optional<std::string> inputs_embeds;
  std::optional<std::string> attention_mask;
  std::optional<std::string> position_ids;
  std::optional<std::string> past_key_names;
  std::optional<std::string> past_value_names;
  std::optional<std::string> past_names;
  std::optional<std::string> cross_past_key_names;
  std::optional<std::string> cross_past_value_names;
  // pipeline_section uses this as the target of the encoder-to-decoder edge, falling back to
  // kDefaultEncoderHiddenStates.
  std::optional<std::string> encoder_hidden_states;
  bool operator==(const DecoderInputs&) const = default;
};

// Tensor names for the decoder's outputs as the file spells them; like the inputs, only their JSON
// kind is checked here.
struct DecoderOutputs {
  std::optional<std::string> logits;
  std::optional<std::string> present_key_names;
  std::optional<std::string> present_value_names;
  std::optional<std::string> present_names;
  std::optional<std::string> output_cross_qk_names;
  bool operator==(const DecoderOutputs&) const = default;
};

// One stage of a decoder's pipeline list.
struct PipelineStageModel {
  // When unset, pipeline_section names the stage's file after its map key plus ".onnx", e.g. key
  // "lm_head" gives "lm_head.onnx".
  std::optional<std::string> filename;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  bool operator==(const PipelineStageModel&) const = default;
};

// The decoder section that GenAiModel requires; the file must contain it, unlike every other
// section.
struct GenAiDecoder {
  // Unset gives "decoder.onnx" as the decoder component's filename in pipeline_section.
  std::optional<std::string> filename;
  // Written as attention.head_dim when set.
  std::optional<std::uint64_t> head_size;
  // Together with num_key_value_heads, this decides grouped-query attention: with 32 attention
  // heads, 8 KV heads is grouped, while 0 or 40 KV heads is multi-head.
  std::optional<std::uint64_t> num_attention_heads;
  // Written as attention.num_kv_heads whenever set, even when the grouped rule fails.
  std::optional<std::uint64_t> num_key_value_heads;
  std::optional<std::uint64_t> num_hidden_layers;
  DecoderInputs inputs;
  DecoderOutputs outputs;
  // When non-empty and no encoder, embedding, vision or speech section is set, package_shape picks
  // StagedDecoder. pipeline_section then walks the list in order, and each map in its own
  // iteration order; the stage walked last becomes the autoregressive decoder.
  std::vector<NameMap<PipelineStageModel>> pipeline;
  bool operator==(const GenAiDecoder&) const = default;
};

// Tensor names for the encoder's inputs; only their JSON kind is checked here.
struct EncoderInputs {
  std::optional<std::string> input_ids;
  std::optional<std::string> audio_features;
  std::optional<std::string> attention_mask;
  bool operator==(const EncoderInputs&) const = default;
};

struct EncoderOutputs {
  // The source end of the encoder-to-decoder edge, defaulting to kDefaultEncoderHiddenStates.
  std::optional<std::string> encoder_hidden_states;
  std::optional<std::string> cross_present_key_names;
  std::optional<std::string> cross_present_value_names;
  bool operator==(const EncoderOutputs&) const = default;
};

// Its presence alone makes package_shape return EncoderDecoder, whatever embedding, vision, speech
// or pipeline sections are also set.
struct GenAiEncoder {
  // Unset gives "encoder.onnx".
  std::optional<std::string> filename;
  std::optional<std::uint64_t> num_attention_heads;
  std::optional<std::uint64_t> num_hidden_layers;
  EncoderInputs inputs;
  EncoderOutputs outputs;
  bool operator==(const GenAiEncoder&) const = default;
};

// Tensor names for the embedding model's inputs.
struct EmbeddingInputs {
  // When set, it becomes the embedding component's io.token_input; when unset, the embedding entry
  // gets no io object at all.
  std::optional<std::string> input_ids;
  // The target of the vision-to-embedding edge, defaulting to kDefaultImageFeatures; that edge
  // exists only when a vision section is present too.
  std::optional<std::string> image_features;
  // The target of the speech-to-embedding edge, defaulting to kDefaultAudioFeatures; that edge
  // exists only when a speech section is present too.
  std::optional<std::string> audio_features;
  bool operator==(const EmbeddingInputs&) const = default;
};

struct EmbeddingOutputs {
  // The source end of the embedding-to-decoder edge, defaulting to kDefaultInputsEmbeds.
  std::optional<std::string> inputs_embeds;
  bool operator==(const EmbeddingOutputs&) const = default;
};

// With no encoder, its presence makes the package Multimodal. Its model runs every step and feeds
// the decoder through one dataflow edge. Unset filename gives "embedding.onnx".
struct GenAiEmbedding {
  std::optional<std::string> filename;
  EmbeddingInputs inputs;
  EmbeddingOutputs outputs;
  bool operator==(const GenAiEmbedding&) const = default;
};

struct VisionInputs {
  std::optional<std::string> pixel_values;
  std::optional<std::string> image_sizes;
  std::optional<std::string> image_grid_thw;
  bool operator==(const VisionInputs&) const = default;
};

// Holds the vision model's output name.
struct VisionOutputs {
  // The source end of the vision-to-embedding edge, defaulting to kDefaultImageFeatures.
  std::optional<std::string> image_features;
  bool operator==(const VisionOutputs&) const = default;
};

// With no encoder, its presence makes the package Multimodal. Its model runs on the prompt only
// and, when present, takes the composite strategy's single encode stage ahead of speech. Unset
// filename gives "vision.onnx".
struct GenAiVision {
  std::optional<std::string> filename;
  std::optional<std::string> config_filename;
  std::optional<std::uint64_t> spatial_merge_size;
  std::optional<std::uint64_t> patch_size;
  VisionInputs inputs;
  VisionOutputs outputs;
  bool operator==(const GenAiVision&) const = default;
};

struct SpeechInputs {
  std::optional<std::string> audio_embeds;
  std::optional<std::string> attention_mask;
  bool operator==(const SpeechInputs&) const = default;
};

// Holds the speech model's output name.
struct SpeechOutputs {
  // The source end of the speech-to-embedding edge, defaulting to kDefaultAudioFeatures.
  std::optional<std::string> audio_features;
  bool operator==(const SpeechOutputs&) const = default;
};

// With no encoder, its presence makes the package Multimodal. Its model runs on the prompt only,
// and it is the encode stage only when no vision section is set. Unset filename gives
// "speech.onnx".
struct GenAiSpeech {
  std::optional<std::string> filename;
  SpeechInputs inputs;
  SpeechOutputs outputs;
  bool operator==(const GenAiSpeech&) const = default;
};

// The only record whose decoder member is Required; every other member may be missing from the
// file.
struct GenAiModel {
  std::optional<std::string> type;
  // Preferred over search.max_length as the model's max_sequence_length: 4096 here with 2048 there
  // gives 4096.
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> vocab_size;
  // The token ids are signed and copied unchanged into the tokens section; a negative id is kept
  // as given.
  std::optional<std::int64_t> pad_token_id;
  std::optional<std::int64_t> bos_token_id;
  std::optional<EosTokenId> eos_token_id;
  std::optional<std::int64_t> sep_token_id;
  std::optional<std::int64_t> decoder_start_token_id;
  // Written both to tokens.image_token_id and, for a Multimodal package, to
  // pipeline.vision.image_placeholder_token_id.
  std::optional<std::int64_t> image_token_id;
  std::optional<std::int64_t> video_token_id;
  std::optional<std::int64_t> vision_start_token_id;
  GenAiDecoder decoder;
  std::optional<GenAiEncoder> encoder;
  std::optional<GenAiEmbedding> embedding;
  std::optional<GenAiVision> vision;
  std::optional<GenAiSpeech> speech;
  bool operator==(const GenAiModel&) const = default;
};

// Each set member except past_present_share_buffer is copied under its own name into the
// generation section; when none is set, that section is left out.
struct GenAiSearch {
  // Only true lets a kv_cache section be written, and then only with the other conditions
  // synthesize_metadata_tree checks.
  std::optional<bool> past_present_share_buffer;
  // Used as max_sequence_length when model.context_length is unset.
  std::optional<std::uint64_t> max_length;
  std::optional<bool> do_sample;
  // The float members are widened to double on output, and a non-finite value is written as null.
  std::optional<float> temperature;
  std::optional<std::uint64_t> top_k;
  std::optional<float> top_p;
  std::optional<float> repetition_penalty;
  std::optional<std::uint64_t> num_beams;
  std::optional<std::uint64_t> num_return_sequences;
  std::optional<std::uint64_t> min_length;
  std::optional<float> length_penalty;
  std::optional<std::uint64_t> no_repeat_ngram_size;
  std::optional<float> diversity_penalty;
  std::optional<bool> early_stopping;
  bool operator==(const GenAiSearch&) const = default;
};

// A forward declaration, so from_file can name the error type in its signature without this header
// including its definition.
class GenAiConfigError;

// The most bytes of "genai_config.json" that are read. Real ones hold a few KB; a file past this
// is no configuration (a link to an endless special file, a huge sparse file).
inline constexpr std::uint64_t kMaxGenAiConfigBytes = std::uint64_t{64} << 20;

// The root record; model is Required and search is Defaulted, so a file with only a model object
// is read.
struct GenAiConfig {
  GenAiModel model;
  GenAiSearch search;

  // Reads one whole "genai_config.json" text.
  static std::expected<GenAiConfig, metadata::JsonTextError> from_json_str(std::string_view text);
  // Reads the file: Read when it cannot be read or is not UTF-8, Parse when the text is refused.
  static std::expected<GenAiConfig, GenAiConfigError> from_file(const std::filesystem::path& path);

  bool operator==(const GenAiConfig&) const = default;
};

}  // namespace corvane::genai_config

namespace corvane::metadata {

// Every field but the two required sections is Defaulted: a positional array may end early.
#define CORVANE_GENAI_RECORD(R, ...)                                \
  template <>                                                       \
  struct RecordSchema<genai_config::R> {                            \
    using T = genai_config::R;                                      \
    static constexpr std::string_view name = #R;                    \
    static constexpr auto fields = std::tuple{__VA_ARGS__};         \
  };
// Every member named through this macro is Defaulted; the two Required members are spelled out
// with CORVANE_FIELD directly.
#define CORVANE_GENAI_FIELD(member) CORVANE_FIELD(T, member, Defaulted)

// The driver reads a record's members from these lists, so a member added to a struct above must
// also be added to its list here.
CORVANE_GENAI_RECORD(DecoderInputs, CORVANE_GENAI_FIELD(input_ids),
                     CORVANE_GENAI_FIELD(inputs_embeds), CORVANE_GENAI_FIELD(attention_mask),
                     CORVANE_GENAI_FIELD(position_ids), CORVANE_GENAI_FIELD(past_key_names),
                     CORVANE_GENAI_FIELD(past_value_names), CORVANE_GENAI_FIELD(past_names),
                     CORVANE_GENAI_FIELD(cross_past_key_names),
                     CORVANE_GENAI_FIELD(cross_past_value_names),
                     CORVANE_GENAI_FIELD(encoder_hidden_states))
CORVANE_GENAI_RECORD(DecoderOutputs, CORVANE_GENAI_FIELD(logits),
                     CORVANE_GENAI_FIELD(present_key_names),
                     CORVANE_GENAI_FIELD(present_value_names), CORVANE_GENAI_FIELD(present_names),
                     CORVANE_GENAI_FIELD(output_cross_qk_names))
CORVANE_GENAI_RECORD(PipelineStageModel, CORVANE_GENAI_FIELD(filename),
                     CORVANE_GENAI_FIELD(inputs), CORVANE_GENAI_FIELD(outputs))
CORVANE_GENAI_RECORD(GenAiDecoder, CORVANE_GENAI_FIELD(filename), CORVANE_GENAI_FIELD(head_size),
                     CORVANE_GENAI_FIELD(num_attention_heads),
                     CORVANE_GENAI_FIELD(num_key_value_heads),
                     CORVANE_GENAI_FIELD(num_hidden_layers), CORVANE_GENAI_FIELD(inputs),
                     CORVANE_GENAI_FIELD(outputs), CORVANE_GENAI_FIELD(pipeline))
CORVANE_GENAI_RECORD(EncoderInputs, CORVANE_GENAI_FIELD(input_ids),
                     CORVANE_GENAI_FIELD(audio_features), CORVANE_GENAI_FIELD(attention_mask))
CORVANE_GENAI_RECORD(EncoderOutputs, CORVANE_GENAI_FIELD(encoder_hidden_states),
                     CORVANE_GENAI_FIELD(cross_present_key_names),
                     CORVANE_GENAI_FIELD(cross_present_value_names))
CORVANE_GENAI_RECORD(GenAiEncoder, CORVANE_GENAI_FIELD(filename),
                     CORVANE_GENAI_FIELD(num_attention_heads),
                     CORVANE_GENAI_FIELD(num_hidden_layers), CORVANE_GENAI_FIELD(inputs),
                     CORVANE_GENAI_FIELD(outputs))
CORVANE_GENAI_RECORD(EmbeddingInputs, CORVANE_GENAI_FIELD(input_ids),
                     CORVANE_GENAI_FIELD(image_features), CORVANE_GENAI_FIELD(audio_features))
CORVANE_GENAI_RECORD(EmbeddingOutputs, CORVANE_GENAI_FIELD(inputs_embeds))
CORVANE_GENAI_RECORD(GenAiEmbedding, CORVANE_GENAI_FIELD(filename), CORVANE_GENAI_FIELD(inputs),
                     CORVANE_GENAI_FIELD(outputs))
CORVANE_GENAI_RECORD(VisionInputs, CORVANE_GENAI_FIELD(pixel_values),
                     CORVANE_GENAI_FIELD(image_sizes), CORVANE_GENAI_FIELD(image_grid_thw))
CORVANE_GENAI_RECORD(VisionOutputs, CORVANE_GENAI_FIELD(image_features))
CORVANE_GENAI_RECORD(GenAiVision, CORVANE_GENAI_FIELD(filename),
                     CORVANE_GENAI_FIELD(config_filename), CORVANE_GENAI_FIELD(spatial_merge_size),
                     CORVANE_GENAI_FIELD(patch_size), CORVANE_GENAI_FIELD(inputs),
                     CORVANE_GENAI_FIELD(outputs))
CORVANE_GENAI_RECORD(SpeechInputs, CORVANE_GENAI_FIELD(audio_embeds),
                     CORVANE_GENAI_FIELD(attention_mask))
CORVANE_GENAI_RECORD(SpeechOutputs, CORVANE_GENAI_FIELD(audio_features))
CORVANE_GENAI_RECORD(GenAiSpeech, CORVANE_GENAI_FIELD(filename), CORVANE_GENAI_FIELD(inputs),
                     CORVANE_GENAI_FIELD(outputs))
CORVANE_GENAI_RECORD(GenAiModel, CORVANE_GENAI_FIELD(type), CORVANE_GENAI_FIELD(context_length),
                     CORVANE_GENAI_FIELD(vocab_size), CORVANE_GENAI_FIELD(pad_token_id),
                     CORVANE_GENAI_FIELD(bos_token_id), CORVANE_GENAI_FIELD(eos_token_id),
                     CORVANE_GENAI_FIELD(sep_token_id), CORVANE_GENAI_FIELD(decoder_start_token_id),
                     CORVANE_GENAI_FIELD(image_token_id), CORVANE_GENAI_FIELD(video_token_id),
                     CORVANE_GENAI_FIELD(vision_start_token_id),
                     CORVANE_FIELD(T, decoder, Required), CORVANE_GENAI_FIELD(encoder),
                     CORVANE_GENAI_FIELD(embedding), CORVANE_GENAI_FIELD(vision),
                     CORVANE_GENAI_FIELD(speech))
CORVANE_GENAI_RECORD(GenAiSearch, CORVANE_GENAI_FIELD(past_present_share_buffer),
                     CORVANE_GENAI_FIELD(max_length), CORVANE_GENAI_FIELD(do_sample),
                     CORVANE_GENAI_FIELD(temperature), CORVANE_GENAI_FIELD(top_k),
                     CORVANE_GENAI_FIELD(top_p), CORVANE_GENAI_FIELD(repetition_penalty),
                     CORVANE_GENAI_FIELD(num_beams), CORVANE_GENAI_FIELD(num_return_sequences),
                     CORVANE_GENAI_FIELD(min_length), CORVANE_GENAI_FIELD(length_penalty),
                     CORVANE_GENAI_FIELD(no_repeat_ngram_size),
                     CORVANE_GENAI_FIELD(diversity_penalty), CORVANE_GENAI_FIELD(early_stopping))
CORVANE_GENAI_RECORD(GenAiConfig, CORVANE_FIELD(T, model, Required),
                     CORVANE_GENAI_FIELD(search))

#undef CORVANE_GENAI_FIELD
#undef CORVANE_GENAI_RECORD

}  // namespace corvane::metadata
