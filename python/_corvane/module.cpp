// The extension module `_corvane`: multi-phase initialisation with one execution slot.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "guard.h"
#include "types.h"

namespace {

constexpr const char* kVersion = "0.1.0-dev.4";
constexpr const char* kDoc =
    "corvane \u2014 ONNX Runtime-backed text generation. Same API as zelm.genai, implemented on "
    "ONNX Runtime.";

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_corvane: execution slot expects a module");
    return -1;
  }
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  if (PyModule_AddStringConstant(module, "__doc__", kDoc) < 0) return -1;
  if (!corvane::python::init_types()) return -1;
  if (PyModule_AddType(module, corvane::python::engine_type()) < 0) return -1;
  if (PyModule_AddType(module, corvane::python::result_type()) < 0) return -1;
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(corvane::python::guarded<exec_module>)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_corvane",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__corvane() { return PyModuleDef_Init(&g_module); }
