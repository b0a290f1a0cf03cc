// Decode steps per second: the engine's DecodeSession against a minimal hand-written ONNX
// Runtime loop with I/O binding, both driving the same OrtSession. Both loops prefill the same
// prompt, then take greedy steps (host argmax of the logits row). The two loops advance in
// lockstep, one step each in alternating order, so that machine load falls on both alike;
// only the steps are timed. The ratio is the median over the repeats.
//
//   corvane-decode-bench [--model DIR] [--mode rebind|shared] [--prompt N] [--steps N]
//                        [--repeats N] [--threads N]
//
// Defaults: <build>/fixtures/large_standard (generate it with the corvane_fixtures_large
// target), rebind, prompt 16, steps 256, repeats 5, threads 1. The shared mode binds one
// fixed-capacity KV buffer per layer as both past and present; it needs a grouped-query
// attention graph such as large_contrib.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli.h"
#include "hand_loop.h"
#include "ort/decode_session.h"
#include "ort/env.h"
#include "ort/session.h"

namespace {

using namespace corvane::ort;
using namespace corvane::bench;
namespace fs = std::filesystem;

struct Options : RunFlags {
  Options() : RunFlags{fs::path(CORVANE_FIXTURES_DIR) / "large_standard", 16, 256, 5, 1} {}
  bool shared = false;
};

constexpr const char* kUsage =
    "usage: corvane-decode-bench [--model DIR] [--mode rebind|shared] [--prompt N] [--steps N]\n"
    "                            [--repeats N] [--threads N]\n"
    "Decode steps per second of corvane's DecodeSession against a hand-written ONNX Runtime loop\n"
    "on the same session (greedy, CPU). DIR holds decoder.onnx; the default is the build's\n"
    "fixtures/large_standard, made by `ninja -C build corvane_fixtures_large`. rebind (default)\n"
    "passes each step's present KV to the next step; shared writes KV in place in one\n"
    "fixed-capacity buffer per layer, which needs a graph that supports it (a GroupQueryAttention\n"
    "graph such as fixtures/large_contrib). Defaults: prompt 16, steps 256, repeats 5, threads 1.\n";

// Takes one flag into the options; false for an unknown one.
bool read_flag(Options& o, const std::string& arg, const std::function<std::string()>& value) {
  if (arg != "--mode") return read_run_flag(o, arg, value);
  const std::string mode = value();
  if (mode != "rebind" && mode != "shared") throw UsageError("--mode must be rebind or shared, got '" + mode + "'");
  o.shared = mode == "shared";
  return true;
}

// ---- the engine -------------------------------------------------------------------------------

class EngineLoop {
 public:
  EngineLoop(const std::shared_ptr<const Session>& session, const Options& o)
      : decode_(must(DecodeSession::create(session, {o.prompt + o.steps, 1,
                                                     o.shared ? ShareBufferSetting::On : ShareBufferSetting::Off}),
                     "DecodeSession::create")),
        mask_(o.prompt + o.steps, 1) {
    const auto ids = prompt_ids(o.prompt, 0, logits_vocab(*session));
    std::vector<std::int64_t> positions(o.prompt);
    for (std::size_t i = 0; i < o.prompt; ++i) positions[i] = static_cast<std::int64_t>(i);
    next_ = must(decode_.step_greedy(ids, std::span(mask_).first(o.prompt), positions), "prefill");
    past_ = o.prompt;
  }

  // One greedy step; returns the token fed.
  std::int64_t step() {
    const std::int64_t fed = next_;
    const auto position = static_cast<std::int64_t>(past_);
    next_ = must(decode_.step_greedy(std::span(&fed, 1), std::span(mask_).first(past_ + 1), std::span(&position, 1)),
                 "step");
    ++past_;
    return fed;
  }

