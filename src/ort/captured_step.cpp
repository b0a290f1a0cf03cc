// The captured road of a single-token SharedBuffer step: fixed input, mask and logits tensors
// whose addresses never change, so that a graph recorded once can be replayed.

#include <algorithm>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/logging.h"
#include "ort/api.h"
#include "ort/cuda_runtime.h"
#include "ort/decode_internal.h"
#include "ort/decode_session.h"
#include "ort/timing.h"

namespace corvane::ort {
namespace {

OrtError invalid(std::string message) { return OrtError::invalid_argument(std::move(message)); }

// Run options naming the graph to capture or replay. Creating them is part of the set-up (a
// failure falls back to the standard road); the run itself is separate.
class GraphRunOptions {
 public:
  // Ownership passes to `owned` right after creation, so its destructor releases the run options
  // if adding the config entry fails. The graph id goes in as decimal text under "gpu_graph_id",
  // so id 3 becomes "3".
  static Result<GraphRunOptions> create(std::int32_t graph_id) {
    auto options = call_out<OrtRunOptions>(&OrtApi::CreateRunOptions, "CreateRunOptions");
    if (!options) return std::unexpected(options.error());
    GraphRunOptions owned(*options);
    const std::string id = std::to_string(graph_id);
    if (auto r = CORVANE_ORT_CALL(AddRunConfigEntry, owned.handle_, "gpu_graph_id", id.c_str()); !r) {
      return std::unexpected(r.error());
    }
    return owned;
  }
  // The source is left holding null, so only one of the two objects ever releases the handle. Move
  // assignment is deleted, so a held handle is never overwritten.
  GraphRunOptions(GraphRunOptions&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  GraphRunOptions& operator=(GraphRunOptions&&) = delete;
  GraphRunOptions(const GraphRunOptions&) = delete;
  GraphRunOptions& operator=(const GraphRunOptions&) = delete;
  ~GraphRunOptions() { release(&OrtApi::ReleaseRunOptions, handle_); }

  // Runs the session on whatever the binding currently holds, under these options, so the graph id
  // travels with the run.
  Result<void> run(const Session& session, const IoBinding& binding) const {
    return CORVANE_ORT_CALL(RunWithBinding, session.handle(), static_cast<const OrtRunOptions*>(handle_),
                            static_cast<const OrtIoBinding*>(binding.handle()));
  }

 private:
  explicit GraphRunOptions(OrtRunOptions* handle) : handle_(handle) {}
  OrtRunOptions* handle_ = nullptr;
};

}  // namespace

namespace detail {

// Takes the first output whose name counts as logits. Its last dim becomes the vocab size that the
// fixed logits buffer is shaped with, so a non-positive last dim is refused: a symbolic dim is one
// example. An empty dims list is refused too.
Result<const SessionIoInfo*> capture_logits_output(const std::vector<SessionIoInfo>& outputs) {
  auto logits = std::find_if(outputs.begin(), outputs.end(),
                             [](const SessionIoInfo& info) { return is_logits_name(info.name); });
  if (logits == outputs.end()) return std::unexpected(invalid("model exposes no logits output"));
  if (logits->dims.empty() || logits->dims.back() <= 0) {
    return std::unexpected(invalid("logits output has no static vocab dim"));
  }
  return &*logits;
}

// Builds a [1, 1, vocab] host tensor and has the sampler copy the device row into it. Both the i64
// cast and the byte count are checked before anything is allocated: vocab 32000 with a 2-byte type
// gives 64000 bytes.
Result<Tensor> copy_device_logits_to_host(DeviceSampler& sampler, TensorElementType type, const void* device_logits,
                                          std::uint64_t vocab) {
  auto vocab_dim = common::checked_cast<std::int64_t>(vocab);
  auto bytes = common::checked_mul<std::uint64_t>(vocab, type.byte_size());
  if (!vocab_dim || !bytes) return std::unexpected(OrtError::invalid_argument("logits byte size overflow"));
  auto host = Tensor::allocate_cpu({1, 1, *vocab_dim}, type);
  if (!host) return std::unexpected(host.error());
  auto data = host->data_ptr();
  if (!data) return std::unexpected(data.error());
  // The target covers exactly vocab * byte_size bytes of the new host tensor.
  std::span<std::byte> target(static_cast<std::byte*>(*data), static_cast<std::size_t>(*bytes));
  if (auto r = sampler.copy_logits_to_host(type, device_logits, static_cast<std::size_t>(vocab), target); !r) {
    return std::unexpected(r.error());
  }
  return std::move(*host);
}

}  // namespace detail

// Builds a [1, capacity] Int64 mask: ones on [0, filled), zeros after. `filled` is first clamped
// to capacity, so capacity 8 with filled 3 or less gives three or fewer leading ones, and filled
// 20 gives all ones.
Result<Tensor> DecodeSession::make_capture_mask(std::uint64_t capacity, std::uint64_t filled, bool on_device,
                                                std::uint32_t device) const {
  auto capacity_dim = common::checked_cast<std::int64_t>(capacity);
  if (!capacity_dim) return std::unexpected(invalid("KV capacity exceeds i64"));
  filled = std::min(filled, capacity);
  if (!on_device) {
    std::vector<std::int64_t> mask(static_cast<std::size_t>(capacity), 0);
    std::fill_n(mask.begin(), static_cast<std::size_t>(filled), 1);
    return Tensor::from_i64(std::move(mask), {1, *capacity_dim});
  }
  if (!device_allocator_) return std::unexpected(invalid("device-resident capture state without a device allocator"));
  auto mask = Tensor::allocate({1, *capacity_dim}, TensorElementType::Int64, *device_allocator_);
  if (!mask) return std::unexpected(mask.error());
  const auto dev = static_cast<std::int32_t>(device);
  // On the device both ranges are written explicitly, so every element gets a defined value. A
  // zero-length range happens when filled is 0 or equals capacity.
  if (auto r = mask->fill_i64_range_device(0, filled, 1, dev); !r) return std::unexpected(r.error());
  if (auto r = mask->fill_i64_range_device(filled, capacity - filled, 0, dev); !r) return std::unexpected(r.error());
  return std::move(*mask);
}

// Builds the fixed tensors once per state. Every later step writes into these same tensors, so
// their addresses stay constant. It needs an allocated KV bucket (capacity_ > 0) and a logits
// output with a static vocab dim.
Result<void> DecodeSession::ensure_capture_state() {
  if (capacity_ == 0) return std::unexpected(invalid("captured decode requires an allocated KV bucket"));
  auto found = detail::capture_logits_output(session_->outputs());
  if (!found) return std::unexpected(found.error());
  const SessionIoInfo* logits_output = *found;
  const std::int64_t vocab = logits_output->dims.back();
  const TensorElementType logits_type = logits_output->element_type;
  auto capacity_dim = common::checked_cast<std::int64_t>(capacity_);
  if (!capacity_dim) return std::unexpected(invalid("KV capacity exceeds i64"));

  const auto nvidia_device = session_->nvidia_device_id();
  // Device residency needs three things at once: device argmax enabled, a session that reports an
  // NVIDIA device id, and a device allocator. Missing any of them takes the host branch below.
  const bool on_device = device_argmax_enabled() && nvidia_device.has_value() && device_allocator_.has_value();
  if (on_device) {
    const std::int32_t dev = *nvidia_device;
    // A negative device id is clamped to 0.
    const auto device = static_cast<std::uint32_t>(std::max(dev, 0));
    auto logits = Tensor::allocate({1, 1, vocab}, logits_type, *device_allocator_);
    if (!logits) return std::unexpected(logits.error());
    auto ids = Tensor::allocate({1, 1}, TensorElementType::Int64, *device_allocator_);
    if (!ids) return std::unexpected(ids.error());
    auto positions = Tensor::allocate({1, 1}, TensorElementType::Int64, *device_allocator_);
    if (!positions) return std::unexpected(positions.error());
    // The mask starts all zeros, which matches the `filled` value 0 stored in the state below, so
    // the first step writes ones over [0, length).
    auto mask = make_capture_mask(capacity_, 0, true, device);
    if (!mask) return std::unexpected(mask.error());
    // Ids and positions are seeded with 0, so the buffers hold defined values before the first
    // step overwrites them.
    const std::int64_t zero[] = {0};
    if (auto r = ids->write_i64_prefix_device(zero, static_cast<std::int32_t>(device)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = positions->write_i64_prefix_device(zero, static_cast<std::int32_t>(device)); !r) {
      return std::unexpected(r.error());
    }
    // The sampler is created only when none exists, so it outlives rebuilds of the capture state.
    if (!device_sampler_) {
      auto sampler = make_cuda_device_sampler(static_cast<std::int32_t>(device));
      if (!sampler) return std::unexpected(sampler.error());
      device_sampler_ = std::move(*sampler);
      common::logger(detail::kDecodeTarget)
          ->debug("initialized device sampler sampler={} device={}", device_sampler_->name(), device);
    }
    // Each freshly built state takes a new graph id.
    graph_id_ = next_graph_id();
    // Trailing fields, in order: capacity, filled 0, vocab, device, and two flags that are both
    // true here because inputs and logits both live on the device.
    capture_.emplace(CaptureState{std::move(*ids), std::move(*positions), std::move(*mask), std::move(*logits),
                                  capacity_, 0, static_cast<std::uint64_t>(vocab), device, true, true});
    return {};
  }

  // Host fallback: the same shapes in CPU memory. The device is stored as 0 and both residency
  // flags are false.
  auto ids = Tensor::from_i64({0}, {1, 1});
  if (!ids) return std::unexpected(ids.error());
  auto positions = Tensor::from_i64({0}, {1, 1});
  if (!positions) return std::unexpected(positions.error());
  auto mask = make_capture_mask(capacity_, 0, false, 0);
  if (!mask) return std::unexpected(mask.error());
  auto logits = Tensor::allocate_cpu({1, 1, vocab}, logits_type);
  if (!logits) return std::unexpected(logits.error());
  graph_id_ = next_graph_id();
  capture_.emplace(CaptureState{std::move(*ids), std::move(*positions), std::move(*mask), std::move(*logits),
                                capacity_, 0, static_cast<std::uint64_t>(vocab), 0, false, false});
  return {};
}

// One decode step on the captured road. Set-up builds the state lazily, writes this step's id,
// position and mask into the fixed tensors, binds, and creates the run options. Only a set-up
// failure falls back to run_standard, and it disables capture for good. A failure of the run
// itself, or of output extraction, is returned as an error.
Result<DecodeStepOutput> DecodeSession::run_captured(std::int64_t input_id, std::span<const std::int64_t> attention_mask,
                                                     std::int64_t position_id,
                                                     const std::optional<DeviceSamplingParams>& params,
                                                     std::uint64_t new_past_len) {
  // Everything up to the run options is set-up: a failure there disables the road for good.
  auto set_up = [&]() -> Result<GraphRunOptions> {
    if (!capture_) {
      if (auto r = ensure_capture_state(); !r) return std::unexpected(r.error());
    }
    CaptureState& state = *capture_;
    // Only the mask's length is read, never its values: the captured mask becomes ones on [0,
    // length) and zeros up to capacity.
    const std::uint64_t length = attention_mask.size();
    if (length > state.capacity) {
      return std::unexpected(
          invalid(fmt::format("attention length {} exceeds captured mask capacity {}", length, state.capacity)));
    }
    {
      auto span = PhaseTimer::start("ort.write_step_inputs");
      const std::int64_t id[] = {input_id};
      const std::int64_t position[] = {position_id};
      if (state.inputs_on_device) {
        const auto dev = static_cast<std::int32_t>(state.device);
        if (auto r = state.input_ids.write_i64_prefix_device(id, dev); !r) return std::unexpected(r.error());
        if (auto r = state.position_ids.write_i64_prefix_device(position, dev); !r) return std::unexpected(r.error());
        // Only the gap between the previous fill and the new length is rewritten. With filled 5
        // and length 6, one 1 goes to index 5. With filled 6 and length 4, zeros go to indices 4
        // and 5.
        if (state.filled < length) {
          if (auto r = state.attention_mask.fill_i64_range_device(state.filled, length - state.filled, 1, dev); !r) {
            return std::unexpected(r.error());
          }
        } else if (state.filled > length) {
          if (auto r = state.attention_mask.fill_i64_range_device(length, state.filled - length, 0, dev); !r) {
            return std::unexpected(r.error());
          }
        }
        state.filled = length;
        // The synchronize runs with the state's device made current, so the writes above have
        // finished before the run reads the buffers.
        auto sync_span = PhaseTimer::start("ort.write_step_inputs.device_sync");
        auto guard = cuda_runtime::set_device(dev);
        if (!guard) return std::unexpected(guard.error());
        if (auto r = cuda_runtime::device_synchronize(); !r) return std::unexpected(r.error());
      } else {
        if (auto r = state.input_ids.write_i64_prefix(id); !r) return std::unexpected(r.error());
        if (auto r = state.position_ids.write_i64_prefix(position); !r) return std::unexpected(r.error());
        if (state.filled < length) {
          if (auto r = state.attention_mask.fill_i64_range(state.filled, length - state.filled, 1); !r) {
            return std::unexpected(r.error());
          }
        } else if (state.filled > length) {
          if (auto r = state.attention_mask.fill_i64_range(length, state.filled - length, 0); !r) {
            return std::unexpected(r.error());
          }
        }
        state.filled = length;
      }
    }
    {
      auto span = PhaseTimer::start("ort.bind_inputs");
      // Until a run has succeeded, the binding is rebuilt from scratch. Present outputs go to the
      // tensors of their past inputs, the first logits output goes to the state's buffer, and
      // every other output is left for ONNX Runtime to allocate in CPU memory.
      if (!captured_) {
        if (auto r = binding_.clear(); !r) return std::unexpected(r.error());
        step_inputs_.clear();
        if (auto r = bind_step_inputs(state.input_ids, state.attention_mask, state.position_ids); !r) {
          return std::unexpected(r.error());
        }
        if (auto r = bind_past_kv(); !r) return std::unexpected(r.error());
        auto cpu = MemoryInfo::cpu();
        if (!cpu) return std::unexpected(cpu.error());
        bool logits_bound = false;
        for (const auto& name : session_->output_names()) {
          Result<void> r;
          // A present output is bound to the tensor of its matching past input, so the run writes
          // the new KV into the buffer the next step reads.
          if (const KvLayerIo* layer = layer_by_present(layers_, name)) {
            r = binding_.bind_output(name, *kv_.at(layer->past_name));
          } else if (!logits_bound && is_logits_name(name)) {
            // The first logits output is the one the state's tensor was shaped for.
            r = binding_.bind_output(name, state.logits);
            logits_bound = true;
          } else {
            r = binding_.bind_output_to_device(name, *cpu);
          }
          if (!r) return std::unexpected(r.error());
        }
      } else if (!state.inputs_on_device) {
        if (auto r = binding_.clear_inputs(); !r) return std::unexpected(r.error());
        if (auto r = bind_step_inputs(state.input_ids, state.attention_mask, state.position_ids); !r) {
          return std::unexpected(r.error());
        }
        if (auto r = bind_past_kv(); !r) return std::unexpected(r.error());
      }
    }
    // Ensures an id is held even when the state existed before graph_id_ was set.
    if (!graph_id_) graph_id_ = next_graph_id();
    return GraphRunOptions::create(static_cast<std::int32_t>(*graph_id_));
  };

  auto options = set_up();
  if (!options) {
    common::logger(detail::kDecodeTarget)
        ->warn(
            "CUDA graph decode setup failed; disabling graph capture and falling back to the standard decode path "
            "for the rest of this session error={}",
            options.error().to_string());
    capture_disabled_ = true;
    // The binding may view the state's tensors: clear it before they go.
    (void)binding_.clear();
    captured_ = false;
    capture_.reset();
    // run_standard takes spans, so the id and position are wrapped in one-element arrays.
    const std::int64_t id[] = {input_id};
    const std::int64_t position[] = {position_id};
    return run_standard(id, attention_mask, position, new_past_len);
  }

  {
    auto span = PhaseTimer::start("ort.session_run");
    graph_recorded_ = true;  // even a failed run may have recorded part of a graph
    // On failure captured_ stays false, so the next call clears the binding and rebinds
    // everything.
    if (auto r = options->run(*session_, binding_); !r) return std::unexpected(r.error());
    captured_ = true;
  }

  auto span = PhaseTimer::start("ort.extract_outputs");
  CaptureState& state = *capture_;
  std::optional<DecodeStepOutput> out;
  // Device logits are either sampled to a token on the device, when params are given, or copied to
  // host as Logits. Host logits give a token only for greedy params: non-greedy params still
  // return Logits.
  if (state.logits_on_device) {
    if (!device_sampler_) return std::unexpected(invalid("device-resident logits without a device sampler"));
    auto address = state.logits.data_ptr();
    if (!address) return std::unexpected(address.error());
    if (params) {
      auto token = device_sampler_->sample_row(state.logits.element_type(), *address,
                                               static_cast<std::size_t>(state.vocab), *params);
      if (!token) return std::unexpected(token.error());
      out.emplace(DecodeStepOutput{DecodeStepOutput::Token{*token}});
    } else {
      auto host = detail::copy_device_logits_to_host(*device_sampler_, state.logits.element_type(), *address, state.vocab);
      if (!host) return std::unexpected(host.error());
      out.emplace(DecodeStepOutput{DecodeStepOutput::Logits{std::move(*host)}});
    }
  } else if (params && params->greedy) {
    auto index = state.logits.argmax_last_row();
    if (!index) return std::unexpected(index.error());
    // The argmax index must fit i32. An index of 50000 passes; anything above INT32_MAX is
    // InvalidArgument.
    auto id = common::checked_cast<std::int32_t>(*index);
    if (!id) return std::unexpected(invalid(fmt::format("token id {} exceeds i32", *index)));
    out.emplace(DecodeStepOutput{DecodeStepOutput::Token{*id}});
  } else {
    // A copy: the next step overwrites the bound buffer.
    auto copy = Tensor::clone_to_host(state.logits);
    if (!copy) return std::unexpected(copy.error());
    out.emplace(DecodeStepOutput{DecodeStepOutput::Logits{std::move(*copy)}});
  }
  // past_len_ moves forward only after outputs have been extracted successfully, so any error
  // leaves it where it was.
  past_len_ = new_past_len;
  return std::move(*out);
}

}  // namespace corvane::ort
