// The device sampler's kernel against the host's sampling chain: for the same logits row,
// options and draw, both keep the same tokens and pick the same one. The kernel text runs as host
// C++ under the emulation layer, with blocks of 64 threads so that thousands of rows stay quick
// (the logic does not depend on the block size; rows wider than a block exercise the strides).
// Rows are tie-heavy, as fp16 and bf16 logits are.

#define BLOCK 64

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "common/half.h"
#include "engine/generate_options.h"
#include "engine/logits/chain.h"
#include "ort/cuda_emulation.h"

namespace corvane::ort::emulated {
#include "ort/kernels/common.cuh"
#include "ort/kernels/sample.cuh"
}  // namespace corvane::ort::emulated

namespace corvane::engine {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

enum class Type { F32, F16, BF16 };

struct Case {
  Type type = Type::F32;
  std::vector<float> row;  // values the element type holds exactly
  float temperature = 1.0f;
  std::uint64_t top_k = 0;
  float top_p = 1.0f;
  float min_p = 0.0f;
  float rng = 0.0f;
};

std::uint32_t host_pick(const Case& c) {
  GenerateOptions options;
  options.temperature = c.temperature;
  options.top_k = c.top_k;
  options.top_p = c.top_p;
  options.min_p = c.min_p;
  auto chain = LogitsProcessorChain::from_options(options, nullptr, {});
  EXPECT_TRUE(chain);
  std::vector<float> row = c.row;
  return chain->apply_and_select(row, ProcessorContext{}, options, c.rng);
}

int device_pick(const Case& c) {
  const int vocab = static_cast<int>(c.row.size());
  std::vector<float> work(c.row.size(), 12345.0f);
  int out = -1;
  const int top_k = static_cast<int>(std::min<std::uint64_t>(c.top_k, static_cast<std::uint64_t>(vocab)));
  if (c.type == Type::F32) {
    ort::emulated::launch(&ort::emulated::sample_f32, 1, BLOCK, c.row.data(), 1, vocab, work.data(), c.temperature,
                          top_k, c.top_p, c.min_p, c.rng, &out);
    return out;
  }
  std::vector<unsigned short> bits;
  for (float v : c.row) bits.push_back(c.type == Type::F16 ? common::f32_to_f16_bits(v) : common::f32_to_bf16_bits(v));
  ort::emulated::launch(c.type == Type::F16 ? &ort::emulated::sample_f16 : &ort::emulated::sample_bf16, 1, BLOCK,
                        bits.data(), 1, vocab, work.data(), c.temperature, top_k, c.top_p, c.min_p, c.rng, &out);
  return out;
}

std::string describe(const Case& c) {
  std::string text = fmt::format("type {} t {} top_k {} top_p {} min_p {} rng {} row [", static_cast<int>(c.type),
                                 c.temperature, c.top_k, c.top_p, c.min_p, c.rng);
  for (float v : c.row) text += fmt::format("{} ", v);
  return text + "]";
}

// The cases the two roads used to part on: ties at the top-p cut, and top_p 0 over tied maxima.
TEST(DeviceSamplingAgreement, TiesAtTheTopPCutKeepTheHostsShortestPrefix) {
  Case c;
  c.row = {5, 4, 4, 4, 4, 4, 4};
  c.temperature = 0.7f;
  c.top_p = 0.5f;
  c.rng = 0.6f;
  EXPECT_EQ(host_pick(c), 0u);
  EXPECT_EQ(device_pick(c), 0);
  // top_p 0 keeps one token: the lowest index of the tied maxima, whatever the draw.
  c.row = {1, 3, 0, 3, 3};
  c.temperature = 1.0f;
  c.top_p = 0.0f;
  for (float rng : {0.0f, 0.5f, 0.99999994f}) {
    c.rng = rng;
    EXPECT_EQ(host_pick(c), 1u);
    EXPECT_EQ(device_pick(c), 1);
  }
  // Of tied entries at the cut, the walk takes as many as it needs, lowest indices first.
  c.row = {0, 0, 0, 0};
  c.top_p = 0.5f;
  c.rng = 0.99f;
  EXPECT_EQ(host_pick(c), 1u);
  EXPECT_EQ(device_pick(c), 1);
}

TEST(DeviceSamplingAgreement, TheKernelPicksTheHostsTokenOnThousandsOfTieHeavyRows) {
  std::mt19937 gen(2024);
  auto pick = [&](auto const& options) { return options[gen() % std::size(options)]; };
  const int sizes[] = {1, 2, 3, 7, 16, 63, 64, 65, 130, 300};
  const float temperatures[] = {1.0f, 0.7f, 0.5f, 1.3f, 2.0f, -1.0f, kNaN, kInf, 1e-30f, 1e-40f};
  const float top_ps[] = {1.0f, 0.0f, -0.5f, 0.1f, 0.3f, 0.5f, 0.6f, 0.8f, 0.9f, 0.95f, 0.99f, kNaN};
  const float min_ps[] = {0.0f, 0.0f, 0.0f, 0.01f, 0.1f, 0.5f, 1.0f, 3.0f};
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  int compared = 0;
  int with_ties_at_top = 0;
  for (int n = 0; n < 3000; ++n) {
    Case c;
    c.type = static_cast<Type>(gen() % 3);
    const int vocab = pick(sizes);
    // Few distinct levels: a coarse grid, or normal values in a 16-bit type's precision.
    const int style = static_cast<int>(gen() % 3);
    for (int i = 0; i < vocab; ++i) {
      float v = style == 0 ? static_cast<float>(static_cast<int>(gen() % 5)) * 0.5f
                : style == 1 ? std::round(normal(gen) * 4.0f) / 4.0f
                             : common::bf16_bits_to_f32(common::f32_to_bf16_bits(normal(gen)));
      const unsigned odd = gen() % 40;
      if (odd == 0) v = -kInf;
      if (odd == 1) v = kNaN;
      if (odd == 2 && gen() % 8 == 0) v = kInf;
      c.row.push_back(v);
    }
    if (c.type == Type::F16) {
      for (float& v : c.row) v = common::f16_bits_to_f32(common::f32_to_f16_bits(v));
    } else if (c.type == Type::BF16) {
      for (float& v : c.row) v = common::bf16_bits_to_f32(common::f32_to_bf16_bits(v));
    }
    c.temperature = pick(temperatures);
    const std::uint64_t ks[] = {0, 0, 1, 2, 5, static_cast<std::uint64_t>(vocab), 1000};
    c.top_k = pick(ks);
    c.top_p = pick(top_ps);
    c.min_p = pick(min_ps);
    c.rng = gen() % 10 == 0 ? 0.99999994f : unit(gen);
    const std::uint32_t host = host_pick(c);
    const int device = device_pick(c);
    ASSERT_EQ(device, static_cast<int>(host)) << describe(c);
    ++compared;
    float top = -kInf;
    int at_top = 0;
    for (float v : c.row) {
      if (v > top) {
        top = v;
        at_top = 0;
      }
      at_top += v == top ? 1 : 0;
    }
    with_ties_at_top += at_top > 1 ? 1 : 0;
  }
  EXPECT_EQ(compared, 3000);
  EXPECT_GT(with_ties_at_top, 500) << with_ties_at_top;  // about a quarter of the rows
}

}  // namespace
}  // namespace corvane::engine
