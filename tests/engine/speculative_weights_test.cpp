// Proposer weights: dense matrices from weight files, and element views of the target model's
// embedding and LM-head initializers (Float32, Float16, BFloat16; inline and external data).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>

#include "decode_test_util.h"
#include "engine/load_helpers.h"
#include "engine/speculative/weights.h"
#include "package_dir.h"

namespace corvane::engine::speculative {
namespace {

using onnx::ir::DataType;
using onnx::loader::WeightStore;
using testing::fixture;
using testing::must;
using testing::TempDir;

// Writes each 16-bit word low byte first, whatever the host's byte order, so Float16 and BFloat16
// test data has the little-endian layout the views are expected to read.
std::vector<std::uint8_t> le_bytes(std::span<const std::uint16_t> words) {
  std::vector<std::uint8_t> out;
  for (auto w : words) {
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return out;
}
// Same little-endian layout for Float32. The bit pattern is taken with bit_cast and written byte 0
// first, so -0.0, infinities and subnormals keep their exact bits.
std::vector<std::uint8_t> le_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out;
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  return out;
}

// Builds an inline initializer: the bytes are moved into a shared const vector, so a view can hold
// them without its own copy.
onnx::ir::TensorData inline_tensor(DataType dtype, std::vector<std::uint64_t> dims, std::vector<std::uint8_t> bytes) {
  onnx::ir::TensorData::Inline in;
  in.dtype = dtype;
  in.dims = std::move(dims);
  in.raw = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return onnx::ir::TensorData{in};
}

// A store holding `file` mapped, and a tensor of `length` bytes from `offset` in it.
std::pair<std::shared_ptr<WeightStore>, onnx::ir::TensorData> external_tensor(const std::filesystem::path& file,
                                                                              DataType dtype,
                                                                              std::vector<std::uint64_t> dims,
                                                                              std::uint64_t offset, std::uint64_t length) {
  // The store must have the file mapped before a view is created. Otherwise an external reference
  // has no bytes to resolve; the error test shows this with an empty store.
  auto store = std::make_shared<WeightStore>();
  must(store->map_file(file));
  onnx::ir::TensorData::External ext;
  ext.dtype = dtype;
  ext.dims = std::move(dims);
  ext.ref = onnx::ir::ExternalDataRef{file, offset, length};
  return {std::move(store), onnx::ir::TensorData{ext}};
}

// Returns an empty string when creation succeeds, so a test can compare the result directly with
// the expected message.
std::string create_error(std::shared_ptr<const WeightStore> store, onnx::ir::TensorData tensor, std::uint64_t rows,
                         std::uint64_t cols) {
  auto view = InitializerWeightView::create(std::move(store), std::move(tensor), rows, cols);
  return view ? std::string() : view.error().message();
}

// The same 2 x 3 values through every stored type, inline and from an external data file
// (behind three bytes of another tensor).
TEST(InitializerWeightView, ReadsElementsOfEveryTypeInlineAndExternal) {
  // Each case gives the raw bytes of one type and the floats expected at the same index. The last
  // value of each is a subnormal or the smallest step, to check that tiny values are not flushed
  // to zero.
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    DataType dtype;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
  };
  const std::vector<float> f32 = {1.0f, -2.5f, 0.0f, 65504.0f, -inf, 3.0e-8f};
  // Each word's expected float is at the same position in the Float16 expected list below; 0x0001
  // is the smallest Float16 subnormal, hence 0x1p-24f.
  const std::uint16_t f16[] = {0x3C00, 0xC100, 0x0000, 0x7BFF, 0xFC00, 0x0001};
  // The BFloat16 words are compared against the third case. Its third value is -0.0, which only a
  // bitwise comparison tells apart from 0.0.
  const std::uint16_t bf16[] = {0x3F80, 0xC020, 0x8000, 0x4780, 0xFF80, 0x0001};
  const Case cases[] = {
      {DataType::Float32, le_bytes(f32), f32},
      {DataType::Float16, le_bytes(f16), {1.0f, -2.5f, 0.0f, 65504.0f, -inf, 0x1p-24f}},
      {DataType::BFloat16, le_bytes(bf16), {1.0f, -2.5f, -0.0f, 65536.0f, -inf, std::bit_cast<float>(0x00010000u)}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The three prefix bytes make the tensor start at offset 3. A reader that ignored the offset,
    // or needed aligned data, would read shifted values.
    std::string file_bytes = "xyz";
    file_bytes.append(c.bytes.begin(), c.bytes.end());
    const auto file = dir.write(std::string(onnx::ir::debug_name(c.dtype)) + ".bin", file_bytes);
    // The window is exactly c.bytes.size() long: 12 bytes for Float16 and BFloat16, 24 for
    // Float32, matching 2 x 3 elements.
    auto [store, external] = external_tensor(file, c.dtype, {2, 3}, 3, c.bytes.size());
    // The inline view gets an empty store, since its bytes travel with the tensor itself.
    auto inline_view = must(InitializerWeightView::create(std::make_shared<WeightStore>(),
                                                          inline_tensor(c.dtype, {2, 3}, c.bytes), 2, 3));
    auto external_view = must(InitializerWeightView::create(store, external, 2, 3));
    store.reset();  // the view keeps the mapping
    for (std::uint64_t r = 0; r < 2; ++r) {
      for (std::uint64_t col = 0; col < 3; ++col) {
        const float want = c.expected[r * 3 + col];
        // Bit patterns are compared instead of floats, so the sign of zero counts, and so does the
        // exact value of each subnormal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(inline_view.get(r, col)), std::bit_cast<std::uint32_t>(want))
            << onnx::ir::debug_name(c.dtype) << " " << r << "," << col;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(external_view.get(r, col)), std::bit_cast<std::uint32_t>(want));
      }
    }
  }
  // A signalling NaN comes back quiet.
  const std::uint16_t nans[] = {0x7C01, 0x7F81};
  // Only the first word (0x7C01) is used for Float16, and only the second (0x7F81) for BFloat16;
  // each is a NaN with the quiet bit clear.
  auto half_nan = must(InitializerWeightView::create(std::make_shared<WeightStore>(),
                                                     inline_tensor(DataType::Float16, {1, 1}, le_bytes(std::span(nans, 1))), 1, 1));
  auto bf_nan = must(InitializerWeightView::create(
      std::make_shared<WeightStore>(), inline_tensor(DataType::BFloat16, {1, 1}, le_bytes(std::span(nans + 1, 1))), 1, 1));
  EXPECT_TRUE(std::isnan(half_nan.get(0, 0)));
  // 0x00400000 is the top mantissa bit of a Float32, the IEEE 754 quiet bit. It must be set after
  // widening.
  EXPECT_NE(std::bit_cast<std::uint32_t>(half_nan.get(0, 0)) & 0x00400000u, 0u);
  // BFloat16 has no isnan check of its own here; the quiet-bit check implies a NaN, because the
  // exponent bits come straight from the input.
  EXPECT_NE(std::bit_cast<std::uint32_t>(bf_nan.get(0, 0)) & 0x00400000u, 0u);
}

TEST(InitializerWeightView, RefusesOtherTypesMissingBytesAndWrongLengths) {
  // A store with no mapped files. An external tensor looked up in it cannot find its bytes.
  auto empty_store = std::make_shared<WeightStore>();
  // The type is checked before the bytes are looked for.
  EXPECT_EQ(create_error(nullptr, inline_tensor(DataType::Int8, {4, 2}, {}), 4, 2),
            "MTP target initializer dtype Int8 is not supported; Phase 1 supports Float32, Float16, and BFloat16 "
            "shared weights");

  TempDir dir;
  // A [1000, 64] Float16 matrix needs 1000 * 64 * 2 = 128000 bytes. The file and window hold one
  // byte fewer, 127999, which triggers the length error.
  const std::uint64_t expected = 1000 * 64 * 2;
  const auto file = dir.write("weights.bin", std::string(expected - 1, '\0'));
  auto [store, short_window] = external_tensor(file, DataType::Float16, {1000, 64}, 0, expected - 1);
  EXPECT_EQ(create_error(store, short_window, 1000, 64),
            "target initializer byte length 127999 != expected 128000 for [1000, 64] Float16");
  // An external tensor whose file is not in the store has no bytes.
  EXPECT_EQ(create_error(empty_store, short_window, 1000, 64), "target initializer bytes are not available");
  // 2^33 rows times 2^33 columns is 2^66 elements, past the range of uint64. The overflow is
  // reported before the 8 inline bytes are compared with any expected length.
  EXPECT_EQ(create_error(empty_store, inline_tensor(DataType::Float32, {2}, std::vector<std::uint8_t>(8)),
                         std::uint64_t{1} << 33, std::uint64_t{1} << 33),
            "target initializer element count overflow");
}

// The speculative package keeps every weight in decoder.onnx.data; hidden_state holds the same
// weights inline.
TEST(TargetInitializers, InlineAndExternalGraphsGiveTheSameWeights) {
  // The last argument is the hidden size, 64; the vocabulary size, 32000, is taken from the
  // embedding shape.
  auto inline_init = must(load_target_initializers(fixture("hidden_state") / "decoder.onnx", "embed_tokens",
                                                   "lm_head", 64));
  auto external_init = must(load_target_initializers(fixture("speculative") / "decoder.onnx", "embed_tokens",
                                                     "lm_head", 64));
  EXPECT_EQ(inline_init.vocab_size, 32000u);
  EXPECT_EQ(inline_init.hidden_size, 64u);
  EXPECT_FALSE(inline_init.lm_head_transposed);
  // The LM head here is stored [hidden, vocab], so rows() is the hidden size and
  // lm_head_transposed stays false.
  EXPECT_EQ(external_init.lm_head.rows(), 64u);
  EXPECT_EQ(external_init.lm_head.cols(), 32000u);

  // The same values as the raw weight files written beside the package.
  auto embed = must(read_f32_weights(fixture("speculative") / "embed_tokens.f32", f32_matrix_bytes(32000, 64)));
  auto lm_head = must(read_f32_weights(fixture("speculative") / "lm_head.f32", f32_matrix_bytes(64, 32000)));
  // Checks the first two rows and the last one (31999), which catches off-by-one and stride errors
  // at both ends of the vocabulary.
  for (const std::uint64_t row : {0ull, 1ull, 31999ull}) {
    for (std::uint64_t col = 0; col < 64; ++col) {
      EXPECT_EQ(inline_init.embedding.get(row, col), embed[row * 64 + col]);
      EXPECT_EQ(external_init.embedding.get(row, col), embed[row * 64 + col]);
      // The LM head is indexed (hidden, vocab), so col here is the hidden index and row the token.
      EXPECT_EQ(external_init.lm_head.get(col, row), lm_head[col * 32000 + row]);
    }
  }

  // The embedding read as an LM head is stored [vocab, hidden]: transposed.
  auto tied = must(load_target_initializers(fixture("speculative") / "decoder.onnx", "embed_tokens", "embed_tokens", 64));
  EXPECT_TRUE(tied.lm_head_transposed);
  // With vocab equal to hidden the [hidden, vocab] reading wins.
  auto square = must(load_target_initializers(fixture("speculative") / "decoder.onnx", "layers.0.q_proj",
                                              "layers.0.o_proj", 64));
  // Both projections are [64, 64], so either reading fits. The result takes vocab = 64 and keeps
  // the untransposed [hidden, vocab] reading.
  EXPECT_EQ(square.vocab_size, 64u);
  EXPECT_FALSE(square.lm_head_transposed);
}

TEST(TargetInitializers, Errors) {
  const auto path = fixture("speculative") / "decoder.onnx";
  // Returns an empty string on success, so each expected message is compared directly.
  auto error = [&](const std::filesystem::path& p, std::string_view embed, std::string_view lm, std::uint64_t hidden) {
    auto r = load_target_initializers(p, embed, lm, hidden);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(error(path, "tok_embeddings", "lm_head", 64), "target model initializer 'tok_embeddings' was not found");
  EXPECT_EQ(error(path, "embed_tokens", "output", 64), "target model initializer 'output' was not found");
  // A hidden size of 32 contradicts the embedding's second dimension, 64; the embedding shape is
  // checked against it first.
  EXPECT_EQ(error(path, "embed_tokens", "lm_head", 32),
            "target embedding initializer 'embed_tokens' shape [32000, 64] must be [vocab, 32]");
  // A [64, 32] tensor matches neither [hidden, vocab] nor [vocab, hidden] for vocab 32000.
  EXPECT_EQ(error(path, "embed_tokens", "layers.0.k_proj", 64),
            "target LM-head initializer 'layers.0.k_proj' shape [64, 32] must be [64, 32000] or [32000, 64]");
  EXPECT_EQ(error(path, "embed_tokens", "final_norm", 64),
            "target LM-head initializer 'final_norm' shape [64] must be [64, 32000] or [32000, 64]");
  // Only the prefix is checked; the message after it comes from the loader.
  const auto missing = error(fixture("speculative") / "missing.onnx", "embed_tokens", "lm_head", 64);
  EXPECT_TRUE(missing.starts_with("Failed to load target initializers from '" +
                                  (fixture("speculative") / "missing.onnx").string() + "': "))
      << missing;
}

TEST(DenseWeights, MatricesRowsAndLogits) {
  // 5 values cannot fill 3 x 2 = 6, so the length check fails before any matrix is built.
  EXPECT_EQ(testing::error_text(embedding_matrix(std::vector<float>(5), 3, 2)),
            "embedder weight length 5 != vocab 3 * hidden 2");
  EXPECT_EQ(testing::error_text(lm_head_matrix(std::vector<float>(7), 2, 3)),
            "lm-head weight length 7 != hidden 2 * vocab 3");

  // Embedding rows 3 x 2; LM head 2 x 3.
  auto embed = must(embedding_matrix({1, 2, 3, 4, 5, 6}, 3, 2));
  std::vector<float> row(2);
  must(embedding_row(embed, 2, row));
  EXPECT_EQ(row, (std::vector<float>{5, 6}));
  // Token ids run from 0 to vocab - 1, so 3 is the first id out of range.
  EXPECT_EQ(testing::error_text(embedding_row(embed, 3, row)), "token 3 out of range for vocab 3");
  std::vector<float> wide(3);
  EXPECT_EQ(testing::error_text(embedding_row(embed, 0, wide)), "embed output length 3 != hidden 2");

  // Row-major [hidden 2, vocab 3]. The logits are input times columns: 2*1 + 4*0.5 = 4, 2*0 + 4*2
  // = 8, 2*-1 + 4*4 = 14.
  auto lm = must(lm_head_matrix({1, 0, -1, 0.5f, 2, 4}, 2, 3));
  std::vector<float> logits(3);
  must(lm_head_logits(lm, std::vector<float>{2, 4}, logits));
  EXPECT_EQ(logits, (std::vector<float>{4, 8, 14}));
  EXPECT_EQ(testing::error_text(lm_head_logits(lm, std::vector<float>{1}, logits)), "lm-head input length 1 != hidden 2");
  // The 2-element buffer row is reused as a too-short output for vocab 3.
  EXPECT_EQ(testing::error_text(lm_head_logits(lm, std::vector<float>{1, 1}, row)), "lm-head output length 2 != vocab 3");
  // A hidden size of zero gives an empty matrix, which is still valid.
  auto none = must(lm_head_matrix({}, 0, 3));
  // The 9s are overwritten with zeros, which shows the output is set, not added to.
  logits.assign(3, 9.0f);
  must(lm_head_logits(none, {}, logits));
  EXPECT_EQ(logits, (std::vector<float>(3, 0.0f)));
}

// The views agree with dense matrices of the same values, in both LM-head orientations.
TEST(DenseWeights, InitializerRowsAndLogitsMatchDense) {
  const std::vector<float> lm_values = {1, 0, -1, 0.5f, 2, 4};  // [hidden 2, vocab 3]
  // The transpose of lm_values: row v holds column v of the [2, 3] matrix.
  const std::vector<float> transposed = {1, 0.5f, 0, 2, -1, 4};  // [vocab 3, hidden 2]
  auto store = std::make_shared<WeightStore>();
  // Both views share one empty store, since inline tensors need no mapped file.
  auto hidden_major = must(InitializerWeightView::create(store, inline_tensor(DataType::Float32, {2, 3}, le_bytes(lm_values)), 2, 3));
  auto vocab_major = must(InitializerWeightView::create(store, inline_tensor(DataType::Float32, {3, 2}, le_bytes(transposed)), 3, 2));
  std::vector<float> a(3), b(3);
  must(initializer_lm_head_logits(hidden_major, false, std::vector<float>{2, 4}, a));
  // The transposed flag makes the [vocab, hidden] view give the same logits as the [hidden, vocab]
  // one.
  must(initializer_lm_head_logits(vocab_major, true, std::vector<float>{2, 4}, b));
  EXPECT_EQ(a, (std::vector<float>{4, 8, 14}));
  EXPECT_EQ(b, a);
  EXPECT_EQ(testing::error_text(initializer_lm_head_logits(vocab_major, true, std::vector<float>{2, 4, 1}, b)),
            "lm-head input length 3 != hidden 2");
  std::vector<float> two(2);
  EXPECT_EQ(testing::error_text(initializer_lm_head_logits(hidden_major, false, std::vector<float>{2, 4}, two)),
            "lm-head output length 2 != vocab 3");

  // vocab_major doubles as a 3 x 2 embedding table.
  std::vector<float> row(2);
  // Row 1 of the [3, 2] table is {0, 2}, column 1 of lm_values.
  must(initializer_embedding_row(vocab_major, 1, row));
  EXPECT_EQ(row, (std::vector<float>{0, 2}));
  EXPECT_EQ(testing::error_text(initializer_embedding_row(vocab_major, 3, row)),
            "token 3 out of range for target initializer vocabulary 3");
  // A one-element subspan is too short for hidden 2.
  EXPECT_EQ(testing::error_text(initializer_embedding_row(vocab_major, 0, std::span(two).subspan(0, 1))), "embed output length 1 != hidden 2");
}

}  // namespace
}  // namespace corvane::engine::speculative
