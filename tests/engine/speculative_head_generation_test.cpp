// Speculative greedy decoding with the head proposers on the speculative fixture package gives
// the plain loop's tokens, whether the heads draft well (the target's own greedy path, which
// they were fitted to) or badly (other prompts); heads come from the engine configuration or
// from the package's own metadata.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "decode_test_util.h"
#include "engine/engine.h"
#include "package_dir.h"

namespace corvane::engine {
namespace {

using testing::fixture;
using testing::must;
using testing::TempDir;
namespace fs = std::filesystem;
namespace spec = speculative;

const fs::path& pkg() {
  static const fs::path path = fixture("speculative");
  return path;
}

EngineConfig with_method(std::optional<spec::SpeculativeMethod> method) {
  EngineConfig config;
  config.speculative_method = std::move(method);
  return config;
}

std::unique_ptr<Engine> load(const fs::path& dir, std::optional<spec::SpeculativeMethod> method) {
  return testing::load_engine(dir, with_method(std::move(method)));
}

std::string load_error(const fs::path& dir, std::optional<spec::SpeculativeMethod> method) {
  auto engine = testing::try_load_engine(dir, with_method(std::move(method)));
  return engine ? std::string() : engine.error().message();
}

GenerateRequest greedy(std::string prompt, std::uint64_t max_new_tokens = 24) {
  GenerateRequest request{std::move(prompt), {}};
  request.options.temperature = 0.0f;
  request.options.max_new_tokens = max_new_tokens;
  request.options.stop_at_eos = false;
  return request;
}

spec::Eagle3ProposerSpec eagle3(bool stateless = false) {
  return {pkg() / "eagle3_head.onnx", {"layer_hidden.0", "layer_hidden.1", "layer_hidden.2"}, pkg() / "embed_tokens.f32",
          32000, 64, 3, stateless};
}
spec::MtpHeadSpec mtp() {
  return {pkg() / "mtp_head.onnx", "hidden_states", pkg() / "embed_tokens.f32", pkg() / "lm_head.f32", 32000, 64, 3, false};
}
spec::SharedKvModelSpec shared_kv() {
  return {pkg() / "shared_kv_proposer.onnx", "hidden_states", pkg() / "embed_tokens.f32",
          {{"layer0", {0}}, {"layer1", {1}}}, 64, 32000, 4};
}

// A package beside the fixture: its files linked (the decoder copied: external data must not lead
// out of its model's folder), its metadata extended by `speculative`.
void link_package(const TempDir& dir, std::string_view speculative) {
  for (const char* file : {"decoder.onnx", "decoder.onnx.data"}) fs::copy_file(pkg() / file, dir / file);
  for (const char* file : {"tokenizer.json", "tokenizer_config.json", "mtp_head_hc.onnx", "shared_kv_proposer.onnx",
                           "embed_tokens.f32"}) {
    fs::create_symlink(pkg() / file, dir / file);
  }
  std::ifstream in(pkg() / "inference_metadata.json");
  std::stringstream text;
  text << in.rdbuf();
  std::string metadata = text.str();
  metadata.insert(metadata.find('{') + 1, "\"speculative\": " + std::string(speculative) + ",");
  dir.write("inference_metadata.json", metadata);
}

// The package of `flat` as a model cache lays a snapshot out: each file a link into a shared
// blob folder (snapshots/rev/decoder.onnx.data -> ../../blobs/blob1). Returns the snapshot.
fs::path cache_layout(const TempDir& cache, const fs::path& flat) {
  const fs::path blobs = cache.mkdir("blobs");
  const fs::path snapshot = cache.mkdir("snapshots/rev");
  int n = 0;
  for (const auto& entry : fs::directory_iterator(flat)) {
    const std::string blob = "blob" + std::to_string(n++);
    fs::copy_file(fs::canonical(entry.path()), blobs / blob);
    fs::create_symlink(fs::path("../../blobs") / blob, snapshot / entry.path().filename());
  }
  return snapshot;
}

constexpr std::string_view kMtpSection = R"({"proposal_type": "mtp", "model": "mtp_head_hc.onnx",
    "num_speculative_tokens": 3, "target_hidden_output": "hidden_states_hc", "target_hidden_layout": "BSHC",
    "target_hidden_size": 64, "hc_mult": 2, "mtp_hidden_output": "mtp_hidden", "mtp_state_output": "mtp_state",
    "embedding": {"source": "target_initializer", "name": "embed_tokens"},
    "lm_head": {"source": "target_initializer", "name": "lm_head"}})";
