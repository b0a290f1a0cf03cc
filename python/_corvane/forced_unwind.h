#pragma once

// When the interpreter shuts down, a thread that tries to take back the interpreter lock is
// ended with pthread_exit, which unwinds its stack (abi::__forced_unwind). Every catch-all of
// the module lets that unwind pass (common/forced_unwind.h); the thread holds no interpreter
// lock then, so nothing on its way out may call into Python.

#include "common/forced_unwind.h"

namespace corvane::python {

using common::catch_all_but_forced_unwind;

}  // namespace corvane::python
