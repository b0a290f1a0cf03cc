/*
 * Finds an EAGLE-3 head's tensor roles in a session's input and output descriptions, then runs the
 * head on one chunk of positions at a time. from_io matches the five required roles by name suffix
 * and checks that they are Float32 with static widths. It pairs past and present KV tensors
 * through heads::discover_kv and records the names that run binds later; inspect_head_io keeps
 * only the widths and KV summary. create needs that discovery to succeed and then builds an
 * IoBinding. Each run rebinds every input, runs with outputs in host memory, and keeps the present
 * KV and new total length as the next run's past unless the head is stateless; reset drops that
 * carried state.
 */
#include "ort/eagle3.h"

#include <fmt/format.h>

#include "common/checked.h"
#include "ort/head_io.h"

namespace corvane::ort::eagle3 {

namespace {

OrtError invalid(std::string message) { return OrtError::invalid_argument(std::move(message)); }

// The last dimension when it is static and positive, else none.
std::optional<std::uint64_t> static_last_dim(const SessionIoInfo& info) {
  // A zero or negative last dimension (ONNX Runtime reports a symbolic dimension as negative)
  // counts as not static, so callers reject heads whose widths are only known at run time.
  if (info.dims.empty() || info.dims.back() <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.dims.back());
}

}  // namespace

Result<std::optional<Eagle3HeadIo>> Eagle3HeadIo::from_io(std::span<const SessionIoInfo> inputs,
                                                          std::span<const SessionIoInfo> outputs) {
  const SessionIoInfo* embeds = heads::find_role(inputs, "inputs_embeds");
  const SessionIoInfo* fused = heads::find_role(inputs, "fused_hidden");
  const SessionIoInfo* recycled = heads::find_role(inputs, "recycled_hidden");
  const SessionIoInfo* logits = heads::find_role(outputs, "draft_logits");
  const SessionIoInfo* next = heads::find_role(outputs, "next_hidden");
  // A missing role yields an empty optional rather than an error, so "not an EAGLE-3 head" stays
  // distinct from "a malformed head". create turns it into an error and inspect_head_io passes it
  // on.
  if (!embeds || !fused || !recycled || !logits || !next) return std::optional<Eagle3HeadIo>();

  // The outputs are held to Float32 as well, since run reads draft_logits and next_hidden through
  // last_row with widening turned off.
  for (const SessionIoInfo* info : {embeds, fused, recycled, logits, next}) {
    if (info->element_type != TensorElementType::Float32) {
      return std::unexpected(
          invalid(fmt::format("EAGLE-3 tensor '{}' must be Float32, got {}", info->name, info->element_type)));
    }
  }
  Eagle3HeadIo io;
  const auto hidden = static_last_dim(*embeds);
  if (!hidden) return std::unexpected(invalid("inputs_embeds must have a static hidden dimension"));
  io.hidden = *hidden;
  // Optionals are compared here, so a dynamic width on recycled_hidden or next_hidden gives an
  // empty optional that differs from the engaged hidden width and fails as a mismatch.
  if (static_last_dim(*recycled) != hidden || static_last_dim(*next) != hidden) {
    return std::unexpected(invalid("EAGLE-3 inputs_embeds, recycled_hidden, and next_hidden widths must match"));
  }
  const auto fused_width = static_last_dim(*fused);
  if (!fused_width) return std::unexpected(invalid("fused_hidden must have a static last dimension"));
  io.fused_hidden = *fused_width;
  const auto vocab = static_last_dim(*logits);
  if (!vocab) return std::unexpected(invalid("draft_logits must have a static vocabulary dimension"));
  io.vocab = *vocab;

  // Finding no past/present pairs gives an empty list, not an error. The summary then comes from
  // summarize_kv's empty-input path.
  auto kv = heads::discover_kv(inputs, outputs, "EAGLE-3");
  if (!kv) return std::unexpected(kv.error());
  io.kv = std::move(*kv);
  const auto summary = heads::summarize_kv(io.kv);
  io.kv_heads = summary.kv_heads;
  io.head_dim = summary.head_dim;
  io.num_layers = summary.num_layers;
  io.kv_element_type = summary.kv_element_type;

  io.inputs_embeds = embeds->name;
  io.fused_hidden_input = fused->name;
  io.recycled_hidden = recycled->name;
  io.draft_logits = logits->name;
  io.next_hidden = next->name;
  // Both names are optional. When one is absent, run builds and binds no tensor for it.
  if (const auto* mask = heads::find_role(inputs, "attention_mask")) io.attention_mask = mask->name;
  if (const auto* positions = heads::find_role(inputs, "position_ids")) io.position_ids = positions->name;
  return std::optional<Eagle3HeadIo>(std::move(io));
}

Result<std::optional<Eagle3HeadIo>> Eagle3HeadIo::from_session(const Session& session) {
  return from_io(session.inputs(), session.outputs());
}

Result<std::optional<Eagle3HeadInfo>> inspect_head_io(const Session& session) {
  auto io = Eagle3HeadIo::from_session(session);
  if (!io) return std::unexpected(io.error());
  // A session that lacks the roles gives empty info, which lets a loader probe a model without
  // treating it as an error.
  if (!*io) return std::optional<Eagle3HeadInfo>();
  const auto& h = **io;
  return std::optional<Eagle3HeadInfo>(
      Eagle3HeadInfo{h.hidden, h.fused_hidden, h.vocab, h.kv_heads, h.head_dim, h.num_layers, h.kv_element_type});
}

Result<Eagle3Head> Eagle3Head::create(const Session& session, std::uint64_t batch, bool stateless) {
  auto io = Eagle3HeadIo::from_session(session);
  if (!io) return std::unexpected(io.error());
  // Unlike inspect_head_io, construction needs a real head, so the empty result becomes an error
  // here.
  if (!*io) {
    return std::unexpected(invalid(
        "model is not an EAGLE-3 head (needs inputs_embeds, fused_hidden, recycled_hidden, draft_logits, and "
        "next_hidden)"));
  }
  auto binding = IoBinding::create(session);
  if (!binding) return std::unexpected(binding.error());
  return Eagle3Head(session, std::move(**io), std::move(*binding), batch, stateless);
}

void Eagle3Head::reset() {
  // With no carried tensors and a zero past length, the next run binds empty past KV and a mask
  // covering only its own positions.
  carried_kv_.clear();
  past_len_ = 0;
}

Result<Eagle3StepOutput> Eagle3Head::run(std::span<const float> inputs_embeds, std::span<const float> fused_hidden,
                                         std::span<const float> recycled_hidden, std::int64_t start_position) {
  const std::uint64_t n = inputs_embeds.size();
  // The hidden width is checked before it is used as a divisor. For example, hidden 4096 and 3
  // positions need exactly 12288 floats; 12000 floats fail here.
  if (n == 0 || io_.hidden == 0 || n % io_.hidden != 0) {
    return std::unexpected(
        invalid(fmt::format("inputs_embeds length {} must be a non-zero multiple of hidden {}", n, io_.hidden)));
  }
  const std::uint64_t positions = n / io_.hidden;
  // recycled_hidden has the same width as inputs_embeds, so its length must equal n exactly.
  if (recycled_hidden.size() != n) {
    return std::unexpected(invalid("recycled_hidden length must match inputs_embeds length"));
  }
  // The product is checked for overflow before the comparison. For example, 3 positions with
  // fused_hidden 12288 expect 36864 floats, and any other length fails.
  const auto fused_expected = common::checked_mul(positions, io_.fused_hidden);
  if (!fused_expected || fused_hidden.size() != *fused_expected) {
    return std::unexpected(invalid(fmt::format("fused_hidden length {} != sequence {} * fused hidden {}",
                                               fused_hidden.size(), positions, io_.fused_hidden)));
  }

  const auto b = static_cast<std::int64_t>(batch_);
  const auto s = static_cast<std::int64_t>(positions);
  auto embeds = Tensor::from_f32_slice(inputs_embeds, {b, s, static_cast<std::int64_t>(io_.hidden)});
  if (!embeds) return std::unexpected(embeds.error());
  auto fused = Tensor::from_f32_slice(fused_hidden, {b, s, static_cast<std::int64_t>(io_.fused_hidden)});
  if (!fused) return std::unexpected(fused.error());
  auto recycled = Tensor::from_f32_slice(recycled_hidden, {b, s, static_cast<std::int64_t>(io_.hidden)});
  if (!recycled) return std::unexpected(recycled.error());

  // A stateless head always sees no past, so its mask length equals the positions of this run
  // alone.
  const std::uint64_t past = stateless_ ? 0 : past_len_;
  // The total is the mask length and, after a stateful run, the new past length. For example, past
  // 10 plus 3 positions gives a mask of 13 ones and past_len_ 13.
  const auto total = common::checked_add(past, positions);
  if (!total) return std::unexpected(invalid("EAGLE-3 KV length overflow"));
  // Clearing first drops every input and output bound by the previous run, so stale past tensors
  // or outputs never carry over.
  if (auto r = binding_.clear(); !r) return std::unexpected(r.error());
  for (const auto& [name, tensor] : {std::pair<const std::string&, const Tensor&>{io_.inputs_embeds, *embeds},
                                     {io_.fused_hidden_input, *fused},
                                     {io_.recycled_hidden, *recycled}}) {
    if (auto r = binding_.bind_input(name, tensor); !r) return std::unexpected(r.error());
  }
  // The mask and position tensors are declared at this scope so they stay alive until run_to_host
  // has finished with the binding.
  heads::MaskAndPositions mask_and_positions;
  if (auto r = heads::bind_mask_and_positions(binding_, io_.attention_mask, io_.position_ids, batch_, *total,
                                              positions, start_position, mask_and_positions);
      !r) {
    return std::unexpected(r.error());
  }
  // Each KV layer gets its carried tensor when one exists and the head is stateful, and an empty
  // past tensor otherwise.
  if (auto r = heads::bind_past_kv(io_.kv, binding_, carried_kv_, stateless_, "EAGLE-3 KV"); !r) {
    return std::unexpected(r.error());
  }
  auto outputs = heads::run_to_host(*session_, binding_);
  if (!outputs) return std::unexpected(outputs.error());

  std::optional<std::vector<float>> logits_row;
  std::optional<std::vector<float>> hidden_row;
  KvMap carried;
  const auto& names = session_->output_names();
  // Each returned tensor is paired with the session output name at the same index; the loop stops
  // at whichever list is shorter.
  for (std::size_t i = 0; i < outputs->size() && i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name == io_.draft_logits) {
      // Only the final vocab-wide row is kept, which is the last position of the last batch row.
      auto row = heads::last_row((*outputs)[i], io_.vocab, false, "EAGLE-3");
      if (!row) return std::unexpected(row.error());
      logits_row = std::move(*row);
    } else if (name == io_.next_hidden) {
      auto row = heads::last_row((*outputs)[i], io_.hidden, false, "EAGLE-3");
      if (!row) return std::unexpected(row.error());
      hidden_row = std::move(*row);
    } else if (const KvLayerIo* layer = layer_by_present(io_.kv, name)) {
      carried[layer->past_name] = std::make_shared<Tensor>(std::move((*outputs)[i]));
    }
  }
  // Carried state is replaced before the outputs are checked, so a run that lacks draft_logits or
  // next_hidden still advances past_len_ and the KV.
  if (!stateless_) {
    carried_kv_ = std::move(carried);
    past_len_ = *total;
  }
  if (!logits_row) return std::unexpected(invalid("EAGLE-3 head did not produce draft_logits"));
  if (!hidden_row) return std::unexpected(invalid("EAGLE-3 head did not produce next_hidden"));
  return Eagle3StepOutput{std::move(*logits_row), std::move(*hidden_row)};
}

}  // namespace corvane::ort::eagle3
