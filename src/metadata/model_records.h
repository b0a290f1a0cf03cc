/*
 * Declares the records of the model section, each a plain aggregate with a defaulted ==, and a
 * RecordSchema specialization for each one. A schema gives the record's name and lists its fields,
 * each with a presence mark (Required, Optional or Defaulted), for the record driver. Every schema
 * lists all members of its struct, in declaration order. Records nest: ModelCapabilities holds
 * AttentionConfig, RuntimeConfigurable, MixtureOfExpertsSpec and others, and those hold smaller
 * records in turn.
 */
#pragma once

// The `model` section: attention, context length, run-time features, I/O roles and the
// mixture-of-experts layout.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "metadata/io_records.h"
#include "metadata/record.h"

namespace corvane::metadata {

// Its one member is marked Defaulted, as is key_sequence_lengths in AttentionConfig, which holds
// this record.
struct KeySequenceLengthsSpec {
  std::optional<SequenceLengthScalarBroadcast> scalar_broadcast;
  bool operator==(const KeySequenceLengthsSpec&) const = default;
};

// type is the only Required member and the only one that is not std::optional. The head counts,
// head_dim, sliding_window and sink_tokens are unsigned 64-bit values.
struct AttentionConfig {
  std::string type;
  std::optional<std::uint64_t> num_kv_heads;
  std::optional<std::uint64_t> num_attention_heads;
  std::optional<std::uint64_t> head_dim;
  std::optional<std::uint64_t> sliding_window;
  std::optional<std::uint64_t> sink_tokens;
  std::optional<KeySequenceLengthsSpec> key_sequence_lengths;
  std::optional<std::string> fallback_behavior;
  bool operator==(const AttentionConfig&) const = default;
};

// Both members are marked Optional: a flag and an unsigned depth.
struct SpeculativeModelInfo {
  std::optional<bool> has_draft_heads;
  std::optional<std::uint64_t> self_speculative_depth;
  bool operator==(const SpeculativeModelInfo&) const = default;
};

// dtype is a list of strings and, unlike the other members of RuntimeConfigurable, it is Required.
struct RuntimeKvConfig {
  std::vector<std::string> dtype;
  bool operator==(const RuntimeKvConfig&) const = default;
};

struct ChunkedPrefillConfig {
  std::optional<std::uint64_t> chunk_size;
  bool operator==(const ChunkedPrefillConfig&) const = default;
};

// All four members are Optional. kv_cache and chunked_prefill are nested records, while
// prefix_cache and continuous_batching are plain optional flags.
struct RuntimeConfigurable {
  std::optional<RuntimeKvConfig> kv_cache;
  std::optional<bool> prefix_cache;
  std::optional<bool> continuous_batching;
  std::optional<ChunkedPrefillConfig> chunked_prefill;
  bool operator==(const RuntimeConfigurable&) const = default;
};

// Each member without std::optional is Required, and the three group settings are Optional. The
// defaulted == compares scaling_factor as a float, so 0.0F equals -0.0F, and a NaN makes the
// record unequal even to itself.
struct MoERouterSpec {
  std::string score_function;
  std::string selection_method;
  bool normalize_weights = false;
  float scaling_factor = 0.0F;
  std::optional<std::uint64_t> group_count;
  std::optional<std::uint64_t> groups_per_token;
  std::optional<std::string> group_score;
  bool operator==(const MoERouterSpec&) const = default;
};

// All eight members are Required, router included, so this record has no optional parts of its
// own. The zero and empty initializers are only the values of a default-constructed record.
struct MixtureOfExpertsSpec {
  std::string representation;
  std::uint64_t routed_expert_count = 0;
  std::uint64_t shared_expert_count = 0;
  std::uint64_t experts_per_token = 0;
  std::uint64_t expert_intermediate_size = 0;
  std::uint64_t shared_expert_intermediate_size = 0;
  std::string activation;
  MoERouterSpec router;
  bool operator==(const MixtureOfExpertsSpec&) const = default;
};

// Every member is std::optional. vocab_size, io and mixture_of_experts are marked Defaulted and
// the others Optional, and that mark is what the record driver receives for each field.
struct ModelCapabilities {
  std::optional<AttentionConfig> attention;
  std::optional<std::uint64_t> max_sequence_length;
  std::optional<std::uint64_t> vocab_size;
  std::optional<SpeculativeModelInfo> speculative;
  std::optional<RuntimeConfigurable> runtime_configurable;
  std::optional<ModelIoSpec> io;
  std::optional<MixtureOfExpertsSpec> mixture_of_experts;
  bool operator==(const ModelCapabilities&) const = default;
};

// A member added to any of these structs also needs an entry in its schema. The defaulted ==
// compares the member whether or not a schema lists it.
template <>
struct RecordSchema<KeySequenceLengthsSpec> {
  static constexpr std::string_view name = "KeySequenceLengthsSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(KeySequenceLengthsSpec, scalar_broadcast, Defaulted),
  };
};

