// The captured road of single-token steps, on the host: a session asked for WebGPU with graph
// capture runs on the CPU here and keeps its capture flag.

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "common/logging.h"
#include "decode_test_util.h"
#include "ort/decode_internal.h"
#include "ort/decode_session.h"

namespace corvane::ort {
namespace {

using namespace test;

// The fixed start of the single warning logged when capture set-up fails; the reason follows it in
// the same message, so warnings are matched by prefix.
constexpr std::string_view kFallbackWarning =
    "CUDA graph decode setup failed; disabling graph capture and falling back to the standard decode path for the "
    "rest of this session";

// The default fixture, a 256-token limit and shared buffers on; capture comes from how
// open_capture_session opens the session.
DecodeSession open_captured(const fs::path& model = fixture("shared_buffer"), std::uint64_t max_length = 256) {
  return must(DecodeSession::create(open_capture_session(model), {max_length, 1, ShareBufferSetting::On}));
}

// Runs the whole prompt as one step, at positions 0 to p − 1 with an all-ones mask, and returns
// the greedy next id.
std::int64_t prefill_greedy(DecodeSession& decode, const Reference& ref) {
  const std::size_t p = ref.prompt_len;
  const std::vector<std::int64_t> mask(p, 1);
  return must(decode.step_greedy(std::span(ref.ids).first(p), mask, iota_i64(0, p)));
}

// Decodes one token with a mask of position + 1 ones: position 5 gets six ones, five for the
// cached tokens and one for the new token.
Result<std::int32_t> greedy_at(DecodeSession& decode, std::int64_t id, std::size_t position) {
  const std::vector<std::int64_t> mask(position + 1, 1);
  const auto pos = static_cast<std::int64_t>(position);
  return decode.step_greedy(std::span(&id, 1), mask, std::span(&pos, 1));
}

// Takes the mask length apart from the position, so a test can give a mask longer or shorter than
// position + 1.
Result<Tensor> logits_at(DecodeSession& decode, std::int64_t id, std::size_t position, std::size_t mask_length) {
  const std::vector<std::int64_t> mask(mask_length, 1);
  const auto pos = static_cast<std::int64_t>(position);
  return decode.step_logits(std::span(&id, 1), mask, std::span(&pos, 1));
}

std::size_t count_fallbacks(const common::TestLogSink& sink) {
  std::size_t n = 0;
  // Counts every warning that starts with the fallback prefix; the bool adds 0 or 1.
  for (const auto& m : sink.messages(spdlog::level::warn)) n += m.starts_with(kFallbackWarning);
  return n;
}

TEST(CapturedStep, GreedyTokensMatchTheStandardRoad) {
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;
  // The same model opened without capture serves as the reference road.
  auto standard = must(DecodeSession::create(open_session(fixture("shared_buffer")), {256, 1, ShareBufferSetting::On}));
  auto captured = open_captured();
  common::TestLogSink sink;

  std::int64_t want = prefill_greedy(standard, ref);
  std::int64_t got = prefill_greedy(captured, ref);
  EXPECT_FALSE(captured.capture());  // a prefill is never captured
  // Each road feeds back its own last output, so a mismatch shows up at the position where it
  // first arose.
  for (std::size_t j = p; j < ref.ids.size(); ++j) {
    ASSERT_EQ(got, want) << "position " << j;
    EXPECT_EQ(got, ref.ids[j]);
    want = must(greedy_at(standard, want, j));
    got = must(greedy_at(captured, got, j));
    // The capture state exists from the first single-token step on, and stays after every replay.
    ASSERT_TRUE(captured.capture());
    EXPECT_TRUE(captured.captured());
    EXPECT_FALSE(captured.capture_disabled());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(captured.past_len(), ref.ids.size());
  EXPECT_TRUE(captured.graph_id());
  EXPECT_FALSE(captured.capture()->logits_on_device);
  EXPECT_EQ(captured.capture()->vocab, 32000u);
  EXPECT_EQ(count_fallbacks(sink), 0u);
  EXPECT_FALSE(captured.can_sample_on_device());
}

TEST(CapturedStep, LogitsAreCopiesOfTheBoundBuffer) {
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;
  auto decode = open_captured();
  prefill_greedy(decode, ref);
  for (std::size_t j = p; j < ref.ids.size(); ++j) {
    auto logits = must(logits_at(decode, ref.ids[j], j, j + 1));
    EXPECT_EQ(std::vector<std::int64_t>(logits.shape().begin(), logits.shape().end()),
              (std::vector<std::int64_t>{1, 1, 32000}));
    // The returned logits have their own memory, so a later replay that writes the bound buffer
    // cannot change a tensor already handed out.
    EXPECT_NE(must(logits.data_ptr()), must(decode.capture()->logits.data_ptr()));
    EXPECT_LT(max_abs_diff(logits_row(logits, 0), ref.step_row(j)), kTolerance) << "row " << j;
  }

  // A host-resident state samples only greedily.
  DeviceSamplingParams params;
  params.temperature = 0.5f;
  const std::vector<std::int64_t> mask(ref.ids.size() + 1, 1);
  const std::int64_t id = 1, position = static_cast<std::int64_t>(ref.ids.size());
  EXPECT_EQ(error_text(decode.step_sample(std::span(&id, 1), mask, std::span(&position, 1), params)),
            invalid_text("device sampled (non-greedy) decode requires on-device logits; logits are on the host"));
}

TEST(CapturedStep, GrowthAndRewindRecaptureWithNewGraphIds) {
  // A minimum bucket of 4 lets the capacity grow within a short reference: the 5-token prompt
  // takes 8 slots, and position 8 forces 16.
  ScopedEnvVar bucket("CORVANE_KV_MIN_BUCKET", "4");
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;  // 5: the prefill grows to 8
  auto decode = open_captured();
  std::int64_t next = prefill_greedy(decode, ref);
  next = must(greedy_at(decode, next, p));  // first captured step
  const auto first_graph = decode.graph_id();
  ASSERT_TRUE(first_graph);
  EXPECT_EQ(decode.capture()->capacity, 8u);

  // Steps up to position 7 replay the first graph; the step at position 8 needs a ninth slot.
  for (std::size_t j = p + 1; j < ref.ids.size(); ++j) {
    EXPECT_EQ(next, ref.ids[j]);
    next = must(greedy_at(decode, next, j));
  }
  // The step at position 8 grew the buffers to 16: the graph was released and re-recorded.
  EXPECT_EQ(decode.capacity(), 16u);
  EXPECT_EQ(decode.capture()->capacity, 16u);
  EXPECT_EQ(decode.capture()->attention_mask.shape()[1], 16);
  EXPECT_NE(decode.graph_id(), first_graph);
  EXPECT_TRUE(decode.captured());

  // Rewinding to the current length changes nothing.
  const auto graph = decode.graph_id();
  must(decode.rewind(decode.past_len()));
  EXPECT_EQ(decode.graph_id(), graph);
  EXPECT_TRUE(decode.captured());

  // A real rewind drops the recorded graph and clears the mask; decoding again matches.
  must(decode.rewind(p + 1));
  EXPECT_NE(decode.graph_id(), graph);
  EXPECT_FALSE(decode.captured());
  EXPECT_EQ(decode.capture()->filled, 0u);
  auto mask = must(decode.capture()->attention_mask.to_i64_vec());
  EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](std::int64_t v) { return v == 0; }));
  // These steps use a mask of j + 1 and record a new graph, and their logits must still match the
  // reference rows.
  for (std::size_t j = p + 1; j < ref.ids.size(); ++j) {
    auto logits = must(logits_at(decode, ref.ids[j], j, j + 1));
    EXPECT_LT(max_abs_diff(logits_row(logits, 0), ref.step_row(j)), kTolerance) << "row " << j;
  }
}

