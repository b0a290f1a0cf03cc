/*
 * Validates, repairs, decodes and encodes UTF-8, and builds whitespace trimming, ASCII case
 * mapping and quoted debug text on top of that. Every byte-level routine goes through
 * sequence_length. It reports either the length of a well-formed sequence or a negated count of
 * bytes to skip, so validation, lossy repair and decoding agree on where each sequence ends. The
 * output of utf8_lossy always decodes cleanly, and debug_quoted depends on that.
 */
#include "common/utf8.h"

#include <fmt/format.h>

namespace corvane::common {
namespace {

// Length of the well-formed sequence starting at `pos`, or the length of its maximal
// ill-formed subpart negated (at least 1 byte).
int sequence_length(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0 and C1 fall through to the final branch, because they could only start overlong
  // two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The narrowed second-byte range rejects overlong forms after E0 and encoded surrogates after
    // ED. For example, ED A0 80 returns -1 because A0 exceeds 9F, so one replacement covers only
    // the lead byte.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // The raised floor for F0 rejects overlong four-byte forms, and the lowered ceiling for F4
    // stops code points past U+10FFFF. Bytes F5 to FF never start a sequence.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // Running out of text after i bytes reports those i bytes as one truncated subpart. For
    // example, E2 82 at the end of the text gives -2.
    if (pos + i >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // A continuation byte outside its range ends the subpart just before that byte, so the
    // offending byte is examined again as a possible lead byte.
    if (b < l || b > h) return -i;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      // Skipping -n bytes gives one replacement per maximal ill-formed subpart. For example, F0 9F
      // 41 yields -2 at F0, so the output is one replacement followed by "A".
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// The native form is repaired as bytes rather than converted, so a path that is not valid UTF-8
// still yields printable text.
std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const int n = sequence_length(text, pos);
  if (n < 0) return std::nullopt;
  // This point is reached only for well-formed sequences, so the masks below do not recheck
  // continuation bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data() + pos);
  char32_t cp;
  switch (n) {
    case 1: cp = p[0]; break;
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    case 2: cp = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F); break;
    case 3: cp = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
    default:
      cp = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  pos += static_cast<std::size_t>(n);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Each branch picks the shortest length that holds cp. For example, U+20AC takes the three-byte
  // branch and gives E2 82 AC.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // This range covers the run of spaces from U+2000 to U+200A, which the explicit cases above
      // leave out.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    auto cp = next_code_point(text, next);
    // An ill-formed sequence stops trimming in the same way as a non-space character.
    if (!cp || !is_unicode_whitespace(*cp)) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t probe = begin;
    auto cp = next_code_point(text, probe);
    // probe must land exactly on end. Otherwise the bytes between begin and end were not one
    // complete code point, and trimming stops.
    if (!cp || probe != end || !is_unicode_whitespace(*cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // ASCII mapping never changes length, so comparing sizes first avoids building lowercase copies
  // of strings that cannot match.
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

std::string debug_quoted(std::string_view text) {
  const std::string valid = common::utf8_lossy(text);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const std::size_t start = pos;
    // The dereference relies on valid being utf8_lossy output, which always decodes.
    const char32_t cp = *common::next_code_point(valid, pos);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          // Everything else is copied as its own bytes, so non-ASCII text stays readable.
          out.append(valid, start, pos - start);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace corvane::common
