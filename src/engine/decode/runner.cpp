// Runner construction, the host decode step, rewind, KV export and import.

#include "engine/decode/runner.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/excerpt.h"
#include "engine/decode/kv_tensors.h"

namespace corvane::engine::decode {

using common::make_error;
using ort::SessionIoInfo;
using ort::Tensor;
using ort::TensorElementType;

namespace {

// Same ASCII-only lower-casing as the name helpers, used here to match input names by role.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matches the whole name, or a suffix that follows a dot. With low "model.input_ids", "input_ids"
// matches. With "decoder_input_ids" it does not, because the byte before the suffix is '_', which
// is why run_step tests that name separately.
bool name_is_or_ends_with(const std::string& low, std::string_view name) {
  if (low == name) return true;
  return low.size() > name.size() && low.ends_with(name) && low[low.size() - name.size() - 1] == '.';
}

bool is_float(TensorElementType t) {
  return t == TensorElementType::Float32 || t == TensorElementType::Float16 || t == TensorElementType::BFloat16;
}

// Builds the past input of a step that has no cached KV. Axis 0 is 1, the sequence axis is 0, and
// every other axis takes its declared dim, which must be static. Example: declared [-1, 8, -1, 64]
// with sequence axis 2 gives [1, 8, 0, 64]; a dynamic head count would fail.
Result<Tensor> empty_past(const SessionIoInfo& input, std::size_t seq_axis) {
  if (!is_float(input.element_type)) {
    return std::unexpected(make_error("KV input '{}' must be Float32, Float16, or BFloat16, got {}", input.name,
                                      input.element_type));
  }
  const std::size_t rank = input.dims.size();
  if (rank < 3) {
    return std::unexpected(make_error("KV input '{}' has unsupported shape {}", input.name, ort::format_shape(input.dims)));
  }
  std::vector<std::int64_t> shape(rank);
  for (std::size_t a = 0; a < rank; ++a) {
    if (a == 0) {
      shape[a] = 1;
    } else if (a == seq_axis) {
      shape[a] = 0;
    } else if (input.dims[a] < 1) {
      return std::unexpected(make_error("cannot infer static dimension {} for empty KV input '{}' shape {}", a,
                                        input.name, ort::format_shape(input.dims)));
    } else {
      shape[a] = input.dims[a];
    }
  }
  auto tensor = Tensor::allocate_cpu(std::move(shape), input.element_type);
  if (!tensor) {
    return std::unexpected(make_error("Failed to create empty KV input '{}': {}", input.name, tensor.error().to_string()));
  }
  return std::move(*tensor);
}

// Zero-filled initial value of a loop-state input, fed when no state has been carried yet. Every
// dim must be concrete, and a zero dim gives zero elements. The byte size is bounded by
// PTRDIFF_MAX before any vector is created, and a bad_alloc from any branch is turned into an
// error.
Result<Tensor> zero_state(const SessionIoInfo& input) {
  for (auto d : input.dims) {
    if (d < 0) {
      return std::unexpected(
          make_error("state input '{}' has non-concrete dimension {}", input.name, ort::format_shape(input.dims)));
    }
  }
  auto count = common::checked_product<std::uint64_t>(input.dims);
  if (!count) return std::unexpected(EngineError("state tensor element count overflow"));
  const auto t = input.element_type;
  if (!is_float(t) && t != TensorElementType::Int64) {
    return std::unexpected(make_error("state input '{}' has unsupported zero-initialization dtype {}", input.name, t));
  }
  auto bytes = common::checked_mul<std::uint64_t>(*count, t.byte_size());
  if (!bytes || *bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    return std::unexpected(EngineError("state tensor allocation byte size overflow"));
  }
  std::vector<std::int64_t> shape = input.dims;
  auto wrap = [&](ort::Result<Tensor> made) -> Result<Tensor> {
    if (!made) {
      return std::unexpected(
          EngineError(fmt::format("failed to zero-initialize loop-state input '{}'", common::excerpt(input.name)),
                      from_ort(made.error())));
    }
    return std::move(*made);
  };
  try {
    switch (t) {
      case TensorElementType::Float32:
        return wrap(Tensor::from_f32(std::vector<float>(*count, 0.0f), std::move(shape)));
      case TensorElementType::Int64:
        return wrap(Tensor::from_i64(std::vector<std::int64_t>(*count, 0), std::move(shape)));
      // Only Float16 and BFloat16 reach this branch, since the dtype check above admits just the
      // three float types and Int64.
      default: {
        auto zeros = zeroed_half_buffer(*count, input.name);
        if (!zeros) return std::unexpected(zeros.error());
        return wrap(t == TensorElementType::Float16 ? Tensor::from_f16_bits(std::move(*zeros), std::move(shape))
                                                    : Tensor::from_bf16_bits(std::move(*zeros), std::move(shape)));
      }
    }
  } catch (const std::bad_alloc& e) {
    return std::unexpected(
        make_error("failed to allocate {} bytes for loop-state input '{}': {}", *bytes, input.name, e.what()));
  }
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

Result<DecodeSessionRunner> DecodeSessionRunner::create(std::shared_ptr<const ort::Session> session,
                                                        const std::optional<metadata::ModelIoSpec>& io,
                                                        const std::optional<metadata::PositionProgram>& positions,
                                                        std::uint64_t host_ram_budget) {
  return create(session->inputs(), session->outputs(), io, positions, host_ram_budget);
}

Result<DecodeSessionRunner> DecodeSessionRunner::create(std::span<const SessionIoInfo> inputs,
                                                        std::span<const SessionIoInfo> outputs,
                                                        const std::optional<metadata::ModelIoSpec>& io,
                                                        const std::optional<metadata::PositionProgram>& positions,
                                                        std::uint64_t host_ram_budget) {
  // bind_model_io supplies the named ports used later (tokens, mask, positions, embeds, logits, KV
  // pairs, loop state); the rest of create sizes fixed state, pairs KV ports and infers sequence
  // axes.
  auto binding = bind_model_io(inputs, outputs, io, positions);
  if (!binding) return std::unexpected(binding.error());
  const PortIndex input_ports(inputs);
  const PortIndex output_ports(outputs);
  // Before any state tensor exists, the byte size of every declared state input is summed from its
  // declared dims and element size; run_step creates these through zero_state on the first step.
  if (!binding->state_pairs.empty()) {
    std::uint64_t total = 0;
    for (const auto& [input, output] : binding->state_pairs) {
      const SessionIoInfo* info = input_ports.find(input);
      if (info == nullptr) continue;  // bind_model_io checked it
      auto count = common::checked_product<std::uint64_t>(info->dims);
      if (!count) return std::unexpected(EngineError("state tensor element count overflow"));
      auto bytes = common::checked_mul<std::uint64_t>(*count, info->element_type.byte_size());
      if (!bytes) return std::unexpected(EngineError("state tensor byte size overflow"));
      auto sum = common::checked_add(total, *bytes);
      if (!sum) return std::unexpected(EngineError("total fixed-state allocation size overflow"));
      total = *sum;
    }
    if (total > host_ram_budget) {
      return std::unexpected(make_error(
          "decoder fixed-state initialization requires {} bytes, but the configured host RAM admission budget is {} "
          "bytes; reduce declared state dimensions or raise serving.memory.limits.host_ram_limit",
          total, host_ram_budget));
    }
  }

  DecodeSessionRunner runner;
  runner.position_program = positions;
  // Declared KV pairs take precedence; ports are discovered by name only when there are none.
  if (!binding->kv_pairs.empty()) {
    for (const auto& [past, present] : binding->kv_pairs) {
      runner.past_kv_inputs.push_back(past);
      runner.present_to_past[present] = past;
    }
    runner.carries_kv = true;
  } else {
    std::vector<std::string> past;
    std::vector<std::string> present;
    for (const auto& in : inputs) {
      if (past_kv_role(in.name)) past.push_back(in.name);
    }
    for (const auto& out : outputs) {
      if (present_kv_role(out.name)) present.push_back(out.name);
    }
    // Every present output must pair with a past input that has the same normalised name. For
    // example, past "past_key_values.0.key" and present "present.0.key" both normalise to "0.key".
    // The size check covers present outputs. A graph with neither kind of name stays without KV.
    if (!past.empty() || !present.empty()) {
      std::map<std::string, std::string> pairs;
      const KvNameIndex past_by_key(past);
      for (const auto& name : present) {
        if (const std::string* match = past_by_key.find(name)) pairs[name] = *match;
      }
      if (past.empty() || present.empty() || pairs.size() != present.size()) {
        return std::unexpected(make_error("model exposes incomplete KV I/O; past inputs: {}, present outputs: {}",
                                          format_names(past), format_names(present)));
      }
      runner.past_kv_inputs = std::move(past);
      runner.present_to_past = std::move(pairs);
      runner.carries_kv = true;
    }
  }
  // A sequence axis is inferred only for pairs whose ranks agree; the others fall back to the
  // default in kv_seq_axis.
  for (const auto& [present, past] : runner.present_to_past) {
    const SessionIoInfo* out = output_ports.find(present);
    const SessionIoInfo* in = input_ports.find(past);
    if (out == nullptr || in == nullptr || in->dims.size() != out->dims.size()) continue;
    if (auto g = kv_bridge::infer_kv_dims(*out, in)) runner.kv_seq_axes[past] = g->axes.seq;
  }
  runner.io = std::move(*binding);
  // vocab_size is the static width of the logits output, and check_vocab tests against it; without
  // it that check passes every id.
  runner.vocab_size = static_logits_width(outputs, runner.io.logits_output);
  return runner;
}

Result<void> DecodeSessionRunner::check_vocab(std::span<const std::uint32_t> tokens) const {
  if (!vocab_size) return {};
  for (std::uint32_t id : tokens) {
    if (id >= *vocab_size) {
      return std::unexpected(make_error("token id {} is outside the model's vocabulary of {} tokens", id, *vocab_size));
    }
  }
  return {};
}

Result<DecodeSessionRunner> DecodeSessionRunner::for_mode(std::shared_ptr<const ort::Session> session,
                                                          const DecodeRunnerMode& mode,
                                                          const std::optional<metadata::ModelIoSpec>& io,
                                                          const std::optional<metadata::PositionProgram>& positions,
                                                          std::uint64_t host_ram_budget) {
  // StaticCache and Ort modes may hand decoding to a runtime session object held in session_kind;
  // NoKv builds a plain host runner.
  switch (mode.kind) {
    case DecodeRunnerMode::Kind::StaticCache: {
      auto binding = bind_model_io(*session, io, positions);
      if (!binding) return std::unexpected(binding.error());
      if (positions || !binding->state_pairs.empty()) {
        return std::unexpected(EngineError(
            "static-cache decode does not support declared generic positions or fixed loop-carried state; select the "
            "past/present or legacy decode path"));
      }
      // This path keeps the bound I/O but builds none of the host-side KV pairing or sequence axes
      // that create fills in.
      auto cache = ort::StaticCacheSession::create(session, 1);
      if (!cache) return std::unexpected(from_ort(cache.error()));
      DecodeSessionRunner runner;
      runner.io = std::move(*binding);
      runner.vocab_size = static_logits_width(session->outputs(), runner.io.logits_output);
      runner.carries_kv = true;
      runner.session_kind = std::make_unique<ort::StaticCacheSession>(std::move(*cache));
      return runner;
    }
    case DecodeRunnerMode::Kind::Ort: {
      auto runner = create(session, io, positions, host_ram_budget);
      if (!runner) return std::unexpected(runner.error());
      runner->window_tokens = mode.ort.window_tokens;
      runner->sink_tokens = mode.ort.sink_tokens.value_or(0);
      // The runtime DecodeSession is used only when there is no sliding window, no loop state and
      // no position program, all of which run_step handles on the host; otherwise the runner stays
      // on the host path with the window settings just stored.
      if (!runner->window_tokens && runner->carries_kv && runner->io.state_pairs.empty() && !positions) {
        ort::DecodeSessionOptions options;
        options.max_length = mode.ort.max_length;
        options.batch_size = 1;
        // A share_buffer of 0 turns sharing off, and any other value turns it on.
        options.share_buffer = mode.ort.share_buffer == 0 ? ort::ShareBufferSetting::Off : ort::ShareBufferSetting::On;
        auto decode = ort::DecodeSession::create(session, options);
        if (!decode) return std::unexpected(from_ort(decode.error()));
        runner->session_kind = std::make_unique<ort::DecodeSession>(std::move(*decode));
      }
      return runner;
    }
    case DecodeRunnerMode::Kind::NoKv: break;
  }
  return create(std::move(session), io, positions, host_ram_budget);
}

ort::DecodeSession* DecodeSessionRunner::decode_session() const {
  if (auto* p = std::get_if<std::unique_ptr<ort::DecodeSession>>(&session_kind)) return p->get();
  return nullptr;
}

ort::StaticCacheSession* DecodeSessionRunner::static_cache() const {
  if (auto* p = std::get_if<std::unique_ptr<ort::StaticCacheSession>>(&session_kind)) return p->get();
  return nullptr;
}

// Uses the axis inferred at creation when it lies within the tensor's rank. Otherwise it uses rank
// - 2, the sequence axis of a [batch, heads, seq, head_dim] layout; a rank below 2 gives 0.
std::size_t DecodeSessionRunner::kv_seq_axis(const std::string& past_input, std::size_t rank) const {
  auto it = kv_seq_axes.find(past_input);
  if (it != kv_seq_axes.end() && it->second < rank) return it->second;
  return rank >= 2 ? rank - 2 : 0;
}

// The runtime session's own length when one is in use; 0 on the host path, where host_kv_positions
// tracks the cache instead.
std::uint64_t DecodeSessionRunner::session_cursor() const {
  if (auto* d = decode_session()) return d->past_len();
  if (auto* s = static_cache()) return s->current_length();
  return 0;
}

// ---- host decode step -----------------------------------------------------------------------

Result<std::vector<Tensor>> DecodeSessionRunner::run_step(const ort::Session& session,
                                                          std::span<const std::uint32_t> tokens, std::uint64_t start,
                                                          std::span<const RoutedInput> routed_inputs) {
  const std::uint64_t n = tokens.size();
  if (n == 0) return std::unexpected(EngineError("decode step requires at least one input token"));
  if (auto ok = check_vocab(tokens); !ok) return std::unexpected(ok.error());
  // When window_on(), the cache holds window_kv_len positions whatever the absolute start, so the
  // mask length counts those plus the new tokens. Example: window_kv_len 6, start 1000 and n 1
  // give a mask of 7, while positions start at 1000.
  const std::uint64_t base = window_on() ? window_kv_len : start;
  auto attention = common::checked_add(base, n);
  if (!attention) return std::unexpected(EngineError("attention length overflow"));
  // The absolute end start + n is checked separately, because it can overflow even when the
  // windowed attention length does not.
  if (!common::checked_add(start, n)) return std::unexpected(EngineError("absolute position overflow"));
  auto linear = collect_position_ids_i64(start, n);
  if (!linear) return std::unexpected(linear.error());
  if (*attention > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(EngineError("attention length overflow"));
  }
  const auto a = static_cast<std::int64_t>(*attention);
  const auto n64 = static_cast<std::int64_t>(n);
  std::vector<std::int64_t> ids(tokens.begin(), tokens.end());

  std::optional<PositionInput> position;
  // A declared position input is built before the feeds, so a missing input or a bad routed tensor
  // fails early; with heuristic names, it is built when the input is reached below.
  if (io.position_ids_input) {
    const auto info = std::ranges::find(session.inputs(), *io.position_ids_input, &SessionIoInfo::name);
    if (info == session.inputs().end()) {
      return std::unexpected(make_error("declared position input '{}' disappeared from graph inputs", *io.position_ids_input));
    }
    auto built = build_position_input(*info, position_program, position_continuation, start, n, *linear, routed_inputs);
    if (!built) return std::unexpected(built.error());
    position = std::move(*built);
  }

  // The inputs fed from the cached KV, the loop state and the routed inputs, by name: each input
  // is then classified in constant time, not by a search of every list.
  using NameSet = std::unordered_set<std::string_view, common::KeyedHash, std::equal_to<>>;
  // The sets hold string_views into past_kv_inputs, io.state_pairs and routed_inputs, none of
  // which this method changes while the sets are in use.
  NameSet past_names;
  if (carries_kv) past_names.insert(past_kv_inputs.begin(), past_kv_inputs.end());
  NameSet state_inputs;
  for (const auto& pair : io.state_pairs) state_inputs.insert(pair.first);
  std::unordered_map<std::string_view, const Tensor*, common::KeyedHash, std::equal_to<>> routed_by_name;
  // try_emplace keeps the first routed tensor of a repeated name, the same one
  // build_position_input picks.
  for (const auto& routed : routed_inputs) routed_by_name.try_emplace(routed.first, &routed.second);

  enum class Role { None, Tokens, Mask, Position };
  std::vector<std::pair<std::string, Tensor>> feeds;
  feeds.reserve(session.inputs().size());
  for (const auto& input : session.inputs()) {
    Role role = Role::None;
    // With explicit I/O only the declared names get roles; otherwise roles come from name
    // patterns, matched whole or after a dot.
    if (io.explicit_io) {
      if (io.token_input && input.name == *io.token_input) {
        role = Role::Tokens;
      } else if (io.attention_mask_input && input.name == *io.attention_mask_input) {
        role = Role::Mask;
      } else if (io.position_ids_input && input.name == *io.position_ids_input) {
        role = Role::Position;
      }
    } else {
      const std::string low = ascii_lower(input.name);
      if (name_is_or_ends_with(low, "input_ids") || name_is_or_ends_with(low, "decoder_input_ids")) {
        role = Role::Tokens;
      } else if (name_is_or_ends_with(low, "attention_mask")) {
        role = Role::Mask;
      } else if (name_is_or_ends_with(low, "position_ids")) {
        role = Role::Position;
      }
    }

    auto int64_check = [&]() -> Result<void> {
      if (input.element_type != TensorElementType::Int64) {
        return std::unexpected(make_error("input '{}' must be Int64, got {}", input.name, input.element_type));
      }
      return {};
    };
    // Starts as an error so that only roles which build a tensor in the switch reach the check at
    // the end of the loop body; Position and None push their own feeds and continue.
    ort::Result<Tensor> made = std::unexpected(ort::OrtError::null_pointer());
    switch (role) {
      case Role::Tokens: {
        if (auto ok = int64_check(); !ok) return std::unexpected(ok.error());
        // Token ids are widened to int64 in shape [1, n].
        made = Tensor::from_i64(ids, {1, n64});
        break;
      }
      case Role::Mask: {
        if (auto ok = int64_check(); !ok) return std::unexpected(ok.error());
        // All ones across cached and new positions, so no position is masked out.
        made = Tensor::from_i64(std::vector<std::int64_t>(static_cast<std::size_t>(a), 1), {1, a});
        break;
      }
      case Role::Position: {
        if (!position) {
          auto built = build_position_input(input, position_program, position_continuation, start, n, *linear,
                                            routed_inputs);
          if (!built) return std::unexpected(built.error());
          position = std::move(*built);
        }
        // Each matching input gets its own copy, and position keeps the original so its next
        // starts last until the end of the step.
        auto copy = clone_cached_tensor(position->tensor);
        if (!copy) return std::unexpected(copy.error());
        feeds.emplace_back(input.name, std::move(*copy));
        continue;
      }
      case Role::None: {
        // Placeholder error, overwritten by every branch that does not return.
        Result<Tensor> fed = std::unexpected(EngineError(""));
        // The order of tests sets precedence: a KV name wins over loop state, which wins over a
        // routed tensor of the same name.
        if (past_names.contains(input.name)) {
          // base 0 means no cached positions, on the first step or after a rewind to 0, so an
          // empty past with sequence length 0 is fed.
          if (base == 0) {
            fed = empty_past(input, kv_seq_axis(input.name, input.dims.size()));
          } else {
            auto it = cached_kv.find(input.name);
            if (it == cached_kv.end()) {
              return std::unexpected(make_error("missing cached KV tensor for input '{}'", input.name));
            }
            const Tensor& held = it->second;
            const std::size_t axis = kv_seq_axis(input.name, held.shape().size());
            // cut_cached_kv sets cached_kv_len without touching the tensors, so the cut is applied
            // here. Example: a held sequence length of 12 with cached_kv_len 9 feeds positions [0,
            // 9).
            const bool longer = cached_kv_len && axis < held.shape().size() &&
                                held.shape()[axis] > static_cast<std::int64_t>(*cached_kv_len);
            fed = longer ? slice_kv_tensor(held, axis, 0, *cached_kv_len) : clone_cached_tensor(held);
          }
        } else if (state_inputs.contains(input.name)) {
          auto it = state_values.find(input.name);
          // No carried value means a first step or a reset, so zeros of the declared shape are
          // fed.
          fed = it == state_values.end() ? zero_state(input) : clone_cached_tensor(it->second);
        } else if (const auto routed = routed_by_name.find(input.name); routed != routed_by_name.end()) {
          fed = clone_cached_tensor(*routed->second);
        } else if (io.inputs_embeds_input && input.name == *io.inputs_embeds_input) {
          return std::unexpected(make_error(
              "declared inputs_embeds input '{}' was not supplied to the decode step; an embeds-driven decoder must "
              "receive its pre-embedded sequence via a pipeline dataflow edge",
              input.name));
        } else {
          std::vector<std::string> state_inputs;
          for (const auto& p : io.state_pairs) state_inputs.push_back(p.first);
          return std::unexpected(make_error(
              "unsupported model input '{}' with shape {}; supported inputs are token IDs, attention masks, declared "
              "position programs, KV cache, fixed loop state, and pipeline-routed extra inputs (explicit io: {}, "
              "declared state inputs: {})",
              input.name, ort::format_shape(input.dims), io.explicit_io, format_names(state_inputs)));
        }
        if (!fed) return std::unexpected(fed.error());
        feeds.emplace_back(input.name, std::move(*fed));
        continue;
      }
    }
    if (!made) return std::unexpected(from_ort(made.error()));
    feeds.emplace_back(input.name, std::move(*made));
  }

  std::vector<ort::SessionInput> run_inputs;
  run_inputs.reserve(feeds.size());
  for (const auto& [name, tensor] : feeds) run_inputs.push_back({name, tensor});
  auto outputs = session.run(run_inputs);
  // A Gather bounds failure becomes the context-length message.
  if (!outputs) return std::unexpected(map_run_error(outputs.error()));
  // Cleared straight after the run, so if a later update in this step fails, the cursor stays
  // empty and return_to cannot skip its cut.
  host_kv_positions.reset();

  if (carries_kv) {
    // The present outputs replace the cache wholesale and hold every position, so an earlier cut
    // recorded in cached_kv_len no longer applies.
    cached_kv.clear();
    cached_kv_len.reset();
    const auto& names = session.output_names();
    // Outputs are matched to names by index; only those that are the present of some pair are
    // kept, stored under their past input's name.
    for (std::size_t k = 0; k < std::min(outputs->size(), names.size()); ++k) {
      auto it = present_to_past.find(names[k]);
      if (it == present_to_past.end()) continue;
      auto copy = clone_cached_tensor((*outputs)[k]);
      if (!copy) return std::unexpected(copy.error());
      cached_kv.insert_or_assign(it->second, std::move(*copy));
    }
    if (window_on()) {
      // attention is the length of the presents just produced, base + n, so trimming works in
      // cache positions, not absolute ones.
      if (auto ok = trim_window(session, *attention); !ok) return std::unexpected(ok.error());
    }
  }

  if (!io.state_pairs.empty()) {
    // The new state is built aside and replaces state_values only after every pair passes, so a
    // failing pair leaves the previous state in place.
    std::map<std::string, Tensor> next_state;
    const PortIndex input_ports(session.inputs());
    const PortIndex output_ports(session.outputs());
    for (const auto& [in_name, out_name] : io.state_pairs) {
      const auto at = output_ports.position(out_name);
      if (!at) {
        return std::unexpected(make_error("declared loop-state output '{}' disappeared from graph outputs", out_name));
      }
      const std::size_t index = *at;
      if (index >= outputs->size()) {
        return std::unexpected(make_error("loop-state output '{}' index was out of range", out_name));
      }
      const SessionIoInfo* in = input_ports.find(in_name);
      if (in == nullptr) {
        return std::unexpected(make_error("declared loop-state input '{}' disappeared from graph inputs", in_name));
      }
      const Tensor& produced = (*outputs)[index];
      auto shape = produced.shape();
      // Dtype and rank must match exactly; a dim is compared only when both sides are static and
      // positive, so dynamic dims accept any size.
      bool ok = produced.element_type() == in->element_type && shape.size() == in->dims.size();
      for (std::size_t d = 0; ok && d < shape.size(); ++d) {
        if (shape[d] > 0 && in->dims[d] > 0 && shape[d] != in->dims[d]) ok = false;
      }
      if (!ok) {
        return std::unexpected(make_error(
            "loop-state output '{}' produced dtype {} shape {}, incompatible with next-step input '{}' dtype {} shape {}",
            out_name, produced.element_type(), ort::format_shape(shape), in_name, in->element_type,
            ort::format_shape(in->dims)));
      }
      auto copy = clone_cached_tensor(produced);
      if (!copy) return std::unexpected(copy.error());
      next_state.insert_or_assign(in_name, std::move(*copy));
    }
    state_values = std::move(next_state);
  }

  // Carried only after a successful run, so the next step continues from this step's ends.
  if (position) position_continuation = std::move(position->next);
  // Marks the host cache as holding positions up to the absolute end of this step.
  host_kv_positions = start + n;
  return std::move(*outputs);
}

Result<void> DecodeSessionRunner::trim_window(const ort::Session& session, std::uint64_t attention_len) {
  // Keeps the first sink_tokens positions and the last window_tokens of the cache. Example: window
  // 4, sinks 2, attention_len 10 give start 6, so the tensors become [0, 2) joined with [6, 10)
  // and window_kv_len becomes 6. Until start passes the sinks nothing is evicted, and the cache
  // keeps its full length.
  const std::uint64_t w = *window_tokens;
  const std::uint64_t s = sink_tokens;
  const std::uint64_t start = attention_len > w ? attention_len - w : 0;
  if (s >= start) {
    window_kv_len = attention_len;
    return {};
  }
  const std::uint64_t sinks = std::min(s, attention_len);
  const PortIndex input_ports(session.inputs());
  for (const auto& name : past_kv_inputs) {
    const SessionIoInfo* info = input_ports.find(name);
    if (info == nullptr) return std::unexpected(make_error("missing KV input metadata for '{}'", name));
    if (info->dims.size() < 2) return std::unexpected(EngineError("KV input rank must be at least 2"));
    auto it = cached_kv.find(name);
    if (it == cached_kv.end()) return std::unexpected(make_error("missing cached KV tensor for '{}'", name));
    const std::size_t axis = kv_seq_axis(name, it->second.shape().size());
    auto recent = slice_kv_tensor(it->second, axis, start, attention_len - start);
    if (!recent) return std::unexpected(recent.error());
    if (sinks == 0) {
      it->second = std::move(*recent);
      continue;
    }
    // Both slices come from the same held tensor, so the head is cut before that tensor is
    // replaced.
    auto head = slice_kv_tensor(it->second, axis, 0, sinks);
    if (!head) return std::unexpected(head.error());
    auto joined = concat_kv_tensors(*head, *recent, axis);
    if (!joined) return std::unexpected(joined.error());
    it->second = std::move(*joined);
  }
  window_kv_len = (attention_len - start) + sinks;
  return {};
}

// ---- rewind, export, import -----------------------------------------------------------------

Result<void> DecodeSessionRunner::rewind(std::uint64_t position) {
  // Carried loop state can only be cleared, not cut, so any nonzero target is refused while it
  // exists.
  if (position != 0 && !state_values.empty()) {
    return std::unexpected(make_error(
        "cannot rewind fixed loop-carried decoder state to token {}; reset to zero and replay the prefix instead",
        position));
  }
  if (auto* d = decode_session()) {
    if (auto ok = d->rewind(position); !ok) return std::unexpected(from_ort(ok.error()));
  } else if (auto* s = static_cache()) {
    if (auto ok = s->rewind(position); !ok) return std::unexpected(from_ort(ok.error()));
  } else {
    // The host path drops its whole cache on any rewind, and only a rewind to 0 leaves a known
    // cursor; return_to keeps a prefix through cut_cached_kv instead.
    cached_kv.clear();
    cached_kv_len.reset();
    host_kv_positions = position == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
  }
  // A rewind to 0 also resets what the runtime sessions do not hold: loop state, position
  // continuation and window length.
  if (position == 0) {
    state_values.clear();
    position_continuation.reset();
    window_kv_len = 0;
  }
  return {};
}

// Records a shorter prefix without copying: the tensors keep their length, and run_step slices
// them to cached_kv_len. It returns false and changes nothing when a past input lacks a cached
// tensor or holds fewer than keep positions. Example: with tensors of sequence length 12 and keep
// 9, cached_kv_len and host_kv_positions both become 9.
bool DecodeSessionRunner::cut_cached_kv(std::uint64_t keep) {
  // Positions past an earlier cut are stale.
  if (cached_kv_len && keep > *cached_kv_len) return false;
  for (const auto& name : past_kv_inputs) {
    auto it = cached_kv.find(name);
    if (it == cached_kv.end()) return false;
    const auto shape = it->second.shape();
    const std::size_t axis = kv_seq_axis(name, shape.size());
    if (axis >= shape.size() || shape[axis] < 0 || static_cast<std::uint64_t>(shape[axis]) < keep) return false;
  }
  // Every tensor, whichever step left it, holds the same first `keep` positions.
  cached_kv_len = keep;
  host_kv_positions = keep;
  return true;
}

// Brings the runner back to mark.fed tokens, returning false when the KV state cannot be returned
// to that point; on success fed_tokens and the position continuation take the mark's values.
bool DecodeSessionRunner::return_to(const KvMark& mark) {
  if (has_session_kind()) {
    // A runtime session's steps and rewinds change its KV whole: its cursor says what it holds.
    if (session_cursor() < mark.fed || !rewind(mark.fed)) return false;
  } else if (carries_kv) {
    // When the host cache already stands at the mark, no cut is needed.
    if (host_kv_positions != mark.fed) {
      // Fixed loop state goes back only to the start.
      if (!state_values.empty()) return false;
      if (window_on()) {
        if (!host_kv_positions || !rewind_sliding_window(*host_kv_positions, mark.fed)) return false;
      } else if (!cut_cached_kv(mark.fed)) {
        return false;
      }
    }
    // A window that dropped positions it held at the mark cannot have them back.
    if (window_on() && window_kv_len != mark.window_kv_len) return false;
  } else if (!state_values.empty()) {
    return false;
  }
  position_continuation = mark.position_continuation;
  fed_tokens = mark.fed;
  return true;
}

// consumed is the absolute count of tokens seen, and the cache holds the sinks followed by the
// recent absolute positions [head, consumed). Example: with window_kv_len 6, sinks 2 and consumed
// 10, head is 6. Target 8 keeps 2 + 8 - 6 = 4 positions, target 1 keeps 1, and target 4 falls in
// the evicted gap [2, 6) and fails.
Result<void> DecodeSessionRunner::rewind_sliding_window(std::uint64_t consumed, std::uint64_t target) {
  if (!window_tokens) return std::unexpected(EngineError("windowed rewind requires sliding-window state"));
  const std::uint64_t held = window_kv_len;
  std::uint64_t keep = 0;
  std::uint64_t new_len = 0;
  bool cut = false;
  if (sink_tokens > 0) {
    const std::uint64_t sinks = std::min(sink_tokens, held);
    const std::uint64_t recent = held - sinks;
    const std::uint64_t head = consumed > recent ? consumed - recent : 0;
    if (target < head) {
      if (target > sinks) {
        return std::unexpected(make_error(
            "cannot rewind sliding-window KV to absolute position {}; positions in the evicted gap [{}, {}) are "
            "unavailable",
            target, sinks, head));
      }
      keep = target;
    } else {
      keep = target + sinks - head;
    }
    cut = keep < held;
    new_len = keep;
  } else {
    // Without sinks the cache is the contiguous range [consumed - held, consumed). Example: held
    // 4, consumed 10 and target 8 keep 2 positions.
    const std::uint64_t head = consumed > held ? consumed - held : 0;
    if (target < head) {
      return std::unexpected(make_error(
          "cannot rewind sliding-window KV to absolute position {}; positions before {} were evicted", target, head));
    }
    keep = target - head;
    cut = keep < held;
    new_len = std::min(*window_tokens, keep);
  }
  // Slicing happens only when positions are dropped; host_kv_positions is cleared first, so a
  // failure partway through leaves the cache position unknown.
  if (cut) {
    host_kv_positions.reset();
    for (auto& [name, tensor] : cached_kv) {
      if (tensor.shape().size() < 2) return std::unexpected(EngineError("KV tensor rank must be at least 2"));
      auto sliced = slice_kv_tensor(tensor, kv_seq_axis(name, tensor.shape().size()), 0, keep);
      if (!sliced) return std::unexpected(sliced.error());
      tensor = std::move(*sliced);
    }
  }
  window_kv_len = new_len;
  host_kv_positions = target;
  return {};
}

// Works only when the runner drives a runtime DecodeSession; host and static-cache runners get an
// error.
Result<ort::KvPayload> DecodeSessionRunner::export_kv() const {
  auto* d = decode_session();
  if (d == nullptr) return std::unexpected(EngineError("no ZeroCopyRebind PastPresent runner to export KV from"));
  auto out = d->export_kv();
  if (!out) return std::unexpected(from_ort(out.error()));
  return std::move(*out);
}

Result<void> DecodeSessionRunner::import_kv(std::uint64_t length, ort::KvPayload tensors) {
  auto* d = decode_session();
  if (d == nullptr) {
    // On this path the payload is cleared and nothing is imported.
    tensors.clear();
    return std::unexpected(EngineError("no ZeroCopyRebind PastPresent runner to import KV into"));
  }
  if (auto ok = d->import_kv(length, std::move(tensors)); !ok) return std::unexpected(from_ort(ok.error()));
  return {};
}

}  // namespace corvane::engine::decode
