#pragma once

// The decode session runner: a request's handle on one decoder graph. It binds the graph's
// inputs and outputs from the metadata, feeds tokens through the runtime's decode sessions or
// through plain host-side runs, and keeps positions, past KV, loop-carried state and sliding
// windows between steps.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/decode/kv_tensors.h"
#include "engine/decode/positions.h"
#include "engine/kv_bridge/kv_mapping.h"
#include "kv/paged_cache.h"
#include "metadata/inference_metadata.h"
#include "metadata/io_records.h"
#include "metadata/pipeline_records.h"
#include "ort/decode_session.h"
#include "ort/session.h"
#include "ort/static_cache.h"
#include "ort/tensor.h"

namespace corvane::engine::decode {

using NamePair = std::pair<std::string, std::string>;

// The validated view of the metadata's decoder io block.
struct ModelIoBinding {
  std::vector<NamePair> kv_pairs;     // (past input, present output)
  std::vector<NamePair> state_pairs;  // (input, output) of fixed loop-carried state
  std::optional<std::string> token_input;
  std::optional<std::string> inputs_embeds_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_ids_input;
  std::optional<std::string> logits_output;
  std::optional<std::string> hidden_output;
  bool explicit_io = false;
  bool operator==(const ModelIoBinding&) const = default;
};

struct OrtDecodeOptions {
  std::optional<std::uint64_t> max_length;
  std::optional<std::uint64_t> window_tokens;
  std::optional<std::uint64_t> sink_tokens;
  std::uint8_t share_buffer = 0;
  bool operator==(const OrtDecodeOptions&) const = default;
};

// How a model's runners keep KV, chosen once at load.
struct DecodeRunnerMode {
  enum class Kind : std::uint8_t { Ort, StaticCache, NoKv };
  Kind kind = Kind::NoKv;
  OrtDecodeOptions ort;              // Ort only
  std::uint64_t static_capacity = 0;  // StaticCache only: the probe's capacity

  static DecodeRunnerMode ort_mode(OrtDecodeOptions options) { return {Kind::Ort, options, 0}; }
  static DecodeRunnerMode static_cache(std::uint64_t capacity) { return {Kind::StaticCache, {}, capacity}; }
  static DecodeRunnerMode no_kv() { return {}; }
  bool operator==(const DecodeRunnerMode&) const = default;
};

Result<ModelIoBinding> bind_model_io(const ort::Session& session, const std::optional<metadata::ModelIoSpec>& io,
                                     const std::optional<metadata::PositionProgram>& positions);
Result<ModelIoBinding> bind_model_io(std::span<const ort::SessionIoInfo> inputs,
                                     std::span<const ort::SessionIoInfo> outputs,
                                     const std::optional<metadata::ModelIoSpec>& io,
                                     const std::optional<metadata::PositionProgram>& positions);

// The shared-buffer capacity of a grouped-query-attention model with a float KV type.
std::optional<std::uint64_t> detect_group_query_attention(const metadata::InferenceMetadata& metadata);
bool is_float_kv_dtype_name(std::string_view name);

Result<DecodeRunnerMode> select_kv_layout(const ort::Session& session, std::optional<std::uint64_t> context_capacity,
                                          std::optional<std::uint64_t> share_buffer_capacity,
                                          std::optional<std::uint64_t> window, std::uint64_t sink_tokens);

// Index of the logits output: the declared name exactly, else "logits", else the first name
// containing "logits" (ASCII case-insensitive).
Result<std::size_t> find_logits_output(std::span<const std::string> output_names,
                                       const std::optional<std::string>& declared);

// The vocabulary of a graph: the static last dimension of its logits output (found as above);
// none when there is no such output or the dimension is open.
std::optional<std::uint64_t> static_logits_width(std::span<const ort::SessionIoInfo> outputs,
                                                 const std::optional<std::string>& declared);

// Logits rows (f32, vocabulary length) of a [B, S, V], [S, V] or [V] tensor, batch 0.
// Every row of a logits tensor, or its last `last` rows.
Result<std::vector<std::vector<float>>> logits_rows_from_tensor(const ort::Tensor& tensor,
                                                                std::optional<std::size_t> last = std::nullopt);
Result<std::vector<float>> last_logits_row(std::span<const std::string> output_names,
                                           std::span<const ort::Tensor> outputs,
                                           const std::optional<std::string>& logits_output);
Result<std::vector<std::vector<float>>> logits_rows(std::span<const std::string> output_names,
                                                    std::vector<ort::Tensor> outputs,
                                                    const std::optional<std::string>& logits_output,
                                                    std::optional<std::size_t> last = std::nullopt);

// Trims the sequence's pages to the runner's window (nothing when the window is off).
Result<void> apply_window_to_pages(kv::PagedKvCache& cache, std::uint64_t sequence,
                                   std::optional<std::uint64_t> window_tokens, std::uint64_t sink_tokens);

// One step of a runtime decode session over n tokens at position p.
Result<std::int32_t> ort_step_greedy(ort::DecodeSession& session, std::span<const std::uint32_t> tokens,
                                     std::uint64_t start);
Result<std::int32_t> ort_step_sample(ort::DecodeSession& session, std::span<const std::uint32_t> tokens,
                                     std::uint64_t start, const ort::DeviceSamplingParams& params);
// The logits rows of the fed tokens, or of the last `last` of them.
Result<std::vector<std::vector<float>>> ort_step_logits(ort::DecodeSession& session,
                                                        std::span<const std::uint32_t> tokens, std::uint64_t start,
                                                        std::optional<std::size_t> last = std::nullopt);
Result<std::vector<std::vector<float>>> static_cache_step(ort::StaticCacheSession& session,
                                                          std::span<const std::uint32_t> tokens,
                                                          std::optional<std::size_t> last = std::nullopt);

// The tokens a step feeds and the position of the first.
struct PendingTokens {
  std::vector<std::uint32_t> tokens;
  std::uint64_t start = 0;
};

// The step entries' common arguments: the decoder session, the optional KV mapping that
// mirrors host-step KV into pages, the paged cache and the runner's sequence in it. `draft`
// marks the steps of a draft model, whose failures say so. A step that runs the model more than
// once (a windowed prefill in chunks) stops before its next run once `cancelled` is set.
struct StepContext {
  const ort::Session& session;
  const kv_bridge::KvIoMapping* mapping = nullptr;
  kv::PagedKvCache& cache;
  std::uint64_t sequence = 0;
  bool draft = false;
  const std::atomic<bool>* cancelled = nullptr;
};

class DecodeSessionRunner {
 public:
  using SessionKind = std::variant<std::monostate, std::unique_ptr<ort::DecodeSession>,
                                   std::unique_ptr<ort::StaticCacheSession>>;

