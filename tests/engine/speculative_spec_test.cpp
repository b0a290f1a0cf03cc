/*
 * Runs validate() on the speculative specs and on MtpProposerConfig, changing a valid value and
 * checking the message of the first check that fails, or "ok". Most failing cases also break a
 * field that is checked later, so the message reported pins down the order of the checks. Further
 * tests show the defaults an MtpProposerConfig takes from a head spec, the conversion from package
 * metadata, and field-by-field equality of SpeculativeMethod across its alternatives.
 */
#include "engine/speculative/spec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvane::engine::speculative {
namespace {

// Gives "ok" on success, so one expected string column covers both passing and failing cases.
template <typename T>
std::string check(const T& spec) {
  auto r = spec.validate();
  return r ? std::string("ok") : r.error().message();
}

// Fields in order: head, hidden output, embedding, LM head, vocab 32, hidden 8, 2 tokens, not
// stateless.
MtpHeadSpec valid_mtp() {
  return {"mtp.onnx", "hidden_states", "embed.bin", "lm_head.bin", 32, 8, 2, false};
}

Eagle3ProposerSpec valid_eagle() {
  return {"eagle.onnx", {"low", "mid", "high"}, "embed.bin", 32, 8, 3, true};
}

SharedKvModelSpec valid_shared() {
  // Group full binds target layers 0 and 3, group sliding binds layer 2; backbone 16, vocab 32, 2
  // tokens.
  return {"proposer.onnx", "hidden", "embed.bin", {{"full", {0, 3}}, {"sliding", {2}}}, 16, 32, 2};
}

// change edits a fresh valid value; expected is "ok" or the exact message.
template <typename T>
struct Case {
  const char* what;
  std::function<void(T&)> change;
  std::string expected;
};

TEST(MtpHeadSpec, ChecksInOrder) {
  // Order shown by the paired breakages: head_model, then target_hidden_output, then both weight
  // paths, then the sizes, then the token count.
  const Case<MtpHeadSpec> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"stateless", [](auto& s) { s.stateless = true; }, "ok"},
      {"no head model, nothing else", [](auto& s) { s = MtpHeadSpec{}; },
       "MTP head_model must not be empty"},
      {"no hidden output", [](auto& s) { s.target_hidden_output.clear(); s.vocab_size = 0; },
       "MTP target_hidden_output must not be empty"},
      {"no embedding", [](auto& s) { s.embedding_weights.clear(); s.num_speculative_tokens = 0; },
       "MTP embedding_weights and lm_head_weights must not be empty"},
      {"no lm head", [](auto& s) { s.lm_head_weights.clear(); },
       "MTP embedding_weights and lm_head_weights must not be empty"},
      {"vocab 0", [](auto& s) { s.vocab_size = 0; s.num_speculative_tokens = 0; },
       "MTP vocab_size and hidden_size must be greater than zero"},
      {"hidden 0", [](auto& s) { s.hidden_size = 0; },
       "MTP vocab_size and hidden_size must be greater than zero"},
      {"no tokens", [](auto& s) { s.num_speculative_tokens = 0; },
       "MTP num_speculative_tokens must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto spec = valid_mtp();
    c.change(spec);
    EXPECT_EQ(check(spec), c.expected) << c.what;
  }
}

TEST(Eagle3ProposerSpec, ChecksInOrder) {
  const std::string kNames =
      "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high "
      "output names";
  // The three names are checked before the sizes, and the file paths are not checked by validate()
  // at all.
  const Case<Eagle3ProposerSpec> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"paths play no part", [](auto& s) { s.head_model.clear(); s.embedding_weights.clear(); }, "ok"},
      {"four names, sizes 0",
       [](auto& s) {
         s.target_hidden_outputs.push_back("extra");
         s.vocab_size = s.hidden_size = 0;
       },
       kNames},
      {"two names", [](auto& s) { s.target_hidden_outputs.pop_back(); }, kNames},
      {"empty middle name, sizes 0",
       [](auto& s) {
         s.target_hidden_outputs[1].clear();
         s.vocab_size = 0;
       },
       kNames},
      {"vocab 0", [](auto& s) { s.vocab_size = 0; s.num_speculative_tokens = 0; },
       "EAGLE-3 vocab_size and hidden_size must be greater than zero"},
      {"hidden 0", [](auto& s) { s.hidden_size = 0; },
       "EAGLE-3 vocab_size and hidden_size must be greater than zero"},
      {"no tokens", [](auto& s) { s.num_speculative_tokens = 0; },
       "EAGLE-3 num_speculative_tokens must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto spec = valid_eagle();
    c.change(spec);
    EXPECT_EQ(check(spec), c.expected) << c.what;
  }
}

