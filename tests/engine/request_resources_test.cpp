// A request gives back all it took (its session and KV sequences with their pages, its scheduler
// slot and ledger reservation, its prefix-cache match) on every way out, a failed allocation
// anywhere inside it included: after any number of such failures the engine's books are idle
// and the next request runs as if none had happened.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "common/allocation_count.h"
#include "decode_test_util.h"
#include "engine/engine.h"
#include "ort/decode_internal.h"
#include "package_dir.h"

namespace corvane::engine {
namespace {

using test_support::allocation_failure_pending;
using test_support::fail_nth_allocation;
using testing::fixture;
using testing::must;
using testing::Reference;
using Tokens = std::vector<std::uint32_t>;

GenerateRequest greedy(Tokens prompt, std::uint64_t max_new_tokens) {
  GenerateRequest request{std::move(prompt), {}};
  request.options.temperature = 0.0f;
  request.options.max_new_tokens = max_new_tokens;
  request.options.stop_at_eos = false;
  return request;
}

Tokens prompt_of(const std::string& package) {
  const Reference ref(package);
  return {ref.ids.begin(), ref.ids.begin() + static_cast<std::ptrdiff_t>(ref.prompt_len)};
}

// Nothing is held but what the prefix cache keeps: no session, sequence, running or waiting
// request, no ledger bytes but the prefix cache's charge, no page reference but its own.
void expect_idle(const Engine& engine, std::uint64_t sequences_opened) {
  EXPECT_EQ(engine.open_session_count(), 0u);
  EXPECT_TRUE(engine.scheduler().running().empty());
  EXPECT_TRUE(engine.scheduler().waiting().empty());
  EXPECT_EQ(engine.resources().host_ledger()->used(), engine.prefix_cache_charge());
  EXPECT_EQ(engine.prefix_cache_charge(), engine.prefix_cache().retained_page_count() * engine.resources().page_bytes());
  const kv::PageTable& table = engine.kv_cache().table();
  std::uint64_t references = 0;
  for (std::uint64_t id = 0; id < table.capacity(); ++id) {
    if (const kv::KvPage* page = table.page(static_cast<std::uint32_t>(id))) references += page->refcount;
  }
  EXPECT_EQ(references, engine.prefix_cache().retained_page_count());
  for (std::uint64_t sequence = 0; sequence < sequences_opened; ++sequence) {
    EXPECT_FALSE(table.has_sequence(sequence)) << "sequence " << sequence;
  }
}

// The allocations at the end of a request that a sweep fails one by one (the last token's feed,
// the recording of the prefix, the session's close); before them one in kStride.
constexpr std::uint64_t kRecordingTail = 300;
constexpr std::uint64_t kStride = 13;

// How one request with an injected failure ended.
enum class Ending { Completed, Failed, Threw };

// The request is copied by the caller before a failure is armed: the failure is meant for the
// engine (a failure inside the copy of its variant members trips UBSan in GCC 12's std::variant).
Ending run(Engine& engine, GenerateRequest request, std::string* error = nullptr) {
  try {
    auto out = engine.generate(std::move(request), nullptr);
    if (out) return Ending::Completed;
    if (error != nullptr) *error = out.error().message();
    return Ending::Failed;
  } catch (const std::bad_alloc&) {
    return Ending::Threw;
  }
}

// Fails the allocations the request makes on its thread in turn, one per request: every one of
// the first `every` (opening the session, admission, the prefix cache's road, the prefill), then
// every `stride`-th, until a request makes fewer; the books are idle after every one. Returns
// how many requests ran.
std::uint64_t fail_allocations(Engine& engine, const GenerateRequest& request, std::uint64_t every,
                               std::uint64_t stride, std::uint64_t& opened) {
  const auto failures = [] { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
  std::uint64_t runs = 0;
  for (std::uint64_t n = 1;; n += n < every ? 1 : stride) {
    GenerateRequest copy = request;
    fail_nth_allocation(n);
    const Ending ending = run(engine, std::move(copy));
    const bool failed = !allocation_failure_pending();
    fail_nth_allocation(0);
    ++opened;
    ++runs;
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    const int before = failures();
    expect_idle(engine, opened);
    if (failures() != before) return runs;
    if (!failed) {
      EXPECT_EQ(ending, Ending::Completed);
      return runs;
    }
  }
}

struct Case {
  std::string name;
  std::string package;
  EngineConfig config;
  Tokens prompt;
  std::uint64_t max_new_tokens;
};

std::vector<Case> cases() {
  EngineConfig drafted;
  drafted.draft_model_dir = fixture("echo");
  EngineConfig lookup;
  lookup.speculative_method = speculative::SpeculativeMethod(speculative::PromptLookup{2, 3});
  const Tokens prompt = prompt_of("standard");
  return {
      {"plain loop", "standard", {}, prompt, 4},
      {"draft model that disagrees", "standard", drafted, prompt, 6},
      {"prompt lookup", "standard", lookup, prompt, 6},
  };
}

TEST(RequestResources, AFailedAllocationAnywhereInARequestLeavesTheBooksIdle) {
  // ONNX Runtime's C entry points are noexcept: its own allocations are not ours to fail.
  test_support::spare_library("libonnxruntime");
  ASSERT_GT(test_support::g_spared_code_count, 0u);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto engine = testing::load_engine(fixture(c.package), c.config);
    const GenerateRequest request = greedy(c.prompt, c.max_new_tokens);
    // Once without failures (its prefix is recorded, so the failing requests take the prefix
    // cache's road too), for the tokens every later request must give.
    const Tokens expected = must(engine->generate(request, nullptr)).token_ids;
    std::uint64_t opened = 1;
    // About 150 strided failures over the rest of the request's allocations.
    const std::uint64_t made = test_support::count_allocations([&] { must(engine->generate(request, nullptr)); });
    ++opened;
    const std::uint64_t runs = fail_allocations(*engine, request, 300, made / 150 | 1, opened);
    // More failures than the scheduler has running slots.
    EXPECT_GT(runs, scheduler::RequestSchedulerConfig{}.max_running);
    EXPECT_EQ(must(engine->generate(request, nullptr)).token_ids, expected);
    expect_idle(*engine, opened + 1);
  }
}

// A new prompt per request: a repeated one finds its prefix recorded and never records it again.
// Forty tokens that differ from the second on.
Tokens fresh_prompt(std::uint64_t i) {
  Tokens prompt{1};
  for (std::uint64_t j = 1; j < 40; ++j) prompt.push_back(static_cast<std::uint32_t>(100 + (i * 40 + j) % 30000));
  return prompt;
}

// The allocations of a request with a new prompt fail in turn: one in kStride, then every one
// of the last kRecordingTail (the last token's feed, the recording of the prefix, the session's
// close). The books are idle after each; after each of the last ones the same prompt runs again
// (taking the recorded prefix where the failure left one) and gives the tokens of an engine that
// never failed.
TEST(RequestResources, AFailedAllocationWhileAPrefixIsRecordedLeavesTheCacheWhole) {
  test_support::spare_library("libonnxruntime");
  auto engine = testing::load_engine(fixture("standard"));
  auto reference = testing::load_engine(fixture("standard"));
  std::uint64_t next = 0;
  // The first request also fills the engine's lasting caches.
  must(engine->generate(greedy(fresh_prompt(next++), 2), nullptr));
  // The allocations a request makes on this thread, numbered as the failing mode numbers them.
  constexpr std::uint64_t kUnreached = std::uint64_t{1} << 62;
  fail_nth_allocation(kUnreached);
  must(engine->generate(greedy(fresh_prompt(next++), 2), nullptr));
  const std::uint64_t made = kUnreached - test_support::t_failing_allocation;
  fail_nth_allocation(0);
  std::uint64_t opened = 2;
  ASSERT_GT(made, kRecordingTail);
  const std::uint64_t tail = made - kRecordingTail;
  std::uint64_t n = 1;
  bool unreached = false;
  for (; !unreached; n += n < tail ? kStride : 1) {
    const Tokens prompt = fresh_prompt(next++);
    GenerateRequest request = greedy(prompt, 2);
    fail_nth_allocation(n);
    run(*engine, std::move(request));
    unreached = allocation_failure_pending();
    fail_nth_allocation(0);
    SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " + std::to_string(made));
    expect_idle(*engine, ++opened);
    if (n >= tail) {
      EXPECT_EQ(must(engine->generate(greedy(prompt, 2), nullptr)).token_ids,
                must(reference->generate(greedy(prompt, 2), nullptr)).token_ids);
      expect_idle(*engine, ++opened);
    }
    ASSERT_FALSE(::testing::Test::HasFailure());
  }
  // A request with another new prompt makes about as many.
  EXPECT_GT(n, tail + kRecordingTail / 2);
}

// A copy of the standard package whose metadata turns a sliding window of 3 on: its runners step
// on the host, prefill the 5-token prompt in chunks and keep only a window of past KV.
std::filesystem::path windowed_standard() {
  static const testing::TempDir copies;  // this process's own, removed when it ends
  const std::filesystem::path dir = copies / "window";
  std::filesystem::remove_all(dir);
  std::filesystem::copy(fixture("standard"), dir, std::filesystem::copy_options::recursive);
  std::ofstream(dir / "inference_metadata.json")
      << R"({"model": {"attention": {"type": "mha", "sliding_window": 3}, "max_sequence_length": 256}})";
  return dir;
}

// The speculative package's target with an MTP head: a head proposer makes its runner step on
// the host and keep its KV in its own tensors.
EngineConfig with_mtp_head() {
  const std::filesystem::path heads = fixture("speculative");
  EngineConfig config;
  config.speculative_method = speculative::MtpHeadSpec{heads / "mtp_head.onnx", "hidden_states",
                                                       heads / "embed_tokens.f32", heads / "lm_head.f32", 32000, 64, 3,
                                                       false};
  return config;
}

// Every allocation of a request in a session fails in turn (one per run): a request that fails
// leaves its session as it was, so the next request in it gives the tokens it gives in a session
// that never saw the failed one, and once the session is closed the books are idle. In a fresh
// session the failed request's prompt has its prefix recorded, so it takes the prefix cache's
// pages first; in a continued one the session holds an earlier request's tokens and KV, in a
// runtime decode session or in a host-stepped runner's own tensors.
TEST(RequestResources, AFailedRequestLeavesItsSessionAsItWas) {
  test_support::spare_library("libonnxruntime");
  struct SessionCase {
    std::string name;
    std::filesystem::path package;
    EngineConfig config;
    std::optional<GenerateRequest> earlier;
  };
  const Tokens prompt = prompt_of("standard");
  const std::vector<SessionCase> cases = {
      {"fresh session", fixture("standard"), {}, std::nullopt},
      {"continued session", fixture("standard"), {}, greedy({prompt[0], 7, 8}, 1)},
      {"fresh session, sliding window", windowed_standard(), {}, std::nullopt},
      {"continued session, host-stepped", fixture("speculative"), with_mtp_head(), greedy({prompt[0], 7, 8}, 1)},
  };
  const GenerateRequest failing = greedy(prompt, 1);
  const GenerateRequest next = greedy(prompt, 2);
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = testing::load_engine(c.package, c.config);
    must(engine->generate(failing, nullptr));  // records the prompt's prefix
    std::uint64_t opened = 1;
    // Opens a session and runs the earlier request in it.
    const auto open = [&] {
      const std::uint64_t session = must(engine->open_session());
      ++opened;
      if (c.earlier) must(engine->generate_in_session(session, *c.earlier, 1, nullptr));
      return session;
    };
    const std::uint64_t reference = open();
    const Tokens expected = must(engine->generate_in_session(reference, next, 1, nullptr)).token_ids;
    must(engine->close_session(reference));

    std::uint64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      const std::uint64_t session = open();
      GenerateRequest copy = failing;
      fail_nth_allocation(n);
      Ending ending = Ending::Completed;
      try {
        ending = engine->generate_in_session(session, std::move(copy), 1, nullptr) ? Ending::Completed
                                                                                    : Ending::Failed;
      } catch (const std::bad_alloc&) {
        ending = Ending::Threw;
      }
      const bool failed = !allocation_failure_pending();
      fail_nth_allocation(0);
      // A failure the request absorbs (a kept prefix it could not record) leaves its tokens in
      // the session; only a request that failed is undone.
      if (ending != Ending::Completed) {
        EXPECT_EQ(must(engine->generate_in_session(session, next, 1, nullptr)).token_ids, expected);
      }
      must(engine->close_session(session));
      expect_idle(*engine, opened);
      ASSERT_FALSE(::testing::Test::HasFailure());
      if (!failed) break;
    }
    EXPECT_GT(n, 100u);
  }
}

