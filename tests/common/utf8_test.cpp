#include "common/utf8.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = kFffd;
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},                  // lone 0xFF
      {"\xC0\xAF", r + r},                          // overlong lead bytes are never valid
      {"\xE2\x80", r},                              // truncated 3-byte sequence at the end
      {"\xE2\x80z", r + "z"},                       // truncated then ASCII
      {"\xED\xA0\x80", r + r + r},                  // surrogate: lead accepted only up to 0x9F
      {"\xF4\x90\x80\x80", r + r + r + r},          // beyond U+10FFFF
      {"\xF0\x9F\x98", r},                          // truncated 4-byte sequence
      {"\x80\x80", r + r},                          // stray continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << "input bytes: " << c.in.size();
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, CodePointsRoundTrip) {
  std::string text;
  for (char32_t cp : {U'a', U'\u00E9', U'\u2014', U'\U0001F600', U'\U0010FFFF'}) append_utf8(text, cp);
  std::size_t pos = 0;
  std::u32string back;
  while (auto cp = next_code_point(text, pos)) back.push_back(*cp);
  EXPECT_EQ(back, U"a\u00E9\u2014\U0001F600\U0010FFFF");
  EXPECT_EQ(pos, text.size());
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80" "cuda\xC2\xA0"), "cuda");  // U+3000, U+00A0
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // U+200B is not White_Space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  EXPECT_EQ(ascii_lowercase("CUDA \xC3\x89"), "cuda \xC3\x89");
}

}  // namespace
}  // namespace corvane::common
