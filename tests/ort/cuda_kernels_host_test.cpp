// The sampler's kernel source, compiled as host C++ and run block by block under the emulation
// layer: the same text NVRTC compiles, checked for its results without a GPU. (On a GPU,
// ort_cuda_sampler_device_test checks the compiled kernels against the same cases.)

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/half.h"
#include "cuda_emulation.h"

namespace corvane::ort::emulated {
#include "ort/kernels/common.cuh"
#include "ort/kernels/argmax.cuh"
#include "ort/kernels/sample.cuh"
}  // namespace corvane::ort::emulated

namespace corvane::ort::emulated {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// F32 rows go to the kernels as floats. F16 and BF16 rows are first encoded to 16-bit patterns by
// bits_of.
enum class Type { F32, F16, BF16 };
constexpr Type kTypes[] = {Type::F32, Type::F16, Type::BF16};

// Any type other than F16 is encoded as BF16, so only F16 or BF16 may be passed here.
std::vector<std::uint16_t> bits_of(Type type, const std::vector<float>& values) {
  std::vector<std::uint16_t> out;
  for (float v : values) out.push_back(type == Type::F16 ? common::f32_to_f16_bits(v) : common::f32_to_bf16_bits(v));
  return out;
}

std::vector<int> argmax(Type type, const std::vector<float>& values, int rows) {
  // rows 0 gives vocab 0 and avoids a division by zero. Leftover values are dropped: 7 values over
  // 2 rows gives vocab 3.
  const int vocab = rows == 0 ? 0 : static_cast<int>(values.size()) / rows;
  // Prefilled with -1, so a row the kernel never writes shows up as -1.
  std::vector<int> out(static_cast<std::size_t>(rows), -1);
  if (type == Type::F32) {
    // One block per row, each with BLOCK threads.
    launch(&argmax_f32, rows, BLOCK, values.data(), rows, vocab, out.data());
  } else {
    const auto bits = bits_of(type, values);
    launch(type == Type::F16 ? &argmax_f16 : &argmax_bf16, rows, BLOCK, bits.data(), rows, vocab, out.data());
  }
  return out;
}

struct Settings {
  float temperature = 1.0f;
  int top_k = 0;
  float top_p = 1.0f;
  float min_p = 0.0f;
  float rng = 0.0f;
};

std::vector<int> sample(Type type, const std::vector<float>& values, int rows, const Settings& s) {
  const int vocab = static_cast<int>(values.size()) / rows;
  // The scratch starts at 12345.0f rather than zero, so a kernel that read work before writing it
  // would see a nonzero value.
  std::vector<float> work(values.size(), 12345.0f);
  std::vector<int> out(static_cast<std::size_t>(rows), -1);
  if (type == Type::F32) {
    launch(&sample_f32, rows, BLOCK, values.data(), rows, vocab, work.data(), s.temperature, s.top_k, s.top_p,
           s.min_p, s.rng, out.data());
  } else {
    const auto bits = bits_of(type, values);
    launch(type == Type::F16 ? &sample_f16 : &sample_bf16, rows, BLOCK, bits.data(), rows, vocab, work.data(),
           s.temperature, s.top_k, s.top_p, s.min_p, s.rng, out.data());
  }
  return out;
}

int sample_one(const std::vector<float>& values, const Settings& s, Type type = Type::F32) {
  return sample(type, values, 1, s).front();
}

// Default settings (temperature 1, no top-k, top-p 1, min-p 0) with only the draw set.
Settings draw(float rng) {
  Settings s;
  s.rng = rng;
  return s;
}

TEST(CudaKernelsOnHost, Float16WidensExactly) {
  // Every 16-bit pattern through the kernel's integer-only conversion, against the host's.
  for (std::uint32_t h = 0; h <= 0xffff; ++h) {
    const float kernel = f16_to_f32(static_cast<unsigned short>(h));
    const float host = common::f16_bits_to_f32(static_cast<std::uint16_t>(h));
    // NaNs are compared only as NaN, since their payloads may differ. Every other pattern,
    // including signed zeros and subnormals, must match bit for bit.
    ASSERT_EQ(std::isnan(kernel), std::isnan(host)) << std::hex << h;
    if (!std::isnan(host)) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(kernel), std::bit_cast<std::uint32_t>(host)) << std::hex << h;
    }
  }
  EXPECT_EQ(std::bit_cast<std::uint32_t>(bf16_to_f32(0x3f80)), 0x3f800000u);
}

