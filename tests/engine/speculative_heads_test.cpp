// The head proposer steps on toy heads whose drafted tokens encode what they were fed
// (positions, the KV the head carried, the hidden state passed from step to step), and on the
// speculative fixture's heads, which draft the target's own greedy path.

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>

#include "decode_test_util.h"
#include "engine/load_helpers.h"
#include "engine/speculative/head_steps.h"
#include "fixtures/npy.h"

namespace corvane::engine::speculative {
namespace {

using testing::fixture;
using testing::must;
namespace fs = std::filesystem;

// Opens a toy ONNX model by base name from the test models directory with the global CPU default
// plan, unwrapping the created session through must.
std::shared_ptr<const ort::Session> open_toy(const std::string& name) {
  return must(ort::Session::create(testing::environment(), fs::path(CORVANE_ORT_MODELS_DIR) / (name + ".onnx"),
                                   ort::SessionPlan::cpu_default(ort::RuntimeConfig::global())));
}
// Same as open_toy but for any path; used for the model files inside the speculative fixture
// package.
std::shared_ptr<const ort::Session> open_file(const fs::path& path) {
  return must(ort::Session::create(testing::environment(), path,
                                   ort::SessionPlan::cpu_default(ort::RuntimeConfig::global())));
}

// vocab 8 rows: row t = [t, 0, ...] of `width`.
DenseWeightMatrix toy_embedding(std::uint64_t width) {
  // Eight rows of the given width start zeroed; the width is the hidden size the wrappers compare
  // against the head's, so width 4 against a head of hidden 5 yields the mismatch errors below.
  DenseWeightMatrix m{std::vector<float>(8 * width, 0.0f), 8, width};
  // Only column 0 of row t is set, to t, so a toy head that reads embedding[0] recovers the token
  // id itself.
  for (std::uint64_t t = 0; t < 8; ++t) m.values[t * width] = static_cast<float>(t);
  return m;
}

// The context length sets where drafting starts: with 10 tokens the toy heads report positions 10,
// 11, … for their steps.
std::vector<std::uint32_t> context(std::size_t n) { return std::vector<std::uint32_t>(n, 1); }

// Returns an empty string on success, so comparing against an expected message also fails when the
// call unexpectedly succeeds.
std::string error_of(const std::expected<std::vector<std::uint32_t>, EngineError>& r) {
  return r ? std::string() : r.error().message();
}

TEST(GreedyIndex, FirstLargestWins) {
  // On a tie the lower index wins: both 3s sit at 1 and 2, and 1 is returned.
  EXPECT_EQ(greedy_index(std::vector<float>{1, 3, 3, 2}), 1u);
  // A single element, even a negative one, gives index 0; the last case shows the maximum need not
  // be the first element.
  EXPECT_EQ(greedy_index(std::vector<float>{-1}), 0u);
  EXPECT_EQ(greedy_index(std::vector<float>{0, -1, 0.5f}), 2u);
}

// The toy EAGLE-3 head drafts (embedding[0] + fused[0] + recycled[0] + positions in its KV) mod 8
// and hands back [position, ...] as the next recycled state.
TEST(Eagle3Propose, FeedsPositionsRecycledStateAndItsOwnKv) {
  auto session = open_toy("eagle3_head");
  auto embedding = std::make_shared<const DenseWeightMatrix>(toy_embedding(5));
  auto wrapper = must(build_eagle3_wrapper(*session, 1, false, embedding));
  const std::vector<std::vector<float>> states = {{1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {5, 0, 0, 0, 0}};
  const std::vector<float> last = {2, 0, 0, 0, 0};
  const auto ctx = context(10);
  // Budget 4 asks for four tokens in all, and the first is next_token 3 itself, handed back before
  // any head step.
  HeadProposalInput input{3, ctx, 4, std::span<const float>(last), std::span(states), std::nullopt};
  // t1 = 3 + 1 + 2 + 1; then the recycled state is the previous position 10, 11.
  EXPECT_EQ(must(eagle3_propose(wrapper, input)), (std::vector<std::uint32_t>{3, 7, (7 + 1 + 10 + 2) % 8, (4 + 1 + 11 + 3) % 8}));
  // The head's KV starts empty for every proposal.
  EXPECT_EQ(must(eagle3_propose(wrapper, input)), (std::vector<std::uint32_t>{3, 7, 4, 3}));

  // With the third argument true the head's KV does not grow: every step counts one position, so
  // t2 = (7 + 1 + 10 + 1) mod 8 = 3 and t3 = (3 + 1 + 11 + 1) mod 8 = 0.
  auto stateless = must(build_eagle3_wrapper(*session, 1, true, embedding));
  EXPECT_EQ(must(eagle3_propose(stateless, input)), (std::vector<std::uint32_t>{3, 7, 3, 0}));

  // Without a last hidden state the high layer's state is recycled first.
  input.last_hidden.reset();
  EXPECT_EQ(must(eagle3_propose(wrapper, input)).at(1), (3u + 1u + 5u + 1u) % 8u);

  // Budget 1 is met by next_token alone, so no head step runs.
  input.budget = 1;
  EXPECT_EQ(must(eagle3_propose(wrapper, input)), (std::vector<std::uint32_t>{3}));
}

TEST(Eagle3Propose, Errors) {
  auto session = open_toy("eagle3_head");
  auto wrapper = must(build_eagle3_wrapper(*session, 1, false, std::make_shared<const DenseWeightMatrix>(toy_embedding(5))));
  const std::vector<float> five(5, 0.0f), four(4, 0.0f);
  const std::vector<std::vector<float>> three = {five, five, five}, two = {five, five}, four_states = {five, five, five, five},
                                        narrow = {five, four, five};
  const auto ctx = context(3);
  // Builds an input with budget 3; a null states pointer leaves hidden_states empty, and next and
  // last default to token 1 and no recycled state.
  auto input = [&](const std::vector<std::vector<float>>* states, std::optional<std::uint32_t> next = 1,
                   std::optional<std::span<const float>> last = std::nullopt) {
    HeadProposalInput in{next, ctx, 3, last, std::nullopt, std::nullopt};
    if (states) in.hidden_states = std::span(*states);
    return in;
  };
  // An empty hidden_states is reported before the missing next token or any width is looked at.
  EXPECT_EQ(error_of(eagle3_propose(wrapper, input(nullptr))),
            "EAGLE-3 proposer requires low/middle/high target hidden states");
  EXPECT_EQ(error_of(eagle3_propose(wrapper, input(&three, std::nullopt))),
            "EAGLE-3 proposer requires the target model's greedy next token");
  // Two states, four states, or three states with a middle one of width 4 all give the same
  // message, so count and width are checked together.
  for (const auto* wrong : {&two, &four_states, &narrow}) {
    EXPECT_EQ(error_of(eagle3_propose(wrapper, input(wrong))), "EAGLE-3 requires exactly three target hidden states of width 5");
  }
  // A recycled state must match the head's hidden width of 5 as well.
  EXPECT_EQ(error_of(eagle3_propose(wrapper, input(&three, 1, std::span<const float>(four)))),
            "EAGLE-3 recycled target hidden length 4 != hidden 5");
  // A token equal to the vocabulary size has no embedding.
  EXPECT_EQ(error_of(eagle3_propose(wrapper, input(&three, 8))), "token 8 out of range for vocab 8");

  // The embedding width is checked when the wrapper is built, before any proposal.
  auto mismatch = build_eagle3_wrapper(*session, 1, false, std::make_shared<const DenseWeightMatrix>(toy_embedding(4)));
  EXPECT_EQ(testing::error_text(mismatch), "EAGLE-3 head hidden size 5 does not match target embedding hidden size 4");
  // The MTP toy model is refused by the EAGLE-3 builder; only the message prefix is compared.
  auto not_eagle = build_eagle3_wrapper(*open_toy("mtp_head"), 1, false, std::make_shared<const DenseWeightMatrix>(toy_embedding(5)));
  EXPECT_TRUE(testing::error_text(not_eagle).starts_with(
      "Failed to create EAGLE-3 decode session: Invalid argument: model is not an EAGLE-3 head"));
}

// LM head 6 x 8 whose logits 2 v t - v^2 peak at t = hidden[0] (hidden[1] is 1).
DenseWeightMatrix toy_lm_head() {
  // Row 0 holds 2v and row 1 holds -v² for each vocab column v, so a hidden state h gives logit
  // 2·h[0]·v - h[1]·v².
  DenseWeightMatrix m{std::vector<float>(6 * 8, 0.0f), 6, 8};
  for (int v = 0; v < 8; ++v) {
    // With h = [3, 1, ...] the logits for v = 2, 3, 4 are 8, 9, 8, so the greedy pick is 3, the
    // value carried in h[0].
    m.values[static_cast<std::size_t>(v)] = 2.0f * static_cast<float>(v);
    m.values[static_cast<std::size_t>(8 + v)] = -static_cast<float>(v * v);
  }
  return m;
}

// Serializes floats four bytes each, lowest byte first; 1.0f (bits 0x3F800000) becomes 00 00 80
// 3F.
std::vector<std::uint8_t> f32_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out;
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  return out;
}

// The toy embedding and LM head as target initializers: the LM head stored [vocab, hidden].
TargetInitializers toy_initializers() {
  auto store = std::make_shared<const onnx::loader::WeightStore>();
  // Wraps row-major float values as an inline Float32 tensor of shape rows × cols holding the raw
  // bytes.
  auto tensor = [](std::vector<float> values, std::uint64_t rows, std::uint64_t cols) {
    onnx::ir::TensorData::Inline in;
    in.dtype = onnx::ir::DataType::Float32;
    in.dims = {rows, cols};
    in.raw = std::make_shared<const std::vector<std::uint8_t>>(f32_bytes(values));
    return onnx::ir::TensorData{in};
  };
  const auto lm = toy_lm_head();
  // The 6 × 8 LM head is stored transposed as 8 × 6, vocab-major: element (i, v) moves to index
  // v·6 + i.
  std::vector<float> transposed(48);
  for (int i = 0; i < 6; ++i)
    for (int v = 0; v < 8; ++v) transposed[static_cast<std::size_t>(v * 6 + i)] = lm.values[static_cast<std::size_t>(i * 8 + v)];
  // Both initializer views are 8 × 6; the MTP test expects the same drafts from these as from the
  // dense weights, which checks that the transposed layout is read back correctly.
  return TargetInitializers{must(InitializerWeightView::create(store, tensor(toy_embedding(6).values, 8, 6), 8, 6)),
                            must(InitializerWeightView::create(store, tensor(transposed, 8, 6), 8, 6)), 6, 8, true};
}

// The toy MTP head's hidden is [t, 1, position, ...] with t = (embedding[0] + h + positions in
// its KV) mod 8: h is the previous hidden's position (one copy) or copy 1's first value, which
// the two-copy head's state raises by one each step.
TEST(MtpPropose, DraftsFromFileAndInitializerWeights) {
  auto session = open_toy("mtp_head");
  const ort::MtpHeadOptions options{"mtp_hidden", std::nullopt, 1, 1, false, false};
  const std::vector<float> last = {0, 0, 1, 0, 0, 0};
  const auto ctx = context(10);
  const HeadProposalInput input{3, ctx, 4, std::span<const float>(last), std::nullopt, std::nullopt};
  // t1 = 3 + 1 + 1 = 5 (embedding 3, the position 1 in last[2], one position in the KV); later
  // steps add the previous position 10, 11 and a KV holding 2, 3 positions.
  const std::vector<std::uint32_t> expected = {3, 5, (5 + 10 + 2) % 8, (1 + 11 + 3) % 8};

  // The dense embedding (width 6) and LM head (6 × 8) match the toy head's hidden size of 6.
  auto dense = std::make_shared<const MtpWeights>(MtpDenseWeights{toy_embedding(6), toy_lm_head()});
  auto state = must(build_mtp_state(session, options, dense));
  EXPECT_EQ(must(mtp_propose(state, input)), expected);
  EXPECT_EQ(must(mtp_propose(state, input)), expected);  // a fresh KV every proposal

  // Initializer-backed weights must draft exactly what the dense ones do.
  auto initializers = std::make_shared<const MtpWeights>(toy_initializers());
  auto from_target = must(build_mtp_state(session, options, initializers));
  EXPECT_EQ(must(mtp_propose(from_target, input)), expected);

  auto hc_session = open_toy("mtp_head_hc2");
  // This two-copy head takes a 12-wide last hidden, two copies of 6.
  auto hc = must(build_mtp_state(hc_session, {"mtp_hidden", "mtp_state", 1, 2, false, true}, dense));
  std::vector<float> hc_last(12, 0.0f);
  // Index 6 is copy 1's first value, so h starts at 2: t1 = (3 + 2 + 1) mod 8 = 6.
  hc_last[6] = 2.0f;
  HeadProposalInput hc_input = input;
  hc_input.last_hidden = std::span<const float>(hc_last);
  // h then rises by one per step, giving t2 = (6 + 3 + 2) mod 8 = 3 and t3 = (3 + 4 + 3) mod 8 =
  // 2.
  EXPECT_EQ(must(mtp_propose(hc, hc_input)), (std::vector<std::uint32_t>{3, 6, (6 + 3 + 2) % 8, (3 + 4 + 3) % 8}));

  // A single 6-wide copy is rejected by the two-copy head.
  EXPECT_EQ(error_of(mtp_propose(hc, input)), "target_hidden length 6 != hc_mult 2 * hidden 6");
  HeadProposalInput missing = input;
  missing.next_token.reset();
  EXPECT_EQ(error_of(mtp_propose(state, missing)), "MTP proposer requires the target model's greedy next token");
  // With both next token and last hidden missing, the last-hidden message wins, so that check runs
  // first.
  missing.last_hidden.reset();
  EXPECT_EQ(error_of(mtp_propose(state, missing)), "MTP proposer requires the target model's last hidden state");
  HeadProposalInput one = input;
  one.budget = 1;
  // Budget 1 returns next_token with no head step.
  EXPECT_EQ(must(mtp_propose(state, one)), (std::vector<std::uint32_t>{3}));

  // An embedding of width 5 against the head's hidden of 6 fails when the state is built.
  auto narrow = std::make_shared<const MtpWeights>(MtpDenseWeights{toy_embedding(5), toy_lm_head()});
  EXPECT_EQ(testing::error_text(build_mtp_state(session, options, narrow)),
            "MTP head hidden size 6 does not match target embedding hidden size 5");
  // The EAGLE-3 toy model is refused as an MTP head; only the message prefix is compared.
  EXPECT_TRUE(testing::error_text(build_mtp_state(open_toy("eagle3_head"), options, dense))
                  .starts_with("Failed to create MTP decode session: Invalid argument: model is not an MTP head"));
}

// One KV head, kv_len 2, head_dim 1: two keys of `key` and two zero values, so a key of 1 sums to
// the +2 seen in the drafts below.
SharedKvSlice one_key_slice(float key) { return SharedKvSlice{"layer0", {key, key}, {0, 0}, 1, 2, 1}; }

// The toy shared-KV proposer drafts (embedding[0] + state[0] + position + sum of its keys) mod 8
// and passes [t, position] on as the state.
TEST(SharedKvPropose, SamePositionEveryStepAndTheWarmUpDraftIsDropped) {
  // The wrapper takes the embedding through an embedding source rather than a matrix.
  auto session = open_toy("shared_kv_step");
  auto table = std::make_shared<const DenseWeightMatrix>(toy_embedding(2));
  auto wrapper = must(build_shared_kv_wrapper(*session, std::make_shared<DenseEmbeddingSource>(table)));
  std::vector<std::uint32_t> ctx = context(10);
  // The last context token, 6, feeds the warm-up step at position 9, one less than the context
  // length.
  ctx.back() = 6;
  const std::vector<float> last = {1, 0};
  const std::vector<SharedKvSlice> slices = {one_key_slice(1.0f)};
  // Budget 3 gives next_token 3 plus two kept drafts; the warm-up step's draft does not count.
  HeadProposalInput input{3, ctx, 3, std::span<const float>(last), std::nullopt, std::span(slices)};
  // Warm-up: (6 + 1 + 9 + 2) mod 8 = 2 is dropped; then (3 + 2 + 9 + 2), (0 + 0 + 9 + 2).
  EXPECT_EQ(must(shared_kv_propose(wrapper, input)), (std::vector<std::uint32_t>{3, 0, 3}));
  // Budget 1 returns only next_token.
  input.budget = 1;
  EXPECT_EQ(must(shared_kv_propose(wrapper, input)), (std::vector<std::uint32_t>{3}));

  input.budget = 2;
  // A slice for a group other than layer0 fails inside the session step, naming the group the
  // model expects.
  const std::vector<SharedKvSlice> other = {SharedKvSlice{"layer1", {}, {}, 1, 0, 1}};
  input.shared_kv_slices = std::span(other);
  EXPECT_EQ(error_of(shared_kv_propose(wrapper, input)),
            "shared-KV proposer proposal step failed: Invalid argument: missing shared_kv input for group 'layer0'");
  // Missing slices are rejected before any step runs.
  input.shared_kv_slices.reset();
  EXPECT_EQ(error_of(shared_kv_propose(wrapper, input)), "shared-KV proposer requires target shared-KV slices");
  input.shared_kv_slices = std::span(slices);
  // The last hidden must match the proposer's hidden of 2.
  const std::vector<float> wide = {1, 0, 0};
  input.last_hidden = std::span<const float>(wide);
  EXPECT_EQ(error_of(shared_kv_propose(wrapper, input)), "target_hidden length 3 != shared-KV proposer hidden 2");
  input.last_hidden = std::span<const float>(last);
  // An empty context has no last token to warm up on.
  input.context_tokens = {};
  EXPECT_EQ(error_of(shared_kv_propose(wrapper, input)), "shared-KV proposer requires at least one context token");
  // With an empty context and no last hidden the last-hidden message wins, so that check runs
  // first.
  input.last_hidden.reset();
  EXPECT_EQ(error_of(shared_kv_propose(wrapper, input)), "shared-KV proposer requires the target model's last hidden state");

  // The proposer's embedding width must match the backbone's hidden size when the wrapper is
  // built.
  auto wide_table = std::make_shared<const DenseWeightMatrix>(toy_embedding(3));
  EXPECT_EQ(testing::error_text(build_shared_kv_wrapper(*session, std::make_shared<DenseEmbeddingSource>(wide_table))),
            "shared-KV proposer embedding hidden size 3 != backbone hidden size 2");
}

TEST(SliceSharedKvGroups, TakesTheLastListedLayer) {
  kv::GatheredKv gathered;
  gathered.len = 2;
  for (int layer = 0; layer < 6; ++layer) {
    const float v = static_cast<float>(layer);
    gathered.layers.push_back(kv::LayerKv{std::vector<float>(4, v), std::vector<float>(4, -v), 1, 2});
  }
  // Group a lists layers 5 then 1 and must read layer 1's keys (all 1.0); group b reads layer 2's
  // values (all -2.0).
  const std::vector<SharedKvGroupSpec> groups = {{"a", {5, 1}}, {"b", {2}}};
  auto slices = must(slice_shared_kv_groups(groups, gathered));
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].group, "a");
  EXPECT_EQ(slices[0].keys, std::vector<float>(4, 1.0f));
  EXPECT_EQ(slices[1].values, std::vector<float>(4, -2.0f));
  EXPECT_EQ(slices[1].kv_len, 2u);
  EXPECT_EQ(slices[1].kv_heads, 1u);
  EXPECT_EQ(slices[1].head_dim, 2u);

