#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/error.h"

namespace corvane::common {

// Why a file could not be read: the message names the file; the code tells the kinds apart
// (std::errc::file_too_large for a file past its limit, the system's error otherwise).
class FileError : public Error {
 public:
  FileError(std::error_code code, std::string message) : Error(std::move(message)), code_(code) {}
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

// Reads a whole regular file of at most `max_bytes` bytes into memory. A directory, a device, a
// socket or anything else that is not a regular file is refused with a message naming the path,
// never read as empty text; a file that shrinks or grows while it is read is read as far as it
// really goes, and one that holds more than `max_bytes` (whatever size it reports: a file of
// /proc may report 0 and never end) is refused with a message naming the path and the limit,
// having read at most one chunk past it. Symbolic links are followed.
std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Ok when `path` names a regular file (following symbolic links), else the same message
// read_regular_file would give.
std::expected<void, FileError> check_regular_file(const std::filesystem::path& path);

}  // namespace corvane::common
