/*
 * Works out a draft model's vocabulary when it is loaded. The logits width comes from the opened
 * session's declared outputs. The count of readable token ids comes from the rows of the embedding
 * tables, found by walking the ONNX graph from its token-id inputs. check_draft_vocab compares
 * these with the target's logits width, both at load and with each draft step's actual row width.
 * A value that cannot be determined stays empty, and every check that needs it is skipped.
 */
#include "engine/speculative/draft_vocab.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/utf8.h"
#include "engine/decode/runner.h"
#include "engine/load_helpers.h"
#include "onnx/ir/graph.h"

namespace corvane::engine::speculative {

namespace {

namespace ir = onnx::ir;

// Null when there is no id or the value is not a graph initializer.
const ir::TensorData* initializer_of(const ir::Graph& graph, std::optional<ir::ValueId> id) {
  if (!id) return nullptr;
  const auto it = graph.initializers.find(*id);
  return it == graph.initializers.end() ? nullptr : &it->second;
}

// Falls back when the attribute is missing or is not an integer; callers pass 0, the ONNX default
// axis for Gather.
std::int64_t int_attribute(const ir::Node& node, std::string_view name, std::int64_t fallback) {
  const ir::Attribute* attribute = node.attribute(name);
  const auto* value = attribute != nullptr ? attribute->get_if<std::int64_t>() : nullptr;
  return value != nullptr ? *value : fallback;
}

// A weight reached through casts (a float16 weight widened at run time keeps its shape).
const ir::TensorData* weight_through_casts(const ir::Graph& graph, std::optional<ir::ValueId> id) {
  // Follows at most four standard-domain Casts back from the value: a Gather reading Cast(W) finds
  // W on the second hop. Any other producer, or a value with no producer, ends the search with
  // null.
  for (int hops = 0; id && hops < 4; ++hops) {
    if (const ir::TensorData* data = initializer_of(graph, id)) return data;
    const ir::Value* value = graph.try_value(*id);
    if (value == nullptr || !value->producer) return nullptr;
    const ir::Node& node = graph.node(*value->producer);
    if (!node.domain.empty() || node.op_type != "Cast" || node.inputs.empty()) return nullptr;
    id = node.inputs[0];
  }
  return nullptr;
}

// The rows of every embedding table the token ids index: Gathers along axis 0 of a 2-D weight
// whose indices are the token input (directly or through a Cast). The draft reads ids below
// the smallest of them.
std::optional<std::uint64_t> embedding_rows(const ir::Graph& graph) {
  std::vector<ir::ValueId> ids;
  for (const ir::ValueId input : graph.inputs) {
    const ir::Value* value = graph.try_value(input);
    // Token inputs are found by name: any graph input whose lowercased name ends in input_ids.
    if (value != nullptr && value->name && common::ascii_lowercase(*value->name).ends_with("input_ids")) {
      ids.push_back(input);
    }
  }
  std::optional<std::uint64_t> rows;
  // ids grows as Casts of the token inputs are found, so it serves as a worklist; at most 16
  // entries are visited.
  for (std::size_t i = 0; i < ids.size() && i < 16; ++i) {
    for (const ir::Use& use : graph.value(ids[i]).consumers) {
      const ir::Node& node = graph.node(use.node);
      if (!node.domain.empty()) continue;
      if (node.op_type == "Cast" && !node.outputs.empty()) {
        ids.push_back(node.outputs[0]);
      } else if (node.op_type == "Gather" && use.position == 1 && int_attribute(node, "axis", 0) == 0 &&
                 !node.inputs.empty()) {
        const ir::TensorData* table = weight_through_casts(graph, node.inputs[0]);
        if (table != nullptr && table->dims().size() == 2) rows = std::min(rows.value_or(table->dims()[0]), table->dims()[0]);
      }
    }
  }
  return rows;
}

}  // namespace

DraftVocab inspect_draft_vocab(const std::filesystem::path& path, const ort::Session& session) {
  DraftVocab vocab;
  // Read from the session before the graph is loaded, so the width is set even when the load
  // fails.
  vocab.logits_width = decode::static_logits_width(session.outputs(), std::nullopt);
  auto model = load_onnx_model_file(path);
  if (!model) {
    common::logger("corvane_engine::engine")
        ->debug("draft model graph not inspected ({}); the ids it reads are not checked", model.error().to_string());
    return vocab;
  }
  vocab.input_ids = embedding_rows(model->graph);
  return vocab;
}

std::expected<void, EngineError> check_draft_vocab(const DraftVocab& draft, std::optional<std::uint64_t> target_vocab) {
  // A draft naming a different number of ids than the target cannot have its picks compared
  // position by position.
  if (draft.logits_width && target_vocab && *draft.logits_width != *target_vocab) {
    return std::unexpected(common::make_error(
        "draft model vocabulary {} does not match the target model's logits vocabulary {}", *draft.logits_width,
        *target_vocab));
  }
  // A logits width of 32064 over a 32000-row table fails here.
  if (draft.logits_width && draft.input_ids && *draft.logits_width > *draft.input_ids) {
    return std::unexpected(common::make_error(
        "draft model logits name {} token ids but its embedding table reads only {}: it would feed itself ids it "
        "cannot read",
        *draft.logits_width, *draft.input_ids));
  }
  // Mostly matters when the logits width is unknown: a known width that equals the target and does
  // not exceed the table already implies that the table covers the target.
  if (draft.input_ids && target_vocab && *draft.input_ids < *target_vocab) {
    return std::unexpected(common::make_error(
        "draft model embedding table reads {} token ids, fewer than the target model's logits vocabulary {}: it "
        "could not read every token the target emits",
        *draft.input_ids, *target_vocab));
  }
  return {};
}

}  // namespace corvane::engine::speculative
