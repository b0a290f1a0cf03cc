// Decode runners on the fixture decoders through the real ONNX Runtime: chunked prefill and
// token-by-token decoding against the numpy reference for every layout, KV mirrored into pages,
// prefixes loaded from pages, rewinds, sliding windows, loop-carried state.

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "decode_test_util.h"
#include "engine/decode/runner.h"
#include "engine/kv_bridge/kv_mapping.h"
#include "engine/kv_bridge/kv_transfer.h"

namespace corvane::engine::decode {
namespace {

using ort::Tensor;
using testing::error_text;
using testing::must;
using testing::Reference;

// Passed as the host RAM budget so admission never refuses in the tests that are not about the
// budget.
constexpr std::uint64_t kNoBudgetLimit = std::numeric_limits<std::uint64_t>::max();

// The io block of the hidden_state package's metadata, or of loop_state's (with the state pair).
metadata::ModelIoSpec declared_io(bool with_state) {
  auto meta = testing::package_metadata(with_state ? "loop_state" : "hidden_state");
  return meta.model.value().io.value();
}

// Host builds a runner with no KV mode, Ort asks for the runtime mode with default options,
// SharedBuffer passes explicit options to that mode, and Selected lets select_kv_layout choose
// from the session's ports.
enum class Build { Host, Ort, SharedBuffer, Selected };

// One fixture configuration for the parameterised suites: the package to open, how the runner's
// mode is chosen, an optional declared io block, and whether a runtime decode session is expected;
// name becomes the test's suffix.
struct Layout {
  std::string name;
  std::string package;
  Build build;
  std::optional<metadata::ModelIoSpec> io;
  bool device_session;  // the runner holds a runtime DecodeSession
};

std::ostream& operator<<(std::ostream& os, const Layout& l) { return os << l.name; }

// A runner over one fixture with its own paged cache and sequence.
struct Rig {
  std::shared_ptr<const ort::Session> session;
  std::optional<kv_bridge::KvIoMapping> mapping;
  kv::PagedKvCache cache;
  std::uint64_t sequence;
  DecodeSessionRunner runner;

