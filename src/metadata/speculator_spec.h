#pragma once

// The typed proposer description built from a package's speculative-decoding section.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "metadata/io_records.h"
#include "metadata/speculative_records.h"
#include "metadata/value_types.h"

namespace corvane::metadata {

enum class ProposalKind : std::uint8_t { Eagle3, PEagle, Mtp, DFlash };

// A multi-token-prediction head fed with the target's hidden state.
struct MtpProposerSpec {
  std::filesystem::path model;  // inside the model directory
  std::uint64_t num_speculative_tokens = 0;  // never 0
  std::string target_hidden_output;          // default "hidden_states"
  MtpHiddenLayout target_hidden_layout = MtpHiddenLayout::Bshc;
  std::uint64_t target_hidden_size = 0;  // never 0
  std::uint64_t hc_mult = 0;             // never 0
  std::string mtp_hidden_output;         // default "mtp_hidden"
  std::string mtp_state_output;          // default "mtp_state"
  MtpKvMode kv_mode = MtpKvMode::ProposalLocal;
  std::string embedding_initializer;  // never empty
  std::string lm_head_initializer;    // never empty
  bool operator==(const MtpProposerSpec&) const = default;
};

// A proposer that reads KV produced by the target model.
struct SharedKvProposerSpec {
  std::filesystem::path model;  // inside the model directory
  std::uint64_t num_speculative_tokens = 0;  // never 0
  std::uint64_t backbone_hidden_size = 0;    // never 0
  std::uint64_t vocab_size = 0;              // never 0
  std::string projected_state_output;        // default "projected_state"
  std::string logits_output;                 // default "logits"
  std::filesystem::path input_embedding;     // inside the model directory
  std::vector<SharedKvGroup> shared_kv;      // at least one group, each with target layers
  ModelIoSpec io;
  bool operator==(const SharedKvProposerSpec&) const = default;
};

// A recognised proposal type the runtime does not run.
struct NotYetSupportedProposer {
  ProposalKind kind = ProposalKind::Eagle3;
  bool operator==(const NotYetSupportedProposer&) const = default;
};

// An unrecognised proposal type as written, or the message of the first failed check.
struct UnknownProposer {
  std::string message;
  bool operator==(const UnknownProposer&) const = default;
};

struct SpeculatorSpec;

struct ProposerSpec {
  std::variant<SharedKvProposerSpec, MtpProposerSpec, NotYetSupportedProposer, UnknownProposer>
      value;

  // Validates a speculative section into a proposer. Never fails: a section that is incomplete
  // for its kind yields UnknownProposer with the reason; the caller decides what that means.
  static SpeculatorSpec from_speculator_config(const std::filesystem::path& model_dir,
                                               SpeculatorConfig section, bool from_config_json);

  const MtpProposerSpec* mtp() const { return std::get_if<MtpProposerSpec>(&value); }
  const SharedKvProposerSpec* shared_kv() const {
    return std::get_if<SharedKvProposerSpec>(&value);
  }
  const UnknownProposer* unknown() const { return std::get_if<UnknownProposer>(&value); }
  const NotYetSupportedProposer* not_yet_supported() const {
    return std::get_if<NotYetSupportedProposer>(&value);
  }

  // Debug form for messages: "Mtp(..)", "SharedKv(..)", "NotYetSupported(Eagle3)",
  // "Unknown(\"...\")".
  std::string debug_string() const;

  bool operator==(const ProposerSpec&) const = default;
};

struct SpeculatorSpec {
  std::filesystem::path model_dir;
  std::optional<SpeculatorVerifier> verifier;
  ProposerSpec proposer;
  ProposalType proposal_type;
  std::uint64_t num_speculative_tokens = 0;
  bool from_config_json = false;  // the section came from "config.json"
  bool operator==(const SpeculatorSpec&) const = default;
};

}  // namespace corvane::metadata
