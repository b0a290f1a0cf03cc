/*
 * Turns the decoder section of a genai_config into the JSON io object of the pipeline metadata:
 * input and output port names, per-layer key/value cache names and, for encoder-decoders,
 * cross-attention cache names. When graph ports are given and all four split key/value templates
 * are set, pair_kv_ports matches the templates against the actual graph ports, checks their layer
 * indices and dtypes, and pairs the leftover ports under the same prefixes as fixed state.
 * Otherwise, or when pairing fails, names are expanded from the templates per layer, after each
 * template that will be expanded is checked for %d and charged against one ExpansionBudget that
 * self- and cross-attention names share. A pairing failure is kept in the result and becomes the
 * returned error only when the expanded names are not all ports of the graph.
 */
#include <set>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/excerpt.h"
#include "common/utf8.h"
#include "genai_config/genai_config.h"

namespace corvane::genai_config {
namespace {

// Renders the map's keys, the suffixes, in its sorted order as a bracketed, comma-separated list
// of quoted strings for the unpaired-suffix error; the ports themselves are not shown.
std::string debug_list(const std::map<std::string, GraphPort>& by_suffix) {
  std::string out = "[";
  bool first = true;
  for (const auto& [suffix, port] : by_suffix) {
    if (!first) out += ", ";
    first = false;
    out += common::debug_quoted(suffix);
  }
  return out + "]";
}

// A JSON array of the names in their given order; an empty vector gives an empty array.
JsonValue string_array(const std::vector<std::string>& names) {
  JsonValue out = JsonValue::array();
  for (const auto& name : names) out.push_back(name);
  return out;
}

// A per-layer template the file gives must name each layer differently.
std::expected<void, GenAiConfigError> check_template(const std::optional<std::string>& tmpl,
                                                     std::string_view path) {
  // An absent template passes, since nothing from the file will be expanded for it; only the
  // literal substring %d counts as the placeholder.
  if (tmpl && tmpl->find("%d") == std::string::npos) {
    return std::unexpected(GenAiConfigError::invalid_template(std::string(path), *tmpl));
  }
  return {};
}

// The bytes of the names expanded so far for one decoder, against kMaxExpandedNameBytes.
class ExpansionBudget {
 public:
  explicit ExpansionBudget(std::uint64_t layers) : layers_(layers) {}

  // Charges the expansion of `tmpl` over every layer, before it is expanded.
  std::expected<void, GenAiConfigError> charge(std::string_view tmpl) {
    // An empty result from expanded_names_size, an overflowing running sum, or a total over
    // kMaxExpandedNameBytes all fail the same way, and used_ is left unchanged, so a failed charge
    // costs nothing.
    const auto size = expanded_names_size(tmpl, layers_);
    const auto total = size ? common::checked_add<std::uint64_t>(used_, *size) : std::nullopt;
    if (!total || *total > kMaxExpandedNameBytes) {
      return std::unexpected(GenAiConfigError::too_long_names(layers_, kMaxExpandedNameBytes));
    }
    used_ = *total;
    return {};
  }
  std::expected<void, GenAiConfigError> charge(const std::optional<std::string>& tmpl,
                                               std::string_view fallback) {
    // An absent template is charged as its fallback, the default template that will be expanded in
    // its place.
    return charge(tmpl ? std::string_view(*tmpl) : fallback);
  }

