#pragma once

// Oniguruma patterns as the tokenizer.json split and replace patterns use them. Input text must
// be valid UTF-8 (the caller checks: Oniguruma's own check lets some ill-formed bytes through).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/budget.h"

namespace corvane::tokenizer {

struct MatchRange {
  std::size_t start = 0;  // byte offsets into the searched text
  std::size_t end = 0;
};

// The backtracking that the searches of one operation (an encode, a decode) may do together:
// an allowance in proportion to the operation's text. Oniguruma's own limit holds for one
// search only, and a pattern from a file such as `(a|aa)+b` backtracks exponentially at every
// position of a text made for it. Once the allowance is spent, or a search fails otherwise,
// every later search finds nothing and `error()` says which pattern stopped: the operation
// must then fail rather than use what its stages made.
class SearchWork {
 public:
  // Backtracking steps allowed per byte of text, and at least. Ordinary text costs the split
  // patterns of real tokenizers a few steps per byte (see the tests); each search is charged a
  // little more than it used (Regex::search). The floor stays small because some callers decode
  // every entry of a vocabulary one by one.
  static constexpr std::uint64_t kStepsPerByte = 256;
  static constexpr std::uint64_t kMinSteps = 4096;

  explicit SearchWork(std::size_t text_bytes)
      : budget_(common::Budget::proportional(text_bytes, kStepsPerByte, kMinSteps)),
        text_bytes_(text_bytes) {}

  bool failed() const { return !error_.empty(); }
  // Why the searches stopped (empty while they have not), naming the pattern.
  const std::string& error() const { return error_; }
  // Steps charged so far, and the allowance.
  std::uint64_t used() const { return budget_.used(); }
  std::uint64_t limit() const { return budget_.limit(); }

 private:
  friend class Regex;
  common::Budget budget_;
  std::size_t text_bytes_;
  std::string error_;
};

class Regex {
 public:
  // Compiles `pattern` (UTF-8, Oniguruma syntax). The error names the pattern and the reason.
  // The split patterns of well-known tokenizers are matched by hand-written code giving the
  // same matches, unless `known_patterns` is false.
  static std::expected<Regex, std::string> compile(std::string_view pattern,
                                                   bool known_patterns = true);

  // Non-overlapping matches from left to right. An empty match right where the previous match
  // ended is skipped, so that every position is searched once. False when `work` stopped the
  // searches (then `out` holds only the matches before).
  [[nodiscard]] bool find_all(std::string_view text, std::vector<MatchRange>& out,
                              SearchWork& work) const;

  // The first match at or after byte `from`, if any. Nothing also when `work` is spent or the
  // search fails (work.failed() then tells): never a match other than the first.
  std::optional<MatchRange> search(std::string_view text, std::size_t from,
                                   SearchWork& work) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Compiled;
  Regex(std::shared_ptr<const Compiled> compiled, std::string pattern)
      : compiled_(std::move(compiled)), pattern_(std::move(pattern)) {}

  std::shared_ptr<const Compiled> compiled_;
  std::string pattern_;
};

// Oniguruma pattern matching `text` literally.
std::string regex_escape(std::string_view text);

}  // namespace corvane::tokenizer