// What the runtime saw: each graph run's id with the addresses of the KV tensor and the mask it
// ran over, and the graphs released.
struct GraphRuns {
  // Maps each run-options object to the graph id set on it; only the gpu_graph_id entry is kept.
  static inline std::map<const OrtRunOptions*, std::string> ids;
  static inline std::vector<std::tuple<std::string, void*, void*>> runs;  // id, KV, mask
  static inline std::vector<int> released;
  // The session under test, read by run to learn its current buffers; it is set before the steps
  // and cleared before the session is destroyed.
  static inline const DecodeSession* decode = nullptr;

  // Records the id, then forwards to the real function, so the session still receives the option.
  static OrtStatus* ORT_API_CALL add_entry(OrtRunOptions* options, const char* key, const char* value) noexcept {
    if (std::string_view(key) == "gpu_graph_id") ids[options] = value;
    return PatchedApi::real().AddRunConfigEntry(options, key, value);
  }
  static OrtStatus* ORT_API_CALL run(OrtSession* session, const OrtRunOptions* options,
                                     const OrtIoBinding* binding) noexcept {
    // Runs with no options, with no recorded id or with the id "-1" are only forwarded, not
    // recorded.
    if (auto it = ids.find(options); options != nullptr && it != ids.end() && it->second != "-1") {
      // Addresses are read at the moment of each run, so a replay over replaced buffers shows up
      // as a pair that differs from the pair first seen for that id.
      void* kv = must(decode->kv().at("past_key_values.0.key")->data_ptr());
      void* mask = decode->capture() ? must(decode->capture()->attention_mask.data_ptr()) : nullptr;
      runs.emplace_back(it->second, kv, mask);
    }
    return PatchedApi::real().RunWithBinding(session, options, binding);
  }
  // Records each released id and still releases the graph in the runtime.
  static OrtStatus* ORT_API_CALL release(OrtSession* session, int graph_id) noexcept {
    released.push_back(graph_id);
    return PatchedApi::real().SessionReleaseCapturedGraph(session, graph_id);
  }
};

