/*
 * Builds OrtError values through one factory per kind and renders them two ways. The factories set
 * the kind and message; Runtime also carries an ONNX Runtime status code and Io a std::error_code.
 * to_string gives the user-facing sentence for each kind, and debug_string names the kind with its
 * payload quoted.
 */
#include "ort/error.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace corvane::ort {

OrtError OrtError::runtime(std::int32_t code, std::string message) {
  OrtError e(Kind::Runtime, std::move(message));
  e.code_ = code;
  return e;
}
// NullPointer carries no message; its text is fixed in both renderings.
OrtError OrtError::null_pointer() { return OrtError(Kind::NullPointer, {}); }
// The function name is copied into the message, which both renderings then print.
OrtError OrtError::api_unavailable(const char* function) { return OrtError(Kind::ApiUnavailable, function); }
OrtError OrtError::invalid_argument(std::string message) { return OrtError(Kind::InvalidArgument, std::move(message)); }
OrtError OrtError::session_creation(std::string message) { return OrtError(Kind::SessionCreation, std::move(message)); }
OrtError OrtError::tokenizer(std::string message) { return OrtError(Kind::Tokenizer, std::move(message)); }
OrtError OrtError::cuda(std::string message) { return OrtError(Kind::Cuda, std::move(message)); }
OrtError OrtError::io(std::error_code code, std::string message) {
  // An empty message falls back to the error code's description, such as the system's text for a
  // missing file.
  OrtError e(Kind::Io, message.empty() ? code.message() : std::move(message));
  e.io_ = code;
  return e;
}

std::string OrtError::to_string() const {
  switch (kind_) {
    // For example, code 2 and message "boom" render as "ORT error: boom (code: 2)".
    case Kind::Runtime: return fmt::format("ORT error: {} (code: {})", message_, code_);
    case Kind::NullPointer: return "Null pointer returned from ORT API";
    case Kind::ApiUnavailable: return fmt::format("ORT API function unavailable: {}", message_);
    case Kind::InvalidArgument: return fmt::format("Invalid argument: {}", message_);
    case Kind::SessionCreation: return fmt::format("Session creation failed: {}", message_);
    case Kind::Tokenizer: return fmt::format("Tokenizer error: {}", message_);
    case Kind::Cuda: return fmt::format("CUDA error: {}", message_);
    case Kind::Io: return fmt::format("IO error: {}", message_);
  }
  // This is reached only by a kind value outside the enumerators, and it gives an empty string.
  return {};
}

std::string OrtError::debug_string() const {
  switch (kind_) {
    // In fmt, the doubled braces print literal braces, giving Runtime { code: 2, message: "boom"
    // }.
    case Kind::Runtime: return fmt::format("Runtime {{ code: {}, message: {} }}", code_, common::debug_quoted(message_));
    case Kind::NullPointer: return "NullPointer";
    case Kind::ApiUnavailable: return fmt::format("ApiUnavailable({})", common::debug_quoted(message_));
    case Kind::InvalidArgument: return fmt::format("InvalidArgument({})", common::debug_quoted(message_));
    case Kind::SessionCreation: return fmt::format("SessionCreation({})", common::debug_quoted(message_));
    case Kind::Tokenizer: return fmt::format("Tokenizer({})", common::debug_quoted(message_));
    case Kind::Cuda: return fmt::format("Cuda({})", common::debug_quoted(message_));
    case Kind::Io: return fmt::format("Io({})", common::debug_quoted(message_));
  }
  return {};
}

}  // namespace corvane::ort
