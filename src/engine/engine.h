#pragma once

// The loaded model: its decoder session, metadata, tokenizer, KV caches, admission and
// connector, and the request path that runs one generation at a time on the caller's thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/connector/connector_bridge.h"
#include "engine/constraint/constraint.h"
#include "engine/decode/runner.h"
#include "engine/engine_config.h"
#include "engine/engine_error.h"
#include "engine/generate_options.h"
#include "engine/generation.h"
#include "engine/kv_bridge/kv_mapping.h"
#include "engine/model_files.h"
#include "engine/speculative/draft_vocab.h"
#include "engine/speculative/proposer_setup.h"
#include "engine/speculative/round_report.h"
#include "kv/paged_cache.h"
#include "kv/prefix_cache.h"
#include "metadata/inference_metadata.h"
#include "ort/env.h"
#include "ort/session.h"
#include "ort/session_plan.h"
#include "scheduler/governor.h"
#include "scheduler/request_scheduler.h"
#include "tokenizer/tokenizer.h"

namespace corvane::engine {

// The prompt of a request: text encoded with the model's tokenizer (special tokens added), or
// ids used as they are.
using Prompt = std::variant<std::string, std::vector<std::uint32_t>>;

struct GenerateRequest {
  Prompt prompt;
  GenerateOptions options;
};

// A draft model of draft-model speculation: its own session, runner mode, KV pairing and cache.
struct DraftModel {
  std::shared_ptr<const ort::Session> session;
  decode::DecodeRunnerMode mode;
  std::optional<kv_bridge::KvIoMapping> mapping;
  kv::PagedKvCache cache;
  // The ids the draft can read and the ids it can name, where its graph shows them.
  speculative::DraftVocab vocab;
};

// The draft side of a request's session.
struct DraftState {
  decode::DecodeSessionRunner runner;
  std::uint64_t sequence = 0;
};

// One request's decode state, kept in the engine's session map under its target KV sequence id.
// The runner's token history holds every token of the session (prompt first); its fed count is
// how many of them have their KV in the runner.
struct GenerationSession {
  decode::DecodeSessionRunner runner;
  std::optional<DraftState> draft_state;
  // Leading positions whose page rows came from the prefix cache and need no rewrite.
  std::uint64_t paged_prefix = 0;
  // Undoing a failed request failed (memory still short): the session's KV no longer matches
  // its tokens, and it takes no more requests.
  bool undo_failed = false;
};

// A point a session may have to come back to (where a request began, or the tokens a failed
// request's caller was handed): its first `tokens` tokens, the runner's KV there (none: the KV
// it holds, as far as those tokens go), and how many leading positions of that KV came from the
// prefix cache's pages.
struct SessionMark {
  std::size_t tokens = 0;
  std::optional<decode::DecodeSessionRunner::KvMark> kv;
  std::uint64_t paged_prefix = 0;
};

// Brings a session back to a mark: its later tokens go, and its KV goes back to the mark's,
// runner and pages alike, where what the session did since left it whole and the return
// succeeds (an exception out of it counts as a failure); otherwise none of it is kept, and the
// next request computes it again. The draft keeps the KV of the tokens it shares with the
// session, or likewise none. The drop allocates nothing, so it holds when memory ran out; only
// where it fails too does the session refuse later requests.
void return_session_to(GenerationSession& session, kv::PagedKvCache& cache, std::uint64_t sequence,
                       DraftModel* draft_model, const SessionMark& mark);

class Engine {
 public:
  // Opens the model package at `model_dir` with the process's runtime settings.
  static std::expected<std::unique_ptr<Engine>, EngineError> from_dir(const std::string& model_dir,
                                                                      EngineConfig config);
  static std::expected<std::unique_ptr<Engine>, EngineError> load(const std::string& model_dir,
                                                                  EngineConfig config, ort::SessionPlan plan);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // One whole generation in a fresh session that is always closed afterwards.
  std::expected<GenerateOutput, EngineError> generate(GenerateRequest request, const StreamCallback* callback);
  // The text's ids with the tokenizer's special tokens added.
  std::expected<std::vector<std::uint32_t>, EngineError> tokenize(std::string_view text) const;

  std::expected<std::uint64_t, EngineError> open_session();
  std::expected<GenerateOutput, EngineError> generate_in_session(std::uint64_t sequence, GenerateRequest request,
                                                                 std::uint8_t request_class,
                                                                 const StreamCallback* callback);
  std::expected<void, EngineError> close_session(std::uint64_t sequence);

