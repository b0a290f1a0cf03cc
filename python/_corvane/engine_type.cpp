// `Engine`: opening a model package, and the generate, generate_stream and tokenize calls.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/excerpt.h"
#include "convert.h"
#include "engine/engine.h"
#include "engine_cell.h"
#include "exit_gate.h"
#include "forced_unwind.h"
#include "guard.h"
#include "types.h"

namespace corvane::python {
namespace {

constexpr const char* kBusy =
    "engine is in use by another thread \u2014 corvane Engine is not re-entrant; serialize calls or use one Engine "
    "per thread";
constexpr const char* kPoisoned =
    "corvane Engine state is unavailable because a previous generation panicked; create a new Engine instance";
constexpr const char* kCallbackNotCallable = "callback must be callable and accept (text, token_id, finish_reason)";
constexpr const char* kCallbackRaised = "Python streaming callback raised an exception";
constexpr const char* kInterpreterExiting = "the interpreter is exiting: the engine call was stopped or not started";
constexpr const char* kForkedInUse =
    "corvane Engine was in use by another thread when this process was forked, and that call cannot finish here; "
    "create a new Engine in this process";

struct PyEngine {
  PyObject_HEAD
  EngineCell* cell;
};

PyTypeObject* g_engine_type = nullptr;

EngineCell& cell_of(PyObject* self) { return *reinterpret_cast<PyEngine*>(self)->cell; }

void engine_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<PyEngine*>(self)->cell;
  type->tp_free(self);
  Py_DECREF(type);
}

// The outermost message followed by every cause whose text it does not already contain, so
// a load failure shows its root cause even where a layer wrapped it in a sentence of its own.
std::string message_with_causes(const common::Error& error) {
  std::string text = error.message();
  for (const common::Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    if (!cause->message().empty() && text.find(cause->message()) == std::string::npos) {
      text.append(": ").append(cause->message());
    }
  }
  return text;
}

// Raises the exception for a refused or faulted engine call.
PyObject* raise_refusal(const EngineRefusal& refusal) {
  if (std::holds_alternative<EngineBusy>(refusal)) {
    PyErr_SetString(PyExc_RuntimeError, kBusy);
  } else if (std::holds_alternative<EnginePoisoned>(refusal)) {
    PyErr_SetString(PyExc_RuntimeError, kPoisoned);
  } else if (std::holds_alternative<InterpreterExiting>(refusal)) {
    PyErr_SetString(PyExc_RuntimeError, kInterpreterExiting);
  } else if (std::holds_alternative<EngineForkedInUse>(refusal)) {
    PyErr_SetString(PyExc_RuntimeError, kForkedInUse);
  } else {
    raise(PyExc_RuntimeError,
          fmt::format("internal fault in corvane Engine: {}", std::get<EngineFault>(refusal).message));
  }
  return nullptr;
}

char** keywords(const char* const* names) { return const_cast<char**>(names); }

// Runs engine work through the exit gate (call without the interpreter lock): refused once the
// interpreter exits, and a failure of work the exit stopped reads as that too.
template <typename Work>
auto run_unless_exiting(EngineCell& cell, Work&& work) -> decltype(cell.run(std::forward<Work>(work))) {
  ExitGate& gate = ExitGate::instance();
  auto passed = gate.pass([&] { return cell.run(std::forward<Work>(work)); });
  if (!passed || (gate.closing().load() && *passed && !**passed)) return std::unexpected(InterpreterExiting{});
  return std::move(*passed);
}

// ---------------------------------------------------------------------------------------------
// from_dir

bool path_exists(const std::string& path) {
  struct stat st{};
  // An embedded NUL would silently cut the path short.
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

bool path_is_dir(const std::string& path) {
  struct stat st{};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A static method: the interpreter passes no class as the first argument.
PyObject* engine_from_dir(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"model_dir", "num_gpu_pages", "page_size", nullptr};
  PyObject* model_dir = nullptr;
  PyObject* num_gpu_pages_arg = nullptr;
  PyObject* page_size_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:from_dir", keywords(kNames), &model_dir, &num_gpu_pages_arg,
                                   &page_size_arg)) {
    return nullptr;
  }
  std::optional<std::uint64_t> num_gpu_pages, page_size;
  if (!to_optional_unsigned(num_gpu_pages_arg, "num_gpu_pages", num_gpu_pages)) return nullptr;
  if (!to_optional_unsigned(page_size_arg, "page_size", page_size)) return nullptr;

