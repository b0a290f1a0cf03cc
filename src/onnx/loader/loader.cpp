/*
 * Loads an ONNX model from bytes under one memory Budget sized from the byte count: decode, check
 * the IR version and opset imports, build the IR graph, attach initializer data, free the decoded
 * messages, validate and infer shapes. Every step charges or releases that same budget, so the
 * order of steps decides the peak memory that is allowed. The whole run sits inside
 * refusing_exceptions, so running out of memory or an internal fault becomes a LoadError and does
 * not end the process.
 */
#include "onnx/loader/loader.h"

#include "onnx/ir/build_error.h"
#include "onnx/loader/checks.h"
#include "onnx/loader/graph_builder.h"
#include "onnx/shape_inference/loader_entry.h"

namespace corvane::onnx::loader {
namespace {

std::expected<proto::ModelProto, LoadError> decode_within(std::span<const std::uint8_t> bytes,
                                                          common::Budget& budget) {
  // The same refuse builds both decode failures and exception refusals, so every failure during
  // decoding reports as ProtobufParse.
  auto refuse = [](std::string reason) { return LoadError::ProtobufParse{std::move(reason)}; };
  return refusing_exceptions(
      [&]() -> std::expected<proto::ModelProto, LoadError> {
        auto model = proto::decode_model_proto(bytes, budget);
        if (!model) return std::unexpected(refuse(std::move(model.error())));
        return std::move(*model);
      },
      refuse);
}

// What Graph::validate holds while it runs (its marks and the topological order), over the
// graph and its subgraphs.
std::uint64_t validation_cost(const ir::Graph& graph) {
  // Example: 100 value slots and 10 node slots whose nodes each have 2 inputs give 25 + 480 + 80 =
  // 585 bytes. Empty node slots still pay their 48 bytes but add no input term.
  std::uint64_t bytes = graph.values.slots.size() / 4 + graph.nodes.slots.size() * 48;
  for (const auto& slot : graph.nodes.slots) {
    if (slot) bytes += slot->inputs.size() * sizeof(std::uint32_t);
  }
  // Recursion makes nested bodies count toward the same total; null subgraph entries are skipped.
  for (const auto& [key, sub] : graph.subgraphs) {
    if (sub) bytes += validation_cost(*sub);
  }
  return bytes;
}

std::expected<LoadedModel, LoadError> load_steps(std::span<const std::uint8_t> bytes,
                                                 const std::filesystem::path& base_dir,
                                                 shape_inference::InferenceReport* report, common::Budget& budget) {
  // Decoding charges the same budget that the later steps draw on.
  auto model = decode_within(bytes, budget);
  if (!model) return std::unexpected(model.error());
  // The version checks come before any graph work, so a model that fails them spends nothing
  // beyond its decode.
  if (model->ir_version < 1) return std::unexpected(LoadError::InvalidIrVersion{model->ir_version});
  if (model->ir_version >= 3 && model->opset_import.empty()) {
    return std::unexpected(LoadError::MissingModelOpsetImport{model->ir_version});
  }
  if (model->graph) {
    // The producer check runs only when the model has a graph.
    if (auto ok = check_value_producers(*model->graph, &budget); !ok) return std::unexpected(ok.error());
  }
  // After this call the node messages are gone but the main graph's initializers are still in the
  // model, which load_external_data reads just below.
  auto built = graph_builder::build_graph_releasing_subgraphs(*model, &budget);
  if (!built) return std::unexpected(built.error());
  ir::Graph& graph = built->graph;
  if (auto ok = check_opset_imports(graph, graph.opset_imports); !ok) return std::unexpected(ok.error());

  auto store = weights::load_external_data(*model, base_dir, built->scope, &budget, &*model);
  if (!store) return std::unexpected(store.error());
  for (const auto& [id, data] : store->initializers) graph.set_initializer(id, data);
  // The decoded messages and the name scope have served their purpose: their memory goes back
  // before the checks and inference allocate theirs. What the build freed already went back as
  // it was freed, and String texts the store took over stay charged.
  const std::uint64_t decoded = proto::held_bytes(*model);
  // held_bytes is read before and after the reset, so the release equals what the reset actually
  // freed plus the scope's cost. It must happen before built->scope is cleared, because scope_cost
  // reads the scope.
  model->graph.reset();
  model->functions = {};
  budget.release(decoded - proto::held_bytes(*model) + graph_builder::scope_cost(built->scope));
  built->scope = {};

  // The estimate is charged for the length of validate and given back afterward, so it raises the
  // peak without lasting.
  const std::uint64_t validating = validation_cost(graph);
  if (auto ok = charge_load(&budget, validating, "validating the graph"); !ok) return std::unexpected(ok.error());
  if (const auto issues = graph.validate(); !issues.empty()) {
    return std::unexpected(LoadError::GraphBuild{ir::debug_string(issues)});
  }
  budget.release(validating);
  // validate_graph from checks runs only after the structural validate has passed.
  if (auto ok = validate_graph(graph); !ok) return std::unexpected(ok.error());

  const shape_inference::OpsetMap opsets(graph.opset_imports.begin(), graph.opset_imports.end());
  auto inferred = shape_inference::infer_loaded_graph(graph, opsets, &budget);
  if (!inferred) return std::unexpected(LoadError::ShapeInference{std::move(inferred.error())});
  if (report != nullptr) *report = std::move(*inferred);
  // The weight store moves into a shared const WeightStore, so the loaded model holds the weights
  // read-only.
  return LoadedModel{std::move(graph), std::make_shared<const WeightStore>(std::move(*store))};
}

}  // namespace

std::expected<proto::ModelProto, LoadError> decode_model(std::span<const std::uint8_t> bytes) {
  // A standalone decode gets its own budget, sized the same way a full load's budget is.
  auto budget = proto::decode_budget(bytes.size());
  return decode_within(bytes, budget);
}

std::expected<LoadedModel, LoadError> load_model(std::span<const std::uint8_t> bytes,
                                                 const std::filesystem::path& base_dir) {
  return load_model(bytes, base_dir, nullptr);
}

std::expected<LoadedModel, LoadError> load_model(std::span<const std::uint8_t> bytes,
                                                 const std::filesystem::path& base_dir,
                                                 shape_inference::InferenceReport* report) {
  // One allowance for the whole load, in proportion to the model's size.
  common::Budget budget = proto::decode_budget(bytes.size());
  // load_model_within lets a caller supply its own budget; this overload makes one from the
  // model's size.
  return load_model_within(bytes, base_dir, budget, report);
}

std::expected<LoadedModel, LoadError> load_model_within(std::span<const std::uint8_t> bytes,
                                                        const std::filesystem::path& base_dir, common::Budget& budget,
                                                        shape_inference::InferenceReport* report) {
  // Exceptions that escape the steps become GraphBuild here, while those inside decode_within have
  // already been turned into ProtobufParse.
  return refusing_exceptions([&] { return load_steps(bytes, base_dir, report, budget); },
                             [](std::string reason) { return LoadError::GraphBuild{std::move(reason)}; });
}

}  // namespace corvane::onnx::loader
