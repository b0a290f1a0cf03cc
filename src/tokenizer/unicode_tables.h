#pragma once

// Character classes of the normalizers, with the Unicode data the reference library uses
// rather than libutf8proc's where the two differ.

#include <optional>

namespace corvane::tokenizer::unicode {

// Mn, Mc or Me: what the StripAccents normalizer removes.
bool is_combining_mark(char32_t cp);
// Mn: what the Bert normalizer removes after decomposing, when it strips accents.
bool is_bert_nonspacing_mark(char32_t cp);
// Cc, Cf or Co other than tab, line feed and carriage return: what the Bert normalizer's
// clean_text removes (besides U+0000 and U+FFFD).
bool is_bert_control(char32_t cp);
// A character the reference's NFC/NFD/NFKC/NFKD leave untouched (and treat as a starter)
// although libutf8proc would decompose, compose or reorder it.
bool is_normalization_unknown(char32_t cp);
// A mark that continues a grapheme cluster for the reference (Unicode 16) but that
// libutf8proc does not know.
bool is_grapheme_extend_addition(char32_t cp);
// The lowercase of a character whose mapping is newer than libutf8proc's tables.
std::optional<char32_t> lowercase_addition(char32_t cp);

}  // namespace corvane::tokenizer::unicode
