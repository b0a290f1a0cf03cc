#pragma once

#include <string>

namespace corvane::metadata {

// An error of the JSON-value metadata reader: the message alone, without position or key path.
struct ValueReadError {
  std::string message;

  const std::string& to_string() const { return message; }
  bool operator==(const ValueReadError&) const = default;
};

}  // namespace corvane::metadata
