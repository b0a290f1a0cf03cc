// The memory an encode takes: at its peak a small multiple of its text, and nothing of it kept
// once it returns. Counted by the test binary's allocator (allocation_count.h), on the real
// files and the ones the reference builds, which between them take every model, the Sequence
// pre-tokenizer, Metaspace and added tokens over the whole text.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/allocation_count.h"
#include "tokenizer/corpus_support.h"
#include "tokenizer/tokenizer.h"

namespace corvane::tokenizer {
namespace {

namespace ts = test_support;

std::vector<std::filesystem::path> tokenizer_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& name : testing::real_tokenizer_names())
    files.push_back(testing::real_tokenizer_path(name));
  for (const auto& path : testing::reference_built_tokenizers()) files.push_back(path);
  return files;
}

// The corpus run together: every script and kind of text the suites know.
std::string corpus_text() {
  std::string text;
  for (const auto& t : testing::load_corpus()) text += t.text + "\n";
  return text;
}

// A text of 1 MB encoded after one copy of its unit, which leaves the caches and the buffers
// that any text needs as they will stay: an encode of the long text then keeps nothing more,
// and holds at most a few times its bytes at its peak. Scan states of every byte kept by the
// thread took 8 MB after each of these encodes, and with the pieces of a stage held for the
// whole text, the peak was up to 11 times the text.
TEST(EncodeMemory, PeakIsAFewTimesTheTextAndNothingIsKeptAfterwards) {
  const std::string unit = corpus_text();
  ASSERT_GT(unit.size(), 10'000u);
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += unit;
  const auto files = tokenizer_files();
  ASSERT_GE(files.size(), 5u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string() == "tokenizer.json" ? path.parent_path().filename().string()
                                                               : path.filename().string());
    const auto tokenizer = Tokenizer::from_file(path);
    ASSERT_TRUE(tokenizer) << tokenizer.error().message();
    const auto doc = nlohmann::json::parse(testing::read_file(path));
    const bool whole_stretches = doc["model"].value("type", "") == "Unigram" &&
                                 doc.value("pre_tokenizer", nlohmann::json()).is_null();
    // On a thread of its own: what an encode keeps per thread starts empty and is seen.
    std::thread([&] {
      if (!tokenizer->encode(unit)) return;  // files whose encodes fail by design
      const std::uint64_t before = ts::g_live_bytes.load();
      std::size_t count = 0;
      const std::uint64_t peak = ts::peak_allocated_bytes([&] {
        const auto ids = tokenizer->encode(text);
        ASSERT_TRUE(ids) << ids.error().message();
        count = ids->size();
      });
      const std::uint64_t kept = ts::g_live_bytes.load() - before;
      EXPECT_LE(kept, std::uint64_t{1} << 20) << "bytes kept after the encode";
      // The ids, as the vector grows by doubling, the text a few times over, and the lattice
      // of a Unigram model without a pre-tokenizer: a node (24 bytes) per byte of the stretch
      // between two added tokens, at most a unit.
      const std::uint64_t allowance = 2 * sizeof(TokenId) * count + 4 * text.size() +
                                      (whole_stretches ? 24 * unit.size() : 0);
      EXPECT_LE(peak, allowance) << count << " ids";
    }).join();
  }
}

}  // namespace
}  // namespace corvane::tokenizer
