#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "onnx/loader/loader.h"
#include "common/memory_limit.h"
#include "onnx/hostile_models.h"
#include "onnx/model_text.h"

namespace corvane::onnx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::len_field;
using testing::model_with_tensor;

TEST(DecodeModel, RepeatedScalarsReadPackedOrNotAndUnknownFieldsAreSkipped) {
  const Bytes unpacked{0x08, 0x02, 0x08, 0x03};
  const Bytes packed{0x0A, 0x02, 0x02, 0x03};
  // An unknown field 99 as a group holding a varint, then an unknown fixed32 and fixed64.
  const Bytes unknown{0x9B, 0x06, 0x08, 0x01, 0x9C, 0x06, 0xFD, 0x06, 1, 2, 3, 4, 0xF9, 0x06, 1, 2, 3, 4, 5, 6, 7, 8};
  for (const Bytes& tensor : {unpacked, packed}) {
    Bytes with_unknown = tensor;
    with_unknown.insert(with_unknown.end(), unknown.begin(), unknown.end());
    auto model = loader::decode_model(model_with_tensor(with_unknown));
    ASSERT_TRUE(model) << model.error().to_string();
    EXPECT_EQ(model->ir_version, 8);
    EXPECT_EQ(model->graph->initializer.at(0).dims, (std::vector<std::int64_t>{2, 3}));
  }
}

