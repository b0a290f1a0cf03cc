/*
 * Declares the records of the pipeline and preprocessing sections, plus a RecordSchema for each
 * that lists every member, in declaration order, with its presence mark. PipelineSpec ties
 * together the components (a NameMap of PipelineComponentSpec), the dataflow edges, the phases,
 * the strategy and the optional vision and position settings. PreprocessingSpec holds an optional
 * image program made of transforms and output bindings. PipelineStrategy nests through
 * PipelineStrategyStage, so the stage sits between a forward declaration and the full strategy and
 * has a hand-written ==. Every other record uses a defaulted ==.
 */
#pragma once

// The `pipeline` section (components, dataflow, phases, strategy, vision, positions) and the
// `preprocessing` section.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "metadata/io_records.h"
#include "metadata/record.h"

namespace corvane::metadata {

// filename and type are Required, device_preference and tokenizer are Optional, and io reuses
// ModelIoSpec marked Defaulted, as in ModelCapabilities.
struct PipelineComponentSpec {
  std::string filename;
  std::string type;
  std::optional<std::string> device_preference;
  std::optional<std::string> tokenizer;
  std::optional<ModelIoSpec> io;
  bool operator==(const PipelineComponentSpec&) const = default;
};

// from and to are the only Required members; dtype and device_transfer are Optional.
struct DataflowEdge {
  std::string from;
  std::string to;
  std::optional<std::string> dtype;
  std::optional<bool> device_transfer;
  bool operator==(const DataflowEdge&) const = default;
};

// run_on is Required and when_present is Defaulted.
struct PhaseConfig {
  RunOn run_on;
  std::optional<PresenceKey> when_present;
  bool operator==(const PhaseConfig&) const = default;
};

// Settings of a denoising step scheduler.
struct SchedulerSpec {
  // kind is the only Required member, and the other eleven are Optional. mask_token_id is signed
  // (std::int64_t), counts such as num_train_timesteps and block_length are std::uint64_t, and the
  // beta bounds and temperature are float.
  std::string kind;
  std::optional<std::uint64_t> num_train_timesteps;
  std::optional<float> beta_start;
  std::optional<float> beta_end;
  std::optional<std::string> beta_schedule;
  std::optional<std::string> prediction_type;
  std::optional<std::int64_t> mask_token_id;
  std::optional<float> temperature;
  std::optional<std::uint64_t> block_length;
  std::optional<std::string> remasking;
  std::optional<bool> use_karras_sigmas;
  std::optional<bool> use_exponential_sigmas;
  bool operator==(const SchedulerSpec&) const = default;
};

// component and frame_codes_input are Required; text_embed_input is Defaulted.
struct PreEmbedderSpec {
  std::string component;
  std::string frame_codes_input;
  std::optional<std::string> text_embed_input;
  bool operator==(const PreEmbedderSpec&) const = default;
};

// All four strings are Required.
struct PrefillEmbedderSpec {
  std::string component;
  std::string prompt_input;
  std::string prefill_output;
  std::string trailing_output;
  bool operator==(const PrefillEmbedderSpec&) const = default;
};

// A stage holds a strategy and a strategy holds a vector of stages, so one of the two types has to
// be named before it is complete. The stage is defined first and reaches its strategy through
// Box<PipelineStrategy>. PipelineStrategy holds its std::vector of stages by value, once the stage
// is complete.
struct PipelineStrategy;

// One stage of a composite strategy; strategies nest through their stages.
struct PipelineStrategyStage {
  std::string name;
  Box<PipelineStrategy> strategy;
  std::optional<RunOn> run_on;
  // Only declared here. It is defined after PipelineStrategy is complete, because comparing
  // strategy needs that type.
  bool operator==(const PipelineStrategyStage&) const;
};

struct PipelineStrategy {
  // kind is the only Required member. Every other member is std::optional except stages, a plain
  // vector marked Defaulted.
  PipelineStrategyKind kind;
  std::optional<std::string> decoder;
  std::optional<std::uint64_t> max_tokens;
  // stop_conditions, kv_cache, speculative, batching and state are kept as JsonValue. This schema
  // does not check their contents, and their equality is JsonValue's own ==.
  std::optional<std::vector<JsonValue>> stop_conditions;
  std::optional<JsonValue> kv_cache;
  std::optional<JsonValue> speculative;
  std::optional<std::string> model;
  std::optional<JsonValue> batching;
  std::optional<std::string> denoiser;
  std::optional<std::string> scheduler;
  std::optional<std::uint64_t> num_steps;
  std::optional<std::string> timestep_input;
  // timesteps holds floats and guidance_scale is a float, so == compares them exactly: [0.5, 0.25]
  // equals only [0.5, 0.25], and a NaN anywhere makes the strategy unequal to itself.
  std::optional<std::vector<float>> timesteps;
  std::optional<std::uint64_t> start_step;
  std::optional<SchedulerSpec> scheduler_config;
  std::optional<std::string> cfg_conditioning_input;
  std::optional<float> guidance_scale;
  std::optional<JsonValue> state;
  // Each stage carries another PipelineStrategy, which may have stages of its own. Equality walks
  // this tree: the strategy's == compares stages, and each stage's == compares its strategy, down
  // to strategies with an empty stages vector.
  std::vector<PipelineStrategyStage> stages;
  std::optional<std::string> outer;
  std::optional<std::string> inner;
  std::optional<std::uint64_t> num_code_groups;
  std::optional<PreEmbedderSpec> pre_embedder;
  std::optional<PrefillEmbedderSpec> prefill_embedder;
  bool operator==(const PipelineStrategy&) const = default;
};

// Compares the same three members a defaulted == would. When two stages have equal names and
// run_on, the result rests on == of their two Box<PipelineStrategy> members.
inline bool PipelineStrategyStage::operator==(const PipelineStrategyStage& other) const {
  return name == other.name && strategy == other.strategy && run_on == other.run_on;
}

// How the model's position input is laid out.
struct PositionProgram {
  // input and rank are Required, and rank is a plain std::uint64_t while tensor_rank is a separate
  // optional one. Everything after rank is Defaulted, including the optional lists axes, sections
  // and processor_summaries.
  std::string input;
  std::uint64_t rank = 0;
  std::optional<std::uint64_t> tensor_rank;
  std::optional<std::string> generation;
  std::optional<std::vector<std::string>> axes;
  std::optional<std::vector<std::uint64_t>> sections;
  std::optional<std::string> dtype;
  std::optional<std::string> continuation;
  std::optional<std::vector<std::string>> processor_summaries;
  bool operator==(const PositionProgram&) const = default;
};

struct PipelineVisionConfig {
  // Every member is Defaulted. The token ids (image_placeholder_token_id, image_token_id and the
  // two separator ids) are signed std::int64_t, while tokens_per_tile and tokens_per_patch are
  // std::uint64_t.
  std::optional<std::int64_t> image_placeholder_token_id;
  std::optional<std::uint64_t> tokens_per_tile;
  std::optional<std::int64_t> image_token_id;
  std::optional<std::string> token_count_source;
  std::optional<std::string> token_count_summary;
  std::optional<std::uint64_t> tokens_per_patch;
  std::optional<bool> placeholder_per_image;
  std::optional<std::string> image_correspondence;
  std::optional<std::string> correspondence_summary;
  std::optional<std::int64_t> row_separator_token_id;
  std::optional<std::int64_t> column_separator_token_id;
  std::optional<std::string> thumbnail_order;
  bool operator==(const PipelineVisionConfig&) const = default;
};

struct PipelineSpec {
  // models and strategy are Required, while dataflow, phases, vision and positions are Defaulted.
  // models and phases are NameMaps; dataflow is a std::vector of edges that keeps their order.
  NameMap<PipelineComponentSpec> models;
  std::vector<DataflowEdge> dataflow;
  PipelineStrategy strategy;
  NameMap<PhaseConfig> phases;
  std::optional<PipelineVisionConfig> vision;
  std::optional<PositionProgram> positions;
  bool operator==(const PipelineSpec&) const = default;
};

struct ImageTransform {
  // op is the only Required member; each of the other twenty-eight is std::optional and Defaulted.
  std::string op;
  std::optional<std::vector<std::string>> inputs;
  std::optional<std::vector<std::string>> outputs;
  std::optional<ImageSizeSpec> size;
  std::optional<std::string> mode;
  std::optional<std::string> interpolation;
  std::optional<std::uint64_t> min_pixels;
  std::optional<std::uint64_t> max_pixels;
  std::optional<std::uint64_t> size_multiple;
  std::optional<std::uint64_t> max_patches;
  std::optional<std::uint64_t> pooling_kernel_size;
  // scale, canvas_pad_value and pad_value are double, while mean and std_dev are lists of float.
  // The defaulted == compares all of them exactly.
  std::optional<double> scale;
  std::optional<std::vector<float>> mean;
  std::optional<std::vector<float>> std_dev;  // key "std"
  std::optional<std::uint64_t> tile_size;
  std::optional<std::uint64_t> max_tiles;
  std::optional<bool> include_thumbnail;
  std::optional<std::string> thumbnail_order;
  std::optional<std::string> thumbnail_interpolation;
  std::optional<double> canvas_pad_value;
  std::optional<std::uint64_t> mask_patch_size;
  std::optional<std::uint64_t> patch_size;
  std::optional<std::uint64_t> temporal_patch_size;
  std::optional<std::uint64_t> merge_size;
  std::optional<std::string> channel_order;
  std::optional<std::string> coordinate_order;
  std::optional<bool> flatten;
  std::optional<double> pad_value;
  std::optional<std::uint64_t> target_length;
  bool operator==(const ImageTransform&) const = default;
};

// name, content and dtype are Required strings; source, pad_value and optional are Defaulted.
struct ImageOutputBinding {
  std::optional<std::string> source;
  std::string name;
  std::string content;
  std::string dtype;
  std::optional<double> pad_value;
  std::optional<bool> optional;
  bool operator==(const ImageOutputBinding&) const = default;
};

// outputs is Required and transforms is Defaulted. Both keep their elements in list order.
struct ImagePreprocessingProgram {
  std::vector<ImageTransform> transforms;
  std::vector<ImageOutputBinding> outputs;
  bool operator==(const ImagePreprocessingProgram&) const = default;
};

// image is the section's only member, and it is Defaulted.
struct PreprocessingSpec {
  std::optional<ImagePreprocessingProgram> image;
  bool operator==(const PreprocessingSpec&) const = default;
};

// Each schema below follows its struct's member order. A member added to a struct needs an entry
// here too, since the defaulted == compares it whether or not a schema lists it.
template <>
struct RecordSchema<PipelineComponentSpec> {
  static constexpr std::string_view name = "PipelineComponentSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(PipelineComponentSpec, filename, Required),
      CORVANE_FIELD(PipelineComponentSpec, type, Required),
      CORVANE_FIELD(PipelineComponentSpec, device_preference, Optional),
      CORVANE_FIELD(PipelineComponentSpec, tokenizer, Optional),
      CORVANE_FIELD(PipelineComponentSpec, io, Defaulted),
  };
};

