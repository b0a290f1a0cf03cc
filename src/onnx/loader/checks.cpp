/*
 * Checks an ONNX graph against structural rules at two stages, each check returning the first
 * fault it finds as a LoadError. check_value_producers walks the proto message before an IR graph
 * is built, and validate_graph runs four checks on the built ir::Graph. Both stages recurse into
 * subgraphs: the proto check through each node's graph attributes, the IR checks through the
 * graph's subgraphs map. Only the proto check holds memory of its own, and that memory is charged
 * to an optional budget through HeldWhileChecking for as long as the call runs. Names in error
 * texts pass through excerpt and are only formed when an error is returned.
 */
#include "onnx/loader/checks.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/excerpt.h"
#include "common/name_index.h"
#include "onnx/ir/debug_text.h"

namespace corvane::onnx::loader {
namespace {

// An empty domain stands for the default ONNX domain and is shown under that name in errors.
std::string_view shown_domain(std::string_view domain) { return domain.empty() ? "ai.onnx" : domain; }

// Names a node for an error by its quoted, excerpted name, or by its position number when it has
// none.
std::string label(const std::string& name, std::uint64_t number) {
  if (!name.empty()) return ir::debug_quoted(common::excerpt(name));
  return fmt::format("<unnamed node #{}>", number);
}

// Names a value for an error by its excerpted name, or by its arena index when it is anonymous.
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
  // Releases the sum of every charge call at once, so each return path of a check gives back what
  // it held, early error returns included.
  ~HeldWhileChecking() {
    if (budget_ != nullptr) budget_->release(held_);
  }
  // held_ grows before the charge is tried, so the destructor releases this amount whatever
  // charge_load returns.
  std::expected<void, LoadError> charge(std::uint64_t bytes) {
    held_ += bytes;
    return charge_load(budget_, bytes, "checking the graph");
  }

 private:
  // May be null, in which case the destructor releases nothing.
  common::Budget* budget_;
  std::uint64_t held_ = 0;
};

}  // namespace

