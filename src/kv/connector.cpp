/*
 * Default behaviour of the KV connector interface, plus helpers for error text, key hashing,
 * payload checks and chunking. Each default returns a ConnectorTask holding its answer. Lookups
 * miss, fetch reports not found, and store, pin, unpin and remove succeed without doing anything.
 * health_check reports ok. chunk_tokens yields the chunk indices and running prefix hashes that
 * connector keys carry.
 */
#include "kv/connector.h"

#include <fmt/format.h>

#include "common/checked.h"

namespace corvane::kv {

std::string ConnectorError::to_string() const {
  switch (kind_) {
    case Kind::NotFound:
      return "KV not found for the requested key";
    case Kind::Backend:
      return fmt::format("connector backend error: {}", text_);
    case Kind::Unsupported:
      return fmt::format("operation not supported by this connector: {}", text_);
  }
  // Reached only for a kind value outside the enum, which gets empty text.
  return {};
}

std::size_t KvConnectorKeyHash::operator()(const KvConnectorKey& key) const {
  // Hashes with FNV-1a over the namespace bytes. Each numeric field is then folded in as one whole
  // 64-bit word per step, unlike fnv1a_token, which goes byte by byte.
  std::uint64_t h = kFnvOffsetBasis;
  for (const char c : key.namespace_name) h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
  for (const std::uint64_t word : {key.model_id, key.num_layers, key.prefix_hash,
                                   std::uint64_t{key.chunk_index}, std::uint64_t{key.num_tokens}}) {
    h = (h ^ word) * kFnvPrime;
  }
  return static_cast<std::size_t>(h);
}

bool KvPayload::is_consistent() const {
  if (layers.size() != num_layers) return false;
  // An overflowing claimed size is inconsistent; wrapped around it could match empty lists that
  // a reader would then index by the claimed dimensions.
  const auto per_token = common::checked_mul(num_kv_heads, head_dim);
  const auto total = per_token ? common::checked_mul(num_tokens, *per_token) : std::nullopt;
  if (!total) return false;
  const std::uint64_t expected = *total;
  for (const KvPayloadLayer& layer : layers) {
    // Keys and values must both hold exactly the expected count.
    if (layer.keys.size() != expected || layer.values.size() != expected) return false;
  }
  return true;
}

ConnectorTask<ConnectorResult<LookupResult>> KvConnector::lookup(KvConnectorKey) {
  return ConnectorTask<ConnectorResult<LookupResult>>::ready(LookupResult::miss());
}

ConnectorTask<ConnectorResult<std::vector<LookupResult>>> KvConnector::lookup_batch(
    std::vector<KvConnectorKey> keys) {
  // Captures only the key count. The n misses, one per key in key order, are built when the task
  // runs.
  return ConnectorTask<ConnectorResult<std::vector<LookupResult>>>(
      [n = keys.size()]() -> ConnectorResult<std::vector<LookupResult>> {
        return std::vector<LookupResult>(n, LookupResult::miss());
      });
}

ConnectorTask<ConnectorResult<void>> KvConnector::store(KvStoreRequest) {
  return ConnectorTask<ConnectorResult<void>>::ready({});
}

ConnectorTask<ConnectorResult<KvFetchResult>> KvConnector::fetch(KvConnectorKey, FetchMode) {
  return ConnectorTask<ConnectorResult<KvFetchResult>>::ready(
      std::unexpected(ConnectorError::not_found()));
}

ConnectorTask<ConnectorResult<void>> KvConnector::pin(KvConnectorKey) {
  return ConnectorTask<ConnectorResult<void>>::ready({});
}

ConnectorTask<ConnectorResult<void>> KvConnector::unpin(KvConnectorKey) {
  return ConnectorTask<ConnectorResult<void>>::ready({});
}

ConnectorTask<ConnectorResult<void>> KvConnector::remove(KvConnectorKey) {
  return ConnectorTask<ConnectorResult<void>>::ready({});
}

ConnectorTask<ConnectorResult<HealthStatus>> KvConnector::health_check() {
  return ConnectorTask<ConnectorResult<HealthStatus>>::ready(HealthStatus::ok());
}

ConnectorCapabilities KvConnector::capabilities() const { return {}; }

ConnectorResult<std::vector<KvChunkKey>> chunk_tokens(std::span<const std::uint32_t> tokens,
                                                      std::size_t chunk_size) {
  if (chunk_size == 0) {
    return std::unexpected(ConnectorError::backend("chunk_size must be greater than zero"));
  }
  // Ceiling division: 10 tokens in chunks of 4 give 2 + 1 = 3 chunks, of 4, 4 and 2 tokens. An
  // empty sequence gives 0 chunks and an empty result.
  const std::size_t count = tokens.size() / chunk_size + (tokens.size() % chunk_size != 0 ? 1 : 0);
  // Indices are uint32 counted from 0, so at most 2^32 chunks fit, the last having index 2^32 − 1.
  if (count > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
    return std::unexpected(ConnectorError::backend("token sequence has more chunks than chunk indices"));
  }
  std::vector<KvChunkKey> chunks;
  chunks.reserve(count);
  // The hash carries on across chunks, so chunk 1's prefix_hash also depends on every token of
  // chunk 0.
  std::uint64_t hash = kFnvOffsetBasis;
  for (std::size_t start = 0; start < tokens.size(); start += chunk_size) {
    const auto chunk = tokens.subspan(start, std::min(chunk_size, tokens.size() - start));
    for (const std::uint32_t token : chunk) hash = fnv1a_token(hash, token);
    // The vector's size before the push is this chunk's index, starting at 0.
    chunks.push_back({{chunk.begin(), chunk.end()}, hash, static_cast<std::uint32_t>(chunks.size())});
  }
  return chunks;
}

}  // namespace corvane::kv
