// KV binding and state-output lookup for MTP proposer heads.

#include <gtest/gtest.h>

#include "decode_test_util.h"
#include "ort/mtp.h"

namespace corvane::ort {
namespace {

using namespace test;

// The lookup matches names byte for byte, so letter case matters and the first of two same-named
// outputs is returned whatever its element type. An empty list gives the not-found error.
TEST(MtpFindStateOutput, ExactByteMatchFirstWins) {
  const std::vector<SessionIoInfo> outputs = {
      {"logits", TensorElementType::Float32, {1, 4}},
      {"state", TensorElementType::Float16, {1, 8}},
      {"state", TensorElementType::Float32, {1, 8}},
  };
  auto found = must(mtp::find_state_output(outputs, "state"));
  EXPECT_EQ(found, &outputs[1]);
  EXPECT_EQ(error_text(mtp::find_state_output(outputs, "State")),
            invalid_text("MTP recurrent state output 'State' was not found"));
  EXPECT_EQ(error_text(mtp::find_state_output({}, "state")),
            invalid_text("MTP recurrent state output 'state' was not found"));
}

// The overflow error carries a fixed message with no numbers in it.
TEST(MtpHiddenStateOverflow, FixedMessage) {
  EXPECT_EQ(mtp::hidden_state_length_overflow().to_string(), invalid_text("MTP hidden state length overflow"));
}

// decode_kv_echo returns its two KV inputs as present.0.key / present.0.value, so a run shows
// what each input was bound to.
struct EchoHead {
  // Members are initialised in declaration order, so the session exists before the KV layers are
  // discovered and the binding is created from it.
  std::shared_ptr<const Session> session = open_session(toy("decode_kv_echo"));
  std::vector<KvLayerIo> layers = must(KvLayerIo::discover(*session));
  IoBinding binding = must(IoBinding::create(*session));
  Tensor ids = must(Tensor::from_i64({1, 2}, {1, 2}));

