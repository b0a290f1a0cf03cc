// The proposer head sessions: EAGLE-3 and MTP heads with their own KV, and the shared-KV
// proposer reading the target's KV. Inspection cases run on described I/O lists; runs use the
// toy heads of make_models.py, whose outputs report positions, mask lengths and carried KV.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "decode_test_util.h"
#include "ort/eagle3.h"
#include "ort/head_io.h"
#include "ort/mtp_head.h"
#include "ort/shared_kv_proposer.h"

namespace corvane::ort {
namespace {

using namespace test;
using T = TensorElementType;

// Builds a SessionIoInfo from a name, element type and dims, where -1 marks a symbolic axis.
SessionIoInfo io(std::string name, TensorElementType type, std::vector<std::int64_t> dims) {
  return SessionIoInfo{std::move(name), type, std::move(dims)};
}

// seq(10, 1.0f) gives 1 … 10, whose sum is 55, and a step of 0 gives a constant vector.
std::vector<float> seq(std::size_t n, float from, float step = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + step * static_cast<float>(i);
  return v;
}

// max_element returns the first maximum, so ties go to the lowest index.
std::size_t argmax(const std::vector<float>& row) {
  return static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Matching ignores letter case. The name must equal the role or end with "." followed by the role,
// so a bare leading dot matches but a bare prefix or suffix does not.
TEST(HeadIo, RoleNamesMatchWholeOrAfterADot) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"inputs_embeds", "inputs_embeds", true},       {"Model.Inputs_Embeds", "inputs_embeds", true},
      {"head.inputs_embeds", "inputs_embeds", true},  {"myinputs_embeds", "inputs_embeds", false},
      {"inputs_embeds.0", "inputs_embeds", false},    {".inputs_embeds", "inputs_embeds", true},
      {"inputs_embed", "inputs_embeds", false},
  };
  for (const auto& [name, role, expected] : cases) EXPECT_EQ(heads::io_name_matches(name, role), expected) << name;
}

// ---- EAGLE-3 -----------------------------------------------------------------------------------

struct EagleIo {
  // The smallest valid EAGLE-3 head: hidden 8, fused hidden 24 (three times 8), vocabulary 100,
  // and no KV inputs or outputs.
  std::vector<SessionIoInfo> inputs = {io("inputs_embeds", T::Float32, {1, -1, 8}),
                                       io("fused_hidden", T::Float32, {1, -1, 24}),
                                       io("recycled_hidden", T::Float32, {1, -1, 8})};
  std::vector<SessionIoInfo> outputs = {io("draft_logits", T::Float32, {1, -1, 100}),
                                        io("next_hidden", T::Float32, {1, -1, 8})};
  // Gives nullopt when the roles are absent (not a head) and an error when the roles exist but are
  // malformed.
  Result<std::optional<eagle3::Eagle3HeadIo>> inspect() const { return eagle3::Eagle3HeadIo::from_io(inputs, outputs); }
};

