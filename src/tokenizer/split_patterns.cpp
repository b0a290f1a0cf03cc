/*
 * Recognizes four fixed split-pattern strings and answers each with a hand-coded matcher that
 * tries the regex's alternatives in the regex's order, returning the end of the match at a
 * position. Class tests on ASCII are decided inline; above ASCII they come from ClassTable, a
 * process-wide table filled one block of 256 code points at a time by running class regexes over
 * that block, guarded by a mutex and published through atomic block pointers. The matchers are
 * built from small helpers that each return an end offset, or kNone when their alternative fails,
 * so match_at returns the first alternative that succeeds.
 */
#include "tokenizer/split_patterns.h"

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "tokenizer/regex.h"

namespace corvane::tokenizer {

namespace split_classes {
namespace {

// Bits of one table entry; a code point may carry several, for example a lowercase letter gets
// both kLetter and kLowerLike.
enum Flag : std::uint8_t {
  kLetter = 1,
  kNumber = 2,
  kSpace = 4,
  kUpperLike = 8,
  kLowerLike = 16,
};

// Class flags of the code points beyond ASCII, asked of Oniguruma itself one block of 256 code
// points at a time, when a block is first met: its Unicode tables are the ones that decide
// the reference's splits, and they are not those of other libraries at hand.
class ClassTable {
 public:
  // A function-local static: the five class regexes compile once, on first use, and every thread
  // shares the table afterwards.
  static const ClassTable& get() {
    static const ClassTable table;
    return table;
  }

  std::uint8_t flags(char32_t c) const {
    // The 0x1100 blocks of 256 cover up to U+10FFFF; anything past that has no block and gets no
    // flags.
    if (c >= 0x110000) return 0;
    // Acquire pairs with the release store in fill, so a non-null pointer is only seen after its
    // 256 entries are written.
    const std::uint8_t* block = blocks_[c >> 8].load(std::memory_order_acquire);
    // On a miss, fill rechecks under the mutex, so two threads that meet a new block at once build
    // it only once.
    if (block == nullptr) block = fill(c >> 8);
    return block[c & 0xFF];
  }

 private:
  ClassTable() {
    const std::pair<std::uint8_t, const char*> classes[] = {
        {kLetter, R"(\p{L})"},
        {kNumber, R"(\p{N})"},
        {kSpace, R"(\s)"},
        {kUpperLike, R"([\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}])"},
        {kLowerLike, R"([\p{Ll}\p{Lm}\p{Lo}\p{M}])"},
    };
    // A class pattern that does not compile throws; the static in get() is then left
    // unconstructed, and the next call tries again.
    for (const auto& [flag, pattern] : classes) {
      auto regex = Regex::compile(pattern, false);
      if (!regex) throw std::logic_error("class pattern does not compile: " + regex.error());
      regexes_.emplace_back(flag, std::move(*regex));
    }
    // Null marks a block that is not filled yet.
    for (auto& b : blocks_) b.store(nullptr, std::memory_order_relaxed);
  }

  // Encodes the block's code points into one string and runs each class regex over it. The start
  // byte of each match is mapped back to its code point, which then gets that regex's flag. Each
  // class pattern matches exactly one character, so only match starts need mapping.
  const std::uint8_t* fill(char32_t block_index) const {
    std::lock_guard lock(mutex_);
    if (const std::uint8_t* done = blocks_[block_index].load(std::memory_order_acquire))
      return done;
    // make_unique of an array value-initializes, so code points that no class matches, and skipped
    // surrogates, keep flags 0.
    auto block = std::make_unique<std::uint8_t[]>(256);
    std::string text;
    std::vector<std::uint8_t> index_of_offset;  // code point index per byte offset
    for (char32_t k = 0; k < 256; ++k) {
      const char32_t c = (block_index << 8) | k;
      // Surrogates have no UTF-8 form and are left out of the searched text.
      if (c >= 0xD800 && c < 0xE000) continue;  // never in valid text
      const std::size_t at = text.size();
      common::append_utf8(text, c);
      // Only lead-byte offsets get an index. In block 0x01, U+0100 takes offsets 0 and 1 and
      // U+0101 starts at 2, giving [0, 0, 1, ...]; continuation offsets are never looked up,
      // because matches start at characters.
      index_of_offset.resize(text.size(), 0);
      index_of_offset[at] = static_cast<std::uint8_t>(k);
    }
    std::vector<MatchRange> matches;
    for (const auto& [flag, regex] : regexes_) {
      // Each class search gets its own allowance, sized to the block's text.
      SearchWork work(text.size());
      matches.clear();
      if (!regex.find_all(text, matches, work))
        throw std::logic_error("class pattern search failed: " + work.error());
      for (const auto& m : matches) block[index_of_offset[m.start]] |= flag;
    }
    // The block is kept in storage_, appended under the mutex, and published last, so readers
    // never see a partly filled block.
    const std::uint8_t* result = block.get();
    storage_.push_back(std::move(block));
    blocks_[block_index].store(result, std::memory_order_release);
    return result;
  }