template <>
struct RecordSchema<DataflowEdge> {
  static constexpr std::string_view name = "DataflowEdge";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(DataflowEdge, from, Required),
      CORVANE_FIELD(DataflowEdge, to, Required),
      CORVANE_FIELD(DataflowEdge, dtype, Optional),
      CORVANE_FIELD(DataflowEdge, device_transfer, Optional),
  };
};

template <>
struct RecordSchema<PhaseConfig> {
  static constexpr std::string_view name = "PhaseConfig";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(PhaseConfig, run_on, Required),
      CORVANE_FIELD(PhaseConfig, when_present, Defaulted),
  };
};

template <>
struct RecordSchema<SchedulerSpec> {
  static constexpr std::string_view name = "SchedulerSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(SchedulerSpec, kind, Required),
      CORVANE_FIELD(SchedulerSpec, num_train_timesteps, Optional),
      CORVANE_FIELD(SchedulerSpec, beta_start, Optional),
      CORVANE_FIELD(SchedulerSpec, beta_end, Optional),
      CORVANE_FIELD(SchedulerSpec, beta_schedule, Optional),
      CORVANE_FIELD(SchedulerSpec, prediction_type, Optional),
      CORVANE_FIELD(SchedulerSpec, mask_token_id, Optional),
      CORVANE_FIELD(SchedulerSpec, temperature, Optional),
      CORVANE_FIELD(SchedulerSpec, block_length, Optional),
      CORVANE_FIELD(SchedulerSpec, remasking, Optional),
      CORVANE_FIELD(SchedulerSpec, use_karras_sigmas, Optional),
      CORVANE_FIELD(SchedulerSpec, use_exponential_sigmas, Optional),
  };
};

