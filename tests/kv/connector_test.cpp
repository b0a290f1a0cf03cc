/*
 * Checks how token sequences are cut into chunk keys with a running FNV-1a prefix hash, how
 * KvPayload validates its shape, the connector error texts, the defaults of NullConnector, and the
 * poisoning rules of PoisonMutex. The hash tests rebuild the expected value from a local FNV-1a
 * over each token's four little-endian bytes. That lets the chunking code be checked against the
 * definition instead of against itself.
 */
#include "kv/connector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "kv/poison_mutex.h"

namespace corvane::kv {
namespace {

using Ids = std::vector<std::uint32_t>;

// FNV-1a straight from its definition, over a byte string.
std::uint64_t fnv1a_bytes(const std::vector<std::uint8_t>& bytes) {
  // The 64-bit FNV-1a offset basis; each byte is XORed in and then multiplied by the FNV prime,
  // wrapping mod 2^64.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Tokens are laid out low byte first, so 0x01020304 becomes bytes 04 03 02 01.
std::vector<std::uint8_t> le_bytes(const Ids& tokens) {
  std::vector<std::uint8_t> out;
  for (const std::uint32_t t : tokens) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(t >> (8 * b)));
  }
  return out;
}

// On an error the test fails here and gets an empty list, so the caller keeps running.
std::vector<KvChunkKey> chunks_of(const Ids& tokens, std::size_t size) {
  auto chunks = chunk_tokens(tokens, size);
  EXPECT_TRUE(chunks) << chunks.error().to_string();
  return chunks.value_or(std::vector<KvChunkKey>{});
}

TEST(ChunkTokens, CutsInOrderWithARunningHashOverTheWholeSequence) {
  const Ids tokens = {1, 0x01020304, 3, 0xffffffff, 5, 6, 7, 8, 9, 10};
  const auto chunks = chunks_of(tokens, 4);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].tokens, (Ids{1, 0x01020304, 3, 0xffffffff}));
  EXPECT_EQ(chunks[1].tokens, (Ids{5, 6, 7, 8}));
  EXPECT_EQ(chunks[2].tokens, (Ids{9, 10}));
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].chunk_index, i);
    // Chunk i hashes every token up to its own end: with 10 tokens and size 4, the prefixes are 4,
    // 8 and 10 tokens long.
    const Ids prefix(tokens.begin(), tokens.begin() + std::min<std::size_t>(4 * (i + 1), tokens.size()));
    EXPECT_EQ(chunks[i].prefix_hash, fnv1a_bytes(le_bytes(prefix))) << i;
  }
}

TEST(ChunkTokens, HashesDependOnEverythingBefore) {
  // Later chunks do not change an earlier chunk's hash.
  EXPECT_EQ(chunks_of({1, 2, 3, 4}, 4)[0].prefix_hash, chunks_of({1, 2, 3, 4, 5, 6, 7, 8}, 4)[0].prefix_hash);
  EXPECT_NE(chunks_of({1, 2, 3, 4}, 4)[0].prefix_hash, chunks_of({9, 2, 3, 4}, 4)[0].prefix_hash);
  // The same second chunk after different first chunks.
  EXPECT_NE(chunks_of({1, 2, 5, 6}, 2)[1].prefix_hash, chunks_of({1, 3, 5, 6}, 2)[1].prefix_hash);

  const auto zero = chunks_of({0}, 256);
  ASSERT_EQ(zero.size(), 1u);
  // A fixed expected value pins the exact hash of the one-token sequence {0}, so any change in
  // byte order or constants fails here.
  EXPECT_EQ(zero[0].prefix_hash, 0x4d25767f9dce13f5ULL);
}

TEST(ChunkTokens, EmptyInputAndZeroChunkSize) {
  EXPECT_TRUE(chunks_of({}, 4).empty());
  const auto zero = chunk_tokens(Ids{1, 2}, 0);
  ASSERT_FALSE(zero);
  // A zero chunk size is an error, not an empty result.
  EXPECT_EQ(zero.error().to_string(), "connector backend error: chunk_size must be greater than zero");
  // A chunk size beyond the sequence gives one short chunk.
  const auto one = chunks_of({7, 8, 9}, SIZE_MAX);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].tokens, (Ids{7, 8, 9}));
}

