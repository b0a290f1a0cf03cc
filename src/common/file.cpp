#include "common/file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utf8.h"

namespace corvane::common {
namespace {

Error os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return make_error("cannot {} '{}': {}", what, display_path(path), std::strerror(err));
}

std::expected<void, Error> check_stat(const std::filesystem::path& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(make_error("'{}' is a directory, not a file", display_path(path)));
  }
  return std::unexpected(make_error("'{}' is not a regular file", display_path(path)));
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

std::expected<void, Error> check_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error("open", path, errno));
  return check_stat(path, st);
}

std::expected<std::string, Error> read_regular_file(const std::filesystem::path& path) {
  // Non-blocking open: opening a FIFO for reading would otherwise wait for a writer. The type is
  // checked on the opened file, so a swap between check and read cannot slip through.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error("read", path, errno));
  if (auto ok = check_stat(path, st); !ok) return std::unexpected(ok.error());
  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path, errno));
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace corvane::common
