#pragma once

// An MTP (multi-token prediction) head: from token embeddings and the target's hidden states
// for the same positions it produces a new hidden state per position and, for hidden-state
// multipliers above 1, a recurrent state; it keeps a KV cache of its own between runs.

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

namespace corvane::ort {

struct MtpHeadOptions {
  std::string hidden_output;                // exact name of the MTP hidden output
  std::optional<std::string> state_output;  // exact name of the recurrent state output
  std::uint64_t batch = 1;
  std::uint64_t hc_mult = 1;
  bool stateless = false;
  // Hidden states laid out [batch, sequence, hc_mult, hidden]; else [batch, sequence, hidden].
  bool bshc = false;
};

struct MtpHeadIo {
  std::vector<KvLayerIo> kv;
  std::uint64_t hidden = 0;
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t num_layers = 0;
  TensorElementType kv_element_type = TensorElementType::Float32;
  // Shared by inputs_embeds, hidden_states and the hidden output (and the state output).
  TensorElementType activation_element_type = TensorElementType::Float32;
  std::string inputs_embeds;
  std::string hidden_states;
  std::string hidden_output;
  std::optional<std::string> attention_mask;
  std::optional<std::string> position_ids;
  std::optional<std::string> state_output;
  std::uint64_t hidden_states_rank = 0;

  // None when the graph lacks inputs_embeds, hidden_states or the named hidden output.
  static Result<std::optional<MtpHeadIo>> from_io(std::span<const SessionIoInfo> inputs,
                                                  std::span<const SessionIoInfo> outputs,
                                                  const MtpHeadOptions& options);
};

struct MtpStepOutput {
  std::vector<float> hidden;  // S x hidden
  std::vector<float> state;   // S x hc_mult x hidden
};

class MtpHead {
 public:
  // Over a session the caller keeps alive longer than the head.
  static Result<MtpHead> create(const Session& session, const MtpHeadOptions& options);
  // Over a shared session the head holds.
  static Result<MtpHead> from_shared_session(std::shared_ptr<const Session> session, const MtpHeadOptions& options);

  // Runs S positions: inputs_embeds S x hidden values, hidden_states S x hc_mult x hidden.
  Result<MtpStepOutput> run(std::span<const float> inputs_embeds, std::span<const float> hidden_states,
                            std::int64_t start_position);
  void reset();

  const MtpHeadIo& io() const { return io_; }
  std::uint64_t hidden() const { return io_.hidden; }
  std::uint64_t hc_mult() const { return hc_mult_; }
  std::uint64_t past_len() const { return past_len_; }
  const KvMap& carried_kv() const { return carried_kv_; }

 private:
  MtpHead(const Session& session, std::shared_ptr<const Session> shared, MtpHeadIo io, IoBinding binding,
          const MtpHeadOptions& options)
      : session_(&session),
        shared_(std::move(shared)),
        io_(std::move(io)),
        binding_(std::move(binding)),
        batch_(options.batch),
        hc_mult_(options.hc_mult),
        stateless_(options.stateless),
        bshc_(options.bshc) {}
  static Result<MtpHead> build(const Session& session, std::shared_ptr<const Session> shared,
                               const MtpHeadOptions& options);

  const Session* session_;
  std::shared_ptr<const Session> shared_;
  MtpHeadIo io_;
  KvMap carried_kv_;
  // Released before the carried tensors and the session.
  IoBinding binding_;
  std::uint64_t past_len_ = 0;
  std::uint64_t batch_ = 1;
  std::uint64_t hc_mult_ = 1;
  bool stateless_ = false;
  bool bshc_ = false;
};

}  // namespace corvane::ort
