/*
 * Resolves YAML scalar text by the core schema into null, booleans, integers and floats, writes
 * numbers back as text, and words the messages that refuse a node. Integers are parsed by
 * radix_unsigned and radix_signed, which test for overflow before every digit; parse_unsigned,
 * parse_negative and parse_i64 add the 0x/0o/0b prefixes, the sign rules and the leading-zero rule
 * around them. parse_f64 checks the decimal shape first, converts with from_chars, and uses
 * overflows to tell overflow, which is refused, from underflow, which becomes a signed zero.
 * describe_plain tries null, boolean, integer, float and then string in turn, and refusal uses it
 * or the core-tag checks to word the found part.
 */
#include "metadata/yaml_scalar.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "metadata/value_types.h"

namespace corvane::metadata::metadata_yaml {
namespace {

// Letters count from 10 in either case, and any value not below the radix gives -1, e.g. '9' in
// radix 8 gives -1 and 'f' in radix 16 gives 15.
int digit_value(char c, unsigned radix) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
  return d >= 0 && static_cast<unsigned>(d) < radix ? d : -1;
}

bool starts_with_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

// Digits of `radix` after at most one "+"; nothing on overflow.
template <class T>
std::optional<T> radix_unsigned(std::string_view s, unsigned radix) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  const T max = std::numeric_limits<T>::max();
  T value = 0;
  for (char c : s) {
    const int d = digit_value(c, radix);
    if (d < 0) return std::nullopt;
    // value * radix + d fits exactly when value <= (max - d) / radix, so the check runs before the
    // multiply; for u64 in radix 10, value 1844674407370955161 with digit 6 gives a bound of
    // 1844674407370955160 and is refused.
    if (value > (max - static_cast<T>(d)) / radix) return std::nullopt;
    value = value * radix + static_cast<T>(d);
  }
  return value;
}

// Digits of `radix` after at most one "+" or "-"; nothing on overflow.
template <class T>
std::optional<T> radix_signed(std::string_view s, unsigned radix) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const T max = std::numeric_limits<T>::max();
  const T min = std::numeric_limits<T>::min();
  T value = 0;
  for (char c : s) {
    const int d = digit_value(c, radix);
    if (d < 0) return std::nullopt;
    const T r = static_cast<T>(radix);
    if (negative) {
      // Negatives are built downward from 0 so that the minimum itself is reachable, e.g.
      // "-9223372036854775808" for i64. Division truncates toward zero, which rounds the negative
      // bound up, so value >= (min + d) / r holds exactly when value * r - d stays at or above
      // min.
      if (value < (min + static_cast<T>(d)) / r) return std::nullopt;
      value = value * r - static_cast<T>(d);
    } else {
      if (value > (max - static_cast<T>(d)) / r) return std::nullopt;
      value = value * r + static_cast<T>(d);
    }
  }
  return value;
}

struct Prefix {
  std::string_view text;
  unsigned radix;
};
// Lowercase prefixes only: "0X10" matches none and falls through to decimal, where 'X' is no
// digit.
constexpr Prefix kPrefixes[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};

template <class T>
std::optional<T> parse_unsigned(std::string_view scalar) {
  // A failed prefixed parse, such as "0x" or "0xZZ", lets the loop go on, and the decimal step
  // then fails on the letter. "+0x1F" gives 31, while "0x-1" is refused by the sign check on the
  // rest.
  std::string_view r = scalar;
  if (!r.empty() && r[0] == '+') r.remove_prefix(1);
  for (const auto& p : kPrefixes) {
    if (!r.starts_with(p.text)) continue;
    const std::string_view rest = r.substr(2);
    if (starts_with_sign(rest)) return std::nullopt;
    if (auto v = radix_unsigned<T>(rest, p.radix)) return v;
  }
  if (starts_with_sign(r)) return std::nullopt;
  // The leading-zero test looks at the whole scalar, sign included: "007" and "+007" are refused
  // while "0" alone is accepted.
  if (leading_zero_digits(scalar)) return std::nullopt;
  return radix_unsigned<T>(r, 10);
}

template <class T>
std::optional<T> negative_prefixed(std::string_view scalar, const Prefix& p) {
  if (scalar.size() < 3 || scalar[0] != '-' || scalar.substr(1, 2) != p.text) return std::nullopt;
  std::string negative = "-";
  negative += scalar.substr(3);
  return radix_signed<T>(negative, p.radix);
}

