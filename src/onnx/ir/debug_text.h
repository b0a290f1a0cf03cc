#pragma once

#include <string>
#include <string_view>

namespace corvane::onnx::ir {

// `text` between double quotes with quotes, backslashes and control characters escaped: the
// form in which debug output and diagnostics show names. Ill-formed UTF-8 shows as U+FFFD.
std::string debug_quoted(std::string_view text);

}  // namespace corvane::onnx::ir
