/*
 * Checks each stop entry against the step's context: a text entry matches when the generated text
 * ends with it, an id list when the generated ids end with it. Empty entries never match, and the
 * first matching entry's index wins.
 */
#include "engine/logits/stop_sequence.h"

#include <algorithm>

namespace corvane::engine {

namespace {

bool matches(const StopSequence& stop, const ProcessorContext& context) {
  if (const auto* text = std::get_if<StopText>(&stop)) {
    return !text->text.empty() && context.text.ends_with(text->text);
  }
  const auto& ids = std::get<StopTokenIds>(stop).ids;
  // The size check comes first so that stepping back ids.size() from the end never goes before the
  // start of the generated ids.
  return !ids.empty() && ids.size() <= context.generated.size() &&
         std::equal(ids.begin(), ids.end(), context.generated.end() - static_cast<std::ptrdiff_t>(ids.size()));
}

}  // namespace

std::optional<std::uint64_t> StopSequenceProcessor::should_stop(
    const ProcessorContext& context) const {
  for (std::size_t i = 0; i < stops_.size(); ++i)
    if (matches(stops_[i], context)) return i;
  return std::nullopt;
}

}  // namespace corvane::engine