template <>
struct RecordSchema<AttentionConfig> {
  static constexpr std::string_view name = "AttentionConfig";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(AttentionConfig, type, Required),
      CORVANE_FIELD(AttentionConfig, num_kv_heads, Optional),
      CORVANE_FIELD(AttentionConfig, num_attention_heads, Optional),
      CORVANE_FIELD(AttentionConfig, head_dim, Optional),
      CORVANE_FIELD(AttentionConfig, sliding_window, Optional),
      CORVANE_FIELD(AttentionConfig, sink_tokens, Optional),
      CORVANE_FIELD(AttentionConfig, key_sequence_lengths, Defaulted),
      CORVANE_FIELD(AttentionConfig, fallback_behavior, Optional),
  };
};

template <>
struct RecordSchema<SpeculativeModelInfo> {
  static constexpr std::string_view name = "SpeculativeModelInfo";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(SpeculativeModelInfo, has_draft_heads, Optional),
      CORVANE_FIELD(SpeculativeModelInfo, self_speculative_depth, Optional),
  };
};

template <>
struct RecordSchema<RuntimeKvConfig> {
  static constexpr std::string_view name = "RuntimeKvConfig";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(RuntimeKvConfig, dtype, Required),
  };
};

template <>
struct RecordSchema<ChunkedPrefillConfig> {
  static constexpr std::string_view name = "ChunkedPrefillConfig";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(ChunkedPrefillConfig, chunk_size, Optional),
  };
};

template <>
struct RecordSchema<RuntimeConfigurable> {
  static constexpr std::string_view name = "RuntimeConfigurable";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(RuntimeConfigurable, kv_cache, Optional),
      CORVANE_FIELD(RuntimeConfigurable, prefix_cache, Optional),
      CORVANE_FIELD(RuntimeConfigurable, continuous_batching, Optional),
      CORVANE_FIELD(RuntimeConfigurable, chunked_prefill, Optional),
  };
};

template <>
struct RecordSchema<MoERouterSpec> {
  static constexpr std::string_view name = "MoERouterSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(MoERouterSpec, score_function, Required),
      CORVANE_FIELD(MoERouterSpec, selection_method, Required),
      CORVANE_FIELD(MoERouterSpec, normalize_weights, Required),
      CORVANE_FIELD(MoERouterSpec, scaling_factor, Required),
      CORVANE_FIELD(MoERouterSpec, group_count, Optional),
      CORVANE_FIELD(MoERouterSpec, groups_per_token, Optional),
      CORVANE_FIELD(MoERouterSpec, group_score, Optional),
  };
};

// Every entry is Required, matching the struct, which has no std::optional member.
template <>
struct RecordSchema<MixtureOfExpertsSpec> {
  static constexpr std::string_view name = "MixtureOfExpertsSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(MixtureOfExpertsSpec, representation, Required),
      CORVANE_FIELD(MixtureOfExpertsSpec, routed_expert_count, Required),
      CORVANE_FIELD(MixtureOfExpertsSpec, shared_expert_count, Required),
      CORVANE_FIELD(MixtureOfExpertsSpec, experts_per_token, Required),
      CORVANE_FIELD(MixtureOfExpertsSpec, expert_intermediate_size, Required),
      CORVANE_FIELD(MixtureOfExpertsSpec, shared_expert_intermediate_size, Required),
      CORVANE_FIELD(MixtureOfExpertsSpec, activation, Required),
      CORVANE_FIELD(MixtureOfExpertsSpec, router, Required),
  };
};

template <>
struct RecordSchema<ModelCapabilities> {
  static constexpr std::string_view name = "ModelCapabilities";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(ModelCapabilities, attention, Optional),
      CORVANE_FIELD(ModelCapabilities, max_sequence_length, Optional),
      CORVANE_FIELD(ModelCapabilities, vocab_size, Defaulted),
      CORVANE_FIELD(ModelCapabilities, speculative, Optional),
      CORVANE_FIELD(ModelCapabilities, runtime_configurable, Optional),
      CORVANE_FIELD(ModelCapabilities, io, Defaulted),
      CORVANE_FIELD(ModelCapabilities, mixture_of_experts, Defaulted),
  };
};

}  // namespace corvane::metadata
