#pragma once

// The ONNX messages the loader reads (package onnx, IR version 13), decoded from the binary
// protobuf encoding into plain structs. Only the fields the loader uses are kept; every other
// field is checked for well-formed encoding and skipped.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/budget.h"
#include "onnx/loader/load_error.h"

namespace corvane::onnx::loader::proto {

// An optional message that owns its value and copies it deeply: for the recursive fields.
template <typename T>
class Box {
 public:
  Box() = default;
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  T& emplace() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

struct StringStringEntryProto {
  std::string key;
  std::string value;
};

struct OperatorSetIdProto {
  std::string domain;
  std::int64_t version = 0;
};

struct TensorShapeDimension {
  enum class Kind : std::uint8_t { None, Value, Param };
  Kind kind = Kind::None;
  std::int64_t dim_value = 0;
  std::string dim_param;
};

// A list of dimensions keeps at most this many; past them the decoder only counts, so a file of
// millions of dimensions costs no memory for them and the builder still refuses it naming the
// whole count. One more than any accepted rank.
inline constexpr std::size_t kKeptDims = 65;

struct TensorShapeProto {
  std::vector<TensorShapeDimension> dim;  // the first kKeptDims
  std::uint64_t extra_dims = 0;           // those past them
  std::uint64_t rank() const { return dim.size() + extra_dims; }
};

struct TypeProto {
  enum class Kind : std::uint8_t { None, Tensor, Sequence, Map, Optional, SparseTensor };
  Kind kind = Kind::None;
  // Tensor and SparseTensor: elem_type; Map: key_type.
  std::int32_t elem_type = 0;
  std::optional<TensorShapeProto> shape;  // Tensor and SparseTensor
  Box<TypeProto> elem;                    // Sequence/Optional elem_type, Map value_type
};

struct TensorProto {
  std::vector<std::int64_t> dims;  // the first kKeptDims
  std::uint64_t extra_dims = 0;    // those past them
  std::int32_t data_type = 0;
  std::vector<float> float_data;
  std::vector<std::int32_t> int32_data;
  std::vector<std::string> string_data;
  std::vector<std::int64_t> int64_data;
  std::string name;
  std::string raw_data;
  std::vector<StringStringEntryProto> external_data;
  std::int32_t data_location = 0;  // 1 = EXTERNAL
  std::vector<double> double_data;
  std::vector<std::uint64_t> uint64_data;
};

struct SparseTensorProto {
  std::optional<TensorProto> values;
  std::optional<TensorProto> indices;
  std::vector<std::int64_t> dims;  // the first kKeptDims
  std::uint64_t extra_dims = 0;    // those past them
};

struct GraphProto;

struct AttributeProto {
  std::string name;
  std::string ref_attr_name;
  std::int32_t type = 0;
  float f = 0.0F;
  std::int64_t i = 0;
  std::string s;
  Box<TensorProto> t;  // boxed: most attributes hold none, and a tensor record is large
  Box<GraphProto> g;
  Box<SparseTensorProto> sparse_tensor;
  Box<TypeProto> tp;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
  std::vector<std::string> strings;
  std::vector<TensorProto> tensors;
  std::vector<GraphProto> graphs;
  std::vector<SparseTensorProto> sparse_tensors;
  std::vector<TypeProto> type_protos;
};

struct ValueInfoProto {
  std::string name;
  Box<TypeProto> type;
};

struct NodeProto {
  std::vector<std::string> input;
  std::vector<std::string> output;
  std::string name;
  std::string op_type;
  std::string domain;
  std::string overload;
  std::vector<AttributeProto> attribute;
  std::string doc_string;
};

struct GraphProto {
  std::vector<NodeProto> node;
  std::string name;
  std::vector<TensorProto> initializer;
  std::vector<SparseTensorProto> sparse_initializer;
  std::vector<ValueInfoProto> input;
  std::vector<ValueInfoProto> output;
  std::vector<ValueInfoProto> value_info;
};

struct FunctionProto {
  std::string name;
  std::vector<std::string> input;
  std::vector<std::string> output;
  std::vector<std::string> attribute;
  std::vector<AttributeProto> attribute_proto;
  std::vector<NodeProto> node;
  std::vector<OperatorSetIdProto> opset_import;
  std::string domain;
  std::string overload;
};

struct ModelProto {
  std::int64_t ir_version = 0;
  std::vector<OperatorSetIdProto> opset_import;
  Box<GraphProto> graph;
  std::vector<FunctionProto> functions;
};

// The memory a decoded record holds beyond its own bytes: its lists' room, its boxed messages
// and the texts too long to be kept inline. The decoder charges exactly this as it builds, so
// it is also what goes back to the budget when a record is freed.
std::uint64_t held_bytes(const std::string& text);
std::uint64_t held_bytes(const StringStringEntryProto& m);
std::uint64_t held_bytes(const OperatorSetIdProto& m);
std::uint64_t held_bytes(const TensorShapeDimension& m);
std::uint64_t held_bytes(const TensorShapeProto& m);
std::uint64_t held_bytes(const TypeProto& m);
std::uint64_t held_bytes(const TensorProto& m);
std::uint64_t held_bytes(const SparseTensorProto& m);
std::uint64_t held_bytes(const AttributeProto& m);
std::uint64_t held_bytes(const ValueInfoProto& m);
std::uint64_t held_bytes(const NodeProto& m);
std::uint64_t held_bytes(const GraphProto& m);
std::uint64_t held_bytes(const FunctionProto& m);
std::uint64_t held_bytes(const ModelProto& m);

// Messages nest at most this deep, like the text-format parser's limit, so no input can
// exhaust the stack.
inline constexpr int kMaxNesting = 100;

// A model's whole load (its decoded messages, the graph built from them with its name tables,
// the weights, the checks and shape inference) may take kDecodeGrowth times the encoded size,
// plus kDecodeSlack bytes. The factor comes from what valid graphs of the most compact
// constructs really take, charged and allocated alike: 25 to 31 times their size for Ifs of
// one-node branches, 29 to 34 for chains of Adds or Reshapes with short names, 40 to 43 for Adds
// each with a scalar initializer of its own (a node's decoded record is some 230 bytes and its
// graph node, value and name some 500 more, against 24 to 40 bytes of file). 64 leaves half as
// much again above the most compact; a file of nothing but two-byte elements (empty nodes, each
// decoding into a record a hundred times larger) is refused at that bound.
inline constexpr std::uint64_t kDecodeGrowth = 64;
inline constexpr std::uint64_t kDecodeSlack = std::uint64_t{64} << 20;

// The allowance of a load (or a decoding alone) for `encoded` bytes.
common::Budget decode_budget(std::uint64_t encoded);

// Decodes a binary onnx.ModelProto; a malformed encoding fails with a message naming what is
// wrong and where. The decoded records are charged to `budget` (the model load's, which what is
// built afterwards shares); the other form has one of its own.
std::expected<ModelProto, std::string> decode_model_proto(std::span<const std::uint8_t> bytes, common::Budget& budget);
std::expected<ModelProto, std::string> decode_model_proto(std::span<const std::uint8_t> bytes);

}  // namespace corvane::onnx::loader::proto
