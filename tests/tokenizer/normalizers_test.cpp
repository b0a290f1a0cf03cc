/*
 * Checks each normalizer against the reference library's output: table cases, config errors,
 * broken charsmaps, every code point, random texts, where offset 0 of the input ends up, and how
 * much output a stage may write. Precompiled charsmaps are built in memory by build_charsmap as a
 * double-array trie plus replacement strings, base64-encoded into a config by precompiled_config,
 * and then loaded through make_normalizer like any other config. Reference answers come from
 * run_reference_stages, which takes an array of requests and returns one answer per request, in
 * the same order. The normalize helper runs every stage through a SearchWork and fails the test if
 * the work reports a stop.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "tokenizer/factories.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/stage_reference.h"

namespace corvane::tokenizer {
namespace {

// The stage's output; a pattern search that stops is a failure of the test.
std::string normalize(const Normalizer& normalizer, std::string_view text,
                      std::size_t* first = nullptr) {
  // A fresh work record sized to the input. Stage failures, such as a stopped pattern search or an
  // over-long output, are reported through it, not through the return value.
  SearchWork work(text.size());
  // With `first` given, the offset-tracking overload is used. The caller passes in the byte end of
  // the input's first character and reads back how many bytes of the output stand at offset 0.
  std::string out = first != nullptr ? normalizer.normalize(text, *first, work)
                                     : normalizer.normalize(text, work);
  // EXPECT rather than ASSERT, so the output is still returned and compared against the reference,
  // and both failures show up in the log.
  EXPECT_FALSE(work.failed()) << work.error();
  return out;
}

using nlohmann::json;

// Standard base64 with '=' padding, the form the "precompiled_charsmap" field is read in. For
// example, bytes {1, 0} give n = 0x010000, which encodes as 'A', 'Q', 'A', '='.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Packs up to three bytes big-endian into 24 bits. Missing trailing bytes count as zero, and
    // the padding below marks them.
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                            (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                            (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // One '=' is written for each of the last group's missing bytes, so the output length is
    // always a multiple of 4.
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Little-endian 32-bit word: 0x104 is pushed as 04 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// A precompiled charsmap holding `mapping`: a double-array trie (label in bits 0-7, has-leaf
// bit 8, offset from bit 10; leaf units hold the position of the replacement) followed by the
// NUL-terminated replacements.
std::vector<std::uint8_t> build_charsmap(const std::map<std::string, std::string>& mapping) {
  // Keys come out of the std::map sorted, so keys sharing a prefix sit next to each other, and a
  // key that is a prefix of others comes first among them. The grouping in `place` relies on both.
  std::vector<std::string> keys;
  std::string strings;
  // The byte offset of each key's replacement in `strings`. For {"a": "A", "ab": "X"}, strings is
  // "A\0X\0" and the offsets are 0 and 2.
  std::map<std::string, std::uint32_t> value_of;
  for (const auto& [key, replacement] : mapping) {
    keys.push_back(key);
    value_of[key] = static_cast<std::uint32_t>(strings.size());
    strings += replacement;
    strings.push_back('\0');
  }
  std::vector<std::uint32_t> units;
  // Trie slots already taken. Slot 0 holds the root.
  std::set<std::uint32_t> used = {0};
  // Bases already handed to a node. The search below gives each node a base no other node has.
  std::set<std::uint32_t> bases;
  // Grows the trie with zero units on demand, so a slot can be written at any position a base
  // leads to.
  auto unit_at = [&](std::uint32_t pos) -> std::uint32_t& {
    if (pos >= units.size()) units.resize(pos + 1, 0);
    return units[pos];
  };
  // Generic recursive lambda that is passed itself as `self`. It places the node for keys[lo, hi),
  // all of which share their first `depth` bytes, at slot `pos`, which is reached by byte `label`
  // from the node's parent.
  auto place = [&](auto&& self, std::size_t lo, std::size_t hi, std::size_t depth,
                   std::uint32_t pos, std::uint32_t label) -> void {
    // Thanks to the sort, the key that ends exactly at this depth is the first in its range. The
    // root (depth 0) never gets a leaf.
    const bool has_leaf = depth > 0 && keys[lo].size() == depth;
    std::vector<std::pair<std::uint32_t, std::pair<std::size_t, std::size_t>>> groups;
    // Splits the rest of the range into runs sharing the byte at `depth`. The leaf key is skipped
    // because it has no byte there.
    for (std::size_t i = has_leaf ? lo + 1 : lo; i < hi;) {
      std::size_t j = i + 1;
      while (j < hi && keys[j][depth] == keys[i][depth]) ++j;
      groups.push_back({static_cast<unsigned char>(keys[i][depth]), {i, j}});
      i = j;
    }
    std::vector<std::uint32_t> labels;
    // Label 0 puts the leaf unit at slot base ^ 0, that is at the base itself.
    if (has_leaf) labels.push_back(0);
    for (const auto& g : groups) labels.push_back(g.first);
    // First-fit search. A base is taken only if it is unused, is not this node's own slot, and
    // every child slot base ^ label is still free. Those slots are then reserved before any child
    // is placed.
    std::uint32_t base = 1;
    auto free = [&](std::uint32_t b) {
      if (bases.count(b) || b == pos) return false;
      for (auto l : labels)
        if (used.count(b ^ l)) return false;
      return true;
    };
    while (!free(base)) ++base;
    bases.insert(base);
    for (auto l : labels) used.insert(base ^ l);
    // Node unit: the offset pos ^ base from bit 10, the has-leaf flag in bit 8, and the node's own
    // label in the low byte. For example, the root (pos 0, label 0) with base 1 and no leaf is
    // 0x400.
    unit_at(pos) = ((pos ^ base) << 10) | (has_leaf ? 1u << 8 : 0u) | label;
    // Leaf unit: bit 31 marks it, and the low bits hold the replacement's offset in `strings`.
    if (has_leaf) unit_at(base) = (1u << 31) | value_of[keys[lo]];
    // Children are placed depth-first, each at base ^ its byte, and each stores that byte as its
    // label.
    for (const auto& [l, range] : groups)
      self(self, range.first, range.second, depth + 1, base ^ l, l);
  };
  // Starts at the root: slot 0, depth 0, label 0, over every key.
  place(place, 0, keys.size(), 0, 0, 0);
  // Whole blocks of 256 units, as SentencePiece's builder makes them: the reference reads the
  // slot of every byte under a node without checking the trie's length.
  units.resize((std::max(static_cast<std::uint32_t>(units.size() - 1), *bases.rbegin()) | 0xFF) + 1,
               0);
  std::vector<std::uint8_t> blob;
  // Header: the trie's size in bytes, little-endian, followed by the units and then the
  // NUL-terminated replacements.
  put_u32(blob, static_cast<std::uint32_t>(units.size() * 4));
  for (auto u : units) put_u32(blob, u);
  blob.insert(blob.end(), strings.begin(), strings.end());
  return blob;
}

json precompiled_config(const std::vector<std::uint8_t>& blob) {
  return {{"type", "Precompiled"}, {"precompiled_charsmap", base64(blob)}};
}

// A case's config, with {"map": {...}} standing for a charsmap built from that mapping.
json config_of(const char* text) {
  // The special "map" key is replaced by a real Precompiled config. Any other config is passed
  // through unchanged.
  json config = json::parse(text);
  if (config.contains("map"))
    return precompiled_config(
        build_charsmap(config["map"].get<std::map<std::string, std::string>>()));
  return config;
}

// One table case. Each field is JSON text, parsed when the case is run.
struct Case {
  const char* name;
  const char* config;
  const char* inputs;
  const char* expected;  // what the reference library makes of the inputs
};

// In each case, the expected array lines up index by index with the inputs array. The test asserts
// that their sizes match.
const Case kCases[] = {
    {"lowercase: full mapping without context", R"j({"type": "Lowercase"})j",
     R"j(["HeLLo \u0130STANBUL \u03a3\u0391\u03a3 \u01c5 \u01c4 \u1e9e \u212a \u212b", "\ua7cb\ud803\udd50 (newer than libutf8proc)"])j",
     R"j(["hello i\u0307stanbul \u03c3\u03b1\u03c3 \u01c6 \u01c6 \u00df k \u00e5", "\u0264\ud803\udd70 (newer than libutf8proc)"])j"},
    {"NFC", R"j({"type": "NFC"})j",
     R"j(["e\u0301 \u212b \ufb01 \u1100\u1161\u11a8", "\ud806\udd35\ud806\udd30 (composes only since Unicode 13)"])j",
     R"j(["\u00e9 \u00c5 \ufb01 \uac01", "\ud806\udd35\ud806\udd30 (composes only since Unicode 13)"])j"},
    {"NFD reorders marks, but not around characters newer than its tables", R"j({"type": "NFD"})j",
     R"j(["\u00e9 \u212b \uac01", "a\u0301\u0334", "a\u0898\u0334", "\ud806\udd38"])j",
     R"j(["e\u0301 A\u030a \u1100\u1161\u11a8", "a\u0334\u0301", "a\u0898\u0334", "\ud806\udd38"])j"},
    {"NFKC", R"j({"type": "NFKC"})j",
     R"j(["e\u0301 \u212b \ufb01 \u2460 \uff76\uff9e", "\u32ff \ua7f2"])j",
     R"j(["\u00e9 \u00c5 fi 1 \u30ac", "\u32ff \ua7f2"])j"},
    {"NFKD", R"j({"type": "NFKD"})j", R"j(["\u00e9 \ufb01 \u2460", "\u32ff"])j",
     R"j(["e\u0301 fi 1", "\u32ff"])j"},
    {"strip accents removes marks without decomposing", R"j({"type": "StripAccents"})j",
     R"j(["e\u0301 \u00e9 a\u0903b a\u20ddb", "\u1cf2 \ud838\udc8f"])j",
     R"j(["e \u00e9 ab ab", " \ud838\udc8f"])j"},
    {"strip left", R"j({"type": "Strip", "strip_left": true, "strip_right": false})j",
     R"j(["  a  ", "\u3000x\u3000", "\u200bx", "\u0085x\u0085", "   "])j",
     R"j(["a  ", "x\u3000", "\u200bx", "x\u0085", ""])j"},
    {"strip right", R"j({"type": "Strip", "strip_left": false, "strip_right": true})j",
     R"j(["  a \u00a0", "   "])j", R"j(["  a", ""])j"},
    {"prepend leaves empty text alone", R"j({"type": "Prepend", "prepend": "\u2581"})j",
     R"j(["a", "", " "])j", R"j(["\u2581a", "", "\u2581 "])j"},
    {"replace a string",
     R"j({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})j",
     R"j(["a b  c", "", " "])j", R"j(["a\u2581b\u2581\u2581c", "", "\u2581"])j"},
    {"replace a regex", R"j({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "})j",
     R"j(["a  b   c d"])j", R"j(["a b c d"])j"},
    {"replace an empty-matching regex",
     R"j({"type": "Replace", "pattern": {"Regex": "a*"}, "content": "-"})j",
     R"j(["baab", "", "\u00e9"])j", R"j(["-b-b-", "", "-\u00e9-"])j"},
    {"replace with a look-behind",
     R"j({"type": "Replace", "pattern": {"Regex": "(?<!a)b"}, "content": "-"})j", R"j(["abcb"])j",
     R"j(["abc-"])j"},
    {"bert: controls go, spaces become plain, CJK is spaced out, accents follow lowercase",
     R"j({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true})j",
     R"j(["H\u00e9llo\tWORLD\u0000\ufffd\u0001\u4e2d\u6587x\r\n\u00a0\u200b\u00ad", "\u0130 \u00c0B \u0890 \ud807\udc30x"])j",
     R"j(["hello world \u4e2d  \u6587 x   ", "i ab \u0890 \ud807\udc30x"])j"},
    {"bert without lowercase keeps accents",
     R"j({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": false, "strip_accents": null, "lowercase": false})j",
     R"j(["H\u00e9llo \u4e2d"])j", R"j(["H\u00e9llo \u4e2d"])j"},
    {"bert strips accents on request",
     R"j({"type": "BertNormalizer", "clean_text": false, "handle_chinese_chars": false, "strip_accents": true, "lowercase": false})j",
     R"j(["H\u00e9llo\t\u4e2d \u1e09 \u0903"])j", R"j(["Hello\t\u4e2d c \u0903"])j"},
    {"nmt", R"j({"type": "Nmt"})j", R"j(["a\u0001b\tc\u200bd\ufeffe\u2581f\u0085g\u007f\u0000"])j",
     R"j(["ab c d e f\u0085g\u0000"])j"},
    {"byte level", R"j({"type": "ByteLevel"})j", R"j(["a \u00e9\n", ""])j",
     R"j(["a\u0120\u00c3\u00a9\u010a", ""])j"},
    {"sequence",
     R"j({"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"}, {"type": "Lowercase"}]})j",
     R"j(["H\u00c9LLO"])j", R"j(["hello"])j"},
    {"precompiled: whole short graphemes, else characters",
     R"j({"map": {"a": "A", "ab": "X", "abc": "Y", "\u00e9": "E", "e\u0301": "F", "\u00e9x": "G", "\u2764\ufe0f": "H", "\u2764": "I", "\ud83c\uddeb\ud83c\uddf7": "FR", "q": "", "xyz": "Z"}})j",
     R"j(["a", "ab", "abc", "xab", "\u00e9", "e\u0301", "\u00e9x", "\u2764\ufe0f", "\u2764a", "\ud83c\uddeb\ud83c\uddf7", "qq", "bq", "e\u0301\u0301", "xyz"])j",
     R"j(["A", "Ab", "Abc", "xAb", "E", "F", "Ex", "I\ufe0f", "IA", "\ud83c\uddeb\ud83c\uddf7", "", "b", "F", "xyz"])j"},
    {"precompiled: the shortest key a grapheme starts with wins",
     R"j({"map": {"e": "1", "e\u0301": "F", "\r\n": "NL", "\r": "R", "\u0301": "ACUTE", "ab": "Q"}})j",
     R"j(["e", "e\u0301", "\r\n", "\n\r", "x\u0301", "\u0301\u0301", "ab"])j",
     R"j(["1", "1", "R", "\nR", "xACUTE", "ACUTE", "ab"])j"},
};

// One reference request per config: `count` random texts of up to `max_len - 1` characters
// drawn from `pool`, with a fixed seed.
json random_requests(const char* stage, const json& configs,
                     std::span<const char32_t> pool, unsigned seed, int count,
                     std::size_t max_len) {
  // A fixed seed sends the same texts to the reference on every run, so its answers and ours can
  // be compared and failures reproduced.
  std::mt19937 random(seed);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  json requests = json::array();
  for (const auto& config : configs) {
    json inputs = json::array();
    for (int i = 0; i < count; ++i) {
      std::string text;
      // The length is drawn from 0 to max_len - 1, so empty texts occur. Characters are drawn
      // uniformly by pool position, so a value listed twice, such as ' ' in the pools below, is
      // drawn twice as often.
      for (std::size_t n = pick(max_len); n > 0; --n)
        common::append_utf8(text, pool[pick(pool.size())]);
      inputs.push_back(text);
    }
    // One request per config, each with its own inputs. The reference answers in the same order,
    // so answer r belongs to config r.
    requests.push_back({{"stage", stage}, {"config", config}, {"inputs", inputs}});
  }
  return requests;
}

// Table cases go through config_of, so cases written with "map" run on a freshly built charsmap.
TEST(Normalizers, MatchReferenceOnCases) {
  for (const auto& c : kCases) {
    auto normalizer = make_normalizer(config_of(c.config));
    ASSERT_TRUE(normalizer) << c.name << ": " << normalizer.error();
    const auto inputs = json::parse(c.inputs).get<std::vector<std::string>>();
    const auto expected = json::parse(c.expected).get<std::vector<std::string>>();
    // Equal sizes keep each input paired with its own expected output.
    ASSERT_EQ(inputs.size(), expected.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(normalize(**normalizer, inputs[i]), expected[i])
          << c.name << ": " << json(inputs[i]).dump();
    }
  }
}

TEST(Normalizers, RejectBadConfigs) {
  // Each message needs only to occur somewhere in the error text. For example, the nested case
  // must name the failing element "normalizers[1]".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true})",
       "missing \"lowercase\""},
      {R"({"type": "Strip", "strip_left": true})", "missing \"strip_right\""},
      {R"({"type": "Prepend", "prepend": null})", "missing \"prepend\""},
      {R"({"type": "Replace", "pattern": "a", "content": "b"})", "\"pattern\""},
      {R"({"type": "Replace", "pattern": {"Regex": "[a"}, "content": "b"})", "[a"},
      {R"({"type": "Replace", "pattern": {"String": "a"}})", "missing \"content\""},
      {R"({"type": "Sequence"})", "missing \"normalizers\""},
      {R"({"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "NFQ"}]})",
       "normalizers[1]: unknown normalizer type \"NFQ\""},
      {R"({"type": "Precompiled"})", "missing \"precompiled_charsmap\""},
  };
  for (const auto& [config, message] : cases) {
    auto normalizer = make_normalizer(json::parse(config));
    ASSERT_FALSE(normalizer) << config;
    EXPECT_NE(normalizer.error().find(message), std::string::npos)
        << config << ": " << normalizer.error();
  }
}

// The reference aborts the process on most of these; here they are load errors.
TEST(Normalizers, PrecompiledRejectsBrokenCharsmaps) {
  // The smallest working charsmap, mapping "a" to "b". Each broken blob below differs from it in
  // one part only.
  const auto good = build_charsmap({{"a", "b"}});
  // Rewrites only the 4-byte little-endian trie size in the header. The units and strings stay as
  // built.
  auto with_trie_size = [&](std::uint32_t size) {
    auto blob = good;
    for (int k = 0; k < 4; ++k) blob[k] = static_cast<std::uint8_t>(size >> (8 * k));
    return blob;
  };
  auto leaf_past_strings = good;
  // Walks the 4-byte units after the header. A unit whose top byte has bit 7 set is a leaf (bit
  // 31), and its lowest byte, the low bits of the string offset, becomes 0x7F, far beyond the two
  // bytes of "b\0".
  for (std::size_t i = 4; i + 4 <= leaf_past_strings.size() - 4; i += 4) {
    if (leaf_past_strings[i + 3] & 0x80) leaf_past_strings[i] = 0x7F;  // a leaf's value
  }
  auto bad_utf8 = good;
  // The last byte of the blob, the NUL after "b", becomes 0xFF, so the strings area holds a byte
  // that is not UTF-8.
  bad_utf8.back() = 0xFF;
  // The empty and 2-byte blobs are shorter than the 4-byte header. The size 0x1000 claims more
  // trie bytes than the blob holds.
  const std::pair<json, const char*> cases[] = {
      {precompiled_config({}), "shorter than its header"},
      {precompiled_config({1, 0}), "shorter than its header"},
      {precompiled_config(with_trie_size(0)), "trie size 0"},
      {precompiled_config(with_trie_size(6)), "trie size 6"},
      {precompiled_config(with_trie_size(0x1000)), "does not fit"},
      {precompiled_config(leaf_past_strings), "past its strings"},
      {precompiled_config(bad_utf8), "not UTF-8"},
      {json{{"type", "Precompiled"}, {"precompiled_charsmap", "!!!"}}, "base64"},
  };
  // The untouched blob loads and maps "xay" to "xby". This shows that each load failure below
  // comes from its one change.
  auto check = make_normalizer(precompiled_config(good));
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(normalize(**check, "xay"), "xby");
  for (const auto& [config, message] : cases) {
    auto normalizer = make_normalizer(config);
    ASSERT_FALSE(normalizer) << config.dump();
    EXPECT_NE(normalizer.error().find(message), std::string::npos) << normalizer.error();
  }
}

// Every normalizer that classifies characters, on every code point: the character tables
// follow the reference's Unicode versions exactly.
TEST(Normalizers, MatchReferenceOnEveryCodePoint) {
  const char* configs[] = {
      R"({"type": "Lowercase"})",
      R"({"type": "NFC"})",
      R"({"type": "NFD"})",
      R"({"type": "NFKC"})",
      R"({"type": "NFKD"})",
      R"({"type": "StripAccents"})",
      R"({"type": "Nmt"})",
      R"({"type": "Strip", "strip_left": true, "strip_right": true})",
      R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": false,
          "strip_accents": false, "lowercase": false})",
      R"({"type": "BertNormalizer", "clean_text": false, "handle_chinese_chars": true,
          "strip_accents": false, "lowercase": false})",
      R"({"type": "BertNormalizer", "clean_text": false, "handle_chinese_chars": false,
          "strip_accents": true, "lowercase": false})",
  };
  // Per the lookup below, the reference's answer lists [code point, output] pairs only for code
  // points it changes. Any code point it leaves out is expected to come back unchanged.
  json requests = json::array();
  for (const char* config : configs)
    requests.push_back({{"stage", "normalizer_codepoints"}, {"config", json::parse(config)}});
  // A charsmap replaces a whole grapheme cluster by the entry it starts with: which characters
  // join "a" into one cluster shows in what is left of them.
  requests.push_back({{"stage", "normalizer_codepoints"},
                      {"config", precompiled_config(build_charsmap({{"a", "A"}}))},
                      {"prefix", "a"}});
  std::string error;
  const json expected = testing::run_reference_stages(requests, error);
  ASSERT_TRUE(error.empty()) << error;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    ASSERT_TRUE(expected[r].is_array()) << expected[r];
    std::map<char32_t, std::string> reference;
    // Keyed by code point, so each output can be found in one lookup during the scan over all of
    // Unicode.
    for (const auto& entry : expected[r])
      reference[entry[0].get<char32_t>()] = entry[1].get<std::string>();
    auto normalizer = make_normalizer(requests[r]["config"]);
    ASSERT_TRUE(normalizer) << normalizer.error();
    int failures = 0;
    // Surrogates are skipped because they cannot be written as UTF-8. Each config stops after 10
    // mismatches to keep the log readable.
    for (char32_t cp = 0; cp <= 0x10FFFF && failures < 10; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      // Only the Precompiled request carries a prefix. For the others the text is the code point
      // alone.
      std::string text = requests[r].value("prefix", "");
      common::append_utf8(text, cp);
      const auto it = reference.find(cp);
      // A code point absent from the reference's list is expected to stay as it was, prefix
      // included.
      const std::string& want = it == reference.end() ? text : it->second;
      const std::string got = normalize(**normalizer, text);
      if (got != want) {
        ++failures;
        ADD_FAILURE() << requests[r]["config"].dump().substr(0, 120)
                      << fmt::format(" U+{:04X}", static_cast<std::uint32_t>(cp)) << ": ours "
                      << json(got).dump() << ", reference " << json(want).dump();
      }
    }
  }
}

// Random texts of marks, Hangul, CJK, controls, spaces, emoji and characters newer than some
// of the reference's tables, through every kind of normalizer.
TEST(Normalizers, MatchReferenceOnRandomText) {
  const char32_t pool[] = {
      'A',     'a',     'E',     'e',     ' ',     ' ',     '\t',   '\n',   '\r',   0,      1,
      0x7F,    0x85,    0xA0,    0xAD,    0xC0,    0xC5,    0xE9,   0x130,  0x131,  0x3A3,  0x3C3,
      0x1E9E,  0x300,   0x301,   0x316,   0x334,   0x345,   0x5B0,  0xE38,  0x302A, 0x7FD,  0x898,
      0x11935, 0x11930, 0x11938, 0x1E08F, 0x1100,  0x1161,  0x11A8, 0xAC00, 0xAC01, 0x4E2D, 0x3400,
      0x20000, 0xFB01,  0x2460,  0xFF76,  0xFF9E,  0x3000,  0x200B, 0x200D, 0xFEFF, 0xFFFD, 0x2581,
      0x1F600, 0x1F1EB, 0x1F1F7, 0x2764,  0xFE0F,  0x915,   0x94D,  0x937,  0x1C89, 0xA7CB, 0x212B,
      0x32FF,  0x1CF2,  0x890,   0xE000,  0x1D15E, 0x1D165, 0xF900};
  // Keys include multi-character sequences and one that maps to nothing, so random texts hit
  // whole-grapheme matches, deletions and expansions.
  const auto charsmap = build_charsmap({{"\u00c0", "A"},
                                        {"\u00e9", "e"},
                                        {"\u0130", "I"},
                                        {"\ufb01", "fi"},
                                        {"\u3000", " "},
                                        {"\u200b", ""},
                                        {"e\u0301", "\u00e9"},
                                        {"\r\n", "\n"},
                                        {"\u1100\u1161", "GA"},
                                        {"\u2764\ufe0f", "<3"},
                                        {"A", "a"},
                                        {"\U0001F600", ":)"}});
  const json configs = {
      json::parse(R"({"type": "NFC"})"),
      json::parse(R"({"type": "NFD"})"),
      json::parse(R"({"type": "NFKC"})"),
      json::parse(R"({"type": "NFKD"})"),
      json::parse(R"({"type": "Lowercase"})"),
      json::parse(R"({"type": "StripAccents"})"),
      json::parse(R"({"type": "Nmt"})"),
      json::parse(R"({"type": "Strip", "strip_left": true, "strip_right": false})"),
      json::parse(R"({"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "})"),
      json::parse(R"({"type": "BertNormalizer", "clean_text": true,
                      "handle_chinese_chars": true, "strip_accents": null, "lowercase": true})"),
      json::parse(R"({"type": "BertNormalizer", "clean_text": true,
                      "handle_chinese_chars": true, "strip_accents": true, "lowercase": false})"),
      precompiled_config(charsmap),
      json::parse(R"({"type": "Sequence", "normalizers": [{"type": "NFKC"},
                      {"type": "Lowercase"}, {"type": "Strip", "strip_left": true,
                      "strip_right": true}]})"),
  };
  // Seed 11, 500 texts per config, each 0 to 12 characters long.
  const json requests = random_requests("normalizer", configs, pool, 11, 500, 13);
  std::string error;
  const json expected = testing::run_reference_stages(requests, error);
  ASSERT_TRUE(error.empty()) << error;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    ASSERT_TRUE(expected[r].is_array()) << expected[r];
    auto normalizer = make_normalizer(requests[r]["config"]);
    ASSERT_TRUE(normalizer) << normalizer.error();
    int failures = 0;
    // Each config stops after 5 mismatches.
    for (std::size_t i = 0; i < requests[r]["inputs"].size() && failures < 5; ++i) {
      const auto input = requests[r]["inputs"][i].get<std::string>();
      const std::string got = normalize(**normalizer, input);
      if (got != expected[r][i].get<std::string>()) {
        ++failures;
        ADD_FAILURE() << requests[r]["config"].dump().substr(0, 200) << "\n  input "
                      << json(input).dump() << "\n  ours " << json(got).dump() << "\n  reference "
                      << expected[r][i].dump();
      }
    }
  }
}

// How many leading characters of the normalized text stand at offset 0 of the input (what
// Metaspace's "first" scheme asks), against the offsets the reference gives, on random texts
// that often start with what normalizers drop, replace or expand.
TEST(Normalizers, CarryTheStartOfTheInputLikeTheReference) {
  const char32_t pool[] = {'a',    'b',    'x',    ' ',    ' ',     '\t',   '\n',   '\r',
                           1,      0x7F,   0xA0,   0xC0,   0xE9,    0x130,  0x300,  0x301,
                           0x316,  0x1100, 0x1161, 0x4E2D, 0xFB01,  0x2460, 0x3000, 0x200B,
                           0xFEFF, 0xFFFD, 0x2581, 0x2764, 0xFE0F, 0x1F600};
  // Besides other changes, this charsmap deletes U+200B and U+0001 and turns "ab" into one
  // character, so the start of a text can vanish or merge with what follows.
  const auto charsmap = build_charsmap({{"\u00c0", "A"},
                                        {"\u0130", "I"},
                                        {"\ufb01", "fi"},
                                        {"\u200b", ""},
                                        {"\u0001", ""},
                                        {"e\u0301", "\u00e9"},
                                        {"\r\n", "\n"},
                                        {"\u1100\u1161", "GA"},
                                        {"\u2764\ufe0f", "<3"},
                                        {"ab", "Q"},
                                        {"\U0001F600", ":)"}});
  const json configs = {
      json::parse(R"({"type": "NFC"})"),
      json::parse(R"({"type": "NFD"})"),
      json::parse(R"({"type": "NFKC"})"),
      json::parse(R"({"type": "NFKD"})"),
      json::parse(R"({"type": "Lowercase"})"),
      json::parse(R"({"type": "StripAccents"})"),
      json::parse(R"({"type": "Nmt"})"),
      json::parse(R"({"type": "ByteLevel"})"),
      json::parse(R"({"type": "Prepend", "prepend": "\u2581"})"),
      json::parse(R"({"type": "Strip", "strip_left": true, "strip_right": false})"),
      json::parse(R"({"type": "Strip", "strip_left": true, "strip_right": true})"),
      json::parse(R"({"type": "Replace", "pattern": {"String": "ab"}, "content": ""})"),
      json::parse(R"({"type": "Replace", "pattern": {"String": "ab"}, "content": "xyz"})"),
      json::parse(R"({"type": "Replace", "pattern": {"String": "a"}, "content": "xy"})"),
      json::parse(R"({"type": "Replace", "pattern": {"String": ""}, "content": "_"})"),
      json::parse(R"({"type": "Replace", "pattern": {"Regex": "^\\s+"}, "content": ""})"),
      json::parse(R"({"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "})"),
      json::parse(R"({"type": "BertNormalizer", "clean_text": true,
                      "handle_chinese_chars": true, "strip_accents": null, "lowercase": true})"),
      precompiled_config(charsmap),
      json::parse(R"({"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "x"},
                      {"type": "Replace", "pattern": {"String": "x"}, "content": ""}]})"),
      json::parse(R"({"type": "Sequence", "normalizers": [{"type": "Strip", "strip_left": true,
                      "strip_right": false}, {"type": "Prepend", "prepend": "\u2581"},
                      {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]})"),
      json::parse(R"({"type": "Sequence", "normalizers": [{"type": "NFD"},
                      {"type": "StripAccents"}, {"type": "Lowercase"}]})"),
  };
  // Seed 5, 300 texts per config, each 0 to 7 characters long.
  const json requests = random_requests("normalizer_first", configs, pool, 5, 300, 8);
  std::string error;
  const json expected = testing::run_reference_stages(requests, error);
  ASSERT_TRUE(error.empty()) << error;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    ASSERT_TRUE(expected[r].is_array()) << expected[r];
    auto normalizer = make_normalizer(requests[r]["config"]);
    ASSERT_TRUE(normalizer) << normalizer.error();
    int failures = 0;
    for (std::size_t i = 0; i < requests[r]["inputs"].size() && failures < 5; ++i) {
      const auto input = requests[r]["inputs"][i].get<std::string>();
      std::size_t first = 0;
      // `first` starts as the byte length of the input's first character, 0 for empty input. For
      // example, an input starting with U+00E9 gives 2.
      if (!input.empty()) common::next_code_point(input, first);
      const std::string got = normalize(**normalizer, input, &first);
      // The offset it comes back as must lie within the output.
      ASSERT_LE(first, got.size());
      std::size_t chars = 0;
      for (std::size_t at = 0; at < first; ++chars) common::next_code_point(got, at);
      if (chars != expected[r][i].get<std::size_t>()) {
        ++failures;
        ADD_FAILURE() << requests[r]["config"].dump().substr(0, 200) << "\n  input "
                      << json(input).dump() << " -> " << json(got).dump() << "\n  ours "
                      << chars << " leading characters, reference " << expected[r][i];
      }
    }
  }
}

}  // namespace
}  // namespace corvane::tokenizer

namespace corvane::tokenizer {
namespace {

// What the most expanding character of any form writes per byte (U+FDFA: 3 bytes to 33), and
// pipelines of the stages real files chain on a text made of it: all their stages together
// write 48 bytes per byte of it, a fifth of the output allowance of an encode (see SearchWork),
// so the allowance refuses only stages that multiply the text again and again.
TEST(Normalizers, ExpandingTextStaysFarFromTheOutputAllowance) {
  std::string widest;
  double widest_ratio = 0;
  // Every non-surrogate code point above ASCII goes through NFKC and NFKD. Because the comparison
  // is strict, the first character with the highest ratio of output bytes to input bytes is kept.
  for (char32_t c = 0x80; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    std::string s;
    common::append_utf8(s, c);
    for (const auto form : {UnicodeForm::NFKC, UnicodeForm::NFKD}) {
      const double ratio = static_cast<double>(unicode_normalize(s, form).size()) / s.size();
      if (ratio > widest_ratio) {
        widest_ratio = ratio;
        widest = s;
      }
    }
  }
  // The allowance reasoning above rests on this ratio, 33 / 3 = 11 for U+FDFA. A larger one would
  // break the bound of 48 bytes per byte.
  EXPECT_LE(widest_ratio, 12.0) << "the expansion the allowance was measured with grew";
  // A charsmap that expands the widest character exactly as NFKD does, so the precompiled stage
  // widens the text as much as any form.
  const auto charsmap = build_charsmap({{widest, unicode_normalize(widest, UnicodeForm::NFKD)}});
  const std::vector<json> pipelines = {
      json::parse(R"({"type": "Sequence", "normalizers": [{"type": "NFKD"}, {"type": "Prepend", "prepend": "\u2581"},
                     {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
                     {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                      "strip_accents": true, "lowercase": true}]})"),
      json{{"type", "Sequence"},
           {"normalizers", json::array({precompiled_config(charsmap), json::parse(R"({"type": "NFKC"})"),
                                        json::parse(R"({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})")})}},
  };
  for (const std::string& text : {[&] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += widest;
         return s;
       }(),
                                  std::string(3000, ' '), std::string("\u4e2d\u6587 ") + std::string(100, 'x')}) {
    for (const auto& config : pipelines) {
      auto normalizer = make_normalizer(config);
      ASSERT_TRUE(normalizer) << normalizer.error();
      // A fresh record per run, sized to this text, so the output limit is the one an encode of
      // this text would get.
      SearchWork work(text.size());
      (void)(*normalizer)->normalize(text, work);
      ASSERT_FALSE(work.failed()) << work.error();
      // Stays under a quarter of the limit, leaving the margin the comment above this test relies
      // on.
      EXPECT_LT(work.output_used() * 4, work.output_limit()) << config.dump();
    }
  }
}

// A charsmap's replacements come from the file: one that turns each character into a megabyte
// fails the encode before its output is made.
TEST(Normalizers, APrecompiledCharsmapCannotMultiplyTheText) {
  // A single replacement of 1 MiB. Turning 100 'a's into it would make 100 MiB.
  const auto charsmap = build_charsmap({{"a", std::string(1 << 20, 'b')}});
  auto normalizer = make_normalizer(precompiled_config(charsmap));
  ASSERT_TRUE(normalizer) << normalizer.error();
  SearchWork work(100);
  const std::string out = (*normalizer)->normalize(std::string(100, 'a'), work);
  // The stop reason must be Output, and the error must name the stage.
  EXPECT_EQ(work.stop(), SearchWork::Stop::Output);
  EXPECT_NE(work.error().find("normalizer Precompiled"), std::string::npos) << work.error();
  // The output is shorter than the limit, so the stage stopped before writing the whole expansion.
  EXPECT_LT(out.size(), work.output_limit());
}

}  // namespace
}  // namespace corvane::tokenizer
