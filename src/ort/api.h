#pragma once

#include <onnxruntime_c_api.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ort/error.h"

// The one road to ONNX Runtime: every call obtains the API base and the version-27 function
// table afresh, checks the slots it needs before calling any of them, and turns the returned
// status into an OrtError.
namespace corvane::ort {

inline constexpr std::uint32_t kApiVersion = 27;

// The function table, or NullPointer / ApiUnavailable("GetApi").
Result<const OrtApi*> api();

// The function in `member` of `table`, or ApiUnavailable(name) when the slot is null.
template <typename Fn>
Result<Fn> slot(const OrtApi& table, Fn OrtApi::*member, const char* name) {
  Fn fn = table.*member;
  if (fn == nullptr) return std::unexpected(OrtError::api_unavailable(name));
  return fn;
}

// Takes ownership of a status an ONNX Runtime call returned: null is success, anything else
// becomes OrtError::Runtime with its code and message (the status is released).
Result<void> from_status(OrtStatus* status);

// Looks up `member` and calls it with `args`, converting the returned status.
template <typename Fn, typename... Args>
Result<void> call(Fn OrtApi::*member, const char* name, Args&&... args) {
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto fn = slot(**table, member, name);
  if (!fn) return std::unexpected(fn.error());
  return from_status((*fn)(std::forward<Args>(args)...));
}

// Calls a function whose last parameter is an out-pointer, returning what it wrote; a null
// result after success is NullPointer.
template <typename Out, typename Fn, typename... Args>
Result<Out*> call_out(Fn OrtApi::*member, const char* name, Args&&... args) {
  Out* out = nullptr;
  auto r = call(member, name, std::forward<Args>(args)..., &out);
  if (!r) return std::unexpected(r.error());
  if (out == nullptr) return std::unexpected(OrtError::null_pointer());
  return out;
}

// Release rule: calls the release function once; if the API or the slot is unavailable,
// nothing happens and nothing is reported.
template <typename Fn, typename T>
void release(Fn OrtApi::*member, T* handle) noexcept {
  if (handle == nullptr) return;
  auto table = api();
  if (!table) return;
  auto fn = (*table)->*member;
  if (fn != nullptr) fn(handle);
}

// A NUL-terminated copy for handing a string to ONNX Runtime; a string holding a NUL byte is
// InvalidArgument(what_if_nul).
Result<std::string> c_string(std::string_view text, std::string_view what_if_nul);

// A C string from ONNX Runtime as UTF-8, invalid sequences replaced by U+FFFD.
std::string from_ort_string(const char* text);

#define CORVANE_ORT_CALL(fn, ...) ::corvane::ort::call(&OrtApi::fn, #fn __VA_OPT__(, ) __VA_ARGS__)

// Where the API base comes from. Tests point it at a fake table; nullptr restores the real one.
using ApiBaseSource = const OrtApiBase* (*)();
void set_api_base_source(ApiBaseSource source);

// Swaps in a fake API base for the lifetime of the guard.
class ScopedApiBase {
 public:
  explicit ScopedApiBase(ApiBaseSource source) { set_api_base_source(source); }
  ~ScopedApiBase() { set_api_base_source(nullptr); }
  ScopedApiBase(const ScopedApiBase&) = delete;
  ScopedApiBase& operator=(const ScopedApiBase&) = delete;
};

}  // namespace corvane::ort
