#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ort/binding.h"
#include "ort/decode_device_sampler.h"
#include "ort/error.h"
#include "ort/session.h"
#include "ort/tensor.h"

// Step-by-step decoding over a decoder graph whose KV tensors are kept between steps.
namespace corvane::ort {

enum class ShareBufferSetting : std::uint8_t { Off = 0, On = 1, FromModel = 2 };

struct DecodeSessionOptions {
  std::optional<std::uint64_t> max_length;  // required in SharedBuffer mode
  std::uint64_t batch_size = 1;             // leading dim of preallocated KV tensors
  ShareBufferSetting share_buffer = ShareBufferSetting::Off;
};

// How KV tensors pass from one step to the next, fixed for a session's life.
enum class DecodeKvMode : std::uint8_t {
  // The previous step's present outputs are bound as this step's past inputs, by reference.
  ZeroCopyRebind,
  // One fixed-capacity tensor per layer is bound as both past input and present output; the
  // model writes new positions in place and the session grows the tensors by buckets.
  SharedBuffer,
};

std::string_view to_string(DecodeKvMode mode);

// One past-input / present-output pair of a decoder graph.
struct KvLayerIo {
  std::string past_name;
  std::string present_name;
  SessionIoInfo past_info;
  std::uint64_t seq_axis = 0;  // rank of past_info - 2

  // The pairs of `session`, in output order; an empty list for a model without KV pairs.
  static Result<std::vector<KvLayerIo>> discover(const Session& session);
};

// The pair whose present output is `name`, or null.
const KvLayerIo* layer_by_present(std::span<const KvLayerIo> layers, std::string_view name);

// KV tensors keyed by past input name.
using KvMap = std::unordered_map<std::string, std::shared_ptr<Tensor>>;
// Exported or imported KV: one (past name, host tensor) pair per layer entry.
using KvPayload = std::vector<std::pair<std::string, Tensor>>;

// The layer key of a KV tensor name: ASCII lower-cased, with the first matching prefix of
// "past_key_values.", "present_key_values.", "past.", "present." removed; none without one.
std::optional<std::string> kv_layer_key(std::string_view name);

// Capacity of a KV bucket holding `needed` positions: the next power of two, at least the
// minimum bucket (CORVANE_KV_MIN_BUCKET, read on every call, default 256), at most max_length.
std::uint64_t kv_bucket(std::uint64_t needed, std::uint64_t max_length);

// The device allocator for shared-buffer KV, or none for host KV (never an error when the
// device allocator merely cannot be made; the fallback is logged).
Result<std::optional<Allocator>> select_device_kv_allocator(const Session& session,
                                                            const RuntimeConfig& config = RuntimeConfig::global());

// True when the ASCII lower-cased name contains "logits".
bool is_logits_name(std::string_view name);

// The next id of the process-wide graph-id counter (never 0, never reused).
std::uint32_t next_graph_id();

struct DecodeStepOutput {
  struct Logits {
    Tensor tensor;
  };
  struct Token {
    std::int32_t id;
  };
  std::variant<Logits, Token> value;

  bool is_logits() const { return std::holds_alternative<Logits>(value); }
};

// Fixed tensors of captured single-token steps: their addresses never change between steps.
struct CaptureState {
  Tensor input_ids;       // Int64 [1, 1]
  Tensor position_ids;    // Int64 [1, 1]
  Tensor attention_mask;  // Int64 [1, capacity]
  Tensor logits;          // [1, 1, vocab] of the logits output's element type
  std::uint64_t capacity = 0;
  std::uint64_t filled = 0;  // leading mask entries currently 1
  std::uint64_t vocab = 0;
  std::uint32_t device = 0;
  bool logits_on_device = false;
  bool inputs_on_device = false;
};

class DecodeSession {
 public:
  static Result<DecodeSession> create(std::shared_ptr<const Session> session, const DecodeSessionOptions& options);

  DecodeSession(DecodeSession&& other) noexcept = default;
  DecodeSession& operator=(DecodeSession&&) = delete;
  DecodeSession(const DecodeSession&) = delete;
  DecodeSession& operator=(const DecodeSession&) = delete;
  ~DecodeSession();