  PyObject* path_str = PyObject_Str(model_dir);
  if (path_str == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "Engine.from_dir(model_dir): expected a filesystem path (str/os.PathLike)");
    return nullptr;
  }
  const std::string path = utf8_lossy(path_str);
  Py_DECREF(path_str);
  // Any path the system can open is quoted whole; an absurd one is cut.
  const std::string shown = quoted_form(common::excerpt(path, common::kMaxErrorArgumentBytes));

  if (!path_exists(path)) {
    raise(PyExc_FileNotFoundError,
          fmt::format("genai model directory not found: {}. Pass a directory containing the model ONNX graph(s), "
                      "tokenizer.json, and model metadata/config.",
                      shown));
    return nullptr;
  }
  if (!path_is_dir(path)) {
    raise(PyExc_ValueError, fmt::format("genai model path is not a directory: {}. Engine.from_dir expects a model "
                                        "directory, not an individual .onnx file.",
                                        shown));
    return nullptr;
  }

  engine::EngineConfig config;
  if (num_gpu_pages) config.num_gpu_pages = *num_gpu_pages;
  if (page_size) {
    if (*page_size == 0) {
      PyErr_SetString(PyExc_ValueError, "page_size must be greater than zero when provided");
      return nullptr;
    }
    config.page_size = *page_size;
  }

  auto loaded = engine::Engine::from_dir(path, std::move(config));
  if (!loaded) {
    raise(PyExc_ValueError,
          fmt::format("failed to load genai model from {}: {}. Verify the directory contains compatible ONNX "
                      "graph(s), tokenizer.json, and inference_metadata.yaml or genai_config.json.",
                      shown, message_with_causes(loaded.error())));
    return nullptr;
  }

  PyObject* self = g_engine_type->tp_alloc(g_engine_type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<PyEngine*>(self)->cell = new (std::nothrow) EngineCell(std::move(*loaded));
  if (reinterpret_cast<PyEngine*>(self)->cell == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

// ---------------------------------------------------------------------------------------------
// generate and generate_stream

struct GenerateArgs {
  std::string prompt;
  std::uint64_t max_tokens = 128;
  float temperature = 1.0f;
  float top_p = 1.0f;
  std::uint64_t top_k = 0;
  std::optional<std::uint64_t> seed;
  std::optional<std::vector<std::string>> stop;
};

// The keyword-only options, in signature order; absent ones keep their defaults.
struct OptionObjects {
  PyObject* max_tokens = nullptr;
  PyObject* temperature = nullptr;
  PyObject* top_p = nullptr;
  PyObject* top_k = nullptr;
  PyObject* seed = nullptr;
  PyObject* stop = nullptr;
};

bool convert_options(const OptionObjects& o, GenerateArgs& out) {
  if (o.max_tokens != nullptr && !to_unsigned(o.max_tokens, "max_tokens", out.max_tokens)) return false;
  if (o.temperature != nullptr && !to_float(o.temperature, "temperature", out.temperature)) return false;
  if (o.top_p != nullptr && !to_float(o.top_p, "top_p", out.top_p)) return false;
  if (o.top_k != nullptr && !to_unsigned(o.top_k, "top_k", out.top_k)) return false;
  if (!to_optional_unsigned(o.seed, "seed", out.seed)) return false;
  return to_optional_texts(o.stop, "stop", out.stop);
}

bool check_request(const GenerateArgs& a) {
  const char* problem = nullptr;
  if (a.prompt.empty()) {
    problem = "prompt must not be empty; pass text containing at least one model token";
  } else if (a.max_tokens == 0) {
    problem = "max_tokens must be greater than zero; choose the maximum number of new tokens";
  } else if (!std::isfinite(a.temperature) || a.temperature < 0.0f) {
    problem = "temperature must be finite and non-negative; use 0 for greedy decoding";
  } else if (!std::isfinite(a.top_p) || a.top_p < 0.0f || a.top_p > 1.0f) {
    problem = "top_p must be finite and between 0 and 1 inclusive";
  }
  if (problem == nullptr) return true;
  PyErr_SetString(PyExc_ValueError, problem);
  return false;
}

engine::GenerateRequest build_request(GenerateArgs a) {
  engine::GenerateRequest request;
  request.prompt = std::move(a.prompt);
  auto& o = request.options;
  o.max_new_tokens = a.max_tokens;
  o.temperature = a.temperature;
  o.top_p = a.top_p;
  o.top_k = a.top_k;
  o.seed = a.seed;
  if (a.stop) {
    for (auto& text : *a.stop) o.stop.emplace_back(engine::StopText{std::move(text)});
  }
  // Negative zero compares equal to zero, so it is greedy too.
  o.greedy = a.temperature == 0.0f;
  o.stop_at_eos = true;
  o.cancelled = &ExitGate::instance().closing();
  return request;
}

// The exception a streaming callback raised, kept until the call returns to Python.
class StoredException {
 public:
  StoredException() = default;
  StoredException(const StoredException&) = delete;
  StoredException& operator=(const StoredException&) = delete;
  // Touches nothing: the call hands a stored exception back to Python once it holds the
  // interpreter lock again, and the one way to get here still holding one is the forced unwind
  // of a thread that interpreter exit ended, which may not call into Python.
  ~StoredException() = default;

  // Takes the pending exception out of the interpreter, replacing any stored one.
  void take_pending() {
    clear();
    PyErr_Fetch(&type_, &value_, &traceback_);
    PyErr_NormalizeException(&type_, &value_, &traceback_);
    if (value_ != nullptr && traceback_ != nullptr) PyException_SetTraceback(value_, traceback_);
  }
  bool holds() const { return type_ != nullptr; }
  // Makes the stored exception pending again, unchanged.
  void restore() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
  }

 private:
  void clear() {
    Py_CLEAR(type_);
    Py_CLEAR(value_);
    Py_CLEAR(traceback_);
  }
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// The interpreter lock of a call that released it to run engine work on its own thread. A
// streaming callback, which runs on that thread, takes the lock back with the call's own
// thread state: unlike a fresh PyGILState_Ensure, that is safe during and after interpreter
// exit, where it ends the thread (a forced unwind, forced_unwind.h) instead of touching freed state.
class ReleasedGil {
 public:
  ReleasedGil() : state_(PyEval_SaveThread()) {}
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

  // Takes the lock back for good; ends the thread if the interpreter is exiting.
  void reacquire() { PyEval_RestoreThread(state_); }

  // Runs `body` holding the lock. A forced unwind (taking the lock, or inside the Python code
  // `body` runs) leaves without giving it back: the ended thread does not hold it.
  template <typename Body>
  auto with_lock(Body&& body) {
    using Result = decltype(std::forward<Body>(body)());
    PyEval_RestoreThread(state_);
    Result result = catch_all_but_forced_unwind(std::forward<Body>(body), [&]() -> Result {
      state_ = PyEval_SaveThread();
      throw;
    });
    state_ = PyEval_SaveThread();
    return result;
  }

 private:
  PyThreadState* state_;
};

// Calls the Python callable with (text, token_id, finish_reason); false with the exception
// pending when anything raised.
bool call_python(PyObject* callable, const engine::TokenEvent& event) {
  PyObject* text = to_py_str(event.text);
  if (text == nullptr) return false;
  PyObject* token_id = PyLong_FromUnsignedLong(event.token_id);
  if (token_id == nullptr) {
    Py_DECREF(text);
    return false;
  }
  PyObject* reason = nullptr;
  if (event.finish_reason) {
    reason = to_py_str(event.finish_reason->to_string());
    if (reason == nullptr) {
      Py_DECREF(text);
      Py_DECREF(token_id);
      return false;
    }
  } else {
    reason = Py_NewRef(Py_None);
  }
  PyObject* returned = PyObject_CallFunctionObjArgs(callable, text, token_id, reason, nullptr);
  Py_DECREF(text);
  Py_DECREF(token_id);
  Py_DECREF(reason);
  if (returned == nullptr) return false;
  Py_DECREF(returned);
  return true;
}

engine::StreamCallback stream_callback(PyObject* callable, StoredException& stored, ReleasedGil*& gil) {
  return [callable, &stored, &gil](engine::TokenEvent event) -> std::expected<void, engine::EngineError> {
    const bool called = gil->with_lock([&] {
      if (call_python(callable, event)) return true;
      stored.take_pending();
      return false;
    });
    if (called) return {};
    return std::unexpected(engine::EngineError(kCallbackRaised));
  };
}

// The call procedure shared by generate and generate_stream; `callback` is null for generate.
PyObject* run_generate(PyObject* self, GenerateArgs args, PyObject* callback) {
  engine::GenerateRequest request = build_request(std::move(args));
  StoredException stored;
  ReleasedGil* gil = nullptr;
  std::optional<engine::StreamCallback> on_token;
  if (callback != nullptr) on_token.emplace(stream_callback(callback, stored, gil));
  const engine::StreamCallback* on_token_ptr = on_token ? &*on_token : nullptr;

  std::expected<std::expected<engine::GenerateOutput, engine::EngineError>, EngineRefusal> outcome =
      std::unexpected(EngineBusy{});
  EngineCell& cell = cell_of(self);
  {
    ReleasedGil released;
    gil = &released;
    outcome = run_unless_exiting(cell, [&](engine::Engine& e) { return e.generate(std::move(request), on_token_ptr); });
    released.reacquire();
  }

  if (stored.holds()) {
    stored.restore();
    return nullptr;
  }
  if (!outcome) return raise_refusal(outcome.error());
  if (!*outcome) {
    raise(PyExc_RuntimeError,
          fmt::format("text generation failed: {}. Verify the prompt fits the model context, generation parameters "
                      "are valid, and the model directory contains matching ONNX graphs, metadata/config, and "
                      "tokenizer files.",
                      outcome->error().message()));
    return nullptr;
  }
  return new_result(std::move(**outcome));
}

PyObject* engine_generate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"prompt", "max_tokens", "temperature", "top_p", "top_k", "seed", "stop",
                                       nullptr};
  PyObject* prompt = nullptr;
  OptionObjects o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOO:generate", keywords(kNames), &prompt, &o.max_tokens,
                                   &o.temperature, &o.top_p, &o.top_k, &o.seed, &o.stop)) {
    return nullptr;
  }
  GenerateArgs a;
  if (!to_text(prompt, "prompt", a.prompt) || !convert_options(o, a) || !check_request(a)) return nullptr;
  return run_generate(self, std::move(a), nullptr);
}

