/*
 * Declares the speculative-decoding records and the special-token ids as plain structs, each with
 * a RecordSchema specialisation that the shared read_record driver uses to fill members by key or
 * by position. SpeculatorConfig is the root: it nests an optional SpeculatorVerifier, an optional
 * ModelIoSpec, a list of SharedKvGroup entries and two optional MtpTargetInitializer weights. Most
 * fields are Defaulted, so absent keys keep the member initialisers, and a positional list may end
 * early once its leading non-Defaulted fields are present.
 */
#pragma once

// The speculative-decoding section (`speculative`, or `speculator_config` of "config.json") and
// the special tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "metadata/io_records.h"
#include "metadata/record.h"

namespace corvane::metadata {

// A weight matrix taken from the target model's initializers.
struct MtpTargetInitializer {
  // Because source is Required, a successful read always replaces this initialiser; it only holds
  // for records built in code.
  MtpWeightSource source = MtpWeightSource::TargetInitializer;
  std::string name;
  bool operator==(const MtpTargetInitializer&) const = default;
};

// One group of target layers whose KV the proposer reads.
struct SharedKvGroup {
  std::string name;
  std::vector<std::uint64_t> target_layers;
  std::optional<std::string> key_input;
  std::optional<std::string> value_input;
  std::optional<std::string> target_key_input;
  std::optional<std::string> target_value_input;
  bool operator==(const SharedKvGroup&) const = default;
};

// The target model a proposer was made for.
struct SpeculatorVerifier {
  std::optional<std::string> name_or_path;
  std::vector<std::string> architectures;
  bool operator==(const SpeculatorVerifier&) const = default;
};

struct SpeculatorConfig {
  ProposalType proposal_type;
  // Kept when neither num_speculative_tokens nor its second key tokens_per_step appears.
  std::uint64_t num_speculative_tokens = 4;
  std::optional<SpeculatorVerifier> verifier;
  std::optional<std::string> model;
  std::optional<ModelIoSpec> io;
  std::optional<std::uint64_t> backbone_hidden_size;
  std::optional<std::uint64_t> vocab_size;
  std::optional<std::string> projected_state_output;
  std::optional<std::string> logits_output;
  std::optional<std::string> input_embedding;
  // This is a plain vector rather than an optional, so an absent key leaves it empty and cannot be
  // told apart from an empty list.
  std::vector<SharedKvGroup> shared_kv;
  std::optional<std::string> target_hidden_output;
  std::optional<MtpHiddenLayout> target_hidden_layout;
  std::optional<std::uint64_t> target_hidden_size;
  std::optional<std::uint64_t> hc_mult;
  std::optional<std::string> mtp_hidden_output;
  std::optional<std::string> mtp_state_output;
  std::optional<MtpKvMode> kv_mode;
  std::optional<MtpTargetInitializer> embedding;
  std::optional<MtpTargetInitializer> lm_head;
  bool operator==(const SpeculatorConfig&) const = default;
};

struct SpecialTokens {
  std::optional<std::int64_t> pad_token_id;
  std::optional<std::int64_t> bos_token_id;
  std::optional<std::vector<std::int64_t>> eos_token_id;
  std::optional<std::int64_t> sep_token_id;
  std::optional<std::int64_t> decoder_start_token_id;
  std::optional<std::int64_t> image_token_id;
  std::optional<std::int64_t> video_token_id;
  std::optional<std::int64_t> vision_start_token_id;
  bool operator==(const SpecialTokens&) const = default;
};

template <>
struct RecordSchema<MtpTargetInitializer> {
  static constexpr std::string_view name = "MtpTargetInitializer";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(MtpTargetInitializer, source, Required),
      CORVANE_FIELD(MtpTargetInitializer, name, Required),
  };
};

template <>
struct RecordSchema<SharedKvGroup> {
  static constexpr std::string_view name = "SharedKvGroup";
  // Only name is Required, so a positional ["g0"] is accepted and leaves target_layers empty and
  // the four inputs absent.
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(SharedKvGroup, name, Required),
      CORVANE_FIELD(SharedKvGroup, target_layers, Defaulted),
      CORVANE_FIELD(SharedKvGroup, key_input, Defaulted),
      CORVANE_FIELD(SharedKvGroup, value_input, Defaulted),
      CORVANE_FIELD(SharedKvGroup, target_key_input, Defaulted),
      CORVANE_FIELD(SharedKvGroup, target_value_input, Defaulted),
  };
};

template <>
struct RecordSchema<SpeculatorVerifier> {
  static constexpr std::string_view name = "SpeculatorVerifier";
  // name_or_path is Optional rather than Defaulted, so a positional verifier needs at least one
  // element. [] fails with "invalid length 0, expected struct SpeculatorVerifier with 2 elements",
  // while [null] gives an absent name and an empty architectures list.
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(SpeculatorVerifier, name_or_path, Optional),
      CORVANE_FIELD(SpeculatorVerifier, architectures, Defaulted),
  };
};

template <>
struct RecordSchema<SpeculatorConfig> {
  static constexpr std::string_view name = "SpeculatorConfig";
  // There are twenty fields and only the first is Required. A positional list holding just the
  // proposal type is accepted, with every other member at its initial value; an empty list fails
  // with "invalid length 0, expected struct SpeculatorConfig with 20 elements". The second keys
  // "method" and "tokens_per_step" select the first two fields. Because matching is by field
  // index, an object that gives both "num_speculative_tokens" and "tokens_per_step" fails with
  // "duplicate field `num_speculative_tokens`".
  static constexpr auto fields = std::tuple{
      field<&SpeculatorConfig::proposal_type>("proposal_type", Presence::Required, "method"),
      field<&SpeculatorConfig::num_speculative_tokens>("num_speculative_tokens",
                                                       Presence::Defaulted, "tokens_per_step"),
      CORVANE_FIELD(SpeculatorConfig, verifier, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, model, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, io, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, backbone_hidden_size, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, vocab_size, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, projected_state_output, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, logits_output, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, input_embedding, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, shared_kv, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, target_hidden_output, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, target_hidden_layout, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, target_hidden_size, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, hc_mult, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, mtp_hidden_output, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, mtp_state_output, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, kv_mode, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, embedding, Defaulted),
      CORVANE_FIELD(SpeculatorConfig, lm_head, Defaulted),
  };
};

template <>
struct RecordSchema<SpecialTokens> {
  static constexpr std::string_view name = "SpecialTokens";
  // Every id is Defaulted, so `{}` and an empty positional list both read as a record with all
  // eight ids absent.
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(SpecialTokens, pad_token_id, Defaulted),
      CORVANE_FIELD(SpecialTokens, bos_token_id, Defaulted),
      CORVANE_FIELD(SpecialTokens, eos_token_id, Defaulted),
      CORVANE_FIELD(SpecialTokens, sep_token_id, Defaulted),
      CORVANE_FIELD(SpecialTokens, decoder_start_token_id, Defaulted),
      CORVANE_FIELD(SpecialTokens, image_token_id, Defaulted),
      CORVANE_FIELD(SpecialTokens, video_token_id, Defaulted),
      CORVANE_FIELD(SpecialTokens, vision_start_token_id, Defaulted),
  };
};

}  // namespace corvane::metadata