TEST(SharedKvModelSpec, ChecksInOrderGroupByGroup) {
  // Order: hidden output, sizes, token count, then the groups. The groups are checked one at a
  // time in list order, and within a group the name comes before its layers.
  const Case<SharedKvModelSpec> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"paths play no part", [](auto& s) { s.model.clear(); s.embedding_weights.clear(); }, "ok"},
      {"no hidden output", [](auto& s) { s.target_hidden_output.clear(); s.vocab_size = 0; },
       "shared-KV proposer target_hidden_output must not be empty"},
      {"backbone 0", [](auto& s) { s.backbone_hidden_size = 0; s.shared_kv.clear(); },
       "shared-KV proposer backbone_hidden_size and vocab_size must be greater than zero"},
      {"vocab 0", [](auto& s) { s.vocab_size = 0; },
       "shared-KV proposer backbone_hidden_size and vocab_size must be greater than zero"},
      {"no tokens", [](auto& s) { s.num_speculative_tokens = 0; s.shared_kv.clear(); },
       "shared-KV proposer num_speculative_tokens must be greater than zero"},
      {"no groups", [](auto& s) { s.shared_kv.clear(); },
       "shared-KV proposer requires at least one shared_kv binding group"},
      {"first group without layers, second without name",
       [](auto& s) {
         s.shared_kv[0].target_layers.clear();
         s.shared_kv[1].name.clear();
       },
       "shared-KV proposer shared_kv group 'full' must list at least one target layer"},
      {"second group without name or layers",
       [](auto& s) {
         s.shared_kv[1].name.clear();
         s.shared_kv[1].target_layers.clear();
       },
       "shared-KV proposer shared_kv group name must not be empty"},
  };
  for (const auto& c : cases) {
    auto spec = valid_shared();
    c.change(spec);
    EXPECT_EQ(check(spec), c.expected) << c.what;
  }
}

// A head spec gives file sources from its two paths, a BSH layout with hc_mult 1, hidden output
// "mtp_hidden", no state output and the proposal-local KV mode.
TEST(MtpProposerConfig, DefaultsFromAHeadSpecPassTheChecks) {
  const MtpProposerConfig config(valid_mtp());
  EXPECT_EQ(config.embedding_weights, WeightSource(WeightFile{"embed.bin"}));
  EXPECT_EQ(config.lm_head_weights, WeightSource(WeightFile{"lm_head.bin"}));
  EXPECT_EQ(config.head, valid_mtp());
  EXPECT_EQ(config.mtp_hidden_output, "mtp_hidden");
  EXPECT_FALSE(config.mtp_state_output);
  EXPECT_EQ(config.hc_mult, 1u);
  EXPECT_EQ(config.target_hidden_layout, MtpHiddenLayout::Bsh);
  EXPECT_EQ(config.kv_mode, MtpKvMode::ProposalLocal);
  EXPECT_EQ(check(config), "ok");
}

TEST(MtpProposerConfig, FromPackageMetadataReadsTargetInitializers) {
  const metadata::MtpProposerSpec spec{
      .model = "pkg/mtp.onnx",
      .num_speculative_tokens = 3,
      .target_hidden_output = "hidden_states",
      .target_hidden_layout = MtpHiddenLayout::Bshc,
      .target_hidden_size = 64,
      .hc_mult = 4,
      .mtp_hidden_output = "mtp_hidden",
      .mtp_state_output = "mtp_state",
      .kv_mode = MtpKvMode::AcceptedPrefix,
      .embedding_initializer = "embed_tokens",
      .lm_head_initializer = "lm_head",
  };
  // The vocabulary comes from this argument, and the initializer names also fill the head's weight
  // path fields.
  const auto config = MtpProposerConfig::from_proposer_spec(spec, 32000);
  EXPECT_EQ(config.head, (MtpHeadSpec{.head_model = "pkg/mtp.onnx",
                                      .target_hidden_output = "hidden_states",
                                      .embedding_weights = "embed_tokens",
                                      .lm_head_weights = "lm_head",
                                      .vocab_size = 32000,
                                      .hidden_size = 64,
                                      .num_speculative_tokens = 3,
                                      .stateless = false}));
  EXPECT_EQ(config.embedding_weights, WeightSource(TargetInitializer{"embed_tokens"}));
  EXPECT_EQ(config.lm_head_weights, WeightSource(TargetInitializer{"lm_head"}));
  EXPECT_EQ(config.mtp_state_output, std::optional<std::string>("mtp_state"));
  EXPECT_EQ(config.hc_mult, 4u);
  EXPECT_EQ(config.target_hidden_layout, MtpHiddenLayout::Bshc);
  EXPECT_EQ(config.kv_mode, MtpKvMode::AcceptedPrefix);
  // validate() accepts AcceptedPrefix; proposer setup refuses that mode before opening any file.
  EXPECT_EQ(check(config), "ok");
}

