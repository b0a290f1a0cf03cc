#pragma once

// Normalizers: they rewrite the text before it is split. The builder is make_normalizer
// (factories.h); these functions are shared with other stages.

#include <string>
#include <string_view>

namespace corvane::tokenizer {

enum class UnicodeForm { NFC, NFD, NFKC, NFKD };

// `text` (valid UTF-8) in the given normalization form, as the reference library computes it.
std::string unicode_normalize(std::string_view text, UnicodeForm form);

// `text` (valid UTF-8) with every character replaced by its Unicode lowercase (full mapping,
// without context: a final capital sigma becomes σ).
std::string unicode_lowercase(std::string_view text);

// The Bert normalizer's CJK ideograph ranges.
bool is_cjk_ideograph(char32_t cp);

}  // namespace corvane::tokenizer