template <class T>
std::optional<T> parse_negative(std::string_view scalar) {
  for (const auto& p : kPrefixes) {
    if (auto v = negative_prefixed<T>(scalar, p)) return v;
  }
  if (leading_zero_digits(scalar)) return std::nullopt;
  return radix_signed<T>(scalar, 10);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional "-", digits with an optional point and fraction (not both runs empty), an
// optional exponent with digits.
bool decimal_shape(std::string_view s) {
  // E.g. "1.", ".5" and "1e5" pass, while ".", "e5" and "1e" fail; a leading "+" is removed by the
  // caller before this runs.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// from_chars reports both overflow and underflow as out of range; underflow is a zero.
bool overflows(std::string_view s) {
  std::size_t i = s[0] == '-' ? 1 : 0;
  long long position = 0;  // decimal exponent of the first significant digit, plus one
  bool seen_point = false;
  bool significant = false;
  long long int_digits = 0;
  long long zeros_after_point = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      seen_point = true;
      continue;
    }
    if (!significant && s[i] == '0') {
      if (seen_point) ++zeros_after_point;
      continue;
    }
    significant = true;
    if (!seen_point) ++int_digits;
  }
  // All-zero digits cannot be out of range because of size, so they are not counted as overflow.
  if (!significant) return false;
  position = int_digits > 0 ? int_digits : -zeros_after_point;
  long long exponent = 0;
  if (i < s.size()) {
    ++i;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    for (; i < s.size(); ++i) {
      // The cap keeps a long run of exponent digits from overflowing the long long; an exponent
      // that large already decides the sign of the sum.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

}  // namespace

// The empty text also resolves to null in the callers, which test for it separately.
bool is_null_word(std::string_view text) {
  return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

// "0", "0.5" and "0x1" give false because a single zero or a non-digit after it is allowed; "-00"
// gives true.
bool leading_zero_digits(std::string_view text) {
  if (starts_with_sign(text)) text.remove_prefix(1);
  if (text.size() <= 1 || text[0] != '0') return false;
  for (char c : text.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}

std::optional<u128> parse_u128(std::string_view text) { return parse_unsigned<u128>(text); }

std::optional<std::int64_t> parse_negative_i64(std::string_view text) {
  return parse_negative<std::int64_t>(text);
}

std::optional<i128> parse_negative_i128(std::string_view text) {
  return parse_negative<i128>(text);
}

// Each prefix is tried as a positive form and then as a negative one, e.g. "-0x8000000000000000"
// reaches the i64 minimum, while "0x8000000000000000" overflows and every later step also fails.
std::optional<std::int64_t> parse_i64(std::string_view scalar) {
  std::string_view r = scalar;
  if (!r.empty() && r[0] == '+') {
    r.remove_prefix(1);
    if (starts_with_sign(r)) return std::nullopt;
  }
  for (const auto& p : kPrefixes) {
    if (r.starts_with(p.text)) {
      const std::string_view rest = r.substr(2);
      if (starts_with_sign(rest)) return std::nullopt;
      if (auto v = radix_signed<std::int64_t>(rest, p.radix)) return v;
    }
    if (auto v = negative_prefixed<std::int64_t>(scalar, p)) return v;
  }
  // The decimal step keeps a leading '-' in r and lets radix_signed read it, after the "+" was
  // removed above.
  if (leading_zero_digits(scalar)) return std::nullopt;
  return radix_signed<std::int64_t>(r, 10);
}

std::optional<double> parse_f64(std::string_view scalar) {
  std::string_view r = scalar;
  if (!r.empty() && r[0] == '+') {
    r.remove_prefix(1);
    if (starts_with_sign(r)) return std::nullopt;
  }
  // The infinities may carry one sign, but the NaN words are compared against the whole scalar, so
  // "+.nan" is refused.
  if (r == ".inf" || r == ".Inf" || r == ".INF") return std::numeric_limits<double>::infinity();
  if (scalar == "-.inf" || scalar == "-.Inf" || scalar == "-.INF") {
    return -std::numeric_limits<double>::infinity();
  }
  if (scalar == ".nan" || scalar == ".NaN" || scalar == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!decimal_shape(r)) return std::nullopt;
  double value = 0;
  const auto res = std::from_chars(r.data(), r.data() + r.size(), value);
  // Underflow keeps the sign as a zero, e.g. "1e-400" gives 0.0 and "-1e-400" gives -0.0; only a
  // text that overflows is refused.
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(r)) return std::nullopt;
    return r[0] == '-' ? -0.0 : 0.0;
  }
  if (res.ec != std::errc() || res.ptr != r.data() + r.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

float narrow_to_f32(double value) {
  // The sign of a NaN is carried over to the float result.
  if (std::isnan(value)) {
    return std::copysign(std::numeric_limits<float>::quiet_NaN(), std::signbit(value) ? -1.0F : 1.0F);
  }
  if (std::fabs(value) >= 0x1.ffffffp127) {
    return value < 0 ? -std::numeric_limits<float>::infinity()
                     : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

// Zero is handled here because its sign is kept with a written "-0.0"; for other values
// shortest_digits gives the sign and positional_text the digits.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const DecimalDigits d = shortest_digits(value);
  return (d.negative ? "-" : "") + positional_text(d);
}

// Digits come out least significant first and are put at the front; zero needs its own case
// because the loop would not run.
std::string format_uint(u128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return out;
}

std::string format_int(i128 value) {
  if (value >= 0) return format_uint(static_cast<u128>(value));
  // Negating the smallest i128 would overflow, so the magnitude is taken as -(value + 1) and one
  // is added in unsigned arithmetic, e.g. -5 gives 4 + 1 = 5 and "-5".
  return "-" + format_uint(static_cast<u128>(-(value + 1)) + 1);
}

namespace {

// Steps shared by the int tag and plain resolution: the integer forms, widest last.
std::optional<std::string> describe_integer(std::string_view text) {
  if (auto v = parse_u64(text)) return fmt::format("integer `{}`", *v);
  if (auto v = parse_negative_i64(text)) return fmt::format("integer `{}`", *v);
  if (auto v = parse_u128(text)) return fmt::format("integer `{}` as u128", format_uint(*v));
  if (auto v = parse_negative_i128(text)) {
    return fmt::format("integer `{}` as i128", format_int(*v));
  }
  return std::nullopt;
}

std::string describe_float_positional(double value) {
  return fmt::format("floating point `{}`", format_float(value));
}

std::string invalid_value(std::string_view text, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_string(text), expected);
}

}  // namespace

// Texts with leading zeros skip the float step, so "007" is described as a string rather than as
// the float 7, which parse_f64 would accept.
std::string describe_plain(std::string_view text) {
  if (text.empty() || is_null_word(text)) return "unit value";
  if (auto b = parse_bool(text)) return fmt::format("boolean `{}`", *b);
  if (auto i = describe_integer(text)) return *i;
  if (!leading_zero_digits(text)) {
    if (auto f = parse_f64(text)) return describe_float_positional(*f);
  }
  return describe_string(text);
}

// Events other than collection starts and scalars (Void, Alias and end events) are all described
// as a unit value.
std::string refusal(const YamlEvent& event, std::string_view expected) {
  auto invalid_type = [&](std::string_view found) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
  };
  switch (event.kind) {
    case YamlEvent::Kind::SequenceStart: return invalid_type("sequence");
    case YamlEvent::Kind::MappingStart: return invalid_type("map");
    case YamlEvent::Kind::Scalar: break;
    default: return invalid_type("unit value");
  }
  const std::string_view text = event.text;
  // Under a core tag, a text that fits gives "invalid type" with the parsed value, and one that
  // does not fit gives "invalid value", e.g. an int-tagged "abc" gives "invalid value: ...,
  // expected an integer".
  if (event.tag) {
    const std::string_view tag = *event.tag;
    if (tag == kTagInt) {
      if (auto i = describe_integer(text)) return invalid_type(*i);
      return invalid_value(text, "an integer");
    }
    if (tag == kTagBool) {
      if (auto b = parse_bool(text)) return invalid_type(fmt::format("boolean `{}`", *b));
      return invalid_value(text, "a boolean");
    }
    if (tag == kTagNull) {
      if (is_null_word(text)) return invalid_type("unit value");
      return invalid_value(text, "null");
    }
    if (tag == kTagFloat) {
      if (auto f = parse_f64(text)) return invalid_type(describe_float_positional(*f));
      return invalid_value(text, "a float");
    }
  }
  // Local tags such as "!x" are still resolved like plain text; quoted or block scalars, and plain
  // ones under any other global tag, are described as strings.
  const bool plain_resolution = event.style == YamlEvent::Style::Plain &&
                                (!event.tag || event.tag->starts_with('!'));
  if (plain_resolution) return invalid_type(describe_plain(text));
  return invalid_type(describe_string(text));
}

}  // namespace corvane::metadata::metadata_yaml