TEST(MtpProposerConfig, ChecksInOrder) {
  // Each failing case but the last also sets hc_mult to 0, to show that the earlier check's
  // message wins. The head spec's own checks come before every config-level check.
  const Case<MtpProposerConfig> cases[] = {
      {"head first", [](auto& c) { c.head.lm_head_weights.clear(); c.hc_mult = 0; },
       "MTP embedding_weights and lm_head_weights must not be empty"},
      {"no hidden output", [](auto& c) { c.mtp_hidden_output.clear(); c.hc_mult = 0; },
       "MTP mtp_hidden_output must not be empty"},
      {"empty state output", [](auto& c) { c.mtp_state_output = ""; c.hc_mult = 0; },
       "MTP mtp_state_output must not be empty when provided"},
      {"hc_mult 0", [](auto& c) { c.hc_mult = 0; }, "MTP hc_mult must be greater than zero"},
      {"hc_mult 4, BSH, state output",
       [](auto& c) {
         // With the BSH layout, hc_mult 4 is refused even when a state output is given.
         c.hc_mult = 4;
         c.mtp_state_output = "state";
       },
       "MTP BSH target_hidden_layout requires hc_mult == 1"},
      {"hc_mult 4, BSHC, no state output",
       [](auto& c) {
         c.hc_mult = 4;
         c.target_hidden_layout = MtpHiddenLayout::Bshc;
       },
       "MTP hc_mult > 1 requires mtp_state_output"},
      {"hc_mult 4, BSHC, state output",
       [](auto& c) {
         c.hc_mult = 4;
         c.target_hidden_layout = MtpHiddenLayout::Bshc;
         c.mtp_state_output = "state";
       },
       "ok"},
      {"kv mode plays no part", [](auto& c) { c.kv_mode = MtpKvMode::AcceptedPrefix; }, "ok"},
      {"target initializers",
       [](auto& c) {
         c.embedding_weights = TargetInitializer{"model.embed_tokens.weight"};
         c.lm_head_weights = TargetInitializer{"lm_head.weight"};
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // Each case starts from the config a valid head spec gives.
    MtpProposerConfig config(valid_mtp());
    c.change(config);
    EXPECT_EQ(check(config), c.expected) << c.what;
  }
}

TEST(SpeculativeMethod, EqualityFieldByField) {
  EXPECT_EQ(SpeculativeMethod(valid_mtp()), SpeculativeMethod(valid_mtp()));
  auto other = valid_mtp();
  other.stateless = true;
  EXPECT_NE(SpeculativeMethod(valid_mtp()), SpeculativeMethod(other));
  auto shared = valid_shared();
  EXPECT_EQ(SpeculativeMethod(shared), SpeculativeMethod(valid_shared()));
  // Swapping layers 0 and 3 makes the specs unequal, so the order of a group's target layers
  // counts.
  std::swap(shared.shared_kv[0].target_layers[0], shared.shared_kv[0].target_layers[1]);
  EXPECT_NE(SpeculativeMethod(shared), SpeculativeMethod(valid_shared()));
  // Paths compare as paths: "a//b" and "a/b" name the same file.
  auto eagle = valid_eagle();
  eagle.head_model = "dir//eagle.onnx";
  auto eagle2 = valid_eagle();
  eagle2.head_model = "dir/eagle.onnx";
  EXPECT_EQ(eagle, eagle2);
  // PromptLookup compares its two fields, and different alternatives never compare equal.
  EXPECT_NE(SpeculativeMethod(PromptLookup{3, 4}), SpeculativeMethod(PromptLookup{3, 5}));
  EXPECT_NE(SpeculativeMethod(Disabled{}), SpeculativeMethod(DraftModel{}));
}

}  // namespace
}  // namespace corvane::engine::speculative
