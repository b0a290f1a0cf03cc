#pragma once

#include <cstdint>
#include <string>

namespace corvane::metadata {

// An error of the JSON-text metadata reader: a message with a 1-based line and a column counted
// in bytes from the start of the line (line 0: no position yet).
struct JsonTextError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // "<message> at line L column C", or the message alone without a position.
  std::string to_string() const;
  bool operator==(const JsonTextError&) const = default;
};

}  // namespace corvane::metadata
