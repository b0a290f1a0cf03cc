#include "onnx/shape_inference/infer.h"

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "common/keyed_hash.h"
#include "onnx/shape_inference/shape_data.h"

namespace corvane::onnx::shape_inference {
namespace {

using ir::Graph;
using ir::SymbolId;
using ir::ValueId;

// Symbol ids are 32 bits: a walk that needs more than the graph leaves free cannot number its
// dimensions apart, so it stops instead of handing out one id twice.
ShapeInferenceError exhausted(std::string op) {
  return ShapeInferenceError::Invalid{std::move(op), "no symbol ids are left for new dimensions"};
}

ShapeInferenceError past_bound(const common::Budget& budget) {
  return ShapeInferenceError::Invalid{
      "graph", fmt::format("the inferred facts would take the model's load past its bound of {} bytes", budget.limit())};
}

bool is_input_or_initializer(const Graph& g, ValueId v) {
  const ir::Value* value = g.try_value(v);
  return (value && value->is_graph_input) || g.initializers.contains(v);
}

// Calls `f` with every live value of `g`, ascending.
template <typename F>
void for_each_live_value(const Graph& g, F&& f) {
  const auto& slots = g.values.slots;
  for (std::uint32_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) f(ValueId{i}, *slots[i]);
  }
}

// Buffers that the walks of one nesting depth reuse: sibling graphs are walked one after
// another, so a model of many small subgraphs does not allocate them for each.
struct WalkBuffers {
  std::vector<std::optional<InferredType>> types;
  std::vector<ir::Dim> converted;
};

// The inferred types of one graph's values, by value slot, iterated in ascending value order.
class TypeTable {
 public:
  TypeTable(std::vector<std::optional<InferredType>>& slots, std::size_t count) : slots_(slots) {
    slots_.clear();
    slots_.resize(count);
  }
  ~TypeTable() { slots_.clear(); }
  TypeTable(const TypeTable&) = delete;
  TypeTable& operator=(const TypeTable&) = delete;

  const InferredType* find(ValueId v) const {
    return v.index < slots_.size() && slots_[v.index] ? &*slots_[v.index] : nullptr;
  }
  InferredType* find(ValueId v) { return v.index < slots_.size() && slots_[v.index] ? &*slots_[v.index] : nullptr; }
  bool contains(ValueId v) const { return find(v) != nullptr; }
  void insert_or_assign(ValueId v, InferredType t) {
    if (v.index >= slots_.size()) slots_.resize(std::size_t{v.index} + 1);
    slots_[v.index] = std::move(t);
  }
  void erase(ValueId v) {
    if (v.index < slots_.size()) slots_[v.index].reset();
  }
  std::size_t slot_count() const { return slots_.size(); }