  std::vector<std::pair<std::uint8_t, Regex>> regexes_;
  mutable std::array<std::atomic<const std::uint8_t*>, 0x1100> blocks_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<std::uint8_t[]>> storage_;
};

inline bool has(char32_t c, std::uint8_t flag) { return (ClassTable::get().flags(c) & flag) != 0; }

}  // namespace

bool is_letter(char32_t c) {
  // Setting bit 0x20 maps 'A'-'Z' onto 'a'-'z' before one range check; '@' (0x40) becomes 0x60,
  // which lies outside the range.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return has(c, kLetter);
}

bool is_number(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return has(c, kNumber);
}

bool is_space(char32_t c) {
  // ASCII \s: the space character and 0x09 to 0x0D (tab, line feed, vertical tab, form feed,
  // carriage return).
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return has(c, kSpace);
}

bool is_upper_like(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return has(c, kUpperLike);
}

bool is_lower_like(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return has(c, kLowerLike);
}
}  // namespace split_classes

namespace {

using namespace split_classes;
// Returned by the helpers when their alternative does not match; no real end offset can equal it.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct Char {
  char32_t cp;
  std::size_t len;
};

// The character at `i` of valid UTF-8 text (a stray byte counts as one character).
inline Char char_at(std::string_view t, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(t[i]);
  auto cont = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(t[i + k]) & 0x3F);
  };
  if (b0 < 0x80) return {b0, 1};
  // Each multi-byte branch first checks that the sequence's last byte lies inside t. A lead byte
  // cut short by the end of t falls through to the last return and counts as one byte: for
  // "\xE2\x82" at the end, i + 2 == size, so the result is {0xE2, 1}.
  if (b0 >= 0xC0 && b0 < 0xE0 && i + 1 < t.size()) return {(char32_t(b0 & 0x1F) << 6) | cont(1), 2};
  if (b0 >= 0xE0 && b0 < 0xF0 && i + 2 < t.size())
    return {(char32_t(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  if (b0 >= 0xF0 && i + 3 < t.size())
    return {(char32_t(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  return {b0, 1};
}

// Start of the character that ends at `end` (> 0).
inline std::size_t char_start_before(std::string_view t, std::size_t end) {
  // Steps back over continuation bytes to the lead byte: for "aé" (61 C3 A9) with end 3, s goes
  // from 2 to 1.
  std::size_t s = end - 1;
  while (s > 0 && (static_cast<unsigned char>(t[s]) & 0xC0) == 0x80) --s;
  return s;
}

template <typename Pred>
inline std::size_t run_end(std::string_view t, std::size_t i, Pred pred) {
  // Returns i unchanged when its first character already fails pred; otherwise returns the offset
  // of the first failing character, or the end of t.
  while (i < t.size()) {
    const Char c = char_at(t, i);
    if (!pred(c.cp)) break;
    i += c.len;
  }
  return i;
}

inline bool is_other(char32_t c) { return !is_space(c) && !is_letter(c) && !is_number(c); }
// [^\r\n\p{L}\p{N}]
inline bool is_prefix_char(char32_t c) {
  return c != '\r' && c != '\n' && !is_letter(c) && !is_number(c);
}

// '(s|t|re|ve|m|ll|d) at `i`: the end of the match, or kNone. Case-insensitive matching
// follows Oniguruma's case folding, where "ſ" (U+017F) folds to "s".
std::size_t contraction(std::string_view t, std::size_t i, bool ignore_case) {
  // An apostrophe that ends the text cannot start a contraction.
  if (i >= t.size() || t[i] != '\'' || i + 1 >= t.size()) return kNone;
  const std::size_t a = i + 1;
  auto is = [&](std::size_t k, char lower) {
    if (k >= t.size()) return false;
    // lower - 32 is the ASCII uppercase of lower, and it is accepted only when ignore_case is set.
    return t[k] == lower || (ignore_case && t[k] == lower - 32);
  };
  if (is(a, 's')) return a + 1;
  // U+017F is the two bytes C5 BF, so its match ends at a + 2.
  if (ignore_case && t.substr(a).starts_with("\xC5\xBF")) return a + 2;
  if (is(a, 't')) return a + 1;
  if (is(a, 'r') && is(a + 1, 'e')) return a + 2;
  if (is(a, 'v') && is(a + 1, 'e')) return a + 2;
  if (is(a, 'm')) return a + 1;
  if (is(a, 'l') && is(a + 1, 'l')) return a + 2;
  if (is(a, 'd')) return a + 1;
  return kNone;
}

// ' ?X+' for a class X.
template <typename Pred>
std::size_t optional_space_run(std::string_view t, std::size_t i, Char c, Pred pred) {
  // A leading space joins only when the next character is in the class. " ab" from 0 ends at 3; in
  // "  ab" the second space is not a letter, and the space itself fails pred, so the result is
  // kNone.
  if (c.cp == ' ' && i + 1 < t.size() && pred(char_at(t, i + 1).cp)) return run_end(t, i + 1, pred);
  if (pred(c.cp)) return run_end(t, i, pred);
  return kNone;
}

// ' ?[^\s\p{L}\p{N}]+' followed by '[\r\n]*' (or '[\r\n/]*').
std::size_t other_run(std::string_view t, std::size_t i, Char c, bool trailing_newlines,
                      bool trailing_slash) {
  std::size_t e = optional_space_run(t, i, c, is_other);
  if (e == kNone || !trailing_newlines) return e;
  while (e < t.size() && (t[e] == '\r' || t[e] == '\n' || (trailing_slash && t[e] == '/'))) ++e;
  return e;
}

// The whitespace alternatives at a whitespace character: '\s*[\r\n]+' (when asked),
// '\s+(?!\S)', '\s+'.
std::size_t whitespace(std::string_view t, std::size_t i, bool newline_alternative) {
  // e is the end of the whole \s+ run.
  const std::size_t e = run_end(t, i, is_space);
  if (newline_alternative) {
    // \s* gives back characters until [\r\n]+ can match: the match ends after the last line
    // break of the run. (Multi-byte spaces hold no 0x0A or 0x0D bytes.)
    for (std::size_t k = e; k > i; --k)
      if (t[k - 1] == '\r' || t[k - 1] == '\n') return k;
  }
  // At the end of the text, (?!\S) holds, so the full run matches.
  if (e == t.size()) return e;
  // \s+ gives back its last character, so that what follows is a space, not \S.
  const std::size_t last = char_start_before(t, e);
  // In "a  b" from 1, the run ends at 3 and last is 2 > 1, so the match is 2 and one space is left
  // to lead " b". A one-character run cannot give anything back, and the last \s+ alternative
  // takes it whole.
  if (last > i) return last;
  return e;
}

// Every character is a letter, number, space or other, so one of these alternatives always matches
// and kNone is never returned on non-empty input.
class Gpt2Matcher final : public SplitPatternMatcher {
 public:
  std::size_t match_at(std::string_view t, std::size_t i) const override {
    if (std::size_t e = contraction(t, i, false); e != kNone) return e;
    const Char c = char_at(t, i);
    if (std::size_t e = optional_space_run(t, i, c, is_letter); e != kNone) return e;
    if (std::size_t e = optional_space_run(t, i, c, is_number); e != kNone) return e;
    if (std::size_t e = other_run(t, i, c, false, false); e != kNone) return e;
    if (is_space(c.cp)) return whitespace(t, i, false);
    return kNone;
  }
};

// (?i:'s|...)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,max}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|
// \s+(?!\S)|\s+
class LlamaMatcher final : public SplitPatternMatcher {
 public:
  // max_digits is the upper bound in \p{N}{1,max}: 3 for one known pattern, 1 for the other.
  explicit LlamaMatcher(int max_digits) : max_digits_(max_digits) {}
  std::size_t match_at(std::string_view t, std::size_t i) const override {
    if (std::size_t e = contraction(t, i, true); e != kNone) return e;
    const Char c = char_at(t, i);
    // The prefix character counts only when a letter follows it; otherwise control falls through
    // to the later alternatives, as for a space before a digit.
    if (is_prefix_char(c.cp)) {
      if (i + c.len < t.size() && is_letter(char_at(t, i + c.len).cp))
        return run_end(t, i + c.len, is_letter);
    } else if (is_letter(c.cp)) {
      return run_end(t, i, is_letter);
    }
    if (is_number(c.cp)) {
      std::size_t e = i;
      // At most max_digits_ numbers are taken: with 3, "12345" matches "123" and "45" is matched
      // on the next call.
      for (int n = 0; n < max_digits_ && e < t.size(); ++n) {
        const Char d = char_at(t, e);
        if (!is_number(d.cp)) break;
        e += d.len;
      }
      return e;
    }
    if (std::size_t e = other_run(t, i, c, true, false); e != kNone) return e;
    if (is_space(c.cp)) return whitespace(t, i, true);
    return kNone;
  }

 private:
  int max_digits_;
};

// Each of the two letter alternatives is tried first with the optional prefix character and then
// without it, following the greedy ?; the first attempt that finds letters wins.
class Gpt4oMatcher final : public SplitPatternMatcher {
 public:
  std::size_t match_at(std::string_view t, std::size_t i) const override {
    const Char c = char_at(t, i);
    const bool prefix = is_prefix_char(c.cp);
    // [^\r\n\p{L}\p{N}]?[upper-like]*[lower-like]+(?i:'s|...)?
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 0 && !prefix) continue;
      const std::size_t a = attempt == 0 ? i + c.len : i;
      if (a >= t.size()) continue;
      // b is the end of the greedy upper-like run; the two classes share \p{Lm}, \p{Lo} and \p{M},
      // so that run may have swallowed characters the lower-like run needs.
      const std::size_t b = run_end(t, a, is_upper_like);
      // The upper-like run gives back characters until a lower-like one can start.
      std::size_t k = kNone;
      if (b < t.size() && is_lower_like(char_at(t, b).cp)) {
        k = b;
      } else {
        // Gives back characters from the end of the run until one is lower-like. For "AB!" nothing
        // is, so k stays kNone and the second alternative matches "AB".
        for (std::size_t q = b; q > a;) {
          q = char_start_before(t, q);
          if (is_lower_like(char_at(t, q).cp)) {
            k = q;
            break;
          }
        }
      }
      // This attempt fails; the one without the prefix, or the second alternative, is tried next.
      if (k == kNone) continue;
      const std::size_t e = run_end(t, k, is_lower_like);
      // Optional contraction after the letters, matched case-insensitively.
      const std::size_t s = contraction(t, e, true);
      return s == kNone ? e : s;
    }
    // [^\r\n\p{L}\p{N}]?[upper-like]+[lower-like]*(?i:'s|...)?
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 0 && !prefix) continue;
      const std::size_t a = attempt == 0 ? i + c.len : i;
      if (a >= t.size() || !is_upper_like(char_at(t, a).cp)) continue;
      const std::size_t e = run_end(t, run_end(t, a, is_upper_like), is_lower_like);
      const std::size_t s = contraction(t, e, true);
      return s == kNone ? e : s;
    }
    if (is_number(c.cp)) {
      std::size_t e = i;
      // \p{N}{1,3}.
      for (int n = 0; n < 3 && e < t.size(); ++n) {
        const Char d = char_at(t, e);
        if (!is_number(d.cp)) break;
        e += d.len;
      }
      return e;
    }
    if (std::size_t e = other_run(t, i, c, true, true); e != kNone) return e;
    if (is_space(c.cp)) return whitespace(t, i, true);
    return kNone;
  }
};

// Compared to the configured pattern byte for byte; a pattern spelled any other way gets no
// hand-written matcher, even if it is equivalent.
constexpr std::string_view kGpt2 =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kLlama3 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kQwen =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kGpt4o =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

}  // namespace

std::unique_ptr<SplitPatternMatcher> known_split_pattern(std::string_view pattern) {
  if (pattern == kGpt2) return std::make_unique<Gpt2Matcher>();
  // The two patterns differ only in \p{N}{1,3} versus \p{N}, so both use one class with a digit
  // limit.
  if (pattern == kLlama3) return std::make_unique<LlamaMatcher>(3);
  if (pattern == kQwen) return std::make_unique<LlamaMatcher>(1);
  if (pattern == kGpt4o) return std::make_unique<Gpt4oMatcher>();
  return nullptr;
}

}  // namespace corvane::tokenizer
