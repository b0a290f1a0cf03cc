#include "common/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utf8.h"

namespace corvane::common {
namespace {

FileError os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return FileError(std::error_code(err, std::generic_category()),
                   fmt::format("cannot {} '{}': {}", what, display_path(path), std::strerror(err)));
}

std::expected<void, FileError> check_stat(const std::filesystem::path& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(FileError(std::make_error_code(std::errc::is_a_directory),
                                     fmt::format("'{}' is a directory, not a file", display_path(path))));
  }
  return std::unexpected(FileError(std::make_error_code(std::errc::invalid_argument),
                                   fmt::format("'{}' is not a regular file", display_path(path))));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<void, FileError> check_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error("open", path, errno));
  return check_stat(path, st);
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Non-blocking open: opening a FIFO for reading would otherwise wait for a writer. The type is
  // checked on the opened file, so a swap between check and read cannot slip through.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error("read", path, errno));
  if (auto ok = check_stat(path, st); !ok) return std::unexpected(ok.error());
  const auto too_large = [&] {
    return FileError(std::make_error_code(std::errc::file_too_large),
                     fmt::format("'{}' holds more than {} bytes, the most this file may hold", display_path(path),
                                 max_bytes));
  };
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > max_bytes) return std::unexpected(too_large());
  // The size is only a hint: files of /proc and /sys report 0 (or a page) and some never end,
  // so the read itself stops at the first chunk that passes the limit.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path, errno));
    }
    if (static_cast<std::uint64_t>(n) > max_bytes - bytes.size()) return std::unexpected(too_large());
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace corvane::common
