/*
 * Declares the records for generation defaults, structured output, hardware requirements and a
 * decoding strategy, and gives each a RecordSchema specialization that names it and lists its
 * members through CORVANE_FIELD with a tag. StrategySpec holds DraftConfig, VerifyConfig and
 * PerformanceHints as optional members, and each of those nested records has its own schema
 * further down. Every struct compares member by member through a defaulted operator==, so the
 * comparison follows the members as declared.
 */
#pragma once

// Generation defaults, structured output, hardware requirements and the decoding strategy.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "metadata/record.h"

namespace corvane::metadata {

// Every member is a std::optional, so an empty one marks a setting that was not given. Its schema
// tags all of them Defaulted, while the other records here use Optional and Required.
struct GenerationDefaults {
  std::optional<bool> do_sample;
  std::optional<float> temperature;
  std::optional<std::uint64_t> top_k;
  std::optional<float> top_p;
  std::optional<float> repetition_penalty;
  std::optional<std::uint64_t> num_beams;
  std::optional<std::uint64_t> num_return_sequences;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::optional<float> length_penalty;
  std::optional<std::uint64_t> no_repeat_ngram_size;
  std::optional<float> diversity_penalty;
  std::optional<bool> early_stopping;
  // Defaulted equality compares member by member. Two unset values are equal, and an unset value
  // never equals a set one. A float member holding NaN makes a record unequal even to its own
  // copy.
  bool operator==(const GenerationDefaults&) const = default;
};

// Each list is optional as a whole: an empty optional and an engaged empty vector are different
// values and compare unequal.
struct StructuredOutputSpec {
  std::optional<std::vector<std::string>> supported_formats;
  std::optional<std::string> training_format;
  std::optional<std::vector<std::string>> stop_sequences;
  bool operator==(const StructuredOutputSpec&) const = default;
};

// All six members may be absent, and the schema tags each of them Optional.
struct HardwareRequirements {
  std::optional<float> min_memory_gb;
  std::optional<std::vector<std::string>> required_dtypes;
  std::optional<std::vector<std::string>> beneficial_dtypes;
  std::optional<float> kv_cache_memory_per_1k_tokens_mb;
  std::optional<bool> supports_tensor_parallel;
  std::optional<std::uint64_t> min_tp_degree;
  bool operator==(const HardwareRequirements&) const = default;
};

// producer is a plain string, not an optional, and it is tagged Required. Only it and
// StrategySpec::kind have that tag; every other member here may be left empty.
struct DraftConfig {
  std::string producer;
  std::optional<std::string> session;
  std::optional<std::uint64_t> depth;
  std::optional<std::string> heads;
  std::optional<JsonValue> ngram;
  bool operator==(const DraftConfig&) const = default;
};

struct VerifyConfig {
  std::optional<std::string> method;
  std::optional<std::string> session;
  bool operator==(const VerifyConfig&) const = default;
};

struct PerformanceHints {
  std::optional<float> expected_acceptance_rate;
  std::optional<std::uint64_t> optimal_k;
  bool operator==(const PerformanceHints&) const = default;
};

// kind is always present. The nested draft, verify and performance_hints records are each optional
// as a whole, so an unset draft differs from a draft whose own members are all unset.
struct StrategySpec {
  std::string kind;
  std::optional<DraftConfig> draft;
  std::optional<VerifyConfig> verify;
  std::optional<std::string> acceptance;
  std::optional<std::uint64_t> tokens_per_step;
  std::optional<std::string> topology;
  std::optional<PerformanceHints> performance_hints;
  bool operator==(const StrategySpec&) const = default;
};

template <>
struct RecordSchema<GenerationDefaults> {
  static constexpr std::string_view name = "GenerationDefaults";
  // One entry per member, in the struct's declaration order; all thirteen are tagged Defaulted.
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(GenerationDefaults, do_sample, Defaulted),
      CORVANE_FIELD(GenerationDefaults, temperature, Defaulted),
      CORVANE_FIELD(GenerationDefaults, top_k, Defaulted),
      CORVANE_FIELD(GenerationDefaults, top_p, Defaulted),
      CORVANE_FIELD(GenerationDefaults, repetition_penalty, Defaulted),
      CORVANE_FIELD(GenerationDefaults, num_beams, Defaulted),
      CORVANE_FIELD(GenerationDefaults, num_return_sequences, Defaulted),
      CORVANE_FIELD(GenerationDefaults, min_length, Defaulted),
      CORVANE_FIELD(GenerationDefaults, max_length, Defaulted),
      CORVANE_FIELD(GenerationDefaults, length_penalty, Defaulted),
      CORVANE_FIELD(GenerationDefaults, no_repeat_ngram_size, Defaulted),
      CORVANE_FIELD(GenerationDefaults, diversity_penalty, Defaulted),
      CORVANE_FIELD(GenerationDefaults, early_stopping, Defaulted),
  };
};

template <>
struct RecordSchema<StructuredOutputSpec> {
  static constexpr std::string_view name = "StructuredOutputSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(StructuredOutputSpec, supported_formats, Optional),
      CORVANE_FIELD(StructuredOutputSpec, training_format, Optional),
      CORVANE_FIELD(StructuredOutputSpec, stop_sequences, Optional),
  };
};

template <>
struct RecordSchema<HardwareRequirements> {
  static constexpr std::string_view name = "HardwareRequirements";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(HardwareRequirements, min_memory_gb, Optional),
      CORVANE_FIELD(HardwareRequirements, required_dtypes, Optional),
      CORVANE_FIELD(HardwareRequirements, beneficial_dtypes, Optional),
      CORVANE_FIELD(HardwareRequirements, kv_cache_memory_per_1k_tokens_mb, Optional),
      CORVANE_FIELD(HardwareRequirements, supports_tensor_parallel, Optional),
      CORVANE_FIELD(HardwareRequirements, min_tp_degree, Optional),
  };
};

template <>
struct RecordSchema<DraftConfig> {
  static constexpr std::string_view name = "DraftConfig";
  // producer comes first and is the only Required entry; the other four follow in declaration
  // order.
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(DraftConfig, producer, Required),
      CORVANE_FIELD(DraftConfig, session, Optional),
      CORVANE_FIELD(DraftConfig, depth, Optional),
      CORVANE_FIELD(DraftConfig, heads, Optional),
      CORVANE_FIELD(DraftConfig, ngram, Optional),
  };
};

template <>
struct RecordSchema<VerifyConfig> {
  static constexpr std::string_view name = "VerifyConfig";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(VerifyConfig, method, Optional),
      CORVANE_FIELD(VerifyConfig, session, Optional),
  };
};

template <>
struct RecordSchema<PerformanceHints> {
  static constexpr std::string_view name = "PerformanceHints";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(PerformanceHints, expected_acceptance_rate, Optional),
      CORVANE_FIELD(PerformanceHints, optimal_k, Optional),
  };
};

template <>
struct RecordSchema<StrategySpec> {
  static constexpr std::string_view name = "StrategySpec";
  // kind leads as the only Required entry. The three nested records are listed like any other
  // Optional member, each resolved through its own specialization above.
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(StrategySpec, kind, Required),
      CORVANE_FIELD(StrategySpec, draft, Optional),
      CORVANE_FIELD(StrategySpec, verify, Optional),
      CORVANE_FIELD(StrategySpec, acceptance, Optional),
      CORVANE_FIELD(StrategySpec, tokens_per_step, Optional),
      CORVANE_FIELD(StrategySpec, topology, Optional),
      CORVANE_FIELD(StrategySpec, performance_hints, Optional),
  };
};

}  // namespace corvane::metadata
