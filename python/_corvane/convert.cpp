#include "convert.h"

#include <unistd.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/utf8.h"
#include "guard.h"

namespace corvane::python {
namespace {

// Tells the reader of a conversion error which argument it came from, without changing the
// exception's type or message.
void add_parameter_note(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    const std::string note = fmt::format("while converting argument '{}'", name);
    PyObject* done = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (done == nullptr) {
      // The note is a courtesy: the conversion error itself is what the caller must see.
      PyErr_Clear();
    } else {
      Py_DECREF(done);
    }
  }
  PyErr_Restore(type, value, traceback);
}

bool fail(const char* name) {
  add_parameter_note(name);
  return false;
}

// Runs a conversion that allocates: exhaustion is the argument's conversion error too.
template <typename Body>
bool allocating(const char* name, Body&& body) {
  return catch_all_but_forced_unwind(std::forward<Body>(body), [&] {
    raise_current_exception();
    return fail(name);
  });
}

// Drops a new reference when it goes out of scope.
struct Owned {
  explicit Owned(PyObject* o) : object(o) {}
  PyObject* object;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { Py_XDECREF(object); }
};

constexpr char32_t kReplacement = 0xFFFD;

// The most texts this machine's memory could hold: each takes a std::string at least.
std::uint64_t max_texts_in_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) / sizeof(std::string) * static_cast<std::uint64_t>(page_size);
}

// The code point starting at `text[at]`, advancing `at`; a malformed sequence yields U+FFFD
// and consumes one byte.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++at;
    return kReplacement;
  }
  if (at + len > text.size()) {
    ++at;
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(at + i);
    if ((b & 0xC0) != 0x80) {
      ++at;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++at;
    return kReplacement;
  }
  at += len;
  return cp;
}

}  // namespace

void raise_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // Only the formatting sits in the try: a catch-all must not wrap calls into Python.
    std::string message;
    try {
      message = fmt::format("internal fault in corvane Engine: {}", e.what());
    } catch (...) {
      PyErr_NoMemory();
      return;
    }
    raise(PyExc_RuntimeError, message);
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal fault in corvane Engine: unknown exception");
  }
}

void raise(PyObject* type, const std::string& message) {
  PyObject* text = to_py_str(message);
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

bool to_unsigned(PyObject* obj, const char* name, std::uint64_t& out) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return fail(name);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail(name);
  out = value;
  return true;
}

bool to_optional_unsigned(PyObject* obj, const char* name, std::optional<std::uint64_t>& out) {
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  std::uint64_t value = 0;
  if (!to_unsigned(obj, name, value)) return false;
  out = value;
  return true;
}

bool to_float(PyObject* obj, const char* name, float& out) {
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return fail(name);
  // Doubles at or beyond the midpoint between FLT_MAX and the next power of two round to
  // infinity; a plain cast of such a value is undefined behaviour.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isfinite(value) && std::fabs(value) >= kOverflow) {
    out = value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  } else {
    out = static_cast<float>(value);
  }
  return true;
}

bool to_text(PyObject* obj, const char* name, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(obj)->tp_name);
    return fail(name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return fail(name);
  return allocating(name, [&] {
    out.assign(data, static_cast<std::size_t>(size));
    return true;
  });
}

bool to_optional_texts(PyObject* obj, const char* name, std::optional<std::vector<std::string>>& out) {
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected a sequence of str, got a single str");
    return fail(name);
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of str, got %s", Py_TYPE(obj)->tp_name);
    return fail(name);
  }
  // The length a sequence reports may be anything: it bounds the items read, never an
  // allocation, which grows with the items really there. A length whose texts could never
  // fit in memory is refused before any item is read, rather than read until memory runs out.
  const Py_ssize_t count = PySequence_Size(obj);
  if (count < 0) return fail(name);
  if (static_cast<std::uint64_t>(count) > max_texts_in_memory()) {
    PyErr_Format(PyExc_ValueError, "expected a sequence of str, got one of %zd items: more than memory can hold",
                 count);
    return fail(name);
  }
  return allocating(name, [&] {
    std::vector<std::string> texts;
    for (Py_ssize_t i = 0; i < count; ++i) {
      // A long run of items can be interrupted.
      if (i % 4096 == 4095 && PyErr_CheckSignals() < 0) return fail(name);
      const Owned item{PySequence_GetItem(obj, i)};
      if (item.object == nullptr) return fail(name);
      if (!PyUnicode_Check(item.object)) {
        PyErr_Format(PyExc_TypeError, "expected a sequence of str, item %zd is %s", i, Py_TYPE(item.object)->tp_name);
        return fail(name);
      }
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(item.object, &size);
      if (data == nullptr) return fail(name);
      texts.emplace_back(data, static_cast<std::size_t>(size));
    }
    out = std::move(texts);
    return true;
  });
}

std::string utf8_lossy(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size); data != nullptr) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  // Only lone surrogates make the strict encoding fail.
  PyErr_Clear();
  std::string out;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 cp = PyUnicode_READ(kind, data, i);
    common::append_utf8(out, (cp >= 0xD800 && cp <= 0xDFFF) ? kReplacement : static_cast<char32_t>(cp));
  }
  return out;
}

PyObject* to_py_str(std::string_view utf8) {
  return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
}

std::string quoted_form(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  for (std::size_t at = 0; at < utf8.size();) {
    const char32_t cp = next_code_point(utf8, at);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp))) {
          common::append_utf8(out, cp);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace corvane::python
