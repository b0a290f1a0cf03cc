/*
 * Exercises ConnectorBridge, which cuts a token sequence into fixed-size chunks keyed by
 * namespace, the two numbers given to create, a prefix hash and a chunk index. It stores full
 * chunks through a KvConnector, and extends or probes a prompt's reusable prefix from chunks
 * already stored. ScriptedConnector scripts lookup_batch answers and fetch results and records
 * every call, so tests can see which chunks were looked up, fetched or stored; honest builds the
 * fetch answers a correct store would give. Connector and extraction failures never reach the
 * caller: they become debug events under kConnectorBridgeTarget, read back through TestLogSink.
 * The last two tests run against a real LocalTiered store fed from a PagedKvCache sequence.
 */
#include "engine/connector/connector_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

#include "common/logging.h"
#include "kv/local_tiered.h"
#include "kv/paged_cache.h"

namespace corvane::engine {
namespace {

using kv::ConnectorError;
using kv::ConnectorResult;
using kv::ConnectorTask;
using kv::FetchMode;
using kv::KvConnectorKey;
using kv::KvFetchResult;
using kv::KvPayload;
using kv::KvStoreRequest;
using kv::LookupResult;
using Ids = std::vector<std::uint32_t>;
using testing::ElementsAre;

// Consecutive ids from first, so no two positions hold the same token.
Ids iota_tokens(std::size_t n, std::uint32_t first = 1000) {
  Ids ids(n);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// One head of dimension two per layer: keys and values each hold tokens * 2 copies of fill, so
// fill tells chunks apart and equality compares every float.
KvPayload payload(std::uint64_t tokens, float fill = 0.5f, std::uint64_t layers = 2) {
  KvPayload p{{}, layers, tokens, 1, 2};
  for (std::uint64_t l = 0; l < layers; ++l) p.layers.push_back({std::vector<float>(tokens * 2, fill), std::vector<float>(tokens * 2, fill)});
  return p;
}

// A connector whose answers the test sets, recording every call.
class ScriptedConnector final : public kv::KvConnector {
 public:
  // Returned whole by every lookup_batch, whatever keys were sent; fewer entries than keys ends
  // the bridge's walk early.
  std::vector<LookupResult> lookups;
  std::optional<ConnectorError> lookup_error;
  std::optional<ConnectorError> store_error;
  // Answers fetches; by default the payload and tokens a store of the key would have held.
  std::function<ConnectorResult<KvFetchResult>(const KvConnectorKey&)> on_fetch;
  std::vector<KvStoreRequest> stored;
  std::vector<KvConnectorKey> fetched;
  std::vector<std::vector<KvConnectorKey>> looked_up;
  // Counts method entries rather than task runs, so a count left unchanged means the bridge never
  // called the connector at all.
  int calls = 0;

  // The single-key lookup answers miss at once and records nothing.
  ConnectorTask<ConnectorResult<LookupResult>> lookup(KvConnectorKey) override {
    ++calls;
    return ConnectorTask<ConnectorResult<LookupResult>>::ready(LookupResult::miss());
  }
  ConnectorTask<ConnectorResult<std::vector<LookupResult>>> lookup_batch(std::vector<KvConnectorKey> keys) override {
    ++calls;
    return ConnectorTask<ConnectorResult<std::vector<LookupResult>>>(
        [this, keys = std::move(keys)]() -> ConnectorResult<std::vector<LookupResult>> {
          looked_up.push_back(keys);
          if (lookup_error) return std::unexpected(*lookup_error);
          return lookups;
        });
  }
  ConnectorTask<ConnectorResult<void>> store(KvStoreRequest request) override {
    ++calls;
    return ConnectorTask<ConnectorResult<void>>([this, r = std::move(request)]() mutable -> ConnectorResult<void> {
      if (store_error) return std::unexpected(*store_error);
      stored.push_back(std::move(r));
      return {};
    });
  }
  ConnectorTask<ConnectorResult<KvFetchResult>> fetch(KvConnectorKey key, FetchMode) override {
    ++calls;
    // on_fetch has to be set before any test that reaches a fetch.
    return ConnectorTask<ConnectorResult<KvFetchResult>>([this, key = std::move(key)] {
      fetched.push_back(key);
      return on_fetch(key);
    });
  }
  void prefetch(const KvConnectorKey&, FetchMode) override { ++calls; }
};

// Keeps only bridge events and requires each one to be at debug level, so a bridge message logged
// louder fails whichever test reads it.
std::vector<common::LogEvent> bridge_events(const common::TestLogSink& sink) {
  std::vector<common::LogEvent> out;
  for (auto& e : sink.events()) {
    if (e.target == kConnectorBridgeTarget) {
      EXPECT_EQ(e.level, spdlog::level::debug) << e.message;
      out.push_back(e);
    }
  }
  return out;
}

std::vector<std::string> bridge_messages(const common::TestLogSink& sink) {
  std::vector<std::string> out;
  for (auto& e : bridge_events(sink)) out.push_back(e.message);
  return out;
}

// Every helper bridge uses namespace "ns", 0 in the slot before the cost and a layer count of 2;
// these reappear as {"ns", 0, 2, ...} in the keys it builds.
ConnectorBridge active(std::shared_ptr<kv::KvConnector> connector, std::uint64_t chunk_size = 256,
                       double cost = 0.05, bool store_class = true) {
  auto bridge = ConnectorBridge::create(std::move(connector), "ns", chunk_size, 0, cost, 2, store_class);
  EXPECT_TRUE(bridge);
  return std::move(*bridge);
}

// The payload and tokens of a prompt's chunk as an honest store returns them.
std::function<ConnectorResult<KvFetchResult>(const KvConnectorKey&)> honest(const Ids& prompt) {
  return [prompt](const KvConnectorKey& key) -> ConnectorResult<KvFetchResult> {
    // A chunk's tokens are the whole prompt prefix up to the chunk's end, not just its own rows:
    // chunk 1 of 256 returns prompt[0, 512), which the bridge compares with the prompt.
    const std::uint64_t end = std::uint64_t{key.chunk_index + 1} * key.num_tokens;
    // The payload is filled with the chunk index, so tests can tell which chunk a payload came
    // from.
    return KvFetchResult{key, {}, payload(key.num_tokens, static_cast<float>(key.chunk_index)),
                         Ids(prompt.begin(), prompt.begin() + end), {}};
  };
}

TEST(ConnectorBridgeTest, CreateRaisesItsLimits) {
  auto connector = std::make_shared<ScriptedConnector>();
  // Chunk size 0 is raised to 1 and a negative cost limit to 0; a false store flag gives class 0.
  const ConnectorBridge zero = active(connector, 0, -1.0, false);
  EXPECT_TRUE(zero.active());
  EXPECT_EQ(zero.chunk_size(), 1u);
  EXPECT_EQ(zero.max_cost_per_token(), 0.0);
  EXPECT_EQ(zero.store_class(), 0u);
  EXPECT_EQ(active(connector, 8, std::nan("")).max_cost_per_token(), 0.0);
  EXPECT_EQ(active(connector, 8, 0.25).max_cost_per_token(), 0.25);

  // inactive() still reports the defaults of a 256-token chunk and class 1, with no namespace and
  // no layers.
  const ConnectorBridge off = ConnectorBridge::inactive();
  EXPECT_FALSE(off.active());
  EXPECT_EQ(off.chunk_size(), 256u);
  EXPECT_EQ(off.store_class(), 1u);
  EXPECT_EQ(off.namespace_name(), "");
  EXPECT_EQ(off.num_layers(), 0u);
}

TEST(ConnectorBridgeTest, StoresOnlyFullChunksOfTheHeldTokens) {
  common::TestLogSink sink;
  auto connector = std::make_shared<ScriptedConnector>();
  ConnectorBridge bridge = active(connector);
  const Ids tokens = iota_tokens(300);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cuts;
  const ChunkPayloadSource extract = [&](std::uint64_t start, std::uint64_t n) -> std::expected<KvPayload, EngineError> {
    cuts.emplace_back(start, n);
    return payload(n, static_cast<float>(start));
  };

  // With 300 held tokens and chunks of 256 there is one full chunk, [0, 256); the 44 tokens left
  // over are never extracted.
  bridge.store_chunks(tokens, 300, extract);
  ASSERT_EQ(connector->stored.size(), 1u);
  EXPECT_THAT(cuts, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{0, 256}));
  const KvStoreRequest& r = connector->stored[0];
  const auto chunks = kv::chunk_tokens(tokens, 256);
  // The key carries the helper's create arguments, the hash of the first chunk from chunk_tokens,
  // chunk index 0 and its 256 tokens.
  EXPECT_EQ(r.key, (KvConnectorKey{"ns", 0, 2, (*chunks)[0].prefix_hash, 0, 256}));
  EXPECT_EQ(r.payload, payload(256, 0.0f));
  // Stored tokens run from the start of the sequence to the end of the chunk.
  EXPECT_EQ(r.tokens, Ids(tokens.begin(), tokens.begin() + 256));
  EXPECT_EQ(r.eviction_class, 1u);
  EXPECT_FALSE(r.ttl);

  // Fewer held tokens than a chunk: nothing, silently.
  bridge.store_chunks(tokens, 255, extract);
  EXPECT_EQ(connector->stored.size(), 1u);
  EXPECT_TRUE(bridge_events(sink).empty());

  // Every full chunk is offered, again, at its offset; the class follows the store flag.
  ConnectorBridge class0 = active(connector, 100, 0.05, false);
  cuts.clear();
  class0.store_chunks(tokens, 1000, extract);
  EXPECT_THAT(cuts, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{0, 100},
                                std::pair<std::uint64_t, std::uint64_t>{100, 100},
                                std::pair<std::uint64_t, std::uint64_t>{200, 100}));
  ASSERT_EQ(connector->stored.size(), 4u);
  EXPECT_EQ(connector->stored[3].key.chunk_index, 2u);
  // The third chunk's tokens are the prefix through 300, which is every token.
  EXPECT_EQ(connector->stored[3].tokens, tokens);
  EXPECT_EQ(connector->stored[3].eviction_class, 0u);
  // Stats are per bridge: the chunk stored by the first bridge is not counted here.
  EXPECT_EQ(class0.stats().chunks_stored, 3u);
}

TEST(ConnectorBridgeTest, StoreFailuresAreLoggedAndSkipped) {
  common::TestLogSink sink;
  auto connector = std::make_shared<ScriptedConnector>();
  ConnectorBridge bridge = active(connector, 4);
  const ChunkPayloadSource extract = [](std::uint64_t start, std::uint64_t n) -> std::expected<KvPayload, EngineError> {
    if (start == 4) return std::unexpected(EngineError("exported KV missing 'past_key_values.0.key'"));
    return payload(n);
  };
  // Twelve tokens give three chunks of 4. The chunk at 4 fails to extract and is skipped, while
  // the chunk at 8 is still stored, so stored[1] is chunk index 2.
  bridge.store_chunks(iota_tokens(12), 12, extract);
  ASSERT_EQ(connector->stored.size(), 2u);
  EXPECT_EQ(connector->stored[1].key.chunk_index, 2u);
  EXPECT_THAT(bridge_messages(sink),
              ElementsAre("KV connector extract failed; chunk not cached externally "
                          "error=exported KV missing 'past_key_values.0.key' chunk_start=4 num_tokens=4"));

  sink.clear();
  // Extraction now succeeds and the connector's store task fails; that failure is logged as well.
  connector->store_error = ConnectorError::backend("hot-tier allocation failed");
  bridge.store_chunks(iota_tokens(4), 4, extract);
  EXPECT_THAT(bridge_messages(sink),
              ElementsAre("KV connector store failed; chunk not cached externally "
                          "error=connector backend error: hot-tier allocation failed"));
}

TEST(ConnectorBridgeTest, ExtensionStopsAtTheTokenCap) {
  auto connector = std::make_shared<ScriptedConnector>();
  ConnectorBridge bridge = active(connector);
  const Ids prompt = iota_tokens(512);
  connector->lookups = {LookupResult::hot({1}), LookupResult::hot({2})};
  connector->on_fetch = honest(prompt);

  // Both full chunks are looked up in one batch, but the second would end at 512, past the cap of
  // 511, so only chunk 0 is fetched.
  const PrefixExtension ext = bridge.extend_prefix(prompt, 0, 511, FetchMode::Peek);
  ASSERT_EQ(connector->looked_up.size(), 1u);
  EXPECT_EQ(connector->looked_up[0].size(), 2u);
  ASSERT_EQ(ext.chunks.size(), 1u);
  EXPECT_EQ(connector->fetched.size(), 1u);
  EXPECT_EQ(ext.chunk_hits, 1u);
  EXPECT_EQ(ext.extended_tokens, 256u);
  EXPECT_EQ(ext.chunks[0].start, 0u);
  EXPECT_EQ(ext.chunks[0].num_tokens, 256u);
  EXPECT_EQ(ext.chunks[0].payload, payload(256, 0.0f));

  // A cap of exactly 512 admits the second chunk, whose payload fill of 1 marks chunk index 1.
  const PrefixExtension both = bridge.extend_prefix(prompt, 0, 512, FetchMode::Peek);
  ASSERT_EQ(both.chunks.size(), 2u);
  EXPECT_EQ(both.chunks[1].start, 256u);
  EXPECT_EQ(both.chunks[1].payload, payload(256, 1.0f));
}

TEST(ConnectorBridgeTest, AcceptanceRule) {
  const Ids prompt = iota_tokens(257);
  struct Case {
    LookupResult result;
    double cost_per_token;
    std::uint64_t fetched;
  };
  // A cold cost is divided by the chunk's 256 tokens and compared with the limit: 12.8 / 256 =
  // 0.05 passes a limit of 0.05 and fails 0.04. A zero cost passes a zero limit, a NaN cost never
  // passes, and a miss is never fetched.
  const Case cases[] = {
      {LookupResult::hot({}), 0.0, 1},
      {LookupResult::cold(12.8, 1024), 0.05, 1},
      {LookupResult::cold(12.8, 1024), 0.04, 0},
      {LookupResult::cold(0.0, 1024), 0.0, 1},
      {LookupResult::cold(std::nan(""), 1024), 1.0, 0},
      {LookupResult::miss(), 1.0, 0},
  };
  for (const Case& c : cases) {
    auto connector = std::make_shared<ScriptedConnector>();
    connector->lookups = {c.result};
    connector->on_fetch = honest(prompt);
    ConnectorBridge bridge = active(connector, 256, c.cost_per_token);
    EXPECT_EQ(bridge.extend_prefix(prompt, 0, 256, FetchMode::Peek).chunk_hits, c.fetched) << c.result.cost();
    EXPECT_EQ(connector->fetched.size(), c.fetched);
    // probe_prefix applies the same rule without fetching and reports the hits plus 256 tokens for
    // each hit.
    EXPECT_EQ(bridge.probe_prefix(prompt, 0), (PrefixProbe{c.fetched, 256 * c.fetched}));
  }
}

TEST(ConnectorBridgeTest, AMissEndsTheWalk) {
  auto connector = std::make_shared<ScriptedConnector>();
  ConnectorBridge bridge = active(connector, 4);
  const Ids prompt = iota_tokens(13);
  connector->on_fetch = honest(prompt);
  // A 13-token prompt with chunks of 4 has three full chunks; a miss on the first stops the walk
  // even though the next two are hot.
  connector->lookups = {LookupResult::miss(), LookupResult::hot({}), LookupResult::hot({})};
  const PrefixExtension none = bridge.extend_prefix(prompt, 0, 12, FetchMode::Peek);
  EXPECT_TRUE(none.chunks.empty());
  EXPECT_TRUE(connector->fetched.empty());

  // A miss on the second chunk keeps only chunk 0, and the probe stops there too: one hit, 4
  // tokens.
  connector->lookups = {LookupResult::hot({}), LookupResult::miss(), LookupResult::hot({})};
  EXPECT_EQ(bridge.extend_prefix(prompt, 0, 12, FetchMode::Peek).chunks.size(), 1u);
  EXPECT_EQ(bridge.probe_prefix(prompt, 0), (PrefixProbe{1, 4}));
  // Fewer results than keys: only as far as both go.
  connector->lookups = {LookupResult::hot({})};
  EXPECT_EQ(bridge.extend_prefix(prompt, 0, 12, FetchMode::Peek).chunks.size(), 1u);
}

TEST(ConnectorBridgeTest, ExtensionStartsAtTheMatchedChunk) {
  auto connector = std::make_shared<ScriptedConnector>();
  ConnectorBridge bridge = active(connector, 4);
  const Ids prompt = iota_tokens(14);
  connector->on_fetch = honest(prompt);
  connector->lookups = {LookupResult::hot({}), LookupResult::hot({})};
  // Matched 4 is chunk 1's start. 14 tokens leave full chunks [4, 8) and [8, 12), so the batch
  // holds two keys beginning at chunk index 1, and the cap of 100 does not bind.
  const PrefixExtension ext = bridge.extend_prefix(prompt, 4, 100, FetchMode::Peek);
  ASSERT_EQ(connector->looked_up.back().size(), 2u);
  EXPECT_EQ(connector->looked_up.back()[0].chunk_index, 1u);
  ASSERT_EQ(ext.chunks.size(), 2u);
  EXPECT_EQ(ext.chunks[0].start, 4u);
  EXPECT_EQ(ext.chunks[1].start, 8u);

  // Nothing when matched is not on a chunk boundary, covers the prompt, or no full chunk is left.
  const int calls = connector->calls;
  // 3 is not a multiple of 4, 14 is the whole prompt, and 12 leaves only 2 tokens; each case
  // returns before any connector call, as the unchanged count shows.
  EXPECT_TRUE(bridge.extend_prefix(prompt, 3, 100, FetchMode::Peek).chunks.empty());
  EXPECT_TRUE(bridge.extend_prefix(prompt, 14, 100, FetchMode::Peek).chunks.empty());
  EXPECT_TRUE(bridge.extend_prefix(prompt, 12, 100, FetchMode::Peek).chunks.empty());
  EXPECT_EQ(bridge.probe_prefix(prompt, 3), PrefixProbe{});
  EXPECT_EQ(bridge.probe_prefix(prompt, 12), PrefixProbe{});
  EXPECT_EQ(connector->calls, calls);

  ConnectorBridge big = active(connector, 256);
  // 100 is not a boundary of 256-token chunks, so nothing is looked up.
  EXPECT_EQ(big.probe_prefix(iota_tokens(300), 100), PrefixProbe{});
  EXPECT_EQ(connector->calls, calls);
}

TEST(ConnectorBridgeTest, PayloadCheckEndsTheExtension) {
  common::TestLogSink sink;
  auto connector = std::make_shared<ScriptedConnector>();
  ConnectorBridge bridge = active(connector, 256);
  const Ids prompt = iota_tokens(1024);
  // Three hot results and a cap of 1023 allow chunks 0 to 2. Each case spoils only chunk 1, so
  // chunk 0 is kept and the walk ends there.
  connector->lookups = std::vector<LookupResult>(3, LookupResult::hot({}));
  struct Case {
    const char* what;
    std::function<void(KvFetchResult&)> spoil;
    const char* event;
  };
  const char* mismatched = "KV connector fetch returned mismatched payload; ending prefix extension";
  const Case cases[] = {
      {"255 tokens", [](KvFetchResult& f) { f.payload = payload(255, 1.0f); }, mismatched},
      {"short values", [](KvFetchResult& f) { f.payload.layers[1].values.pop_back(); }, mismatched},
      {"other layer count", [](KvFetchResult& f) { f.payload = payload(256, 1.0f, 3); }, mismatched},
      {"other tokens", [](KvFetchResult& f) { f.tokens[300] += 1; },
       "KV connector fetch returned KV stored for other tokens; ending prefix extension chunk_start=256"},
      {"no tokens", [](KvFetchResult& f) { f.tokens.clear(); },
       "KV connector fetch returned KV stored for other tokens; ending prefix extension chunk_start=256"},
  };
  for (const Case& c : cases) {
    sink.clear();
    // Captures the current case by reference; the callable is replaced on every iteration before
    // it runs.
    connector->on_fetch = [&](const KvConnectorKey& key) {
      auto result = honest(prompt)(key);
      if (key.chunk_index == 1) c.spoil(*result);
      return result;
    };
    const PrefixExtension ext = bridge.extend_prefix(prompt, 0, 1023, FetchMode::Peek);
    ASSERT_EQ(ext.chunks.size(), 1u) << c.what;
    EXPECT_EQ(ext.extended_tokens, 256u);
    EXPECT_THAT(bridge_messages(sink), ElementsAre(c.event)) << c.what;
  }
}

TEST(ConnectorBridgeTest, ConnectorFailuresAreLoggedNotReturned) {
  common::TestLogSink sink;
  auto connector = std::make_shared<ScriptedConnector>();
  ConnectorBridge bridge = active(connector, 4);
  const Ids prompt = iota_tokens(12);
  // A failed batch lookup yields nothing, and extend and probe each log it in their own wording.
  connector->lookup_error = ConnectorError::backend(kv::kConnectorMutexPoisoned);
  EXPECT_TRUE(bridge.extend_prefix(prompt, 0, 11, FetchMode::Peek).chunks.empty());
  EXPECT_EQ(bridge.probe_prefix(prompt, 0), PrefixProbe{});
  EXPECT_THAT(bridge_messages(sink),
              ElementsAre("KV connector lookup_batch failed; not extending prefix "
                          "error=connector backend error: connector mutex poisoned",
                          "KV connector lookup_batch failed; recomputing prefix "
                          "error=connector backend error: connector mutex poisoned"));

  sink.clear();
  connector->lookup_error.reset();
  connector->lookups = std::vector<LookupResult>(3, LookupResult::hot({}));
  // With a cap of 11 only chunks 0 and 1 fit. Chunk 1's fetch fails, so the extension keeps chunk
  // 0 and logs the error.
  connector->on_fetch = [&](const KvConnectorKey& key) -> ConnectorResult<KvFetchResult> {
    if (key.chunk_index == 1) return std::unexpected(ConnectorError::not_found());
    return honest(prompt)(key);
  };
  const PrefixExtension ext = bridge.extend_prefix(prompt, 0, 11, FetchMode::Peek);
  EXPECT_EQ(ext.chunks.size(), 1u);
  EXPECT_THAT(bridge_messages(sink), ElementsAre("KV connector fetch failed; ending prefix extension "
                                                 "error=KV not found for the requested key"));
}

TEST(ConnectorBridgeTest, ProbeReportsWhatCouldBeImported) {
  common::TestLogSink sink;
  auto connector = std::make_shared<ScriptedConnector>();
  ConnectorBridge bridge = active(connector, 4, 0.25);
  const Ids prompt = iota_tokens(20);
  // From matched 4 the chunks are 1 to 4. Against a limit of 0.25, cold 1.0 over 4 tokens is 0.25
  // and passes, while 1.5 over 4 is 0.375 and stops the walk before the last hot result.
  connector->lookups = {LookupResult::hot({}), LookupResult::cold(1.0, 8), LookupResult::cold(1.5, 8),
                        LookupResult::hot({})};
  // No token cap and no fetch: from chunk 1 on, the hot and the affordable cold chunk count.
  EXPECT_EQ(bridge.probe_prefix(prompt, 4), (PrefixProbe{2, 8}));
  EXPECT_TRUE(connector->fetched.empty());
  EXPECT_THAT(bridge_messages(sink),
              ElementsAre("KV connector could extend prefix reuse (materialization deferred in K3) "
                          "chunk_hits=2 would_extend_tokens=8"));

  sink.clear();
  connector->lookups = {LookupResult::miss()};
  EXPECT_EQ(bridge.probe_prefix(prompt, 0), PrefixProbe{});
  EXPECT_TRUE(bridge_messages(sink).empty());
}

TEST(ConnectorBridgeTest, StatisticsCountPerRequestUntilReset) {
  auto connector = std::make_shared<ScriptedConnector>();
  ConnectorBridge bridge = active(connector, 4);
  const Ids prompt = iota_tokens(9);
  connector->lookups = {LookupResult::hot({}), LookupResult::hot({})};
  connector->on_fetch = honest(prompt);
  // Extension fetches chunks 0 and 1 (8 tokens), the probe finds the same two, and storing 9 held
  // tokens writes two chunks. All of these add up in one ConnectorStats until reset_stats zeroes
  // it.
  bridge.extend_prefix(prompt, 0, 8, FetchMode::Peek);
  bridge.probe_prefix(prompt, 0);
  bridge.store_chunks(prompt, 9, [](std::uint64_t, std::uint64_t n) -> std::expected<KvPayload, EngineError> {
    return payload(n);
  });
  EXPECT_EQ(bridge.stats(), (ConnectorStats{4, 2, 8, 8, 2}));
  bridge.reset_stats();
  EXPECT_EQ(bridge.stats(), ConnectorStats{});
}

TEST(ConnectorBridgeTest, AnInactiveBridgeMakesNoCalls) {
  common::TestLogSink sink;
  auto connector = std::make_shared<ScriptedConnector>();
  connector->lookups = std::vector<LookupResult>(4, LookupResult::hot({}));
  // inactive() is given a connector with hot answers, yet no store, extension or probe reaches it,
  // logs anything or counts anything.
  ConnectorBridge bridge = ConnectorBridge::inactive(connector);
  const Ids prompt = iota_tokens(1024);
  bool extracted = false;
  bridge.store_chunks(prompt, 1024, [&](std::uint64_t, std::uint64_t n) -> std::expected<KvPayload, EngineError> {
    extracted = true;
    return payload(n);
  });
  EXPECT_TRUE(bridge.extend_prefix(prompt, 0, 1023, FetchMode::Peek).chunks.empty());
  EXPECT_EQ(bridge.probe_prefix(prompt, 0), PrefixProbe{});
  EXPECT_FALSE(extracted);
  EXPECT_EQ(connector->calls, 0);
  EXPECT_TRUE(bridge_events(sink).empty());
  EXPECT_EQ(bridge.stats(), ConnectorStats{});
}

// A finished sequence in the paged cache, its chunks cut the way the engine cuts the runner's
// exported KV: rows [start, start + n) of every layer, [kv_heads][tokens][head_dim].
class PagedSequence {
 public:
  static constexpr std::uint64_t kHeads = 2;
  static constexpr std::uint64_t kDim = 3;
  static constexpr std::uint64_t kLayers = 2;

