/*
 * Renders a ShapeInferenceError as text in two forms by visiting its variant with one lambda per
 * alternative. to_string builds a readable sentence that names the operator or value and the
 * numbers that disagree. debug_string builds a struct-like dump of the fields, with strings
 * quoted, suited to logs and test output. Each visit must handle every variant alternative, so a
 * new error kind needs a lambda in both functions.
 */
#include "onnx/shape_inference/error.h"

#include <fmt/format.h>

#include "onnx/ir/debug_text.h"
#include "onnx/overloaded.h"

namespace corvane::onnx::shape_inference {
namespace {

using ir::debug_quoted;

}  // namespace

std::string ShapeInferenceError::to_string() const {
  return std::visit(
      Overloaded{
          [](const CycleDetected&) {
            return std::string("graph has a cycle; cannot order nodes for shape inference");
          },
          [](const Arity& e) {
            // When outputs is set, expected already names its unit and is used as is: expected
            // "exactly 1 output(s)" with found 2 gives "op `Foo`: expected exactly 1 output(s),
            // found 2". Otherwise the word "inputs" is added after expected.
            if (e.outputs) return fmt::format("op `{}`: expected {}, found {}", e.op, e.expected, e.found);
            return fmt::format("op `{}`: expected {} inputs, found {}", e.op, e.expected, e.found);
          },
          [](const InvalidRank& e) {
            return fmt::format("op `{}`: input #{} has invalid rank {} ({})", e.op, e.index, e.rank,
                               e.detail);
          },
          [](const MissingAttribute& e) {
            return fmt::format("op `{}`: attribute `{}` is missing or has the wrong type", e.op,
                               e.attr);
          },
          [](const Invalid& e) { return fmt::format("op `{}`: {}", e.op, e.detail); },
          [](const ShapeConflict& e) {
            return fmt::format("value {}: inferred dim {} conflicts with declared dim {} at axis {}",
                               e.value.debug_string(), e.inferred, e.declared, e.axis);
          },
          [](const RankConflict& e) {
            return fmt::format("value {}: inferred rank {} conflicts with declared rank {}",
                               e.value.debug_string(), e.inferred, e.declared);
          },
      },
      value_);
}

std::string ShapeInferenceError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const CycleDetected&) { return std::string("CycleDetected"); },
          [](const Arity& e) {
            // expected is quoted because it is free text, while found is a bare count. The outputs
            // flag is not printed, so two Arity errors that differ only in that flag look the same
            // here.
            return fmt::format("Arity {{ op: {}, expected: {}, found: {} }}", debug_quoted(e.op),
                               debug_quoted(e.expected), e.found);
          },
          [](const InvalidRank& e) {
            return fmt::format("InvalidRank {{ op: {}, detail: {}, index: {}, rank: {} }}",
                               debug_quoted(e.op), debug_quoted(e.detail), e.index, e.rank);
          },
          [](const MissingAttribute& e) {
            return fmt::format("MissingAttribute {{ op: {}, attr: {} }}", debug_quoted(e.op),
                               debug_quoted(e.attr));
          },
          [](const Invalid& e) {
            return fmt::format("Invalid {{ op: {}, detail: {} }}", debug_quoted(e.op),
                               debug_quoted(e.detail));
          },
          [](const ShapeConflict& e) {
            return fmt::format("ShapeConflict {{ value: {}, axis: {}, inferred: {}, declared: {} }}",
                               e.value.debug_string(), e.axis, e.inferred, e.declared);
          },
          [](const RankConflict& e) {
            return fmt::format("RankConflict {{ value: {}, inferred: {}, declared: {} }}",
                               e.value.debug_string(), e.inferred, e.declared);
          },
      },
      value_);
}

}  // namespace corvane::onnx::shape_inference