TEST(Eagle3Inspection, RolesSizesAndTheirErrors) {
  EagleIo base;
  auto plain = must(base.inspect());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->hidden, 8u);
  EXPECT_EQ(plain->fused_hidden, 24u);
  EXPECT_EQ(plain->vocab, 100u);
  // No KV at all: zero geometry, Float32.
  EXPECT_EQ(plain->kv_heads, 0u);
  EXPECT_EQ(plain->head_dim, 0u);
  EXPECT_EQ(plain->num_layers, 0u);
  EXPECT_EQ(plain->kv_element_type, T::Float32);
  EXPECT_FALSE(plain->attention_mask);

  // Without next_hidden the model is not a head at all, so the result is nullopt and not an error.
  EagleIo no_next;
  no_next.outputs.pop_back();
  EXPECT_FALSE(must(no_next.inspect()));

  struct Case {
    const char* what;
    std::function<void(EagleIo&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"f16 logits", [](EagleIo& e) { e.outputs[0].element_type = T::Float16; },
       "EAGLE-3 tensor 'draft_logits' must be Float32, got Float16"},
      {"symbolic hidden", [](EagleIo& e) { e.inputs[0].dims.back() = -1; },
       "inputs_embeds must have a static hidden dimension"},
      {"recycled width", [](EagleIo& e) { e.inputs[2].dims.back() = 4; },
       "EAGLE-3 inputs_embeds, recycled_hidden, and next_hidden widths must match"},
      {"next width", [](EagleIo& e) { e.outputs[1].dims.back() = 9; },
       "EAGLE-3 inputs_embeds, recycled_hidden, and next_hidden widths must match"},
      {"fused", [](EagleIo& e) { e.inputs[1].dims = {}; }, "fused_hidden must have a static last dimension"},
      {"vocab", [](EagleIo& e) { e.outputs[0].dims.back() = -1; },
       "draft_logits must have a static vocabulary dimension"},
      {"bf16 kv",
       [](EagleIo& e) {
         // The KV element type must be Float32 or Float16, so a BFloat16 past/present pair is
         // refused.
         e.inputs.push_back(io("past.0.key", T::BFloat16, {1, 2, -1, 4}));
         e.outputs.push_back(io("present.0.key", T::BFloat16, {1, 2, -1, 4}));
       },
       "EAGLE-3 KV input 'past.0.key' must be Float32 or Float16, got BFloat16"},
      {"rank 2 kv",
       [](EagleIo& e) {
         // A rank-2 KV tensor has no usable [B, heads, seq, dim] layout, and the error reports the
         // dims as declared.
         e.inputs.push_back(io("past.0.key", T::Float32, {1, 4}));
         e.outputs.push_back(io("present.0.key", T::Float32, {1, 4}));
       },
       "EAGLE-3 KV input 'past.0.key' has unsupported shape [1, 4]"},
  };
  // Each case changes a fresh EagleIo, so no change carries over to the next case.
  for (const auto& c : cases) {
    EagleIo e;
    c.change(e);
    EXPECT_EQ(error_text(e.inspect()), invalid_text(c.message)) << c.what;
  }
}

TEST(Eagle3Inspection, KvPairsByLayerKeyAndCountsKeyLayers) {
  EagleIo e;
  e.inputs.push_back(io("past_key_values.3.key", T::Float16, {1, 2, -1, 16}));
  e.inputs.push_back(io("past_key_values.3.value", T::Float16, {1, 2, -1, 16}));
  e.inputs.push_back(io("attention_mask", T::Int64, {1, -1}));
  e.outputs.push_back(io("present.3.key", T::Float16, {1, 2, -1, 16}));
  e.outputs.push_back(io("present.3.value", T::Float16, {1, 2, -1, 16}));
  e.outputs.push_back(io("present.9.key", T::Float16, {1, 2, -1, 16}));    // no matching past input
  e.outputs.push_back(io("kv_present_key", T::Float16, {1, 2, -1, 16}));   // no known prefix
  auto head = must(e.inspect());
  ASSERT_TRUE(head);
  // Pairs are formed by layer index and key/value kind across the past_key_values. and present.
  // prefixes. Outputs without a matching past input are dropped.
  ASSERT_EQ(head->kv.size(), 2u);
  EXPECT_EQ(head->kv[0].past_name, "past_key_values.3.key");
  EXPECT_EQ(head->kv[0].present_name, "present.3.key");
  EXPECT_EQ(head->kv[1].past_name, "past_key_values.3.value");
  // kv_heads 2 and head_dim 16 are read from dims 1 and 3 of the [1, 2, -1, 16] layout. num_layers
  // counts the one key layer, layer 3.
  EXPECT_EQ(head->kv[0].seq_axis, 2u);
  EXPECT_EQ(head->kv_heads, 2u);
  EXPECT_EQ(head->head_dim, 16u);
  EXPECT_EQ(head->num_layers, 1u);
  EXPECT_EQ(head->kv_element_type, T::Float16);
  EXPECT_EQ(head->attention_mask, "attention_mask");
}

TEST(Eagle3Head, NotAHeadIsRefusedByName) {
  auto session = open_session(toy("mtp_head"));
  // The MTP toy lacks the EAGLE-3 roles: inspection reports nullopt, and create turns that into
  // this error.
  EXPECT_FALSE(must(eagle3::inspect_head_io(*session)));
  EXPECT_EQ(error_text(eagle3::Eagle3Head::create(*session, 1, false)),
            invalid_text("model is not an EAGLE-3 head (needs inputs_embeds, fused_hidden, recycled_hidden, "
                         "draft_logits, and next_hidden)"));
}