// A session holding two earlier requests' tokens takes a request that is cancelled, before its
// first step or after some tokens, then another: that one reuses the KV of every position a
// session that never saw the cancelled request reuses (its prefix_cache_hit_len: the history it
// does not compute again) and gives the same tokens, on each kind of runner. A sliding window
// has moved past the session's positions once the cancelled request stepped, so there only a
// cancel before the first step keeps them.
TEST(RequestResources, ACancelledRequestLeavesItsSessionsKv) {
  struct Road {
    std::string name;
    std::filesystem::path package;
    EngineConfig config;
    std::vector<std::uint64_t> cancel_after;  // streamed tokens before the cancel
  };
  EngineConfig drafted;
  drafted.draft_model_dir = fixture("echo");
  const std::vector<Road> roads = {
      {"runtime decode session", fixture("standard"), {}, {0, 3}},
      {"static cache", fixture("static_cache"), {}, {0, 3}},
      {"draft model", fixture("standard"), drafted, {0, 3}},
      {"host-stepped with an MTP head", fixture("speculative"), with_mtp_head(), {0, 3}},
      {"sliding window", windowed_standard(), {}, {0}},
  };
  const GenerateRequest first = greedy(fresh_prompt(0), 6);
  const GenerateRequest second = greedy({7, 8, 9}, 6);
  const GenerateRequest next = greedy({10, 11}, 4);
  for (const Road& road : roads) {
    auto engine = testing::load_engine(road.package, road.config);
    for (const std::uint64_t cancel_after : road.cancel_after) {
      SCOPED_TRACE(road.name + ", cancelled after " + std::to_string(cancel_after) + " tokens");
      // The next request's output in a session that saw a cancelled request or not.
      const auto session_output = [&](bool cancel) {
        const std::uint64_t session = must(engine->open_session());
        must(engine->generate_in_session(session, first, 1, nullptr));
        must(engine->generate_in_session(session, second, 1, nullptr));
        if (cancel) {
          std::atomic<bool> cancelled{cancel_after == 0};
          std::uint64_t streamed = 0;
          const StreamCallback watch = [&](TokenEvent) -> std::expected<void, EngineError> {
            if (++streamed == cancel_after) cancelled = true;
            return {};
          };
          GenerateRequest request = greedy({12, 13, 14}, 8);
          request.options.cancelled = &cancelled;
          const auto out = engine->generate_in_session(session, request, 1, &watch);
          EXPECT_EQ(out ? std::string() : out.error().message(), kRequestCancelledMessage);
          EXPECT_EQ(streamed, cancel_after);
        }
        auto out = must(engine->generate_in_session(session, next, 1, nullptr));
        must(engine->close_session(session));
        return out;
      };
      const GenerateOutput expected = session_output(false);
      const GenerateOutput after_cancel = session_output(true);
      EXPECT_GT(expected.prefix_cache_hit_len, 40u);
      EXPECT_EQ(after_cancel.prefix_cache_hit_len, expected.prefix_cache_hit_len);
      EXPECT_EQ(after_cancel.token_ids, expected.token_ids);
      expect_idle(*engine, 0);
    }
  }
}

