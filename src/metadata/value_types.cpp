/*
 * Parses free-text names into enumeration kinds, decides the two untagged JSON values and renders
 * found values for error messages. The from_name functions never fail: a name that matches no
 * alias is kept as Kind::Other. representation_from_json and image_size_from_json inspect an
 * already buffered JSON value and return either the value or a refusal message. format_float
 * splits a double into shortest round-trip digits and lays them out either positionally or with an
 * exponent. describe_string quotes a string with escapes and a length cap.
 */
#include "metadata/value_types.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/excerpt.h"
#include "common/utf8.h"

namespace corvane::metadata {

// Only the match is case-insensitive: "EAGLE" gives Eagle3, while an unknown "MyDraft" is kept as
// "MyDraft", not lower-cased.
ProposalType ProposalType::from_name(std::string text) {
  const std::string lowered = common::ascii_lowercase(text);
  if (lowered == "eagle" || lowered == "eagle3" || lowered == "eagle-3") return {Kind::Eagle3, {}};
  if (lowered == "peagle" || lowered == "p-eagle") return {Kind::PEagle, {}};
  if (lowered == "mtp") return {Kind::Mtp, {}};
  if (lowered == "dflash" || lowered == "d-flash") return {Kind::DFlash, {}};
  if (lowered == "shared_kv" || lowered == "shared-kv") return {Kind::SharedKv, {}};
  return {Kind::Other, std::move(text)};
}

RunOn RunOn::from_name(std::string text) {
  if (text == "prompt_only") return {Kind::PromptOnly, {}};
  if (text == "every_step" || text == "always") return {Kind::EveryStep, {}};
  if (text == "final_only") return {Kind::FinalOnly, {}};
  if (text == "on_demand") return {Kind::OnDemand, {}};
  return {Kind::Other, std::move(text)};
}

PipelineStrategyKind PipelineStrategyKind::from_name(std::string text) {
  if (text == "autoregressive") return {Kind::Autoregressive, {}};
  if (text == "iterative" || text == "diffusion_steps" || text == "diffusion-steps") {
    return {Kind::Iterative, {}};
  }
  if (text == "single_pass" || text == "single-pass") return {Kind::SinglePass, {}};
  if (text == "composite") return {Kind::Composite, {}};
  if (text == "nested_autoregressive" || text == "nested-autoregressive") {
    return {Kind::NestedAutoregressive, {}};
  }
  return {Kind::Other, std::move(text)};
}

// For example, "x" with {"a","b"} gives "unknown variant `x`, expected `a` or `b`", and three or
// more names read "one of `a`, `b`, `c`". The found text passes through excerpt, so a long value
// is shortened.
std::string unknown_variant_message(std::string_view found,
                                    std::span<const std::string_view> names) {
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", common::excerpt(found), expected);
}

std::expected<Representation, std::string> representation_from_json(const JsonValue& value) {
  // Unsigned is tested first, so the integer branch below sees only negative values. An unsigned
  // value above INT64_MAX, such as 2^63, skips both returns and ends in the no-match message, as
  // do floats, booleans, null, arrays and objects.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Representation::of_fixed(static_cast<std::int64_t>(v));
    }
  } else if (value.is_number_integer()) {
    return std::unexpected(std::string("tensor dimensions must be non-negative"));
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::unexpected(std::string("tensor symbols must not be empty"));
    return Representation::of_symbol(text);
  }
  return std::unexpected(
      std::string("data did not match any variant of untagged enum Representation"));
}

namespace {

std::optional<std::uint32_t> as_u32(const JsonValue& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto v = value.get<std::uint64_t>();
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::expected<ImageSizeSpec, std::string> image_size_from_json(const JsonValue& value,
                                                               bool duplicate_dimension_key) {
  auto no_match = [] {
    return std::unexpected(
        std::string("data did not match any variant of untagged enum ImageSizeSpec"));
  };
  if (auto scalar = as_u32(value)) return ImageSizeSpec{ImageSizeSpec::Scalar{*scalar}};
  // A plain number is tried before the object form. A negative, fractional or over-32-bit number
  // is not a scalar and, not being an object, gets the no-match message.
  if (!value.is_object() || duplicate_dimension_key) return no_match();
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  for (const auto& [key, member] : value.items()) {
    // Other keys are ignored, so {"width":640,"height":480,"depth":3} gives Dimensions{640, 480}.
    // A width of -1 or 2^32 refuses the whole value.
    if (key != "width" && key != "height") continue;
    auto v = as_u32(member);
    if (!v) return no_match();
    (key == "width" ? width : height) = *v;
  }
  if (!width || !height) return no_match();
  return ImageSizeSpec{ImageSizeSpec::Dimensions{*width, *height}};
}

DecimalDigits shortest_digits(double value) {
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back as the same
  // double. For example, -1250.0 prints as "-1.25e+03", giving negative, digits "125" and exponent
  // 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  DecimalDigits d;
  if (sci.front() == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') d.digits += c;
  }
  const char* exp_begin = sci.data() + e_pos + 1;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is left for the parse.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), d.exponent);
  return d;
}

std::string positional_text(const DecimalDigits& d) {
  if (d.exponent >= 0) {
    // For example, digits "125" with exponent 1 give int_len 2 and "12.5"; with exponent 3 the
    // digits are padded to "1250.0".
    const auto int_len = static_cast<std::size_t>(d.exponent) + 1;
    if (d.digits.size() <= int_len) return d.digits + std::string(int_len - d.digits.size(), '0') + ".0";
    return d.digits.substr(0, int_len) + "." + d.digits.substr(int_len);
  }
  // Exponent -3 places two zeros after the point, giving "0.00125".
  return "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero, NaN and the infinities are handled before shortest_digits, which expects a finite,
  // non-zero value.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const DecimalDigits d = shortest_digits(value);
  const std::string sign = d.negative ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) return sign + positional_text(d);
  std::string mantissa = d.digits.substr(0, 1);
  if (d.digits.size() > 1) mantissa += "." + d.digits.substr(1);
  // For example, 2.5e-6 has digits "25" and exponent -6, giving "2.5e-6". 1e16 gives "1e+16" with
  // no point, since it has one digit.
  return fmt::format("{}{}e{}{}", sign, mantissa, d.exponent < 0 ? '-' : '+', std::abs(d.exponent));
}

std::string describe_float(double value) {
  return fmt::format("floating point `{}`", format_float(value));
}

std::string describe_string(std::string_view text) {
  // A string of a hostile file may run to megabytes: its first bytes are quoted, then how many
  // were left out.
  std::size_t left_out = 0;
  if (text.size() > common::kExcerptItemBytes) {
    std::size_t keep = common::kExcerptItemBytes;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    left_out = text.size() - keep;
    text = text.substr(0, keep);
  }
  std::string out = "string \"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = common::next_code_point(text, pos);
    if (!cp) {
      // Not UTF-8: show the byte as an escape rather than pass it through.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
      pos = start + 1;
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (*cp < 0x20 || (*cp >= 0x7f && *cp < 0xa0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  if (left_out > 0) out += fmt::format("… ({} more bytes)", left_out);
  return out;
}

}  // namespace corvane::metadata
