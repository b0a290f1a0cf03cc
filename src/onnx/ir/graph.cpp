/*
 * Implements the IR graph, whose nodes and values live in arenas addressed by handle. add_node
 * stores a node and then links it into the producer and consumer fields of the values it names.
 * Copies are deep, graph-valued attributes included, yet a subgraph that an attribute shares with
 * the subgraphs map stays shared in the copy. topological_order and validate only read the graph,
 * and validate also runs the order check and recurses into subgraphs.
 */
#include "onnx/ir/graph.h"

#include <algorithm>
#include <functional>
#include <queue>

#include "common/utf8.h"

namespace corvane::onnx::ir {

std::optional<std::int64_t> Dim::known_value() const {
  if (const auto* v = std::get_if<std::int64_t>(&value_)) return *v;
  return std::nullopt;
}

std::optional<SymbolId> Dim::symbol_id() const {
  if (const auto* v = std::get_if<SymbolId>(&value_)) return *v;
  return std::nullopt;
}

// Compares buffer contents, not the shared pointers, so separately built tensors with equal data
// are equal; a null buffer compares like an empty one.
bool TensorData::Inline::operator==(const Inline& other) const {
  const auto a = bytes();
  const auto b = other.bytes();
  const auto s = texts();
  const auto t = other.texts();
  return dtype == other.dtype && dims == other.dims && std::equal(a.begin(), a.end(), b.begin(), b.end()) &&
         std::equal(s.begin(), s.end(), t.begin(), t.end()) && name == other.name;
}

DataType TensorData::dtype() const {
  return std::visit([](const auto& f) { return f.dtype; }, form);
}

const std::vector<std::uint64_t>& TensorData::dims() const {
  return std::visit([](const auto& f) -> const std::vector<std::uint64_t>& { return f.dims; }, form);
}

bool TypeInfo::operator==(const TypeInfo& other) const {
  if (kind != other.kind || elem_type != other.elem_type || dims != other.dims) return false;
  // When either element pointer is null, the two are equal only if both are null.
  if (!elem || !other.elem) return !elem && !other.elem;
  return *elem == *other.elem;
}

// The copy gets a freshly allocated Graph, so it never shares the source's object; a null source
// stays null.
GraphRef::GraphRef(const GraphRef& other)
    : graph_(other.graph_ ? std::make_shared<Graph>(*other.graph_) : nullptr) {}

GraphRef& GraphRef::operator=(const GraphRef& other) {
  if (this != &other) graph_ = other.graph_ ? std::make_shared<Graph>(*other.graph_) : nullptr;
  return *this;
}

// Identity, not contents: refs to equal but separate graphs differ, and a copied non-null ref
// never equals its source.
bool GraphRef::operator==(const GraphRef& other) const { return graph_ == other.graph_; }

std::optional<std::string_view> Attribute::as_str() const {
  const auto* s = std::get_if<std::string>(&value_);
  if (s == nullptr || !common::is_valid_utf8(*s)) return std::nullopt;
  return std::string_view(*s);
}

const Attribute* Node::attribute(std::string_view name) const {
  const auto it = attributes.find(name);
  return it == attributes.end() ? nullptr : &it->second;
}

namespace {

// The graph object the attribute `key` of `node` holds, when the key names one.
const GraphRef* attribute_graph(const Node& node, const std::string& key) {
  // Splits a key such as "body[2]" into the name "body" and index 2. Only a nonempty run of
  // decimal digits between the last '[' and a final ']' counts; "body[]", "body[x]" or a number
  // that would overflow size_t leaves the whole key as the name.
  std::string name = key;
  std::optional<std::size_t> index;
  if (!key.empty() && key.back() == ']') {
    const auto open = key.rfind('[');
    if (open != std::string::npos && open + 1 < key.size() - 1) {
      std::size_t k = 0;
      bool digits = true;
      for (std::size_t i = open + 1; i + 1 < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9' || k > (SIZE_MAX - 9) / 10) {
          digits = false;
          break;
        }
        k = k * 10 + static_cast<std::size_t>(key[i] - '0');
      }
      if (digits) {
        name = key.substr(0, open);
        index = k;
      }
    }
  }
  const Attribute* attr = node.attribute(name);
  if (attr == nullptr) return nullptr;
  // Without an index the attribute must hold a single GraphRef; with one it must hold a list long
  // enough, else the result is null.
  if (!index) return attr->get_if<GraphRef>();
  const auto* list = attr->get_if<std::vector<GraphRef>>();
  if (list == nullptr || *index >= list->size()) return nullptr;
  return &(*list)[*index];
}

}  // namespace

