#pragma once

// One stage of the chain a logits row passes before a token is picked from it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/logits/row_weights.h"

namespace corvane::engine {

// What a processor may read of the request, as owned copies taken when the processors run.
struct ProcessorContext {
  // Every prompt token and every committed token, in order.
  std::vector<std::uint32_t> history;
  // The tokens generated so far for the request.
  std::vector<std::uint32_t> generated;
  // The text generated so far: the concatenation of each generated token decoded alone.
  std::string text;
};

class LogitsProcessor {
 public:
  virtual ~LogitsProcessor() = default;

  // Changes the row (one logit per token id) in place. Ids at or beyond the row's end are
  // ignored.
  virtual void apply(std::span<float> row, const ProcessorContext& context) = 0;
  // `apply` inside a chain, where `weights` (when held) describe the row and are passed on to
  // the next processor and the pick. A processor that changes the row must leave them
  // describing its result or drop them, as this default does.
  virtual void apply_shared(std::span<float> row, const ProcessorContext& context,
                            RowWeights& weights) {
    apply(row, context);
    weights.drop();
  }
  // Fixed name, e.g. "top_p".
  virtual const char* name() const = 0;
  // After a token is committed: the index of the stop condition it completes, if any.
  virtual std::optional<std::uint64_t> should_stop(const ProcessorContext& /*context*/) const {
    return std::nullopt;
  }
  // Why the last `apply` left no token to pick (a constraint that cannot continue); null when
  // it did not. The generation loop ends the request with this error.
  virtual const common::Error* failure() const { return nullptr; }
};

}  // namespace corvane::engine