  // A single out-of-range index fails the whole group even though layer 3 exists.
  const std::vector<SharedKvGroupSpec> beyond = {{"late", {3, 7}}};
  EXPECT_EQ(testing::error_text(slice_shared_kv_groups(beyond, gathered)),
            "shared_kv group 'late' references target layer 7 but only 6 layers exist");
  // A group with no layers is an error, not an empty slice.
  const std::vector<SharedKvGroupSpec> none = {{"empty", {}}};
  EXPECT_EQ(testing::error_text(slice_shared_kv_groups(none, gathered)), "shared_kv group 'empty' has no target layers");
}

// Unwraps a KV-cache result, turning an error into a runtime_error carrying its text.
template <typename T>
T must_kv(kv::KvResult<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Read from pages, the slices hold what gathering the whole sequence and slicing it gives.
TEST(SliceSharedKvGroups, FromPagesReadsTheGroupsLayersAsAGatherWould) {
  const std::vector<kv::LayerKvConfig> layers = {{2, 3}, {1, 4}, {2, 2}};
  // Int8 storage quantizes the rows, but the reference below is gathered from the same cache, so
  // the exact comparisons still hold.
  auto cache = kv::PagedKvCache::with_tensor_storage(4, kv::KvStorageDtype::Int8, layers, 8);
  const std::uint64_t seq = cache.create_sequence();
  for (std::uint64_t t = 0; t < 7; ++t) {
    std::vector<std::vector<float>> rows;
    std::vector<kv::LayerRows> token;
    for (const auto& c : layers) {
      for (int kv = 0; kv < 2; ++kv) {
        std::vector<float> row(c.num_kv_heads * c.head_dim);
        // Each value differs by token, element and key-versus-value, so any row read from the
        // wrong slot changes the slices.
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(t * 31 + i * 7 + kv) / 9.0f;
        rows.push_back(std::move(row));
      }
    }
    // Each layer gets its key row and value row as a pair, in the order the rows were built.
    for (std::size_t l = 0; l < layers.size(); ++l) token.push_back({rows[2 * l], rows[2 * l + 1]});
    ASSERT_TRUE(cache.append_kv(seq, token));
  }
  const std::vector<SharedKvGroupSpec> groups = {{"a", {0, 2}}, {"b", {1}}, {"c", {2}}};
  // The reference: gather the whole sequence, then slice it the same way as the in-memory case.
  const auto want = must(slice_shared_kv_groups(groups, must_kv(cache.gather_sequence(seq))));
  // failure is an out-parameter that receives a KV-cache error, not a group error.
  std::optional<kv::KvError> failure;
  const auto got = must(slice_shared_kv_from_pages(groups, cache, seq, failure));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].group, want[i].group);
    EXPECT_EQ(got[i].keys, want[i].keys);
    EXPECT_EQ(got[i].values, want[i].values);
    // Seven appended tokens give kv_len 7 for every group.
    EXPECT_EQ(got[i].kv_len, 7u);
    EXPECT_EQ(got[i].kv_heads, want[i].kv_heads);
  }
  const std::vector<SharedKvGroupSpec> beyond = {{"late", {3}}};
  // An out-of-range layer is a group error and leaves failure unset.
  EXPECT_EQ(testing::error_text(slice_shared_kv_from_pages(beyond, cache, seq, failure)),
            "shared_kv group 'late' references target layer 3 but only 3 layers exist");
  EXPECT_FALSE(failure);
  // An unknown sequence id fails the call and records sequence_not_found in failure.
  EXPECT_FALSE(slice_shared_kv_from_pages(groups, cache, 99, failure));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->to_string(), kv::KvError::sequence_not_found(99).to_string());
}

