#pragma once

// Every function the interpreter calls goes through `guarded`: a C++ exception must never
// unwind into CPython, which would end the process. Exhaustion becomes MemoryError, anything
// else (a bug) RuntimeError naming the fault.
//
// One unwind is not an exception to translate: when the interpreter shuts down, a thread that
// tries to take back the interpreter lock is ended with pthread_exit, which unwinds its stack
// (abi::__forced_unwind). That unwind must run on to the thread's start, so every catch-all on
// a path that can take the lock lets it pass first; and the thread holds no lock then, so
// nothing on the way may call into Python.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace corvane::python {

// Sets the Python exception for the C++ exception being handled. Call only inside a catch, and
// never for a forced unwind.
void raise_current_exception() noexcept;

template <auto Fn>
struct Guarded;

template <typename R, typename... Args, R (*Fn)(Args...)>
struct Guarded<Fn> {
  // The interpreter's failure value of an entry point: null for objects, -1 for status codes.
  // Not noexcept: a forced unwind passes through (a noexcept frame would end the process).
  static R call(Args... args) {
    try {
      return Fn(args...);
    } catch (abi::__forced_unwind&) {
      throw;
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