template <>
struct RecordSchema<PreEmbedderSpec> {
  static constexpr std::string_view name = "PreEmbedderSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(PreEmbedderSpec, component, Required),
      CORVANE_FIELD(PreEmbedderSpec, frame_codes_input, Required),
      CORVANE_FIELD(PreEmbedderSpec, text_embed_input, Defaulted),
  };
};

template <>
struct RecordSchema<PrefillEmbedderSpec> {
  static constexpr std::string_view name = "PrefillEmbedderSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(PrefillEmbedderSpec, component, Required),
      CORVANE_FIELD(PrefillEmbedderSpec, prompt_input, Required),
      CORVANE_FIELD(PrefillEmbedderSpec, prefill_output, Required),
      CORVANE_FIELD(PrefillEmbedderSpec, trailing_output, Required),
  };
};

// name and strategy are Required, and run_on is Optional.
template <>
struct RecordSchema<PipelineStrategyStage> {
  static constexpr std::string_view name = "PipelineStrategyStage";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(PipelineStrategyStage, name, Required),
      CORVANE_FIELD(PipelineStrategyStage, strategy, Required),
      CORVANE_FIELD(PipelineStrategyStage, run_on, Optional),
  };
};

// The schema of the recursive type. The elements of the stages entry are PipelineStrategyStage
// records, and each of them names a PipelineStrategy again through its Required strategy entry.
template <>
struct RecordSchema<PipelineStrategy> {
  static constexpr std::string_view name = "PipelineStrategy";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(PipelineStrategy, kind, Required),
      CORVANE_FIELD(PipelineStrategy, decoder, Optional),
      CORVANE_FIELD(PipelineStrategy, max_tokens, Optional),
      CORVANE_FIELD(PipelineStrategy, stop_conditions, Optional),
      CORVANE_FIELD(PipelineStrategy, kv_cache, Optional),
      CORVANE_FIELD(PipelineStrategy, speculative, Optional),
      CORVANE_FIELD(PipelineStrategy, model, Optional),
      CORVANE_FIELD(PipelineStrategy, batching, Optional),
      CORVANE_FIELD(PipelineStrategy, denoiser, Optional),
      CORVANE_FIELD(PipelineStrategy, scheduler, Optional),
      CORVANE_FIELD(PipelineStrategy, num_steps, Optional),
      CORVANE_FIELD(PipelineStrategy, timestep_input, Defaulted),
      CORVANE_FIELD(PipelineStrategy, timesteps, Defaulted),
      CORVANE_FIELD(PipelineStrategy, start_step, Defaulted),
      CORVANE_FIELD(PipelineStrategy, scheduler_config, Defaulted),
      CORVANE_FIELD(PipelineStrategy, cfg_conditioning_input, Defaulted),
      CORVANE_FIELD(PipelineStrategy, guidance_scale, Optional),
      CORVANE_FIELD(PipelineStrategy, state, Optional),
      CORVANE_FIELD(PipelineStrategy, stages, Defaulted),
      CORVANE_FIELD(PipelineStrategy, outer, Defaulted),
      CORVANE_FIELD(PipelineStrategy, inner, Defaulted),
      CORVANE_FIELD(PipelineStrategy, num_code_groups, Defaulted),
      CORVANE_FIELD(PipelineStrategy, pre_embedder, Defaulted),
      CORVANE_FIELD(PipelineStrategy, prefill_embedder, Defaulted),
  };
};

