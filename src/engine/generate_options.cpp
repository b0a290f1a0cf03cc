/*
 * Checks a generation request's options before it starts and names the structured-output
 * constraint kinds. `validate` runs its scalar checks in a fixed order and returns the first
 * failure as a `common::Error` with a fixed message. The speculative method, when one is given, is
 * checked last. That check goes by variant alternative and hands the model-backed specs to their
 * own `validate`.
 */
#include "engine/generate_options.h"

#include <cmath>
#include <utility>

namespace corvane::engine {

namespace {

// Every check below reports through this, so a caller always gets a single `common::Error`
// carrying the message of the first failing check.
std::expected<void, common::Error> fail(std::string message) {
  return std::unexpected(common::Error(std::move(message)));
}

// Only prompt lookup is checked inline: both its `ngram` and its `max_tokens` must be nonzero. Any
// alternative not listed passes.
std::expected<void, common::Error> validate_method(const speculative::SpeculativeMethod& method) {
  namespace sp = speculative;
  if (const auto* lookup = std::get_if<sp::PromptLookup>(&method)) {
    if (lookup->ngram == 0) return fail("prompt-lookup ngram must be greater than zero");
    if (lookup->max_tokens == 0) return fail("prompt-lookup max_tokens must be greater than zero");
  } else if (const auto* mtp = std::get_if<sp::MtpHeadSpec>(&method)) {
    return mtp->validate();
  } else if (const auto* eagle = std::get_if<sp::Eagle3ProposerSpec>(&method)) {
    return eagle->validate();
  } else if (const auto* shared = std::get_if<sp::SharedKvModelSpec>(&method)) {
    return shared->validate();
  }
  return {};
}

}  // namespace

const char* ConstraintSpec::name() const {
  switch (kind) {
    case Kind::JsonMode: return "json_constraint";
    case Kind::JsonSchema: return "json_schema_constraint";
    case Kind::Regex: return "regex_constraint";
    case Kind::Lark: return "lark_constraint";
  }
  // Reached only when `kind` holds a value outside the enum; it falls back to the JSON-mode name.
  return "json_constraint";
}

std::expected<void, common::Error> GenerateOptions::validate() const {
  // Comparisons with 0 let -0.0 through, as the sign of a zero means nothing here.
  if (max_new_tokens == 0) return fail("max_new_tokens must be greater than zero");
  // `isfinite` is needed because NaN makes `< 0.0f` false and would otherwise pass.
  if (!std::isfinite(temperature) || temperature < 0.0f)
    return fail("temperature must be finite and non-negative");
  if (!std::isfinite(top_p) || top_p < 0.0f) return fail("top_p must be finite and non-negative");
  if (!std::isfinite(min_p) || min_p < 0.0f || min_p > 1.0f)
    return fail("min_p must be finite and between 0 and 1");
  // The negated form rejects zero and negatives alike, so 0.0 fails here even though it is finite.
  if (!std::isfinite(repetition_penalty) || !(repetition_penalty > 0.0f))
    return fail("repetition_penalty must be finite and greater than zero");
  if (!std::isfinite(frequency_penalty)) return fail("frequency_penalty must be finite");
  if (!std::isfinite(presence_penalty)) return fail("presence_penalty must be finite");
  if (max_context && *max_context == 0)
    return fail("max_context must be greater than zero when provided");
  if (num_speculative_tokens && *num_speculative_tokens == 0)
    return fail("num_speculative_tokens must be greater than zero when provided");
  // Reached only after every scalar check has passed.
  if (speculative) return validate_method(*speculative);
  return {};
}

}  // namespace corvane::engine
