#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
};

struct ValueFacts {
  std::optional<InferredType> type;
  std::optional<ShapeData> data;
  bool operator==(const ValueFacts&) const = default;
};

// Fresh symbols of one graph walk, numbered upward from above every symbol the graph holds.
class SymbolAllocator {
 public:
  // Starts above the larger of 2^31 - 1 and `largest_used`.
  explicit SymbolAllocator(std::uint32_t largest_used = 0);

  // A new symbol. Once the 32-bit ids are used up no symbol is left: the allocator records
  // that it is exhausted (the walk turns that into an error) and hands out the last id.
  ir::SymbolId fresh();
  // A shape-inference result as an IR dimension; equal composite expressions share a symbol.
  ir::Dim to_dim(const DimExpr& d);

  const std::vector<ir::SymbolId>& created() const { return created_; }
  bool exhausted() const { return exhausted_; }
  std::uint64_t next() const { return next_; }

 private:
  std::vector<ir::SymbolId> created_;
  std::map<DimExpr, ir::SymbolId> interned_;
  std::uint64_t next_;
  bool exhausted_ = false;
};

// What a handler sees of one node, and where it puts its results.
class InferenceContext {
 public:
  InferenceContext(const ir::Node& node, std::vector<ValueFacts> inputs, std::size_t output_count,
                   const OpsetMap& opset, SymbolAllocator& symbols, bool strict_broadcast);

  const ir::Node& node() const { return node_; }
  std::span<const ValueFacts> inputs() const { return inputs_; }
  std::size_t output_count() const { return outputs_.size(); }
  // The facts of input `i`; an input the node lacks has none.
  const std::optional<InferredType>& input_type(std::size_t i) const;
  const std::optional<ShapeData>& input_data(std::size_t i) const;
  bool strict_broadcast() const { return strict_broadcast_; }

  void set_output(std::size_t index, InferredType type);
  void set_output_data(std::size_t index, ShapeData data);
  std::int64_t opset_version(std::string_view domain) const;
  DimExpr fresh_dim();
  std::vector<DimExpr> fresh_dims(std::size_t n);

  std::vector<ValueFacts> into_outputs() &&;

 private:
  const ir::Node& node_;
  std::vector<ValueFacts> inputs_;
  std::vector<ValueFacts> outputs_;
  const OpsetMap& opset_;
  SymbolAllocator& symbols_;
  bool strict_broadcast_;
};

std::expected<DimExpr, ShapeInferenceError> broadcast_dim(InferenceContext& ctx, const DimExpr& a,
                                                          const DimExpr& b);
std::expected<std::vector<DimExpr>, ShapeInferenceError> broadcast_shapes(InferenceContext& ctx,
                                                                          std::span<const DimExpr> a,
                                                                          std::span<const DimExpr> b);

}  // namespace corvane::onnx::shape_inference
