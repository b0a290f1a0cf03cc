// Proposer descriptions built from a package's speculative section.

#include <gtest/gtest.h>

#include <string>

#include "metadata/inference_metadata.h"
#include "metadata/json_text_source.h"
#include "metadata/speculator_spec.h"

namespace corvane::metadata {
namespace {

// Checks how a package's speculative section, read from JSON text into a SpeculatorConfig, becomes
// a SpeculatorSpec whose proposer holds one alternative: an MTP description, a shared-KV
// description, a recognised kind marked not yet supported, or an unknown entry carrying a message.
// The tests build section strings, pass them through spec_of, and inspect the result through
// proposer accessors that yield a pointer, null when another alternative is held. The validation
// tests fix both the message text and the order of the checks, because a section lacking several
// keys reports only the first failing one. Relative paths in the section are joined onto kDir, the
// fixed package directory.
const std::filesystem::path kDir = "/models/pkg";

// Parses the section and records a test failure with the reader's message if parsing fails. It
// then still builds a spec, from a default SpeculatorConfig, so the calling test keeps running.
// from_config_json is handed to the builder unchanged, and the first test checks that it reappears
// in the spec.
SpeculatorSpec spec_of(std::string_view section_json, bool from_config_json = false) {
  auto section = read_json_text<SpeculatorConfig>(section_json);
  // error() is read only in the failure branch of the ternary, so a successful result never has
  // its error accessed.
  EXPECT_TRUE(section) << section_json << ": " << (section ? "" : section.error().to_string());
  return ProposerSpec::from_speculator_config(kDir, section ? *section : SpeculatorConfig{},
                                              from_config_json);
}

// Returns the unknown alternative's message. When the proposer is some other alternative, it
// returns a marker holding debug_string(). A comparison with an expected message then fails with a
// readable description instead of dereferencing null.
std::string unknown_of(std::string_view section_json) {
  const auto spec = spec_of(section_json);
  const auto* unknown = spec.proposer.unknown();
  return unknown ? unknown->message : "<not unknown: " + spec.proposer.debug_string() + ">";
}

// The body of a complete MTP section without its braces, so mtp_with can append keys. It gives the
// method and the keys the MTP checks require, and leaves out num_speculative_tokens and the output
// names so their defaults can be seen.
constexpr std::string_view kMtp =
    R"("method": "mtp", "model": "mtp.onnx", "target_hidden_size": 1024, "hc_mult": 2,
       "embedding": {"source": "target_initializer", "name": "embed"},
       "lm_head": {"source": "target_initializer", "name": "head"})";

// Adds a comma only when extra is non-empty. For example, mtp_with("") gives "{" + kMtp + "}", and
// mtp_with(R"("kv_mode": "x")") gives "{" + kMtp + ", \"kv_mode\": \"x\"}".
std::string mtp_with(std::string_view extra) {
  return "{" + std::string(kMtp) + (extra.empty() ? "" : ", ") + std::string(extra) + "}";
}

// The three names map to kinds the reader recognises but the builder reports as not_yet_supported,
// carrying the kind. A name outside every alias becomes unknown, with the raw name as its message.
TEST(SpeculatorSpec, RecognisedButUnsupportedAndUnknownKinds) {
  const std::pair<std::string_view, ProposalKind> cases[] = {
      {"eagle3", ProposalKind::Eagle3}, {"p-eagle", ProposalKind::PEagle},
      {"d-flash", ProposalKind::DFlash}};
  for (const auto& [name, kind] : cases) {
    const auto spec = spec_of("{\"proposal_type\": \"" + std::string(name) + "\"}");
    ASSERT_TRUE(spec.proposer.not_yet_supported()) << name;
    EXPECT_EQ(spec.proposer.not_yet_supported()->kind, kind);
  }
  // `method` and `tokens_per_step` are accepted here as second names for the proposal type and the
  // token count, as the count check below shows. An unknown proposer still gets its count,
  // verifier and directory filled in.
  const auto other = spec_of(R"({"method": "Medusa", "tokens_per_step": 2,
                                 "verifier": {"name_or_path": "t"}})", true);
  EXPECT_EQ(other.proposer.unknown()->message, "Medusa");
  EXPECT_EQ(other.proposal_type, (ProposalType{ProposalType::Kind::Other, "Medusa"}));
  EXPECT_EQ(other.num_speculative_tokens, 2U);
  EXPECT_EQ(other.verifier->name_or_path, "t");
  EXPECT_TRUE(other.from_config_json);
  EXPECT_EQ(other.model_dir, kDir);
}