// The toy head's next_hidden row: [position, mask length, positions in its present KV, sum of
// its present keys, sum of the row's position ids]; its draft logits peak at
// (embeds[0] + fused[0] + recycled[0] + positions in KV) mod 8.
TEST(Eagle3Head, CarriesItsKvAcrossRunsUntilReset) {
  auto session = open_session(toy("eagle3_head"));
  auto info = must(eagle3::inspect_head_io(*session));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hidden, 5u);
  EXPECT_EQ(info->fused_hidden, 15u);
  EXPECT_EQ(info->vocab, 8u);
  EXPECT_EQ(info->num_layers, 1u);
  EXPECT_EQ(info->kv_heads, 1u);
  EXPECT_EQ(info->head_dim, 5u);

  auto head = must(eagle3::Eagle3Head::create(*session, 1, false));
  // Two positions from 7: the rows of the last position come back.
  const auto embeds = seq(10, 1.0f);  // sum 55
  auto out = must(head.run(embeds, std::vector<float>(30, 0.0f), std::vector<float>(10, 1.0f), 7));
  // Reading [8, 2, 2, 55, 15]: the last position is 8, the mask and KV both cover 2 positions, the
  // key sum is 1 + … + 10, and the position ids are 7 + 8.
  EXPECT_EQ(out.next_hidden, (std::vector<float>{8, 2, 2, 55, 15}));
  EXPECT_EQ(argmax(out.draft_logits), (6u + 1u + 2u) % 8u);  // embeds[0] of the last row is 6
  EXPECT_EQ(head.past_len(), 2u);
  // One carried tensor each for the key and the value of the single layer.
  EXPECT_EQ(head.carried_kv().size(), 2u);

  // One more position: the mask and the KV cover all three.
  const std::vector<float> one = {3, 0, 0, 0, 0};
  // This run is at position 9. The key sum grows by this row's 3 to 58, and the argmax is (3 + 1 +
  // 2 + 3) mod 8 = 1.
  out = must(head.run(one, std::vector<float>(15, 1.0f), std::vector<float>(5, 2.0f), 9));
  EXPECT_EQ(out.next_hidden, (std::vector<float>{9, 3, 3, 58, 9}));
  EXPECT_EQ(argmax(out.draft_logits), (3u + 1u + 2u + 3u) % 8u);
  EXPECT_EQ(head.past_len(), 3u);

  // reset drops the carried KV, so the next run sees only its own position: mask 1, KV 1, key sum
  // 3.
  head.reset();
  EXPECT_EQ(head.past_len(), 0u);
  EXPECT_TRUE(head.carried_kv().empty());
  out = must(head.run(one, std::vector<float>(15, 0.0f), std::vector<float>(5, 0.0f), 0));
  EXPECT_EQ(out.next_hidden, (std::vector<float>{0, 1, 1, 3, 0}));

  // Three positions from 7 carry position ids 7, 8, 9.
  head.reset();
  // 15 embeds hold three rows of width 5, and the position ids sum to 7 + 8 + 9 = 24.
  out = must(head.run(seq(15, 0.0f, 0.0f), std::vector<float>(45, 0.0f), std::vector<float>(15, 0.0f), 7));
  EXPECT_EQ(out.next_hidden, (std::vector<float>{9, 3, 3, 0, 24}));
}

TEST(Eagle3Head, StatelessRunsSeeOnlyTheirOwnPositions) {
  auto session = open_session(toy("eagle3_head"));
  // In stateless mode each run still reports mask 1 and KV 1 for its own row, but nothing is kept
  // afterwards.
  auto head = must(eagle3::Eagle3Head::create(*session, 1, true));
  const std::vector<float> one = {3, 0, 0, 0, 0};
  for (int i = 0; i < 2; ++i) {
    auto out = must(head.run(one, std::vector<float>(15, 0.0f), std::vector<float>(5, 0.0f), 4 + i));
    EXPECT_EQ(out.next_hidden, (std::vector<float>{static_cast<float>(4 + i), 1, 1, 3, static_cast<float>(4 + i)}));
    EXPECT_EQ(head.past_len(), 0u);
    EXPECT_TRUE(head.carried_kv().empty());
  }
}