TEST(CudaKernelsOnHost, ArgmaxTakesTheLowestIndexOfTheLargestNonNaNValue) {
  for (Type type : kTypes) {
    SCOPED_TRACE(static_cast<int>(type));
    // Five rows of three values: {1,3,3} gives 1 (the tie goes low), {NaN,2,NaN} gives 1, all NaN
    // gives 0, all -inf gives 0, and {1,inf,inf} gives 1.
    const std::vector<float> rows = {1, 3, 3, kNaN, 2, kNaN, kNaN, kNaN, kNaN, -kInf, -kInf, -kInf, 1, kInf, kInf};
    EXPECT_EQ(argmax(type, rows, 5), (std::vector<int>{1, 1, 0, 0, 1}));
    std::vector<float> row(5000, -1.0f);
    row[4097] = 2.0f;
    row[4500] = 2.0f;
    row[10] = kNaN;
    EXPECT_EQ(argmax(type, row, 1), std::vector<int>{4097});
  }
  // An empty vocabulary gives 0.
  std::vector<int> out(2, -1);
  // With vocab 0 the null input is never read, and each row's output is 0.
  launch(&argmax_f32, 2, BLOCK, static_cast<const float*>(nullptr), 2, 0, out.data());
  EXPECT_EQ(out, (std::vector<int>{0, 0}));
}

TEST(CudaKernelsOnHost, ArgmaxMatchesTheHostOnRandomRows) {
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  const int rows = 2, vocab = 3000;
  std::vector<float> values(rows * vocab);
  for (float& v : values) v = normal(gen);
  std::vector<int> expected;
  for (int r = 0; r < rows; ++r) {
    // std::max_element also returns the first largest, so the kernel and the host break ties the
    // same way.
    expected.push_back(static_cast<int>(std::max_element(values.begin() + r * vocab, values.begin() + (r + 1) * vocab) -
                                        (values.begin() + r * vocab)));
  }
  EXPECT_EQ(argmax(Type::F32, values, rows), expected);
}

TEST(CudaKernelsOnHost, DrawWalksTheDistributionInIndexOrder) {
  const std::vector<float> uniform(4, 0.0f);
  for (Type type : kTypes) {
    // Four equal logits give 0.25 each, and the draw walks the cumulative sum: 0.3 lies in [0.25,
    // 0.5) and picks 1. 0.99999994, the largest float below 1, still picks 3.
    for (auto [rng, expected] : {std::pair{0.1f, 0}, {0.3f, 1}, {0.6f, 2}, {0.9f, 3}, {0.99999994f, 3}, {0.0f, 0}}) {
      EXPECT_EQ(sample_one(uniform, draw(rng), type), expected) << rng;
    }
  }
  // NaN entries carry no probability, so even 0.99 lands on index 1.
  EXPECT_EQ(sample_one({kNaN, 0.0f, kNaN}, draw(0.99f)), 1);
  Settings any = draw(0.0f);
  any.top_k = 1;
  any.top_p = 0.1f;
  EXPECT_EQ(sample_one({1.0f, kInf, 2.0f, kInf}, any), 1);
  // With no finite logit, the draw falls back to index 0.
  EXPECT_EQ(sample_one({kNaN, -kInf}, draw(0.5f)), 0);
  // Rows are independent; all share the settings.
  EXPECT_EQ(sample(Type::F32, {0, 0, 0, 0, 5, 0}, 2, draw(0.9f)), (std::vector<int>{2, 1}));
}

