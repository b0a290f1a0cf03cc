// The tokenizer front on small tokenizer.json files, against what the reference library gives
// for them (ids with and without special tokens, decodes with and without them), and its
// handling of bad files, bad input and unknown ids.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <thread>

#include <unistd.h>

#include "common/allocation_count.h"
#include "common/memory_limit.h"
#include "tokenizer/corpus_support.h"
#include "tokenizer/tokenizer.h"

namespace corvane::tokenizer {
namespace {

// Small tokenizers; the reference loads each of them.
const std::map<std::string, std::string>& configs() {
  // Built once, on the first call, and shared by every test below. Each key names one
  // tokenizer.json text. Cases refer to a text by its key, and the out-of-memory test loads some
  // of the same texts again. All but the template one have a null post-processor and no file has a
  // decoder, so the expected decodes below are the token strings joined by single spaces.
  static const std::map<std::string, std::string> c = {
      {"merges_by_rank",
       R"json({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,"pre_tokenizer":null,"post_processor":null,"decoder":null,"model":{"type":"BPE","dropout":null,"unk_token":null,"continuing_subword_prefix":null,"end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"ignore_merges":false,"vocab":{"a":0,"b":1,"c":2,"ab":3,"bc":4,"abc":5,"aa":6},"merges":["b c","a b","a bc","a a"]}})json"},
      {"merges_as_pairs",
       R"json({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,"pre_tokenizer":null,"post_processor":null,"decoder":null,"model":{"type":"BPE","dropout":null,"unk_token":null,"continuing_subword_prefix":null,"end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"ignore_merges":false,"vocab":{"a":0,"b":1,"c":2,"ab":3,"bc":4,"abc":5},"merges":[["a","b"],["ab","c"]]}})json"},
      {"unk_fuse_byte_fallback",
       R"json({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,"pre_tokenizer":null,"post_processor":null,"decoder":null,"model":{"type":"BPE","dropout":null,"unk_token":"<unk>","continuing_subword_prefix":null,"end_of_word_suffix":null,"fuse_unk":true,"byte_fallback":true,"ignore_merges":false,"vocab":{"a":0,"b":1,"<unk>":2,"<0x78>":3,"ab":4},"merges":["a b"]}})json"},
      {"unk_no_fuse",
       R"json({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,"pre_tokenizer":null,"post_processor":null,"decoder":null,"model":{"type":"BPE","dropout":null,"unk_token":"<unk>","continuing_subword_prefix":null,"end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":true,"ignore_merges":false,"vocab":{"a":0,"b":1,"<unk>":2,"<0x78>":3,"ab":4},"merges":["a b"]}})json"},
      {"no_unk_drops",
       R"json({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,"pre_tokenizer":null,"post_processor":null,"decoder":null,"model":{"type":"BPE","dropout":null,"unk_token":null,"continuing_subword_prefix":null,"end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"ignore_merges":false,"vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]}})json"},
      {"prefix_suffix",
       R"json({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,"pre_tokenizer":{"type":"WhitespaceSplit"},"post_processor":null,"decoder":null,"model":{"type":"BPE","dropout":null,"unk_token":null,"continuing_subword_prefix":"##","end_of_word_suffix":"</w>","fuse_unk":false,"byte_fallback":false,"ignore_merges":false,"vocab":{"a":0,"##b":1,"##c":2,"ab":3,"c</w>":4,"##c</w>":5,"abc</w>":6,"ab##c</w>":7,"b</w>":8,"##b</w>":9,"a</w>":10,"ab</w>":11},"merges":["a ##b","ab ##c</w>","a ##b</w>"]}})json"},
      {"ignore_merges",
       R"json({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,"pre_tokenizer":{"type":"WhitespaceSplit"},"post_processor":null,"decoder":null,"model":{"type":"BPE","dropout":null,"unk_token":null,"continuing_subword_prefix":null,"end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"ignore_merges":true,"vocab":{"a":0,"b":1,"c":2,"bc":3,"abc":4,"ab":5},"merges":["b c","a b"]}})json"},
      {"added_tokens_flags",
       R"json({"version":"1.0","truncation":null,"padding":null,"added_tokens":[{"id":13,"content":"<y>","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false},{"id":14,"content":"<z>","single_word":false,"lstrip":true,"rstrip":false,"normalized":false,"special":true},{"id":15,"content":"<w>","single_word":false,"lstrip":false,"rstrip":true,"normalized":false,"special":false},{"id":16,"content":"<w><z>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false},{"id":17,"content":"y>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false},{"id":18,"content":"éa","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false}],"normalizer":null,"pre_tokenizer":null,"post_processor":null,"decoder":null,"model":{"type":"BPE","dropout":null,"unk_token":"[UNK]","continuing_subword_prefix":null,"end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"ignore_merges":false,"vocab":{"[UNK]":0,"a":1,"b":2,"c":3," ":4,"<":5,">":6,"x":7,"y":8,"é":9,"_":10,".":11,"\n":12},"merges":[]}})json"},
      {"added_normalized",
       R"json({"version":"1.0","truncation":null,"padding":null,"added_tokens":[{"id":13,"content":"AB","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false},{"id":14,"content":"X","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],"normalizer":{"type":"Lowercase"},"pre_tokenizer":null,"post_processor":null,"decoder":null,"model":{"type":"BPE","dropout":null,"unk_token":"[UNK]","continuing_subword_prefix":null,"end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"ignore_merges":false,"vocab":{"[UNK]":0,"a":1,"b":2,"c":3," ":4,"<":5,">":6,"x":7,"y":8,"é":9,"_":10,".":11,"\n":12},"merges":[]}})json"},
      {"added_ids_from_model",
       R"json({"version":"1.0","truncation":null,"padding":null,"added_tokens":[{"id":50,"content":"<y>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false},{"id":1,"content":"<q>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false},{"id":51,"content":"a","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},{"id":52,"content":"<y>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false}],"normalizer":null,"pre_tokenizer":null,"post_processor":null,"decoder":null,"model":{"type":"BPE","dropout":null,"unk_token":"[UNK]","continuing_subword_prefix":null,"end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"ignore_merges":false,"vocab":{"[UNK]":0,"a":1,"b":2,"c":3," ":4,"<":5,">":6,"x":7,"y":8,"é":9,"_":10,".":11,"\n":12},"merges":[]}})json"},
      {"template_post_processor",
       R"json({"version":"1.0","truncation":null,"padding":null,"added_tokens":[{"id":13,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},{"id":14,"content":"</s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],"normalizer":null,"pre_tokenizer":null,"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"</s>","type_id":0}}],"pair":[],"special_tokens":{"<s>":{"id":"<s>","ids":[13],"tokens":["<s>"]},"</s>":{"id":"</s>","ids":[14],"tokens":["</s>"]}}},"decoder":null,"model":{"type":"BPE","dropout":null,"unk_token":"[UNK]","continuing_subword_prefix":null,"end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"ignore_merges":false,"vocab":{"[UNK]":0,"a":1,"b":2,"c":3," ":4,"<":5,">":6,"x":7,"y":8,"é":9,"_":10,".":11,"\n":12},"merges":[]}})json"},
  };
  return c;
}