// Only the first two entries are Required and the rest are Defaulted, the same split as the
// struct's non-optional and optional members.
template <>
struct RecordSchema<PositionProgram> {
  static constexpr std::string_view name = "PositionProgram";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(PositionProgram, input, Required),
      CORVANE_FIELD(PositionProgram, rank, Required),
      CORVANE_FIELD(PositionProgram, tensor_rank, Defaulted),
      CORVANE_FIELD(PositionProgram, generation, Defaulted),
      CORVANE_FIELD(PositionProgram, axes, Defaulted),
      CORVANE_FIELD(PositionProgram, sections, Defaulted),
      CORVANE_FIELD(PositionProgram, dtype, Defaulted),
      CORVANE_FIELD(PositionProgram, continuation, Defaulted),
      CORVANE_FIELD(PositionProgram, processor_summaries, Defaulted),
  };
};

// All twelve entries are Defaulted, so this record has no Required field.
template <>
struct RecordSchema<PipelineVisionConfig> {
  static constexpr std::string_view name = "PipelineVisionConfig";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(PipelineVisionConfig, image_placeholder_token_id, Defaulted),
      CORVANE_FIELD(PipelineVisionConfig, tokens_per_tile, Defaulted),
      CORVANE_FIELD(PipelineVisionConfig, image_token_id, Defaulted),
      CORVANE_FIELD(PipelineVisionConfig, token_count_source, Defaulted),
      CORVANE_FIELD(PipelineVisionConfig, token_count_summary, Defaulted),
      CORVANE_FIELD(PipelineVisionConfig, tokens_per_patch, Defaulted),
      CORVANE_FIELD(PipelineVisionConfig, placeholder_per_image, Defaulted),
      CORVANE_FIELD(PipelineVisionConfig, image_correspondence, Defaulted),
      CORVANE_FIELD(PipelineVisionConfig, correspondence_summary, Defaulted),
      CORVANE_FIELD(PipelineVisionConfig, row_separator_token_id, Defaulted),
      CORVANE_FIELD(PipelineVisionConfig, column_separator_token_id, Defaulted),
      CORVANE_FIELD(PipelineVisionConfig, thumbnail_order, Defaulted),
  };
};

