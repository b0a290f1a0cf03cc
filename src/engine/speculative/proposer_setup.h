#pragma once

// Setting up a head proposer when the engine loads: the target decoder must expose the hidden
// state the proposer reads, the proposer graph is opened and inspected against its
// configured settings, and the weights it shares with the target are read. Also the proposers
// a model package itself declares.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "engine/engine_error.h"
#include "engine/speculative/head_steps.h"
#include "engine/speculative/spec.h"
#include "engine/speculative/weights.h"
#include "metadata/inference_metadata.h"
#include "ort/eagle3.h"
#include "ort/env.h"
#include "ort/mtp_head.h"
#include "ort/session.h"
#include "ort/session_plan.h"
#include "ort/shared_kv_proposer.h"

namespace corvane::engine::speculative {

// The decoder output found by name, or the proposer's "target model must expose" error.
std::expected<const ort::SessionIoInfo*, EngineError> require_mtp_hidden_output(const ort::SessionIoInfo* found,
                                                                                std::string_view name);
std::expected<const ort::SessionIoInfo*, EngineError> require_eagle3_hidden_output(const ort::SessionIoInfo* found,
                                                                                   std::string_view name);
std::expected<const ort::SessionIoInfo*, EngineError> require_shared_kv_hidden_output(
    const ort::SessionIoInfo* found, std::string_view name);
std::expected<ort::eagle3::Eagle3HeadInfo, EngineError> require_eagle3_head_io(
    std::optional<ort::eagle3::Eagle3HeadInfo> info);
std::expected<ort::shared_kv_proposer::SharedKvProposerInfo, EngineError> require_shared_kv_proposer_io(
    std::optional<ort::shared_kv_proposer::SharedKvProposerInfo> info);

// A proposer's vocabulary against the width of the target's logits: an id the proposer can name
// must be one the target can read and score. Nothing to compare when either is unknown.
std::expected<void, EngineError> check_target_vocab(std::string_view proposer, std::optional<std::uint64_t> vocab,
                                                    std::optional<std::uint64_t> target_vocab);

// What a set-up reads of the engine load.
struct ProposerLoadContext {
  std::span<const ort::SessionIoInfo> decoder_outputs;
  std::filesystem::path decoder_path;
  const ort::OrtEnvironment& environment;
  // Copied for every session opened.
  const ort::SessionPlan& plan;
  // The width of the target's logits, when static: every proposer vocabulary must equal it.
  std::optional<std::uint64_t> target_vocab;
  // The number of target layers whose KV the pages hold; none when the target's KV is not
  // paged (no request speculates then).
  std::optional<std::uint64_t> target_kv_layers;
};

// A loaded MTP head: the per-request MTP state is built from it.
struct LoadedMtpProposer {
  MtpProposerConfig config;
  std::shared_ptr<const ort::Session> session;
  ort::MtpHeadOptions options;
  std::shared_ptr<const MtpWeights> weights;
};

struct LoadedEagle3Proposer {
  Eagle3ProposerSpec spec;
  std::shared_ptr<const ort::Session> session;
  ort::eagle3::Eagle3HeadInfo info;
  std::shared_ptr<const DenseWeightMatrix> embedding;
};

struct LoadedSharedKvProposer {
  SharedKvModelSpec spec;
  std::shared_ptr<const ort::Session> session;
  ort::shared_kv_proposer::SharedKvProposerInfo info;
  std::shared_ptr<const DenseWeightMatrix> embedding;
};

// The engine's loaded head proposer, at most one of them.
struct LoadedProposers {
  std::optional<LoadedMtpProposer> mtp;
  std::optional<LoadedEagle3Proposer> eagle3;
  std::optional<LoadedSharedKvProposer> shared_kv;
};

std::expected<LoadedMtpProposer, EngineError> setup_mtp_proposer(const ProposerLoadContext& load,
                                                                 const MtpProposerConfig& config);
std::expected<LoadedEagle3Proposer, EngineError> setup_eagle3_proposer(const ProposerLoadContext& load,
                                                                       const Eagle3ProposerSpec& spec);
std::expected<LoadedSharedKvProposer, EngineError> setup_shared_kv_proposer(const ProposerLoadContext& load,
                                                                           const SharedKvModelSpec& spec);

// The MTP configuration of the metadata's speculative section, with the vocabulary of the
// decoder's "logits" output; none when the section is absent or not MTP.
std::expected<std::optional<MtpProposerConfig>, EngineError> resolve_mtp_metadata(
    const metadata::InferenceMetadata& metadata, const std::filesystem::path& model_dir,
    std::span<const ort::SessionIoInfo> decoder_outputs);

// The shared-KV method a package's speculator section describes, reading the first
// Float32 decoder output of the backbone width whose name does not hold "logits"; none when
// the package has no such section or no such output. Never fails.
std::optional<SpeculativeMethod> speculative_method_from_package(const std::filesystem::path& model_dir,
                                                                 std::span<const ort::SessionIoInfo> decoder_outputs);
// The same for the section load_speculator_spec already found.
std::optional<SpeculativeMethod> speculative_method_from_spec(const std::optional<metadata::SpeculatorSpec>& spec,
                                                              std::span<const ort::SessionIoInfo> decoder_outputs);

}  // namespace corvane::engine::speculative
