#include "metadata/json_text_source.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/error.h"
#include "common/utf8.h"

namespace corvane::metadata {
namespace {

// Only the four JSON whitespace bytes are skipped; form feed and vertical tab are not.
bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// -1 marks a non-hex byte, which read_hex4 reports as an invalid escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Values at or above this magnitude round to infinity as a 32-bit float.
constexpr double kFloatOverflow = 0x1.ffffffp127;

// Checks the magnitude before the cast because converting an out-of-range double to float is
// undefined. For example, 1e39 reaches kFloatOverflow and becomes +infinity, while 3.4e38 is cast
// normally. Infinite inputs also take the infinity branch, and NaN becomes a quiet float NaN.
float narrow_to_float(double v) {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(v) >= kFloatOverflow) {
    return v < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(v);
}

}  // namespace

std::string JsonTextError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---- Positions and errors.

JsonTextError JsonTextSource::error_at(std::size_t offset, std::string message) const {
  // Clamps so that an offset one past the end, as peek_error gives at end of text, still maps
  // inside the text.
  const std::size_t p = std::min(offset, text_.size());
  const std::string_view before = text_.substr(0, p);
  const std::size_t last_lf = before.rfind('\n');
  // The column is the byte count from the line start to the offset. With "ab\nxd" and offset 4,
  // line_start is 3 and the column is 1.
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  std::uint64_t line = 1;
  // Counts newlines by scanning from the start, so building an error costs O(offset); only error
  // paths pay this.
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text_[i] == '\n') ++line;
  }
  return Error{std::move(message), line, p - line_start};
}

JsonTextError JsonTextSource::peek_error(std::string message) const {
  // Points one past the cursor, so the peeked byte is reported by its 1-based column. At end of
  // text the offset clamps to the text size.
  return error_at(std::min(pos_ + 1, text_.size()), std::move(message));
}

JsonTextError JsonTextSource::here_error(std::string message) const {
  // Uses the cursor itself. Callers have usually just advanced past the offending byte, so this
  // too gives that byte's 1-based column.
  return error_at(pos_, std::move(message));
}

JsonTextError JsonTextSource::fix(Error error) const {
  // An error that already has a line keeps it; only a position-less one, such as from
  // invalid_type, is placed at the current cursor.
  if (error.line != 0) return error;
  return here_error(std::move(error.message));
}

JsonTextError JsonTextSource::invalid_type(std::string_view found, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", found, expected), 0, 0};
}

std::optional<unsigned char> JsonTextSource::peek_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[pos_]);
}

JsonTextSource::Result<void> JsonTextSource::check_utf8() const {
  // Validates the whole text at once. Only on failure does it walk code points with
  // next_code_point to the point where it stops, then reports one past that offset, matching
  // peek_error's convention.
  if (common::is_valid_utf8(text_)) return {};
  std::size_t pos = 0;
  while (pos < text_.size() && common::next_code_point(text_, pos)) {
  }
  return std::unexpected(error_at(pos + 1, "invalid unicode code point"));
}

