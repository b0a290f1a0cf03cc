#pragma once

// YAML 1.2 core-schema resolution of scalars as the metadata readers use it: null words,
// booleans, integers (with 0x/0o/0b forms and the leading-zero rule), floats, and the
// description of a refused node in messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/yaml_document.h"

namespace corvane::metadata::metadata_yaml {

inline constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
inline constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
inline constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";

using u128 = unsigned __int128;
using i128 = __int128;

bool is_null_word(std::string_view text);
std::optional<bool> parse_bool(std::string_view text);
// "0123", "-012", "00": digits behind a leading zero, which stay text.
bool leading_zero_digits(std::string_view text);

std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);
// Negative forms only ("-0x10", "-12"; also "-0").
std::optional<std::int64_t> parse_negative_i64(std::string_view text);
std::optional<u128> parse_u128(std::string_view text);
std::optional<i128> parse_negative_i128(std::string_view text);
// Finite decimals, .inf forms and .nan forms.
std::optional<double> parse_f64(std::string_view text);

// Nearest 32-bit float; beyond its range, infinity of the same sign.
float narrow_to_f32(double value);

// Shortest round-trip digits in positional notation, ".0" added when there is no point;
// inf, -inf, NaN.
std::string format_float(double value);
std::string format_int(i128 value);
std::string format_uint(u128 value);

// The message refusing `event` where `expected` was wanted: "invalid type: <found>, expected
// <expected>", or for a core-tagged scalar whose text does not fit its tag the "invalid value"
// form with the tag's expectation.
std::string refusal(const YamlEvent& event, std::string_view expected);

// The found part for a plain scalar resolved by the core schema.
std::string describe_plain(std::string_view text);

}  // namespace corvane::metadata::metadata_yaml
