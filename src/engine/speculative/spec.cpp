/*
 * Checks the proposer specs for the fields a load needs, and builds the engine's MTP
 * configuration. Each validate stops at the first broken rule and returns its message as a
 * common::Error; an empty expected means the spec passed. MtpProposerConfig::validate runs the
 * head spec's checks first and then the rules that tie hc_mult to the hidden layout and the state
 * output. There are two ways to build the configuration: the constructor takes weights from files,
 * and from_proposer_spec takes them from target initializer names found in package metadata.
 */
#include "engine/speculative/spec.h"

#include <algorithm>
#include <utility>

namespace corvane::engine::speculative {

namespace {

// Wraps a message as the unexpected result, so each check fits on one line.
std::expected<void, common::Error> fail(std::string message) {
  return std::unexpected(common::Error(std::move(message)));
}

}  // namespace

std::expected<void, common::Error> MtpHeadSpec::validate() const {
  if (head_model.empty()) return fail("MTP head_model must not be empty");
  if (target_hidden_output.empty()) return fail("MTP target_hidden_output must not be empty");
  if (embedding_weights.empty() || lm_head_weights.empty())
    return fail("MTP embedding_weights and lm_head_weights must not be empty");
  if (vocab_size == 0 || hidden_size == 0)
    return fail("MTP vocab_size and hidden_size must be greater than zero");
  if (num_speculative_tokens == 0)
    return fail("MTP num_speculative_tokens must be greater than zero");
  return {};
}

std::expected<void, common::Error> Eagle3ProposerSpec::validate() const {
  // This needs exactly three names and none of them empty, so a list of two or four names fails,
  // as does any empty string.
  const bool three_names =
      target_hidden_outputs.size() == 3 &&
      std::ranges::none_of(target_hidden_outputs, [](const auto& n) { return n.empty(); });
  if (!three_names)
    return fail(
        "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high "
        "output names");
  if (vocab_size == 0 || hidden_size == 0)
    return fail("EAGLE-3 vocab_size and hidden_size must be greater than zero");
  if (num_speculative_tokens == 0)
    return fail("EAGLE-3 num_speculative_tokens must be greater than zero");
  return {};
}

// The checks run in a fixed order: the hidden output, then the sizes, then the token count, then
// the groups. The first failure decides the message.
std::expected<void, common::Error> SharedKvModelSpec::validate() const {
  if (target_hidden_output.empty())
    return fail("shared-KV proposer target_hidden_output must not be empty");
  if (backbone_hidden_size == 0 || vocab_size == 0)
    return fail(
        "shared-KV proposer backbone_hidden_size and vocab_size must be greater than zero");
  if (num_speculative_tokens == 0)
    return fail("shared-KV proposer num_speculative_tokens must be greater than zero");
  if (shared_kv.empty()) return fail("shared-KV proposer requires at least one shared_kv binding group");
  // Groups are checked in list order, and the first group with an empty name or no target layers
  // fails the whole spec.
  for (const auto& group : shared_kv) {
    if (group.name.empty()) return fail("shared-KV proposer shared_kv group name must not be empty");
    if (group.target_layers.empty())
      return std::unexpected(common::make_error(
          "shared-KV proposer shared_kv group '{}' must list at least one target layer",
          group.name));
  }
  return {};
}

// Members are initialized in declaration order, so both WeightFile sources read head_spec's paths
// before head_spec is moved into head. Declaring head earlier would read a moved-from spec.
MtpProposerConfig::MtpProposerConfig(MtpHeadSpec head_spec)
    : embedding_weights(WeightFile{head_spec.embedding_weights}),
      lm_head_weights(WeightFile{head_spec.lm_head_weights}),
      head(std::move(head_spec)),
      mtp_hidden_output("mtp_hidden") {}

// The initializer names go into the head spec's path fields, so head.validate still rejects empty
// names. The WeightFile sources the constructor made are then replaced by TargetInitializer
// sources with the same names. vocab_size comes from the caller, not from the metadata spec.
MtpProposerConfig MtpProposerConfig::from_proposer_spec(const metadata::MtpProposerSpec& spec,
                                                        std::uint64_t vocab_size) {
  MtpProposerConfig config(MtpHeadSpec{
      .head_model = spec.model,
      .target_hidden_output = spec.target_hidden_output,
      .embedding_weights = spec.embedding_initializer,
      .lm_head_weights = spec.lm_head_initializer,
      .vocab_size = vocab_size,
      .hidden_size = spec.target_hidden_size,
      .num_speculative_tokens = spec.num_speculative_tokens,
      .stateless = false,
  });
  config.embedding_weights = TargetInitializer{spec.embedding_initializer};
  config.lm_head_weights = TargetInitializer{spec.lm_head_initializer};
  config.mtp_hidden_output = spec.mtp_hidden_output;
  config.mtp_state_output = spec.mtp_state_output;
  config.hc_mult = spec.hc_mult;
  config.target_hidden_layout = spec.target_hidden_layout;
  config.kv_mode = spec.kv_mode;
  return config;
}

std::expected<void, common::Error> MtpProposerConfig::validate() const {
  // The head spec's own rules run first, so an empty head_model is reported before any hc_mult
  // problem.
  if (auto ok = head.validate(); !ok) return ok;
  if (mtp_hidden_output.empty()) return fail("MTP mtp_hidden_output must not be empty");
  if (mtp_state_output && mtp_state_output->empty())
    return fail("MTP mtp_state_output must not be empty when provided");
  if (hc_mult == 0) return fail("MTP hc_mult must be greater than zero");
  // For example, hc_mult 4 with the Bsh layout fails here. hc_mult 4 with another layout but no
  // mtp_state_output fails on the next check. hc_mult 1 passes both checks.
  if (hc_mult != 1 && target_hidden_layout == MtpHiddenLayout::Bsh)
    return fail("MTP BSH target_hidden_layout requires hc_mult == 1");
  if (hc_mult != 1 && !mtp_state_output) return fail("MTP hc_mult > 1 requires mtp_state_output");
  return {};
}

}  // namespace corvane::engine::speculative
