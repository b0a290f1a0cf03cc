// Binding a decoder graph's inputs and outputs from the metadata's io block, and the choice of
// a model's KV layout at load.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/logging.h"
#include "engine/decode/runner.h"

namespace corvane::engine::decode {

using common::make_error;
using ort::SessionIoInfo;
using ort::TensorElementType;

namespace {

std::vector<std::string> names_of(std::span<const SessionIoInfo> infos) {
  std::vector<std::string> out;
  out.reserve(infos.size());
  for (const auto& info : infos) out.push_back(info.name);
  return out;
}

// Lowercases only the bytes 'A' to 'Z' and copies every other byte as it is, so the result does
// not depend on the locale and non-ASCII bytes pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Convenience overload: binds against the session's own input and output lists through the span
// overload below.
Result<ModelIoBinding> bind_model_io(const ort::Session& session, const std::optional<metadata::ModelIoSpec>& io,
                                     const std::optional<metadata::PositionProgram>& positions) {
  return bind_model_io(session.inputs(), session.outputs(), io, positions);
}

// Checks each port the metadata's io block declares against the graph, in a fixed order, and
// returns the first failure. On success it returns the binding built from the io block. Without an
// io block, the result is a default-constructed binding with nothing bound.
Result<ModelIoBinding> bind_model_io(std::span<const SessionIoInfo> inputs, std::span<const SessionIoInfo> outputs,
                                     const std::optional<metadata::ModelIoSpec>& io,
                                     const std::optional<metadata::PositionProgram>& positions) {
  // A position program names a graph input. Without an io block there is nothing to check that
  // input against, so the program is rejected here rather than ignored.
  if (!io) {
    if (positions) {
      return std::unexpected(EngineError(
          "pipeline.positions requires an explicit decoder io block so its position input can be validated"));
    }
    return ModelIoBinding{};
  }
  // The name lists exist only for error messages, which print every graph port. Lookups go through
  // the PortIndex objects.
  const auto input_names = names_of(inputs);
  const auto output_names = names_of(outputs);
  const PortIndex input_ports(inputs);
  const PortIndex output_ports(outputs);
  // Both lambdas build an error that names the metadata key, the missing port and all of the
  // graph's ports of that direction.
  auto need_input = [&](std::string_view key, const std::string& name) -> Result<void> {
    if (input_ports.find(name) == nullptr) {
      return std::unexpected(make_error("{} declares input '{}' but the graph does not expose it; graph inputs: {}", key,
                                        name, format_names(input_names)));
    }
    return {};
  };
  auto need_output = [&](std::string_view key, const std::string& name) -> Result<void> {
    if (output_ports.find(name) == nullptr) {
      return std::unexpected(make_error("{} declares output '{}' but the graph does not expose it; graph outputs: {}",
                                        key, name, format_names(output_names)));
    }
    return {};
  };

  // The pointers refer to the io block's optionals, so nothing is copied. Undeclared ports are
  // skipped; declared ones must exist in the graph.
  const std::pair<const char*, const std::optional<std::string>*> single_inputs[] = {
      {"io.token_input", &io->token_input},
      {"io.inputs_embeds_input", &io->inputs_embeds_input},
      {"io.attention_mask_input", &io->attention_mask_input},
      {"io.position_ids_input", &io->position_ids_input},
      {"io.encoder_hidden_states_input", &io->encoder_hidden_states_input},
  };
  for (const auto& [key, name] : single_inputs) {
    if (*name) {
      if (auto ok = need_input(key, **name); !ok) return std::unexpected(ok.error());
    }
  }
  const std::pair<const char*, const std::optional<std::string>*> single_outputs[] = {
      {"io.logits_output", &io->logits_output},
      {"io.hidden_output", &io->hidden_output},
  };
  for (const auto& [key, name] : single_outputs) {
    if (*name) {
      if (auto ok = need_output(key, **name); !ok) return std::unexpected(ok.error());
    }
  }

  ModelIoBinding binding;
  // KV ports pair by position: the i-th input goes with the i-th output. For example, inputs {a,
  // b} and outputs {c, d} give the pairs (a, c) and (b, d). That is why both lists must be present
  // together and have equal length.
  if (io->kv_inputs.has_value() != io->kv_outputs.has_value()) {
    return std::unexpected(EngineError("io.kv_inputs and io.kv_outputs must be declared together (positional KV pairing)"));
  }
  if (io->kv_inputs) {
    const auto& ins = *io->kv_inputs;
    const auto& outs = *io->kv_outputs;
    if (ins.size() != outs.size()) {
      return std::unexpected(make_error("io.kv_inputs ({}) and io.kv_outputs ({}) must have equal length for positional pairing",
                                        ins.size(), outs.size()));
    }
    // All KV inputs are checked before any output, so a missing input is reported even when an
    // output is missing too.
    for (const auto& name : ins) {
      if (auto ok = need_input("io.kv_inputs", name); !ok) return std::unexpected(ok.error());
    }
    for (const auto& name : outs) {
      if (auto ok = need_output("io.kv_outputs", name); !ok) return std::unexpected(ok.error());
    }
    for (std::size_t i = 0; i < ins.size(); ++i) binding.kv_pairs.emplace_back(ins[i], outs[i]);
  }

  // kv_update is only validated here. It is absent from the binding, so an unset value passes.
  if (io->kv_update && *io->kv_update != "append" && *io->kv_update != "shared_buffer") {
    return std::unexpected(make_error(
        "io.kv_update declares unsupported update '{}'; supported KV updates: append, shared_buffer", *io->kv_update));
  }

  // Cross-attention KV lists get the same pairing and existence checks as self-attention KV, but
  // they are not copied into the binding here.
  if (io->cross_kv_inputs.has_value() != io->cross_kv_outputs.has_value()) {
    return std::unexpected(make_error("{} and {} must be declared together for positional pairing",
                                      "io.cross_kv_inputs", "io.cross_kv_outputs"));
  }
  if (io->cross_kv_inputs) {
    if (io->cross_kv_inputs->size() != io->cross_kv_outputs->size()) {
      return std::unexpected(make_error("{} ({}) and {} ({}) must have equal length for positional pairing",
                                        "io.cross_kv_inputs", io->cross_kv_inputs->size(), "io.cross_kv_outputs",
                                        io->cross_kv_outputs->size()));
    }
    for (const auto& name : *io->cross_kv_inputs) {
      if (auto ok = need_input("io.cross_kv_inputs", name); !ok) return std::unexpected(ok.error());
    }
    for (const auto& name : *io->cross_kv_outputs) {
      if (auto ok = need_output("io.cross_kv_outputs", name); !ok) return std::unexpected(ok.error());
    }
  }

  // State pairs are ports whose output replaces their input on each step and starts as zeros. The
  // sets collect both sides of every bound KV pair, so the overlap check below can reject a name
  // that appears in either role.
  if (io->state_pairs) {
    std::set<std::string> kv_in;
    std::set<std::string> kv_out;
    for (const auto& [in, out] : binding.kv_pairs) {
      kv_in.insert(in);
      kv_out.insert(out);
    }
    std::set<std::string> seen_in;
    std::set<std::string> seen_out;
    for (const auto& pair : *io->state_pairs) {
      // Both init and update default when absent ("zeros", "replace"), and those defaults are also
      // the only accepted values.
      const std::string init = pair.init.value_or("zeros");
      if (init != "zeros") {
        return std::unexpected(make_error("state pair '{}'=>'{}' declares unsupported init '{}'; supported initializers: zeros",
                                          pair.input, pair.output, init));
      }
      const std::string update = pair.update.value_or("replace");
      if (update != "replace") {
        return std::unexpected(make_error("state pair '{}'=>'{}' declares unsupported update '{}'; supported updates: replace",
                                          pair.input, pair.output, update));
      }
      // Duplicates are tracked separately per direction, so one name may be used once as an input
      // and once as an output.
      if (!seen_in.insert(pair.input).second) {
        return std::unexpected(make_error("state_pairs declares input '{}' more than once", pair.input));
      }
      if (!seen_out.insert(pair.output).second) {
        return std::unexpected(make_error("state_pairs declares output '{}' more than once", pair.output));
      }
      auto in_kv = [&](const std::string& n) { return kv_in.contains(n) || kv_out.contains(n); };
      if (in_kv(pair.input) || in_kv(pair.output)) {
        return std::unexpected(make_error(
            "state pair '{}'=>'{}' overlaps declared KV ports; fixed replace-state and KV cache ports must be separate",
            pair.input, pair.output));
      }
      const SessionIoInfo* in = input_ports.find(pair.input);
      if (in == nullptr) {
        return std::unexpected(make_error("state_pairs declares input '{}' but the graph does not expose it; graph inputs: {}",
                                          pair.input, format_names(input_names)));
      }
      const SessionIoInfo* out = output_ports.find(pair.output);
      if (out == nullptr) {
        return std::unexpected(make_error(
            "state_pairs declares output '{}' but the graph does not expose it; graph outputs: {}", pair.output,
            format_names(output_names)));
      }
      if (in->element_type != out->element_type) {
        return std::unexpected(make_error(
            "state pair '{}'=>'{}' has incompatible dtypes: input {}, output {}; replace-state ports must match",
            pair.input, pair.output, in->element_type, out->element_type));
      }
      // Ranks must be equal. A non-positive dimension on either side counts as a wildcard. For
      // example, [1, -1, 64] against [1, 8, 64] matches, while [1, 4, 64] against [1, 8, 64] does
      // not.
      bool shapes_match = in->dims.size() == out->dims.size();
      for (std::size_t a = 0; shapes_match && a < in->dims.size(); ++a) {
        if (in->dims[a] > 0 && out->dims[a] > 0 && in->dims[a] != out->dims[a]) shapes_match = false;
      }
      if (!shapes_match) {
        return std::unexpected(make_error(
            "state pair '{}'=>'{}' has incompatible shapes: input {}, output {}; replace-state ports must match",
            pair.input, pair.output, ort::format_shape(in->dims), ort::format_shape(out->dims)));
      }
      // The zero tensor takes its shape from the input alone, so every input dimension must be
      // concrete. [1, -1, 64] passes the shape match above but fails here.
      if (std::ranges::any_of(in->dims, [](std::int64_t d) { return d < 1; })) {
        return std::unexpected(make_error(
            "state input '{}' has dynamic or invalid shape {}; zero initialization requires every fixed-state dimension "
            "to be concrete and positive",
            pair.input, ort::format_shape(in->dims)));
      }
      // Only the input's dtype is checked, because the check at 365 has already made the output's
      // dtype equal to it.
      const auto t = in->element_type;
      if (t != TensorElementType::Float32 && t != TensorElementType::Float16 && t != TensorElementType::BFloat16 &&
          t != TensorElementType::Int64) {
        return std::unexpected(make_error(
            "state input '{}' has unsupported zero-initialization dtype {}; supported dtypes: Float32, Float16, "
            "BFloat16, Int64",
            pair.input, t));
      }
      binding.state_pairs.emplace_back(pair.input, pair.output);
    }
  }

  // Starts from the io block's own position input. A position program replaces it at 439, and the
  // check at 400 ensures that any declared value is the same port.
  binding.position_ids_input = io->position_ids_input;
  if (positions) {
    if (positions->rank == 0) return std::unexpected(EngineError("pipeline.positions.rank must be at least 1"));
    if (io->position_ids_input && *io->position_ids_input != positions->input) {
      return std::unexpected(make_error(
          "pipeline.positions.input '{}' does not match decoder io.position_ids_input '{}'; declare the same graph port "
          "in both metadata sections",
          positions->input, *io->position_ids_input));
    }
    if (positions->axes && positions->axes->size() != positions->rank) {
      std::vector<std::string> labels = *positions->axes;
      return std::unexpected(make_error(
          "pipeline.positions declares rank {} but {} axis labels {}; provide exactly one label per position axis",
          positions->rank, labels.size(), format_names(labels)));
    }
    // Only zero entries are rejected, so an empty sections list passes.
    if (positions->sections && std::ranges::any_of(*positions->sections, [](std::uint64_t s) { return s == 0; })) {
      return std::unexpected(EngineError("pipeline.positions.sections must contain only positive section sizes"));
    }
    // An absent dtype means int64, and an absent continuation means linear_increment.
    const std::string dtype = positions->dtype.value_or("int64");
    if (dtype != "int64") {
      return std::unexpected(make_error(
          "pipeline.positions declares dtype '{}', but the engine currently supports generated position tensors only "
          "as int64",
          dtype));
    }
    const std::string continuation = positions->continuation.value_or("linear_increment");
    if (continuation != "linear_increment" && continuation != "carry_max" && continuation != "from_grid") {
      return std::unexpected(make_error(
          "pipeline.positions declares unsupported continuation '{}'; supported continuations: linear_increment, "
          "carry_max, from_grid",
          continuation));
    }
    const SessionIoInfo* input = input_ports.find(positions->input);
    if (input == nullptr) {
      return std::unexpected(make_error(
          "pipeline.positions declares input '{}' but the decoder graph does not expose it; graph inputs: {}",
          positions->input, format_names(input_names)));
    }
    if (input->element_type != TensorElementType::Int64) {
      return std::unexpected(make_error("input '{}' must be Int64, got {}", input->name, input->element_type));
    }
    // The position port must exist, be Int64 and have a shape that check_position_input_shape
    // accepts for the declared rank.
    if (auto ok = check_position_input_shape(*input, positions->rank); !ok) return std::unexpected(ok.error());
    binding.position_ids_input = positions->input;
  }

  binding.token_input = io->token_input;
  binding.inputs_embeds_input = io->inputs_embeds_input;
  binding.attention_mask_input = io->attention_mask_input;
  binding.logits_output = io->logits_output;
  binding.hidden_output = io->hidden_output;
  // Marks the binding as coming from a metadata io block, as opposed to the default binding
  // returned at 236.
  binding.explicit_io = true;
  return binding;
}

// Case-insensitive exact match against a fixed list. "FP16" and "BFloat16" match; "fp8", "int8"
// and "fp16_x" do not.
bool is_float_kv_dtype_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"fp16", "half",    "bf16",    "fp32",
                                                "float", "float16", "float32", "bfloat16"};
  const std::string low = ascii_lower(name);
  return std::ranges::find(kNames, std::string_view(low)) != std::end(kNames);
}