 private:
  // layers_ is the count every template is expanded over; used_ is the sum of all successful
  // charges and only grows.
  std::uint64_t layers_;
  std::uint64_t used_ = 0;
};

// True when every expected name is a port of the graph; an absent list, where nothing was
// expanded, and an empty list both count as all named.
bool all_named(const std::optional<std::vector<std::string>>& names,
               const std::vector<GraphPort>& ports) {
  if (!names) return true;
  // The set holds views into the ports' names, so it must not outlive `ports`.
  const std::set<std::string_view> present = [&] {
    std::set<std::string_view> out;
    for (const auto& port : ports) out.insert(port.name);
    return out;
  }();
  for (const auto& name : *names) {
    if (!present.contains(name)) return false;
  }
  return true;
}

}  // namespace

// Takes past_key's layer indices in its iteration order and requires each of the other three to
// list exactly the same indices in the same order. Example: past keys for layers 0, 1, 2 against
// present values for 0, 2 gives sizes 3 and 2 and fails. Four empty inputs return an empty vector,
// which the caller rejects.
std::expected<std::vector<std::uint64_t>, std::string> check_identical_layer_indices(
    const LayerPorts& past_key, const LayerPorts& past_value, const LayerPorts& present_key,
    const LayerPorts& present_value) {
  std::vector<std::uint64_t> indices;
  for (const auto& [index, port] : past_key) indices.push_back(index);
  for (const LayerPorts* other : {&past_value, &present_key, &present_value}) {
    bool same = other->size() == indices.size();
    std::size_t i = 0;
    // The size check before this loop keeps indices[i] in range; the loop stops at the first
    // differing index.
    for (auto it = other->begin(); same && it != other->end(); ++it, ++i) {
      same = it->first == indices[i];
    }
    if (!same) {
      return std::unexpected(
          std::string("actual sparse key/value graph ports do not have identical layer indices"));
    }
  }
  return indices;
}

std::expected<void, std::string> check_dtype_agreement(const GraphPort& a, const GraphPort& b,
                                                       std::string_view what) {
  if (a.dtype == b.dtype) return {};
  return std::unexpected(fmt::format("{} dtype agreement: '{}' is {}, but '{}' is {}", what,
                                     common::excerpt(a.name), a.dtype, common::excerpt(b.name), b.dtype));
}

std::expected<std::string, std::string> common_state_prefix(std::string_view key_pattern,
                                                            std::string_view value_pattern) {
  // The first part of each split pattern is taken as the state prefix; key and value must give the
  // same one, and the key's is returned.
  auto key = split_layer_pattern(key_pattern);
  if (!key) return std::unexpected(std::move(key.error()));
  auto value = split_layer_pattern(value_pattern);
  if (!value) return std::unexpected(std::move(value.error()));
  if (key->first != value->first) {
    return std::unexpected(fmt::format("key/value patterns '{}' and '{}' must share the same state prefix",
                                       common::excerpt(key_pattern), common::excerpt(value_pattern)));
  }
  return std::move(key->first);
}

std::expected<std::map<std::string, GraphPort>, std::string> collect_fixed_state_ports(
    std::span<const GraphPort> ports, std::string_view prefix,
    std::span<const std::string> leave_out, std::string_view what) {
  // The left-out names are the key/value ports already paired; the set views their strings, so
  // `leave_out` must stay alive through the loop.
  const std::set<std::string_view> excluded(leave_out.begin(), leave_out.end());
  std::map<std::string, GraphPort> by_suffix;
  for (const auto& port : ports) {
    // Ports outside the prefix are skipped, not errors. The suffix is what remains after the
    // prefix: with prefix 'state.' a port 'state.conv' gives 'conv'.
    if (excluded.contains(port.name) || !port.name.starts_with(prefix)) continue;
    std::string suffix = port.name.substr(prefix.size());
    // A port named exactly the prefix leaves an empty suffix and fails.
    if (suffix.empty()) {
      return std::unexpected(fmt::format("{} contains an empty suffix for '{}'", what, common::excerpt(port.name)));
    }
    // With a shared prefix, equal suffixes mean a repeated port name; it fails rather than
    // overwrite the first entry.
    if (by_suffix.contains(suffix)) {
      return std::unexpected(fmt::format("{} contains duplicate suffix '{}'", what, common::excerpt(suffix)));
    }
    by_suffix.emplace(std::move(suffix), port);
  }
  return by_suffix;
}

std::expected<KvPortPairing, GenAiConfigError> pair_kv_ports(const GenAiConfig& config,
                                                             const GraphPorts& ports) {
  const auto& in = config.model.decoder.inputs;
  const auto& out = config.model.decoder.outputs;
  // Every failure in this function is reported as missing semantics, with the reason as its
  // detail.
  auto missing = [](std::string text) {
    return std::unexpected(GenAiConfigError::missing_semantics(std::move(text)));
  };
  const std::pair<const std::optional<std::string>*, std::string_view> templates[] = {
      {&in.past_key_names, "model.decoder.inputs.past_key_names"},
      {&in.past_value_names, "model.decoder.inputs.past_value_names"},
      {&out.present_key_names, "model.decoder.outputs.present_key_names"},
      {&out.present_value_names, "model.decoder.outputs.present_value_names"},
  };
  // All four templates must be set and not blank after trimming Unicode whitespace; the first that
  // is not names its config key in the error.
  for (const auto& [tmpl, path] : templates) {
    if (!*tmpl || common::trim_unicode_whitespace(**tmpl).empty()) {
      return missing(std::string(path));
    }
  }
  const std::string& past_key = *in.past_key_names;
  const std::string& past_value = *in.past_value_names;
  const std::string& present_key = *out.present_key_names;
  const std::string& present_value = *out.present_value_names;

  // matched[0..3] are past key, past value, present key and present value, in the order of
  // `sides`: past templates are matched against graph inputs, present templates against graph
  // outputs.
  LayerPorts matched[4];
  const std::pair<const std::vector<GraphPort>*, const std::string*> sides[] = {
      {&ports.inputs, &past_key},
      {&ports.inputs, &past_value},
      {&ports.outputs, &present_key},
      {&ports.outputs, &present_value},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    auto m = match_layer_ports(*sides[i].first, *sides[i].second);
    if (!m) return missing(std::move(m.error()));
    matched[i] = std::move(*m);
  }
  auto indices = check_identical_layer_indices(matched[0], matched[1], matched[2], matched[3]);
  if (!indices) return missing(std::move(indices.error()));
  // Zero matched layers fail even though the four index lists trivially agree.
  if (indices->empty()) return missing("at least one actual decoder key/value graph-port pair");

  KvPortPairing pairing;
  std::optional<std::string> canonical;
  for (const auto index : *indices) {
    const GraphPort& pk = matched[0].at(index);
    const GraphPort& pv = matched[1].at(index);
    const GraphPort& ok = matched[2].at(index);
    const GraphPort& ov = matched[3].at(index);
    // Together the three checks make all four tensors of one layer share a dtype: past key equals
    // present key, past value equals present value, past key equals past value.
    for (auto check : {check_dtype_agreement(pk, ok, "key cache input/output"),
                       check_dtype_agreement(pv, ov, "value cache input/output"),
                       check_dtype_agreement(pk, pv, "key/value cache")}) {
      if (!check) return missing(std::move(check.error()));
    }
    // The first layer's dtype becomes canonical; comparing each later past key against it extends
    // the per-layer agreement to every layer.
    if (!canonical) {
      canonical = pk.dtype;
    } else if (pk.dtype != *canonical) {
      return missing(fmt::format(
          "all decoder key/value cache tensors must use one dtype: canonical dtype is {}, but "
          "'{}' is {}",
          *canonical, common::excerpt(pk.name), pk.dtype));
    }
    // Names are interleaved per layer, key then value, so layers 0 and 1 give [k0, v0, k1, v1] on
    // both the input and the output side.
    pairing.kv_inputs.push_back(pk.name);
    pairing.kv_inputs.push_back(pv.name);
    pairing.kv_outputs.push_back(ok.name);
    pairing.kv_outputs.push_back(ov.name);
  }

  // Fixed state is every other port under the cache's prefix: inputs under the past prefix,
  // outputs under the present prefix, with the key/value ports themselves left out.
  auto past_prefix = common_state_prefix(past_key, past_value);
  if (!past_prefix) return missing(std::move(past_prefix.error()));
  auto present_prefix = common_state_prefix(present_key, present_value);
  if (!present_prefix) return missing(std::move(present_prefix.error()));
  auto state_inputs =
      collect_fixed_state_ports(ports.inputs, *past_prefix, pairing.kv_inputs, "fixed-state inputs");
  if (!state_inputs) return missing(std::move(state_inputs.error()));
  auto state_outputs = collect_fixed_state_ports(ports.outputs, *present_prefix,
                                                 pairing.kv_outputs, "fixed-state outputs");
  if (!state_outputs) return missing(std::move(state_outputs.error()));

  // Both maps are sorted by suffix, so walking them in step compares the two suffix sets exactly;
  // a suffix on one side only fails, showing both lists.
  bool same_suffixes = state_inputs->size() == state_outputs->size();
  for (auto a = state_inputs->begin(), b = state_outputs->begin();
       same_suffixes && a != state_inputs->end(); ++a, ++b) {
    same_suffixes = a->first == b->first;
  }
  if (!same_suffixes) {
    return missing(fmt::format(
        "fixed-state input/output suffixes do not pair exactly (inputs: {}, outputs: {})",
        debug_list(*state_inputs), debug_list(*state_outputs)));
  }
  for (const auto& [suffix, input] : *state_inputs) {
    // at() finds every suffix here, because the two suffix sets were just shown equal.
    const GraphPort& output = state_outputs->at(suffix);
    if (auto check = check_dtype_agreement(input, output, "fixed-state input/output"); !check) {
      return missing(std::move(check.error()));
    }
    if (input.shape != output.shape) {
      return missing(fmt::format("fixed-state pair '{}'/'{}' has different ONNX shapes",
                                 common::excerpt(input.name), common::excerpt(output.name)));
    }
    // Each pair is emitted with init 'zeros' and update 'replace', identical for every fixed-state
    // pair.
    JsonValue pair = JsonValue::object();
    pair["input"] = input.name;
    pair["output"] = output.name;
    pair["init"] = "zeros";
    pair["update"] = "replace";
    pairing.state_pairs.push_back(std::move(pair));
  }
  return pairing;
}

std::expected<DecoderIo, GenAiConfigError> decoder_io(const GenAiConfig& config,
                                                      bool encoder_decoder,
                                                      const GraphPorts* ports) {
  const auto& decoder = config.model.decoder;
  const auto& in = decoder.inputs;
  const auto& out = decoder.outputs;
  DecoderIo result{JsonValue::object(), std::nullopt};
  JsonValue& io = result.io;

  // With input_ids, inputs_embeds is an extra port; with only inputs_embeds no token input is
  // written; with neither, the default token input name is used.
  if (in.input_ids) {
    io["token_input"] = *in.input_ids;
    if (in.inputs_embeds) io["inputs_embeds_input"] = *in.inputs_embeds;
  } else if (in.inputs_embeds) {
    io["inputs_embeds_input"] = *in.inputs_embeds;
  } else {
    io["token_input"] = kDefaultTokenInput;
  }
  // Mask and position ports are written only when the file names them; unlike logits they get no
  // default.
  if (in.attention_mask) io["attention_mask_input"] = *in.attention_mask;
  if (in.position_ids) io["position_ids_input"] = *in.position_ids;
  io["logits_output"] = out.logits ? std::string_view(*out.logits) : kDefaultLogits;

  const auto layers = decoder.num_hidden_layers;
  // Rejected before any expansion, so an oversized count never reaches the budget or the name
  // expansion.
  if (layers && *layers > kMaxLayers) {
    return std::unexpected(GenAiConfigError::too_many_layers(*layers, kMaxLayers));
  }

  // One budget serves this whole decoder, self-attention and cross-attention names alike; an
  // absent layer count gives zero layers.
  ExpansionBudget budget(layers.value_or(0));
  bool paired = false;
  // Graph pairing needs the ports and all four split key/value templates; combined past_names or
  // present_names alone never take this path.
  if (ports != nullptr && in.past_key_names && in.past_value_names && out.present_key_names &&
      out.present_value_names) {
    auto pairing = pair_kv_ports(config, *ports);
    if (pairing) {
      io["kv_inputs"] = string_array(pairing->kv_inputs);
      io["kv_outputs"] = string_array(pairing->kv_outputs);
      if (!pairing->state_pairs.empty()) {
        io["state_pairs"] = JsonValue(std::move(pairing->state_pairs));
      }
      paired = true;
    } else {
      // The failure is not returned yet: the template expansion below may still yield names the
      // graph has, and then the result carries this failure beside a usable io.
      result.pairing_failure = std::move(pairing.error());
    }
  }
  // Expansion runs only without a successful pairing and with at least one layer; otherwise,
  // unpaired, no kv lists are written.
  if (!paired && layers && *layers > 0) {
    // Only the templates that will be expanded must hold a layer placeholder.
    const std::pair<const std::optional<std::string>*, std::string_view> used[] = {
        {&in.past_names, "model.decoder.inputs.past_names"},
        {in.past_names ? nullptr : &in.past_key_names, "model.decoder.inputs.past_key_names"},
        {in.past_names ? nullptr : &in.past_value_names, "model.decoder.inputs.past_value_names"},
        {&out.present_names, "model.decoder.outputs.present_names"},
        {out.present_names ? nullptr : &out.present_key_names,
         "model.decoder.outputs.present_key_names"},
        {out.present_names ? nullptr : &out.present_value_names,
         "model.decoder.outputs.present_value_names"},
    };
    // Null entries are per-key templates overridden by a combined one and are skipped.
    for (const auto& [tmpl, path] : used) {
      if (tmpl == nullptr) continue;
      if (auto ok = check_template(*tmpl, path); !ok) return std::unexpected(std::move(ok.error()));
    }
    // A combined template is charged once for its side; otherwise its key and value templates are
    // each charged, falling back to the default names.
    for (const auto* names : {&in.past_names, &out.present_names}) {
      const bool inputs = names == &in.past_names;
      if (*names) {
        if (auto ok = budget.charge(**names); !ok) return std::unexpected(std::move(ok.error()));
        continue;
      }
      const std::pair<const std::optional<std::string>*, std::string_view> halves[] = {
          {inputs ? &in.past_key_names : &out.present_key_names, inputs ? kDefaultPastKey : kDefaultPresentKey},
          {inputs ? &in.past_value_names : &out.present_value_names,
           inputs ? kDefaultPastValue : kDefaultPresentValue}};
      for (const auto& [tmpl, fallback] : halves) {
        if (auto ok = budget.charge(*tmpl, fallback); !ok) return std::unexpected(std::move(ok.error()));
      }
    }
    auto kv_in = per_layer_kv_names(in.past_names, in.past_key_names, in.past_value_names,
                                    kDefaultPastKey, kDefaultPastValue, layers);
    auto kv_out = per_layer_kv_names(out.present_names, out.present_key_names,
                                     out.present_value_names, kDefaultPresentKey,
                                     kDefaultPresentValue, layers);
    // Names the graph does not have would only fail later, further from the cause.
    if (result.pairing_failure &&
        (!all_named(kv_in, ports->inputs) || !all_named(kv_out, ports->outputs))) {
      // pairing_failure is set only after pair_kv_ports ran, so `ports` was non-null for the
      // checks that lead here.
      return std::unexpected(std::move(*result.pairing_failure));
    }
    if (kv_in) io["kv_inputs"] = string_array(*kv_in);
    if (kv_out) io["kv_outputs"] = string_array(*kv_out);
  }

  // Cross lists come from the decoder's cross_past templates for inputs and the encoder's
  // cross_present templates for outputs; each side needs both its templates and at least one
  // layer, or it stays absent.
  if (encoder_decoder) {
    std::optional<std::vector<std::string>> cross_in;
    std::optional<std::vector<std::string>> cross_out;
    if (in.cross_past_key_names && in.cross_past_value_names && layers && *layers > 0) {
      for (const auto& [tmpl, path] :
           {std::pair{&in.cross_past_key_names, "model.decoder.inputs.cross_past_key_names"},
            std::pair{&in.cross_past_value_names, "model.decoder.inputs.cross_past_value_names"}}) {
        if (auto ok = check_template(*tmpl, path); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
      }
      // Cross names draw on the same budget as the self-attention names charged above.
      for (const auto* tmpl : {&in.cross_past_key_names, &in.cross_past_value_names}) {
        if (auto ok = budget.charge(**tmpl); !ok) return std::unexpected(std::move(ok.error()));
      }
      cross_in = per_layer_cross_names(in.cross_past_key_names, in.cross_past_value_names, layers);
    }
    if (config.model.encoder) {
      const auto& enc_out = config.model.encoder->outputs;
      if (enc_out.cross_present_key_names && enc_out.cross_present_value_names && layers &&
          *layers > 0) {
        for (const auto& [tmpl, path] :
             {std::pair{&enc_out.cross_present_key_names,
                        "model.encoder.outputs.cross_present_key_names"},
              std::pair{&enc_out.cross_present_value_names,
                        "model.encoder.outputs.cross_present_value_names"}}) {
          if (auto ok = check_template(*tmpl, path); !ok) {
            return std::unexpected(std::move(ok.error()));
          }
        }
        for (const auto* tmpl : {&enc_out.cross_present_key_names, &enc_out.cross_present_value_names}) {
          if (auto ok = budget.charge(**tmpl); !ok) return std::unexpected(std::move(ok.error()));
        }
        cross_out = per_layer_cross_names(enc_out.cross_present_key_names,
                                          enc_out.cross_present_value_names, layers);
      }
    }
    // The encoder hidden-states input is written only when some cross list exists, under the
    // default name when the file gives none.
    if (cross_in || cross_out) {
      io["encoder_hidden_states_input"] = in.encoder_hidden_states
                                              ? std::string_view(*in.encoder_hidden_states)
                                              : kDefaultEncoderHiddenStates;
      if (cross_in) io["cross_kv_inputs"] = string_array(*cross_in);
      if (cross_out) io["cross_kv_outputs"] = string_array(*cross_out);
    }
  }
  return result;
}

}  // namespace corvane::genai_config