 private:
  std::vector<std::optional<InferredType>>& slots_;
};

using DataTable = std::map<ValueId, SharedShapeData>;
// One entry of a DataTable beside its buffer.
constexpr std::uint64_t kDataEntry = sizeof(std::pair<const ValueId, SharedShapeData>) + 4 * sizeof(void*);
// One entry of a map between symbols, and its bucket.
constexpr std::uint64_t kSymbolMapEntry = sizeof(std::pair<const SymbolId, SymbolId>) + 3 * sizeof(void*) + 16;

std::uint32_t largest_symbol(const Graph& g) {
  std::uint32_t largest = 0;
  for (const auto& [id, info] : g.symbols) largest = std::max(largest, id.index);
  for_each_live_value(g, [&](ValueId, const ir::Value& value) {
    for (const ir::Dim& d : value.dims) {
      if (const auto s = d.symbol_id()) largest = std::max(largest, s->index);
    }
  });
  return largest;
}

// Returns what the contents read from initializers hold.
std::uint64_t seed_declared_facts(const Graph& g, TypeTable& types, DataTable& data) {
  for_each_live_value(g, [&](ValueId v, const ir::Value& value) {
    if (!g.has_declared_shape(v) || !g.has_declared_dtype(v)) return;
    InferredType t{{}, value.dtype};
    t.dims.reserve(value.dims.size());
    for (const ir::Dim& d : value.dims) t.dims.push_back(DimExpr::from_dim(d));
    types.insert_or_assign(v, std::move(t));
  });
  std::uint64_t bytes = 0;
  for (const auto& [v, tensor] : g.initializers) {
    const auto* in = tensor.as_inline();
    if (!in || in->dims.size() > 1) continue;
    std::vector<std::int64_t> dims;
    for (const std::uint64_t d : in->dims) dims.push_back(d > shape_data::kMaxElements ? -1 : static_cast<std::int64_t>(d));
    if (auto sd = shape_data::from_tensor(in->dtype, dims, in->bytes())) {
      bytes += sd->held_bytes() + kDataEntry;
      data.insert_or_assign(v, std::make_shared<const ShapeData>(std::move(*sd)));
    }
  }
  return bytes;
}

DimExpr normalised(const DimExpr& d, SymbolAllocator& symbols) { return DimExpr::from_dim(symbols.to_dim(d)); }

// Whether `normalised` gives `d` back as it is (and makes no symbol for it).
bool normal(const DimExpr& d) {
  const auto c = d.as_constant();
  return (c && *c >= 0) || d.as_symbol();
}

std::vector<InputFacts> gather_node_inputs(const ir::Node& node, const TypeTable& types, const DataTable& data) {
  std::vector<InputFacts> out;
  out.reserve(node.inputs.size());
  for (const auto& input : node.inputs) {
    InputFacts f;
    if (input) {
      f.type = types.find(*input);
      if (const auto d = data.find(*input); d != data.end()) f.data = &d->second;
    }
    out.push_back(f);
  }
  return out;
}

std::vector<DimExpr> merge_branch_dims(std::span<const ir::Dim> then_dims, std::span<const ir::Dim> else_dims,
                                       const SymbolMap& then_outer, const SymbolMap& else_outer,
                                       SymbolAllocator& symbols) {
  std::vector<DimExpr> out;
  out.reserve(then_dims.size());
  for (std::size_t k = 0; k < then_dims.size(); ++k) {
    const ir::Dim& x = then_dims[k];
    const ir::Dim& y = else_dims[k];
    if (x.is_known() && y.is_known()) {
      const std::int64_t a = *x.known_value();
      out.push_back(a == *y.known_value() && a >= 0 ? DimExpr::constant(a) : DimExpr::symbol(symbols.fresh()));
    } else if (!x.is_known() && !y.is_known()) {
      const auto tx = then_outer.find(*x.symbol_id());
      const auto ey = else_outer.find(*y.symbol_id());
      if (tx != then_outer.end() && ey != else_outer.end() && tx->second == ey->second) {
        out.push_back(DimExpr::symbol(tx->second));
      } else {
        out.push_back(DimExpr::symbol(symbols.fresh()));
      }
    } else {
      out.push_back(DimExpr::symbol(symbols.fresh()));
    }
  }
  return out;
}

// The walks of one node's subgraphs, by attribute name (a handful per node).
struct BranchResult {
  std::string_view name;
  const Graph* graph;
  GraphRunResult result;
};
using BranchResults = std::vector<BranchResult>;

const BranchResult* find_branch(const BranchResults& results, std::string_view name) {
  for (const BranchResult& r : results) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// The merged type of one If output: unknown, a full type, or only the element type (the
// branches agree on it but not on the rank).
struct BranchOutput {
  struct Unknown {};
  std::variant<Unknown, InferredType, ir::DataType> value;
};

std::expected<std::optional<std::vector<BranchOutput>>, ShapeInferenceError> merge_if_branches(
    const ir::Node& n, const BranchResults& results, SymbolAllocator& symbols) {
  const BranchResult* then_branch = find_branch(results, "then_branch");
  const BranchResult* else_branch = find_branch(results, "else_branch");
  if (!then_branch || !else_branch) return std::nullopt;
  const Graph& t = *then_branch->graph;
  const Graph& e = *else_branch->graph;
  const GraphRunResult* then_result = &then_branch->result;
  const GraphRunResult* else_result = &else_branch->result;
  // A walk writes back its values in ascending order.
  const auto written = [](const GraphRunResult& r, ValueId v) {
    return std::binary_search(r.report.written_back.begin(), r.report.written_back.end(), v);
  };
  const std::size_t count = std::min({n.outputs.size(), t.outputs.size(), e.outputs.size()});
  std::vector<BranchOutput> out(n.outputs.size());
  for (std::size_t i = 0; i < count; ++i) {
    const ValueId a = t.outputs[i];
    const ValueId b = e.outputs[i];
    if (!written(*then_result, a) || !t.is_live(a) || !written(*else_result, b) || !e.is_live(b)) continue;
    const ir::Value& va = t.value(a);
    const ir::Value& vb = e.value(b);
    if (va.dtype != vb.dtype) {
      return std::unexpected(ShapeInferenceError::Invalid{
          "If", fmt::format("branch output element types differ: {} != {}", ir::debug_name(va.dtype),
                            ir::debug_name(vb.dtype))});
    }
    if (va.dims.size() != vb.dims.size()) {
      out[i].value = va.dtype;
      continue;
    }
    out[i].value = InferredType{merge_branch_dims(va.dims, vb.dims, then_result->outer_symbols,
                                                  else_result->outer_symbols, symbols),
                                va.dtype};
  }
  return out;
}

// What is known of a name an enclosing graph defines; no facts when nothing is known of it.
struct ScopeFacts {
  std::optional<InferredType> type;
  std::shared_ptr<const ShapeData> data;  // rarely known; held apart to keep entries small
};
using ScopeEntry = std::optional<ScopeFacts>;

// Hashed with a keyed hash: the names come from the model file.
template <typename V>
using NameMap = std::unordered_map<std::string_view, V, common::KeyedHash, std::equal_to<>>;
// One entry of the names a walk imported, and its bucket.
constexpr std::uint64_t kImportedEntry =
    sizeof(std::pair<const std::string_view, std::optional<ScopeEntry>>) + 4 * sizeof(void*) + 16;

// What every graph walk of one inference shares.
struct Run {
  const HandlerRegistry& registry;
  const OpsetMap& opset;
  bool strict;
  common::Budget* budget;
  std::uint64_t outer_entries_imported = 0;
  std::vector<std::unique_ptr<WalkBuffers>> buffers;  // by nesting depth

  WalkBuffers& buffers_at(std::size_t depth) {
    while (buffers.size() <= depth) buffers.push_back(std::make_unique<WalkBuffers>());
    return *buffers[depth];
  }
};

// What one walk holds, charged to the load's budget as it grows and given back when the walk ends.
class Held {
 public:
  explicit Held(common::Budget* budget) : budget_(budget) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(held_); }

  // False once the budget is spent, and from then on: what was refused is missing, so the walk
  // cannot go on even if memory is given back meanwhile.
  bool charge(std::uint64_t bytes) {
    if (budget_ == nullptr) return true;
    held_ += bytes;
    return keep(bytes);
  }
  // The same for what outlives the walk (the shapes it writes into the graph).
  bool keep(std::uint64_t bytes) {
    if (budget_ == nullptr) return true;
    refused_ = !budget_->charge(bytes) || refused_;
    return !refused_;
  }
  void release(std::uint64_t bytes) {
    if (budget_ == nullptr) return;
    bytes = std::min(bytes, held_);
    held_ -= bytes;
    budget_->release(bytes);
  }
  ShapeInferenceError refusal() const { return past_bound(*budget_); }
  bool exceeded() const { return refused_ || (budget_ != nullptr && budget_->exceeded()); }

 private:
  common::Budget* budget_;
  std::uint64_t held_ = 0;
  bool refused_ = false;
};

// The walk of one graph. Its subgraphs see the enclosing facts through a chain of walks instead
// of a copy of the whole scope: a subgraph looks up the names it really reads, each translated
// into its own symbols once, so a graph with many subgraphs costs what they read, not the size
// of the scope times their number.
struct WalkState {
  WalkState(Run& run, Graph& g, WalkState* parent, Held& held)
      : run(run),
        held(held),
        graph(g),
        parent(parent),
        buffers(run.buffers_at(parent ? parent->depth + 1 : 0)),
        depth(parent ? parent->depth + 1 : 0),
        types(buffers.types, g.values.slots.size()),
        symbols(largest_symbol(g), run.budget) {}