// One row per text and config, where `config` must be a key of configs(). The decodes start from
// `ids`, the encode with special tokens. For template_post_processor they therefore still hold the
// `<s>` and `</s>` that the template adds, unless special tokens are skipped.
struct Case {
  std::string config;
  std::string text;
  std::vector<TokenId> ids;        // with special tokens
  std::vector<TokenId> plain_ids;  // without
  std::string decoded;             // of `ids`, special tokens kept
  std::string decoded_skip;        // of `ids`, special tokens skipped
};

// Every row is checked four ways against fixed expectations: encode with and without special
// tokens, then decode `ids` keeping and skipping special tokens.
TEST(TokenizerFront, MatchesTheReferenceOnSmallFiles) {
  // Worked example for merges_by_rank. The merges rank "b c" 0, "a b" 1, "a bc" 2 and "a a" 3. On
  // "abc" the rank-0 merge gives a|bc, then "a bc" gives abc, id 5. On "aaa" only "a a" applies:
  // the leftmost pair merges into "aa" and the last "a" stays alone, giving {6, 0}. On "cab", "a
  // b" gives {2, 3}.
  const std::vector<Case> cases = {
      {"merges_by_rank", "abc", {5}, {5}, "abc", "abc"},
      {"merges_by_rank", "aaa", {6, 0}, {6, 0}, "aa a", "aa a"},
      {"merges_by_rank", "aaaa", {6, 6}, {6, 6}, "aa aa", "aa aa"},
      {"merges_by_rank", "abab", {3, 3}, {3, 3}, "ab ab", "ab ab"},
      {"merges_by_rank", "cab", {2, 3}, {2, 3}, "c ab", "c ab"},
      {"merges_as_pairs", "abc", {5}, {5}, "abc", "abc"},
      {"merges_as_pairs", "bc", {1, 2}, {1, 2}, "b c", "b c"},
      {"unk_fuse_byte_fallback", "yyxab", {3, 2, 4}, {3, 2, 4}, "<0x78> <unk> ab", "<0x78> <unk> ab"},
      {"unk_fuse_byte_fallback", "yxyab", {3, 2, 4}, {3, 2, 4}, "<0x78> <unk> ab", "<0x78> <unk> ab"},
      {"unk_fuse_byte_fallback", "aby", {4, 2}, {4, 2}, "ab <unk>", "ab <unk>"},
      {"unk_no_fuse", "yyxab", {2, 3, 2, 4}, {2, 3, 2, 4}, "<unk> <0x78> <unk> ab", "<unk> <0x78> <unk> ab"},
      {"unk_no_fuse", "yxyab", {3, 2, 2, 4}, {3, 2, 2, 4}, "<0x78> <unk> <unk> ab", "<0x78> <unk> <unk> ab"},
      {"no_unk_drops", "yab", {2}, {2}, "ab", "ab"},
      {"no_unk_drops", "aby", {2}, {2}, "ab", "ab"},
      {"no_unk_drops", "zzz", {}, {}, "", ""},
      {"prefix_suffix", "abc ab a c b", {6, 11, 10, 4, 8}, {6, 11, 10, 4, 8}, "abc</w> ab</w> a</w> c</w> b</w>", "abc</w> ab</w> a</w> c</w> b</w>"},
      {"ignore_merges", "abc cab ab", {4, 2, 5, 5}, {4, 2, 5, 5}, "abc c ab ab", "abc c ab ab"},
      {"added_tokens_flags", "a<y>b", {1, 5, 8, 6, 2}, {1, 5, 8, 6, 2}, "a < y > b", "a < y > b"},
      {"added_tokens_flags", "a <y> b", {1, 4, 13, 4, 2}, {1, 4, 13, 4, 2}, "a   <y>   b", "a   <y>   b"},
      {"added_tokens_flags", "_<y>", {10, 5, 8, 6}, {10, 5, 8, 6}, "_ < y >", "_ < y >"},
      {"added_tokens_flags", "<<y>", {5, 13}, {5, 13}, "< <y>", "< <y>"},
      {"added_tokens_flags", " <y>.", {4, 13, 11}, {4, 13, 11}, "  <y> .", "  <y> ."},
      {"added_tokens_flags", "a  <z>  b", {1, 14, 4, 4, 2}, {1, 14, 4, 4, 2}, "a <z>     b", "a     b"},
      {"added_tokens_flags", "<w>  <z>", {15, 14}, {15, 14}, "<w> <z>", "<w>"},
      {"added_tokens_flags", "<w><z>", {16}, {16}, "<w><z>", "<w><z>"},
      {"added_tokens_flags", "<w> <z>", {15, 14}, {15, 14}, "<w> <z>", "<w>"},
      {"added_tokens_flags", " \n<z>", {14}, {14}, "<z>", ""},
      {"added_tokens_flags", "éaé", {9, 1, 9}, {9, 1, 9}, "é a é", "é a é"},
      {"added_tokens_flags", ".éa.", {11, 18, 11}, {11, 18, 11}, ". éa .", ". éa ."},
      {"added_tokens_flags", "<y>>", {13, 6}, {13, 6}, "<y> >", "<y> >"},
      {"added_normalized", "xaBx", {7, 13, 7}, {7, 13, 7}, "x AB x", "x AB x"},
      {"added_normalized", "XAB", {14, 13}, {14, 13}, "X AB", "AB"},
      {"added_normalized", "ab", {13}, {13}, "AB", "AB"},
      {"added_ids_from_model", "a<y><q>b", {1, 13, 14, 2}, {1, 13, 14, 2}, "a <y> <q> b", "<y> <q> b"},
      {"template_post_processor", "ab", {13, 1, 2, 14}, {1, 2}, "<s> a b </s>", "a b"},
      {"template_post_processor", "", {13, 14}, {}, "<s> </s>", ""},
      {"template_post_processor", "a</s>b", {13, 1, 14, 2, 14}, {1, 14, 2}, "<s> a </s> b </s>", "a b"},
  };
  // Caches one Tokenizer per config, so each JSON text is parsed once however many rows use it.
  // ASSERT_TRUE stops the whole test at the first config that fails to load.
  std::map<std::string, Tokenizer> loaded;
  for (const auto& c : cases) {
    if (!loaded.contains(c.config)) {
      auto t = Tokenizer::from_json(configs().at(c.config), c.config);
      ASSERT_TRUE(t) << t.error().message();
      loaded.emplace(c.config, std::move(*t));
    }
    const Tokenizer& t = loaded.at(c.config);
    const std::string where = c.config + " on \"" + c.text + "\"";
    EXPECT_EQ(t.encode(c.text, true).value(), c.ids) << where;
    // Rows for added_tokens_flags and template "a</s>b" show that the flag only switches the
    // post-processor. A special added token written in the text, like `<z>` (14) or `</s>` (14),
    // is matched either way.
    EXPECT_EQ(t.encode(c.text, false).value(), c.plain_ids) << where;
    EXPECT_EQ(t.decode(c.ids, false).value(), c.decoded) << where;
    // Worked example: for "a  <z>  b" the ids {1, 14, 4, 4, 2} are "a", "<z>", " ", " ", "b".
    // `<z>` has lstrip, so it swallows the spaces before it but not those after. Skipping the
    // special `<z>` leaves "a", " ", " ", "b". Joined by spaces this is "a", five spaces, "b".
    EXPECT_EQ(t.decode(c.ids, true).value(), c.decoded_skip) << where;
  }
}


