#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/keyed_hash.h"
#include "onnx/ir/build_error.h"
#include "onnx/ir/dtype.h"
#include "onnx/ir/ids.h"

namespace corvane::onnx::ir {

class Graph;

// One dimension of a shape: a known extent or a symbol of the graph.
class Dim {
 public:
  static Dim known(std::int64_t extent) { return Dim(extent); }
  static Dim symbol(SymbolId id) { return Dim(id); }

  bool is_known() const { return std::holds_alternative<std::int64_t>(value_); }
  // The extent of a known dimension, else nothing.
  std::optional<std::int64_t> known_value() const;
  // The symbol of a symbolic dimension, else nothing.
  std::optional<SymbolId> symbol_id() const;

  bool operator==(const Dim&) const = default;

 private:
  explicit Dim(std::variant<std::int64_t, SymbolId> v) : value_(v) {}
  std::variant<std::int64_t, SymbolId> value_;
};

struct SymbolInfo {
  SymbolId id;
  std::optional<std::string> name;

  static SymbolInfo make(SymbolId id, std::optional<std::string> name) {
    return SymbolInfo{id, std::move(name)};
  }
  bool operator==(const SymbolInfo&) const = default;
};

// Where an external initializer's bytes lie.
struct ExternalDataRef {
  std::filesystem::path location;  // the resolved path; keys WeightStore::mappings
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ExternalDataRef&) const = default;
};

// Constant content of an initializer or tensor attribute.
struct TensorData {
  struct Inline {
    DataType dtype = DataType::Float32;
    std::vector<std::uint64_t> dims;
    // Elements in little-endian order (none for String tensors). Immutable once built, so
    // copies share one buffer.
    std::shared_ptr<const std::vector<std::uint8_t>> raw;
    // The elements of a String tensor, shared by copies in the same way.
    std::shared_ptr<const std::vector<std::string>> strings;
    std::optional<std::string> name;

    std::span<const std::uint8_t> bytes() const {
      return raw ? std::span<const std::uint8_t>(*raw) : std::span<const std::uint8_t>();
    }
    std::span<const std::string> texts() const {
      return strings ? std::span<const std::string>(*strings) : std::span<const std::string>();
    }
    bool operator==(const Inline& other) const;
  };
  struct External {
    DataType dtype = DataType::Float32;
    std::vector<std::uint64_t> dims;
    ExternalDataRef ref;
    bool operator==(const External&) const = default;
  };

  std::variant<Inline, External> form;

  DataType dtype() const;
  const std::vector<std::uint64_t>& dims() const;
  const Inline* as_inline() const { return std::get_if<Inline>(&form); }
  const External* as_external() const { return std::get_if<External>(&form); }
  bool operator==(const TensorData&) const = default;
};

struct SparseTensorData {
  struct Parts {
    TensorData values;
    TensorData indices;
    bool operator==(const Parts&) const = default;
  };
  // Behind a pointer, immutable and shared by copies: sparse attributes are rare, and two
  // tensors inline would make every attribute value of every node twice as large.
  std::shared_ptr<const Parts> parts;
  std::vector<std::uint64_t> dims;

  SparseTensorData(TensorData values, TensorData indices, std::vector<std::uint64_t> dims)
      : parts(std::make_shared<const Parts>(Parts{std::move(values), std::move(indices)})), dims(std::move(dims)) {}
  const TensorData& values() const { return parts->values; }
  const TensorData& indices() const { return parts->indices; }
  bool operator==(const SparseTensorData& other) const {
    return dims == other.dims && (parts == other.parts || *parts == *other.parts);
  }
};

// A type description carried by a TYPE_PROTO attribute.
struct TypeInfo {
  enum class Kind : std::uint8_t { Tensor, Sequence, Optional, Map, SparseTensor };
  Kind kind = Kind::Tensor;
  // Tensor/SparseTensor: the element type; Map: the key type; Sequence/Optional: Float32.
  std::uint8_t elem_type = static_cast<std::uint8_t>(DataType::Float32);
  std::vector<Dim> dims;                // Tensor and SparseTensor
  std::shared_ptr<const TypeInfo> elem;  // Sequence and Optional element, Map value

  bool operator==(const TypeInfo& other) const;
};

