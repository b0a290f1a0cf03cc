#include "onnx/loader/loader.h"

#include "onnx/ir/build_error.h"
#include "onnx/loader/checks.h"
#include "onnx/loader/graph_builder.h"
#include "onnx/shape_inference/loader_entry.h"

namespace corvane::onnx::loader {

std::expected<proto::ModelProto, LoadError> decode_model(std::span<const std::uint8_t> bytes) {
  auto refuse = [](std::string reason) { return LoadError::ProtobufParse{std::move(reason)}; };
  return refusing_exceptions(
      [&]() -> std::expected<proto::ModelProto, LoadError> {
        auto model = proto::decode_model_proto(bytes);
        if (!model) return std::unexpected(refuse(std::move(model.error())));
        return std::move(*model);
      },
      refuse);
}

namespace {

std::expected<LoadedModel, LoadError> load_steps(std::span<const std::uint8_t> bytes,
                                                 const std::filesystem::path& base_dir) {
  auto model = decode_model(bytes);
  if (!model) return std::unexpected(model.error());
  if (model->ir_version < 1) return std::unexpected(LoadError::InvalidIrVersion{model->ir_version});
  if (model->ir_version >= 3 && model->opset_import.empty()) {
    return std::unexpected(LoadError::MissingModelOpsetImport{model->ir_version});
  }
  if (model->graph) {
    if (auto ok = check_value_producers(*model->graph); !ok) return std::unexpected(ok.error());
  }
  auto built = graph_builder::build_graph_releasing_subgraphs(*model);
  if (!built) return std::unexpected(built.error());
  ir::Graph& graph = built->graph;
  if (auto ok = check_opset_imports(graph, graph.opset_imports); !ok) return std::unexpected(ok.error());

  auto store = weights::load_external_data(*model, base_dir, built->scope);
  if (!store) return std::unexpected(store.error());
  for (const auto& [id, data] : store->initializers) graph.set_initializer(id, data);
  // The decoded messages and the name scope have served their purpose: their memory goes back
  // before the checks and inference allocate theirs.
  model->graph.reset();
  model->functions = {};
  built->scope = {};

  if (const auto issues = graph.validate(); !issues.empty()) {
    return std::unexpected(LoadError::GraphBuild{ir::debug_string(issues)});
  }
  if (auto ok = validate_graph(graph); !ok) return std::unexpected(ok.error());

  const shape_inference::OpsetMap opsets(graph.opset_imports.begin(), graph.opset_imports.end());
  if (auto ok = shape_inference::infer_loaded_graph(graph, opsets); !ok) {
    return std::unexpected(LoadError::ShapeInference{std::move(ok.error())});
  }
  return LoadedModel{std::move(graph), std::make_shared<const WeightStore>(std::move(*store))};
}

}  // namespace

std::expected<LoadedModel, LoadError> load_model(std::span<const std::uint8_t> bytes,
                                                 const std::filesystem::path& base_dir) {
  return refusing_exceptions([&] { return load_steps(bytes, base_dir); },
                             [](std::string reason) { return LoadError::GraphBuild{std::move(reason)}; });
}

}  // namespace corvane::onnx::loader
