#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::common {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Copy of `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the substitution practice of the Unicode standard).
std::string utf8_lossy(std::string_view bytes);

// `text` between double quotes with quotes, backslashes and control characters escaped: the
// form in which debug output and diagnostics show names. Ill-formed UTF-8 shows as U+FFFD.
std::string debug_quoted(std::string_view text);

// A path as text for messages: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Decodes the code point at `pos` of valid UTF-8 text and advances `pos` past it. Returns
// nothing (and leaves `pos`) at the end of the text or on an ill-formed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// `text` without leading and trailing White_Space characters (text must be valid UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

// `text` with ASCII A-Z mapped to a-z; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace corvane::common
