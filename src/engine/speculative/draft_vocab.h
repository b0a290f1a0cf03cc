#pragma once

// The vocabulary of a draft model: the token ids it can read (the rows of its token embedding
// table) and the ids it can name (the width of its logits), against the target's. A draft
// that names an id it cannot read feeds it back into itself on its next step, and one that
// cannot read every id the target emits fails on the session's own tokens.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "engine/engine_error.h"
#include "ort/session.h"

namespace corvane::engine::speculative {

struct DraftVocab {
  // Rows of the token embedding table: the draft reads ids below this.
  std::optional<std::uint64_t> input_ids;
  // Width of the logits as the session describes them (the runtime's shape inference fills in
  // a width the graph declares open where its weights fix it).
  std::optional<std::uint64_t> logits_width;
  bool operator==(const DraftVocab&) const = default;
};

// What the draft decoder graph at `path` shows of its vocabulary; `session` is its opened
// session. A graph the model loader cannot read, or whose embedding is not a plain weight, leaves
// the ids it reads open; a logits width the session leaves open shows in the draft's first step.
DraftVocab inspect_draft_vocab(const std::filesystem::path& path, const ort::Session& session);

// The checks of a draft's vocabulary against the target's logits width; each runs when both of
// its sides are known (at load, else at the draft's first step).
std::expected<void, EngineError> check_draft_vocab(const DraftVocab& draft, std::optional<std::uint64_t> target_vocab);

}  // namespace corvane::engine::speculative
