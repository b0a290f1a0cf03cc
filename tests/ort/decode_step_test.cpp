// Decode steps on the generated packages: cached step-by-step decoding against one uncached
// prefill and the numpy reference, bucket growth, output selection and failed steps.

#include <gtest/gtest.h>

#include "decode_test_util.h"
#include "ort/decode_session.h"

namespace corvane::ort {
namespace {

using namespace test;

struct ModeCase {
  const char* package;
  ShareBufferSetting setting;
};

// Each package with its share-buffer setting; contrib is run in both modes.
const ModeCase kModes[] = {
    {"standard", ShareBufferSetting::Off},
    {"contrib", ShareBufferSetting::Off},
    {"shared_buffer", ShareBufferSetting::On},
    {"contrib", ShareBufferSetting::On},
};

// max_length defaults to 256, and a caller can lower it to test the capacity limit.
DecodeSession open_decode(const char* package, ShareBufferSetting setting, std::uint64_t max_length = 256) {
  return must(DecodeSession::create(open_session(fixture(package)), {max_length, 1, setting}));
}

// Feeds ids[from, to) one step at a time (positions from `from`, mask of ones) and returns the
// logits rows.
std::vector<std::vector<float>> step_each(DecodeSession& decode, std::span<const std::int64_t> ids, std::size_t from,
                                          std::size_t to) {
  std::vector<std::vector<float>> rows;
  for (std::size_t j = from; j < to; ++j) {
    // Mask of j + 1 ones: all held positions plus the new one.
    const std::vector<std::int64_t> mask(j + 1, 1);
    const std::int64_t position = static_cast<std::int64_t>(j);
    auto logits = must(decode.step_logits(ids.subspan(j, 1), mask, std::span(&position, 1)));
    rows.push_back(logits_row(logits, 0));
  }
  return rows;
}

// Prefill of ids[0, n) and the rows of its logits.
std::vector<std::vector<float>> prefill(DecodeSession& decode, std::span<const std::int64_t> ids, std::size_t n) {
  // One call over the first n ids. The check below requires a logits row for every input, so
  // shape[1] must equal n.
  const std::vector<std::int64_t> mask(n, 1);
  const auto positions = iota_i64(0, n);
  auto logits = must(decode.step_logits(ids.first(n), mask, positions));
  EXPECT_EQ(logits.shape()[1], static_cast<std::int64_t>(n));
  std::vector<std::vector<float>> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back(logits_row(logits, i));
  return rows;
}

// Three checks per row: cached steps against the reference step rows, one uncached prefill against
// the reference prefill rows, and cached against uncached within the tighter bound of 1e-4.
TEST(DecodeStep, CachedStepsMatchOnePrefillAndTheReference) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(std::string(mode.package) + (mode.setting == ShareBufferSetting::On ? " shared" : " rebind"));
    const Reference ref(mode.package);
    const std::size_t n = ref.ids.size();
    const std::size_t p = ref.prompt_len;

    auto whole = open_decode(mode.package, mode.setting);
    // The whole sequence in a single prefill, with no earlier cache.
    auto uncached = prefill(whole, ref.ids, n);
    EXPECT_EQ(whole.past_len(), n);

    auto decode = open_decode(mode.package, mode.setting);
    auto rows = prefill(decode, ref.ids, p);
    auto steps = step_each(decode, ref.ids, p, n);
    rows.insert(rows.end(), steps.begin(), steps.end());
    EXPECT_EQ(decode.past_len(), n);
    ASSERT_EQ(rows.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_LT(max_abs_diff(rows[i], ref.step_row(i)), kTolerance) << "row " << i;
      EXPECT_LT(max_abs_diff(uncached[i], ref.prefill_row(i)), kTolerance) << "row " << i;
      EXPECT_LT(max_abs_diff(rows[i], uncached[i]), 1e-4f) << "row " << i;
    }
  }
}

TEST(DecodeStep, GreedyStepsReproduceTheReferenceContinuation) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.package);
    const Reference ref(mode.package);
    const std::size_t p = ref.prompt_len;
    auto decode = open_decode(mode.package, mode.setting);
    const std::vector<std::int64_t> mask(p, 1);
    // Each greedy pick is fed back as the next input, so a single wrong pick would derail every
    // later position.
    std::int64_t next = must(decode.step_greedy(std::span(ref.ids).first(p), mask, iota_i64(0, p)));
    for (std::size_t j = p; j < ref.ids.size(); ++j) {
      EXPECT_EQ(next, ref.ids[j]) << "position " << j;
      const std::vector<std::int64_t> m(j + 1, 1);
      const std::int64_t position = static_cast<std::int64_t>(j);
      next = must(decode.step_greedy(std::span(&next, 1), m, std::span(&position, 1)));
    }
  }
}

