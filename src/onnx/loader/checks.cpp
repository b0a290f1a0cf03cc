#include "onnx/loader/checks.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/excerpt.h"
#include "onnx/ir/debug_text.h"

namespace corvane::onnx::loader {
namespace {

std::string_view shown_domain(std::string_view domain) { return domain.empty() ? "ai.onnx" : domain; }

std::string label(const std::string& name, std::uint64_t number) {
  if (!name.empty()) return ir::debug_quoted(common::excerpt(name));
  return fmt::format("<unnamed node #{}>", number);
}

std::string value_label(const ir::Value& value) {
  if (value.name) return common::excerpt(*value.name);
  return fmt::format("<anonymous value #{}>", value.id.index);
}

// Charges what a check holds while it runs to the load's budget, and gives it back after.
class HeldWhileChecking {
 public:
  explicit HeldWhileChecking(common::Budget* budget) : budget_(budget) {}
  HeldWhileChecking(const HeldWhileChecking&) = delete;
  HeldWhileChecking& operator=(const HeldWhileChecking&) = delete;
  ~HeldWhileChecking() {
    if (budget_ != nullptr) budget_->release(held_);
  }
  std::expected<void, LoadError> charge(std::uint64_t bytes) {
    held_ += bytes;
    return charge_load(budget_, bytes, "checking the graph");
  }

