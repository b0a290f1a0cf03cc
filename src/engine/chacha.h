#pragma once

// The request random generator: the ChaCha stream cipher with 12 rounds, keyed by a 32-byte
// seed, read as little-endian 32-bit words. Nonce 0 and a 64-bit block counter from 0, so the
// words are those of the original (64-bit nonce) ChaCha keystream of the key.

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::engine {

// One ChaCha block: `rounds` rounds (an even number) over the 16-word input state, with the
// input added back in.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input,
                                           int rounds);

class ChaCha12Rng {
 public:
  static constexpr std::size_t kBufferWords = 64;  // four blocks per refill

  explicit ChaCha12Rng(const std::array<std::uint8_t, 32>& key);
  // Deterministic: the 64-bit seed is spread over the key by a PCG32 sequence, so equal seeds
  // give equal streams.
  static ChaCha12Rng from_u64(std::uint64_t seed);
  // Keyed with 32 bytes from the operating system's random source.
  static ChaCha12Rng from_entropy();

  std::uint32_t next_u32();

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;  // next block to generate
  std::array<std::uint32_t, kBufferWords> buffer_{};
  std::size_t index_ = kBufferWords;  // a fresh generator refills on its first draw
};

}  // namespace corvane::engine
