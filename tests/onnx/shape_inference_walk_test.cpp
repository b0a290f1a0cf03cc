// The shape-inference graph walk over graphs built from text models: ordering, seeding, shape
// data across nodes, reconciliation with declared outputs, write-back, subgraphs and If merges.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "common/memory_limit.h"
#include "model_text.h"
#include "onnx/loader/graph_builder.h"
#include "onnx/loader/weights.h"
#include "onnx/shape_inference/infer.h"

namespace corvane::onnx::shape_inference {
namespace {

using ir::DataType;
using ir::Dim;

// Holds a built graph after inference has written into it, plus the walk's result, which starts as
// an empty report. The lookup helpers search by name and throw when nothing matches, so a missing
// value fails the test at once.
struct Walk {
  ir::Graph graph;
  std::expected<InferenceReport, ShapeInferenceError> report = InferenceReport{};

  // Scans the value slots of the given graph (the main graph when g is null) in order and returns
  // the first one with that name; empty slots are skipped.
  const ir::Value& value(std::string_view name, const ir::Graph* g = nullptr) const {
    if (!g) g = &graph;
    for (const auto& slot : g->values.slots) {
      if (slot && slot->name == name) return *slot;
    }
    throw std::runtime_error("no value " + std::string(name));
  }
  ir::ValueId id(std::string_view name) const { return value(name).id; }
  // Returns the first subgraph whose attribute key has this name, such as "then_branch" or "body".
  const ir::Graph& subgraph(std::string_view attr) const {
    for (const auto& [key, sub] : graph.subgraphs) {
      if (key.name == attr) return *sub;
    }
    throw std::runtime_error("no subgraph");
  }
  // Maps success to "ok" so that tests can compare the result of any walk with a plain string.
  std::string error() const { return report ? "ok" : report.error().to_string(); }
};

// The built graph of a text model with its initializers attached, walked by shape inference.
Walk walk(std::string_view text, bool strict = false, void (*edit)(ir::Graph&) = nullptr) {
  // Parses the text model, builds its graph and attaches initializers, loading external data
  // relative to the working directory. Inference then runs with the default handlers over the
  // graph's own opset imports, and strict decides whether clashes with declared types are errors.
  const auto model = testing::model_proto(text);
  auto built = loader::graph_builder::build_graph(model);
  EXPECT_TRUE(built) << built.error().to_string();
  Walk w{std::move(built->graph)};
  auto store = loader::weights::load_external_data(model, ".", built->scope);
  EXPECT_TRUE(store);
  // Initializers are attached before inference so that handlers can read their contents, such as
  // the constant 2 multiplied into the shape in the first test.
  for (const auto& [id, data] : store->initializers) w.graph.set_initializer(id, data);
  // The edit runs after loading and before inference, so a test can pre-seed graph state that
  // inference will then meet.
  if (edit) edit(w.graph);
  const OpsetMap opset(w.graph.opset_imports.begin(), w.graph.opset_imports.end());
  w.report = infer_shapes(HandlerRegistry::with_defaults(), w.graph, opset, strict);
  return w;
}

// Element type 1 is what the tests below read back as Float32; 7, 9 and 10 are used for Int64,
// Bool and Float16 inputs.
constexpr std::string_view kFloat = "elem_type: 1";
// Builds a text-format tensor type; an empty dims string gives a rank-0 shape.
std::string tensor_type(std::string_view dims, std::string_view elem = kFloat) {
  return fmt::format("type {{ tensor_type {{ {} shape {{ {} }} }} }}", elem, dims);
}
// The integer overload gives a fixed extent; the string overload gives a named symbolic one.
std::string dim(std::int64_t v) { return fmt::format("dim {{ dim_value: {} }}", v); }
std::string dim(std::string_view p) { return fmt::format("dim {{ dim_param: \"{}\" }}", p); }

bool is_symbol(const Dim& d) { return !d.is_known(); }

// Shape of x {batch, 4} carries the contents [batch, 4], and Mul by 2 turns them into [2*batch,
// 8]. ConstantOfShape turns contents into dims, so y and z both get {2*batch, 8}. The composite
// 2*batch is one unnamed symbol, created once and shared.
TEST(Walk, ShapeDataFlowsIntoConstantOfShapeAndCompositeDimsShareASymbol) {
  const auto w = walk(testing::model_text(
      "node { input: \"x\" output: \"s\" op_type: \"Shape\" } "
      "node { input: \"s\" input: \"two\" output: \"s2\" op_type: \"Mul\" } "
      "node { input: \"s2\" output: \"y\" op_type: \"ConstantOfShape\" } "
      "node { input: \"s2\" output: \"z\" op_type: \"ConstantOfShape\" } "
      "node { input: \"s2\" output: \"u\" op_type: \"Unknown\" domain: \"com.example\" } "
      "node { input: \"u\" output: \"v\" op_type: \"Relu\" } "
      "initializer { name: \"two\" data_type: 7 int64_data: 2 } "
      "input { name: \"x\" " + tensor_type(dim("batch") + dim(4)) + " } "
      "output { name: \"y\" } output { name: \"z\" } output { name: \"v\" }",
      "opset_import { domain: \"com.example\" version: 1 }"));
  ASSERT_TRUE(w.report) << w.error();
  const auto& y = w.value("y");
  const auto& z = w.value("z");
  EXPECT_EQ(y.dtype, DataType::Float32);
  ASSERT_EQ(y.dims.size(), 2u);
  EXPECT_TRUE(is_symbol(y.dims[0]));
  EXPECT_NE(y.dims[0], w.value("x").dims[0]);  // 2*batch
  EXPECT_EQ(y.dims[1], Dim::known(8));
  EXPECT_EQ(z.dims, y.dims);
  // The composite dimension is registered in the graph's symbol table without a name.
  EXPECT_TRUE(w.graph.symbols.contains(*y.dims[0].symbol_id()));
  EXPECT_FALSE(w.graph.symbols.at(*y.dims[0].symbol_id()).name);
  EXPECT_EQ(w.value("s2").dims, std::vector<Dim>{Dim::known(2)});
  EXPECT_EQ(w.value("s2").dtype, DataType::Int64);
  // An operator without a handler leaves its output, and what only depends on it, unknown.
  auto unresolved = std::vector<ir::ValueId>{w.id("u"), w.id("v")};
  std::sort(unresolved.begin(), unresolved.end());
  EXPECT_EQ(w.report->unresolved, unresolved);
  // Inferred types are written as inferred, not as declared.
  EXPECT_FALSE(w.graph.has_declared_dtype(w.id("y")));
  EXPECT_EQ(w.report->symbols_created, 1u);
}

// Add of x with itself infers {1, 16} Float32, against a declared {1, 8} Float16. In lenient mode
// the inferred dims and element type replace the declared ones; in strict mode the clash is an
// error and the declared shape stays.
TEST(Walk, ReconcilesGraphOutputsWithTheirDeclaredShapes) {
  const std::string body =
      "node { input: \"x\" input: \"x\" output: \"y\" op_type: \"Add\" } "
      "input { name: \"x\" " + tensor_type(dim(1) + dim(16)) + " } "
      "output { name: \"y\" " + tensor_type(dim(1) + dim(8), "elem_type: 10") + " }";
  const auto lenient = walk(testing::model_text(body));
  ASSERT_TRUE(lenient.report);
  EXPECT_EQ(lenient.value("y").dims, (std::vector<Dim>{Dim::known(1), Dim::known(16)}));
  EXPECT_EQ(lenient.value("y").dtype, DataType::Float32);  // inferred element type wins
  const auto strict = walk(testing::model_text(body), true);
  EXPECT_EQ(strict.error(), fmt::format("value ValueId({}): inferred dim 16 conflicts with declared dim 8 at axis 1",
                                        strict.id("y").index));
  EXPECT_EQ(strict.value("y").dims, (std::vector<Dim>{Dim::known(1), Dim::known(8)}));  // nothing written

  const std::string rank =
      "node { input: \"x\" output: \"y\" op_type: \"Relu\" } "
      "input { name: \"x\" " + tensor_type(dim(1) + dim(2) + dim(3)) + " } "
      "output { name: \"y\" " + tensor_type(dim(1) + dim(2)) + " }";
  // A rank clash follows the same rule: lenient mode keeps the inferred rank 3, and strict mode
  // reports it.
  EXPECT_EQ(walk(testing::model_text(rank)).value("y").dims.size(), 3u);
  const auto rank_strict = walk(testing::model_text(rank), true);
  EXPECT_EQ(rank_strict.error(), fmt::format("value ValueId({}): inferred rank 3 conflicts with declared rank 2",
                                             rank_strict.id("y").index));

  // A declared constant fills an inferred symbol; a declared symbol never replaces one.
  const auto fill = walk(testing::model_text(
      "node { input: \"a\" input: \"b\" output: \"y\" op_type: \"Add\" } "
      "input { name: \"a\" " + tensor_type(dim(3) + dim("p")) + " } "
      "input { name: \"b\" " + tensor_type(dim(4) + dim("q")) + " } "
      "output { name: \"y\" " + tensor_type(dim("N") + dim(8)) + " }"), true);
  ASSERT_FALSE(fill.report);  // 3 against 4 under strict broadcasting
  EXPECT_EQ(fill.error(), "op `Add`: incompatible broadcast dims 3 and 4");
  const auto filled = walk(testing::model_text(
      "node { input: \"a\" input: \"b\" output: \"y\" op_type: \"Add\" } "
      "input { name: \"a\" " + tensor_type(dim(3) + dim("p")) + " } "
      "input { name: \"b\" " + tensor_type(dim(4) + dim("q")) + " } "
      "output { name: \"y\" " + tensor_type(dim("N") + dim(8)) + " }"));
  ASSERT_TRUE(filled.report);
  // y[0] stays the symbol that lenient broadcasting made for 3 against 4, not the declared N,
  // while y[1] takes the declared 8 in place of the symbol broadcasting made from p and q.
  const auto& y = filled.value("y").dims;
  EXPECT_TRUE(is_symbol(y[0]));
  EXPECT_NE(y[0], filled.value("y").dims[1]);
  EXPECT_NE(y[0], Dim::symbol(filled.graph.symbol_names.at("N")));
  EXPECT_EQ(y[1], Dim::known(8));
}

// Relu gives a and b types before the Cast with target 0 fails on the third node. Since a ends
// with no dtype and no dims, results are written to the graph only when the whole walk succeeds.
TEST(Walk, HandlerErrorStopsTheWalkAndWritesNothing) {
  const auto w = walk(testing::model_text(
      "node { input: \"x\" output: \"a\" op_type: \"Relu\" } "
      "node { input: \"a\" output: \"b\" op_type: \"Relu\" } "
      "node { input: \"b\" output: \"c\" op_type: \"Cast\" attribute { name: \"to\" type: INT i: 0 } } "
      "node { input: \"c\" output: \"d\" op_type: \"Relu\" } "
      "input { name: \"x\" " + tensor_type(dim(2)) + " } output { name: \"d\" }"));
  EXPECT_EQ(w.error(), "op `Cast`: unknown target dtype 0");
  EXPECT_FALSE(w.graph.has_declared_dtype(w.id("a")));
  EXPECT_TRUE(w.value("a").dims.empty());
}

// Cast reads b, and b is made from a. The Cast here has no "to", so the cycle error shows that
// ordering fails before any handler runs.
TEST(Walk, CycleIsReportedBeforeAnyHandler) {
  const auto w = walk(testing::model_text(
      "node { input: \"x\" input: \"b\" output: \"a\" op_type: \"Cast\" } "
      "node { input: \"a\" output: \"b\" op_type: \"Relu\" } "
      "input { name: \"x\" " + tensor_type(dim(2)) + " } output { name: \"b\" }"));
  EXPECT_EQ(w.error(), "graph has a cycle; cannot order nodes for shape inference");
}

// Mystery has no handler, so a keeps its value_info type {5, k}, and Relu passes that on to b. The
// value_info of c ({9}) is replaced by Relu's result {2}, and a value_info for w, which no node
// makes, does no harm.
TEST(Walk, DeclaredTypesSeedAndHandlersReplaceThem) {
  const auto w = walk(testing::model_text(
      "node { input: \"x\" output: \"a\" op_type: \"Mystery\" domain: \"com.example\" } "
      "node { input: \"a\" output: \"b\" op_type: \"Relu\" } "
      "node { input: \"x\" output: \"c\" op_type: \"Relu\" } "
      "value_info { name: \"a\" " + tensor_type(dim(5) + dim("k")) + " } "
      "value_info { name: \"c\" " + tensor_type(dim(9)) + " } "
      "value_info { name: \"w\" type { tensor_type { elem_type: 7 } } } "
      "input { name: \"x\" " + tensor_type(dim(2)) + " } output { name: \"b\" } output { name: \"c\" }",
      "opset_import { domain: \"com.example\" version: 1 }"));
  ASSERT_TRUE(w.report) << w.error();
  EXPECT_EQ(w.value("b").dims, w.value("a").dims);  // from a's declared type
  EXPECT_EQ(w.value("c").dims, std::vector<Dim>{Dim::known(2)});
}

// A shape of 1024 entries is kept as contents and reaches ConstantOfShape, while 1025 entries are
// dropped, leaving y unresolved rather than causing an error.
TEST(Walk, ShapeDataAboveTheLimitIsNotKept) {
  for (const int n : {1024, 1025}) {
    std::string ones;
    for (int i = 0; i < n; ++i) ones += " ints: 1";
    const auto w = walk(testing::model_text(
        "node { output: \"s\" op_type: \"Constant\" attribute { name: \"value_ints\" type: INTS" + ones + " } } "
        "node { input: \"s\" output: \"y\" op_type: \"ConstantOfShape\" } output { name: \"y\" }"));
    ASSERT_TRUE(w.report);
    if (n == 1024) {
      EXPECT_EQ(w.value("y").dims.size(), 1024u);
    } else {
      EXPECT_EQ(w.report->unresolved, std::vector<ir::ValueId>{w.id("y")});
    }
  }
}

// The edit takes symbol id 0xFFFFFFFF beforehand. Lenient broadcasting of 3 against 4 then needs a
// new symbol, and none can be allocated.
TEST(Walk, RunningOutOfSymbolIdsIsAnError) {
  const auto w = walk(testing::model_text(
                          "node { input: \"a\" input: \"b\" output: \"y\" op_type: \"Add\" } "
                          "input { name: \"a\" " + tensor_type(dim(3)) + " } "
                          "input { name: \"b\" " + tensor_type(dim(4)) + " } output { name: \"y\" }"),
                      false, [](ir::Graph& g) { g.symbols.emplace(ir::SymbolId{0xFFFFFFFFu}, ir::SymbolInfo::make(ir::SymbolId{0xFFFFFFFFu}, std::nullopt)); });
  EXPECT_EQ(w.error(), "op `Add`: no symbol ids are left for new dimensions");
}

// Wraps a body as a GRAPH attribute whose graph is named after the attribute.
std::string branch(std::string_view name, std::string_view body) {
  return fmt::format("attribute {{ name: \"{}\" type: GRAPH g {{ name: \"{}\" {} }} }}", name, name, body);
}

// Builds an If with outputs r0..r(outputs-1), all of them graph outputs, plus a Relu of r0 named
// after. The outer scope offers cond (Bool, rank 0), x {N, 4} Float32, h {2, 3} Float16 and k {2,
// 5} Float16 for branches to read.
std::string if_model(std::string_view then_body, std::string_view else_body, int outputs = 1) {
  std::string outs;
  for (int i = 0; i < outputs; ++i) outs += fmt::format("output: \"r{}\" ", i);
  std::string graph_outs;
  for (int i = 0; i < outputs; ++i) graph_outs += fmt::format("output {{ name: \"r{}\" }} ", i);
  return testing::model_text(
      "node { input: \"cond\" " + outs + "op_type: \"If\" " + branch("then_branch", then_body) + " " +
      branch("else_branch", else_body) + " } "
      "node { input: \"r0\" output: \"after\" op_type: \"Relu\" } "
      "input { name: \"cond\" " + tensor_type("", "elem_type: 9") + " } "
      "input { name: \"x\" " + tensor_type(dim("N") + dim(4)) + " } "
      "input { name: \"h\" " + tensor_type(dim(2) + dim(3), "elem_type: 10") + " } "
      "input { name: \"k\" " + tensor_type(dim(2) + dim(5), "elem_type: 10") + " } " + graph_outs +
      "output { name: \"after\" }");
}

// A branch body with one node that copies an outer value into out through op, and that declares
// out as the branch output.
std::string passes(std::string_view outer, std::string_view out, std::string_view op = "Identity") {
  return fmt::format("node {{ input: \"{}\" output: \"{}\" op_type: \"{}\" }} output {{ name: \"{}\" }}", outer, out, op,
                     out);
}

// Both branches derive {N, 4} from x. Since they agree, the merged r0 carries the outer N itself,
// and after inherits it.
TEST(WalkIf, BranchesAgreeOnOuterSymbols) {
  const auto w = walk(if_model(passes("x", "t"), passes("x", "e", "Relu")));
  ASSERT_TRUE(w.report) << w.error();
  const auto n = Dim::symbol(w.graph.symbol_names.at("N"));
  EXPECT_EQ(w.value("r0").dims, (std::vector<Dim>{n, Dim::known(4)}));
  EXPECT_EQ(w.value("after").dims, w.value("r0").dims);
  // Inside, x was imported under a symbol of the branch graph.
  const auto& then_graph = w.subgraph("then_branch");
  const auto& t = w.value("t", &then_graph);
  EXPECT_EQ(t.dtype, DataType::Float32);
  EXPECT_NE(t.dims[0], n);
  EXPECT_EQ(t.dims[1], Dim::known(4));
}

// Each branch builds its shape from a constant. {2, 3} against {2, 5} keeps the shared 2 and makes
// the differing axis a symbol.
TEST(WalkIf, MergesDimensionsRanksAndTypes) {
  const std::string shape23 = "node { output: \"t\" op_type: \"Constant\" attribute { name: \"value_ints\" type: INTS ints: 2 ints: 3 } } "
                              "node { input: \"t\" output: \"o\" op_type: \"ConstantOfShape\" } output { name: \"o\" }";
  const std::string shape25 = "node { output: \"t\" op_type: \"Constant\" attribute { name: \"value_ints\" type: INTS ints: 2 ints: 5 } } "
                              "node { input: \"t\" output: \"o\" op_type: \"ConstantOfShape\" } output { name: \"o\" }";
  const std::string shape253 = "node { output: \"t\" op_type: \"Constant\" attribute { name: \"value_ints\" type: INTS ints: 2 ints: 5 ints: 3 } } "
                               "node { input: \"t\" output: \"o\" op_type: \"ConstantOfShape\" } output { name: \"o\" }";
  const auto dims = walk(if_model(shape23, shape25));
  ASSERT_TRUE(dims.report) << dims.error();
  EXPECT_EQ(dims.value("r0").dims[0], Dim::known(2));
  EXPECT_TRUE(is_symbol(dims.value("r0").dims[1]));

  // {2, 3} against {2, 5, 3} differ in rank, so r0 keeps the common Float32 type but loses its
  // shape, which leaves r0 and after unresolved.
  const auto rank = walk(if_model(shape23, shape253));
  ASSERT_TRUE(rank.report) << rank.error();
  EXPECT_EQ(rank.value("r0").dtype, DataType::Float32);
  EXPECT_TRUE(rank.graph.has_declared_dtype(rank.id("r0")));
  EXPECT_FALSE(rank.graph.has_declared_shape(rank.id("r0")));
  EXPECT_EQ(rank.report->unresolved, (std::vector<ir::ValueId>{rank.id("r0"), rank.id("after")}));

  // Element types must match: the then branch passes x (Float32) and the else branch passes h
  // (Float16).
  EXPECT_EQ(walk(if_model(passes("x", "t"), passes("h", "e"))).error(),
            "op `If`: branch output element types differ: Float32 != Float16");

  // Symbols each branch made for itself (here by broadcasting 3 against 5) do not survive the
  // merge: the If output gets a fresh symbol of the enclosing graph. A third output is unknown.
  const std::string clash = "node { input: \"h\" input: \"k\" output: \"t\" op_type: \"Add\" } output { name: \"t\" } "
                            "output { name: \"x\" }";
  // Each branch adds h {2, 3} to k {2, 5} and also passes x through. The If asks for three outputs
  // while the branches give two, so r2 has nothing to merge.
  const auto own = walk(if_model(clash, clash, 3), false, nullptr);
  ASSERT_TRUE(own.report) << own.error();
  const auto& merged = own.value("r0").dims;
  const auto& inner = own.value("t", &own.subgraph("then_branch")).dims;
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], Dim::known(2));
  EXPECT_TRUE(is_symbol(merged[1]) && is_symbol(inner[1]));
  EXPECT_NE(merged[1], inner[1]);
  EXPECT_TRUE(own.graph.symbols.contains(*merged[1].symbol_id()));
  EXPECT_EQ(own.value("r1").dims, own.value("x").dims);  // an outer value passed through keeps N
  EXPECT_TRUE(std::find(own.report->unresolved.begin(), own.report->unresolved.end(), own.id("r2")) !=
              own.report->unresolved.end());