// A session holding a 40-token request and its tokens takes a request that fails, and the
// return of its KV to where that request found it fails too: the session then drops its KV, and
// the next request in it computes the history again and gives the tokens of a session that
// never saw the failed request.
struct Continued {
  Engine& engine;
  const GenerateRequest first = greedy(fresh_prompt(0), 6);
  const GenerateRequest next = greedy({10, 11}, 8);

  std::uint64_t open() {
    const std::uint64_t session = must(engine.open_session());
    must(engine.generate_in_session(session, first, 1, nullptr));
    return session;
  }
  // The next request's output in the session, which is closed after it.
  std::expected<GenerateOutput, EngineError> next_and_close(std::uint64_t session) {
    auto out = engine.generate_in_session(session, next, 1, nullptr);
    must(engine.close_session(session));
    return out;
  }
};

// The tokens, or the error met instead.
std::string tokens_or_error(const std::expected<GenerateOutput, EngineError>& out) {
  if (!out) return out.error().message();
  std::string text;
  for (std::uint32_t id : out->token_ids) text += std::to_string(id) + " ";
  return text;
}

// The request is cancelled at its third token, and from then on the n-th fallible step of a
// decode session's rewind fails (the first one allocates, and throws std::bad_alloc), for each
// n until the rewinds the cancel leads to run out of steps: the target's return to the
// request's start, and the draft model's to the tokens it shares with the session.
TEST(RequestResources, ACancelledRequestWhoseKvCannotGoBackDropsIt) {
  EngineConfig drafted;
  drafted.draft_model_dir = fixture("echo");
  const std::vector<std::pair<std::string, EngineConfig>> roads = {{"runtime decode session", {}},
                                                                    {"draft model", drafted}};
  for (const auto& [name, config] : roads) {
    auto engine = testing::load_engine(fixture("standard"), config);
    Continued continued{*engine};
    const std::string expected = tokens_or_error(continued.next_and_close(continued.open()));
    std::uint64_t step = 1;
    for (;; ++step) {
      SCOPED_TRACE(name + ", failing rewind step " + std::to_string(step));
      const std::uint64_t session = continued.open();
      std::atomic<bool> cancelled{false};
      std::uint64_t streamed = 0;
      const StreamCallback watch = [&](TokenEvent) -> std::expected<void, EngineError> {
        if (++streamed == 3) {
          cancelled = true;
          ort::detail::fail_rewind_step(step);
        }
        return {};
      };
      GenerateRequest request = greedy({12, 13, 14}, 8);
      request.options.cancelled = &cancelled;
      try {
        EXPECT_FALSE(engine->generate_in_session(session, request, 1, &watch));
      } catch (const std::bad_alloc&) {
      }
      const bool reached = !ort::detail::rewind_fault_pending();
      ort::detail::fail_rewind_step(0);
      EXPECT_EQ(tokens_or_error(continued.next_and_close(session)), expected);
      expect_idle(*engine, 0);
      ASSERT_FALSE(::testing::Test::HasFailure());
      if (!reached) break;
      ASSERT_LT(step, 1000u);
    }
    EXPECT_GT(step, 1u);
  }
}