  // A runner stepped through plain session runs (no runtime decode session).
  static Result<DecodeSessionRunner> create(std::shared_ptr<const ort::Session> session,
                                            const std::optional<metadata::ModelIoSpec>& io,
                                            const std::optional<metadata::PositionProgram>& positions,
                                            std::uint64_t host_ram_budget);
  // The same from the session's I/O descriptions, all that `create` reads of it.
  static Result<DecodeSessionRunner> create(std::span<const ort::SessionIoInfo> inputs,
                                            std::span<const ort::SessionIoInfo> outputs,
                                            const std::optional<metadata::ModelIoSpec>& io,
                                            const std::optional<metadata::PositionProgram>& positions,
                                            std::uint64_t host_ram_budget);
  // The runner of a load-time mode, with its runtime decode session when the mode calls for one.
  static Result<DecodeSessionRunner> for_mode(std::shared_ptr<const ort::Session> session,
                                              const DecodeRunnerMode& mode,
                                              const std::optional<metadata::ModelIoSpec>& io,
                                              const std::optional<metadata::PositionProgram>& positions,
                                              std::uint64_t host_ram_budget);

  DecodeSessionRunner(DecodeSessionRunner&&) noexcept = default;
  DecodeSessionRunner& operator=(DecodeSessionRunner&&) noexcept = default;

  // --- host decode step ---
  // Runs the graph on `tokens` (the first at absolute position `start`) with every input built
  // on the host; returns the session's outputs in output order.
  Result<std::vector<ort::Tensor>> run_step(const ort::Session& session, std::span<const std::uint32_t> tokens,
                                            std::uint64_t start, std::span<const RoutedInput> routed_inputs = {});

  // --- step entries ---
  Result<PendingTokens> pending_tokens() const;
  Result<void> prefill_window_chunks(const StepContext& ctx, PendingTokens& pending);
  // A token chosen on the device; none when this runner cannot (nothing is fed then).
  Result<std::optional<std::uint32_t>> step_greedy_device(const StepContext& ctx);
  Result<std::optional<std::uint32_t>> step_sample_device(const StepContext& ctx,
                                                          const ort::DeviceSamplingParams& params);
  // The logits row of the last fed position.
  Result<std::vector<float>> step_logits(const StepContext& ctx);
  // Logits rows of a runtime decode session's step.
  // Runs the tokens through the runtime session and returns their logits rows (only the last
  // `last` of them when given).
  Result<std::vector<std::vector<float>>> prepare_step(std::span<const std::uint32_t> tokens, std::uint64_t start,
                                                       std::optional<std::size_t> last = std::nullopt);

