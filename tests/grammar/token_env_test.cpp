/*
 * Checks that TokenEnv turns token ids into raw bytes, both from two real tokenizers and from a
 * plain list of texts, and flags special and end-of-sequence entries. It also checks that
 * TokenTrie holds the non-empty, non-special tokens by byte prefix. Its walk threads a caller's
 * state through a step function per byte, and a false return prunes that subtree.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "grammar/token_env.h"
#include "grammar/token_trie.h"
#include "vocab_support.h"

namespace corvane::grammar {
namespace {

TEST(TokenEnv, RawBytesFromRealTokenizers) {
  const auto& llama2 = testing::real_tokenizer("llama2");
  // The third argument is the end-of-sequence id, which is_eos confirms below.
  const auto env = TokenEnv::from_tokenizer(llama2, llama2.vocab_size(), 2);
  EXPECT_EQ(env.vocab_size(), 32000u);
  EXPECT_EQ(env.bytes(*llama2.token_to_id("<0x41>")), "A");
  EXPECT_EQ(env.bytes(*llama2.token_to_id("<0xE4>")), "\xE4");  // a lone byte of a character
  EXPECT_EQ(env.bytes(*llama2.token_to_id("\xE2\x96\x81the")), " the");
  for (TokenId special : {0u, 1u, 2u}) {  // <unk>, <s>, </s>
    EXPECT_TRUE(env.is_special(special)) << special;
    // Special entries give no bytes at all, not their marker text.
    EXPECT_EQ(env.bytes(special), "") << special;
  }
  EXPECT_TRUE(env.is_eos(2));

  const auto& qwen3 = testing::real_tokenizer("qwen3");
  const auto qenv = TokenEnv::from_tokenizer(qwen3, qwen3.vocab_size(), 151645);
  EXPECT_EQ(qenv.bytes(*qwen3.token_to_id("\xC4\xA0the")), " the");  // byte-level alphabet
  EXPECT_TRUE(qenv.is_special(151645));
  EXPECT_TRUE(qenv.is_special(*qwen3.token_to_id("<|im_start|>")));
  EXPECT_FALSE(qenv.is_special(*qwen3.token_to_id("the")));
}

TEST(TokenEnv, TextsMarkSpecialEntries) {
  // The 0xFF first byte marks entry 1 as special; entry 3 is empty but ordinary.
  const std::vector<std::string> texts{"a", "\xFF<pad>", "b", ""};
  const auto env = TokenEnv::from_texts(texts, 2);
  EXPECT_EQ(env.bytes(0), "a");
  EXPECT_TRUE(env.is_special(1));
  EXPECT_TRUE(env.is_special(2));  // the end-of-sequence entry becomes 0xFF "<eos>"
  EXPECT_EQ(env.bytes(2), "");
  EXPECT_FALSE(env.is_special(3));
  // An id past the four texts gives empty bytes rather than failing.
  EXPECT_EQ(env.bytes(7), "");
}

TEST(TokenTrie, WalkVisitsEveryTokenOnceAndPrunesSubtrees) {
  const std::vector<std::string> texts{"ab", "a", "abc", "b", "ab", "", "\xFF<s>", "ba", "abd"};
  const auto env = TokenEnv::from_texts(texts, std::nullopt);
  const TokenTrie trie(env);
  // Seven of nine ids are kept: the empty text (id 5) and the special one (id 6) are dropped,
  // while the duplicate "ab" (ids 0 and 4) counts twice.
  EXPECT_EQ(trie.token_count(), 7u);
  EXPECT_EQ(trie.max_depth(), 3u);

  // State: the bytes read so far; every byte accepted.
  std::multiset<std::pair<TokenId, std::string>> seen;
  // The comma operator appends the byte and then yields true, so every edge is followed.
  trie.walk(std::string(), [](std::string& s, std::uint8_t b) { return s.push_back(static_cast<char>(b)), true; },
            [&](TokenId id, const std::string& s) { seen.emplace(id, s); });
  const std::multiset<std::pair<TokenId, std::string>> all{{0, "ab"}, {1, "a"}, {2, "abc"}, {3, "b"},
                                                           {4, "ab"}, {7, "ba"}, {8, "abd"}};
  EXPECT_EQ(seen, all);

  // Rejecting "b" after "a" skips "ab", "abc", "abd" and the duplicate "ab".
  seen.clear();
  int steps = 0;
  trie.walk(std::string(),
            [&](std::string& s, std::uint8_t b) {
              ++steps;
              if (s == "a" && b == 'b') return false;
              s.push_back(static_cast<char>(b));
              return true;
            },
            [&](TokenId id, const std::string& s) { seen.emplace(id, s); });
  // Only tokens that end before the rejected edge or on the "b" branch are reached.
  EXPECT_EQ(seen, (std::multiset<std::pair<TokenId, std::string>>{{1, "a"}, {3, "b"}, {7, "ba"}}));
  EXPECT_EQ(steps, 4);  // a, a-b (rejected), b, b-a
}

}  // namespace
}  // namespace corvane::grammar
