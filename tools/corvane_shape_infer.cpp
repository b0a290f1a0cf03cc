// corvane-shape-infer MODEL...: builds each ONNX model's graph as the loader does, runs shape
// inference over it, and prints, one JSON object per line, the element type and dimensions of
// every named value of the main graph that has a type (declared or inferred). Known dimensions
// print as numbers, named symbols as their name, other symbols as "?" and their id (one id, one
// dimension); a value whose element type is known but not its shape prints "dims": null. The
// reference harness compares this with ONNX's own inference and with the shapes of real outputs.

#include <cstdio>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/file.h"
#include "onnx/loader/checks.h"
#include "onnx/loader/graph_builder.h"
#include "onnx/loader/loader.h"
#include "onnx/loader/weights.h"
#include "onnx/shape_inference/infer.h"
#include "onnx/std/text_format.h"

namespace {

using namespace corvane;

// The loader's pipeline up to and including shape inference, keeping the walk's report.
std::expected<std::pair<onnx::ir::Graph, onnx::shape_inference::InferenceReport>, std::string> infer(
    std::span<const std::uint8_t> bytes, const std::filesystem::path& dir) {
  namespace loader = onnx::loader;
  auto model = loader::decode_model(bytes);
  if (!model) return std::unexpected(model.error().to_string());
  auto built = loader::graph_builder::build_graph(*model);
  if (!built) return std::unexpected(built.error().to_string());
  onnx::ir::Graph& graph = built->graph;
  auto store = loader::weights::load_external_data(*model, dir, built->scope);
  if (!store) return std::unexpected(store.error().to_string());
  for (const auto& [id, data] : store->initializers) graph.set_initializer(id, data);
  if (auto ok = loader::validate_graph(graph); !ok) return std::unexpected(ok.error().to_string());
  const onnx::shape_inference::OpsetMap opset(graph.opset_imports.begin(), graph.opset_imports.end());
  auto report = onnx::shape_inference::infer_shapes(onnx::shape_inference::HandlerRegistry::with_defaults(), graph,
                                                    opset, false);
  if (!report) return std::unexpected("shape inference failed: " + report.error().to_string());
  return std::pair{std::move(graph), std::move(*report)};
}

nlohmann::json describe(const onnx::ir::Graph& g, const onnx::shape_inference::InferenceReport& report) {
  const std::unordered_set<onnx::ir::ValueId> untyped(report.unresolved.begin(), report.unresolved.end());
  std::unordered_map<onnx::ir::SymbolId, std::string> names;
  for (const auto& [name, id] : g.symbol_names) names.emplace(id, name);
  nlohmann::json values = nlohmann::json::object();
  for (const auto& slot : g.values.slots) {
    if (!slot || !slot->name) continue;
    const auto id = slot->id;
    const bool typed = !untyped.contains(id);
    if (!typed && !g.has_declared_dtype(id)) continue;
    nlohmann::json v;
    v["dtype"] = static_cast<int>(slot->dtype);
    if (typed || g.has_declared_shape(id)) {
      nlohmann::json dims = nlohmann::json::array();
      for (const auto& d : slot->dims) {
        if (const auto k = d.known_value()) {
          dims.push_back(*k);
        } else if (const auto n = names.find(*d.symbol_id()); n != names.end()) {
          dims.push_back(n->second);
        } else {
          dims.push_back(fmt::format("?{}", d.symbol_id()->index));
        }
      }
      v["dims"] = std::move(dims);
    } else {
      v["dims"] = nullptr;
    }
    values[*slot->name] = std::move(v);
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: corvane-shape-infer MODEL...\n", stderr);
    return 2;
  }
  // 1 when any model could not be read or inferred; every model still gets its line.
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    nlohmann::json out;
    out["model"] = path;
    const auto bytes = common::read_regular_file(path, onnx::kMaxModelFileBytes);
    if (!bytes) {
      out["error"] = bytes.error().message();
      status = 1;
    } else {
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
      const auto result = infer({data, bytes->size()}, std::filesystem::path(path).parent_path());
      if (!result) {
        out["error"] = result.error();
        status = 1;
      } else {
        out["values"] = describe(result->first, result->second);
      }
    }
    std::puts(out.dump().c_str());
    std::fflush(stdout);
  }
  return status;
}
