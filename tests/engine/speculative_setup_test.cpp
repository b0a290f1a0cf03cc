// Proposer set-up at load: the target outputs each head reads, the head inspection, the
// vocabulary and the weight sources, each with its message; and the proposers a
// package declares itself. Runs on the speculative fixture package and its heads of wrong sizes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "decode_test_util.h"
#include "engine/speculative/proposer_setup.h"
#include "package_dir.h"

namespace corvane::engine::speculative {
namespace {

using testing::fixture;
using testing::must;
using testing::single_thread_plan;
using testing::TempDir;
using T = ort::TensorElementType;
namespace fs = std::filesystem;

// A function-local static, built once per process; every path to a fixture file in this test is
// joined onto it.
const fs::path& pkg() {
  static const fs::path path = fixture("speculative");
  return path;
}

// The decoder's outputs as its session reports them, plus an Int64 output of the hidden width.
const std::vector<ort::SessionIoInfo>& decoder_outputs() {
  // The lambda runs once: it opens the fixture decoder single-threaded and copies the outputs it
  // reports. It then appends an Int64 output 64 wide, so the setup's dtype check has an integer
  // output of the right width to refuse.
  static const std::vector<ort::SessionIoInfo> outputs = [] {
    auto session = must(ort::Session::create(testing::environment(), pkg() / "decoder.onnx", single_thread_plan()));
    auto list = session->outputs();
    list.push_back(testing::io("positions_out", T::Int64, {-1, -1, 64}));
    return list;
  }();
  return outputs;
}

// Each call returns a fresh context, so a test can set target_vocab on its own copy without
// touching the others. The plan is a function-local static built once. Both optionals start empty;
// while target_vocab is empty, no proposer vocabulary is compared with the logits width (see the
// vocabulary test below).
ProposerLoadContext load_context() {
  static const ort::SessionPlan plan = single_thread_plan();
  return ProposerLoadContext{decoder_outputs(), pkg() / "decoder.onnx", testing::environment(), plan, std::nullopt,
                             std::nullopt};
}

// Gives an empty string on success, so an EXPECT_EQ against a message also fails, and shows it,
// when a setup unexpectedly succeeds.
template <typename T_>
std::string error_of(const std::expected<T_, EngineError>& r) {
  return r ? std::string() : r.error().message();
}

// Each name is one that a head spec or failing case below reads, so a fixture decoder that drops
// one fails here by name rather than deep inside a setup case.
TEST(ProposerSetup, DecoderExposesEveryHiddenStateTheHeadsRead) {
  for (const char* name : {"hidden_states", "layer_hidden.0", "layer_hidden.1", "layer_hidden.2", "hidden_states_hc",
                           "hidden_states_f16"}) {
    EXPECT_TRUE(std::ranges::any_of(decoder_outputs(), [&](const auto& o) { return o.name == name; })) << name;
  }
}

// File-backed weights, in field order: head model, target hidden output, embedding file, LM-head
// file, vocab 32000, hidden size 64, 3 speculative tokens, not stateless.
MtpHeadSpec mtp_head_spec() {
  return MtpHeadSpec{pkg() / "mtp_head.onnx", "hidden_states", pkg() / "embed_tokens.f32", pkg() / "lm_head.f32",
                     32000, 64, 3, false};
}

// The package metadata's form: a BSHC head with a recurrent state, weights from the target.
MtpProposerConfig mtp_from_target(std::uint64_t vocab = 32000) {
  // The metadata spec carries no vocabulary; from_proposer_spec takes it from the argument, so a
  // caller can pass one that disagrees with the target's initializers.
  metadata::MtpProposerSpec spec;
  spec.model = pkg() / "mtp_head_hc.onnx";
  spec.num_speculative_tokens = 3;
  spec.target_hidden_output = "hidden_states_hc";
  spec.target_hidden_layout = MtpHiddenLayout::Bshc;
  spec.target_hidden_size = 64;
  // An hc_mult above 1 is accepted only with the BSHC layout and a state output, which is why both
  // are set here.
  spec.hc_mult = 2;
  spec.mtp_hidden_output = "mtp_hidden";
  spec.mtp_state_output = "mtp_state";
  spec.embedding_initializer = "embed_tokens";
  spec.lm_head_initializer = "lm_head";
  return MtpProposerConfig::from_proposer_spec(spec, vocab);
}

TEST(MtpSetup, LoadsFileAndTargetWeights) {
  auto files = must(setup_mtp_proposer(load_context(), MtpProposerConfig(mtp_head_spec())));
  // A config built from a head spec keeps the BSH layout and the default hidden output name.
  EXPECT_FALSE(files.options.bshc);
  EXPECT_EQ(files.options.hidden_output, "mtp_hidden");
  const auto* dense = std::get_if<MtpDenseWeights>(files.weights.get());
  ASSERT_NE(dense, nullptr);
  // The embedding has one row per token (32000). The LM head has one row per hidden unit (64),
  // matching the "hidden 64 * vocab 32000" order of its size error.
  EXPECT_EQ(dense->embedding.rows, 32000u);
  EXPECT_EQ(dense->lm_head.rows, 64u);

  auto target = must(setup_mtp_proposer(load_context(), mtp_from_target()));
  EXPECT_TRUE(target.options.bshc);
  EXPECT_EQ(target.options.state_output, "mtp_state");
  EXPECT_EQ(target.options.hc_mult, 2u);
  // Initializer sources leave the weights in the target model, so nothing dense is read from
  // files.
  ASSERT_TRUE(std::holds_alternative<TargetInitializers>(*target.weights));
}

TEST(MtpSetup, ChecksAndTheirMessages) {
  TempDir dir;
  // 10 bytes fails the divisible-by-4 check; the 8-byte file parses as 2 floats and so reaches the
  // size checks instead.
  const auto ten_bytes = dir.write("ten.f32", std::string(10, '\0'));
  const auto two_floats = dir.write("two.f32", std::string(8, '\0'));
  struct Case {
    const char* what;
    std::function<MtpProposerConfig()> config;
    std::string message;
  };
  // The change is captured by value, so the returned factory stays valid after this call. The
  // config is only built when the loop calls it.
  auto with_head = [](std::function<void(MtpHeadSpec&)> change) {
    return [change] {
      auto head = mtp_head_spec();
      change(head);
      return MtpProposerConfig(head);
    };
  };
  // Each case changes one thing in a config that otherwise sets up, and expects the first refusal
  // that change triggers.
  const Case cases[] = {
      {"validation", [] { auto c = MtpProposerConfig(mtp_head_spec()); c.hc_mult = 0; return c; },
       "MTP hc_mult must be greater than zero"},
      // Refused before any file is opened.
      {"accepted prefix",
       [] {
         auto c = mtp_from_target();
         c.head.head_model = "/nonexistent/head.onnx";
         c.kv_mode = MtpKvMode::AcceptedPrefix;
         return c;
       },
       "MTP kv_mode accepted_prefix is declared but not executable: the frozen Vantor contract does not define "
       "correction-token/cache alignment"},
      {"missing output", with_head([](MtpHeadSpec& h) { h.target_hidden_output = "Hidden_States"; }),
       "MTP target model must expose hidden-state output 'Hidden_States'"},
      {"integer output", with_head([](MtpHeadSpec& h) { h.target_hidden_output = "positions_out"; }),
       "MTP target hidden-state output 'positions_out' must be Float32, Float16, or BFloat16, got Int64"},
      {"hidden size", with_head([](MtpHeadSpec& h) { h.hidden_size = 32; }),
       "MTP target hidden-state output 'hidden_states' shape [-1, -1, 64] does not match configured Bsh with hc_mult 1 "
       "and hidden size 32"},
      {"bshc over a bsh output",
       [] {
         auto c = mtp_from_target();
         // The BSHC config expects [-1, -1, 2, 64] here, but this output is plain [-1, -1, 64].
         c.head.target_hidden_output = "hidden_states";
         return c;
       },
       "MTP target hidden-state output 'hidden_states' shape [-1, -1, 64] does not match configured Bshc with hc_mult 2 "
       "and hidden size 64"},
      {"hc_mult of the output",
       [] {
         auto c = mtp_from_target();
         // The output's third dimension is 2, so hc_mult 4 no longer matches its shape.
         c.hc_mult = 4;
         return c;
       },
       "MTP target hidden-state output 'hidden_states_hc' shape [-1, -1, 2, 64] does not match configured Bshc with "
       "hc_mult 4 and hidden size 64"},
      {"head missing", with_head([](MtpHeadSpec& h) { h.head_model = pkg() / "missing.onnx"; }),
       "Failed to load MTP head: "},
      {"not an mtp head", with_head([](MtpHeadSpec& h) { h.head_model = pkg() / "eagle3_head.onnx"; }),
       "Failed to inspect MTP head: Invalid argument: model is not an MTP head (needs inputs_embeds + hidden_states "
       "inputs and an MTP hidden output)"},
      {"head hidden", with_head([](MtpHeadSpec& h) { h.head_model = pkg() / "bad" / "mtp_head_hidden_half.onnx"; }),
       "MTP head hidden size 32 does not match configured target hidden size 64"},
      {"file embedding, initializer LM head",
       [] {
         auto c = MtpProposerConfig(mtp_head_spec());
         // The two weight sources must be of the same kind, so either mixed pair is refused before
         // any weight is read.
         c.lm_head_weights = TargetInitializer{"lm_head"};
         return c;
       },
       "MTP embedding_weights and lm_head_weights must both use files or both use target initializers"},
      {"initializer embedding, file LM head",
       [] {
         auto c = mtp_from_target();
         c.lm_head_weights = WeightFile{pkg() / "lm_head.f32"};
         return c;
       },
       "MTP embedding_weights and lm_head_weights must both use files or both use target initializers"},
      {"initializer vocabulary", [] { return mtp_from_target(31999); },
       "MTP target initializer vocabulary 32000 does not match configured vocabulary 31999"},
      {"embedding file length", with_head([&](MtpHeadSpec& h) { h.embedding_weights = ten_bytes; }),
       "f32 weight file '" + ten_bytes.string() + "' has byte length 10, which is not divisible by 4"},
      {"embedding size", with_head([&](MtpHeadSpec& h) { h.embedding_weights = two_floats; }),
       "Invalid MTP embedding weights: embedder weight length 2 != vocab 32000 * hidden 64"},
      {"LM-head size", with_head([&](MtpHeadSpec& h) { h.lm_head_weights = two_floats; }),
       "Invalid MTP LM-head weights: lm-head weight length 2 != hidden 64 * vocab 32000"},
  };
  // A message ending in ": " is only a prefix, because what follows comes from the runtime's load
  // failure. Every other message must match exactly.
  for (const auto& c : cases) {
    const auto message = error_of(setup_mtp_proposer(load_context(), c.config()));
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message)) << c.what << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.what;
    }
  }
}