  // Each call rebinds input_ids and every output to CPU memory, runs, and clears the binding at
  // the end, so KV inputs must be bound again before the next call.
  std::map<std::string, Tensor> run() {
    must(binding.bind_input("input_ids", ids));
    auto cpu = must(MemoryInfo::cpu());
    for (const auto& name : session->output_names()) must(binding.bind_output_to_device(name, cpu));
    must(session->run_with_binding(binding));
    auto outputs = must(binding.output_tensors());
    std::map<std::string, Tensor> named;
    // Maps outputs by name on the assumption that output_tensors returns them in the same order as
    // output_names.
    for (std::size_t i = 0; i < outputs.size(); ++i) named.emplace(session->output_names()[i], std::move(outputs[i]));
    must(binding.clear());
    return named;
  }
};

std::vector<std::int64_t> shape_of(const Tensor& t) { return {t.shape().begin(), t.shape().end()}; }

TEST(MtpBindEmptyKvInputs, HeldTensorsInPlaceOthersEmpty) {
  EchoHead head;
  ASSERT_EQ(head.layers.size(), 2u);
  KvMap kv;
  // Holds 24 values, 0, 0.5, … 11.5, which exactly fill shape [1, 2, 3, 4].
  std::vector<float> held(2 * 3 * 4);
  for (std::size_t i = 0; i < held.size(); ++i) held[i] = 0.5f * static_cast<float>(i);
  kv.emplace("past_key_values.0.key", std::make_shared<Tensor>(must(Tensor::from_f32(held, {1, 2, 3, 4}))));

  // With false, the held key tensor is bound as it is, and the value input, which has no held
  // tensor, gets an empty tensor with sequence length 0.
  must(mtp::bind_empty_kv_inputs(head.layers, head.binding, kv, false));
  auto out = head.run();
  EXPECT_EQ(must(out.at("present.0.key").to_f32_vec()), held);
  EXPECT_EQ(shape_of(out.at("present.0.value")), (std::vector<std::int64_t>{1, 2, 0, 4}));
  // A use count of 1 shows that neither the bind nor the run kept a shared_ptr to the held tensor.
  EXPECT_EQ(kv.at("past_key_values.0.key").use_count(), 1);  // no reference kept

  // Stateless heads start from empty KV whatever is held.
  kv.emplace("past_key_values.0.value", std::make_shared<Tensor>(must(Tensor::from_f32(held, {1, 2, 3, 4}))));
  // With true, both inputs are bound empty even though tensors for both are now held.
  must(mtp::bind_empty_kv_inputs(head.layers, head.binding, kv, true));
  out = head.run();
  EXPECT_EQ(shape_of(out.at("present.0.key")), (std::vector<std::int64_t>{1, 2, 0, 4}));
  EXPECT_EQ(shape_of(out.at("present.0.value")), (std::vector<std::int64_t>{1, 2, 0, 4}));
}

TEST(MtpBindEmptyKvInputs, EmptyShapesFromDeclaredDims) {
  EchoHead head;
  auto layer = [](std::string name, std::vector<std::int64_t> dims) {
    // A KV layer described by hand, with sequence axis 2 and its declared dims passed through as
    // the test supplies them.
    return KvLayerIo{name, "present", SessionIoInfo{name, TensorElementType::Float32, std::move(dims)}, 2};
  };
  // A declared batch of 4 and a static sequence axis of 128 still give 1 and 0.
  std::vector<KvLayerIo> layers = {layer("past_key_values.0.key", {4, 2, 128, 4}),
                                   layer("past_key_values.0.value", {-1, 2, -1, 4})};
  must(mtp::bind_empty_kv_inputs(layers, head.binding, {}, false));
  auto out = head.run();
  EXPECT_EQ(shape_of(out.at("present.0.key")), (std::vector<std::int64_t>{1, 2, 0, 4}));

  // Dimension 1 cannot be inferred when it is symbolic (-1) or zero, so both cases fail with the
  // same message.
  for (const auto& dims : {std::vector<std::int64_t>{1, -1, -1, 64}, std::vector<std::int64_t>{1, 0, -1, 64}}) {
    std::vector<KvLayerIo> bad = {layer("past_key_values.0.key", dims)};
    EXPECT_EQ(error_text(mtp::bind_empty_kv_inputs(bad, head.binding, {}, false)),
              invalid_text("cannot infer static dimension 1 for empty MTP KV input 'past_key_values.0.key'"));
  }
  // An empty layer list binds nothing and succeeds.
  EXPECT_TRUE(mtp::bind_empty_kv_inputs({}, head.binding, {}, false));
}

TEST(MtpBindEmptyKvInputs, StopsAtTheFirstFailedBind) {
  EchoHead head;
  auto layer = [](std::string name, std::vector<std::int64_t> dims) {
    return KvLayerIo{name, "present", SessionIoInfo{name, TensorElementType::Float32, std::move(dims)}, 2};
  };
  // The explicit length of 8 keeps the embedded NUL in the string.
  const std::string nul_name("past\0bad", 8);
  // The third entry would fail on its dims, but the walk ends at the second.
  std::vector<KvLayerIo> layers = {layer("past_key_values.0.key", {1, 2, -1, 4}), layer(nul_name, {1, 2, -1, 4}),
                                   layer("past_key_values.0.value", {1, -1, -1, 4})};
  // The first layer binds, the second fails on its name, and the third is never reached. That is
  // why the error mentions NUL and not a dimension.
  auto failed = mtp::bind_empty_kv_inputs(layers, head.binding, {}, false);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("name contains NUL"), std::string::npos) << failed.error().to_string();

  // The first input stayed bound: binding the second by hand makes the run complete.
  auto value = must(Tensor::from_f32(std::vector<float>(8, 1.0f), {1, 2, 1, 4}));
  // The value tensor carries one sequence position, and the key keeps its empty binding from the
  // failed call.
  must(head.binding.bind_input("past_key_values.0.value", value));
  auto out = head.run();
  EXPECT_EQ(shape_of(out.at("present.0.key")), (std::vector<std::int64_t>{1, 2, 0, 4}));
}

}  // namespace
}  // namespace corvane::ort