TEST(Eagle3Head, RunLengthChecksComeBeforeAnyBinding) {
  auto session = open_session(toy("eagle3_head"));
  auto head = must(eagle3::Eagle3Head::create(*session, 1, false));
  const std::vector<float> ten(10, 0.0f), five(5, 0.0f), thirty(30, 0.0f);
  // The length checks run in this order: embeds must be a non-zero multiple of 5, recycled must
  // match embeds, and fused must be sequence length × 15. past_len stays 0 after every failure.
  EXPECT_EQ(error_text(head.run({}, {}, {}, 0)),
            invalid_text("inputs_embeds length 0 must be a non-zero multiple of hidden 5"));
  EXPECT_EQ(error_text(head.run(std::vector<float>(7), thirty, ten, 0)),
            invalid_text("inputs_embeds length 7 must be a non-zero multiple of hidden 5"));
  EXPECT_EQ(error_text(head.run(ten, thirty, five, 0)),
            invalid_text("recycled_hidden length must match inputs_embeds length"));
  // Ten embeds make 2 positions, so fused must hold 30 values, not 15.
  EXPECT_EQ(error_text(head.run(ten, std::vector<float>(15), ten, 0)),
            invalid_text("fused_hidden length 15 != sequence 2 * fused hidden 15"));
  EXPECT_EQ(head.past_len(), 0u);
}

TEST(Eagle3Head, HeadWithoutKvBindsNoPastInputs) {
  auto session = open_session(toy("eagle3_head_no_kv"));
  auto head = must(eagle3::Eagle3Head::create(*session, 1, false));
  EXPECT_EQ(head.io().num_layers, 0u);
  EXPECT_EQ(head.io().kv_heads, 0u);
  // The mask still counts every position fed since the last reset.
  for (int i = 0; i < 2; ++i) {
    // Each run adds one position to the mask (1, then 2) while the KV count stays 0, because the
    // head has no KV.
    auto out = must(head.run(std::vector<float>(5, 1.0f), std::vector<float>(15, 0.0f), std::vector<float>(5), 2));
    EXPECT_EQ(out.next_hidden, (std::vector<float>{2, static_cast<float>(i + 1), 0, 0, 2}));
  }
}

// ---- MTP ---------------------------------------------------------------------------------------

MtpHeadOptions mtp_options(std::uint64_t hc = 1, std::optional<std::string> state = std::nullopt, bool bshc = false,
                           bool stateless = false) {
  // The fields are set in the struct's order: hidden output, state output, 1, hc, stateless, bshc.
  // The helper takes bshc before stateless.
  return MtpHeadOptions{"mtp_hidden", std::move(state), 1, hc, stateless, bshc};
}

