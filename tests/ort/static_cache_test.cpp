// Static-cache decoding: layout discovery, in-place runs against the reference, capacity and
// argument errors, rewind and the handle-swap fallback.

#include <gtest/gtest.h>

#include "decode_test_util.h"
#include "ort/static_cache.h"

namespace corvane::ort {
namespace {

using namespace test;

// Opens the static_cache fixture with the given batch size and unwraps the created session through
// must.
StaticCacheSession open_static(std::int64_t batch = 1) {
  return must(StaticCacheSession::create(open_session(fixture("static_cache")), batch));
}

// Steps ids[from, to) and returns the largest difference to the reference rows.
float step_against_reference(StaticCacheSession& cache, const Reference& ref, std::size_t from, std::size_t to) {
  float worst = 0.0f;
  for (std::size_t j = from; j < to; ++j) {
    // The length before each step must equal j, so the caller must already have filled exactly
    // `from` positions; each step then adds one.
    EXPECT_EQ(cache.current_length(), j);
    const std::int64_t position = static_cast<std::int64_t>(j);
    // Batch one: a single id at a single position. subspan(j, 1) needs j below ref.ids.size(), so
    // `to` must not pass the reference length.
    auto logits = must(cache.step(std::span(ref.ids).subspan(j, 1), std::span(&position, 1)));
    // One token in gives one logits row, so row 0 is compared with the reference row for step j.
    worst = std::max(worst, max_abs_diff(logits_row(logits, 0), ref.step_row(j)));
  }
  return worst;
}

// Prefills the first n ids at positions 0..n-1 in one run and takes the largest difference over
// all n rows. Row i is compared with step_row(i), so a prefill must return one logits row per
// prompt token.
float prefill_against_reference(StaticCacheSession& cache, const Reference& ref, std::size_t n) {
  auto logits = must(cache.prefill(std::span(ref.ids).first(n), iota_i64(0, n)));
  float worst = 0.0f;
  for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, max_abs_diff(logits_row(logits, i), ref.step_row(i)));
  return worst;
}

// probe reads the layout without creating buffers. For the fixture it finds 2 layers, capacity 64
// and KV width 32, all Float32, plus a position_ids input.
TEST(StaticCacheProbe, RecognisesStaticCacheGraphs) {
  auto summary = must(StaticCacheSession::probe(*open_session(fixture("static_cache"))));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->layer_count, 2u);
  EXPECT_EQ(summary->max_length, 64);
  EXPECT_EQ(summary->kv_dim, 32);
  EXPECT_EQ(summary->element_type, TensorElementType::Float32);
  EXPECT_TRUE(summary->has_position_ids);

  // A graph without the static-cache inputs gives an empty result rather than an error; create is
  // what turns that absence into an invalid-argument error.
  EXPECT_FALSE(must(StaticCacheSession::probe(*open_session(fixture("standard")))));
  EXPECT_FALSE(must(StaticCacheSession::probe(*open_session(toy("static_no_nonpad")))));
  EXPECT_EQ(error_text(StaticCacheSession::create(open_session(fixture("standard")), 1)),
            invalid_text("model does not expose static-cache key_cache/write_indices inputs"));
}

// Each toy model breaks one layout rule: a gap in layer numbering, a missing value input or
// output, an unsupported dtype, a dynamic length, or a key/value or cross-layer disagreement.
// probe reports the broken rule as an invalid-argument error.
TEST(StaticCacheProbe, MalformedLayoutsAreErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"static_index_01", "missing input 'key_cache.1'"},
      {"static_missing_value", "missing input 'value_cache.0'"},
      {"static_missing_output", "missing output 'updated_value_cache.0'"},
      {"static_int8", "static-cache tensor 'key_cache.0' must be Float32, Float16, or BFloat16, got Int8"},
      {"static_dynamic_len", "static-cache tensor 'key_cache.0' must have shape [B, MAX_LEN, KV_DIM], got [1, -1, 512]"},
      {"static_shape_mismatch", "key/value cache shape mismatch for layer 0: [-1, 8, 4] vs [-1, 8, 6]"},
      {"static_dtype_mismatch", "key/value cache dtype mismatch for layer 0: Float32 vs Float16"},
      {"static_inconsistent_len", "static-cache layers have inconsistent max lengths"},
      {"static_inconsistent_dim", "static-cache layers have inconsistent KV dims"},
      {"static_inconsistent_dtype", "static-cache layers have inconsistent dtypes"},
  };
  for (const auto& [model, error] : cases) {
    auto session = open_session(toy(model));
    // Streaming the model name tags any failure with the case that produced it.
    EXPECT_EQ(error_text(StaticCacheSession::probe(*session)), invalid_text(error)) << model;
  }
}

