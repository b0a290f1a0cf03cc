/*
 * Builds, on first use, the full vocabulary trie and the splits of plain against other tokens,
 * then returns each by reference afterwards. classify fills the per-id character counts that
 * plain_tokens, other_trie and plain_by_length all read, so each of them calls it first.
 */
#include "grammar/token_index.h"

#include "common/utf8.h"

namespace corvane::grammar {

const TokenTrie& TokenIndex::trie() {
  if (!trie_) trie_ = std::make_unique<TokenTrie>(*env_);
  return *trie_;
}

void TokenIndex::classify() {
  // Classification runs once. With an empty vocabulary chars_ stays empty, and the loops that read
  // it then do nothing.
  if (!chars_.empty() || env_->vocab_size() == 0) return;
  const std::size_t size = env_->vocab_size();
  chars_.assign(size, 0);
  for (std::size_t id = 0; id < size; ++id) {
    const std::string_view bytes = env_->bytes(static_cast<TokenId>(id));
    // Empty, special and non-UTF-8 ids keep 0, so they count as not plain.
    if (bytes.empty() || !common::is_valid_utf8(bytes)) continue;
    std::size_t chars = 0;
    bool plain = true;
    for (char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      plain = plain && c >= 0x20 && c != '"' && c != '\\';
      // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" (C3 A9) counts as 1
      // character.
      chars += (c & 0xC0) != 0x80;
    }
    // Capped at kPlainChars + 1 = 17 to fit a byte and still tell longer tokens apart. A plain
    // token has at least one character, so 0 only ever means not plain.
    if (plain) chars_[id] = static_cast<std::uint8_t>(std::min<std::size_t>(chars, kPlainChars + 1));
  }
}

const TokenMask& TokenIndex::plain_tokens() {
  if (!plain_) {
    classify();
    plain_ = std::make_unique<TokenMask>(env_->vocab_size());
    for (std::size_t id = 0; id < chars_.size(); ++id)
      if (chars_[id] != 0) plain_->set(id);
  }
  return *plain_;
}

const TokenTrie& TokenIndex::other_trie() {
  if (!other_) {
    classify();
    std::vector<std::uint8_t> keep(env_->vocab_size(), 0);
    // keep is the complement of the plain set. Special ids are in it but drop out of the trie
    // because their bytes are empty.
    for (std::size_t id = 0; id < keep.size(); ++id) keep[id] = chars_[id] == 0;
    other_ = std::make_unique<TokenTrie>(*env_, keep);
  }
  return *other_;
}

const TokenIndex::PlainByLength& TokenIndex::plain_by_length() {
  if (!by_length_) {
    classify();
    const std::size_t size = env_->vocab_size();
    std::vector<std::uint8_t> shorter(size, 0), longer(size, 0);
    std::vector<TokenMask> up_to(kPlainChars + 1, TokenMask(size));
    for (std::size_t id = 0; id < chars_.size(); ++id) {
      const int chars = chars_[id];
      if (chars == 0) continue;
      if (chars > kPlainChars) {
        longer[id] = 1;
        continue;
      }
      shorter[id] = 1;
      // The masks are cumulative: a 3-character token is set in up_to[3] through up_to[16].
      for (int c = chars; c <= kPlainChars; ++c) up_to[c].set(id);
    }
    by_length_ = std::make_unique<PlainByLength>(
        PlainByLength{TokenTrie(*env_, shorter), TokenTrie(*env_, longer), std::move(up_to)});
  }
  return *by_length_;
}

std::size_t TokenIndex::memory_bytes() const {
  // An estimate of one bit per id plus a word of slack for each mask. chars_ adds one byte per id.
  const std::size_t mask = env_->vocab_size() / 8 + 8;
  std::size_t total = chars_.size();
  if (trie_) total += trie_->memory_bytes();
  if (plain_) total += mask;
  if (other_) total += other_->memory_bytes();
  if (by_length_)
    total += by_length_->shorter.memory_bytes() + by_length_->longer.memory_bytes() + (kPlainChars + 1) * mask;
  return total;
}

}  // namespace corvane::grammar