TEST(MtpHeadInspection, ActivationTypesStateOutputAndStaticHidden) {
  const std::vector<SessionIoInfo> inputs = {io("inputs_embeds", T::Float16, {1, -1, 8}),
                                             io("hidden_states", T::Float16, {1, -1, 8})};
  auto outputs = std::vector<SessionIoInfo>{io("mtp_hidden", T::Float32, {1, -1, 8})};
  // The embeds, hidden input and hidden output must share one activation type, so Float16 inputs
  // with a Float32 output are refused.
  EXPECT_EQ(error_text(MtpHeadIo::from_io(inputs, outputs, mtp_options())),
            invalid_text("MTP activation inputs/output must share Float32, Float16, or BFloat16 dtype; got "
                         "embeds=Float16, hidden=Float16, output=Float32"));
  outputs[0].element_type = T::Float16;
  auto ok = must(MtpHeadIo::from_io(inputs, outputs, mtp_options()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->activation_element_type, T::Float16);
  EXPECT_EQ(ok->hidden, 8u);
  // hidden_states_rank comes from the three declared dims of hidden_states.
  EXPECT_EQ(ok->hidden_states_rank, 3u);

  // The hidden output is found by its exact name only.
  auto other = mtp_options();
  other.hidden_output = "MTP_hidden";
  // The hidden output name is compared exactly, so a letter-case change makes the graph not an MTP
  // head (nullopt).
  EXPECT_FALSE(must(MtpHeadIo::from_io(inputs, outputs, other)));

  // A configured state output that is missing is an error, not nullopt.
  EXPECT_EQ(error_text(MtpHeadIo::from_io(inputs, outputs, mtp_options(2, "mtp_state", true))),
            invalid_text("MTP recurrent state output 'mtp_state' was not found"));
  // The state output must use the activation type, Float16 here.
  outputs.push_back(io("mtp_state", T::BFloat16, {1, -1, 2, 8}));
  EXPECT_EQ(error_text(MtpHeadIo::from_io(inputs, outputs, mtp_options(2, "mtp_state", true))),
            invalid_text("MTP recurrent state output 'mtp_state' dtype BFloat16 does not match activation dtype "
                         "Float16"));

  auto symbolic = inputs;
  symbolic[0].dims.back() = -1;
  EXPECT_EQ(error_text(MtpHeadIo::from_io(symbolic, outputs, mtp_options())),
            invalid_text("inputs_embeds must have a static hidden dimension"));
}

TEST(MtpHead, ConstructionChecksInOrder) {
  auto eagle = open_session(toy("eagle3_head"));
  // hc_mult 0 fails before the graph is looked at.
  EXPECT_EQ(error_text(MtpHead::create(*eagle, mtp_options(0))), invalid_text("MTP hc_mult must be greater than zero"));
  EXPECT_EQ(error_text(MtpHead::create(*eagle, mtp_options())),
            invalid_text("model is not an MTP head (needs inputs_embeds + hidden_states inputs and an MTP hidden "
                         "output)"));
  auto bsh = open_session(toy("mtp_head"));
  // The flag and the rank must agree: BSHC needs a rank-4 hidden_states, and the legacy layout
  // needs rank 3.
  EXPECT_EQ(error_text(MtpHead::create(*bsh, mtp_options(1, std::nullopt, true))),
            invalid_text("MTP hidden_states input must be rank 4 for BSHC, got rank 3"));
  auto bshc = open_session(toy("mtp_head_hc2"));
  EXPECT_EQ(error_text(MtpHead::create(*bshc, mtp_options(2, "mtp_state", false))),
            invalid_text("legacy MTP hidden_states input must be rank 3, got rank 4"));
}

// The toy MTP head's hidden row: [t, 1, position, mask length, positions in its KV, sum of its
// present keys] with t = (embeds[0] + hidden[2] + positions in KV) mod 8.
TEST(MtpHead, RunsCarryKvAndWithoutStateOutputTheStateIsTheHidden) {
  auto session = open_session(toy("mtp_head"));
  auto head = must(MtpHead::create(*session, mtp_options()));
  EXPECT_EQ(head.hidden(), 6u);
  EXPECT_EQ(head.io().num_layers, 1u);
  std::vector<float> embeds = {1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0};
  std::vector<float> hidden(12, 0.0f);
  hidden[8] = 3.0f;  // hidden[2] of the second position
  auto out = must(head.run(embeds, hidden, 4));
  // Row 1 is at position 4 with t = 3, and row 2 is at position 5 with t = 7. Both see mask 2 and
  // KV 2, and the key sum is 1 + 2 = 3.
  EXPECT_EQ(out.hidden, (std::vector<float>{(1 + 0 + 2) % 8, 1, 4, 2, 2, 3, (2 + 3 + 2) % 8, 1, 5, 2, 2, 3}));
  // No state output is configured, so the returned state is a copy of the hidden output.
  EXPECT_EQ(out.state, out.hidden);
  EXPECT_EQ(head.past_len(), 2u);

  out = must(head.run(std::vector<float>{5, 0, 0, 0, 0, 0}, std::vector<float>(6, 0.0f), 6));
  // With KV now holding 3 positions, t = (5 + 0 + 3) mod 8 = 0, and the key sum is 3 + 5 = 8.
  EXPECT_EQ(out.hidden, (std::vector<float>{(5 + 3) % 8, 1, 6, 3, 3, 8}));

  head.reset();
  out = must(head.run(std::vector<float>{5, 0, 0, 0, 0, 0}, std::vector<float>(6, 0.0f), 0));
  // After reset only this row counts: t = (5 + 0 + 1) mod 8 = 6, and the key sum is 5.
  EXPECT_EQ(out.hidden, (std::vector<float>{6, 1, 0, 1, 1, 5}));

  auto stateless = must(MtpHead::create(*session, mtp_options(1, std::nullopt, false, true)));
  for (int i = 0; i < 2; ++i) {
    // Stateless runs never accumulate, so only the position changes between the two runs.
    out = must(stateless.run(std::vector<float>{5, 0, 0, 0, 0, 0}, std::vector<float>(6, 0.0f), i));
    EXPECT_EQ(out.hidden, (std::vector<float>{6, 1, static_cast<float>(i), 1, 1, 5}));
  }
}

TEST(MtpHead, RecurrentStateOfAMultiCopyHead) {
  auto session = open_session(toy("mtp_head_hc2"));
  auto head = must(MtpHead::create(*session, mtp_options(2, "mtp_state", true)));
  // 12 values hold 6 embeds × hc 2, laid out as two copies of six channels.
  std::vector<float> states(12, 0.0f);
  states[6] = 4.0f;  // copy 1, channel 0
  auto out = must(head.run(std::vector<float>{2, 0, 0, 0, 0, 0}, states, 3));
  // t = (2 + 4 + 1) mod 8 = 7, made of embeds[0], the 4 set in copy 1, and one KV position. The
  // state output comes back as the input states plus 1.
  EXPECT_EQ(out.hidden, (std::vector<float>{(2 + 4 + 1) % 8, 1, 3, 1, 1, 2}));
  std::vector<float> expected_state = states;
  for (auto& v : expected_state) v += 1.0f;
  EXPECT_EQ(out.state, expected_state);

  // 13 does not equal 6 × 2 = 12.
  EXPECT_EQ(error_text(head.run(std::vector<float>(6), std::vector<float>(13), 0)),
            invalid_text("hidden_states length 13 must equal inputs_embeds length 6 * hc_mult 2"));

  // Without a configured state output a multi-copy head cannot go on.
  auto no_state = must(MtpHead::create(*session, mtp_options(2, std::nullopt, true)));
  EXPECT_EQ(error_text(no_state.run(std::vector<float>(6), states, 0)),
            invalid_text("MTP head did not produce recurrent state 'mtp_state' for hc_mult 2"));

  // The expected hidden-state length is checked for overflow before it is compared.
  auto huge = must(MtpHead::create(*session, mtp_options(std::uint64_t{1} << 62, "mtp_state", true)));
  EXPECT_EQ(error_text(huge.run(std::vector<float>(6), states, 0)), invalid_text("MTP hidden state length overflow"));
}

TEST(MtpHead, HalfPrecisionActivationsAndKv) {
  auto shared = open_session(toy("mtp_head_f16"));
  auto head = must(MtpHead::from_shared_session(shared, mtp_options()));
  // from_shared_session holds the shared_ptr, so the head outlives the caller's reference.
  shared.reset();  // the head keeps the session alive
  EXPECT_EQ(head.io().activation_element_type, T::Float16);
  EXPECT_EQ(head.io().kv_element_type, T::Float16);
  auto out = must(head.run(std::vector<float>{1.5f, 0, 0, 0, 0, 0}, std::vector<float>{0, 0, 2, 0, 0, 0}, 2));
  // t = 1.5 + 2 + 1 = 4.5 at position 2, and the key sum is 1.5. The next run gives t = 1 + 0 + 2
  // = 3 and a key sum of 2.5. All these values are exact in half precision.
  EXPECT_EQ(out.hidden, (std::vector<float>{4.5f, 1, 2, 1, 1, 1.5f}));
  out = must(head.run(std::vector<float>{1, 0, 0, 0, 0, 0}, std::vector<float>(6, 0.0f), 3));
  EXPECT_EQ(out.hidden, (std::vector<float>{3, 1, 3, 2, 2, 2.5f}));
}

// ---- Shared-KV proposer ------------------------------------------------------------------------

struct SharedIo {
  // A valid proposer: embeds width 128 = 2 × projected 64. The mixed-case key and lower-case value
  // fall into one group, layer0.
  std::vector<SessionIoInfo> inputs = {io("inputs_embeds", T::Float32, {1, -1, 128}),
                                       io("SHARED_KV.Layer0.Key", T::Float32, {1, 8, -1, 64}),
                                       io("shared_kv.layer0.value", T::Float32, {1, 8, -1, 64}),
                                       io("shared_kv.layer0.k", T::Float16, {1, 8})};
  std::vector<SessionIoInfo> outputs = {io("logits", T::Float32, {1, -1, 1000}),
                                        io("projected_state", T::Float32, {1, -1, 64})};
  Result<std::optional<shared_kv_proposer::SharedKvProposerIo>> inspect() const {
    return shared_kv_proposer::SharedKvProposerIo::from_io(inputs, outputs);
  }
};

TEST(SharedKvInspection, GroupsFromLowerCasedNamesAndTheirErrors) {
  SharedIo base;
  auto ok = must(base.inspect());
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->groups.size(), 1u);  // the ".k" input is ignored
  // The group name is lower-cased, while key_input and value_input keep the names as declared.
  EXPECT_EQ(ok->groups[0].name, "layer0");
  EXPECT_EQ(ok->groups[0].key_input, "SHARED_KV.Layer0.Key");
  EXPECT_EQ(ok->groups[0].value_input, "shared_kv.layer0.value");
  EXPECT_EQ(ok->groups[0].kv_heads, 8u);
  EXPECT_EQ(ok->groups[0].head_dim, 64u);
  EXPECT_EQ(ok->projected_hidden, 64u);
  EXPECT_EQ(ok->embeds_width, 128u);
  EXPECT_EQ(ok->vocab, 1000u);

  SharedIo with_mtp;
  with_mtp.outputs.push_back(io("mtp_hidden", T::Float32, {1, -1, 64}));
  // An mtp_hidden output, or having no shared_kv groups, makes the graph not a proposer (nullopt),
  // not an error.
  EXPECT_FALSE(must(with_mtp.inspect()));
  SharedIo no_groups;
  no_groups.inputs.resize(1);
  EXPECT_FALSE(must(no_groups.inspect()));

  struct Case {
    const char* what;
    std::function<void(SharedIo&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"key without value, other group complete",
       [](SharedIo& s) {
         // A group with only a key is refused even though layer0 is complete.
         s.inputs.push_back(io("shared_kv.a.key", T::Float32, {1, 8, -1, 64}));
       },
       "shared_kv group 'a' has a key input without a matching value input"},
      {"value without key", [](SharedIo& s) { s.inputs.push_back(io("shared_kv.b.value", T::Float32, {1, 8, -1, 64})); },
       "shared_kv group 'b' has a value input without a matching key input"},
      {"kv dtype", [](SharedIo& s) { s.inputs[2].element_type = T::Float16; },
       "shared_kv input 'shared_kv.layer0.value' must match the assistant activation dtype Float32, got Float16"},
      {"kv rank", [](SharedIo& s) { s.inputs[1].dims = {1, 8, 64}; },
       "shared_kv input 'SHARED_KV.Layer0.Key' must be rank 4 [B, kv_heads, kv_len, head_dim], got [1, 8, 64]"},
      {"bf16 logits", [](SharedIo& s) { s.outputs[0].element_type = T::BFloat16; },
       "shared-KV proposer tensor 'logits' must be Float32 or Float16, got BFloat16"},
      {"width", [](SharedIo& s) { s.inputs[0].dims.back() = 64; },
       "inputs_embeds width 64 must be 2 * projected_state hidden 64"},
      {"symbolic width", [](SharedIo& s) { s.inputs[0].dims.back() = -1; },
       "inputs_embeds must have a static last dimension"},
      {"projected", [](SharedIo& s) { s.outputs[1].dims.back() = 0; },
       "projected_state must have a static hidden dimension"},
      {"vocab", [](SharedIo& s) { s.outputs[0].dims.back() = -1; }, "logits must have a static vocabulary dimension"},
  };
  // Each case changes a fresh SharedIo.
  for (const auto& c : cases) {
    SharedIo s;
    c.change(s);
    EXPECT_EQ(error_text(s.inspect()), invalid_text(c.message)) << c.what;
  }
}

