#pragma once

// Oniguruma patterns as the tokenizer.json split and replace patterns use them. Input text must
// be valid UTF-8 (the caller checks: Oniguruma's own check lets some ill-formed bytes through).

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::tokenizer {

struct MatchRange {
  std::size_t start = 0;  // byte offsets into the searched text
  std::size_t end = 0;
};

class Regex {
 public:
  // Compiles `pattern` (UTF-8, Oniguruma syntax). The error names the pattern and the reason.
  // The split patterns of well-known tokenizers are matched by hand-written code giving the
  // same matches, unless `known_patterns` is false.
  static std::expected<Regex, std::string> compile(std::string_view pattern,
                                                   bool known_patterns = true);

  // Non-overlapping matches from left to right. An empty match right where the previous match
  // ended is skipped, so that every position is searched once.
  void find_all(std::string_view text, std::vector<MatchRange>& out) const;
  std::vector<MatchRange> find_all(std::string_view text) const {
    std::vector<MatchRange> out;
    find_all(text, out);
    return out;
  }

  // The first match at or after byte `from`, if any.
  bool search(std::string_view text, std::size_t from, MatchRange& match) const;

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