  // Appends one token at a time, each with a key row and a value row per layer; each value row is
  // the key row plus 0.5.
  explicit PagedSequence(std::uint64_t tokens)
      : cache_(kv::PagedKvCache::with_tensor_storage(4, kv::KvStorageDtype::F32,
                                                     std::vector<kv::LayerKvConfig>(kLayers, {kHeads, kDim}), 64)) {
    seq_ = cache_.create_sequence();
    for (std::uint64_t t = 0; t < tokens; ++t) {
      std::vector<std::vector<float>> rows;
      std::vector<kv::LayerRows> layers;
      for (std::uint64_t l = 0; l < kLayers; ++l) {
        rows.push_back(row(l, t, 0.0f));
        rows.push_back(row(l, t, 0.5f));
      }
      // rows holds a key row and a value row for each layer in turn, so layer l takes entries 2l
      // and 2l + 1.
      for (std::uint64_t l = 0; l < kLayers; ++l) layers.push_back({rows[2 * l], rows[2 * l + 1]});
      EXPECT_TRUE(cache_.append_kv(seq_, layers));
    }
  }

  // Distinct values per (layer, token, head, dim, key/value).
  static std::vector<float> row(std::uint64_t layer, std::uint64_t token, float value_offset) {
    std::vector<float> r;
    for (std::uint64_t h = 0; h < kHeads; ++h) {
      for (std::uint64_t d = 0; d < kDim; ++d) {
        // Values stay unique while token < 100 and head, dim < 10: layer 1, token 8, head 0, dim 0
        // is 10800 for keys and 10800.5 for values.
        r.push_back(static_cast<float>(layer * 10000 + token * 100 + h * 10 + d) + value_offset);
      }
    }
    return r;
  }

