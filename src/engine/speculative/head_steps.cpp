/*
 * Holds the drafting loops and setup helpers for the three head kinds. The build_* functions pair
 * a head session with embedding weights and reject a width mismatch before any run. Each *_propose
 * starts from the target's greedy next token and extends it greedily, one head step at a time, up
 * to the round's budget. Each step feeds the current token's embedding and the carried hidden
 * state into the next step and checks cancellation first. The shared-KV helpers copy the target's
 * paged KV for the configured layers into [head][token][dim] slices, and the refresh keeps one
 * such set per sequence current by re-reading only rows from the first changed one.
 */
#include "engine/speculative/head_steps.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/excerpt.h"
#include "engine/generate_options.h"

namespace corvane::engine::speculative {

namespace {

std::unexpected<EngineError> fail(std::string message) { return std::unexpected(EngineError(std::move(message))); }

// The absolute position of step `i` after `base` tokens, as a graph input.
Result<std::int64_t> position_at(std::uint64_t base, std::uint64_t i, const char* what) {
  // Checked sum, then checked cast, so a base near the u64 limit or past the i64 range fails with
  // `what` instead of wrapping; e.g. base 10 and step 2 give position 12.
  const auto sum = common::checked_add(base, i);
  const auto position = sum ? common::checked_cast<std::int64_t>(*sum) : std::nullopt;
  if (!position) return fail(what);
  return *position;
}

// An empty row fails with empty_message; otherwise the first largest index is taken, failing with
// range_message if it does not fit in u32.
Result<std::uint32_t> greedy_token(std::span<const float> row, const char* empty_message, const char* range_message) {
  if (row.empty()) return fail(empty_message);
  const auto token = common::checked_cast<std::uint32_t>(greedy_index(row));
  if (!token) return fail(range_message);
  return *token;
}

// The width each embedding row has, which the head's hidden size must equal; it is read from the
// columns of either weight layout.
std::uint64_t mtp_embedding_width(const MtpWeights& weights) {
  if (const auto* dense = std::get_if<MtpDenseWeights>(&weights)) return dense->embedding.cols;
  return std::get<TargetInitializers>(weights).embedding.cols();
}

Result<void> mtp_embed(const MtpWeights& weights, std::uint32_t token, std::span<float> out) {
  if (const auto* dense = std::get_if<MtpDenseWeights>(&weights)) return embedding_row(dense->embedding, token, out);
  return initializer_embedding_row(std::get<TargetInitializers>(weights).embedding, token, out);
}

std::uint64_t mtp_vocab(const MtpWeights& weights) {
  if (const auto* dense = std::get_if<MtpDenseWeights>(&weights)) return dense->lm_head.cols;
  const auto& init = std::get<TargetInitializers>(weights);
  // The vocabulary comes from the rows when the initializer is marked transposed and from the
  // columns otherwise, the same flag mtp_logits passes on.
  return init.lm_head_transposed ? init.lm_head.rows() : init.lm_head.cols();
}

Result<void> mtp_logits(const MtpWeights& weights, std::span<const float> hidden, std::span<float> out) {
  if (const auto* dense = std::get_if<MtpDenseWeights>(&weights)) return lm_head_logits(dense->lm_head, hidden, out);
  const auto& init = std::get<TargetInitializers>(weights);
  return initializer_lm_head_logits(init.lm_head, init.lm_head_transposed, hidden, out);
}

}  // namespace

// The comparison is strict, so ties keep the earliest index: [1, 3, 3] gives 1. An empty row gives
// 0, so callers must check for emptiness first, as greedy_token does.
std::size_t greedy_index(std::span<const float> row) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] > row[best]) best = i;
  }
  return best;
}

Result<MtpState> build_mtp_state(std::shared_ptr<const ort::Session> session, const ort::MtpHeadOptions& options,
                                 std::shared_ptr<const MtpWeights> weights) {
  auto head = ort::MtpHead::from_shared_session(std::move(session), options);
  if (!head) return fail(fmt::format("Failed to create MTP decode session: {}", head.error().to_string()));
  const std::uint64_t embedding_hidden = mtp_embedding_width(*weights);
  // Every proposal step embeds a token with these weights and feeds it to the head, so the two
  // widths must agree up front.
  if (head->hidden() != embedding_hidden) {
    return fail(fmt::format("MTP head hidden size {} does not match target embedding hidden size {}", head->hidden(),
                            embedding_hidden));
  }
  return MtpState{std::move(*head), std::move(weights)};
}

