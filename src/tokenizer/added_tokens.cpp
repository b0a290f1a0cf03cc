#include "tokenizer/added_tokens.h"

#include <unicode/uchar.h>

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

}  // namespace

AddedTokenMatcher::AddedTokenMatcher(const std::vector<Pattern>& patterns,
                                     const std::vector<AddedToken>& tokens) {
  for (const auto& p : patterns) {
    if (p.text.empty()) continue;
    std::uint32_t node = 0;
    for (char ch : p.text) {
      const auto b = static_cast<unsigned char>(ch);
      const std::uint64_t key = (std::uint64_t{node} << 8) | b;
      if (const std::uint32_t* child = edges_.find(key)) {
        node = *child;
      } else {
        const auto created = static_cast<std::uint32_t>(terminal_.size());
        terminal_.emplace_back();
        edges_.insert_or_assign(key, created);
        node = created;
      }
    }
    const AddedToken& t = tokens[p.token];
    // The first of several tokens with the same pattern wins.
    if (!terminal_[node]) terminal_[node] = Terminal{t.id, t.single_word, t.lstrip, t.rstrip};
    first_byte_[static_cast<unsigned char>(p.text[0])] = true;
    any_ = true;
  }
}

std::optional<std::pair<std::size_t, AddedTokenMatcher::Terminal>> AddedTokenMatcher::longest_at(
    std::string_view text, std::size_t pos) const {
  std::optional<std::pair<std::size_t, Terminal>> best;
  std::uint32_t node = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    const std::uint64_t key = (std::uint64_t{node} << 8) | static_cast<unsigned char>(text[i]);
    const std::uint32_t* child = edges_.find(key);
    if (child == nullptr) break;
    node = *child;
    if (terminal_[node]) best.emplace(i + 1, *terminal_[node]);
  }
  return best;
}

void AddedTokenMatcher::split(std::string_view text, std::vector<TextSpan>& out) const {
  std::size_t done = 0;  // end of the last token taken
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!first_byte_[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    auto found = longest_at(text, pos);
    if (!found) {
      ++pos;
      continue;
    }
    std::size_t start = pos;
    std::size_t stop = found->first;
    const Terminal& t = found->second;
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
    done = stop;
    pos = stop;
  }
  if (done < text.size()) out.push_back({done, text.size(), std::nullopt});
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
