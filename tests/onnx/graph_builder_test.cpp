/*
 * Checks `build_graph`, which turns a parsed ModelProto into an IR `Graph` plus a scope that maps
 * value names to ValueIds. It also checks `convert_attribute`, which turns one AttributeProto into
 * an optional `ir::Attribute`. The `build` and `attribute` helpers expect success and fall back to
 * empty results, while the `*_error` helpers return the error text or a fixed success word. The
 * cases cover resistance to names that collide under std::hash, opset import normalisation,
 * initializers, declared types and shape symbols, binding nodes to values by name, per-subgraph
 * scopes and registration, the 64-dimension limit on every shape read, and how an attribute's kind
 * is chosen from its type and fields.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "onnx/loader/graph_builder.h"
#include "onnx/model_text.h"

namespace corvane::onnx {
namespace {

using ir::DataType;
using ir::Dim;
using ir::Graph;
using ir::ValueId;
using loader::graph_builder::build_graph;
using loader::graph_builder::BuiltGraph;
using testing::model_proto;
using testing::model_text;

// Records a failure through `EXPECT_TRUE` and returns an empty BuiltGraph, so a test can go on and
// report its later checks.
BuiltGraph build(std::string_view text) {
  auto built = build_graph(model_proto(text));
  EXPECT_TRUE(built) << built.error().to_string();
  return built ? std::move(*built) : BuiltGraph{};
}

// Returns the fixed word "built" on success, so tests expecting an error fail with a readable
// value.
std::string build_error(std::string_view text) {
  auto built = build_graph(model_proto(text));
  return built ? std::string("built") : built.error().to_string();
}

// Resolves a name through the builder's scope and then reads that value from the graph's value
// table.
const ir::Value& named(const BuiltGraph& b, const std::string& name) { return b.graph.value(b.scope.at(name)); }

// `count` names that all land in one bucket of a std::hash table with `buckets` buckets.
std::vector<std::string> names_colliding_under_std_hash(std::size_t count, std::size_t buckets) {
  std::vector<std::string> names;
  for (std::uint64_t i = 0; names.size() < count; ++i) {
    std::string name = "n" + std::to_string(i);
    if (std::hash<std::string>{}(name) % buckets == 0) names.push_back(std::move(name));
  }
  return names;
}

// The longest bucket chain a lookup of one of `names` walks in `map`.
template <typename Map>
std::size_t longest_chain(const Map& map, const std::vector<std::string>& names) {
  std::size_t longest = 0;
  for (const auto& name : names) longest = std::max(longest, map.bucket_size(map.bucket(name)));
  return longest;
}

TEST(GraphBuilder, NamesCraftedToCollideUnderTheStandardHashDoNotCollideInTheGraphMaps) {
  // The same names fill the scope map (inputs), the symbol table (dimension names), the
  // opset imports (domains) and a node's attributes; a table's bucket count depends only on
  // how many entries it holds, so a first build with plain names tells each map's count.
  constexpr std::size_t kCount = 2000;
  // Each name is used four ways: as an attribute on the single Neg node, as a graph input, as that
  // input's only dim_param, and as an opset domain.
  auto model_with = [](const std::vector<std::string>& names) {
    std::string graph = "node { op_type: \"Neg\" input: \"x\" output: \"y\" ";
    for (const auto& n : names) graph += "attribute { name: \"" + n + "\" type: INT i: 1 } ";
    graph += "} ";
    std::string opsets;
    for (const auto& n : names) {
      graph += "input { name: \"" + n + "\" type { tensor_type { elem_type: 1 shape { dim { dim_param: \"" + n +
               "\" } } } } } ";
      opsets += "opset_import { domain: \"" + n + "\" version: 1 } ";
    }
    return model_text(graph, opsets);
  };
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < kCount; ++i) plain.push_back("p" + std::to_string(i));
  // The plain names do not collide, and this first build exists only to read the bucket counts
  // each map reaches at 2,000 entries.
  const BuiltGraph first = build(model_with(plain));
  const ir::Node& first_node = first.graph.node(ir::NodeId{0});
  // The scope is a flat table: names sharing the low bits of an unkeyed hash would all probe
  // from one slot.
  const std::map<std::string, std::size_t> buckets{
      {"scope", 4096},
      {"symbol_names", first.graph.symbol_names.bucket_count()},
      {"opset_imports", first.graph.opset_imports.bucket_count()},
      {"attributes", first_node.attributes.bucket_count()}};

  // For each map the names are chosen to collide at that map's own bucket count, so an unkeyed
  // std::hash would put them all in one chain.
  for (const auto& [map, count] : buckets) {
    SCOPED_TRACE(map);
    const auto names = names_colliding_under_std_hash(kCount, count);
    const BuiltGraph b = build(model_with(names));
    const ir::Node& node = b.graph.node(ir::NodeId{0});
    // The scope also holds the node's x and y, hence 2,002 entries. Symbols and attributes hold
    // exactly one entry per name.
    ASSERT_EQ(b.scope.size(), kCount + 2);
    ASSERT_EQ(b.graph.symbol_names.size(), kCount);
    ASSERT_EQ(node.attributes.size(), kCount);
    // A random key spreads them: far from every name in one chain.
    if (map == "scope") {
      // Linear probing at half load: a random key's longest probe over 2,002 names is about 15,
      // past 40 about once in a thousand draws; colliding names would probe about 2,000.
      EXPECT_LE(b.scope.longest_probe(), 100u);
      continue;
    }
    const std::size_t longest = map == "symbol_names"  ? longest_chain(b.graph.symbol_names, names)
                                : map == "opset_imports" ? longest_chain(b.graph.opset_imports, names)
                                                         : longest_chain(node.attributes, names);
    // 32 leaves room for chance clustering, but is nowhere near the 2,000 that a single shared
    // chain would give.
    EXPECT_LE(longest, 32u);
  }
}

TEST(GraphBuilder, OpsetImportsKeepPositiveVersionsUnderTheEmptyDomain) {
  // "" and "ai.onnx" fold into the single key "", which ends at 18. "com.x" at version 0 is
  // dropped because it is not positive.
  auto b = build(
      "ir_version: 8 opset_import { domain: \"\" version: 17 } opset_import { domain: \"ai.onnx\" version: 18 } "
      "opset_import { domain: \"com.x\" version: 0 } graph { }");
  EXPECT_THAT(b.graph.opset_imports, ::testing::UnorderedElementsAre(::testing::Pair("", 18u)));
  // Opset imports alone do not make a model, and a missing graph is refused.
  EXPECT_EQ(build_error("ir_version: 8 opset_import { version: 17 }"),
            "graph construction failed: ModelProto has no graph");
}

TEST(GraphBuilder, Initializers) {
  // The second "w" initializer replaces the first in the scope. The unnamed initializer still
  // makes a value, so three values are live.
  auto b = build(model_text(
      "initializer { name: \"w\" data_type: 1 dims: 1 float_data: 1 } "
      "initializer { name: \"w\" data_type: 7 dims: 2 int64_data: 1 int64_data: 2 } "
      "initializer { name: \"\" data_type: 1 } "
      "input { name: \"w\" type { tensor_type { elem_type: 7 } } } "
      "node { op_type: \"Identity\" input: \"w\" output: \"y\" } output { name: \"y\" }"));
  // Two values for w; the later one takes the name, and the input listing adds nothing.
  EXPECT_EQ(b.graph.values.live, 3u);
  // ValueId 1 is the second initializer, the Int64 one with two elements.
  EXPECT_EQ(b.scope.at("w"), ValueId{1});
  EXPECT_EQ(named(b, "w").dtype, DataType::Int64);
  EXPECT_EQ(named(b, "w").dims, std::vector<Dim>{Dim::known(2)});
  // Because the name already belongs to an initializer, the matching input entry neither becomes a
  // graph input nor changes the value's type.
  EXPECT_FALSE(named(b, "w").is_graph_input);
  EXPECT_TRUE(b.graph.inputs.empty());
  EXPECT_TRUE(b.graph.has_declared_shape(b.scope.at("w")));
  // Top-level payloads are attached later by the loader.
  EXPECT_TRUE(b.graph.initializers.empty());

  // An unsupported data_type is reported before the negative dimension is checked.
  EXPECT_EQ(build_error(model_text("initializer { name: \"w\" data_type: 0 dims: -1 }")),
            "unsupported ONNX data_type 0 at initializer 'w'");
  EXPECT_EQ(build_error(model_text("initializer { name: \"w\" data_type: 1 dims: 2 dims: -1 }")),
            "graph construction failed: initializer 'w' has a negative dimension -1 at axis 1");
}

TEST(GraphBuilder, DeclaredTypesAndSymbols) {
  // Dimensions: a named "N", a negative value, an empty dim_param, and the known size 5.
  const char* shape =
      "shape { dim { dim_param: \"N\" } dim { dim_value: -1 } dim { dim_param: \"\" } dim { dim_value: 5 } }";
  auto b = build(model_text(
      fmt::format("input {{ name: \"a\" type {{ tensor_type {{ elem_type: 1 {0} }} }} }} "
                  "input {{ name: \"b\" type {{ tensor_type {{ elem_type: 10 {0} }} }} }} "
                  "input {{ name: \"untyped\" }} "
                  "input {{ name: \"seq\" type {{ sequence_type {{ elem_type {{ tensor_type {{ elem_type: 0 }} }} }} }} }} "
                  "input {{ name: \"noshape\" type {{ tensor_type {{ elem_type: 7 }} }} }} "
                  "input {{ name: \"scalar\" type {{ tensor_type {{ elem_type: 7 shape {{ }} }} }} }} "
                  "input {{ name: \"\" }} "
                  "value_info {{ name: \"y\" type {{ tensor_type {{ elem_type: 6 }} }} }} "
                  "node {{ op_type: \"Identity\" input: \"a\" output: \"y\" }} "
                  "output {{ name: \"y\" type {{ tensor_type {{ elem_type: 1 shape {{ dim {{ dim_value: 3 }} }} }} }} }} "
                  "output {{ name: \"y\" }} output {{ name: \"\" }}",
                  shape)));
  const auto& a = named(b, "a").dims;
  const auto& bd = named(b, "b").dims;
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(bd.size(), 4u);
  // The same dim_param "N" in two inputs resolves to one shared symbol.
  EXPECT_EQ(a[0], bd[0]);
  EXPECT_EQ(b.graph.symbols.at(*a[0].symbol_id()).name, "N");
  // The negative value and the empty dim_param each get a fresh symbol, one per occurrence: four
  // distinct indices across the two inputs.
  std::set<std::uint32_t> anonymous{a[1].symbol_id()->index, a[2].symbol_id()->index, bd[1].symbol_id()->index,
                                    bd[2].symbol_id()->index};
  EXPECT_EQ(anonymous.size(), 4u);
  EXPECT_EQ(a[3], Dim::known(5));
  EXPECT_EQ(named(b, "b").dtype, DataType::Float16);

  // A value with no type and a sequence value both get neither a declared dtype nor a declared
  // shape. The elem_type 0 inside the sequence is not reported.
  for (const char* name : {"untyped", "seq"}) {
    EXPECT_FALSE(b.graph.has_declared_dtype(b.scope.at(name))) << name;
    EXPECT_FALSE(b.graph.has_declared_shape(b.scope.at(name))) << name;
  }
  EXPECT_TRUE(b.graph.has_declared_dtype(b.scope.at("noshape")));
  // A tensor type without a shape declares only the dtype. An empty `shape { }` declares a rank-0
  // shape.
  EXPECT_FALSE(b.graph.has_declared_shape(b.scope.at("noshape")));
  EXPECT_TRUE(b.graph.has_declared_shape(b.scope.at("scalar")));
  EXPECT_TRUE(named(b, "scalar").dims.empty());
  // Seven inputs are listed, but the unnamed one is not a graph input, which leaves six.
  EXPECT_EQ(b.graph.inputs.size(), 6u);

  // value_info wins over the output's type; the output is listed twice.
  EXPECT_EQ(named(b, "y").dtype, DataType::Int32);
  // The unnamed output is dropped, while the duplicated "y" stays twice.
  EXPECT_EQ(b.graph.outputs, (std::vector<ValueId>{b.scope.at("y"), b.scope.at("y")}));

  EXPECT_EQ(build_error(model_text("input { name: \"x\" type { tensor_type { elem_type: 0 } } }")),
            "unsupported ONNX data_type 0 at value-info 'x'");
}

TEST(GraphBuilder, NodesReferToValuesByName) {
  auto b = build(model_text(
      "input { name: \"x\" type { tensor_type { elem_type: 1 } } } "
      "node { name: \"first\" op_type: \"Add\" domain: \"ai.onnx\" input: \"x\" input: \"\" input: \"later\" "
      "output: \"\" doc_string: \"d\" "
      "attribute { name: \"k\" type: INT i: 1 } attribute { name: \"k\" type: INT i: 2 } } "
      "node { op_type: \"Op\" domain: \"com.x\" input: \"x\" output: \"later\" }"));
  const Graph& g = b.graph;
  const auto& first = g.node(ir::NodeId{0});
  EXPECT_EQ(first.name, "first");
  // "ai.onnx" is stored as the empty default domain, and "com.x" is kept as written.
  EXPECT_EQ(first.domain, "");
  EXPECT_EQ(first.doc_string, "d");
  EXPECT_EQ(g.node(ir::NodeId{1}).domain, "com.x");
  // A node without doc_string gets nullopt rather than an empty string.
  EXPECT_EQ(g.node(ir::NodeId{1}).doc_string, std::nullopt);
  ASSERT_EQ(first.inputs.size(), 3u);
  // An empty input name becomes an absent input, not a value.
  EXPECT_EQ(first.inputs[1], std::nullopt);
  // The forward reference is one value, undeclared until the later node produces it.
  const ValueId later = *first.inputs[2];
  EXPECT_EQ(g.value(later).producer, ir::NodeId{1});
  EXPECT_FALSE(g.has_declared_dtype(later));
  // An unnamed output is an unnamed Float32 value that counts as declared.
  const ir::Value& unnamed = g.value(first.outputs[0]);
  EXPECT_EQ(unnamed.name, std::nullopt);
  EXPECT_TRUE(g.has_declared_dtype(unnamed.id));
  // Of the duplicated attributes "k", the later one, 2, is kept.
  EXPECT_EQ(*first.attribute("k")->get_if<std::int64_t>(), 2);
}

TEST(GraphBuilder, SubgraphsHaveTheirOwnScopeAndAreRegisteredOnce) {
  const std::string text = model_text(
      "input { name: \"x\" type { tensor_type { elem_type: 1 shape { dim { dim_param: \"N\" } } } } } "
      "node { op_type: \"Loop\" input: \"x\" output: \"y\" attribute { name: \"body\" type: GRAPH g { "
      "  input { name: \"i\" type { tensor_type { elem_type: 1 shape { dim { dim_param: \"N\" } } } } } "
      "  initializer { name: \"c\" data_type: 1 dims: 1 float_data: 2 } "
      "  initializer { name: \"e\" data_type: 1 dims: 1 data_location: EXTERNAL } "
      "  node { op_type: \"Add\" input: \"x\" input: \"c\" output: \"o\" } output { name: \"o\" } } } } "
      "node { op_type: \"If\" input: \"x\" output: \"z\" attribute { name: \"branches\" type: GRAPHS "
      "  graphs { node { op_type: \"Neg\" input: \"x\" output: \"n\" } } graphs { } } }");
  // The loader's build frees each node's message once built; the result is the same.
  for (const bool releasing : {false, true}) {
    SCOPED_TRACE(releasing ? "releasing subgraph messages" : "keeping the model");
    auto model = model_proto(text);
    // Both build modes run on a fresh parse, so the checks on the model after the build see only
    // what that mode did.
    auto b = releasing ? loader::graph_builder::build_graph_releasing_subgraphs(model) : build_graph(model);
    ASSERT_TRUE(b) << b.error().to_string();
    // The releasing build clears every top-level node's attributes, and the normal build leaves
    // them in place.
    for (const auto& node : model.graph->node) EXPECT_EQ(node.attribute.empty(), releasing);
    if (!releasing) {
      EXPECT_TRUE(model.graph->node.at(0).attribute.at(0).g);
      EXPECT_EQ(model.graph->node.at(1).attribute.at(0).graphs.at(0).node.size(), 1U);
    }
    // Graph inputs are left alone in both modes.
    EXPECT_EQ(model.graph->input.size(), 1U);

    const Graph& g = b->graph;
    const auto& body_ref = *g.node(ir::NodeId{0}).attribute("body")->get_if<ir::GraphRef>();
    // The subgraph table and the attribute share one graph object, keyed by node and attribute
    // name.
    EXPECT_EQ(g.subgraphs.at(ir::SubgraphKey{ir::NodeId{0}, "body"}), body_ref.shared());
    // Each element of a GRAPHS attribute is registered under the attribute name with its index, so
    // the If adds two entries and the Loop one, three in all.
    ASSERT_TRUE(g.subgraphs.contains(ir::SubgraphKey{ir::NodeId{1}, "branches[0]"}));
    EXPECT_TRUE(g.subgraphs.contains(ir::SubgraphKey{ir::NodeId{1}, "branches[1]"}));
    EXPECT_EQ(g.subgraphs.size(), 3u);
    EXPECT_EQ(g.subgraphs.at(ir::SubgraphKey{ir::NodeId{1}, "branches[0]"})->nodes.live, 1U);

    const Graph& body = *body_ref;
    // The body records no opset imports of its own.
    EXPECT_TRUE(body.opset_imports.empty());
    // The outer x is a placeholder of the body, without producer and undeclared.
    const ir::Value* outer = nullptr;
    for (const auto& slot : body.values.slots) {
      if (slot && slot->name == "x") outer = &*slot;
    }
    ASSERT_NE(outer, nullptr);
    EXPECT_FALSE(outer->producer);
    EXPECT_FALSE(body.has_declared_dtype(outer->id));
    EXPECT_FALSE(body.has_declared_shape(outer->id));
    // Own symbol table; inline initializers carry their payload, external ones none.
    EXPECT_EQ(body.symbols.size(), 1u);
    EXPECT_EQ(body.initializers.size(), 1u);
    // The one float entry becomes 4 payload bytes. The external initializer "e" holds no payload
    // and is not listed.
    const auto& c = *body.initializers.begin()->second.as_inline();
    EXPECT_EQ(c.bytes().size(), 4u);
  }
}

TEST(GraphBuilder, DeeplyNestedGraphsAreStoredOncePerLevel) {
  // Twenty levels would be a million copies if each level stored its body twice.
  std::string graph = "node { op_type: \"Identity\" input: \"a\" output: \"b\" }";
  for (int i = 0; i < 20; ++i) {
    graph = "node { op_type: \"Loop\" attribute { name: \"body\" type: GRAPH g { " + graph + " } } }";
  }
  auto b = build(model_text(graph));
  std::size_t levels = 0;
  // The walk follows the first subgraph at each level and stops at the innermost Identity graph,
  // which has none, so it counts exactly 20.
  for (const Graph* g = &b.graph; !g->subgraphs.empty(); g = g->subgraphs.begin()->second.get()) ++levels;
  EXPECT_EQ(levels, 20u);
}

using loader::graph_builder::convert_attribute;
using loader::proto::AttributeProto;

// Wraps the attribute text in a node X and converts it against a fresh Graph. An empty optional
// means that the attribute was dropped rather than that conversion failed.
std::optional<ir::Attribute> attribute(std::string_view attr_text) {
  auto model = model_proto(model_text(fmt::format("node {{ op_type: \"X\" attribute {{ {} }} }}", attr_text)));
  Graph g;
  auto converted = convert_attribute(g, model.graph->node.at(0).attribute.at(0));
  EXPECT_TRUE(converted) << converted.error().to_string();
  return converted ? *converted : std::nullopt;
}

// Returns the fixed word "converted" on success, including when the attribute is dropped.
std::string attribute_error(std::string_view attr_text) {
  auto model = model_proto(model_text(fmt::format("node {{ op_type: \"X\" attribute {{ {} }} }}", attr_text)));
  Graph g;
  auto converted = convert_attribute(g, model.graph->node.at(0).attribute.at(0));
  return converted ? std::string("converted") : converted.error().to_string();
}

TEST(GraphBuilder, EveryShapeReadFromTheModelHasAtMost64Dimensions) {
  // Repeats one field text `rank` times, so the same builders give both the accepted and the
  // refused rank.
  auto ones = [](std::size_t rank, const char* field) {
    std::string text;
    for (std::size_t i = 0; i < rank; ++i) text += std::string(field) + " ";
    return text;
  };
  auto shape = [&](std::size_t rank) { return "shape { " + ones(rank, "dim { dim_value: 1 }") + "}"; };
  auto tensor = [&](std::size_t rank) {
    return "data_type: 1 " + ones(rank, "dims: 1") + " float_data: 0";
  };
  auto node_with = [](const std::string& attribute) {
    return "node { op_type: \"Constant\" output: \"y\" attribute { name: \"a\" " + attribute + " } }";
  };
  // Each place, written with `rank` dimensions, and the name the refusal gives it.
  struct Place {
    std::function<std::string(std::size_t)> graph;
    std::string what;
  };
  // Each place reads dimensions from a different source: initializer dims, tensor and
  // sparse-tensor value types, graph outputs, tensor and tensor-list attributes, a sparse tensor's
  // own dims or its values' dims, TYPE_PROTO shapes, and an initializer inside a GRAPH attribute.
  const Place places[] = {
      {[&](std::size_t r) { return "initializer { name: \"w\" " + tensor(r) + " }"; }, "initializer 'w'"},
      {[&](std::size_t r) { return "input { name: \"x\" type { tensor_type { elem_type: 1 " + shape(r) + " } } }"; },
       "value-info 'x'"},
      {[&](std::size_t r) {
         return "value_info { name: \"v\" type { sparse_tensor_type { elem_type: 1 " + shape(r) + " } } }";
       },
       "value-info 'v'"},
      {[&](std::size_t r) { return "output { name: \"o\" type { tensor_type { elem_type: 1 " + shape(r) + " } } }"; },
       "value-info 'o'"},
      {[&](std::size_t r) { return node_with("type: TENSOR t { name: \"t\" " + tensor(r) + " }"); },
       "attribute tensor 't'"},
      {[&](std::size_t r) { return node_with("type: TENSORS tensors { name: \"t\" " + tensor(r) + " }"); },
       "attribute tensor 't'"},
      {[&](std::size_t r) {
         return node_with("type: SPARSE_TENSOR sparse_tensor { values { name: \"v\" data_type: 1 dims: 1 "
                          "float_data: 0 } indices { data_type: 7 dims: 1 int64_data: 0 } " +
                          ones(r, "dims: 1") + " }");
       },
       "sparse tensor"},
      {[&](std::size_t r) {
         return node_with("type: SPARSE_TENSOR sparse_tensor { values { name: \"v\" " + tensor(r) +
                          " } indices { data_type: 7 dims: 1 int64_data: 0 } dims: 1 }");
       },
       "attribute tensor 'v'"},
      {[&](std::size_t r) { return node_with("type: TYPE_PROTO tp { tensor_type { elem_type: 1 " + shape(r) + " } }"); },
       "type-proto attribute"},
      {[&](std::size_t r) {
         return node_with("type: GRAPH g { initializer { name: \"inner\" " + tensor(r) + " } }");
       },
       "initializer 'inner'"},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    // 64 dimensions build, and 65 fail with a message naming where the shape was read.
    EXPECT_EQ(build_error(model_text(place.graph(64))), "built");
    EXPECT_EQ(build_error(model_text(place.graph(65))),
              "graph construction failed: " + place.what + " has 65 dimensions, more than the limit of 64");
  }
}

TEST(AttributeConversion, TypedAttributesReadOnlyTheirField) {
  using K = ir::AttributeKind;
  struct Case {
    const char* text;
    std::optional<K> kind;
  };
  // With an explicit type only that field is read. FLOAT ignores "ints: 3", and a payload-carrying
  // type with no payload is dropped. List types with no entries are still kept as empty lists.
  const Case cases[] = {
      {"name: \"a\" type: INT i: 0", K::Int},
      {"name: \"a\" type: INTS", K::Ints},
      {"name: \"a\" type: FLOAT ints: 3", K::Float},
      {"name: \"a\" type: STRING s: \"\\377\"", K::String},
      {"name: \"a\" type: TENSOR", std::nullopt},
      {"name: \"a\" type: GRAPH", std::nullopt},
      {"name: \"a\" type: SPARSE_TENSOR", std::nullopt},
      {"name: \"a\" type: TYPE_PROTO", std::nullopt},
      {"name: \"a\" type: TENSORS tensors { data_type: 1 dims: 0 }", K::Tensors},
      {"name: \"a\" type: STRINGS strings: \"x\"", K::Strings},
      {"name: \"a\" type: FLOATS", K::Floats},
      {"name: \"a\" type: GRAPHS", K::Graphs},
      {"name: \"a\" type: SPARSE_TENSORS", K::SparseTensors},
      {"name: \"a\" type: TYPE_PROTOS", K::TypeProtos},
      // Kind inferred from the fields when the type is UNDEFINED or unknown.
      {"name: \"a\"", std::nullopt},
      {"name: \"a\" f: nan", K::Float},
      {"name: \"a\" f: -0.0", std::nullopt},
      {"name: \"a\" floats: 1 ints: 2", K::Floats},
      {"name: \"a\" tensors { data_type: 1 dims: 0 }", std::nullopt},
      {"name: \"a\" type: 15 i: 4", K::Int},
      {"name: \"a\" i: 4 s: \"x\"", K::String},
      {"name: \"a\" g { } t { data_type: 1 dims: 0 }", K::Graph},
      {"name: \"a\" t { data_type: 1 dims: 0 } ints: 1", K::Tensor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto attr = attribute(c.text);
    ASSERT_EQ(attr.has_value(), c.kind.has_value());
    if (attr) {
      EXPECT_EQ(attr->kind(), *c.kind);
    }
  }
  // The octal escape is one byte, 0xff, and it is kept as raw bytes.
  EXPECT_EQ(*attribute("name: \"a\" type: STRING s: \"\\377\"")->get_if<std::string>(), "\xff");
  // A NaN float is kept rather than being treated as unset.
  EXPECT_TRUE(std::isnan(*attribute("name: \"a\" f: nan")->get_if<float>()));
}

TEST(AttributeConversion, TensorsSparseTensorsAndTheirErrors) {
  // data_type 10 is Float16, and its int32_data entry 15360 (0x3C00) is stored as two bytes, low
  // byte first: 00 3C.
  const auto t = attribute("name: \"a\" type: TENSOR t { data_type: 10 dims: 1 int32_data: 15360 }");
  const auto& data = *t->get_if<ir::TensorData>()->as_inline();
  EXPECT_EQ(std::vector<std::uint8_t>(data.bytes().begin(), data.bytes().end()),
            (std::vector<std::uint8_t>{0x00, 0x3C}));

  const auto sparse = attribute(
      "name: \"a\" type: SPARSE_TENSOR sparse_tensor { values { data_type: 1 dims: 1 float_data: 1 } "
      "indices { data_type: 7 dims: 1 int64_data: 3 } dims: 4 dims: 2 }");
  // The sparse tensor keeps its own dims (4, 2), apart from the dims of its values and indices.
  EXPECT_EQ(sparse->get_if<ir::SparseTensorData>()->dims, (std::vector<std::uint64_t>{4, 2}));
  EXPECT_EQ(sparse->get_if<ir::SparseTensorData>()->indices().dtype(), ir::DataType::Int64);
  EXPECT_EQ(sparse->get_if<ir::SparseTensorData>()->values().dims(), (std::vector<std::uint64_t>{1}));

  struct Case {
    const char* text;
    const char* error;
  };
  // Unnamed tensors print as ''. Sparse tensors check values before indices, so an empty one
  // reports values missing. A negative sparse dim reports its axis. TYPE_PROTO errors name the
  // part that failed. The last case needs 2 entries but holds 1.
  const Case cases[] = {
      {"name: \"a\" type: TENSOR t { name: \"c\" data_type: 27 }", "unsupported ONNX data_type 27 at attribute tensor 'c'"},
      {"name: \"a\" type: TENSORS tensors { data_type: 1 dims: 0 } tensors { data_type: 0 }",
       "unsupported ONNX data_type 0 at attribute tensor ''"},
      {"name: \"a\" type: SPARSE_TENSOR sparse_tensor { values { data_type: 1 dims: 0 } }",
       "graph construction failed: sparse tensor is missing indices"},
      {"name: \"a\" type: SPARSE_TENSOR sparse_tensor { }", "graph construction failed: sparse tensor is missing values"},
      {"name: \"a\" type: SPARSE_TENSOR sparse_tensor { values { data_type: 1 dims: 0 } indices { data_type: 7 dims: 0 } dims: 4 "
       "dims: -2 }",
       "graph construction failed: sparse tensor has a negative dimension -2 at axis 1"},
      {"name: \"a\" type: TYPE_PROTO tp { map_type { key_type: 0 value_type { tensor_type { elem_type: 1 } } } }",
       "unsupported ONNX data_type 0 at type-proto attribute (map key)"},
      {"name: \"a\" type: TYPE_PROTO tp { tensor_type { elem_type: 30 } }",
       "unsupported ONNX data_type 30 at type-proto attribute (tensor)"},
      {"name: \"a\" type: TYPE_PROTO tp { sparse_tensor_type { elem_type: -1 } }",
       "unsupported ONNX data_type -1 at type-proto attribute (sparse tensor)"},
      {"name: \"a\" type: TENSOR t { name: \"c\" data_type: 1 dims: 2 float_data: 1 }",
       "graph construction failed: tensor \"c\" of type Float32 holds 1 entries but its dimensions need 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(attribute_error(c.text), c.error);
  }
}

TEST(AttributeConversion, TypeProtos) {
  // A sequence with no element type gets elem_type 1 and a default element TypeInfo.
  const auto seq = attribute("name: \"a\" type: TYPE_PROTO tp { sequence_type { } }");
  const auto& info = *seq->get_if<ir::TypeInfo>();
  EXPECT_EQ(info.kind, ir::TypeInfo::Kind::Sequence);
  EXPECT_EQ(info.elem_type, 1);
  ASSERT_TRUE(info.elem);
  EXPECT_EQ(*info.elem, ir::TypeInfo{});

  const auto no_shape = attribute("name: \"a\" type: TYPE_PROTO tp { tensor_type { elem_type: 7 } }");
  const auto empty_shape = attribute("name: \"a\" type: TYPE_PROTO tp { tensor_type { elem_type: 7 shape { } } }");
  // Inside a TYPE_PROTO attribute, a missing shape and an empty shape compare equal. For
  // value-info, an empty shape declares rank 0 instead.
  EXPECT_EQ(*no_shape, *empty_shape);

  const auto map = attribute("name: \"a\" type: TYPE_PROTO tp { map_type { key_type: 8 } }");
  EXPECT_EQ(map->get_if<ir::TypeInfo>()->kind, ir::TypeInfo::Kind::Map);
  // A map's key_type is carried in elem_type.
  EXPECT_EQ(map->get_if<ir::TypeInfo>()->elem_type, 8);
}

}  // namespace
}  // namespace corvane::onnx
