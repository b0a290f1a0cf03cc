#pragma once

// Hand-written matchers for the split patterns that byte-level tokenizers ship (GPT-2's, the
// Llama 3 / Qwen style and the GPT-4o style). They give exactly the matches Oniguruma gives for
// the same pattern, several times faster: Oniguruma's per-search set-up dominates when every
// match is a single short word.

#include <cstddef>
#include <memory>
#include <string_view>

namespace corvane::tokenizer {

class SplitPatternMatcher {
 public:
  virtual ~SplitPatternMatcher() = default;
  // End of the match that starts at `pos` (< text.size()). These patterns match at every
  // position, with a non-empty match.
  virtual std::size_t match_at(std::string_view text, std::size_t pos) const = 0;
};

// The matcher for `pattern` when it is one of the known patterns, character for character;
// else nothing.
std::unique_ptr<SplitPatternMatcher> known_split_pattern(std::string_view pattern);

// Character classes as Oniguruma's Unicode properties define them (exposed for tests).
namespace split_classes {
bool is_letter(char32_t c);      // \p{L}
bool is_number(char32_t c);      // \p{N}
bool is_space(char32_t c);       // \s
bool is_upper_like(char32_t c);  // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
bool is_lower_like(char32_t c);  // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
}  // namespace split_classes

}  // namespace corvane::tokenizer