// Captured step, then a multi-token standard step (which clears `captured`), then growth: the
// graph recorded over the replaced KV and mask must not be replayed over the new ones.
TEST(CapturedStep, GrowthAfterAStandardStepRenewsTheGraphId) {
  ScopedEnvVar bucket("CORVANE_KV_MIN_BUCKET", "4");
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;  // 5: the prefill grows to 8
  ASSERT_GE(ref.ids.size(), p + 5);
  auto decode = open_captured();
  PatchedApi patched;
  PatchedApi::table().AddRunConfigEntry = &GraphRuns::add_entry;
  PatchedApi::table().RunWithBinding = &GraphRuns::run;
  PatchedApi::table().SessionReleaseCapturedGraph = &GraphRuns::release;
  GraphRuns::decode = &decode;
  GraphRuns::runs.clear();
  GraphRuns::released.clear();

  prefill_greedy(decode, ref);
  EXPECT_EQ(must(greedy_at(decode, ref.ids[p], p)), ref.ids[p + 1]);  // recorded under the first id
  const auto first = decode.graph_id();
  ASSERT_TRUE(first);
  // Eight ones for the two tokens at positions 6 and 7, filling all eight slots without growth.
  const std::vector<std::int64_t> mask(p + 3, 1);
  auto two = must(decode.step_logits(std::span(ref.ids).subspan(p + 1, 2), mask, iota_i64(static_cast<std::int64_t>(p + 1), 2)));
  EXPECT_LT(max_abs_diff(logits_row(two, 1), ref.step_row(p + 2)), kTolerance);
  EXPECT_FALSE(decode.captured());
  EXPECT_EQ(decode.capacity(), 8u);

  // Position 8 needs a ninth slot: the buffers grow to 16.
  EXPECT_EQ(must(greedy_at(decode, ref.ids[p + 3], p + 3)), ref.ids[p + 4]);
  EXPECT_EQ(decode.capacity(), 16u);
  ASSERT_TRUE(decode.graph_id());
  EXPECT_NE(*decode.graph_id(), *first);
  EXPECT_EQ(GraphRuns::released, std::vector<int>{static_cast<int>(*first)});
  EXPECT_TRUE(decode.captured());

  // Every graph id ran over one set of buffers only.
  ASSERT_EQ(GraphRuns::runs.size(), 2u);
  std::map<std::string, std::pair<void*, void*>> buffers_of;
  // emplace keeps the first buffers seen for an id, so any later run under that id is compared
  // with them.
  for (const auto& [id, kv, mask_data] : GraphRuns::runs) {
    auto [it, inserted] = buffers_of.emplace(id, std::pair{kv, mask_data});
    EXPECT_EQ(it->second, (std::pair{kv, mask_data})) << "graph " << id << " ran over replaced buffers";
  }
  EXPECT_EQ(buffers_of.size(), 2u);
  // Cleared because it points at a local of this test, which later tests must not read.
  GraphRuns::decode = nullptr;
}