  // A branch output left untyped by its branch leaves the If output unknown.
  const auto untyped = walk(if_model(passes("x", "t", "Loop"), passes("x", "e")));
  ASSERT_TRUE(untyped.report);
  EXPECT_EQ(untyped.report->unresolved.front(), untyped.id("r0"));
}

TEST(WalkIf, IfOutsideTheDefaultDomainAndWithoutBranchesIsNoError) {
  // An If with a then branch but no else branch is skipped without error, and its output stays
  // unresolved.
  const auto missing = walk(testing::model_text(
      "node { input: \"c\" output: \"r\" op_type: \"If\" " + branch("then_branch", passes("c", "t")) + " } "
      "input { name: \"c\" " + tensor_type("", "elem_type: 9") + " } output { name: \"r\" }"));
  ASSERT_TRUE(missing.report) << missing.error();
  EXPECT_EQ(missing.report->unresolved, std::vector<ir::ValueId>{missing.id("r")});
}

// The Loop body reads y and x from the enclosing graph: inner = y + x gets {symbol, 3} and its
// Shape has length 2. The body is typed even though the Loop's own output stays unresolved.
TEST(WalkSubgraphs, LoopBodiesAreTypedAndSeeEarlierValues) {
  const auto w = walk(testing::model_text(
      "node { input: \"x\" output: \"y\" op_type: \"Relu\" } "
      "node { input: \"n\" input: \"c\" output: \"out\" op_type: \"Loop\" " +
      branch("body",
             "input { name: \"i\" " + tensor_type("", "elem_type: 7") + " } "
             "input { name: \"cin\" " + tensor_type("", "elem_type: 9") + " } "
             "node { input: \"cin\" output: \"cout\" op_type: \"Identity\" } "
             "node { input: \"y\" input: \"x\" output: \"inner\" op_type: \"Add\" } "
             "node { input: \"inner\" output: \"innerv\" op_type: \"Shape\" } "
             "output { name: \"cout\" } output { name: \"innerv\" }") +
      " } "
      "input { name: \"n\" " + tensor_type("", "elem_type: 7") + " } "
      "input { name: \"c\" " + tensor_type("", "elem_type: 9") + " } "
      "input { name: \"x\" " + tensor_type(dim("N") + dim(3)) + " } output { name: \"out\" }"));
  ASSERT_TRUE(w.report) << w.error();
  const auto& body = w.subgraph("body");
  const auto& inner = w.value("inner", &body);
  ASSERT_EQ(inner.dims.size(), 2u);
  EXPECT_EQ(inner.dims[1], Dim::known(3));
  EXPECT_EQ(w.value("innerv", &body).dims, std::vector<Dim>{Dim::known(2)});
  EXPECT_EQ(w.value("cout", &body).dtype, DataType::Bool);
  EXPECT_EQ(w.report->unresolved, std::vector<ir::ValueId>{w.id("out")});
}

