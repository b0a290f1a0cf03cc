#pragma once

// The settings that the Metaspace pre-tokenizer and decoder share.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::tokenizer {

// When the replacement character is put in front of a piece.
enum class PrependScheme { Always, First, Never };

// "prepend_scheme" (default "always") checked against the older "add_prefix_space" flag: a
// false flag only goes with "never", as the files' producers write them.
std::expected<PrependScheme, std::string> parse_prepend_scheme(const nlohmann::json& config);

}  // namespace corvane::tokenizer