// Kept slices are refreshed from the pages reading only what changed since the last refresh:
// new tokens, tokens written again after a cut, everything after a window moved the slots or on
// another sequence. After each refresh the slices equal a fresh read of the pages.
TEST(SliceSharedKvGroups, RefreshReadsOnlyTheRowsThatChanged) {
  const std::vector<kv::LayerKvConfig> layers = {{2, 3}, {1, 4}, {2, 2}};
  auto cache = kv::PagedKvCache::with_tensor_storage(4, kv::KvStorageDtype::Int8, layers, 16);
  // version adds version·5/9 to every value, so a token rewritten after a cut differs from the one
  // it replaces.
  const auto append = [&](std::uint64_t seq, std::uint64_t t, int version) {
    std::vector<std::vector<float>> rows;
    for (const auto& c : layers) {
      for (int kv = 0; kv < 2; ++kv) {
        std::vector<float> row(c.num_kv_heads * c.head_dim);
        for (std::size_t i = 0; i < row.size(); ++i) {
          row[i] = static_cast<float>(t * 31 + i * 7 + kv + version * 5) / 9.0f;
        }
        rows.push_back(std::move(row));
      }
    }
    std::vector<kv::LayerRows> token;
    for (std::size_t l = 0; l < layers.size(); ++l) token.push_back({rows[2 * l], rows[2 * l + 1]});
    ASSERT_TRUE(cache.append_kv(seq, token));
  };
  // Groups read layer 2 (2 heads) and layer 1 (1 head): 2 × (2 + 1) rows a token.
  const std::vector<SharedKvGroupSpec> groups = {{"a", {0, 2}}, {"b", {1}}};
  // Keys and values (2) times heads from layer 2 (2) and layer 1 (1): 2 × 3 = 6 rows a token.
  constexpr std::uint64_t kRowsPerToken = 6;
  SharedKvSlices held;
  std::optional<kv::KvError> failure;
  // Refreshes, and returns the rows it read after checking the slices against a fresh read.
  const auto refresh = [&](std::uint64_t seq) {
    const std::uint64_t before = cache.rows_read();
    must(refresh_shared_kv_from_pages(groups, cache, seq, held, failure));
    const std::uint64_t read = cache.rows_read() - before;
    const auto want = must(slice_shared_kv_from_pages(groups, cache, seq, failure));
    EXPECT_EQ(held.slices.size(), want.size());
    for (std::size_t i = 0; i < std::min(held.slices.size(), want.size()); ++i) {
      EXPECT_EQ(held.slices[i].kv_len, want[i].kv_len);
      EXPECT_EQ(held.slices[i].keys, want[i].keys) << want[i].group;
      EXPECT_EQ(held.slices[i].values, want[i].values) << want[i].group;
    }
    return read;
  };
  const std::uint64_t seq = cache.create_sequence();
  for (std::uint64_t t = 0; t < 7; ++t) append(seq, t, 0);
  // The first refresh has nothing kept, so all 7 tokens are read: 42 rows.
  EXPECT_EQ(refresh(seq), 7 * kRowsPerToken);
  // Two new tokens, one of them on a new page.
  append(seq, 7, 0);
  append(seq, 8, 0);
  // Only tokens 7 and 8 are new: 12 rows, and a repeat refresh reads none.
  EXPECT_EQ(refresh(seq), 2 * kRowsPerToken);
  EXPECT_EQ(refresh(seq), 0u);
  // A cut to 5 and another token written at 5: from 5 on.
  ASSERT_TRUE(cache.truncate_sequence(seq, 5));
  append(seq, 5, 1);
  EXPECT_EQ(refresh(seq), kRowsPerToken);
  // A cut alone reads nothing; tokens written over the cut part are read.
  ASSERT_TRUE(cache.truncate_sequence(seq, 3));
  EXPECT_EQ(refresh(seq), 0u);
  // Cut to 1 and rewrite tokens 1 through 11: 11 tokens, 66 rows.
  ASSERT_TRUE(cache.truncate_sequence(seq, 1));
  for (std::uint64_t t = 1; t < 12; ++t) append(seq, t, 2);
  EXPECT_EQ(refresh(seq), 11 * kRowsPerToken);
  // A window that drops pages moves every slot.
  ASSERT_EQ(must_kv(cache.drop_pages_outside_window(seq, 4)), 2u);
  EXPECT_EQ(refresh(seq), 4 * kRowsPerToken);
  append(seq, 12, 2);
  EXPECT_EQ(refresh(seq), kRowsPerToken);
  // Another sequence is read whole.
  const std::uint64_t other = cache.create_sequence();
  for (std::uint64_t t = 0; t < 3; ++t) append(other, t, 3);
  EXPECT_EQ(refresh(other), 3 * kRowsPerToken);
  // An unknown sequence fails, clears the kept slices and sets failure.
  EXPECT_FALSE(refresh_shared_kv_from_pages(groups, cache, 99, held, failure));
  EXPECT_TRUE(held.slices.empty());
  ASSERT_TRUE(failure);
}