// Builds a Constant holding a 1-D float tensor with one element per "float_data:" entry, counted
// by the colons: "float_data: 2 float_data: 3" gives dims 2.
std::string float_constant(std::string_view name, std::string_view floats) {
  return fmt::format("node {{ output: \"{}\" op_type: \"Constant\" attribute {{ name: \"value\" type: TENSOR "
                     "t {{ dims: {} data_type: 1 {} }} }} }} ",
                     name, std::count(floats.begin(), floats.end(), ':'), floats);
}

// Float contents cast to Int64 become the Reshape target for x {6}. Concatenating [2] and [3], or
// slicing [2, 3, 4] from 0 to 2, both yield [2, 3].
TEST(Walk, FloatContentsPassThroughConcatAndSliceIntoAShape) {
  const std::string reshape =
      "node { input: \"f\" output: \"t\" op_type: \"Cast\" attribute { name: \"to\" type: INT i: 7 } } "
      "node { input: \"x\" input: \"t\" output: \"y\" op_type: \"Reshape\" } "
      "input { name: \"x\" " + tensor_type(dim(6)) + " } output { name: \"y\" }";
  const auto concat = walk(testing::model_text(
      float_constant("a", "float_data: 2") + float_constant("b", "float_data: 3") +
      "node { input: \"a\" input: \"b\" output: \"f\" op_type: \"Concat\" attribute { name: \"axis\" type: INT i: 0 } } " +
      reshape));
  ASSERT_TRUE(concat.report) << concat.error();
  EXPECT_EQ(concat.value("y").dims, (std::vector<Dim>{Dim::known(2), Dim::known(3)}));

  const auto slice = walk(testing::model_text(
      float_constant("a", "float_data: 2 float_data: 3 float_data: 4") +
      "node { input: \"a\" input: \"st\" input: \"en\" output: \"f\" op_type: \"Slice\" } "
      "initializer { name: \"st\" data_type: 7 dims: 1 int64_data: 0 } "
      "initializer { name: \"en\" data_type: 7 dims: 1 int64_data: 2 } " + reshape));
  ASSERT_TRUE(slice.report) << slice.error();
  EXPECT_EQ(slice.value("y").dims, (std::vector<Dim>{Dim::known(2), Dim::known(3)}));

  // Float and integer pieces together carry no contents: the target shape is unknown.
  const auto mixed = walk(testing::model_text(
      float_constant("a", "float_data: 2") +
      "node { input: \"a\" input: \"b\" output: \"f\" op_type: \"Concat\" attribute { name: \"axis\" type: INT i: 0 } } "
      "initializer { name: \"b\" data_type: 1 dims: 1 float_data: 3 } "
      "node { input: \"f\" input: \"i\" output: \"g\" op_type: \"Concat\" attribute { name: \"axis\" type: INT i: 0 } } "
      "initializer { name: \"i\" data_type: 7 dims: 1 int64_data: 1 } "
      "node { input: \"g\" output: \"t\" op_type: \"Cast\" attribute { name: \"to\" type: INT i: 7 } } "
      "node { input: \"t\" output: \"y\" op_type: \"ConstantOfShape\" } output { name: \"y\" }"));
  ASSERT_TRUE(mixed.report) << mixed.error();
  EXPECT_EQ(mixed.report->unresolved, std::vector<ir::ValueId>{mixed.id("y")});
}