// Added tokens in the file carry ids 50, 1, 51 and 52, but the model vocabulary only runs 0 to 12.
// This test shows the ids the front assigns in their place.
TEST(TokenizerFront, LooksUpAddedTokensWithTheIdsTheReferenceGives) {
  auto t = Tokenizer::from_json(configs().at("added_ids_from_model"));
  ASSERT_TRUE(t);
  // The file's ids are not used: a known text takes the model's id, a new one the next id
  // after the model's vocabulary, and a repeated text its first id.
  EXPECT_EQ(t->token_to_id("<y>"), 13u);
  // "<q>" is the second new text, so it takes 14, after "<y>" took 13.
  EXPECT_EQ(t->token_to_id("<q>"), 14u);
  EXPECT_EQ(t->token_to_id("a"), 1u);
  EXPECT_EQ(t->token_to_id("nope"), std::nullopt);
  EXPECT_EQ(t->id_to_token(14), "<q>");
  EXPECT_EQ(t->id_to_token(2), "b");
  // 15 is one past the last id the model and the added tokens give.
  EXPECT_EQ(t->id_to_token(15), std::nullopt);
  // Thirteen model tokens plus the two new texts "<y>" and "<q>". The added "a" and the second
  // "<y>" add no id.
  EXPECT_EQ(t->vocab_size(), 15u);
  // The added "a" is special and takes the model's id 1, so id 1 is special although the model
  // token "a" itself is not.
  EXPECT_TRUE(t->is_special(1));
  EXPECT_FALSE(t->is_special(13));
  EXPECT_FALSE(t->is_special(2));
}

