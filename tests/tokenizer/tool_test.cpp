// corvane-tokenize: JSON lines in, JSON lines out, errors on stderr with a non-zero exit.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tokenizer/corpus_support.h"
#include "tokenizer/tokenizer.h"

namespace corvane::tokenizer {
namespace {

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

ToolRun run_tool(const std::string& args, const std::string& input) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvane-tokenize-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in") << input;
  const std::string command = std::string(CORVANE_TOKENIZE_BIN) + " " + args + " < \"" +
                              (dir / "in").string() + "\" > \"" + (dir / "out").string() +
                              "\" 2> \"" + (dir / "err").string() + "\"";
  ToolRun r;
  const int status = std::system(command.c_str());
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testing::read_file(dir / "out");
  r.err = testing::read_file(dir / "err");
  std::filesystem::remove_all(dir);
  return r;
}

std::string file_arg(const std::string& name) {
  return "--tokenizer \"" + testing::real_tokenizer_path(name).string() + "\"";
}

TEST(TokenizeTool, EncodesOneJsonStringPerLine) {
  auto t = Tokenizer::from_file(testing::real_tokenizer_path("llama2")).value();
  const std::vector<std::string> texts = {"Hello world", "", "line\nbreak \"quoted\" 😀"};
  std::string input, with_special, without;
  for (const auto& text : texts) {
    input += nlohmann::json(text).dump() + "\n";
    with_special += nlohmann::json(t.encode(text, true).value()).dump() + "\n";
    without += nlohmann::json(t.encode(text, false).value()).dump() + "\n";
  }
  const ToolRun a = run_tool(file_arg("llama2"), input);
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.out, with_special);
  const ToolRun b = run_tool(file_arg("llama2") + " --no-special-tokens", input);
  EXPECT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(b.out, without);
  EXPECT_NE(with_special, without);
}

TEST(TokenizeTool, DecodesArraysOfIds) {
  auto t = Tokenizer::from_file(testing::real_tokenizer_path("qwen3")).value();
  const auto start = t.token_to_id("<|im_start|>").value();
  auto ids = t.encode("héllo wörld", false).value();
  ids.insert(ids.begin(), start);
  const std::string input = nlohmann::json(ids).dump() + "\n[]\n";
  const ToolRun skip = run_tool(file_arg("qwen3") + " --decode", input);
  EXPECT_EQ(skip.exit_code, 0) << skip.err;
  EXPECT_EQ(skip.out, "\"héllo wörld\"\n\"\"\n");
  const ToolRun keep = run_tool(file_arg("qwen3") + " --decode --keep-special-tokens", input);
  EXPECT_EQ(keep.exit_code, 0) << keep.err;
  EXPECT_EQ(keep.out, "\"<|im_start|>héllo wörld\"\n\"\"\n");
}

TEST(TokenizeTool, ReportsErrorsOnStderrWithANonZeroExit) {
  struct Case {
    std::string args;
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "", "--tokenizer FILE is required"},
      {"--tokenizer /nonexistent/tokenizer.json", "", "/nonexistent/tokenizer.json"},
      {"--tokenizer", "", "--tokenizer needs a value"},
      {"--decode --tokenizer", "", "--tokenizer needs a value"},
      // Files that are not regular files are refused by name, never read (or crashed on).
      {"--tokenizer \"" + testing::real_tokenizer_path("qwen3").parent_path().string() + "\"", "",
       "is a directory, not a file"},
      {"--tokenizer /dev/null", "", "'/dev/null' is not a regular file"},
      {file_arg("qwen3") + " --bogus", "", "unknown argument --bogus"},
      {file_arg("qwen3"), "\"fine\"\nnot json\n", "line 2: not valid JSON"},
      {file_arg("qwen3"), "[1, 2]\n", "line 1: expected a JSON string"},
      {file_arg("qwen3"), "\"\\ud800\"\n", "line 1: not valid JSON"},
      {file_arg("qwen3") + " --decode", "[1, 999999999]\n", "line 1: token id 999999999"},
      {file_arg("qwen3") + " --decode", "[-1]\n", "line 1: ids must be integers"},
      {file_arg("qwen3") + " --decode", "\"text\"\n", "line 1: expected a JSON array"},
  };
  for (const auto& c : cases) {
    const ToolRun r = run_tool(c.args, c.input);
    EXPECT_GT(r.exit_code, 0) << c.args;  // a clean exit: -1 would be a signal (a crash)
    EXPECT_LT(r.exit_code, 128) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n  stderr: " << r.err;
  }
}

}  // namespace
}  // namespace corvane::tokenizer