// A Shape -> Gather -> Add -> Mul chain over 48 symbolic dimensions: each step multiplies every
// entry by a sum of two different symbols, doubling its terms.
std::string doubling_chain(int steps) {
  constexpr int kDims = 48;
  std::string dims, body = "node { input: \"x\" output: \"s\" op_type: \"Shape\" } ";
  for (int i = 0; i < kDims; ++i) dims += dim(fmt::format("d{}", i));
  std::string cur = "s";
  for (int k = 0; k < steps; ++k) {
    std::string rot;
    // Gather with index (i + k + 1) mod 48 pairs each entry with one shifted by 1 to 24 places, so
    // each step adds two different symbols.
    for (int i = 0; i < kDims; ++i) rot += fmt::format(" int64_data: {}", (i + k + 1) % kDims);
    body += fmt::format(
        "initializer {{ name: \"rot{0}\" data_type: 7 dims: {1}{2} }} "
        "node {{ input: \"s\" input: \"rot{0}\" output: \"r{0}\" op_type: \"Gather\" }} "
        "node {{ input: \"s\" input: \"r{0}\" output: \"p{0}\" op_type: \"Add\" }} "
        "node {{ input: \"{3}\" input: \"p{0}\" output: \"m{0}\" op_type: \"Mul\" }} ",
        k, kDims, rot, cur);
    cur = fmt::format("m{}", k);
  }
  // Expand of x by the final product puts the expressions into y's dims.
  body += "node { input: \"x\" input: \"" + cur + "\" output: \"y\" op_type: \"Expand\" } ";
  return testing::model_text(body + "input { name: \"x\" " + tensor_type(dims) + " } output { name: \"y\" }");
}

