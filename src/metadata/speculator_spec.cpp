/*
 * Turns one speculative-decoding section of a package's metadata into a typed proposer
 * description. from_speculator_config switches on the proposal kind. Mtp and SharedKv sections go
 * through their own validators, which check required fields in a fixed order and stop at the first
 * failure. Those validators also fill defaults for optional output names and join file names to
 * the package directory through package_path. Other known kinds become NotYetSupportedProposer,
 * unrecognised ones become UnknownProposer, and a failed check also becomes an UnknownProposer
 * holding its message; debug_string renders whichever variant was chosen.
 */
#include "metadata/speculator_spec.h"

#include <expected>
#include <utility>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/excerpt.h"

namespace corvane::metadata {
namespace {

using Check = std::expected<void, std::string>;

// Joins a file name from the metadata to the package directory. Absolute names and names that
// climb out of the directory are refused: metadata must not make the runtime open files
// elsewhere on the machine.
std::expected<std::filesystem::path, std::string> package_path(
    const std::filesystem::path& model_dir, const std::string& name, std::string_view kind,
    std::string_view key) {
  const std::filesystem::path relative(name);
  const auto normal = relative.lexically_normal();
  // lexically_normal folds inner `..` steps first, so "a/../../w.bin" becomes "../w.bin" and is
  // caught, while "a/../w.bin" becomes "w.bin" and passes.
  const bool escapes = !normal.empty() && *normal.begin() == "..";
  if (relative.has_root_name() || relative.has_root_directory() || escapes) {
    return std::unexpected(fmt::format(
        "{} metadata `{}` must be a relative path inside the model directory, got '{}'", kind,
        key, common::excerpt(name)));
  }
  // The relative name as written is joined, not its normalised form, so the returned path may
  // still contain `.` or inner `..` steps.
  return model_dir / relative;
}

// Checks run in a fixed order and only the first failure's message is returned. The embedding and
// lm_head names are moved out of `s`, so `s` must not be read for them afterwards.
std::expected<MtpProposerSpec, std::string> mtp_spec(const std::filesystem::path& model_dir,
                                                     SpeculatorConfig& s) {
  auto missing = [](std::string_view key) {
    return std::unexpected(fmt::format("mtp metadata is missing `{}`", key));
  };
  if (!s.model || s.model->empty()) return missing("model");
  auto model = package_path(model_dir, *s.model, "mtp", "model");
  if (!model) return std::unexpected(model.error());
  if (!s.target_hidden_size || *s.target_hidden_size == 0) return missing("target_hidden_size");
  if (!s.hc_mult || *s.hc_mult == 0) return missing("hc_mult");
  // The product is only checked here, not stored: e.g. hc_mult 4 and target_hidden_size 7168 give
  // 28672, while a product past 2^64 rejects the section.
  if (!common::checked_mul(*s.hc_mult, *s.target_hidden_size)) {
    return std::unexpected(
        std::string("mtp metadata `hc_mult` * `target_hidden_size` does not fit in 64 bits"));
  }
  if (!s.embedding) return missing("embedding");
  if (s.embedding->name.empty()) {
    return std::unexpected(std::string("mtp metadata `embedding.name` must not be empty"));
  }
  if (!s.lm_head) return missing("lm_head");
  if (s.lm_head->name.empty()) {
    return std::unexpected(std::string("mtp metadata `lm_head.name` must not be empty"));
  }
  if (s.num_speculative_tokens == 0) {
    return std::unexpected(
        std::string("mtp metadata `num_speculative_tokens` must be greater than zero"));
  }
  // Optional fields fall back to fixed defaults, so a section naming none gets "hidden_states",
  // "mtp_hidden" and "mtp_state", the BSHC layout and proposal-local KV.
  MtpProposerSpec spec;
  spec.model = std::move(*model);
  spec.num_speculative_tokens = s.num_speculative_tokens;
  spec.target_hidden_output = s.target_hidden_output.value_or("hidden_states");
  spec.target_hidden_layout = s.target_hidden_layout.value_or(MtpHiddenLayout::Bshc);
  spec.target_hidden_size = *s.target_hidden_size;
  spec.hc_mult = *s.hc_mult;
  spec.mtp_hidden_output = s.mtp_hidden_output.value_or("mtp_hidden");
  spec.mtp_state_output = s.mtp_state_output.value_or("mtp_state");
  spec.kv_mode = s.kv_mode.value_or(MtpKvMode::ProposalLocal);
  spec.embedding_initializer = std::move(s.embedding->name);
  spec.lm_head_initializer = std::move(s.lm_head->name);
  return spec;
}

// Used only when the section has no `io` block: the proposer is fed embeddings and reads shared
// KV, with input names fixed and output names taken from the section or their defaults.
ModelIoSpec default_shared_kv_io(const SpeculatorConfig& s) {
  ModelIoSpec io;
  io.sequence_source = SequenceInputKind::InputsEmbeds;
  io.kv_ownership = KvOwnership::Shared;
  io.inputs_embeds_input = "inputs_embeds";
  io.attention_mask_input = "attention_mask";
  io.position_ids_input = "position_ids";
  io.logits_output = s.logits_output.value_or("logits");
  io.hidden_output = s.projected_state_output.value_or("projected_state");
  return io;
}

// Applies to a declared and a defaulted io block alike; at least one of the two output roles must
// be named, and either one alone is enough.
Check check_shared_kv_io(const ModelIoSpec& io) {
  if (io.sequence_source != SequenceInputKind::InputsEmbeds) {
    return std::unexpected(
        std::string("shared_kv metadata `io.sequence_source` must be `inputs_embeds`"));
  }
  if (io.kv_ownership != KvOwnership::Shared) {
    return std::unexpected(std::string("shared_kv metadata `io.kv_ownership` must be `shared`"));
  }
  if (!io.inputs_embeds_input || io.inputs_embeds_input->empty()) {
    return std::unexpected(std::string("shared_kv metadata is missing `io.inputs_embeds_input`"));
  }
  const bool logits = io.logits_output && !io.logits_output->empty();
  const bool hidden = io.hidden_output && !io.hidden_output->empty();
  if (!logits && !hidden) {
    return std::unexpected(std::string(
        "shared_kv metadata must declare at least one output role: `io.logits_output` or "
        "`io.hidden_output`"));
  }
  return {};
}

std::expected<SharedKvProposerSpec, std::string> shared_kv_spec(
    const std::filesystem::path& model_dir, SpeculatorConfig& s) {
  auto missing = [](std::string_view key) {
    return std::unexpected(fmt::format("shared_kv metadata is missing `{}`", key));
  };
  auto not_zero = [](std::string_view key) {
    return std::unexpected(fmt::format("shared_kv metadata `{}` must be greater than zero", key));
  };
  // An empty model name would name the package directory itself.
  if (!s.model || s.model->empty()) return missing("model");
  auto model = package_path(model_dir, *s.model, "shared_kv", "model");
  if (!model) return std::unexpected(model.error());
  if (!s.backbone_hidden_size) return missing("backbone_hidden_size");
  if (*s.backbone_hidden_size == 0) return not_zero("backbone_hidden_size");
  if (!s.vocab_size) return missing("vocab_size");
  if (*s.vocab_size == 0) return not_zero("vocab_size");
  if (!s.input_embedding || s.input_embedding->empty()) {
    return std::unexpected(std::string(
        "shared_kv metadata is missing `input_embedding` (target input-token embedding table "
        "required to build the assistant's inputs_embeds)"));
  }
  auto input_embedding = package_path(model_dir, *s.input_embedding, "shared_kv",
                                      "input_embedding");
  if (!input_embedding) return std::unexpected(input_embedding.error());
  if (s.shared_kv.empty()) {
    return std::unexpected(
        std::string("shared_kv metadata declares no `shared_kv` binding groups"));
  }
  // The first group with no target layers names the whole failure; its name comes from the file,
  // so it is shortened by excerpt.
  for (const auto& group : s.shared_kv) {
    if (group.target_layers.empty()) {
      return std::unexpected(
          fmt::format("shared_kv group '{}' lists no `target_layers`", common::excerpt(group.name)));
    }
  }
  // A declared io block is moved out of the section and replaces the default entirely; nothing
  // from default_shared_kv_io is merged into it.
  ModelIoSpec io = s.io ? std::move(*s.io) : default_shared_kv_io(s);
  if (auto ok = check_shared_kv_io(io); !ok) return std::unexpected(ok.error());
  if (s.num_speculative_tokens == 0) return not_zero("num_speculative_tokens");

  SharedKvProposerSpec spec;
  spec.model = std::move(*model);
  spec.num_speculative_tokens = s.num_speculative_tokens;
  spec.backbone_hidden_size = *s.backbone_hidden_size;
  spec.vocab_size = *s.vocab_size;
  spec.projected_state_output = s.projected_state_output.value_or("projected_state");
  // These two fields come straight from the section with their defaults, independent of the names
  // in `io`, which a declared io block may set differently.
  spec.logits_output = s.logits_output.value_or("logits");
  spec.input_embedding = std::move(*input_embedding);
  spec.shared_kv = std::move(s.shared_kv);
  spec.io = std::move(io);
  return spec;
}

std::string_view kind_name(ProposalKind kind) {
  switch (kind) {
    case ProposalKind::Eagle3: return "Eagle3";
    case ProposalKind::PEagle: return "PEagle";
    case ProposalKind::Mtp: return "Mtp";
    case ProposalKind::DFlash: return "DFlash";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

}  // namespace

// `section` is taken by value so the validators can move strings out of it. The verifier, proposal
// type and token count are then moved or copied into the result whatever proposer was chosen, so
// an invalid section still carries them.
SpeculatorSpec ProposerSpec::from_speculator_config(const std::filesystem::path& model_dir,
                                                    SpeculatorConfig section,
                                                    bool from_config_json) {
  ProposerSpec proposer;
  using K = ProposalType::Kind;
  switch (section.proposal_type.kind) {
    case K::Eagle3: proposer.value = NotYetSupportedProposer{ProposalKind::Eagle3}; break;
    case K::PEagle: proposer.value = NotYetSupportedProposer{ProposalKind::PEagle}; break;
    case K::DFlash: proposer.value = NotYetSupportedProposer{ProposalKind::DFlash}; break;
    // The unrecognised name is copied here because proposal_type itself is moved into the result
    // further down.
    case K::Other: proposer.value = UnknownProposer{section.proposal_type.other}; break;
    case K::Mtp: {
      auto spec = mtp_spec(model_dir, section);
      if (spec) {
        proposer.value = std::move(*spec);
      } else {
        // The validator's message becomes the proposer, so callers detect a failed section by
        // checking unknown(), not by an error return.
        proposer.value = UnknownProposer{std::move(spec.error())};
      }
      break;
    }
    case K::SharedKv: {
      auto spec = shared_kv_spec(model_dir, section);
      if (spec) {
        proposer.value = std::move(*spec);
      } else {
        proposer.value = UnknownProposer{std::move(spec.error())};
      }
      break;
    }
  }
  SpeculatorSpec out;
  out.model_dir = model_dir;
  out.verifier = std::move(section.verifier);
  out.proposer = std::move(proposer);
  out.proposal_type = std::move(section.proposal_type);
  out.num_speculative_tokens = section.num_speculative_tokens;
  out.from_config_json = from_config_json;
  return out;
}

std::string ProposerSpec::debug_string() const {
  if (const auto* m = mtp()) {
    return fmt::format("Mtp(model: \"{}\", num_speculative_tokens: {})", m->model.string(),
                       m->num_speculative_tokens);
  }
  if (const auto* s = shared_kv()) {
    return fmt::format("SharedKv(model: \"{}\", num_speculative_tokens: {})", s->model.string(),
                       s->num_speculative_tokens);
  }
  if (const auto* n = not_yet_supported()) {
    return fmt::format("NotYetSupported({})", kind_name(n->kind));
  }
  // Every other alternative returned above, so unknown() is not null here. substr(7) drops the
  // leading "string " written by describe_string, leaving the quoted, escaped and possibly
  // shortened message.
  return fmt::format("Unknown({})", describe_string(unknown()->message).substr(7));
}

}  // namespace corvane::metadata
