#pragma once

// The proposer steps of the three head proposers (MTP, EAGLE-3, shared-KV): each checks what
// the round provides, embeds tokens, runs its head once per proposed token, picks each token
// greedily and returns the proposal, which starts with the target's own next token. Also the
// per-request MTP state, the per-round EAGLE-3 and shared-KV wrappers, and the shared-KV slices
// cut from the target's gathered KV.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/engine_error.h"
#include "engine/speculative/spec.h"
#include "engine/speculative/weights.h"
#include "kv/paged_cache.h"
#include "ort/eagle3.h"
#include "ort/mtp_head.h"
#include "ort/session.h"
#include "ort/shared_kv_proposer.h"

namespace corvane::engine::speculative {

using ort::shared_kv_proposer::SharedKvSlice;

// What a head proposer reads of one round.
struct HeadProposalInput {
  // The target's greedy choice for the next position.
  std::optional<std::uint32_t> next_token;
  // The session's tokens: prompt, committed tokens and the pending one.
  std::span<const std::uint32_t> context_tokens;
  // The most tokens this round may propose, next_token included.
  std::uint64_t budget = 1;
  // The target's hidden state at the last position.
  std::optional<std::span<const float>> last_hidden;
  // The target's low, middle and high hidden states at the last position (EAGLE-3).
  std::optional<std::span<const std::vector<float>>> hidden_states;
  std::optional<std::span<const SharedKvSlice>> shared_kv_slices;
  // The request's cancel flag: the proposal stops before the head's next run once it is set.
  const std::atomic<bool>* cancelled = nullptr;
};

// Token embeddings of a fixed width.
class EmbeddingSource {
 public:
  virtual ~EmbeddingSource() = default;
  virtual std::uint64_t width() const = 0;
  virtual std::expected<void, EngineError> embed(std::uint32_t token, std::span<float> out) const = 0;
};

// A dense embedding table as an embedding source.
class DenseEmbeddingSource final : public EmbeddingSource {
 public:
  explicit DenseEmbeddingSource(std::shared_ptr<const DenseWeightMatrix> table) : table_(std::move(table)) {}
  std::uint64_t width() const override { return table_->cols; }
  std::expected<void, EngineError> embed(std::uint32_t token, std::span<float> out) const override {
    return embedding_row(*table_, token, out);
  }

 private:
  std::shared_ptr<const DenseWeightMatrix> table_;
};

// The MTP weights: both from files, or both the target's initializers.
struct MtpDenseWeights {
  DenseWeightMatrix embedding;  // vocab x hidden
  DenseWeightMatrix lm_head;    // hidden x vocab
};
using MtpWeights = std::variant<MtpDenseWeights, TargetInitializers>;

// One request's MTP proposer. The weights are shared with the engine's loaded set-up.
struct MtpState {
  ort::MtpHead head;
  std::shared_ptr<const MtpWeights> weights;
};

// One round's EAGLE-3 proposer.
struct Eagle3Wrapper {
  ort::eagle3::Eagle3Head head;
  std::shared_ptr<const DenseWeightMatrix> embedding;
};

// One round's shared-KV proposer.
struct SharedKvWrapper {
  ort::shared_kv_proposer::SharedKvProposer proposer;
  std::shared_ptr<const EmbeddingSource> embedding;
};

std::expected<MtpState, EngineError> build_mtp_state(std::shared_ptr<const ort::Session> session,
                                                     const ort::MtpHeadOptions& options,
                                                     std::shared_ptr<const MtpWeights> weights);
// `session` must outlive the wrapper.
std::expected<Eagle3Wrapper, EngineError> build_eagle3_wrapper(const ort::Session& session, std::uint64_t batch,
                                                               bool stateless,
                                                               std::shared_ptr<const DenseWeightMatrix> embedding);
std::expected<SharedKvWrapper, EngineError> build_shared_kv_wrapper(const ort::Session& session,
                                                                    std::shared_ptr<const EmbeddingSource> embedding);

// One slice per group: the gathered KV of the group's last listed target layer.
std::expected<std::vector<SharedKvSlice>, EngineError> slice_shared_kv_groups(std::span<const SharedKvGroupSpec> groups,
                                                                              const kv::GatheredKv& gathered);
// The same slices read from the sequence's pages, only the groups' layers and straight into the
// slices. A paged-cache failure also sets `kv_failure`.
std::expected<std::vector<SharedKvSlice>, EngineError> slice_shared_kv_from_pages(
    std::span<const SharedKvGroupSpec> groups, const kv::PagedKvCache& cache, std::uint64_t sequence,
    std::optional<kv::KvError>& kv_failure);

// Slices kept from one round to the next, and the sequence they were read from.
struct SharedKvSlices {
  std::uint64_t sequence = 0;
  std::vector<SharedKvSlice> slices;
};
// Brings `held` up to the sequence's pages reading only the rows that changed since the last
// refresh (all of them the first time, or for another sequence or set of groups); the kept rows
// stay. A failure leaves `held` empty; a paged-cache failure also sets `kv_failure`.
std::expected<void, EngineError> refresh_shared_kv_from_pages(std::span<const SharedKvGroupSpec> groups,
                                                              kv::PagedKvCache& cache, std::uint64_t sequence,
                                                              SharedKvSlices& held,
                                                              std::optional<kv::KvError>& kv_failure);

std::expected<std::vector<std::uint32_t>, EngineError> mtp_propose(MtpState& state, const HeadProposalInput& input);
std::expected<std::vector<std::uint32_t>, EngineError> eagle3_propose(Eagle3Wrapper& wrapper,
                                                                      const HeadProposalInput& input);
std::expected<std::vector<std::uint32_t>, EngineError> shared_kv_propose(SharedKvWrapper& wrapper,
                                                                         const HeadProposalInput& input);

// The first index of the largest value (0 for a row without a larger value than its first).
std::size_t greedy_index(std::span<const float> row);

}  // namespace corvane::engine::speculative