// Returns the model's max_sequence_length only when two conditions hold: the attention type names
// grouped-query attention, and some KV dtype is a float name. Otherwise it returns nullopt.
std::optional<std::uint64_t> detect_group_query_attention(const metadata::InferenceMetadata& metadata) {
  if (!metadata.model || !metadata.model->attention) return std::nullopt;
  std::string type = ascii_lower(metadata.model->attention->type);
  // Normalizes the attention type before the lookup. After lowercasing, whitespace and hyphens
  // become underscores, so "Grouped-Query Attention" becomes "grouped_query_attention" and
  // matches.
  for (char& c : type) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-') c = '_';
  }
  static constexpr std::string_view kGqa[] = {"group_query", "grouped_query", "group_query_attention",
                                              "grouped_query_attention", "gqa"};
  if (std::ranges::find(kGqa, std::string_view(type)) == std::end(kGqa)) return std::nullopt;
  bool float_kv = false;
  const auto& rc = metadata.model->runtime_configurable;
  // The runtime-configurable dtype list is tried first. The kv_cache native dtype is consulted
  // only when no entry in that list is a float name.
  if (rc && rc->kv_cache) {
    float_kv = std::ranges::any_of(rc->kv_cache->dtype, [](const std::string& d) { return is_float_kv_dtype_name(d); });
  }
  if (!float_kv && metadata.kv_cache && metadata.kv_cache->native_dtype) {
    float_kv = is_float_kv_dtype_name(*metadata.kv_cache->native_dtype);
  }
  if (!float_kv) return std::nullopt;
  return metadata.model->max_sequence_length;
}