constexpr std::string_view kSharedKvSection = R"({"proposal_type": "shared_kv", "model": "shared_kv_proposer.onnx",
    "num_speculative_tokens": 2, "backbone_hidden_size": 64, "vocab_size": 32000,
    "input_embedding": "embed_tokens.f32",
    "shared_kv": [{"name": "layer0", "target_layers": [0]}, {"name": "layer1", "target_layers": [0, 1]}]})";

struct Rounds {
  std::uint64_t count = 0;
  std::uint64_t proposed = 0;
  std::uint64_t accepted = 0;
  std::uint64_t fully_accepted = 0;
};

struct Outcome {
  std::vector<std::uint32_t> tokens;
  Rounds rounds;
};

Outcome run(Engine& engine, GenerateRequest request) {
  Rounds rounds;
  engine.set_speculative_round_observer([&](const spec::RoundReport& r) {
    ++rounds.count;
    rounds.proposed += r.proposal.size();
    rounds.accepted += r.accepted;
    if (!r.proposal.empty() && r.accepted == r.proposal.size()) ++rounds.fully_accepted;
  });
  auto out = must(engine.generate(std::move(request), nullptr));
  engine.set_speculative_round_observer({});
  return {std::move(out.token_ids), rounds};
}

// The prompt the heads were fitted after, and prompts they know nothing about.
const std::vector<std::string>& prompts() {
  static const std::vector<std::string> list = {"Once upon a time", "The quick brown fox jumps", "1 2 3 4 5 6"};
  return list;
}

const std::vector<std::vector<std::uint32_t>>& plain_tokens() {
  static const std::vector<std::vector<std::uint32_t>> tokens = [] {
    auto engine = load(pkg(), spec::SpeculativeMethod(spec::Disabled{}));
    std::vector<std::vector<std::uint32_t>> out;
    for (const auto& prompt : prompts()) {
      auto result = run(*engine, greedy(prompt));
      EXPECT_EQ(result.rounds.count, 0u);
      out.push_back(std::move(result.tokens));
    }
    return out;
  }();
  return tokens;
}

void expect_plain_greedy(Engine& engine, const std::string& what) {
  for (std::size_t i = 0; i < prompts().size(); ++i) {
    const auto result = run(engine, greedy(prompts()[i]));
    EXPECT_EQ(result.tokens, plain_tokens()[i]) << what << ": " << prompts()[i];
    EXPECT_GT(result.rounds.count, 0u) << what << ": the speculative path ran";
    if (i == 0) {
      // Along the fitted path whole proposals are accepted and each round commits a bonus token.
      EXPECT_GT(result.rounds.fully_accepted, 0u) << what;
      EXPECT_LT(result.rounds.count, result.tokens.size()) << what;
    } else {
      EXPECT_LT(result.rounds.accepted, result.rounds.proposed) << what << ": corrections happen";
    }
  }
}

TEST(HeadGeneration, ConfiguredHeadsMatchPlainGreedy) {
  const std::pair<const char*, spec::SpeculativeMethod> methods[] = {
      {"EAGLE-3", eagle3()},
      {"EAGLE-3 stateless", eagle3(true)},
      {"MTP from files", mtp()},
      {"shared-KV", shared_kv()},
  };
  for (const auto& [what, method] : methods) {
    auto engine = load(pkg(), method);
    expect_plain_greedy(*engine, what);
  }
}

TEST(HeadGeneration, PackageHeadsMatchPlainGreedy) {
  const std::pair<const char*, std::string_view> sections[] = {
      {"MTP from the metadata, target initializers in external data", kMtpSection},
      {"shared-KV from the speculator section", kSharedKvSection},
  };
  for (const auto& [what, section] : sections) {
    TempDir dir;
    link_package(dir, section);
    auto engine = load(dir.path(), std::nullopt);
    ASSERT_TRUE(engine->default_speculative_method()) << what;
    expect_plain_greedy(*engine, what);
  }
  // The MTP head reads the target's initializers from its external data through the cache's
  // links, as the flat copy reads them from its files.
  TempDir flat;
  TempDir cache;
  link_package(flat, kMtpSection);
  auto engine = load(cache_layout(cache, flat.path()), std::nullopt);
  ASSERT_TRUE(engine->default_speculative_method());
  expect_plain_greedy(*engine, "MTP from a model cache's snapshot");
}