// A session holding a 40-token request and its tokens takes a request whose stream callback
// fails at its third token, inside a speculative round whose KV holds accepted tokens past it,
// and from then on the n-th fallible step of a decode session's rewind fails, for each n until
// the cut back to the streamed tokens runs out of steps. The session keeps the tokens the caller
// was handed, with their KV or without it, so the next two requests in it give the tokens of a
// session that never failed and was handed the same ones. The request's prompt repeats the
// package's greedy continuation, which the draft and the lookup then propose.
TEST(RequestResources, AStreamErrorWhoseRoundCannotBeCutBackLeavesItsSessionConsistent) {
  EngineConfig drafted;
  drafted.draft_model_dir = fixture("echo");
  EngineConfig lookup;
  lookup.speculative_method = speculative::SpeculativeMethod(speculative::PromptLookup{2, 8});
  struct Road {
    std::string name;
    std::string package;
    EngineConfig config;
  };
  const std::vector<Road> roads = {{"draft model", "standard", drafted}, {"prompt lookup", "echo", lookup}};
  for (const auto& [name, package, config] : roads) {
    auto engine = testing::load_engine(fixture(package), config);
    Continued continued{*engine};
    Tokens prompt = prompt_of(package);
    const Tokens copied = prompt;
    const Tokens continuation = must(engine->generate(greedy(prompt, 12), nullptr)).token_ids;
    prompt.insert(prompt.end(), continuation.begin(), continuation.end());
    prompt.insert(prompt.end(), copied.begin(), copied.end());
    const GenerateRequest failing = greedy(prompt, 8);
    GenerateRequest handed = failing;
    handed.options.max_new_tokens = 3;
    // The later requests' output in the session, which is closed after them.
    const auto later = [&](std::uint64_t session) {
      std::string out = tokens_or_error(engine->generate_in_session(session, greedy({15, 16}, 8), 1, nullptr));
      return out + "| " + tokens_or_error(continued.next_and_close(session));
    };
    const std::uint64_t reference = continued.open();
    must(engine->generate_in_session(reference, handed, 1, nullptr));
    const std::string expected = later(reference);
    std::uint64_t step = 1;
    for (;; ++step) {
      SCOPED_TRACE(name + ", failing rewind step " + std::to_string(step));
      const std::uint64_t session = continued.open();
      std::uint64_t streamed = 0;
      const StreamCallback failing_third = [&](TokenEvent) -> std::expected<void, EngineError> {
        if (++streamed < 3) return {};
        ort::detail::fail_rewind_step(step);
        return std::unexpected(EngineError("the caller went away"));
      };
      std::string error;
      try {
        error = tokens_or_error(engine->generate_in_session(session, failing, 1, &failing_third));
      } catch (const std::bad_alloc&) {
        error = "std::bad_alloc";
      }
      const bool reached = !ort::detail::rewind_fault_pending();
      ort::detail::fail_rewind_step(0);
      EXPECT_EQ(error, "the caller went away");
      EXPECT_EQ(later(session), expected);
      expect_idle(*engine, 0);
      ASSERT_FALSE(::testing::Test::HasFailure());
      if (!reached) break;
      ASSERT_LT(step, 1000u);
    }
    EXPECT_GT(step, 1u);
  }
}