shared_kv_proposer::SharedKvSlice slice(std::string group, std::uint64_t heads, std::uint64_t len,
                                        std::uint64_t dim, float key, float value) {
  // Each tensor holds heads × len × dim copies of its constant, so the probe's sums are count ×
  // constant.
  const std::size_t n = heads * len * dim;
  return {std::move(group), std::vector<float>(n, key), std::vector<float>(n, value), heads, len, dim};
}

// The probe's logits row: [position, mask length, sum of layer0 keys, of layer0 values, of
// layer1 keys, of layer1 values]; its projected state is inputs_embeds[2:4] + 1.
TEST(SharedKvProposer, BindsEachGroupAndMasksTheLongestSlice) {
  auto session = open_session(toy("shared_kv_probe"));
  auto proposer = must(shared_kv_proposer::SharedKvProposer::create(*session));
  ASSERT_EQ(proposer.io().groups.size(), 2u);
  // Slices are matched to groups by name, not by order. layer0 has 60 elements: keys 0.5 → 30,
  // values 0.25 → 15. layer1 has 24: keys 1 → 24, values 2 → 48.
  const std::vector<shared_kv_proposer::SharedKvSlice> slices = {slice("layer1", 1, 12, 2, 1.0f, 2.0f),
                                                                 slice("layer0", 2, 10, 3, 0.5f, 0.25f)};
  auto out = must(proposer.run(std::vector<float>{0, 0, 1, 2, 0, 0, 5, 6}, 20, slices));
  // Two rows of width 4 start at position 20, so the last row is at 21. With the longest slice at
  // 12, the reported mask length is 12.
  EXPECT_EQ(out.logits, (std::vector<float>{21, 12, 30, 15, 24, 48}));
  // The last row's embeds[2:4] are 5 and 6, so the projected state is 6 and 7.
  EXPECT_EQ(out.projected_state, (std::vector<float>{6, 7}));

  // No KV positions anywhere: the mask covers the new positions.
  const std::vector<shared_kv_proposer::SharedKvSlice> empty = {slice("layer0", 2, 0, 3, 0, 0),
                                                                slice("layer1", 1, 0, 2, 0, 0)};
  out = must(proposer.run(std::vector<float>(12, 0.0f), 0, empty));
  // 12 embeds make three rows from position 0: the last position is 2 and the mask is 3.
  EXPECT_EQ(out.logits, (std::vector<float>{2, 3, 0, 0, 0, 0}));

  // Only layer1 is supplied, so layer0 is reported missing.
  EXPECT_EQ(error_text(proposer.run(std::vector<float>(4), 0, std::span(slices).subspan(0, 1))),
            invalid_text("missing shared_kv input for group 'layer0'"));
  const std::vector<shared_kv_proposer::SharedKvSlice> wide = {slice("layer0", 4, 1, 3, 0, 0), slices[0]};
  // The head count is checked against the graph's 2, while the sequence length is left open (shown
  // as _).
  EXPECT_EQ(error_text(proposer.run(std::vector<float>(4), 0, wide)),
            invalid_text("shared_kv group 'layer0' provided [4, _, 3] but graph expects [2, _, 3]"));
  auto short_values = slices;
  short_values[1].values.pop_back();
  // One value fewer than 2 × 10 × 3 = 60 is refused.
  EXPECT_EQ(error_text(proposer.run(std::vector<float>(4), 0, short_values)),
            invalid_text("shared_kv group 'layer0' key/value length must be kv_heads 2 * kv_len 10 * head_dim 3 = 60"));
  // Six values are not a multiple of width 4 (128 in the graph is not used here; the probe's width
  // is 4).
  EXPECT_EQ(error_text(proposer.run(std::vector<float>(6), 0, slices)),
            invalid_text("inputs_embeds length 6 must be a non-zero multiple of width 4"));
}

TEST(SharedKvProposer, RefusesGraphsThatAreNotProposers) {
  auto session = open_session(toy("mtp_head"));
  // The MTP toy has no shared_kv inputs: inspection gives nullopt, and create turns that into this
  // error.
  EXPECT_FALSE(must(shared_kv_proposer::inspect_io(*session)));
  EXPECT_EQ(error_text(shared_kv_proposer::SharedKvProposer::create(*session)),
            invalid_text("model is not a shared-KV proposer (needs inputs_embeds + shared_kv.* inputs and logits + "
                         "projected_state outputs, without mtp_hidden)"));
}

}  // namespace
}  // namespace corvane::ort
