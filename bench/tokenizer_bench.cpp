// Encoding speed and load time of our tokenizer against the reference library (the Node
// binding, run through node), on the same texts, single-threaded, in one run.
//   corvane-tokenizer-bench [--tokenizer NAME_OR_PATH]... [--repeat N] [--texts FILE.jsonl]
// Without --tokenizer it takes the five real files; the texts default to the test corpus of
// hard cases plus the license texts under /usr/share/common-licenses.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/file.h"
#include "tokenizer/tokenizer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUsage =
    "usage: corvane-tokenizer-bench [--tokenizer NAME_OR_PATH]... [--repeat N] [--texts FILE.jsonl]\n"
    "Times encoding with corvane's tokenizer and with the reference library (through node) on the\n"
    "same texts, single-threaded. NAME is one of the real files scripts/bootstrap fetched (qwen3,\n"
    "llama3, gemma3, gpt4o, llama2; all five without --tokenizer), or a path to a tokenizer.json.\n"
    "--texts is a file of JSON strings, one per line (default: the tokenizer tests' hard cases);\n"
    "the license texts under /usr/share/common-licenses are always added. --repeat is the number\n"
    "of timed passes (default 5).\n";

// A refusal of the command line or its files: printed as a message, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Benchmark corpora are text files of a few MB.
constexpr std::uint64_t kMaxCorpusFileBytes = std::uint64_t{1} << 30;

// Any read failure, such as a missing file or one over kMaxCorpusFileBytes, becomes a UsageError,
// so main prints it with exit status 2.
std::string read_file(const fs::path& path) {
  auto text = corvane::common::read_regular_file(path, kMaxCorpusFileBytes);
  if (!text) throw UsageError(text.error().message());
  return std::move(*text);
}

// Every non-empty line must be exactly one JSON string. Blank lines are skipped but still counted,
// so the number in an error matches the line in the file.
std::vector<std::string> load_texts(const fs::path& jsonl) {
  std::vector<std::string> texts;
  std::istringstream in(read_file(jsonl));
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    // Parsing without exceptions turns malformed JSON into a discarded value, which fails
    // is_string below, so bad syntax and non-string values give the same error.
    const auto text = nlohmann::json::parse(line, nullptr, false);
    if (!text.is_string()) {
      throw UsageError(fmt::format("{} line {}: expected a JSON string", jsonl.string(), number));
    }
    texts.push_back(text.get<std::string>());
  }
  // License texts follow the corpus. If the directory is absent, nothing is added. Symbolic links
  // are skipped, and sorting by path keeps the text order the same from run to run.
  std::vector<fs::path> files;
  const fs::path licenses = "/usr/share/common-licenses";
  if (fs::is_directory(licenses))
    for (const auto& e : fs::directory_iterator(licenses))
      if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) texts.push_back(read_file(f));
  return texts;
}

// The whole argument must parse as an int of at least 1. "5x", "", "0", "-3" and values out of int
// range (from_chars reports result_out_of_range) are all rejected.
int positive(std::string_view flag, std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1) {
    throw UsageError(fmt::format("{} needs a positive integer, got '{}'", flag, text));
  }
  return value;
}

// ids is the total number of ids over all timed passes. It is compared between the two sides only
// to flag a difference, not to check the ids themselves.
struct Measure {
  double load_ms = 0;
  double mb_per_s = 0;
  std::size_t ids = 0;
};