// Every allocation that would take the live heap more than a budget past what it held fails
// while a request runs in a continued session on the runtime decode session's road, as in a
// process with only that much room left, for budgets from 512 B to 64 MB: where the request
// fails its undo finds no room either, and the next request in the session still gives the
// tokens of a session that never saw the failed one.
TEST(RequestResources, ARequestThatRunsOutOfMemoryLeavesItsSessionUsable) {
  test_support::spare_library("libonnxruntime");
  auto engine = testing::load_engine(fixture("standard"));
  Continued continued{*engine};
  const std::string expected = tokens_or_error(continued.next_and_close(continued.open()));
  std::uint64_t failed = 0;
  std::uint64_t completed = 0;
  // Sixteen budgets an octave: the budgets at which the undo runs short are few and close.
  constexpr int kPerOctave = 16;
  for (int step = 0; step <= 17 * kPerOctave; ++step) {
    const auto budget = static_cast<std::uint64_t>(std::exp2(9.0 + static_cast<double>(step) / kPerOctave));
    SCOPED_TRACE("budget of " + std::to_string(budget) + " B");
    const std::uint64_t session = continued.open();
    GenerateRequest request = greedy({12, 13, 14}, 8);
    test_support::fail_allocations_beyond(budget);
    bool done = false;
    try {
      done = engine->generate_in_session(session, std::move(request), 1, nullptr).has_value();
    } catch (const std::bad_alloc&) {
    }
    test_support::fail_allocations_beyond(0);
    if (done) {
      ++completed;
      must(engine->close_session(session));
    } else {
      ++failed;
      EXPECT_EQ(tokens_or_error(continued.next_and_close(session)), expected);
    }
    expect_idle(*engine, 0);
  }
  EXPECT_GT(failed, 0u);
  EXPECT_GT(completed, 0u);
}

