#include "common/file.h"

#include <fstream>

#include <gtest/gtest.h>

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
    auto read = read_regular_file(path);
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
    EXPECT_EQ(read_regular_file(c.path).error().message(), c.message);
  }
}

}  // namespace
}  // namespace corvane::common
