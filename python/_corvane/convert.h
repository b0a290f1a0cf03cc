#pragma once

// Conversion of Python arguments into native values, and of native text into Python text.
// Every converter returns false with a Python exception set when the argument is refused; the
// exception then carries a note naming the parameter.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::python {

bool to_unsigned(PyObject* obj, const char* name, std::uint64_t& out);
bool to_optional_unsigned(PyObject* obj, const char* name, std::optional<std::uint64_t>& out);
// A double narrowed to 32 bits; values beyond the float range become infinities.
bool to_float(PyObject* obj, const char* name, float& out);
bool to_text(PyObject* obj, const char* name, std::string& out);
// None, or a sequence of str; a single str is refused.
bool to_optional_texts(PyObject* obj, const char* name, std::optional<std::vector<std::string>>& out);

// The UTF-8 form of a str with each lone surrogate replaced by U+FFFD.
std::string utf8_lossy(PyObject* str);

// A new str from UTF-8 bytes; invalid sequences become U+FFFD rather than failing.
PyObject* to_py_str(std::string_view utf8);

// The text between double quotes, with `"`, `\`, tab, CR, LF and NUL escaped and every other
// non-printable character written as \u{hex}.
std::string quoted_form(std::string_view utf8);

// Raises `type` with `message`.
void raise(PyObject* type, const std::string& message);

}  // namespace corvane::python
