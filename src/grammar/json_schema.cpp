/*
 * Compiles a JSON Schema into a LarkGrammar whose sentences are compact JSON texts the schema
 * accepts. Schema text first has every number the JSON reader would not keep exactly rewritten by
 * tag_numbers as a string of a tag character and the number's text, so bounds and enum values keep
 * their exact value. SchemaCompiler turns the document into a graph of Nodes, with $ref followed
 * through JSON pointers, allOf and $ref as deferred Both nodes and anyOf and oneOf as Unions;
 * run() then asks symbol() for the root, which resolves and merges Both nodes, and emits each
 * queued node as rules. Strings and numbers become regex terminals built from their limits,
 * objects and arrays chains of nonterminals, listed values are checked by accepts() and joined
 * into one terminal, and prune() drops rules that derive nothing.
 */
#include "grammar/json_schema.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/excerpt.h"
#include "common/utf8.h"
#include "grammar/regex.h"

namespace corvane::grammar {

namespace {

using Json = nlohmann::ordered_json;
using Symbol = LarkGrammar::Symbol;

// Bounds on untrusted schemas.
constexpr int kMaxDepth = 128;               // nesting of schemas, of merges and of enum values
constexpr std::size_t kMaxNodes = 100'000;   // schema nodes, merged ones included
// Counted by rule(): each rule costs its right side plus one.
constexpr std::size_t kMaxSymbols = 2'000'000;
constexpr std::size_t kMaxItems = 10'000;    // item counts spelled out position by position
// A minLength above it is refused, while a maxLength above it is lowered to it.
constexpr std::size_t kMaxLength = Regex::kMaxRepeat;
constexpr std::size_t kMaxDigits = 400;      // digits of a numeric bound
constexpr std::size_t kMaxKeyDepth = 150;    // characters of a name the additional keys avoid

// Error kinds by cause: Unsupported for a keyword or form not enforced, InvalidPattern for a
// malformed schema or a reference to nothing, TooComplex when a bound is hit.
std::unexpected<GrammarError> unsupported(std::string what) {
  return std::unexpected(GrammarError(GrammarErrorKind::Unsupported, "JSON schema: " + what));
}
std::unexpected<GrammarError> invalid(std::string what) {
  return std::unexpected(GrammarError(GrammarErrorKind::InvalidPattern, "JSON schema: " + what));
}
std::unexpected<GrammarError> too_complex(std::string what) {
  return std::unexpected(GrammarError(GrammarErrorKind::TooComplex, "JSON schema: " + what));
}

// The empty pointer names the root; any other is shown as a quoted '#' fragment.
std::string at(const std::string& pointer) {
  return pointer.empty() ? "the root" : "'#" + common::excerpt(pointer) + "'";
}
// User text in an error, quoted and cut short.
std::string shown_text(std::string_view text) { return common::excerpt(common::debug_quoted(text)); }

// ---------------------------------------------------------------- decimals

// An exact decimal: the numbers of schemas can exceed every machine type.
struct Decimal {
  bool negative = false;
  std::string whole = "0";  // no leading zeros
  std::string fraction;     // no trailing zeros
  // Zero has one form, "0" with no fraction, and parse_decimal clears its sign, so compare never
  // meets a negative zero.
  bool zero() const { return whole == "0" && fraction.empty(); }
  Decimal magnitude() const {
    Decimal d = *this;
    d.negative = false;
    return d;
  }
  std::string text() const {
    return (negative ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction);
  }
};

int compare_magnitude(const Decimal& a, const Decimal& b) {
  if (a.whole.size() != b.whole.size()) return a.whole.size() < b.whole.size() ? -1 : 1;
  if (const int c = a.whole.compare(b.whole)) return c < 0 ? -1 : 1;
  const std::size_t n = std::max(a.fraction.size(), b.fraction.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char x = i < a.fraction.size() ? a.fraction[i] : '0';
    const char y = i < b.fraction.size() ? b.fraction[i] : '0';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Sign first, then magnitude, reversed for negatives: -3 is below -2 because 3 is above 2.
int compare(const Decimal& a, const Decimal& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  const int m = compare_magnitude(a, b);
  return a.negative ? -m : m;
}

// A JSON number's text as a decimal; nothing when it has too many digits.
std::optional<Decimal> parse_decimal(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::string digits;
  long point = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    digits += text[i++];
    ++point;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++];
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    long exponent = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      exponent = exponent * 10 + (text[i++] - '0');
      // An exponent beyond kMaxDigits would need more digits than a bound may have; checking while
      // reading also keeps the running value from overflowing.
      if (exponent > static_cast<long>(kMaxDigits)) return std::nullopt;
    }
    point += minus ? -exponent : exponent;
  }
  if (point < 0) {
    digits.insert(0, static_cast<std::size_t>(-point), '0');
    point = 0;
  }
  if (static_cast<std::size_t>(point) > digits.size()) digits.append(static_cast<std::size_t>(point) - digits.size(), '0');
  d.whole = digits.substr(0, static_cast<std::size_t>(point));
  d.fraction = digits.substr(static_cast<std::size_t>(point));
  d.whole.erase(0, std::min(d.whole.find_first_not_of('0'), d.whole.size()));
  if (d.whole.empty()) d.whole = "0";
  while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
  // Counted after trimming, so "1.000" costs one digit, not four.
  if (d.whole.size() + d.fraction.size() > kMaxDigits) return std::nullopt;
  if (d.zero()) d.negative = false;
  return d;
}

// A JSON number's exact value: sign, significant digits (no zero at either end, none for zero)
// and the decimal point's place, the value being 0.digits × 10^point. Exponents saturate at a
// size no bound reaches (bounds have at most kMaxDigits digits), so 1e400 and 1e-400 cost their
// text's length.
struct Scientific {
  bool negative = false;
  std::string digits;
  long long point = 0;
};

Scientific scientific(std::string_view text) {
  Scientific x;
  std::size_t i = 0;
  x.negative = i < text.size() && text[i] == '-';
  if (x.negative) ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++x.point) x.digits += text[i];
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) x.digits += text[i];
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool minus = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    long long exponent = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000'000LL);
    x.point += minus ? -exponent : exponent;
  }
  const std::size_t lead = std::min(x.digits.find_first_not_of('0'), x.digits.size());
  x.digits.erase(0, lead);
  x.point -= static_cast<long long>(lead);
  while (!x.digits.empty() && x.digits.back() == '0') x.digits.pop_back();
  if (x.digits.empty()) x = {};
  return x;
}

// Zero has sign 0 and compares by sign alone. Two values of one sign compare by point first, since
// their digits start nonzero, then by digits as text, which works because trailing zeros are gone:
// 0.5 against 0.45 compares 5 with 45.
int compare(const Scientific& a, const Scientific& b) {
  const int sign_a = a.digits.empty() ? 0 : a.negative ? -1 : 1;
  const int sign_b = b.digits.empty() ? 0 : b.negative ? -1 : 1;
  if (sign_a != sign_b || sign_a == 0) return sign_a < sign_b ? -1 : sign_a > sign_b ? 1 : 0;
  int m = a.point != b.point ? (a.point < b.point ? -1 : 1) : a.digits.compare(b.digits);
  m = m < 0 ? -1 : m > 0 ? 1 : 0;
  return a.negative ? -m : m;
}

// Whether `x` is a whole multiple of `m` (above zero); nothing when `m`'s digits make a
// number beyond the few that "multipleOf" takes (powers of ten, divisors of 1000).
std::optional<bool> is_multiple(const Scientific& x, const Scientific& m) {
  if (x.digits.empty()) return true;
  if (m.digits.empty() || m.digits.size() > 9) return std::nullopt;
  // x = X·10^a and m = M·10^b with X and M whole and not multiples of 10: x / m is whole only
  // when a >= b (X has no factor 10 to spare) and M divides X·10^(a-b).
  const auto size = [](const std::string& d) { return static_cast<long long>(d.size()); };
  const long long shift = (x.point - size(x.digits)) - (m.point - size(m.digits));
  if (shift < 0) return false;
  const std::uint64_t divisor = std::stoull(m.digits);
  std::uint64_t rest = 0;
  for (const char d : x.digits) rest = (rest * 10 + static_cast<std::uint64_t>(d - '0')) % divisor;
  for (std::uint64_t power = 10 % divisor, k = static_cast<std::uint64_t>(shift); k > 0 && rest != 0; k >>= 1) {
    if (k & 1) rest = rest * power % divisor;
    power = power * power % divisor;
  }
  return rest == 0;
}

// The canonical form of a JSON number's value, so that texts of one value (1, 1.0, 10e-1; 0,
// -0.0) have one key.
std::string number_key(std::string_view text) {
  const Scientific x = scientific(text);
  if (x.digits.empty()) return "0";
  return fmt::format("{}{}e{}", x.negative ? "-" : "", x.digits, x.point);
}

// Numbers whose text the JSON reader would not keep (integers beyond 64 bits, 1e400, a
// decimal with more digits than a double holds, 1e5 written back as 100000.0) are handed to it
// as strings: the tag (a character no string of the document starts with) then the number's text.
struct TaggedNumbers {
  std::string text;
  std::string tag;  // empty: no number needed it
};

// The strict JSON number grammar over the whole token: no leading zero before more digits, and a
// '.' or an exponent must be followed by digits; the scan in tag_numbers is looser, taking any run
// of sign, dot, exponent and digit characters.
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  const std::size_t whole_from = i;
  const std::size_t whole = digits();
  if (whole == 0 || (whole > 1 && t[whole_from] == '0')) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// An integer must fit the 64-bit type of its sign, and a negative one must also be nonzero, so
// "-0" is tagged. Any other number is kept only when the double read from it dumps back to exactly
// the same text; "1.5" passes, and every text the double would rewrite is tagged.
bool kept_by_reader(const std::string& t) {
  if (t.find_first_of(".eE") == std::string::npos) {
    if (t[0] == '-') {
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      return ec == std::errc() && end == t.data() + t.size() && v != 0;
    }
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size();
  }
  const double d = std::strtod(t.c_str(), nullptr);
  return std::isfinite(d) && Json(d).dump() == t;
}

