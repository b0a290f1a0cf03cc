/*
 * Renders text as a double-quoted debug literal. Invalid UTF-8 is first replaced by the lossy
 * conversion, then each code point is escaped or copied.
 */
#include "onnx/ir/debug_text.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace corvane::onnx::ir {

std::string debug_quoted(std::string_view text) {
  const std::string valid = common::utf8_lossy(text);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const std::size_t start = pos;
    const char32_t cp = *common::next_code_point(valid, pos);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(valid, start, pos - start);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace corvane::onnx::ir