// Three target layers, each 64 wide, feed a head whose fused input is 3 * 64 = 192. The vocabulary
// is 32000 and 3 tokens are proposed.
Eagle3ProposerSpec eagle3_spec() {
  return Eagle3ProposerSpec{pkg() / "eagle3_head.onnx", {"layer_hidden.0", "layer_hidden.1", "layer_hidden.2"},
                            pkg() / "embed_tokens.f32", 32000, 64, 3, false};
}

TEST(Eagle3Setup, ChecksAndTheirMessages) {
  // A draft vocabulary equal to the target's passes.
  auto loaded = must(setup_eagle3_proposer(load_context(), eagle3_spec()));
  // The draft vocabulary equals the target's here; the 32001 case below is refused.
  EXPECT_EQ(loaded.info.vocab, 32000u);
  EXPECT_EQ(loaded.info.fused_hidden, 192u);
  // The embedding file's rows match the 32000-token vocabulary.
  EXPECT_EQ(loaded.embedding->rows, 32000u);

  TempDir dir;
  const auto two_floats = dir.write("two.f32", std::string(8, '\0'));
  // Each change is applied to a fresh eagle3_spec(), so the cases do not build on one another.
  const std::pair<std::function<void(Eagle3ProposerSpec&)>, std::string> cases[] = {
      {[](auto& s) { s.target_hidden_outputs.pop_back(); },
       "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"},
      {[](auto& s) { s.target_hidden_outputs[1] = "layer_hidden.9"; },
       "EAGLE-3 target model must expose hidden-state output 'layer_hidden.9'"},
      {[](auto& s) { s.target_hidden_outputs[2] = "hidden_states_f16"; },
       "EAGLE-3 target hidden-state output 'hidden_states_f16' must be Float32, got Float16"},
      {[](auto& s) { s.target_hidden_outputs[0] = "logits"; },
       "EAGLE-3 target hidden-state output 'logits' shape [-1, -1, 32000] does not end in configured hidden size 64"},
      {[](auto& s) { s.head_model = pkg() / "missing.onnx"; }, "Failed to load EAGLE-3 head: "},
      {[](auto& s) { s.head_model = pkg() / "mtp_head.onnx"; },
       "configured EAGLE-3 head model does not expose EAGLE-3 head I/O"},
      {[](auto& s) { s.head_model = pkg() / "bad" / "eagle3_head_hidden_half.onnx"; },
       "EAGLE-3 head hidden size 32 does not match configured target hidden size 64"},
      {[](auto& s) { s.head_model = pkg() / "bad" / "eagle3_head_fused_two.onnx"; },
       "EAGLE-3 head fused hidden size 128 does not match three target layers totaling 192"},
      {[](auto& s) { s.head_model = pkg() / "bad" / "eagle3_head_vocab_plus_one.onnx"; },
       "EAGLE-3 draft vocabulary 32001 exceeds target embedding vocabulary 32000"},
      {[&](auto& s) { s.embedding_weights = two_floats; },
       "Invalid EAGLE-3 embedding weights: embedder weight length 2 != vocab 32000 * hidden 64"},
  };
  for (const auto& [change, message] : cases) {
    auto spec = eagle3_spec();
    change(spec);
    const auto got = error_of(setup_eagle3_proposer(load_context(), spec));
    if (message.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(message)) << got;
    } else {
      EXPECT_EQ(got, message);
    }
  }
}

