// Pre-tokenizers against the pieces the reference library cuts (its preTokenizeString on the
// same configurations).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "tokenizer/factories.h"

namespace corvane::tokenizer {
namespace {

// A configuration, the text it cuts as one piece that starts the input, and the piece texts the
// reference library returns.
struct Case {
  const char* config;
  std::string text;
  std::vector<std::string> pieces;
};

// The pieces of `text`, which begins the input (its first character stands at offset 0) when
// `starts_input` is set.
std::vector<std::string> pieces_of(const PreTokenizer& p, const std::string& text,
                                   bool starts_input = true) {
  // first becomes the byte length of the text's first code point when the text starts the input.
  // It stays 0 otherwise, and on an empty text, which has no code point to read. The piece carries
  // it as its third field, and PiecesWithAnAddedTokenPassThrough sets that field by hand the same
  // way (1 for "a b").
  std::size_t first = 0;
  if (starts_input && !text.empty()) common::next_code_point(text, first);
  // One piece holding the whole text and no added token; pre_tokenize replaces the vector's
  // contents with the pieces it cuts.
  std::vector<Piece> pieces{Piece{text, std::nullopt, first}};
  // Sized by the text's byte count.
  SearchWork work(text.size());
  p.pre_tokenize(pieces, work);
  // A failure is recorded in work rather than returned, so it is checked here for every case.
  EXPECT_FALSE(work.failed()) << work.error();
  std::vector<std::string> out;
  // Only the piece texts are compared; the other fields of each cut piece are dropped.
  for (const auto& piece : pieces) out.push_back(piece.text);
  return out;
}

TEST(PreTokenizers, CutLikeTheReference) {
  // Split on "ab" over "xxababyyabzz ab": Removed drops each match and gives "xx", "yy" and "zz ",
  // with no empty piece between the two adjacent matches. Contiguous joins adjacent matches into
  // "abab" whether or not invert is set. MergedWithNext with invert gives what MergedWithPrevious
  // without it gives. For Metaspace, a leading space becomes the replacement itself (" lead" gives
  // one "▁lead"), and add_prefix_space true is accepted beside "never", whose scheme then decides.
  // Digits without individual_digits keeps "4٣½" together.
  const std::vector<Case> cases = {
      {R"({"type":"Split","pattern":{"String":"ab"},"behavior":"Removed","invert":false})", "xxababyyabzz ab", {"xx", "yy", "zz "}},
      {R"({"type":"Split","pattern":{"String":"ab"},"behavior":"Removed","invert":true})", "xxababyyabzz ab", {"ab", "ab", "ab", "ab"}},
      {R"({"type":"Split","pattern":{"String":"ab"},"behavior":"Isolated","invert":false})", "xxababyyabzz ab", {"xx", "ab", "ab", "yy", "ab", "zz ", "ab"}},
      {R"({"type":"Split","pattern":{"String":"ab"},"behavior":"MergedWithPrevious","invert":false})", "xxababyyabzz ab", {"xxab", "ab", "yyab", "zz ab"}},
      {R"({"type":"Split","pattern":{"String":"ab"},"behavior":"MergedWithPrevious","invert":true})", "xxababyyabzz ab", {"xx", "ab", "abyy", "abzz ", "ab"}},
      {R"({"type":"Split","pattern":{"String":"ab"},"behavior":"MergedWithNext","invert":false})", "xxababyyabzz ab", {"xx", "ab", "abyy", "abzz ", "ab"}},
      {R"({"type":"Split","pattern":{"String":"ab"},"behavior":"MergedWithNext","invert":true})", "xxababyyabzz ab", {"xxab", "ab", "yyab", "zz ab"}},
      {R"({"type":"Split","pattern":{"String":"ab"},"behavior":"Contiguous","invert":false})", "xxababyyabzz ab", {"xx", "abab", "yy", "ab", "zz ", "ab"}},
      {R"({"type":"Split","pattern":{"String":"ab"},"behavior":"Contiguous","invert":true})", "xxababyyabzz ab", {"xx", "abab", "yy", "ab", "zz ", "ab"}},
      {R"({"type":"Split","pattern":{"Regex":"\\s+"},"behavior":"MergedWithPrevious","invert":false})", "one  two\tthree\n", {"one  ", "two\t", "three\n"}},
      {R"({"type":"Split","pattern":{"Regex":"\\d"},"behavior":"Contiguous","invert":false})", "a12b3 45", {"a", "12", "b", "3", " ", "45"}},
      {R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":true,"trim_offsets":true})", "Hello  world's 12 é!", {"ĠHello", "Ġ", "Ġworld", "'s", "Ġ12", "ĠÃ©", "!"}},
      {R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":true,"trim_offsets":true})", " x", {"Ġx"}},
      {R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":false,"trim_offsets":true})", "a é\n", {"aĠÃ©Ċ"}},
      {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true})", "Hello  world", {"▁Hello", "▁", "▁world"}},
      {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true})", " lead", {"▁lead"}},
      {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"never","split":true})", "Hello  world", {"Hello", "▁", "▁world"}},
      {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":false})", "Hello  world", {"▁Hello▁▁world"}},
      {R"({"type":"Metaspace","replacement":"_","add_prefix_space":true})", "a b", {"_a", "_b"}},
      {R"({"type":"Metaspace","replacement":"_","prepend_scheme":"never","add_prefix_space":false})", "a b", {"a", "_b"}},
      {R"({"type":"Metaspace","replacement":"_","prepend_scheme":"never","add_prefix_space":true})", "a b", {"a", "_b"}},
      {R"({"type":"Whitespace"})", "Hello, world! it's 3.5km_x", {"Hello", ",", "world", "!", "it", "'", "s", "3", ".", "5km_x"}},
      // The reference's \w: "½" and "²" are not word characters, a zero-width joiner is.
      {R"({"type":"Whitespace"})",
       "a\u24d0b \u216bx \u00bdy a\u200db a\u0903b \u00b2z \U0001d400\U0001d401 x\u00b7y a\u0301 a\u2118b",
       {"a\u24d0b", "\u216bx", "\u00bd", "y", "a\u200db", "a\u0903b", "\u00b2", "z",
        "\U0001d400\U0001d401", "x", "\u00b7", "y", "a\u0301", "a", "\u2118", "b"}},
      {R"({"type":"WhitespaceSplit"})", " a b　c\t\nd ", {"a", "b", "c", "d"}},
      {R"({"type":"BertPreTokenizer"})", "Hello, world! (a-b) «c» 1.5", {"Hello", ",", "world", "!", "(", "a", "-", "b", ")", "«", "c", "»", "1", ".", "5"}},
      {R"({"type":"Punctuation","behavior":"Isolated"})", "a,b!!c?", {"a", ",", "b", "!", "!", "c", "?"}},
      {R"({"type":"Punctuation","behavior":"MergedWithPrevious"})", "a,b!!c?", {"a,", "b!", "!", "c?"}},
      {R"({"type":"Punctuation","behavior":"Removed"})", "a,b!!c?", {"a", "b", "c"}},
      {R"({"type":"Digits","individual_digits":true})", "ab123c4٣½", {"ab", "1", "2", "3", "c", "4", "٣", "½"}},
      {R"({"type":"Digits","individual_digits":false})", "ab123c4٣½", {"ab", "123", "c", "4٣½"}},
      {R"({"type":"CharDelimiterSplit","delimiter":"-"})", "a-b--c-", {"a", "b", "c"}},
      {R"({"type":"UnicodeScripts"})", "Hello  world, 12٣4 x²!", {"Hello  world", ", 12", "٣", "4 ", "x", "²!"}},
      {R"({"type":"UnicodeScripts"})", "日本語のテキストーabc Ελληνικά", {"日本語のテキストー", "abc ", "Ελληνικά"}},
      {R"({"type":"UnicodeScripts"})", "  lead", {"lead"}},
      {R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":true}]})", "Hello world", {"▁Hello", "world"}},
      {R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":true}]})", "  lead", {"lead"}},
      {R"({"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":true},{"type":"ByteLevel","add_prefix_space":true,"use_regex":false,"trim_offsets":true}]})", "ab12", {"Ġab", "Ġ1", "Ġ2"}},
  };
  for (const auto& c : cases) {
    // Each configuration must load; a failure stops the test with the factory's error.
    auto p = make_pre_tokenizer(nlohmann::json::parse(c.config));
    ASSERT_TRUE(p) << c.config << ": " << p.error();
    EXPECT_EQ(pieces_of(**p, c.text), c.pieces) << c.config << " on \"" << c.text << "\"";
  }
}