// The walk runs in a child process limited to 256 MiB of address space. It passes only if y still
// has 48 dimensions and each one has become a symbol instead of an ever-growing expression.
TEST(WalkBounds, SymbolicExpressionsStayBoundedInAChildUnderAMemoryLimit) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  const std::string text = doubling_chain(24);
  // 24 steps would be 2^24 terms per entry without the bound: far beyond this limit.
  const int outcome = test_support::run_with_address_space_limit(std::size_t{256} << 20, [&] {
    const auto w = walk(text);
    const bool ok = w.report && w.value("y").dims.size() == 48 && std::ranges::all_of(w.value("y").dims, is_symbol);
    return ok ? 0 : 1;
  });
  EXPECT_EQ(outcome, 0) << "1: other dimensions, 102: an exception escaped, negative: ended by a signal";
}

// Each branch imports only x, so 300 Ifs with two branches import 600 entries in total, not a
// count that grows with every earlier y.
TEST(WalkBounds, SubgraphsTakeInOnlyTheEnclosingNamesTheyRead) {
  // 300 If nodes one after another: each branch reads x and nothing else of the growing scope.
  constexpr int kIfs = 300;
  std::string body;
  for (int i = 0; i < kIfs; ++i) {
    body += fmt::format("node {{ input: \"c\" output: \"y{0}\" op_type: \"If\" {1} {2} }} ", i,
                        branch("then_branch", passes("x", fmt::format("t{}", i), "Relu")),
                        branch("else_branch", passes("x", fmt::format("e{}", i), "Neg")));
  }
  const auto w = walk(testing::model_text(body + "input { name: \"c\" " + tensor_type("", "elem_type: 9") + " } "
                                          "input { name: \"x\" " + tensor_type(dim("N") + dim(4)) + " } "
                                          "output { name: \"y299\" }"));
  ASSERT_TRUE(w.report) << w.error();
  EXPECT_EQ(w.report->outer_entries_imported, 2u * kIfs);
  const auto n = Dim::symbol(w.graph.symbol_names.at("N"));
  EXPECT_EQ(w.value("y299").dims, (std::vector<Dim>{n, Dim::known(4)}));
}