// Fields in order: model, target hidden output, embedding file, binding groups, backbone hidden
// 64, vocab 32000, 3 tokens. Group layer0 binds target layer 0, and group layer1 binds layers 0
// and 1.
SharedKvModelSpec shared_kv_spec() {
  return SharedKvModelSpec{pkg() / "shared_kv_proposer.onnx", "hidden_states", pkg() / "embed_tokens.f32",
                           {{"layer0", {0}}, {"layer1", {0, 1}}}, 64, 32000, 3};
}

TEST(SharedKvSetup, ChecksAndTheirMessages) {
  // The spec lists only group names and target layers. kv_heads and head_dim in the loaded info
  // come from inspecting the proposer model.
  auto loaded = must(setup_shared_kv_proposer(load_context(), shared_kv_spec()));
  ASSERT_EQ(loaded.info.groups.size(), 2u);
  EXPECT_EQ(loaded.info.groups[1].name, "layer1");
  EXPECT_EQ(loaded.info.groups[1].kv_heads, 2u);
  EXPECT_EQ(loaded.info.groups[1].head_dim, 16u);

  const std::pair<std::function<void(SharedKvModelSpec&)>, std::string> cases[] = {
      {[](auto& s) { s.shared_kv.clear(); }, "shared-KV proposer requires at least one shared_kv binding group"},
      {[](auto& s) { s.target_hidden_output = "hidden"; },
       "shared-KV proposer target model must expose hidden-state output 'hidden'"},
      {[](auto& s) { s.target_hidden_output = "hidden_states_f16"; },
       "shared-KV proposer target hidden-state output 'hidden_states_f16' must be Float32, got Float16"},
      {[](auto& s) { s.target_hidden_output = "logits"; },
       "shared-KV proposer target hidden-state output 'logits' shape [-1, -1, 32000] does not end in configured "
       "backbone hidden size 64"},
      {[](auto& s) { s.backbone_hidden_size = 32; },
       "shared-KV proposer target hidden-state output 'hidden_states' shape [-1, -1, 64] does not end in configured "
       "backbone hidden size 32"},
      {[](auto& s) { s.model = pkg() / "missing.onnx"; }, "Failed to load shared-KV proposer model: "},
      {[](auto& s) { s.model = pkg() / "mtp_head.onnx"; },
       "configured shared-KV proposer model does not expose proposer I/O"},
      {[](auto& s) { s.model = pkg() / "bad" / "shared_kv_proposer_half.onnx"; },
       "shared-KV proposer hidden size 32 does not match configured backbone hidden size 64"},
      {[](auto& s) { s.vocab_size = 31999; },
       "shared-KV proposer vocabulary 32000 does not match configured vocab size 31999"},
      // Sizes all match; the group name does not.
      {[](auto& s) { s.shared_kv[1].name = "Layer1"; }, "shared-KV proposer model does not expose shared_kv group 'Layer1'"},
      // The graph reads a group the configuration leaves out: nothing would feed its inputs.
      {[](auto& s) { s.shared_kv.pop_back(); },
       "shared-KV proposer model needs shared_kv group 'layer1', which the configuration does not list"},
      {[](auto& s) { s.shared_kv.erase(s.shared_kv.begin()); },
       "shared-KV proposer model needs shared_kv group 'layer0', which the configuration does not list"},
      {[](auto& s) { s.embedding_weights = pkg() / "missing.f32"; },
       "Failed to read f32 weights from '" + (pkg() / "missing.f32").string() + "'"},
  };
  // Each case starts from a fresh spec. A message ending in ": " is matched as a prefix, as in the
  // other setup tests.
  for (const auto& [change, message] : cases) {
    auto spec = shared_kv_spec();
    change(spec);
    const auto got = error_of(setup_shared_kv_proposer(load_context(), spec));
    if (message.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(message)) << got;
    } else {
      EXPECT_EQ(got, message);
    }
  }
}

