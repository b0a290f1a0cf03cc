// Streaming detokenization: the pieces of a stream add up to the decode of all ids, and text
// that later ids can still change is held back.

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "common/utf8.h"

#include "tokenizer/corpus_support.h"
#include "tokenizer/tokenizer.h"

namespace corvane::tokenizer {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

Tokenizer load(const std::string& name) {
  auto t = Tokenizer::from_file(testing::real_tokenizer_path(name));
  if (!t) throw std::runtime_error(t.error().message());
  return std::move(*t);
}

std::vector<std::string> stream_pieces(const Tokenizer& tokenizer, std::span<const TokenId> ids,
                                       bool skip_special) {
  std::vector<std::string> pieces;
  StreamDecoder stream = tokenizer.stream(skip_special);
  for (TokenId id : ids) {
    auto piece = stream.step(id);
    if (!piece) throw std::runtime_error(piece.error().message());
    pieces.push_back(std::move(*piece));
  }
  auto rest = stream.finish();
  if (!rest) throw std::runtime_error(rest.error().message());
  pieces.push_back(std::move(*rest));
  return pieces;
}

void check_pieces_add_up(const Tokenizer& tokenizer, const std::string& name) {
  for (const auto& text : testing::load_corpus()) {
    auto ids = tokenizer.encode(text.text, true);
    // Files without an unknown token cannot encode every text; there is nothing to stream then.
    if (!ids && ids.error().kind() == TokenizerErrorKind::MissingUnknownToken) continue;
    ASSERT_TRUE(ids) << ids.error().message();
    for (bool skip : {true, false}) {
      auto whole = tokenizer.decode(*ids, skip);
      ASSERT_TRUE(whole) << whole.error().message();
      const auto pieces = stream_pieces(tokenizer, *ids, skip);
      std::string joined;
      for (const auto& p : pieces) joined += p;
      EXPECT_EQ(joined, *whole) << name << ", " << text.name << ", skip=" << skip;
      if (whole->find(kReplacement) == std::string::npos) {
        // Nothing in the text is a replacement character, so no piece may show one: a
        // character split over several tokens comes out whole.
        for (const auto& p : pieces)
          EXPECT_EQ(p.find(kReplacement), std::string::npos)
              << name << ", " << text.name << ": piece with a replacement character";
      }
    }
  }
}

class StreamingTest : public ::testing::TestWithParam<std::string> {};

TEST_P(StreamingTest, PiecesAddUpToTheWholeDecode) {
  check_pieces_add_up(load(GetParam()), GetParam());
}

TEST(Streaming, PiecesAddUpOnFilesTheReferenceBuilt) {
  const auto& files = testing::reference_built_tokenizers();
  ASSERT_FALSE(files.empty()) << "the reference built no tokenizer files";
  for (const auto& path : files) {
    auto tokenizer = Tokenizer::from_file(path);
    ASSERT_TRUE(tokenizer) << tokenizer.error().message();
    check_pieces_add_up(*tokenizer, path.filename().string());
  }
}

INSTANTIATE_TEST_SUITE_P(RealFiles, StreamingTest,
                         ::testing::ValuesIn(testing::real_tokenizer_names()),
                         [](const auto& info) { return info.param; });

TEST(Streaming, KeepsTheSpaceThatDecodingOneTokenAloneDrops) {
  const Tokenizer tokenizer = load("llama2");
  auto ids = tokenizer.encode("Hello world", false);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  // Alone, a SentencePiece-style token loses its leading space.
  EXPECT_EQ(tokenizer.decode(std::span<const TokenId>(*ids).subspan(1), true).value(), "world");
  const auto pieces = stream_pieces(tokenizer, *ids, true);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hello", " world", ""}));
}

TEST(Streaming, HoldsBackACharacterSplitOverByteTokens) {
  // "😀" is four bytes; byte-fallback and byte-level vocabularies both spread such characters
  // over several tokens.
  for (const std::string name : {"llama2", "gpt4o"}) {
    const Tokenizer tokenizer = load(name);
    auto ids = tokenizer.encode("a😀🫠b", false);
    ASSERT_TRUE(ids);
    StreamDecoder stream = tokenizer.stream();
    std::string joined;
    for (TokenId id : *ids) {
      auto piece = stream.step(id);
      ASSERT_TRUE(piece);
      EXPECT_TRUE(piece->empty() || piece->find(kReplacement) == std::string::npos) << name;
      joined += *piece;
    }
    joined += stream.finish().value();
    EXPECT_EQ(joined, tokenizer.decode(*ids).value()) << name;
    EXPECT_EQ(joined, "a😀🫠b") << name;
  }
}

// A byte token that ends a character (an ASCII byte, or the last byte of a longer one) sends
// it out at once: only the bytes of an unfinished character wait. In Llama-2's vocabulary the
// newline and "龘" exist only as byte tokens.
TEST(Streaming, ByteTokensGoOutAsSoonAsTheyEndACharacter) {
  const Tokenizer tokenizer = load("llama2");
  auto ids = tokenizer.encode("x\n龘y 你好\n\n", false);
  ASSERT_TRUE(ids);
  EXPECT_EQ(stream_pieces(tokenizer, *ids, true),
            (std::vector<std::string>{"x", "\n", "", "", "龘", "y", " ", "你", "好", "\n", "\n", ""}));
  // A byte that no later byte can make UTF-8 turns its whole run into replacement characters
  // in the decode of all ids; the newline before it has gone out already and stays. The run
  // stays so whatever follows: each byte goes out at once as the U+FFFD it will remain.
  const std::vector<TokenId> bad{*tokenizer.token_to_id("<0x0A>"), *tokenizer.token_to_id("<0xFF>"),
                                 *tokenizer.token_to_id("<0xE9>"), *tokenizer.token_to_id("<0xBE>")};
  const std::string r(kReplacement);
  EXPECT_EQ(stream_pieces(tokenizer, bad, true), (std::vector<std::string>{"\n", r + r, r, r, ""}));
  EXPECT_EQ(tokenizer.decode(bad).value(), r + r + r + r);
}

// Random generations over Llama-2's vocabulary, heavy in byte tokens: characters of one to
// four bytes spelled byte by byte between ordinary tokens, and now and then a stray byte. Every
// piece is whole UTF-8, a character goes out with the token that ends it, and when every run
// of bytes is UTF-8 the pieces add up to the decode of all ids.
TEST(Streaming, RandomByteRunsStreamWholeCharacters) {
  const Tokenizer tokenizer = load("llama2");
  std::vector<TokenId> byte_id(256);
  for (int b = 0; b < 256; ++b) byte_id[b] = *tokenizer.token_to_id(fmt::format("<0x{:02X}>", b));
  const std::vector<std::string> chars = {"\n", "a", "\xC3\xA9", "\xE9\xBE\x98", "\xF0\x9F\xAB\xA0"};
  std::mt19937 gen(29);
  for (int trial = 0; trial < 300; ++trial) {
    const bool stray = trial % 3 == 0;
    std::vector<TokenId> ids;
    std::vector<bool> ends_character;
    for (int k = 0; k < 12; ++k) {
      if (gen() % 3 == 0) {
        ids.push_back(static_cast<TokenId>(400 + gen() % 20000));
        ends_character.push_back(true);
      } else {
        const std::string& c = chars[gen() % chars.size()];
        for (std::size_t j = 0; j < c.size(); ++j) {
          ids.push_back(byte_id[static_cast<unsigned char>(c[j])]);
          ends_character.push_back(j + 1 == c.size());
        }
      }
      if (stray && gen() % 8 == 0) {
        ids.push_back(byte_id[0x80 + gen() % 128]);
        ends_character.push_back(false);
      }
    }
    StreamDecoder stream = tokenizer.stream();
    std::string joined;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string piece = stream.step(ids[i]).value();
      ASSERT_TRUE(common::is_valid_utf8(piece)) << "trial " << trial;
      if (!stray && ends_character[i] && tokenizer.id_to_token(ids[i])->starts_with("<0x")) {
        ASSERT_FALSE(piece.empty()) << "trial " << trial << " id " << i;
      }
      joined += piece;
    }
    const std::string rest = stream.finish().value();
    ASSERT_TRUE(common::is_valid_utf8(rest));
    joined += rest;
    if (!stray) {
      ASSERT_EQ(joined, tokenizer.decode(ids).value()) << "trial " << trial;
    }
  }
}