  // --- rewind, export, import ---
  // What the runner holds at a point it may have to come back to (a request's start).
  struct KvMark {
    std::uint64_t fed = 0;
    std::uint64_t window_kv_len = 0;
    std::optional<std::vector<std::int64_t>> position_continuation;
  };
  KvMark mark() const { return {fed_tokens, window_kv_len, position_continuation}; }
  // Brings the runner's KV back to the mark's fed tokens and counts them fed. False where what
  // it holds since cannot give them back exactly: KV a failure left half replaced, loop state or
  // a window that moved past them. The KV is then to be dropped (a rewind to 0).
  bool return_to(const KvMark& mark);
  Result<void> rewind(std::uint64_t position);
  Result<void> rewind_sliding_window(std::uint64_t consumed, std::uint64_t target);
  Result<ort::KvPayload> export_kv() const;
  Result<void> import_kv(std::uint64_t length, ort::KvPayload tensors);

  // --- state ---
  bool has_decode_session() const { return std::holds_alternative<std::unique_ptr<ort::DecodeSession>>(session_kind); }
  bool has_static_cache() const {
    return std::holds_alternative<std::unique_ptr<ort::StaticCacheSession>>(session_kind);
  }
  bool has_session_kind() const { return !std::holds_alternative<std::monostate>(session_kind); }
  ort::DecodeSession* decode_session() const;
  ort::StaticCacheSession* static_cache() const;
  // The runtime session's cursor (positions it holds); 0 without one.
  std::uint64_t session_cursor() const;
  bool window_on() const { return window_tokens.has_value(); }
  // The sequence axis of a past input's tensors: from the declared layout when it is known,
  // else rank - 2.
  std::size_t kv_seq_axis(const std::string& past_input, std::size_t rank) const;
  // Cuts the cached past KV back to its first `keep` positions (taken at the next step). False,
  // changing nothing, when some past input has no cached tensor holding that many positions.
  bool cut_cached_kv(std::uint64_t keep);

  std::optional<std::uint64_t> window_tokens;
  std::optional<metadata::PositionProgram> position_program;
  SessionKind session_kind;
  std::vector<std::string> past_kv_inputs;
  ModelIoBinding io;
  std::optional<std::vector<std::int64_t>> position_continuation;
  std::map<std::string, ort::Tensor> cached_kv;
  // After a rewind, the positions of cached_kv still valid: the next step feeds only these,
  // so the rewind itself copies nothing.
  std::optional<std::uint64_t> cached_kv_len;
  std::map<std::string, std::string> present_to_past;
  // Past input name to its sequence axis, where the declared shapes of the pair show it.
  std::map<std::string, std::size_t> kv_seq_axes;
  std::map<std::string, ort::Tensor> state_values;
  std::uint64_t sink_tokens = 0;
  std::uint64_t window_kv_len = 0;
  // Without a runtime session: the absolute positions the held KV (cached_kv, or its window)
  // covers, none while a step or a move replaces it, so one a failure stopped halfway leaves it
  // unknown.
  std::optional<std::uint64_t> host_kv_positions = 0;
  bool carries_kv = false;
  // The graph's vocabulary when its logits width is static: ids at or past it never reach the
  // graph, whose embedding lookup would fail with an out-of-range gather.
  std::optional<std::uint64_t> vocab_size;
  Result<void> check_vocab(std::span<const std::uint32_t> tokens) const;
  std::vector<std::uint32_t> token_history;
  std::uint64_t fed_tokens = 0;
  bool device_sampling_off = false;

 private:
  DecodeSessionRunner() = default;

  // Brings a runtime session's cursor to `start`.
  Result<void> align_cursor(std::uint64_t start);
  // Accounts `count` fed tokens in pages (mirrored from `outputs` when a mapping is given).
  Result<void> account_host_step(const StepContext& ctx, std::span<const ort::Tensor> outputs, std::uint64_t base,
                                 std::uint64_t count);
  Result<void> trim_window(const ort::Session& session, std::uint64_t attention_len);
};

}  // namespace corvane::engine::decode