// The middle graph defines z as Transpose(x), {4, N}, which hides the outer z {7}. The inner If
// therefore sees that z, so oz becomes {4, N}, while x from two levels up keeps N.
TEST(WalkSubgraphs, NestedSubgraphsSeeTheNearestDefinitionOfAName) {
  // The inner If reads x from two levels up and z, which the middle graph defines itself.
  const std::string inner_branch = passes("x", "ix") + " " + passes("z", "iz");
  const std::string inner_if =
      "node { input: \"c\" output: \"mx\" output: \"mz\" op_type: \"If\" " +
      branch("then_branch", inner_branch) + " " + branch("else_branch", inner_branch) + " } ";
  const std::string middle = "node { input: \"x\" output: \"z\" op_type: \"Transpose\" } " + inner_if +
                             "output { name: \"mx\" } output { name: \"mz\" }";
  const auto w = walk(testing::model_text(
      "node { input: \"c\" output: \"ox\" output: \"oz\" op_type: \"If\" " + branch("then_branch", middle) +
      " " + branch("else_branch", middle) + " } "
      "input { name: \"c\" " + tensor_type("", "elem_type: 9") + " } "
      "input { name: \"x\" " + tensor_type(dim("N") + dim(4)) + " } "
      "input { name: \"z\" " + tensor_type(dim(7)) + " } output { name: \"ox\" } output { name: \"oz\" }"));
  ASSERT_TRUE(w.report) << w.error();
  const auto n = Dim::symbol(w.graph.symbol_names.at("N"));
  EXPECT_EQ(w.value("ox").dims, (std::vector<Dim>{n, Dim::known(4)}));
  EXPECT_EQ(w.value("oz").dims, (std::vector<Dim>{Dim::known(4), n}));
}