 private:
  DecodeSession decode_;
  std::vector<std::int64_t> mask_;
  std::int64_t next_ = 0;
  std::size_t past_ = 0;
};

// A graph that cannot write its KV in place fails its first shared-buffer step, and ONNX
// Runtime logs that failure itself before returning it. The probe therefore runs on a session
// of its own opened while the runtime's log is quiet (a session keeps the log level it was
// opened with), and the refusal says what is wrong instead.
void check_shared_mode(const OrtEnvironment& env, const fs::path& graph, const RuntimeConfig& config,
                       const Options& o) {
  (void)CORVANE_ORT_CALL(UpdateEnvWithCustomLogLevel, env.handle(), ORT_LOGGING_LEVEL_FATAL);
  auto session = Session::create(env, graph, cpu_plan(config, o.threads), config);
  (void)CORVANE_ORT_CALL(UpdateEnvWithCustomLogLevel, env.handle(), ORT_LOGGING_LEVEL_WARNING);
  if (!session) throw std::runtime_error(fmt::format("Session::create: {}", session.error().to_string()));
  auto decode = DecodeSession::create(*session, {o.prompt + o.steps, 1, ShareBufferSetting::On});
  Result<std::int32_t> probe = std::unexpected(OrtError::null_pointer());
  if (decode) {
    const auto ids = prompt_ids(o.prompt, 0, logits_vocab(**session));
    std::vector<std::int64_t> positions(o.prompt), mask(o.prompt, 1);
    for (std::size_t i = 0; i < o.prompt; ++i) positions[i] = static_cast<std::int64_t>(i);
    probe = decode->step_greedy(ids, mask, positions);
  } else {
    probe = std::unexpected(decode.error());
  }
  if (!probe) {
    throw UsageError(fmt::format(
        "--mode shared: {} cannot write its KV in place in fixed-capacity buffers ({}); use --mode rebind, or a "
        "GroupQueryAttention graph such as fixtures/large_contrib",
        graph.string(), probe.error().to_string()));
  }
}

int run(const Options& o) {
  const fs::path graph = o.model / "decoder.onnx";
  require_model_files(o.model, {"decoder.onnx"}, o.model == Options{}.model);
  auto env = must(OrtEnvironment::create("decode-bench"), "OrtEnvironment::create");
  const RuntimeConfig config = RuntimeConfig::from_env([](const char*) { return std::optional<std::string>(); });
  if (o.shared) check_shared_mode(env, graph, config, o);
  std::shared_ptr<const Session> session =
      must(Session::create(env, graph, cpu_plan(config, o.threads), config), "Session::create");
  RawModel raw(*session);

  std::vector<double> engine, hand, ratios;
  bool same_tokens = true;
  // The first repeat only warms caches and allocators.
  for (std::size_t r = 0; r <= o.repeats; ++r) {
    EngineLoop e(session, o);
    RawLoop h(raw, prompt_ids(o.prompt, 0, raw.vocab), o.prompt + o.steps, o.shared);
    Clock::duration engine_time{}, hand_time{};
    for (std::size_t s = 0; s < o.steps; ++s) {
      std::int64_t a = 0, b = 0;
      auto t0 = Clock::now();
      if (s % 2 == 0) {
        a = e.step();
        auto t1 = Clock::now();
        b = h.step();
        auto t2 = Clock::now();
        engine_time += t1 - t0;
        hand_time += t2 - t1;
      } else {
        b = h.step();
        auto t1 = Clock::now();
        a = e.step();
        auto t2 = Clock::now();
        hand_time += t1 - t0;
        engine_time += t2 - t1;
      }
      same_tokens = same_tokens && a == b;
    }
    if (r == 0) continue;
    const double steps = static_cast<double>(o.steps);
    engine.push_back(steps / std::chrono::duration<double>(engine_time).count());
    hand.push_back(steps / std::chrono::duration<double>(hand_time).count());
    ratios.push_back(engine.back() / hand.back());
  }
  if (!same_tokens) std::fprintf(stderr, "warning: the two loops chose different tokens\n");
  std::printf("model %s, mode %s, prompt %zu, steps %zu, repeats %zu, threads %d\n", o.model.c_str(),
              o.shared ? "shared" : "rebind", o.prompt, o.steps, o.repeats, o.threads);
  std::printf("DecodeSession      %9.2f steps/s (median)\n", median(engine));
  std::printf("hand-written loop  %9.2f steps/s (median)\n", median(hand));
  std::printf("ratio              %9.3f (median over repeats; goal >= 0.97)\n", median(ratios));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const FlagReader on_flag = [&](const std::string& flag, const std::function<std::string()>& value) {
    return read_flag(o, flag, value);
  };
  return cli_main("corvane-decode-bench", kUsage, argc, argv, on_flag, [&] { return run(o); });
}
