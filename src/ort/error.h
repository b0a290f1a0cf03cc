#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace corvane::ort {

// The ONNX Runtime layer's error: one fixed sentence per kind.
class OrtError {
 public:
  enum class Kind {
    Runtime,          // a failing OrtStatus: code and message
    NullPointer,      // ONNX Runtime handed back a null pointer
    ApiUnavailable,   // a function of the API table is missing
    InvalidArgument,  // an argument, shape or element-type check failed
    SessionCreation,
    Tokenizer,
    Cuda,
    Io,               // an operating-system I/O error
  };

  static OrtError runtime(std::int32_t code, std::string message);
  static OrtError null_pointer();
  // `function` must be a string with static storage (the API function's name).
  static OrtError api_unavailable(const char* function);
  static OrtError invalid_argument(std::string message);
  static OrtError session_creation(std::string message);
  static OrtError tokenizer(std::string message);
  static OrtError cuda(std::string message);
  // An I/O error: its own text is `message`, or the error code's description when empty.
  static OrtError io(std::error_code code, std::string message = {});

  Kind kind() const { return kind_; }
  std::int32_t code() const { return code_; }
  // The carried message (Runtime, InvalidArgument, SessionCreation, Tokenizer, Cuda, Io), or
  // the function name for ApiUnavailable.
  const std::string& message() const { return message_; }
  // The underlying cause: the I/O error for Io, empty for every other kind.
  std::error_code io_error() const { return io_; }

  // Display form, e.g. "ORT error: boom (code: 2)".
  std::string to_string() const;
  // Debug form naming the kind and its payload, e.g. Runtime { code: 2, message: "boom" }.
  std::string debug_string() const;

  bool operator==(const OrtError&) const = default;

 private:
  OrtError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::int32_t code_ = 0;
  std::string message_;
  std::error_code io_;
};

template <typename T>
using Result = std::expected<T, OrtError>;

}  // namespace corvane::ort