PyObject* engine_generate_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"prompt", "callback", "max_tokens", "temperature", "top_p", "top_k",
                                       "seed",   "stop",     nullptr};
  PyObject* prompt = nullptr;
  PyObject* callback = nullptr;
  OptionObjects o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOO:generate_stream", keywords(kNames), &prompt, &callback,
                                   &o.max_tokens, &o.temperature, &o.top_p, &o.top_k, &o.seed, &o.stop)) {
    return nullptr;
  }
  GenerateArgs a;
  if (!to_text(prompt, "prompt", a.prompt) || !convert_options(o, a)) return nullptr;
  if (!PyCallable_Check(callback)) {
    PyErr_SetString(PyExc_TypeError, kCallbackNotCallable);
    return nullptr;
  }
  if (!check_request(a)) return nullptr;
  // The engine calls back without the interpreter lock held by this frame: keep the callable
  // alive on our own account for the whole call.
  Py_INCREF(callback);
  PyObject* result = run_generate(self, std::move(a), callback);
  Py_DECREF(callback);
  return result;
}

// ---------------------------------------------------------------------------------------------
// tokenize

PyObject* engine_tokenize(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"text", nullptr};
  PyObject* text_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:tokenize", keywords(kNames), &text_arg)) return nullptr;
  std::string text;
  if (!to_text(text_arg, "text", text)) return nullptr;

  std::expected<std::expected<std::vector<std::uint32_t>, engine::EngineError>, EngineRefusal> outcome =
      std::unexpected(EngineBusy{});
  EngineCell& cell = cell_of(self);
  Py_BEGIN_ALLOW_THREADS
  outcome = run_unless_exiting(cell, [&](engine::Engine& e) { return e.tokenize(text); });
  Py_END_ALLOW_THREADS

  if (!outcome) return raise_refusal(outcome.error());
  if (!*outcome) {
    raise(PyExc_ValueError, fmt::format("failed to tokenize input text: {}. Verify the model directory contains a "
                                        "valid tokenizer.json compatible with the loaded model.",
                                        outcome->error().message()));
    return nullptr;
  }
  const std::vector<std::uint32_t>& ids = **outcome;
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

