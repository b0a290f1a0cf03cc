#include "tokenizer/precompiled_charsmap.h"

#include <utf8proc.h>

#include "common/utf8.h"
#include "tokenizer/unicode_tables.h"

namespace corvane::tokenizer {
namespace {

// Fields of a double-array unit.
bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
std::uint32_t value_of(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
std::uint32_t label_of(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
std::uint32_t offset_of(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
bool is_leaf_unit(std::uint32_t unit) { return (unit >> 31) != 0; }

}  // namespace

std::expected<PrecompiledCharsmap, std::string> PrecompiledCharsmap::parse(
    std::span<const std::uint8_t> blob) {
  if (blob.size() < 4)
    return std::unexpected(std::string("the charsmap is shorter than its header"));
  const std::uint32_t trie_bytes =
      static_cast<std::uint32_t>(blob[0]) | static_cast<std::uint32_t>(blob[1]) << 8 |
      static_cast<std::uint32_t>(blob[2]) << 16 | static_cast<std::uint32_t>(blob[3]) << 24;
  if (trie_bytes == 0 || trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) {
    return std::unexpected("the charsmap's trie size " + std::to_string(trie_bytes) +
                           " does not fit its " + std::to_string(blob.size()) + " bytes");
  }
  PrecompiledCharsmap map;
  map.units_.resize(trie_bytes / 4);
  for (std::size_t i = 0; i < map.units_.size(); ++i) {
    const auto* p = blob.data() + 4 + i * 4;
    map.units_[i] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  map.strings_.assign(reinterpret_cast<const char*>(blob.data()) + 4 + trie_bytes,
                      blob.size() - 4 - trie_bytes);
  if (!common::is_valid_utf8(map.strings_)) {
    return std::unexpected(std::string("the charsmap's replacement strings are not UTF-8"));
  }
  for (const std::uint32_t unit : map.units_) {
    if (is_leaf_unit(unit) && value_of(unit) >= map.strings_.size()) {
      return std::unexpected(std::string("the charsmap's trie points past its strings"));
    }
  }
  return map;
}

std::optional<std::string_view> PrecompiledCharsmap::shortest_prefix_match(
    std::string_view text) const {
  std::size_t pos = offset_of(units_[0]);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    pos ^= c;
    if (pos >= units_.size()) return std::nullopt;
    const std::uint32_t unit = units_[pos];
    if (label_of(unit) != c) return std::nullopt;
    pos ^= offset_of(unit);
    if (pos >= units_.size()) return std::nullopt;
    if (has_leaf(unit)) {
      const std::size_t start = value_of(units_[pos]);
      if (start >= strings_.size()) return std::nullopt;
      const std::size_t end = strings_.find('\0', start);
      return std::string_view(strings_).substr(start, end == std::string::npos ? end : end - start);
    }
  }
  return std::nullopt;
}

void PrecompiledCharsmap::normalize(std::string_view text, std::string& out) const {
  auto replace_chars = [&](std::string_view grapheme) {
    for (std::size_t i = 0; i < grapheme.size();) {
      const std::size_t start = i;
      if (!common::next_code_point(grapheme, i)) i = start + 1;
      const std::string_view c = grapheme.substr(start, i - start);
      if (auto r = shortest_prefix_match(c)) {
        out.append(*r);
      } else {
        out.append(c);
      }
    }
  };
  auto flush = [&](std::string_view grapheme) {
    if (grapheme.size() < 6) {
      if (auto r = shortest_prefix_match(grapheme)) {
        out.append(*r);
        return;
      }
    }
    replace_chars(grapheme);
  };
  std::size_t grapheme_start = 0;
  std::size_t pos = 0;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = common::next_code_point(text, pos);
    if (!cp) {
      pos = start + 1;
      continue;
    }
    // Marks newer than libutf8proc's tables stand in as a mark it knows.
    const auto c =
        static_cast<utf8proc_int32_t>(unicode::is_grapheme_extend_addition(*cp) ? 0x300 : *cp);
    if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, c, &state)) {
      flush(text.substr(grapheme_start, start - grapheme_start));
      grapheme_start = start;
    }
    previous = c;
  }
  if (grapheme_start < text.size()) flush(text.substr(grapheme_start));
}

}  // namespace corvane::tokenizer