template <>
struct RecordSchema<PipelineSpec> {
  static constexpr std::string_view name = "PipelineSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(PipelineSpec, models, Required),
      CORVANE_FIELD(PipelineSpec, dataflow, Defaulted),
      CORVANE_FIELD(PipelineSpec, strategy, Required),
      CORVANE_FIELD(PipelineSpec, phases, Defaulted),
      CORVANE_FIELD(PipelineSpec, vision, Defaulted),
      CORVANE_FIELD(PipelineSpec, positions, Defaulted),
  };
};

template <>
struct RecordSchema<ImageTransform> {
  static constexpr std::string_view name = "ImageTransform";
  // std_dev is the one entry written with field<> and the explicit key "std" instead of
  // CORVANE_FIELD.
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(ImageTransform, op, Required),
      CORVANE_FIELD(ImageTransform, inputs, Defaulted),
      CORVANE_FIELD(ImageTransform, outputs, Defaulted),
      CORVANE_FIELD(ImageTransform, size, Defaulted),
      CORVANE_FIELD(ImageTransform, mode, Defaulted),
      CORVANE_FIELD(ImageTransform, interpolation, Defaulted),
      CORVANE_FIELD(ImageTransform, min_pixels, Defaulted),
      CORVANE_FIELD(ImageTransform, max_pixels, Defaulted),
      CORVANE_FIELD(ImageTransform, size_multiple, Defaulted),
      CORVANE_FIELD(ImageTransform, max_patches, Defaulted),
      CORVANE_FIELD(ImageTransform, pooling_kernel_size, Defaulted),
      CORVANE_FIELD(ImageTransform, scale, Defaulted),
      CORVANE_FIELD(ImageTransform, mean, Defaulted),
      field<&ImageTransform::std_dev>("std", Presence::Defaulted),
      CORVANE_FIELD(ImageTransform, tile_size, Defaulted),
      CORVANE_FIELD(ImageTransform, max_tiles, Defaulted),
      CORVANE_FIELD(ImageTransform, include_thumbnail, Defaulted),
      CORVANE_FIELD(ImageTransform, thumbnail_order, Defaulted),
      CORVANE_FIELD(ImageTransform, thumbnail_interpolation, Defaulted),
      CORVANE_FIELD(ImageTransform, canvas_pad_value, Defaulted),
      CORVANE_FIELD(ImageTransform, mask_patch_size, Defaulted),
      CORVANE_FIELD(ImageTransform, patch_size, Defaulted),
      CORVANE_FIELD(ImageTransform, temporal_patch_size, Defaulted),
      CORVANE_FIELD(ImageTransform, merge_size, Defaulted),
      CORVANE_FIELD(ImageTransform, channel_order, Defaulted),
      CORVANE_FIELD(ImageTransform, coordinate_order, Defaulted),
      CORVANE_FIELD(ImageTransform, flatten, Defaulted),
      CORVANE_FIELD(ImageTransform, pad_value, Defaulted),
      CORVANE_FIELD(ImageTransform, target_length, Defaulted),
  };
};

template <>
struct RecordSchema<ImageOutputBinding> {
  static constexpr std::string_view name = "ImageOutputBinding";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(ImageOutputBinding, source, Defaulted),
      CORVANE_FIELD(ImageOutputBinding, name, Required),
      CORVANE_FIELD(ImageOutputBinding, content, Required),
      CORVANE_FIELD(ImageOutputBinding, dtype, Required),
      CORVANE_FIELD(ImageOutputBinding, pad_value, Defaulted),
      CORVANE_FIELD(ImageOutputBinding, optional, Defaulted),
  };
};

template <>
struct RecordSchema<ImagePreprocessingProgram> {
  static constexpr std::string_view name = "ImagePreprocessingProgram";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(ImagePreprocessingProgram, transforms, Defaulted),
      CORVANE_FIELD(ImagePreprocessingProgram, outputs, Required),
  };
};

template <>
struct RecordSchema<PreprocessingSpec> {
  static constexpr std::string_view name = "PreprocessingSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(PreprocessingSpec, image, Defaulted),
  };
};

}  // namespace corvane::metadata