TEST(CudaKernelsOnHost, FiltersApplyInOrder) {
  Settings s = draw(0.25f);
  s.top_k = 1;
  // The two 3s tie for the single top-k place, and both stay. A draw of 0.25 picks index 1 and
  // 0.75 picks index 3.
  EXPECT_EQ(sample_one({1, 3, 2, 3}, s), 1);
  s.rng = 0.75f;
  EXPECT_EQ(sample_one({1, 3, 2, 3}, s), 3);
  s.top_k = 2;
  s.rng = 0.99f;
  EXPECT_EQ(sample_one({1, 3, 2, 3, 2}, s), 3);  // the two 3s; the 2s are cut
  s.top_k = 3;
  EXPECT_EQ(sample_one({1, 3, 2, 3, 2}, s), 4);  // the 2s tie at the third value and all stay

  const std::vector<float> three = {std::log(0.5f), std::log(0.3f), std::log(0.2f)};
  s = draw(0.99f);
  s.top_p = 0.5f;
  // Probabilities are 0.5, 0.3 and 0.2. The first entry alone reaches 0.5, so only index 0
  // survives.
  EXPECT_EQ(sample_one(three, s), 0);
  s.top_p = 0.75f;
  // 0.5 + 0.3 = 0.8 reaches 0.75, so indices 0 and 1 stay, and 0.99 picks 1.
  EXPECT_EQ(sample_one(three, s), 1);
  s.top_p = 0.0f;  // keeps the most probable entry
  EXPECT_EQ(sample_one(three, s), 0);

  s = draw(0.99f);
  s.min_p = 0.5f;
  // The cut is min_p times the top probability, 0.25. This keeps 0.5 and 0.3 and drops 0.2.
  EXPECT_EQ(sample_one(three, s), 1);
  s.min_p = 1.0f;
  EXPECT_EQ(sample_one(three, s), 0);
  s.min_p = 3.0f;
  // Even a cut above the top probability keeps the most probable entry.
  EXPECT_EQ(sample_one(three, s), 0);

  // Top-k first, then top-p on what is left: of 0.5, 0.3, 0.2 top-k 2 leaves 0.625 and 0.375,
  // and top-p 0.6 keeps only the first.
  s = draw(0.99f);
  s.top_k = 2;
  s.top_p = 0.6f;
  EXPECT_EQ(sample_one(three, s), 0);
}

TEST(CudaKernelsOnHost, TemperatureScalesOnlyWhenPositiveAndNotOne) {
  // The probabilities are 0.25 and 0.75, so a draw of 0.2 picks index 0 unless the logits are
  // scaled.
  const std::vector<float> two = {0.0f, std::log(3.0f)};
  for (float t : {0.0f, 1.0f, -1.0f, kNaN}) {
    Settings s = draw(0.2f);
    s.temperature = t;
    EXPECT_EQ(sample_one(two, s), 0) << t;
  }
  Settings s = draw(0.2f);
  s.temperature = 0.5f;
  // Temperature 0.5 doubles the logits to 0 and 2·log 3, giving 0.1 and 0.9, so 0.2 now picks
  // index 1.
  EXPECT_EQ(sample_one(two, s), 1);
}

TEST(CudaKernelsOnHost, DrawFrequenciesFollowTheFilteredDistribution) {
  // Over evenly spaced draws, each survivor is chosen in proportion to its probability.
  const std::vector<float> logits = {std::log(0.1f), std::log(0.4f), std::log(0.2f), std::log(0.3f)};
  Settings s;
  s.top_p = 0.85f;  // keeps 0.4, 0.3 and 0.2
  std::vector<int> counts(4, 0);
  const int draws = 9;
  for (int i = 0; i < draws; ++i) {
    // Draws at (i + 0.5)/9. The survivors renormalize to 4/9, 2/9 and 3/9 in index order, so the
    // first four draws pick 1, the next two pick 2 and the last three pick 3.
    s.rng = (static_cast<float>(i) + 0.5f) / draws;
    ++counts[static_cast<std::size_t>(sample_one(logits, s))];
  }
  EXPECT_EQ(counts, (std::vector<int>{0, 4, 2, 3}));
}

}  // namespace
}  // namespace corvane::ort::emulated
