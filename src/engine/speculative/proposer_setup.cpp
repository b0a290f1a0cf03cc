/*
 * Turns a proposer description into a loaded proposer, checking it against the target decoder
 * before any request runs. Each setup function validates its spec, matches its vocabulary to the
 * target's logits vocabulary, finds and checks the target hidden-state output it reads, opens the
 * head model as a session, compares the head's inspected I/O with the configured sizes and reads
 * the embedding weights (for MTP also the LM head). resolve_mtp_metadata builds an MTP
 * configuration from package metadata, and speculative_method_from_spec derives a shared-KV method
 * from a package's speculator section, warning and decoding plainly when it cannot.
 */
#include "engine/speculative/proposer_setup.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/excerpt.h"
#include "common/keyed_hash.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "engine/load_helpers.h"
#include "metadata/metadata_loader.h"

namespace corvane::engine::speculative {

namespace {

using ort::TensorElementType;

// std::unexpected<EngineError> converts to any Result type, so every check below can return
// fail(...) directly.
std::unexpected<EngineError> fail(std::string message) { return std::unexpected(EngineError(std::move(message))); }

// The first decoder output named exactly `name`.
const ort::SessionIoInfo* find_output(std::span<const ort::SessionIoInfo> outputs, std::string_view name) {
  // Only the first output with the name counts; a later duplicate is never seen.
  const auto it = std::ranges::find_if(outputs, [&](const auto& o) { return o.name == name; });
  return it == outputs.end() ? nullptr : &*it;
}

bool ends_in(const ort::SessionIoInfo& output, std::uint64_t width) {
  // The >= 1 test comes before the cast, so a last dimension below 1 never matches. Example with
  // width 4096: {1,-1,4096} matches, {1,-1,-1} and {} do not.
  return !output.dims.empty() && output.dims.back() >= 1 && static_cast<std::uint64_t>(output.dims.back()) == width;
}

Result<std::shared_ptr<const ort::Session>> open_proposer(const ProposerLoadContext& load,
                                                          const std::filesystem::path& path, const char* context) {
  // Creation errors get the caller's context prefix, such as "Failed to load EAGLE-3 head".
  auto session = ort::Session::create(load.environment, path, load.plan);
  if (!session) return fail(fmt::format("{}: {}", context, session.error().to_string()));
  // The session is held as a shared pointer to const, which is how the loaded proposer structs
  // store it.
  return std::shared_ptr<const ort::Session>(std::move(*session));
}

Result<std::shared_ptr<const DenseWeightMatrix>> read_embedding(const std::filesystem::path& path, std::uint64_t vocab,
                                                                std::uint64_t hidden, const char* context) {
  // The file must hold exactly vocab x hidden float32 values; read errors pass through as they
  // are, while shape errors get the context prefix.
  auto values = read_f32_weights(path, f32_matrix_bytes(vocab, hidden));
  if (!values) return std::unexpected(values.error());
  auto matrix = embedding_matrix(std::move(*values), vocab, hidden);
  if (!matrix) return fail(fmt::format("{}: {}", context, matrix.error().message()));
  return std::make_shared<const DenseWeightMatrix>(std::move(*matrix));
}

// The Float32 check and the "ends in the hidden size" check shared by EAGLE-3 and shared-KV.
Result<void> check_float_hidden_output(const ort::SessionIoInfo& output, std::uint64_t width, const char* kind,
                                       const char* size_name) {
  // EAGLE-3 and shared-KV accept only Float32 here, whereas MTP below also accepts Float16 and
  // BFloat16.
  if (output.element_type != TensorElementType::Float32) {
    return fail(fmt::format("{} target hidden-state output '{}' must be Float32, got {}", kind,
                            common::excerpt(output.name),
                            output.element_type));
  }
  if (!ends_in(output, width)) {
    return fail(fmt::format("{} target hidden-state output '{}' shape {} does not end in configured {} {}", kind,
                            common::excerpt(output.name), common::excerpt(ort::format_shape(output.dims)), size_name,
                            width));
  }
  return {};
}

}  // namespace

Result<void> check_target_vocab(std::string_view proposer, std::optional<std::uint64_t> vocab,
                                std::optional<std::uint64_t> target_vocab) {
  // Passes whenever either vocabulary is unknown; only two known, different values fail, e.g.
  // 32000 against 32064.
  if (!vocab || !target_vocab || *vocab == *target_vocab) return {};
  return fail(fmt::format("{} vocabulary {} does not match the target model's logits vocabulary {}", proposer, *vocab,
                          *target_vocab));
}

Result<const ort::SessionIoInfo*> require_mtp_hidden_output(const ort::SessionIoInfo* found, std::string_view name) {
  // The require_ helpers turn a missing lookup into an error naming the proposer kind; names are
  // excerpted before they go into messages.
  if (found == nullptr) {
    return fail(fmt::format("MTP target model must expose hidden-state output '{}'", common::excerpt(name)));
  }
  return found;
}

Result<const ort::SessionIoInfo*> require_eagle3_hidden_output(const ort::SessionIoInfo* found,
                                                               std::string_view name) {
  if (found == nullptr) {
    return fail(fmt::format("EAGLE-3 target model must expose hidden-state output '{}'", common::excerpt(name)));
  }
  return found;
}

Result<const ort::SessionIoInfo*> require_shared_kv_hidden_output(const ort::SessionIoInfo* found,
                                                                  std::string_view name) {
  if (found == nullptr) {
    return fail(fmt::format("shared-KV proposer target model must expose hidden-state output '{}'", common::excerpt(name)));
  }
  return found;
}

Result<ort::eagle3::Eagle3HeadInfo> require_eagle3_head_io(std::optional<ort::eagle3::Eagle3HeadInfo> info) {
  // An empty result means the session opened but its inputs and outputs are not those of an
  // EAGLE-3 head.
  if (!info) return fail("configured EAGLE-3 head model does not expose EAGLE-3 head I/O");
  return *info;
}

Result<ort::shared_kv_proposer::SharedKvProposerInfo> require_shared_kv_proposer_io(
    std::optional<ort::shared_kv_proposer::SharedKvProposerInfo> info) {
  if (!info) return fail("configured shared-KV proposer model does not expose proposer I/O");
  // The info is moved out rather than copied, as it carries the list of group inputs.
  return std::move(*info);
}

Result<LoadedMtpProposer> setup_mtp_proposer(const ProposerLoadContext& load, const MtpProposerConfig& config) {
  if (auto ok = config.validate(); !ok) return std::unexpected(ok.error());
  // Refused right after validation, before any model or weight file is opened.
  if (config.kv_mode == MtpKvMode::AcceptedPrefix) {
    return fail(
        "MTP kv_mode accepted_prefix is declared but not executable: the frozen Vantor contract does not define "
        "correction-token/cache alignment");
  }
  const auto& head_spec = config.head;
  if (auto ok = check_target_vocab("MTP head", head_spec.vocab_size, load.target_vocab); !ok) {
    return std::unexpected(ok.error());
  }
  auto output = require_mtp_hidden_output(find_output(load.decoder_outputs, head_spec.target_hidden_output),
                                          head_spec.target_hidden_output);
  if (!output) return std::unexpected(output.error());
  const auto& out = **output;
  // The target hidden state may be any of the three float types here, unlike the EAGLE-3 and
  // shared-KV checks.
  if (out.element_type != TensorElementType::Float32 && out.element_type != TensorElementType::Float16 &&
      out.element_type != TensorElementType::BFloat16) {
    return fail(fmt::format("MTP target hidden-state output '{}' must be Float32, Float16, or BFloat16, got {}",
                            common::excerpt(out.name), out.element_type));
  }
  const bool bshc = config.target_hidden_layout == MtpHiddenLayout::Bshc;
  const auto& dims = out.dims;
  // Bshc needs rank 4 with dimension 2 equal to hc_mult, Bsh needs rank 3; both must end in the
  // hidden size. With hidden 4096 and hc_mult 4, {1,-1,4,4096} passes as Bshc and {1,-1,4096} as
  // Bsh. The dims[2] >= 0 test keeps a negative size from being cast.
  const bool shape_ok =
      bshc ? dims.size() == 4 && dims[2] >= 0 && static_cast<std::uint64_t>(dims[2]) == config.hc_mult &&
                 ends_in(out, head_spec.hidden_size)
           : dims.size() == 3 && ends_in(out, head_spec.hidden_size);
  if (!shape_ok) {
    return fail(fmt::format(
        "MTP target hidden-state output '{}' shape {} does not match configured {} with hc_mult {} and hidden size {}",
        out.name, ort::format_shape(dims), bshc ? "Bshc" : "Bsh", config.hc_mult, head_spec.hidden_size));
  }

  auto session = open_proposer(load, head_spec.head_model, "Failed to load MTP head");
  if (!session) return std::unexpected(session.error());
  // The options are built once and returned in the loaded proposer, so the head created here for
  // inspection and later per-request states use the same settings.
  const ort::MtpHeadOptions options{config.mtp_hidden_output, config.mtp_state_output, 1, config.hc_mult,
                                    head_spec.stateless, bshc};
  auto head = ort::MtpHead::create(**session, options);
  if (!head) return fail(fmt::format("Failed to inspect MTP head: {}", head.error().to_string()));
  // The head's own hidden width must equal the configured width the target output was checked
  // against above.
  if (head->hidden() != head_spec.hidden_size) {
    return fail(fmt::format("MTP head hidden size {} does not match configured target hidden size {}", head->hidden(),
                            head_spec.hidden_size));
  }

  // Each weight is either a named target initializer or a file; the two must agree, and a mixed
  // pair is refused below.
  const auto* embedding_init = std::get_if<TargetInitializer>(&config.embedding_weights);
  const auto* lm_head_init = std::get_if<TargetInitializer>(&config.lm_head_weights);
  std::shared_ptr<const MtpWeights> weights;
  if (embedding_init && lm_head_init) {
    // Both initializers are read from the decoder file with the head's hidden width, and the
    // vocabulary they yield must equal the configured one.
    auto initializers = load_target_initializers(load.decoder_path, embedding_init->name, lm_head_init->name,
                                                 head->hidden());
    if (!initializers) return std::unexpected(initializers.error());
    if (initializers->vocab_size != head_spec.vocab_size) {
      return fail(fmt::format("MTP target initializer vocabulary {} does not match configured vocabulary {}",
                              initializers->vocab_size, head_spec.vocab_size));
    }
    weights = std::make_shared<const MtpWeights>(std::move(*initializers));
  } else if (embedding_init || lm_head_init) {
    return fail("MTP embedding_weights and lm_head_weights must both use files or both use target initializers");
  } else {
    // Neither holds a TargetInitializer here, so both are read as WeightFile paths: the embedding
    // as vocab x hidden, the LM head transposed as hidden x vocab, each file sized by that
    // product.
    auto embedding_values = read_f32_weights(std::get<WeightFile>(config.embedding_weights).path,
                                             f32_matrix_bytes(head_spec.vocab_size, head_spec.hidden_size));
    if (!embedding_values) return std::unexpected(embedding_values.error());
    auto embedding = embedding_matrix(std::move(*embedding_values), head_spec.vocab_size, head_spec.hidden_size);
    if (!embedding) return fail(fmt::format("Invalid MTP embedding weights: {}", embedding.error().message()));
    auto lm_values = read_f32_weights(std::get<WeightFile>(config.lm_head_weights).path,
                                      f32_matrix_bytes(head_spec.hidden_size, head_spec.vocab_size));
    if (!lm_values) return std::unexpected(lm_values.error());
    auto lm_head = lm_head_matrix(std::move(*lm_values), head_spec.hidden_size, head_spec.vocab_size);
    if (!lm_head) return fail(fmt::format("Invalid MTP LM-head weights: {}", lm_head.error().message()));
    weights = std::make_shared<const MtpWeights>(MtpDenseWeights{std::move(*embedding), std::move(*lm_head)});
  }
  return LoadedMtpProposer{config, std::move(*session), options, std::move(weights)};
}

Result<LoadedEagle3Proposer> setup_eagle3_proposer(const ProposerLoadContext& load, const Eagle3ProposerSpec& spec) {
  if (auto ok = spec.validate(); !ok) return std::unexpected(ok.error());
  if (auto ok = check_target_vocab("EAGLE-3 head", spec.vocab_size, load.target_vocab); !ok) {
    return std::unexpected(ok.error());
  }
  // Every listed target output must exist, be Float32 and end in the hidden size; the first
  // failing name stops the setup.
  for (const auto& name : spec.target_hidden_outputs) {
    auto output = require_eagle3_hidden_output(find_output(load.decoder_outputs, name), name);
    if (!output) return std::unexpected(output.error());
    if (auto ok = check_float_hidden_output(**output, spec.hidden_size, "EAGLE-3", "hidden size"); !ok) {
      return std::unexpected(ok.error());
    }
  }
  auto session = open_proposer(load, spec.head_model, "Failed to load EAGLE-3 head");
  if (!session) return std::unexpected(session.error());
  auto inspected = ort::eagle3::inspect_head_io(**session);
  if (!inspected) return fail(fmt::format("Failed to inspect EAGLE-3 head: {}", inspected.error().to_string()));
  auto info = require_eagle3_head_io(*inspected);
  if (!info) return std::unexpected(info.error());
  if (info->hidden != spec.hidden_size) {
    return fail(fmt::format("EAGLE-3 head hidden size {} does not match configured target hidden size {}",
                            info->hidden, spec.hidden_size));
  }
  // The head's fused input must be hidden_size times the number of target outputs, e.g. 4096 x 3 =
  // 12288; an overflowing product fails as a mismatch.
  const auto fused = common::checked_mul<std::uint64_t>(spec.hidden_size, spec.target_hidden_outputs.size());
  if (!fused || info->fused_hidden != *fused) {
    return fail(fmt::format("EAGLE-3 head fused hidden size {} does not match three target layers totaling {}",
                            info->fused_hidden, fused ? fmt::format("{}", *fused) : std::string("an overflow")));
  }
  // The draft vocabulary may be smaller than the embedding vocabulary but never larger.
  if (info->vocab > spec.vocab_size) {
    return fail(fmt::format("EAGLE-3 draft vocabulary {} exceeds target embedding vocabulary {}", info->vocab,
                            spec.vocab_size));
  }
  // The embedding table uses the configured vocab and hidden size, not the head's draft
  // vocabulary.
  auto embedding =
      read_embedding(spec.embedding_weights, spec.vocab_size, spec.hidden_size, "Invalid EAGLE-3 embedding weights");
  if (!embedding) return std::unexpected(embedding.error());
  return LoadedEagle3Proposer{spec, std::move(*session), *info, std::move(*embedding)};
}

Result<LoadedSharedKvProposer> setup_shared_kv_proposer(const ProposerLoadContext& load,
                                                        const SharedKvModelSpec& spec) {
  if (auto ok = spec.validate(); !ok) return std::unexpected(ok.error());
  if (auto ok = check_target_vocab("shared-KV proposer", spec.vocab_size, load.target_vocab); !ok) {
    return std::unexpected(ok.error());
  }
  auto output = require_shared_kv_hidden_output(find_output(load.decoder_outputs, spec.target_hidden_output),
                                                spec.target_hidden_output);
  if (!output) return std::unexpected(output.error());
  if (auto ok = check_float_hidden_output(**output, spec.backbone_hidden_size, "shared-KV proposer",
                                          "backbone hidden size");
      !ok) {
    return std::unexpected(ok.error());
  }
  auto session = open_proposer(load, spec.model, "Failed to load shared-KV proposer model");
  if (!session) return std::unexpected(session.error());
  auto inspected = ort::shared_kv_proposer::inspect_io(**session);
  if (!inspected) {
    return fail(fmt::format("Failed to inspect shared-KV proposer model: {}", inspected.error().to_string()));
  }
  auto info = require_shared_kv_proposer_io(std::move(*inspected));
  if (!info) return std::unexpected(info.error());
  // Unlike EAGLE-3, the shared-KV vocabulary must match exactly, not just be no larger.
  if (info->projected_hidden != spec.backbone_hidden_size) {
    return fail(fmt::format("shared-KV proposer hidden size {} does not match configured backbone hidden size {}",
                            info->projected_hidden, spec.backbone_hidden_size));
  }
  if (info->vocab != spec.vocab_size) {
    return fail(fmt::format("shared-KV proposer vocabulary {} does not match configured vocab size {}", info->vocab,
                            spec.vocab_size));
  }
  // Both lists may be long in a hostile package: each side is looked up in a set of the other's names.
  common::KeyedStringSet exposed_names;
  for (const auto& group : info->groups) exposed_names.insert(group.name);
  common::KeyedStringSet listed_names;
  for (const auto& group : spec.shared_kv) {
    // Every configured group must be an input of the model; with the loop below the two name sets
    // must be equal, though a name listed twice is not refused here.
    if (!exposed_names.contains(group.name)) {
      return fail(fmt::format("shared-KV proposer model does not expose shared_kv group '{}'", common::excerpt(group.name)));
    }
    listed_names.insert(group.name);
  }
  // The other direction: every group input of the graph is fed at each proposal step.
  for (const auto& group : info->groups) {
    // A graph group the configuration omits would leave a model input without data at each step,
    // so it fails at load time.
    if (!listed_names.contains(group.name)) {
      return fail(fmt::format("shared-KV proposer model needs shared_kv group '{}', which the configuration does not list",
                              common::excerpt(group.name)));
    }
  }
  // Each group reads the KV of its last listed target layer, every round: a layer the target
  // lacks would fail every request.
  if (load.target_kv_layers) {
    // Checked only when the target's layer count is known; with 32 layers, a last listed layer of
    // 31 passes and 32 fails.
    for (const auto& group : spec.shared_kv) {
      if (group.target_layers.back() >= *load.target_kv_layers) {
        return fail(fmt::format("shared_kv group '{}' references target layer {} but only {} layers exist",
                                common::excerpt(group.name), group.target_layers.back(), *load.target_kv_layers));
      }
    }
  }
  // The embedding width is the backbone hidden size, the same width the target output was checked
  // against.
  auto embedding = read_embedding(spec.embedding_weights, spec.vocab_size, spec.backbone_hidden_size,
                                  "Invalid shared-KV proposer input embedding weights");
  if (!embedding) return std::unexpected(embedding.error());
  return LoadedSharedKvProposer{spec, std::move(*session), std::move(*info), std::move(*embedding)};
}

Result<std::optional<MtpProposerConfig>> resolve_mtp_metadata(const metadata::InferenceMetadata& metadata,
                                                              const std::filesystem::path& model_dir,
                                                              std::span<const ort::SessionIoInfo> decoder_outputs) {
  // Not an error: no speculative section, or a non-MTP kind, yields an empty configuration.
  if (!metadata.speculative || metadata.speculative->proposal_type.kind != metadata::ProposalType::Kind::Mtp) {
    return std::optional<MtpProposerConfig>();
  }
  const auto spec = metadata::metadata_loader::speculator_spec_from_metadata(model_dir, *metadata.speculative);
  if (const auto* mtp = spec.proposer.mtp()) {
    // The vocabulary comes from the logits output's last dimension, so that dimension must be a
    // fixed positive size.
    const auto* logits = find_output(decoder_outputs, "logits");
    if (logits == nullptr || logits->dims.empty() || logits->dims.back() < 1) {
      return fail("MTP metadata requires a target logits output with static vocabulary size");
    }
    // The configuration is validated again here, so a bad metadata section fails at load time.
    auto config = MtpProposerConfig::from_proposer_spec(*mtp, static_cast<std::uint64_t>(logits->dims.back()));
    if (auto ok = config.validate(); !ok) return std::unexpected(ok.error());
    return std::optional<MtpProposerConfig>(std::move(config));
  }
  if (const auto* unknown = spec.proposer.unknown()) {
    // A section the reader refuses only for an empty weight name fails as an MTP configuration
    // with empty weights does.
    auto named = *metadata.speculative;
    // named is a copy; the original metadata is left as it was.
    bool empty_name = false;
    for (auto* weight : {&named.embedding, &named.lm_head}) {
      if (*weight && (*weight)->name.empty()) {
        (*weight)->name = "unnamed";
        empty_name = true;
      }
    }
    // If filling empty names with a placeholder lets the same section read as MTP, the empty name
    // was the only fault, and the error says so.
    if (empty_name &&
        metadata::metadata_loader::speculator_spec_from_metadata(model_dir, std::move(named)).proposer.mtp()) {
      return fail("MTP embedding_weights and lm_head_weights must not be empty");
    }
    // Otherwise the reader's own message is reported.
    return fail(fmt::format("Invalid MTP sidecar metadata: {}", unknown->message));
  }
  // Reached when the MTP kind resolved to neither an MTP nor an unknown proposer.
  return fail(fmt::format("MTP metadata resolved to unexpected proposer status {}", spec.proposer.debug_string()));
}

std::optional<SpeculativeMethod> speculative_method_from_package(const std::filesystem::path& model_dir,
                                                                 std::span<const ort::SessionIoInfo> decoder_outputs) {
  // Loads the package's speculator section from the model directory and derives the method from
  // it.
  return speculative_method_from_spec(metadata::metadata_loader::load_speculator_spec(model_dir), decoder_outputs);
}

std::optional<SpeculativeMethod> speculative_method_from_spec(const std::optional<metadata::SpeculatorSpec>& spec,
                                                              std::span<const ort::SessionIoInfo> decoder_outputs) {
  // A package without a speculator section gets no method and no warning.
  if (!spec) return std::nullopt;
  // A package that asks for speculation this engine cannot run still decodes, plainly; say so.
  auto unused = [&](std::string_view why) -> std::optional<SpeculativeMethod> {
    // Each refusal logs the section and the reason, then returns no method, so loading goes on
    // without speculation.
    common::logger("corvane_engine::engine")
        ->warn("the model package's speculative section ({}) is not used: {}; decoding without speculation",
               spec->proposer.debug_string(), why);
    return std::nullopt;
  };
  const auto* shared = spec->proposer.shared_kv();
  // MTP and other kinds in a package section are not taken up here.
  if (shared == nullptr) return unused("only shared-KV proposers are taken from a package's speculator section");
  // The first Float32 output, in decoder order, whose lowercased name lacks "logits" and whose
  // last size equals the backbone hidden size is used; the name test keeps a logits output from
  // being picked even when its vocabulary equals that size.
  const auto output = std::ranges::find_if(decoder_outputs, [&](const ort::SessionIoInfo& o) {
    return o.element_type == TensorElementType::Float32 &&
           common::ascii_lowercase(o.name).find("logits") == std::string::npos &&
           ends_in(o, shared->backbone_hidden_size);
  });
  if (output == decoder_outputs.end()) {
    return unused("the decoder has no float32 hidden-state output of the proposer's backbone size");
  }
  // The section's fields are copied as they are; the found output's name becomes the target hidden
  // output.
  SharedKvModelSpec method;
  method.model = shared->model;
  method.target_hidden_output = output->name;
  method.embedding_weights = shared->input_embedding;
  for (const auto& group : shared->shared_kv) method.shared_kv.push_back(SharedKvGroupSpec{group.name, group.target_layers});
  method.backbone_hidden_size = shared->backbone_hidden_size;
  method.vocab_size = shared->vocab_size;
  method.num_speculative_tokens = shared->num_speculative_tokens;
  return SpeculativeMethod(std::move(method));
}

}  // namespace corvane::engine::speculative
