#include "common/file.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/memory_limit.h"

#include <sys/stat.h>

namespace corvane::common {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane_file_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FileTest, ReadsRegularFilesWhole) {
  std::string big(200000, 'x');
  big[123457] = '\0';
  for (const std::string& content : {std::string(), std::string("abc"), big}) {
    const auto path = dir_ / "f.bin";
    std::ofstream(path, std::ios::binary) << content;
    auto read = read_regular_file(path, content.size());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, content);
    EXPECT_TRUE(check_regular_file(path).has_value());
  }
}

TEST_F(FileTest, RefusesWhatIsNotARegularFile) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  const Case cases[] = {
      {dir_, "'" + dir_.string() + "' is a directory, not a file"},
      {dir_ / "missing", "cannot open '" + (dir_ / "missing").string() + "': No such file or directory"},
      {"/dev/null", "'/dev/null' is not a regular file"},
      {fifo, "'" + fifo.string() + "' is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(check_regular_file(c.path).error().message(), c.message);
    EXPECT_EQ(read_regular_file(c.path, 1 << 20).error().message(), c.message);
  }
}

// A file past the limit is refused by name and limit, whatever size it reports: a sparse file
// says its size, a link to /proc/self/pagemap looks like an empty regular file and never ends.
// The read runs under an address-space cap far below what either would take to read whole.
TEST_F(FileTest, RefusesFilesPastTheLimitWithoutReadingThemWhole) {
  constexpr std::uint64_t kLimit = 1 << 20;
  const auto sparse = dir_ / "sparse.json";
  std::ofstream(sparse).close();
  std::filesystem::resize_file(sparse, std::uint64_t{8} << 30);
  const auto endless = dir_ / "endless.json";
  std::filesystem::create_symlink("/proc/self/pagemap", endless);
  const auto over = dir_ / "over.json";
  std::ofstream(over, std::ios::binary) << std::string(kLimit + 1, 'x');
  for (const auto& path : {sparse, endless, over}) {
    SCOPED_TRACE(path.string());
    const std::string message =
        "'" + path.string() + "' holds more than 1048576 bytes, the most this file may hold";
    EXPECT_EQ(check_regular_file(path).has_value(), true);
    const auto body = [&] {
      auto read = read_regular_file(path, kLimit);
      if (read) return 1;
      if (read.error().code() != std::errc::file_too_large) return 2;
      return read.error().message() == message ? 0 : 3;
    };
    // A sanitized build cannot cap its address space; the result is still checked there.
    const int code = test_support::kMemoryLimitWorks
                         ? test_support::run_with_memory_headroom(std::size_t{256} << 20, body)
                         : body();
    EXPECT_EQ(code, 0);
  }
  // At the limit itself the file is read.
  const auto at = dir_ / "at.json";
  std::ofstream(at, std::ios::binary) << std::string(kLimit, 'y');
  EXPECT_EQ(read_regular_file(at, kLimit).value().size(), kLimit);
}

}  // namespace
}  // namespace corvane::common
