/*
 * Builds and runs an MTP proposer head over an ONNX Runtime session. MtpHeadIo::from_io matches
 * the graph's inputs and outputs to roles, checks that the activations share one dtype, and finds
 * the head's KV pairs. MtpHead::build adds the option checks and creates the IoBinding. create and
 * from_shared_session differ only in whether the head also holds the session. Each run clears and
 * rebinds the one binding (embeddings, hidden states, optional mask and positions, past KV from
 * carried_kv_), copies the outputs to host, and keeps the present tensors as the next run's past
 * unless stateless. reset drops that cache.
 */
#include "ort/mtp_head.h"

#include <fmt/format.h>

#include "common/checked.h"
#include "ort/head_io.h"
#include "ort/mtp.h"

namespace corvane::ort {

namespace {

OrtError invalid(std::string message) { return OrtError::invalid_argument(std::move(message)); }

// The only activation dtypes accepted; run builds both input tensors in this dtype and widens the
// outputs back to f32.
bool is_activation_type(TensorElementType type) {
  return type == TensorElementType::Float32 || type == TensorElementType::Float16 ||
         type == TensorElementType::BFloat16;
}

}  // namespace

Result<std::optional<MtpHeadIo>> MtpHeadIo::from_io(std::span<const SessionIoInfo> inputs,
                                                    std::span<const SessionIoInfo> outputs,
                                                    const MtpHeadOptions& options) {
  // Inputs are matched by role (case-insensitive, optionally after a "." prefix), but the hidden
  // output below is matched by its exact name.
  const SessionIoInfo* embeds = heads::find_role(inputs, "inputs_embeds");
  const SessionIoInfo* hidden_states = heads::find_role(inputs, "hidden_states");
  const SessionIoInfo* hidden_output = nullptr;
  for (const auto& output : outputs) {
    if (output.name == options.hidden_output) {
      hidden_output = &output;
      break;
    }
  }
  // A missing role yields none rather than an error, so a caller can tell "not an MTP graph" apart
  // from a malformed one; build turns none into an error.
  if (!embeds || !hidden_states || !hidden_output) return std::optional<MtpHeadIo>();

  MtpHeadIo io;
  // The hidden size must be static because run divides the inputs_embeds length by it; a zero
  // passes here but then fails every run's length check.
  if (embeds->dims.empty() || embeds->dims.back() < 0) {
    return std::unexpected(invalid("inputs_embeds must have a static hidden dimension"));
  }
  io.hidden = static_cast<std::uint64_t>(embeds->dims.back());
  const TensorElementType activation = embeds->element_type;
  // inputs_embeds, hidden_states and the hidden output must all share one dtype; for example
  // Float16 embeds with Float32 hidden_states is refused.
  if (!is_activation_type(activation) || hidden_states->element_type != activation ||
      hidden_output->element_type != activation) {
    return std::unexpected(invalid(fmt::format(
        "MTP activation inputs/output must share Float32, Float16, or BFloat16 dtype; got embeds={}, hidden={}, "
        "output={}",
        activation, hidden_states->element_type, hidden_output->element_type)));
  }
  io.activation_element_type = activation;
  // Unlike the missing roles above, a configured state output that is absent is an error, and its
  // dtype must also match the activations.
  if (options.state_output) {
    auto state = mtp::find_state_output(outputs, *options.state_output);
    if (!state) return std::unexpected(state.error());
    if ((*state)->element_type != activation) {
      return std::unexpected(invalid(fmt::format("MTP recurrent state output '{}' dtype {} does not match activation dtype {}",
                                                 (*state)->name, (*state)->element_type, activation)));
    }
    io.state_output = (*state)->name;
  }
  auto kv = heads::discover_kv(inputs, outputs, "MTP");
  if (!kv) return std::unexpected(kv.error());
  io.kv = std::move(*kv);
  const auto summary = heads::summarize_kv(io.kv);
  io.kv_heads = summary.kv_heads;
  io.head_dim = summary.head_dim;
  io.num_layers = summary.num_layers;
  io.kv_element_type = summary.kv_element_type;

  io.inputs_embeds = embeds->name;
  io.hidden_states = hidden_states->name;
  io.hidden_output = hidden_output->name;
  // Recorded so that build can check the rank against the layout chosen in the options.
  io.hidden_states_rank = hidden_states->dims.size();
  // Mask and position ids are optional; when a name stays unset, bind_mask_and_positions skips
  // that input.
  if (const auto* mask = heads::find_role(inputs, "attention_mask")) io.attention_mask = mask->name;
  if (const auto* positions = heads::find_role(inputs, "position_ids")) io.position_ids = positions->name;
  return std::optional<MtpHeadIo>(std::move(io));
}

Result<MtpHead> MtpHead::build(const Session& session, std::shared_ptr<const Session> shared,
                               const MtpHeadOptions& options) {
  // run multiplies the inputs_embeds length by hc_mult to get the expected hidden_states length,
  // so zero is refused up front.
  if (options.hc_mult == 0) return std::unexpected(invalid("MTP hc_mult must be greater than zero"));
  auto io = MtpHeadIo::from_io(session.inputs(), session.outputs(), options);
  if (!io) return std::unexpected(io.error());
  if (!*io) {
    return std::unexpected(
        invalid("model is not an MTP head (needs inputs_embeds + hidden_states inputs and an MTP hidden output)"));
  }
  const std::uint64_t rank = (*io)->hidden_states_rank;
  // BSHC hidden states are [batch, sequence, hc_mult, hidden] (rank 4); the legacy layout is
  // [batch, sequence, hidden] (rank 3).
  if (options.bshc && rank != 4) {
    return std::unexpected(invalid(fmt::format("MTP hidden_states input must be rank 4 for BSHC, got rank {}", rank)));
  }
  if (!options.bshc && rank != 3) {
    return std::unexpected(invalid(fmt::format("legacy MTP hidden_states input must be rank 3, got rank {}", rank)));
  }
  // One binding is created per head and reused; run clears it before binding again.
  auto binding = IoBinding::create(session);
  if (!binding) return std::unexpected(binding.error());
  return MtpHead(session, std::move(shared), std::move(**io), std::move(*binding), options);
}

Result<MtpHead> MtpHead::create(const Session& session, const MtpHeadOptions& options) {
  return build(session, nullptr, options);
}

Result<MtpHead> MtpHead::from_shared_session(std::shared_ptr<const Session> session, const MtpHeadOptions& options) {
  if (!session) return std::unexpected(OrtError::null_pointer());
  // The reference is taken before the shared pointer is moved into build, so it stays valid while
  // the head holds the session.
  const Session& borrowed = *session;
  return build(borrowed, std::move(session), options);
}

// After reset the next run binds empty past tensors, and its mask covers only the new positions.
void MtpHead::reset() {
  carried_kv_.clear();
  past_len_ = 0;
}

Result<MtpStepOutput> MtpHead::run(std::span<const float> inputs_embeds, std::span<const float> hidden_states,
                                   std::int64_t start_position) {
  // Worked example: hidden 4, hc_mult 2, 12 embedding values gives 3 positions, so hidden_states
  // must hold 24 values; checked_mul refuses a product that overflows 64 bits.
  const std::uint64_t a = inputs_embeds.size();
  if (a == 0 || io_.hidden == 0 || a % io_.hidden != 0) {
    return std::unexpected(
        invalid(fmt::format("inputs_embeds length {} must be a non-zero multiple of hidden {}", a, io_.hidden)));
  }
  const std::uint64_t positions = a / io_.hidden;
  const auto expected_states = common::checked_mul(a, hc_mult_);
  if (!expected_states) return std::unexpected(mtp::hidden_state_length_overflow());
  const std::uint64_t b = hidden_states.size();
  if (b != *expected_states) {
    return std::unexpected(invalid(
        fmt::format("hidden_states length {} must equal inputs_embeds length {} * hc_mult {}", b, a, hc_mult_)));
  }

  const auto batch = static_cast<std::int64_t>(batch_);
  const auto s = static_cast<std::int64_t>(positions);
  const auto h = static_cast<std::int64_t>(io_.hidden);
  auto embeds = Tensor::from_f32_as(inputs_embeds, {batch, s, h}, io_.activation_element_type);
  if (!embeds) return std::unexpected(embeds.error());
  std::vector<std::int64_t> state_shape = {batch, s, h};
  if (bshc_) state_shape = {batch, s, static_cast<std::int64_t>(hc_mult_), h};
  auto states = Tensor::from_f32_as(hidden_states, std::move(state_shape), io_.activation_element_type);
  if (!states) return std::unexpected(states.error());

  // A stateless head always sees no past. Otherwise, with past_len_ 5 and 3 new positions, the
  // mask is 8 ones and the position ids are start_position through start_position + 2.
  const std::uint64_t past = stateless_ ? 0 : past_len_;
  const auto total = common::checked_add(past, positions);
  if (!total) return std::unexpected(invalid("MTP KV length overflow"));
  // Clearing drops the previous run's bindings, so the inputs and outputs bound below are the only
  // ones.
  if (auto r = binding_.clear(); !r) return std::unexpected(r.error());
  if (auto r = binding_.bind_input(io_.inputs_embeds, *embeds); !r) return std::unexpected(r.error());
  if (auto r = binding_.bind_input(io_.hidden_states, *states); !r) return std::unexpected(r.error());
  // Declared here so the mask and position tensors outlive run_to_host, which needs them still
  // alive while bound.
  heads::MaskAndPositions mask_and_positions;
  if (auto r = heads::bind_mask_and_positions(binding_, io_.attention_mask, io_.position_ids, batch_, *total,
                                              positions, start_position, mask_and_positions);
      !r) {
    return std::unexpected(r.error());
  }
  // On the first run or after reset carried_kv_ is empty, so every past input gets a tensor with
  // no positions.
  if (auto r = mtp::bind_empty_kv_inputs(io_.kv, binding_, carried_kv_, stateless_); !r) {
    return std::unexpected(r.error());
  }
  auto outputs = heads::run_to_host(*session_, binding_);
  if (!outputs) return std::unexpected(outputs.error());

  std::optional<std::vector<float>> hidden;
  std::optional<std::vector<float>> state;
  KvMap carried;
  const auto& names = session_->output_names();
  // run_to_host returns outputs in session output order, so names[i] names (*outputs)[i].
  for (std::size_t i = 0; i < outputs->size() && i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name == io_.hidden_output) {
      auto values = (*outputs)[i].widen_to_f32();
      if (!values) return std::unexpected(values.error());
      hidden = std::move(*values);
    } else if (io_.state_output && name == *io_.state_output) {
      auto values = (*outputs)[i].widen_to_f32();
      if (!values) return std::unexpected(values.error());
      state = std::move(*values);
    } else if (const KvLayerIo* layer = layer_by_present(io_.kv, name)) {
      carried[layer->past_name] = std::make_shared<Tensor>(std::move((*outputs)[i]));
    }
  }
  // The cache and past length are committed before the output checks below, so a run that fails
  // those checks still advances the head.
  if (!stateless_) {
    carried_kv_ = std::move(carried);
    past_len_ = *total;
  }
  if (!hidden) return std::unexpected(invalid(fmt::format("MTP head did not produce '{}'", io_.hidden_output)));
  // Without a state output the hidden output stands in as the state, which is only allowed when
  // hc_mult is 1, because the state must then have the same length as hidden.
  if (!state) {
    if (hc_mult_ != 1) {
      return std::unexpected(invalid(fmt::format("MTP head did not produce recurrent state '{}' for hc_mult {}",
                                                 io_.state_output.value_or("mtp_state"), hc_mult_)));
    }
    state = *hidden;
  }
  if (hidden->size() != a) {
    return std::unexpected(invalid(fmt::format("MTP hidden output length {} != expected {}", hidden->size(), a)));
  }
  if (state->size() != b) {
    return std::unexpected(invalid(fmt::format("MTP state output length {} != expected {}", state->size(), b)));
  }
  return MtpStepOutput{std::move(*hidden), std::move(*state)};
}

}  // namespace corvane::ort