// Every bad file fails with kind Load and a message that begins with the file name given to
// from_json. It must contain the expected fragment somewhere after that.
TEST(TokenizerFront, NamesTheFileAndTheComponentOfALoadError) {
  const std::string model =
      R"("model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "JSON"},
      {"[]", "JSON: not an object"},
      {"{}", "model: missing"},
      {R"({"model":{"type":"Magic","vocab":{}}})", "model: unknown model type \"Magic\""},
      {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a b"]}})",
       "model: BPE: merge token \"b\" is not in the vocabulary"},
      {R"({"model":{"type":"BPE","vocab":{"a":0,"b":1},"merges":["a b"]}})",
       "model: BPE: merged token \"ab\" is not in the vocabulary"},
      {R"({"model":{"type":"BPE","vocab":{"a":0,"b c":1,"ab c":2},"merges":["a b c"]}})",
       "one space"},
      {R"({"model":{"type":"BPE","vocab":{"a":"zero"},"merges":[]}})", "model: \"vocab\" values"},
      {R"({"model":{"type":"BPE","vocab":{"a":4000000000},"merges":[]}})", "model: BPE: ids go up"},
      {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[["a"]]}})", "model: a merge pair"},
      {"{" + model + R"(,"normalizer":{"type":"Magic"}})", "normalizer: "},
      {"{" + model + R"(,"pre_tokenizer":{"type":"Magic"}})", "pre_tokenizer: "},
      {"{" + model + R"(,"post_processor":{"type":"Magic"}})", "post_processor: "},
      {"{" + model + R"(,"decoder":{"type":"Magic"}})", "decoder: "},
      {"{" + model + R"(,"added_tokens":[{"id":5}]})", "added_tokens: missing \"content\""},
      {"{" + model + R"(,"added_tokens":{}})", "added_tokens: must be an array"},
      {"{" + model + R"(,"pre_tokenizer":)" + std::string(100000, '[') + std::string(100000, ']') +
           "}",
       "nested deeper than"},
  };
  for (const auto& [json, message] : cases) {
    auto t = Tokenizer::from_json(json, "bad.json");
    ASSERT_FALSE(t) << json;
    EXPECT_EQ(t.error().kind(), TokenizerErrorKind::Load);
    EXPECT_TRUE(t.error().message().starts_with("failed to load tokenizer from bad.json: "))
        << t.error().message();
    EXPECT_NE(t.error().message().find(message), std::string::npos)
        << json << "\n  gave: " << t.error().message();
  }
  // For from_file the path itself is the name in the message.
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/nonexistent/tokenizer.json"), std::string::npos);
}