// Picks the KV layout by precedence: a static cache the probe recognizes, then no KV at all, then
// a sliding window, then an explicit share-buffer capacity, then the session's own share-buffer
// flag, and finally plain defaults.
Result<DecodeRunnerMode> select_kv_layout(const ort::Session& session, std::optional<std::uint64_t> context_capacity,
                                          std::optional<std::uint64_t> share_buffer_capacity,
                                          std::optional<std::uint64_t> window, std::uint64_t sink_tokens) {
  auto probe = ort::StaticCacheSession::probe(session);
  if (!probe) return std::unexpected(from_ort(probe.error()));
  // A probe error is returned as an error; an empty probe result means there is no static cache. A
  // negative max_length is clamped to zero, so -1 becomes 0.
  if (*probe) {
    if (window) {
      return std::unexpected(EngineError(
          "sliding-window attention is not supported by the static-cache decode path; Vantor must emit a "
          "rotating/circular static cache contract"));
    }
    return DecodeRunnerMode::static_cache(static_cast<std::uint64_t>(std::max<std::int64_t>((*probe)->max_length, 0)));
  }
  // KV presence is judged by port names through past_kv_role and present_kv_role. A graph with
  // neither kind of port decodes without a KV cache.
  const bool any_past = std::ranges::any_of(session.inputs(), [](const SessionIoInfo& i) { return past_kv_role(i.name); });
  const bool any_present =
      std::ranges::any_of(session.outputs(), [](const SessionIoInfo& o) { return present_kv_role(o.name); });
  if (!any_past && !any_present) return DecodeRunnerMode::no_kv();
  // A window takes precedence over a share-buffer capacity; that case is only logged. A
  // sink_tokens value of zero leaves the sink option unset.
  if (window) {
    if (share_buffer_capacity) {
      common::logger("corvane_engine::decode")
          ->debug(
              "model declares both sliding_window and a share-buffer KV dtype; using the bounded paged sliding-window "
              "path and skipping the append-only shared KV buffer");
    }
    OrtDecodeOptions o;
    o.window_tokens = window;
    if (sink_tokens != 0) o.sink_tokens = sink_tokens;
    return DecodeRunnerMode::ort_mode(o);
  }
  // A shared buffer needs the present outputs to be bound at fixed capacity. Without that, a
  // share-buffer capacity still returns early with default options and never reaches the metadata
  // path at 517.
  const bool fixed = session.fixed_capacity_present_binding();
  OrtDecodeOptions o;
  if (share_buffer_capacity) {
    if (fixed) {
      o.max_length = share_buffer_capacity;
      o.share_buffer = 1;
    }
    return DecodeRunnerMode::ort_mode(o);
  }
  // With no share-buffer capacity, sharing requires three things: fixed-capacity binding, the
  // session metadata flag and a known context capacity, which then becomes max_length.
  const bool shared = fixed && session.metadata_share_buffer() && context_capacity.has_value();
  if (shared) {
    o.max_length = context_capacity;
    o.share_buffer = 1;
  }
  return DecodeRunnerMode::ort_mode(o);
}