TEST(PreTokenizers, MetaspacePrependsFirstOnlyAtTheStartOfTheInput) {
  auto p = make_pre_tokenizer(nlohmann::json::parse(
      R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":true})"));
  ASSERT_TRUE(p);
  // Here the text starts the input, so "a" gets the prepended replacement and "b" keeps the one
  // its space became.
  EXPECT_EQ(pieces_of(**p, "a b", true), (std::vector<std::string>{"▁a", "▁b"}));
  // A piece after an added token does not begin the input.
  EXPECT_EQ(pieces_of(**p, "a b", false), (std::vector<std::string>{"a", "▁b"}));
}

TEST(PreTokenizers, PiecesWithAnAddedTokenPassThrough) {
  auto p = make_pre_tokenizer(nlohmann::json::parse(R"({"type":"WhitespaceSplit"})"));
  ASSERT_TRUE(p);
  // The first piece starts the input (one byte, "a"), the second is an added token with id 7 and
  // no text, and the third follows it.
  std::vector<Piece> pieces{Piece{"a b", std::nullopt, 1}, Piece{"", 7u, 0},
                            Piece{"c", std::nullopt, 0}};
  // Sized to the 4 bytes of text in all the pieces: 3 from "a b" and 1 from "c".
  SearchWork work(4);
  (*p)->pre_tokenize(pieces, work);
  // WhitespaceSplit turns "a b" into two pieces, making four in all, and the token piece moves to
  // index 2 unchanged.
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[1].text, "b");
  EXPECT_EQ(pieces[2].token, 7u);
  EXPECT_EQ(pieces[3].text, "c");
}

