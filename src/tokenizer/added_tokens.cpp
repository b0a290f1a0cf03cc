#include "tokenizer/added_tokens.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>

#include "common/utf8.h"

namespace corvane::tokenizer {
namespace {

// A letter or number of any script, or '_': what a single-word token must not touch.
bool is_word_char(char32_t c) {
  if (c == '_') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(uc);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The last code point of valid UTF-8 text.
char32_t last_char(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return common::next_code_point(text, pos).value_or(0);
}

char32_t first_char(std::string_view text) {
  std::size_t pos = 0;
  return common::next_code_point(text, pos).value_or(0);
}

// Start of the whitespace that ends `text`.
std::size_t trailing_space_start(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const auto c = common::next_code_point(text, pos);
    if (!c || !common::is_unicode_whitespace(*c)) break;
    end = start;
  }
  return end;
}

// Length of the whitespace that starts `text`.
std::size_t leading_space_length(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = common::next_code_point(text, next);
    if (!c || !common::is_unicode_whitespace(*c)) break;
    pos = next;
  }
  return pos;
}

// The fewest positions whose scan states a split takes at once.
constexpr std::size_t kScanWindow = 64;
// Tokens are walked in a trie only when none is longer than this: a trie takes twice the
// automaton's bytes, too much for a token of megabytes.
constexpr std::size_t kMaxWalkedToken = 1024;

}  // namespace

AddedTokenMatcher::AddedTokenMatcher(const std::vector<Pattern>& patterns,
                                     const std::vector<AddedToken>& tokens) {
  std::vector<std::pair<std::string_view, std::uint32_t>> keys;
  keys.reserve(patterns.size());
  for (const auto& p : patterns) {
    if (p.text.empty()) continue;
    const AddedToken& t = tokens[p.token];
    // The first of several tokens with the same pattern wins (the automaton keeps it).
    keys.emplace_back(p.text, static_cast<std::uint32_t>(terminals_.size()));
    first_byte_[static_cast<unsigned char>(p.text[0])] = true;
    terminals_.push_back({t.id, t.single_word, t.lstrip, t.rstrip});
  }
  automaton_ = KeyAutomaton(keys);
  if (automaton_.longest_key() <= kMaxWalkedToken) trie_ = PrefixTrie(keys);
  for (int b = 0; b < 256; ++b) {
    if (!first_byte_[b]) continue;
    only_first_byte_ = only_first_byte_ == kNoByte ? b : kManyBytes;
  }
}

std::size_t AddedTokenMatcher::next_start(std::string_view text, std::size_t pos) const {
  if (only_first_byte_ < 256) {
    const void* found = std::memchr(text.data() + pos, only_first_byte_, text.size() - pos);
    return found == nullptr ? text.size() : static_cast<const char*>(found) - text.data();
  }
  while (pos < text.size() && !first_byte_[static_cast<unsigned char>(text[pos])]) ++pos;
  return pos;
}

std::size_t AddedTokenMatcher::split(std::string_view text, std::vector<TextSpan>& out,
                                     std::uint64_t* steps) const {
  // A token starts only at a byte some token starts with. From there the tokens are walked in
  // the trie (when they are short) until the walks have cost more than the budget; then the
  // automaton tells them for a window of positions at a time, read from past the window's end.
  // A window is at least twice the longest token, so its states cost at most 1.5 moves a
  // position, and their memory follows the tokens, not the text.
  std::size_t walked = 0;
  const std::size_t budget = trie_.empty() ? 0 : walk_budget(text.size());
  const std::size_t window = std::max(kScanWindow, 2 * automaton_.longest_key());
  std::vector<std::uint32_t> states;
  std::size_t begin = 0, end = 0;  // the positions whose states are at hand
  std::size_t done = 0;            // end of the last token taken
  std::size_t token_bytes = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos = next_start(text, pos);
    if (pos == text.size()) break;
    std::pair<std::size_t, std::uint32_t> found{0, 0};
    if (walked < budget) {
      const std::size_t taken = trie_.walk(text.substr(pos), [&](std::size_t length, std::uint32_t index) {
        found = {length, index};
      });
      walked += taken;
      if (steps != nullptr) *steps += taken;
    } else {
      if (pos >= end) {
        begin = pos;
        end = std::min(text.size(), pos + window);
        automaton_.scan(text, begin, end, states, steps);
      }
      found = automaton_.longest(states[pos - begin]);
    }
    const auto [length, index] = found;
    if (length == 0) {
      ++pos;
      continue;
    }
    const Terminal& t = terminals_[index];
    std::size_t start = pos;
    std::size_t stop = start + length;
    pos = stop;                  // a refused match still hides the ones overlapping it
    if (start < done) continue;  // inside the whitespace an rstrip token took
    if (t.single_word) {
      const bool free_before = start == 0 || !is_word_char(last_char(text.substr(0, start)));
      const bool free_after = stop == text.size() || !is_word_char(first_char(text.substr(stop)));
      if (!free_before || !free_after) continue;
    }
    if (t.lstrip) start = std::max(trailing_space_start(text.substr(0, start)), done);
    if (t.rstrip) stop += leading_space_length(text.substr(stop));
    if (start > done) out.push_back({done, start, std::nullopt});
    out.push_back({start, stop, t.id});
    token_bytes += stop - start;
    done = stop;
    pos = stop;
  }
  if (done < text.size()) out.push_back({done, text.size(), std::nullopt});
  return token_bytes;
}

std::optional<TokenId> AddedVocabulary::token_to_id(std::string_view content) const {
  const std::uint32_t* index = by_content_.find(content);
  if (index == nullptr) return std::nullopt;
  return tokens_[*index].id;
}

const AddedToken* AddedVocabulary::find(TokenId id) const {
  const std::uint32_t* index = by_id_.find(id);
  return index == nullptr ? nullptr : &tokens_[*index];
}

void AddedVocabulary::build(std::vector<AddedTokenMatcher::Pattern> raw,
                            std::vector<AddedTokenMatcher::Pattern> normalized) {
  raw_ = AddedTokenMatcher(raw, tokens_);
  normalized_ = AddedTokenMatcher(normalized, tokens_);
}

}  // namespace corvane::tokenizer