// load_model runs shape inference itself: y gets the named symbol batch and 4. A failing handler
// surfaces through loading as an error prefixed with "shape inference failed".
TEST(Walk, TheLoaderRunsItAndReportsItsErrors) {
  const auto bytes = testing::model_bytes(testing::model_text(
      "node { input: \"x\" output: \"s\" op_type: \"Shape\" } "
      "node { input: \"s\" output: \"y\" op_type: \"ConstantOfShape\" } "
      "input { name: \"x\" " + tensor_type(dim("batch") + dim(4)) + " } "
      "output { name: \"y\" }"));
  const auto loaded = loader::load_model(bytes, ".");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const ir::Graph& g = loaded->graph;
  for (const auto& slot : g.values.slots) {
    if (slot && slot->name == "y") {
      EXPECT_EQ(slot->dims, (std::vector<Dim>{Dim::symbol(g.symbol_names.at("batch")), Dim::known(4)}));
    }
  }
  EXPECT_EQ(testing::load_text(testing::model_text(
                "node { input: \"x\" output: \"y\" op_type: \"Cast\" attribute { name: \"to\" type: INT i: 0 } } "
                "input { name: \"x\" " + tensor_type(dim(2)) + " } output { name: \"y\" }")),
            "shape inference failed: op `Cast`: unknown target dtype 0");
}

}  // namespace
}  // namespace corvane::onnx::shape_inference
