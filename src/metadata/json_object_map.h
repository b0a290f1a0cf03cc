#pragma once

// The object type of JsonValue: members in first-appearance order, looked up through a keyed
// hash index, so that an object of n members read from a file costs O(n) expected work (a plain
// insertion-ordered vector scans all members on every insert: quadratic in a crafted file).
// Members live in a deque, so adding one never moves (or deep-copies) the others.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/keyed_hash.h"

namespace corvane::metadata {

namespace json_object_map_detail {
// Key comparisons made by every JsonObjectMap of this thread: the work a lookup costs, which
// the tests count.
inline thread_local std::uint64_t key_comparisons = 0;

struct CountingEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    ++key_comparisons;
    return a == b;
  }
};
}  // namespace json_object_map_detail

// Shaped as nlohmann::basic_json expects of its ObjectType (the comparator argument is unused:
// members keep their insertion order).
template <class Key, class T, class IgnoredLess = std::less<>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class JsonObjectMap {
  using Members = std::deque<std::pair<const Key, T>, Allocator>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = typename Members::value_type;
  using size_type = typename Members::size_type;
  using difference_type = typename Members::difference_type;
  using iterator = typename Members::iterator;
  using const_iterator = typename Members::const_iterator;
  using reference = value_type&;
  using const_reference = const value_type&;
  using key_compare = std::equal_to<>;
  using allocator_type = Allocator;

  JsonObjectMap() = default;
  explicit JsonObjectMap(const Allocator& alloc) : members_(alloc) {}
  template <class It>
  JsonObjectMap(It first, It last, const Allocator& alloc = Allocator()) : members_(alloc) {
    insert(first, last);
  }
  JsonObjectMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : members_(alloc) {
    insert(init.begin(), init.end());
  }
  JsonObjectMap(const JsonObjectMap& other) : members_(other.members_) { reindex(); }
  // A deque's move keeps its elements where they are, so the index stays valid.
  JsonObjectMap(JsonObjectMap&& other) = default;
  JsonObjectMap& operator=(const JsonObjectMap& other) {
    if (this != &other) {
      members_ = other.members_;
      reindex();
    }
    return *this;
  }
  JsonObjectMap& operator=(JsonObjectMap&& other) = default;
  ~JsonObjectMap() = default;

  // Key comparisons made by the maps of the calling thread so far.
  static std::uint64_t key_comparisons() { return json_object_map_detail::key_comparisons; }

  iterator begin() noexcept { return members_.begin(); }
  iterator end() noexcept { return members_.end(); }
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }
  const_iterator cbegin() const noexcept { return members_.cbegin(); }
  const_iterator cend() const noexcept { return members_.cend(); }
  bool empty() const noexcept { return members_.empty(); }
  size_type size() const noexcept { return members_.size(); }
  size_type max_size() const noexcept { return members_.max_size(); }
  void clear() noexcept {
    members_.clear();
    index_.clear();
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    const std::string_view name(key);
    if (auto found = position(name)) return {members_.begin() + *found, false};
    members_.emplace_back(std::forward<K>(key), std::move(value));
    note_added();
    return {std::prev(members_.end()), true};
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    if (auto found = position(std::string_view(value.first))) return {members_.begin() + *found, false};
    members_.push_back(value);
    note_added();
    return {std::prev(members_.end()), true};
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }

  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K>
  iterator find(const K& key) {
    auto found = position(std::string_view(key));
    return found ? members_.begin() + *found : members_.end();
  }
  template <class K>
  const_iterator find(const K& key) const {
    auto found = position(std::string_view(key));
    return found ? members_.cbegin() + *found : members_.cend();
  }
  template <class K>
  size_type count(const K& key) const {
    return position(std::string_view(key)) ? 1 : 0;
  }

  template <class K>
    requires std::is_convertible_v<const K&, std::string_view>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator pos) { return erase(const_iterator(pos), std::next(const_iterator(pos))); }
  // Keys are const, so the kept members are moved into a new deque (their values are moved,
  // not copied) and the index is rebuilt.
  iterator erase(const_iterator first, const_iterator last) {
    const auto offset = static_cast<size_type>(std::distance(members_.cbegin(), first));
    if (first == last) return members_.begin() + offset;
    Members kept(members_.get_allocator());
    for (auto it = members_.begin(); it != members_.end(); ++it) {
      const_iterator cit = it;
      if (cit >= first && cit < last) continue;
      kept.emplace_back(it->first, std::move(it->second));
    }
    members_ = std::move(kept);
    reindex();
    return members_.begin() + offset;
  }

  friend bool operator==(const JsonObjectMap& a, const JsonObjectMap& b) {
    return a.members_ == b.members_;
  }
  friend bool operator<(const JsonObjectMap& a, const JsonObjectMap& b) {
    return a.members_ < b.members_;
  }

 private:
  // Small objects are scanned: cheaper than hashing, and a bounded cost.
  static constexpr size_type kIndexFrom = 8;

  std::optional<size_type> position(std::string_view key) const {
    if (members_.size() < kIndexFrom) {
      const json_object_map_detail::CountingEqual equal;
      for (size_type i = 0; i < members_.size(); ++i) {
        if (equal(std::string_view(members_[i].first), key)) return i;
      }
      return std::nullopt;
    }
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  void note_added() {
    if (members_.size() == kIndexFrom) {
      reindex();
    } else if (members_.size() > kIndexFrom) {
      index_.emplace(std::string_view(members_.back().first), members_.size() - 1);
    }
  }

  void reindex() {
    index_.clear();
    if (members_.size() < kIndexFrom) return;
    index_.reserve(members_.size());
    for (size_type i = 0; i < members_.size(); ++i) {
      index_.emplace(std::string_view(members_[i].first), i);
    }
  }

  Members members_;
  // Member name (viewing the member's own key) to its position.
  std::unordered_map<std::string_view, size_type, common::KeyedHash, json_object_map_detail::CountingEqual>
      index_;
};

}  // namespace corvane::metadata