TEST(CapturedStep, MaskFollowsTheAttentionLength) {
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;
  auto decode = open_captured();
  prefill_greedy(decode, ref);
  auto mask_values = [&] { return must(decode.capture()->attention_mask.to_i64_vec()); };
  // Counts leading ones up to the first zero: a mask of eight ones followed by zeros gives 8.
  auto ones = [](const std::vector<std::int64_t>& m) {
    return static_cast<std::size_t>(std::find(m.begin(), m.end(), 0) - m.begin());
  };

  // Position p with a mask of p + 3: the filled length follows the mask length, not the position.
  must(logits_at(decode, ref.ids[p], p, p + 3));
  EXPECT_EQ(decode.capture()->filled, p + 3);
  auto m = mask_values();
  EXPECT_EQ(ones(m), p + 3);
  EXPECT_TRUE(std::all_of(m.begin() + static_cast<std::ptrdiff_t>(p + 3), m.end(), [](auto v) { return v == 0; }));

  // A shorter mask on the next step shrinks the filled length to match, and the slots past it read
  // zero again.
  must(logits_at(decode, ref.ids[p], p + 1, p + 1));
  EXPECT_EQ(decode.capture()->filled, p + 1);
  m = mask_values();
  EXPECT_EQ(ones(m), p + 1);
  EXPECT_TRUE(std::all_of(m.begin() + static_cast<std::ptrdiff_t>(p + 1), m.end(), [](auto v) { return v == 0; }));
}

