/*
 * Checks the ChaCha block function against fixed keystream vectors for 8, 12 and 20 rounds, then
 * checks that ChaCha12Rng hands out the 12-round keystream word by word. zero_key_state builds a
 * block input in which only the constant words and a 64-bit counter are set. hex_le turns an
 * output block into the byte-order hex that the vectors are written in. The generator tests tie
 * key bytes to state words and follow the counter across refills. They also confirm that equal u64
 * seeds give equal streams, while different seeds, and two entropy seeds, differ somewhere in a
 * short run.
 */
#include "engine/chacha.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace corvane::engine {
namespace {

// Emits each word's four bytes lowest first, as two lowercase hex digits each, so 0x0a0b0c0d
// becomes "0d0c0b0a" and a 16-word block becomes 128 characters.
std::string hex_le(const std::array<std::uint32_t, 16>& words) {
  std::string out;
  // Two digits plus the terminator that snprintf writes.
  char buf[3];
  for (auto w : words)
    for (int b = 0; b < 4; ++b) {
      std::snprintf(buf, sizeof buf, "%02x", (w >> (8 * b)) & 0xff);
      out += buf;
    }
  return out;
}

// Words 4 to 11 and 14 to 15 stay zero from the brace initialiser. The counter's low half goes to
// word 12 and its high half to word 13, so counter 1 sets word 12 to 1 and word 13 to 0.
std::array<std::uint32_t, 16> zero_key_state(std::uint64_t counter) {
  std::array<std::uint32_t, 16> s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  s[12] = static_cast<std::uint32_t>(counter);
  s[13] = static_cast<std::uint32_t>(counter >> 32);
  return s;
}

// Published keystreams of the all-zero 256-bit key and 64-bit IV (the ChaCha test-vector
// draft, TC1 for 8 and 12 rounds; RFC 7539 A.1 for 20 rounds).
TEST(ChaChaBlock, ZeroKeyKeystreamsOfPublishedVectors) {
  struct Case {
    int rounds;
    std::uint64_t counter;
    const char* keystream;
  };
  const Case cases[] = {
      {8, 0,
       "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e984ce172b9216f419f44536745"
       "6d5619314a42a3da86b001387bfdb80e0cfe42"},
      {12, 0,
       "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f0564f879d27ae3c02ce82834ac"
       "fa8c793a629f2ca0de6919610be82f411326be"},
      {12, 1,
       "0bd58841203e74fe86fc71338ce0173dc628ebb719bdcbcc151585214cc089b442258dcda14cf111c602b8971b"
       "8cc843e91e46ca905151c02744a6b017e69316"},
      {20, 0,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8"
       "d84a376a43b8f41518a11cc387b669b2ee6586"},
      {20, 1,
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074"
       "d839d531ed1f28510afb45ace10a1f4b794d6f"},
  };
  for (const auto& c : cases) {
    // Labels any failing comparison with its round count and block number.
    SCOPED_TRACE(testing::Message() << c.rounds << " rounds, block " << c.counter);
    EXPECT_EQ(hex_le(chacha_block(zero_key_state(c.counter), c.rounds)), c.keystream);
  }
}

// RFC 8439 section 2.3.2: a key with every byte different, a non-zero nonce and counter.
TEST(ChaChaBlock, Rfc8439BlockFunction) {
  const std::array<std::uint32_t, 16> input = {
      0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
      0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
      0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::array<std::uint32_t, 16> expected = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha_block(input, 20), expected);
}

// The generator reads the 12-round keystream word by word, four blocks per refill, and the
// block counter carries on across refills.
TEST(ChaCha12Rng, WordsAreTheKeystreamAcrossRefills) {
  ChaCha12Rng rng(std::array<std::uint8_t, 32>{});
  // Nine blocks at four per refill cross two refills, at blocks 4 and 8, so the counter must carry
  // on through both for every word to match.
  for (std::uint64_t block = 0; block < 9; ++block) {
    const auto expected = chacha_block(zero_key_state(block), 12);
    for (std::size_t i = 0; i < 16; ++i)
      ASSERT_EQ(rng.next_u32(), expected[i]) << "block " << block << " word " << i;
  }
}

TEST(ChaCha12Rng, KeyBytesAreLittleEndianWords) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto state = zero_key_state(0);
  // Word 4 + i packs key bytes 4i to 4i + 3 lowest first, so word 4 is 0x03020100 and word 11 is
  // 0x1f1e1d1c.
  for (std::size_t i = 0; i < 8; ++i)
    state[4 + i] = static_cast<std::uint32_t>(4 * i) | static_cast<std::uint32_t>(4 * i + 1) << 8 |
                   static_cast<std::uint32_t>(4 * i + 2) << 16 |
                   static_cast<std::uint32_t>(4 * i + 3) << 24;
  ChaCha12Rng rng(key);
  // Only the first word is compared; it already depends on every key word through the rounds.
  EXPECT_EQ(rng.next_u32(), chacha_block(state, 12)[0]);
}

TEST(ChaCha12Rng, SeedsFixTheStream) {
  auto a = ChaCha12Rng::from_u64(42);
  auto b = ChaCha12Rng::from_u64(42);
  auto c = ChaCha12Rng::from_u64(43);
  bool differs = false;
  for (int i = 0; i < 200; ++i) {
    const auto x = a.next_u32();
    ASSERT_EQ(x, b.next_u32());
    // Seed 43 only has to differ somewhere in the 200 words; individual equal words are allowed.
    differs = differs || x != c.next_u32();
  }
  EXPECT_TRUE(differs);

  auto e1 = ChaCha12Rng::from_entropy();
  auto e2 = ChaCha12Rng::from_entropy();
  bool entropy_differs = false;
  // Two entropy-seeded generators only need to differ within eight words for the check to pass.
  for (int i = 0; i < 8; ++i) entropy_differs = entropy_differs || e1.next_u32() != e2.next_u32();
  EXPECT_TRUE(entropy_differs);
}

}  // namespace
}  // namespace corvane::engine