Result<Eagle3Wrapper> build_eagle3_wrapper(const ort::Session& session, std::uint64_t batch, bool stateless,
                                           std::shared_ptr<const DenseWeightMatrix> embedding) {
  auto head = ort::eagle3::Eagle3Head::create(session, batch, stateless);
  if (!head) return fail(fmt::format("Failed to create EAGLE-3 decode session: {}", head.error().to_string()));
  // Same check as the MTP one: the embedding rows fed to the head must be its hidden width.
  if (head->io().hidden != embedding->cols) {
    return fail(fmt::format("EAGLE-3 head hidden size {} does not match target embedding hidden size {}",
                            head->io().hidden, embedding->cols));
  }
  return Eagle3Wrapper{std::move(*head), std::move(embedding)};
}

Result<SharedKvWrapper> build_shared_kv_wrapper(const ort::Session& session,
                                                std::shared_ptr<const EmbeddingSource> embedding) {
  auto proposer = ort::shared_kv_proposer::SharedKvProposer::create(session);
  if (!proposer) {
    return fail(fmt::format("Failed to create shared-KV proposer decode session: {}", proposer.error().to_string()));
  }
  // The proposer's input row is embedding then state, each projected_hidden wide, so the embedding
  // must fill exactly the first half.
  if (embedding->width() != proposer->io().projected_hidden) {
    return fail(fmt::format("shared-KV proposer embedding hidden size {} != backbone hidden size {}",
                            embedding->width(), proposer->io().projected_hidden));
  }
  return SharedKvWrapper{std::move(*proposer), std::move(embedding)};
}

namespace {

// The target layer a group reads: its last listed one.
Result<std::size_t> group_layer(const SharedKvGroupSpec& group, std::size_t num_layers) {
  if (group.target_layers.empty()) {
    return fail(fmt::format("shared_kv group '{}' has no target layers", common::excerpt(group.name)));
  }
  const std::uint64_t layer = group.target_layers.back();
  // An index past the layer count is refused; e.g. target_layers [3, 7] with 6 layers fails on 7
  // even though 3 exists.
  if (layer >= num_layers) {
    return fail(fmt::format("shared_kv group '{}' references target layer {} but only {} layers exist",
                            common::excerpt(group.name), layer, num_layers));
  }
  return static_cast<std::size_t>(layer);
}

}  // namespace

// Builds one slice per group, in group order, from KV already gathered for all layers; each slice
// takes the gathered length and its layer's head count and width.
Result<std::vector<SharedKvSlice>> slice_shared_kv_groups(std::span<const SharedKvGroupSpec> groups,
                                                          const kv::GatheredKv& gathered) {
  std::vector<SharedKvSlice> slices;
  slices.reserve(groups.size());
  for (const auto& group : groups) {
    auto layer = group_layer(group, gathered.layers.size());
    if (!layer) return std::unexpected(layer.error());
    const auto& kv = gathered.layers[*layer];
    slices.push_back(SharedKvSlice{group.name, kv.keys, kv.values, kv.num_kv_heads, gathered.len, kv.head_dim});
  }
  return slices;
}

Result<std::vector<SharedKvSlice>> slice_shared_kv_from_pages(std::span<const SharedKvGroupSpec> groups,
                                                              const kv::PagedKvCache& cache, std::uint64_t sequence,
                                                              std::optional<kv::KvError>& kv_failure) {
  const std::vector<kv::LayerKvConfig>& configs = cache.table().layer_configs();
  // Without a tensor config the length lookup is skipped and the missing storage becomes the KV
  // error, so both failures take the same path below.
  auto len = cache.table().tensor_config() ? cache.retained_len(sequence)
                                           : std::unexpected(kv::KvError::tensor_storage_not_configured());
  if (!len) {
    // kv_failure is set only for KV errors; a bad group layer returns without it, which lets
    // callers tell the two apart.
    kv_failure = len.error();
    return std::unexpected(EngineError(len.error().to_string()));
  }
  std::vector<SharedKvSlice> slices;
  slices.reserve(groups.size());
  // One destination entry per cache layer; all but the current group's layer stay empty.
  std::vector<kv::LayerRowDests> dests(configs.size());
  for (const auto& group : groups) {
    auto layer = group_layer(group, configs.size());
    if (!layer) return std::unexpected(layer.error());
    const kv::LayerKvConfig& c = configs[*layer];
    // [head][token][dim] with the full retained length: e.g. 2 heads, 5 tokens and width 4 give 40
    // floats, head 1 starting at 20.
    const std::size_t values = c.num_kv_heads * *len * c.head_dim;
    SharedKvSlice& slice =
        slices.emplace_back(SharedKvSlice{group.name, std::vector<float>(values), std::vector<float>(values),
                                          c.num_kv_heads, *len, c.head_dim});
    // Only this layer's rows are read, straight into the slice.
    dests[*layer] = {{slice.keys, *len * c.head_dim, c.head_dim}, {slice.values, *len * c.head_dim, c.head_dim}};
    auto gathered = cache.gather_rows_into(sequence, dests);
    // Cleared after each gather, so the next group's gather does not read this layer into this
    // slice again.
    dests[*layer] = {};
    if (!gathered) {
      kv_failure = gathered.error();
      return std::unexpected(EngineError(gathered.error().to_string()));
    }
  }
  return slices;
}