TEST(DecodeStep, SharedBufferGrowsByBucketsKeepingHeldPositions) {
  // A minimum bucket of 4 makes growth happen within the short reference sequence.
  ScopedEnvVar bucket("CORVANE_KV_MIN_BUCKET", "4");
  const Reference ref("shared_buffer");
  const std::size_t n = ref.ids.size();
  const std::size_t p = ref.prompt_len;  // 5
  auto decode = open_decode("shared_buffer", ShareBufferSetting::On);
  EXPECT_EQ(decode.capacity(), 4u);

  auto rows = prefill(decode, ref.ids, p);
  // Holding 5 positions needs more than 4, so capacity grows to the next power of two, 8.
  EXPECT_EQ(decode.capacity(), 8u);
  auto steps = step_each(decode, ref.ids, p, 8);
  rows.insert(rows.end(), steps.begin(), steps.end());
  // Positions 5, 6 and 7 still fit in a capacity of 8.
  EXPECT_EQ(decode.capacity(), 8u);

  std::map<std::string, std::vector<float>> before;
  for (const auto& [name, tensor] : decode.kv()) before[name] = must(tensor->to_f32_vec());
  steps = step_each(decode, ref.ids, 8, n);
  rows.insert(rows.end(), steps.begin(), steps.end());
  // The step at position 8 needs 9 slots, so capacity doubles to 16.
  EXPECT_EQ(decode.capacity(), 16u);
  for (std::size_t i = 0; i < n; ++i) EXPECT_LT(max_abs_diff(rows[i], ref.step_row(i)), kTolerance) << "row " << i;

  // Shape [1, 2, C, 16]: every head keeps its 8 earlier positions; past the held ones, zeros.
  for (const auto& [name, old] : before) {
    const Tensor& grown = *decode.kv().at(name);
    ASSERT_EQ(grown.shape()[2], 16);
    auto now = must(grown.to_f32_vec());
    for (std::size_t h = 0; h < 2; ++h) {
      for (std::size_t pos = 0; pos < 16; ++pos) {
        for (std::size_t d = 0; d < 16; ++d) {
          // A head's stride is now 16 positions instead of 8. For example, h = 1, pos = 0 reads
          // now[256], which must equal old[128]. Positions 8..n-1 were written by later steps and
          // are not checked here.
          const float value = now[(h * 16 + pos) * 16 + d];
          if (pos < 8) {
            ASSERT_EQ(value, old[(h * 8 + pos) * 16 + d]) << name << " head " << h << " pos " << pos;
          } else if (pos >= n) {
            ASSERT_EQ(value, 0.0f) << name << " head " << h << " pos " << pos;
          }
        }
      }
    }
  }
}

TEST(DecodeStep, StepBeyondMaxLengthFailsAndChangesNothing) {
  const Reference ref("shared_buffer");
  // max_length 8 caps any growth at 8 positions.
  auto decode = open_decode("shared_buffer", ShareBufferSetting::On, 8);
  prefill(decode, ref.ids, 5);
  const Tensor* held = decode.kv().begin()->second.get();
  // Four more ids after 5 held ones need capacity 9, above max_length 8.
  const std::vector<std::int64_t> ids(4, 1), mask(9, 1);
  EXPECT_EQ(error_text(decode.step_logits(ids, mask, iota_i64(5, 4))),
            invalid_text("requested KV capacity 9 exceeds model max_length 8"));
  EXPECT_EQ(decode.past_len(), 5u);
  EXPECT_EQ(decode.capacity(), 8u);
  EXPECT_EQ(decode.kv().begin()->second.get(), held);
  // The session goes on from where it was.
  auto rows = step_each(decode, ref.ids, 5, 8);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_LT(max_abs_diff(rows[i], ref.step_row(5 + i)), kTolerance);
}