// The first character of the JSON string whose text (after its opening quote) starts at `i`,
// escapes decoded; nothing for an empty or ill-formed one (which the reader refuses).
std::optional<char32_t> first_char(std::string_view text, std::size_t i) {
  if (i >= text.size() || text[i] == '"') return std::nullopt;
  if (text[i] != '\\') return common::next_code_point(text, i);
  if (i + 1 >= text.size()) return std::nullopt;
  switch (text[i + 1]) {
    case 'b': return U'\b';
    case 'f': return U'\f';
    case 'n': return U'\n';
    case 'r': return U'\r';
    case 't': return U'\t';
    case 'u': {
      const auto hex4 = [&](std::size_t at) -> std::optional<std::uint32_t> {
        std::uint32_t v = 0;
        if (at + 4 > text.size() || std::from_chars(text.data() + at, text.data() + at + 4, v, 16).ptr != text.data() + at + 4)
          return std::nullopt;
        return v;
      };
      const auto high = hex4(i + 2);
      if (!high) return std::nullopt;
      if (*high >= 0xD800 && *high < 0xDC00 && i + 8 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u')
        if (const auto low = hex4(i + 8); low && *low >= 0xDC00 && *low < 0xE000)
          return static_cast<char32_t>(0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
      return static_cast<char32_t>(*high);  // a lone surrogate, which the reader refuses
    }
    default: return static_cast<char32_t>(static_cast<unsigned char>(text[i + 1]));
  }
}

// One pass over the text: each string is skipped whole, a backslash skipping the byte after it,
// once its first character is noted, and each run of number characters is taken as one token. Only
// runs that are valid JSON numbers and would not be kept by the reader are recorded; any other run
// is left for the reader to judge.
TaggedNumbers tag_numbers(std::string_view text) {
  TaggedNumbers out;
  // The numbers to tag, and the first character of every string (names included).
  std::vector<std::pair<std::size_t, std::size_t>> numbers;  // (offset, length)
  std::vector<char32_t> firsts;
  // Where a member's name is due a string would make a number there valid: such numbers stay
  // as they are, for the reader to refuse.
  std::string open;  // the containers around, '{' or '['
  char last = 0;     // the last character outside strings and numbers, not a space
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // The containers are tracked only to know whether a ',' sits in an object, where a name comes
    // next.
    if (c == '{' || c == '[') open += c;
    if ((c == '}' || c == ']') && !open.empty()) open.pop_back();
    if (c == '"') {
      last = c;
      if (const auto first = first_char(text, i + 1)) firsts.push_back(*first);
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      i = std::min(j + 1, text.size());
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < text.size() && (text[j] == '-' || text[j] == '+' || text[j] == '.' || text[j] == 'e' ||
                                 text[j] == 'E' || (text[j] >= '0' && text[j] <= '9')))
        ++j;
      const std::string token(text.substr(i, j - i));
      // A number right after '{', or after ',' inside an object, stands where a name belongs.
      const bool name_due = last == '{' || (last == ',' && !open.empty() && open.back() == '{');
      last = '0';
      if (!name_due && is_json_number(token) && !kept_by_reader(token)) numbers.emplace_back(i, j - i);
      i = j;
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') last = c;
    ++i;
  }
  // The tag is the smallest character that starts no string: a string of the document is then
  // never read as a number.
  std::sort(firsts.begin(), firsts.end());
  // Walks the sorted first characters upward from 1: with firsts 1, 2 and 5 the tag moves to 2,
  // then 3, and stops at 5, so it is 3. Duplicates pass harmlessly, and the surrogate range is
  // skipped.
  char32_t tag = 1;
  for (const char32_t f : firsts) {
    if (f > tag) break;
    if (f == tag && ++tag == 0xD800) tag = 0xE000;
  }
  // With nothing to tag, or every code point taken, the text goes on unchanged with an empty tag,
  // so no string is ever read as a number.
  if (numbers.empty() || tag > 0x10FFFF) {
    out.text = text;
    return out;
  }
  common::append_utf8(out.tag, tag);
  const std::string escaped = tag <= 0xFFFF ? fmt::format("\\u{:04x}", static_cast<std::uint32_t>(tag))
                                            : fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + ((tag - 0x10000) >> 10),
                                                          0xDC00 + ((tag - 0x10000) & 0x3FF));
  out.text.reserve(text.size() + numbers.size() * (escaped.size() + 2));
  std::size_t copied = 0;
  for (const auto& [at, length] : numbers) {
    out.text.append(text.substr(copied, at - copied));
    out.text += fmt::format("\"{}{}\"", escaped, text.substr(at, length));
    copied = at + length;
  }
  out.text.append(text.substr(copied));
  return out;
}

// ---------------------------------------------------------------- number patterns

std::string repeat_digits(std::size_t min, std::optional<std::size_t> max) {
  if (max && *max == min) return min == 0 ? "" : fmt::format("[0-9]{{{}}}", min);
  return max ? fmt::format("[0-9]{{{},{}}}", min, *max) : fmt::format("[0-9]{{{},}}", min);
}

// An empty list yields a class matching nothing, so a bound no text meets still makes a valid
// pattern.
std::string alternatives(const std::vector<std::string>& alts) {
  if (alts.empty()) return "[^\\s\\S]";  // the empty language
  std::string out = "(?:";
  for (std::size_t i = 0; i < alts.size(); ++i) out += (i ? "|" : "") + alts[i];
  return out + ")";
}

std::string digit_range(char lo, char hi) {
  return lo == hi ? std::string(1, lo) : fmt::format("[{}-{}]", lo, hi);
}

// Canonical integer texts greater, or less, than `a`.
std::vector<std::string> integers_above(const std::string& a) {
  const std::size_t n = a.size();
  std::vector<std::string> alts{"[1-9]" + repeat_digits(n, std::nullopt)};
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] < '9') alts.push_back(a.substr(0, i) + digit_range(static_cast<char>(a[i] + 1), '9') + repeat_digits(n - 1 - i, n - 1 - i));
  return alts;
}

// Every integer with fewer digits when a has two or more, then for each position a smaller digit
// after a's prefix, the first digit of a longer number starting at 1. For "25" that gives 0|[1-9],
// 1[0-9]{1} and 2[0-4]; for "0" the list is empty, as no whole text is below 0.
std::vector<std::string> integers_below(const std::string& a) {
  const std::size_t n = a.size();
  std::vector<std::string> alts;
  if (n >= 2) alts.push_back("0|[1-9]" + repeat_digits(0, n - 2));
  for (std::size_t i = 0; i < n; ++i) {
    const char lo = i == 0 && n > 1 ? '1' : '0';
    if (a[i] > lo) alts.push_back(a.substr(0, i) + digit_range(lo, static_cast<char>(a[i] - 1)) + repeat_digits(n - 1 - i, n - 1 - i));
  }
  return alts;
}

// Unsigned decimal texts (canonical whole part, a fraction only when `fractions`) at or above
// `d`, or strictly above it.
std::string at_least(const Decimal& d, bool strict, bool fractions) {
  const std::string any_fraction = fractions ? "(?:\\.[0-9]+)?" : "";
  std::vector<std::string> alts;
  for (const auto& a : integers_above(d.whole)) alts.push_back("(?:" + a + ")" + any_fraction);
  const std::string& f = d.fraction;
  if (f.empty() && !strict) alts.push_back(d.whole);
  if (fractions) {
    std::vector<std::string> tails;
    for (std::size_t i = 0; i < f.size(); ++i)
      if (f[i] < '9') tails.push_back(f.substr(0, i) + digit_range(static_cast<char>(f[i] + 1), '9') + "[0-9]*");
    // The tail starting with f: inclusive takes anything after it, strict needs some nonzero digit
    // after it, and for a whole inclusive d any fraction digits at all, since 2.0 equals 2.
    tails.push_back(f + (strict ? "[0-9]*[1-9][0-9]*" : f.empty() ? "[0-9]+" : "[0-9]*"));
    alts.push_back(d.whole + "\\." + alternatives(tails));
  }
  return alternatives(alts);
}

// Mirrors at_least downwards: smaller whole parts with any fraction, d's whole part alone whenever
// that is still within the bound, and fractions below f, either a smaller digit at some position
// or just f's first digits before it. For 2.05 inclusive the tails are 0[0-4][0-9]*, 0 and 050*.
std::string at_most(const Decimal& d, bool strict, bool fractions) {
  const std::string any_fraction = fractions ? "(?:\\.[0-9]+)?" : "";
  std::vector<std::string> alts;
  for (const auto& a : integers_below(d.whole)) alts.push_back("(?:" + a + ")" + any_fraction);
  const std::string& f = d.fraction;
  if (!strict || !f.empty()) alts.push_back(d.whole);
  if (fractions) {
    std::vector<std::string> tails;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i] > '0') tails.push_back(f.substr(0, i) + digit_range('0', static_cast<char>(f[i] - 1)) + "[0-9]*");
      if (i > 0) tails.push_back(f.substr(0, i));
    }
    // Inclusive, a fraction equal to f with trailing zeros is at the bound; for a whole d that is
    // a fraction of zeros alone.
    if (!strict) tails.push_back(f.empty() ? "0+" : f + "0*");
    if (!tails.empty()) alts.push_back(d.whole + "\\." + alternatives(tails));
  }
  return alternatives(alts);
}

// The pattern of the multiples of `m` (sign and fraction free of meaning), or nothing when
// multiples of `m` have no decimal pattern of reasonable size.
std::optional<std::string> multiples_of(const Decimal& m) {
  const std::string whole = "(?:0|[1-9][0-9]*)";
  // m = 0.01 gives -?(?:0|[1-9][0-9]*)(?:\.[0-9]{1,2}0*)?, so 1.25 and 1.250 match and 1.255 does
  // not.
  if (m.whole == "0" && !m.fraction.empty() &&
      m.fraction.find_first_not_of('0') == m.fraction.size() - 1 && m.fraction.back() == '1')
    return fmt::format("-?{}(?:\\.[0-9]{{1,{}}}0*)?", whole, m.fraction.size());
  // Any other fraction, or a whole part of more than four digits, has no pattern here.
  if (!m.fraction.empty() || m.whole.size() > 4) return std::nullopt;
  const unsigned long value = std::stoul(m.whole);
  unsigned long power = 1;
  std::size_t digits = 0;
  // Finds the smallest power of ten up to 1000 that m divides; for m = 1 the loop stops at once
  // with no digits, so every whole number matches.
  while (power % value != 0 && digits < 3) {
    power *= 10;
    ++digits;
  }
  if (power % value != 0) return std::nullopt;
  // Whether a whole number is a multiple depends only on its last `digits` digits.
  std::vector<std::string> small, endings;
  for (unsigned long k = 0; k < power; k += value) {
    small.push_back(std::to_string(k));
    endings.push_back(fmt::format("{:0{}}", k, digits));
  }
  std::string whole_multiples = digits == 0 ? whole : alternatives(small);
  if (digits > 0) whole_multiples = "(?:" + whole_multiples + "|[1-9][0-9]*" + alternatives(endings) + ")";
  // A fraction of zeros alone is still whole, so 50.00 is a multiple of 25.
  return "-?" + whole_multiples + "(?:\\.0+)?";
}