// Only "key_cache." followed by decimal digits is accepted, with an optional plus sign and leading
// zeros allowed. 2^64-1 still parses, while 2^64 is rejected as overflow. An empty or sign-only
// suffix, a minus sign, trailing letters, another prefix and a differently cased prefix are all
// rejected.
TEST(StaticCacheKeyIndex, ParsesDecimalLayerNumbers) {
  EXPECT_EQ(parse_key_cache_index("key_cache.0"), 0u);
  EXPECT_EQ(parse_key_cache_index("key_cache.+12"), 12u);
  EXPECT_EQ(parse_key_cache_index("key_cache.01"), 1u);
  EXPECT_EQ(parse_key_cache_index("key_cache.18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"key_cache.", "key_cache.+", "key_cache.-1", "key_cache.1a", "key_cache.18446744073709551616",
                          "value_cache.0", "Key_cache.0"}) {
    EXPECT_FALSE(parse_key_cache_index(bad)) << bad;
  }
}

// Starting from a fresh cache, every primary buffer reads back as zeros. There are four buffers,
// one key and one value per layer for the two layers, and each layer's key comes before its value.
// After a prefill and the remaining steps, handle_swap is still false and every primary pointer is
// unchanged, so each run wrote into the same tensors.
TEST(StaticCacheSession, DecodesInPlaceLikeTheReference) {
  const Reference ref("static_cache");
  auto cache = open_static();
  // These pointers are recorded so the end of the test can show that no run replaced a buffer.
  std::vector<const Tensor*> primaries;
  for (const auto& buffer : cache.buffers()) {
    primaries.push_back(buffer.primary.get());
    auto zeros = must(buffer.primary->to_f32_vec());
    EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](float v) { return v == 0.0f; }));
  }
  ASSERT_EQ(cache.buffers().size(), 4u);
  EXPECT_EQ(cache.buffers()[0].input_name, "key_cache.0");
  EXPECT_EQ(cache.buffers()[1].output_name, "updated_value_cache.0");

  EXPECT_LT(prefill_against_reference(cache, ref, ref.prompt_len), kTolerance);
  EXPECT_EQ(cache.current_length(), ref.prompt_len);
  EXPECT_LT(step_against_reference(cache, ref, ref.prompt_len, ref.ids.size()), kTolerance);
  EXPECT_FALSE(cache.handle_swap());
  for (std::size_t i = 0; i < primaries.size(); ++i) EXPECT_EQ(cache.buffers()[i].primary.get(), primaries[i]);
}

// The cache is prefilled to 7. A rewind to 8 is refused because a rewind may only shorten. After
// rewinding to 3, stepping from position 3 must still match the reference, so positions 3..6 are
// rewritten by the new steps.
TEST(StaticCacheSession, RewindThenRedecode) {
  const Reference ref("static_cache");
  auto cache = open_static();
  EXPECT_LT(prefill_against_reference(cache, ref, 7), kTolerance);
  EXPECT_EQ(error_text(cache.rewind(8)), invalid_text("cannot rewind static cache from 7 to larger length 8"));
  must(cache.rewind(3));
  EXPECT_EQ(cache.current_length(), 3u);
  EXPECT_LT(step_against_reference(cache, ref, 3, ref.ids.size()), kTolerance);
}

// Capacity is 64. Prefilling 62 and stepping at 62 and 63 fills the cache exactly. A step at 64
// would write the half-open range 64..65 and is refused. A 65-token prefill from 0 is refused as
// 0..65 even though it starts over. Neither refusal changes the length.
TEST(StaticCacheSession, WritesStopAtCapacity) {
  auto cache = open_static();
  const std::vector<std::int64_t> ids(62, 5);
  must(cache.prefill(ids, iota_i64(0, 62)));
  for (std::int64_t position : {62, 63}) {
    const std::int64_t id = 5;
    must(cache.step(std::span(&id, 1), std::span(&position, 1)));
  }
  const std::int64_t id = 5, position = 64;
  EXPECT_EQ(error_text(cache.step(std::span(&id, 1), std::span(&position, 1))),
            invalid_text("static-cache write 64..65 exceeds capacity 64"));
  EXPECT_EQ(cache.current_length(), 64u);
  const std::vector<std::int64_t> too_long(65, 5);
  EXPECT_EQ(error_text(cache.prefill(too_long, iota_i64(0, 65))),
            invalid_text("static-cache write 0..65 exceeds capacity 64"));
  EXPECT_EQ(cache.current_length(), 64u);
}

