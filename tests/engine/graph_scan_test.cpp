/*
 * Builds protobuf wire bytes by hand to test ScanModelProto::decode and then has_control_flow on
 * the decoded graph, whose nodes are read back only as op_type and domain. Small helpers encode
 * varints, keys and length-delimited fields, and the tests nest these into node, graph and model
 * bytes. The cases cover merging of repeated fields, skipping unknown fields of every wire type,
 * the exact description and field stack of each decode error, and a nesting limit.
 * decoder_may_have_control_flow is then tested on binary and text-format files, on unreadable ones
 * and on one larger than the memory allowed, and warn_graph_capture_control_flow on the single
 * warning it logs.
 */
#include "engine/graph_scan.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>


#include <unistd.h>

#include <gtest/gtest.h>

#include "common/logging.h"
#include "common/memory_limit.h"
#include "package_dir.h"

namespace corvane::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::TempDir;

// Protobuf wire type numbers go in the low three bits of each key; 6 and 7 have no name here, so
// tests pass them as raw invalid values.
enum Wire : int { kVarint = 0, kFixed64 = 1, kDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Base-128 varint, least significant seven bits first, with the high bit set on every byte but the
// last. For example, 300 is 0x12C: the low seven bits 0x2C plus the continuation bit give 0xAC,
// then 300 >> 7 gives 0x02. The do-while emits a single 0x00 for zero.
Bytes varint(std::uint64_t v) {
  Bytes out;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
  return out;
}

// Concatenates byte vectors in the given order; tests use it to splice fields together.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A key is the field number shifted left three bits, ORed with the wire type; field 7
// length-delimited gives 7 << 3 | 2 = 58, a one-byte varint.
Bytes key(std::uint64_t field, int wire) { return varint(field << 3 | static_cast<std::uint64_t>(wire)); }
// The payload length is the varint byte count of the payload, so nested delimited calls size each
// level correctly.
Bytes delimited(std::uint64_t field, const Bytes& payload) {
  return cat({key(field, kDelimited), varint(payload.size()), payload});
}
Bytes text(std::uint64_t field, std::string_view s) { return delimited(field, Bytes(s.begin(), s.end())); }

// ONNX field numbers: ModelProto.graph 7, GraphProto.node 1, NodeProto.op_type 4 / domain 7.
Bytes node(std::string_view op_type, std::optional<std::string_view> domain = std::nullopt) {
  // The domain is written only when one is given, so a node with no domain field differs on the
  // wire from one with an empty domain.
  Bytes body = text(4, op_type);
  if (domain) body = cat({body, text(7, *domain)});
  return delimited(1, body);
}
// Wraps a graph body as ModelProto field 7.
Bytes graph(const Bytes& body) { return delimited(7, body); }

std::expected<ScanModelProto, ScanDecodeError> decode(const Bytes& bytes) { return ScanModelProto::decode(bytes); }

// Dereferences model.graph without checking it, so callers must assert that the graph exists
// first.
std::vector<std::string> op_types(const ScanModelProto& model) {
  std::vector<std::string> out;
  for (const auto& n : model.graph->node) out.push_back(n.op_type);
  return out;
}

TEST(ScanModelProto, EmptyInputHasNoGraphAndEmptyGraphHasNoNodes) {
  // Zero input bytes still decode successfully, just to a model whose graph is absent.
  auto empty = decode({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->graph);

  auto no_nodes = decode(graph({}));
  ASSERT_TRUE(no_nodes);
  ASSERT_TRUE(no_nodes->graph);
  EXPECT_TRUE(no_nodes->graph->node.empty());
  EXPECT_FALSE(has_control_flow(*no_nodes->graph));
}

TEST(ScanModelProto, ControlFlowCountsOnlyInTheDefaultDomain) {
  struct Case {
    std::string op;
    std::optional<std::string> domain;
    bool control_flow;
  };
  // Only Loop, If and Scan count, and only in the default domain: no domain field, an empty
  // string, or exactly "ai.onnx". Matching is case-sensitive for both op_type and domain, and a
  // nearby domain such as "ai.onnx.ml" does not qualify.
  const Case cases[] = {
      {"Loop", std::nullopt, true},   {"If", "", true},          {"Scan", "ai.onnx", true},
      {"loop", std::nullopt, false},  {"Loop", "com.microsoft", false},
      {"Loop", "ai.onnx.ml", false},  {"If", "AI.ONNX", false},  {"MatMul", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // An ordinary Add node comes first, so the check must look past the first node.
    auto model = decode(graph(cat({node("Add"), node(c.op, c.domain)})));
    ASSERT_TRUE(model) << model.error().to_string();
    EXPECT_EQ(has_control_flow(*model->graph), c.control_flow) << c.op << " / " << c.domain.value_or("<none>");
  }
}

TEST(ScanModelProto, MergesRepeatedFieldsAndSkipsUnknownOnes) {
  // Unknown fields of every wire type around and inside the known ones, including a large
  // length-delimited "initializer" that must be stepped over.
  // Field numbers known at no level (1, 4 and 7 are known at some).
  const Bytes unknown = cat({key(2, kVarint), varint(300), key(3, kFixed64), Bytes(8, 0xAB),
                             delimited(5, Bytes(100000, 0x42)), key(6, kFixed32), Bytes(4, 0xFF),
                             key(9, kStartGroup), key(1, kVarint), varint(5), key(9, kEndGroup)});
  // Repeated op_type and domain in one node keep only the last value, so this node ends up as
  // MatMul with an empty domain and its first value, Loop, is never seen.
  const Bytes first_node = delimited(1, cat({unknown, text(4, "Loop"), text(4, "MatMul"), text(7, "x"), text(7, "")}));
  // The two graph fields in the model merge into one graph whose node lists append in order.
  const Bytes model_bytes =
      cat({unknown, graph(cat({first_node, unknown, node("Add")})), unknown, graph(node("Gather")), unknown});
  auto model = decode(model_bytes);
  ASSERT_TRUE(model) << model.error().to_string();
  ASSERT_TRUE(model->graph);
  EXPECT_EQ(op_types(*model), (std::vector<std::string>{"MatMul", "Add", "Gather"}));
  EXPECT_EQ(model->graph->node[0].domain, "");  // the later empty domain replaced "x"
  EXPECT_FALSE(has_control_flow(*model->graph));
}

// stack lists (message, field) pairs from the innermost enclosing field out to the top level; it
// is empty when the error occurs at model level.
struct ErrorCase {
  const char* name;
  Bytes bytes;
  std::string description;
  std::vector<std::pair<std::string, std::string>> stack;
};

TEST(ScanModelProto, MalformedInputFailsWithTheReadersMessages) {
  const std::pair<std::string, std::string> model_graph{"ScanModelProto", "graph"};
  const std::pair<std::string, std::string> graph_node{"ScanGraphProto", "node"};
  const std::pair<std::string, std::string> node_op{"ScanNodeProto", "op_type"};
  const std::pair<std::string, std::string> node_domain{"ScanNodeProto", "domain"};
  // A ten-byte varint whose last byte is above 1, so its value would need more than 64 bits.
  Bytes ten_byte_varint(9, 0xFF);
  ten_byte_varint.push_back(0x02);
  // A wrong wire type on a known field puts that field itself on top of the stack, while an
  // invalid wire type number is caught when the key is read. A length running past the whole input
  // reports "buffer underflow", but a node running past its graph reports "delimited length
  // exceeded". An unterminated group reports "invalid varint", the same text as a truncated
  // varint.
  const std::vector<ErrorCase> cases = {
      {"tag 0 at the top", cat({key(0, kVarint), varint(1)}), "invalid tag value: 0", {}},
      {"tag 0 in a graph", graph(cat({key(0, kDelimited), varint(0)})), "invalid tag value: 0", {model_graph}},
      {"tag 0 in a node", graph(delimited(1, cat({key(0, kVarint), varint(1)}))), "invalid tag value: 0",
       {graph_node, model_graph}},
      {"key above 32 bits", varint((std::uint64_t{1} << 32) | 2), "invalid key value: 4294967298", {}},
      {"wire type 6", key(3, 6), "invalid wire type value: 6", {}},
      {"wire type 7 in a node", graph(delimited(1, key(3, 7))), "invalid wire type value: 7", {graph_node, model_graph}},
      {"graph as varint", cat({key(7, kVarint), varint(1)}), "invalid wire type: Varint (expected LengthDelimited)",
       {model_graph}},
      {"node as a group", graph(key(1, kStartGroup)), "invalid wire type: StartGroup (expected LengthDelimited)",
       {graph_node, model_graph}},
      {"op_type as fixed32", graph(delimited(1, cat({key(4, kFixed32), Bytes(4, 0)}))),
       "invalid wire type: ThirtyTwoBit (expected LengthDelimited)", {node_op, graph_node, model_graph}},
      {"domain as fixed64", graph(delimited(1, cat({key(7, kFixed64), Bytes(8, 0)}))),
       "invalid wire type: SixtyFourBit (expected LengthDelimited)", {node_domain, graph_node, model_graph}},
      {"truncated varint", Bytes{0x08, 0x80}, "invalid varint", {}},
      {"tenth varint byte above 1", cat({key(1, kVarint), ten_byte_varint}), "invalid varint", {}},
      {"graph longer than the input", cat({key(7, kDelimited), varint(5), Bytes{0x0A, 0x00}}), "buffer underflow",
       {model_graph}},
      {"string longer than the input", graph(delimited(1, cat({key(4, kDelimited), varint(4), Bytes{'L'}}))),
       "buffer underflow", {node_op, graph_node, model_graph}},
      {"truncated fixed64", cat({key(2, kFixed64), Bytes(7, 0)}), "buffer underflow", {}},
      {"unknown block longer than the input", cat({key(3, kDelimited), varint(10), Bytes(3, 0)}), "buffer underflow",
       {}},
      {"node runs past its graph", cat({key(7, kDelimited), varint(2), Bytes{0x0A, 0x02, 0x18, 0x01}}),
       "delimited length exceeded", {model_graph}},
      {"op_type not UTF-8", graph(delimited(1, text(4, "Lo\xFFop"))), "invalid string value: data is not UTF-8 encoded",
       {node_op, graph_node, model_graph}},
      {"end group without start", key(5, kEndGroup), "unexpected end group tag", {}},
      {"end group of another field", cat({key(5, kStartGroup), key(6, kEndGroup)}), "unexpected end group tag", {}},
      {"unterminated group", cat({key(5, kStartGroup), key(1, kVarint), varint(1)}), "invalid varint", {}},
  };
  // Description and stack must both match, so adding or renaming a frame changes these
  // expectations.
  for (const auto& c : cases) {
    auto got = decode(c.bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().description(), c.description) << c.name;
    EXPECT_EQ(got.error().stack(), c.stack) << c.name;
  }
}

TEST(ScanModelProto, ErrorTextNamesThePathInnermostFirst) {
  // to_string starts with a fixed phrase, then joins Message.field frames innermost first, and
  // ends with the description, separated by colons.
  auto got = decode(graph(delimited(1, text(4, "\xC3"))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            "failed to decode model graph: ScanNodeProto.op_type: ScanGraphProto.node: ScanModelProto.graph: "
            "invalid string value: data is not UTF-8 encoded");
}

// Emits depth start-group keys for field 5, then as many end-group keys, closing the innermost
// group first.
Bytes nested_groups(int depth) {
  Bytes out;
  for (int i = 0; i < depth; ++i) out = cat({out, key(5, kStartGroup)});
  for (int i = 0; i < depth; ++i) out = cat({out, key(5, kEndGroup)});
  return out;
}

TEST(ScanModelProto, NestingBeyondTheRecursionLimitFails) {
  // The top level has 100 levels; each skipped group costs one.
  EXPECT_TRUE(decode(nested_groups(100)));
  // One group more than the top level's budget is refused.
  auto deep = decode(nested_groups(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().description(), "recursion limit reached");

  // A node sits two levels down (98 left), so it holds 98 nested groups but not 99.
  EXPECT_TRUE(decode(graph(delimited(1, nested_groups(98)))));
  // Ninety-nine groups inside a node exceed what is left, and the stack holds two frames, the node
  // within the graph.
  auto in_node = decode(graph(delimited(1, nested_groups(99))));
  ASSERT_FALSE(in_node);
  EXPECT_EQ(in_node.error().description(), "recursion limit reached");
  EXPECT_EQ(in_node.error().stack().size(), 2u);
}

// A binary model with the given graph, the way an exporter writes it (ir_version first).
std::string model_file(const Bytes& graph_body) {
  // The leading ir_version field makes the file-level scan skip one field before it reaches the
  // graph in field 7.
  const Bytes bytes = cat({key(1, kVarint), varint(8), graph(graph_body)});
  return std::string(bytes.begin(), bytes.end());
}

TEST(DecoderControlFlow, ReadsBinaryAndTextFormatGraphs) {
  TempDir dir;
  // Binary files: a Loop in "ai.onnx" counts, but one in "custom" does not, and an empty graph has
  // no control flow.
  EXPECT_TRUE(decoder_may_have_control_flow(dir.write("loop.onnx", model_file(node("Loop", "ai.onnx")))));
  EXPECT_FALSE(decoder_may_have_control_flow(dir.write("plain.onnx", model_file(node("MatMul")))));
  EXPECT_FALSE(decoder_may_have_control_flow(dir.write("empty_graph.onnx", model_file({}))));
  EXPECT_FALSE(decoder_may_have_control_flow(dir.write("custom.onnx", model_file(node("Loop", "custom")))));

  // Names ending in .onnx.textproto are read as protobuf text format, and plain.ONNX.TextProto
  // shows that this suffix is matched regardless of case.
  EXPECT_TRUE(decoder_may_have_control_flow(
      dir.write("loop.onnx.textproto", "ir_version: 8\ngraph { node { op_type: \"Scan\" } }\n")));
  EXPECT_FALSE(decoder_may_have_control_flow(
      dir.write("plain.ONNX.TextProto", "ir_version: 8\ngraph { node { op_type: \"Add\" } }\n")));
}

TEST(DecoderControlFlow, UnreadableOrGraphlessModelsCountAsControlFlow) {
  TempDir dir;
  // Any input that cannot be read as a model with a graph answers true: a missing path, a
  // directory, a file cut after its ir_version field, bytes that do not decode, and text that
  // stops mid-field.
  EXPECT_TRUE(decoder_may_have_control_flow(dir / "missing.onnx"));
  EXPECT_TRUE(decoder_may_have_control_flow(dir.mkdir("folder.onnx")));
  EXPECT_TRUE(decoder_may_have_control_flow(dir.write("nograph.onnx", model_file({}).substr(0, 2))));
  EXPECT_TRUE(decoder_may_have_control_flow(dir.write("corrupt.onnx", std::string("\x00\x01\x02", 3))));
  EXPECT_TRUE(decoder_may_have_control_flow(dir.write("bad.onnx.textproto", "graph { node { op_type: ")));
}

// The address space the process maps now, from /proc/self/statm (pages).
TEST(DecoderControlFlow, ALargeGraphIsScannedInBoundedMemory) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  // A 3 GB graph file (sparse: the holes take no disk) whose graph holds one node and a 3 GB
  // initializer. Read whole it needs its size again in memory; the child scanning it may map
  // only 256 MB more than it has.
  TempDir dir;
  // 3 << 30 bytes is 3 GiB of weights, carried in unknown field 5 inside the graph.
  constexpr std::uint64_t kWeights = std::uint64_t{3} << 30;
  const Bytes header_nodes = node("MatMul");
  const Bytes weights_key = cat({key(5, kDelimited), varint(kWeights)});
  // The graph's declared length covers the node, the weights key with its length, and all kWeights
  // bytes, so the scan must step over the weights by their length to reach the end of the graph.
  const Bytes head = cat({key(7, kDelimited), varint(header_nodes.size() + weights_key.size() + kWeights),
                          header_nodes, weights_key});
  const auto path = dir.write("large.onnx", std::string(head.begin(), head.end()));
  // truncate extends the file to its full size without writing the weights, and the extended
  // region reads back as zeros.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(head.size() + kWeights)), 0);

  // 256 << 20 is 256 MiB of headroom; the lambda's return value becomes the outcome, so 0 means
  // that the scan finished and found no control flow.
  const int outcome = test_support::run_with_memory_headroom(
      std::size_t{256} << 20, [&] { return decoder_may_have_control_flow(path) ? 1 : 0; });
  EXPECT_EQ(outcome, 0) << "1: control flow found, 102: an exception escaped, negative: ended by a signal";

  // Cut short under the scan's feet (here: before it), the same file is refused.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(head.size() + 10)), 0);
  // With only 10 weight bytes left, the declared graph length runs past the end of the file, and
  // such a file counts as control flow.
  EXPECT_TRUE(decoder_may_have_control_flow(path));
}

TEST(DecoderControlFlow, WarnsOnceWithTheDecoderPath) {
  TempDir dir;
  common::TestLogSink sink;
  const auto loop = dir.write("loop.onnx", model_file(node("If")));
  const auto plain = dir.write("plain.onnx", model_file(node("Add")));
  // The return value reports whether control flow was found; only the If model logs, and the plain
  // model logs nothing.
  EXPECT_TRUE(warn_graph_capture_control_flow(loop));
  EXPECT_FALSE(warn_graph_capture_control_flow(plain));
  const auto warnings = sink.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The warning names the model path exactly as path::string() renders it.
  EXPECT_EQ(warnings[0], "ORT CUDA graph capture was explicitly enabled for model '" + loop.string() +
                             "', but it contains control-flow nodes (If/Loop/Scan); capture may fail or run "
                             "substantially slower");
  // The sink also records each event's logging target, which must match along with the text.
  EXPECT_EQ(sink.events()[0].target, "corvane_engine::engine");
}

}  // namespace
}  // namespace corvane::engine
