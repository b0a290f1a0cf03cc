// Shape inference over the generated decoder packages: the contrib decoder is typed end to end,
// and in the standard one only values that depend on an operator without a handler stay open.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/file.h"
#include "onnx/loader/checks.h"
#include "onnx/loader/graph_builder.h"
#include "onnx/loader/loader.h"
#include "onnx/loader/weights.h"
#include "onnx/shape_inference/infer.h"
#include "onnx/std/text_format.h"

namespace corvane::onnx::shape_inference {
namespace {

// Pairs the built graph with its inference report so tests can map unresolved value ids back to
// names.
struct Typed {
  ir::Graph graph;
  InferenceReport report;
};

// The steps run in order: read decoder.onnx from the fixture directory, decode, build the graph,
// load external weights relative to that directory and install them as initializers, validate,
// then infer with the default registry and the graph's own opset imports.
Typed infer_fixture(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(CORVANE_FIXTURES_DIR) / name;
  const auto bytes = common::read_regular_file(dir / "decoder.onnx", onnx::kMaxModelFileBytes);
  EXPECT_TRUE(bytes) << bytes.error().message();
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  auto model = loader::decode_model({data, bytes->size()});
  EXPECT_TRUE(model);
  auto built = loader::graph_builder::build_graph(*model);
  EXPECT_TRUE(built);
  Typed t{std::move(built->graph), {}};
  auto store = loader::weights::load_external_data(*model, dir, built->scope);
  EXPECT_TRUE(store);
  for (const auto& [id, d] : store->initializers) t.graph.set_initializer(id, d);
  EXPECT_TRUE(loader::validate_graph(t.graph));
  const OpsetMap opset(t.graph.opset_imports.begin(), t.graph.opset_imports.end());
  auto report = infer_shapes(HandlerRegistry::with_defaults(), t.graph, opset, true);
  EXPECT_TRUE(report) << report.error().to_string();
  // If inference fails, the report stays default-constructed after the failed expectation is
  // recorded.
  if (report) t.report = std::move(*report);
  return t;
}

// Values that depend, through any chain of nodes, on an operator the registry does not serve.
std::set<ir::ValueId> downstream_of_unhandled(const ir::Graph& g, std::set<std::string>& unhandled_ops) {
  const auto registry = HandlerRegistry::with_defaults();
  const OpsetMap opset(g.opset_imports.begin(), g.opset_imports.end());
  std::set<ir::ValueId> open;
  // A topological order guarantees each node's inputs are classified before the node itself.
  const auto order = g.topological_order();
  EXPECT_TRUE(order);
  for (const ir::NodeId id : *order) {
    const ir::Node& node = g.node(id);
    const auto it = opset.find(node.domain);
    // A domain absent from the opset imports is looked up at version 1.
    const bool handled = registry.lookup(node.domain, node.op_type, it == opset.end() ? 1 : it->second) != nullptr;
    bool depends = !handled;
    // Optional inputs that are absent are skipped, and an open input makes every output of the
    // node open too.
    for (const auto& in : node.inputs) depends |= in && open.contains(*in);
    if (!handled) unhandled_ops.insert(node.op_type);
    if (depends) open.insert(node.outputs.begin(), node.outputs.end());
  }
  return open;
}

TEST(FixtureDecoders, ContribDecoderIsFullyTyped) {
  const auto t = infer_fixture("contrib");
  // More than 50 values ensures the graph was actually populated before requiring that nothing is
  // unresolved.
  EXPECT_GT(t.report.value_count, 50u);
  std::vector<std::string> names;
  // The names of unresolved values are gathered so a failure prints them, with "?" for unnamed
  // values.
  for (const ir::ValueId v : t.report.unresolved) names.push_back(t.graph.try_value(v)->name.value_or("?"));
  EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
}

TEST(FixtureDecoders, StandardDecoderIsTypedUpToUnhandledOperators) {
  const auto t = infer_fixture("standard");
  std::set<std::string> unhandled;
  const auto excused = downstream_of_unhandled(t.graph, unhandled);
  // Each unresolved value must be excused by the dependency walk. The failure message lists the
  // operators that lack handlers.
  for (const ir::ValueId v : t.report.unresolved) {
    EXPECT_TRUE(excused.contains(v)) << t.graph.try_value(v)->name.value_or("?") << " is untyped; operators without a "
                                     << "handler: " << ::testing::PrintToString(unhandled);
  }
  // The logits and every present key and value are typed.
  for (const auto& slot : t.graph.values.slots) {
    // Slots can be empty or hold unnamed values, and both are skipped.
    if (!slot || !slot->name) continue;
    if (*slot->name == "logits" || slot->name->starts_with("present.")) {
      EXPECT_FALSE(std::ranges::count(t.report.unresolved, slot->id)) << *slot->name;
    }
  }
}

}  // namespace
}  // namespace corvane::onnx::shape_inference
