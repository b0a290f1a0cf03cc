#pragma once

// When the interpreter shuts down, a thread that tries to take back the interpreter lock is
// ended with pthread_exit, which unwinds its stack (abi::__forced_unwind). That unwind must run
// on to the thread's start: a catch-all that swallowed it would end the process. The thread
// holds no interpreter lock then, so nothing on its way out may call into Python.

#include <cxxabi.h>

#include <utility>

namespace corvane::python {

// Returns `body()`. Any exception out of it except a forced unwind, which passes on, is handed
// to `on_exception`, called inside the catch (where `throw;` rethrows it) for the result.
template <typename Body, typename OnException>
// The runtime binds a forced unwind's catch reference to no object; it is never read, so the
// undefined-behaviour sanitizer's null check would only report that binding. Not inlined: the
// check would come back with the caller's sanitizer settings.
[[gnu::no_sanitize("null"), gnu::noinline]] auto catch_all_but_forced_unwind(Body&& body, OnException&& on_exception)
    -> decltype(std::forward<Body>(body)()) {
  try {
    return std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::forward<OnException>(on_exception)();
  }
}

}  // namespace corvane::python
