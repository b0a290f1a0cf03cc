// corvane-tokenize: encodes JSON strings to JSON arrays of ids, one per line, or decodes them
// back with --decode.
//   corvane-tokenize --tokenizer FILE [--no-special-tokens]
//   corvane-tokenize --tokenizer FILE --decode [--keep-special-tokens]

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace {

// Printed after every usage error, and alone to stdout for --help.
constexpr std::string_view kUsage =
    "usage: corvane-tokenize --tokenizer FILE [--no-special-tokens]\n"
    "       corvane-tokenize --tokenizer FILE --decode [--keep-special-tokens]\n"
    "Encoding reads one JSON string per line on stdin and writes one JSON array of ids per\n"
    "line. Decoding reads JSON arrays of ids and writes JSON strings; special tokens are\n"
    "skipped unless --keep-special-tokens is given.\n";

// Exit status 1 marks a runtime failure; usage errors return 2 instead.
int fail(const std::string& message) {
  std::cerr << "corvane-tokenize: " << message << "\n";
  return 1;
}

// Parses the flags, then loads the tokenizer and answers stdin line by line. It stops at the first
// bad line, after writing the answers to all earlier lines.
int run(int argc, char** argv) {
  std::string tokenizer_path;
  bool decode = false, no_special = false, keep_special = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tokenizer") {
      if (i + 1 >= argc) {
        std::cerr << "corvane-tokenize: --tokenizer needs a value (the path of a tokenizer.json file)\n"
                  << kUsage;
        return 2;
      }
      // Consumes the value; if --tokenizer is given twice, the last path wins.
      tokenizer_path = argv[++i];
    } else if (arg == "--decode") {
      decode = true;
    } else if (arg == "--no-special-tokens") {
      no_special = true;
    } else if (arg == "--keep-special-tokens") {
      keep_special = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "corvane-tokenize: unknown argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (tokenizer_path.empty()) {
    std::cerr << "corvane-tokenize: --tokenizer FILE is required\n" << kUsage;
    return 2;
  }
  // Each flag belongs to one mode only, so pairing it with the other mode is a usage error rather
  // than being ignored.
  if ((decode && no_special) || (!decode && keep_special)) {
    std::cerr << "corvane-tokenize: --no-special-tokens applies to encoding and "
                 "--keep-special-tokens to decoding\n"
              << kUsage;
    return 2;
  }

  auto tokenizer = corvane::tokenizer::Tokenizer::from_file(tokenizer_path);
  if (!tokenizer) return fail(tokenizer.error().message());

  // Unsyncing speeds up line-by-line iostream input; only iostreams are used after this point.
  std::ios::sync_with_stdio(false);
  std::string line;
  // Counted from 1 so error messages name the line as an editor would.
  for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
    // Accepts CRLF input: "\"x\"\r" would otherwise not parse as JSON.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With exceptions off, bad JSON yields a discarded value instead of a throw.
    nlohmann::json input = nlohmann::json::parse(line, nullptr, false);
    if (input.is_discarded()) return fail(fmt::format("line {}: not valid JSON", number));
    if (decode) {
      std::vector<corvane::tokenizer::TokenId> ids;
      if (!input.is_array())
        return fail(fmt::format("line {}: expected a JSON array of ids", number));
      for (const auto& v : input) {
        // Rejects negatives, fractions and anything above 32 bits; 4294967296 fails here instead
        // of wrapping when converted.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFull)
          return fail(fmt::format("line {}: ids must be integers from 0 to 4294967295", number));
        ids.push_back(v.get<corvane::tokenizer::TokenId>());
      }
      // The second argument is true unless --keep-special-tokens was given, so special tokens are
      // skipped by default.
      auto text = tokenizer->decode(ids, !keep_special);
      if (!text) return fail(fmt::format("line {}: {}", number, text.error().message()));
      // With the replace handler, ill-formed UTF-8 in the decoded text becomes U+FFFD rather than
      // throwing; non-ASCII is written raw, not escaped.
      std::cout << nlohmann::json(*text).dump(-1, ' ', false,
                                              nlohmann::json::error_handler_t::replace)
                << "\n";
    } else {
      if (!input.is_string()) return fail(fmt::format("line {}: expected a JSON string", number));
      // Special tokens are added unless --no-special-tokens was given.
      auto ids = tokenizer->encode(input.get_ref<const std::string&>(), !no_special);
      if (!ids) return fail(fmt::format("line {}: {}", number, ids.error().message()));
      std::cout << nlohmann::json(*ids).dump() << "\n";
    }
    // Flushed per line so a process driving this through a pipe gets each answer before sending
    // the next line.
    std::cout.flush();
  }
  // End of input ends the loop normally; only a read error is a failure.
  if (std::cin.bad()) return fail("cannot read standard input");
  return 0;
}

}  // namespace

// Any std::exception that escapes run, such as a failed allocation, becomes a message and exit
// status 1.
int main(int argc, char** argv) {
  // Every failure is a message and a non-zero exit, never an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