// Defaults when only the required keys are given: four speculative tokens, the Bshc layout, the
// proposal-local KV mode, and the output names listed below.
TEST(SpeculatorSpec, MtpWithDefaults) {
  const auto spec = spec_of(mtp_with(""));
  const auto* mtp = spec.proposer.mtp();
  ASSERT_TRUE(mtp) << spec.proposer.debug_string();
  // model is relative and joined to the package directory, giving /models/pkg/mtp.onnx.
  EXPECT_EQ(mtp->model, kDir / "mtp.onnx");
  EXPECT_EQ(mtp->num_speculative_tokens, 4U);
  EXPECT_EQ(mtp->target_hidden_output, "hidden_states");
  EXPECT_EQ(mtp->target_hidden_layout, MtpHiddenLayout::Bshc);
  EXPECT_EQ(mtp->mtp_hidden_output, "mtp_hidden");
  EXPECT_EQ(mtp->mtp_state_output, "mtp_state");
  EXPECT_EQ(mtp->kv_mode, MtpKvMode::ProposalLocal);
  EXPECT_EQ(mtp->embedding_initializer, "embed");
  EXPECT_EQ(mtp->lm_head_initializer, "head");
  EXPECT_EQ(mtp->target_hidden_size, 1024U);
  EXPECT_EQ(mtp->hc_mult, 2U);

  // Explicit values replace each default. The text "BSH" selects Bsh, and "accepted_prefix"
  // selects AcceptedPrefix.
  const auto given = spec_of(mtp_with(
      R"("target_hidden_output": "h", "target_hidden_layout": "BSH", "mtp_hidden_output": "mh",
         "mtp_state_output": "ms", "kv_mode": "accepted_prefix", "num_speculative_tokens": 1)"));
  ASSERT_TRUE(given.proposer.mtp());
  EXPECT_EQ(given.proposer.mtp()->target_hidden_layout, MtpHiddenLayout::Bsh);
  EXPECT_EQ(given.proposer.mtp()->kv_mode, MtpKvMode::AcceptedPrefix);
  EXPECT_EQ(given.proposer.mtp()->mtp_state_output, "ms");
}

// Each section adds the key the previous one lacked, so the messages show the validation order.
// The order is model, target_hidden_size, hc_mult, embedding then its name, lm_head then its name,
// and finally num_speculative_tokens.
TEST(SpeculatorSpec, MtpChecksInOrder) {
  EXPECT_EQ(unknown_of(R"({"method": "mtp"})"), "mtp metadata is missing `model`");
  // An empty model string counts as missing, not as a separate error.
  EXPECT_EQ(unknown_of(R"({"method": "mtp", "model": ""})"), "mtp metadata is missing `model`");
  // A zero size is reported with the same missing wording as an absent key.
  EXPECT_EQ(unknown_of(R"({"method": "mtp", "model": "m", "target_hidden_size": 0})"),
            "mtp metadata is missing `target_hidden_size`");
  EXPECT_EQ(unknown_of(R"({"method": "mtp", "model": "m", "target_hidden_size": 1})"),
            "mtp metadata is missing `hc_mult`");
  EXPECT_EQ(unknown_of(R"({"method": "mtp", "model": "m", "target_hidden_size": 1, "hc_mult": 1})"),
            "mtp metadata is missing `embedding`");
  // embedding is given here as an array of source and name. It is accepted like the object form in
  // kMtp, and its empty name is checked before lm_head is looked at.
  EXPECT_EQ(unknown_of(R"({"method": "mtp", "model": "m", "target_hidden_size": 1, "hc_mult": 1,
                           "embedding": ["target_initializer", ""]})"),
            "mtp metadata `embedding.name` must not be empty");
  EXPECT_EQ(unknown_of(R"({"method": "mtp", "model": "m", "target_hidden_size": 1, "hc_mult": 1,
                           "embedding": ["target_initializer", "e"]})"),
            "mtp metadata is missing `lm_head`");
  EXPECT_EQ(unknown_of(R"({"method": "mtp", "model": "m", "target_hidden_size": 1, "hc_mult": 1,
                           "embedding": ["target_initializer", "e"], "lm_head": ["target_initializer", ""]})"),
            "mtp metadata `lm_head.name` must not be empty");
  // The token count is checked last. mtp_with supplies every other required key, so nothing
  // earlier can fail first.
  EXPECT_EQ(unknown_of(mtp_with(R"("num_speculative_tokens": 0)")),
            "mtp metadata `num_speculative_tokens` must be greater than zero");
}

