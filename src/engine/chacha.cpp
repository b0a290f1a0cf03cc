/*
 * Generates random 32-bit words from the ChaCha block function with 12 rounds. A generator is
 * keyed either from a 64-bit seed spread over the key by PCG32 output, or from operating-system
 * entropy. next_u32 hands out words from a 64-word buffer. refill fills that buffer with four
 * consecutive blocks and raises the block counter by one per block.
 */
#include "engine/chacha.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <random>

namespace corvane::engine {

namespace {

constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input,
                                           int rounds) {
  // Each loop pass is a double round, a column round followed by a diagonal round. So `rounds`
  // counts single rounds, and 12 gives six passes.
  auto x = input;
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // The input state is added back so the output is not just a reversible permutation of it.
  for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

ChaCha12Rng::ChaCha12Rng(const std::array<std::uint8_t, 32>& key) {
  // Key bytes are read little-endian, four per word, so key byte 0 becomes the low byte of
  // key_[0].
  for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = load_le32(key.data() + 4 * i);
}

ChaCha12Rng ChaCha12Rng::from_u64(std::uint64_t seed) {
  // PCG32 (XSH-RR) output words, one per 4 key bytes.
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < key.size(); i += 4) {
    // Each key word takes one LCG step. The output step folds high state bits into 32 bits and
    // then rotates by the top 5 bits of the state.
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    // Each word is written low byte first, which matches load_le32 reading it back.
    for (std::size_t b = 0; b < 4; ++b) key[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return ChaCha12Rng(key);
}

ChaCha12Rng ChaCha12Rng::from_entropy() {
  std::array<std::uint8_t, 32> key{};
  std::size_t filled = 0;
  while (filled < key.size()) {
    // getrandom may return fewer bytes than requested, so the loop keeps filling from where it
    // stopped. EINTR just retries.
    const ssize_t got = getrandom(key.data() + filled, key.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  // Any failure other than an interruption leaves the key partly filled. In that case the whole
  // key is overwritten from std::random_device.
  if (filled < key.size()) {
    // No getrandom (an old kernel or a sandbox): the library's own source of entropy.
    std::random_device device;
    for (auto& byte : key) byte = static_cast<std::uint8_t>(device());
  }
  return ChaCha12Rng(key);
}

std::uint32_t ChaCha12Rng::next_u32() {
  if (index_ >= kBufferWords) refill();
  return buffer_[index_++];
}

void ChaCha12Rng::refill() {
  std::array<std::uint32_t, 16> state{};
  for (std::size_t i = 0; i < 4; ++i) state[i] = kSigma[i];
  for (std::size_t i = 0; i < 8; ++i) state[4 + i] = key_[i];
  for (std::size_t block = 0; block < kBufferWords / 16; ++block) {
    // The 64-bit counter is split across words 12 and 13, low word first. Words 14 and 15 stay
    // zero as the nonce.
    state[12] = static_cast<std::uint32_t>(counter_);
    state[13] = static_cast<std::uint32_t>(counter_ >> 32);
    const auto out = chacha_block(state, 12);
    for (std::size_t i = 0; i < 16; ++i) buffer_[block * 16 + i] = out[i];
    ++counter_;
  }
  index_ = 0;
}

}  // namespace corvane::engine
