#pragma once

// SentencePiece's precompiled character map, as the Precompiled normalizer carries it: a
// double-array trie over UTF-8 keys followed by the NUL-terminated replacement strings.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tokenizer {

class PrecompiledCharsmap {
 public:
  // `blob`: a little-endian 32-bit trie size in bytes, the trie units, then the strings.
  static std::expected<PrecompiledCharsmap, std::string> parse(std::span<const std::uint8_t> blob);

  // The replacement of the shortest key that `text` starts with, if any.
  std::optional<std::string_view> shortest_prefix_match(std::string_view text) const;

  // Appends the normalization of `text`: each grapheme cluster shorter than six bytes that
  // starts with a key is replaced as a whole; otherwise each character that starts with a key
  // is replaced, and other characters are kept. With `first` (see pipeline.h), carries it from
  // `text` to what is appended. False, with `out` incomplete, when it would append more than
  // `max_bytes` (the replacements come from the file and can be of any length).
  [[nodiscard]] bool normalize(std::string_view text, std::string& out, std::uint64_t max_bytes,
                               std::size_t* first = nullptr) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string strings_;
};

}  // namespace corvane::tokenizer