// Each layer gets keys of 1.0 and values of 2.0, each tokens*heads*dim floats long.
KvPayload payload(std::uint64_t layers, std::uint64_t tokens, std::uint64_t heads, std::uint64_t dim) {
  KvPayload p{{}, layers, tokens, heads, dim};
  for (std::uint64_t l = 0; l < layers; ++l) {
    p.layers.push_back({std::vector<float>(tokens * heads * dim, 1.0f), std::vector<float>(tokens * heads * dim, 2.0f)});
  }
  return p;
}

TEST(KvPayloadTest, Consistency) {
  // Each list holds 3*2*4 = 24 floats, matching the claimed shape.
  EXPECT_TRUE(payload(2, 3, 2, 4).is_consistent());
  EXPECT_TRUE((KvPayload{}).is_consistent());
  // Zero tokens means empty lists, which are still consistent.
  EXPECT_TRUE(payload(1, 0, 2, 4).is_consistent());

  KvPayload short_values = payload(2, 3, 2, 4);
  short_values.layers[1].values.pop_back();
  EXPECT_FALSE(short_values.is_consistent());

  KvPayload too_few_layers = payload(2, 1, 1, 1);
  // The payload claims three layers but holds only two.
  too_few_layers.num_layers = 3;
  EXPECT_FALSE(too_few_layers.is_consistent());

  KvPayload no_layers = payload(0, 1, 1, 1);
  no_layers.num_layers = 1;
  EXPECT_FALSE(no_layers.is_consistent());

  // Claimed sizes whose product wraps around to the empty lists' length are not consistent.
  KvPayload wrapped = payload(1, 0, 1, 1);
  // 2^32 tokens times 2^32 heads times dim 1 wraps to 0 in 64 bits, the length of the empty lists.
  wrapped.num_tokens = std::uint64_t{1} << 32;
  wrapped.num_kv_heads = std::uint64_t{1} << 32;
  EXPECT_FALSE(wrapped.is_consistent());
}

TEST(ConnectorErrorTest, Texts) {
  EXPECT_EQ(ConnectorError::not_found().to_string(), "KV not found for the requested key");
  EXPECT_EQ(ConnectorError::backend("disk full").to_string(), "connector backend error: disk full");
  EXPECT_EQ(ConnectorError::unsupported("Zstd compression").to_string(),
            "operation not supported by this connector: Zstd compression");
}

TEST(NullConnectorTest, KeepsEveryDefault) {
  NullConnector null;
  const KvConnectorKey key{"ns", 0, 1, 42, 0, 4};
  EXPECT_EQ(null.lookup(key).run(), LookupResult::miss());
  // One miss is returned per key, duplicates included.
  const auto batch = null.lookup_batch({key, key, key}).run();
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, std::vector<LookupResult>(3, LookupResult::miss()));
  EXPECT_TRUE(null.store(KvStoreRequest{key, payload(1, 4, 1, 1), {}, {}, 1}).run());
  const auto fetched = null.fetch(key, FetchMode::Peek).run();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().to_string(), "KV not found for the requested key");
  // prefetch returns nothing, so the test only checks that the call goes through.
  null.prefetch(key, FetchMode::Promote);
  EXPECT_TRUE(null.pin(key).run());
  EXPECT_TRUE(null.unpin(key).run());
  EXPECT_TRUE(null.remove(key).run());
  EXPECT_EQ(null.health_check().run(), HealthStatus::ok());
  const ConnectorCapabilities caps = null.capabilities();
  EXPECT_EQ(caps.tiers, std::vector<std::uint8_t>{0});
  // The capacity limit is the largest 64-bit value.
  EXPECT_EQ(caps.capacity_limit, 18446744073709551615ULL);
  EXPECT_FALSE(caps.compression || caps.pinning || caps.prefetch);
}

TEST(PoisonMutexTest, AHolderLeavingByExceptionPoisonsTheLock) {
  PoisonMutex mutex;
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(mutex.poisoned());
  // A holder that leaves its scope normally does not poison the lock.
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  // After a holder exits by exception, both lock and try_lock refuse from then on.
  EXPECT_TRUE(mutex.poisoned());
  EXPECT_FALSE(mutex.lock());
  EXPECT_FALSE(mutex.try_lock());
}

TEST(PoisonMutexTest, AnExceptionInFlightBeforeLockingDoesNotPoison) {
  PoisonMutex mutex;
  struct LocksDuringUnwind {
    PoisonMutex* m;
    // The lock is taken while an unrelated exception is already unwinding, and releasing it then
    // must not count as a holder failing.
    ~LocksDuringUnwind() { auto guard = m->lock(); }
  };
  try {
    LocksDuringUnwind locker{&mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.poisoned());
}

}  // namespace
}  // namespace corvane::kv
