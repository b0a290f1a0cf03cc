// The extension module `_corvane`: multi-phase initialisation with one execution slot.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "exit_gate.h"
#include "fork_handler.h"
#include "guard.h"
#include "types.h"

namespace {

constexpr const char* kVersion = "0.1.0-dev.4";
constexpr const char* kDoc =
    "corvane \u2014 ONNX Runtime-backed text generation. Same API as zelm.genai, implemented on "
    "ONNX Runtime.";

// Run by the interpreter's atexit machinery, while daemon threads may still be inside engine
// calls: closes the exit gate and waits for them to leave it (exit_gate.h).
PyObject* close_on_exit(PyObject*, PyObject*) {
  // close_and_drain must run without the interpreter lock (exit_gate.h), so the lock is released
  // for the wait, which can last up to ten seconds, and other threads may run Python meantime.
  Py_BEGIN_ALLOW_THREADS
  corvane::python::ExitGate::instance().close_and_drain();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_close_on_exit = {"_close_on_exit", close_on_exit, METH_NOARGS, nullptr};

// Registers close_on_exit with the atexit module; false with a Python exception set. Each
// reference taken here is dropped on every path, and atexit keeps its own reference to the hook.
bool register_exit_hook() {
  PyObject* hook = PyCFunction_New(&g_close_on_exit, nullptr);
  if (hook == nullptr) return false;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) {
    Py_DECREF(hook);
    return false;
  }
  PyObject* registered = PyObject_CallMethod(atexit, "register", "O", hook);
  Py_DECREF(atexit);
  Py_DECREF(hook);
  if (registered == nullptr) return false;
  Py_DECREF(registered);
  return true;
}

// Fills the module in order: constants, then the two classes (built once per process), then the
// exit hook and the fork handler. Any -1 leaves a Python exception set for the import to raise.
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
  if (!register_exit_hook()) return -1;
  // install_fork_handler sets no Python exception when it fails, so one is set here before
  // returning -1.
  if (!corvane::python::install_fork_handler()) {
    PyErr_SetString(PyExc_RuntimeError, "_corvane: cannot install the fork handler");
    return -1;
  }
  return 0;
}

// guarded turns a C++ exception thrown by exec_module into a Python error and -1, so it never
// unwinds into the interpreter.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(corvane::python::guarded<exec_module>)},
    {0, nullptr},
};

// m_size 0: the module keeps no per-module state; the classes are process-wide.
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

// Multi-phase initialisation: only the definition is returned here, and the interpreter creates
// the module and runs the execution slot itself.
PyMODINIT_FUNC PyInit__corvane() { return PyModuleDef_Init(&g_module); }