  // Builds a step context from this Rig's session, cache and sequence; an empty mapping is passed
  // as a null pointer.
  StepContext ctx() { return StepContext{*session, mapping ? &*mapping : nullptr, cache, sequence}; }
};

// Each named build returns its mode at once; only Selected leaves the switch and asks
// select_kv_layout.
DecodeRunnerMode mode_for(const Layout& l, const ort::Session& session) {
  switch (l.build) {
    case Build::Host: return DecodeRunnerMode::no_kv();
    case Build::Ort: return DecodeRunnerMode::ort_mode({});
    case Build::SharedBuffer: return DecodeRunnerMode::ort_mode({256, std::nullopt, std::nullopt, 1});
    case Build::Selected: break;
  }
  return must(select_kv_layout(session, 256, std::nullopt, std::nullopt, 0));
}

// Opens the fixture, maps its present outputs to past inputs, and builds a cache with tensor
// storage for those layers when the mapping is non-empty, or a plain cache otherwise; an explicit
// mode overrides the one mode_for picks.
Rig make_rig(const Layout& l, std::optional<DecodeRunnerMode> mode = std::nullopt) {
  auto session = testing::open_session(l.package);
  auto mapping = must(kv_bridge::map_present_to_past(*session, 4, kv::KvStorageDtype::F32));
  auto cache = mapping ? kv::PagedKvCache::with_tensor_storage(4, kv::KvStorageDtype::F32, mapping->layer_configs(), 64)
                       : kv::PagedKvCache(4, 64);
  // Every rig drives one fresh sequence of its own cache.
  const auto sequence = cache.create_sequence();
  auto runner = must(DecodeSessionRunner::for_mode(session, mode.value_or(mode_for(l, *session)), l.io, std::nullopt,
                                                   kNoBudgetLimit));
  // Only host steps mirror; the runtime sessions' steps reserve page slots.
  return Rig{session, l.device_session ? std::nullopt : mapping, std::move(cache), sequence, std::move(runner)};
}

class RunnerLayouts : public ::testing::TestWithParam<Layout> {};

// Each step sets token_history to the first end ids and the runner feeds only those beyond
// fed_tokens, so ends {2, prompt_len, prompt_len+1, ...} feed 2 tokens, then the rest of the
// prompt, then one token per step. Each row must match the reference row at end-1, and fed_tokens
// and the page length must both reach end after every step.
TEST_P(RunnerLayouts, ChunkedPrefillThenSingleStepsMatchOneUncachedRun) {
  const Layout& l = GetParam();
  const Reference ref(l.package);
  Rig rig = make_rig(l);
  // Static-cache fixtures report a session kind even though their layout is not marked as holding
  // a runtime decode session.
  EXPECT_EQ(rig.runner.has_session_kind(), l.device_session || l.package == "static_cache");
  // Prompt in chunks of 2 and 3, then one token per step.
  std::vector<std::size_t> ends = {2, ref.prompt_len};
  // ends closes at ids.size(), so the last step consumes the final reference token.
  for (std::size_t n = ref.prompt_len + 1; n <= ref.ids.size(); ++n) ends.push_back(n);
  for (std::size_t end : ends) {
    rig.runner.token_history.assign(ref.ids.begin(), ref.ids.begin() + static_cast<std::ptrdiff_t>(end));
    auto row = must(rig.runner.step_logits(rig.ctx()));
    EXPECT_LT(testing::max_abs_diff(row, ref.row(end - 1)), testing::kTolerance) << "after " << end << " tokens";
    EXPECT_EQ(rig.runner.fed_tokens, end);
    EXPECT_EQ(rig.cache.table().sequence_len(rig.sequence), end);
  }
  if (l.package == "loop_state") {
    // One step per fed chunk: the state was replaced by each step's output.
    auto state = must(rig.runner.state_values.at("loop_state_in").to_f32_vec());
    EXPECT_EQ(state, std::vector<float>(4, static_cast<float>(ends.size())));
  }
}

// Layouts with past/present KV that pages can hold (a static cache keeps its KV inside the
// session; fixed loop state is not in the pages).
class PrefixLayouts : public ::testing::TestWithParam<Layout> {};

// A host runner prefills the prompt into its pages; the runner under test then takes the first k =
// prompt_len-1 positions, by import into its decode session or by loading gathered pages, and must
// generate the reference continuation greedily.
TEST_P(PrefixLayouts, GreedyWithAPrefixLoadedFromPagesEqualsGreedyFromScratch) {
  const Layout& l = GetParam();
  const Reference ref(l.package);
  // A host runner fills the pages with the prompt's KV.
  Layout host = l;
  host.build = Build::Host;
  host.device_session = false;
  Rig source = make_rig(host);
  source.runner.token_history.assign(ref.ids.begin(), ref.ids.begin() + static_cast<std::ptrdiff_t>(ref.prompt_len));
  must(source.runner.step_logits(source.ctx()));

  Rig rig = make_rig(l);
  auto mapping = *must(kv_bridge::map_present_to_past(*rig.session, 4, kv::KvStorageDtype::F32));
  // As the engine imports a full-prompt match: all but the last prompt token.
  const std::uint64_t k = ref.prompt_len - 1;
  auto pages = must(kv_bridge::sequence_page_ids(source.cache, source.sequence, k));
  // Pages move between caches of the same layout by their stored rows.
  auto gathered_source = must(source.cache.gather_sequence(source.sequence));
  // Rows come back head by head, each head holding len positions of head_dim values, so head h
  // starts at h*len*head_dim and the loop keeps its first k positions; with len 5, k 4 and
  // head_dim 16, head 1 is read from 80 up to 144.
  for (auto& layer : gathered_source.layers) {
    std::vector<float> keys, values;
    for (std::uint64_t h = 0; h < layer.num_kv_heads; ++h) {
      auto from = (h * gathered_source.len) * layer.head_dim;
      keys.insert(keys.end(), layer.keys.begin() + from, layer.keys.begin() + from + k * layer.head_dim);
      values.insert(values.end(), layer.values.begin() + from, layer.values.begin() + from + k * layer.head_dim);
    }
    layer.keys = std::move(keys);
    layer.values = std::move(values);
  }
  // The trimmed rows now hold k positions per head, so the length must say k too.
  gathered_source.len = k;
  if (rig.runner.has_decode_session()) {
    // One payload of k positions per layer, with head count and head size taken from the session's
    // mapping, handed over as a single chunk.
    kv::KvPayload payload{{}, mapping.num_layers, k, mapping.kv_heads, mapping.head_dim};
    for (auto& layer : gathered_source.layers) payload.layers.push_back({layer.keys, layer.values});
    const std::vector<kv_bridge::ImportChunk> chunks = {{payload, 0}};
    auto past = must(kv_bridge::past_inputs_from_payload(*rig.session, mapping, chunks, k));
    if (rig.runner.decode_session()->mode() == ort::DecodeKvMode::SharedBuffer) {
      // Shared past/present buffers take no imported KV; the engine feeds such prefixes anew.
      EXPECT_EQ(error_text(rig.runner.import_kv(k, std::move(past))),
                "Invalid argument: import_kv is only supported in ZeroCopyRebind mode");
      return;
    }
    must(rig.runner.import_kv(k, std::move(past)));
    // Reserving k tokens lets the rig's page sequence span the imported prefix, as it would had
    // those tokens been fed.
    must(rig.cache.reserve_tokens(rig.sequence, k));
  } else {
    for (auto id : pages) ASSERT_TRUE(source.cache.table().retain_page(id));
    // Same cache: attach the source's pages to a fresh sequence and load them back.
    auto fresh = source.cache.create_sequence();
    must(kv_bridge::attach_prefix_pages(source.cache, fresh, pages, k));
    auto gathered = must(source.cache.gather_sequence(fresh));
    // The gathered rows of the fresh sequence become the runner's past tensors, arranged by the
    // mapping of the runner's own session.
    must(kv_bridge::load_paged_kv(*rig.session, mapping, rig.runner, gathered));
    must(rig.cache.reserve_tokens(rig.sequence, k));
  }
  // With k fed and the whole prompt in history, the first step feeds only the last prompt token on
  // top of the loaded prefix.
  rig.runner.fed_tokens = k;
  rig.runner.token_history.assign(ref.ids.begin(), ref.ids.begin() + static_cast<std::ptrdiff_t>(ref.prompt_len));
  std::vector<std::uint32_t> generated;
  // Each step's argmax is appended to history, so the next step feeds exactly that one token.
  while (rig.runner.token_history.size() < ref.ids.size()) {
    auto row = must(rig.runner.step_logits(rig.ctx()));
    generated.push_back(testing::argmax(row));
    rig.runner.token_history.push_back(generated.back());
  }
  EXPECT_EQ(generated, std::vector<std::uint32_t>(ref.ids.begin() + static_cast<std::ptrdiff_t>(ref.prompt_len),
                                                  ref.ids.end()));
}

// On the CPU the device sampler declines and feeds nothing, so fed_tokens stays 0. Runners without
// a decode session decline greedy device steps too; with one, each greedy step feeds the pending
// tokens and returns the chosen id, which must match the reference continuation.
TEST_P(RunnerLayouts, DeviceRoadsPickTheGreedyTokensOrStepAside) {
  const Layout& l = GetParam();
  const Reference ref(l.package);
  Rig rig = make_rig(l);
  rig.runner.token_history.assign(ref.ids.begin(), ref.ids.begin() + static_cast<std::ptrdiff_t>(ref.prompt_len));
  auto sampled = must(rig.runner.step_sample_device(rig.ctx(), ort::DeviceSamplingParams{}));
  EXPECT_FALSE(sampled);  // no device sampler on the CPU
  EXPECT_EQ(rig.runner.fed_tokens, 0u);
  if (!rig.runner.has_decode_session()) {
    EXPECT_FALSE(must(rig.runner.step_greedy_device(rig.ctx())));
    return;
  }
  std::vector<std::uint32_t> generated;
  while (rig.runner.token_history.size() < ref.ids.size()) {
    auto token = must(rig.runner.step_greedy_device(rig.ctx()));
    ASSERT_TRUE(token);
    generated.push_back(*token);
    rig.runner.token_history.push_back(*token);
  }
  EXPECT_EQ(generated, std::vector<std::uint32_t>(ref.ids.begin() + static_cast<std::ptrdiff_t>(ref.prompt_len),
                                                  ref.ids.end()));
  // The last chosen token is in history but not yet fed, so the pages hold one token fewer than
  // the ids.
  EXPECT_EQ(rig.cache.table().sequence_len(rig.sequence), ref.ids.size() - 1);
  EXPECT_EQ(error_text(rig.runner.step_greedy_device(rig.ctx())), "");  // one pending token left
  // Once that token is fed nothing is pending, and a logits step refuses to run.
  EXPECT_EQ(error_text(rig.runner.step_logits(rig.ctx())), "session decode step has no new token to feed");
}

// An id at or past the vocabulary never reaches the graph: its embedding gather would fail as
// an out-of-range index, which reads as a context overflow. It is named as what it is, and the
// runner feeds nothing.
TEST_P(RunnerLayouts, AnIdPastTheVocabularyIsRefusedBeforeTheGraphRuns) {
  const Layout& l = GetParam();
  const Reference ref(l.package);
  Rig rig = make_rig(l);
  // Every fixture in these suites declares 32,000 tokens, so 32000 is the first id out of range.
  ASSERT_EQ(rig.runner.vocab_size, std::optional<std::uint64_t>(32000));
  // The bad id follows three valid ones, and fed_tokens staying 0 shows the whole chunk is
  // refused, not just the bad id; the largest uint32 id is refused with the same message.
  for (std::uint32_t bad : {32000u, std::numeric_limits<std::uint32_t>::max()}) {
    rig.runner.token_history.assign(ref.ids.begin(), ref.ids.begin() + 3);
    rig.runner.token_history.push_back(bad);
    const std::string expected = fmt::format("token id {} is outside the model's vocabulary of 32000 tokens", bad);
    EXPECT_EQ(error_text(rig.runner.step_logits(rig.ctx())), expected);
    if (rig.runner.has_decode_session()) {
      EXPECT_EQ(error_text(rig.runner.step_greedy_device(rig.ctx())), expected);
    }
    EXPECT_EQ(rig.runner.fed_tokens, 0u);
  }
  // The last id of the vocabulary is fed.
  rig.runner.token_history.back() = 31999;
  must(rig.runner.step_logits(rig.ctx()));
}

// Host and runtime-session builds of the standard and contrib fixtures, shared buffers, a static
// cache chosen by select_kv_layout, and the hidden_state and loop_state packages with their
// declared io.
const Layout kStandardHost{"standard_host", "standard", Build::Host, std::nullopt, false};
const Layout kStandardSession{"standard_session", "standard", Build::Selected, std::nullopt, true};
const Layout kContribHost{"contrib_host", "contrib", Build::Host, std::nullopt, false};
const Layout kContribSession{"contrib_session", "contrib", Build::Ort, std::nullopt, true};
const Layout kSharedBuffer{"shared_buffer", "shared_buffer", Build::SharedBuffer, std::nullopt, true};
const Layout kStaticCache{"static_cache", "static_cache", Build::Selected, std::nullopt, false};
const Layout kDeclaredIo{"hidden_state_declared_io", "hidden_state", Build::Host, declared_io(false), false};
const Layout kLoopState{"loop_state", "loop_state", Build::Selected, declared_io(true), false};

// Test names come from Layout::name, so the names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, RunnerLayouts,
                         ::testing::Values(kStandardHost, kStandardSession, kContribHost, kContribSession,
                                           kSharedBuffer, kStaticCache, kDeclaredIo, kLoopState),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Fixtures, PrefixLayouts,
                         ::testing::Values(kStandardHost, kStandardSession, kContribHost, kContribSession,
                                           kSharedBuffer, kDeclaredIo),
                         [](const auto& info) { return info.param.name; });

// A host runner feeds every reference id in one step; each layer's gathered page rows must equal,
// value for value, the runner's cached tensors under that layer's past key and value names.
TEST(RunnerKv, MirroredPagesEqualThePresentTensors) {
  const Reference ref("standard");
  Rig rig = make_rig(Layout{"", "standard", Build::Host, std::nullopt, false});
  rig.runner.token_history.assign(ref.ids.begin(), ref.ids.end());
  must(rig.runner.step_logits(rig.ctx()));
  auto gathered = must(rig.cache.gather_sequence(rig.sequence));
  ASSERT_EQ(gathered.len, ref.ids.size());
  for (std::size_t i = 0; i < rig.mapping->layers.size(); ++i) {
    // cached_kv holds copies of the present outputs, laid out [1, heads, T, head_dim].
    EXPECT_EQ(gathered.layers[i].keys, must(rig.runner.cached_kv.at(rig.mapping->layers[i].past_key).to_f32_vec()));
    EXPECT_EQ(gathered.layers[i].values, must(rig.runner.cached_kv.at(rig.mapping->layers[i].past_value).to_f32_vec()));
  }
}

// Extends the reference ids to 21 with synthetic ids 1000, 1037, 1074, ..., well inside the
// 32,000-id vocabulary, so rewinds can start from 20 fed tokens.
std::vector<std::uint32_t> twenty_tokens(const Reference& ref) {
  std::vector<std::uint32_t> ids = ref.ids;
  for (std::uint32_t i = 0; ids.size() < 21; ++i) ids.push_back(1000 + 37 * i);
  return ids;
}

// The baseline for comparisons: a fresh rig that feeds the tokens in one step with no cached past
// and returns the last row.
std::vector<float> fresh_last_row(const Layout& l, std::span<const std::uint32_t> tokens) {
  Rig rig = make_rig(l);
  rig.runner.token_history.assign(tokens.begin(), tokens.end());
  return must(rig.runner.step_logits(rig.ctx()));
}

// The target is the row after 13 tokens from scratch. Host and session runners each feed 20
// tokens, rewind to 12, then feed the thirteenth alone; rewind_sequence lowers kv_length in place
// and cuts the page sequence to 12.
TEST(RunnerKv, RewindTwentyToTwelveReproducesTheNextLogits) {
  const Reference ref("standard");
  const auto ids = twenty_tokens(ref);
  const auto want = fresh_last_row(Layout{"", "standard", Build::Host, std::nullopt, false}, std::span(ids).first(13));
  for (const Layout& l : {Layout{"host", "standard", Build::Host, std::nullopt, false},
                          Layout{"session", "standard", Build::Ort, std::nullopt, true}}) {
    Rig rig = make_rig(l);
    rig.runner.token_history.assign(ids.begin(), ids.begin() + 20);
    must(rig.runner.step_logits(rig.ctx()));
    std::uint64_t kv_length = 20;
    // The host tensor's data address is recorded to show the rewind keeps the same storage;
    // session runners hold no such tensor.
    const void* held = rig.runner.has_session_kind()
                           ? nullptr
                           : must(rig.runner.cached_kv.at("past_key_values.1.value").data_ptr());
    must(kv_bridge::rewind_sequence(*rig.session, rig.mapping ? &*rig.mapping : nullptr, rig.cache, rig.sequence,
                                    rig.runner, kv_length, 12));
    EXPECT_EQ(kv_length, 12u);
    EXPECT_EQ(rig.cache.table().sequence_len(rig.sequence), 12u);
    if (!rig.runner.has_session_kind()) {
      // The rewind copies nothing: the held tensors stay, and the next step feeds their first 12
      // positions.
      EXPECT_EQ(must(rig.runner.cached_kv.at("past_key_values.1.value").data_ptr()), held);
      EXPECT_EQ(rig.runner.cached_kv_len, std::optional<std::uint64_t>(12));
    }
    // 12 fed and 13 in history means the next step feeds exactly ids[12].
    rig.runner.fed_tokens = 12;
    rig.runner.token_history.assign(ids.begin(), ids.begin() + 13);
    auto row = must(rig.runner.step_logits(rig.ctx()));
    EXPECT_LT(testing::max_abs_diff(row, want), testing::kTolerance) << l.name;
  }

  // Rewinding a host runner's tensors needs the pages.
  Rig rig = make_rig(Layout{"", "standard", Build::Host, std::nullopt, false});
  rig.runner.token_history.assign(ids.begin(), ids.begin() + 4);
  must(rig.runner.step_logits(rig.ctx()));
  std::uint64_t kv_length = 4;
  EXPECT_EQ(error_text(kv_bridge::rewind_sequence(*rig.session, nullptr, rig.cache, rig.sequence, rig.runner,
                                                  kv_length, 2)),
            "cannot rewind ORT KV tensors without paged KV materialization");
  // A rewind to 0 through the mapping drops every cached tensor and empties the page sequence.
  must(kv_bridge::rewind_sequence(*rig.session, &*rig.mapping, rig.cache, rig.sequence, rig.runner, kv_length, 0));
  EXPECT_TRUE(rig.runner.cached_kv.empty());
  EXPECT_EQ(rig.cache.table().sequence_len(rig.sequence), 0u);
}

// The session has seen 12 tokens but fed_tokens says 10, so the runner rewinds the session to 10
// and feeds one token; its row must match a fresh run on 11 tokens, and the cursor ends at 11.
TEST(RunnerKv, SessionCursorIsAlignedWithTheFedCount) {
  const Reference ref("standard");
  const auto ids = twenty_tokens(ref);
  Rig rig = make_rig(Layout{"", "standard", Build::Ort, std::nullopt, true});
  rig.runner.token_history.assign(ids.begin(), ids.begin() + 12);
  must(rig.runner.step_logits(rig.ctx()));
  // The loop dropped two tokens: the session is ahead and is rewound first.
  rig.runner.fed_tokens = 10;
  rig.runner.token_history.resize(11);
  auto row = must(rig.runner.step_logits(rig.ctx()));
  EXPECT_LT(testing::max_abs_diff(row, fresh_last_row(Layout{"", "standard", Build::Host, std::nullopt, false},
                                                      std::span(ids).first(11))),
            testing::kTolerance);
  EXPECT_EQ(rig.runner.session_cursor(), 11u);
  // Claiming 13 fed is past the cursor of 11, which a rewind cannot reach, so the step asks for
  // replay.
  rig.runner.fed_tokens = 13;
  rig.runner.token_history.assign(ids.begin(), ids.begin() + 14);
  EXPECT_EQ(error_text(rig.runner.step_logits(rig.ctx())),
            "decode session cursor 11 is behind requested past length 13; replay is required");
  // 15 fed exceeds the 14 tokens of history; this check is reported ahead of the cursor one, since
  // 15 is also past the cursor.
  rig.runner.fed_tokens = 15;
  EXPECT_EQ(error_text(rig.runner.step_logits(rig.ctx())), "session KV token count 15 exceeds logical context length 14");
}

// A static-cache runner has no runtime decode session to export from or import into, so both calls
// fail. A session runner after 7 tokens exports layer 0's key as [1, 2, 7, 16], and a fresh runner
// that imports it with 7 positions feeds only the eighth token and matches reference row 7.
TEST(RunnerKv, ExportAndImportNeedARuntimeDecodeSession) {
  Rig rig = make_rig(Layout{"", "static_cache", Build::Selected, std::nullopt, false});
  ASSERT_TRUE(rig.runner.has_static_cache());
  EXPECT_EQ(error_text(rig.runner.export_kv()), "no ZeroCopyRebind PastPresent runner to export KV from");
  ort::KvPayload payload;
  payload.emplace_back("x", must(Tensor::from_f32({1.0f}, {1})));
  EXPECT_EQ(error_text(rig.runner.import_kv(1, std::move(payload))), "no ZeroCopyRebind PastPresent runner to import KV into");

  // A session runner exports what it holds and takes it back.
  const Reference ref("standard");
  Rig a = make_rig(Layout{"", "standard", Build::Ort, std::nullopt, true});
  a.runner.token_history.assign(ref.ids.begin(), ref.ids.begin() + 7);
  must(a.runner.step_logits(a.ctx()));
  auto exported = must(a.runner.export_kv());
  const auto mapping = *must(kv_bridge::map_present_to_past(*a.session, 4, kv::KvStorageDtype::F32));
  auto layers = must(kv_bridge::collect_exported_kv(mapping, exported));
  EXPECT_EQ(layers[0].key_shape, (std::vector<std::int64_t>{1, 2, 7, 16}));
  Rig b = make_rig(Layout{"", "standard", Build::Ort, std::nullopt, true});
  must(b.runner.import_kv(7, std::move(exported)));
  b.runner.fed_tokens = 7;
  b.runner.token_history.assign(ref.ids.begin(), ref.ids.begin() + 8);
  EXPECT_LT(testing::max_abs_diff(must(b.runner.step_logits(b.ctx())), ref.row(7)), testing::kTolerance);
}

// A windowed mode with window 4 and 1 sink steps on the host. After 10 tokens the cache holds the
// sink plus 4 recent positions, 5 in all, while the page sequence still counts 10 and no longer
// retains position 0.
TEST(RunnerWindow, ChunkedWindowedPrefillKeepsSinksAndTheLastWindow) {
  const Layout l{"", "standard", Build::Host, std::nullopt, false};
  Rig rig = make_rig(l, DecodeRunnerMode::ort_mode({std::nullopt, 4, 1, 0}));
  ASSERT_FALSE(rig.runner.has_session_kind());
  EXPECT_EQ(rig.runner.window_tokens, 4u);
  EXPECT_EQ(rig.runner.sink_tokens, 1u);
  const Reference ref("standard");
  auto ids = twenty_tokens(ref);
  // 10 pending tokens: two windowed chunks of 4, then the entry's own step of 2.
  rig.runner.token_history.assign(ids.begin(), ids.begin() + 10);
  must(rig.runner.step_logits(rig.ctx()));
  EXPECT_EQ(rig.runner.fed_tokens, 10u);
  EXPECT_EQ(rig.runner.window_kv_len, 5u);
  EXPECT_EQ(rig.runner.cached_kv.at("past_key_values.0.key").shape()[2], 5);
  EXPECT_EQ(rig.cache.table().sequence_len(rig.sequence), 10u);
  EXPECT_GT(rig.cache.table().first_retained(rig.sequence).value_or(0), 0u);

  // W = 4, S = 1, a = 7: the cache keeps positions 0 and 3 to 6 of the step's present output.
  rig.runner.window_kv_len = 5;
  // Two new tokens at absolute past position 10 over 5 held positions, so present holds 5 + 2 = 7.
  auto outputs = must(rig.runner.run_step(*rig.session, std::span(ids).subspan(10, 2), 10));
  const auto& names = rig.session->output_names();
  const auto at = static_cast<std::size_t>(std::ranges::find(names, "present.0.key") - names.begin());
  ASSERT_EQ(outputs[at].shape()[2], 7);
  auto present = must(outputs[at].to_f32_vec());
  auto kept = must(rig.runner.cached_kv.at("past_key_values.0.key").to_f32_vec());
  ASSERT_EQ(kept.size(), 2u * 5 * 16);
  // kept index (h*5+i)*16+d must equal present index (h*7+positions[i])*16+d; for head 1, i = 1, d
  // = 0 that is kept[96] against present[160].
  const std::size_t positions[] = {0, 3, 4, 5, 6};
  for (std::size_t h = 0; h < 2; ++h) {
    for (std::size_t i = 0; i < 5; ++i) {
      for (std::size_t d = 0; d < 16; ++d) {
        ASSERT_EQ(kept[(h * 5 + i) * 16 + d], present[(h * 7 + positions[i]) * 16 + d]);
      }
    }
  }
  EXPECT_EQ(rig.runner.window_kv_len, 5u);
}

// A windowed runner whose cache holds `held` positions in [1, 2, held, 4] tensors.
DecodeSessionRunner windowed(std::uint64_t window, std::uint64_t sinks, std::int64_t held) {
  auto session = testing::open_session("standard");
  auto runner = must(DecodeSessionRunner::for_mode(session, DecodeRunnerMode::ort_mode({std::nullopt, window, sinks, 0}),
                                                   std::nullopt, std::nullopt, kNoBudgetLimit));
  std::vector<float> data(static_cast<std::size_t>(2 * held * 4));
  std::iota(data.begin(), data.end(), 0.0f);
  runner.cached_kv.insert_or_assign("past_key_values.0.key", must(Tensor::from_f32(data, {1, 2, held, 4})));
  runner.cached_kv.insert_or_assign("past_key_values.0.value", must(Tensor::from_f32(data, {1, 2, held, 4})));
  runner.window_kv_len = static_cast<std::uint64_t>(held);
  return runner;
}

// Window 8, no sinks, 8 held of 20 covers positions 12 to 19: rewinding to 11 needs an evicted
// position, while rewinding to 15 keeps 15 - 12 = 3, the first three held. Head 1, position 2,
// element 1 then sits at (1*3+2)*4+1 = 21 and holds 41, its held index (1*8+2)*4+1.
TEST(RunnerWindow, RewindWithinTheWindow) {
  {
    auto r = windowed(8, 0, 8);  // covers 12 to 19 of 20
    EXPECT_EQ(error_text(r.rewind_sliding_window(20, 11)),
              "cannot rewind sliding-window KV to absolute position 11; positions before 12 were evicted");
    must(r.rewind_sliding_window(20, 15));
    EXPECT_EQ(r.window_kv_len, 3u);
    EXPECT_EQ(r.cached_kv.at("past_key_values.0.key").shape()[2], 3);
    auto kept = must(r.cached_kv.at("past_key_values.0.value").to_f32_vec());
    EXPECT_EQ(kept[(1 * 3 + 2) * 4 + 1], static_cast<float>((1 * 8 + 2) * 4 + 1));
  }
  {
    // Only 6 of 20 held: a rewind to the current length 20 changes nothing.
    auto r = windowed(8, 0, 6);
    must(r.rewind_sliding_window(20, 20));
    EXPECT_EQ(r.cached_kv.at("past_key_values.0.key").shape()[2], 6);
    EXPECT_EQ(r.window_kv_len, 6u);
  }
  struct Case {
    std::uint64_t target;
    std::uint64_t keep;
  };
  // With 4 sinks and 8 recent positions from 22, target 25 keeps 4 sinks plus 25 - 22 = 3 recent,
  // 7 in all; target 3 keeps only sink positions 0 to 2.
  for (Case c : {Case{25, 7}, Case{3, 3}}) {
    auto r = windowed(8, 4, 12);  // sinks 0 to 3, recent 22 to 29 of 30
    must(r.rewind_sliding_window(30, c.target));
    EXPECT_EQ(r.window_kv_len, c.keep);
    EXPECT_EQ(r.cached_kv.at("past_key_values.0.key").shape()[2], static_cast<std::int64_t>(c.keep));
  }
  // Position 10 lies between the last sink, 3, and the first recent position, 22.
  auto r = windowed(8, 4, 12);
  EXPECT_EQ(error_text(r.rewind_sliding_window(30, 10)),
            "cannot rewind sliding-window KV to absolute position 10; positions in the evicted gap [4, 22) are "
            "unavailable");
  // A runner without window settings cannot take a windowed rewind.
  auto plain = make_rig(Layout{"", "standard", Build::Host, std::nullopt, false});
  EXPECT_EQ(error_text(plain.runner.rewind_sliding_window(5, 2)), "windowed rewind requires sliding-window state");
  // The fixtures' pairs declare heads before the sequence.
  EXPECT_EQ(plain.runner.kv_seq_axes.at("past_key_values.1.key"), 2u);
}

// With the sequence declared on axis 1 of [1, 8, 2, 4], keeping 3 positions keeps the first 3*2*4
// = 24 values, contiguous in that layout; the value tensor is removed so only the key is cut.
TEST(RunnerWindow, CutsFollowTheDeclaredSequenceAxis) {
  // Tensors laid out [batch, sequence, heads, dim], 8 positions of 2 heads.
  auto r = windowed(8, 0, 8);
  std::vector<float> data(8 * 2 * 4);
  std::iota(data.begin(), data.end(), 0.0f);
  r.cached_kv.insert_or_assign("past_key_values.0.key", must(Tensor::from_f32(data, {1, 8, 2, 4})));
  r.cached_kv.erase("past_key_values.0.value");
  r.kv_seq_axes["past_key_values.0.key"] = 1;
  must(r.rewind_sliding_window(20, 15));
  const auto& t = r.cached_kv.at("past_key_values.0.key");
  EXPECT_EQ(std::vector<std::int64_t>(t.shape().begin(), t.shape().end()), (std::vector<std::int64_t>{1, 3, 2, 4}));
  EXPECT_EQ(must(t.to_f32_vec()), std::vector<float>(data.begin(), data.begin() + 3 * 2 * 4));
}

// Loop-carried state cannot be cut back to a token, so only rewind(0) succeeds, and it clears the
// state, the cached KV and the position continuation.
TEST(RunnerState, FixedStateRewindsOnlyToZero) {
  const Reference ref("loop_state");
  Rig rig = make_rig(Layout{"", "loop_state", Build::Selected, declared_io(true), false});
  ASSERT_FALSE(rig.runner.has_session_kind());
  rig.runner.token_history.assign(ref.ids.begin(), ref.ids.begin() + 3);
  must(rig.runner.step_logits(rig.ctx()));
  EXPECT_EQ(error_text(rig.runner.rewind(5)),
            "cannot rewind fixed loop-carried decoder state to token 5; reset to zero and replay the prefix instead");
  must(rig.runner.rewind(0));
  EXPECT_TRUE(rig.runner.state_values.empty());
  EXPECT_TRUE(rig.runner.cached_kv.empty());
  EXPECT_FALSE(rig.runner.position_continuation);
}

// The state pair is [1, 4] Float32, 16 bytes: a budget of 16 admits it and 15 is refused. A
// runtime-session mode still builds but steps on the host, and a static-cache mode is refused
// outright.
TEST(RunnerState, HostRamBudgetCoversFixedState) {
  auto session = testing::open_session("loop_state");
  const auto io = declared_io(true);
  must(DecodeSessionRunner::create(session, io, std::nullopt, 16));  // [1, 4] Float32
  EXPECT_EQ(error_text(DecodeSessionRunner::create(session, io, std::nullopt, 15)),
            "decoder fixed-state initialization requires 16 bytes, but the configured host RAM admission budget is 15 "
            "bytes; reduce declared state dimensions or raise serving.memory.limits.host_ram_limit");
  // A decode session cannot carry the state: the runner steps on the host.
  auto runner = must(DecodeSessionRunner::for_mode(session, DecodeRunnerMode::ort_mode({}), io, std::nullopt, 16));
  EXPECT_FALSE(runner.has_session_kind());
  EXPECT_EQ(error_text(DecodeSessionRunner::for_mode(session, DecodeRunnerMode::static_cache(64), io, std::nullopt, 16)),
            "static-cache decode does not support declared generic positions or fixed loop-carried state; select the "
            "past/present or legacy decode path");
}

// A rank-1 position program on position_ids with continuation carry_max: after the prompt the
// continuation holds prompt_len, and a step feeding the next token from it reproduces the
// reference row at that index.
TEST(RunnerPositions, ACarriedPositionProgramFeedsTheContinuation) {
  const Reference ref("hidden_state");
  auto session = testing::open_session("hidden_state");
  metadata::PositionProgram program;
  program.input = "position_ids";
  program.rank = 1;
  program.continuation = "carry_max";
  auto runner = must(DecodeSessionRunner::create(session, declared_io(false), program, kNoBudgetLimit));
  EXPECT_EQ(runner.io.position_ids_input, "position_ids");
  auto mapping = must(kv_bridge::map_present_to_past(*session, 4, kv::KvStorageDtype::F32));
  auto cache = kv::PagedKvCache::with_tensor_storage(4, kv::KvStorageDtype::F32, mapping->layer_configs(), 16);
  const auto seq = cache.create_sequence();
  StepContext ctx{*session, &*mapping, cache, seq};
  runner.token_history.assign(ref.ids.begin(), ref.ids.begin() + static_cast<std::ptrdiff_t>(ref.prompt_len));
  must(runner.step_logits(ctx));
  EXPECT_EQ(runner.position_continuation, (std::vector<std::int64_t>{static_cast<std::int64_t>(ref.prompt_len)}));
  runner.token_history.push_back(ref.ids[ref.prompt_len]);
  auto row = must(runner.step_logits(ctx));
  EXPECT_LT(testing::max_abs_diff(row, ref.row(ref.prompt_len)), testing::kTolerance);
}

}  // namespace
}  // namespace corvane::engine::decode