// ---------------------------------------------------------------- string patterns

// Characters as pattern text: letters and digits as themselves, the rest as \x{...}.
std::string pattern_char(char32_t cp) {
  // Writing every other code point as \x{...} keeps regex metacharacters and spaces literal
  // without listing which ones need escaping.
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'))
    return std::string(1, static_cast<char>(cp));
  return fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(cp));
}

std::string literal_pattern(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = common::next_code_point(text, pos);
    if (!cp) {  // not UTF-8 text: kept as bytes, matching nothing a string may hold
      out += fmt::format("\\x{{{:X}}}", static_cast<unsigned char>(text[pos++]));
      continue;
    }
    out += pattern_char(*cp);
  }
  return out;
}

// The texts that are none of `names` (decoded string values). Names sharing their first
// kMaxKeyDepth characters with a longer text exclude that text too, so the pattern's nesting
// stays bounded; that only narrows the texts allowed.
std::string excluding(const std::vector<std::string>& names) {
  struct Node {
    bool end = false;
    std::map<char32_t, int> kids;
  };
  constexpr char32_t kCut = 0x110000;  // marks a node whose every continuation is excluded
  std::vector<Node> trie(1);
  for (const auto& name : names) {
    int at = 0;
    std::size_t pos = 0, depth = 0;
    bool cut = false;
    while (pos < name.size()) {
      const auto cp = common::next_code_point(name, pos);
      if (!cp) break;
      if (++depth > kMaxKeyDepth) {
        cut = true;
        break;
      }
      auto it = trie[at].kids.find(*cp);
      if (it == trie[at].kids.end()) {
        it = trie[at].kids.emplace(*cp, static_cast<int>(trie.size())).first;
        trie.emplace_back();
      }
      at = it->second;
    }
    trie[at].end = true;
    // A cut name's node loses its children and gets the kCut mark, so its pattern matches nothing
    // and every text through that prefix is excluded.
    if (cut) {
      trie[at].kids.clear();
      trie[at].kids.emplace(kCut, -1);
    }
  }
  // Post-order without recursion: patterns of children before their parent.
  std::vector<std::string> pattern(trie.size());
  // An explicit stack rather than recursion over names up to kMaxKeyDepth deep; a node is pushed
  // back as done before its children, so they are finished before it is.
  std::vector<std::pair<int, bool>> stack{{0, false}};
  while (!stack.empty()) {
    auto [n, done] = stack.back();
    stack.pop_back();
    if (!done) {
      stack.push_back({n, true});
      for (const auto& [cp, kid] : trie[n].kids)
        if (kid >= 0) stack.push_back({kid, false});
      continue;
    }
    const Node& node = trie[n];
    if (node.kids.contains(kCut)) {
      pattern[n] = "[^\\s\\S]";
      continue;
    }
    std::vector<std::string> alts;
    if (!node.end) alts.push_back("");
    std::string others = "[^";
    for (const auto& [cp, kid] : node.kids) {
      alts.push_back(pattern_char(cp) + pattern[kid]);  // one group per character
      others += pattern_char(cp);
    }
    // A leaf needs at least one more character to differ from the name ending there; an inner node
    // also takes any character that is not one of its children.
    alts.push_back(node.kids.empty() ? "[\\s\\S]+" : others + "][\\s\\S]*");
    pattern[n] = alternatives(alts);
  }
  return pattern[0];
}

// A JSON Schema pattern (ECMA-262, found anywhere in the string) as a whole-text pattern, or
// why it has none. '.', \s and \S take ECMA-262's line terminators and white space.
std::expected<std::string, std::string> whole_text_pattern(std::string_view p) {
  constexpr std::string_view kSpaces =
      "\\t\\n\\v\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";
  std::vector<std::string> branches(1);
  int depth = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    std::string& out = branches.back();
    if (c == '\\' && i + 1 < p.size() && (p[i + 1] == 's' || p[i + 1] == 'S')) {
      out += fmt::format("[{}{}]", p[++i] == 'S' ? "^" : "", kSpaces);
      continue;
    }
    if (c == '\\') {
      out += c;
      if (i + 1 < p.size()) out += p[++i];
      continue;
    }
    if (c == '[') {
      // A class with \S in it is the class without it, or a character that is not a space.
      const bool negated = i + 1 < p.size() && p[i + 1] == '^';
      std::size_t j = i + 1 + (negated ? 1 : 0);
      std::string items;
      bool non_space = false;
      if (j < p.size() && p[j] == ']') items += p[j++];  // a leading ']' is a member
      for (; j < p.size() && p[j] != ']'; ++j) {
        if (p[j] == '\\' && j + 1 < p.size()) {
          if (p[j + 1] == 's') items += kSpaces;
          else if (p[j + 1] == 'S') non_space = true;
          else items += p.substr(j, 2);
          ++j;
          continue;
        }
        items += p[j];
      }
      if (j >= p.size()) return std::unexpected("unclosed '['");
      i = j;
      if (non_space && negated) return std::unexpected("\\S inside a negated character class is not supported");
      const std::string others = fmt::format("[^{}]", kSpaces);
      if (!non_space) out += fmt::format("[{}{}]", negated ? "^" : "", items);
      else out += items.empty() ? others : fmt::format("(?:[{}]|{})", items, others);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == '|' && depth == 0) {
      branches.emplace_back();
      continue;
    }
    // In ECMA-262 '.' does not match line terminators, so it becomes the class excluding them.
    if (c == '.') {
      out += "[^\\n\\r\\x{2028}\\x{2029}]";
      continue;
    }
    out += c;
  }
  std::vector<std::string> alts;
  for (auto& b : branches) {
    const bool from_start = !b.empty() && b.front() == '^';
    if (from_start) b.erase(0, 1);
    bool to_end = false;
    if (!b.empty() && b.back() == '$') {
      // Counts the backslashes before the '$': an even count, zero included, makes it an anchor,
      // while an odd count means it was escaped and stays in the pattern.
      std::size_t slashes = 0;
      while (slashes + 1 < b.size() && b[b.size() - 2 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) {
        to_end = true;
        b.pop_back();
      }
    }
    alts.push_back(std::string(from_start ? "" : "[\\s\\S]*") + "(?:" + b + ")" + (to_end ? "" : "[\\s\\S]*"));
  }
  return alternatives(alts);
}

// Labels of 1 to 63 letters, digits and inner hyphens, joined by dots; the overall length limit is
// a separate pattern.
constexpr std::string_view kHostname =
    "[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*";
// Month lengths are spelled out; 02-29 is allowed only in years whose last two digits are a
// nonzero multiple of 4, or that are a multiple of 400.
constexpr std::string_view kDate =
    "(?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|[12][0-9]|30)"
    "|02-(?:0[1-9]|1[0-9]|2[0-8]))|(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|[13579][26])00)-02-29)";
// An offset, Z or ±hh:mm, is required; fractional seconds may have any number of digits.
constexpr std::string_view kTime =
    "(?:[01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](?:\\.[0-9]+)?(?:[Zz]|[+-](?:[01][0-9]|2[0-3]):[0-5][0-9])";
// 0 to 255 without leading zeros.
constexpr std::string_view kIpv4Part = "(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])";
constexpr std::string_view kHex4 = "[0-9A-Fa-f]{1,4}";

// Whole-text patterns of a format; nothing for formats we do not enforce.
std::optional<std::vector<std::string>> format_patterns(std::string_view name) {
  const std::string host(kHostname), h(kHex4);
  if (name == "date-time") return std::vector<std::string>{std::string(kDate) + "[Tt]" + std::string(kTime)};
  if (name == "date") return std::vector<std::string>{std::string(kDate)};
  if (name == "time") return std::vector<std::string>{std::string(kTime)};
  if (name == "hostname") return std::vector<std::string>{host, "[\\s\\S]{1,253}"};
  if (name == "email")
    return std::vector<std::string>{"[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@" + host,
                                    "[\\s\\S]{1,254}"};
  if (name == "ipv4") {
    const std::string p(kIpv4Part);
    return std::vector<std::string>{"(?:" + p + "\\.){3}" + p};
  }
  if (name == "ipv6")
    return std::vector<std::string>{
        "(?:(?:" + h + ":){7}" + h + "|(?:" + h + ":){1,7}:|(?:" + h + ":){1,6}:" + h + "|(?:" + h +
        ":){1,5}(?::" + h + "){1,2}|(?:" + h + ":){1,4}(?::" + h + "){1,3}|(?:" + h + ":){1,3}(?::" + h +
        "){1,4}|(?:" + h + ":){1,2}(?::" + h + "){1,5}|" + h + ":(?::" + h + "){1,6}|:(?:(?::" + h +
        "){1,7}|:))"};
  if (name == "uuid")
    return std::vector<std::string>{"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"};
  if (name == "uri")
    return std::vector<std::string>{
        "[A-Za-z][A-Za-z0-9+.\\-]*:(?:[A-Za-z0-9\\-._~:/?#@!$&'()*+,;=]|%[0-9A-Fa-f]{2})*"};
  return std::nullopt;
}

// ---------------------------------------------------------------- schema nodes

enum : unsigned {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kString = 16,
  kInteger = 32,
  kFraction = 64,  // numbers that are not integers: "number" is kInteger | kFraction
  kAllTypes = 127,
};

struct Bound {
  Decimal value;
  bool exclusive = false;
};

// The stricter of two lower (`upper` false) or upper bounds.
std::optional<Bound> stricter(const std::optional<Bound>& a, const std::optional<Bound>& b, bool upper) {
  if (!a) return b;
  if (!b) return a;
  const int c = compare(a->value, b->value);
  if (c == 0) return Bound{a->value, a->exclusive || b->exclusive};
  return (c < 0) == upper ? a : b;
}

// Node ids fixed by the constructor: node 0 is a Schema with no constraint and node 1 has no type,
// so both() and merge() settle them without looking at the nodes.
constexpr int kAny = 0;
constexpr int kNever = 1;

