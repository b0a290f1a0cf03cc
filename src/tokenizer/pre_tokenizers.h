#pragma once

// Pre-tokenizers: they cut the (normalized) text into the pieces the model sees. The builder is
// make_pre_tokenizer (factories.h); this header also exposes what other stages share with them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::tokenizer {

// The byte-level alphabet: every byte has a printable stand-in character, so that byte strings
// can be stored as text in the vocabulary.
struct ByteLevelAlphabet {
  std::array<std::string, 256> char_of_byte;  // UTF-8 of the stand-in of each byte
  // The byte a stand-in character stands for (stand-ins are all below U+0200).
  std::optional<std::uint8_t> byte_of_char(char32_t c) const {
    if (c >= 0x200) return std::nullopt;
    const auto b = byte_of_code_[c];
    if (b < 0) return std::nullopt;
    return static_cast<std::uint8_t>(b);
  }

  static const ByteLevelAlphabet& get();

 private:
  ByteLevelAlphabet();
  std::array<std::int16_t, 0x200> byte_of_code_{};
};

// Appends `bytes` written in the byte-level alphabet.
void append_byte_level(std::string& out, std::string_view bytes);

// The split pattern of the ByteLevel pre-tokenizer when it uses its own regex.
inline constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace corvane::tokenizer