 private:
  common::Budget* budget_;
  std::uint64_t held_ = 0;
};

// One name in a hash set or map of the checks.
std::uint64_t name_entry(std::string_view name) {
  return sizeof(std::string) + sizeof(std::size_t) + 48 + (name.size() < 16 ? 0 : name.size() + 1);
}

}  // namespace

std::expected<void, LoadError> check_value_producers(const proto::GraphProto& graph, common::Budget* budget) {
  // Every name goes into `producers` below, and initializers into a set of their own: charged
  // before any is made.
  HeldWhileChecking held(budget);
  {
    std::uint64_t bytes = 0;
    for (const auto& input : graph.input) bytes += name_entry(input.name);
    for (const auto& init : graph.initializer) bytes += name_entry(init.name);
    for (const auto& node : graph.node) {
      for (const auto& out : node.output) bytes += name_entry(out);
    }
    if (auto ok = held.charge(bytes); !ok) return ok;
  }
  // Name -> the node that writes it; kGraphInput for a graph input. Descriptions are only
  // formed for the error.
  constexpr std::size_t kGraphInput = SIZE_MAX;
  auto describe = [&](std::size_t producer) {
    if (producer == kGraphInput) return std::string("graph input");
    return "output of " + label(graph.node[producer].name, producer);
  };
  // Keys are views of the message's own names, which outlive the checks.
  std::unordered_map<std::string_view, std::size_t, common::KeyedHash, std::equal_to<>> producers;
  {
    std::size_t outputs = 0;
    for (const auto& node : graph.node) outputs += node.output.size();
    producers.reserve(graph.input.size() + outputs);
  }
  for (const auto& input : graph.input) {
    if (!input.name.empty()) producers.insert_or_assign(input.name, kGraphInput);
  }
  for (std::size_t i = 0; i < graph.node.size(); ++i) {
    const auto& node = graph.node[i];
    for (const auto& out : node.output) {
      if (out.empty()) continue;
      const auto [it, inserted] = producers.try_emplace(out, i);
      if (!inserted) {
        return std::unexpected(
            LoadError::DuplicateValueProducer{common::excerpt(out), describe(it->second), describe(i)});
      }
    }
    for (const auto& attr : node.attribute) {
      if (!attr.ref_attr_name.empty()) {
        return std::unexpected(LoadError::RefAttributeOutsideFunction{
            common::excerpt(node.op_type), label(node.name, i), common::excerpt(shown_domain(node.domain)),
            common::excerpt(attr.name), common::excerpt(attr.ref_attr_name)});
      }
    }
  }

  std::unordered_set<std::string_view, common::KeyedHash, std::equal_to<>> initializers;
  initializers.reserve(graph.initializer.size());
  for (const auto& init : graph.initializer) initializers.insert(init.name);
  // A graph output is a graph input, an initializer or a node's output.
  for (const auto& output : graph.output) {
    if (!output.name.empty() && !producers.contains(output.name) && !initializers.contains(output.name)) {
      return std::unexpected(LoadError::GraphOutputMissingProducer{common::excerpt(output.name)});
    }
  }

  auto check_subgraph = [&](const proto::GraphProto& sub) -> std::expected<void, LoadError> {
    for (const auto& input : sub.input) {
      if (initializers.contains(input.name)) {
        return std::unexpected(LoadError::SubgraphInputShadowsInitializer{common::excerpt(input.name)});
      }
    }
    return check_value_producers(sub, budget);
  };
  for (const auto& node : graph.node) {
    for (const auto& attr : node.attribute) {
      if (attr.g) {
        if (auto ok = check_subgraph(*attr.g); !ok) return ok;
      }
      for (const auto& g : attr.graphs) {
        if (auto ok = check_subgraph(g); !ok) return ok;
      }
    }
  }
  return {};
}

std::expected<void, LoadError> validate_graph(const ir::Graph& graph, common::Budget* budget) {
  if (auto ok = check_opset_imports(graph, graph.opset_imports); !ok) return ok;
  if (auto ok = check_control_flow(graph); !ok) return ok;
  HeldWhileChecking held(budget);
  if (auto ok = held.charge(graph.inputs.size() * (sizeof(ir::ValueId) + 32)); !ok) return ok;
  if (auto ok = check_tensor_sources(graph); !ok) return ok;
  return check_initializer_producers(graph);
}

std::expected<void, LoadError> check_opset_imports(
    const ir::Graph& graph, const ir::OpsetImports& opsets) {
  for (const auto& slot : graph.nodes.slots) {
    if (!slot) continue;
    if (!opsets.contains(slot->domain)) {
      return std::unexpected(LoadError::MissingOpsetImport{common::excerpt(slot->op_type),
                                                           label(slot->name, slot->id.index),
                                                           common::excerpt(shown_domain(slot->domain))});
    }
  }
  for (const auto& [key, sub] : graph.subgraphs) {
    if (!sub) continue;
    if (auto ok = check_opset_imports(*sub, opsets); !ok) return ok;
  }
  return {};
}

std::expected<void, LoadError> check_control_flow(const ir::Graph& graph) {
  for (const auto& slot : graph.nodes.slots) {
    if (!slot) continue;
    // The first graph attribute by name.
    const std::string* first_graph_attr = nullptr;
    for (const auto& [name, attr] : slot->attributes) {
      if ((attr.kind() == ir::AttributeKind::Graph || attr.kind() == ir::AttributeKind::Graphs) &&
          (first_graph_attr == nullptr || name < *first_graph_attr)) {
        first_graph_attr = &name;
      }
    }
    if (first_graph_attr == nullptr) continue;
    const bool standard =
        slot->domain.empty() && (slot->op_type == "If" || slot->op_type == "Loop" || slot->op_type == "Scan");
    if (!standard) {
      return std::unexpected(LoadError::UnsupportedControlFlow{
          common::excerpt(slot->op_type), label(slot->name, slot->id.index),
          common::excerpt(shown_domain(slot->domain)), common::excerpt(*first_graph_attr)});
    }
  }
  for (const auto& [key, sub] : graph.subgraphs) {
    if (!sub) continue;
    if (auto ok = check_control_flow(*sub); !ok) return ok;
  }
  return {};
}

std::expected<void, LoadError> check_tensor_sources(const ir::Graph& graph) {
  const std::unordered_set<ir::ValueId> inputs(graph.inputs.begin(), graph.inputs.end());
  for (const auto& slot : graph.nodes.slots) {
    if (!slot) continue;
    for (const auto& input : slot->inputs) {
      if (!input) continue;
      const ir::Value* value = graph.try_value(*input);
      if (value == nullptr || value->producer || inputs.contains(*input) || graph.initializers.contains(*input)) {
        continue;
      }
      return std::unexpected(LoadError::DanglingTensorRef{common::excerpt(slot->op_type),
                                                          label(slot->name, slot->id.index),
                                                          common::excerpt(shown_domain(slot->domain)),
                                                          value_label(*value)});
    }
  }
  return {};
}

std::expected<void, LoadError> check_initializer_producers(const ir::Graph& graph) {
  for (const auto& [id, data] : graph.initializers) {
    const ir::Value* value = graph.try_value(id);
    if (value == nullptr || !value->producer) continue;
    const ir::NodeId producer = *value->producer;
    const std::string node = graph.is_live(producer)
                                 ? label(graph.node(producer).name, producer.index)
                                 : fmt::format("<node #{}>", producer.index);
    return std::unexpected(LoadError::InitializerHasProducer{value_label(*value), node});
  }
  return {};
}

}  // namespace corvane::onnx::loader
