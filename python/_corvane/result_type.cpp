// `GenerateResult`: the immutable outcome of one generation.
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "convert.h"
#include "guard.h"
#include "types.h"

namespace corvane::python {
namespace {

// What a GenerateResult holds. new_result builds it once and it is only read afterwards: the
// getters copy it out into new Python objects on each access.
struct ResultPayload {
  std::string text;
  std::vector<std::uint32_t> token_ids;
  std::string finish_reason;
  std::uint64_t prefix_cache_hit_len = 0;
};

// payload is a C++ object placed in memory from tp_alloc. new_result constructs it with placement
// new, and result_dealloc destroys it by hand.
struct PyResult {
  PyObject_HEAD
  ResultPayload payload;
};

// Set once by init_result_type and shared by every module object in the process.
PyTypeObject* g_result_type = nullptr;

const ResultPayload& payload(PyObject* self) { return reinterpret_cast<PyResult*>(self)->payload; }

// The type is read before tp_free and its reference dropped afterwards, because each heap-type
// instance holds a reference to its type.
void result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyResult*>(self)->payload.~ResultPayload();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* get_text(PyObject* self, void*) { return to_py_str(payload(self).text); }

// Builds a fresh list on each access. When an int fails, the partly filled list is released: its
// unfilled slots are still null, which its release accepts.
PyObject* get_token_ids(PyObject* self, void*) {
  const auto& ids = payload(self).token_ids;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = PyLong_FromUnsignedLong(ids[i]);
    if (id == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), id);
  }
  return list;
}

PyObject* get_finish_reason(PyObject* self, void*) { return to_py_str(payload(self).finish_reason); }

PyObject* get_prefix_cache_hit_len(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(payload(self).prefix_cache_hit_len);
}

// Shows the number of ids, not the ids themselves: three tokens appear as token_ids=3, so the repr
// stays short however long the output is.
PyObject* result_repr(PyObject* self) {
  const ResultPayload& p = payload(self);
  return to_py_str(fmt::format("GenerateResult(text={}, token_ids={}, finish_reason={}, prefix_cache_hit_len={})",
                               quoted_form(p.text), p.token_ids.size(), quoted_form(p.finish_reason),
                               p.prefix_cache_hit_len));
}

PyGetSetDef g_getset[] = {
    {"text", guarded<get_text>, nullptr, nullptr, nullptr},
    {"token_ids", guarded<get_token_ids>, nullptr, nullptr, nullptr},
    {"finish_reason", guarded<get_finish_reason>, nullptr, nullptr, nullptr},
    {"prefix_cache_hit_len", guarded<get_prefix_cache_hit_len>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<result_repr>)},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION keeps Python code from calling the class; instances come from
// new_result.
PyType_Spec g_spec = {
    "corvane.GenerateResult",
    sizeof(PyResult),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

}  // namespace

bool init_result_type() {
  // A second call, from another module object, reuses the class already built.
  if (g_result_type != nullptr) return true;
  g_result_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
  return g_result_type != nullptr;
}

PyTypeObject* result_type() { return g_result_type; }

PyObject* new_result(engine::GenerateOutput output) {
  // Needs init_result_type to have succeeded first, because g_result_type is used without a null
  // check.
  PyObject* self = g_result_type->tp_alloc(g_result_type, 0);
  if (self == nullptr) return nullptr;
  try {
    // The text and ids are moved out of `output`, which is taken by value. Only std::bad_alloc is
    // caught here.
    new (&reinterpret_cast<PyResult*>(self)->payload)
        ResultPayload{std::move(output.text), std::move(output.token_ids), output.finish_reason.to_string(),
                      output.prefix_cache_hit_len};
  } catch (const std::bad_alloc&) {
    // The payload was never built: free the bare object without running its destructor.
    Py_TYPE(self)->tp_free(self);
    // Drops the type reference that tp_alloc took for the instance, as result_dealloc does.
    Py_DECREF(g_result_type);
    return PyErr_NoMemory();
  }
  return self;
}

}  // namespace corvane::python
