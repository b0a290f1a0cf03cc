/*
 * Makes per-process random hash keys and computes SipHash over byte strings, with the number of
 * compression and finalisation rounds as template arguments. random() mixes a seed drawn once per
 * process with an atomic counter, so each call yields a different key without reading the random
 * device again. siphash13 and siphash24 share one core.
 */
#include "common/keyed_hash.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <random>

namespace corvane::common {
namespace {

std::uint64_t splitmix64(std::uint64_t x) noexcept {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct ProcessSeed {
  std::uint64_t a;
  std::uint64_t b;
};

ProcessSeed process_seed() {
  // A function-local static, initialised once and thread-safely on the first call.
  static const ProcessSeed seed = [] {
    std::random_device rd;
    // Two 32-bit draws combined into one 64-bit word.
    auto draw = [&rd] { return (std::uint64_t{rd()} << 32) ^ std::uint64_t{rd()}; };
    return ProcessSeed{draw(), draw()};
  }();
  return seed;
}

std::atomic<std::uint64_t> g_key_counter{0};

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                      std::uint64_t& v3) noexcept {
  v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
  v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
}

template <int CRounds, int DRounds>
std::uint64_t siphash(HashKey key, std::string_view bytes) noexcept {
  std::uint64_t v0 = 0x736f6d6570736575ull ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dull ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ull ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ull ^ key.k1;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    // Words are always read little-endian, so a given key and string hash the same on any host.
    if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
    v3 ^= m;
    for (int r = 0; r < CRounds; ++r) sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The final word carries the length's low byte in its top byte and the 0–7 leftover bytes below
  // it: for 11 bytes, that is 11<<56 with bytes 8, 9 and 10 in the low three bytes.
  std::uint64_t last = std::uint64_t{n & 0xff} << 56;
  for (std::size_t i = whole; i < n; ++i) last |= std::uint64_t{p[i]} << (8 * (i - whole));
  v3 ^= last;
  for (int r = 0; r < CRounds; ++r) sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < DRounds; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

HashKey HashKey::random() {
  const ProcessSeed seed = process_seed();
  // Relaxed ordering is enough because only the distinctness of n matters.
  const std::uint64_t n = g_key_counter.fetch_add(1, std::memory_order_relaxed);
  return HashKey{splitmix64(seed.a ^ splitmix64(n)), splitmix64(seed.b + n)};
}

std::uint64_t siphash13(HashKey key, std::string_view bytes) noexcept {
  return siphash<1, 3>(key, bytes);
}

std::uint64_t siphash24(HashKey key, std::string_view bytes) noexcept {
  return siphash<2, 4>(key, bytes);
}

}  // namespace corvane::common
