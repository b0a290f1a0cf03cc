#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "onnx/loader/loader.h"
#include "common/memory_limit.h"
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
  // into records a hundred times larger; past sixteen times the input and 64 MB the decoder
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
        "the decoded model would take more than " + std::to_string(16 * model.size() + (std::size_t{64} << 20)) + " bytes";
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
