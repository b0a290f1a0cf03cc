// The draft model's step names itself in its failures: a draft KV cache too small for the
// context fails with the draft's text, while the same failure of a plain step keeps its own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_test_util.h"
#include "engine/engine.h"
#include "engine/speculative/draft_model.h"

namespace corvane::engine {
namespace {

using testing::must;

TEST(DraftStep, AKvCacheTooSmallFailsWithTheDraftsText) {
  const auto session = testing::open_session("standard");
  const auto mode = must(decode::select_kv_layout(*session, 256, std::nullopt, std::nullopt, 0));
  // A cache without pages: the context tokens do not fit.
  const std::vector<std::uint32_t> context(12, 5);
  kv::PagedKvCache full(4, 0);
  const std::uint64_t full_sequence = full.create_sequence();
  const auto refused = full.reserve_tokens(full_sequence, context.size());
  ASSERT_FALSE(refused);
  const std::string kv_error = refused.error().to_string();

  DraftModel model{session, mode, std::nullopt, kv::PagedKvCache(4, 0), {}};
  DraftState draft{must(decode::DecodeSessionRunner::for_mode(session, mode, std::nullopt, std::nullopt, 1u << 30)),
                   model.cache.create_sequence()};
  draft.runner.token_history = context;
  GenerateOptions options;
  options.temperature = 0.0f;
  LogitsProcessorChain chain;
  GenerationState state(0, 1, false);
  EXPECT_EQ(testing::error_text(speculative::draft_step(model, draft, 1, {}, "", options, chain, state)),
            "Failed to advance draft KV sequence: " + kv_error);

  auto runner = must(decode::DecodeSessionRunner::for_mode(session, mode, std::nullopt, std::nullopt, 1u << 30));
  runner.token_history = context;
  kv::PagedKvCache cache(4, 0);
  const std::uint64_t sequence = cache.create_sequence();
  EXPECT_EQ(testing::error_text(runner.step_logits({*session, nullptr, cache, sequence})),
            fmt::format("Failed to advance KV sequence {}: {}", sequence, kv_error));
}

}  // namespace
}  // namespace corvane::engine
