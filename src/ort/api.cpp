/*
 * Resolves the ONNX Runtime function table and converts runtime statuses into OrtError. The API
 * base comes from an atomic override hook, or from OrtGetApiBase when the hook is unset. api()
 * asks that base for the kApiVersion table on every call, so a swapped source takes effect at
 * once. from_status copies a bounded, UTF-8-cleaned message out of the status before releasing it.
 * c_string and from_ort_string handle strings going into and coming out of the runtime.
 */
#include "ort/api.h"

#include <atomic>

#include "common/excerpt.h"
#include "common/utf8.h"

namespace corvane::ort {
namespace {

std::atomic<ApiBaseSource> g_source{nullptr};

const OrtApiBase* current_base() {
  // This acquire load pairs with the release store in set_api_base_source.
  if (auto source = g_source.load(std::memory_order_acquire)) return source();
  return OrtGetApiBase();
}

}  // namespace

void set_api_base_source(ApiBaseSource source) { g_source.store(source, std::memory_order_release); }

Result<const OrtApi*> api() {
  const OrtApiBase* base = current_base();
  if (base == nullptr) return std::unexpected(OrtError::null_pointer());
  if (base->GetApi == nullptr) return std::unexpected(OrtError::api_unavailable("GetApi"));
  const OrtApi* table = base->GetApi(kApiVersion);
  if (table == nullptr) return std::unexpected(OrtError::null_pointer());
  return table;
}

Result<void> from_status(OrtStatus* status) {
  if (status == nullptr) return {};
  // If the table or either slot is missing, that error is returned before the status is read.
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto get_code = slot(**table, &OrtApi::GetErrorCode, "GetErrorCode");
  if (!get_code) return std::unexpected(get_code.error());
  auto get_message = slot(**table, &OrtApi::GetErrorMessage, "GetErrorMessage");
  if (!get_message) return std::unexpected(get_message.error());
  // The code is cast to int32 for OrtError::runtime.
  const auto code = static_cast<std::int32_t>((*get_code)(status));
  const char* text = (*get_message)(status);
  // The runtime's text may quote a hostile model at length (every name of millions of inputs):
  // a bounded piece of it is passed on.
  std::string message =
      text == nullptr ? "<no ORT error message>" : from_ort_string(common::excerpt(text, common::kExcerptListBytes).c_str());
  // The message text belongs to the status, so it is copied into `message` before the status is
  // released.
  if ((*table)->ReleaseStatus != nullptr) (*table)->ReleaseStatus(status);
  return std::unexpected(OrtError::runtime(code, std::move(message)));
}

Result<std::string> c_string(std::string_view text, std::string_view what_if_nul) {
  // A C callee would stop at an embedded NUL and see a shorter string, so such text is rejected.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(OrtError::invalid_argument(std::string(what_if_nul)));
  }
  return std::string(text);
}

std::string from_ort_string(const char* text) {
  // A null pointer gives an empty string.
  return text == nullptr ? std::string() : common::utf8_lossy(text);
}

}  // namespace corvane::ort