// The decode session's rewind fails at each of its fallible steps in turn, with an error where
// the step returns one and with std::bad_alloc where it allocates, inside the speculative rounds
// of a draft model that disagrees with the target.
TEST(RequestResources, AFailedRewindLeavesTheBooksIdle) {
  EngineConfig config;
  config.draft_model_dir = fixture("echo");
  auto engine = testing::load_engine(fixture("standard"), config);
  const GenerateRequest request = greedy(prompt_of("standard"), 8);
  const Tokens expected = must(engine->generate(request, nullptr)).token_ids;
  std::uint64_t opened = 1;
  bool threw = false;
  for (std::uint64_t step = 1;; ++step) {
    SCOPED_TRACE("failing rewind step " + std::to_string(step));
    ort::detail::fail_rewind_step(step);
    std::string error;
    const Ending ending = run(*engine, request, &error);
    ort::detail::fail_rewind_step(0);
    expect_idle(*engine, ++opened);
    if (ending == Ending::Completed) break;
    threw = threw || ending == Ending::Threw;
    if (ending == Ending::Failed) {
      EXPECT_NE(error.find("injected rewind failure"), std::string::npos) << error;
    }
    ASSERT_LT(step, 1000u);
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(must(engine->generate(request, nullptr)).token_ids, expected);
}

}  // namespace
}  // namespace corvane::engine