std::expected<void, LoadError> check_value_producers(const proto::GraphProto& graph, common::Budget* budget) {
  // Name -> the node that writes it (kGraphInput for a graph input), and the initializers'
  // names: the indexes hold numbers of the message's own names, which outlive the checks, and
  // are charged before they are made. Descriptions are only formed for the error.
  constexpr std::uint32_t kGraphInput = common::NameIndex::kNoNumber - 1;
  // An entry for each named input or output seen, pointing at the message's own string; producer
  // is a node index or kGraphInput.
  struct Produced {
    const std::string* name;
    std::uint32_t producer;
  };
  // Counts every node output, named or not, so the reserve and the charge cover the worst case.
  std::size_t outputs = 0;
  for (const auto& node : graph.node) outputs += node.output.size();
  const std::size_t named = graph.input.size() + outputs;
  // Keeps every entry number and node index below kGraphInput, which is one below kNoNumber, so no
  // real number can be mistaken for either marker.
  if (named >= kGraphInput || graph.node.size() >= kGraphInput) {
    return std::unexpected(LoadError::GraphBuild{"the graph names more values than a graph can hold"});
  }
  // Declared before the vector and the indexes, so it is destroyed after them and releases their
  // charge only once they are gone.
  HeldWhileChecking held(budget);
  // A single charge covers the entry list and both name indexes, all sized before any of them is
  // built.
  if (auto ok = held.charge(named * sizeof(Produced) + common::NameIndex::bytes_for(named) +
                            common::NameIndex::bytes_for(graph.initializer.size()));
      !ok) {
    return ok;
  }
  // Forms a producer's description only when a duplicate is reported.
  auto describe = [&](std::uint32_t producer) {
    if (producer == kGraphInput) return std::string("graph input");
    return "output of " + label(graph.node[producer].name, producer);
  };
  std::vector<Produced> produced;
  produced.reserve(named);
  common::NameIndex producers(named);
  // The index stores entry numbers, and name_of turns one back into its name when the index
  // compares names.
  auto name_of = [&](std::uint32_t k) -> std::string_view { return *produced[k].name; };
  // A later graph input of the same name counts as the one that writes it.
  for (std::size_t i = 0; i < graph.input.size(); ++i) {
    const auto& input = graph.input[i];
    constexpr std::size_t ahead = common::NameIndex::kPrefetchAhead;
    // Passes the index the name kPrefetchAhead inputs ahead, before that name is inserted.
    if (i + ahead < graph.input.size()) producers.prefetch(graph.input[i + ahead].name);
    // Unnamed inputs take no entry.
    if (input.name.empty()) continue;
    // insert gives the entry number already holding the name, or the new one, and whether it was
    // added.
    const auto [k, added] = producers.insert(input.name, static_cast<std::uint32_t>(produced.size()), name_of);
    if (added) {
      produced.push_back(Produced{&input.name, kGraphInput});
    } else {
      produced[k].producer = kGraphInput;
    }
  }
  for (std::size_t i = 0; i < graph.node.size(); ++i) {
    const auto& node = graph.node[i];
    for (const auto& out : node.output) {
      if (out.empty()) continue;
      // Pushed before the insert so the index can read the new name through name_of while
      // inserting.
      produced.push_back(Produced{&out, static_cast<std::uint32_t>(i)});
      const auto [k, added] = producers.insert(out, static_cast<std::uint32_t>(produced.size() - 1), name_of);
      // A name written twice, whether by two nodes or by a graph input and a node, names both
      // producers: input x followed by a node writing x reports graph input, then output of that
      // node.
      if (!added) {
        return std::unexpected(LoadError::DuplicateValueProducer{common::excerpt(out), describe(produced[k].producer),
                                                                 describe(static_cast<std::uint32_t>(i))});
      }
    }
    // ref_attr_name only has meaning inside a function body, and neither the graph nor its
    // subgraphs are one.
    for (const auto& attr : node.attribute) {
      if (!attr.ref_attr_name.empty()) {
        return std::unexpected(LoadError::RefAttributeOutsideFunction{
            common::excerpt(node.op_type), label(node.name, i), common::excerpt(shown_domain(node.domain)),
            common::excerpt(attr.name), common::excerpt(attr.ref_attr_name)});
      }
    }
  }

  // Initializer names are indexed on their own, and a repeated initializer name is not reported
  // here.
  common::NameIndex initializers(graph.initializer.size());
  auto initializer_name = [&](std::uint32_t k) -> std::string_view { return graph.initializer[k].name; };
  for (std::size_t k = 0; k < graph.initializer.size(); ++k) {
    initializers.insert(graph.initializer[k].name, static_cast<std::uint32_t>(k), initializer_name);
  }
  auto is_initializer = [&](std::string_view name) { return initializers.find(name, initializer_name).has_value(); };
  // A graph output is a graph input, an initializer or a node's output.
  for (const auto& output : graph.output) {
    // Unnamed graph outputs are skipped.
    if (!output.name.empty() && !producers.find(output.name, name_of) && !is_initializer(output.name)) {
      return std::unexpected(LoadError::GraphOutputMissingProducer{common::excerpt(output.name)});
    }
  }

  // A subgraph input may not take the name of an initializer of the graph directly around it. The
  // subgraph is then checked as a graph of its own, with a fresh producer index, under the same
  // budget, while this call's charge is still held.
  auto check_subgraph = [&](const proto::GraphProto& sub) -> std::expected<void, LoadError> {
    for (const auto& input : sub.input) {
      if (is_initializer(input.name)) {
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

// The checks run in sequence and the first failure is returned, so the order only decides which
// fault is reported.
std::expected<void, LoadError> validate_graph(const ir::Graph& graph) {
  if (auto ok = check_opset_imports(graph, graph.opset_imports); !ok) return ok;
  if (auto ok = check_control_flow(graph); !ok) return ok;
  if (auto ok = check_tensor_sources(graph); !ok) return ok;
  return check_initializer_producers(graph);
}

// Every live node's domain must be imported, and subgraphs are checked against the same imports,
// those passed to the top-level call.
std::expected<void, LoadError> check_opset_imports(
    const ir::Graph& graph, const ir::OpsetImports& opsets) {
  for (const auto& slot : graph.nodes.slots) {
    // Empty slots hold no node and are skipped.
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

// Only If, Loop and Scan in the default domain may carry graph attributes; any other node with a
// Graph or Graphs attribute is an error.
std::expected<void, LoadError> check_control_flow(const ir::Graph& graph) {
  for (const auto& slot : graph.nodes.slots) {
    if (!slot) continue;
    // The first graph attribute by name.
    const std::string* first_graph_attr = nullptr;
    // Taking the smallest name makes the reported attribute independent of the order the
    // attributes are walked in.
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

// Every node input that names a value must be fed by a node, a graph input or an initializer. An
// absent input slot, or an id with no value behind it, is skipped.
std::expected<void, LoadError> check_tensor_sources(const ir::Graph& graph) {
  for (const auto& slot : graph.nodes.slots) {
    if (!slot) continue;
    for (const auto& input : slot->inputs) {
      if (!input) continue;
      const ir::Value* value = graph.try_value(*input);
      if (value == nullptr || value->producer || value->is_graph_input || graph.initializers.contains(*input)) {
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

// An initializer's value must have no producer node. A live producer is named by its label, any
// other only by its index.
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