// Every proposer's vocabulary is the width of the target's logits: a head of another width
// loads and then cannot serve (its ids are not the target's), so the load refuses it, naming
// both sizes.
TEST(ProposerSetup, AVocabularyOtherThanTheTargetLogitsWidthIsRefused) {
  // With target_vocab known, every fixture proposer still loads, because each names 32000 tokens.
  auto context = load_context();
  context.target_vocab = 32000;
  must(setup_mtp_proposer(context, MtpProposerConfig(mtp_head_spec())));
  must(setup_mtp_proposer(context, mtp_from_target()));
  must(setup_eagle3_proposer(context, eagle3_spec()));
  must(setup_shared_kv_proposer(context, shared_kv_spec()));

  // Weight files that fit a head of 1000 and of 32001 tokens: only the vocabulary is wrong.
  TempDir dir;
  // Writes floats * 4 zero bytes. For vocab 1000 that is 64000 floats, or 256000 bytes, which
  // passes the length and size checks for a hidden size of 64.
  auto zeros = [&](const char* name, std::size_t floats) { return dir.write(name, std::string(floats * 4, '\0')); };
  auto mtp_of = [&](std::uint64_t vocab) {
    auto head = mtp_head_spec();
    head.vocab_size = vocab;
    // Every call rewrites the same two file names, so each config has to be set up before the next
    // mtp_of call, as every use below does.
    head.embedding_weights = zeros("embed.f32", vocab * 64);
    head.lm_head_weights = zeros("lm_head.f32", vocab * 64);
    return MtpProposerConfig(head);
  };
  // Without a target vocabulary the vocab-1000 head loads, so only the logits-width comparison
  // refuses it below.
  ASSERT_TRUE(setup_mtp_proposer(load_context(), mtp_of(1000)));
  // Both a smaller and a larger vocabulary are refused, each named in the message.
  for (std::uint64_t vocab : {1000u, 32001u}) {
    EXPECT_EQ(error_of(setup_mtp_proposer(context, mtp_of(vocab))),
              fmt::format("MTP head vocabulary {} does not match the target model's logits vocabulary 32000", vocab));
  }
  // A head that reads the target's own initializers but names a vocabulary of its own.
  EXPECT_EQ(error_of(setup_mtp_proposer(context, mtp_from_target(31999))),
            "MTP head vocabulary 31999 does not match the target model's logits vocabulary 32000");

  auto eagle3 = eagle3_spec();
  eagle3.vocab_size = 32001;
  // The embedding file is sized for 32001 rows (32001 * 64 floats), so the embedding size check
  // passes and the only mismatch is the vocabulary.
  eagle3.embedding_weights = zeros("eagle_embed.f32", 32001 * 64);
  // Set up without target_vocab, this head loads; with it, the same spec is refused.
  ASSERT_TRUE(setup_eagle3_proposer(load_context(), eagle3));
  EXPECT_EQ(error_of(setup_eagle3_proposer(context, eagle3)),
            "EAGLE-3 head vocabulary 32001 does not match the target model's logits vocabulary 32000");

  auto shared = shared_kv_spec();
  shared.vocab_size = 31999;
  EXPECT_EQ(error_of(setup_shared_kv_proposer(context, shared)),
            "shared-KV proposer vocabulary 31999 does not match the target model's logits vocabulary 32000");
  // An open logits width leaves nothing to compare.
  context.target_vocab = std::nullopt;
  // Re-set up against the cleared context, the vocab-1000 head loads again.
  must(setup_mtp_proposer(context, mtp_of(1000)));
}