// The reference loads a BPE model whose unk_token is not in the vocabulary and fails only the
// encodes that need it: byte fallback still covers what it can.
TEST(TokenizerFront, FailsOnlyTheEncodesThatNeedAMissingUnknownToken) {
  // The unk_token "[UNK]" is absent from the vocabulary, yet the load succeeds.
  auto t = Tokenizer::from_json(
      R"({"pre_tokenizer":{"type":"WhitespaceSplit"},"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2,"<0x63>":3},"merges":["a b"],"unk_token":"[UNK]","fuse_unk":true,"byte_fallback":true}})");
  ASSERT_TRUE(t) << t.error().message();
  // WhitespaceSplit gives "abc" and "c". "a b" merges into "ab" (2), and each "c" has no token of
  // its own, so it falls back to its byte token "<0x63>" (3). No unknown token is needed, so {2,
  // 3, 3}.
  EXPECT_EQ(t->encode("abc c").value(), (std::vector<TokenId>{2, 3, 3}));
  // The message names the first character that needs it.
  for (const std::string text : {"abd", "ab d", "d ab", "d e", "ade"}) {
    auto ids = t->encode(text);
    ASSERT_FALSE(ids) << text;
    EXPECT_EQ(ids.error().kind(), TokenizerErrorKind::MissingUnknownToken);
    EXPECT_EQ(ids.error().message(),
              "cannot encode the text: BPE: the character \"d\" (U+0064) needs the unk_token "
              "\"[UNK]\", which is not in the vocabulary");
  }
}