TEST(HeadGeneration, RequestsTakeTheLoadedHeadOnlyWithItsExactSettings) {
  auto engine = load(pkg(), eagle3());
  const auto& plain = plain_tokens()[0];

  // The same paths spelled with doubled and trailing separators still name the loaded head.
  auto same = eagle3();
  same.head_model = pkg().string() + "//eagle3_head.onnx";
  same.embedding_weights = pkg().string() + "/embed_tokens.f32/";
  auto request = greedy(prompts()[0]);
  request.options.speculative = same;
  auto result = run(*engine, request);
  EXPECT_EQ(result.tokens, plain);
  EXPECT_GT(result.rounds.count, 0u);

  // Any other field sends the request through the plain loop.
  auto other = eagle3();
  other.num_speculative_tokens = 4;
  request.options.speculative = other;
  result = run(*engine, request);
  EXPECT_EQ(result.tokens, plain);
  EXPECT_EQ(result.rounds.count, 0u);
  request.options.speculative = spec::SpeculativeMethod(mtp());
  EXPECT_EQ(run(*engine, request).rounds.count, 0u);
}

// A request whose cancel flag is set stops before its next model run and hands over no token
// after it, on every road: the plain loop, and the rounds of every proposer, which commit several
// tokens at a time.
TEST(HeadGeneration, ACancelledRequestStopsAtItsNextStepOnEveryRoad) {
  EngineConfig drafted;
  drafted.draft_model_dir = testing::fixture("standard");
  const std::pair<const char*, EngineConfig> roads[] = {
      {"plain loop", with_method(spec::Disabled{})},
      {"prompt lookup", with_method(spec::PromptLookup{1, 4})},
      {"draft model", drafted},
      {"MTP", with_method(mtp())},
      {"EAGLE-3", with_method(eagle3())},
      {"shared-KV", with_method(shared_kv())},
  };
  for (const auto& [what, config] : roads) {
    SCOPED_TRACE(what);
    auto engine = testing::load_engine(pkg(), config);
    std::uint64_t rounds = 0;
    engine->set_speculative_round_observer([&](const spec::RoundReport&) { ++rounds; });
    std::atomic<bool> cancelled{false};
    std::uint64_t streamed = 0;
    StreamCallback cancel_at_eighth = [&](TokenEvent) -> std::expected<void, EngineError> {
      if (++streamed == 8) cancelled = true;
      return {};
    };
    auto request = greedy(prompts()[0]);
    request.options.cancelled = &cancelled;
    auto out = engine->generate(request, &cancel_at_eighth);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), kRequestCancelledMessage);
    EXPECT_EQ(streamed, 8u);
    EXPECT_EQ(rounds > 0, std::string_view(what) != "plain loop");
    EXPECT_EQ(engine->open_session_count(), 0u);
    EXPECT_TRUE(engine->scheduler().running().empty());
    // The flag belongs to the request: the next one runs to its end.
    request.options.cancelled = nullptr;
    EXPECT_EQ(must(engine->generate(request, nullptr)).token_ids, plain_tokens()[0]);
  }
}

TEST(HeadGeneration, LoadFailuresEndTheLoad) {
  auto bad = eagle3();
  bad.head_model = pkg() / "bad" / "eagle3_head_vocab_plus_one.onnx";
  EXPECT_EQ(load_error(pkg(), bad), "EAGLE-3 draft vocabulary 32001 exceeds target embedding vocabulary 32000");
  auto wrong_group = shared_kv();
  wrong_group.shared_kv[0].name = "layer9";
  EXPECT_EQ(load_error(pkg(), wrong_group), "shared-KV proposer model does not expose shared_kv group 'layer9'");
  // A group reads its last listed layer each round: one the 2-layer target lacks fails the load,
  // not every request after it.
  auto wrong_layer = shared_kv();
  wrong_layer.shared_kv[1].target_layers = {0, 5};
  EXPECT_EQ(load_error(pkg(), wrong_layer), "shared_kv group 'layer1' references target layer 5 but only 2 layers exist");
  wrong_layer.shared_kv[1].target_layers = {5, 1};
  EXPECT_TRUE(load(pkg(), wrong_layer));

  TempDir dir;
  std::string section(kMtpSection);
  section.replace(section.find("\"BSHC\""), 6, "\"BSH\"");
  link_package(dir, section);
  EXPECT_EQ(load_error(dir.path(), std::nullopt), "MTP BSH target_hidden_layout requires hc_mult == 1");
}

}  // namespace
}  // namespace corvane::engine
