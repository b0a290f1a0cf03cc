#pragma once

// An EAGLE-3 head: a small graph that drafts tokens for the target from a token embedding, the
// fused hidden states of three target layers and a recycled hidden state, keeping a KV cache of
// its own from one run to the next.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ort/binding.h"
#include "ort/decode_session.h"
#include "ort/error.h"
#include "ort/session.h"
#include "ort/tensor.h"

namespace corvane::ort::eagle3 {

// The head's I/O as its session describes it.
struct Eagle3HeadIo {
  std::vector<KvLayerIo> kv;
  std::uint64_t hidden = 0;        // inputs_embeds, recycled_hidden and next_hidden width
  std::uint64_t fused_hidden = 0;  // fused_hidden width
  std::uint64_t vocab = 0;         // draft_logits width
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t num_layers = 0;
  TensorElementType kv_element_type = TensorElementType::Float32;
  std::string inputs_embeds;
  std::string fused_hidden_input;
  std::string recycled_hidden;
  std::string draft_logits;
  std::string next_hidden;
  std::optional<std::string> attention_mask;
  std::optional<std::string> position_ids;

  // None when the graph lacks one of the five roles; an error when a role or KV input is
  // malformed.
  static Result<std::optional<Eagle3HeadIo>> from_io(std::span<const SessionIoInfo> inputs,
                                                     std::span<const SessionIoInfo> outputs);
  static Result<std::optional<Eagle3HeadIo>> from_session(const Session& session);
};

// What the engine load checks against the target.
struct Eagle3HeadInfo {
  std::uint64_t hidden = 0;
  std::uint64_t fused_hidden = 0;
  std::uint64_t vocab = 0;
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t num_layers = 0;
  TensorElementType kv_element_type = TensorElementType::Float32;
};

Result<std::optional<Eagle3HeadInfo>> inspect_head_io(const Session& session);

// The last position's rows of one run.
struct Eagle3StepOutput {
  std::vector<float> draft_logits;
  std::vector<float> next_hidden;
};

// One head over a session the caller keeps alive longer than the head. Not copyable.
class Eagle3Head {
 public:
  // Fails with "model is not an EAGLE-3 head (...)" when the session lacks the head's I/O.
  static Result<Eagle3Head> create(const Session& session, std::uint64_t batch, bool stateless);

  // Runs S positions (each argument S rows, row-major) starting at `start_position`. Unless
  // stateless, the present KV becomes the next run's past.
  Result<Eagle3StepOutput> run(std::span<const float> inputs_embeds, std::span<const float> fused_hidden,
                               std::span<const float> recycled_hidden, std::int64_t start_position);
  // Forgets the carried KV.
  void reset();

  const Eagle3HeadIo& io() const { return io_; }
  std::uint64_t past_len() const { return past_len_; }
  const KvMap& carried_kv() const { return carried_kv_; }
  bool stateless() const { return stateless_; }

 private:
  Eagle3Head(const Session& session, Eagle3HeadIo io, IoBinding binding, std::uint64_t batch, bool stateless)
      : session_(&session), io_(std::move(io)), binding_(std::move(binding)), batch_(batch), stateless_(stateless) {}

  const Session* session_;
  Eagle3HeadIo io_;
  KvMap carried_kv_;
  // Released before the carried tensors it may still reference.
  IoBinding binding_;
  std::uint64_t past_len_ = 0;
  std::uint64_t batch_ = 1;
  bool stateless_ = false;
};

}  // namespace corvane::ort::eagle3