// The held slices are patched in place only when the cache reports a change point, the sequence is
// the same and the groups match by name in order. Anything else rebuilds every slice from the
// pages.
Result<void> refresh_shared_kv_from_pages(std::span<const SharedKvGroupSpec> groups, kv::PagedKvCache& cache,
                                          std::uint64_t sequence, SharedKvSlices& held,
                                          std::optional<kv::KvError>& kv_failure) {
  const auto changed = cache.table().take_changed_from(sequence);
  const bool same = changed && held.sequence == sequence && held.slices.size() == groups.size() &&
                    std::ranges::equal(held.slices, groups, {}, &SharedKvSlice::group, &SharedKvGroupSpec::name);
  if (!same) {
    held.slices.clear();
    auto slices = slice_shared_kv_from_pages(groups, cache, sequence, kv_failure);
    if (!slices) return std::unexpected(slices.error());
    // Keeping the sequence with the slices lets the next call tell whether they still belong to
    // it.
    held = {sequence, std::move(*slices)};
    return {};
  }
  const std::uint64_t len = *cache.retained_len(sequence);
  const std::vector<kv::LayerKvConfig>& configs = cache.table().layer_configs();
  std::vector<kv::LayerRowDests> dests(configs.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto layer = group_layer(groups[g], configs.size());
    if (!layer) return std::unexpected(layer.error());
    SharedKvSlice& slice = held.slices[g];
    const std::uint64_t old_len = slice.kv_len;
    // Rows below keep are still valid: they lie before the first changed row and within both
    // lengths. E.g. changed 8, old_len 10 and len 12 keep 8 rows and gather rows 8 to 11.
    const std::uint64_t keep = std::min({*changed, old_len, len});
    const std::uint64_t dim = slice.head_dim;
    // [head][token][dim]: a new length moves each head's kept rows to its new place. Growing
    // moves from the last head down, shrinking from the first up, so no kept rows are
    // overwritten before they move.
    const auto relayout = [&](std::vector<float>& data) {
      const std::uint64_t heads = slice.kv_heads;
      // Growing resizes before the moves so the targets exist, and shrinking resizes after so the
      // sources are still there. Head 0 sits at offset 0 for any length and never moves; e.g. 2
      // heads, old_len 3, len 5, width 1 move head 1 from offset 3 to 5.
      if (len > old_len) data.resize(heads * len * dim);
      for (std::uint64_t i = 1; i < heads; ++i) {
        const std::uint64_t h = len > old_len ? heads - i : i;
        std::memmove(data.data() + h * len * dim, data.data() + h * old_len * dim, keep * dim * sizeof(float));
      }
      if (len < old_len) data.resize(heads * len * dim);
    };
    if (len != old_len) {
      relayout(slice.keys);
      relayout(slice.values);
      slice.kv_len = len;
    }
    // Nothing from keep up to the retained length changed, so there is nothing to read.
    if (keep == len) continue;
    dests[*layer] = {{slice.keys, len * dim, dim}, {slice.values, len * dim, dim}};
    // Only rows from keep on are gathered, straight into this group's slices.
    auto gathered = cache.gather_rows_into(sequence, dests, keep);
    dests[*layer] = {};
    if (!gathered) {
      // The slices may be half updated, so they are dropped and the next call rebuilds them.
      held.slices.clear();
      kv_failure = gathered.error();
      return std::unexpected(EngineError(gathered.error().to_string()));
    }
  }
  return {};
}