// The fixture heads were fitted to the target's greedy path: fed its first generated token,
// every kind drafts the tokens that follow on that path.
TEST(FixtureHeads, DraftTheTargetsGreedyPath) {
  const fs::path pkg = fixture("speculative");
  std::vector<std::uint32_t> chain;
  // The reference chain is stored as little-endian int64 and narrowed to token ids.
  for (auto id : fixtures::npy_values<std::int64_t>(fixtures::read_npy(pkg / "reference" / "chain_ids.npy"), "<i8")) {
    chain.push_back(static_cast<std::uint32_t>(id));
  }
  // The first 5 chain tokens are the prompt; chain[5] is the target's first generated token and
  // also the first expected draft.
  const std::size_t prompt = 5;
  const std::span<const std::uint32_t> ctx(chain.data(), prompt);
  // Budget 5 returns chain[5] followed by four drafts, matching chain[5..9].
  const std::vector<std::uint32_t> expected(chain.begin() + prompt, chain.begin() + prompt + 5);
  auto table = std::make_shared<const DenseWeightMatrix>(
      must(embedding_matrix(must(read_f32_weights(pkg / "embed_tokens.f32", f32_matrix_bytes(32000, 64))), 32000, 64)));
  // The constant hidden states are 64 wide; the two-copy MTP head takes 2 × 64 = 128.
  const std::vector<float> hidden(64, 0.5f), hidden_hc(128, 0.5f);
  const std::vector<std::vector<float>> states = {hidden, hidden, hidden};
  HeadProposalInput input{chain[prompt], ctx, 5, std::span<const float>(hidden), std::span(states), std::nullopt};

  auto eagle_session = open_file(pkg / "eagle3_head.onnx");
  auto eagle = must(build_eagle3_wrapper(*eagle_session, 1, false, table));
  EXPECT_EQ(must(eagle3_propose(eagle, input)), expected);

  // The dense LM head is read as 64 × 32000, hidden by vocab.
  auto weights = std::make_shared<const MtpWeights>(
      MtpDenseWeights{*table, must(lm_head_matrix(must(read_f32_weights(pkg / "lm_head.f32", f32_matrix_bytes(64, 32000))), 64, 32000))});
  auto mtp = must(build_mtp_state(open_file(pkg / "mtp_head.onnx"), {"mtp_hidden", std::nullopt, 1, 1, false, false}, weights));
  EXPECT_EQ(must(mtp_propose(mtp, input)), expected);
  // The two-copy head takes its embedding and LM head from the target decoder's initializers
  // instead of the .f32 files.
  auto targets = std::make_shared<const MtpWeights>(
      must(load_target_initializers(pkg / "decoder.onnx", "embed_tokens", "lm_head", 64)));
  auto mtp_hc = must(build_mtp_state(open_file(pkg / "mtp_head_hc.onnx"), {"mtp_hidden", "mtp_state", 1, 2, false, true}, targets));
  HeadProposalInput hc_input = input;
  hc_input.last_hidden = std::span<const float>(hidden_hc);
  EXPECT_EQ(must(mtp_propose(mtp_hc, hc_input)), expected);

  auto shared_session = open_file(pkg / "shared_kv_proposer.onnx");
  auto shared = must(build_shared_kv_wrapper(*shared_session, std::make_shared<DenseEmbeddingSource>(table)));
  // Two KV heads, one row per context token, head_dim 16 per slice.
  const std::size_t kv = 2 * ctx.size() * 16;
  // Only layer0's keys are nonzero (0.1); all values and layer1's keys are zero.
  const std::vector<SharedKvSlice> slices = {{"layer0", std::vector<float>(kv, 0.1f), std::vector<float>(kv), 2, ctx.size(), 16},
                                             {"layer1", std::vector<float>(kv), std::vector<float>(kv), 2, ctx.size(), 16}};
  input.shared_kv_slices = std::span(slices);
  EXPECT_EQ(must(shared_kv_propose(shared, input)), expected);
}

}  // namespace
}  // namespace corvane::engine::speculative
