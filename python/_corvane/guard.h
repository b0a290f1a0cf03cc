#pragma once

// Every function the interpreter calls goes through `guarded`: a C++ exception must never
// unwind into CPython, which would end the process. Exhaustion becomes MemoryError, anything
// else (a bug) RuntimeError naming the fault.
// The forced unwind that ends a thread at interpreter exit passes through (forced_unwind.h).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "forced_unwind.h"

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
    return catch_all_but_forced_unwind([&] { return Fn(args...); },
                                       [] {
                                         raise_current_exception();
                                         if constexpr (std::is_pointer_v<R>) {
                                           return R{nullptr};
                                         } else {
                                           return R{-1};
                                         }
                                       });
  }
};

template <auto Fn>
inline constexpr auto guarded = &Guarded<Fn>::call;

}  // namespace corvane::python
