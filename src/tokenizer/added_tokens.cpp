#include "tokenizer/added_tokens.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <stdexcept>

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

std::uint32_t AddedTokenMatcher::child(std::uint32_t node, unsigned char byte) const {
  if (node == kRoot) return root_[byte] != 0 ? root_[byte] : kNone;
  if (has_chain_[node] && chain_byte_[node] == byte) return node + 1;
  const std::uint32_t* found = edges_.find((std::uint64_t{node} << 8) | byte);
  return found != nullptr ? *found : kNone;
}

std::uint32_t AddedTokenMatcher::add_child(std::uint32_t node, unsigned char byte) {
  const auto created = static_cast<std::uint32_t>(chain_byte_.size());
  chain_byte_.push_back(0);
  has_chain_.push_back(false);
  if (node == kRoot) {
    root_[byte] = created;
  } else if (created == node + 1 && !has_chain_[node]) {
    chain_byte_[node] = byte;
    has_chain_[node] = true;
  } else {
    edges_.insert_or_assign((std::uint64_t{node} << 8) | byte, created);
  }
  return created;
}

AddedTokenMatcher::AddedTokenMatcher(const std::vector<Pattern>& patterns,
                                     const std::vector<AddedToken>& tokens) {
  // At most a node per byte: reserved at once, so that growing does not double the memory.
  std::size_t bytes = 1;
  for (const auto& p : patterns) bytes += p.text.size();
  chain_byte_.reserve(bytes);
  has_chain_.reserve(bytes);
  chain_byte_.push_back(0);
  has_chain_.push_back(false);
  // The trie of the reversed patterns; `longest_` first holds each node's own terminal.
  std::vector<std::uint32_t> own;
  own.reserve(bytes);
  own.push_back(0);
  struct Edge {
    std::uint32_t parent, node;
    unsigned char byte;
  };
  std::vector<Edge> branches;  // the edges that are not a chain step, to walk the trie
  for (const auto& p : patterns) {
    if (p.text.empty() || p.text.size() >= kNone) continue;
    std::uint32_t node = kRoot;
    for (auto it = p.text.rbegin(); it != p.text.rend(); ++it) {
      const auto b = static_cast<unsigned char>(*it);
      std::uint32_t next = child(node, b);
      if (next == kNone) {
        // Memory runs out long before, but a wrapped node number must not be the way it ends.
        if (chain_byte_.size() >= kNone) throw std::length_error("too many added-token bytes");
        next = add_child(node, b);
        own.push_back(0);
        if (node == kRoot || next != node + 1) branches.push_back({node, next, b});
      }
      node = next;
    }
    // The first of several tokens with the same pattern wins.
    if (own[node] != 0) continue;
    const AddedToken& t = tokens[p.token];
    terminals_.push_back(
        {t.id, t.single_word, t.lstrip, t.rstrip, static_cast<std::uint32_t>(p.text.size())});
    own[node] = static_cast<std::uint32_t>(terminals_.size());
  }
  // Failure links in breadth-first order: a node's link is shallower than it.
  const std::size_t count = chain_byte_.size();
  std::sort(branches.begin(), branches.end(),
            [](const Edge& a, const Edge& b) { return a.parent < b.parent; });
  fail_.assign(count, kRoot);
  longest_ = std::move(own);
  std::vector<std::uint32_t> queue;
  queue.reserve(count);
  queue.push_back(kRoot);
  auto visit = [&](std::uint32_t parent, std::uint32_t node, unsigned char byte) {
    if (parent != kRoot) {
      std::uint32_t f = fail_[parent];
      for (;;) {
        const std::uint32_t next = child(f, byte);
        if (next != kNone) {
          fail_[node] = next;
          break;
        }
        if (f == kRoot) break;
        f = fail_[f];
      }
    }
    if (longest_[node] == 0) longest_[node] = longest_[fail_[node]];
    queue.push_back(node);
  };
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t node = queue[head];
    if (node != kRoot && has_chain_[node]) visit(node, node + 1, chain_byte_[node]);
    auto range = std::equal_range(branches.begin(), branches.end(), Edge{node, 0, 0},
                                  [](const Edge& a, const Edge& b) { return a.parent < b.parent; });
    for (auto it = range.first; it != range.second; ++it) visit(node, it->node, it->byte);
  }
}

void AddedTokenMatcher::split(std::string_view text, std::vector<TextSpan>& out,
                              std::uint64_t* steps) const {
  // The longest token starting at each position where one does, from the end of the text.
  thread_local std::vector<std::pair<std::size_t, std::uint32_t>> starts;
  starts.clear();
  std::uint64_t moves = 0;
  std::uint32_t state = kRoot;
  for (std::size_t s = text.size(); s-- > 0;) {
    const auto b = static_cast<unsigned char>(text[s]);
    for (;;) {
      ++moves;
      const std::uint32_t next = child(state, b);
      if (next != kNone) {
        state = next;
        break;
      }
      if (state == kRoot) break;
      state = fail_[state];
    }
    if (longest_[state] != 0) starts.emplace_back(s, longest_[state] - 1);
  }
  if (steps != nullptr) *steps += moves;

  std::size_t done = 0;  // end of the last token taken
  std::size_t pos = 0;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    if (it->first < pos) continue;
    const Terminal& t = terminals_[it->second];
    std::size_t start = it->first;
    std::size_t stop = start + t.length;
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
