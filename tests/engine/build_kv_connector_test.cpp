/*
 * Checks how build_kv_connector turns KvConnectorSettings, a model directory and an optional layer
 * count into a ConnectorBridge. With no local_tiered config the bridge is inactive and holds a
 * NullConnector. With one, it wraps a LocalTiered store, takes the namespace from the directory
 * unless one is set, and clamps chunk size, fetch cost and layer count. A store config the
 * connector refuses fails the whole build with a wrapped error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/engine_config.h"
#include "engine/load_helpers.h"
#include "kv/local_tiered.h"

namespace corvane::engine {
namespace {

TEST(BuildKvConnector, WithoutAStoreTheBridgeIsInactive) {
  const KvConnectorSettings settings;  // the defaults configure no store
  // The directory and the 28 layers play no part here: an inactive bridge reports an empty
  // namespace and zero layers.
  auto bridge = build_kv_connector(settings, "/models/qwen", 28);
  ASSERT_TRUE(bridge) << bridge.error().chain();
  EXPECT_FALSE(bridge->active());
  EXPECT_NE(std::dynamic_pointer_cast<kv::NullConnector>(bridge->connector()), nullptr);
  EXPECT_EQ(bridge->namespace_name(), "");
  EXPECT_EQ(bridge->chunk_size(), 256u);
  EXPECT_EQ(bridge->store_class(), 1u);
  EXPECT_EQ(bridge->num_layers(), 0u);
  EXPECT_EQ(bridge->max_cost_per_token(), 0.0);
}

TEST(BuildKvConnector, ALocalTieredStoreMakesAnActiveBridge) {
  KvConnectorSettings settings;
  settings.local_tiered = kv::LocalTieredConfig{};
  settings.local_tiered->capacity_limit = 99;
  // The trailing slash is dropped before the last path component becomes the namespace, so
  // "/models/qwen/" gives "qwen".
  auto bridge = build_kv_connector(settings, "/models/qwen/", 28);
  ASSERT_TRUE(bridge) << bridge.error().chain();
  EXPECT_TRUE(bridge->active());
  auto store = std::dynamic_pointer_cast<kv::LocalTiered>(bridge->connector());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->capabilities().capacity_limit, 99u);
  EXPECT_EQ(bridge->namespace_name(), "qwen");
  EXPECT_EQ(bridge->chunk_size(), 256u);
  // With nothing set, the cost limit is 0.05 per token and the store class is 1.
  EXPECT_EQ(bridge->max_cost_per_token(), 0.05);
  EXPECT_EQ(bridge->num_layers(), 28u);
  EXPECT_EQ(bridge->model_id(), 0u);
  EXPECT_EQ(bridge->store_class(), 1u);
}

TEST(BuildKvConnector, SettingsReachTheBridge) {
  struct Case {
    std::optional<std::string> namespace_name;
    const char* model_dir;
    std::uint64_t chunk_size;
    double cost;
    bool store_flag;
    std::optional<std::uint64_t> layers;
    std::string want_namespace;
    std::uint64_t want_chunk;
    double want_cost;
    std::uint64_t want_layers;
  };
  // Row one: an explicit namespace beats the directory. Row two: "/" yields no name, so
  // "corvane-model" is used, chunk 0 becomes 256, negative cost 0 and no layer count 1. Row three:
  // chunk 1 is kept, NaN cost becomes 0 and 0 layers become 1.
  const Case cases[] = {
      {"tenant", "/models/qwen", 64, 0.5, false, 2, "tenant", 64, 0.5, 2},
      {std::nullopt, "/", 0, -1.0, true, std::nullopt, "corvane-model", 256, 0.0, 1},
      {std::nullopt, "m", 1, std::nan(""), true, 0, "m", 1, 0.0, 1},
  };
  for (const Case& c : cases) {
    KvConnectorSettings settings;
    settings.local_tiered = kv::LocalTieredConfig{};
    settings.namespace_name = c.namespace_name;
    settings.chunk_size = c.chunk_size;
    settings.max_fetch_cost_per_token = c.cost;
    settings.store_flag = c.store_flag;
    auto bridge = build_kv_connector(settings, c.model_dir, c.layers);
    ASSERT_TRUE(bridge) << bridge.error().chain();
    EXPECT_EQ(bridge->namespace_name(), c.want_namespace) << c.model_dir;
    EXPECT_EQ(bridge->chunk_size(), c.want_chunk);
    EXPECT_EQ(bridge->max_cost_per_token(), c.want_cost);
    EXPECT_EQ(bridge->store_class(), c.store_flag ? 1u : 0u);
    EXPECT_EQ(bridge->num_layers(), c.want_layers);
  }
}

TEST(BuildKvConnector, RefusedStoreSettingsFailTheLoad) {
  KvConnectorSettings settings;
  settings.local_tiered = kv::LocalTieredConfig{};
  // LocalTiered refuses Zstd compression, and the builder puts its own context in front of the
  // connector's message.
  settings.local_tiered->compression = kv::KvCompression::Zstd;
  auto bridge = build_kv_connector(settings, "/models/qwen", 2);
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error().message(),
            "failed to build LocalTiered KV connector: operation not supported by this connector: Zstd compression");
}

}  // namespace
}  // namespace corvane::engine