  // Feeds new ids with their attention mask and positions. On failure the decode state
  // (past_len and the held positions) is as before the call.
  Result<DecodeStepOutput> step(std::span<const std::int64_t> input_ids, std::span<const std::int64_t> attention_mask,
                                std::span<const std::int64_t> position_ids,
                                const std::optional<DeviceSamplingParams>& params = std::nullopt);
  Result<std::int32_t> step_greedy(std::span<const std::int64_t> input_ids,
                                   std::span<const std::int64_t> attention_mask,
                                   std::span<const std::int64_t> position_ids);
  Result<std::int32_t> step_sample(std::span<const std::int64_t> input_ids,
                                   std::span<const std::int64_t> attention_mask,
                                   std::span<const std::int64_t> position_ids, const DeviceSamplingParams& params);
  Result<Tensor> step_logits(std::span<const std::int64_t> input_ids, std::span<const std::int64_t> attention_mask,
                             std::span<const std::int64_t> position_ids);
  bool can_sample_on_device() const;

  // Shortens the held KV to `length` positions.
  Result<void> rewind(std::uint64_t length);
  // Host copies of every held KV tensor (ZeroCopyRebind only).
  Result<KvPayload> export_kv() const;
  // Replaces the held KV with `payload`, holding `length` positions (ZeroCopyRebind only).
  Result<void> import_kv(std::uint64_t length, KvPayload payload);

  // Gives the session a device sampler (otherwise made on first need for the CUDA device).
  void set_device_sampler(std::unique_ptr<DeviceSampler> sampler) { device_sampler_ = std::move(sampler); }

  const Session& session() const { return *session_; }
  DecodeKvMode mode() const { return mode_; }
  const std::vector<KvLayerIo>& layers() const { return layers_; }
  std::uint64_t past_len() const { return past_len_; }
  std::uint64_t capacity() const { return capacity_; }
  std::optional<std::uint64_t> max_length() const { return max_length_; }
  const KvMap& kv() const { return kv_; }
  bool has_device_allocator() const { return device_allocator_.has_value(); }
  const std::optional<CaptureState>& capture() const { return capture_; }
  std::optional<std::uint32_t> graph_id() const { return graph_id_; }
  bool captured() const { return captured_; }
  bool capture_disabled() const { return capture_disabled_; }

 private:
  DecodeSession(std::shared_ptr<const Session> session, std::vector<KvLayerIo> layers, DecodeKvMode mode,
                IoBinding binding)
      : session_(std::move(session)), layers_(std::move(layers)), mode_(mode), binding_(std::move(binding)) {}

  bool capture_road_enabled() const { return session_->graph_capture() && !capture_disabled_; }

  // Growth of SharedBuffer tensors so that `needed` positions fit.
  Result<void> ensure_capacity(std::uint64_t needed);
  Result<DecodeStepOutput> run_standard(std::span<const std::int64_t> input_ids,
                                        std::span<const std::int64_t> attention_mask,
                                        std::span<const std::int64_t> position_ids, std::uint64_t new_past_len);
  Result<DecodeStepOutput> run_captured(std::int64_t input_id, std::span<const std::int64_t> attention_mask,
                                        std::int64_t position_id, const std::optional<DeviceSamplingParams>& params,
                                        std::uint64_t new_past_len);
  Result<void> ensure_capture_state();
  // An Int64 [1, capacity] mask whose first `filled` entries are 1, where the capture state
  // keeps its inputs.
  Result<Tensor> make_capture_mask(std::uint64_t capacity, std::uint64_t filled, bool on_device,
                                   std::uint32_t device) const;
  // Releases the graph recorded under graph_id_ (if any) and takes a fresh id, so that the
  // next captured step records anew.
  void reset_captured_graph();

  Result<void> bind_step_inputs(const Tensor& input_ids, const Tensor& attention_mask, const Tensor& position_ids);
  Result<void> bind_past_kv();
  // ZeroCopyRebind: the step's outputs split into the next KV map and the logits.
  std::pair<KvMap, std::optional<Tensor>> take_outputs(std::vector<Tensor> outputs) const;

  // Members are released in reverse order: the binding first, then what it views, then the
  // allocator the tensors were made with.
  std::shared_ptr<const Session> session_;
  std::vector<KvLayerIo> layers_;
  DecodeKvMode mode_;
  std::optional<std::uint64_t> max_length_;
  std::uint64_t batch_size_ = 1;
  std::uint64_t past_len_ = 0;
  std::uint64_t capacity_ = 0;
  std::optional<std::uint32_t> graph_id_;
  // A captured run was tried under graph_id_: a graph may be recorded over the current KV,
  // mask and logits tensors, and must never be replayed once any of them is replaced.
  bool graph_recorded_ = false;
  bool captured_ = false;
  bool capture_disabled_ = false;
  std::optional<Allocator> device_allocator_;
  std::unique_ptr<DeviceSampler> device_sampler_;
  KvMap kv_;
  std::optional<CaptureState> capture_;
  std::vector<Tensor> step_inputs_;  // the host inputs the binding views until the next step
  IoBinding binding_;
};

}  // namespace corvane::ort
