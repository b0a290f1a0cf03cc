#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// A keyed string hash (SipHash-1-3) for maps keyed by text that comes from files: without a
// secret key, a crafted file can make every name collide and turn each map operation linear.
namespace corvane::common {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  // A fresh key that a file's author cannot predict: derived from a per-process random seed
  // and a counter, so drawing one costs no system call.
  static HashKey random();
};

// SipHash with 1 compression and 3 finalisation rounds serves the maps; the 2-4 variant is
// the published reference the shared core is checked against.
std::uint64_t siphash13(HashKey key, std::string_view bytes) noexcept;
std::uint64_t siphash24(HashKey key, std::string_view bytes) noexcept;

// Hash functor for unordered containers; transparent, so a string_view looks up a std::string
// key without a copy. A default-constructed hasher draws its own random key.
// The call operators are deliberately not noexcept: libstdc++ then keeps each entry's hash
// beside it, so walking a bucket or growing the table never hashes a stored name again (with
// a noexcept hasher it re-hashes every entry it passes, several times slower on large maps).
class KeyedHash {
 public:
  using is_transparent = void;

  KeyedHash() : key_(HashKey::random()) {}
  explicit KeyedHash(HashKey key) : key_(key) {}

  std::size_t operator()(std::string_view s) const { return static_cast<std::size_t>(siphash13(key_, s)); }
  std::size_t operator()(const std::string& s) const { return (*this)(std::string_view(s)); }
  std::size_t operator()(const char* s) const { return (*this)(std::string_view(s)); }

  HashKey key() const noexcept { return key_; }

 private:
  HashKey key_;
};

template <typename V>
using KeyedStringMap = std::unordered_map<std::string, V, KeyedHash, std::equal_to<>>;
using KeyedStringSet = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;

}  // namespace corvane::common
