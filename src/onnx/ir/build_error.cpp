/*
 * Renders IR build errors as text. GraphError and BuildErrorKind each hold a variant, and each
 * method visits it with an Overloaded set holding one lambda per alternative. debug_string names
 * the alternative in a record-like form, while BuildErrorKind::to_string writes a lower-case
 * message for people. Two local helpers keep dimension lists and opset records in the same layout
 * in both renderings. A list of graph errors is joined through common::join_bounded.
 */
#include "onnx/ir/build_error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/excerpt.h"
#include "onnx/ir/debug_text.h"
#include "onnx/overloaded.h"

namespace corvane::onnx::ir {
namespace {

// Formats dimensions as a bracketed, comma-separated list: {2, 3} gives "[2, 3]" and an empty
// vector gives "[]".
std::string extents(const std::vector<std::uint64_t>& dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

// Doubled braces are literal braces, so ("UnsupportedOpset", domain, 7) gives UnsupportedOpset {
// domain: <quoted domain>, version: 7 }. The domain goes through debug_quoted here, unlike the
// unquoted domain in to_string.
std::string opset_record(std::string_view name, const std::string& domain, std::uint64_t version) {
  return fmt::format("{} {{ domain: {}, version: {} }}", name, debug_quoted(domain), version);
}

}  // namespace

std::string GraphError::debug_string() const {
  // std::visit needs every lambda to return the same type, so the CycleDetected branch wraps its
  // literal in std::string instead of returning a const char*.
  return std::visit(
      Overloaded{
          [](const DanglingValue& e) { return "DanglingValue(" + e.value.debug_string() + ")"; },
          [](const DanglingNode& e) { return "DanglingNode(" + e.node.debug_string() + ")"; },
          [](const CycleDetected&) { return std::string("CycleDetected"); },
          [](const MissingProducer& e) { return "MissingProducer(" + e.value.debug_string() + ")"; },
          [](const DuplicateOutput& e) { return "DuplicateOutput(" + e.value.debug_string() + ")"; },
          [](const InputHasProducer& e) {
            return "InputHasProducer(" + e.value.debug_string() + ")";
          },
          [](const ProducerLinkMismatch& e) {
            return "ProducerLinkMismatch(" + e.value.debug_string() + ")";
          },
          [](const ConsumerLinkMismatch& e) {
            return "ConsumerLinkMismatch(" + e.value.debug_string() + ")";
          },
          [](const InvalidOpsetImport& e) {
            return opset_record("InvalidOpsetImport", e.domain, e.version);
          },
      },
      value_);
}

// Joins each issue's debug string with ", " and encloses the result in square brackets.
std::string debug_string(std::span<const GraphError> issues) {
  return "[" + common::join_bounded(issues, ", ", [](const GraphError& e) { return e.debug_string(); }) + "]";
}

std::string BuildErrorKind::to_string() const {
  return std::visit(
      Overloaded{
          [](const GraphInvalid& e) {
            // The nested issues use their debug form even inside this human-readable message.
            return "graph validation failed: " + ir::debug_string(e.issues);
          },
          [](const CycleDetected&) { return std::string("cycle detected in graph"); },
          [](const UnknownValue& e) { return "unknown value id: " + e.value.debug_string(); },
          [](const UnknownNode& e) { return "unknown node id: " + e.node.debug_string(); },
          [](const ShapeMismatch& e) {
            return fmt::format("shape mismatch: expected {}, got {}", extents(e.expected),
                               extents(e.actual));
          },
          [](const BroadcastIncompatible& e) {
            return fmt::format("broadcast incompatible: {} vs {}", extents(e.a), extents(e.b));
          },
          [](const UnsupportedOpset& e) {
            // The domain is printed unquoted here, while debug_string quotes it through
            // opset_record.
            return fmt::format("unsupported opset: domain={}, version={}", e.domain, e.version);
          },
      },
      value_);
}

std::string BuildErrorKind::debug_string() const {
  return std::visit(
      Overloaded{
          [](const GraphInvalid& e) { return "GraphInvalid(" + ir::debug_string(e.issues) + ")"; },
          [](const CycleDetected&) { return std::string("CycleDetected"); },
          [](const UnknownValue& e) { return "UnknownValue(" + e.value.debug_string() + ")"; },
          [](const UnknownNode& e) { return "UnknownNode(" + e.node.debug_string() + ")"; },
          [](const ShapeMismatch& e) {
            return fmt::format("ShapeMismatch {{ expected: {}, actual: {} }}", extents(e.expected),
                               extents(e.actual));
          },
          [](const BroadcastIncompatible& e) {
            return fmt::format("BroadcastIncompatible {{ a: {}, b: {} }}", extents(e.a),
                               extents(e.b));
          },
          [](const UnsupportedOpset& e) {
            return opset_record("UnsupportedOpset", e.domain, e.version);
          },
      },
      value_);
}

}  // namespace corvane::onnx::ir
