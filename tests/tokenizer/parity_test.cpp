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

// Compares every corpus text on one file; failures name the text and the first difference.
void check_file(const std::filesystem::path& path, const std::string& name,
                const std::vector<CorpusText>& corpus) {
  std::string error;
  const std::vector<ReferenceResult> expected = testing::run_reference(path, corpus, error);
  ASSERT_TRUE(error.empty()) << error;

  auto tokenizer = Tokenizer::from_file(path);
  ASSERT_TRUE(tokenizer) << tokenizer.error().message();

  std::size_t identical = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const auto& text = corpus[i];
    const auto& ref = expected[i];
    std::vector<std::string> problems;
    auto ids = tokenizer->encode(text.text, true);
    auto plain = tokenizer->encode(text.text, false);
    if (!ids || !plain) {
      problems.push_back("encode failed: " + (ids ? plain.error() : ids.error()).message());
    } else {
      if (auto d = id_difference(*ids, ref.ids); !d.empty()) problems.push_back("ids: " + d);
      if (auto d = id_difference(*plain, ref.plain_ids); !d.empty())
        problems.push_back("ids without special tokens: " + d);
    }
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
    if (problems.empty()) {
      ++identical;
    } else {
      ADD_FAILURE() << name << ", " << text.name << " " << escaped(text.text) << ":\n  "
                    << fmt::format("{}", fmt::join(problems, "\n  "));
    }
  }
  std::cout << name << ": identical on " << identical << " of " << corpus.size() << " texts\n";
}

class ParityTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ParityTest, MatchesReferenceOnCorpus) {
  const auto path = testing::real_tokenizer_path(GetParam());
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: run scripts/bootstrap";
  const std::vector<CorpusText> corpus = testing::load_corpus();
  ASSERT_GT(corpus.size(), 100u);
  check_file(path, GetParam(), corpus);
}

// WordPiece and Unigram files: no package ships a real one, so the reference builds small
// ones and saves them.
TEST(Parity, MatchesReferenceOnFilesTheReferenceBuilt) {
  const auto& files = testing::reference_built_tokenizers();
  ASSERT_FALSE(files.empty()) << "the reference built no tokenizer files";
  const std::vector<CorpusText> corpus = testing::load_corpus();
  for (const auto& path : files) check_file(path, path.filename().string(), corpus);
}

INSTANTIATE_TEST_SUITE_P(RealFiles, ParityTest,
                         ::testing::ValuesIn(testing::real_tokenizer_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corvane::tokenizer
