#pragma once

// A set of token ids as a bit set over the vocabulary.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::grammar {

class TokenMask {
 public:
  TokenMask() = default;
  // One word more than the ids need: a trie walk sets the bit of id `size` for nodes that end
  // no token instead of branching, then clears it.
  explicit TokenMask(std::size_t size) : size_(size), words_(size / 64 + 1, 0) {}

  std::size_t size() const { return size_; }
  bool test(std::size_t id) const {
    return id < size_ && ((words_[id >> 6] >> (id & 63)) & 1u) != 0;
  }
  void set(std::size_t id) {
    if (id < size_) words_[id >> 6] |= std::uint64_t{1} << (id & 63);
  }
  void reset(std::size_t id) {
    if (id < size_) words_[id >> 6] &= ~(std::uint64_t{1} << (id & 63));
  }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }
  std::size_t count() const {
    std::size_t n = 0;
    for (auto w : words_) n += static_cast<std::size_t>(std::popcount(w));
    return n;
  }
  bool any() const {
    for (auto w : words_)
      if (w != 0) return true;
    return false;
  }
  const std::vector<std::uint64_t>& words() const { return words_; }
  std::uint64_t* data() { return words_.data(); }
  void reset_spare() { words_.back() &= (std::uint64_t{1} << (size_ & 63)) - 1; }

  bool operator==(const TokenMask&) const = default;

 private:
  std::size_t size_ = 0;
  std::vector<std::uint64_t> words_;
};

}  // namespace corvane::grammar