// The model path must be relative and must not leave the package. An absolute path, and any ..
// that climbs above the directory, is refused with the raw text echoed.
TEST(SpeculatorSpec, PathsMustStayInsideThePackage) {
  // sub/../../x.onnx is refused: the first .. only returns from sub, but the second leaves the
  // package.
  for (std::string_view model : {"/etc/passwd", "../other/mtp.onnx", "sub/../../x.onnx"}) {
    const std::string section = R"({"method": "mtp", "model": ")" + std::string(model) +
                                R"(", "target_hidden_size": 1, "hc_mult": 1,
        "embedding": ["target_initializer", "e"], "lm_head": ["target_initializer", "h"]})";
    EXPECT_EQ(unknown_of(section),
              "mtp metadata `model` must be a relative path inside the model directory, got '" +
                  std::string(model) + "'");
  }
  // A .. that stays inside, as in sub/../heads, is accepted. The path is kept as written, without
  // normalising, and joined onto kDir.
  const auto nested = spec_of(R"({"method": "mtp", "model": "sub/../heads/mtp.onnx",
      "target_hidden_size": 1, "hc_mult": 1, "embedding": ["target_initializer", "e"],
      "lm_head": ["target_initializer", "h"]})");
  ASSERT_TRUE(nested.proposer.mtp());
  EXPECT_EQ(nested.proposer.mtp()->model, kDir / "sub/../heads/mtp.onnx");
  // Both factors are 2^32, so their product is 2^64, which a 64-bit unsigned value cannot hold.
  // The builder reports this with its own message.
  EXPECT_EQ(unknown_of(R"({"method": "mtp", "model": "m", "target_hidden_size": 4294967296,
                           "hc_mult": 4294967296, "embedding": ["target_initializer", "e"],
                           "lm_head": ["target_initializer", "h"]})"),
            "mtp metadata `hc_mult` * `target_hidden_size` does not fit in 64 bits");
}

// A complete shared-KV section body: model, backbone_hidden_size, vocab_size, input_embedding and
// one binding group with target layers. No io object is given, so the default IO can be observed.
constexpr std::string_view kSharedKv =
    R"("method": "shared-kv", "model": "assistant.onnx", "backbone_hidden_size": 2048,
       "vocab_size": 32000, "input_embedding": "embed.npy",
       "shared_kv": [{"name": "g0", "target_layers": [0, 1], "key_input": "k"}])";

// Same joining rule as mtp_with: a comma is added only when extra is non-empty.
std::string shared_with(std::string_view extra) {
  return "{" + std::string(kSharedKv) + (extra.empty() ? "" : ", ") + std::string(extra) + "}";
}

// Without an io object, the builder fills a ModelIoSpec equal to the one read below. It has
// inputs_embeds as the sequence source, shared KV ownership, fixed input names, logits as the
// logits output and projected_state as the hidden output.
TEST(SpeculatorSpec, SharedKvWithTheDefaultIo) {
  const auto spec = spec_of(shared_with(""));
  const auto* s = spec.proposer.shared_kv();
  ASSERT_TRUE(s) << spec.proposer.debug_string();
  EXPECT_EQ(s->model, kDir / "assistant.onnx");
  // input_embedding is a path and is joined to kDir, like model.
  EXPECT_EQ(s->input_embedding, kDir / "embed.npy");
  EXPECT_EQ(s->projected_state_output, "projected_state");
  EXPECT_EQ(s->logits_output, "logits");
  ASSERT_EQ(s->shared_kv.size(), 1U);
  EXPECT_EQ(s->shared_kv[0].key_input, "k");
  const auto io = read_json_text<ModelIoSpec>(
      R"({"sequence_source": "inputs_embeds", "kv_ownership": "shared",
          "inputs_embeds_input": "inputs_embeds", "attention_mask_input": "attention_mask",
          "position_ids_input": "position_ids", "logits_output": "logits",
          "hidden_output": "projected_state"})");
  ASSERT_TRUE(io);
  EXPECT_EQ(s->io, *io);

  // The top-level logits_output and projected_state_output names feed io.logits_output and
  // io.hidden_output when no io object is given.
  const auto named = spec_of(shared_with(R"("logits_output": "lg", "projected_state_output": "ps")"));
  ASSERT_TRUE(named.proposer.shared_kv());
  EXPECT_EQ(named.proposer.shared_kv()->io.logits_output, "lg");
  EXPECT_EQ(named.proposer.shared_kv()->io.hidden_output, "ps");
  // Emptying both output names leaves the default IO with no output role, which is refused. Either
  // role alone is enough, as the own_io case in the next test shows.
  EXPECT_EQ(unknown_of(shared_with(R"("logits_output": "", "projected_state_output": "")")),
            "shared_kv metadata must declare at least one output role: `io.logits_output` or "
            "`io.hidden_output`");
}