// A graph owned by an attribute. Copying it copies the graph. The loader registers the very
// same graph object in the owning graph's `subgraphs`, so nested bodies are stored once, not
// once per enclosing level.
class GraphRef {
 public:
  explicit GraphRef(std::shared_ptr<Graph> graph) : graph_(std::move(graph)) {}
  GraphRef(const GraphRef& other);
  GraphRef& operator=(const GraphRef& other);
  GraphRef(GraphRef&&) noexcept = default;
  GraphRef& operator=(GraphRef&&) noexcept = default;

  Graph& operator*() const { return *graph_; }
  Graph* operator->() const { return graph_.get(); }
  const std::shared_ptr<Graph>& shared() const { return graph_; }
  bool operator==(const GraphRef& other) const;

 private:
  std::shared_ptr<Graph> graph_;
};

enum class AttributeKind : std::uint8_t {
  Int,
  Float,
  String,
  Ints,
  Floats,
  Strings,
  Tensor,
  Tensors,
  SparseTensor,
  SparseTensors,
  Graph,
  Graphs,
  TypeProto,
  TypeProtos,
};

// The value of one node attribute; the alternatives are in AttributeKind order.
class Attribute {
 public:
  using Value = std::variant<std::int64_t, float, std::string, std::vector<std::int64_t>,
                             std::vector<float>, std::vector<std::string>, TensorData,
                             std::vector<TensorData>, SparseTensorData,
                             std::vector<SparseTensorData>, GraphRef, std::vector<GraphRef>,
                             TypeInfo, std::vector<TypeInfo>>;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  Attribute(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a payload

  AttributeKind kind() const { return static_cast<AttributeKind>(value_.index()); }
  const Value& value() const { return value_; }
  Value& value() { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  // The bytes of a String attribute when they are valid UTF-8; nothing otherwise.
  std::optional<std::string_view> as_str() const;

  bool operator==(const Attribute&) const = default;

 private:
  Value value_;
};

struct Node {
  NodeId id;
  std::string name;
  std::string op_type;
  std::string domain;  // the default ONNX domain is empty
  std::vector<std::optional<ValueId>> inputs;
  std::vector<ValueId> outputs;
  std::optional<std::string> doc_string;
  common::KeyedStringMap<Attribute> attributes;

  // The attribute stored under exactly `name`, else null.
  const Attribute* attribute(std::string_view name) const;
};

// One use of a value: a node and the input position that reads it.
struct Use {
  NodeId node;
  std::uint32_t position = 0;
  auto operator<=>(const Use&) const = default;
};

// The uses of one value, kept in order. Nodes are linked in handle order, so adding a use
// appends, and a lookup is a binary search: no table per value.
class UseSet {
 public:
  using value_type = Use;
  using const_iterator = std::vector<Use>::const_iterator;
  using iterator = const_iterator;

  // False when `u` is already there.
  bool insert(Use u);
  bool contains(Use u) const { return std::binary_search(uses_.begin(), uses_.end(), u); }
  std::size_t size() const { return uses_.size(); }
  bool empty() const { return uses_.empty(); }
  const_iterator begin() const { return uses_.begin(); }
  const_iterator end() const { return uses_.end(); }
  bool operator==(const UseSet&) const = default;

 private:
  std::vector<Use> uses_;
};

struct Value {
  ValueId id;
  std::optional<std::string> name;
  DataType dtype = DataType::Float32;
  std::vector<Dim> dims;
  std::optional<NodeId> producer;
  UseSet consumers;
  bool is_graph_input = false;
  bool is_graph_output = false;
  // Set when the model declares no element type / no shape for the value.
  bool dtype_undeclared = false;
  bool shape_undeclared = false;
};

// Records of one kind, addressed by their slot index. Nothing removes a record, so handles are
// issued 0, 1, 2, ... and stay valid for the life of the graph.
template <typename T>
struct Arena {
  std::vector<std::optional<T>> slots;
  std::vector<std::uint32_t> free;
  std::uint64_t live = 0;

  bool is_live(std::uint32_t index) const { return index < slots.size() && slots[index]; }
  // Room for `more` records beyond those there.
  void reserve_more(std::size_t more) { slots.reserve(slots.size() + more); }
  std::uint32_t insert(T record, auto set_id) {
    std::uint32_t index = 0;
    if (!free.empty()) {
      index = free.back();
      free.pop_back();
    } else {
      if (slots.size() >= UINT32_MAX) throw std::length_error("graph arena is full");
      index = static_cast<std::uint32_t>(slots.size());
      slots.emplace_back();
    }
    set_id(record, index);
    slots[index] = std::move(record);
    ++live;
    return index;
  }
};

// Key of a graph-valued attribute in Graph::subgraphs: the attribute name, or "name[k]" for
// element k of a graph list.
struct SubgraphKey {
  NodeId node;
  std::string name;
  bool operator==(const SubgraphKey&) const = default;
};

// The attribute name comes from the model file, so it is hashed with a key of the map's own.
struct SubgraphKeyHash {
  common::KeyedHash name_hash;
  std::size_t operator()(const SubgraphKey& k) const noexcept {
    return name_hash(k.name) ^ (std::size_t{k.node.index} * 0x9E3779B97F4A7C15ull);
  }
};

// Operator-set imports: domain text (the default domain empty) to version.
using OpsetImports = common::KeyedStringMap<std::uint64_t>;

class Graph {
 public:
  Arena<Node> nodes;
  Arena<Value> values;
  std::vector<ValueId> inputs;
  std::vector<ValueId> outputs;
  std::unordered_map<ValueId, TensorData> initializers;
  std::unordered_map<SymbolId, SymbolInfo> symbols;
  // Maps keyed by text from the model use keyed hashes, each with a random key drawn when the
  // graph is created (a copy keeps them), so no model can make its names collide.
  OpsetImports opset_imports;
  std::unordered_map<SubgraphKey, std::shared_ptr<Graph>, SubgraphKeyHash> subgraphs;
  common::KeyedStringMap<SymbolId> symbol_names;
  std::uint32_t next_symbol = 0;

  Graph() = default;
  // Deep copy. A subgraph that the source shares between a node attribute and `subgraphs`
  // stays shared the same way in the copy.
  Graph(const Graph& other);
  Graph& operator=(const Graph& other);
  Graph(Graph&&) noexcept = default;
  Graph& operator=(Graph&&) noexcept = default;

  ValueId add_value(DataType dtype, std::vector<Dim> dims);
  NodeId add_node(Node node);
  void link_node(NodeId id);
  void add_input(ValueId id);
  void add_output(ValueId id);
  void set_initializer(ValueId id, TensorData data);

  SymbolId fresh_symbol(std::optional<std::string> name);
  SymbolId symbol_by_name(const std::string& name);

  // Throw std::logic_error ("node id not live in graph" / "value id not live in graph") for a
  // handle this graph has not issued: a programming error, never a model defect.
  const Node& node(NodeId id) const;
  const Value& value(ValueId id) const;
  Value& value_mut(ValueId id);
  const Value* try_value(ValueId id) const;
  bool is_live(NodeId id) const { return nodes.is_live(id.index); }
  bool is_live(ValueId id) const { return values.is_live(id.index); }

  // A handle this graph has not issued counts as declared, and marking it does nothing.
  bool has_declared_dtype(ValueId id) const {
    const Value* v = try_value(id);
    return v == nullptr || !v->dtype_undeclared;
  }
  bool has_declared_shape(ValueId id) const {
    const Value* v = try_value(id);
    return v == nullptr || !v->shape_undeclared;
  }
  void mark_undeclared_dtype(ValueId id) { set_undeclared(id, &Value::dtype_undeclared, true); }
  void mark_undeclared_shape(ValueId id) { set_undeclared(id, &Value::shape_undeclared, true); }
  void clear_undeclared_dtype(ValueId id) { set_undeclared(id, &Value::dtype_undeclared, false); }

  // Every live node after the producers of its inputs, the lowest ready handle first.
  std::expected<std::vector<NodeId>, GraphError> topological_order() const;
  // Every disagreement between the graph's cross-references, its subgraphs' after its own;
  // empty when there is none.
  std::vector<GraphError> validate() const;

 private:
  void set_undeclared(ValueId id, bool Value::*flag, bool on) {
    if (is_live(id)) (*values.slots[id.index]).*flag = on;
  }
};

}  // namespace corvane::onnx::ir
