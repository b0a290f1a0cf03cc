/*
 * Recognises a shared-KV proposer graph from its input and output metadata and runs it. from_io
 * finds the inputs_embeds, logits and projected_state roles, gathers the "shared_kv.<group>.key"
 * and ".value" inputs into groups, and checks their dtypes, ranks and widths. inspect_io exposes
 * the result for load-time checks, and create pairs it with an IoBinding. Each run turns the
 * caller's float embeddings and per-group KV slices into tensors of the activation dtype, binds
 * them together with the mask and positions, runs to host memory, and keeps the last position's
 * row of logits and of projected_state.
 */
#include "ort/shared_kv_proposer.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/utf8.h"
#include "ort/head_io.h"

namespace corvane::ort::shared_kv_proposer {

namespace {

OrtError invalid(std::string message) { return OrtError::invalid_argument(std::move(message)); }

// A dimension that is absent, zero or negative (dynamic) gives no size, so callers can reject
// graphs whose width is not fixed.
std::optional<std::uint64_t> static_last_dim(const SessionIoInfo& info) {
  if (info.dims.empty() || info.dims.back() <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.dims.back());
}

// Zero or dynamic sizes are reported as 1; for example, a kv_heads dimension of -1 becomes 1.
std::uint64_t at_least_one(std::int64_t dim) { return static_cast<std::uint64_t>(std::max<std::int64_t>(dim, 1)); }

constexpr std::string_view kPrefix = "shared_kv.";

}  // namespace

Result<std::optional<SharedKvProposerIo>> SharedKvProposerIo::from_io(std::span<const SessionIoInfo> inputs,
                                                                      std::span<const SessionIoInfo> outputs) {
  const SessionIoInfo* embeds = heads::find_role(inputs, "inputs_embeds");
  const SessionIoInfo* logits = heads::find_role(outputs, "logits");
  const SessionIoInfo* state = heads::find_role(outputs, "projected_state");
  // A graph with an mtp_hidden output, or one lacking any of the three roles, is reported as "not
  // this kind" (an empty optional) rather than as an error.
  if (heads::find_role(outputs, "mtp_hidden") != nullptr || !embeds || !logits || !state) {
    return std::optional<SharedKvProposerIo>();
  }
  for (const SessionIoInfo* info : {embeds, logits, state}) {
    if (info->element_type != TensorElementType::Float32 && info->element_type != TensorElementType::Float16) {
      return std::unexpected(invalid(fmt::format("shared-KV proposer tensor '{}' must be Float32 or Float16, got {}",
                                                 info->name, info->element_type)));
    }
  }
  // The activation dtype comes from inputs_embeds. Logits and state only need to be one of the two
  // float types, but every KV input must match this one.
  const TensorElementType activation = embeds->element_type;

  std::map<std::string, const SessionIoInfo*> keys;
  std::map<std::string, const SessionIoInfo*> values;
  // Names are matched lower-cased, so "Shared_KV.L0.Key" counts; the group is the lower-cased
  // middle part, but the original name is kept for binding. A later input with the same group and
  // kind replaces an earlier one.
  for (const auto& input : inputs) {
    const std::string lower = common::ascii_lowercase(input.name);
    // 14 is the prefix plus ".key" and 16 is the prefix plus ".value", so a suffix never overlaps
    // the prefix; "shared_kv..key" is accepted with an empty group.
    if (!lower.starts_with(kPrefix) || lower.size() < 14) continue;
    std::map<std::string, const SessionIoInfo*>* into = nullptr;
    std::string group;
    if (lower.ends_with(".key")) {
      into = &keys;
      // For example, "shared_kv.layer3.key" (20 characters) gives substr(10, 6), which is
      // "layer3".
      group = lower.substr(kPrefix.size(), lower.size() - kPrefix.size() - 4);
    } else if (lower.size() >= 16 && lower.ends_with(".value")) {
      into = &values;
      group = lower.substr(kPrefix.size(), lower.size() - kPrefix.size() - 6);
    } else {
      continue;
    }
    // run converts every slice to the activation dtype, so a KV input of any other dtype could
    // never be fed.
    if (input.element_type != activation) {
      return std::unexpected(invalid(fmt::format("shared_kv input '{}' must match the assistant activation dtype {}, got {}",
                                                 input.name, activation, input.element_type)));
    }
    // Rank 4 is required because run reads kv_heads from dimension 1 and head_dim from dimension
    // 3.
    if (input.dims.size() != 4) {
      return std::unexpected(invalid(fmt::format(
          "shared_kv input '{}' must be rank 4 [B, kv_heads, kv_len, head_dim], got {}", input.name,
          format_shape(input.dims))));
    }
    (*into)[group] = &input;
  }

  SharedKvProposerIo io;
  // std::map iteration puts the groups in byte order of their names; dynamic head counts and
  // widths are recorded as 1.
  for (const auto& [group, key] : keys) {
    const auto value = values.find(group);
    // This pass catches keys with no value; the loop below catches values with no key.
    if (value == values.end()) {
      return std::unexpected(
          invalid(fmt::format("shared_kv group '{}' has a key input without a matching value input", group)));
    }
    io.groups.push_back(SharedKvGroupIo{group, key->name, value->second->name, at_least_one(key->dims[1]),
                                        at_least_one(key->dims[3])});
  }
  for (const auto& [group, value] : values) {
    if (!keys.contains(group)) {
      return std::unexpected(
          invalid(fmt::format("shared_kv group '{}' has a value input without a matching key input", group)));
    }
  }
  // Metadata with the roles but no shared_kv inputs is not a proposer either, so the result is
  // empty, not an error.
  if (io.groups.empty()) return std::optional<SharedKvProposerIo>();

  const auto projected = static_last_dim(*state);
  if (!projected) return std::unexpected(invalid("projected_state must have a static hidden dimension"));
  io.projected_hidden = *projected;
  const auto width = static_last_dim(*embeds);
  if (!width) return std::unexpected(invalid("inputs_embeds must have a static last dimension"));
  io.embeds_width = *width;
  // The width must be exactly twice the hidden size: 4096 against 2048 passes, while 4097 against
  // 2048 fails on the odd check even though 4097 / 2 is 2048.
  if (io.embeds_width / 2 != io.projected_hidden || io.embeds_width % 2 != 0) {
    return std::unexpected(invalid(fmt::format("inputs_embeds width {} must be 2 * projected_state hidden {}",
                                               io.embeds_width, io.projected_hidden)));
  }
  const auto vocab = static_last_dim(*logits);
  if (!vocab) return std::unexpected(invalid("logits must have a static vocabulary dimension"));
  io.vocab = *vocab;
  io.activation_element_type = activation;
  io.inputs_embeds = embeds->name;
  io.logits = logits->name;
  io.projected_state = state->name;
  // Mask and positions are optional; when absent, their names stay empty for
  // bind_mask_and_positions.
  if (const auto* mask = heads::find_role(inputs, "attention_mask")) io.attention_mask = mask->name;
  if (const auto* positions = heads::find_role(inputs, "position_ids")) io.position_ids = positions->name;
  return std::optional<SharedKvProposerIo>(std::move(io));
}

// Runs the same validation as create, without making a binding, so a load can compare sizes before
// committing to a run.
Result<std::optional<SharedKvProposerInfo>> inspect_io(const Session& session) {
  auto io = SharedKvProposerIo::from_io(session.inputs(), session.outputs());
  if (!io) return std::unexpected(io.error());
  if (!*io) return std::optional<SharedKvProposerInfo>();
  auto& p = **io;
  return std::optional<SharedKvProposerInfo>(SharedKvProposerInfo{std::move(p.groups), p.projected_hidden,
                                                                  p.embeds_width, p.vocab,
                                                                  p.activation_element_type});
}

// Unlike inspect_io, a graph of another kind is an error here. The proposer keeps a pointer to the
// session.
Result<SharedKvProposer> SharedKvProposer::create(const Session& session) {
  auto io = SharedKvProposerIo::from_io(session.inputs(), session.outputs());
  if (!io) return std::unexpected(io.error());
  if (!*io) {
    return std::unexpected(invalid(
        "model is not a shared-KV proposer (needs inputs_embeds + shared_kv.* inputs and logits + projected_state "
        "outputs, without mtp_hidden)"));
  }
  auto binding = IoBinding::create(session);
  if (!binding) return std::unexpected(binding.error());
  return SharedKvProposer(session, std::move(**io), std::move(*binding));
}

Result<SharedKvStepOutput> SharedKvProposer::run(std::span<const float> inputs_embeds, std::int64_t start_position,
                                                 std::span<const SharedKvSlice> slices) {
  const std::uint64_t n = inputs_embeds.size();
  // For example, a width of 4096 with 8192 floats gives 2 positions, while 4000 floats fail; the
  // zero-width test keeps the modulo from dividing by zero.
  if (n == 0 || io_.embeds_width == 0 || n % io_.embeds_width != 0) {
    return std::unexpected(
        invalid(fmt::format("inputs_embeds length {} must be a non-zero multiple of width {}", n, io_.embeds_width)));
  }
  const std::uint64_t positions = n / io_.embeds_width;
  // Batch is fixed at 1, so the shape is [1, S, width], converted from f32 to the activation
  // dtype.
  auto embeds = Tensor::from_f32_as(
      inputs_embeds, {1, static_cast<std::int64_t>(positions), static_cast<std::int64_t>(io_.embeds_width)},
      io_.activation_element_type);
  if (!embeds) return std::unexpected(embeds.error());

  // Two tensors per group, key first; reserved so that the bound tensors never move.
  std::vector<Tensor> kv_tensors;
  kv_tensors.reserve(io_.groups.size() * 2);
  std::uint64_t longest = 0;
  for (const auto& group : io_.groups) {
    // A slice is matched by exact group name, which is the lower-case form from the graph. The
    // first match wins, and slices for unknown groups are ignored.
    const auto slice = std::ranges::find_if(slices, [&](const SharedKvSlice& s) { return s.group == group.name; });
    if (slice == slices.end()) {
      return std::unexpected(invalid(fmt::format("missing shared_kv input for group '{}'", group.name)));
    }
    // Because dynamic graph dimensions are recorded as 1, a graph with dynamic heads accepts only
    // kv_heads = 1.
    if (slice->kv_heads != group.kv_heads || slice->head_dim != group.head_dim) {
      return std::unexpected(invalid(fmt::format("shared_kv group '{}' provided [{}, _, {}] but graph expects [{}, _, {}]",
                                                 group.name, slice->kv_heads, slice->head_dim, group.kv_heads,
                                                 group.head_dim)));
    }
    // Checked multiplication: 8 heads, kv_len 100 and head_dim 64 need 51200 floats each for keys
    // and values. An overflow, or a kv_len that does not fit int64, is rejected instead of
    // wrapping.
    const auto per_head = common::checked_mul(slice->kv_len, slice->head_dim);
    const auto expected = per_head ? common::checked_mul(slice->kv_heads, *per_head) : std::nullopt;
    const auto kv_len = common::checked_cast<std::int64_t>(slice->kv_len);
    if (!expected || !kv_len || slice->keys.size() != *expected || slice->values.size() != *expected) {
      return std::unexpected(invalid(fmt::format(
          "shared_kv group '{}' key/value length must be kv_heads {} * kv_len {} * head_dim {} = {}", group.name,
          slice->kv_heads, slice->kv_len, slice->head_dim,
          expected ? fmt::format("{}", *expected) : std::string("overflow"))));
    }
    const std::vector<std::int64_t> shape = {1, static_cast<std::int64_t>(group.kv_heads), *kv_len,
                                             static_cast<std::int64_t>(group.head_dim)};
    for (const auto* data : {&slice->keys, &slice->values}) {
      auto tensor = Tensor::from_f32_as(*data, shape, io_.activation_element_type);
      if (!tensor) return std::unexpected(tensor.error());
      kv_tensors.push_back(std::move(*tensor));
    }
    // The longest kv_len over all groups sets the mask length, since slices may differ in length.
    longest = std::max(longest, slice->kv_len);
  }
  // A zero longest length means every slice is empty, so the mask covers only the new positions;
  // with kv_len 3 and S = 2, the mask length is 3.
  const std::uint64_t mask_len = longest == 0 ? positions : longest;

  // Clearing first ensures no binding from the previous run is reused; the binding is the only
  // state carried between runs.
  if (auto r = binding_.clear(); !r) return std::unexpected(r.error());
  if (auto r = binding_.bind_input(io_.inputs_embeds, *embeds); !r) return std::unexpected(r.error());
  heads::MaskAndPositions mask_and_positions;
  // mask_and_positions is declared before the call and stays in scope past run_to_host.
  if (auto r = heads::bind_mask_and_positions(binding_, io_.attention_mask, io_.position_ids, 1, mask_len,
                                              positions, start_position, mask_and_positions);
      !r) {
    return std::unexpected(r.error());
  }
  for (std::size_t g = 0; g < io_.groups.size(); ++g) {
    // Index 2g holds the key and 2g + 1 the value, matching the push order above.
    if (auto r = binding_.bind_input(io_.groups[g].key_input, kv_tensors[2 * g]); !r) return std::unexpected(r.error());
    if (auto r = binding_.bind_input(io_.groups[g].value_input, kv_tensors[2 * g + 1]); !r) {
      return std::unexpected(r.error());
    }
  }
  auto outputs = heads::run_to_host(*session_, binding_);
  if (!outputs) return std::unexpected(outputs.error());

  std::optional<std::vector<float>> logits;
  std::optional<std::vector<float>> state;
  const auto& names = session_->output_names();
  // The outputs follow the session's output order, so each one is identified by the name at the
  // same index.
  for (std::size_t i = 0; i < outputs->size() && i < names.size(); ++i) {
    if (names[i] == io_.logits) {
      // Only the last position's row, of vocab values, is kept; earlier positions are dropped.
      auto row = heads::last_row((*outputs)[i], io_.vocab, true, "shared-KV proposer");
      if (!row) return std::unexpected(row.error());
      logits = std::move(*row);
    } else if (names[i] == io_.projected_state) {
      auto row = heads::last_row((*outputs)[i], io_.projected_hidden, true, "shared-KV proposer");
      if (!row) return std::unexpected(row.error());
      state = std::move(*row);
    }
  }
  // Both rows are required; a run that lacks either fails rather than returning partial output.
  if (!logits) return std::unexpected(invalid("shared-KV proposer did not produce logits"));
  if (!state) return std::unexpected(invalid("shared-KV proposer did not produce projected_state"));
  return SharedKvStepOutput{std::move(*logits), std::move(*state)};
}

}  // namespace corvane::ort::shared_kv_proposer
