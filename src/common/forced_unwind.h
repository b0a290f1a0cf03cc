#pragma once

// A thread ended with pthread_exit (cancelled, or let go of by an exiting interpreter) unwinds
// its stack with abi::__forced_unwind. That unwind must run on to the thread's start: a
// catch-all that swallowed it, or a noexcept frame it met, would end the process.

#include <cxxabi.h>

#include <utility>

namespace corvane::common {

// Returns `body()`. Any exception out of it except a forced unwind, which passes on, is handed
// to `on_exception`, called inside the catch (where `throw;` rethrows it) for the result.
// Not noexcept, for the forced unwind's sake. The runtime binds a forced unwind's catch
// reference to no object; it is never read, so the undefined-behaviour sanitizer's null check
// would only report that binding (not inlined, or the check would come back with the caller's
// sanitizer settings; spelt so that gcc and clang both take it).
template <typename Body, typename OnException>
__attribute__((no_sanitize("null"), noinline)) auto catch_all_but_forced_unwind(Body&& body,
                                                                            OnException&& on_exception)
    -> decltype(std::forward<Body>(body)()) {
  try {
    return std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::forward<OnException>(on_exception)();
  }
}

}  // namespace corvane::common