  Run& run;
  // Charged with the contents this walk copies for its subgraphs and from its enclosing graphs;
  // past the limit the walk checks `held.exceeded()` at its next step.
  Held& held;
  Graph& graph;
  WalkState* parent;
  WalkBuffers& buffers;
  std::size_t depth;
  TypeTable types;
  DataTable data;
  SymbolAllocator symbols;
  SymbolMap outer_symbols;  // symbols of this graph -> symbols of the enclosing graph
  SymbolMap local_of;       // the reverse, for translating enclosing dimensions
  // The name maps below are keyed by the names of this graph's and its subgraphs' values, which
  // outlive the whole inference (it changes types and dims only), so no name is copied.
  //
  // The names this graph shows its subgraphs: the index of the name's entry in `exported`, or
  // kNotExported for a name this graph defines but has not exported yet (it still hides the
  // enclosing ones).
  static constexpr std::uint32_t kNotExported = UINT32_MAX;
  NameMap<std::uint32_t> local_names;
  // By value slot, the place of the value's name in `local_names`, so exporting needs no lookup.
  std::vector<std::uint32_t*> name_slots;
  // This graph's values as its subgraphs see them, in this graph's symbols (normalised). It only
  // grows between subgraph walks, so no entry moves while a subgraph reads it.
  std::vector<ScopeEntry> exported;
  // Enclosing names looked up so far, translated into this graph's symbols; none when no
  // enclosing graph defines the name.
  NameMap<std::optional<ScopeEntry>> imported;
  // Whether a name may be looked up more than once (by subgraphs, or by two outer references of
  // one name); otherwise `imported` stays empty.
  bool remember_imports = true;
  bool locals_exported = false;
  std::vector<ValueId> pending;
  std::size_t subgraph_nodes_left = 0;

