/*
 * Three open-addressing tables with linear probing over a power-of-two slot array, each indexed by
 * the low bits of a 64-bit hash. StringMap and WordCache hash bytes with hash_bytes, and U64Map
 * mixes integer keys with hash_u64. No table removes single entries. StringMap and U64Map double
 * their slots to stay at most half full, while WordCache keeps a fixed slot count and empties
 * itself when full. A table is never more than half full, so every probe loop meets an unused slot
 * and ends.
 */
#pragma once

// Open-addressing hash tables for the tokenizer's hot lookups: token text to id, token pair to
// merge, word to ids. Keys live in one arena, so a vocabulary of 200k tokens costs a few
// allocations instead of 200k.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tokenizer {

inline std::uint64_t hash_bytes(std::string_view s) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  // The seed mixes in the length, so texts that pad to the same tail word, such as "a" and "a\0",
  // still hash apart.
  std::uint64_t h = 0x243F6A8885A308D3ull ^ (s.size() * kMul);
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  // The last one to seven bytes are copied into a zeroed word, so no byte past the view's end is
  // read.
  if (n > 0) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * kMul;
    h ^= h >> 29;
  }
  // A final multiply and fold spread the high bits into the low ones, which the tables use as the
  // slot index.
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

// Mixes an integer key so that keys differing in only a few bits, such as node << 8 | byte, land
// far apart in the low bits that pick the slot.
inline std::uint64_t hash_u64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  return x ^ (x >> 33);
}

// String keys to values; keys are copied into the map.
template <typename V>
class StringMap {
 public:
  // Rounds twice the count up to a power of two of at least 16, and only ever grows. A count of
  // 100 gives 256 slots, and a request smaller than the current size does nothing.
  void reserve(std::size_t count) {
    std::size_t want = 16;
    while (want < count * 2) want <<= 1;
    if (want > slots_.size()) rehash(want);
  }

  // Inserts or overwrites.
  void insert_or_assign(std::string_view key, V value) {
    // Keeps the table at most half full: with 16 slots and 8 keys, the ninth insert first rehashes
    // to 32. An empty table starts at 16 slots.
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const std::uint64_t h = hash_bytes(key);
    // The mask gives a valid index because the slot count is always a power of two.
    std::size_t i = h & (slots_.size() - 1);
    while (slots_[i].used) {
      // The stored hash is compared first, so the arena key is read only when the hashes match.
      if (slots_[i].hash == h && key_of(slots_[i]) == key) {
        slots_[i].value = std::move(value);
        return;
      }
      i = (i + 1) & (slots_.size() - 1);
    }
    Slot& s = slots_[i];
    s.used = true;
    s.hash = h;
    // A new key is appended to the arena and the slot records where it lies. An overwritten key
    // keeps its first copy, and only its value changes.
    s.offset = static_cast<std::uint32_t>(arena_.size());
    s.length = static_cast<std::uint32_t>(key.size());
    s.value = std::move(value);
    arena_.append(key);
    ++size_;
  }

  const V* find(std::string_view key) const {
    // This also guards the mask below: an empty table may have no slots, and size() - 1 would
    // wrap.
    if (size_ == 0) return nullptr;
    const std::uint64_t h = hash_bytes(key);
    std::size_t i = h & (slots_.size() - 1);
    while (slots_[i].used) {
      if (slots_[i].hash == h && key_of(slots_[i]) == key) return &slots_[i].value;
      i = (i + 1) & (slots_.size() - 1);
    }
    return nullptr;
  }

  std::size_t size() const { return size_; }

  template <typename F>
  void for_each(F&& f) const {
    // Visits slots in table order, not insertion order, and that order changes after a rehash.
    for (const auto& s : slots_)
      if (s.used) f(key_of(s), s.value);
  }

 private:
  struct Slot {
    // Kept so that probing compares keys only on a hash match and rehashing never hashes a key
    // again.
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    V value{};
    bool used = false;
  };

  std::string_view key_of(const Slot& s) const {
    return std::string_view(arena_).substr(s.offset, s.length);
  }

