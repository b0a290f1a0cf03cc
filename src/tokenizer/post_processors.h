#pragma once

// Post-processors: they add the special tokens around encoded ids. The builder is
// make_post_processor (factories.h).
//
// Inside a Sequence the processors pass a list of id segments along, as the reference does:
// a template makes one segment per piece, Bert and Roberta wrap each segment in place, and the
// segments are joined at the end. So a template after another template sees two segments and
// applies its pair template.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "tokenizer/pipeline.h"

namespace corvane::tokenizer {

using IdSegments = std::vector<std::vector<TokenId>>;

class SegmentProcessor : public PostProcessor {
 public:
  // The ids as one segment, through apply, joined.
  bool process(std::vector<TokenId>& ids, SearchWork& work) const override;
  // False once what it adds passes `work`'s allowance (see PostProcessor::process).
  [[nodiscard]] virtual bool apply(IdSegments& segments, SearchWork& work) const = 0;
  // How many segments apply makes of `count` segments, or why it cannot take that many.
  virtual std::expected<std::size_t, std::string> segments_out(std::size_t count) const = 0;
};

}  // namespace corvane::tokenizer