// Only the first bytes of a character that later ids can still complete wait; a U+FFFD that
// no later id can change goes out with the id that made it.
TEST(Streaming, OnlyAnUnfinishedCharacterWaits) {
  const std::string r(kReplacement);
  struct Case {
    const char* tokenizer;
    std::vector<std::string> tokens;
    std::vector<std::string> pieces;  // one per id, then finish
  };
  // Byte-level tokens are spelled in the byte-level alphabet: "ðĲŃ" is F0 90 AD (the first
  // three bytes of "𐭠"), "łĢ" is A0 80 (its last byte and a stray continuation byte), "Ģ" is 80.
  const std::vector<Case> cases = {
      {"qwen3", {"ðĲŃ", "łĢ"}, {"", "𐭠" + r, ""}},
      {"qwen3", {"Ģ", "a"}, {r, "a", ""}},
      {"qwen3", {"ðĲŃ", "ðĲŃ", "a"}, {"", r, r + "a", ""}},
      {"qwen3", {"ðĲŃ"}, {"", r}},
      {"llama2", {"<0x80>", "<0x41>"}, {r, r, ""}},
      {"llama2", {"<0xE2>", "<0x82>"}, {"", "", r + r}},
  };
  for (const auto& c : cases) {
    const Tokenizer tokenizer = load(c.tokenizer);
    std::vector<TokenId> ids;
    for (const auto& t : c.tokens) ids.push_back(tokenizer.token_to_id(t).value());
    const auto pieces = stream_pieces(tokenizer, ids, true);
    EXPECT_EQ(pieces, c.pieces) << c.tokenizer << " " << c.tokens.front();
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, tokenizer.decode(ids).value()) << c.tokenizer << " " << c.tokens.front();
  }
}

TEST(Streaming, AnIncompleteCharacterAtTheEndComesOutOnFinish) {
  const Tokenizer tokenizer = load("llama2");
  const auto byte = tokenizer.token_to_id("<0xF0>");
  ASSERT_TRUE(byte);
  StreamDecoder stream = tokenizer.stream();
  EXPECT_EQ(stream.step(*byte).value(), "");
  EXPECT_EQ(stream.finish().value(), kReplacement);
}

TEST(Streaming, RefusesAnUnknownIdAndCarriesOn) {
  const Tokenizer tokenizer = load("qwen3");
  auto ids = tokenizer.encode("Hello world", false).value();
  StreamDecoder stream = tokenizer.stream();
  std::string joined = stream.step(ids[0]).value();
  auto bad = stream.step(static_cast<TokenId>(tokenizer.vocab_size()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TokenizerErrorKind::UnknownId);
  joined += stream.step(ids[1]).value();
  joined += stream.finish().value();
  EXPECT_EQ(joined, "Hello world");
}

}  // namespace
}  // namespace corvane::tokenizer