JsonTextSource::Result<void> JsonTextSource::end_document() {
  // Any non-whitespace byte after the top-level value fails, as in "{} x".
  if (peek_ws()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

JsonTextSource::Result<void> JsonTextSource::enter() {
  // depth_ is a remaining-depth budget taken once per container; reaching zero fails before the
  // bracket is consumed.
  if (--depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

// ---- Lexical pieces.

JsonTextSource::Result<void> JsonTextSource::parse_ident(std::string_view rest) {
  // Called after the first letter has been consumed and compares the rest byte by byte. "nul" at
  // end of text gives an EOF error; "nulx" gives expected ident, placed just after the wrong byte.
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(here_error("EOF while parsing a value"));
    if (text_[pos_++] != expected) return std::unexpected(here_error("expected ident"));
  }
  return {};
}

JsonTextSource::Result<std::string_view> JsonTextSource::parse_string() {
  // Called with the cursor just past the opening quote. A string without backslashes is returned
  // as a view into text_, with no copy. The first backslash switches to the slow path, which
  // copies into scratch_ and decodes there, so a returned view may only live until the next
  // parse_string call.
  const std::size_t start = pos_;
  for (;;) {
    if (pos_ >= text_.size()) return std::unexpected(here_error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      const std::string_view out = text_.substr(start, pos_ - start);
      ++pos_;
      return out;
    }
    if (c == '\\') break;
    ++pos_;
    // The cursor moves first so that the control-character error points at that byte.
    if (c < 0x20) {
      return std::unexpected(
          here_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
  }
  // Keeps the already scanned prefix; the slow loop resumes on the backslash itself.
  scratch_.assign(text_.substr(start, pos_ - start));
  // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9.
  auto read_hex4 = [&]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return std::unexpected(here_error("EOF while parsing a string"));
      const int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
      if (h < 0) return std::unexpected(here_error("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  };
  for (;;) {
    if (pos_ >= text_.size()) return std::unexpected(here_error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '"') return std::string_view(scratch_);
    if (c < 0x20) {
      return std::unexpected(
          here_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      scratch_ += static_cast<char>(c);
      continue;
    }
    if (pos_ >= text_.size()) return std::unexpected(here_error("EOF while parsing a string"));
    const auto e = static_cast<unsigned char>(text_[pos_++]);
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        auto first = read_hex4();
        if (!first) return std::unexpected(std::move(first.error()));
        std::uint32_t cp = *first;
        // A trailing-half code unit with no leading half before it is rejected.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(here_error("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate must be followed by a \u escape of a trailing one.
          for (const char expected : {'\\', 'u'}) {
            if (pos_ >= text_.size()) {
              return std::unexpected(here_error("EOF while parsing a string"));
            }
            // Uses peek_error so the column names the unexpected byte itself, not the one after
            // it.
            if (text_[pos_] != expected) {
              return std::unexpected(peek_error("unexpected end of hex escape"));
            }
            ++pos_;
          }
          auto second = read_hex4();
          if (!second) return std::unexpected(std::move(second.error()));
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(here_error("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        // Every other code point, including U+0000, is appended as UTF-8.
        common::append_utf8(scratch_, static_cast<char32_t>(cp));
        break;
      }
      default:
        return std::unexpected(here_error("invalid escape"));
    }
  }
}

// Called with the cursor on '-' or a digit. The integer digits are gathered into a 64-bit
// significand. With no fraction, no exponent and no overflow, a non-negative number is Unsigned
// and a negative non-zero one is Signed, down to INT64_MIN. Everything else, including "-0", is
// reparsed from the original lexeme by from_chars as a double.
JsonTextSource::Result<JsonTextSource::Number> JsonTextSource::parse_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) return std::unexpected(here_error("EOF while parsing a value"));
  const auto lead = static_cast<unsigned char>(text_[pos_++]);
  std::uint64_t significand = 0;
  bool overflow = false;
  std::size_t int_digits = 0;  // significant integer digits (no leading zero)
  // A leading zero may not be followed by another digit: "01" fails, while "0" and "0.5" pass.
  if (lead == '0') {
    if (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      return std::unexpected(peek_error("invalid number"));
    }
  } else if (is_digit(lead)) {
    significand = lead - '0';
    int_digits = 1;
    while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // The overflow test runs before the multiply. Once it is set, later digits still count in
      // int_digits but not in the significand, and the number becomes a float. For
      // 18446744073709551616 (2^64) it trips on the final 6.
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
      }
      if (!overflow) significand = significand * 10 + d;
      ++int_digits;
      ++pos_;
    }
  } else {
    return std::unexpected(here_error("invalid number"));
  }
  bool is_float = overflow;
  // Zeros after the point before the first nonzero digit; used only to size an out-of-range value
  // whose integer part is 0.
  std::size_t leading_fraction_zeros = 0;
  bool fraction_nonzero = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    std::size_t digits = 0;
    while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      if (text_[pos_] != '0') fraction_nonzero = true;
      if (!fraction_nonzero) ++leading_fraction_zeros;
      ++digits;
      ++pos_;
    }
    // A decimal point needs at least one digit after it: "1." fails, with the EOF message when
    // nothing follows.
    if (digits == 0) {
      if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
      return std::unexpected(peek_error("invalid number"));
    }
  }
  std::int64_t exponent = 0;
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exp_negative = text_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= text_.size()) return std::unexpected(here_error("EOF while parsing a value"));
    if (!is_digit(static_cast<unsigned char>(text_[pos_]))) {
      // Advances past the bad byte so that here_error names it.
      ++pos_;
      return std::unexpected(here_error("invalid number"));
    }
    while (pos_ < text_.size() && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      // Accumulation stops at 1e9 so that a huge exponent cannot overflow int64. The value only
      // feeds the range estimate below, where such sizes decide the same way.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }

  Number n;
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
      return n;
    }
    // INT64_MIN has magnitude INT64_MAX + 1, so -9223372036854775808 fits as Signed while the same
    // digits without a minus stay Unsigned. A significand of 0, as in "-0", goes to the float
    // path.
    if (significand != 0 &&
        significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::Kind::Signed;
      // INT64_MIN is assigned directly because negating 2^63 after casting it to int64 would
      // overflow.
      n.i = significand == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                ? std::numeric_limits<std::int64_t>::min()
                : -static_cast<std::int64_t>(significand);
      return n;
    }
  }
  n.kind = Number::Kind::Float;
  double value = 0.0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // Parses the whole lexeme, sign included, so the result keeps the sign and from_chars does the
  // decimal-to-binary rounding.
  const auto res = std::from_chars(first, last, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range either way: decide overflow against underflow by the decimal magnitude.
    const auto int_len = static_cast<std::int64_t>(int_digits);
    const auto zeros = static_cast<std::int64_t>(leading_fraction_zeros);
    // Estimates the decimal exponent of the leading digit. "1.5e400" gives 400 + 1 - 1 = 400 > 0,
    // which is out of range. "0.0001e-400" gives -400 - 3 - 1 = -404, which becomes a zero with
    // the number's sign.
    const std::int64_t magnitude = int_len > 0 ? exponent + int_len - 1 : exponent - zeros - 1;
    if (magnitude > 0) return std::unexpected(here_error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != last) {
    return std::unexpected(here_error("invalid number"));
  }
  n.f = value;
  return n;
}

JsonTextSource::Result<void> JsonTextSource::parse_colon() {
  // Skips whitespace before the colon only; the reader of the following value skips its own.
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return {};
}

JsonTextError JsonTextSource::peek_invalid_type(std::string_view expected) {
  const auto c = static_cast<unsigned char>(text_[pos_]);
  switch (c) {
    case 'n':
      ++pos_;
      if (auto ok = parse_ident("ull"); !ok) return ok.error();
      return invalid_type("null", expected);
    case 't':
      ++pos_;
      if (auto ok = parse_ident("rue"); !ok) return ok.error();
      return invalid_type("boolean `true`", expected);
    case 'f':
      ++pos_;
      if (auto ok = parse_ident("alse"); !ok) return ok.error();
      return invalid_type("boolean `false`", expected);
    case '"': {
      ++pos_;
      auto s = parse_string();
      if (!s) return s.error();
      return invalid_type(describe_string(*s), expected);
    }
    case '[':
      return invalid_type("sequence", expected);
    case '{':
      return invalid_type("map", expected);
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    auto n = parse_number();
    if (!n) return n.error();
    switch (n->kind) {
      case Number::Kind::Unsigned: return invalid_type(fmt::format("integer `{}`", n->u), expected);
      case Number::Kind::Signed: return invalid_type(fmt::format("integer `{}`", n->i), expected);
      case Number::Kind::Float: return invalid_type(describe_float(n->f), expected);
    }
  }
  return peek_error("expected value");
}

// ---- Containers.

JsonTextSource::Result<bool> JsonTextSource::has_next_element(bool& first) {
  // `first` is the caller's loop flag, cleared on the first element; after that a comma must
  // separate elements. The comma is consumed but the element's first byte is not, and "[1,]" fails
  // as a trailing comma.
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  const auto next = peek_ws();
  if (!next) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*next == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

JsonTextSource::Result<bool> JsonTextSource::has_next_key(bool& first) {
  // Same protocol as has_next_element, but each member must start with a quote, and a true result
  // leaves the cursor on that opening quote.
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c == '}') return false;
  if (first) {
    first = false;
    if (*c == '"') return true;
    return std::unexpected(peek_error("key must be a string"));
  }
  if (*c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
  ++pos_;
  const auto next = peek_ws();
  if (!next) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*next == '"') return true;
  if (*next == '}') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("key must be a string"));
}