// Metaspace's "first" scheme prepends to the piece whose first character stands at offset 0
// of the input: after normalizers that drop leading characters, add some, or expand the first
// one, and with splits and added tokens before it. The ids show where "▁" went.
TEST(TokenizerFront, MetaspaceFirstFollowsTheInputOffsetsLikeTheReference) {
  // Builds a vocabulary of one token per character with no merges, so every character encodes to
  // its own id and the ids show where "▁" landed. "<unk>" is 0, then "▁" is 1, "a" 2 and so on in
  // list order, ending with U+0301 at 17.
  std::string vocab = R"("<unk>":0)";
  int next_id = 1;
  for (const std::string c : {"\u2581", "a", "b", "c", "d", "e", "h", "l", "o", "r", "w", "x", "y",
                              "X", " ", "\u00e9", "\u0301"})
    vocab += ",\"" + c + "\":" + std::to_string(next_id++);
  const std::string model = R"("model":{"type":"BPE","vocab":{)" + vocab +
                            R"(},"merges":[],"unk_token":"<unk>"})";
  const std::string added =
      R"("added_tokens":[{"id":100,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}])";
  // Left open so each file can finish it with "true}" or "false}" for Metaspace's `split` field.
  const std::string first = R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":)";
  // Assembles one whole tokenizer.json from a normalizer and a pre-tokenizer. All files share the
  // same model and the special added token `<s>`.
  auto pipeline = [&](const std::string& normalizer, const std::string& pre_tokenizer) {
    return "{" + model + "," + added + R"(,"normalizer":)" + normalizer +
           R"(,"pre_tokenizer":)" + pre_tokenizer + "}";
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      {"strip", pipeline(R"({"type":"Strip","strip_left":true,"strip_right":false})",
                         first + "true}")},
      {"replace_prefix", pipeline(R"({"type":"Replace","pattern":{"String":"ab"},"content":""})",
                                  first + "false}")},
      {"replace_leading_space",
       pipeline(R"({"type":"Replace","pattern":{"Regex":"^\\s+"},"content":""})",
                R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},)" + first +
                    "true}]}")},
      {"prepend_then_split",
       pipeline(R"({"type":"Prepend","prepend":"X"})",
                R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"String":"X"},"behavior":"Isolated","invert":false},)" +
                    first + "true}]}")},
      {"expansion_then_split",
       pipeline(R"({"type":"Replace","pattern":{"String":"a"},"content":"xy"})",
                R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"String":"y"},"behavior":"Isolated","invert":false},)" +
                    first + "true}]}")},
      {"bert", pipeline(R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":false,"lowercase":false})",
                        first + "true}")},
      {"nfc", pipeline(R"({"type":"NFC"})", first + "true}")},
      {"none", pipeline("null", first + "true}")},
  };
  // The names are empty because only the texts are used. The texts cover leading spaces, a control
  // byte, combining marks before and after a letter, `<s>` at different offsets, "X" and the empty
  // text.
  const std::vector<testing::CorpusText> texts = {
      {"", "hello world"},  {"", "  hello world"}, {"", "abhello"},  {"", "abab c"},
      {"", "ab"},           {"", "a b"},           {"", " a b"},     {"", "\x01" "ab"},
      {"", "e\u0301x"},    {"", "\u0301e"},      {"", "<s>ab"},    {"", " <s> ab"},
      {"", "  <s>ab"},      {"", "a<s>b"},         {"", "Xa b"},     {"", ""},
      {"", "\t\ta"},
  };
  // The pid keeps concurrent test processes from writing the same files. Files are needed because
  // run_reference takes a path.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvane-metaspace-first-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& [name, json] : files) {
    const auto path = dir / (name + ".json");
    std::ofstream(path) << json;
    std::string error;
    // `error` is set when the reference could not run at all. A single text that the reference
    // could not encode shows up in that text's own entry instead, checked below.
    const auto expected = testing::run_reference(path, texts, error);
    ASSERT_TRUE(error.empty()) << error;
    auto t = Tokenizer::from_json(json, name);
    ASSERT_TRUE(t) << t.error().message();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ASSERT_FALSE(expected[i].error) << name << ": " << *expected[i].error;
      // Only encodes without special tokens are compared, so the ids show just where the pipeline
      // put "▁".
      EXPECT_EQ(t->encode(texts[i].text, false).value(), expected[i].plain_ids)
          << name << " on \"" << texts[i].text << "\"";
    }
  }
  std::filesystem::remove_all(dir);
}

