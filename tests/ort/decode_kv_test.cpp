// Rewind, export and import of a decode session's KV.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode_test_util.h"
#include "ort/decode_internal.h"
#include "ort/decode_session.h"

namespace corvane::ort {
namespace {

using namespace test;

// Opens the named fixture package as a decode session with max_length 256 and the given
// share-buffer setting, unwrapping the result with must so a creation error stops the test.
DecodeSession open_decode(const char* package, ShareBufferSetting setting = ShareBufferSetting::Off) {
  return must(DecodeSession::create(open_session(fixture(package)), {256, 1, setting}));
}

// Runs one step over the whole prompt with a mask of ones and positions 0..size-1, and discards
// the logits. Only the held KV and past_len matter afterwards; for example, five ids leave
// past_len at 5.
void prefill(DecodeSession& decode, std::span<const std::int64_t> ids) {
  const std::vector<std::int64_t> mask(ids.size(), 1);
  must(decode.step_logits(ids, mask, iota_i64(0, ids.size())));
}

// Steps ids[from, to) and returns the largest difference to the reference rows.
float step_against_reference(DecodeSession& decode, const Reference& ref, std::size_t from, std::size_t to) {
  // Keeps the worst difference over all steps, so a single bad row is enough to exceed kTolerance.
  float worst = 0.0f;
  for (std::size_t j = from; j < to; ++j) {
    // The mask covers every held position plus the new one. For example, after a 5-id prefill the
    // first step (j = 5) sends 6 ones with position 5.
    const std::vector<std::int64_t> mask(j + 1, 1);
    const std::int64_t position = static_cast<std::int64_t>(j);
    auto logits = must(decode.step_logits(std::span(ref.ids).subspan(j, 1), mask, std::span(&position, 1)));
    worst = std::max(worst, max_abs_diff(logits_row(logits, 0), ref.step_row(j)));
  }
  return worst;
}

// Both the rebind and the shared-buffer modes must reproduce the reference rows after each kind of
// rewind.
TEST(DecodeRewind, RedecodingAfterARewindReproducesTheLogits) {
  for (auto setting : {ShareBufferSetting::Off, ShareBufferSetting::On}) {
    SCOPED_TRACE(setting == ShareBufferSetting::On ? "shared" : "rebind");
    const Reference ref("shared_buffer");
    const std::size_t n = ref.ids.size();
    const std::size_t p = ref.prompt_len;
    auto decode = open_decode("shared_buffer", setting);
    prefill(decode, std::span(ref.ids).first(p));
    EXPECT_LT(step_against_reference(decode, ref, p, n), kTolerance);

    // Keeps the prompt plus the first generated token, so stepping restarts at position p + 1 and
    // is compared against reference row p + 1.
    must(decode.rewind(p + 1));
    EXPECT_EQ(decode.past_len(), p + 1);
    EXPECT_LT(step_against_reference(decode, ref, p + 1, n), kTolerance);

    // A rewind to zero drops every position. Only rebind mode is checked for an empty KV map;
    // shared mode is checked through past_len alone.
    must(decode.rewind(0));
    EXPECT_EQ(decode.past_len(), 0u);
    if (setting == ShareBufferSetting::Off) {
      EXPECT_TRUE(decode.kv().empty());
    }
    // A fresh prefill on the emptied session has to match the reference exactly as on a new
    // session.
    prefill(decode, std::span(ref.ids).first(p));
    EXPECT_LT(step_against_reference(decode, ref, p, n), kTolerance);
  }
}

// Rewinding to a length above past_len is rejected with the shown message. Rewinding to the
// current length is a no-op that keeps the same tensor object.
TEST(DecodeRewind, LengthChecksAndNoOp) {
  const Reference ref("standard");
  auto decode = open_decode("standard");
  prefill(decode, std::span(ref.ids).first(10));
  EXPECT_EQ(error_text(decode.rewind(12)), invalid_text("cannot rewind from 10 to larger length 12"));
  // A raw pointer to the first held tensor, compared afterwards to prove the no-op rewind did not
  // replace it.
  const Tensor* held = decode.kv().begin()->second.get();
  must(decode.rewind(10));
  EXPECT_EQ(decode.past_len(), 10u);
  EXPECT_EQ(decode.kv().begin()->second.get(), held);
}

TEST(DecodeRewind, ManyHeadsGiveCompactedCopiesAndOneHeadAView) {
  auto decode = open_decode("standard");
  const auto& layers = decode.layers();

  // [1, 2, 10, 16] (two heads): a host copy keeping, per head, the first 4 positions.
  KvPayload payload;
  // Each element holds its own flat index as a float, so any value read back identifies where it
  // came from.
  std::vector<float> values(2 * 10 * 16);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  for (const auto& layer : layers) payload.emplace_back(layer.past_name, must(Tensor::from_f32(values, {1, 2, 10, 16})));
  // The declared past length 10 matches the size of the imported seq axis (axis 2).
  must(decode.import_kv(10, std::move(payload)));
  must(decode.rewind(4));
  for (const auto& layer : layers) {
    const Tensor& t = *decode.kv().at(layer.past_name);
    EXPECT_EQ(std::vector<std::int64_t>(t.shape().begin(), t.shape().end()), (std::vector<std::int64_t>{1, 2, 4, 16}));
    auto got = must(t.to_f32_vec());
    for (std::size_t h = 0; h < 2; ++h) {
      for (std::size_t pos = 0; pos < 4; ++pos) {
        for (std::size_t d = 0; d < 16; ++d) {
          // Kept rows are packed head after head with stride 4 instead of 10. For example, h = 1,
          // pos = 0, d = 0 reads got[64], which must equal values[160] = 160.
          ASSERT_EQ(got[(h * 4 + pos) * 16 + d], values[(h * 10 + pos) * 16 + d]);
        }
      }
    }
  }

  // [1, 1, 10, 64] (one head): the kept positions come first, so a view of the same memory.
  payload.clear();
  // Data addresses are taken before the tensors are moved into the payload; the view check below
  // relies on the move keeping the buffer.
  std::map<std::string, void*> addresses;
  for (const auto& layer : layers) {
    // 640 = 1 * 1 * 10 * 64 elements.
    auto t = must(Tensor::from_f32(std::vector<float>(640, 1.5f), {1, 1, 10, 64}));
    addresses[layer.past_name] = must(t.data_ptr());
    payload.emplace_back(layer.past_name, std::move(t));
  }
  must(decode.import_kv(10, std::move(payload)));
  must(decode.rewind(4));
  for (const auto& layer : layers) {
    const Tensor& t = *decode.kv().at(layer.past_name);
    EXPECT_EQ(std::vector<std::int64_t>(t.shape().begin(), t.shape().end()), (std::vector<std::int64_t>{1, 1, 4, 64}));
    // An equal data pointer shows the rewound tensor is a view of the imported memory, not a copy.
    EXPECT_EQ(must(t.data_ptr()), addresses.at(layer.past_name));
    // 256 = 4 kept positions * 64.
    EXPECT_EQ(must(t.to_f32_vec()), std::vector<float>(256, 1.5f));
  }
}

TEST(DecodeRewind, ManyHeadsAreCompactedInTheirOwnMemoryUnlessSomethingElseHoldsThem) {
  auto decode = open_decode("standard");
  const auto& layers = decode.layers();
  std::vector<float> values(2 * 10 * 16);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  // Checks the [1, 2, kept, 16] shape and that each head's first `kept` positions match the
  // original 10-position layout. For example, with kept = 4, got[64] must equal values[160].
  const auto expect_kept = [&](const Tensor& t, std::size_t kept) {
    EXPECT_EQ(std::vector<std::int64_t>(t.shape().begin(), t.shape().end()),
              (std::vector<std::int64_t>{1, 2, static_cast<std::int64_t>(kept), 16}));
    auto got = must(t.to_f32_vec());
    for (std::size_t h = 0; h < 2; ++h) {
      for (std::size_t pos = 0; pos < kept; ++pos) {
        for (std::size_t d = 0; d < 16; ++d) {
          ASSERT_EQ(got[(h * kept + pos) * 16 + d], values[(h * 10 + pos) * 16 + d]) << h << " " << pos << " " << d;
        }
      }
    }
  };
  KvPayload payload;
  std::map<std::string, void*> addresses;
  for (const auto& layer : layers) {
    auto t = must(Tensor::from_f32(values, {1, 2, 10, 16}));
    addresses[layer.past_name] = must(t.data_ptr());
    payload.emplace_back(layer.past_name, std::move(t));
  }
  must(decode.import_kv(10, std::move(payload)));
  // The session alone holds its tensors: the kept rows move to the front of the same memory,
  // twice over.
  for (std::size_t kept : {6, 4}) {
    must(decode.rewind(kept));
    for (const auto& layer : layers) {
      const Tensor& t = *decode.kv().at(layer.past_name);
      EXPECT_EQ(must(t.data_ptr()), addresses.at(layer.past_name));
      expect_kept(t, kept);
    }
  }
  // A tensor someone else also holds is left as it was; the session takes a copy.
  const std::shared_ptr<Tensor> shared = decode.kv().at(layers.front().past_name);
  const std::vector<float> before = must(shared->to_f32_vec());
  // With another holder present, the session must not move rows inside that tensor's memory.
  must(decode.rewind(3));
  const Tensor& copy = *decode.kv().at(layers.front().past_name);
  EXPECT_NE(must(copy.data_ptr()), addresses.at(layers.front().past_name));
  expect_kept(copy, 3);
  // The outside holder still sees exactly the bytes it had before the rewind.
  EXPECT_EQ(must(shared->to_f32_vec()), before);
}

// A rewind that fails at any of its fallible steps (a data pointer, a view, an allocation) leaves
// the held KV exactly as it was, so the next step reads the right positions; here every KV
// tensor has two heads and nothing else holds it, so a rewind moves rows in place.
TEST(DecodeRewind, AFailureAtAnyStepLeavesTheHeldKvAsItWas) {
  const Reference ref("standard");
  const std::size_t n = ref.ids.size();
  const std::size_t p = ref.prompt_len;
  const auto bytes_of = [](const KvPayload& payload) {
    std::map<std::string, std::vector<float>> out;
    for (const auto& [name, tensor] : payload) out[name] = must(tensor.to_f32_vec());
    return out;
  };
  // Each pass makes the step-th fallible step of the rewind fail. The loop ends on the first pass
  // where the rewind succeeds, meaning the injection point lies past every fallible step.
  for (std::uint64_t step = 1;; ++step) {
    SCOPED_TRACE("failing step " + std::to_string(step));
    auto decode = open_decode("standard");
    // Prefilling n - 1 ids leaves positions beyond p, so rewind(p) actually has rows to move.
    prefill(decode, std::span(ref.ids).first(n - 1));
    // Exports a copy of the held KV's contents, used as the baseline to compare against after the
    // injected failure.
    const auto before = bytes_of(must(decode.export_kv()));
    std::map<std::string, void*> addresses;
    for (const auto& [name, tensor] : decode.kv()) addresses[name] = must(tensor->data_ptr());

    detail::fail_rewind_step(step);
    std::string failure;
    try {
      // An injected failure can show up either as an error result or as a thrown std::bad_alloc
      // from the allocation step.
      if (auto rewound = decode.rewind(p); !rewound) failure = error_text(rewound);
    } catch (const std::bad_alloc&) {
      failure = "bad_alloc";
    }
    // Disarms the injection before any further call, so the recovery rewind below is not made to
    // fail.
    detail::fail_rewind_step(0);
    if (failure.empty()) {
      // Past the last fallible step: the rows moved in their own memory, and decoding goes on.
      ASSERT_GT(step, 4u);
      for (const auto& [name, tensor] : decode.kv()) {
        EXPECT_EQ(must(tensor->data_ptr()), addresses.at(name));
      }
      EXPECT_LT(step_against_reference(decode, ref, p, n), kTolerance);
      break;
    }
    // A bad_alloc carries no error text to compare.
    if (failure != "bad_alloc") {
      EXPECT_EQ(failure, invalid_text("injected rewind failure"));
    }
    // The failed rewind left both the length and the KV contents untouched.
    EXPECT_EQ(decode.past_len(), n - 1);
    EXPECT_EQ(bytes_of(must(decode.export_kv())), before);
    // Repeating the same rewind without injection then succeeds, and decoding continues to match
    // the reference.
    must(decode.rewind(p));
    EXPECT_LT(step_against_reference(decode, ref, p, n), kTolerance);
  }
}

TEST(DecodeExport, RoundTripContinuesDecoding) {
  const Reference ref("standard");
  const std::size_t p = ref.prompt_len;
  auto source = open_decode("standard");
  prefill(source, std::span(ref.ids).first(p));
  auto payload = must(source.export_kv());
  // One exported pair per discovered layer entry, in the order of layers().
  ASSERT_EQ(payload.size(), 4u);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const auto& [name, tensor] = payload[i];
    EXPECT_EQ(name, source.layers()[i].past_name);
    const Tensor& held = *source.kv().at(name);
    EXPECT_NE(must(tensor.data_ptr()), must(held.data_ptr()));  // a copy, not a view
    // The copy holds exactly the same values as the held tensor.
    EXPECT_EQ(must(tensor.to_f32_vec()), must(held.to_f32_vec()));
  }
  // The exporter carries on unchanged.
  EXPECT_EQ(source.past_len(), p);