// ---------------------------------------------------------------------------------------------
// The class

template <typename Fn>
PyCFunction as_method(Fn fn) {
  // The interpreter calls METH_VARARGS | METH_KEYWORDS entries with three arguments.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyMethodDef g_methods[] = {
    {"from_dir", as_method(guarded<engine_from_dir>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_dir(model_dir, *, num_gpu_pages=None, page_size=None)\n--\n\n"},
    {"generate", as_method(guarded<engine_generate>), METH_VARARGS | METH_KEYWORDS,
     "generate($self, prompt, *, max_tokens=128, temperature=1.0, top_p=1.0, top_k=0, seed=None, stop=None)\n--\n\n"},
    {"generate_stream", as_method(guarded<engine_generate_stream>), METH_VARARGS | METH_KEYWORDS,
     "generate_stream($self, prompt, callback, *, max_tokens=128, temperature=1.0, top_p=1.0, top_k=0, seed=None, "
     "stop=None)\n--\n\n"},
    {"tokenize", as_method(guarded<engine_tokenize>), METH_VARARGS | METH_KEYWORDS, "tokenize($self, text)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "corvane.Engine",
    sizeof(PyEngine),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

}  // namespace

bool init_engine_type() {
  if (g_engine_type != nullptr) return true;
  g_engine_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
  return g_engine_type != nullptr;
}

PyTypeObject* engine_type() { return g_engine_type; }

bool init_types() { return init_engine_type() && init_result_type(); }

}  // namespace corvane::python