JsonTextSource::Result<void> JsonTextSource::end_seq() {
  // Consumes ']' when it is next. Otherwise the body stopped before the list ended, and the error
  // is a trailing comma when ',' is directly followed by ']', or trailing characters otherwise.
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') {
    ++pos_;
    return {};
  }
  if (*c == ',') {
    ++pos_;
    const auto next = peek_ws();
    if (next && *next == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

JsonTextSource::Result<void> JsonTextSource::end_map() {
  // Any comma left here means the body stopped before the object's end, so it is reported as a
  // trailing comma.
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c == '}') {
    ++pos_;
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

// ---- Record framing.

JsonTextSource::Result<JsonTextSource::Container> JsonTextSource::begin_record(
    std::string_view record_name) {
  // Accepts an object or an array, so a record may be written keyed or positional; the Container
  // returned records which form it is and sets its first-element flag. The depth budget is taken
  // before the bracket is consumed.
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '{' || *c == '[') {
    if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
    ++pos_;
    return Container{*c == '{', true};
  }
  // Any other value gives "invalid type: ..., expected struct <name>", placed after the consumed
  // scalar.
  return std::unexpected(fix(peek_invalid_type(fmt::format("struct {}", record_name))));
}

JsonTextSource::Result<std::optional<std::string_view>> JsonTextSource::next_key(
    Container& record) {
  // Returns an empty optional at '}'. The key may view scratch_, so the caller must use it before
  // the next string is parsed.
  auto more = has_next_key(record.first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<std::string_view>{};
  ++pos_;
  auto key = parse_string();
  if (!key) return std::unexpected(std::move(key.error()));
  // Whitespace after the key belongs to it: a duplicate-key error points past it.
  peek_ws();
  return std::optional<std::string_view>(*key);
}

// After next_key the caller reads the value itself; the colon is the only framing between key and
// value.
JsonTextSource::Result<void> JsonTextSource::begin_value() { return parse_colon(); }

// Consumes the colon and then one complete value of any shape, for members the record does not
// read. The syntax checks are the same as in parsing, but nothing is built and enter is not
// called, so a skipped value does not use the depth budget.
JsonTextSource::Result<void> JsonTextSource::skip_value() {
  if (auto ok = parse_colon(); !ok) return ok;
  // Iterative, with the pending closing brackets on a stack: skipped values may nest freely.
  std::string open;
  auto skip_key_and_colon = [&]() -> Result<void> {
    ++pos_;
    if (auto key = parse_string(); !key) return std::unexpected(std::move(key.error()));
    return parse_colon();
  };
  for (;;) {
    const auto c = peek_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    bool opened = false;
    switch (*c) {
      case 'n':
      case 't':
      case 'f': {
        ++pos_;
        const std::string_view rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
        if (auto ok = parse_ident(rest); !ok) return ok;
        break;
      }
      case '"': {
        ++pos_;
        if (auto s = parse_string(); !s) return std::unexpected(std::move(s.error()));
        break;
      }
      case '[': {
        ++pos_;
        const auto next = peek_ws();
        if (!next) return std::unexpected(peek_error("EOF while parsing a list"));
        // An empty container closes at once and pushes nothing, so the stack only holds containers
        // that still expect a value.
        if (*next == ']') {
          ++pos_;
        } else {
          open.push_back('[');
          opened = true;
        }
        break;
      }
      case '{': {
        ++pos_;
        const auto next = peek_ws();
        if (!next) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*next == '}') {
          ++pos_;
        } else {
          // For an object, the first key and its colon are consumed here, leaving the cursor on
          // the member value that the next turn reads.
          if (*next != '"') return std::unexpected(peek_error("key must be a string"));
          if (auto ok = skip_key_and_colon(); !ok) return ok;
          open.push_back('{');
          opened = true;
        }
        break;
      }
      default:
        if (*c == '-' || is_digit(*c)) {
          if (auto n = parse_number(); !n) return std::unexpected(std::move(n.error()));
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }
    // After opening a non-empty container, the loop goes back to read its first value.
    if (opened) continue;
    // A value is complete: close what it completes, or move on to the next member.
    for (;;) {
      // Each completed value pops as many closers as follow it: after the 1 in [[1]] both brackets
      // pop. A comma instead breaks out to read the next value, after the key and colon when the
      // container is an object.
      if (open.empty()) return {};
      const char top = open.back();
      const char close = top == '[' ? ']' : '}';
      const auto next = peek_ws();
      if (!next) {
        return std::unexpected(
            peek_error(top == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (*next == static_cast<unsigned char>(close)) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (*next != ',') {
        return std::unexpected(
            peek_error(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      ++pos_;
      const auto after = peek_ws();
      if (!after) return std::unexpected(peek_error("EOF while parsing a value"));
      if (*after == static_cast<unsigned char>(close)) {
        return std::unexpected(peek_error("trailing comma"));
      }
      if (top == '{') {
        if (*after != '"') return std::unexpected(peek_error("key must be a string"));
        if (auto ok = skip_key_and_colon(); !ok) return ok;
      }
      break;
    }
  }
}

JsonTextSource::Result<bool> JsonTextSource::next_element(Container& record) {
  // Positional records use the same comma and trailing-comma rules as plain arrays.
  return has_next_element(record.first);
}

JsonTextSource::Result<void> JsonTextSource::end_record(Container& record, Result<void> body) {
  // leave and the closing check run even when the body failed. A body error takes priority over a
  // closing error, and fix gives a position-less body error the cursor position that the closing
  // check left.
  leave();
  auto closing = record.keyed ? end_map() : end_seq();
  if (!body) return std::unexpected(fix(std::move(body.error())));
  return closing;
}

// ---- Scalars.

JsonTextSource::Result<std::string> JsonTextSource::read(std::type_identity<std::string>) {
  // Returns an owned copy because the parsed view may point into scratch_.
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != '"') return std::unexpected(fix(peek_invalid_type("a string")));
  ++pos_;
  auto s = parse_string();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

JsonTextSource::Result<bool> JsonTextSource::read(std::type_identity<bool>) {
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  // Only "true" and "false" are accepted; any other value gives a type error expecting a boolean.
  if (*c == 't' || *c == 'f') {
    ++pos_;
    if (auto ok = parse_ident(*c == 't' ? "rue" : "alse"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return *c == 't';
  }
  return std::unexpected(fix(peek_invalid_type("a boolean")));
}

JsonTextSource::Result<JsonTextSource::Number> JsonTextSource::read_number(
    std::string_view expected) {
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '-' || is_digit(*c)) return parse_number();
  return std::unexpected(fix(peek_invalid_type(expected)));
}

JsonTextSource::Result<std::uint64_t> JsonTextSource::read(std::type_identity<std::uint64_t>) {
  // A negative integer is a value error that names it: -3 gives "invalid value: integer `-3`,
  // expected usize". Any float, including 1.0 and -0, is a type error instead.
  auto n = read_number("usize");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: return n->u;
    case Number::Kind::Signed:
      return std::unexpected(
          here_error(fmt::format("invalid value: integer `{}`, expected usize", n->i)));
    case Number::Kind::Float: break;
  }
  return std::unexpected(fix(invalid_type(describe_float(n->f), "usize")));
}

JsonTextSource::Result<std::int64_t> JsonTextSource::read(std::type_identity<std::int64_t>) {
  // Unsigned values above INT64_MAX, such as 9223372036854775808, are rejected; Signed values
  // always fit.
  auto n = read_number("i64");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(
            here_error(fmt::format("invalid value: integer `{}`, expected i64", n->u)));
      }
      return static_cast<std::int64_t>(n->u);
    case Number::Kind::Signed: return n->i;
    case Number::Kind::Float: break;
  }
  return std::unexpected(fix(invalid_type(describe_float(n->f), "i64")));
}

JsonTextSource::Result<std::int32_t> JsonTextSource::read(std::type_identity<std::int32_t>) {
  // Signed values are always negative, so only the lower bound needs checking for them; Unsigned
  // ones are checked against 2147483647.
  auto n = read_number("i32");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(
            here_error(fmt::format("invalid value: integer `{}`, expected i32", n->u)));
      }
      return static_cast<std::int32_t>(n->u);
    case Number::Kind::Signed:
      if (n->i < std::numeric_limits<std::int32_t>::min()) {
        return std::unexpected(
            here_error(fmt::format("invalid value: integer `{}`, expected i32", n->i)));
      }
      return static_cast<std::int32_t>(n->i);
    case Number::Kind::Float: break;
  }
  return std::unexpected(fix(invalid_type(describe_float(n->f), "i32")));
}

JsonTextSource::Result<float> JsonTextSource::read(std::type_identity<float>) {
  // Integers convert with float rounding, so 16777217 becomes 16777216; floats go through
  // narrow_to_float.
  auto n = read_number("f32");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: return static_cast<float>(n->u);
    case Number::Kind::Signed: return static_cast<float>(n->i);
    case Number::Kind::Float: break;
  }
  return narrow_to_float(n->f);
}

JsonTextSource::Result<double> JsonTextSource::read(std::type_identity<double>) {
  // Integers above 2^53 round to the nearest double.
  auto n = read_number("f64");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n->u);
    case Number::Kind::Signed: return static_cast<double>(n->i);
    case Number::Kind::Float: break;
  }
  return n->f;
}

// ---- Free-form, buffered and enumerated values.

JsonTextSource::Result<JsonValue> JsonTextSource::parse_any(bool* duplicate_dimension_key) {
  // Builds a JsonValue tree recursively, with enter and leave around each container so that depth_
  // caps the recursion. A repeated key overwrites the earlier value through operator[]. When
  // duplicate_dimension_key is given, it is set if this object repeats "width" or "height"; nested
  // values are read with nullptr.
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      ++pos_;
      if (auto ok = parse_ident("ull"); !ok) return std::unexpected(std::move(ok.error()));
      return JsonValue(nullptr);
    case 't':
    case 'f': {
      ++pos_;
      if (auto ok = parse_ident(*c == 't' ? "rue" : "alse"); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      return JsonValue(*c == 't');
    }
    case '"': {
      ++pos_;
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return JsonValue(std::string(*s));
    }
    case '[': {
      if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
      ++pos_;
      JsonValue out = JsonValue::array();
      bool first = true;
      Result<void> body = [&]() -> Result<void> {
        for (;;) {
          auto more = has_next_element(first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          auto element = parse_any(nullptr);
          if (!element) return std::unexpected(std::move(element.error()));
          out.push_back(std::move(*element));
        }
      }();
      // leave and the closing check run whether the body failed or not. The body error wins, then
      // the closing error.
      leave();
      auto closing = end_seq();
      if (!body) return std::unexpected(fix(std::move(body.error())));
      if (!closing) return std::unexpected(std::move(closing.error()));
      return out;
    }
    case '{': {
      if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
      ++pos_;
      JsonValue out = JsonValue::object();
      bool first = true;
      Result<void> body = [&]() -> Result<void> {
        for (;;) {
          auto more = has_next_key(first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          ++pos_;
          auto key = parse_string();
          if (!key) return std::unexpected(std::move(key.error()));
          // The name is copied because the key may view scratch_, which parsing the member value
          // overwrites.
          std::string name(*key);
          if (auto ok = parse_colon(); !ok) return ok;
          auto member = parse_any(nullptr);
          if (!member) return std::unexpected(std::move(member.error()));
          // Checked before the assignment, so only a second occurrence sets the flag.
          if (duplicate_dimension_key != nullptr && (name == "width" || name == "height") &&
              out.contains(name)) {
            *duplicate_dimension_key = true;
          }
          out[name] = std::move(*member);
        }
      }();
      leave();
      auto closing = end_map();
      if (!body) return std::unexpected(fix(std::move(body.error())));
      if (!closing) return std::unexpected(std::move(closing.error()));
      return out;
    }
    default:
      break;
  }
  if (*c == '-' || is_digit(*c)) {
    auto n = parse_number();
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
      case Number::Kind::Unsigned: return JsonValue(n->u);
      case Number::Kind::Signed: return JsonValue(n->i);
      case Number::Kind::Float: return JsonValue(n->f);
    }
  }
  return std::unexpected(peek_error("expected value"));
}

JsonTextSource::Result<JsonValue> JsonTextSource::read(std::type_identity<JsonValue>) {
  return parse_any(nullptr);
}

std::expected<JsonValue, JsonTextError> read_json_value_text(std::string_view text) {
  // The first callable parses. The second turns an exception message into a line-0 error, and the
  // third reports out of memory.
  return common::catch_exceptions(
      [&]() -> std::expected<JsonValue, JsonTextError> {
        JsonTextSource source(text);
        // UTF-8 is validated up front, so parse_string can return byte views without checking the
        // encoding.
        if (auto ok = source.check_utf8(); !ok) return std::unexpected(std::move(ok.error()));
        auto value = source.read(std::type_identity<JsonValue>{});
        if (!value) return std::unexpected(std::move(value.error()));
        if (auto ok = source.end_document(); !ok) return std::unexpected(std::move(ok.error()));
        return value;
      },
      [](std::string_view what) -> std::expected<JsonValue, JsonTextError> {
        return std::unexpected(JsonTextError{std::string(what), 0, 0});
      },
      []() noexcept -> std::expected<JsonValue, JsonTextError> {
        return std::unexpected(JsonTextError{std::string(common::kOutOfMemory), 0, 0});
      });
}

JsonTextSource::Result<Representation> JsonTextSource::read(std::type_identity<Representation>) {
  // Read as free-form JSON first, then decided by representation_from_json; its error is converted
  // through custom.
  auto value = parse_any(nullptr);
  if (!value) return std::unexpected(std::move(value.error()));
  auto decided = representation_from_json(*value);
  if (!decided) return std::unexpected(custom(std::move(decided.error())));
  return std::move(*decided);
}

JsonTextSource::Result<ImageSizeSpec> JsonTextSource::read(std::type_identity<ImageSizeSpec>) {
  bool duplicate = false;
  // The flag keeps a repeated width or height visible to image_size_from_json, since the JsonValue
  // keeps only the last value.
  auto value = parse_any(&duplicate);
  if (!value) return std::unexpected(std::move(value.error()));
  auto decided = image_size_from_json(*value, duplicate);
  if (!decided) return std::unexpected(custom(std::move(decided.error())));
  return std::move(*decided);
}

JsonTextSource::Result<std::size_t> JsonTextSource::read_unit_enum(
    std::span<const std::string_view> names) {
  auto match = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(here_error(unknown_variant_message(name, names)));
  };
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '"') {
    ++pos_;
    auto name = parse_string();
    if (!name) return std::unexpected(std::move(name.error()));
    return match(*name);
  }
  if (*c != '{') return std::unexpected(peek_error("expected value"));
  if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
  ++pos_;
  const auto k = peek_ws();
  if (!k) return std::unexpected(peek_error("EOF while parsing an object"));
  // "{}" names no variant.
  if (*k == '}') return std::unexpected(peek_error("expected value"));
  if (*k != '"') return std::unexpected(peek_error("key must be a string"));
  ++pos_;
  auto name = parse_string();
  if (!name) return std::unexpected(std::move(name.error()));
  auto index = match(*name);
  if (!index) return index;
  if (auto ok = parse_colon(); !ok) return std::unexpected(std::move(ok.error()));
  const auto v = peek_ws();
  if (!v) return std::unexpected(peek_error("EOF while parsing a value"));
  // The variant's value must be null; anything else is described by peek_invalid_type as expecting
  // unit.
  if (*v == 'n') {
    ++pos_;
    if (auto ok = parse_ident("ull"); !ok) return std::unexpected(std::move(ok.error()));
  } else {
    return std::unexpected(fix(peek_invalid_type("unit")));
  }
  leave();
  const auto end = peek_ws();
  if (!end) return std::unexpected(peek_error("EOF while parsing an object"));
  // Only one member is allowed, so {"A":null,"B":null} fails here.
  if (*end != '}') return std::unexpected(peek_error("expected value"));
  ++pos_;
  return index;
}

}  // namespace corvane::metadata
