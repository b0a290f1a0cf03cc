/*
 * Tests for the ONNX IR layer: byte sizes, numeric codes and names of element types, and the Graph
 * that issues value, node and symbol handles and links producers and consumers. Also covered are
 * initializers, undeclared-type marks, attributes, deep copies of graphs holding subgraphs,
 * topological ordering and validation. Each graph test builds a small Graph with make_node and
 * add_value/add_node, then checks the links, order or issue list that results. Issues from
 * validate are compared through debug_string, so their order matters as much as their content.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "onnx/ir/dtype.h"
#include "onnx/ir/graph.h"

namespace corvane::onnx::ir {
namespace {

// The largest element count, used to push storage_bytes to the edge of 64-bit overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(DataType, StorageBytesCountsPackedAndWideTypes) {
  struct Case {
    DataType type;
    std::uint64_t count;
    std::uint64_t bytes;
  };
  // Packed types round up to whole bytes: Uint4 x3 is 12 bits, so 2 bytes, and Int2 x5 is 10 bits,
  // so 2 bytes. Float4E2M1 x kMax halves to 2^63 after rounding up. Float32 x (2^62-1) is 2^64-4,
  // which is kMax-3. String counts no payload bytes.
  const Case cases[] = {
      {DataType::Float32, 0, 0},         {DataType::Float32, 3, 12},
      {DataType::String, 10, 0},         {DataType::Complex128, 2, 32},
      {DataType::Uint4, 3, 2},           {DataType::Uint4, 4, 2},
      {DataType::Uint4, 1, 1},           {DataType::Int2, 5, 2},
      {DataType::Int2, 4, 1},            {DataType::Int2, 0, 0},
      {DataType::Float4E2M1, kMax, std::uint64_t{1} << 63},
      {DataType::Float32, (std::uint64_t{1} << 62) - 1, kMax - 3},
      {DataType::Bool, 7, 7},            {DataType::Float8E8M0, 5, 5},
  };
  for (const auto& c : cases) {
    // Tags any failure below with the type's name and the count, since the loop shares one set of
    // assertions.
    SCOPED_TRACE(std::string(debug_name(c.type)) + " x" + std::to_string(c.count));
    auto bytes = storage_bytes(c.type, c.count);
    // An error here ends the whole test, not just this case, and prints the error text.
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, c.bytes);
  }
  // 2^62 Float32 elements need 2^64 bytes, one more than fits, so the call reports overflow
  // instead of wrapping. Undefined is refused with the same message.
  EXPECT_EQ(storage_bytes(DataType::Float32, std::uint64_t{1} << 62).error(), "storage_bytes overflow");
  EXPECT_EQ(storage_bytes(DataType::Undefined, 0).error(), "storage_bytes overflow");
}

TEST(DataType, CodesAndNames) {
  // Codes follow the ONNX element-type numbering; 27 and negative codes map to no type.
  EXPECT_EQ(debug_name(*data_type_from_code(11)), "Float64");
  EXPECT_EQ(debug_name(*data_type_from_code(16)), "BFloat16");
  EXPECT_EQ(debug_name(*data_type_from_code(26)), "Int2");
  EXPECT_EQ(debug_name(*data_type_from_code(17)), "Float8E4M3FN");
  EXPECT_EQ(debug_name(*data_type_from_code(1)), "Float32");
  EXPECT_FALSE(data_type_from_code(27));
  EXPECT_FALSE(data_type_from_code(-1));
}

// Builds a node with the fixed op_type "Op"; a nullopt input stands for an absent optional input
// at that position.
Node make_node(std::vector<std::optional<ValueId>> inputs, std::vector<ValueId> outputs, std::string name = "") {
  Node n;
  n.name = std::move(name);
  n.op_type = "Op";
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  return n;
}

// Values and nodes have separate counters, so the first node is NodeId 0 even after two values.
// Each stored record carries its own handle back.
TEST(Graph, HandlesCountFromZeroAndPrintTheirDebugForm) {
  Graph g;
  EXPECT_EQ(g.nodes.live, 0u);
  EXPECT_EQ(g.add_value(DataType::Float32, {}), ValueId{0});
  EXPECT_EQ(g.add_value(DataType::Int64, {Dim::known(2)}), ValueId{1});
  EXPECT_EQ(g.add_node(make_node({}, {})), NodeId{0});
  EXPECT_EQ(g.add_node(make_node({}, {})), NodeId{1});
  EXPECT_EQ(ValueId{7}.debug_string(), "ValueId(7)");
  EXPECT_EQ(NodeId{3}.debug_string(), "NodeId(3)");
  EXPECT_EQ(g.value(ValueId{1}).id, ValueId{1});
  EXPECT_EQ(g.node(NodeId{1}).id, NodeId{1});
}

TEST(Graph, HandlesNotIssuedByTheGraphAreProgrammingErrors) {
  Graph g;
  g.add_value(DataType::Float32, {});
  EXPECT_EQ(g.try_value(ValueId{1}), nullptr);
  EXPECT_NE(g.try_value(ValueId{0}), nullptr);
  // Turns a thrown logic_error into its text, or "no error" when nothing throws, so a missing
  // throw shows up as a string mismatch.
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { (void)g.value(ValueId{1}); }), "value id not live in graph");
  EXPECT_EQ(message([&] { g.value_mut(ValueId{1}); }), "value id not live in graph");
  EXPECT_EQ(message([&] { g.add_input(ValueId{5}); }), "value id not live in graph");
  EXPECT_EQ(message([&] { g.add_output(ValueId{5}); }), "value id not live in graph");
  EXPECT_EQ(message([&] { (void)g.node(NodeId{0}); }), "node id not live in graph");
}

TEST(Graph, LinkingRecordsProducersAndConsumersByPosition) {
  Graph g;
  const ValueId a = g.add_value(DataType::Float32, {});
  const ValueId v = g.add_value(DataType::Float32, {});
  // The consumer uses are keyed by (node, input position), so reading a twice gives two uses. The
  // absent input at position 1 records nothing. Listing v twice as an output still gives it one
  // producer.
  const NodeId n0 = g.add_node(make_node({a, std::nullopt, a}, {v, v}));
  EXPECT_THAT(g.value(a).consumers, ::testing::UnorderedElementsAre(Use{n0, 0}, Use{n0, 2}));
  EXPECT_EQ(g.value(v).producer, n0);
  // A later producer of v takes over; the dangling input is kept and not linked.
  const NodeId n1 = g.add_node(make_node({ValueId{99}}, {v}));
  EXPECT_EQ(g.value(v).producer, n1);
  EXPECT_EQ(g.node(n1).inputs[0], ValueId{99});

  g.add_input(a);
  // add_input does not remove duplicates, so a is listed twice.
  g.add_input(a);
  EXPECT_EQ(g.inputs, (std::vector<ValueId>{a, a}));
  EXPECT_TRUE(g.value(a).is_graph_input);
}

TEST(Graph, SymbolsAreSharedByNameAndFreshOtherwise) {
  Graph g;
  // The first symbol in a graph is SymbolId 0, and asking for the same name again returns it.
  // Fresh symbols are unnamed and always distinct.
  const SymbolId n = g.symbol_by_name("N");
  EXPECT_EQ(n, SymbolId{0});
  EXPECT_EQ(g.symbol_by_name("N"), n);
  const SymbolId a = g.fresh_symbol(std::nullopt);
  const SymbolId b = g.fresh_symbol(std::nullopt);
  EXPECT_NE(a, b);
  EXPECT_EQ(g.symbols.at(n).name, "N");
  EXPECT_EQ(g.symbols.at(a).name, std::nullopt);
  Graph sub;
  // Symbol numbering is per graph, so a second graph starts again at 0.
  EXPECT_EQ(sub.symbol_by_name("N"), SymbolId{0});
}

TEST(Graph, InitializersUndeclaredSetsAndAttributes) {
  Graph g;
  const ValueId v = g.add_value(DataType::Float32, {});
  TensorData first{TensorData::Inline{DataType::Float32, {1}, {}, {}, std::string("a")}};
  TensorData second{TensorData::Inline{DataType::Int8, {2}, {}, {}, std::string("b")}};
  g.set_initializer(v, first);
  // A second initializer for the same value replaces the first rather than adding an entry.
  g.set_initializer(v, second);
  EXPECT_EQ(g.initializers.size(), 1u);
  EXPECT_EQ(g.initializers.at(v), second);

  // Dtype and shape are treated as declared until marked otherwise, and clearing the mark restores
  // that.
  EXPECT_TRUE(g.has_declared_dtype(v));
  g.mark_undeclared_dtype(v);
  EXPECT_FALSE(g.has_declared_dtype(v));
  g.clear_undeclared_dtype(v);
  EXPECT_TRUE(g.has_declared_dtype(v));
  g.mark_undeclared_shape(v);
  EXPECT_FALSE(g.has_declared_shape(v));

  EXPECT_EQ(Attribute(std::string("linear")).as_str(), "linear");
  // as_str yields a value only for the first string; the byte string in this case and an integer
  // attribute both give nullopt.
  EXPECT_EQ(Attribute(std::string("\xff")).as_str(), std::nullopt);
  EXPECT_EQ(Attribute(std::int64_t{3}).as_str(), std::nullopt);
  Node n = make_node({}, {});
  n.attributes.emplace("mode", Attribute(std::string("x")));
  EXPECT_NE(n.attribute("mode"), nullptr);
  // Attribute lookup is case-sensitive.
  EXPECT_EQ(n.attribute("Mode"), nullptr);
}

TEST(Graph, CopiesAreDeepAndKeepAttributeAndRegistryOnOneSubgraph) {
  Graph g;
  auto body = std::make_shared<Graph>();
  body->add_value(DataType::Float32, {});
  Node loop = make_node({}, {});
  loop.attributes.emplace("body", Attribute(GraphRef(body)));
  const NodeId id = g.add_node(std::move(loop));
  g.subgraphs.emplace(SubgraphKey{id, "body"}, body);

  // The copy clones the body graph once, and the node's GraphRef and the subgraph registry both
  // point at that one clone. Adding a value to the clone leaves the original body at one value.
  Graph copy = g;
  const auto& copied_ref = *copy.node(id).attribute("body")->get_if<GraphRef>();
  EXPECT_EQ(copied_ref.shared(), copy.subgraphs.at(SubgraphKey{id, "body"}));
  EXPECT_NE(copied_ref.shared(), body);
  copy.subgraphs.at(SubgraphKey{id, "body"})->add_value(DataType::Int8, {});
  EXPECT_EQ(body->values.live, 1u);
  EXPECT_EQ(copied_ref->values.live, 2u);
}

TEST(TopologicalOrder, LowestReadyHandleFirst) {
  {
    Graph g;
    EXPECT_TRUE(g.topological_order()->empty());
    g.add_node(make_node({}, {}));
    g.add_node(make_node({}, {}));
    g.add_node(make_node({}, {}));
    // With no edges, nodes come out in handle order.
    EXPECT_EQ(*g.topological_order(), (std::vector<NodeId>{NodeId{0}, NodeId{1}, NodeId{2}}));
  }
  {
    // Node 0 reads node 2's output twice and a graph input: it waits for node 2 only.
    Graph g;
    const ValueId x = g.add_value(DataType::Float32, {});
    const ValueId y = g.add_value(DataType::Float32, {});
    g.add_input(x);
    g.add_node(make_node({y, x, y}, {}));
    g.add_node(make_node({}, {}));
    g.add_node(make_node({}, {y}));
    // Node 1 has the lowest ready handle. Node 2 follows, and then node 0 once y is produced. The
    // graph input x has no producer, so it adds no wait.
    EXPECT_EQ(*g.topological_order(), (std::vector<NodeId>{NodeId{1}, NodeId{2}, NodeId{0}}));
  }
}

TEST(TopologicalOrder, CyclesAreReportedWithoutAPartialOrder) {
  Graph self;
  const ValueId s = self.add_value(DataType::Float32, {});
  self.add_node(make_node({s}, {s}));
  // A node that reads its own output is a cycle on its own.
  EXPECT_EQ(self.topological_order().error(), GraphError(GraphError::CycleDetected{}));

  Graph pair;
  const ValueId a = pair.add_value(DataType::Float32, {});
  const ValueId b = pair.add_value(DataType::Float32, {});
  pair.add_node(make_node({a}, {b}));
  pair.add_node(make_node({b}, {a}));
  pair.add_node(make_node({}, {}));
  // Node 2 is independent, yet no partial order is returned once a cycle exists.
  EXPECT_FALSE(pair.topological_order());
}

TEST(Validate, CorrectGraphsHaveNoIssue) {
  Graph g;
  const ValueId x = g.add_value(DataType::Float32, {});
  const ValueId w = g.add_value(DataType::Float32, {});
  const ValueId y = g.add_value(DataType::Float32, {});
  g.add_input(x);
  g.set_initializer(w, TensorData{TensorData::Inline{}});
  g.add_node(make_node({x, w}, {y}));
  g.add_output(y);
  // Outputs may name a graph input or an initializer directly; neither needs a producer.
  g.add_output(x);  // an input passed straight through
  g.add_output(w);  // an initializer
  // The default domain is imported at version 17.
  g.opset_imports.emplace("", 17);
  EXPECT_TRUE(g.validate().empty());
}

TEST(Validate, ReportsEveryIssueInPassOrder) {
  Graph g;
  const ValueId in = g.add_value(DataType::Float32, {});
  const ValueId v = g.add_value(DataType::Float32, {});
  const ValueId orphan = g.add_value(DataType::Float32, {});
  const ValueId a = g.add_value(DataType::Float32, {});
  const ValueId b = g.add_value(DataType::Float32, {});
  g.add_input(in);
  g.add_node(make_node({ValueId{40}}, {v}));      // node 0: dangling input
  g.add_node(make_node({}, {v, in}));             // node 1: v again; produces a graph input
  g.add_node(make_node({a}, {b}));                // nodes 2 and 3: a cycle
  g.add_node(make_node({b}, {a}));
  g.add_output(orphan);
  g.opset_imports.emplace("x", 0);
  const auto issues = g.validate();
  // Issue order: the dangling input on node 0, then v produced twice (ValueId 1), then node 1
  // producing graph input in. The orphan output without a producer (ValueId 2) follows, then the
  // cycle of nodes 2 and 3, and last the version-0 import.
  EXPECT_EQ(debug_string(issues),
            "[DanglingValue(ValueId(40)), DuplicateOutput(ValueId(1)), InputHasProducer(ValueId(0)), "
            "MissingProducer(ValueId(2)), CycleDetected, InvalidOpsetImport { domain: \"x\", version: 0 }]");
}

TEST(Validate, BrokenLinksAndSubgraphIssuesComeLast) {
  Graph g;
  const ValueId v = g.add_value(DataType::Float32, {});
  const ValueId w = g.add_value(DataType::Float32, {});
  g.add_node(make_node({v}, {w}));
  // Links that disagree with the nodes: a consumer record the node does not have, a producer
  // that does not list the value, and links to nodes that do not exist.
  g.value_mut(v).consumers.insert(Use{NodeId{0}, 3});
  g.value_mut(w).consumers.insert(Use{NodeId{9}, 0});
  // Making node 0 v's producer while it also reads v forms a self-loop, reported below as
  // CycleDetected.
  g.value_mut(v).producer = NodeId{0};
  auto sub = std::make_shared<Graph>();
  const ValueId s = sub->add_value(DataType::Float32, {});
  sub->add_output(s);
  g.subgraphs.emplace(SubgraphKey{NodeId{0}, "body"}, sub);
  // The stored links are checked before the cycle. The subgraph's output s is its ValueId 0 and
  // has no producer, and that issue comes last.
  EXPECT_EQ(debug_string(g.validate()),
            "[ProducerLinkMismatch(ValueId(0)), ConsumerLinkMismatch(ValueId(0)), DanglingNode(NodeId(9)), "
            "CycleDetected, MissingProducer(ValueId(0))]");
}

}  // namespace
}  // namespace corvane::onnx::ir