// Uses a real file with a byte-level pre-tokenizer, whose regex work is where invalid input could
// otherwise slip through.
TEST(TokenizerFront, RefusesInvalidUtf8AndUnknownIds) {
  auto t = Tokenizer::from_file(testing::real_tokenizer_path("qwen3"));
  ASSERT_TRUE(t) << t.error().message();
  // Oniguruma would let some of these through.
  for (const std::string bad : {"\xFF", "ok\xC0\xAF", "\xED\xA0\x80", "cut \xE2\x82", "\x80"}) {
    auto ids = t->encode(bad);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().kind(), TokenizerErrorKind::InvalidInput);
  }
  // vocab_size() is one past the highest id, so `size` is the smallest id that must be refused.
  const auto size = static_cast<TokenId>(t->vocab_size());
  for (const TokenId bad : {size, size + 1000, TokenId{0xFFFFFFFF}}) {
    // A valid id 1 ahead of the bad one does not save the call: the whole decode fails with kind
    // UnknownId.
    auto text = t->decode(std::vector<TokenId>{1, bad});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), TokenizerErrorKind::UnknownId);
    EXPECT_FALSE(t->token_bytes(bad));
    EXPECT_EQ(t->id_to_token(bad), std::nullopt);
  }
  // The last valid id, size - 1, must still decode.
  EXPECT_TRUE(t->decode(std::vector<TokenId>{size - 1}));
}

// token_bytes gives the raw bytes an id stands for, which may be part of a character.
TEST(TokenizerFront, GivesTheBytesOfEachId) {
  struct Expect {
    std::string file;
    std::string token;
    std::string bytes;
  };
  // Byte-level tokens map back through the byte alphabet ("Ġ" is a space, "Ċ" a newline).
  // Metaspace "▁" becomes a space, "<0xNN>" byte-fallback tokens become that one byte, and special
  // tokens give their own text.
  const std::vector<Expect> cases = {
      {"qwen3", "Ġhello", " hello"},   // byte-level alphabet
      {"qwen3", "Ċ", "\n"},
      {"qwen3", "ä", "\xE4"},          // one byte of a longer character
      {"qwen3", "<|im_start|>", "<|im_start|>"},
      {"llama3", "ĠĠ", "  "},
      {"llama2", "▁the", " the"},      // metaspace
      {"llama2", "<0x0A>", "\n"},      // byte fallback
      {"llama2", "<0xE4>", "\xE4"},
      {"llama2", "</s>", "</s>"},
      {"gemma3", "▁▁", "  "},
      {"gemma3", "<0xFF>", "\xFF"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_file(testing::real_tokenizer_path(c.file));
    ASSERT_TRUE(t) << t.error().message();
    const auto id = t->token_to_id(c.token);
    ASSERT_TRUE(id) << c.file << ": " << c.token;
    EXPECT_EQ(t->token_bytes(*id).value(), c.bytes) << c.file << ": " << c.token;
  }
}

// Each count is model vocabulary plus added tokens with new ids, the same rule that gives 15 for
// added_ids_from_model above.
TEST(TokenizerFront, VocabularySizesCountAddedTokens) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"qwen3", 151669}, {"llama3", 128256}, {"gemma3", 262145}, {"gpt4o", 200019},
      {"llama2", 32000}};
  for (const auto& [name, size] : cases) {
    auto t = Tokenizer::from_file(testing::real_tokenizer_path(name));
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->vocab_size(), size) << name;
  }
}