TEST(PreTokenizers, RefuseBadConfigurations) {
  // Each configuration with a fragment that its load error must contain; the last is a JSON array,
  // refused for not being an object.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"type":"Nope"})", "unknown pre-tokenizer type \"Nope\""},
      {R"({"type":"Split","pattern":{"Regex":"(a"},"behavior":"Isolated"})", "invalid regular expression"},
      {R"({"type":"Split","pattern":{"String":"a"},"behavior":"Sideways"})", "unknown split behavior"},
      {R"({"type":"Split","behavior":"Isolated"})", "\"pattern\""},
      {R"({"type":"CharDelimiterSplit","delimiter":"ab"})", "single character"},
      {R"({"type":"Metaspace","prepend_scheme":"sometimes"})", "prepend_scheme"},
      // The older flag must agree with the scheme, which defaults to "always".
      {R"({"type":"Metaspace","add_prefix_space":false})", "add_prefix_space false does not match"},
      {R"({"type":"Metaspace","prepend_scheme":"first","add_prefix_space":false})", "add_prefix_space false does not match"},
      {R"({"type":"Sequence","pretokenizers":[{"type":"Nope"}]})", "Sequence: pretokenizers[0]: unknown pre-tokenizer"},
      {R"([1, 2])", "JSON object"},
  };
  // Every configuration must be refused, with its fragment found anywhere in the message; the
  // "Sequence: pretokenizers[0]: " prefix shows how an error in a nested stage is reported.
  for (const auto& [config, message] : cases) {
    auto p = make_pre_tokenizer(nlohmann::json::parse(config));
    ASSERT_FALSE(p) << config;
    EXPECT_NE(p.error().find(message), std::string::npos) << config << ": " << p.error();
  }
}

}  // namespace
}  // namespace corvane::tokenizer