// A batch of 0 is refused. static_huge declares a 2^32 by 2^32 cache, whose size check fails
// before any allocation.
TEST(StaticCacheSession, RejectsBadArguments) {
  EXPECT_EQ(error_text(StaticCacheSession::create(open_session(fixture("static_cache")), 0)),
            invalid_text("batch_size must be positive, got 0"));
  EXPECT_EQ(error_text(StaticCacheSession::create(open_session(toy("static_huge")), 1)),
            invalid_text("tensor shape too large: [1, 4294967296, 4294967296]"));
  // With batch 2, a prefill needs a non-empty multiple of 2 ids, a step needs exactly 2 ids, and
  // positions must match ids in length. Each refusal leaves the length at 0.
  auto pair = open_static(2);
  const std::vector<std::int64_t> five(5, 1), one(1, 1), two(2, 1), three(3, 0);
  EXPECT_EQ(error_text(pair.prefill(five, five)), invalid_text("input_ids length 5 is not a non-empty multiple of batch 2"));
  EXPECT_EQ(error_text(pair.prefill({}, {})), invalid_text("input_ids length 0 is not a non-empty multiple of batch 2"));
  EXPECT_EQ(error_text(pair.step(one, one)), invalid_text("static-cache step expects 2 token ids, got 1"));
  EXPECT_EQ(error_text(pair.step(two, three)), invalid_text("position_ids length must match input_ids length"));
  EXPECT_EQ(pair.current_length(), 0u);

  // A batch of two decodes each sequence as the reference does.
  const Reference ref("static_cache");
  // Both sequences are laid out back to back: rows 0..p-1 belong to sequence 0 and rows p..2p-1 to
  // sequence 1.
  const std::size_t p = ref.prompt_len;
  std::vector<std::int64_t> ids, positions;
  for (int s = 0; s < 2; ++s) {
    ids.insert(ids.end(), ref.ids.begin(), ref.ids.begin() + static_cast<std::ptrdiff_t>(p));
    auto pos = iota_i64(0, p);
    positions.insert(positions.end(), pos.begin(), pos.end());
  }
  auto logits = must(pair.prefill(ids, positions));
  // Row 2p-1 is the last prompt token of the second sequence, so it must match the reference's row
  // p-1.
  EXPECT_LT(max_abs_diff(logits_row(logits, 2 * p - 1), ref.step_row(p - 1)), kTolerance);
}

// create accepts a graph with an extra attention_mask input, but the first prefill rejects it.
// That rejection does not switch the session to handle-swap mode. A graph without logits fails the
// prefill and the length stays 0.
TEST(StaticCacheSession, ExtraInputsAndMissingLogits) {
  auto masked = must(StaticCacheSession::create(open_session(toy("static_attention_mask")), 1));
  const std::vector<std::int64_t> ids{1, 2}, positions{0, 1};
  EXPECT_EQ(error_text(masked.prefill(ids, positions)), invalid_text("unsupported static-cache input 'attention_mask'"));
  EXPECT_FALSE(masked.handle_swap());

  auto no_logits = must(StaticCacheSession::create(open_session(toy("static_no_logits")), 1));
  EXPECT_EQ(error_text(no_logits.prefill(ids, positions)), invalid_text("model did not produce logits"));
  EXPECT_EQ(no_logits.current_length(), 0u);
}

// Runs fail while `refusals` is positive, as a runtime that refuses in-place aliasing would.
int refusals = 0;
// Stands in for RunWithBinding. While refusals is positive, it uses up one refusal and fails
// without running; otherwise it forwards to the real API. refusals is global, so each test that
// uses it sets it first.
OrtStatus* ORT_API_CALL refusing_run(OrtSession* session, const OrtRunOptions* options, const OrtIoBinding* binding) noexcept {
  if (refusals > 0) {
    --refusals;
    return PatchedApi::fail("aliasing refused");
  }
  return PatchedApi::real().RunWithBinding(session, options, binding);
}