  // --- read by tests, tools and the speculative driver ---
  const ort::Session& session() const { return *session_; }
  const metadata::InferenceMetadata& metadata() const { return metadata_; }
  const tokenizer::Tokenizer& tokenizer() const { return *tokenizer_; }
  std::span<const std::uint32_t> eos_token_ids() const { return eos_token_ids_; }
  const std::optional<model_files::FimTokens>& fim_tokens() const { return fim_tokens_; }
  const decode::DecodeRunnerMode& kv_layout() const { return kv_layout_; }
  const std::optional<kv_bridge::KvIoMapping>& kv_io_mapping() const { return kv_io_mapping_; }
  const kv::PagedKvCache& kv_cache() const { return kv_cache_; }
  const kv::PrefixCache& prefix_cache() const { return prefix_cache_; }
  const scheduler::RequestScheduler& scheduler() const { return *scheduler_; }
  const scheduler::ResourceGovernor& resources() const { return *resources_; }
  // Ledger bytes charged for the pages the prefix cache keeps.
  std::uint64_t prefix_cache_charge() const { return prefix_charged_; }
  const ConnectorBridge& connector() const { return *connector_; }
  const std::optional<speculative::SpeculativeMethod>& default_speculative_method() const {
    return default_speculative_method_;
  }
  std::uint64_t default_num_speculative_tokens() const { return default_num_speculative_tokens_; }
  bool has_draft_model() const { return draft_.has_value(); }
  // The loaded MTP, EAGLE-3 or shared-KV proposer, if any.
  const speculative::LoadedProposers& proposers() const { return proposers_; }
  // Called after every speculative round of later requests (tests and benchmarks read it).
  void set_speculative_round_observer(speculative::RoundObserver observer) {
    round_observer_ = std::move(observer);
  }
  std::size_t open_session_count() const { return sessions_.size(); }

 private:
  Engine() = default;

  // The context limit of a request: the model's maximum sequence length when the metadata sets
  // one, else the request's; never above a fixed KV capacity.
  std::optional<std::uint64_t> context_limit(const GenerateOptions& options) const;
  std::expected<GenerateOutput, EngineError> run_decode(std::uint64_t sequence, GenerationSession& session,
                                                        GenerationState& state, const GenerateOptions& options,
                                                        LogitsProcessorChain& chain,
                                                        std::optional<std::uint64_t> context_limit,
                                                        const StreamCallback* callback);
  std::expected<std::uint64_t, EngineError> import_prefix_kv(std::uint64_t sequence, GenerationSession& session,
                                                             std::span<const std::uint32_t> prompt);
  // Feeds the tokens whose KV the runner lacks and records the sequence for later prompts;
  // failures are logged, never the request's.
  void keep_finished_sequence(std::uint64_t sequence, GenerationSession& session, std::uint64_t prompt_len,
                              const std::atomic<bool>* cancelled);
  std::expected<void, EngineError> feed_pending_tokens(std::uint64_t sequence, GenerationSession& session,
                                                       const std::atomic<bool>* cancelled);
  std::expected<void, EngineError> export_kv_to_connector(std::uint64_t sequence, GenerationSession& session,
                                                          std::uint64_t prompt_len);
  std::expected<void, EngineError> record_prefix(std::uint64_t sequence, std::span<const std::uint32_t> tokens);
  // Host-stepped runners write each step's KV into the sequence's pages.
  bool mirrors_pages(const decode::DecodeSessionRunner& runner) const;
  // Whether the runner's KV can be kept in pages after a request and loaded back into a new one.
  bool pages_reusable(const decode::DecodeSessionRunner& runner) const;
  // Whether the connector can import into / export from this runner.
  bool connector_can_use(const decode::DecodeSessionRunner& runner) const;
  decode::StepContext step_context(std::uint64_t sequence, const std::atomic<bool>* cancelled);
  // Admits a request of `prompt_tokens` and `new_tokens`, first evicting prefix-cache runs when
  // their charge keeps the ledger from holding its reservation; the refusal names the figures.
  std::expected<void, EngineError> admit(std::uint64_t sequence, std::uint64_t prompt_tokens,
                                         std::uint64_t new_tokens);
  // Brings the ledger's charge for the prefix cache in line with the pages it keeps, evicting
  // runs that the ledger cannot hold.
  void charge_prefix_cache();

  // Declared first so that it is released last.
  std::optional<ort::OrtEnvironment> environment_;
  std::shared_ptr<const ort::Session> session_;
  metadata::InferenceMetadata metadata_;
  decode::DecodeRunnerMode kv_layout_;
  std::unique_ptr<tokenizer::Tokenizer> tokenizer_;
  // Compiled constraints and the vocabulary's token index, shared by the engine's requests;
  // declared after the tokenizer so that it goes first.
  ConstraintCache constraint_cache_;
  std::vector<std::uint32_t> eos_token_ids_;
  std::optional<model_files::FimTokens> fim_tokens_;
  // The decoder's vocabulary, when its logits output has a static last dimension: prompt ids
  // at or above it are refused before the graph sees them.
  std::optional<std::uint64_t> vocab_size_;
  std::optional<kv_bridge::KvIoMapping> kv_io_mapping_;
  std::unique_ptr<scheduler::ResourceGovernor> resources_;
  std::unique_ptr<scheduler::RequestScheduler> scheduler_;
  std::uint64_t page_bytes_ = 1;
  // The engine setting the KV budget comes from, named in admission refusals.
  std::string budget_setting_;
  bool bytes_per_token_configured_ = false;
  std::uint64_t prefix_charged_ = 0;
  std::optional<DraftModel> draft_;
  kv::PagedKvCache kv_cache_{16, 0};
  std::optional<speculative::SpeculativeMethod> default_speculative_method_;
  std::uint64_t default_num_speculative_tokens_ = 1;
  speculative::LoadedProposers proposers_;
  std::optional<ConnectorBridge> connector_;
  kv::PrefixCache prefix_cache_;
  std::unordered_map<std::uint64_t, GenerationSession> sessions_;
  speculative::RoundObserver round_observer_;
  EngineDecodeBackend decode_backend_ = EngineDecodeBackend::Ort;
};

}  // namespace corvane::engine