TEST(DecodeModel, MalformedEncodingsAreRefused) {
  struct Case {
    Bytes bytes;
    std::string message;
  };
  const Case cases[] = {
      {{0x3A, 0x05, 0x01}, "length exceeds the remaining input in onnx.ModelProto at byte 2"},
      {{0x08}, "truncated varint in onnx.ModelProto at byte 1"},
      {{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "varint"},
      {{0x00}, "invalid field number 0"},
      {{0x0C}, "unexpected end of group"},
      {{0x0E}, "invalid wire type"},
      {model_with_tensor({0x42, 0x01, 0xFF}), "invalid UTF-8 in string field 8 in onnx.TensorProto"},
      {model_with_tensor({0x22, 0x03, 0, 0, 0}), "packed field length is not a multiple of its element size"},
  };
  for (const auto& c : cases) {
    auto model = loader::decode_model(c.bytes);
    ASSERT_FALSE(model);
    EXPECT_THAT(model.error().to_string(), ::testing::HasSubstr(c.message));
    EXPECT_THAT(model.error().to_string(), ::testing::StartsWith("failed to parse ONNX protobuf: "));
  }
}

TEST(DecodeModel, NestingIsBounded) {
  // GraphProto.node(1) -> NodeProto.attribute(5) -> AttributeProto.g(6) -> GraphProto ...
  Bytes graph;
  for (int i = 0; i < 60; ++i) graph = len_field(0x0A, len_field(0x2A, len_field(0x32, graph)));
  Bytes model{0x08, 0x08};
  const Bytes field = len_field(0x3A, graph);
  model.insert(model.end(), field.begin(), field.end());
  auto decoded = loader::decode_model(model);
  ASSERT_FALSE(decoded);
  EXPECT_THAT(decoded.error().to_string(), ::testing::HasSubstr("message nesting exceeds the limit"));
}

TEST(DecodeModel, DecodedRecordsStayInProportionToTheEncodedSize) {
  // A graph of two-byte elements (empty nodes; nodes holding only empty attributes) decodes
  // into records a hundred times larger; past the load's allowance for the input the decoder
  // stops. A list is charged in full before it takes memory, so the million empty nodes are
  // refused without allocating their records: the decode runs in a child given far less than
  // the budget.
  struct Case {
    const char* what;
    Bytes element;
    std::size_t count;
    std::size_t headroom;  // 0: no cap
  };
  Bytes empty_attributes;
  for (int i = 0; i < 1000; ++i) empty_attributes.insert(empty_attributes.end(), {0x2A, 0x00});
  const Case cases[] = {
      {"empty nodes", {0x0A, 0x00}, 1'000'000, std::size_t{24} << 20},
      {"nodes of empty attributes", len_field(0x0A, empty_attributes), 1'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes graph;
    graph.reserve(c.element.size() * c.count);
    for (std::size_t i = 0; i < c.count; ++i) graph.insert(graph.end(), c.element.begin(), c.element.end());
    Bytes model{0x08, 0x08};
    const Bytes field = len_field(0x3A, graph);
    model.insert(model.end(), field.begin(), field.end());
    const std::string refusal =
        "the decoded model would take more than " +
        std::to_string(loader::proto::kDecodeGrowth * model.size() + loader::proto::kDecodeSlack) + " bytes";
    auto decoded = loader::decode_model(model);
    ASSERT_FALSE(decoded);
    EXPECT_THAT(decoded.error().to_string(), ::testing::HasSubstr(refusal));
    if (c.headroom != 0 && test_support::kMemoryLimitWorks) {
      const int code = test_support::run_with_memory_headroom(c.headroom, [&] {
        auto capped = loader::decode_model(model);
        return !capped && capped.error().to_string().find(refusal) != std::string::npos ? 0 : 1;
      });
      EXPECT_EQ(code, 0);
    }
  }
}

// The decoder charges exactly what the decoded records hold, so a record freed during the load
// gives back what it was charged: lists filled in several runs, texts short and long, a field
// given twice, a type whose kind changes, dimensions past those kept, boxed messages, subgraphs.
TEST(DecodeModel, ChargesAreWhatTheRecordsHold) {
  using testing::hostile::cat;
  using testing::hostile::repeat;
  using testing::hostile::text;
  const std::string long_name(40, 'n');
  // TensorProto { dims: 2, dims: [3, 4] packed, data_type: FLOAT, float_data: 1 single then 23
  // packed, name: "w" then the long name }
  const Bytes tensor = cat({{0x08, 0x02}, len_field(0x0A, {0x03, 0x04}), {0x10, 0x01, 0x25, 0, 0, 0, 0},
                            len_field(0x22, Bytes(92, 0)), len_field(0x42, text("w")), len_field(0x42, text(long_name))});
  // A graph input whose type is first a tensor and then a sequence, and one of 70 named
  // dimensions (the decoder keeps 65).
  const Bytes tensor_type = len_field(0x0A, {0x08, 0x01});
  const Bytes switched = len_field(0x5A, cat({len_field(0x0A, text("s")),
                                              len_field(0x12, cat({tensor_type, len_field(0x22, len_field(0x0A, tensor_type))}))}));
  const Bytes dims = repeat(len_field(0x0A, len_field(0x12, text("a_dimension_of_long_name"))), 70);
  const Bytes many = len_field(0x5A, cat({len_field(0x0A, text("m")),
                                          len_field(0x12, len_field(0x0A, cat({{0x08, 0x01}, len_field(0x12, dims)})))}));
  const Bytes with_types = cat({{0x08, 0x08, 0x42, 0x02, 0x10, 0x11}, len_field(0x3A, cat({switched, many}))});
  const std::string subgraphs = testing::model_text(
      "input { name: \"c\" type { tensor_type { elem_type: 9 shape { } } } } "
      "input { name: \"x_with_a_rather_long_name\" type { tensor_type { elem_type: 1 shape { dim { dim_param: \"batch_size_symbol\" } } } } } "
      "initializer { name: \"labels\" data_type: 8 dims: 2 string_data: \"short\" string_data: \"a label longer than sixteen\" } "
      "node { op_type: \"If\" input: \"c\" output: \"y\" doc_string: \"a node documented at some length\" "
      "  attribute { name: \"then_branch\" type: GRAPH g { node { op_type: \"Identity\" input: \"x_with_a_rather_long_name\" output: \"t\" } output { name: \"t\" } } } "
      "  attribute { name: \"else_branch\" type: GRAPH g { node { op_type: \"Neg\" input: \"x_with_a_rather_long_name\" output: \"e\" } output { name: \"e\" } } } } "
      "node { op_type: \"Cast\" input: \"y\" output: \"z\" attribute { name: \"to\" type: INT i: 7 } "
      "  attribute { name: \"pads\" type: INTS ints: [1, 2, 3] } attribute { name: \"names\" type: STRINGS strings: [\"p\", \"a string attribute of some length\"] } } "
      "output { name: \"z\" }");
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"a tensor filled in runs, named twice", testing::model_with_tensor(tensor)},
      {"a type that changes kind, dimensions past those kept", with_types},
      {"subgraphs, attributes, string data", testing::model_bytes(subgraphs)},
      {"Adds with initializers", testing::hostile::add_scalar_chain(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = loader::proto::decode_budget(c.bytes.size());
    auto model = loader::proto::decode_model_proto(c.bytes, budget);
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(budget.used(), loader::proto::held_bytes(*model));
    EXPECT_GT(budget.used(), 0u);
  }
}

TEST(DecodeModel, ListsOfOneElementTakeRoomForOne) {
  // Most lists in a model hold one or two elements (a node's attributes, a branch's nodes and
  // outputs): room for four records each would charge a graph of 40,000 nodes with one
  // attribute each past the decode budget, though its records take a fraction of it.
  Bytes graph;
  for (int i = 0; i < 40'000; ++i) graph.insert(graph.end(), {0x0A, 0x02, 0x2A, 0x00});
  Bytes model{0x08, 0x08};
  const Bytes field = len_field(0x3A, graph);
  model.insert(model.end(), field.begin(), field.end());
  auto decoded = loader::decode_model(model);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->graph->node.size(), 40'000U);
  EXPECT_EQ(decoded->graph->node.back().attribute.size(), 1U);
}

}  // namespace
}  // namespace corvane::onnx