// The section gives the model as a file name relative to the package, and it names no vocabulary:
// the resolver takes the vocabulary from the target's logits.
metadata::SpeculatorConfig mtp_section() {
  metadata::SpeculatorConfig section;
  section.proposal_type = metadata::ProposalType::from_name("mtp");
  section.model = "mtp_head_hc.onnx";
  section.target_hidden_output = "hidden_states_hc";
  section.target_hidden_size = 64;
  section.hc_mult = 2;
  section.embedding = metadata::MtpTargetInitializer{metadata::MtpWeightSource::TargetInitializer, "embed_tokens"};
  section.lm_head = metadata::MtpTargetInitializer{metadata::MtpWeightSource::TargetInitializer, "lm_head"};
  return section;
}

TEST(PackageProposers, MtpFromMetadataTakesTheLogitsVocabulary) {
  metadata::InferenceMetadata meta;
  // A metadata without a speculative section resolves to an empty optional, not an error.
  EXPECT_FALSE(must(resolve_mtp_metadata(meta, pkg(), decoder_outputs())));
  meta.speculative = mtp_section();
  auto config = must(resolve_mtp_metadata(meta, pkg(), decoder_outputs()));
  ASSERT_TRUE(config);
  // 32000 is the static last dimension of the decoder's "logits" output [-1, -1, 32000].
  EXPECT_EQ(config->head.vocab_size, 32000u);
  EXPECT_EQ(config->head.head_model, pkg() / "mtp_head_hc.onnx");
  EXPECT_EQ(config->embedding_weights, WeightSource(TargetInitializer{"embed_tokens"}));
  EXPECT_EQ(config->target_hidden_layout, MtpHiddenLayout::Bshc);
  // The section sets no state output, yet the resolved config carries "mtp_state".
  EXPECT_EQ(config->mtp_state_output, "mtp_state");
  // The package's own MTP head loads with it.
  must(setup_mtp_proposer(load_context(), *config));

  // The logits output is looked up by exact name, so "Logits" counts as missing. A last dimension
  // of -1 leaves no vocabulary to take.
  const std::vector<ort::SessionIoInfo> capital = {testing::io("Logits", T::Float32, {1, -1, 32000})};
  const std::vector<ort::SessionIoInfo> open_vocab = {testing::io("logits", T::Float32, {1, -1, -1})};
  for (const auto* outputs : {&capital, &open_vocab}) {
    EXPECT_EQ(error_of(resolve_mtp_metadata(meta, pkg(), *outputs)),
              "MTP metadata requires a target logits output with static vocabulary size");
  }
  // A weight name left empty fails as the MTP configuration's check words it; the reader's own
  // refusals of the section come first.
  for (auto* weight : {&meta.speculative->embedding, &meta.speculative->lm_head}) {
    auto named = *meta.speculative;
    // weight points into meta, so the matching member of the copy is picked before its name is
    // cleared.
    auto* target = weight == &meta.speculative->embedding ? &named.embedding : &named.lm_head;
    (*target)->name.clear();
    metadata::InferenceMetadata empty;
    empty.speculative = named;
    EXPECT_EQ(error_of(resolve_mtp_metadata(empty, pkg(), decoder_outputs())),
              "MTP embedding_weights and lm_head_weights must not be empty");
    empty.speculative->hc_mult = 0;
    EXPECT_EQ(error_of(resolve_mtp_metadata(empty, pkg(), decoder_outputs())),
              "Invalid MTP sidecar metadata: mtp metadata is missing `hc_mult`");
  }
  // The model check is reached once both weight names are back, because meta itself was never
  // changed in the loop.
  meta.speculative->model = "";
  EXPECT_EQ(error_of(resolve_mtp_metadata(meta, pkg(), decoder_outputs())),
            "Invalid MTP sidecar metadata: mtp metadata is missing `model`");
  // Another kind of section is no MTP proposer.
  meta.speculative->proposal_type = metadata::ProposalType::from_name("shared_kv");
  // A section of another proposal type is no MTP proposer, and resolves to empty rather than
  // failing.
  EXPECT_FALSE(must(resolve_mtp_metadata(meta, pkg(), decoder_outputs())));
}

