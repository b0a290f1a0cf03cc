/*
 * Defines the IR's error values. GraphError holds one of nine cross-reference disagreements,
 * BuildErrorKind holds one of seven build failures, and BuildError wraps a kind. Each class stores
 * a std::variant and converts implicitly from any of its alternative structs, so code can pass
 * e.g. GraphError::CycleDetected{} wherever an error is expected. Equality is defaulted member by
 * member throughout. GraphInvalid carries a list of GraphError, so a set of validation issues can
 * travel as one build error.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "onnx/ir/ids.h"

namespace corvane::onnx::ir {

// One disagreement between a graph's cross-references, as validation finds it.
class GraphError {
 public:
  struct DanglingValue {
    ValueId value;
    bool operator==(const DanglingValue&) const = default;
  };
  struct DanglingNode {
    NodeId node;
    bool operator==(const DanglingNode&) const = default;
  };
  struct CycleDetected {
    bool operator==(const CycleDetected&) const = default;
  };
  struct MissingProducer {
    ValueId value;
    bool operator==(const MissingProducer&) const = default;
  };
  struct DuplicateOutput {
    ValueId value;
    bool operator==(const DuplicateOutput&) const = default;
  };
  struct InputHasProducer {
    ValueId value;
    bool operator==(const InputHasProducer&) const = default;
  };
  struct ProducerLinkMismatch {
    ValueId value;
    bool operator==(const ProducerLinkMismatch&) const = default;
  };
  struct ConsumerLinkMismatch {
    ValueId value;
    bool operator==(const ConsumerLinkMismatch&) const = default;
  };
  struct InvalidOpsetImport {
    std::string domain;
    std::uint64_t version = 0;
    bool operator==(const InvalidOpsetImport&) const = default;
  };

  using Variant = std::variant<DanglingValue, DanglingNode, CycleDetected, MissingProducer,
                               DuplicateOutput, InputHasProducer, ProducerLinkMismatch,
                               ConsumerLinkMismatch, InvalidOpsetImport>;

  // The requires clause admits only types the variant itself can be built from. Unrelated types
  // therefore do not match, and copying a GraphError still uses the defaulted copy constructor.
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  GraphError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

  const Variant& value() const { return value_; }
  // e.g. DanglingValue(ValueId(3)), CycleDetected, InvalidOpsetImport { domain: "x", version: 0 }
  std::string debug_string() const;

  // Two errors are equal only when they hold the same alternative with equal fields; CycleDetected
  // has no fields, so any two of them compare equal.
  bool operator==(const GraphError&) const = default;

 private:
  Variant value_;
};

// "[DanglingValue(ValueId(3)), CycleDetected]"; a long list is cut, saying how many more.
std::string debug_string(std::span<const GraphError> issues);

// The IR's error vocabulary.
class BuildErrorKind {
 public:
  struct GraphInvalid {
    // Compared element by element, so the same issues in a different order make two GraphInvalid
    // values unequal.
    std::vector<GraphError> issues;
    bool operator==(const GraphInvalid&) const = default;
  };
  struct CycleDetected {
    bool operator==(const CycleDetected&) const = default;
  };
  struct UnknownValue {
    ValueId value;
    bool operator==(const UnknownValue&) const = default;
  };
  struct UnknownNode {
    NodeId node;
    bool operator==(const UnknownNode&) const = default;
  };
  struct ShapeMismatch {
    // Extents are unsigned, so a symbolic or negative dimension cannot appear here.
    std::vector<std::uint64_t> expected;
    std::vector<std::uint64_t> actual;
    bool operator==(const ShapeMismatch&) const = default;
  };
  struct BroadcastIncompatible {
    std::vector<std::uint64_t> a;
    std::vector<std::uint64_t> b;
    bool operator==(const BroadcastIncompatible&) const = default;
  };
  struct UnsupportedOpset {
    std::string domain;
    std::uint64_t version = 0;
    bool operator==(const UnsupportedOpset&) const = default;
  };

  using Variant = std::variant<GraphInvalid, CycleDetected, UnknownValue, UnknownNode,
                               ShapeMismatch, BroadcastIncompatible, UnsupportedOpset>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  BuildErrorKind(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

  const Variant& value() const { return value_; }
  std::string to_string() const;
  std::string debug_string() const;

  bool operator==(const BuildErrorKind&) const = default;

 private:
  Variant value_;
};

// BuildError adds nothing of its own: to_string forwards to the kind, and debug_string only wraps
// the kind's debug text.
struct BuildError {
  BuildErrorKind kind;

  std::string to_string() const { return kind.to_string(); }
  // "BuildError { kind: K }"
  std::string debug_string() const { return "BuildError { kind: " + kind.debug_string() + " }"; }

  bool operator==(const BuildError&) const = default;
};

}  // namespace corvane::onnx::ir
