/*
 * Renders each OnnxStdError alternative as text in two forms. to_string gives a user-facing
 * sentence, and debug_string gives a struct-like form with quoted fields. Both dispatch with
 * std::visit over an Overloaded set holding one lambda per variant alternative, so a new
 * alternative added to the Variant needs a lambda in each, or the visit fails to compile. Paths go
 * through common::display_path, and Load defers to the nested LoadError's own formatting.
 */
#include "onnx/std/onnx_std_error.h"

#include <fmt/format.h>

#include "common/utf8.h"
#include "onnx/ir/debug_text.h"
#include "onnx/overloaded.h"

namespace corvane::onnx {

std::string OnnxStdError::to_string() const {
  return std::visit(
      Overloaded{
          [](const ReadModel& e) {
            // error_code::message() supplies the operating system's text for the stored code.
            return fmt::format("failed to read model file {}: {}", common::display_path(e.path),
                               e.source.message());
          },
          [](const WriteModel& e) {
            return fmt::format("failed to write model file {}: {}", common::display_path(e.path),
                               e.source.message());
          },
          [](const Load& e) { return e.error.to_string(); },
          [](const TextParse& e) {
            // The line number is printed exactly as stored, with no offset applied.
            return fmt::format("text parse error at line {}: {}", e.line, e.message);
          },
          [](const Json& e) { return fmt::format("ONNX JSON error: {}", e.message); },
          [](const TextProto& e) { return fmt::format("ONNX TextProto error: {}", e.message); },
      },
      value_);
}

std::string OnnxStdError::debug_string() const {
  using ir::debug_quoted;
  return std::visit(
      Overloaded{
          [](const ReadModel& e) {
            // In fmt, {{ and }} produce literal braces.
            return fmt::format("ReadModel {{ path: {}, source: {} }}", debug_quoted(common::display_path(e.path)),
                               debug_quoted(e.source.message()));
          },
          [](const WriteModel& e) {
            return fmt::format("WriteModel {{ path: {}, source: {} }}",
                               debug_quoted(common::display_path(e.path)), debug_quoted(e.source.message()));
          },
          [](const Load& e) { return fmt::format("Load({})", e.error.debug_string()); },
          [](const TextParse& e) {
            return fmt::format("TextParse {{ line: {}, message: {} }}", e.line,
                               debug_quoted(e.message));
          },
          [](const Json& e) { return fmt::format("Json({})", debug_quoted(e.message)); },
          [](const TextProto& e) { return fmt::format("TextProto({})", debug_quoted(e.message)); },
      },
      value_);
}

}  // namespace corvane::onnx