namespace corvane::engine::decode {
namespace {

// With the token input and hidden output removed from the declared io, nothing binds input_ids, so
// a step refuses it unless a routed tensor supplies it.
TEST(HostStep, InputsOutsideTheBindingNeedARoute) {
  const Reference ref("standard");
  auto session = testing::open_session("standard");
  const std::vector<std::uint32_t> prompt(ref.ids.begin(), ref.ids.begin() + 3);
  auto io_block = declared_io(false);
  io_block.token_input.reset();
  io_block.hidden_output.reset();
  {
    auto runner = must(DecodeSessionRunner::create(session, io_block, std::nullopt, kNoBudgetLimit));
    EXPECT_EQ(error_text(runner.run_step(*session, prompt, 0)),
              "unsupported model input 'input_ids' with shape [-1, -1]; supported inputs are token IDs, attention "
              "masks, declared position programs, KV cache, fixed loop state, and pipeline-routed extra inputs "
              "(explicit io: true, declared state inputs: [])");
    // A routed tensor of that name is fed as given.
    std::vector<RoutedInput> routed;
    // The first three ids as a [1, 3] Int64 tensor, fed as given, reproduce reference row 2.
    routed.emplace_back("input_ids", must(Tensor::from_i64({ref.ids[0], ref.ids[1], ref.ids[2]}, {1, 3})));
    auto outputs = must(runner.run_step(*session, prompt, 0, routed));
    auto row = must(last_logits_row(session->output_names(), outputs, std::nullopt));
    EXPECT_LT(testing::max_abs_diff(row, ref.row(2)), testing::kTolerance);
  }
  // Naming input_ids as the embeds input makes a routed tensor mandatory; without one the step
  // fails, an empty token span is refused, and no KV is cached.
  io_block.inputs_embeds_input = "input_ids";
  auto runner = must(DecodeSessionRunner::create(session, io_block, std::nullopt, kNoBudgetLimit));
  EXPECT_EQ(error_text(runner.run_step(*session, prompt, 0)),
            "declared inputs_embeds input 'input_ids' was not supplied to the decode step; an embeds-driven decoder "
            "must receive its pre-embedded sequence via a pipeline dataflow edge");
  EXPECT_EQ(error_text(runner.run_step(*session, {}, 0)), "decode step requires at least one input token");
  EXPECT_TRUE(runner.cached_kv.empty());
  // A past length without cached tensors.
  auto plain = must(DecodeSessionRunner::create(session, std::nullopt, std::nullopt, kNoBudgetLimit));
  EXPECT_EQ(error_text(plain.run_step(*session, prompt, 4)),
            "missing cached KV tensor for input 'past_key_values.0.key'");
}

TEST(HostStep, RunsPastTheContextWindowReportTheContextLength) {
  auto session = testing::open_session("standard");
  // A windowed runner holds no past yet, so absolute position 300 is fed with an empty past.
  auto runner = must(DecodeSessionRunner::for_mode(session, DecodeRunnerMode::ort_mode({std::nullopt, 8, {}, 0}),
                                                   std::nullopt, std::nullopt, kNoBudgetLimit));
  const std::vector<std::uint32_t> one = {5};
  // The rotary table has 256 rows.
  const std::string error = error_text(runner.run_step(*session, one, 300));
  EXPECT_TRUE(error.starts_with("model context length exceeded during ORT decode; configure inference metadata "
                                "`model.max_sequence_length` or GenerateOptions::max_context to stop cleanly before "
                                "the context window is exceeded: ORT error: "))
      << error;
  // 255 is the last row of the 256-row table, so the same one-token step at that position
  // succeeds.
  must(runner.run_step(*session, one, 255));
}

}  // namespace
}  // namespace corvane::engine::decode
