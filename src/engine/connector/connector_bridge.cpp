/*
 * Links the engine's KV data to an external KV connector. Prompts are cut into fixed-size token
 * chunks, each keyed by namespace, model, layer count, prefix hash, chunk index and token count.
 * store_chunks offers a finished sequence's full chunks to the connector. extend_prefix and
 * probe_prefix batch-look-up the chunks that follow the locally matched prefix and walk them in
 * order until the first unacceptable one. Every connector call goes through block_on on the
 * bridge's runtime, and the operations add to the shared stats_.
 */
#include "engine/connector/connector_bridge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/logging.h"

namespace corvane::engine {
namespace {

std::shared_ptr<spdlog::logger> log() { return common::logger(kConnectorBridgeTarget); }

}  // namespace

std::expected<ConnectorBridge, EngineError> ConnectorBridge::create(std::shared_ptr<kv::KvConnector> connector,
                                                                    std::string namespace_name,
                                                                    std::uint64_t chunk_size, std::uint64_t model_id,
                                                                    double max_cost_per_token,
                                                                    std::uint64_t num_layers, bool store_class) {
  auto runtime = ConnectorRuntime::create();
  // The bridge becomes active only once a runtime exists, and block_on relies on that.
  if (!runtime) return std::unexpected(runtime.error().context("failed to build KV connector runtime: {}"));
  ConnectorBridge bridge;
  bridge.runtime_ = std::move(*runtime);
  bridge.namespace_ = std::move(namespace_name);
  bridge.connector_ = std::move(connector);
  // A key counts its chunk's tokens in 32 bits.
  bridge.chunk_size_ = std::clamp<std::uint64_t>(chunk_size, 1, std::numeric_limits<std::uint32_t>::max());
  bridge.model_id_ = model_id;
  bridge.num_layers_ = num_layers;
  // NaN fails every comparison, so std::max would pass it through; it is mapped to 0 explicitly
  // instead. With a limit of 0, only cold results with cost at most 0 are accepted.
  bridge.max_cost_per_token_ = std::isnan(max_cost_per_token) ? 0.0 : std::max(max_cost_per_token, 0.0);
  bridge.active_ = true;
  bridge.store_class_ = store_class ? 1 : 0;
  return bridge;
}

ConnectorBridge ConnectorBridge::inactive(std::shared_ptr<kv::KvConnector> connector) {
  ConnectorBridge bridge;
  bridge.connector_ = std::move(connector);
  // No runtime is set, so block_on would throw. For that reason every public operation checks
  // active_ first.
  return bridge;
}

template <typename T>
T ConnectorBridge::block_on(kv::ConnectorTask<T> task) {
  if (!runtime_) throw std::logic_error("active connector bridge always has a runtime");
  return runtime_->block_on(std::move(task));
}

kv::KvConnectorKey ConnectorBridge::key_for(const kv::KvChunkKey& chunk) const {
  // The token count is narrowed to 32 bits. create caps chunk_size_ so that any chunk from
  // candidates fits.
  return {namespace_,        model_id_, num_layers_, chunk.prefix_hash, chunk.chunk_index,
          static_cast<std::uint32_t>(chunk.tokens.size())};
}

std::vector<ConnectorBridge::Candidate> ConnectorBridge::candidates(std::span<const std::uint32_t> tokens,
                                                                    std::uint64_t first_chunk) const {
  // A failure in chunk_tokens yields no candidates rather than an error.
  auto chunks = kv::chunk_tokens(tokens, chunk_size_);
  std::vector<Candidate> out;
  if (!chunks) return out;
  for (std::size_t i = first_chunk; i < chunks->size(); ++i) {
    kv::KvChunkKey& chunk = (*chunks)[i];
    // Chunks are taken only while full. For example, 600 tokens with chunk size 256 give
    // candidates for chunks 0 and 1 only.
    if (chunk.tokens.size() != chunk_size_) break;  // only the last chunk can be short
    kv::KvConnectorKey key = key_for(chunk);
    // end counts from the prompt's start, not from first_chunk. For example, chunk index 2 of size
    // 256 ends at 768.
    out.push_back({std::move(chunk), std::move(key), (i + 1) * chunk_size_});
  }
  return out;
}

bool ConnectorBridge::acceptable(const kv::LookupResult& result, std::uint64_t num_tokens) const {
  switch (result.kind()) {
    case kv::LookupResult::Kind::Hot:
      return true;
    case kv::LookupResult::Kind::Cold:
      // A cold result passes when its cost is within the per-token limit times the chunk's tokens.
      // For example, 256 tokens at 0.5 allow a cost of up to 128.
      return result.cost() <= static_cast<double>(num_tokens) * max_cost_per_token_;
    case kv::LookupResult::Kind::Miss:
      break;
  }
  return false;
}

void ConnectorBridge::store_chunks(std::span<const std::uint32_t> tokens, std::uint64_t kv_tokens,
                                   const ChunkPayloadSource& extract) {
  if (!active_) return;
  // Only tokens whose KV is actually held can be stored, so the smaller of the two counts bounds
  // the chunks.
  const std::uint64_t n = std::min<std::uint64_t>(tokens.size(), kv_tokens);
  if (n < chunk_size_) return;
  const auto held = tokens.first(n);
  for (Candidate& c : candidates(held, 0)) {
    const std::uint64_t start = c.end - chunk_size_;
    // start is the chunk's first position, end minus the chunk size. For example, it is 256 for
    // the second chunk.
    auto payload = extract(start, chunk_size_);
    if (!payload) {
      log()->debug("KV connector extract failed; chunk not cached externally error={} chunk_start={} num_tokens={}",
                   payload.error().to_string(), start, chunk_size_);
      continue;
    }
    // Each request carries the tokens from position 0 through the chunk's end. extend_prefix
    // compares fetched tokens against the prompt to rule out hash collisions.
    kv::KvStoreRequest request{std::move(c.key), std::move(*payload),
                               std::vector<std::uint32_t>(held.begin(), held.begin() + c.end), std::nullopt,
                               store_class_};
    // A failed extract or store skips only that chunk; the later chunks are still attempted.
    auto stored = block_on(connector_->store(std::move(request)));
    if (!stored) {
      log()->debug("KV connector store failed; chunk not cached externally error={}", stored.error().to_string());
      continue;
    }
    ++stats_.chunks_stored;
  }
}

std::optional<std::vector<kv::LookupResult>> ConnectorBridge::lookup(const std::vector<Candidate>& cands,
                                                                     std::string_view failure) {
  std::vector<kv::KvConnectorKey> keys;
  keys.reserve(cands.size());
  for (const Candidate& c : cands) keys.push_back(c.key);
  // Keys are counted before the call, so a failed lookup still counts them.
  stats_.chunks_looked_up += keys.size();
  auto results = block_on(connector_->lookup_batch(std::move(keys)));
  if (!results) {
    log()->debug("{} error={}", failure, results.error().to_string());
    return std::nullopt;
  }
  return std::move(*results);
}

PrefixExtension ConnectorBridge::extend_prefix(std::span<const std::uint32_t> tokens, std::uint64_t matched,
                                               std::uint64_t max_tokens, kv::FetchMode mode) {
  PrefixExtension out;
  // An inactive bridge, a fully matched prompt, or a match not on a chunk boundary each give an
  // empty extension.
  if (!active_ || matched >= tokens.size() || matched % chunk_size_ != 0) return out;
  std::vector<Candidate> cands = candidates(tokens, matched / chunk_size_);
  if (cands.empty()) return out;

  auto results = lookup(cands, "KV connector lookup_batch failed; not extending prefix");
  if (!results) return out;

  // If the connector returns fewer results than keys, the walk covers only the results it gave.
  const std::size_t walk = std::min(cands.size(), results->size());
  for (std::size_t i = 0; i < walk; ++i) {
    Candidate& c = cands[i];
    const std::uint64_t t = c.chunk.tokens.size();
    // The budget is checked before fetching. For example, with 256-token chunks and max_tokens of
    // 600, the third chunk would reach 768 and ends the walk after two chunks.
    if (out.extended_tokens + t > max_tokens) break;
    if (!acceptable((*results)[i], t)) break;
    auto fetched = block_on(connector_->fetch(c.key, mode));
    if (!fetched) {
      log()->debug("KV connector fetch failed; ending prefix extension error={}", fetched.error().to_string());
      break;
    }
    const kv::KvPayload& payload = fetched->payload;
    // The payload must be consistent in itself and must match the chunk's token count and the
    // bridge's layer count before it is placed.
    if (!payload.is_consistent() || payload.num_tokens != t || payload.num_layers != num_layers_) {
      log()->debug("KV connector fetch returned mismatched payload; ending prefix extension");
      break;
    }
    // Keys carry only a 64-bit hash of the prefix: KV stored for other tokens under a colliding
    // hash must never be imported.
    if (!std::ranges::equal(fetched->tokens, tokens.first(c.end))) {
      log()->debug("KV connector fetch returned KV stored for other tokens; ending prefix extension chunk_start={}",
                   c.end - t);
      break;
    }
    // Chunks are contiguous from matched, so each one starts where the previous one ended.
    out.chunks.push_back({std::move(fetched->payload), matched + out.extended_tokens, t});
    ++out.chunk_hits;
    out.extended_tokens += t;
  }
  // Only imported chunks and tokens are counted, so a walk that breaks early counts nothing for
  // the chunk that stopped it.
  stats_.chunks_fetched += out.chunk_hits;
  stats_.tokens_imported += out.extended_tokens;
  return out;
}

PrefixProbe ConnectorBridge::probe_prefix(std::span<const std::uint32_t> tokens, std::uint64_t matched) {
  PrefixProbe out;
  if (!active_ || matched >= tokens.size() || matched % chunk_size_ != 0) return out;
  std::vector<Candidate> cands = candidates(tokens, matched / chunk_size_);
  if (cands.empty()) return out;

  auto results = lookup(cands, "KV connector lookup_batch failed; recomputing prefix");
  if (!results) return out;
  const std::size_t walk = std::min(cands.size(), results->size());
  for (std::size_t i = 0; i < walk; ++i) {
    const std::uint64_t t = cands[i].chunk.tokens.size();
    // Unlike extend_prefix, the probe applies no max_tokens budget and fetches nothing. It
    // therefore judges chunks by their lookup results alone.
    if (!acceptable((*results)[i], t)) break;
    ++out.chunk_hits;
    out.would_extend_tokens += t;
  }
  if (out.would_extend_tokens > 0) {
    log()->debug(
        "KV connector could extend prefix reuse (materialization deferred in K3) chunk_hits={} would_extend_tokens={}",
        out.chunk_hits, out.would_extend_tokens);
  }
  // Only the probed token count is recorded here; lookups were already counted in lookup.
  stats_.tokens_probed += out.would_extend_tokens;
  return out;
}

}  // namespace corvane::engine
