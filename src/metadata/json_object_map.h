#pragma once

// The object type of JsonValue: members in first-appearance order, looked up through a keyed
// hash index, so that an object of n members read from a file costs O(n) expected work (a plain
// insertion-ordered vector scans all members on every insert: quadratic in a crafted file).
// Members never move once added, so a growing object never deep-copies them.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <compare>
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
#include <vector>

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

// Iterates members held each in an allocation of its own, as references to the members.
template <class Base, class Value>
class IndirectIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::remove_const_t<Value>;
  using difference_type = std::ptrdiff_t;
  using pointer = Value*;
  using reference = Value&;

  IndirectIterator() = default;
  explicit IndirectIterator(Base it) : it_(it) {}
  // iterator -> const_iterator
  template <class OtherBase, class OtherValue>
    requires std::is_convertible_v<OtherBase, Base>
  IndirectIterator(const IndirectIterator<OtherBase, OtherValue>& other) : it_(other.base()) {}  // NOLINT

  Base base() const { return it_; }
  reference operator*() const { return **it_; }
  pointer operator->() const { return &**it_; }
  reference operator[](difference_type n) const { return *it_[n]; }
  IndirectIterator& operator++() { ++it_; return *this; }
  IndirectIterator operator++(int) { return IndirectIterator(it_++); }
  IndirectIterator& operator--() { --it_; return *this; }
  IndirectIterator operator--(int) { return IndirectIterator(it_--); }
  IndirectIterator& operator+=(difference_type n) { it_ += n; return *this; }
  IndirectIterator& operator-=(difference_type n) { it_ -= n; return *this; }
  friend IndirectIterator operator+(IndirectIterator a, difference_type n) { return a += n; }
  friend IndirectIterator operator+(difference_type n, IndirectIterator a) { return a += n; }
  friend IndirectIterator operator-(IndirectIterator a, difference_type n) { return a -= n; }
  template <class OtherBase, class OtherValue>
  difference_type operator-(const IndirectIterator<OtherBase, OtherValue>& other) const {
    return it_ - other.base();
  }
  template <class OtherBase, class OtherValue>
  bool operator==(const IndirectIterator<OtherBase, OtherValue>& other) const {
    return it_ == other.base();
  }
  template <class OtherBase, class OtherValue>
  auto operator<=>(const IndirectIterator<OtherBase, OtherValue>& other) const {
    return it_ <=> other.base();
  }

 private:
  Base it_{};
};

// Shaped as nlohmann::basic_json expects of its ObjectType (the comparator argument is unused:
// members keep their insertion order). Each member has an allocation of its own, so a growing
// object moves pointers, never members (whose keys the index views), and an empty object costs
// no more than an empty vector.
template <class Key, class T, class IgnoredLess = std::less<>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class JsonObjectMap {
  using Member = std::pair<const Key, T>;
  using Members = std::vector<std::unique_ptr<Member>>;
  // Member name (viewing the member's own key) to its position.
  using Index = std::unordered_map<std::string_view, std::size_t, common::KeyedHash,
                                   json_object_map_detail::CountingEqual>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = Member;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using iterator = IndirectIterator<typename Members::iterator, Member>;
  using const_iterator = IndirectIterator<typename Members::const_iterator, const Member>;
  using reference = value_type&;
  using const_reference = const value_type&;
  using key_compare = std::equal_to<>;
  using allocator_type = Allocator;

  JsonObjectMap() = default;
  explicit JsonObjectMap(const Allocator&) {}
  template <class It>
  JsonObjectMap(It first, It last, const Allocator& = Allocator()) {
    insert(first, last);
  }
  JsonObjectMap(std::initializer_list<value_type> init, const Allocator& = Allocator()) {
    insert(init.begin(), init.end());
  }
  JsonObjectMap(const JsonObjectMap& other) {
    members_.reserve(other.members_.size());
    for (const auto& member : other.members_) members_.push_back(std::make_unique<Member>(*member));
    reindex();
  }
  JsonObjectMap(JsonObjectMap&& other) noexcept = default;
  JsonObjectMap& operator=(const JsonObjectMap& other) {
    if (this != &other) *this = JsonObjectMap(other);
    return *this;
  }
  JsonObjectMap& operator=(JsonObjectMap&& other) noexcept = default;
  ~JsonObjectMap() = default;

  // Key comparisons made by the maps of the calling thread so far.
  static std::uint64_t key_comparisons() { return json_object_map_detail::key_comparisons; }

  iterator begin() noexcept { return iterator(members_.begin()); }
  iterator end() noexcept { return iterator(members_.end()); }
  const_iterator begin() const noexcept { return const_iterator(members_.cbegin()); }
  const_iterator end() const noexcept { return const_iterator(members_.cend()); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  bool empty() const noexcept { return members_.empty(); }
  size_type size() const noexcept { return members_.size(); }
  size_type max_size() const noexcept { return members_.max_size(); }
  void clear() noexcept {
    members_.clear();
    index_.reset();
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    if (auto found = position(std::string_view(key))) return {begin() + *found, false};
    add(std::make_unique<Member>(std::forward<K>(key), std::move(value)));
    return {std::prev(end()), true};
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    if (auto found = position(std::string_view(value.first))) return {begin() + *found, false};
    add(std::make_unique<Member>(value));
    return {std::prev(end()), true};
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
    return found ? begin() + *found : end();
  }
  template <class K>
  const_iterator find(const K& key) const {
    auto found = position(std::string_view(key));
    return found ? begin() + *found : end();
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
  iterator erase(const_iterator first, const_iterator last) {
    const auto from = first - cbegin();
    members_.erase(members_.begin() + from, members_.begin() + (last - cbegin()));
    reindex();
    return begin() + from;
  }

  friend bool operator==(const JsonObjectMap& a, const JsonObjectMap& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator<(const JsonObjectMap& a, const JsonObjectMap& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Small objects are scanned: cheaper than hashing, and a bounded cost.
  static constexpr size_type kIndexFrom = 8;

  std::optional<size_type> position(std::string_view key) const {
    if (!index_) {
      const json_object_map_detail::CountingEqual equal;
      for (size_type i = 0; i < members_.size(); ++i) {
        if (equal(std::string_view(members_[i]->first), key)) return i;
      }
      return std::nullopt;
    }
    auto it = index_->find(key);
    if (it == index_->end()) return std::nullopt;
    return it->second;
  }

  void add(std::unique_ptr<Member> member) {
    members_.push_back(std::move(member));
    if (index_) {
      index_->emplace(std::string_view(members_.back()->first), members_.size() - 1);
    } else if (members_.size() >= kIndexFrom) {
      reindex();
    }
  }

  void reindex() {
    if (members_.size() < kIndexFrom) {
      index_.reset();
      return;
    }
    auto index = std::make_unique<Index>();
    index->reserve(members_.size());
    for (size_type i = 0; i < members_.size(); ++i) {
      index->emplace(std::string_view(members_[i]->first), i);
    }
    index_ = std::move(index);
  }

  Members members_;
  std::unique_ptr<Index> index_;  // only for objects of kIndexFrom members or more
};

}  // namespace corvane::metadata