TEST(CapturedStep, SetUpFailuresFallBackForGood) {
  struct Case {
    const char* model;
    std::size_t mask_extra;  // beyond the state's capacity
    const char* error;
  };
  // decode_kv_echo declares logits [b, s] (no static vocab); decode_kv_hidden_then_logits has
  // a static last dim, and a mask longer than the captured capacity stops it instead.
  const Case cases[] = {
      {"decode_kv_echo", 0, "logits output has no static vocab dim"},
      {"decode_kv_hidden_then_logits", 1, "attention length 17 exceeds captured mask capacity 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // A limit of 16 gives a captured mask of 16 slots, which the second case's mask of 17 exceeds.
    auto decode = open_captured(toy(c.model), 16);
    common::TestLogSink sink;
    const std::vector<std::int64_t> prompt{3, 4};
    // The two-token prompt is a standard step; set-up is first tried on the single-token step
    // after it.
    must(decode.step_logits(prompt, prompt, iota_i64(0, 2)));
    // The second case passes 16 + 1 = 17 mask entries; the first passes an ordinary mask of 3.
    auto out = logits_at(decode, 5, 2, c.mask_extra ? 16 + c.mask_extra : 3);
    ASSERT_TRUE(out) << out.error().to_string();  // the standard road ran instead
    // The fallback step still ran and advanced the cache: a prompt of 2 plus one token gives 3.
    EXPECT_EQ(decode.past_len(), 3u);
    EXPECT_TRUE(decode.capture_disabled());
    EXPECT_FALSE(decode.capture());
    EXPECT_FALSE(decode.captured());
    const auto warnings = sink.messages(spdlog::level::warn);
    ASSERT_EQ(count_fallbacks(sink), 1u);
    EXPECT_NE(warnings.back().find(c.error), std::string::npos) << warnings.back();

    // A later single-token step neither tries set-up again nor warns a second time.
    must(logits_at(decode, 6, 3, 4));
    EXPECT_FALSE(decode.capture());
    EXPECT_EQ(count_fallbacks(sink), 1u);
  }
}

// The capture state is shaped for the first output named like logits. Its set-up runs only after
// a shared-buffer step, which already fails without such an output, so the outputs are checked
// alone here.
TEST(CapturedStep, TheLogitsOutputItIsShapedFor) {
  constexpr auto f32 = TensorElementType::Float32;
  struct Case {
    std::vector<SessionIoInfo> outputs;
    std::string expected;  // the output chosen, or the error
  };
  const std::string none = invalid_text("model exposes no logits output");
  const std::string dynamic = invalid_text("logits output has no static vocab dim");
  const Case cases[] = {
      {{}, none},
      {{{"present.0.key", f32, {1, 2, -1, 4}}, {"output", f32, {1, 1, 16}}}, none},
      {{{"logits", f32, {-1, -1, -1}}}, dynamic},
      {{{"logits", f32, {}}}, dynamic},
      {{{"hidden", f32, {1, 1, 8}}, {"LM_Logits", f32, {1, 1, 32}}, {"logits", f32, {1, 1, 16}}}, "LM_Logits"},
  };
  for (const auto& c : cases) {
    // Name matching ignores letter case and does not need the whole name, as LM_Logits winning
    // over a later logits shows; a last dim of -1 or an empty shape both count as no static vocab
    // dim.
    auto found = detail::capture_logits_output(c.outputs);
    EXPECT_EQ(found ? (*found)->name : error_text(found), c.expected);
  }
}

// How many runs with options are still to fail; it counts down to zero.
int run_failures = 0;
OrtStatus* ORT_API_CALL failing_graph_run(OrtSession* session, const OrtRunOptions* options,
                                          const OrtIoBinding* binding) noexcept {
  // A run with no options is always forwarded; only runs that carry options are failed.
  if (options != nullptr && run_failures > 0) {
    --run_failures;
    return PatchedApi::fail("graph replay failed");
  }
  return PatchedApi::real().RunWithBinding(session, options, binding);
}

// Fails every run config entry, so no graph id can be set on any run.
OrtStatus* ORT_API_CALL failing_run_config(OrtRunOptions*, const char*, const char*) noexcept {
  return PatchedApi::fail("no run options");
}

TEST(CapturedStep, RunFailureIsReturnedAndKeepsTheRoad) {
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;
  auto decode = open_captured();
  std::int64_t next = prefill_greedy(decode, ref);
  next = must(greedy_at(decode, next, p));
  {
    PatchedApi patched;
    PatchedApi::table().RunWithBinding = &failing_graph_run;
    run_failures = 1;
    // The runtime's failure comes back as the step's own error, with code 1.
    EXPECT_EQ(error_text(greedy_at(decode, next, p + 1)), "ORT error: graph replay failed (code: 1)");
    run_failures = 0;
  }
  // The failed step did not advance the cache, so the same token is fed again at position p + 1
  // below.
  EXPECT_EQ(decode.past_len(), p + 1);
  // A failed replay is not a set-up failure, so capture stays on.
  EXPECT_FALSE(decode.capture_disabled());
  for (std::size_t j = p + 1; j < ref.ids.size(); ++j) {
    EXPECT_EQ(next, ref.ids[j]);
    next = must(greedy_at(decode, next, j));
  }
  EXPECT_TRUE(decode.captured());
}

TEST(CapturedStep, RunOptionFailureFallsBack) {
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;
  auto decode = open_captured();
  std::int64_t next = prefill_greedy(decode, ref);
  common::TestLogSink sink;
  PatchedApi patched;
  // Every step from here fails to set a graph id; set-up falls back to the standard road and the
  // step still succeeds.
  PatchedApi::table().AddRunConfigEntry = &failing_run_config;
  for (std::size_t j = p; j < ref.ids.size(); ++j) {
    EXPECT_EQ(next, ref.ids[j]);
    next = must(greedy_at(decode, next, j));
  }
  EXPECT_TRUE(decode.capture_disabled());
  // One warning across all steps: the fallback holds for the rest of the session.
  EXPECT_EQ(count_fallbacks(sink), 1u);
  EXPECT_EQ(decode.past_len(), ref.ids.size());
}

}  // namespace
}  // namespace corvane::ort