Graph::Graph(const Graph& other)
    : nodes(other.nodes),
      values(other.values),
      inputs(other.inputs),
      outputs(other.outputs),
      initializers(other.initializers),
      symbols(other.symbols),
      opset_imports(other.opset_imports),
      symbol_names(other.symbol_names),
      next_symbol(other.next_symbol) {
  // When the source's attribute holds the very same object as the map entry, the copy reuses the
  // Graph that its own attribute, already deep-copied along with nodes, now holds. The copied node
  // has the same attributes, so that lookup cannot miss. Any other entry gets its own deep copy,
  // and a null entry stays null.
  for (const auto& [key, graph] : other.subgraphs) {
    std::shared_ptr<Graph> copy;
    if (other.is_live(key.node) && is_live(key.node)) {
      const GraphRef* old_ref = attribute_graph(other.node(key.node), key.name);
      if (old_ref != nullptr && old_ref->shared() == graph) {
        copy = attribute_graph(node(key.node), key.name)->shared();
      }
    }
    if (!copy && graph) copy = std::make_shared<Graph>(*graph);
    subgraphs.emplace(key, std::move(copy));
  }
}

Graph& Graph::operator=(const Graph& other) {
  // Builds the whole copy before move-assigning it, so a throwing copy leaves *this unchanged.
  if (this != &other) *this = Graph(other);
  return *this;
}

// Nodes link in rising handle order and positions rise within a node, so a use above the last one
// is simply appended. Otherwise lower_bound finds its sorted slot, and an equal use is rejected;
// linking a node twice therefore adds nothing.
bool UseSet::insert(Use u) {
  if (uses_.empty() || uses_.back() < u) {
    uses_.push_back(u);
    return true;
  }
  const auto it = std::lower_bound(uses_.begin(), uses_.end(), u);
  if (it != uses_.end() && *it == u) return false;
  uses_.insert(it, u);
  return true;
}

ValueId Graph::add_value(DataType dtype, std::vector<Dim> dims) {
  Value v;
  v.dtype = dtype;
  v.dims = std::move(dims);
  return ValueId{values.insert(std::move(v), [](Value& r, std::uint32_t i) { r.id = ValueId{i}; })};
}

NodeId Graph::add_node(Node node) {
  const NodeId id{nodes.insert(std::move(node), [](Node& r, std::uint32_t i) { r.id = NodeId{i}; })};
  link_node(id);
  return id;
}

// Input handles that are absent or not live are skipped here, and validate reports the dead ones.
// An existing producer is overwritten, so when two nodes list one output, the one linked later
// wins.
void Graph::link_node(NodeId id) {
  const Node& n = node(id);
  for (std::size_t p = 0; p < n.inputs.size(); ++p) {
    const auto& v = n.inputs[p];
    if (v && is_live(*v)) {
      values.slots[v->index]->consumers.insert(Use{id, static_cast<std::uint32_t>(p)});
    }
  }
  for (const ValueId v : n.outputs) {
    if (is_live(v)) values.slots[v.index]->producer = id;
  }
}

void Graph::add_input(ValueId id) {
  value_mut(id).is_graph_input = true;
  inputs.push_back(id);
}

void Graph::add_output(ValueId id) {
  value_mut(id).is_graph_output = true;
  outputs.push_back(id);
}

void Graph::set_initializer(ValueId id, TensorData data) { initializers.insert_or_assign(id, std::move(data)); }