// A declared name must match exactly; a missing declared name is an error with no fallback.
// Undeclared, it tries the exact name "logits" and then the first name containing "logits" in any
// case. For example, ["hidden", "Out_Logits"] gives index 1.
Result<std::size_t> find_logits_output(std::span<const std::string> output_names,
                                       const std::optional<std::string>& declared) {
  if (declared) {
    for (std::size_t i = 0; i < output_names.size(); ++i) {
      if (output_names[i] == *declared) return i;
    }
    return std::unexpected(make_error("declared logits output '{}' is not exposed by the graph", *declared));
  }
  for (std::size_t i = 0; i < output_names.size(); ++i) {
    if (output_names[i] == "logits") return i;
  }
  for (std::size_t i = 0; i < output_names.size(); ++i) {
    if (ascii_lower(output_names[i]).find("logits") != std::string::npos) return i;
  }
  return std::unexpected(EngineError("model did not expose a logits output"));
}

// The logits width is the last dimension of the chosen output when it is positive. For example,
// dims [1, -1, 128] give 128. Empty dims, a dynamic last dimension or a failed lookup all give
// nullopt, and the lookup's error is dropped.
std::optional<std::uint64_t> static_logits_width(std::span<const ort::SessionIoInfo> outputs,
                                                 const std::optional<std::string>& declared) {
  std::vector<std::string> names;
  names.reserve(outputs.size());
  for (const auto& output : outputs) names.push_back(output.name);
  auto index = find_logits_output(names, declared);
  if (!index) return std::nullopt;
  const auto& dims = outputs[*index].dims;
  if (dims.empty() || dims.back() <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(dims.back());
}

}  // namespace corvane::engine::decode
