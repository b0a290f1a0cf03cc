// Our tokenizer against the reference library, run through node, on real tokenizer.json files
// and on the corpus of hard cases plus the license texts.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tokenizer/corpus_support.h"
#include "tokenizer/tokenizer.h"

namespace corvane::tokenizer {
namespace {

using testing::CorpusText;
using testing::ReferenceResult;

std::string escaped(std::string_view s, std::size_t limit = 120) {
  std::string out = nlohmann::json(std::string(s.substr(0, limit)))
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (s.size() > limit) out += "...";
  return out;
}

// Empty when equal; else where and how the two id lists first differ.
std::string id_difference(const std::vector<TokenId>& ours, const std::vector<std::uint32_t>& ref) {
  std::size_t i = 0;
  while (i < ours.size() && i < ref.size() && ours[i] == ref[i]) ++i;
  if (i == ours.size() && i == ref.size()) return {};
  const std::size_t from = i >= 3 ? i - 3 : 0;
  auto window = [&](const auto& v) {
    const std::size_t to = std::min(v.size(), i + 4);
    return fmt::format("{}",
                       fmt::join(v.begin() + static_cast<std::ptrdiff_t>(std::min(from, v.size())),
                                 v.begin() + static_cast<std::ptrdiff_t>(to), ", "));
  };
  return fmt::format(
      "first difference at id #{} (ours has {}, reference {}): ours [..{}..] "
      "reference [..{}..]",
      i, ours.size(), ref.size(), window(ours), window(ref));
}

std::string text_difference(std::string_view ours, std::string_view ref) {
  std::size_t i = 0;
  while (i < ours.size() && i < ref.size() && ours[i] == ref[i]) ++i;
  if (i == ours.size() && i == ref.size()) return {};
  const std::size_t from = i >= 20 ? i - 20 : 0;
  return fmt::format("first difference at byte {}: ours {} reference {}", i,
                     escaped(ours.substr(std::min(from, ours.size())), 60),
                     escaped(ref.substr(std::min(from, ref.size())), 60));
}

// How many texts both encode identically, and how many both fail to encode.
struct Agreement {
  std::size_t identical = 0;
  std::size_t both_fail = 0;
};

// Compares every corpus text on one file; failures name the text and the first difference.
// Where the reference cannot encode a text, ours must fail too, with an error naming the
// model's type.
Agreement check_file(const std::filesystem::path& path, const std::string& name,
                     const std::vector<CorpusText>& corpus) {
  Agreement agreement;
  std::string error;
  const std::vector<ReferenceResult> expected = testing::run_reference(path, corpus, error);
  EXPECT_TRUE(error.empty()) << error;
  if (!error.empty()) return agreement;

  auto tokenizer = Tokenizer::from_file(path);
  EXPECT_TRUE(tokenizer) << tokenizer.error().message();
  if (!tokenizer) return agreement;
  const std::string model_type =
      nlohmann::json::parse(testing::read_file(path))["model"].value("type", "");

  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const auto& text = corpus[i];
    const auto& ref = expected[i];
    std::vector<std::string> problems;
    auto ids = tokenizer->encode(text.text, true);
    auto plain = tokenizer->encode(text.text, false);
    if (ref.error) {
      for (const auto* r : {&ids, &plain}) {
        if (*r) {
          problems.push_back("encode succeeded where the reference fails with: " + *ref.error);
        } else if (r->error().kind() != TokenizerErrorKind::MissingUnknownToken ||
                   !r->error().message().starts_with("cannot encode the text: " + model_type +
                                                     ": ")) {
          problems.push_back("encode failed in another way: " + r->error().message());
        }
      }
      if (problems.empty()) {
        ++agreement.both_fail;
        continue;
      }
    } else if (!ids || !plain) {
      problems.push_back("encode failed: " + (ids ? plain.error() : ids.error()).message());
    } else {
      if (auto d = id_difference(*ids, ref.ids); !d.empty()) problems.push_back("ids: " + d);
      if (auto d = id_difference(*plain, ref.plain_ids); !d.empty())
        problems.push_back("ids without special tokens: " + d);
    }
    if (!ref.error) {
      // Decoding starts from the reference's ids, so that a decode fault shows on its own.
      auto decoded = tokenizer->decode(ref.ids, false);
      auto decoded_skip = tokenizer->decode(ref.ids, true);
      if (!decoded || !decoded_skip) {
        problems.push_back("decode failed: " +
                           (decoded ? decoded_skip.error() : decoded.error()).message());
      } else {
        if (auto d = text_difference(*decoded, ref.decoded); !d.empty())
          problems.push_back("decode: " + d);
        if (auto d = text_difference(*decoded_skip, ref.decoded_skip); !d.empty())
          problems.push_back("decode skipping special tokens: " + d);
      }
    }
    if (problems.empty()) {
      ++agreement.identical;
    } else {
      ADD_FAILURE() << name << ", " << text.name << " " << escaped(text.text) << ":\n  "
                    << fmt::format("{}", fmt::join(problems, "\n  "));
    }
  }
  std::cout << name << ": identical on " << agreement.identical << " of " << corpus.size()
            << " texts";
  if (agreement.both_fail > 0) std::cout << ", both fail on " << agreement.both_fail;
  std::cout << "\n";
  return agreement;
}

class ParityTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ParityTest, MatchesReferenceOnCorpus) {
  const auto path = testing::real_tokenizer_path(GetParam());
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: run scripts/bootstrap";
  const std::vector<CorpusText> corpus = testing::load_corpus();
  ASSERT_GT(corpus.size(), 100u);
  check_file(path, GetParam(), corpus);
}

// WordPiece, Unigram and WordLevel files: no package ships a real one, so the reference builds
// small ones and saves them.
TEST(Parity, MatchesReferenceOnFilesTheReferenceBuilt) {
  const auto& files = testing::reference_built_tokenizers();
  ASSERT_FALSE(files.empty()) << "the reference built no tokenizer files";
  const std::vector<CorpusText> corpus = testing::load_corpus();
  for (const auto& path : files) check_file(path, path.filename().string(), corpus);
}

// Files whose unknown token is not in the vocabulary, as the reference's trainers write them:
// they load, texts within the vocabulary encode as the reference does, and the texts that need
// the unknown token fail, there and here.
TEST(Parity, FailsWhereTheReferenceFailsWithoutAnUnknownToken) {
  const std::vector<CorpusText> texts = {
      {"plain", "the license"},
      {"sentence", "You may obtain a copy of the License at the address above."},
      {"empty", ""},
      {"spaces", "  "},
      {"Han characters", "the license \u4e2d\u6587"},
      {"emoji", "\U0001F600"},
      {"long word", "redistributionredistributionredistributionredistribution"},
      {"one unknown word", "the license of the zyxwvq"},
  };
  std::size_t checked = 0;
  for (const auto& path : testing::reference_built_tokenizers()) {
    const std::string name = path.filename().string();
    if (!name.ends_with("_trained.json") && name != "bpe_missing_unk.json") continue;
    ++checked;
    const Agreement a = check_file(path, name, texts);
    // Both outcomes occur, so that neither side of the comparison is vacuous.
    EXPECT_GT(a.identical, 0u) << name;
    EXPECT_GT(a.both_fail, 0u) << name;
  }
  EXPECT_EQ(checked, 4u) << "the reference did not build every file without an unknown token";
}

INSTANTIATE_TEST_SUITE_P(RealFiles, ParityTest,
                         ::testing::ValuesIn(testing::real_tokenizer_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corvane::tokenizer
