/*
 * Turns a decoded ONNX model into an `ir::Graph` and the `Scope` that maps its value names to
 * value ids, after first inlining the model's local functions. `build_model` inlines, records the
 * opset imports, then hands the main graph to `build_scope_from`. That function reads
 * initializers, then inputs, then value-info and outputs, then nodes, and recurses into graph
 * attributes through `convert_attribute_from` and `build_subgraph`. Along the way most new parts
 * of the built form are charged to an optional `common::Budget` before they are made, and released
 * when a temporary form is dropped. With a writable `spent` message, each node and subgraph
 * message is emptied right after conversion.
 */
#include "onnx/loader/graph_builder.h"

#include <cmath>

#include <fmt/format.h>

#include "common/excerpt.h"
#include "onnx/loader/function_inline.h"
#include "onnx/loader/weights.h"

namespace corvane::onnx::loader::graph_builder {
namespace {

using ir::DataType;

// Element codes a model may use: every DataType but Undefined.
std::optional<DataType> accepted(std::int32_t code) {
  // Codes below 1 are refused here. Any other code goes to `data_type_from_code`, whose nullopt
  // passes straight through to the caller.
  if (code < 1) return std::nullopt;
  return ir::data_type_from_code(code);
}

// What the built form costs, charged to the load's budget before it is made. One hash-map entry
// beyond its key and value (node, bucket, cached hash):
constexpr std::uint64_t kMapEntry = 48;
// Strings shorter than 16 characters are counted as fitting inside the string object itself.
// Longer ones cost their length plus a terminator: a 20-character name counts 21 bytes, a
// 15-character name counts 0.
std::uint64_t heap_text(std::string_view text) { return text.size() < 16 ? 0 : text.size() + 1; }
// A named value's entry in the scope and its name, held by the value and by the scope.
std::uint64_t named_value_cost(std::string_view name) { return Scope::kBytesPerName + 2 * heap_text(name); }
constexpr std::uint64_t kUseCost = 2 * sizeof(ir::Use);  // a use list grows by doubling
// A dimension, and the symbol an unknown or named one gets (its entries in the symbol maps).
constexpr std::uint64_t kDimCost = sizeof(ir::Dim) + 2 * (sizeof(std::pair<ir::SymbolId, ir::SymbolInfo>) + kMapEntry);

// Every budget refusal while building carries the same context text, whichever step hit it.
std::expected<void, LoadError> charge(common::Budget* budget, std::uint64_t bytes) {
  return charge_load(budget, bytes, "building the graph");
}
// A null budget tracks nothing, so there is nothing to give back.
void release(common::Budget* budget, std::uint64_t bytes) {
  if (budget != nullptr) budget->release(bytes);
}

// Recurses through `elem`, so sequence, optional and map types count each nesting level. For
// example, a tensor type with a 3-dimension shape costs `sizeof(ir::TypeInfo) + 3 * kDimCost`.
std::uint64_t type_cost(const proto::TypeProto& type) {
  return sizeof(ir::TypeInfo) + (type.shape ? type.shape->dim.size() * kDimCost : 0) +
         (type.elem ? type_cost(*type.elem) : 0);
}

// The converted payload of an attribute, beyond the attribute's own record.
std::uint64_t attribute_payload_cost(const proto::AttributeProto& attr) {
  auto tensor = [](const proto::TensorProto& t) { return weights::payload_cost(t); };
  // Each float counts 4 bytes and each int 8; an `ints` list of 3 entries adds 24.
  std::uint64_t cost = heap_text(attr.s) + 4 * attr.floats.size() + 8 * attr.ints.size();
  for (const auto& s : attr.strings) cost += sizeof(std::string) + heap_text(s);
  if (attr.t) cost += tensor(*attr.t);
  for (const auto& t : attr.tensors) cost += tensor(t);
  // A sparse tensor costs its `Parts` record, 8 bytes per dimension, and its values and indices
  // tensors when they are present.
  auto sparse = [&](const proto::SparseTensorProto& sp) {
    return sizeof(ir::SparseTensorData::Parts) + 8 * sp.dims.size() + (sp.values ? tensor(*sp.values) : 0) +
           (sp.indices ? tensor(*sp.indices) : 0);
  };
  if (attr.sparse_tensor) cost += sparse(*attr.sparse_tensor);
  for (const auto& sp : attr.sparse_tensors) cost += sparse(sp);
  cost += attr.tp ? type_cost(*attr.tp) : 0;
  for (const auto& tp : attr.type_protos) cost += type_cost(tp);
  // Only the reference is counted here; `build_subgraph` charges the subgraph itself when it
  // builds it.
  cost += (attr.g ? sizeof(ir::GraphRef) : 0) + attr.graphs.size() * sizeof(ir::GraphRef);
  return cost;
}

// Per input: an optional id slot. Per output: an id. Then the node's four texts, one use per named
// input, and, per attribute, a map entry with its name and payload. `build_scope_from` charges
// this once per node before assembling the `ir::Node`.
std::uint64_t node_cost(const proto::NodeProto& node) {
  std::uint64_t cost = node.input.size() * sizeof(std::optional<ir::ValueId>) +
                       node.output.size() * sizeof(ir::ValueId) + heap_text(node.name) + heap_text(node.op_type) +
                       heap_text(node.domain) + heap_text(node.doc_string);
  // An empty input name stays an absent optional input, so it adds no use.
  for (const auto& input : node.input) cost += input.empty() ? 0 : kUseCost;
  for (const auto& attr : node.attribute) {
    cost += sizeof(std::pair<const std::string, ir::Attribute>) + kMapEntry + heap_text(attr.name) +
            attribute_payload_cost(attr);
  }
  return cost;
}

// The value arena is charged for the room it really holds, not value by value: room reserved for
// names that turn out to repeat is held all the same, and past the reservation it grows in steps.
constexpr std::uint64_t kValueSlot = sizeof(std::optional<ir::Value>);

// Room for one more value in `graph`, charged before the arena grows: the new room while the old
// is still held, then only the new.
std::expected<void, LoadError> room_for_value(ir::Graph& graph, common::Budget* budget) {
  const auto& slots = graph.values.slots;
  // Nothing is charged while the arena has spare capacity; the budget moves only when the arena
  // must grow.
  if (slots.size() < slots.capacity()) return {};
  const std::size_t old = slots.capacity();
  // Grows by half, at least one slot. A capacity of 10 becomes 15, and a capacity of 0 becomes 1.
  const std::size_t grown = old + std::max<std::size_t>(old / 2, 1);
  // Charging before reserving means a refused charge leaves the arena as it was. During the
  // switch, both the old and the new room are held: 25 slots for a 10 → 15 step.
  if (auto ok = charge(budget, grown * kValueSlot); !ok) return ok;
  graph.values.reserve_more(grown - slots.size());
  // Once the old room is given back, the budget holds only the 15 new slots.
  release(budget, old * kValueSlot);
  return {};
}

// A value the model names but declares nothing of, for a name not in `scope` yet.
ir::ValueId add_undeclared_value(ir::Graph& graph, Scope& scope, const std::string& name) {
  // Float32 with an empty shape is a placeholder. The two marks record that neither the type nor
  // the shape was declared by the model.
  const ir::ValueId id = graph.add_value(DataType::Float32, {});
  graph.value_mut(id).name = name;
  graph.mark_undeclared_dtype(id);
  graph.mark_undeclared_shape(id);
  scope.insert(name, id);
  return id;
}

// Reads one ValueInfoProto into a new value of `graph`, unless its name is empty or known.
std::expected<std::optional<ir::ValueId>, LoadError> declare(ir::Graph& graph, Scope& scope,
                                                             const proto::ValueInfoProto& info,
                                                             common::Budget* budget) {
  // Returns nullopt without charging anything. Because the first declaration of a name wins, an
  // input sharing an initializer's name keeps the initializer's value and is not added as a graph
  // input.
  if (info.name.empty() || scope.contains(info.name)) return std::nullopt;
  const std::uint64_t dims = info.type && info.type->shape ? info.type->shape->dim.size() : 0;
  // Value room first, then the name and dimensions, then the conversion. The dimension count is
  // taken from the raw shape, so the charge comes before `convert_dims` creates any symbols.
  if (auto ok = room_for_value(graph, budget); !ok) return std::unexpected(ok.error());
  if (auto ok = charge(budget, named_value_cost(info.name) + dims * kDimCost); !ok) return std::unexpected(ok.error());
  auto type = convert_value_type(graph, info);
  if (!type) return std::unexpected(type.error());
  const ir::ValueId id = graph.add_value(type->dtype, std::move(type->dims));
  graph.value_mut(id).name = info.name;
  if (!type->dtype_declared) graph.mark_undeclared_dtype(id);
  if (!type->shape_declared) graph.mark_undeclared_shape(id);
  scope.insert(info.name, id);
  return id;
}

// Converts in order and returns the first error it meets; an empty list gives an empty vector. The
// element type is the `value_type` of the converter's `std::expected` result.
template <typename T, typename F>
auto convert_list(const std::vector<T>& items, F&& convert)
    -> std::expected<std::vector<typename std::invoke_result_t<F, const T&>::value_type>, LoadError> {
  std::vector<typename std::invoke_result_t<F, const T&>::value_type> out;
  out.reserve(items.size());
  for (const T& item : items) {
    auto converted = convert(item);
    if (!converted) return std::unexpected(converted.error());
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace

namespace {

// The builders below take, beside each message they read, the same message writable when the
// caller lets them free it (`spent`, else null): a node's message (its graph attributes
// included) is then dropped as soon as it is built, so a model of many subgraphs never holds
// both forms whole.
std::expected<Scope, LoadError> build_scope_from(ir::Graph& graph, const proto::GraphProto& proto,
                                                    proto::GraphProto* spent, bool top_level, int depth,
                                                    common::Budget* budget);
// `build_scope_from` and `convert_attribute_from` call each other, through `build_subgraph`, for
// graph attributes at any depth.
std::expected<std::optional<ir::Attribute>, LoadError> convert_attribute_from(ir::Graph& graph,
                                                                              const proto::AttributeProto& attr,
                                                                              proto::AttributeProto* spent,
                                                                              int depth, common::Budget* budget);

std::expected<BuiltGraph, LoadError> build_model(const proto::ModelProto& input, proto::ModelProto* spent,
                                                common::Budget* budget) {
  function_inline::InlineWork work;
  // The inlined copy lives beside the decoded model while the graph is built: the inliner
  // charges it to the load as it copies.
  auto inline_budget = function_inline::InlineBudget::for_model(input);
  inline_budget.load = budget;
  // A model without functions takes the overload with no budget or work record, so `work.bytes`
  // stays 0 and the release below gives back nothing.
  auto inlined = input.functions.empty() ? function_inline::inline_model_functions(input)
                                         : function_inline::inline_model_functions(input, inline_budget, &work);
  if (!inlined) return std::unexpected(inlined.error());
  // `model` refers either to the caller's input or to the copy owned by `inlined`, which lives
  // until this function returns.
  const proto::ModelProto& model = inlined->get();
  // An inlined copy is dropped whole when this returns.
  if (!inlined->is_input()) spent = nullptr;

  BuiltGraph built;
  // Versions of 0 or below are skipped. "ai.onnx" is stored under the empty domain, so both
  // spellings of the default domain share one key, and a later import overwrites an earlier one.
  // For example, ("", 13) then ("ai.onnx", 17) leaves {"": 17}.
  for (const auto& opset : model.opset_import) {
    if (opset.version <= 0) continue;
    built.graph.opset_imports.insert_or_assign(opset.domain == "ai.onnx" ? std::string() : opset.domain,
                                               static_cast<std::uint64_t>(opset.version));
  }
  if (!model.graph) return std::unexpected(LoadError::GraphBuild{"ModelProto has no graph"});
  // The main graph is built with `top_level` true and depth 0. It gets its spent counterpart only
  // when the caller allowed freeing and no inlined copy replaced the input.
  auto scope = build_scope_from(built.graph, *model.graph, spent ? spent->graph.get() : nullptr, true, 0, budget);
  if (!scope) return std::unexpected(scope.error());
  built.scope = std::move(*scope);
  // The inliner charged its copies to the load as it made them. They are given back only after the
  // build, since the copy is held until this returns.
  if (budget != nullptr) budget->release(work.bytes);
  return built;
}

}  // namespace

// One scope entry plus one copy of the name per name, which is `named_value_cost` minus the
// value's own copy of the name. `build_subgraph` returns this once a subgraph's scope is dropped.
std::uint64_t scope_cost(const Scope& scope) {
  std::uint64_t bytes = 0;
  for (const auto& name : scope.names()) bytes += Scope::kBytesPerName + heap_text(name);
  return bytes;
}

// No budget and no freeing; the model is only read.
std::expected<BuiltGraph, LoadError> build_graph(const proto::ModelProto& model) {
  return build_model(model, nullptr, nullptr);
}

// The model is both read and freed. After a successful build of a model without functions, its
// nodes and graph attributes are left as empty messages.
std::expected<BuiltGraph, LoadError> build_graph_releasing_subgraphs(proto::ModelProto& model,
                                                                     common::Budget* budget) {
  return build_model(model, &model, budget);
}

// Builds one graph with no budget and no freeing. The caller chooses `top_level`, which decides
// whether initializer payloads are decoded here.
std::expected<Scope, LoadError> build_scope(ir::Graph& graph, const proto::GraphProto& proto,
                                               bool top_level, int depth) {
  return build_scope_from(graph, proto, nullptr, top_level, depth, nullptr);
}

namespace {

std::expected<Scope, LoadError> build_scope_from(ir::Graph& graph, const proto::GraphProto& proto,
                                                    proto::GraphProto* spent, bool top_level, int depth,
                                                    common::Budget* budget) {
  Scope scope;
  // A name not in scope yet becomes a value: charged before it is made.
  auto resolve = [&](const std::string& name) -> std::expected<ir::ValueId, LoadError> {
    // A name seen before reuses its id. A node input naming a value that a later node produces
    // gets a placeholder here, and that later output resolves to the same id.
    if (const auto id = scope.find(name)) return *id;
    if (auto ok = room_for_value(graph, budget); !ok) return std::unexpected(ok.error());
    if (auto ok = charge(budget, named_value_cost(name)); !ok) return std::unexpected(ok.error());
    return add_undeclared_value(graph, scope, name);
  };
  // Every node, and the values most graphs name: their inputs, initializers and node outputs.
  std::size_t named_values = proto.input.size() + proto.initializer.size();
  std::size_t graph_attributes = 0;
  for (const auto& node_proto : proto.node) {
    named_values += node_proto.output.size();
    for (const auto& attr : node_proto.attribute) graph_attributes += (attr.g ? 1 : 0) + attr.graphs.size();
  }
  // Only room beyond the arena's current capacity is charged. For example, 10 slots used, a
  // capacity of 16 and 20 named values give a room of 30 and a charge of (30 − 16) × `kValueSlot`.
  // Node slots and two map entries per graph attribute are added to the same charge.
  const std::size_t value_room = graph.values.slots.size() + named_values;
  const std::uint64_t value_growth =
      value_room > graph.values.slots.capacity() ? (value_room - graph.values.slots.capacity()) * kValueSlot : 0;
  if (auto ok = charge(budget, proto.node.size() * sizeof(std::optional<ir::Node>) + value_growth +
                                   graph_attributes * 2 * kMapEntry);
      !ok) {
    return std::unexpected(ok.error());
  }
  // Reserving happens only after the charge succeeded, so a refusal leaves the graph unchanged.
  graph.nodes.reserve_more(proto.node.size());
  graph.values.reserve_more(named_values);
  scope.reserve(named_values);
  graph.subgraphs.reserve(graph.subgraphs.size() + graph_attributes);
  // Initializers come first, so they claim their names before inputs. An unnamed initializer
  // creates no value at all.
  for (const auto& tensor : proto.initializer) {
    if (tensor.name.empty()) continue;
    const auto dtype = accepted(tensor.data_type);
    if (!dtype) {
      return std::unexpected(
          LoadError::UnsupportedDataType{tensor.data_type, fmt::format("initializer '{}'", common::excerpt(tensor.name))});
    }
    auto dims = weights::tensor_dims(tensor.dims, tensor.extra_dims, fmt::format("initializer '{}'", common::excerpt(tensor.name)));
    if (!dims) return std::unexpected(dims.error());
    std::vector<ir::Dim> shape;
    shape.reserve(dims->size());
    for (const auto d : *dims) shape.push_back(ir::Dim::known(static_cast<std::int64_t>(d)));
    // Payloads are decoded here only in subgraphs, and only when `data_location` is not 1.
    // Top-level initializers get a value and a shape here but no data.
    const bool payload_here = !top_level && tensor.data_location != 1;
    if (auto ok = room_for_value(graph, budget); !ok) return std::unexpected(ok.error());
    if (auto ok = charge(budget, named_value_cost(tensor.name) + shape.size() * sizeof(ir::Dim) +
                                     (payload_here ? weights::payload_cost(tensor) : 0));
        !ok) {
      return std::unexpected(ok.error());
    }
    const ir::ValueId id = graph.add_value(*dtype, std::move(shape));
    graph.value_mut(id).name = tensor.name;
    // A repeated initializer name points the scope at the later value. The earlier value stays in
    // the arena, still charged.
    scope.insert_or_assign(tensor.name, id);
    if (payload_here) {
      auto data = weights::decode_tensor_payload(tensor, *dtype, *dims);
      if (!data) return std::unexpected(data.error());
      graph.set_initializer(id, std::move(*data));
    }
  }
  for (std::size_t i = 0; i < proto.input.size(); ++i) {
    const auto& input = proto.input[i];
    constexpr std::size_t ahead = common::NameIndex::kPrefetchAhead;
    // Warms the scope's lookup for the name `kPrefetchAhead` entries ahead of the one being
    // declared.
    if (i + ahead < proto.input.size()) scope.prefetch(proto.input[i + ahead].name);
    auto id = declare(graph, scope, input, budget);
    if (!id) return std::unexpected(id.error());
    // Only inputs declared here become graph inputs. A repeated or empty name is skipped.
    if (*id) graph.add_input(**id);
  }
  // Value-info and outputs only supply types for their names. Outputs are attached to the graph
  // after the nodes.
  for (const auto* list : {&proto.value_info, &proto.output}) {
    for (const auto& info : *list) {
      if (auto id = declare(graph, scope, info, budget); !id) return std::unexpected(id.error());
    }
  }
  for (std::size_t i = 0; i < proto.node.size(); ++i) {
    const proto::NodeProto& node_proto = proto.node[i];
    // `spent` may be the very message `proto` reads, so once it is cleared below, `node_proto` is
    // empty. Nothing after the clear reads it.
    proto::NodeProto* spent_node = spent ? &spent->node[i] : nullptr;
    if (auto ok = charge(budget, node_cost(node_proto)); !ok) return std::unexpected(ok.error());
    ir::Node node;
    node.name = node_proto.name;
    node.op_type = node_proto.op_type;
    // The domain is normalized the same way as the opset keys, so node lookups match
    // `opset_imports`.
    node.domain = node_proto.domain == "ai.onnx" ? std::string() : node_proto.domain;
    node.inputs.reserve(node_proto.input.size());
    for (const auto& name : node_proto.input) {
      if (name.empty()) {
        // The empty slot keeps later inputs at their positions.
        node.inputs.emplace_back();
        continue;
      }
      auto id = resolve(name);
      if (!id) return std::unexpected(id.error());
      node.inputs.emplace_back(*id);
    }
    node.outputs.reserve(node_proto.output.size());
    for (const auto& name : node_proto.output) {
      if (name.empty()) {
        // An unnamed output gets a fresh value that stays out of the scope, so no other node can
        // refer to it. Its positions and room are kept, but only the arena room is charged.
        if (auto ok = room_for_value(graph, budget); !ok) return std::unexpected(ok.error());
        node.outputs.push_back(graph.add_value(DataType::Float32, {}));
        continue;
      }
      auto id = resolve(name);
      if (!id) return std::unexpected(id.error());
      node.outputs.push_back(*id);
    }
    if (!node_proto.doc_string.empty()) node.doc_string = node_proto.doc_string;
    for (std::size_t a = 0; a < node_proto.attribute.size(); ++a) {
      const proto::AttributeProto& attr = node_proto.attribute[a];
      // Attribute `a` of the spent node is the same attribute as `attr`, so a graph attribute can
      // be freed right after it is built.
      auto converted =
          convert_attribute_from(graph, attr, spent_node ? &spent_node->attribute[a] : nullptr, depth, budget);
      if (!converted) return std::unexpected(converted.error());
      // An attribute with nothing to convert is dropped. A repeated attribute name keeps the last
      // one.
      if (*converted) node.attributes.insert_or_assign(attr.name, std::move(**converted));
    }
    const ir::NodeId id = graph.add_node(std::move(node));
    // Nothing after the build reads a node's message (the weights read only initializers).
    if (spent_node != nullptr) {
      // The held size is measured before the message is emptied. Measured afterwards, it would no
      // longer reflect what is freed.
      release(budget, proto::held_bytes(*spent_node));
      *spent_node = proto::NodeProto{};
    }
    // Subgraphs are registered from the built node, since the message may be gone. A list
    // attribute "branches" holding two graphs is keyed "branches[0]" and "branches[1]".
    for (const auto& [name, attr] : graph.node(id).attributes) {
      if (const auto* g = attr.get_if<ir::GraphRef>()) {
        graph.subgraphs.insert_or_assign(ir::SubgraphKey{id, name}, g->shared());
      } else if (const auto* gs = attr.get_if<std::vector<ir::GraphRef>>()) {
        for (std::size_t k = 0; k < gs->size(); ++k) {
          graph.subgraphs.insert_or_assign(ir::SubgraphKey{id, fmt::format("{}[{}]", name, k)},
                                           (*gs)[k].shared());
        }
      }
    }
  }
  // Every named output was declared above, so only outputs with empty names are missed here.
  for (const auto& output : proto.output) {
    if (const auto id = scope.find(output.name)) graph.add_output(*id);
  }
  return scope;
}

}  // namespace

std::expected<std::shared_ptr<ir::Graph>, LoadError> build_subgraph(const proto::GraphProto& proto, int depth,
                                                                    proto::GraphProto* spent, common::Budget* budget) {
  // The main graph is depth 0 and each graph attribute adds 1. Nesting past the limit is refused
  // before anything is charged.
  if (depth > kMaxSubgraphDepth) {
    return std::unexpected(LoadError::GraphBuild{
        fmt::format("graph attributes nest deeper than {} levels", kMaxSubgraphDepth)});
  }
  // The graph object is charged before it is allocated. Its contents are charged as
  // `build_scope_from` fills it.
  if (auto ok = charge(budget, sizeof(ir::Graph)); !ok) return std::unexpected(ok.error());
  auto graph = std::make_shared<ir::Graph>();
  auto scope = build_scope_from(*graph, proto, spent, false, depth, budget);
  if (!scope) return std::unexpected(scope.error());
  // The subgraph's scope is dropped on return, so the cost of its names is given back. The values
  // and nodes stay charged.
  release(budget, scope_cost(*scope));
  return graph;
}

std::expected<ValueType, LoadError> convert_value_type(ir::Graph& graph, const proto::ValueInfoProto& info) {
  ValueType out;
  // With no type, or a non-tensor kind, the default `ValueType` is returned, marked as neither
  // dtype- nor shape-declared, rather than an error.
  if (!info.type) return out;
  const proto::TypeProto& type = *info.type;
  if (type.kind != proto::TypeProto::Kind::Tensor && type.kind != proto::TypeProto::Kind::SparseTensor) {
    return out;
  }
  const auto dtype = accepted(type.elem_type);
  if (!dtype) {
    return std::unexpected(
        LoadError::UnsupportedDataType{type.elem_type, fmt::format("value-info '{}'", common::excerpt(info.name))});
  }
  out.dtype = *dtype;
  out.dtype_declared = true;
  if (type.shape) {
    // The rank is checked before `convert_dims` creates any symbols for the shape.
    if (auto ok = weights::check_rank(type.shape->rank(), fmt::format("value-info '{}'", common::excerpt(info.name))); !ok) {
      return std::unexpected(ok.error());
    }
    out.dims = convert_dims(graph, type.shape->dim);
    out.shape_declared = true;
  }
  return out;
}

std::vector<ir::Dim> convert_dims(ir::Graph& graph, std::span<const proto::TensorShapeDimension> dims) {
  std::vector<ir::Dim> out;
  out.reserve(dims.size());
  for (const auto& d : dims) {
    using Kind = proto::TensorShapeDimension::Kind;
    // Equal `dim_param` names share one symbol, so "N" in two inputs is the same dimension. A
    // negative value, an empty parameter or an unset dimension each get a new unnamed symbol.
    if (d.kind == Kind::Value && d.dim_value >= 0) {
      out.push_back(ir::Dim::known(d.dim_value));
    } else if (d.kind == Kind::Param && !d.dim_param.empty()) {
      out.push_back(ir::Dim::symbol(graph.symbol_by_name(d.dim_param)));
    } else {
      out.push_back(ir::Dim::symbol(graph.fresh_symbol(std::nullopt)));
    }
  }
  return out;
}

// Same as the `resolve` lambda in `build_scope_from`, but charges no budget.
ir::ValueId resolve_value(ir::Graph& graph, Scope& scope, const std::string& name) {
  if (const auto id = scope.find(name)) return *id;
  return add_undeclared_value(graph, scope, name);
}

// Converts with no budget and no freeing, building nested subgraphs one level below `depth`.
std::expected<std::optional<ir::Attribute>, LoadError> convert_attribute(ir::Graph& graph,
                                                                         const proto::AttributeProto& attr,
                                                                         int depth) {
  return convert_attribute_from(graph, attr, nullptr, depth, nullptr);
}

namespace {

std::expected<std::optional<ir::Attribute>, LoadError> convert_attribute_from(ir::Graph& graph,
                                                                              const proto::AttributeProto& attr,
                                                                              proto::AttributeProto* spent,
                                                                              int depth, common::Budget* budget) {
  using Result = std::optional<ir::Attribute>;
  auto graph_attr = [&](const proto::GraphProto& g) -> std::expected<Result, LoadError> {
    // The subgraph is built one level deeper, freeing its own nodes as it goes when `spent` is
    // given.
    auto built = build_subgraph(g, depth + 1, spent ? spent->g.get() : nullptr, budget);
    if (!built) return std::unexpected(built.error());
    if (spent) {  // `g` is gone from here on
      // The whole boxed message is given back, since the box is reset.
      release(budget, sizeof(proto::GraphProto) + proto::held_bytes(*spent->g));
      spent->g.reset();
    }
    return Result(ir::GraphRef(std::move(*built)));
  };
  auto graphs_attr = [&]() -> std::expected<Result, LoadError> {
    std::vector<ir::GraphRef> out;
    out.reserve(attr.graphs.size());
    for (std::size_t k = 0; k < attr.graphs.size(); ++k) {
      auto built = build_subgraph(attr.graphs[k], depth + 1, spent ? &spent->graphs[k] : nullptr, budget);
      if (!built) return std::unexpected(built.error());
      if (spent) {
        // Here the list element remains, emptied, so only the bytes it held are given back.
        release(budget, proto::held_bytes(spent->graphs[k]));
        spent->graphs[k] = proto::GraphProto{};
      }
      out.emplace_back(std::move(*built));
    }
    return Result(std::move(out));
  };
  auto tensor_attr = [&](const proto::TensorProto& t) -> std::expected<Result, LoadError> {
    auto data = convert_tensor_attribute(t);
    if (!data) return std::unexpected(data.error());
    return Result(std::move(*data));
  };
  auto type_proto = [&](const proto::TypeProto& t) { return convert_type_proto(graph, t); };

  // Each code selects the single field it reads, whatever else is set: 1 reads `f`, 2 `i`, 3 `s`,
  // 4 `t`, 5 `g`, and so on.
  switch (attr.type) {
    case 1: return Result(attr.f);
    case 2: return Result(attr.i);
    case 3: return Result(attr.s);
    case 4:
      // A type code whose field is unset gives nullopt, and the caller drops the attribute.
      if (!attr.t) return Result();
      return tensor_attr(*attr.t);
    case 5:
      if (!attr.g) return Result();
      return graph_attr(*attr.g);
    case 6: return Result(attr.floats);
    case 7: return Result(attr.ints);
    case 8: return Result(attr.strings);
    case 9: {
      auto list = convert_list(attr.tensors, convert_tensor_attribute);
      if (!list) return std::unexpected(list.error());
      return Result(std::move(*list));
    }
    case 10: return graphs_attr();
    case 11: {
      if (!attr.sparse_tensor) return Result();
      auto sparse = convert_sparse_tensor(*attr.sparse_tensor);
      if (!sparse) return std::unexpected(sparse.error());
      return Result(std::move(*sparse));
    }
    case 12: {
      auto list = convert_list(attr.sparse_tensors, convert_sparse_tensor);
      if (!list) return std::unexpected(list.error());
      return Result(std::move(*list));
    }
    case 13: {
      if (!attr.tp) return Result();
      auto type = type_proto(*attr.tp);
      if (!type) return std::unexpected(type.error());
      return Result(std::move(*type));
    }
    case 14: {
      auto list = convert_list(attr.type_protos, type_proto);
      if (!list) return std::unexpected(list.error());
      return Result(std::move(*list));
    }
    default: break;
  }
  // UNDEFINED or an unknown type: the kind follows from the fields that are set.
  if (attr.g) return graph_attr(*attr.g);
  if (!attr.graphs.empty()) return graphs_attr();
  if (attr.t) return tensor_attr(*attr.t);
  if (!attr.floats.empty()) return Result(attr.floats);
  if (!attr.ints.empty()) return Result(attr.ints);
  if (!attr.strings.empty()) return Result(attr.strings);
  if (!attr.s.empty()) return Result(attr.s);
  if (attr.i != 0) return Result(attr.i);
  if (attr.f != 0.0F || std::isnan(attr.f)) return Result(attr.f);
  return Result();
}

}  // namespace

// Checks the element code and dimensions, then decodes the payload through `weights`. The tensor's
// name appears only in error messages.
std::expected<ir::TensorData, LoadError> convert_tensor_attribute(const proto::TensorProto& tensor) {
  const auto dtype = accepted(tensor.data_type);
  if (!dtype) {
    return std::unexpected(
        LoadError::UnsupportedDataType{tensor.data_type, fmt::format("attribute tensor '{}'", common::excerpt(tensor.name))});
  }
  auto dims = weights::tensor_dims(tensor.dims, tensor.extra_dims, fmt::format("attribute tensor '{}'", common::excerpt(tensor.name)));
  if (!dims) return std::unexpected(dims.error());
  return weights::decode_tensor_payload(tensor, *dtype, *dims);
}

std::expected<ir::SparseTensorData, LoadError> convert_sparse_tensor(const proto::SparseTensorProto& sparse) {
  // Values are checked and converted before indices are looked at, so a sparse tensor missing both
  // reports missing values.
  if (!sparse.values) return std::unexpected(LoadError::GraphBuild{"sparse tensor is missing values"});
  auto values = convert_tensor_attribute(*sparse.values);
  if (!values) return std::unexpected(values.error());
  if (!sparse.indices) return std::unexpected(LoadError::GraphBuild{"sparse tensor is missing indices"});
  auto indices = convert_tensor_attribute(*sparse.indices);
  if (!indices) return std::unexpected(indices.error());
  auto dims = weights::tensor_dims(sparse.dims, sparse.extra_dims, "sparse tensor");
  if (!dims) return std::unexpected(dims.error());
  return ir::SparseTensorData{std::move(*values), std::move(*indices), std::move(*dims)};
}

std::expected<ir::TypeInfo, LoadError> convert_type_proto(ir::Graph& graph, const proto::TypeProto& type) {
  using Kind = proto::TypeProto::Kind;
  ir::TypeInfo out;
  // A missing element type becomes a default `TypeInfo` rather than an error.
  auto element = [&](const proto::Box<proto::TypeProto>& elem) -> std::expected<void, LoadError> {
    if (!elem) {
      out.elem = std::make_shared<ir::TypeInfo>();
      return {};
    }
    auto inner = convert_type_proto(graph, *elem);
    if (!inner) return std::unexpected(inner.error());
    out.elem = std::make_shared<ir::TypeInfo>(std::move(*inner));
    return {};
  };
  switch (type.kind) {
    case Kind::None: return out;
    case Kind::Tensor:
    case Kind::SparseTensor: {
      const bool sparse = type.kind == Kind::SparseTensor;
      if (!accepted(type.elem_type)) {
        return std::unexpected(LoadError::UnsupportedDataType{
            type.elem_type, sparse ? "type-proto attribute (sparse tensor)" : "type-proto attribute (tensor)"});
      }
      out.kind = sparse ? ir::TypeInfo::Kind::SparseTensor : ir::TypeInfo::Kind::Tensor;
      out.elem_type = static_cast<std::uint8_t>(type.elem_type);
      if (type.shape) {
        if (auto ok = weights::check_rank(type.shape->rank(), "type-proto attribute"); !ok) {
          return std::unexpected(ok.error());
        }
        out.dims = convert_dims(graph, type.shape->dim);
      }
      return out;
    }
    case Kind::Sequence:
    case Kind::Optional: {
      out.kind = type.kind == Kind::Sequence ? ir::TypeInfo::Kind::Sequence : ir::TypeInfo::Kind::Optional;
      if (auto e = element(type.elem); !e) return std::unexpected(e.error());
      return out;
    }
    case Kind::Map: {
      // For a map, `elem_type` holds the key type, and the value type goes through `element` like
      // a sequence's.
      if (!accepted(type.elem_type)) {
        return std::unexpected(LoadError::UnsupportedDataType{type.elem_type, "type-proto attribute (map key)"});
      }
      out.kind = ir::TypeInfo::Kind::Map;
      out.elem_type = static_cast<std::uint8_t>(type.elem_type);
      if (auto e = element(type.elem); !e) return std::unexpected(e.error());
      return out;
    }
  }
  // Reached only for a kind value outside the enumerators handled above, and returns a default
  // `TypeInfo`.
  return out;
}

}  // namespace corvane::onnx::loader::graph_builder
