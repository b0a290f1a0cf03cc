#pragma once

// The "pattern" of the Replace normalizer and decoder: {"String": text} or {"Regex": pattern}.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tokenizer/regex.h"

namespace corvane::tokenizer {

class ReplacePattern {
 public:
  static std::expected<ReplacePattern, std::string> from_json(const nlohmann::json& pattern);

  // Appends `text` to `out` with every match replaced by `content`. Matches are found left to
  // right without overlap; an empty pattern matches at every character boundary. Empty text
  // has no match. With `first` (see pipeline.h), carries it from `text` to what is appended:
  // the content of a match stands where the match's last character stood (an empty match's
  // where the character before it stood), a match replaced by nothing leaves no trace.
  // What is appended is charged to `work` as written by `stage` before it is made, and a
  // regular expression counts `text` as the form of the text it searches (SearchWork::reached).
  // False when `work` stopped the pattern's search or the output would pass its allowance; `out`
  // is then incomplete.
  [[nodiscard]] bool replace(std::string_view text, std::string_view content, std::string& out,
                             SearchWork& work, std::string_view stage,
                             std::size_t* first = nullptr) const;
  // Whether the pattern is a regular expression, whose searches spend `work`'s backtracking.
  bool searches() const { return regex_.has_value(); }

 private:
  std::string literal_;
  std::optional<Regex> regex_;
};

}  // namespace corvane::tokenizer