  void rehash(std::size_t capacity) {
    // Moving slots leaves the arena untouched, so every offset stays valid across a rehash.
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    for (auto& s : old) {
      if (!s.used) continue;
      std::size_t i = s.hash & (capacity - 1);
      while (slots_[i].used) i = (i + 1) & (capacity - 1);
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  std::string arena_;
  std::size_t size_ = 0;
};

// 64-bit keys to values. The key ~0 is reserved.
template <typename V>
class U64Map {
 public:
  // An unused slot is marked by this key value rather than by a flag, which is why a stored key
  // may not equal it.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  void reserve(std::size_t count) {
    std::size_t want = 16;
    while (want < count * 2) want <<= 1;
    if (want > slots_.size()) rehash(want);
  }

  void insert_or_assign(std::uint64_t key, V value) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::size_t i = hash_u64(key) & (slots_.size() - 1);
    while (slots_[i].key != kEmpty) {
      if (slots_[i].key == key) {
        slots_[i].value = value;
        return;
      }
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i].key = key;
    slots_[i].value = value;
    ++size_;
  }

  const V* find(std::uint64_t key) const {
    if (size_ == 0) return nullptr;
    std::size_t i = hash_u64(key) & (slots_.size() - 1);
    while (slots_[i].key != kEmpty) {
      if (slots_[i].key == key) return &slots_[i].value;
      i = (i + 1) & (slots_.size() - 1);
    }
    return nullptr;
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t key = kEmpty;
    V value{};
  };

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    for (const auto& s : old) {
      if (s.key == kEmpty) continue;
      std::size_t i = hash_u64(s.key) & (capacity - 1);
      while (slots_[i].key != kEmpty) i = (i + 1) & (capacity - 1);
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// Word to token ids, bounded: when full it starts over, so memory stays fixed however much
// text passes through.
class WordCache {
 public:
  // The capacity is rounded up to a power of two, so 1000 becomes 1024. Slots are allocated only
  // on the first insert, at twice that count.
  explicit WordCache(std::size_t capacity = 1 << 15) : capacity_(std::bit_ceil(capacity)) {}

  // The cached ids of `word`, appended to `out`; false when the word is not cached.
  template <typename Out>
  bool lookup(std::string_view word, Out& out) const {
    // Until the first insert there are no slots, so every lookup misses.
    if (slots_.empty()) return false;
    const std::uint64_t h = hash_bytes(word);
    std::size_t i = h & (slots_.size() - 1);
    while (slots_[i].used) {
      const Slot& s = slots_[i];
      if (s.hash == h && std::string_view(keys_).substr(s.key_offset, s.key_length) == word) {
        // Appends rather than replaces, so a caller can gather the ids of several words into one
        // buffer.
        out.insert(out.end(), ids_.begin() + s.ids_offset,
                   ids_.begin() + s.ids_offset + s.ids_length);
        return true;
      }
      i = (i + 1) & (slots_.size() - 1);
    }
    return false;
  }

  void insert(std::string_view word, std::span<const std::uint32_t> ids) {
    if (slots_.empty()) slots_.assign(capacity_ * 2, Slot{});
    // Reaching the entry limit, or an arena that would pass kMaxArena, empties the whole cache
    // before the insert, even when the word was already present. The word is then stored afresh.
    if (count_ >= capacity_ || keys_.size() + word.size() > kMaxArena ||
        ids_.size() + ids.size() > kMaxArena) {
      clear();
    }
    const std::uint64_t h = hash_bytes(word);
    std::size_t i = h & (slots_.size() - 1);
    // A word already cached keeps its first ids, and the new ones are ignored.
    while (slots_[i].used) {
      if (slots_[i].hash == h &&
          std::string_view(keys_).substr(slots_[i].key_offset, slots_[i].key_length) == word)
        return;
      i = (i + 1) & (slots_.size() - 1);
    }
    Slot& s = slots_[i];
    s.used = true;
    s.hash = h;
    s.key_offset = static_cast<std::uint32_t>(keys_.size());
    s.key_length = static_cast<std::uint32_t>(word.size());
    s.ids_offset = static_cast<std::uint32_t>(ids_.size());
    s.ids_length = static_cast<std::uint32_t>(ids.size());
    keys_.append(word);
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    ++count_;
  }

  void clear() {
    // Resets every slot in place, so the slot array keeps its size and is not allocated again.
    std::fill(slots_.begin(), slots_.end(), Slot{});
    keys_.clear();
    ids_.clear();
    count_ = 0;
  }

 private:
  // Bounds both arenas, which also keeps every offset and length within its 32-bit field.
  static constexpr std::size_t kMaxArena = std::size_t{1} << 24;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t key_offset = 0, key_length = 0;
    std::uint32_t ids_offset = 0, ids_length = 0;
    bool used = false;
  };

  std::size_t capacity_;
  std::vector<Slot> slots_;
  std::string keys_;
  std::vector<std::uint32_t> ids_;
  std::size_t count_ = 0;
};

}  // namespace corvane::tokenizer
