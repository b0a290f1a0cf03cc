/*
 * Checks the decoder factory against a reference library. make_decoder builds a Decoder from a
 * JSON config, decode_chain rewrites a token list in place, and the decoded text is the
 * concatenation of the tokens left afterwards. Fixed cases carry the reference output inline. Bad
 * configs must fail with an error containing a given substring. Random token lists are decoded by
 * the reference through run_reference_stages and compared one by one.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizer/factories.h"
#include "tokenizer/stage_reference.h"

namespace corvane::tokenizer {
namespace {

using nlohmann::json;

// Tokens are taken by value because decode_chain edits the list itself, changing, emptying or
// merging entries. The result is simply their concatenation, and the work object must not report
// failure afterwards.
std::string decode(const Decoder& decoder, std::vector<std::string> tokens) {
  SearchWork work(64);
  decoder.decode_chain(tokens, work);
  EXPECT_FALSE(work.failed()) << work.error();
  std::string out;
  for (const auto& t : tokens) out += t;
  return out;
}

// Every field but name is JSON text parsed when the test runs: config is an object for
// make_decoder, tokens an array of strings, and expected a single string.
struct Case {
  const char* name;
  const char* config;
  const char* tokens;
  const char* expected;  // what the reference library decodes
};

// The expected strings pin down details, for example in the CTC case. Pads are removed and "h","h"
// collapse to one "h". A pad between "l" and "l" keeps both, giving "hello", and "|" becomes a
// space. Clean-up then turns " ." into "." after that space, giving "wo .". In the first WordPiece
// case, the leading "##a" keeps its prefix while the later "##c" joins "b" as "bc".
const Case kCases[] = {
    {"byte-level stand-ins become bytes; a token with other characters keeps its own; bad UTF-8 is "
     "replaced",
     R"j({"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true})j",
     R"j(["\u0120hello", "\u0120w", "\u00c3\u00a9", "x\u20acy", "\u00c3"])j",
     R"j(" hello w\u00e9x\u20acy\ufffd")j"},
    {"a character split over two tokens",
     R"j({"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true})j",
     R"j(["\u00c3", "\u00a9"])j", R"j("\u00e9")j"},
    {"a stand-in for a lone continuation byte",
     R"j({"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true})j",
     R"j(["\u00e9"])j", R"j("\ufffd")j"},
    {"metaspace: the first token loses every replacement character",
     R"j({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true})j",
     R"j(["\u2581hello", "\u2581world"])j", R"j("hello world")j"},
    {"metaspace: inside the first token too",
     R"j({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true})j",
     R"j(["x\u2581\u2581y", "\u2581\u2581z"])j", R"j("xy  z")j"},
    {"metaspace first",
     R"j({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": true})j",
     R"j(["\u2581\u2581x", "\u2581\u2581y"])j", R"j("x  y")j"},
    {"metaspace never",
     R"j({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "never", "split": true})j",
     R"j(["\u2581\u2581x", "\u2581\u2581y"])j", R"j("  x  y")j"},
    {"metaspace with an older add_prefix_space",
     R"j({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true})j",
     R"j(["\u2581a", "\u2581b"])j", R"j("a b")j"},
    {"wordpiece: prefix joins, others get a space, clean-up per token",
     R"j({"type": "WordPiece", "prefix": "##", "cleanup": true})j",
     R"j(["##a", "b", "##c", " .", "do", "n't", "a", ".", "'", "s"])j",
     R"j("##a bc . don't a. ' s")j"},
    {"wordpiece: every clean-up rule",
     R"j({"type": "WordPiece", "prefix": "##", "cleanup": true})j",
     R"j(["a", " .", " ?", " !", " ,", " ' ", " n't", " 'm", " do not", " 's", " 've", " 're"])j",
     R"j("a . ? ! , ' n't 'm  don't 's 've 're")j"},
    {"wordpiece without clean-up", R"j({"type": "WordPiece", "prefix": "##", "cleanup": false})j",
     R"j(["##a", "b", "##c", " .", "do", "n't"])j", R"j("##a bc  . do n't")j"},
    {"bpe: the suffix ends a word, not the text", R"j({"type": "BPEDecoder", "suffix": "</w>"})j",
     R"j(["a</w>", "b", "c</w>d</w>", "e</w>"])j", R"j("a bc d e")j"},
    {"bpe with an empty suffix", R"j({"type": "BPEDecoder", "suffix": ""})j", R"j(["ab", "cd"])j",
     R"j(" a b cd")j"},
    {"byte fallback: runs of byte tokens, valid or not", R"j({"type": "ByteFallback"})j",
     R"j(["<0x41>", "<0xE2>", "<0x82>", "<0xAC>", "x", "<0xE2>", "<0x82>", "y", "<0xff>", "<0xFF>", "<0x0A>", "<0x1>", "<0x100>", "<0xE2>", "<0x82>"])j",
     R"j("A\u20acx\ufffd\ufffdy\ufffd\ufffd\ufffd<0x1><0x100>\ufffd\ufffd")j"},
    {"byte fallback: forms that are not byte tokens, and a plus sign",
     R"j({"type": "ByteFallback"})j", R"j(["<0X41>", "<0x4G>", "<0x-1>", "<0x+A>", "<0x61>"])j",
     R"j("<0X41><0x4G><0x-1>\na")j"},
    {"byte fallback makes one token of a valid run",
     R"j({"type": "Sequence", "decoders": [{"type": "ByteFallback"}, {"type": "Strip", "content": "A", "start": 1, "stop": 0}]})j",
     R"j(["<0x41>", "<0x41>", "x", "<0x41>"])j", R"j("Ax")j"},
    {"byte fallback makes one token per byte of an invalid run",
     R"j({"type": "Sequence", "decoders": [{"type": "ByteFallback"}, {"type": "Strip", "content": "\ufffd", "start": 1, "stop": 0}]})j",
     R"j(["<0xE2>", "<0x82>", "b"])j", R"j("b")j"},
    {"fuse", R"j({"type": "Fuse"})j", R"j(["a", "b", ""])j", R"j("ab")j"},
    {"strip per token", R"j({"type": "Strip", "content": " ", "start": 2, "stop": 1})j",
     R"j(["   a  ", " b ", "c"])j", R"j(" a bc")j"},
    {"strip a multi-byte character",
     R"j({"type": "Strip", "content": "\u2581", "start": 1, "stop": 1})j",
     R"j(["\u2581\u2581a\u2581\u2581", "a\u2581", "\u2581\u2581"])j", R"j("\u2581a\u2581a")j"},
    {"replace a string",
     R"j({"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "})j",
     R"j(["\u2581a\u2581b", "c\u2581"])j", R"j(" a bc ")j"},
    {"replace a regex; $ is not special in the content",
     R"j({"type": "Replace", "pattern": {"Regex": "(a)(b)"}, "content": "$2$1"})j",
     R"j(["abab", "xab"])j", R"j("$2$1$2$1x$2$1")j"},
    {"replace an empty-matching regex",
     R"j({"type": "Replace", "pattern": {"Regex": "a*"}, "content": "-"})j",
     R"j(["baab", "\u00e9"])j", R"j("-b-b--\u00e9-")j"},
    {"replace the empty string",
     R"j({"type": "Replace", "pattern": {"String": ""}, "content": "-"})j", R"j(["ab", ""])j",
     R"j("-a-b-")j"},
    {"ctc: repeats collapse, pads go, the delimiter is a space",
     R"j({"type": "CTC", "pad_token": "<pad>", "word_delimiter_token": "|", "cleanup": true})j",
     R"j(["<pad>", "h", "h", "e", "<pad>", "l", "l", "<pad>", "l", "o", "|", "w", "o", "|", " ."])j",
     R"j("hello wo .")j"},
    {"ctc without clean-up keeps the delimiter",
     R"j({"type": "CTC", "pad_token": "<pad>", "word_delimiter_token": "|", "cleanup": false})j",
     R"j(["<pad>", "h", "h", "e", "|", "w"])j", R"j("he|w")j"},
    {"ctc with empty pad and delimiter",
     R"j({"type": "CTC", "pad_token": "", "word_delimiter_token": "", "cleanup": true})j",
     R"j(["ab", "cd"])j", R"j(" a b  c d ")j"},
    {"ctc drops empty tokens before the next decoder",
     R"j({"type": "Sequence", "decoders": [{"type": "CTC", "pad_token": "<pad>", "word_delimiter_token": "|", "cleanup": true}, {"type": "Metaspace", "replacement": "x", "prepend_scheme": "always"}]})j",
     R"j(["<pad>", "xa", "xb"])j", R"j("a b")j"},
    {"replace keeps empty tokens",
     R"j({"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "a"}, "content": ""}, {"type": "Metaspace", "replacement": "x", "prepend_scheme": "always"}]})j",
     R"j(["a", "xa", "xb"])j", R"j("  b")j"},
    {"byte-level makes one token",
     R"j({"type": "Sequence", "decoders": [{"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true}, {"type": "Metaspace", "replacement": "x", "prepend_scheme": "always"}]})j",
     R"j(["x", "x", "xb"])j", R"j("b")j"},
    {"llama-2 chain",
     R"j({"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "}, {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]})j",
     R"j(["\u2581Hello", "<0xE2>", "<0x82>", "<0xAC>", "\u2581", "<0xE2>"])j",
     R"j("Hello\u20ac \ufffd")j"},
    {"empty sequence", R"j({"type": "Sequence", "decoders": []})j", R"j(["a", "b"])j", R"j("ab")j"},
};

// ASSERT stops the test at the first config the factory rejects, while EXPECT reports a wrong
// decode and moves on to the next case, tagged with its name.
TEST(Decoders, MatchReferenceOnCases) {
  for (const auto& c : kCases) {
    auto decoder = make_decoder(json::parse(c.config));
    ASSERT_TRUE(decoder) << c.name << ": " << decoder.error();
    EXPECT_EQ(decode(**decoder, json::parse(c.tokens).get<std::vector<std::string>>()),
              json::parse(c.expected).get<std::string>())
        << c.name;
  }
}

TEST(Decoders, RejectBadConfigs) {
  // Each pair is a config that must be rejected and a substring its error must contain. The
  // Sequence case shows that a nested decoder's error is prefixed with its index in "decoders".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": false})",
       "add_prefix_space"},
      {R"({"type": "Metaspace", "replacement": "ab"})", "one character"},
      {R"({"type": "Metaspace", "replacement": "_", "prepend_scheme": "Always"})",
       "prepend_scheme"},
      {R"({"type": "WordPiece", "cleanup": true})", "missing \"prefix\""},
      {R"({"type": "ByteLevel", "add_prefix_space": true})", "trim_offsets"},
      {R"({"type": "Strip", "content": " ", "start": -1, "stop": 0})", "start"},
      {R"({"type": "Replace", "pattern": {"Regexx": "a"}, "content": ""})", "Regexx"},
      {R"({"type": "Replace", "pattern": {"Regex": "("}, "content": ""})", "("},
      {R"({"type": "CTC", "pad_token": "<pad>", "cleanup": true})", "word_delimiter_token"},
      {R"({"type": "Sequence", "decoders": [{"type": "Fuse"}, {"type": "Nope"}]})",
       "decoders[1]: unknown decoder type \"Nope\""},
      {R"({"decoders": []})", "missing \"type\""},
  };
  for (const auto& [config, message] : cases) {
    auto decoder = make_decoder(json::parse(config));
    ASSERT_FALSE(decoder) << config;
    EXPECT_NE(decoder.error().find(message), std::string::npos)
        << config << ": " << decoder.error();
  }
}

// The reference aborts when the characters to strip from both ends overlap or the token is
// empty; here nothing is stripped twice.
TEST(Decoders, StripHandlesOverlapAndEmptyTokens) {
  auto strip =
      make_decoder(json::parse(R"({"type": "Strip", "content": " ", "start": 2, "stop": 2})"));
  ASSERT_TRUE(strip) << strip.error();
  // With 2 stripped from each end: " " loses its one space, and "   " loses all three with none
  // counted twice. "" stays empty, and " a " loses one space per side, leaving "a".
  std::vector<std::string> tokens = {" ", "   ", "", " a "};
  SearchWork work(8);
  (*strip)->decode_chain(tokens, work);
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "", "", "a"}));
}

TEST(Decoders, MatchReferenceOnRandomTokens) {
  const char* atoms[] = {" ",      "'",          ".",      "?",       "!",
                         ",",      "n't",        "t",      "m",       "s",
                         "ve",     "re",         "do",     " do not", "##",
                         "#",      "a",          "\u00e9", "\u2581",  "\u2581\u2581",
                         "\u0120", "\u010a",     "\u00c3", "\u00a9",  "\u20ac",
                         "<pad>",  "|",          "</w>",   "<0x41>",  "<0xE2>",
                         "<0x82>", "<0xAC>",     "<0xff>", "<0x+A>",  "\ufffd",
                         "\u4e2d", "\U0001F600", "",       "<",       ">"};
  // Besides single decoders, the two Sequence configs check chaining: one matches the Llama-2 case
  // above, the other runs ByteFallback, CTC and Metaspace in turn.
  const char* configs[] = {
      R"({"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true})",
      R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"})",
      R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "never"})",
      R"({"type": "WordPiece", "prefix": "##", "cleanup": true})",
      R"({"type": "WordPiece", "prefix": "", "cleanup": true})",
      R"({"type": "BPEDecoder", "suffix": "</w>"})",
      R"({"type": "ByteFallback"})",
      R"({"type": "Strip", "content": " ", "start": 2, "stop": 0})",
      R"({"type": "Replace", "pattern": {"Regex": "a*|\u2581"}, "content": "[$0]"})",
      R"({"type": "CTC", "pad_token": "<pad>", "word_delimiter_token": "|", "cleanup": true})",
      R"({"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "\u2581"},
          "content": " "}, {"type": "ByteFallback"}, {"type": "Fuse"},
          {"type": "Strip", "content": " ", "start": 1, "stop": 0}]})",
      R"({"type": "Sequence", "decoders": [{"type": "ByteFallback"}, {"type": "CTC",
          "pad_token": "<pad>", "word_delimiter_token": "|", "cleanup": true},
          {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first"}]})",
  };
  // The fixed seed 7 makes the generated token lists identical on every run, so a reported
  // mismatch can be reproduced.
  std::mt19937 random(7);
  // pick(n) returns a uniform index from 0 to n - 1. Every call here passes n of at least 1.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  json requests = json::array();
  for (const char* config : configs) {
    json inputs = json::array();
    for (int i = 0; i < 300; ++i) {
      json tokens = json::array();
      // Each list has 0 to 6 tokens and each token 0 to 4 atoms, so empty lists and empty tokens
      // both occur.
      for (std::size_t t = pick(7); t > 0; --t) {
        std::string token;
        for (std::size_t a = pick(5); a > 0; --a) token += atoms[pick(std::size(atoms))];
        tokens.push_back(token);
      }
      inputs.push_back(tokens);
    }
    // Every config becomes one request holding its stage kind, config and 300 token lists, so the
    // whole batch goes to the reference in a single run_reference_stages call.
    requests.push_back({{"stage", "decoder"}, {"config", json::parse(config)}, {"inputs", inputs}});
  }
  std::string error;
  // expected is indexed like requests, each entry holding one decoded string per input in order.
  // The error must stay empty for the comparison to go ahead.
  const json expected = testing::run_reference_stages(requests, error);
  ASSERT_TRUE(error.empty()) << error;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const auto& request = requests[r];
    // A non-array entry is printed and ends the test, since the indexing below needs one string
    // per input.
    ASSERT_TRUE(expected[r].is_array()) << request["config"] << ": " << expected[r];
    auto decoder = make_decoder(request["config"]);
    ASSERT_TRUE(decoder) << decoder.error();
    int failures = 0;
    // At most 5 mismatches are reported per config, so one broken decoder cannot flood the log
    // with up to 300 failures.
    for (std::size_t i = 0; i < request["inputs"].size() && failures < 5; ++i) {
      const auto tokens = request["inputs"][i].get<std::vector<std::string>>();
      const std::string ours = decode(**decoder, tokens);
      // The comparison is exact. The failure message dumps tokens and both outputs as JSON
      // strings, so spaces, newlines and control characters show plainly.
      if (ours != expected[r][i].get<std::string>()) {
        ++failures;
        ADD_FAILURE() << request["config"].dump() << "\n  tokens " << request["inputs"][i].dump()
                      << "\n  ours " << json(ours).dump() << "\n  reference "
                      << expected[r][i].dump();
      }
    }
  }
}

}  // namespace
}  // namespace corvane::tokenizer
