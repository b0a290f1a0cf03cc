#include "tokenizer/precompiled_charsmap.h"

#include <utf8proc.h>

#include <cstdint>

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

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Carries `first` (see pipeline.h) through a normalization made of units (a grapheme or a
// character, replaced or kept), placing the appended characters as the reference does. Each
// appended character either takes the place of input characters (the next one, and those
// dropped after it) or is extra and stands where the character before it does: the i-th
// character of a replacement takes the unit's i-th character, the last one also the unit's
// characters beyond the replacement's length; a unit replaced by nothing is taken by the
// character appended before it, or by the next one at the very start.
class FirstTracker {
 public:
  FirstTracker(std::string_view text, std::size_t* first)
      : text_(text), first_(first), limit_(first != nullptr ? *first : 0), open_(limit_ > 0) {}
  ~FirstTracker() {
    if (first_ != nullptr) *first_ = result();
  }

  // `replacement` was appended for `unit` (a part of the text); `end` is where the appended
  // text ends, counted from where the normalization started appending.
  void add(std::string_view unit, std::string_view replacement, std::size_t end) {
    if (!open_) return;
    const auto m = static_cast<std::int64_t>(count_chars(unit));
    const auto n = static_cast<std::int64_t>(count_chars(replacement));
    if (n == 0) {
      (chars_.empty() ? pending_ : chars_.back().takes) += m;
      return;
    }
    // Units further on can only change what the last character before them takes.
    if (pending_ == 0 && static_cast<std::size_t>(unit.data() - text_.data()) >= limit_) {
      open_ = false;
      return;
    }
    const std::size_t begin = end - replacement.size();
    std::size_t pos = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::size_t char_start = pos;
      if (!common::next_code_point(replacement, pos)) pos = char_start + 1;
      std::int64_t takes = n >= m ? (i < m ? 1 : 0) : (i + 1 < n ? 1 : 1 + m - n);
      if (i == 0) {
        takes += pending_;
        pending_ = 0;
      }
      chars_.push_back({begin + pos, takes});
    }
  }

 private:
  struct Appended {
    std::size_t end;     // where the character ends in what was appended
    std::int64_t takes;  // input characters it takes the place of
  };

  std::size_t result() const {
    std::size_t cursor = 0;  // the next input character to take
    std::size_t placed = 0;  // where the last appended character stands
    std::size_t result = 0;
    for (const Appended& c : chars_) {
      if (c.takes > 0) {
        placed = cursor;
        for (std::int64_t t = 0; t < c.takes && cursor < text_.size(); ++t) {
          const std::size_t at = cursor;
          if (!common::next_code_point(text_, cursor)) cursor = at + 1;
        }
      }
      if (placed >= limit_) break;
      result = c.end;
    }
    return result;
  }

  std::string_view text_;
  std::size_t* first_;
  std::size_t limit_;
  bool open_;
  std::int64_t pending_ = 0;  // characters replaced by nothing before anything was appended
  std::vector<Appended> chars_;
};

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

bool PrecompiledCharsmap::normalize(std::string_view text, std::string& out,
                                    std::uint64_t max_bytes, std::size_t* first) const {
  const std::size_t base = out.size();
  FirstTracker tracker(text, first);
  bool over = false;
  const std::size_t limit =
      max_bytes >= SIZE_MAX - base ? SIZE_MAX : base + static_cast<std::size_t>(max_bytes);
  auto append = [&](std::string_view unit, std::string_view replacement) {
    if (out.size() + replacement.size() > limit || over) [[unlikely]] {
      over = true;
      return;
    }
    out.append(replacement);
    if (first != nullptr) tracker.add(unit, replacement, out.size() - base);
  };
  auto replace_chars = [&](std::string_view grapheme) {
    for (std::size_t i = 0; i < grapheme.size();) {
      const std::size_t start = i;
      if (!common::next_code_point(grapheme, i)) i = start + 1;
      const std::string_view c = grapheme.substr(start, i - start);
      append(c, shortest_prefix_match(c).value_or(c));
    }
  };
  auto flush = [&](std::string_view grapheme) {
    if (grapheme.size() < 6) {
      if (auto r = shortest_prefix_match(grapheme)) {
        append(grapheme, *r);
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
  return !over;
}

}  // namespace corvane::tokenizer
