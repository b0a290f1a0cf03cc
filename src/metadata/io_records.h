/*
 * Declares the records that name a graph's inputs and outputs and the state carried between steps,
 * each paired with a RecordSchema that lists its fields and marks them Required or Defaulted.
 * ModelIoSpec is the outermost of them. It holds optional LoopStatePair lists for carried state
 * and a NameMap of OptionalInputSpec. Each OptionalInputSpec joins a PresenceKey with the
 * AbsentInputSpec that describes what the graph receives when that input is left out.
 */
#pragma once

// The roles of a graph's inputs and outputs (decoder, proposer, pipeline component).

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "metadata/record.h"

namespace corvane::metadata {

// State carried from a graph output at one step to a graph input at the next.
struct LoopStatePair {
  // Graph input name that receives the carried value at the next step; the schema requires it, as
  // it does `output`.
  std::string input;
  std::string output;
  std::optional<std::string> init;    // absent means "zeros"
  std::optional<std::string> update;  // absent means "replace"
  bool operator==(const LoopStatePair&) const = default;
};

// What an optional input receives when it is left out.
struct AbsentInputSpec {
  // The schema lists `kind` as Required, so this default of Zeros matters only for records built
  // in code.
  AbsentInputKind kind = AbsentInputKind::Zeros;
  std::vector<Representation> shape;
  bool operator==(const AbsentInputSpec&) const = default;
};

// Both parts are Required in its schema: an optional input must say how its presence is keyed and
// what stands in for it when absent.
struct OptionalInputSpec {
  PresenceKey presence;
  AbsentInputSpec absent;
  bool operator==(const OptionalInputSpec&) const = default;
};

// Every member is optional and Defaulted in the schema, so one record type can describe graphs
// that use only some of these inputs and outputs; an empty object reads as all names unset and no
// optional inputs.
struct ModelIoSpec {
  std::optional<SequenceInputKind> sequence_source;
  std::optional<KvOwnership> kv_ownership;
  std::optional<std::string> token_input;
  std::optional<std::string> inputs_embeds_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_ids_input;
  std::optional<std::string> logits_output;
  std::optional<std::string> hidden_output;
  std::optional<std::vector<std::string>> kv_inputs;
  std::optional<std::vector<std::string>> kv_outputs;
  std::optional<std::string> encoder_hidden_states_input;
  std::optional<std::vector<std::string>> cross_kv_inputs;
  std::optional<std::vector<std::string>> cross_kv_outputs;
  std::optional<std::string> kv_update;
  // Carried state beyond the KV lists, each pair linking an output of one step to an input of the
  // next.
  std::optional<std::vector<LoopStatePair>> state_pairs;
  NameMap<OptionalInputSpec> optional_inputs;
  bool operator==(const ModelIoSpec&) const = default;
};

// Only `input` and `output` must appear; `init` and `update` may be left out, in which case they
// mean zeros and replace, as the field comments state.
template <>
struct RecordSchema<LoopStatePair> {
  static constexpr std::string_view name = "LoopStatePair";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(LoopStatePair, input, Required),
      CORVANE_FIELD(LoopStatePair, output, Required),
      CORVANE_FIELD(LoopStatePair, init, Defaulted),
      CORVANE_FIELD(LoopStatePair, update, Defaulted),
  };
};

template <>
struct RecordSchema<AbsentInputSpec> {
  static constexpr std::string_view name = "AbsentInputSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(AbsentInputSpec, kind, Required),
      CORVANE_FIELD(AbsentInputSpec, shape, Required),
  };
};

template <>
struct RecordSchema<OptionalInputSpec> {
  static constexpr std::string_view name = "OptionalInputSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(OptionalInputSpec, presence, Required),
      CORVANE_FIELD(OptionalInputSpec, absent, Required),
  };
};

// The tuple lists all sixteen members in the struct's order, each Defaulted.
template <>
struct RecordSchema<ModelIoSpec> {
  static constexpr std::string_view name = "ModelIoSpec";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(ModelIoSpec, sequence_source, Defaulted),
      CORVANE_FIELD(ModelIoSpec, kv_ownership, Defaulted),
      CORVANE_FIELD(ModelIoSpec, token_input, Defaulted),
      CORVANE_FIELD(ModelIoSpec, inputs_embeds_input, Defaulted),
      CORVANE_FIELD(ModelIoSpec, attention_mask_input, Defaulted),
      CORVANE_FIELD(ModelIoSpec, position_ids_input, Defaulted),
      CORVANE_FIELD(ModelIoSpec, logits_output, Defaulted),
      CORVANE_FIELD(ModelIoSpec, hidden_output, Defaulted),
      CORVANE_FIELD(ModelIoSpec, kv_inputs, Defaulted),
      CORVANE_FIELD(ModelIoSpec, kv_outputs, Defaulted),
      CORVANE_FIELD(ModelIoSpec, encoder_hidden_states_input, Defaulted),
      CORVANE_FIELD(ModelIoSpec, cross_kv_inputs, Defaulted),
      CORVANE_FIELD(ModelIoSpec, cross_kv_outputs, Defaulted),
      CORVANE_FIELD(ModelIoSpec, kv_update, Defaulted),
      CORVANE_FIELD(ModelIoSpec, state_pairs, Defaulted),
      CORVANE_FIELD(ModelIoSpec, optional_inputs, Defaulted),
  };
};

}  // namespace corvane::metadata