  auto target = open_decode("standard");
  // The payload is moved into a fresh session, which takes past length p from the argument.
  must(target.import_kv(p, std::move(payload)));
  EXPECT_EQ(target.past_len(), p);
  EXPECT_LT(step_against_reference(target, ref, p, ref.ids.size()), kTolerance);
  // The exporter's own decoding is unaffected by having exported its KV.
  EXPECT_LT(step_against_reference(source, ref, p, ref.ids.size()), kTolerance);
}

TEST(DecodeExport, NeedsHeldKv) {
  const std::string missing =
      invalid_text("cannot export KV: missing tensor 'past_key_values.0.key' (run a prefill/decode step first)");
  auto decode = open_decode("standard");
  // A new session holds no KV tensors yet, so export fails naming the first past input.
  EXPECT_EQ(error_text(decode.export_kv()), missing);
  const Reference ref("standard");
  prefill(decode, std::span(ref.ids).first(3));
  // A rewind to zero empties the held KV, giving the same export error as before any step.
  must(decode.rewind(0));
  EXPECT_EQ(error_text(decode.export_kv()), missing);

  // A model without KV pairs exports nothing.
  auto plain = must(DecodeSession::create(open_session(toy("add_mul")), {}));
  EXPECT_TRUE(must(plain.export_kv()).empty());
}

TEST(DecodeImport, RejectsPayloadsThatDoNotFitAndKeepsTheState) {
  const Reference ref("standard");
  auto decode = open_decode("standard");
  prefill(decode, std::span(ref.ids).first(3));
  const auto& layers = decode.layers();

  // Builds a full payload whose first pair comes from make_first, while every other pair is a
  // valid [1, 2, 8, 16] Float32 tensor for past length 8.
  auto payload_of = [&](auto make_first) {
    KvPayload payload;
    for (std::size_t i = 0; i < layers.size(); ++i) {
      payload.emplace_back(layers[i].past_name,
                           i == 0 ? make_first() : must(Tensor::from_f32(std::vector<float>(8 * 2 * 16), {1, 2, 8, 16})));
    }
    return payload;
  };
  struct Case {
    KvPayload payload;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({payload_of([] { return must(Tensor::from_f16_bits(std::vector<std::uint16_t>(8 * 2 * 16), {1, 2, 8, 16})); }),
                   "import_kv dtype mismatch for 'past_key_values.0.key': got Float16, expected Float32"});
  cases.push_back({payload_of([] { return must(Tensor::from_f32(std::vector<float>(7 * 2 * 16), {1, 2, 7, 16})); }),
                   "import_kv length mismatch for 'past_key_values.0.key': seq axis 2 = 7, expected 8"});
  // A rank-2 tensor has no axis 2, so the reported seq length is -1.
  cases.push_back({payload_of([] { return must(Tensor::from_f32(std::vector<float>(16), {1, 16})); }),
                   "import_kv length mismatch for 'past_key_values.0.key': seq axis 2 = -1, expected 8"});
  KvPayload partial = payload_of([] { return must(Tensor::from_f32(std::vector<float>(8 * 2 * 16), {1, 2, 8, 16})); });
  // Dropping the last pair removes the entry for the final layer, 'past_key_values.1.value'.
  partial.pop_back();
  cases.push_back({std::move(partial), "import_kv missing KV tensor 'past_key_values.1.value'"});

  // Raw pointers of the tensors held after the 3-id prefill, used to prove no rejected import
  // replaced any of them.
  std::map<std::string, const Tensor*> held;
  for (const auto& [name, tensor] : decode.kv()) held[name] = tensor.get();
  for (auto& c : cases) {
    // Every case is rejected, and past_len and the held tensor objects stay exactly as before.
    EXPECT_EQ(error_text(decode.import_kv(8, std::move(c.payload))), invalid_text(c.error));
    EXPECT_EQ(decode.past_len(), 3u);
    for (const auto& [name, tensor] : decode.kv()) EXPECT_EQ(tensor.get(), held.at(name));
  }
  // The session still decodes correctly from position 3 after all the rejected imports.
  EXPECT_LT(step_against_reference(decode, ref, 3, ref.ids.size()), kTolerance);
}

TEST(DecodeImport, LaterPairsOfTheSameNameWin) {
  auto decode = open_decode("standard");
  KvPayload payload;
  for (const auto& layer : decode.layers()) {
    payload.emplace_back(layer.past_name, must(Tensor::from_f32(std::vector<float>(2 * 16, 1.0f), {1, 2, 1, 16})));
  }
  // A second pair for the first layer, filled with 2.0, comes after the first one of the same
  // name; the checks below show this later pair is the one kept.
  payload.emplace_back("past_key_values.0.key", must(Tensor::from_f32(std::vector<float>(2 * 16, 2.0f), {1, 2, 1, 16})));
  // A name that matches no layer is ignored: the map still ends up with exactly the four layer
  // entries.
  payload.emplace_back("unrelated", must(Tensor::from_f32({0.0f}, {1})));
  must(decode.import_kv(1, std::move(payload)));
  EXPECT_EQ(must(decode.kv().at("past_key_values.0.key")->to_f32_vec()), std::vector<float>(32, 2.0f));
  EXPECT_EQ(decode.kv().size(), 4u);
}

TEST(DecodeExport, SharedBufferRefusesExportAndImport) {
  auto decode = open_decode("shared_buffer", ShareBufferSetting::On);
  EXPECT_EQ(error_text(decode.export_kv()), invalid_text("export_kv is only supported in ZeroCopyRebind mode"));
  // An empty import is refused for the mode alone, before any payload check.
  EXPECT_EQ(error_text(decode.import_kv(0, {})), invalid_text("import_kv is only supported in ZeroCopyRebind mode"));
}

}  // namespace
}  // namespace corvane::ort
