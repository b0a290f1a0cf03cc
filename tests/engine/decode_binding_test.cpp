// Binding a decoder's io block and position program against fake I/O descriptions, the load-time
// KV layout choice, logits output lookup and extraction, and position inputs.

#include <gtest/gtest.h>

#include "decode_test_util.h"
#include "engine/decode/positions.h"
#include "engine/decode/runner.h"

namespace corvane::engine::decode {
namespace {

using ort::SessionIoInfo;
using ort::Tensor;
using testing::error_text;
using testing::io;
using testing::must;
// Short aliases for the two element types most fake ports use.
constexpr auto F32 = ort::TensorElementType::Float32;
constexpr auto I64 = ort::TensorElementType::Int64;

// Fake decoder inputs, each shaped to trigger one check. mrope has a leading axis of 3 for
// three-axis positions, state_dyn has a dynamic second dimension, state_i8 has a dtype the zero
// initializer rejects, and state_h is Float16 while state_h_out below is Float32.
const std::vector<SessionIoInfo> kInputs = {
    io("input_ids", I64, {-1, -1}),          io("attention_mask", I64, {-1, -1}),
    io("position_ids", I64, {-1, -1}),       io("mrope", I64, {3, 1, -1}),
    io("past.0.key", F32, {-1, 2, -1, 16}),  io("past.0.value", F32, {-1, 2, -1, 16}),
    io("state_a", F32, {1, 4}),              io("state_dyn", F32, {1, -1}),
    io("state_i8", ort::TensorElementType::Int8, {1, 4}),
    io("state_h", ort::TensorElementType::Float16, {1, 4}),
};
// Fake outputs that pair with the inputs above. state_wide is [1, 8], so pairing it with the [1,
// 4] state_a fails the shape check.
const std::vector<SessionIoInfo> kOutputs = {
    io("logits", F32, {-1, -1, 32}),        io("present.0.key", F32, {-1, 2, -1, 16}),
    io("present.0.value", F32, {-1, 2, -1, 16}), io("state_a_out", F32, {1, 4}),
    io("state_wide", F32, {1, 8}),          io("state_dyn_out", F32, {1, -1}),
    io("state_i8_out", ort::TensorElementType::Int8, {1, 4}), io("state_h_out", F32, {1, 4}),
};

// A minimal io block that binds cleanly against kInputs and kOutputs; each failure case edits a
// copy of it so that exactly one check fails.
metadata::ModelIoSpec base_io() {
  metadata::ModelIoSpec s;
  s.token_input = "input_ids";
  s.attention_mask_input = "attention_mask";
  s.logits_output = "logits";
  s.kv_inputs = std::vector<std::string>{"past.0.key", "past.0.value"};
  s.kv_outputs = std::vector<std::string>{"present.0.key", "present.0.value"};
  return s;
}

// Builds a state pair; init and update stay unset unless given, and the tests that leave them
// unset expect no error from them.
metadata::LoopStatePair pair(std::string in, std::string out, std::optional<std::string> init = {},
                             std::optional<std::string> update = {}) {
  return {std::move(in), std::move(out), std::move(init), std::move(update)};
}

// The graph-input list that error messages append, in the same order as kInputs; it must change
// whenever kInputs changes.
const std::string kGraphInputs =
    R"(["input_ids", "attention_mask", "position_ids", "mrope", "past.0.key", "past.0.value", "state_a", )"
    R"("state_dyn", "state_i8", "state_h"])";
// Same for outputs; its order must follow kOutputs.
const std::string kGraphOutputs =
    R"(["logits", "present.0.key", "present.0.value", "state_a_out", "state_wide", "state_dyn_out", )"
    R"("state_i8_out", "state_h_out"])";

// A declared io block must come back as an explicit binding whose KV pairs follow list position:
// the first kv_inputs entry pairs with the first kv_outputs entry, and so on.
TEST(BindModelIo, ADeclaredBlockBindsItsNamesAndPairs) {
  auto io_block = base_io();
  io_block.state_pairs = std::vector{pair("state_a", "state_a_out", "zeros", "replace")};
  // must unwraps a successful result, and the binding is made with no position program.
  auto b = must(bind_model_io(kInputs, kOutputs, io_block, std::nullopt));
  EXPECT_TRUE(b.explicit_io);
  EXPECT_EQ(b.kv_pairs, (std::vector<NamePair>{{"past.0.key", "present.0.key"}, {"past.0.value", "present.0.value"}}));
  EXPECT_EQ(b.state_pairs, (std::vector<NamePair>{{"state_a", "state_a_out"}}));
  EXPECT_EQ(b.token_input, "input_ids");
  // The graph does expose position_ids, but it stays unbound because neither the io block nor a
  // position program names it.
  EXPECT_FALSE(b.position_ids_input);

  // With neither an io block nor a position program, the result must equal a default-constructed
  // binding, so explicit_io is false and no names or pairs are set.
  EXPECT_EQ(must(bind_model_io(kInputs, kOutputs, std::nullopt, std::nullopt)), ModelIoBinding{});
}

// Each case makes one edit to a fresh base_io block and expects one exact message, so the order of
// checks inside bind_model_io decides which message wins when several could apply.
TEST(BindModelIo, EveryCheckHasItsMessage) {
  struct Case {
    std::string what;
    std::function<void(metadata::ModelIoSpec&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"token", [](auto& s) { s.token_input = "ids"; },
       "io.token_input declares input 'ids' but the graph does not expose it; graph inputs: " + kGraphInputs},
      {"encoder", [](auto& s) { s.encoder_hidden_states_input = "enc"; },
       "io.encoder_hidden_states_input declares input 'enc' but the graph does not expose it; graph inputs: " +
           kGraphInputs},
      {"hidden", [](auto& s) { s.hidden_output = "hs"; },
       "io.hidden_output declares output 'hs' but the graph does not expose it; graph outputs: " + kGraphOutputs},
      // KV pairing fails before any state pair is looked at.
      {"kv alone",
       [](auto& s) {
         s.kv_outputs.reset();
         s.state_pairs = std::vector{pair("nope", "nope")};
       },
       "io.kv_inputs and io.kv_outputs must be declared together (positional KV pairing)"},
      {"kv lengths", [](auto& s) { s.kv_outputs->pop_back(); },
       "io.kv_inputs (2) and io.kv_outputs (1) must have equal length for positional pairing"},
      {"kv input", [](auto& s) { (*s.kv_inputs)[1] = "past.1.value"; },
       "io.kv_inputs declares input 'past.1.value' but the graph does not expose it; graph inputs: " + kGraphInputs},
      {"kv output", [](auto& s) { (*s.kv_outputs)[0] = "present.9.key"; },
       "io.kv_outputs declares output 'present.9.key' but the graph does not expose it; graph outputs: " +
           kGraphOutputs},
      {"kv update", [](auto& s) { s.kv_update = "ring"; },
       "io.kv_update declares unsupported update 'ring'; supported KV updates: append, shared_buffer"},
      {"cross alone", [](auto& s) { s.cross_kv_inputs = std::vector<std::string>{}; },
       "io.cross_kv_inputs and io.cross_kv_outputs must be declared together for positional pairing"},
      {"cross lengths",
       [](auto& s) {
         // One cross input against zero outputs gets past the declared-together check, so the
         // length check is the one that reports.
         s.cross_kv_inputs = std::vector<std::string>{"past.0.key"};
         s.cross_kv_outputs = std::vector<std::string>{};
       },
       "io.cross_kv_inputs (1) and io.cross_kv_outputs (0) must have equal length for positional pairing"},
      {"init", [](auto& s) { s.state_pairs = std::vector{pair("state_a", "state_a_out", "ones")}; },
       "state pair 'state_a'=>'state_a_out' declares unsupported init 'ones'; supported initializers: zeros"},
      {"update", [](auto& s) { s.state_pairs = std::vector{pair("state_a", "state_a_out", {}, "add")}; },
       "state pair 'state_a'=>'state_a_out' declares unsupported update 'add'; supported updates: replace"},
      {"input twice",
       [](auto& s) { s.state_pairs = std::vector{pair("state_a", "state_a_out"), pair("state_a", "state_wide")}; },
       "state_pairs declares input 'state_a' more than once"},
      {"output twice",
       [](auto& s) { s.state_pairs = std::vector{pair("state_a", "state_a_out"), pair("state_h", "state_a_out")}; },
       "state_pairs declares output 'state_a_out' more than once"},
      {"overlap", [](auto& s) { s.state_pairs = std::vector{pair("past.0.key", "state_a_out")}; },
       "state pair 'past.0.key'=>'state_a_out' overlaps declared KV ports; fixed replace-state and KV cache ports "
       "must be separate"},
      {"state input", [](auto& s) { s.state_pairs = std::vector{pair("s_in", "state_a_out")}; },
       "state_pairs declares input 's_in' but the graph does not expose it; graph inputs: " + kGraphInputs},
      {"state output", [](auto& s) { s.state_pairs = std::vector{pair("state_a", "s_out")}; },
       "state_pairs declares output 's_out' but the graph does not expose it; graph outputs: " + kGraphOutputs},
      {"dtypes", [](auto& s) { s.state_pairs = std::vector{pair("state_h", "state_h_out")}; },
       "state pair 'state_h'=>'state_h_out' has incompatible dtypes: input Float16, output Float32; replace-state "
       "ports must match"},
      {"shapes", [](auto& s) { s.state_pairs = std::vector{pair("state_a", "state_wide")}; },
       "state pair 'state_a'=>'state_wide' has incompatible shapes: input [1, 4], output [1, 8]; replace-state ports "
       "must match"},
      {"dynamic", [](auto& s) { s.state_pairs = std::vector{pair("state_dyn", "state_dyn_out")}; },
       "state input 'state_dyn' has dynamic or invalid shape [1, -1]; zero initialization requires every "
       "fixed-state dimension to be concrete and positive"},
      {"state dtype", [](auto& s) { s.state_pairs = std::vector{pair("state_i8", "state_i8_out")}; },
       "state input 'state_i8' has unsupported zero-initialization dtype Int8; supported dtypes: Float32, Float16, "
       "BFloat16, Int64"},
  };
  // A fresh block for each case keeps edits from leaking into later cases; c.what labels the
  // failing case in the test output.
  for (const auto& c : cases) {
    auto io_block = base_io();
    c.edit(io_block);
    EXPECT_EQ(error_text(bind_model_io(kInputs, kOutputs, io_block, std::nullopt)), c.error) << c.what;
  }
}

// The position program is checked against the decoder io block, so a program on its own must be
// refused.
TEST(BindModelIo, PositionProgramChecks) {
  // Local builder for a program with only input and rank set, so each case below changes one
  // field.
  auto program = [](std::string input, std::uint64_t rank) {
    metadata::PositionProgram p;
    p.input = std::move(input);
    p.rank = rank;
    return p;
  };
  EXPECT_EQ(error_text(bind_model_io(kInputs, kOutputs, std::nullopt, program("mrope", 3))),
            "pipeline.positions requires an explicit decoder io block so its position input can be validated");
  // The base block does not set position_ids_input, and the bound position input is expected to
  // come from the program's input.
  auto ok = must(bind_model_io(kInputs, kOutputs, base_io(), program("mrope", 3)));
  EXPECT_EQ(ok.position_ids_input, "mrope");

  struct Case {
    std::function<void(metadata::ModelIoSpec&, metadata::PositionProgram&)> edit;
    std::string error;
  };
  // The cases are checked against program("mrope", 3) and base_io; each breaks one rule, from rank
  // 0 up to a rank that disagrees with the tensor's leading axis of 3.
  const std::vector<Case> cases = {
      {[](auto&, auto& p) { p.rank = 0; }, "pipeline.positions.rank must be at least 1"},
      {[](auto& s, auto&) { s.position_ids_input = "position_ids"; },
       "pipeline.positions.input 'mrope' does not match decoder io.position_ids_input 'position_ids'; declare the "
       "same graph port in both metadata sections"},
      {[](auto&, auto& p) { p.axes = std::vector<std::string>{"t", "h"}; },
       R"(pipeline.positions declares rank 3 but 2 axis labels ["t", "h"]; provide exactly one label per position axis)"},
      {[](auto&, auto& p) { p.sections = std::vector<std::uint64_t>{16, 0, 8}; },
       "pipeline.positions.sections must contain only positive section sizes"},
      {[](auto&, auto& p) { p.dtype = "int32"; },
       "pipeline.positions declares dtype 'int32', but the engine currently supports generated position tensors only "
       "as int64"},
      {[](auto&, auto& p) { p.continuation = "reset"; },
       "pipeline.positions declares unsupported continuation 'reset'; supported continuations: linear_increment, "
       "carry_max, from_grid"},
      {[](auto&, auto& p) { p.input = "rope"; },
       "pipeline.positions declares input 'rope' but the decoder graph does not expose it; graph inputs: " +
           kGraphInputs},
      {[](auto&, auto& p) { p.input = "past.0.key"; }, "input 'past.0.key' must be Int64, got Float32"},
      {[](auto&, auto& p) { p.rank = 2; },
       "position input 'mrope' has leading axis dimension 3, but pipeline.positions.rank is 2"},
  };
  // The editor gets both the io block and the program, because one case conflicts via
  // io.position_ids_input instead of the program.
  for (const auto& c : cases) {
    auto io_block = base_io();
    auto p = program("mrope", 3);
    c.edit(io_block, p);
    EXPECT_EQ(error_text(bind_model_io(kInputs, kOutputs, io_block, p)), c.error);
  }
}

// Rank 3 needs shape [rank, batch, sequence] with a leading axis equal to rank and batch 1; rank 1
// needs a 2-D [batch, sequence] shape.
TEST(Positions, InputShapeChecks) {
  EXPECT_EQ(error_text(check_position_input_shape(io("p", I64, {2, 1, -1}), 3)),
            "position input 'p' has leading axis dimension 2, but pipeline.positions.rank is 3");
  EXPECT_EQ(error_text(check_position_input_shape(io("p", I64, {3, 4, -1}), 3)),
            "position input 'p' has batch dimension 4, but the decode engine currently runs batch size 1");
  EXPECT_EQ(error_text(check_position_input_shape(io("p", I64, {3, -1}), 3)),
            "position input 'p' has shape [3, -1], but metadata rank 3 requires tensor shape [3, batch, sequence]");
  EXPECT_EQ(error_text(check_position_input_shape(io("p", I64, {1, 1, -1}), 1)),
            "position input 'p' has shape [1, 1, -1], but metadata rank 1 requires tensor shape [batch, sequence]");
  // Dynamic dimensions pass these checks; a fully dynamic 2-D shape is accepted for rank 1.
  must(check_position_input_shape(io("p", I64, {-1, -1}), 1));
  // A dynamic leading axis is accepted for rank 3 instead of being compared with the rank.
  must(check_position_input_shape(io("p", I64, {-1, 0, -1}), 3));
}

// Reads a built position tensor back as int64 values; must fails the test if the conversion
// errors.
std::vector<std::int64_t> values(const PositionInput& p) { return must(p.tensor.to_i64_vec()); }
// Copies a tensor's shape into a vector so it can be compared with EXPECT_EQ.
std::vector<std::int64_t> shape(const Tensor& t) { return {t.shape().begin(), t.shape().end()}; }

// Program builder for the mrope port with a chosen rank and continuation; unlike the lambda in
// PositionProgramChecks, the input name is fixed.
metadata::PositionProgram program(std::uint64_t rank, std::optional<std::string> continuation) {
  metadata::PositionProgram p;
  p.input = "mrope";
  p.rank = rank;
  p.continuation = std::move(continuation);
  return p;
}

// build_position_input is called with the port, an optional program, optional retained next
// positions, a start position and a sequence length, followed by an argument these tests always
// leave empty, and then routed tensors.
TEST(Positions, LinearCarriedAndGridPositions) {
  const auto plain = io("position_ids", I64, {1, -1});
  // No program and no retained state: start 7 and length 3 give [7, 8, 9] in a [1, 3] tensor, and
  // next is 7 + 3 = 10.
  auto linear = must(build_position_input(plain, std::nullopt, std::nullopt, 7, 3, {}, {}));
  EXPECT_EQ(shape(linear.tensor), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(values(linear), (std::vector<std::int64_t>{7, 8, 9}));
  EXPECT_EQ(linear.next, (std::vector<std::int64_t>{10}));
  // A three-axis port with no program is refused, because the rank cannot be inferred without
  // metadata.
  EXPECT_EQ(error_text(build_position_input(io("mrope", I64, {3, 1, -1}), std::nullopt, std::nullopt, 0, 1, {}, {})),
            "position input 'mrope' has shape [3, 1, -1]; multi-axis position inputs require pipeline.positions "
            "metadata with an explicit rank");

  const auto mrope = io("mrope", I64, {3, 1, -1});
  // Rank 3 with no continuation repeats the same run on every axis: start 4 and length 2 give [4,
  // 5] three times, and each axis's next is 6.
  auto three = must(build_position_input(mrope, program(3, std::nullopt), std::nullopt, 4, 2, {}, {}));
  EXPECT_EQ(shape(three.tensor), (std::vector<std::int64_t>{3, 1, 2}));
  EXPECT_EQ(values(three), (std::vector<std::int64_t>{4, 5, 4, 5, 4, 5}));
  EXPECT_EQ(three.next, (std::vector<std::int64_t>{6, 6, 6}));

  // With carry_max the retained per-axis values are used as the positions and the start of 99 is
  // ignored; each next is one more, {10, 12, 12} to {11, 13, 13}.
  auto carried = must(build_position_input(mrope, program(3, "carry_max"), std::vector<std::int64_t>{10, 12, 12}, 99, 1, {}, {}));
  EXPECT_EQ(values(carried), (std::vector<std::int64_t>{10, 12, 12}));
  EXPECT_EQ(carried.next, (std::vector<std::int64_t>{11, 13, 13}));
  // The retained vector must have one entry per declared axis; 2 entries against rank 3 fails.
  EXPECT_EQ(error_text(build_position_input(mrope, program(3, "carry_max"), std::vector<std::int64_t>{1, 2}, 0, 1, {}, {})),
            "position continuation for 'mrope' retained 2 axes, but metadata declares rank 3");

  // from_grid at prefill takes its positions from a routed tensor, so leaving the routed list
  // empty is an error.
  EXPECT_EQ(error_text(build_position_input(mrope, program(3, "from_grid"), std::nullopt, 0, 4, {}, {})),
            "pipeline.positions continuation 'from_grid' requires the prefill position tensor 'mrope' to be supplied "
            "by a pipeline dataflow edge; route the processor-derived coordinates to that decoder input");
  std::vector<RoutedInput> routed;
  // Routed grid of shape [3, 1, 4] with axis rows [0, 1, 2, 3], [0, 0, 1, 1] and [0, 1, 0, 1].
  routed.emplace_back("mrope", must(Tensor::from_i64({0, 1, 2, 3, 0, 0, 1, 1, 0, 1, 0, 1}, {3, 1, 4})));
  auto grid = must(build_position_input(mrope, program(3, "from_grid"), std::nullopt, 0, 4, {}, routed));
  // Each axis's next is its largest grid value plus one: 3 + 1 = 4, 1 + 1 = 2 and 1 + 1 = 2.
  EXPECT_EQ(grid.next, (std::vector<std::int64_t>{4, 2, 2}));
  // On the next step grid.next is passed as retained positions, and the one-token tensor holds
  // exactly those values.
  auto after = must(build_position_input(mrope, program(3, "from_grid"), grid.next, 4, 1, {}, {}));
  EXPECT_EQ(values(after), (std::vector<std::int64_t>{4, 2, 2}));

  std::vector<RoutedInput> wrong;
  // A routed tensor for a plain rank-1 port must have shape [1, sequence length]; five values
  // against length 4 is refused.
  wrong.emplace_back("position_ids", must(Tensor::from_i64({0, 1, 2, 3, 4}, {1, 5})));
  EXPECT_EQ(error_text(build_position_input(plain, std::nullopt, std::nullopt, 0, 4, {}, wrong)),
            "routed position input 'position_ids' has shape [1, 5], expected [1, 4] from pipeline.positions rank 1 and "
            "decode sequence length 4");
  // Generated positions are int64 only, so a Float32 port is refused before any values are built.
  EXPECT_EQ(error_text(build_position_input(io("position_ids", F32, {1, -1}), std::nullopt, std::nullopt, 0, 1, {}, {})),
            "input 'position_ids' must be Int64, got Float32");
  // 2^63 is one past the int64 maximum, so it cannot become the first position id.
  EXPECT_EQ(error_text(collect_position_ids_i64(std::uint64_t{1} << 63, 1)), "position id exceeds i64 range");
  // Adding one to the retained int64 maximum on axis 1 would overflow, so the next-position step
  // reports an error instead of wrapping.
  EXPECT_EQ(error_text(build_position_input(mrope, program(3, "carry_max"),
                                            std::vector<std::int64_t>{0, std::numeric_limits<std::int64_t>::max(), 0},
                                            0, 1, {}, {})),
            "next position id overflow");
}

// find_logits_output returns an index into the output names, either by declared name or by a
// name-based search.
TEST(Logits, OutputLookupAndRows) {
  const std::vector<std::string> names = {"present.0.key", "LM_Logits", "logits_aux"};
  // LM_Logits at index 1 is expected ahead of logits_aux, so the search ignores case and does not
  // just take the first name that starts with logits.
  EXPECT_EQ(must(find_logits_output(names, std::nullopt)), 1u);
  const std::vector<std::string> exact = {"x_logits", "logits"};
  // The exact name logits at index 1 wins over x_logits, which comes earlier and only contains it.
  EXPECT_EQ(must(find_logits_output(exact, std::nullopt)), 1u);
  // A declared name is looked up directly, even though the name-based search would have picked a
  // different index.
  EXPECT_EQ(must(find_logits_output(names, std::string("logits_aux"))), 2u);
  EXPECT_EQ(error_text(find_logits_output(names, std::string("out"))),
            "declared logits output 'out' is not exposed by the graph");
  EXPECT_EQ(error_text(find_logits_output(std::vector<std::string>{"y"}, std::nullopt)),
            "model did not expose a logits output");

  // Each value equals its flat index, so row r of the [1, 4, 5] tensor holds 5r through 5r + 4;
  // the last row is 15 to 19.
  std::vector<float> data(1 * 4 * 5);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  std::vector<Tensor> outputs;
  outputs.push_back(must(Tensor::from_f32(data, {1, 4, 5})));
  const std::vector<std::string> out_names = {"logits", "present.0.key"};
  // last_logits_row finds logits at index 0 and returns its final row, 15 to 19.
  EXPECT_EQ(must(last_logits_row(out_names, outputs, std::nullopt)), (std::vector<float>{15, 16, 17, 18, 19}));
  // logits_rows_from_tensor splits the tensor into one vector per sequence position; row 1 starts
  // at 1 * 5 = 5.
  auto rows = must(logits_rows_from_tensor(outputs[0]));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][0], 5.0f);
  // Declaring present.0.key resolves to index 1, but only one output tensor is present, so the
  // index check fails.
  EXPECT_EQ(error_text(last_logits_row(out_names, outputs, std::string("present.0.key"))),
            "logits output index was out of range");
  // A sequence axis of 0 has no rows to return, so the shape is rejected.
  auto empty = must(Tensor::allocate_cpu({1, 0, 5}, F32));
  EXPECT_EQ(error_text(logits_rows_from_tensor(empty)), "unsupported logits tensor shape: [1, 0, 5]");
  // A 1-D Float16 tensor is read as a single row; 1.0 and 2.5 are exact in half precision, so the
  // comparison is exact.
  auto half = must(Tensor::from_f32_as(std::vector<float>{1.0f, 2.5f}, {2}, ort::TensorElementType::Float16));
  EXPECT_EQ(must(logits_rows_from_tensor(half)), (std::vector<std::vector<float>>{{1.0f, 2.5f}}));
  // Only the rows asked for come back: the last ones, in order; asking for more gives them all.
  EXPECT_EQ(must(logits_rows_from_tensor(outputs[0], 2)),
            (std::vector<std::vector<float>>{{10, 11, 12, 13, 14}, {15, 16, 17, 18, 19}}));
  // Asking for 9 rows from a 4-row tensor returns all 4 instead of failing.
  EXPECT_EQ(must(logits_rows_from_tensor(outputs[0], 9)).size(), 4u);
  // BFloat16 stores the small integers 15 to 19 exactly, so the widened last row still compares
  // equal.
  auto half_rows = must(Tensor::from_f32_as(data, {1, 4, 5}, ort::TensorElementType::BFloat16));
  EXPECT_EQ(must(logits_rows_from_tensor(half_rows, 1)), (std::vector<std::vector<float>>{{15, 16, 17, 18, 19}}));
  // logits_rows takes the outputs by move, so this must be the last use of outputs in the test.
  EXPECT_EQ(must(logits_rows(out_names, std::move(outputs), std::nullopt, 1)),
            (std::vector<std::vector<float>>{{15, 16, 17, 18, 19}}));
}

// detect_group_query_attention returns a length only when the attention type reads as
// grouped-query and a usable KV dtype is declared; otherwise it returns nothing.
TEST(KvLayout, GroupedQueryDetectionAndLayoutChoice) {
  metadata::InferenceMetadata m;
  // Empty metadata has no model section and yields nothing.
  EXPECT_FALSE(detect_group_query_attention(m));
  m.model.emplace();
  m.model->max_sequence_length = 4096;
  m.model->attention.emplace();
  m.kv_cache.emplace();
  m.kv_cache->native_dtype = "FP16";
  // Three spellings of grouped-query attention are each expected to give the declared
  // max_sequence_length of 4096.
  for (const char* type : {"Grouped-Query Attention", "GQA", "group_query"}) {
    m.model->attention->type = type;
    EXPECT_EQ(detect_group_query_attention(m), 4096u) << type;
  }
  // Multi-query attention does not count, even with an FP16 native KV dtype.
  m.model->attention->type = "mqa";
  EXPECT_FALSE(detect_group_query_attention(m));
  m.model->attention->type = "gqa";
  // An int8 native dtype with no runtime options turns detection off.
  m.kv_cache->native_dtype = "int8";
  EXPECT_FALSE(detect_group_query_attention(m));
  m.model->runtime_configurable.emplace();
  m.model->runtime_configurable->kv_cache.emplace();
  // A runtime-configurable dtype list that includes bfloat16 turns detection back on, even though
  // int8 is still the native dtype.
  m.model->runtime_configurable->kv_cache->dtype = {"int8", "bfloat16"};
  EXPECT_EQ(detect_group_query_attention(m), 4096u);

  // The packages' own metadata: fp32 KV declared only by shared_buffer.
  EXPECT_EQ(detect_group_query_attention(testing::package_metadata("shared_buffer")), 256u);
  EXPECT_FALSE(detect_group_query_attention(testing::package_metadata("hidden_state")));

  // select_kv_layout is called with the session, a context capacity, an optional share-buffer
  // capacity, an optional window and a trailing count; it returns a runner mode.
  auto standard = testing::open_session("standard");
  // With no capacity or window given, a standard session gets the default ORT mode.
  EXPECT_EQ(must(select_kv_layout(*standard, 256, std::nullopt, std::nullopt, 0)), DecodeRunnerMode::ort_mode({}));
  // The window of 64 and the count of 4 are expected in the mode's second and third fields.
  EXPECT_EQ(must(select_kv_layout(*standard, 256, 256, 64, 4)),
            DecodeRunnerMode::ort_mode({std::nullopt, 64, 4, 0}));
  EXPECT_EQ(must(select_kv_layout(*standard, 256, std::nullopt, 64, 0)),
            DecodeRunnerMode::ort_mode({std::nullopt, 64, std::nullopt, 0}));
  // A share-buffer capacity is used only where present outputs can be bound at fixed capacity.
  auto shared = testing::open_session("shared_buffer");
  // This depends on the session's binding support, so each expectation below accepts either
  // outcome by branching on it.
  const bool fixed_present = shared->fixed_capacity_present_binding();
  EXPECT_EQ(must(select_kv_layout(*shared, 256, 128, std::nullopt, 0)),
            fixed_present ? DecodeRunnerMode::ort_mode({128, std::nullopt, std::nullopt, 1})
                          : DecodeRunnerMode::ort_mode({}));
  // Without one, the model's own share-buffer flag and the context capacity decide.
  EXPECT_EQ(must(select_kv_layout(*shared, 200, std::nullopt, std::nullopt, 0)),
            fixed_present ? DecodeRunnerMode::ort_mode({200, std::nullopt, std::nullopt, 1})
                          : DecodeRunnerMode::ort_mode({}));
  EXPECT_EQ(must(select_kv_layout(*standard, 200, std::nullopt, std::nullopt, 0)), DecodeRunnerMode::ort_mode({}));
  auto fixed = testing::open_session("static_cache");
  auto mode = must(select_kv_layout(*fixed, 256, std::nullopt, std::nullopt, 0));
  // A static-cache model selects the static path, and its capacity of 64 comes from the model, not
  // from the 256 passed in.
  EXPECT_EQ(mode.kind, DecodeRunnerMode::Kind::StaticCache);
  EXPECT_EQ(mode.static_capacity, 64u);
  // The static-cache path has no windowed form, so passing a window of 32 is refused.
  EXPECT_EQ(error_text(select_kv_layout(*fixed, 256, std::nullopt, 32, 0)),
            "sliding-window attention is not supported by the static-cache decode path; Vantor must emit a "
            "rotating/circular static cache contract");
}

TEST(RunnerConstruction, NameBasedAndDeclaredPairing) {
  auto session = testing::open_session("standard");
  // Without an io block, past and present ports are paired by their names, and the binding is not
  // explicit.
  auto runner = must(DecodeSessionRunner::create(session, std::nullopt, std::nullopt, 0));
  EXPECT_TRUE(runner.carries_kv);
  EXPECT_FALSE(runner.io.explicit_io);
  // at() throws when the key is missing, so this also checks that the pair exists.
  EXPECT_EQ(runner.present_to_past.at("present.1.value"), "past_key_values.1.value");
  EXPECT_EQ(runner.past_kv_inputs.size(), 4u);

  // Declared pairs skip name-based pairing: these names would pair with nothing.
  metadata::ModelIoSpec io;
  // A declared block with only KV lists is enough to build a runner; token and logits names are
  // left unset.
  io.kv_inputs = std::vector<std::string>{"past_key_values.0.key"};
  io.kv_outputs = std::vector<std::string>{"present.1.value"};
  auto declared = must(DecodeSessionRunner::create(session, io, std::nullopt, 0));
  // Positional pairing maps the single present output to the single past input despite their
  // unrelated names.
  EXPECT_EQ(declared.present_to_past, (std::map<std::string, std::string>{{"present.1.value", "past_key_values.0.key"}}));
}

TEST(RunnerConstruction, IncompleteKvAndOversizedStateAreRefused) {
  // Helpers that build fake ports; KV ports share the [-1, 2, -1, 16] shape used in kInputs.
  const auto ids = io("input_ids", I64, {-1, -1});
  const auto logits = io("logits", F32, {-1, -1, 32});
  const auto kv = [](std::string name) { return io(std::move(name), F32, {-1, 2, -1, 16}); };
  // A fixed-state port of rows by cols Float32 values, four bytes each, used to push size
  // arithmetic past uint64.
  const auto state = [](std::string name, std::int64_t rows, std::int64_t cols) {
    return io(std::move(name), F32, {rows, cols});
  };
  metadata::ModelIoSpec with_state;
  with_state.token_input = "input_ids";
  with_state.logits_output = "logits";
  with_state.state_pairs = std::vector{pair("s", "s_out", "zeros", "replace")};
  // Copying with_state and adding a second pair gives two equal states, so each can fit alone
  // while their sum overflows.
  metadata::ModelIoSpec with_two_states = with_state;
  with_two_states.state_pairs->push_back(pair("t", "t_out", "zeros", "replace"));
  constexpr std::int64_t k2p30 = std::int64_t{1} << 30, k2p31 = std::int64_t{1} << 31, k2p32 = std::int64_t{1} << 32;

  struct Case {
    std::vector<SessionIoInfo> inputs;
    std::vector<SessionIoInfo> outputs;
    std::optional<metadata::ModelIoSpec> io;
    std::string error;
  };
  // The first three cases cover a past input with no present, a present with no past, and a
  // key-only past against key and value presents.
  const std::vector<Case> cases = {
      {{ids, kv("past_key_values.0.key")}, {logits},  std::nullopt,
       R"(model exposes incomplete KV I/O; past inputs: ["past_key_values.0.key"], present outputs: [])"},
      {{ids}, {logits, kv("present.0.key")}, std::nullopt,
       R"(model exposes incomplete KV I/O; past inputs: [], present outputs: ["present.0.key"])"},
      {{ids, kv("past_key_values.0.key")}, {logits, kv("present.0.key"), kv("present.0.value")}, std::nullopt,
       R"(model exposes incomplete KV I/O; past inputs: ["past_key_values.0.key"], present outputs: )"
       R"(["present.0.key", "present.0.value"])"},
      // 2^64 elements; 2^62 + 2^31 elements of 4 bytes; two states of 2^63 bytes each.
      {{ids, state("s", k2p32, k2p32)}, {logits, state("s_out", k2p32, k2p32)}, with_state,
       "state tensor element count overflow"},
      {{ids, state("s", k2p31, k2p31 + 1)}, {logits, state("s_out", k2p31, k2p31 + 1)}, with_state,
       "state tensor byte size overflow"},
      {{ids, state("s", k2p31, k2p30), state("t", k2p31, k2p30)},
       {logits, state("s_out", k2p31, k2p30), state("t_out", k2p31, k2p30)}, with_two_states,
       "total fixed-state allocation size overflow"},
  };
  for (const auto& c : cases) {
    // The size limit is the uint64 maximum, so only the overflow checks, never the limit itself,
    // can cause these failures.
    EXPECT_EQ(error_text(DecodeSessionRunner::create(c.inputs, c.outputs, c.io, std::nullopt,
                                                     std::numeric_limits<std::uint64_t>::max())),
              c.error);
  }
}

}  // namespace
}  // namespace corvane::engine::decode
