#pragma once

// The head proposers in the speculative driver: each runs the round's target step with the
// hidden-state outputs its head reads, then drafts from the target's greedy next token.

#include <expected>
#include <memory>
#include <optional>

#include "engine/engine_error.h"
#include "engine/speculative/driver.h"
#include "engine/speculative/proposer_setup.h"
#include "engine/speculative/spec.h"

namespace corvane::engine::speculative {

// Whether the request's proposer settings are the loaded ones: field by field, paths as paths (a
// doubled or trailing separator makes no difference), groups by name and target layers.
bool same_spec(const MtpHeadSpec& a, const MtpHeadSpec& b);
bool same_spec(const Eagle3ProposerSpec& a, const Eagle3ProposerSpec& b);
bool same_spec(const SharedKvModelSpec& a, const SharedKvModelSpec& b);

// Whether a head method has a loaded proposer whose settings equal the request's; false
// for every other method.
bool head_method_loaded(const SpeculativeMethod& method, const LoadedProposers& loaded);

// The driver's proposer for a head method; an error when that kind of head is not loaded.
std::expected<std::unique_ptr<Proposer>, EngineError> head_proposer(const SpeculativeMethod& method,
                                                                    const LoadedProposers* loaded);

}  // namespace corvane::engine::speculative