// A name already bound is rebound to the new symbol, so symbol_by_name then returns the newest
// one.
SymbolId Graph::fresh_symbol(std::optional<std::string> name) {
  const SymbolId id{next_symbol++};
  if (name) symbol_names.insert_or_assign(*name, id);
  symbols.insert_or_assign(id, SymbolInfo::make(id, std::move(name)));
  return id;
}

SymbolId Graph::symbol_by_name(const std::string& name) {
  if (const auto it = symbol_names.find(name); it != symbol_names.end()) return it->second;
  return fresh_symbol(name);
}

const Node& Graph::node(NodeId id) const {
  if (!is_live(id)) throw std::logic_error("node id not live in graph");
  return *nodes.slots[id.index];
}

const Value& Graph::value(ValueId id) const {
  if (!is_live(id)) throw std::logic_error("value id not live in graph");
  return *values.slots[id.index];
}

Value& Graph::value_mut(ValueId id) {
  if (!is_live(id)) throw std::logic_error("value id not live in graph");
  return *values.slots[id.index];
}

const Value* Graph::try_value(ValueId id) const {
  return is_live(id) ? &*values.slots[id.index] : nullptr;
}

std::expected<std::vector<NodeId>, GraphError> Graph::topological_order() const {
  const std::size_t count = nodes.slots.size();
  // The producer of each node input that has a live one, then the successors of every node in
  // one array (ascending within each node), indexed by `first`.
  auto producer_of = [&](const std::optional<ValueId>& input) -> std::optional<std::uint32_t> {
    if (!input || !is_live(*input)) return std::nullopt;
    const auto& producer = values.slots[input->index]->producer;
    if (!producer || !is_live(*producer)) return std::nullopt;
    return producer->index;
  };
  // The counting pass gives in_degree one count per input with a live producer and first[p+1] one
  // count per edge leaving producer p. The prefix sum then makes first[p]..first[p+1] p's range in
  // successors. A node reading two outputs of one producer gets two edges, and its in-degree falls
  // twice.
  std::vector<std::uint32_t> in_degree(count, 0);
  std::vector<std::size_t> first(count + 1, 0);
  std::size_t live_nodes = 0;
  for (std::uint32_t j = 0; j < count; ++j) {
    if (!nodes.slots[j]) continue;
    ++live_nodes;
    for (const auto& input : nodes.slots[j]->inputs) {
      if (const auto p = producer_of(input)) {
        ++first[*p + 1];
        ++in_degree[j];
      }
    }
  }
  for (std::size_t j = 0; j < count; ++j) first[j + 1] += first[j];
  std::vector<std::uint32_t> successors(first[count]);
  {
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::uint32_t j = 0; j < count; ++j) {
      if (!nodes.slots[j]) continue;
      for (const auto& input : nodes.slots[j]->inputs) {
        if (const auto p = producer_of(input)) successors[next[*p]++] = j;
      }
    }
  }
  // A min-heap, so the lowest ready slot always comes next: with 0 and 2 ready, popping 0 frees 1,
  // and the order is 0, 1, 2.
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> ready;
  for (std::uint32_t j = 0; j < count; ++j) {
    if (nodes.slots[j] && in_degree[j] == 0) ready.push(j);
  }
  std::vector<NodeId> order;
  order.reserve(live_nodes);
  while (!ready.empty()) {
    const std::uint32_t n = ready.top();
    ready.pop();
    order.push_back(NodeId{n});
    for (std::size_t k = first[n]; k < first[n + 1]; ++k) {
      if (--in_degree[successors[k]] == 0) ready.push(successors[k]);
    }
  }
  // Nodes on a cycle, and every node downstream of one, never reach in-degree zero, so fewer come
  // out than are live.
  if (order.size() != live_nodes) return std::unexpected(GraphError::CycleDetected{});
  return order;
}

namespace {
bool lists_output(const Node& n, ValueId v) {
  return std::find(n.outputs.begin(), n.outputs.end(), v) != n.outputs.end();
}
}  // namespace

