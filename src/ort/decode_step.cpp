/*
 * Runs one decode step of a DecodeSession and the growth and binding it needs. step checks the
 * lengths and grows SharedBuffer KV to fit. It then sends a single-token step on a non-empty past
 * down the captured road, or builds host input tensors, binds them with the past KV and runs the
 * graph through run_standard. In ZeroCopyRebind mode the present outputs become the next step's KV
 * map; in SharedBuffer mode the model writes into the bound KV tensors and only logits are read
 * back. run_standard commits KV and past_len_ only once logits exist, and step_greedy, step_sample
 * and step_logits wrap step to turn its output into a token id or a logits tensor.
 */
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/utf8.h"
#include "ort/cuda_runtime.h"
#include "ort/decode_internal.h"
#include "ort/decode_session.h"
#include "ort/timing.h"

namespace corvane::ort {
namespace {

// Shorthand for the invalid-argument error that every check in this file reports.
OrtError invalid(std::string message) { return OrtError::invalid_argument(std::move(message)); }

// "input_ids" itself, or a name ending in ".input_ids" (ASCII case-insensitive).
bool names_input(std::string_view lower_name, std::string_view what) {
  // `lower_name` must already be lower-cased. "model.input_ids" matches because the character
  // before the suffix is '.', while "my_input_ids" does not because it is '_'.
  if (lower_name == what) return true;
  return lower_name.size() > what.size() && lower_name.ends_with(what) &&
         lower_name[lower_name.size() - what.size() - 1] == '.';
}

// Turns an argmax index into an i32 token id; an index above the i32 range fails instead of
// wrapping.
Result<std::int32_t> token_id(std::uint32_t index) {
  auto id = common::checked_cast<std::int32_t>(index);
  if (!id) return std::unexpected(invalid(fmt::format("token id {} exceeds i32", index)));
  return *id;
}

// Device-to-device growth of one SharedBuffer tensor on its CUDA device.
Result<Tensor> grow_on_device(const Tensor& old, std::size_t axis, std::uint64_t keep, std::vector<std::int64_t> new_shape,
                              const Allocator& allocator) {
  // Views the tensor as outer × len × inner, with outer the product of the dims before `axis` and
  // inner the product of those after. For [1, 8, 256, 64] on axis 2, outer is 8 and inner is 64,
  // so each of the 8 rows copies keep*64 elements, reading at a stride of old_len and writing at a
  // stride of new_len.
  const auto old_shape = old.shape();
  std::uint64_t outer = 1;
  std::uint64_t inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= static_cast<std::uint64_t>(old_shape[i]);
  for (std::size_t i = axis + 1; i < old_shape.size(); ++i) inner *= static_cast<std::uint64_t>(old_shape[i]);
  const auto old_len = static_cast<std::uint64_t>(old_shape[axis]);
  const auto new_len = static_cast<std::uint64_t>(new_shape[axis]);
  const std::uint64_t size = old.element_type().byte_size();

  auto grown = Tensor::allocate(std::move(new_shape), old.element_type(), allocator);
  if (!grown) return std::unexpected(grown.error());
  auto src = old.data_ptr();
  if (!src) return std::unexpected(src.error());
  auto dst = grown->data_ptr();
  if (!dst) return std::unexpected(dst.error());
  // Makes the allocator's device current for the copies, and synchronises first so that pending
  // work writing `old` has finished before it is read.
  auto guard = cuda_runtime::set_device(allocator.memory_info().device_id());
  if (!guard) return std::unexpected(guard.error());
  if (auto r = cuda_runtime::device_synchronize(); !r) return std::unexpected(r.error());
  // The whole new tensor is zeroed, so positions from `keep` up to the new length read as zeros.
  if (auto r = cuda_runtime::memset_zero(*dst, grown->element_count() * size); !r) return std::unexpected(r.error());
  const std::uint64_t row_bytes = keep * inner * size;
  // With keep 0 (an empty past) nothing is copied and only the zeroed tensor is returned.
  if (row_bytes > 0) {
    for (std::uint64_t r = 0; r < outer; ++r) {
      auto* to = static_cast<std::byte*>(*dst) + r * new_len * inner * size;
      const auto* from = static_cast<const std::byte*>(*src) + r * old_len * inner * size;
      if (auto c = cuda_runtime::copy_device_to_device(to, from, row_bytes); !c) return std::unexpected(c.error());
    }
  }
  // Synchronises again so the copies are done before the caller replaces kv_ and may drop the old
  // tensor.
  if (auto r = cuda_runtime::device_synchronize(); !r) return std::unexpected(r.error());
  return std::move(*grown);
}

}  // namespace

Result<DecodeStepOutput> DecodeSession::step(std::span<const std::int64_t> input_ids,
                                             std::span<const std::int64_t> attention_mask,
                                             std::span<const std::int64_t> position_ids,
                                             const std::optional<DeviceSamplingParams>& params) {
  // The attention mask length is not tied to input_ids here, since it may cover past and new
  // positions together.
  if (input_ids.empty()) return std::unexpected(invalid("decode step requires at least one input id"));
  if (position_ids.size() != input_ids.size()) {
    return std::unexpected(invalid("position_ids length must match input_ids length"));
  }
  // Checked before anything runs, so that the overflow cannot follow a run that wrote KV.
  auto needed = common::checked_add<std::uint64_t>(past_len_, input_ids.size());
  if (!needed) return std::unexpected(invalid("decode length overflow"));
  // Only SharedBuffer tensors grow, and they grow before the run so the model can write positions
  // past_len_ to needed-1 in place. The captured road takes only single-token steps with past_len_
  // > 0, so a first (prefill) step always runs standard.
  if (mode_ == DecodeKvMode::SharedBuffer) {
    if (auto r = ensure_capacity(*needed); !r) return std::unexpected(r.error());
    if (input_ids.size() == 1 && capture_road_enabled() && past_len_ > 0) {
      return run_captured(input_ids[0], attention_mask, position_ids[0], params, *needed);
    }
  }
  return run_standard(input_ids, attention_mask, position_ids, *needed);
}

Result<void> DecodeSession::ensure_capacity(std::uint64_t needed) {
  // An unset max_length counts as 0, so any positive `needed` fails. For example, needed 300 with
  // max_length 4096 and capacity 256 grows to kv_bucket(300, 4096), which is 512 with the default
  // minimum bucket.
  const std::uint64_t max_length = max_length_.value_or(0);
  if (needed > max_length) {
    return std::unexpected(
        invalid(fmt::format("requested KV capacity {} exceeds model max_length {}", needed, max_length)));
  }
  if (needed <= capacity_) return {};
  const std::uint64_t new_capacity = kv_bucket(needed, max_length);
  // Device KV can only grow through grow_on_device, which uses CUDA copies, so a device allocator
  // on a session without an NVIDIA GPU is refused.
  if (device_allocator_ && !session_->has_nvidia_gpu()) {
    return std::unexpected(
        invalid("shared-buffer KV growth is only implemented for CPU and CUDA devices; this session's device EP has "
                "no device-to-device KV copy path"));
  }
  auto capacity_dim = common::checked_cast<std::int64_t>(new_capacity);
  if (!capacity_dim) return std::unexpected(invalid("KV capacity exceeds i64"));

  // Everything is built aside first: an error leaves the held tensors, the capacity and the
  // capture state as they were.
  KvMap grown;
  for (const auto& layer : layers_) {
    auto it = kv_.find(layer.past_name);
    // Every layer must already hold a tensor, and a seq axis outside the tensor's rank is reported
    // with the same message.
    if (it == kv_.end() || !it->second) {
      return std::unexpected(invalid(fmt::format("missing KV tensor '{}'", layer.past_name)));
    }
    const Tensor& old = *it->second;
    std::vector<std::int64_t> shape(old.shape().begin(), old.shape().end());
    if (layer.seq_axis >= shape.size()) {
      return std::unexpected(invalid(fmt::format("missing KV tensor '{}'", layer.past_name)));
    }
    shape[layer.seq_axis] = *capacity_dim;
    // Both paths keep the first past_len_ positions along the seq axis; host tensors are copied by
    // detail::copy_along_axis.
    auto tensor = device_allocator_
                      ? grow_on_device(old, layer.seq_axis, past_len_, std::move(shape), *device_allocator_)
                      : detail::copy_along_axis(old, layer.seq_axis, past_len_, std::move(shape), "grow");
    if (!tensor) return std::unexpected(tensor.error());
    grown.insert_or_assign(layer.past_name, std::make_shared<Tensor>(std::move(*tensor)));
  }
  std::optional<Tensor> mask;
  if (capture_) {
    // The capture mask is [1, capacity], so it is rebuilt at the new capacity with the same filled
    // count and in the same memory as the capture inputs.
    auto made = make_capture_mask(new_capacity, capture_->filled, capture_->inputs_on_device, capture_->device);
    if (!made) return std::unexpected(made.error());
    mask.emplace(std::move(*made));
  }

  // The binding may still view the old tensors: it is rebuilt before the next run, because
  // either the standard road clears it or `captured_` is false below. A graph recorded over the
  // old tensors is released even when a standard step ran since (`captured_` is false then,
  // but replaying that id would run over the replaced buffers).
  if (captured_ || graph_recorded_) reset_captured_graph();
  // Commit happens only here, after every tensor and the mask were built without error.
  if (capture_) {
    capture_->attention_mask = std::move(*mask);
    capture_->capacity = new_capacity;
  }
  kv_ = std::move(grown);
  capacity_ = new_capacity;
  return {};
}

void DecodeSession::reset_captured_graph() {
  // The release result is ignored and a fresh id is taken either way; on the first call graph_id_
  // is empty and only an id is taken.
  if (graph_id_) (void)session_->release_captured_graph(*graph_id_);
  graph_id_ = next_graph_id();
  graph_recorded_ = false;
  captured_ = false;
}

Result<void> DecodeSession::bind_step_inputs(const Tensor& input_ids, const Tensor& attention_mask,
                                             const Tensor& position_ids) {
  // Binds only inputs named input_ids, attention_mask or position_ids (with or without a dotted
  // prefix); past KV inputs are bound by bind_past_kv, and any other input is left unbound here.
  for (const auto& name : session_->input_names()) {
    const std::string lower = common::ascii_lowercase(name);
    const Tensor* tensor = nullptr;
    if (names_input(lower, "input_ids")) {
      tensor = &input_ids;
    } else if (names_input(lower, "attention_mask")) {
      tensor = &attention_mask;
    } else if (names_input(lower, "position_ids")) {
      tensor = &position_ids;
    }
    if (tensor == nullptr) continue;
    if (auto r = binding_.bind_input(name, *tensor); !r) return r;
  }
  return {};
}

Result<void> DecodeSession::bind_past_kv() {
  for (const auto& layer : layers_) {
    // Held KV is bound as is. A layer with nothing held, as on the first step, gets an empty past
    // with seq length 0, kept in step_inputs_ so it lives while the binding views it.
    if (auto it = kv_.find(layer.past_name); it != kv_.end() && it->second) {
      if (auto r = binding_.bind_input(layer.past_name, *it->second); !r) return r;
      continue;
    }
    auto empty = detail::empty_past_tensor(layer, "KV");
    if (!empty) return std::unexpected(empty.error());
    if (auto r = binding_.bind_input(layer.past_name, *empty); !r) return r;
    step_inputs_.push_back(std::move(*empty));
  }
  return {};
}

std::pair<KvMap, std::optional<Tensor>> DecodeSession::take_outputs(std::vector<Tensor> outputs) const {
  KvMap next;
  std::optional<Tensor> logits;
  const auto& names = session_->output_names();
  // Outputs pair with output names by index, and each present output is stored under its past name
  // so the next step binds it as past. The first non-KV output becomes the logits, and any later
  // output whose name contains "logits" replaces it.
  for (std::size_t i = 0; i < outputs.size() && i < names.size(); ++i) {
    if (const KvLayerIo* layer = layer_by_present(layers_, names[i])) {
      next.insert_or_assign(layer->past_name, std::make_shared<Tensor>(std::move(outputs[i])));
    } else if (!logits || is_logits_name(names[i])) {
      logits.emplace(std::move(outputs[i]));
    }
  }
  return {std::move(next), std::move(logits)};
}

Result<DecodeStepOutput> DecodeSession::run_standard(std::span<const std::int64_t> input_ids,
                                                     std::span<const std::int64_t> attention_mask,
                                                     std::span<const std::int64_t> position_ids,
                                                     std::uint64_t new_past_len) {
  // ids and positions are [1, n], while the mask keeps its own length: a past of 10 with 3 new ids
  // takes a [1, 13] mask.
  const auto n = static_cast<std::int64_t>(input_ids.size());
  auto ids = Tensor::from_i64_slice(input_ids, {1, n});
  if (!ids) return std::unexpected(ids.error());
  auto mask = Tensor::from_i64_slice(attention_mask, {1, static_cast<std::int64_t>(attention_mask.size())});
  if (!mask) return std::unexpected(mask.error());
  auto positions = Tensor::from_i64_slice(position_ids, {1, n});
  if (!positions) return std::unexpected(positions.error());

  {
    auto span = PhaseTimer::start("ort.bind_inputs");
    // The binding is rebuilt from scratch here, so captured_ is reset and the old host inputs can
    // be released.
    if (auto r = binding_.clear(); !r) return std::unexpected(r.error());
    captured_ = false;
    // The cleared binding no longer views the previous step's inputs.
    step_inputs_.clear();
    // step_inputs_ owns the host tensors the binding views; indices 0 to 2 are the ones passed to
    // bind_step_inputs.
    step_inputs_.push_back(std::move(*ids));
    step_inputs_.push_back(std::move(*mask));
    step_inputs_.push_back(std::move(*positions));
    if (auto r = bind_step_inputs(step_inputs_[0], step_inputs_[1], step_inputs_[2]); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = bind_past_kv(); !r) return std::unexpected(r.error());
    auto cpu = MemoryInfo::cpu();
    if (!cpu) return std::unexpected(cpu.error());
    for (const auto& name : session_->output_names()) {
      // In SharedBuffer mode each present output is bound to the same tensor as its past input, so
      // the model writes new positions in place. Every other output, including ZeroCopyRebind
      // presents, is allocated by the runtime in CPU memory.
      const KvLayerIo* layer =
          mode_ == DecodeKvMode::SharedBuffer ? layer_by_present(layers_, name) : nullptr;
      auto r = layer != nullptr ? binding_.bind_output(name, *kv_.at(layer->past_name))
                                : binding_.bind_output_to_device(name, *cpu);
      if (!r) return std::unexpected(r.error());
    }
  }
  {
    auto span = PhaseTimer::start("ort.session_run");
    auto ran = capture_road_enabled() ? session_->run_with_binding_graph(binding_, -1)
                                      : session_->run_with_binding(binding_);
    if (!ran) return std::unexpected(ran.error());
  }

  auto span = PhaseTimer::start("ort.extract_outputs");
  std::optional<Tensor> logits;
  KvMap next_kv;
  if (mode_ == DecodeKvMode::SharedBuffer) {
    // The in-place KV tensors are skipped when reading outputs, and the first returned value whose
    // name contains "logits" is taken as the logits.
    std::vector<OrtValue*> skip;
    skip.reserve(kv_.size());
    for (const auto& [name, tensor] : kv_) skip.push_back(tensor->value());
    auto values = binding_.output_values(skip);
    if (!values) return std::unexpected(values.error());
    const auto& names = session_->output_names();
    for (std::size_t i = 0; i < values->size() && i < names.size(); ++i) {
      if ((*values)[i] && is_logits_name(names[i])) {
        logits.emplace(std::move(*(*values)[i]));
        break;
      }
    }
  } else {
    auto outputs = binding_.output_tensors();
    if (!outputs) return std::unexpected(outputs.error());
    auto taken = take_outputs(std::move(*outputs));
    next_kv = std::move(taken.first);
    logits = std::move(taken.second);
  }
  // Nothing is committed without logits: the caller gets an error and the state it had.
  if (!logits) return std::unexpected(invalid("model did not produce logits"));
  // SharedBuffer kv_ already holds the new positions, so only ZeroCopyRebind swaps in the new map;
  // past_len_ advances only after logits are known to exist.
  if (mode_ == DecodeKvMode::ZeroCopyRebind) kv_ = std::move(next_kv);
  past_len_ = new_past_len;
  return DecodeStepOutput{DecodeStepOutput::Logits{std::move(*logits)}};
}

Result<std::int32_t> DecodeSession::step_greedy(std::span<const std::int64_t> input_ids,
                                                std::span<const std::int64_t> attention_mask,
                                                std::span<const std::int64_t> position_ids) {
  // Greedy params let a captured step return a token directly; otherwise the token is the argmax
  // of the last row of the returned logits.
  auto out = step(input_ids, attention_mask, position_ids, DeviceSamplingParams::greedy_params());
  if (!out) return std::unexpected(out.error());
  if (auto* token = std::get_if<DecodeStepOutput::Token>(&out->value)) return token->id;
  auto span = PhaseTimer::start("ort.sampling");
  auto index = std::get<DecodeStepOutput::Logits>(out->value).tensor.argmax_last_row();
  if (!index) return std::unexpected(index.error());
  return token_id(*index);
}

Result<std::int32_t> DecodeSession::step_sample(std::span<const std::int64_t> input_ids,
                                                std::span<const std::int64_t> attention_mask,
                                                std::span<const std::int64_t> position_ids,
                                                const DeviceSamplingParams& params) {
  // Greedy params go through step_greedy. A non-greedy step that returns logits is reported as an
  // error after step has already advanced the decode state.
  if (params.greedy) return step_greedy(input_ids, attention_mask, position_ids);
  auto out = step(input_ids, attention_mask, position_ids, params);
  if (!out) return std::unexpected(out.error());
  if (auto* token = std::get_if<DecodeStepOutput::Token>(&out->value)) return token->id;
  return std::unexpected(
      invalid("device sampled (non-greedy) decode requires on-device logits; logits are on the host"));
}

Result<Tensor> DecodeSession::step_logits(std::span<const std::int64_t> input_ids,
                                          std::span<const std::int64_t> attention_mask,
                                          std::span<const std::int64_t> position_ids) {
  // No sampling params are passed, and a Token result is reported as an error.
  auto out = step(input_ids, attention_mask, position_ids, std::nullopt);
  if (!out) return std::unexpected(out.error());
  if (auto* logits = std::get_if<DecodeStepOutput::Logits>(&out->value)) return std::move(logits->tensor);
  return std::unexpected(invalid("step produced a token id"));
}

bool DecodeSession::can_sample_on_device() const {
  // Device sampling needs SharedBuffer KV, the capture road, device argmax, an NVIDIA device id
  // and a device allocator all at once.
  return mode_ == DecodeKvMode::SharedBuffer && capture_road_enabled() && device_argmax_enabled() &&
         session_->nvidia_device_id().has_value() && device_allocator_.has_value();
}

}  // namespace corvane::ort

namespace corvane::ort::detail {

Result<Tensor> empty_past_tensor(const KvLayerIo& layer, std::string_view kind) {
  // The batch dim becomes 1 and dim rank-2 (the seq axis) becomes 0, while every other dim must be
  // static in the model info. For example, [-1, 8, -1, 64] becomes [1, 8, 0, 64], but a dynamic
  // dim 1 fails.
  std::vector<std::int64_t> shape = layer.past_info.dims;
  const std::size_t rank = shape.size();
  for (std::size_t i = 0; i < rank; ++i) {
    if (i == 0) {
      shape[i] = 1;
    } else if (i + 2 == rank) {
      shape[i] = 0;
    } else if (shape[i] < 1) {
      return std::unexpected(OrtError::invalid_argument(
          fmt::format("cannot infer static dimension {} for empty {} input '{}'", i, kind, layer.past_name)));
    }
  }
  // The tensor has zero elements and lives on the CPU.
  return Tensor::allocate_cpu(std::move(shape), layer.past_info.element_type);
}

}  // namespace corvane::ort::detail