  std::expected<KvPayload, EngineError> cut(std::uint64_t start, std::uint64_t n) const {
    // Gathers the whole sequence on every call, then copies out only the requested rows.
    auto gathered = cache_.gather_sequence(seq_);
    if (!gathered) return std::unexpected(EngineError(gathered.error().to_string()));
    if (start + n > gathered->len) return std::unexpected(EngineError("rows beyond the sequence"));
    KvPayload p{{}, kLayers, n, kHeads, kDim};
    for (const kv::LayerKv& layer : gathered->layers) {
      kv::KvPayloadLayer out;
      for (std::uint64_t h = 0; h < kHeads; ++h) {
        // Gathered layers are laid out [head][token][dim], so a head's run for start begins at (h
        // * len + start) * kDim. With 22 tokens, head 1 and start 8 that is (22 + 8) * 3 = 90, and
        // n * kDim floats follow.
        const std::uint64_t base = (h * gathered->len + start) * kDim;
        out.keys.insert(out.keys.end(), layer.keys.begin() + base, layer.keys.begin() + base + n * kDim);
        out.values.insert(out.values.end(), layer.values.begin() + base, layer.values.begin() + base + n * kDim);
      }
      p.layers.push_back(std::move(out));
    }
    return p;
  }

 private:
  kv::PagedKvCache cache_;
  std::uint64_t seq_ = 0;
};

std::shared_ptr<kv::LocalTiered> tiered_store() {
  kv::LocalTieredConfig config;
  config.hot_page_tokens = 4;
  config.hot_pages = 64;
  auto store = kv::LocalTiered::create(config);
  EXPECT_TRUE(store);
  return *store;
}

TEST(ConnectorBridgeTest, ASecondBridgeImportsWhatTheFirstStored) {
  auto store = tiered_store();
  const Ids tokens = iota_tokens(22);  // prompt and generated tokens of a finished request
  const PagedSequence sequence(22);
  ConnectorBridge writer = *ConnectorBridge::create(store, "model", 8, 0, 0.05, 2, true);
  // 21 held tokens with chunks of 8 store two full chunks, [0, 8) and [8, 16); the 5 tokens left
  // over are not stored.
  writer.store_chunks(tokens, 21, [&](std::uint64_t s, std::uint64_t n) { return sequence.cut(s, n); });
  EXPECT_EQ(store->indexed_chunks(), 2u);

  // A later prompt that shares the first 20 tokens.
  Ids prompt(tokens.begin(), tokens.begin() + 20);
  prompt.push_back(7);
  ConnectorBridge reader = *ConnectorBridge::create(store, "model", 8, 0, 0.05, 2, true);
  // The new prompt has 21 tokens and a cap of 20, so at most the two 8-token chunks can be
  // imported, and both prefixes match the stored ones.
  const PrefixExtension ext = reader.extend_prefix(prompt, 0, prompt.size() - 1, FetchMode::Peek);
  ASSERT_EQ(ext.chunks.size(), 2u);
  EXPECT_EQ(ext.extended_tokens, 16u);
  for (const ConnectorChunk& chunk : ext.chunks) EXPECT_EQ(chunk.payload, *sequence.cut(chunk.start, 8));
  // Chunk 1's first value in layer 1 is token 8, head 0, dim 0 of the value rows.
  EXPECT_EQ(ext.chunks[1].payload.layers[1].values[0], PagedSequence::row(1, 8, 0.5f)[0]);

  // Another namespace, layer count or diverging prompt finds nothing.
  ConnectorBridge other_ns = *ConnectorBridge::create(store, "other", 8, 0, 0.05, 2, true);
  EXPECT_TRUE(other_ns.extend_prefix(prompt, 0, 20, FetchMode::Peek).chunks.empty());
  ConnectorBridge other_layers = *ConnectorBridge::create(store, "model", 8, 0, 0.05, 3, true);
  EXPECT_TRUE(other_layers.extend_prefix(prompt, 0, 20, FetchMode::Peek).chunks.empty());
  Ids diverging = prompt;
  // Position 9 lies in chunk 1, so chunk 0 is still found and chunk 1 is not.
  diverging[9] = 1;
  EXPECT_EQ(reader.extend_prefix(diverging, 0, 20, FetchMode::Peek).chunks.size(), 1u);
}

TEST(ConnectorBridgeTest, KvStoredUnderACollidingHashIsRefused) {
  common::TestLogSink sink;
  auto store = tiered_store();
  const Ids victim = iota_tokens(9, 1);
  const Ids other = iota_tokens(9, 500);
  // The store holds KV of `other` under the key of the victim's first chunk, as a 64-bit hash
  // collision between the two prompts would leave it.
  const auto victim_chunks = kv::chunk_tokens(victim, 8);
  // The key is the victim's chunk 0 key, while the tokens are other's first 8, followed by no TTL
  // and eviction class 1.
  KvStoreRequest collided{{"model", 0, 2, (*victim_chunks)[0].prefix_hash, 0, 8},
                          payload(8), Ids(other.begin(), other.begin() + 8), std::nullopt, 1};
  ASSERT_TRUE(store->store(std::move(collided)).run());

  ConnectorBridge bridge = *ConnectorBridge::create(store, "model", 8, 0, 0.05, 2, true);
  // The lookup finds the key, but the returned tokens differ from the victim's, so the chunk is
  // refused and nothing is imported.
  EXPECT_TRUE(bridge.extend_prefix(victim, 0, 8, FetchMode::Peek).chunks.empty());
  EXPECT_THAT(bridge_messages(sink),
              ElementsAre("KV connector fetch returned KV stored for other tokens; ending prefix extension "
                          "chunk_start=0"));
}

}  // namespace
}  // namespace corvane::engine