// Schema nodes hold constraints that all apply, Union nodes any one of their alternatives, an
// Alias stands for the node built for a pointer, and a Both node is two nodes at once, merged only
// when resolve() asks.
struct Node {
  enum class Kind : std::uint8_t { Schema, Union, Alias, Both };
  Kind kind = Kind::Schema;
  int a = -1, b = -1;  // Alias: a; Both: a and b at once
  std::vector<int> alternatives;  // Union
  unsigned types = kAllTypes;
  // enum / const; shared, since nodes are copied while a list of thousands is checked
  std::shared_ptr<const std::vector<Json>> values;
  std::optional<Bound> minimum, maximum;
  std::vector<Decimal> multiple_of;
  std::size_t min_length = 0;
  std::optional<std::size_t> max_length;
  std::vector<std::string> patterns;  // whole-text patterns of the decoded string
  // In the document's order, which emit_object keeps as the order of members; merges put the first
  // side's names first.
  std::vector<std::pair<std::string, int>> properties;
  std::vector<std::string> required;
  // Node ids, kAny when the keyword is absent.
  int additional = kAny;
  std::vector<int> prefix;
  int items = kAny;
  std::size_t min_items = 0;
  std::optional<std::size_t> max_items;
};

// Keywords that assert something we do not enforce: refused rather than ignored.
const std::set<std::string, std::less<>> kRefused = {
    "not", "patternProperties", "propertyNames", "dependencies", "dependentRequired",
    "dependentSchemas", "if", "then", "else", "contains", "minContains", "maxContains",
    "minProperties", "maxProperties", "unevaluatedProperties", "unevaluatedItems",
    "$dynamicRef", "$recursiveRef", "disallow", "extends", "divisibleBy"};

// Compiles one schema through run(); every table below lives for that one compilation.
class SchemaCompiler {
 public:
  SchemaCompiler(const Json& root, std::string number_tag) : root_(root), tag_(std::move(number_tag)) {
    nodes_.resize(2);
    nodes_[kNever].types = 0;
  }

  // Order matters: the root is built, its nonterminal becomes start's only rule, then each node
  // queued by symbol() is emitted, which may queue more. Pattern errors are only recorded by
  // regex_of during emission, so they are reported after the queue drains, and prune() runs last
  // since it needs every rule.
  std::expected<LarkGrammar, GrammarError> run() {
    auto root = build_at(root_, "", 0);
    if (!root) return std::unexpected(root.error());
    g_.start = static_cast<int>(g_.nonterminals.size());
    g_.nonterminals.push_back("start");
    auto s = symbol(*root);
    if (!s) return std::unexpected(s.error());
    if (auto r = rule(g_.start, {*s}); !r) return std::unexpected(r.error());
    while (!pending_.empty()) {
      const int id = pending_.front();
      pending_.pop_front();
      if (auto r = emit(id); !r) return std::unexpected(r.error());
    }
    if (regex_error_) return std::unexpected(*regex_error_);
    return prune();
  }

 private:
  // ------------------------------------------------------------ building nodes from JSON

  std::expected<int, GrammarError> add(Node node) {
    // Every new node, merged ones included, counts against kMaxNodes.
    if (nodes_.size() >= kMaxNodes)
      return too_complex(fmt::format("the schema needs more than {} nodes", kMaxNodes));
    nodes_.push_back(std::move(node));
    return static_cast<int>(nodes_.size()) - 1;
  }

  // Settles only the trivial cases now; any other pair becomes a Both node, one per ordered pair,
  // left for resolve() to merge. Deferring lets a schema refer to one still being built, whose
  // Alias has no content yet.
  std::expected<int, GrammarError> both(int a, int b) {
    if (a == kAny || a == b) return b;
    if (b == kAny) return a;
    if (a == kNever || b == kNever) return kNever;
    if (auto it = both_.find({a, b}); it != both_.end()) return it->second;
    Node n;
    n.kind = Node::Kind::Both;
    n.a = a;
    n.b = b;
    auto id = add(std::move(n));
    if (id) both_.emplace(std::pair{a, b}, *id);
    return id;
  }

  // A single alternative is returned as is; more become a Union even when some repeat.
  std::expected<int, GrammarError> one_of(std::vector<int> alts) {
    if (alts.size() == 1) return alts[0];
    Node n;
    n.kind = Node::Kind::Union;
    n.alternatives = std::move(alts);
    return add(std::move(n));
  }

  // The node of the schema at `pointer` (a JSON pointer into the document), built once.
  std::expected<int, GrammarError> build_at(const Json& schema, const std::string& pointer, int depth) {
    if (auto it = by_pointer_.find(pointer); it != by_pointer_.end()) return it->second;
    Node alias;
    alias.kind = Node::Kind::Alias;
    auto id = add(std::move(alias));
    if (!id) return id;
    by_pointer_.emplace(pointer, *id);
    auto content = build(schema, pointer, depth);
    if (!content) return content;
    nodes_[*id].a = *content;
    return id;
  }

  // JSON pointer escaping, '~' as ~0 and '/' as ~1, so pointers built while reading match those
  // reference() rebuilds from a $ref.
  static std::string escape_token(std::string_view name) {
    std::string out;
    for (char c : name) out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return out;
  }

  // The fragment is percent-decoded and must be empty, the root, or start with '/'; each token is
  // unescaped from ~0 and ~1 and looked up by name in an object or as an index in an array. The
  // canonical pointer rebuilt on the way is build_at's key, so "#/definitions/a" and
  // "#/definitions/%61" reach one node.
  std::expected<int, GrammarError> reference(const std::string& ref, const std::string& from, int depth) {
    if (ref.empty() || ref[0] != '#')
      return unsupported(fmt::format("$ref {} at {}: only references within the document "
                                     "(\"#\" and \"#/...\") are supported",
                                     shown_text(ref), at(from)));
    std::string pointer;  // the fragment, percent-decoded
    for (std::size_t i = 1; i < ref.size(); ++i) {
      int hi = -1, lo = -1;
      // A '%' is decoded only with two hex digits after it; otherwise it is kept as it is.
      if (ref[i] == '%' && i + 2 < ref.size()) {
        hi = std::isxdigit(static_cast<unsigned char>(ref[i + 1])) ? std::stoi(ref.substr(i + 1, 1), nullptr, 16) : -1;
        lo = std::isxdigit(static_cast<unsigned char>(ref[i + 2])) ? std::stoi(ref.substr(i + 2, 1), nullptr, 16) : -1;
      }
      if (hi >= 0 && lo >= 0) {
        pointer += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        pointer += ref[i];
      }
    }
    if (!pointer.empty() && pointer[0] != '/')
      return unsupported(fmt::format("$ref {} at {}: anchors are not supported, only JSON pointers",
                                     shown_text(ref), at(from)));
    const Json* target = &root_;
    std::string canonical;
    for (std::size_t pos = 1; pos <= pointer.size() && !pointer.empty();) {
      std::size_t end = pointer.find('/', pos);
      if (end == std::string::npos) end = pointer.size();
      std::string token;
      for (std::size_t i = pos; i < end; ++i) {
        if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
          token += pointer[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          token += pointer[i];
        }
      }
      pos = end + 1;
      const Json* next = nullptr;
      if (target->is_object()) {
        if (auto it = target->find(token); it != target->end()) next = &*it;
      } else if (target->is_array() && !token.empty() && token.size() < 10 &&
                 token.find_first_not_of("0123456789") == std::string::npos &&
                 (token == "0" || token[0] != '0')) {
        const std::size_t index = std::stoul(token);
        if (index < target->size()) next = &(*target)[index];
      }
      if (!next)
        return invalid(fmt::format("$ref {} at {} points at nothing", shown_text(ref), at(from)));
      target = next;
      canonical += "/" + escape_token(token);
    }
    return build_at(*target, canonical, depth + 1);
  }

  // A whole number 0 or more; one beyond every machine type (read as a float) is
  // kTooLarge, which is above every limit.
  static constexpr std::size_t kTooLarge = std::numeric_limits<std::size_t>::max();
  // A negative or fractional value gives nothing, so 2.0 counts as 2 and 2.5 is refused. Values
  // from 10^18 up all become kTooLarge, which minLength and minItems then refuse and maxLength and
  // maxItems lower to their limits.
  std::optional<std::size_t> count(const Json& v) const {
    if (raw_number(v)) {
      const double d = std::strtod(number_text(v).c_str(), nullptr);
      if (!(d >= 0) || d != std::floor(d)) return std::nullopt;
      return d >= 1e18 ? kTooLarge : static_cast<std::size_t>(d);
    }
    if (v.is_number_unsigned()) return std::min<std::uint64_t>(v.get<std::uint64_t>(), kTooLarge);
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::size_t>(v.get<std::int64_t>());
    if (v.is_number_float()) {
      const double d = v.get<double>();
      if (!(d >= 0) || d != std::floor(d)) return std::nullopt;
      if (d >= 1e18) return kTooLarge;
      return static_cast<std::size_t>(d);
    }
    return std::nullopt;
  }

