/*
 * Defines the error a shape-inference handler returns: a closed set of failure kinds held in one
 * std::variant. The kinds run from a graph cycle, through operator arity, rank and attribute
 * problems, to conflicts between inferred and declared shapes. Each kind is a plain struct with
 * defaulted equality, so whole errors compare field by field.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "onnx/ir/ids.h"

namespace corvane::onnx::shape_inference {

// Why shape inference could not type a graph.
class ShapeInferenceError {
 public:
  struct CycleDetected {
    bool operator==(const CycleDetected&) const = default;
  };
  struct Arity {
    std::string op;
    std::string expected;
    std::uint64_t found = 0;
    // A count of outputs: `expected` then names them itself ("exactly 1 output(s)").
    bool outputs = false;
    bool operator==(const Arity&) const = default;
  };
  // index is the input position whose rank was rejected, and detail says what rank was wanted.
  struct InvalidRank {
    std::string op;
    std::string detail;
    std::uint64_t index = 0;
    std::uint64_t rank = 0;
    bool operator==(const InvalidRank&) const = default;
  };
  struct MissingAttribute {
    std::string op;
    std::string attr;
    bool operator==(const MissingAttribute&) const = default;
  };
  struct Invalid {
    std::string op;
    std::string detail;
    bool operator==(const Invalid&) const = default;
  };
  struct ShapeConflict {
    ir::ValueId value;
    std::uint64_t axis = 0;
    std::int64_t inferred = 0;
    std::int64_t declared = 0;
    bool operator==(const ShapeConflict&) const = default;
  };
  struct RankConflict {
    ir::ValueId value;
    std::uint64_t inferred = 0;
    std::uint64_t declared = 0;
    bool operator==(const RankConflict&) const = default;
  };

  using Variant = std::variant<CycleDetected, Arity, InvalidRank, MissingAttribute, Invalid,
                               ShapeConflict, RankConflict>;

  // Converts implicitly from any alternative, so handlers can pass e.g.
  // ShapeInferenceError::Invalid{...} straight to std::unexpected.
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  ShapeInferenceError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

  const Variant& value() const { return value_; }
  std::string to_string() const;
  std::string debug_string() const;

  bool operator==(const ShapeInferenceError&) const = default;

 private:
  Variant value_;
};

}  // namespace corvane::onnx::shape_inference
