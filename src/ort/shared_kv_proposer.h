#pragma once

// A shared-KV proposer: a small graph that drafts tokens while attending to slices of the
// target model's own KV cache (one key and one value tensor per group) instead of keeping a
// cache of its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ort/binding.h"
#include "ort/error.h"
#include "ort/session.h"
#include "ort/tensor.h"

namespace corvane::ort::shared_kv_proposer {

struct SharedKvGroupIo {
  std::string name;  // from the lower-cased input name
  std::string key_input;
  std::string value_input;
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
};

struct SharedKvProposerIo {
  std::vector<SharedKvGroupIo> groups;  // by group name, byte order
  std::uint64_t projected_hidden = 0;   // P
  std::uint64_t embeds_width = 0;       // 2 * P
  std::uint64_t vocab = 0;
  TensorElementType activation_element_type = TensorElementType::Float32;
  std::string inputs_embeds;
  std::string logits;
  std::string projected_state;
  std::optional<std::string> attention_mask;
  std::optional<std::string> position_ids;

  // None when the graph is not a shared-KV proposer.
  static Result<std::optional<SharedKvProposerIo>> from_io(std::span<const SessionIoInfo> inputs,
                                                           std::span<const SessionIoInfo> outputs);
};

// What the engine load checks against its configuration.
struct SharedKvProposerInfo {
  std::vector<SharedKvGroupIo> groups;
  std::uint64_t projected_hidden = 0;
  std::uint64_t embeds_width = 0;
  std::uint64_t vocab = 0;
  TensorElementType activation_element_type = TensorElementType::Float32;
};

Result<std::optional<SharedKvProposerInfo>> inspect_io(const Session& session);

// One group's KV from the target, laid out [kv_heads, kv_len, head_dim].
struct SharedKvSlice {
  std::string group;
  std::vector<float> keys;
  std::vector<float> values;
  std::uint64_t kv_heads = 0;
  std::uint64_t kv_len = 0;
  std::uint64_t head_dim = 0;
};

// The last position's rows of one run.
struct SharedKvStepOutput {
  std::vector<float> logits;
  std::vector<float> projected_state;
};

// Over a session the caller keeps alive longer than the proposer. Keeps nothing between runs
// but its binding.
class SharedKvProposer {
 public:
  static Result<SharedKvProposer> create(const Session& session);

  // inputs_embeds: S rows of embeds_width values (a token embedding, then a state row).
  Result<SharedKvStepOutput> run(std::span<const float> inputs_embeds, std::int64_t start_position,
                                 std::span<const SharedKvSlice> slices);

  const SharedKvProposerIo& io() const { return io_; }

 private:
  SharedKvProposer(const Session& session, SharedKvProposerIo io, IoBinding binding)
      : session_(&session), io_(std::move(io)), binding_(std::move(binding)) {}

  const Session* session_;
  SharedKvProposerIo io_;
  IoBinding binding_;
};

}  // namespace corvane::ort::shared_kv_proposer