// The node script gets the same tokenizer, the same texts as a JSON file, and the same pass count.
// The environment variables ask the reference library for one thread. A failure to start, a
// non-zero exit, or output that is not a JSON object all give nullopt.
std::optional<Measure> measure_reference(const fs::path& tokenizer, const fs::path& texts_json,
                                         int repeat) {
  const std::string command = fmt::format(
      "RAYON_NUM_THREADS=1 TOKENIZERS_PARALLELISM=false node \"{}\" \"{}\" \"{}\" \"{}\" {}",
      (fs::path(CORVANE_SOURCE_DIR) / "bench/reference_tokenizer_bench.js").string(),
      (fs::path(CORVANE_DEPS_DIR) / "reference-tokenizer/node_modules/@anush008/tokenizers")
          .string(),
      tokenizer.string(), texts_json.string(), repeat);
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  const auto doc = nlohmann::json::parse(output, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  Measure m;
  // A missing key or a non-number here throws a JSON exception, which main reports with exit
  // status 1.
  m.load_ms = doc.at("load_ms").get<double>();
  // The rate uses the byte count and encode time the script reports. For example, 10e6 bytes in
  // 2.5 s gives 4.0 MB/s.
  m.mb_per_s = doc.at("bytes").get<double>() / 1e6 / doc.at("encode_seconds").get<double>();
  m.ids = doc.at("ids").get<std::size_t>();
  return m;
}

// Load time covers only from_file. One untimed warm-up pass encodes every text and sums its bytes,
// and a failed encode there gives nullopt.
std::optional<Measure> measure_ours(const fs::path& path, const std::vector<std::string>& texts,
                                    int repeat) {
  const auto load_start = Clock::now();
  auto tokenizer = corvane::tokenizer::Tokenizer::from_file(path);
  const auto load_end = Clock::now();
  if (!tokenizer) {
    std::cerr << tokenizer.error().message() << "\n";
    return std::nullopt;
  }
  std::size_t bytes = 0;
  for (const auto& t : texts) {
    bytes += t.size();
    if (!tokenizer->encode(t)) return std::nullopt;  // warm-up pass
  }
  Measure m;
  const auto start = Clock::now();
  for (int r = 0; r < repeat; ++r)
    for (const auto& t : texts) m.ids += tokenizer->encode(t)->size();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.load_ms = std::chrono::duration<double, std::milli>(load_end - load_start).count();
  // Bytes are counted once per text, so they are scaled by the pass count. For example, 500 kB
  // over 5 passes in 1.25 s gives 2.0 MB/s.
  m.mb_per_s = static_cast<double>(bytes) * repeat / 1e6 / seconds;
  return m;
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> names;
  int repeat = 5;
  fs::path corpus = fs::path(CORVANE_SOURCE_DIR) / "tests/tokenizer/corpus/hard_cases.jsonl";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Every flag except help takes the next argument as its value. --tokenizer may repeat, and a
    // repeated --repeat or --texts keeps the last value.
    if (arg != "--tokenizer" && arg != "--repeat" && arg != "--texts") {
      throw UsageError(fmt::format("unknown argument {}", arg));
    }
    // A flag in last position has no value and is refused.
    if (i + 1 >= argc) throw UsageError(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--tokenizer") {
      names.emplace_back(value);
    } else if (arg == "--repeat") {
      repeat = positive(arg, value);
    } else {
      corpus = value;
    }
  }
  if (names.empty()) names = {"qwen3", "llama3", "gemma3", "gpt4o", "llama2"};

  const std::vector<std::string> texts = load_texts(corpus);
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  // The texts go to one JSON array in a per-process file, so the reference reads exactly what ours
  // encodes. The pid in the name keeps concurrent runs apart.
  const fs::path texts_json =
      fs::temp_directory_path() / fmt::format("corvane-tokenizer-bench-{}.json", ::getpid());
  std::ofstream(texts_json) << nlohmann::json(texts).dump();

  fmt::print("{} texts, {:.1f} kB, {} passes, single-threaded\n", texts.size(), bytes / 1e3,
             repeat);
  fmt::print("{:<10} {:>12} {:>12} {:>7} {:>11} {:>11}\n", "tokenizer", "ours MB/s", "ref MB/s",
             "ratio", "load ms", "ref load ms");
  int status = 0;
  for (const auto& name : names) {
    // A name that exists as a path is used as given. Otherwise it names a fetched file under the
    // dependencies directory.
    const fs::path path = fs::exists(name)
                              ? fs::path(name)
                              : fs::path(CORVANE_DEPS_DIR) / "tokenizers" / name / "tokenizer.json";
    // A missing or irregular file marks the run failed (status 1) but does not stop the remaining
    // tokenizers.
    if (auto regular = corvane::common::check_regular_file(path); !regular) {
      fmt::print("{:<10} failed ({})\n", name, regular.error().message());
      status = 1;
      continue;
    }
    // Ours is measured before the reference for each tokenizer, and a failure of either skips only
    // that row.
    const auto ours = measure_ours(path, texts, repeat);
    const auto ref = measure_reference(path, texts_json, repeat);
    if (!ours || !ref) {
      fmt::print("{:<10} failed ({})\n", name, !ours ? "ours" : "reference");
      status = 1;
      continue;
    }
    // A ratio above 1 means ours encodes more MB per second than the reference.
    fmt::print("{:<10} {:>12.2f} {:>12.2f} {:>7.2f} {:>11.1f} {:>11.1f}{}\n", name, ours->mb_per_s,
               ref->mb_per_s, ours->mb_per_s / ref->mb_per_s, ours->load_ms, ref->load_ms,
               ours->ids == ref->ids ? "" : "  (id counts differ!)");
  }
  fs::remove(texts_json);
  return status;
}

// UsageError exits with 2 and a pointer to --help. Any other exception exits with 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "corvane-tokenizer-bench: " << e.what() << "\n(corvane-tokenizer-bench --help shows the usage)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "corvane-tokenizer-bench: " << e.what() << "\n";
    return 1;
  }
}
