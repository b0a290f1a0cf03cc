/*
 * Tests the loader's structural checks on ONNX graphs written as text. check_value_producers runs
 * on the parsed model proto through producers_error. The other checks run on a graph built by
 * graph_builder::build_graph, through built_check. Each case pairs a graph with the exact
 * LoadError or debug text it must give. The cases also fix how nodes are named in errors: a named
 * node appears as its quoted, escaped name, and an unnamed one as "<unnamed node #i>", where i is
 * its index among all nodes of its own graph. A node with an empty domain is reported as
 * "ai.onnx".
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "onnx/ir/debug_text.h"
#include "onnx/loader/checks.h"
#include "onnx/loader/graph_builder.h"
#include "onnx/model_text.h"

namespace corvane::onnx {
namespace {

using loader::LoadError;
using testing::model_proto;
using testing::model_text;

// Folds the check's result into an optional, so one EXPECT_EQ compares success and failure alike;
// nullopt means the check passed. It dereferences model.graph, so the parsed model must hold a
// graph.
std::optional<LoadError> producers_error(std::string_view graph_body) {
  auto model = model_proto(model_text(graph_body));
  auto ok = loader::check_value_producers(*model.graph);
  if (ok) return std::nullopt;
  return ok.error();
}

// In the cases below, the first producer seen is named first. Two graph inputs that share a name
// are not reported. An initializer counts as a producer of an output, and an output with an empty
// name is skipped. Node indices count nodes without outputs too, which is why D is #3. D also
// carries a ref_attr_name, yet the expected error is the duplicate on "v".
TEST(CheckValueProducers, OneProducerPerName) {
  struct Case {
    std::string graph;
    std::optional<LoadError> error;
  };
  // The last three cases cover subgraphs. A subgraph output must be produced inside that subgraph;
  // an outer node's output does not count. A subgraph input that reuses the name of the directly
  // enclosing graph's initializer is refused, and this includes inputs of graphs in a "graphs"
  // list. The same input two levels down is allowed.
  const Case cases[] = {
      {"input { name: \"x\" } node { name: \"embed\" op_type: \"Neg\" output: \"x\" }",
       LoadError::DuplicateValueProducer{"x", "graph input", "output of \"embed\""}},
      {"input { name: \"x\" } input { name: \"x\" }", std::nullopt},
      {"node { op_type: \"A\" output: \"v\" } node { op_type: \"B\" } node { op_type: \"C\" } "
       "node { op_type: \"D\" output: \"v\" attribute { name: \"a\" ref_attr_name: \"r\" } }",
       LoadError::DuplicateValueProducer{"v", "output of <unnamed node #0>", "output of <unnamed node #3>"}},
      {"node { name: \"n\\\"q\" op_type: \"A\" output: \"v\" } node { op_type: \"B\" output: \"v\" }",
       LoadError::DuplicateValueProducer{"v", "output of \"n\\\"q\"", "output of <unnamed node #1>"}},
      {"node { op_type: \"A\" domain: \"\" attribute { name: \"a\" ref_attr_name: \"r\" } }",
       LoadError::RefAttributeOutsideFunction{"A", "<unnamed node #0>", "ai.onnx", "a", "r"}},
      {"output { name: \"y\" }", LoadError::GraphOutputMissingProducer{"y"}},
      {"initializer { name: \"w\" } output { name: \"w\" } output { name: \"\" }", std::nullopt},
      // A subgraph output produced only by the enclosing graph.
      {"node { op_type: \"N\" output: \"y\" } node { op_type: \"If\" attribute { name: \"g\" g { output { name: "
       "\"y\" } } } }",
       LoadError::GraphOutputMissingProducer{"y"}},
      // Shadowing: only the directly enclosing graph's initializers count.
      {"initializer { name: \"w\" } node { op_type: \"Loop\" attribute { name: \"body\" graphs { input { name: "
       "\"w\" } } } }",
       LoadError::SubgraphInputShadowsInitializer{"w"}},
      {"initializer { name: \"w\" } node { op_type: \"Loop\" attribute { name: \"body\" g { node { op_type: "
       "\"Loop\" attribute { name: \"body\" g { input { name: \"w\" } } } } } } }",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Puts the graph text in the failure output, since the table entries have no names of their
    // own.
    SCOPED_TRACE(c.graph);
    const auto error = producers_error(c.graph);
    // Streams the actual error's debug form, so a mismatch shows which variant and fields were
    // produced.
    EXPECT_EQ(error, c.error) << (error ? error->debug_string() : "ok");
  }
}

// Builds the graph and then runs one post-build check on it. It returns "ok" or the error's
// debug_string. If the build fails, it records a failure with the build error and returns "",
// which cannot match any expected text.
std::string built_check(std::string_view text, std::expected<void, LoadError> (*check)(const ir::Graph&)) {
  auto built = loader::graph_builder::build_graph(model_proto(text));
  EXPECT_TRUE(built) << built.error().to_string();
  if (!built) return "";
  auto ok = check(built->graph);
  return ok ? std::string("ok") : ok.error().debug_string();
}

// Adapts check_opset_imports to built_check's one-argument signature by passing the graph's own
// opset_imports.
std::expected<void, LoadError> opsets(const ir::Graph& g) { return loader::check_opset_imports(g, g.opset_imports); }

TEST(PostBuildChecks, OpsetImports) {
  // An explicit "ai.onnx" domain is covered by the imports that model_text supplies, while
  // "com.microsoft" in the next case is not.
  EXPECT_EQ(built_check(model_text("node { op_type: \"Relu\" domain: \"ai.onnx\" }"), opsets), "ok");
  EXPECT_EQ(built_check(model_text("node { name: \"m\" op_type: \"MatMulNBits\" domain: \"com.microsoft\" }"), opsets),
            "MissingOpsetImport { op_type: \"MatMulNBits\", node: \"\\\"m\\\"\", domain: \"com.microsoft\" }");
  // Only non-positive versions: an empty map, so the first node fails, also inside subgraphs.
  EXPECT_EQ(built_check("ir_version: 8 opset_import { version: 0 } graph { node { op_type: \"Relu\" } }", opsets),
            "MissingOpsetImport { op_type: \"Relu\", node: \"<unnamed node #0>\", domain: \"ai.onnx\" }");
  // A node inside an If branch is checked against the imports of the top-level graph, and it is
  // named by its index within the branch.
  EXPECT_EQ(built_check(model_text("node { op_type: \"If\" attribute { name: \"then_branch\" g { node { op_type: "
                                   "\"Op\" domain: \"x\" } } } }"),
                        opsets),
            "MissingOpsetImport { op_type: \"Op\", node: \"<unnamed node #0>\", domain: \"x\" }");
}

TEST(PostBuildChecks, ControlFlowOnlyThroughIfLoopScan) {
  const auto cf = loader::check_control_flow;
  // If in "ai.onnx" and Scan with no domain both pass with their subgraph attributes.
  EXPECT_EQ(built_check(model_text("node { op_type: \"If\" domain: \"ai.onnx\" attribute { name: \"then_branch\" g { "
                                   "} } } node { op_type: \"Scan\" attribute { name: \"body\" g { } } }"),
                        cf),
            "ok");
  // Once If lives in a domain other than the standard one, it is no longer accepted as control
  // flow. The expected error names the graphs-list attribute "b".
  EXPECT_EQ(built_check(model_text("node { op_type: \"If\" domain: \"com.x\" attribute { name: \"z\" g { } } "
                                   "attribute { name: \"b\" graphs { } } }"),
                        cf),
            "UnsupportedControlFlow { op_type: \"If\", node: \"<unnamed node #0>\", domain: \"com.x\", attr: \"b\" }");
  // The check recurses into the Loop body and rejects the SequenceMap found there.
  EXPECT_EQ(built_check(model_text("node { op_type: \"Loop\" attribute { name: \"body\" g { node { name: \"s\" "
                                   "op_type: \"SequenceMap\" attribute { name: \"body\" g { } } } } } }"),
                        cf),
            "UnsupportedControlFlow { op_type: \"SequenceMap\", node: \"\\\"s\\\"\", domain: \"ai.onnx\", attr: "
            "\"body\" }");
}

TEST(PostBuildChecks, TensorSourcesAndInitializerProducers) {
  const auto sources = loader::check_tensor_sources;
  // A consumed tensor with no graph input, initializer or producer is reported with its node and
  // domain.
  EXPECT_EQ(built_check(model_text("node { op_type: \"Neg\" input: \"ghost\" }"), sources),
            "DanglingTensorRef { op_type: \"Neg\", node: \"<unnamed node #0>\", domain: \"ai.onnx\", tensor: "
            "\"ghost\" }");
  // The same reference inside a subgraph is not this check's business.
  EXPECT_EQ(built_check(model_text("node { op_type: \"If\" attribute { name: \"g\" g { node { op_type: \"Neg\" "
                                   "input: \"ghost\" } } } }"),
                        sources),
            "ok");

  // Initializer payloads are attached by the pipeline, so put one in by hand.
  auto built = loader::graph_builder::build_graph(
      model_proto(model_text("initializer { name: \"w\" data_type: 1 } node { name: \"p\" op_type: \"Neg\" output: "
                             "\"w\" }")));
  ASSERT_TRUE(built);
  // Gives "w" an inline payload, looked up through the builder's scope, so that
  // check_initializer_producers sees a real initializer that node "p" also writes.
  built->graph.set_initializer(built->scope.at("w"), ir::TensorData{ir::TensorData::Inline{}});
  EXPECT_EQ(loader::check_initializer_producers(built->graph).error(),
            LoadError(LoadError::InitializerHasProducer{"w", "\"p\""}));
  // validate_graph runs the four checks in order: opsets come first.
  built->graph.opset_imports.clear();
  EXPECT_EQ(loader::validate_graph(built->graph).error().debug_string(),
            "MissingOpsetImport { op_type: \"Neg\", node: \"\\\"p\\\"\", domain: \"ai.onnx\" }");
}

}  // namespace
}  // namespace corvane::onnx
