/*
 * OnnxStdError holds a closed set of failure kinds in a std::variant. File read and write failures
 * carry the path and system error code. Load wraps a loader error, and the parse kinds carry a
 * message; TextParse also carries a line. An alternative struct converts implicitly into the
 * error. Callers inspect it through value() or get_if and format it with to_string or
 * debug_string.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "onnx/loader/load_error.h"

namespace corvane::onnx {

// Error of the ONNX schema library.
class OnnxStdError {
 public:
  struct ReadModel {
    std::filesystem::path path;
    std::error_code source;
    bool operator==(const ReadModel&) const = default;
  };
  struct WriteModel {
    std::filesystem::path path;
    std::error_code source;
    bool operator==(const WriteModel&) const = default;
  };
  struct Load {
    loader::LoadError error;
    bool operator==(const Load&) const = default;
  };
  struct TextParse {
    std::uint64_t line = 0;
    std::string message;
    bool operator==(const TextParse&) const = default;
  };
  struct Json {
    std::string message;
    bool operator==(const Json&) const = default;
  };
  struct TextProto {
    std::string message;
    bool operator==(const TextProto&) const = default;
  };

  using Variant = std::variant<ReadModel, WriteModel, Load, TextParse, Json, TextProto>;

  // OnnxStdError is not convertible to any alternative, so this template never matches it. Copies
  // and moves still use the implicit constructors.
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  OnnxStdError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

  const Variant& value() const { return value_; }
  template <typename V>
  const V* get_if() const {
    // This gives null when another alternative is held.
    return std::get_if<V>(&value_);
  }

  std::string to_string() const;
  std::string debug_string() const;

  // Equality compares the variants, so both the alternative and all its fields must match.
  bool operator==(const OnnxStdError&) const = default;

 private:
  Variant value_;
};

}  // namespace corvane::onnx