TEST(StaticCacheSession, FallsBackToHandleSwapWhenAliasingIsRefused) {
  const Reference ref("static_cache");
  auto cache = open_static();
  PatchedApi patched;
  PatchedApi::table().RunWithBinding = &refusing_run;
  // Only the first run, the in-place prefill, is refused, so the handle-swap retry succeeds and
  // the session stays in that mode.
  refusals = 1;

  std::vector<const Tensor*> first_primaries;
  // These pointers are recorded before the fallback to show that the fallback swaps each buffer's
  // primary and alternate.
  for (const auto& buffer : cache.buffers()) first_primaries.push_back(buffer.primary.get());
  EXPECT_LT(prefill_against_reference(cache, ref, ref.prompt_len), kTolerance);
  EXPECT_TRUE(cache.handle_swap());
  // The caches written as outputs (the new alternates) are now the primaries.
  for (std::size_t i = 0; i < first_primaries.size(); ++i) {
    EXPECT_EQ(cache.buffers()[i].alternate.get(), first_primaries[i]);
    EXPECT_NE(cache.buffers()[i].primary.get(), first_primaries[i]);
  }
  const Tensor* before_step = cache.buffers()[0].primary.get();
  EXPECT_LT(step_against_reference(cache, ref, ref.prompt_len, ref.prompt_len + 1), kTolerance);
  // Each step in handle-swap mode swaps again: the primary from before the step becomes the
  // alternate.
  EXPECT_EQ(cache.buffers()[0].alternate.get(), before_step);
  EXPECT_LT(step_against_reference(cache, ref, ref.prompt_len + 1, ref.ids.size()), kTolerance);

  // A failure once in handle-swap mode is returned as it is, keeping the length.
  refusals = 1;
  // The position equals ids.size(), so the step is the next one after the sequence already held.
  const std::int64_t id = 3, position = static_cast<std::int64_t>(ref.ids.size());
  auto failed = cache.step(std::span(&id, 1), std::span(&position, 1));
  EXPECT_EQ(error_text(failed), "ORT error: aliasing refused (code: 1)");
  EXPECT_EQ(cache.current_length(), ref.ids.size());
}

// Two refusals make both the in-place run and the handle-swap fallback fail, and the error quotes
// both ORT messages. The session is left in handle-swap mode with length 0. refusals is reset to 0
// so no later test starts with a pending refusal.
TEST(StaticCacheSession, ReportsBothFailuresWhenTheFallbackFailsToo) {
  auto cache = open_static();
  PatchedApi patched;
  PatchedApi::table().RunWithBinding = &refusing_run;
  refusals = 2;
  const std::vector<std::int64_t> ids{1, 2}, positions{0, 1};
  EXPECT_EQ(error_text(cache.prefill(ids, positions)),
            invalid_text("static-cache in-place alias run failed (ORT error: aliasing refused (code: 1)); handle-swap "
                         "fallback also failed (ORT error: aliasing refused (code: 1))"));
  EXPECT_TRUE(cache.handle_swap());
  EXPECT_EQ(cache.current_length(), 0u);
  refusals = 0;
}

// Runs that write their outputs and then fail, while `broken_runs` is positive: the worst case
// for a prefill, which writes in place from position 0.
int broken_runs = 0;
// Runs the real binding first, so the outputs are really written, in place when aliased. While
// broken_runs is positive it then reports a failure anyway. A real failure is returned unchanged.
OrtStatus* ORT_API_CALL writing_then_failing_run(OrtSession* session, const OrtRunOptions* options,
                                                 const OrtIoBinding* binding) noexcept {
  OrtStatus* status = PatchedApi::real().RunWithBinding(session, options, binding);
  if (status != nullptr || broken_runs <= 0) return status;
  --broken_runs;
  return PatchedApi::fail("run failed after writing");
}

// After a 7-token prefill, a 9-token prefill from position 0 writes and then fails, on the
// in-place run and again on the fallback. The length stays 7, and stepping on from 7 still matches
// the reference, so the 7 held positions keep the first prompt's state.
TEST(StaticCacheSession, FailedPrefillKeepsTheHeldPositions) {
  const Reference ref("static_cache");
  {
    auto cache = open_static();
    EXPECT_LT(prefill_against_reference(cache, ref, 7), kTolerance);
    PatchedApi patched;
    PatchedApi::table().RunWithBinding = &writing_then_failing_run;
    broken_runs = 2;  // the in-place run, then the handle-swap fallback
    const std::vector<std::int64_t> other{9, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_FALSE(cache.prefill(other, iota_i64(0, other.size())));
    broken_runs = 0;
    EXPECT_EQ(cache.current_length(), 7u);
    EXPECT_LT(step_against_reference(cache, ref, 7, ref.ids.size()), kTolerance);
  }
}

}  // namespace
}  // namespace corvane::ort