// Four threads encode the whole corpus on one Tokenizer and must match encodes made beforehand.
TEST(TokenizerFront, EncodesTheSameFromSeveralThreadsAtOnce) {
  auto t = Tokenizer::from_file(testing::real_tokenizer_path("qwen3"));
  ASSERT_TRUE(t) << t.error().message();
  const auto corpus = testing::load_corpus();
  std::vector<std::vector<TokenId>> expected;
  {
    // A fresh tokenizer, so that the threads below fill the word cache concurrently.
    auto reference = Tokenizer::from_file(testing::real_tokenizer_path("qwen3")).value();
    for (const auto& text : corpus) expected.push_back(reference.encode(text.text).value());
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (std::size_t i = 0; i < corpus.size(); ++i) {
        // Each thread starts 29 texts further along than the previous one, so the threads mostly
        // work on different texts at the same moment. For example, with 100 texts, thread 2 begins
        // at text 58.
        const std::size_t n = (i + static_cast<std::size_t>(k) * 29) % corpus.size();
        // `mismatches` is atomic because all four threads may add to it. value() throws if an
        // encode fails, rather than counting the failure.
        if (t->encode(corpus[n].text).value() != expected[n]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A tokenizer.json past the limit (a huge sparse file; a link to an endless special file is the
// same case with a size of 0) is refused by name and limit without being read (in children whose
// address space is capped), and running out of memory while loading a real file is a load error
// naming the file, not an exception.
// Every allocation of a load fails in turn: each failure is the load's "out of memory" error,
// never an exception out of the load nor the end of the process.
TEST(TokenizerFront, ALoadThatRunsOutOfMemoryAnywhereReportsIt) {
  // Loads each of five small configs over and over, failing allocation 1, then 2, and so on, until
  // a load finishes without reaching the failing allocation.
  for (const char* name : {"merges_by_rank", "merges_as_pairs", "prefix_suffix", "added_normalized",
                           "template_post_processor"}) {
    SCOPED_TRACE(name);
    const std::string& text = configs().at(name);
    bool loaded = false;
    for (std::uint64_t n = 1; !loaded; ++n) {
      // Arms a failure for the nth allocation from here on.
      test_support::fail_nth_allocation(n);
      auto t = Tokenizer::from_json(text, "small.json");
      // If the failure is still pending, the load made fewer than n allocations. In that case it
      // ran unharmed and must have succeeded, which ends the loop. Example: a load making 40
      // allocations is tried with n from 1 to 41.
      const bool failed_here = !test_support::allocation_failure_pending();
      // Disarmed before any assertion, so allocations made by the test framework cannot be the
      // ones that fail.
      test_support::fail_nth_allocation(0);
      if (!failed_here) {
        ASSERT_TRUE(t) << t.error().message();
        loaded = true;
      } else if (!t) {
        ASSERT_EQ(t.error().message(), "failed to load tokenizer from small.json: out of memory") << "allocation " << n;
      }
    }
  }
}

TEST(TokenizerFront, HugeFilesAndMemoryExhaustionAreLoadErrorsNamingTheFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-tokenizer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Removes the directory on every way out of the test, including a failed ASSERT. The error_code
  // overload keeps the destructor from throwing.
  const struct Removed {
    std::filesystem::path dir;
    ~Removed() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } removed{dir};
  const auto sparse = dir / "tokenizer.json";
  std::ofstream(sparse).close();
  // 8 << 30 bytes, 8 GiB, set by resizing, so no data is written.
  std::filesystem::resize_file(sparse, std::uint64_t{8} << 30);
  const auto endless = dir / "endless.json";
  // The second path is a symlink to a /proc file. Both paths must be refused with the same
  // size-limit message.
  std::filesystem::create_symlink("/proc/self/pagemap", endless);
  for (const auto& path : {sparse, endless}) {
    SCOPED_TRACE(path.string());
    // Returns 0 for the expected refusal, 1 if the file loaded and 2 for any other error. The
    // message goes to stderr so it can be seen when the body runs in another process.
    const auto body = [&] {
      auto t = Tokenizer::from_file(path);
      if (t) return 1;
      std::fprintf(stderr, "%s\n", t.error().message().c_str());
      return t.error().message() == "failed to load tokenizer from " + path.string() + ": '" + path.string() +
                                        "' holds more than 268435456 bytes, the most this file may hold"
                 ? 0
                 : 2;
    };
    // When the memory limit is available, the body runs with only 512 MiB of headroom. Reading
    // either file whole would then fail, so a pass shows the limit was applied before reading.
    // Otherwise the body runs directly.
    EXPECT_EQ(test_support::kMemoryLimitWorks ? test_support::run_with_memory_headroom(std::size_t{512} << 20, body)
                                              : body(),
              0);
  }

  // gemma3's 33 MB file can be read within 40 MB, but not parsed: the load's allocations fail
  // once it holds 40 MB more than before it began.
  const auto real = testing::real_tokenizer_path("gemma3");
  // Allocations fail once the load holds more than 40 << 20 bytes beyond its start. The limit is
  // switched off again before the assertions.
  test_support::fail_allocations_beyond(std::size_t{40} << 20);
  auto t = Tokenizer::from_file(real);
  test_support::fail_allocations_beyond(0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), TokenizerErrorKind::Load);
  EXPECT_EQ(t.error().message(), "failed to load tokenizer from " + real.string() + ": out of memory");
}

}  // namespace
}  // namespace corvane::tokenizer
