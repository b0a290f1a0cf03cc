// corvane-tokenize: JSON lines in, JSON lines out, errors on stderr with a non-zero exit.

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "tokenizer/corpus_support.h"
#include "tokenizer/tokenizer.h"

namespace corvane::tokenizer {
namespace {

using Args = std::vector<std::string>;

// Prepends the binary path so it becomes the child's first argument, ahead of the caller's flags,
// and passes `input` to the child through ChildOptions.
test_support::ChildRun run_tool(Args args, const std::string& input) {
  args.insert(args.begin(), CORVANE_TOKENIZE_BIN);
  test_support::ChildOptions options;
  options.input = input;
  return test_support::run_child(args, options);
}

// Puts "--tokenizer PATH" in front of any extra flags; for example, file_arg("qwen3",
// {"--decode"}) gives {"--tokenizer", path-of-qwen3, "--decode"}.
Args file_arg(const std::string& name, Args more = {}) {
  more.insert(more.begin(), {"--tokenizer", testing::real_tokenizer_path(name).string()});
  return more;
}

// The expected output comes from the in-process Tokenizer, so the tool must match the library byte
// for byte, one JSON array per input line.
TEST(TokenizeTool, EncodesOneJsonStringPerLine) {
  auto t = Tokenizer::from_file(testing::real_tokenizer_path("llama2")).value();
  // The empty text, an embedded newline, escaped quotes and a non-BMP emoji check that JSON
  // escaping keeps each record on exactly one line.
  const std::vector<std::string> texts = {"Hello world", "", "line\nbreak \"quoted\" 😀"};
  std::string input, with_special, without;
  for (const auto& text : texts) {
    input += nlohmann::json(text).dump() + "\n";
    // The second argument to encode selects special tokens: true matches the tool's default run,
    // and false matches the --no-special-tokens run.
    with_special += nlohmann::json(t.encode(text, true).value()).dump() + "\n";
    without += nlohmann::json(t.encode(text, false).value()).dump() + "\n";
  }
  const test_support::ChildRun a = run_tool(file_arg("llama2"), input);
  EXPECT_EQ(a.status, test_support::ChildStatus::exited(0)) << a.printed();
  EXPECT_EQ(a.out, with_special);
  const test_support::ChildRun b = run_tool(file_arg("llama2", {"--no-special-tokens"}), input);
  EXPECT_EQ(b.status, test_support::ChildStatus::exited(0)) << b.printed();
  EXPECT_EQ(b.out, without);
  // If both encodings were equal, the flag check above would pass even if the flag were ignored.
  EXPECT_NE(with_special, without);
}

TEST(TokenizeTool, DecodesArraysOfIds) {
  auto t = Tokenizer::from_file(testing::real_tokenizer_path("qwen3")).value();
  // A special token is put in front so the two runs below can differ: the default decode drops it
  // and --keep-special-tokens keeps it.
  const auto start = t.token_to_id("<|im_start|>").value();
  auto ids = t.encode("héllo wörld", false).value();
  ids.insert(ids.begin(), start);
  // The second line "[]" checks that an empty id list decodes to the empty string "" and that
  // output lines follow input order.
  const std::string input = nlohmann::json(ids).dump() + "\n[]\n";
  const test_support::ChildRun skip = run_tool(file_arg("qwen3", {"--decode"}), input);
  EXPECT_EQ(skip.status, test_support::ChildStatus::exited(0)) << skip.printed();
  EXPECT_EQ(skip.out, "\"héllo wörld\"\n\"\"\n");
  const test_support::ChildRun keep = run_tool(file_arg("qwen3", {"--decode", "--keep-special-tokens"}), input);
  EXPECT_EQ(keep.status, test_support::ChildStatus::exited(0)) << keep.printed();
  EXPECT_EQ(keep.out, "\"<|im_start|>héllo wörld\"\n\"\"\n");
}

TEST(TokenizeTool, ReportsErrorsOnStderrWithANonZeroExit) {
  struct Case {
    Args args;
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "", "--tokenizer FILE is required"},
      {{"--tokenizer", "/nonexistent/tokenizer.json"}, "", "/nonexistent/tokenizer.json"},
      {{"--tokenizer"}, "", "--tokenizer needs a value"},
      {{"--decode", "--tokenizer"}, "", "--tokenizer needs a value"},
      // Files that are not regular files are refused by name, never read (or crashed on).
      {{"--tokenizer", testing::real_tokenizer_path("qwen3").parent_path().string()}, "", "is a directory, not a file"},
      {{"--tokenizer", "/dev/null"}, "", "'/dev/null' is not a regular file"},
      {file_arg("qwen3", {"--bogus"}), "", "unknown argument --bogus"},
      {file_arg("qwen3"), "\"fine\"\nnot json\n", "line 2: not valid JSON"},
      {file_arg("qwen3"), "[1, 2]\n", "line 1: expected a JSON string"},
      {file_arg("qwen3"), "\"\\ud800\"\n", "line 1: not valid JSON"},
      {file_arg("qwen3", {"--decode"}), "[1, 999999999]\n", "line 1: token id 999999999"},
      {file_arg("qwen3", {"--decode"}), "[-1]\n", "line 1: ids must be integers"},
      {file_arg("qwen3", {"--decode"}), "\"text\"\n", "line 1: expected a JSON array"},
  };
  for (const auto& c : cases) {
    const test_support::ChildRun r = run_tool(c.args, c.input);
    // Labels each failure with its argument list, since several cases share the same arguments.
    const std::string args = nlohmann::json(c.args).dump();
    // A clean exit: not a signal (a crash), nor a hang.
    EXPECT_EQ(r.status.kind, test_support::ChildStatus::Kind::Exited) << args << ": " << r.status << "\n" << r.printed();
    EXPECT_NE(r.status.value, 0) << args;
    // Checks for a substring rather than the whole text, so extra detail in the message does not
    // break the test.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << args << "\n" << r.printed();
  }
}

}  // namespace
}  // namespace corvane::tokenizer