TEST(PackageProposers, SharedKvFromTheSpeculatorSection) {
  TempDir dir;
  // A package directory without inference_metadata.json declares no method.
  EXPECT_FALSE(speculative_method_from_package(dir.path(), decoder_outputs()));
  // The JSON names no target hidden output; the resolver picks one from the target outputs
  // ("hidden_states" for the fixture decoder) and joins file names onto the directory.
  dir.write("inference_metadata.json", R"({"speculative": {"proposal_type": "shared_kv",
      "model": "proposer.onnx", "backbone_hidden_size": 64, "vocab_size": 32000,
      "input_embedding": "embed.f32", "num_speculative_tokens": 3,
      "shared_kv": [{"name": "layer0", "target_layers": [0]}, {"name": "layer1", "target_layers": [0, 1]}]}})");
  auto method = speculative_method_from_package(dir.path(), decoder_outputs());
  ASSERT_TRUE(method);
  const auto* spec = std::get_if<SharedKvModelSpec>(&*method);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(*spec, (SharedKvModelSpec{dir / "proposer.onnx", "hidden_states", dir / "embed.f32",
                                      {{"layer0", {0}}, {"layer1", {0, 1}}}, 64, 32000, 3}));

  // The first Float32 output of the backbone width whose name holds no "logits", in any case.
  const std::vector<ort::SessionIoInfo> outputs = {
      testing::io("Draft_LOGITS", T::Float32, {1, -1, 64}), testing::io("half", T::Float16, {1, -1, 64}),
      testing::io("narrow", T::Float32, {1, -1, 32}),        testing::io("first", T::Float32, {1, -1, 64}),
      testing::io("second", T::Float32, {1, -1, 64})};
  method = speculative_method_from_package(dir.path(), outputs);
  ASSERT_TRUE(method);
  EXPECT_EQ(std::get<SharedKvModelSpec>(*method).target_hidden_output, "first");
  // The first three outputs hold no candidate, so no method is declared.
  EXPECT_FALSE(speculative_method_from_package(dir.path(), std::span(outputs).first(3)));
}

}  // namespace
}  // namespace corvane::engine::speculative