// As with MTP, each section adds the key the previous one lacked, which fixes the validation
// order. Both the shared_kv spelling used here and the shared-kv spelling in kSharedKv select this
// proposer.
TEST(SpeculatorSpec, SharedKvChecksInOrder) {
  EXPECT_EQ(unknown_of(R"({"method": "shared_kv"})"), "shared_kv metadata is missing `model`");
  EXPECT_EQ(unknown_of(R"({"method": "shared_kv", "model": "m"})"),
            "shared_kv metadata is missing `backbone_hidden_size`");
  EXPECT_EQ(unknown_of(R"({"method": "shared_kv", "model": "m", "backbone_hidden_size": 1})"),
            "shared_kv metadata is missing `vocab_size`");
  EXPECT_EQ(unknown_of(R"({"method": "shared_kv", "model": "m", "backbone_hidden_size": 1, "vocab_size": 1})"),
            "shared_kv metadata is missing `input_embedding` (target input-token embedding table "
            "required to build the assistant's inputs_embeds)");
  EXPECT_EQ(unknown_of(R"({"method": "shared_kv", "model": "m", "backbone_hidden_size": 1,
                           "vocab_size": 1, "input_embedding": "e"})"),
            "shared_kv metadata declares no `shared_kv` binding groups");
  // Groups are checked in list order, and the first group without target_layers, b, is named. c is
  // never reached.
  EXPECT_EQ(unknown_of(R"({"method": "shared_kv", "model": "m", "backbone_hidden_size": 1,
                           "vocab_size": 1, "input_embedding": "e",
                           "shared_kv": [{"name": "a", "target_layers": [1]}, {"name": "b"}, {"name": "c"}]})"),
            "shared_kv group 'b' lists no `target_layers`");
  // An explicit io object replaces the default and is checked field by field: the sequence source
  // first, then the ownership, then the embeds input name.
  EXPECT_EQ(unknown_of(shared_with(R"("io": {"kv_ownership": "shared", "inputs_embeds_input": "e", "logits_output": "l"})")),
            "shared_kv metadata `io.sequence_source` must be `inputs_embeds`");
  EXPECT_EQ(unknown_of(shared_with(R"("io": {"sequence_source": "inputs_embeds", "kv_ownership": "owned"})")),
            "shared_kv metadata `io.kv_ownership` must be `shared`");
  EXPECT_EQ(unknown_of(shared_with(R"("io": {"sequence_source": "inputs_embeds", "kv_ownership": "shared", "inputs_embeds_input": ""})")),
            "shared_kv metadata is missing `io.inputs_embeds_input`");
  // A complete io of its own may leave logits_output empty when hidden_output is set. Optional
  // inputs it omits, such as attention_mask_input, stay unset instead of taking default names.
  const auto own_io = spec_of(shared_with(
      R"("io": {"sequence_source": "inputs_embeds", "kv_ownership": "shared", "inputs_embeds_input": "e",
                "logits_output": "", "hidden_output": "h"})"));
  ASSERT_TRUE(own_io.proposer.shared_kv());
  EXPECT_EQ(own_io.proposer.shared_kv()->io.hidden_output, "h");
  EXPECT_FALSE(own_io.proposer.shared_kv()->io.attention_mask_input);
}

// Zero and empty values are refused with messages that differ from those for absent keys. The
// exception is an empty model, which reads as missing.
TEST(SpeculatorSpec, SharedKvRefusesEmptyPathsZeroSizesAndZeroTokens) {
  EXPECT_EQ(unknown_of(R"({"method": "shared_kv", "model": "", "backbone_hidden_size": 1,
                           "vocab_size": 1, "input_embedding": "e",
                           "shared_kv": [{"name": "g", "target_layers": [0]}]})"),
            "shared_kv metadata is missing `model`");
  // backbone_hidden_size 0 is reported before vocab_size is looked at, so the section can stop
  // here.
  EXPECT_EQ(unknown_of(R"({"method": "shared_kv", "model": "m", "backbone_hidden_size": 0})"),
            "shared_kv metadata `backbone_hidden_size` must be greater than zero");
  EXPECT_EQ(unknown_of(R"({"method": "shared_kv", "model": "m", "backbone_hidden_size": 1, "vocab_size": 0})"),
            "shared_kv metadata `vocab_size` must be greater than zero");
  EXPECT_EQ(unknown_of(shared_with(R"("num_speculative_tokens": 0)")),
            "shared_kv metadata `num_speculative_tokens` must be greater than zero");
  // input_embedding follows the same relative-path rule as model. This check comes before the
  // missing binding groups would be reported.
  EXPECT_EQ(unknown_of(R"({"method": "shared_kv", "model": "m", "backbone_hidden_size": 1,
                           "vocab_size": 1, "input_embedding": "/abs/embed.npy"})"),
            "shared_kv metadata `input_embedding` must be a relative path inside the model "
            "directory, got '/abs/embed.npy'");
}

}  // namespace
}  // namespace corvane::metadata