TEST(DecodeStep, FailedRunLeavesTheSessionAsItWas) {
  const Reference ref("standard");
  const std::size_t p = ref.prompt_len;
  auto decode = open_decode("standard", ShareBufferSetting::Off);
  prefill(decode, ref.ids, p);
  std::map<std::string, const Tensor*> held;
  for (const auto& [name, tensor] : decode.kv()) held[name] = tensor.get();

  // Positions index a 256-row rotary table: position 300 makes the run itself fail.
  const std::vector<std::int64_t> mask(p + 1, 1);
  const std::int64_t bad_position = 300;
  auto failed = decode.step_logits(std::span(ref.ids).subspan(p, 1), mask, std::span(&bad_position, 1));
  ASSERT_FALSE(failed);
  // The failure comes from the model run itself, reported as a Runtime error, not from argument
  // checking.
  EXPECT_EQ(failed.error().kind(), OrtError::Kind::Runtime);
  EXPECT_EQ(decode.past_len(), p);
  ASSERT_EQ(decode.kv().size(), held.size());
  // Every held KV tensor is the same object as before the failed run.
  for (const auto& [name, tensor] : decode.kv()) EXPECT_EQ(tensor.get(), held.at(name)) << name;

  auto rows = step_each(decode, ref.ids, p, ref.ids.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_LT(max_abs_diff(rows[i], ref.step_row(p + i)), kTolerance);
}

TEST(DecodeStep, RejectsMalformedSteps) {
  auto decode = open_decode("standard", ShareBufferSetting::Off);
  const std::vector<std::int64_t> three{1, 2, 3}, two{0, 1};
  // An empty step is rejected first, and then a positions span whose length differs from the ids
  // (3 ids against 2 positions). Neither rejected call advances past_len.
  EXPECT_EQ(error_text(decode.step_logits({}, {}, {})), invalid_text("decode step requires at least one input id"));
  EXPECT_EQ(error_text(decode.step_logits(three, three, two)),
            invalid_text("position_ids length must match input_ids length"));
  EXPECT_EQ(decode.past_len(), 0u);

  // Creation with default options succeeds; the first step fails because building an empty past
  // tensor needs a static head dimension.
  auto symbolic = must(DecodeSession::create(open_session(toy("decode_kv_symbolic_heads")), {}));
  const std::int64_t id = 1, position = 0;
  EXPECT_EQ(error_text(symbolic.step_logits(std::span(&id, 1), std::span(&id, 1), std::span(&position, 1))),
            invalid_text("cannot infer static dimension 1 for empty KV input 'past_key_values.0.key'"));
}

TEST(DecodeStep, ChoosesTheLogitsOutput) {
  const std::vector<std::int64_t> ids{7, 9}, mask{1, 1}, positions{0, 1};

  // The only non-KV output, whatever its name, serves as logits when rebinding.
  auto plain = must(DecodeSession::create(open_session(toy("decode_kv_output")), {}));
  auto logits = must(plain.step_logits(ids, mask, positions));
  // The output echoes the ids as floats, showing it was taken as logits, and past_len still
  // advances to 2.
  EXPECT_EQ(must(logits.to_f32_vec()), (std::vector<float>{7.0f, 9.0f}));
  EXPECT_EQ(plain.past_len(), 2u);

  // An output named like logits wins over an earlier non-KV output (here its shape tells it:
  // the logits output echoes the empty past, the hidden one the ids).
  auto named = must(DecodeSession::create(open_session(toy("decode_kv_hidden_then_logits")), {}));
  logits = must(named.step_logits(ids, mask, positions));
  // Shape [1, 2, 0, 4] is the echoed empty past, which identifies the logits-named output.
  EXPECT_EQ(std::vector<std::int64_t>(logits.shape().begin(), logits.shape().end()),
            (std::vector<std::int64_t>{1, 2, 0, 4}));
}

TEST(DecodeStep, NoLogitsIsAnErrorThatKeepsTheState) {
  const std::vector<std::int64_t> ids{7, 9}, mask{1, 1}, positions{0, 1};
  const std::string no_logits = invalid_text("model did not produce logits");

  auto rebind = must(DecodeSession::create(open_session(toy("decode_kv_no_logits")), {}));
  // A rejected step leaves past_len at 0 and no KV held.
  EXPECT_EQ(error_text(rebind.step_logits(ids, mask, positions)), no_logits);
  EXPECT_EQ(rebind.past_len(), 0u);
  EXPECT_TRUE(rebind.kv().empty());

  // In a shared buffer only an output named like logits counts.
  auto shared = must(DecodeSession::create(open_session(toy("decode_kv_output")), {16, 1, ShareBufferSetting::On}));
  EXPECT_EQ(error_text(shared.step_logits(ids, mask, positions)), no_logits);
  EXPECT_EQ(shared.past_len(), 0u);
}

TEST(DecodeStep, EntryPointsOnTheHost) {
  const Reference ref("standard");
  const std::size_t p = ref.prompt_len;
  const std::vector<std::int64_t> mask(p, 1);
  const auto prompt = std::span(ref.ids).first(p);

  auto decode = open_decode("standard", ShareBufferSetting::Off);
  DeviceSamplingParams params;
  params.temperature = 0.7f;
  params.top_k = 40;
  // Non-greedy parameters need on-device logits, which a host session does not have.
  EXPECT_EQ(error_text(decode.step_sample(prompt, mask, iota_i64(0, p), params)),
            invalid_text("device sampled (non-greedy) decode requires on-device logits; logits are on the host"));
  EXPECT_FALSE(decode.can_sample_on_device());

  auto greedy = open_decode("standard", ShareBufferSetting::Off);
  // Greedy parameters work on the host and pick the reference's next token.
  EXPECT_EQ(must(greedy.step_sample(prompt, mask, iota_i64(0, p), DeviceSamplingParams::greedy_params())),
            ref.ids[p]);

  auto raw = open_decode("standard", ShareBufferSetting::Off);
  // The raw step returns the logits variant with one row per prompt id over a vocabulary of 32000.
  auto out = must(raw.step(prompt, mask, iota_i64(0, p)));
  ASSERT_TRUE(out.is_logits());
  const Tensor& logits = std::get<DecodeStepOutput::Logits>(out.value).tensor;
  EXPECT_EQ(std::vector<std::int64_t>(logits.shape().begin(), logits.shape().end()),
            (std::vector<std::int64_t>{1, static_cast<std::int64_t>(p), 32000}));
}

}  // namespace
}  // namespace corvane::ort