std::vector<GraphError> Graph::validate() const {
  std::vector<GraphError> issues;
  // 1. Nodes: input links and repeated outputs.
  std::vector<bool> seen_outputs(values.slots.size(), false);
  // Values their producer lists among its outputs: one node may have very many outputs, so each
  // value is not looked for in its producer's list.
  std::vector<bool> listed_by_producer(values.slots.size(), false);
  // Each live input must appear in its value's consumers at this node and position. seen_outputs
  // catches a value listed by two nodes, or twice by one. listed_by_producer marks each output
  // whose producer is this node, for use in step 2.
  for (std::uint32_t i = 0; i < nodes.slots.size(); ++i) {
    if (!nodes.slots[i]) continue;
    const Node& n = *nodes.slots[i];
    for (std::size_t p = 0; p < n.inputs.size(); ++p) {
      if (!n.inputs[p]) continue;
      const ValueId v = *n.inputs[p];
      if (!is_live(v)) {
        issues.emplace_back(GraphError::DanglingValue{v});
      } else if (!value(v).consumers.contains(Use{NodeId{i}, static_cast<std::uint32_t>(p)})) {
        issues.emplace_back(GraphError::ConsumerLinkMismatch{v});
      }
    }
    for (const ValueId v : n.outputs) {
      if (is_live(v) && value(v).producer == NodeId{i}) listed_by_producer[v.index] = true;
      if (!is_live(v)) {
        issues.emplace_back(GraphError::DanglingValue{v});
      } else if (seen_outputs[v.index]) {
        issues.emplace_back(GraphError::DuplicateOutput{v});
      } else {
        seen_outputs[v.index] = true;
      }
    }
  }
  // 2. Values: producer and consumer links.
  for (std::uint32_t i = 0; i < values.slots.size(); ++i) {
    if (!values.slots[i]) continue;
    const Value& v = *values.slots[i];
    if (v.producer) {
      if (!is_live(*v.producer)) {
        issues.emplace_back(GraphError::DanglingNode{*v.producer});
      } else if (v.id == ValueId{i} ? !listed_by_producer[i] : !lists_output(node(*v.producer), v.id)) {
        issues.emplace_back(GraphError::ProducerLinkMismatch{v.id});
      }
    }
    for (const Use& u : v.consumers) {
      if (!is_live(u.node)) {
        issues.emplace_back(GraphError::DanglingNode{u.node});
        continue;
      }
      const auto& ins = node(u.node).inputs;
      // A use must name an existing position that holds exactly this value.
      if (u.position >= ins.size() || !ins[u.position] || *ins[u.position] != v.id) {
        issues.emplace_back(GraphError::ConsumerLinkMismatch{v.id});
      }
    }
  }
  // 3. Graph inputs.
  for (const ValueId v : inputs) {
    if (!is_live(v)) {
      issues.emplace_back(GraphError::DanglingValue{v});
    } else if (value(v).producer) {
      issues.emplace_back(GraphError::InputHasProducer{v});
    }
  }
  // 4. Graph outputs.
  for (const ValueId v : outputs) {
    if (!is_live(v)) {
      issues.emplace_back(GraphError::DanglingValue{v});
      continue;
    }
    const Value& val = value(v);
    // Any one source suffices: being a graph input, having an initializer, or having a producer.
    if (!val.is_graph_input && !initializers.contains(v) && !val.producer) {
      issues.emplace_back(GraphError::MissingProducer{v});
    }
  }
  // 5. Order.
  if (auto order = topological_order(); !order) issues.push_back(order.error());
  // 6. Operator-set imports.
  for (const auto& [domain, version] : opset_imports) {
    if (version == 0) issues.emplace_back(GraphError::InvalidOpsetImport{domain, 0});
  }
  // 7. Subgraphs, with their own handles.
  for (const auto& [key, graph] : subgraphs) {
    // Subgraph issues are appended without saying which subgraph they came from; recursion reaches
    // every depth.
    if (!graph) continue;
    auto inner = graph->validate();
    issues.insert(issues.end(), std::make_move_iterator(inner.begin()),
                  std::make_move_iterator(inner.end()));
  }
  return issues;
}

}  // namespace corvane::onnx::ir