  // Reads the keywords in document order into one Node of the schema's own constraints, while
  // allOf, anyOf, oneOf, const and $ref become parts combined with it afterwards through both(). A
  // keyword not named here and not in kRefused is ignored.
  std::expected<int, GrammarError> build(const Json& schema, const std::string& pointer, int depth) {
    if (depth > kMaxDepth) return too_complex(fmt::format("schemas nested more than {} deep", kMaxDepth));
    // The schemas true and false are the fixed nodes kAny and kNever.
    if (schema.is_boolean()) return schema.get<bool>() ? kAny : kNever;
    if (!schema.is_object())
      return invalid(fmt::format("the schema at {} is not an object or a boolean", at(pointer)));
    const auto here = [&](std::string_view key) { return pointer + "/" + escape_token(key); };
    const auto bad = [&](std::string_view key, std::string_view what) {
      return invalid(fmt::format("\"{}\" at {} must be {}", key, at(pointer), what));
    };
    Node own;
    std::vector<int> parts;
    bool nullable = false;
    std::optional<Bound> minimum, maximum, exclusive_minimum, exclusive_maximum;
    bool minimum_exclusive = false, maximum_exclusive = false;
    const Json* items_list = nullptr;
    const Json* prefix_items = nullptr;
    const Json* items_schema = nullptr;
    const Json* additional_items = nullptr;
    for (const auto& [key, value] : schema.items()) {
      if (kRefused.contains(key))
        return unsupported(fmt::format("the keyword \"{}\" (at {}) is not supported", key, at(pointer)));
      if (key == "type") {
        unsigned types = 0;
        const auto one = [&](const Json& t) -> bool {
          if (!is_text(t)) return false;
          const auto& s = t.get_ref<const std::string&>();
          if (s == "null") types |= kNull;
          else if (s == "boolean") types |= kBoolean;
          else if (s == "object") types |= kObject;
          else if (s == "array") types |= kArray;
          else if (s == "string") types |= kString;
          else if (s == "integer") types |= kInteger;
          else if (s == "number") types |= kInteger | kFraction;
          else return false;
          return true;
        };
        // A list must be non-empty with every entry a known type; "number" sets both numeric bits,
        // so it admits integers too.
        bool ok = value.is_array() ? !value.empty() : one(value);
        if (value.is_array())
          for (const auto& t : value) ok = ok && one(t);
        if (!ok) return bad(key, "one of the seven JSON types or a list of them");
        own.types = types;
      } else if (key == "enum") {
        if (!value.is_array()) return bad(key, "an array");
        own.values = std::make_shared<const std::vector<Json>>(value.begin(), value.end());
      } else if (key == "const") {
        Node c;
        c.values = std::make_shared<const std::vector<Json>>(1, value);
        auto id = add(std::move(c));
        if (!id) return id;
        parts.push_back(*id);
      } else if (key == "minimum" || key == "maximum" ||
                 ((key == "exclusiveMinimum" || key == "exclusiveMaximum") && is_number(value))) {
        if (!is_number(value)) return bad(key, "a number");
        auto d = parse_decimal(number_text(value));
        if (!d) return unsupported(fmt::format("\"{}\" at {} has more than {} digits", key, at(pointer), kMaxDigits));
        if (key == "minimum") minimum = Bound{*d, false};
        else if (key == "maximum") maximum = Bound{*d, false};
        else if (key == "exclusiveMinimum") exclusive_minimum = Bound{*d, true};
        else exclusive_maximum = Bound{*d, true};
      } else if (key == "exclusiveMinimum" || key == "exclusiveMaximum") {
        if (!value.is_boolean()) return bad(key, "a number or a boolean");
        (key == "exclusiveMinimum" ? minimum_exclusive : maximum_exclusive) = value.get<bool>();
      } else if (key == "multipleOf") {
        auto d = is_number(value) ? parse_decimal(number_text(value)) : std::nullopt;
        // The sign is read from the text too when it has too many digits to parse, so -1e500 is
        // called invalid rather than unsupported.
        if (!is_number(value) || (d && (d->negative || d->zero())) ||
            (!d && number_text(value).starts_with('-')))
          return bad(key, "a number above 0");
        // Only what multiples_of can express is taken, so number_terminals can rely on its
        // pattern.
        if (!d || !multiples_of(*d))
          return unsupported(fmt::format("\"multipleOf\": {} at {} is not supported (only powers of ten and "
                                         "whole divisors of 1000)",
                                         common::excerpt(text_of(value)), at(pointer)));
        own.multiple_of.push_back(*d);
      } else if (key == "minLength" || key == "maxLength" || key == "minItems" || key == "maxItems") {
        const auto n = count(value);
        if (!n) return bad(key, "a whole number, 0 or more");
        if (key == "minLength") {
          if (*n > kMaxLength)
            return unsupported(fmt::format("\"minLength\" {} at {} is too large: above {}, the longest length enforced",
                                           common::excerpt(text_of(value)), at(pointer), kMaxLength));
          own.min_length = *n;
        } else if (key == "maxLength") {
          // maxLength and maxItems above their limits are lowered to them, while minLength and
          // minItems above them are refused.
          own.max_length = std::min(*n, kMaxLength);
        } else if (key == "minItems") {
          if (*n > kMaxItems)
            return unsupported(fmt::format("\"minItems\" {} at {} is too large: above {}, the largest count enforced",
                                           common::excerpt(text_of(value)), at(pointer), kMaxItems));
          own.min_items = *n;
        } else {
          own.max_items = std::min(*n, kMaxItems);
        }
      } else if (key == "pattern") {
        if (!is_text(value)) return bad(key, "a string");
        const auto& text = value.get_ref<const std::string&>();
        auto p = whole_text_pattern(text);
        if (!p)
          return unsupported(fmt::format("pattern {} at {}: {}", shown_text(text), at(pointer), p.error()));
        // Compiled here only to report a bad pattern at its place in the schema; regex_of compiles
        // it again for the terminal.
        if (auto re = Regex::compile(*p, 1, Regex::Text::JsonString); !re)
          return invalid(fmt::format("pattern {} at {}: {}", shown_text(text), at(pointer),
                                     re.error().message()));
        own.patterns.push_back(std::move(*p));
      } else if (key == "format") {
        if (!is_text(value)) return bad(key, "a string");
        auto p = format_patterns(value.get_ref<const std::string&>());
        if (!p)
          return unsupported(fmt::format("the format {} (at {}) is not supported",
                                         shown_text(value.get_ref<const std::string&>()), at(pointer)));
        own.patterns.insert(own.patterns.end(), p->begin(), p->end());
      } else if (key == "properties") {
        if (!value.is_object()) return bad(key, "an object");
        for (const auto& [name, sub] : value.items()) {
          auto id = build_at(sub, here(key) + "/" + escape_token(name), depth + 1);
          if (!id) return id;
          own.properties.emplace_back(name, *id);
        }
      } else if (key == "required") {
        if (value.is_boolean())
          return unsupported(fmt::format("\"required\": {} at {} is draft 3's form; use a list of names",
                                         common::excerpt(text_of(value)), at(pointer)));
        if (!value.is_array()) return bad(key, "an array of names");
        for (const auto& name : value) {
          if (!is_text(name)) return bad(key, "an array of names");
          const auto& s = name.get_ref<const std::string&>();
          // A repeated name is kept once.
          if (std::find(own.required.begin(), own.required.end(), s) == own.required.end()) own.required.push_back(s);
        }
      } else if (key == "additionalProperties") {
        auto id = build_at(value, here(key), depth + 1);
        if (!id) return id;
        own.additional = *id;
      } else if (key == "items") {
        // An items array is draft 4's list of positions and prefixItems the later form; both at
        // once is refused after the loop.
        if (value.is_array()) items_list = &value;
        else items_schema = &value;
      } else if (key == "prefixItems") {
        if (!value.is_array()) return bad(key, "an array of schemas");
        prefix_items = &value;
      } else if (key == "additionalItems") {
        additional_items = &value;
      } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
        if (!value.is_array() || value.empty()) return bad(key, "a non-empty array of schemas");
        std::vector<int> subs;
        for (std::size_t i = 0; i < value.size(); ++i) {
          auto id = build_at(value[i], here(key) + "/" + std::to_string(i), depth + 1);
          if (!id) return id;
          subs.push_back(*id);
        }
        if (key == "allOf") {
          parts.insert(parts.end(), subs.begin(), subs.end());
        } else {
          auto id = one_of(std::move(subs));
          if (!id) return id;
          parts.push_back(*id);
        }
      } else if (key == "$ref") {
        if (!is_text(value)) return bad(key, "a string");
        auto id = reference(value.get_ref<const std::string&>(), pointer, depth);
        if (!id) return id;
        parts.push_back(*id);
      } else if (key == "uniqueItems") {
        if (!value.is_boolean()) return bad(key, "a boolean");
        if (value.get<bool>())
          return unsupported(fmt::format("the keyword \"uniqueItems\": true (at {}) is not supported", at(pointer)));
      } else if (key == "nullable") {
        if (!value.is_boolean()) return bad(key, "a boolean");
        nullable = value.get<bool>();
      } else if ((key == "$id" || key == "id") && is_text(value) && !pointer.empty()) {
        return unsupported(fmt::format("\"{}\" at {}: schemas with their own base URI inside the document "
                                       "are not supported",
                                       key, at(pointer)));
      }
    }
    // Draft 4's boolean exclusivity applies to whichever of minimum and maximum is given, then the
    // numeric exclusive bounds are folded in: minimum 3 with exclusiveMinimum 5 keeps 5 exclusive.
    if (minimum) minimum->exclusive = minimum_exclusive;
    if (maximum) maximum->exclusive = maximum_exclusive;
    own.minimum = stricter(minimum, exclusive_minimum, false);
    own.maximum = stricter(maximum, exclusive_maximum, true);
    if (items_list && prefix_items) return bad("items", "a schema when \"prefixItems\" is given");
    if (items_list || prefix_items) {
      for (std::size_t i = 0; i < (items_list ? items_list : prefix_items)->size(); ++i) {
        const std::string where = here(items_list ? "items" : "prefixItems") + "/" + std::to_string(i);
        auto id = build_at((*(items_list ? items_list : prefix_items))[i], where, depth + 1);
        if (!id) return id;
        own.prefix.push_back(*id);
      }
    }
    // Draft 4 gives the items after a list in additionalItems, later drafts in items.
    const Json* rest = items_list ? additional_items : items_schema;
    if (rest) {
      auto id = build_at(*rest, here(items_list ? "additionalItems" : "items"), depth + 1);
      if (!id) return id;
      own.items = *id;
    }
    // A schema with no constraint of its own, such as {} or one holding only $ref, adds no node,
    // so its parts alone decide, and with no parts it is kAny.
    const bool constrains = own.types != kAllTypes || own.values || own.minimum || own.maximum ||
                            !own.multiple_of.empty() || own.min_length > 0 || own.max_length ||
                            !own.patterns.empty() || !own.properties.empty() || !own.required.empty() ||
                            own.additional != kAny || !own.prefix.empty() || own.items != kAny ||
                            own.min_items > 0 || own.max_items;
    std::expected<int, GrammarError> result = kAny;
    if (constrains) result = add(std::move(own));
    if (!result) return result;
    // Parts are combined lazily: both() may only record a Both node here.
    for (int p : parts) {
      result = both(*result, p);
      if (!result) return result;
    }
    // nullable widens the whole result, parts included, to a Union with a null-only node.
    if (nullable) {
      Node null_only;
      null_only.types = kNull;
      auto n = add(std::move(null_only));
      if (!n) return n;
      result = one_of({*result, *n});
    }
    return result;
  }

  // ------------------------------------------------------------ resolving and merging

  // The Schema or Union node `id` stands for.
  std::expected<int, GrammarError> resolve(int id, int depth = 0) {
    if (depth > kMaxDepth)
      return too_complex(fmt::format("allOf and $ref combinations nested more than {} deep", kMaxDepth));
    for (std::size_t steps = 0; nodes_[id].kind == Node::Kind::Alias; ++steps) {
      if (steps > nodes_.size())
        return invalid("a $ref refers to itself without any schema in between");
      id = nodes_[id].a;
    }
    if (nodes_[id].kind != Node::Kind::Both) return id;
    if (auto it = resolved_.find(id); it != resolved_.end()) {
      if (it->second < 0)
        return invalid("a schema combines itself with allOf or $ref without any schema in between");
      return it->second;
    }
    resolved_[id] = -1;
    auto a = resolve(nodes_[id].a, depth + 1);
    if (!a) return a;
    auto b = resolve(nodes_[id].b, depth + 1);
    if (!b) return b;
    auto merged = merge(*a, *b);
    if (!merged) return merged;
    resolved_[id] = *merged;
    return merged;
  }

  // Schema or Union nodes `a` and `b` at once.
  std::expected<int, GrammarError> merge(int a, int b) {
    if (a == kAny || a == b) return b;
    if (b == kAny) return a;
    if (a == kNever || b == kNever) return kNever;
    for (int side = 0; side < 2; ++side) {
      const int u = side == 0 ? a : b, other = side == 0 ? b : a;
      if (nodes_[u].kind != Node::Kind::Union) continue;
      std::vector<int> alts;
      // The alternatives are copied because both() may add nodes and move nodes_.
      for (int alt : std::vector<int>(nodes_[u].alternatives)) {
        auto m = side == 0 ? both(alt, other) : both(other, alt);
        if (!m) return m;
        alts.push_back(*m);
      }
      return one_of(std::move(alts));
    }
    // Copies, not references: add() and both() below grow nodes_.
    const Node x = nodes_[a], y = nodes_[b];
    Node m;
    m.types = x.types & y.types;
    if (x.values && y.values) {
      // Values in both lists compared by value_key, so 1 and 1.0 are one value; the order is x's.
      const auto& in_y = keys_of(y.values);
      auto both_values = std::make_shared<std::vector<Json>>();
      for (const auto& v : *x.values)
        if (in_y.contains(value_key(v))) both_values->push_back(v);
      m.values = std::move(both_values);
    } else {
      m.values = x.values ? x.values : y.values;
    }
    m.minimum = stricter(x.minimum, y.minimum, false);
    m.maximum = stricter(x.maximum, y.maximum, true);
    m.multiple_of = x.multiple_of;
    m.multiple_of.insert(m.multiple_of.end(), y.multiple_of.begin(), y.multiple_of.end());
    m.min_length = std::max(x.min_length, y.min_length);
    m.max_length = x.max_length && y.max_length ? std::min(*x.max_length, *y.max_length)
                                                : (x.max_length ? x.max_length : y.max_length);
    m.patterns = x.patterns;
    m.patterns.insert(m.patterns.end(), y.patterns.begin(), y.patterns.end());
    // A name one side does not declare falls under that side's additionalProperties.
    const auto property = [](const Node& n, const std::string& name) {
      for (const auto& [k, v] : n.properties)
        if (k == name) return v;
      return n.additional;
    };
    std::vector<std::string> names;
    for (const auto* n : {&x, &y})
      for (const auto& [k, v] : n->properties)
        if (std::find(names.begin(), names.end(), k) == names.end()) names.push_back(k);
    for (const auto& name : names) {
      auto s = both(property(x, name), property(y, name));
      if (!s) return s;
      m.properties.emplace_back(name, *s);
    }
    m.required = x.required;
    for (const auto& r : y.required)
      if (std::find(m.required.begin(), m.required.end(), r) == m.required.end()) m.required.push_back(r);
    auto additional = both(x.additional, y.additional);
    if (!additional) return additional;
    m.additional = *additional;
    for (std::size_t i = 0; i < std::max(x.prefix.size(), y.prefix.size()); ++i) {
      // Positions beyond one side's prefix take that side's items schema, so a prefix of two
      // merged with one of three yields three positions.
      auto s = both(i < x.prefix.size() ? x.prefix[i] : x.items, i < y.prefix.size() ? y.prefix[i] : y.items);
      if (!s) return s;
      m.prefix.push_back(*s);
    }
    auto items = both(x.items, y.items);
    if (!items) return items;
    m.items = *items;
    m.min_items = std::max(x.min_items, y.min_items);
    m.max_items = x.max_items && y.max_items ? std::min(*x.max_items, *y.max_items)
                                             : (x.max_items ? x.max_items : y.max_items);
    return add(std::move(m));
  }

  // ------------------------------------------------------------ terminals

  int terminal(std::string pattern, Regex::Text text, std::vector<std::string> also = {}, std::string name = {}) {
    // Terminals are shared by text mode, pattern and extra patterns; the '\0' before each extra
    // pattern keeps different splits from making one key.
    std::string key = std::string(text == Regex::Text::JsonString ? "s" : "u") + pattern;
    for (const auto& a : also) key += '\0' + a;
    if (auto it = terminal_index_.find(key); it != terminal_index_.end()) return it->second;
    const int index = static_cast<int>(g_.terminals.size());
    LarkGrammar::Terminal t;
    // Named by its pattern, cut short: errors quote the name.
    t.name = !name.empty() ? std::move(name)
             : text == Regex::Text::JsonString ? "\"" + common::excerpt(pattern) + "\""
                                                : common::excerpt(pattern);
    t.pattern = std::move(pattern);
    t.also = std::move(also);
    t.text = text;
    g_.terminals.push_back(std::move(t));
    terminal_index_.emplace(std::move(key), index);
    return index;
  }

  // The terminal's automaton; one matching nothing (the error kept for run()) when a pattern
  // does not compile.
  Regex& regex_of(int terminal) {
    auto it = regexes_.find(terminal);
    if (it == regexes_.end()) {
      const auto& t = g_.terminals[terminal];
      std::vector<Regex> parts;
      for (std::size_t i = 0; i <= t.also.size(); ++i) {
        auto re = Regex::compile(i == 0 ? t.pattern : t.also[i - 1], Regex::kDefaultDfaStates, t.text);
        if (!re) {
          // Only the first compile error is kept, for run() to return once emission is done.
          if (!regex_error_) regex_error_ = re.error();
          re = Regex::compile("[^\\s\\S]");
        }
        parts.push_back(std::move(*re));
      }
      // The main pattern and every extra one are intersected into one automaton, built once per
      // terminal.
      it = regexes_.emplace(terminal, Regex::intersect(std::move(parts))).first;
    }
    return it->second;
  }

  // Some text matches the terminal: automata keep only states from which a match is reachable.
  // A string's limits together may be too many to search for a text meeting all of them: that
  // is refused, not taken as admitting no text.
  bool nonempty(int terminal) {
    auto& re = regex_of(terminal);
    if (re.start_unproven() && !regex_error_)
      regex_error_ = too_complex(fmt::format("the string limits {} together are too complex to check: no text "
                                             "meeting all of them was found within a bounded search",
                                             g_.terminals[terminal].name)).error();
    return re.start() != Regex::kDead;
  }

  // A single byte written as \x{..}, so '{', '[' and the like stay literal.
  int punctuation(char c) { return terminal(fmt::format("\\x{{{:X}}}", static_cast<int>(c)), Regex::Text::Utf8); }
  // A member name is matched in JSON string mode, while literal() matches a value's compact text
  // in UTF-8 mode.
  int key(const std::string& name) { return terminal(literal_pattern(name), Regex::Text::JsonString); }
  // A value written as the schema wrote it.
  int literal(const Json& v) { return terminal(literal_pattern(text_of(v)), Regex::Text::Utf8); }

  // The length limit and every pattern become one terminal, the first as its main pattern and the
  // rest as extra patterns that must all match. minLength 2 with maxLength 5 gives [\s\S]{2,5};
  // with no limit at all the terminal takes any string. Contradicting limits, or limits no text
  // meets, leave the node no strings.
  std::optional<int> string_terminal(const Node& n) {
    if (n.max_length && n.min_length > *n.max_length) return std::nullopt;
    std::vector<std::string> parts;
    if (n.min_length > 0 || n.max_length)
      parts.push_back(n.max_length ? fmt::format("[\\s\\S]{{{},{}}}", n.min_length, *n.max_length)
                                   : fmt::format("[\\s\\S]{{{},}}", n.min_length));
    parts.insert(parts.end(), n.patterns.begin(), n.patterns.end());
    if (parts.empty()) parts.push_back("[\\s\\S]*");
    std::string first = std::move(parts.front());
    parts.erase(parts.begin());
    const int t = terminal(std::move(first), Regex::Text::JsonString, std::move(parts));
    if (!nonempty(t)) return std::nullopt;
    return t;
  }

  // Bounded numbers split into a terminal for unsigned texts and one for negative ones, each the
  // plain number pattern intersected with the multiples and bound patterns, and without an
  // exponent form. For type integer with minimum -2.5 and maximum 10, the negative terminal is '-'
  // with a magnitude above 0 and at most 2.5, so -1 and -2, and the unsigned one takes 0 through
  // 10.
  std::vector<int> number_terminals(const Node& n) {
    const bool fractions = (n.types & kFraction) != 0;
    const std::string base = std::string("(?:0|[1-9][0-9]*)") + (fractions ? "(?:\\.[0-9]+)?" : "");
    // Exponents of two digits at most: "1e999" is valid JSON that parsers read as infinity or
    // refuse.
    if (!n.minimum && !n.maximum && n.multiple_of.empty())
      return {terminal("-?" + base + (fractions ? "(?:[eE][+-]?[0-9]{1,2})?" : ""), Regex::Text::Utf8)};
    std::vector<std::string> multiples;
    for (const auto& m : n.multiple_of) multiples.push_back(*multiples_of(m));
    std::vector<int> out;
    const auto& lo = n.minimum;
    const auto& hi = n.maximum;
    // Unsigned texts.
    if (!hi || !(hi->value.negative || (hi->value.zero() && hi->exclusive))) {
      std::vector<std::string> also = multiples;
      if (hi) also.push_back(at_most(hi->value, hi->exclusive, fractions));
      if (lo && !lo->value.negative && !(lo->value.zero() && !lo->exclusive))
        also.push_back(at_least(lo->value, lo->exclusive, fractions));
      out.push_back(terminal(base, Regex::Text::Utf8, std::move(also)));
    }
    // Negative texts: "-" and a magnitude above zero.
    if (!lo || lo->value.negative) {
      std::vector<std::string> also = multiples;
      if (hi && hi->value.negative) also.push_back("-" + at_least(hi->value.magnitude(), hi->exclusive, fractions));
      else also.push_back("-" + at_least(Decimal{}, true, fractions));
      if (lo) also.push_back("-" + at_most(lo->value.magnitude(), lo->exclusive, fractions));
      out.push_back(terminal("-" + base, Regex::Text::Utf8, std::move(also)));
    }
    // Terminals no text matches are dropped; nonempty() may record an error on the way.
    std::erase_if(out, [&](int t) { return !nonempty(t); });
    return out;
  }

  // ------------------------------------------------------------ validating enum values

  // Whether the grammar of `id` accepts `v` written compactly; `skip_values` leaves out the
  // node's own enum.
  std::expected<bool, GrammarError> accepts(int id, const Json& v, int depth, bool skip_values = false) {
    if (depth > kMaxDepth)
      return too_complex(fmt::format("an enum value nested more than {} deep", kMaxDepth));
    auto r = resolve(id);
    if (!r) return std::unexpected(r.error());
    const Node& node = nodes_[*r];
    if (node.kind == Node::Kind::Union) {
      // Alternatives are copied, and the node below too, because the recursive calls resolve and
      // merge, which adds nodes.
      for (int alt : std::vector<int>(node.alternatives)) {
        auto ok = accepts(alt, v, depth + 1);
        if (!ok || *ok) return ok;
      }
      return false;
    }
    const Node n = node;
    if (!skip_values && n.values && !keys_of(n.values).contains(value_key(v))) return false;
    const auto matches = [&](int t) { return regex_of(t).matches(text_of(v)); };
    if (is_number(v)) {
      // A listed number is written as listed, even where the number terminals would write it
      // otherwise (1e2, an exponent of three digits): its type, bounds and multiples are
      // checked on its value, so 1e2 and 1.0 are integers.
      const Scientific x = scientific(number_text(v));
      // Digits beyond the point make a fraction: 2.5 (digits 25, point 1) is one, 1e2 (digits 1,
      // point 3) is not.
      const bool fraction = static_cast<long long>(x.digits.size()) > x.point;
      if (!(n.types & (fraction ? kFraction : kInteger))) return false;
      const auto beyond = [&](const std::optional<Bound>& b, int side) {
        if (!b) return false;
        // Bounds compare exactly through their decimal text: c is -1 when x is below the bound;
        // below the minimum, above the maximum or equal to an exclusive bound rejects.
        const int c = compare(x, scientific(b->value.text()));
        return c == side || (c == 0 && b->exclusive);
      };
      if (beyond(n.minimum, -1) || beyond(n.maximum, 1)) return false;
      for (const auto& m : n.multiple_of) {
        const auto whole = is_multiple(x, scientific(m.text()));
        if (!whole)
          return unsupported(fmt::format("\"multipleOf\": {} is not supported (only powers of ten and whole "
                                         "divisors of 1000)", m.text()));
        if (!*whole) return false;
      }
      return true;
    }
    switch (v.type()) {
      case Json::value_t::null: return (n.types & kNull) != 0;
      case Json::value_t::boolean: return (n.types & kBoolean) != 0;
      case Json::value_t::string: {
        if (!(n.types & kString)) return false;
        const auto t = string_terminal(n);
        return t && matches(*t);
      }
      case Json::value_t::object: {
        if (!(n.types & kObject)) return false;
        for (const auto& r2 : n.required)
          if (!v.contains(r2)) return false;
        for (const auto& [k, sub] : v.items()) {
          // A member name not declared falls under additionalProperties.
          int s = n.additional;
          for (const auto& [name, p] : n.properties)
            if (name == k) s = p;
          auto ok = accepts(s, sub, depth + 1);
          if (!ok || !*ok) return ok;
        }
        return true;
      }
      case Json::value_t::array: {
        // Counts are checked first, then each position against its prefix schema or, past the
        // prefix, the items schema.
        if (!(n.types & kArray) || v.size() < n.min_items || (n.max_items && v.size() > *n.max_items)) return false;
        for (std::size_t i = 0; i < v.size(); ++i) {
          auto ok = accepts(i < n.prefix.size() ? n.prefix[i] : n.items, v[i], depth + 1);
          if (!ok || !*ok) return ok;
        }
        return true;
      }
      default: return false;
    }
  }

  // ------------------------------------------------------------ grammar

  std::expected<void, GrammarError> rule(int lhs, std::vector<Symbol> rhs) {
    symbols_ += rhs.size() + 1;
    if (symbols_ > kMaxSymbols)
      return too_complex(fmt::format("the grammar would hold more than {} symbols", kMaxSymbols));
    g_.rules.push_back({lhs, std::move(rhs)});
    return {};
  }

  int nonterminal(std::string name) {
    g_.nonterminals.push_back(std::move(name));
    return static_cast<int>(g_.nonterminals.size()) - 1;
  }

  // The nonterminal of a node, its rules emitted later.
  std::expected<Symbol, GrammarError> symbol(int id) {
    auto r = resolve(id);
    if (!r) return std::unexpected(r.error());
    if (auto it = nonterminal_of_.find(*r); it != nonterminal_of_.end()) return LarkGrammar::nonterminal(it->second);
    const int n = nonterminal(fmt::format("schema{}", *r));
    nonterminal_of_.emplace(*r, n);
    pending_.push_back(*r);
    return LarkGrammar::nonterminal(n);
  }

  // Spells a container value with punctuation, member-name and value terminals in the value's own
  // member order, so the rule matches that compact text alone; nesting is bounded by kMaxDepth.
  std::expected<void, GrammarError> literal_symbols(const Json& v, std::vector<Symbol>& out, int depth) {
    if (depth > kMaxDepth) return too_complex(fmt::format("an enum value nested more than {} deep", kMaxDepth));
    if (v.is_object()) {
      out.push_back(punctuation('{'));
      bool first = true;
      for (const auto& [k, sub] : v.items()) {
        if (!first) out.push_back(punctuation(','));
        first = false;
        out.push_back(key(k));
        out.push_back(punctuation(':'));
        if (auto r = literal_symbols(sub, out, depth + 1); !r) return r;
      }
      out.push_back(punctuation('}'));
    } else if (v.is_array()) {
      out.push_back(punctuation('['));
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(punctuation(','));
        if (auto r = literal_symbols(v[i], out, depth + 1); !r) return r;
      }
      out.push_back(punctuation(']'));
    } else {
      out.push_back(literal(v));
    }
    return {};
  }

  // When the node `id` stands for is a list of scalar values only, appends the compact texts of
  // those it accepts to `words` and answers true.
  std::expected<bool, GrammarError> scalar_values(int id, std::vector<std::string>& words) {
    auto r = resolve(id);
    if (!r) return std::unexpected(r.error());
    const Node& node = nodes_[*r];
    if (node.kind != Node::Kind::Schema || !node.values) return false;
    const auto values = node.values;
    // Containers are spelled symbol by symbol and cannot join one terminal, so such a list is
    // emitted the ordinary way.
    if (std::any_of(values->begin(), values->end(), [](const Json& v) { return v.is_object() || v.is_array(); }))
      return false;
    for (const auto& v : *values) {
      // Each listed value must still meet the node's other constraints; skip_values avoids
      // checking it against the list it came from.
      auto ok = accepts(*r, v, 0, true);
      if (!ok) return std::unexpected(ok.error());
      if (*ok) words.push_back(text_of(v));
    }
    return true;
  }

  // One terminal matching exactly the texts of `words`.
  int one_of_words(std::vector<std::string> words) {
    // Sorted and without duplicates, so equal word sets make equal patterns and share a terminal
    // through terminal()'s key; the name quotes a bounded excerpt of the words for errors.
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    if (words.size() == 1) return terminal(literal_pattern(words[0]), Regex::Text::Utf8);
    std::string pattern = "(?:";
    for (std::size_t i = 0; i < words.size(); ++i) pattern += (i ? "|" : "") + literal_pattern(words[i]);
    pattern += ")";
    return terminal(std::move(pattern), Regex::Text::Utf8, {},
                    fmt::format("one of {} values ({})", words.size(),
                                common::join_bounded(words, ", ", [](const std::string& w) -> const std::string& { return w; },
                                                     40, 200)));
  }

  // A Union gets one rule per alternative that is not a scalar list, plus one for a terminal of
  // all the listed scalars. A node with listed values gets one rule per accepted container and one
  // for its scalars. Any other node gets rules for each type it allows; a node allowing none gets
  // no rules, and prune() then removes whatever refers to it.
  std::expected<void, GrammarError> emit(int id) {
    const int lhs = nonterminal_of_.at(id);
    // The scalar values of enum and const lists (anyOf and oneOf of them included) all go into
    // one terminal: a list of thousands of names then lexes as one trie instead of thousands
    // of terminals, each of them tried at every step.
    std::vector<std::string> words;
    if (nodes_[id].kind == Node::Kind::Union) {
      for (int alt : std::vector<int>(nodes_[id].alternatives)) {
        auto listed = scalar_values(alt, words);
        if (!listed) return std::unexpected(listed.error());
        if (*listed) continue;
        auto s = symbol(alt);
        if (!s) return std::unexpected(s.error());
        if (auto r = rule(lhs, {*s}); !r) return r;
      }
      if (!words.empty()) return rule(lhs, {one_of_words(std::move(words))});
      return {};
    }
    // A copy, since symbol() and the emit helpers can add nodes.
    const Node n = nodes_[id];
    if (n.values) {
      for (const auto& v : *n.values) {
        auto ok = accepts(id, v, 0, true);
        if (!ok) return std::unexpected(ok.error());
        if (!*ok) continue;
        if (!v.is_object() && !v.is_array()) {
          words.push_back(text_of(v));
          continue;
        }
        std::vector<Symbol> rhs;
        if (auto r = literal_symbols(v, rhs, 0); !r) return r;
        if (auto r = rule(lhs, std::move(rhs)); !r) return r;
      }
      if (!words.empty()) return rule(lhs, {one_of_words(std::move(words))});
      return {};
    }
    if (n.types & kNull)
      if (auto r = rule(lhs, {literal(nullptr)}); !r) return r;
    if (n.types & kBoolean) {
      if (auto r = rule(lhs, {literal(true)}); !r) return r;
      if (auto r = rule(lhs, {literal(false)}); !r) return r;
    }
    if (n.types & kString)
      if (const auto t = string_terminal(n))
        if (auto r = rule(lhs, {*t}); !r) return r;
    if (n.types & (kInteger | kFraction))
      for (int t : number_terminals(n))
        if (auto r = rule(lhs, {t}); !r) return r;
    if (n.types & kObject)
      if (auto r = emit_object(lhs, n); !r) return r;
    if (n.types & kArray)
      if (auto r = emit_array(lhs, n); !r) return r;
    return {};
  }

  // Declared properties in order, each present or (when optional) left out, then additional
  // ones: tail[i][c] derives the members from property i on, c telling whether a comma must
  // come before the next member.
  std::expected<void, GrammarError> emit_object(int lhs, const Node& n) {
    auto properties = n.properties;
    // A required name not declared is appended with the additionalProperties schema so it is
    // spelled out; when that schema is kNever the member derives nothing and neither does the
    // object.
    for (const auto& r : n.required)
      if (std::none_of(properties.begin(), properties.end(), [&](const auto& p) { return p.first == r; }))
        properties.emplace_back(r, n.additional);
    const std::size_t count = properties.size();
    std::vector<std::array<int, 2>> tail(count + 1);
    // Two nonterminals per position: c = 0 before any member, with no comma, and c = 1 after one,
    // with a comma first.
    for (auto& t : tail) t = {nonterminal("members"), nonterminal("members")};
    const int comma = punctuation(','), colon = punctuation(':');
    auto additional = symbol(n.additional);
    if (!additional) return std::unexpected(additional.error());
    for (int c = 0; c < 2; ++c)
      if (auto r = rule(tail[count][c], {}); !r) return r;
    // Extra members come only when additionalProperties resolves to something other than kNever,
    // after the declared ones, with names matching none of the declared or required names.
    if (n.additional != kNever && resolve(n.additional).value_or(kNever) != kNever) {
      std::vector<std::string> names;
      for (const auto& p : properties) names.push_back(p.first);
      const int extra_key = terminal(excluding(names), Regex::Text::JsonString);
      const int extra = nonterminal("additional");  // k:v (, k:v)*
      if (auto r = rule(extra, {extra_key, colon, *additional}); !r) return r;
      if (auto r = rule(extra, {LarkGrammar::nonterminal(extra), comma, extra_key, colon, *additional}); !r) return r;
      if (auto r = rule(tail[count][0], {LarkGrammar::nonterminal(extra)}); !r) return r;
      if (auto r = rule(tail[count][1], {comma, LarkGrammar::nonterminal(extra)}); !r) return r;
    }
    // Built from the last property back, since each tail refers to the next.
    for (std::size_t i = count; i-- > 0;) {
      const auto& [name, schema] = properties[i];
      auto value = symbol(schema);
      if (!value) return std::unexpected(value.error());
      const bool required = std::find(n.required.begin(), n.required.end(), name) != n.required.end();
      for (int c = 0; c < 2; ++c) {
        std::vector<Symbol> rhs;
        if (c) rhs.push_back(comma);
        rhs.insert(rhs.end(), {key(name), colon, *value, LarkGrammar::nonterminal(tail[i + 1][1])});
        if (auto r = rule(tail[i][c], std::move(rhs)); !r) return r;
        if (!required)
          if (auto r = rule(tail[i][c], {LarkGrammar::nonterminal(tail[i + 1][c])}); !r) return r;
      }
    }
    return rule(lhs, {punctuation('{'), LarkGrammar::nonterminal(tail[0][0]), punctuation('}')});
  }

  // after[j] derives the items from position j on; positions before max(prefix, minItems) are
  // spelled out one by one, the rest is a loop or, under maxItems, a chain of optional items.
  std::expected<void, GrammarError> emit_array(int lhs, const Node& n) {
    const std::size_t limit = n.max_items ? *n.max_items : std::numeric_limits<std::size_t>::max();
    const std::size_t spelled = std::max(n.prefix.size(), n.min_items);
    // minItems above maxItems leaves the array without a rule, so it derives nothing.
    if (n.min_items > limit) return {};
    const std::size_t chain = std::min(limit, n.max_items ? *n.max_items : spelled);
    const int comma = punctuation(',');
    std::vector<int> after(chain + 1);
    for (auto& a : after) a = nonterminal("items");
    for (std::size_t j = 0; j <= chain; ++j) {
      if (j >= n.min_items)
        if (auto r = rule(after[j], {}); !r) return r;
      const int schema = j < n.prefix.size() ? n.prefix[j] : n.items;
      if (j == chain) {
        // No loop when the limit is reached or items is false, so a prefix with items false stops
        // at the prefix.
        if (j < limit && schema != kNever) {
          // Unbounded: item (, item)* after the spelled-out positions.
          auto item = symbol(schema);
          if (!item) return std::unexpected(item.error());
          const int loop = nonterminal("more");
          if (auto r = rule(loop, {}); !r) return r;
          if (auto r = rule(loop, {LarkGrammar::nonterminal(loop), comma, *item}); !r) return r;
          std::vector<Symbol> rhs;
          if (j) rhs.push_back(comma);
          rhs.insert(rhs.end(), {*item, LarkGrammar::nonterminal(loop)});
          if (auto r = rule(after[j], std::move(rhs)); !r) return r;
        }
        break;
      }
      auto item = symbol(schema);
      if (!item) return std::unexpected(item.error());
      std::vector<Symbol> rhs;
      if (j) rhs.push_back(comma);
      rhs.insert(rhs.end(), {*item, LarkGrammar::nonterminal(after[j + 1])});
      if (auto r = rule(after[j], std::move(rhs)); !r) return r;
    }
    return rule(lhs, {punctuation('['), LarkGrammar::nonterminal(after[0]), punctuation(']')});
  }

  // Drops the rules that derive no text, so the parser never predicts them.
  std::expected<LarkGrammar, GrammarError> prune() {
    std::vector<char> productive(g_.nonterminals.size(), 0);
    const auto ok = [&](Symbol s) { return s >= 0 || productive[LarkGrammar::nonterminal_index(s)] != 0; };
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& r : g_.rules)
        if (!productive[r.lhs] && std::all_of(r.rhs.begin(), r.rhs.end(), ok)) {
          productive[r.lhs] = 1;
          changed = true;
        }
    }
    if (!productive[g_.start]) return invalid("the schema admits no value");
    std::erase_if(g_.rules, [&](const LarkGrammar::Rule& r) { return !std::all_of(r.rhs.begin(), r.rhs.end(), ok); });
    return std::move(g_);
  }

  const Json& root_;
  const std::string tag_;  // numbers kept as their text (see tag_numbers)

  // A string starting with the tag is a number tag_numbers moved into a string; with an empty tag
  // no string is.
  bool raw_number(const Json& v) const {
    return !tag_.empty() && v.is_string() && v.get_ref<const std::string&>().starts_with(tag_);
  }
  bool is_number(const Json& v) const { return v.is_number() || raw_number(v); }
  bool is_text(const Json& v) const { return v.is_string() && !raw_number(v); }
  std::string number_text(const Json& v) const {
    return raw_number(v) ? v.get_ref<const std::string&>().substr(tag_.size()) : v.dump();
  }
  // Compact JSON, each number in its own text.
  std::string text_of(const Json& v) const {
    if (v.is_object()) {
      std::string out = "{";
      for (const auto& [k, sub] : v.items()) out += (out.size() > 1 ? "," : "") + Json(k).dump() + ":" + text_of(sub);
      return out + "}";
    }
    if (v.is_array()) {
      std::string out = "[";
      for (const auto& sub : v) out += (out.size() > 1 ? "," : "") + text_of(sub);
      return out + "]";
    }
    return is_number(v) ? number_text(v) : v.dump();
  }
  // Equal for values JSON Schema takes as equal: numbers by value, objects whatever their
  // members' order.
  std::string value_key(const Json& v) const {
    if (is_number(v)) return "n" + number_key(number_text(v));
    if (v.is_array()) {
      std::string out = "[";
      for (const auto& sub : v) out += value_key(sub) + ",";
      return out + "]";
    }
    if (v.is_object()) {
      std::vector<std::string> members;
      for (const auto& [k, sub] : v.items()) members.push_back(Json(k).dump() + ":" + value_key(sub));
      std::sort(members.begin(), members.end());
      std::string out = "{";
      for (const auto& m : members) out += m + ",";
      return out + "}";
    }
    return v.dump();
  }
  // The value keys of a list of values, made once per list.
  const std::unordered_set<std::string>& keys_of(const std::shared_ptr<const std::vector<Json>>& values) {
    auto [it, fresh] = value_keys_.try_emplace(values.get());
    if (fresh) {
      it->second.list = values;
      for (const auto& v : *values) it->second.keys.insert(value_key(v));
    }
    return it->second.keys;
  }
  std::vector<Node> nodes_;
  // Keyed by the list's address; the entry holds the list, so no other list can take its place.
  struct ValueKeys {
    std::shared_ptr<const std::vector<Json>> list;
    std::unordered_set<std::string> keys;
  };
  std::unordered_map<const std::vector<Json>*, ValueKeys> value_keys_;
  // Canonical JSON pointer to the Alias built for it.
  std::map<std::string, int> by_pointer_;
  // The Both node of each ordered pair.
  std::map<std::pair<int, int>, int> both_;
  std::unordered_map<int, int> resolved_;  // Both node -> its merge; -1 while merging
  LarkGrammar g_;
  // Symbols counted by rule().
  std::size_t symbols_ = 0;
  // Key made by terminal() to the terminal's index.
  std::unordered_map<std::string, int> terminal_index_;
  std::unordered_map<int, Regex> regexes_;
  // The first pattern compile or complexity error, returned by run() once emission is done.
  std::optional<GrammarError> regex_error_;
  // Resolved node to its nonterminal; a node enters pending_ when it first gets one.
  std::unordered_map<int, int> nonterminal_of_;
  // Resolved nodes waiting for emit(), first in first out.
  std::deque<int> pending_;
};

}  // namespace

// No tag: every string of an already parsed document stays a string, and numbers are whatever the
// parsed values hold.
std::expected<LarkGrammar, GrammarError> compile_json_schema(const Json& schema) {
  return SchemaCompiler(schema, "").run();
}

// Tags numbers, parses without exceptions, then passes the tag so the compiler reads tagged
// strings as number texts.
std::expected<LarkGrammar, GrammarError> compile_json_schema(std::string_view text) {
  const TaggedNumbers tagged = tag_numbers(text);
  const auto document = Json::parse(tagged.text, nullptr, false);
  if (document.is_discarded())
    return std::unexpected(GrammarError(GrammarErrorKind::InvalidPattern, "the JSON schema is not valid JSON"));
  return SchemaCompiler(document, tagged.tag).run();
}

}  // namespace corvane::grammar
