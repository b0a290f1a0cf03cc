#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/budget.h"
#include "common/keyed_hash.h"
#include "onnx/ir/graph.h"
#include "onnx/shape_inference/dim_expr.h"
#include "onnx/shape_inference/error.h"

namespace corvane::onnx::shape_inference {

// Domain (the default ONNX domain as the empty text) to operator-set version. Domains come from
// the model file, hence the keyed hash; it converts from any map of the same pairs (the graph's
// opset imports).
struct OpsetMap : common::KeyedStringMap<std::uint64_t> {
  using Base = common::KeyedStringMap<std::uint64_t>;
  using Base::Base;
  OpsetMap() = default;
  template <typename Map>
    requires(!std::same_as<Map, OpsetMap> && requires(const Map& m) { m.begin(); m.end(); })
  OpsetMap(const Map& map) : Base(map.begin(), map.end()) {}  // NOLINT: implicit on purpose
};

// A value's element type and one dimension per axis; a value has both or neither.
struct InferredType {
  std::vector<DimExpr> dims;
  ir::DataType dtype = ir::DataType::Undefined;
  bool operator==(const InferredType&) const = default;
};

// The known contents of a value of rank 0 or 1.
struct ShapeData {
  std::vector<std::int64_t> dims;   // [] for a scalar, [n] for a vector
  std::vector<DimExpr> values;      // integer contents; empty for float contents
  std::optional<std::vector<double>> floats;
  ir::DataType dtype = ir::DataType::Undefined;

  static ShapeData scalar(ir::DataType dtype, DimExpr value);
  static ShapeData vector(ir::DataType dtype, std::vector<DimExpr> values);
  bool operator==(const ShapeData&) const = default;

  // The elements, integer or float.
  std::size_t count() const { return floats ? floats->size() : values.size(); }
  // What one buffer of these contents holds, its shared handle's count included (the term maps
  // of polynomials are shared and charged apart, when they are made).
  std::uint64_t held_bytes() const;
};

// Known contents are made once and never changed: every value and reader that has the same ones
// holds the same buffer.
using SharedShapeData = std::shared_ptr<const ShapeData>;

// What a node reads of one input: the facts of the value, where the value keeps them (a node
// of many inputs copies none of them).
struct InputFacts {
  const InferredType* type = nullptr;
  const SharedShapeData* data = nullptr;
};

struct ValueFacts {
  std::optional<InferredType> type;
  SharedShapeData data;
  // Contents compare by what they hold, not by buffer.
  bool operator==(const ValueFacts& o) const {
    return type == o.type && (data == o.data || (data && o.data && *data == *o.data));
  }
};

// Fresh symbols of one graph walk, numbered upward from above every symbol the graph holds.
// Each one is charged to `budget` (when given) as it is made, with the record the graph's symbol
// table keeps of it once the walk ends; what the allocator holds itself goes back with it.
class SymbolAllocator {
 public:
  // Starts above the larger of 2^31 - 1 and `largest_used`.
  explicit SymbolAllocator(std::uint32_t largest_used = 0, common::Budget* budget = nullptr);
  ~SymbolAllocator();
  SymbolAllocator(const SymbolAllocator&) = delete;
  SymbolAllocator& operator=(const SymbolAllocator&) = delete;

  // What the graph's symbol table holds for one symbol: a node of its map, and its bucket.
  static constexpr std::uint64_t kRecordBytes =
      sizeof(void*) + sizeof(std::pair<const ir::SymbolId, ir::SymbolInfo>) + 16 + 2 * sizeof(void*);

  // A new symbol. Once the 32-bit ids are used up no symbol is left: the allocator records
  // that it is exhausted (the walk turns that into an error) and hands out the last id. Past the
  // budget's limit it is refused instead, the same way.
  ir::SymbolId fresh();
  // A shape-inference result as an IR dimension; equal composite expressions share a symbol.
  ir::Dim to_dim(const DimExpr& d);

  const std::vector<ir::SymbolId>& created() const { return created_; }
  bool exhausted() const { return exhausted_; }
  bool refused() const { return refused_; }
  std::uint64_t next() const { return next_; }

 private:
  std::vector<ir::SymbolId> created_;
  std::map<DimExpr, ir::SymbolId> interned_;
  std::uint64_t next_;
  common::Budget* budget_;
  std::uint64_t held_ = 0;  // charged for `created_` and `interned_`
  bool exhausted_ = false;
  bool refused_ = false;

  bool charge(std::uint64_t bytes, bool kept);
};

// What a handler sees of one node, and where it puts its results. The results are charged to
// `budget` (when given) as they are set, and so are the polynomials the handler builds as it
// builds them; one that would pass its limit is dropped instead, and the context is refused from
// then on.
class InferenceContext {
 public:
  InferenceContext(const ir::Node& node, std::vector<InputFacts> inputs, std::size_t output_count,
                   const OpsetMap& opset, SymbolAllocator& symbols, bool strict_broadcast,
                   common::Budget* budget = nullptr);
  // The same over facts the context keeps itself.
  InferenceContext(const ir::Node& node, std::vector<ValueFacts> inputs, std::size_t output_count,
                   const OpsetMap& opset, SymbolAllocator& symbols, bool strict_broadcast,
                   common::Budget* budget = nullptr);
  // The inputs are read by pointer: the context stays where it was made.
  InferenceContext(const InferenceContext&) = delete;
  InferenceContext& operator=(const InferenceContext&) = delete;

  const ir::Node& node() const { return node_; }
  std::span<const InputFacts> inputs() const { return inputs_; }
  std::size_t output_count() const { return outputs_.size(); }
  // The facts of input `i`; an input the node lacks has none.
  const InferredType* input_type(std::size_t i) const;
  const ShapeData* input_data(std::size_t i) const;
  bool strict_broadcast() const { return strict_broadcast_; }

  void set_output(std::size_t index, InferredType type);
  // New contents: a buffer of their own, charged once here.
  void set_output_data(std::size_t index, ShapeData data);
  // The contents of input `input` as they are, sharing its buffer.
  void share_input_data(std::size_t index, std::size_t input);
  // Whether a result was dropped for the budget's limit.
  bool refused() const { return refused_ || terms_.refused() || symbols_.refused(); }
  std::int64_t opset_version(std::string_view domain) const;
  DimExpr fresh_dim();
  std::vector<DimExpr> fresh_dims(std::size_t n);

  std::vector<ValueFacts> into_outputs() &&;

 private:
  const ir::Node& node_;
  std::vector<ValueFacts> owned_inputs_;
  std::vector<InputFacts> inputs_;
  std::vector<ValueFacts> outputs_;
  const OpsetMap& opset_;
  SymbolAllocator& symbols_;
  bool strict_broadcast_;
  common::Budget* budget_;
  TermCharges terms_;
  bool refused_ = false;

  bool charge(std::uint64_t bytes);
};

std::expected<DimExpr, ShapeInferenceError> broadcast_dim(InferenceContext& ctx, const DimExpr& a,
                                                          const DimExpr& b);
std::expected<std::vector<DimExpr>, ShapeInferenceError> broadcast_shapes(InferenceContext& ctx,
                                                                          std::span<const DimExpr> a,
                                                                          std::span<const DimExpr> b);

}  // namespace corvane::onnx::shape_inference