// The proposal always starts with the target's own next token, and each head step adds one more. A
// budget of 4 gives the next token plus three drafts; a budget of 0 or 1 gives the next token
// alone.
Result<std::vector<std::uint32_t>> mtp_propose(MtpState& state, const HeadProposalInput& input) {
  if (!input.last_hidden) return fail("MTP proposer requires the target model's last hidden state");
  if (!input.next_token) return fail("MTP proposer requires the target model's greedy next token");
  const std::uint64_t hidden = state.head.hidden();
  const std::uint64_t hc_mult = state.head.hc_mult();
  const auto width = common::checked_mul(hc_mult, hidden);
  if (!width) return fail("MTP HC state width overflow");
  // The head's carried state is hc_mult hidden vectors side by side; e.g. hc_mult 4 and hidden
  // 1024 need a target hidden state of 4096 floats.
  if (input.last_hidden->size() != *width) {
    return fail(fmt::format("target_hidden length {} != hc_mult {} * hidden {}", input.last_hidden->size(), hc_mult,
                            hidden));
  }
  // Reset before drafting so no head KV from an earlier proposal is attended to.
  state.head.reset();
  const std::uint64_t steps = std::max<std::uint64_t>(input.budget, 1) - 1;
  std::vector<std::uint32_t> proposal = {*input.next_token};
  std::uint32_t current = *input.next_token;
  std::vector<float> current_hidden(input.last_hidden->begin(), input.last_hidden->end());
  if (steps == 0) return proposal;

  const MtpWeights& weights = *state.weights;
  const std::uint64_t vocab = mtp_vocab(weights);
  std::vector<float> embedding(static_cast<std::size_t>(hidden));
  std::vector<float> logits(static_cast<std::size_t>(vocab));
  for (std::uint64_t i = 0; i < steps; ++i) {
    if (auto ok = check_not_cancelled(input.cancelled); !ok) return std::unexpected(ok.error());
    if (auto r = mtp_embed(weights, current, embedding); !r) return std::unexpected(r.error());
    // The first step embeds the target's next token at the position equal to the context length,
    // and each later draft moves one further.
    auto position = position_at(input.context_tokens.size(), i, "MTP position exceeds i64");
    if (!position) return std::unexpected(position.error());
    auto out = state.head.run(embedding, current_hidden, *position);
    if (!out) return fail(fmt::format("MTP proposal step failed: {}", out.error().to_string()));
    if (vocab == 0) return fail("lm-head produced empty logits");
    if (auto r = mtp_logits(weights, out->hidden, logits); !r) return std::unexpected(r.error());
    auto token = greedy_token(logits, "lm-head produced empty logits", "MTP token id exceeds u32 range");
    if (!token) return std::unexpected(token.error());
    proposal.push_back(*token);
    current = *token;
    // Logits come from the head's hidden output, but its state output is what carries into the
    // next step.
    current_hidden = std::move(out->state);
  }
  return proposal;
}

// Same budget rule as mtp_propose: the next token plus at most budget minus one drafts.
Result<std::vector<std::uint32_t>> eagle3_propose(Eagle3Wrapper& wrapper, const HeadProposalInput& input) {
  if (!input.hidden_states) return fail("EAGLE-3 proposer requires low/middle/high target hidden states");
  if (!input.next_token) return fail("EAGLE-3 proposer requires the target model's greedy next token");
  const auto& io = wrapper.head.io();
  const auto& states = *input.hidden_states;
  // There must be exactly three states of the head's hidden width. E.g. hidden 4096 fuses to
  // 12288, which must equal the head's fused input width.
  if (states.size() != 3 || std::ranges::any_of(states, [&](const auto& s) { return s.size() != io.hidden; })) {
    return fail(fmt::format("EAGLE-3 requires exactly three target hidden states of width {}", io.hidden));
  }
  std::vector<float> fused;
  fused.reserve(3 * states[0].size());
  for (const auto& s : states) fused.insert(fused.end(), s.begin(), s.end());
  if (fused.size() != io.fused_hidden) {
    return fail(fmt::format("fused target hidden length {} != EAGLE-3 head fused hidden {}", fused.size(),
                            io.fused_hidden));
  }
  // The recycled hidden state seeds the head's carried input: the given last hidden, else the
  // third state.
  std::vector<float> recycled = input.last_hidden ? std::vector<float>(input.last_hidden->begin(), input.last_hidden->end())
                                                  : states[2];
  if (recycled.size() != io.hidden) {
    return fail(fmt::format("EAGLE-3 recycled target hidden length {} != hidden {}", recycled.size(), io.hidden));
  }
  wrapper.head.reset();
  const std::uint64_t steps = std::max<std::uint64_t>(input.budget, 1) - 1;
  std::vector<std::uint32_t> proposal = {*input.next_token};
  std::uint32_t current = *input.next_token;
  std::vector<float> embedding(static_cast<std::size_t>(io.hidden));
  for (std::uint64_t i = 0; i < steps; ++i) {
    if (auto ok = check_not_cancelled(input.cancelled); !ok) return std::unexpected(ok.error());
    if (auto r = embedding_row(*wrapper.embedding, current, embedding); !r) return std::unexpected(r.error());
    auto position = position_at(input.context_tokens.size(), i, "EAGLE-3 position exceeds i64");
    if (!position) return std::unexpected(position.error());
    // The fused target states stay fixed for the whole proposal; only the token and the recycled
    // hidden change from step to step.
    auto out = wrapper.head.run(embedding, fused, recycled, *position);
    if (!out) return fail(fmt::format("EAGLE-3 proposal step failed: {}", out.error().to_string()));
    auto token = greedy_token(out->draft_logits, "EAGLE-3 head produced empty draft logits",
                              "EAGLE-3 token id exceeds u32 range");
    if (!token) return std::unexpected(token.error());
    proposal.push_back(*token);
    current = *token;
    recycled = std::move(out->next_hidden);
  }
  return proposal;
}

