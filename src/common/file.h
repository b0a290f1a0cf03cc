#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace corvane::common {

// Reads a whole regular file into memory. A directory, a device, a socket or anything else
// that is not a regular file is refused with a message naming the path, never read as empty
// text; a file that shrinks or grows while it is read is read as far as it really goes.
std::expected<std::string, Error> read_regular_file(const std::filesystem::path& path);

// Ok when `path` names a regular file (following symbolic links), else the same message
// read_regular_file would give.
std::expected<void, Error> check_regular_file(const std::filesystem::path& path);

}  // namespace corvane::common
