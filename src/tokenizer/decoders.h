#pragma once

// Decoders: they turn the token strings of a decode into text. The builder is make_decoder
// (factories.h); these helpers are shared with other stages.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::tokenizer {

// `text` with every occurrence of `from` replaced by `to`, left to right without overlap. An
// empty `from` inserts `to` before every character and at the end (so "" becomes `to`).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The WordPiece decoder's clean-up of tokenization spaces: " ." becomes ".", " n't" becomes
// "n't", " do not" becomes " don't" and so on.
std::string wordpiece_cleanup(std::string_view token);

// Appends the bytes a token stands for to the ByteLevel decoder: its characters mapped back
// through the byte-level alphabet, or its own bytes when one of them is not in the alphabet.
void append_byte_level_bytes(std::string& bytes, std::string_view token);

// The byte of a "<0xNN>" byte-fallback token.
std::optional<unsigned char> parse_byte_token(std::string_view token);

}  // namespace corvane::tokenizer
