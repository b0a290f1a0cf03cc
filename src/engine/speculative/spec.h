#pragma once

// The speculative methods a request or the engine configuration can name, the proposer models
// they describe, the engine's MTP configuration, and their checks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "metadata/speculator_spec.h"
#include "metadata/value_types.h"

namespace corvane::engine::speculative {

// The MTP proposer as a request or the engine configuration describes it.
struct MtpHeadSpec {
  std::filesystem::path head_model;
  std::string target_hidden_output;
  // A weight file, or a target initializer name when built from package metadata.
  std::filesystem::path embedding_weights;
  std::filesystem::path lm_head_weights;
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_speculative_tokens = 0;
  // The head keeps no KV of its own between runs.
  bool stateless = false;

  std::expected<void, common::Error> validate() const;
  bool operator==(const MtpHeadSpec&) const = default;
};

struct Eagle3ProposerSpec {
  std::filesystem::path head_model;
  // The target's low, middle and high hidden-state outputs, in that order.
  std::vector<std::string> target_hidden_outputs;
  std::filesystem::path embedding_weights;
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_speculative_tokens = 0;
  bool stateless = false;

  std::expected<void, common::Error> validate() const;
  bool operator==(const Eagle3ProposerSpec&) const = default;
};

struct SharedKvGroupSpec {
  std::string name;
  // The last entry is the layer whose KV feeds the group.
  std::vector<std::uint64_t> target_layers;

  bool operator==(const SharedKvGroupSpec&) const = default;
};

struct SharedKvModelSpec {
  std::filesystem::path model;
  std::string target_hidden_output;
  std::filesystem::path embedding_weights;
  std::vector<SharedKvGroupSpec> shared_kv;
  std::uint64_t backbone_hidden_size = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t num_speculative_tokens = 0;

  std::expected<void, common::Error> validate() const;
  bool operator==(const SharedKvModelSpec&) const = default;
};

struct Disabled {
  bool operator==(const Disabled&) const = default;
};
// Speculate with the engine's loaded draft model.
struct DraftModel {
  bool operator==(const DraftModel&) const = default;
};
struct PromptLookup {
  std::uint64_t ngram = 0;
  std::uint64_t max_tokens = 0;
  bool operator==(const PromptLookup&) const = default;
};

using SpeculativeMethod =
    std::variant<Disabled, DraftModel, PromptLookup, MtpHeadSpec, Eagle3ProposerSpec,
                 SharedKvModelSpec>;

// Layout of the target hidden-state output that feeds the MTP head ([batch, sequence, hidden]
// or [batch, sequence, hc_mult, hidden]) and how the head's own KV relates to the tokens the
// target accepts: the package metadata's own enumerations.
using metadata::MtpHiddenLayout;
using metadata::MtpKvMode;

// Where a proposer weight comes from: a file of little-endian f32 values, or an initializer of
// the target model's graph.
struct WeightFile {
  std::filesystem::path path;
  bool operator==(const WeightFile&) const = default;
};
struct TargetInitializer {
  std::string name;
  bool operator==(const TargetInitializer&) const = default;
};
using WeightSource = std::variant<WeightFile, TargetInitializer>;

// The engine's MTP configuration, built once at load.
struct MtpProposerConfig {
  WeightSource embedding_weights;
  WeightSource lm_head_weights;
  MtpHeadSpec head;
  std::string mtp_hidden_output;
  std::optional<std::string> mtp_state_output;
  // How many hidden-state copies the target emits per position.
  std::uint64_t hc_mult = 1;
  MtpHiddenLayout target_hidden_layout = MtpHiddenLayout::Bsh;
  MtpKvMode kv_mode = MtpKvMode::ProposalLocal;

  // The configuration of an engine whose default method is MTP: weights from the head's files,
  // one hidden-state copy in BSH layout, output "mtp_hidden", no recurrent state.
  explicit MtpProposerConfig(MtpHeadSpec head);

  // The configuration a package's metadata describes: weights are the target's initializers
  // of the given names, and `vocab_size` is the target model's static vocabulary size.
  static MtpProposerConfig from_proposer_spec(const metadata::MtpProposerSpec& spec,
                                              std::uint64_t vocab_size);

  std::expected<void, common::Error> validate() const;
  bool operator==(const MtpProposerConfig&) const = default;
};

}  // namespace corvane::engine::speculative
