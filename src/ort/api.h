#pragma once

#include <onnxruntime_c_api.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// What an ONNX Runtime call hands over has one owner from the moment the call returns, so that
// every way out releases it once, an exception thrown while it is read included.

// Releases a handle with `Member` (e.g. &OrtApi::ReleaseTypeInfo): the deleter of `Handed`.
template <auto Member>
struct Releaser {
  template <typename T>
  void operator()(T* handle) const noexcept {
    release(Member, handle);
  }
};
template <typename T, auto Member>
using Handed = std::unique_ptr<T, Releaser<Member>>;

// Value handles handed over (a run's outputs): each is released here unless taken out.
class HandedValues {
 public:
  explicit HandedValues(std::vector<OrtValue*> values) noexcept : values_(std::move(values)) {}
  HandedValues(const HandedValues&) = delete;
  HandedValues& operator=(const HandedValues&) = delete;
  ~HandedValues() {
    for (OrtValue* v : values_) release(&OrtApi::ReleaseValue, v);
  }
  std::size_t size() const { return values_.size(); }
  OrtValue* get(std::size_t i) const { return values_[i]; }
  // Where a call writes the handles it hands over.
  OrtValue** slots() { return values_.data(); }
  // The entry is no longer ours (taken over by a Tensor, or never ours).
  void forget(std::size_t i) { values_[i] = nullptr; }
  void release_now(std::size_t i) { release(&OrtApi::ReleaseValue, std::exchange(values_[i], nullptr)); }

 private:
  std::vector<OrtValue*> values_;
};

// Memory a call allocated with `allocator` for its caller (a name, a metadata value): freed
// when this goes out of scope unless `free` did it first, reporting the allocator's status.
class AllocatedByOrt {
 public:
  AllocatedByOrt(OrtAllocator* allocator, void* data) noexcept : allocator_(allocator), data_(data) {}
  AllocatedByOrt(const AllocatedByOrt&) = delete;
  AllocatedByOrt& operator=(const AllocatedByOrt&) = delete;
  // Runs while an exception unwinds: a failed status is dropped unread.
  ~AllocatedByOrt() {
    if (data_ == nullptr) return;
    auto table = api();
    if (!table || (*table)->AllocatorFree == nullptr) return;
    if (OrtStatus* status = (*table)->AllocatorFree(allocator_, data_)) release(&OrtApi::ReleaseStatus, status);
  }
  Result<void> free() {
    if (data_ == nullptr) return {};
    return call(&OrtApi::AllocatorFree, "AllocatorFree", allocator_, std::exchange(data_, nullptr));
  }

 private:
  OrtAllocator* allocator_;
  void* data_;
};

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
