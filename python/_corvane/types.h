#pragma once

// The module's two classes. They are built once per process from their PyType_Spec
// and shared by every module object, so an engine always returns instances of the very
// `GenerateResult` class that its module exposes.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "engine/generation.h"

namespace corvane::python {

// Creates both classes on first use; false with a Python exception set on failure.
bool init_types();
PyTypeObject* engine_type();
PyTypeObject* result_type();

// A new GenerateResult holding the output's text, ids, finish reason and prefix hit.
PyObject* new_result(engine::GenerateOutput output);

bool init_engine_type();
bool init_result_type();

}  // namespace corvane::python
