#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "common/keyed_hash.h"

namespace corvane::common {

// An index from names to the numbers of the records that hold them, in one flat table of
// 8-byte slots. The names stay where the caller keeps them: every call that compares names is
// given `name_of`, which reads back the name of a number already in the index. A table of
// millions of names thus costs a few bytes each and one or two cache misses per lookup, where
// a node-based map costs an allocation and a chain of misses per name.
// Hashes are keyed per index (see KeyedHash), so a file cannot choose names that collide.
class NameIndex {
 public:
  // Numbers run below this; it marks an empty slot.
  static constexpr std::uint32_t kNoNumber = UINT32_MAX;

  // Room for `expected` names before the table grows.
  explicit NameIndex(std::size_t expected = 0) : slots_(slots_for(expected)) {}

  NameIndex(const NameIndex&) = default;
  NameIndex& operator=(const NameIndex&) = default;
  // A moved-from index is empty and can be used again.
  NameIndex(NameIndex&& other) noexcept
      : hash_(other.hash_), slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)) {}
  NameIndex& operator=(NameIndex&& other) noexcept {
    hash_ = other.hash_;
    slots_ = std::move(other.slots_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // The bytes a table with room for `expected` names holds.
  static std::uint64_t bytes_for(std::size_t expected) { return slots_for(expected) * sizeof(Slot); }
  std::size_t size() const { return size_; }

  // How many names ahead a caller walking a list of them prefetches.
  static constexpr std::size_t kPrefetchAhead = 8;
  // Asks the processor to fetch the slot a lookup of `name` starts at: a caller walking many
  // names issues this kPrefetchAhead names ahead, so the table's cache misses overlap.
  void prefetch(std::string_view name) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(hash_(name))]);
  }

  // The number held for `name`, if any.
  template <typename NameOf>
  std::optional<std::uint32_t> find(std::string_view name, NameOf&& name_of) const {
    if (slots_.empty()) return std::nullopt;  // moved from
    const std::uint64_t hash = hash_(name);
    for (std::size_t at = home(hash);; at = next(at)) {
      const Slot& slot = slots_[at];
      if (slot.number == kNoNumber) return std::nullopt;
      if (slot.tag == tag(hash) && name_of(slot.number) == name) return slot.number;
    }
  }

  // Adds `number` under `name` unless the name is there already: the number the name then
  // holds, and whether it was added. `name_of(number)` must give `name` once it is added.
  template <typename NameOf>
  std::pair<std::uint32_t, bool> insert(std::string_view name, std::uint32_t number, NameOf&& name_of) {
    if (number == kNoNumber) throw std::length_error("name index is full");
    if (slots_.empty()) slots_.resize(slots_for(0));  // moved from
    const std::uint64_t hash = hash_(name);
    std::size_t at = home(hash);
    for (;; at = next(at)) {
      const Slot& slot = slots_[at];
      if (slot.number == kNoNumber) break;
      if (slot.tag == tag(hash) && name_of(slot.number) == name) return {slot.number, false};
    }
    if ((size_ + 1) * 4 > slots_.size() * 3) {
      grow();
      at = home(hash);
      while (slots_[at].number != kNoNumber) at = next(at);
    }
    slots_[at] = Slot{tag(hash), number};
    ++size_;
    return {number, true};
  }

  // The most slots one lookup of a held name visits: for tests of the hash's spread.
  template <typename NameOf>
  std::size_t longest_probe(NameOf&& name_of) const {
    std::size_t longest = 0;
    for (std::size_t at = 0; at < slots_.size(); ++at) {  // nothing when moved from
      if (slots_[at].number == kNoNumber) continue;
      const std::size_t from = home(hash_(name_of(slots_[at].number)));
      longest = std::max(longest, ((at - from) & (slots_.size() - 1)) + 1);
    }
    return longest;
  }

 private:
  // The hash's upper half places a name and is kept to tell names apart without reading them.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t number = kNoNumber;
  };

 public:
  // The most one name costs the table: a table fills to 3/4 and then doubles, so it holds
  // between 4/3 and 8/3 slots a name.
  static constexpr std::uint64_t kMostBytesPerName = 3 * sizeof(Slot);

 private:
  static std::size_t slots_for(std::size_t expected) {
    std::size_t slots = 8;
    while (slots * 3 < expected * 4 + 4) slots *= 2;
    return slots;
  }
  static std::uint32_t tag(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  std::size_t home(std::uint64_t hash) const { return tag(hash) & (slots_.size() - 1); }
  std::size_t next(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }

  // Doubles the table; a name's home follows from its tag while the table stays within 2^32
  // slots, so nothing is hashed again.
  void grow() {
    if (slots_.size() >= (std::size_t{1} << 32)) throw std::length_error("name index is full");
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.number == kNoNumber) continue;
      std::size_t at = slot.tag & mask;
      while (slots_[at].number != kNoNumber) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  KeyedHash hash_;
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace corvane::common
