#pragma once

// Every function the interpreter calls goes through `guarded`: a C++ exception must never
// unwind into CPython, which would end the process. Exhaustion becomes MemoryError, anything
// else (a bug) RuntimeError naming the fault.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace corvane::python {

// Sets the Python exception for the C++ exception being handled. Call only inside a catch.
void raise_current_exception() noexcept;

template <auto Fn>
struct Guarded;

template <typename R, typename... Args, R (*Fn)(Args...)>
struct Guarded<Fn> {
  // The interpreter's failure value of an entry point: null for objects, -1 for status codes.
  static R call(Args... args) noexcept {
    try {
      return Fn(args...);
    } catch (...) {
      raise_current_exception();
    }
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return -1;
    }
  }
};

template <auto Fn>
inline constexpr auto guarded = &Guarded<Fn>::call;

}  // namespace corvane::python