  // Why the walk cannot go on, if it cannot: no symbol ids are left, or the budget is spent.
  std::optional<ShapeInferenceError> failure(std::string_view op) const {
    if (symbols.refused() || held.exceeded()) return held.refusal();
    if (symbols.exhausted()) return exhausted(std::string(op));
    return std::nullopt;
  }

  // The entry of `name` that a subgraph of this graph sees, or none. A name this graph defines
  // hides the enclosing ones, also before it is exported.
  const ScopeEntry* visible_to_subgraphs(std::string_view name) {
    if (const auto it = local_names.find(name); it != local_names.end()) {
      return it->second == kNotExported ? nullptr : &exported[it->second];
    }
    return enclosing(name);
  }

  // The enclosing graphs' entry of `name` in this graph's symbols, or none.
  const ScopeEntry* enclosing(std::string_view name) {
    auto it = imported.find(name);
    if (it == imported.end()) {
      held.charge(kImportedEntry);
      it = imported.emplace(name, import(name)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  std::optional<ScopeEntry> import(std::string_view name) {
    if (!parent) return std::nullopt;
    const ScopeEntry* outer = parent->visible_to_subgraphs(name);
    if (!outer) return std::nullopt;
    ++run.outer_entries_imported;
    return translate(*outer);
  }

  ScopeEntry translate(const ScopeEntry& outer) {
    if (!outer) return std::nullopt;
    ScopeFacts facts;
    if (outer->type) {
      if (!held.charge(outer->type->dims.size() * sizeof(DimExpr))) return std::nullopt;
      InferredType t{{}, outer->type->dtype};
      t.dims.reserve(outer->type->dims.size());
      for (const DimExpr& d : outer->type->dims) t.dims.push_back(translate(d));
      facts.type = std::move(t);
    }
    if (outer->data) {
      // Constant contents read the same in every graph: the buffer is shared.
      const auto& values = outer->data->values;
      if (std::all_of(values.begin(), values.end(), [](const DimExpr& d) { return d.is_constant(); })) {
        facts.data = outer->data;
      } else if (held.charge(outer->data->held_bytes())) {
        // A copy has no spare room, so it holds no more than its source.
        auto sd = std::make_shared<ShapeData>(*outer->data);
        for (DimExpr& d : sd->values) d = translate(d);
        facts.data = std::move(sd);
      }
    }
    return facts;
  }

  // A plain enclosing symbol gets one symbol of this graph, remembered so that If merges can
  // carry it back out; any other non-constant dimension gets a fresh symbol.
  DimExpr translate(const DimExpr& d) {
    if (d.is_unknown()) return DimExpr::symbol(symbols.fresh());
    if (d.is_constant()) return d;
    if (const auto s = d.as_symbol()) {
      if (const auto it = local_of.find(*s); it != local_of.end()) return DimExpr::symbol(it->second);
      const SymbolId l = symbols.fresh();
      if (!held.charge(2 * kSymbolMapEntry)) return DimExpr::symbol(l);
      local_of.emplace(*s, l);
      outer_symbols.emplace(l, *s);
      return DimExpr::symbol(l);
    }
    return DimExpr::symbol(symbols.fresh());
  }

  // Only subgraphs ask for these names.
  void collect_local_names() {
    if (graph.subgraphs.empty()) return;
    local_names.reserve(graph.values.live);
    name_slots.assign(graph.values.slots.size(), nullptr);
    for_each_live_value(graph, [&](ValueId v, const ir::Value& value) {
      if (value.name && (value.producer || is_input_or_initializer(graph, v))) {
        name_slots[v.index] = &local_names.try_emplace(*value.name, kNotExported).first->second;
      }
    });
  }

  static bool is_outer_reference(const Graph& g, ValueId v, const ir::Value& value) {
    return value.name && !value.producer && !is_input_or_initializer(g, v);
  }

  // Outer references (named values without producer that are neither inputs nor initializers)
  // take the enclosing facts of their name.
  void seed_outer_references() {
    if (graph.subgraphs.empty()) {
      std::size_t references = 0;
      for_each_live_value(graph, [&](ValueId v, const ir::Value& value) {
        references += is_outer_reference(graph, v, value);
      });
      remember_imports = references > 1;
    }
    for_each_live_value(graph, [&](ValueId v, const ir::Value& value) {
      if (!is_outer_reference(graph, v, value) || failure("graph")) return;
      if (remember_imports) {
        if (const ScopeEntry* entry = enclosing(*value.name)) take_facts(v, *entry);
      } else if (auto entry = import(*value.name)) {
        take_facts(v, std::move(*entry));
      }
    });
  }

  void take_facts(ValueId v, ScopeEntry entry) {
    if (!entry) return;
    if (entry->type) types.insert_or_assign(v, std::move(*entry->type));
    if (entry->data) data.insert_or_assign(v, std::move(entry->data));
  }

  void export_values(std::span<const ValueId> list) {
    for (const ValueId v : list) {
      if (failure("graph")) return;
      const ir::Value* value = graph.try_value(v);
      if (!value || !value->name) continue;
      const InferredType* t = types.find(v);
      if (!t) {
        publish(v, *value->name, std::nullopt);
        continue;
      }
      ScopeFacts facts;
      InferredType type{{}, t->dtype};
      type.dims.reserve(t->dims.size());
      for (const DimExpr& d : t->dims) type.dims.push_back(normalised(d, symbols));
      facts.type = std::move(type);
      if (const auto d = data.find(v); d != data.end()) {
        const auto& values = d->second->values;
        if (std::all_of(values.begin(), values.end(), normal)) {
          facts.data = d->second;
        } else if (held.charge(d->second->held_bytes())) {
          auto sd = std::make_shared<ShapeData>(*d->second);
          for (DimExpr& x : sd->values) x = normalised(x, symbols);
          facts.data = std::move(sd);
        }
      }
      publish(v, *value->name, std::move(facts));
    }
  }

  // Makes `entry` what subgraphs see of `name`, replacing what they saw of it before.
  void publish(ValueId v, std::string_view name, ScopeEntry entry) {
    std::uint32_t* slot = v.index < name_slots.size() ? name_slots[v.index] : nullptr;
    if (!slot) slot = &local_names.try_emplace(name, kNotExported).first->second;
    if (*slot == kNotExported) {
      *slot = static_cast<std::uint32_t>(exported.size());
      exported.push_back(std::move(entry));
    } else {
      exported[*slot] = std::move(entry);
    }
  }
};

// The facts gathered for one node: a view per input (absent ones included, as handlers read
// inputs by position) and a record per output.
std::uint64_t gathered_cost(const ir::Node& node) {
  return node.inputs.size() * sizeof(InputFacts) + node.outputs.size() * sizeof(ValueFacts);
}

// The context charged the facts as the handler made them (shared contents only once, by whoever
// made them); what is charged here is the contents' entries in the table.
bool record_outputs(WalkState& st, const ir::Node& node, std::vector<ValueFacts> facts) {
  const std::size_t n = std::min(node.outputs.size(), facts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const ValueId v = node.outputs[i];
    if (facts[i].type) st.types.insert_or_assign(v, std::move(*facts[i].type));
    if (facts[i].data) {
      if (!st.held.keep(kDataEntry)) return false;
      st.data.insert_or_assign(v, std::move(facts[i].data));
    }
  }
  return true;
}

}  // namespace

std::expected<std::vector<DimExpr>, ShapeInferenceError> reconcile_with_declared(ValueId value,
                                                                                 std::vector<DimExpr> inferred,
                                                                                 std::span<const ir::Dim> declared,
                                                                                 bool strict) {
  if (inferred.size() != declared.size()) {
    if (strict) return std::unexpected(ShapeInferenceError::RankConflict{value, inferred.size(), declared.size()});
    return inferred;
  }
  for (std::size_t k = 0; k < inferred.size(); ++k) {
    const DimExpr d = DimExpr::from_dim(declared[k]);
    const auto b = d.as_constant();
    if (const auto a = inferred[k].as_constant()) {
      if (b && *b != *a && strict) return std::unexpected(ShapeInferenceError::ShapeConflict{value, k, *a, *b});
    } else if (b) {
      inferred[k] = d;
    }
  }
  return inferred;
}

std::expected<std::vector<ValueFacts>, ShapeInferenceError> infer_node(const HandlerRegistry& registry,
                                                                       const ir::Node& node, const OpsetMap& opset,
                                                                       std::vector<InputFacts> inputs, bool strict,
                                                                       SymbolAllocator& symbols, common::Budget* budget) {
  const auto it = opset.find(node.domain);
  const std::uint64_t version = it == opset.end() ? 1 : it->second;
  const ShapeHandler handler = registry.lookup(node.domain, node.op_type, version);
  if (!handler) return std::vector<ValueFacts>(node.outputs.size());
  InferenceContext ctx(node, std::move(inputs), node.outputs.size(), opset, symbols, strict, budget);
  if (auto ok = handler(ctx); !ok) return std::unexpected(std::move(ok.error()));
  if (ctx.refused()) return std::unexpected(past_bound(*budget));
  if (symbols.exhausted()) return std::unexpected(exhausted(node.op_type));
  return std::move(ctx).into_outputs();
}

namespace {

std::expected<GraphRunResult, ShapeInferenceError> run_graph(Run& run, Graph& g, WalkState* parent) {
  const HandlerRegistry& registry = run.registry;
  const OpsetMap& opset = run.opset;
  const bool strict = run.strict;
  // The tables by value slot and by name, the topological order and the declared shapes, charged
  // before they are made.
  Held held(run.budget);
  {
    std::uint64_t bytes = g.values.slots.size() * (sizeof(std::optional<InferredType>) + 2 * sizeof(void*)) +
                          g.nodes.slots.size() * (2 * sizeof(ir::NodeId) + 2 * sizeof(std::size_t));
    for (const auto& slot : g.nodes.slots) {
      if (slot) bytes += slot->inputs.size() * sizeof(std::uint32_t);
    }
    for_each_live_value(g, [&](ValueId, const ir::Value& value) {
      bytes += value.dims.size() * sizeof(DimExpr) + (value.name && !g.subgraphs.empty() ? 64 : 0);
    });
    if (!held.charge(bytes)) return std::unexpected(held.refusal());
  }
  WalkState st(run, g, parent, held);
  st.collect_local_names();

  const auto order = g.topological_order();
  if (!order) return std::unexpected(ShapeInferenceError::CycleDetected{});

  if (!held.charge(seed_declared_facts(g, st.types, st.data))) return std::unexpected(held.refusal());
  st.seed_outer_references();
  if (auto failed = st.failure("graph")) return std::unexpected(std::move(*failed));

  // Every subgraph by its node, then by attribute name.
  using SubgraphEntry = std::pair<ir::NodeId, std::pair<std::string_view, Graph*>>;
  std::vector<SubgraphEntry> subgraphs;
  subgraphs.reserve(g.subgraphs.size());
  for (const auto& [key, sub] : g.subgraphs) subgraphs.push_back({key.node, {key.name, sub.get()}});
  std::sort(subgraphs.begin(), subgraphs.end(), [](const SubgraphEntry& a, const SubgraphEntry& b) {
    return std::tie(a.first, a.second.first) < std::tie(b.first, b.second.first);
  });
  for (std::size_t i = 0; i < subgraphs.size(); ++i) {
    if (i == 0 || subgraphs[i].first != subgraphs[i - 1].first) ++st.subgraph_nodes_left;
  }

  BranchResults branches;
  for (const ir::NodeId id : *order) {
    const ir::Node& node = g.node(id);
    branches.clear();
    const auto first = std::lower_bound(subgraphs.begin(), subgraphs.end(), id,
                                        [](const SubgraphEntry& e, ir::NodeId n) { return e.first < n; });
    if (first != subgraphs.end() && first->first == id) {
      if (!st.locals_exported) {
        std::vector<ValueId> locals;
        for_each_live_value(g, [&](ValueId v, const ir::Value&) {
          if (is_input_or_initializer(g, v)) locals.push_back(v);
        });
        st.export_values(locals);
      }
      st.export_values(st.pending);
      st.pending.clear();
      if (auto failed = st.failure(node.op_type)) return std::unexpected(std::move(*failed));
      for (auto it = first; it != subgraphs.end() && it->first == id; ++it) {
        auto result = run_graph(run, *it->second.second, &st);
        if (!result) return std::unexpected(std::move(result.error()));
        if (auto failed = st.failure(node.op_type)) return std::unexpected(std::move(*failed));
        branches.push_back({it->second.first, it->second.second, std::move(*result)});
      }
      --st.subgraph_nodes_left;
      st.locals_exported = true;
    }

    if (node.op_type == "If" && node.domain.empty()) {
      auto merged = merge_if_branches(node, branches, st.symbols);
      if (!merged) return std::unexpected(std::move(merged.error()));
      if (auto failed = st.failure(node.op_type)) return std::unexpected(std::move(*failed));
      if (*merged) {
        for (std::size_t i = 0; i < node.outputs.size() && i < (*merged)->size(); ++i) {
          const ValueId v = node.outputs[i];
          auto& out = (**merged)[i].value;
          if (auto* t = std::get_if<InferredType>(&out)) {
            st.types.insert_or_assign(v, std::move(*t));
          } else if (const auto* dt = std::get_if<ir::DataType>(&out)) {
            st.types.erase(v);
            st.data.erase(v);
            g.value_mut(v).dtype = *dt;
            g.clear_undeclared_dtype(v);
            g.mark_undeclared_shape(v);
          }
        }
      }
    } else {
      const std::uint64_t gathered = gathered_cost(node);
      if (!held.charge(gathered)) return std::unexpected(held.refusal());
      auto facts = infer_node(registry, node, opset, gather_node_inputs(node, st.types, st.data), strict, st.symbols,
                              run.budget);
      held.release(gathered);
      if (!facts) return std::unexpected(std::move(facts.error()));
      if (!record_outputs(st, node, std::move(*facts))) return std::unexpected(held.refusal());
    }
    if (st.subgraph_nodes_left > 0) st.pending.insert(st.pending.end(), node.outputs.begin(), node.outputs.end());
  }

  // Nothing above writes the dims of this graph's values, so the outputs still hold their
  // declared dims here. An output listed twice is reconciled twice, which changes nothing.
  for (const ValueId v : g.outputs) {
    InferredType* t = g.is_live(v) ? st.types.find(v) : nullptr;
    if (!t) continue;
    auto dims = reconcile_with_declared(v, std::move(t->dims), g.value(v).dims, strict);
    if (!dims) return std::unexpected(std::move(dims.error()));
    t->dims = std::move(*dims);
  }

  // Every dimension is converted before anything is written, so running out of symbols leaves
  // the graph as it was.
  GraphRunResult result;
  std::vector<ValueId>& written = result.report.written_back;
  std::size_t typed = 0;
  std::size_t dim_count = 0;
  // What the graph's values will hold beyond the room they have, charged before it is made
  // with the list of values and the converted dims.
  std::uint64_t growth = 0;
  for (std::uint32_t i = 0; i < st.types.slot_count(); ++i) {
    const InferredType* t = st.types.find(ValueId{i});
    if (!t || !g.is_live(ValueId{i})) continue;
    ++typed;
    dim_count += t->dims.size();
    if (t->dims.size() > g.value(ValueId{i}).dims.capacity()) growth += t->dims.size() * sizeof(ir::Dim);
  }
  std::vector<ir::Dim>& converted = st.buffers.converted;
  growth += typed * sizeof(ValueId) + (dim_count > converted.capacity() ? dim_count * sizeof(ir::Dim) : 0);
  if (!held.keep(growth)) return std::unexpected(held.refusal());
  written.reserve(typed);
  converted.clear();
  converted.reserve(dim_count);
  for (std::uint32_t i = 0; i < st.types.slot_count(); ++i) {
    const ValueId v{i};
    const InferredType* t = st.types.find(v);
    if (!t || !g.is_live(v)) continue;
    for (const DimExpr& d : t->dims) converted.push_back(st.symbols.to_dim(d));
    written.push_back(v);
  }
  if (auto failed = st.failure("graph")) return std::unexpected(std::move(*failed));

  auto next = converted.begin();
  for (const ValueId v : written) {
    const InferredType& t = *st.types.find(v);
    ir::Value& value = g.value_mut(v);
    value.dims.assign(next, next + static_cast<std::ptrdiff_t>(t.dims.size()));
    next += static_cast<std::ptrdiff_t>(t.dims.size());
    value.dtype = t.dtype;
  }
  for (const SymbolId s : st.symbols.created()) {
    if (!g.symbols.contains(s)) g.symbols.emplace(s, ir::SymbolInfo::make(s, std::nullopt));
  }
  for_each_live_value(g, [&](ValueId v, const ir::Value&) {
    ++result.report.value_count;
    if (!st.types.contains(v)) result.report.unresolved.push_back(v);
  });
  result.report.symbols_created = st.symbols.created().size();
  result.outer_symbols = std::move(st.outer_symbols);
  return result;
}

}  // namespace

std::expected<InferenceReport, ShapeInferenceError> infer_shapes(const HandlerRegistry& registry, Graph& graph,
                                                                 const OpsetMap& opset, bool strict,
                                                                 common::Budget* budget) {
  Run run{registry, opset, strict, budget, 0, {}};
  auto result = run_graph(run, graph, nullptr);
  if (!result) return std::unexpected(std::move(result.error()));
  result->report.outer_entries_imported = run.outer_entries_imported;
  return std::move(result->report);
}

}  // namespace corvane::onnx::shape_inference