// Unlike the other heads it runs a full budget of steps, because the first step re-feeds the last
// context token only to build the proposer's state and its token is dropped. A budget of 3 thus
// gives the next token plus two drafts, and a budget of 1 gives the next token alone.
Result<std::vector<std::uint32_t>> shared_kv_propose(SharedKvWrapper& wrapper, const HeadProposalInput& input) {
  if (!input.last_hidden) return fail("shared-KV proposer requires the target model's last hidden state");
  if (!input.next_token) return fail("shared-KV proposer requires the target model's greedy next token");
  if (!input.shared_kv_slices) return fail("shared-KV proposer requires target shared-KV slices");
  const std::uint64_t hidden = wrapper.proposer.io().projected_hidden;
  if (input.last_hidden->size() != hidden) {
    return fail(fmt::format("target_hidden length {} != shared-KV proposer hidden {}", input.last_hidden->size(),
                            hidden));
  }
  if (input.context_tokens.empty()) return fail("shared-KV proposer requires at least one context token");
  // Every step of a round sits at the last context position: the drafted tokens have no KV in
  // the target, so the proposer attends to the same target KV throughout.
  auto position = position_at(input.context_tokens.size() - 1, 0, "shared-KV proposer position exceeds i64");
  if (!position) return std::unexpected(position.error());

  std::vector<std::uint32_t> proposal = {*input.next_token};
  std::uint32_t current = input.context_tokens.back();
  // Row layout: the current token's embedding in the first half, the carried state in the second,
  // which starts as the target's hidden state.
  std::vector<float> row(static_cast<std::size_t>(2 * hidden));
  std::copy(input.last_hidden->begin(), input.last_hidden->end(), row.begin() + static_cast<std::ptrdiff_t>(hidden));
  const std::uint64_t steps = std::max<std::uint64_t>(input.budget, 1);
  for (std::uint64_t i = 0; i < steps; ++i) {
    if (auto ok = check_not_cancelled(input.cancelled); !ok) return std::unexpected(ok.error());
    if (auto r = wrapper.embedding->embed(current, std::span(row).first(static_cast<std::size_t>(hidden))); !r) {
      return std::unexpected(r.error());
    }
    // The position and the target KV slices are the same on every step of the proposal.
    auto out = wrapper.proposer.run(row, *position, *input.shared_kv_slices);
    if (!out) return fail(fmt::format("shared-KV proposer proposal step failed: {}", out.error().to_string()));
    auto token = greedy_token(out->logits, "shared-KV proposer produced empty draft logits",
                              "shared-KV proposer token id exceeds u32 range");
    if (!token) return std::unexpected(token.error());
    // The projected state replaces the second half, so the next step reads it alongside the next
    // token's embedding.
    std::ranges::copy(out->projected_state, row.begin() + static_cast<std::ptrdiff_t>(hidden));
    // The first step feeds the last context token: only its state is kept.
    if (i == 0) {
      current = *input.next_token;
    } else {
      proposal.push_back(*token);
      current = *token;
    }
  }
  return proposal;
}

}  // namespace corvane::engine::speculative
