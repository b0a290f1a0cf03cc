/*
 * Checks `inline_model_functions`, which replaces each call to a model-local function with a
 * renamed copy of the function body and drops the function list. The helpers parse text-format
 * models with `model_proto`, run the inliner and print nodes and opset imports as strings so the
 * expected graphs can be compared. The cases cover per-call name prefixes, opset import merging,
 * binding a call by domain, name and overload, and attribute references bound to the call. They
 * also cover the errors for recursion, wrong arity, missing attributes, depth and expansion size,
 * and the `InlineWork` counters for copied bytes and rename steps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "onnx/loader/function_inline.h"
#include "onnx/loader/loader.h"
#include "common/memory_limit.h"
#include "onnx/model_text.h"

namespace corvane::onnx {
namespace {

using loader::function_inline::InlineBudget;
using loader::function_inline::InlineWork;
using loader::function_inline::inline_model_functions;
using loader::proto::GraphProto;
using loader::proto::ModelProto;
using testing::model_proto;

// One line per node: "name: op(in, ...) -> (out, ...)".
std::vector<std::string> nodes(const GraphProto& g) {
  std::vector<std::string> out;
  for (const auto& n : g.node) {
    // An empty input or output name prints as nothing between the commas, as in "Clip(a, )", so
    // omitted arguments stay visible in the expectations.
    out.push_back(fmt::format("{}: {}({}) -> ({})", n.name, n.op_type, fmt::join(n.input, ", "),
                              fmt::join(n.output, ", ")));
  }
  return out;
}

// Prints "domain=version" in the model's own order; the empty default domain prints as "=17".
std::vector<std::string> opsets(const ModelProto& m) {
  std::vector<std::string> out;
  for (const auto& o : m.opset_import) out.push_back(fmt::format("{}={}", o.domain, o.version));
  return out;
}

// Expects success and returns the rewritten model by value, so the copy is made before the local
// `model`, which the result can refer to, goes out of scope; on failure it gives back an empty
// model.
ModelProto inlined(std::string_view text) {
  const ModelProto model = model_proto(text);
  auto result = inline_model_functions(model);
  EXPECT_TRUE(result) << result.error().to_string();
  return result ? result->get() : ModelProto{};
}

std::string inline_error(std::string_view text) {
  const ModelProto model = model_proto(text);
  auto result = inline_model_functions(model);
  // Returns the fixed word "inlined" on success, so a test expecting an error fails with a
  // readable value instead of an empty string.
  return result ? std::string("inlined") : result.error().to_string();
}

// The first body node is named "s" and the second is unnamed, so expansions show both naming
// rules: a named node becomes "<prefix>_s", an unnamed one "<prefix>_n<index in body>". T is an
// internal value that each call must rename.
const char* kMyAdd =
    "functions { name: \"MyAdd\" domain: \"local\" input: \"A\" input: \"B\" output: \"C\" "
    "  node { name: \"s\" op_type: \"Add\" input: \"A\" input: \"B\" output: \"T\" } "
    "  node { op_type: \"Identity\" input: \"T\" output: \"C\" } "
    "  opset_import { domain: \"\" version: 17 } }";

TEST(FunctionInline, ModelsWithoutFunctionsComeBackUnchanged) {
  const ModelProto model = model_proto("ir_version: 8 opset_import { domain: \"ai.onnx\" version: 3 }");
  auto result = inline_model_functions(model);
  ASSERT_TRUE(result);
  // `is_input` means the result is the input model itself, and the address check proves that
  // nothing was copied when there is nothing to inline.
  EXPECT_TRUE(result->is_input());
  EXPECT_EQ(&result->get(), &model);
  // Functions alone are not enough: without a graph the call fails with the graph-construction
  // error.
  EXPECT_EQ(inline_error(std::string("ir_version: 8 ") + kMyAdd),
            "graph construction failed: ModelProto has no graph");
}

TEST(FunctionInline, CallsExpandWithFreshNamesPerInstance) {
  // The graph already declares "__fn0_T" in value_info, so the first call's T cannot take that
  // name and gets the "__1" suffix. The second call uses prefix __fn1 and has no clash, so its T
  // keeps the plain form.
  const ModelProto m = inlined(std::string("ir_version: 8 opset_import { domain: \"local\" version: 1 } ") +
                               "graph { node { name: \"call\" op_type: \"MyAdd\" domain: \"local\" input: \"x\" "
                               "input: \"y\" output: \"z\" } "
                               "node { op_type: \"MyAdd\" domain: \"local\" input: \"z\" input: \"y\" output: \"w\" } "
                               "value_info { name: \"__fn0_T\" } } " +
                               kMyAdd);
  // Formal inputs A and B become the actual x and y, and the formal output C becomes z or w
  // directly. The caller's node name "call" does not survive.
  EXPECT_THAT(nodes(*m.graph),
              ::testing::ElementsAre("__fn0_s: Add(x, y) -> (__fn0_T__1)", "__fn0_n1: Identity(__fn0_T__1) -> (z)",
                                     "__fn1_s: Add(z, y) -> (__fn1_T)", "__fn1_n1: Identity(__fn1_T) -> (w)"));
  EXPECT_TRUE(m.functions.empty());
  // The model's own "local=1" stays first, and the function's default-domain import is appended
  // after it.
  EXPECT_THAT(opsets(m), ::testing::ElementsAre("local=1", "=17"));
}

TEST(FunctionInline, OpsetImportsMerge) {
  struct Case {
    std::string model_opsets;
    std::string function_opsets;
    std::vector<std::string> merged;
  };
  // In the first case "ai.onnx" and "" are one domain, so the model's spelling stays and the
  // version becomes 17. In the second, a function-only "ai.onnx" import comes out spelled as "".
  // In the third, same domain d, the higher 5 stays over 3.
  const Case cases[] = {
      {"opset_import { domain: \"ai.onnx\" version: 13 }", "opset_import { domain: \"\" version: 17 }",
       {"ai.onnx=17"}},
      {"", "opset_import { domain: \"ai.onnx\" version: 18 }", {"=18"}},
      {"opset_import { domain: \"d\" version: 5 }", "opset_import { domain: \"d\" version: 3 }", {"d=5"}},
  };
  for (const auto& c : cases) {
    // The function is never called: it still leaves and brings its imports.
    const ModelProto m = inlined("ir_version: 8 " + c.model_opsets + " graph { } functions { name: \"F\" " +
                                 c.function_opsets + " }");
    EXPECT_EQ(opsets(m), c.merged);
  }
}

TEST(FunctionInline, CallsBindByExactDomainNameAndOverload) {
  // The first call names domain "ai.onnx" while every function has the empty domain, so it is left
  // as an ordinary op. The "fast" call takes the Abs overload. The plain call binds to the later
  // of the two plain definitions, Relu rather than Neg.
  const ModelProto m = inlined(
      "ir_version: 8 graph { "
      "node { op_type: \"F\" domain: \"ai.onnx\" input: \"a\" output: \"b\" } "
      "node { op_type: \"F\" overload: \"fast\" input: \"a\" output: \"c\" } "
      "node { op_type: \"F\" input: \"a\" output: \"d\" } } "
      "functions { name: \"F\" input: \"X\" output: \"Y\" node { op_type: \"Neg\" input: \"X\" output: \"Y\" } } "
      "functions { name: \"F\" overload: \"fast\" input: \"X\" output: \"Y\" "
      "  node { op_type: \"Abs\" input: \"X\" output: \"Y\" } } "
      "functions { name: \"F\" input: \"X\" output: \"Y\" node { op_type: \"Relu\" input: \"X\" output: \"Y\" } }");
  // The unmatched call uses no prefix, which is why the two expanded calls are numbered __fn0 and
  // __fn1.
  EXPECT_THAT(nodes(*m.graph), ::testing::ElementsAre(": F(a) -> (b)", "__fn0_n0: Abs(a) -> (c)",
                                                      "__fn1_n0: Relu(a) -> (d)"));
}

TEST(FunctionInline, RecursionAndArityAreRefused) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The error text spells an empty function domain as "ai.onnx". The second case shows that a call
  // hidden in an If branch inside B still counts toward the chain. The last case picks the plain
  // F, not overload "o", before comparing output counts.
  const Case cases[] = {
      {"ir_version: 8 graph { node { op_type: \"F\" } } "
       "functions { name: \"F\" node { op_type: \"F\" } }",
       "illegal ONNX model: model-local function ai.onnx::F is recursive (call chain: ai.onnx::F -> ai.onnx::F)."},
      {"ir_version: 8 graph { node { op_type: \"A\" domain: \"d\" } } "
       "functions { name: \"A\" domain: \"d\" node { op_type: \"B\" domain: \"d\" } } "
       "functions { name: \"B\" domain: \"d\" node { op_type: \"If\" attribute { name: \"then_branch\" "
       "  g { node { op_type: \"A\" domain: \"d\" } } } } }",
       "illegal ONNX model: model-local function d::A is recursive (call chain: d::A -> d::B -> d::A)."},
      {"ir_version: 8 graph { node { op_type: \"F\" input: \"a\" input: \"b\" input: \"c\" } } "
       "functions { name: \"F\" input: \"X\" input: \"Y\" }",
       "illegal ONNX model: call to model-local function ai.onnx::F at node <::F (unnamed)> passes 3 input(s) but "
       "the function declares only 2."},
      {"ir_version: 8 graph { node { name: \"n\" op_type: \"F\" output: \"a\" output: \"b\" } } "
       "functions { name: \"F\" overload: \"o\" output: \"X\" } functions { name: \"F\" output: \"X\" }",
       "illegal ONNX model: call to model-local function ai.onnx::F at node n passes 2 output(s) but the function "
       "declares only 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // `StartsWith` lets the messages carry more text after the part being checked.
    EXPECT_THAT(inline_error(c.text), ::testing::StartsWith(c.error));
  }
  // The same function side by side is no recursion.
  EXPECT_EQ(nodes(*inlined("ir_version: 8 graph { node { op_type: \"F\" } node { op_type: \"F\" } } "
                           "functions { name: \"F\" node { op_type: \"Neg\" } }")
                       .graph)
                .size(),
            2u);
}

TEST(FunctionInline, PassThroughOutputsBecomeIdentityNodes) {
  // The function's output is its own input, so its body has no node that produces the output.
  const std::string f =
      "functions { name: \"F\" input: \"X\" output: \"X\" }";
  const ModelProto m = inlined("ir_version: 8 opset_import { domain: \"x\" version: 1 } graph { node { op_type: "
                               "\"F\" input: \"a\" output: \"b\" } } " + f);
  // The aliased output becomes an Identity node named "alias0" under the call's prefix. Identity
  // needs the default domain, so "=17" is added although the function imports nothing.
  EXPECT_THAT(nodes(*m.graph), ::testing::ElementsAre("__fn0_alias0: Identity(a) -> (b)"));
  EXPECT_THAT(opsets(m), ::testing::ElementsAre("x=1", "=17"));
  // When the output is omitted, left empty or equal to the input "a", no Identity is needed and
  // the expanded graph has no nodes.
  for (const char* call : {"input: \"a\" output: \"\"", "input: \"a\" output: \"a\"", "input: \"a\""}) {
    const ModelProto none = inlined(std::string("ir_version: 8 graph { node { op_type: \"F\" ") + call + " } } " + f);
    EXPECT_TRUE(none.graph->node.empty()) << call;
  }
}

TEST(FunctionInline, OmittedArgumentsKeepTheBodyConsistent) {
  // The call passes one input for two formals, so Opt binds to the empty name and Clip receives an
  // omitted second argument.
  const ModelProto m = inlined(
      "ir_version: 8 graph { node { op_type: \"F\" input: \"a\" output: \"\" output: \"r\" } } "
      "functions { name: \"F\" input: \"X\" input: \"Opt\" output: \"Y\" output: \"Z\" "
      "  node { op_type: \"Clip\" input: \"X\" input: \"Opt\" output: \"Y\" } "
      "  node { op_type: \"Neg\" input: \"Y\" output: \"Z\" } }");
  // The omitted output Y still carries its value from Clip to Neg under a fresh name.
  EXPECT_THAT(nodes(*m.graph), ::testing::ElementsAre("__fn0_n0: Clip(a, ) -> (__fn0_Y)",
                                                      "__fn0_n1: Neg(__fn0_Y) -> (r)"));
}

TEST(FunctionInline, AttributeReferencesBindToTheCall) {
  // "need" is a declared attribute the call supplies. "alpha" has a default of 0.5. "gone" refers
  // to an attribute that nobody provides, and "fixed" is a literal.
  const std::string f =
      "functions { name: \"F\" input: \"X\" output: \"Y\" attribute: \"need\" "
      "  attribute_proto { name: \"alpha\" type: FLOAT f: 0.5 } "
      "  node { name: \"mul\" op_type: \"Scale\" input: \"X\" output: \"Y\" "
      "    attribute { name: \"beta\" ref_attr_name: \"alpha\" } "
      "    attribute { name: \"gone\" ref_attr_name: \"unknown\" } "
      "    attribute { name: \"fixed\" type: INT i: 1 } } }";
  // Builds a call, possibly with an explicit alpha, and returns the value bound into beta. It also
  // checks that "gone" was dropped, "fixed" kept, and the reference cleared once bound.
  auto beta = [&](std::string_view call_attrs) {
    const ModelProto m = inlined("ir_version: 8 graph { node { name: \"call\" op_type: \"F\" input: \"x\" "
                                 "output: \"y\" attribute { name: \"need\" type: INT i: 1 } " +
                                 std::string(call_attrs) + " } } " + f);
    const auto& node = m.graph->node.at(0);
    EXPECT_EQ(node.name, "__fn0_mul");
    std::vector<std::string> names;
    for (const auto& a : node.attribute) names.push_back(a.name);
    EXPECT_THAT(names, ::testing::ElementsAre("beta", "fixed"));
    EXPECT_TRUE(node.attribute.at(0).ref_attr_name.empty());
    return node.attribute.at(0).f;
  };
  // An explicit alpha of 2 on the call overrides the function's default, and without it the
  // default 0.5 is used.
  EXPECT_EQ(beta("attribute { name: \"alpha\" type: FLOAT f: 2 }"), 2.0F);
  EXPECT_EQ(beta(""), 0.5F);

  // Here alpha is declared with no attribute_proto default, so a call that omits it has nothing to
  // bind and is refused.
  const std::string required =
      "functions { name: \"F\" attribute: \"alpha\" "
      "  node { op_type: \"Scale\" attribute { name: \"beta\" ref_attr_name: \"alpha\" } } }";
  EXPECT_THAT(inline_error("ir_version: 8 graph { node { name: \"c\" op_type: \"F\" } } " + required),
              ::testing::StartsWith("illegal ONNX model: call to model-local function ai.onnx::F at node c is "
                                    "missing required attribute 'alpha'"));
}

TEST(FunctionInline, SubgraphsSeeRenamedBodyValuesButKeepTheirOwn) {
  const ModelProto m = inlined(
      "ir_version: 8 graph { node { op_type: \"If\" input: \"c\" output: \"o\" attribute { name: "
      "\"then_branch\" type: GRAPH g { node { op_type: \"F\" input: \"x\" output: \"y\" } output { name: "
      "\"y\" } } } } } "
      "functions { name: \"F\" input: \"X\" output: \"Y\" "
      "  node { op_type: \"Neg\" input: \"X\" output: \"T\" } "
      "  node { op_type: \"Loop\" output: \"Y\" attribute { name: \"body\" type: GRAPH g { "
      "    node { op_type: \"Add\" input: \"T\" input: \"X\" output: \"U\" } "
      "    node { op_type: \"Neg\" input: \"U\" output: \"T2\" } output { name: \"T2\" } } } } }");
  // The call inside the If branch is expanded there.
  const GraphProto& branch = *m.graph->node.at(0).attribute.at(0).g;
  // Inside the branch the body's X becomes the actual x, T gets the __fn0 prefix, and the Loop's
  // output Y becomes y.
  EXPECT_THAT(nodes(branch), ::testing::ElementsAre("__fn0_n0: Neg(x) -> (__fn0_T)", "__fn0_n1: Loop() -> (y)"));
  const GraphProto& body = *branch.node.at(1).attribute.at(0).g;
  // The Loop body refers to the outer T and X, so those names are rewritten, while U and T2,
  // defined inside the body, keep their names.
  EXPECT_THAT(nodes(body), ::testing::ElementsAre(": Add(__fn0_T, x) -> (U)", ": Neg(U) -> (T2)"));
}

TEST(FunctionInline, ExpansionIsBounded) {
  // Each function calls the next one ten times: 10^7 nodes if nothing stopped it.
  std::string text = "ir_version: 8 graph { node { op_type: \"F0\" } } ";
  for (int i = 0; i < 7; ++i) {
    text += fmt::format("functions {{ name: \"F{}\" ", i);
    for (int k = 0; k < 10; ++k) text += fmt::format("node {{ op_type: \"F{}\" }} ", i + 1);
    text += "} ";
  }
  text += "functions { name: \"F7\" node { op_type: \"Neg\" } }";
  // Seven levels of ten calls each would reach 10^7 Neg nodes, and the expansion budget stops it
  // first.
  EXPECT_THAT(inline_error(text), ::testing::HasSubstr("inlining model-local functions expands the model past"));

  std::string chain = "ir_version: 8 graph { node { op_type: \"F0\" } } ";
  // F99 calls F100, which is not defined, so without the depth limit the chain would end after 100
  // levels. The 64-level check fires before that.
  for (int i = 0; i < 100; ++i) chain += fmt::format("functions {{ name: \"F{}\" node {{ op_type: \"F{}\" }} }} ", i, i + 1);
  EXPECT_THAT(inline_error(chain), ::testing::HasSubstr("nest deeper than 64 levels"));
}

// A function whose `count` body nodes each bind the call's attribute w, called once with
// `payload` as w.
std::string bound_attribute_model(int count, const std::string& attribute_type, const std::string& payload) {
  // The graph and the function output only c0, so c1 onward are unused copies that still have to
  // be charged.
  std::string text = "ir_version: 8 opset_import { domain: \"\" version: 17 } graph { node { op_type: \"F\" "
                     "output: \"y\" attribute { name: \"w\" " + payload + " } } output { name: \"y\" } } "
                     "functions { name: \"F\" output: \"c0\" attribute: \"w\" ";
  for (int i = 0; i < count; ++i) {
    // Each Constant takes its value from w, so binding w copies the call's payload once per body
    // node.
    text += fmt::format("node {{ op_type: \"Constant\" output: \"c{}\" attribute {{ name: \"value\" "
                        "ref_attr_name: \"w\" type: {} }} }} ",
                        i, attribute_type);
  }
  return text + "}";
}

TEST(FunctionInline, BindingAnAttributeIsChargedForWhatItCopies) {
  // With 8 copies of a 64 KiB payload, at least 524,288 bytes must be charged, and the upper bound
  // allows four times that, 2 MiB.
  constexpr std::uint64_t kPayload = 64 * 1024;
  constexpr int kCopies = 8;
  const std::string p(kPayload, 'a');
  const std::string n = std::to_string(kPayload);
  struct Case {
    std::string type;
    std::string payload;
  };
  std::string ints = "type: INTS";
  // 65,536 / 8 = 8,192 entries of 8-byte int64 make the INTS payload the same 64 KiB.
  for (std::uint64_t i = 0; i < kPayload / 8; ++i) ints += " ints: 1";
  // Each case carries about 64 KiB in a different attribute kind: raw tensor bytes, a string, a
  // string list, ints, a string tensor, a sparse tensor's values, a subgraph initializer, or a
  // shape's dimension name.
  const Case cases[] = {
      {"TENSOR", "type: TENSOR t { data_type: 2 dims: " + n + " raw_data: \"" + p + "\" }"},
      {"STRING", "type: STRING s: \"" + p + "\""},
      {"STRINGS", "type: STRINGS strings: \"" + p + "\""},
      {"INTS", ints},
      {"TENSORS", "type: TENSORS tensors { data_type: 8 dims: 1 string_data: \"" + p + "\" }"},
      {"SPARSE_TENSOR", "type: SPARSE_TENSOR sparse_tensor { values { data_type: 2 dims: " + n + " raw_data: \"" +
                            p + "\" } indices { data_type: 7 dims: 1 int64_data: 0 } dims: " + n + " }"},
      {"GRAPH", "type: GRAPH g { initializer { name: \"k\" data_type: 2 dims: " + n + " raw_data: \"" + p +
                    "\" } }"},
      {"TYPE_PROTO", "type: TYPE_PROTO tp { tensor_type { elem_type: 1 shape { dim { dim_param: \"" + p +
                         "\" } } } }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const ModelProto model = model_proto(bound_attribute_model(kCopies, c.type, c.payload));
    InlineWork work;
    // Uses the default budget and asks for the work counters through the out-pointer.
    auto result = inline_model_functions(model, InlineBudget{}, &work);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_GE(work.bytes, kCopies * kPayload);
    EXPECT_LE(work.bytes, 4 * kCopies * kPayload);
    // A budget of half the copies refuses the model.
    auto refused = inline_model_functions(model, InlineBudget{.bytes = common::Budget(kCopies * kPayload / 2)}, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("inlining model-local functions expands the model"));
  }
}

TEST(FunctionInline, AOneMegabyteAttributeBoundIntoManyNodesIsRefusedWithinBoundedMemory) {
  // The test relies on an address-space limit, which cannot work under AddressSanitizer, so it is
  // skipped there.
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  // 1,200 copies of a 1 MB tensor would take more than a gigabyte.
  const auto bytes = testing::model_bytes(bound_attribute_model(
      1200, "TENSOR", "type: TENSOR t { data_type: 2 dims: 1048576 raw_data: \"" + std::string(1 << 20, 'a') + "\" }"));
  // Loads the model through the full loader with 200 MiB of memory headroom, so it only passes if
  // the refusal comes well before the copies are built.
  const int outcome = test_support::run_with_memory_headroom(std::size_t{200} << 20, [&] {
    auto loaded = loader::load_model(bytes, "");
    if (loaded) return 1;
    const std::string text = loaded.error().to_string();
    std::fprintf(stderr, "%s\n", text.c_str());
    // Return codes: 0 is the expected refusal, 1 means the model loaded, and 2 means another
    // error; the error text goes to stderr to help diagnose a 2.
    return text.find("inlining model-local functions expands the model past") != std::string::npos ? 0 : 2;
  });
  EXPECT_EQ(outcome, 0) << "1: loaded, 2: another error, 102: an exception escaped, negative: ended by a signal";
}

TEST(FunctionInline, RenamingSubgraphReferencesCostsWhatTheSubgraphsHold) {
  // Many formal inputs (so a large rename map) and a body node with many empty subgraphs,
  // called several times: the work must not be formals times subgraphs.
  constexpr int kFormals = 300;
  constexpr int kGraphs = 300;
  constexpr int kCalls = 4;
  std::string text = "ir_version: 8 graph { input { name: \"a\" } ";
  // Each call passes only "a", so x0 binds to a and the other 299 formals bind to omitted
  // arguments. The rename map still holds all 300.
  for (int c = 0; c < kCalls; ++c) text += "node { op_type: \"Wide\" input: \"a\" } ";
  text += "} functions { name: \"Wide\" ";
  for (int i = 0; i < kFormals; ++i) text += fmt::format("input: \"x{}\" ", i);
  text += "node { op_type: \"If\" input: \"x0\" attribute { name: \"branches\" type: GRAPHS ";
  for (int g = 0; g < kGraphs; ++g) text += "graphs { } ";
  text += "} attribute { name: \"then_branch\" type: GRAPH g { node { op_type: \"Neg\" input: \"x0\" "
          "output: \"z\" } output { name: \"z\" } } } } }";
  const ModelProto model = model_proto(text);
  InlineWork work;
  // The test runs only on the strength of its counters; the default budget lets it finish.
  auto result = inline_model_functions(model, InlineBudget{}, &work);
  ASSERT_TRUE(result) << result.error().to_string();
  // The reference into the body is still renamed; the subgraph's own name is not.
  const GraphProto& then_branch = *result->get().graph->node.at(0).attribute.at(1).g;
  EXPECT_THAT(nodes(then_branch), ::testing::ElementsAre(": Neg(a) -> (z)"));
  // Four times the calls times (subgraphs plus 8) is 4 × 4 × 308 = 4,928 steps, far below the 4 ×
  // 300 × 300 = 360,000 that formals times subgraphs would take.
  EXPECT_LE(work.rename_steps, std::uint64_t{4} * kCalls * (kGraphs + 8));
  // Each copied branch is charged for what its copy holds (the graph it becomes is charged as it
  // is built).
  EXPECT_GE(work.bytes, std::uint64_t{kCalls} * kGraphs * sizeof(GraphProto));
}

}  // namespace
}  // namespace corvane::onnx
