// The compiled kernels on a real GPU. These run only where a CUDA driver and device 0 are usable
// (and the CUDA runtime, which copies the logits up); elsewhere every test skips, saying why.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/half.h"
#include "ort/cuda_bindings.h"
#include "ort/cuda_runtime.h"
#include "ort/cuda_sampler.h"

namespace corvane::ort {
namespace {

// Quiet NaN and infinity feed the edge cases: NaN logits must never win, and NaN is also passed as
// a draw and as a temperature.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Logits in device memory, in one of the three element types.
class DeviceLogits {
 public:
  // Encodes each value in the requested element type on the host, then uploads the bytes; any
  // failure throws, which gtest reports as a failure of the running test.
  DeviceLogits(const cuda::DriverApi& api, TensorElementType type, const std::vector<float>& values)
      : api_(api), type_(type) {
    std::vector<std::byte> bytes(values.size() * type.byte_size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (type == TensorElementType::Float32) {
        std::memcpy(bytes.data() + 4 * i, &values[i], 4);
      } else {
        // Values are rounded to half or bfloat16 here, so expected results must come from the
        // rounded values, as the random-row test does.
        const std::uint16_t bits = type == TensorElementType::Float16 ? common::f32_to_f16_bits(values[i])
                                                                      : common::f32_to_bf16_bits(values[i]);
        std::memcpy(bytes.data() + 2 * i, &bits, 2);
      }
    }
    // At least four bytes are requested so the empty-row case, whose byte buffer is empty, still
    // gets an allocation; cuMemAlloc rejects a zero size.
    if (api_.mem_alloc(&pointer_, std::max<std::size_t>(bytes.size(), 4)) != 0) {
      throw std::runtime_error("cuMemAlloc failed");
    }
    // The upload goes through the CUDA runtime, not the driver table, which is why the suite setup
    // also probes the runtime.
    if (auto r = cuda_runtime::copy_host_to_device(address(), bytes.data(), bytes.size()); !r) {
      throw std::runtime_error(r.error().to_string());
    }
  }
  ~DeviceLogits() { (void)api_.mem_free(pointer_); }
  // Copies are deleted because each copy's destructor would free the same device pointer.
  DeviceLogits(const DeviceLogits&) = delete;
  DeviceLogits& operator=(const DeviceLogits&) = delete;

  void* address() const { return reinterpret_cast<void*>(pointer_); }
  TensorElementType type() const { return type_; }

 private:
  // Held by reference, so the table must outlive the object; here it is the driver table the
  // fixture keeps for the whole suite.
  const cuda::DriverApi& api_;
  TensorElementType type_;
  cuda::CuDevicePtr pointer_ = 0;
};

// Probes once per suite for a driver, a sampler on device 0 and a working runtime; the first
// failure stores its text in reason_ and leaves sampler_ null, which SetUp turns into a skip.
class CudaDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto api = cuda::driver();
    if (!api) {
      reason_ = api.error();
      return;
    }
    auto sampler = CudaSampler::create(0);
    if (!sampler) {
      reason_ = sampler.error().to_string();
      return;
    }
    if (auto probe = cuda_runtime::device_synchronize(); !probe) {
      reason_ = probe.error().to_string();
      return;
    }
    // The statics are set only after all three probes pass, so a non-null sampler_ means
    // everything the tests use is ready.
    api_ = *api;
    sampler_ = std::move(*sampler);
  }
  static void TearDownTestSuite() { sampler_.reset(); }
  void SetUp() override {
    if (!sampler_) GTEST_SKIP() << "needs a CUDA GPU: " << reason_;
  }

  static std::vector<std::int32_t> argmax(TensorElementType type, const std::vector<float>& values, std::size_t rows) {
    DeviceLogits logits(*api_, type, values);
    // The vocabulary is the flat length divided by rows; the zero-row guard avoids dividing by
    // zero and passes vocab 0.
    auto ids = sampler_->argmax_rows(type, logits.address(), rows, rows == 0 ? 0 : values.size() / rows);
    if (!ids) throw std::runtime_error(ids.error().to_string());
    return *ids;
  }
  static std::int32_t sample(const std::vector<float>& values, DeviceSamplingParams params,
                             TensorElementType type = TensorElementType::Float32) {
    DeviceLogits logits(*api_, type, values);
    auto id = sampler_->sample_row(type, logits.address(), values.size(), params);
    if (!id) throw std::runtime_error(id.error().to_string());
    return *id;
  }
  // Only the draw is set; every other setting keeps its DeviceSamplingParams default.
  static DeviceSamplingParams draw(float rng) {
    DeviceSamplingParams p;
    p.rng = rng;
    return p;
  }

  static inline const cuda::DriverApi* api_ = nullptr;
  static inline std::unique_ptr<CudaSampler> sampler_;
  static inline std::string reason_;
};

constexpr TensorElementType kTypes[] = {TensorElementType::Float32, TensorElementType::Float16,
                                        TensorElementType::BFloat16};

TEST_F(CudaDevice, ArgmaxTakesTheLowestIndexOfTheLargestNonNaNValue) {
  for (TensorElementType type : kTypes) {
    SCOPED_TRACE(std::string(type.name()));
    // Rows of three: ties, NaNs, only NaNs, only -infinity, +infinity twice.
    const std::vector<float> rows = {1, 3, 3, kNaN, 2, kNaN, kNaN, kNaN, kNaN, -kInf, -kInf, -kInf, 1, kInf, kInf};
    // Row by row: {1,3,3} gives 1, the first of the tied threes; {NaN,2,NaN} gives 1; all NaN
    // gives 0; all -infinity gives 0; {1,inf,inf} gives 1.
    EXPECT_EQ(argmax(type, rows, 5), (std::vector<std::int32_t>{1, 1, 0, 0, 1}));
    // A long row whose maximum appears twice, far apart.
    std::vector<float> row(5000, -1.0f);
    // Both maxima lie past index 4096, 403 apart, and -1 and 2 are exact in every type, so only
    // the lowest-index rule decides: 4097.
    row[4097] = 2.0f;
    row[4500] = 2.0f;
    EXPECT_EQ(argmax(type, row, 1), std::vector<std::int32_t>{4097});
  }
  EXPECT_EQ(argmax(TensorElementType::Float32, {}, 0), std::vector<std::int32_t>{});
}

TEST_F(CudaDevice, ArgmaxMatchesTheHostOnRandomRows) {
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  const std::size_t rows = 3, vocab = 32000;
  std::vector<float> values(rows * vocab);
  for (float& v : values) v = normal(gen);
  for (TensorElementType type : kTypes) {
    SCOPED_TRACE(std::string(type.name()));
    std::vector<std::int32_t> expected;
    for (std::size_t r = 0; r < rows; ++r) {
      std::int32_t best = 0;
      float best_value = -kInf;
      for (std::size_t i = 0; i < vocab; ++i) {
        float v = values[r * vocab + i];
        // Each value is rounded through the same conversion DeviceLogits uses, so ties created by
        // rounding resolve alike on both sides.
        if (type == TensorElementType::Float16) v = common::f16_bits_to_f32(common::f32_to_f16_bits(v));
        if (type == TensorElementType::BFloat16) v = common::bf16_bits_to_f32(common::f32_to_bf16_bits(v));
        // Strict greater-than keeps the first index of a repeated maximum, the device's tie rule.
        if (v > best_value) {
          best_value = v;
          best = static_cast<std::int32_t>(i);
        }
      }
      expected.push_back(best);
    }
    EXPECT_EQ(argmax(type, values, rows), expected);
  }
}

TEST_F(CudaDevice, DrawWalksTheDistributionInIndexOrder) {
  // Four equal logits give 0.25 each, cumulative 0.25, 0.5, 0.75, 1: draw 0.1 lands on 0, 0.3 on
  // 1, 0.6 on 2, 0.9 on 3; 1.5 ends on the last index, NaN and -1 on the first.
  const std::vector<float> uniform(4, 0.0f);
  const std::vector<std::pair<float, std::int32_t>> cases = {{0.1f, 0}, {0.3f, 1}, {0.6f, 2}, {0.9f, 3},
                                                             {1.5f, 3}, {kNaN, 0}, {-1.0f, 0}};
  for (TensorElementType type : kTypes) {
    for (auto [rng, expected] : cases) EXPECT_EQ(sample(uniform, draw(rng), type), expected) << rng;
  }
  // NaN logits never win; +infinity wins at its lowest index whatever the settings.
  EXPECT_EQ(sample({kNaN, 0.0f, kNaN}, draw(0.99f)), 1);
  DeviceSamplingParams any = draw(0.0f);
  any.top_k = 1;
  any.top_p = 0.1f;
  // The infinities sit at 1 and 3; index 1 is chosen though top_k and top_p are set.
  EXPECT_EQ(sample({1.0f, kInf, 2.0f, kInf}, any), 1);
  EXPECT_EQ(sample({kNaN, -kInf}, draw(0.5f)), 0);
}

TEST_F(CudaDevice, FiltersApplyInOrder) {
  // top_k = 1 keeps both tied maxima, drawn by rng; top_k at the vocabulary size is off.
  DeviceSamplingParams p = draw(0.25f);
  p.top_k = 1;
  // The tied threes at 1 and 3 share the mass, 0.5 each: draw 0.25 falls on 1 and 0.75 on 3.
  EXPECT_EQ(sample({1, 3, 2, 3}, p), 1);
  p.rng = 0.75f;
  EXPECT_EQ(sample({1, 3, 2, 3}, p), 3);
  p.top_k = 4;
  p.rng = 0.0f;
  EXPECT_EQ(sample({1, 3, 2, 3}, p), 0);

  // Probabilities 0.5, 0.3, 0.2.
  const std::vector<float> three = {std::log(0.5f), std::log(0.3f), std::log(0.2f)};
  p = draw(0.99f);
  p.top_p = 0.5f;
  // Draw 0.99 lands on the last kept token: top_p 0.5 keeps only the 0.5 token, 0.75 adds the 0.3
  // token since 0.5 falls short, 1.0 keeps all three.
  EXPECT_EQ(sample(three, p), 0);
  p.top_p = 0.75f;
  EXPECT_EQ(sample(three, p), 1);
  p.top_p = 1.0f;
  EXPECT_EQ(sample(three, p), 2);

  // min_p 0.5 keeps what reaches half the maximum's probability; 1 and above keep the maximum.
  p = draw(0.99f);
  p.min_p = 0.5f;
  // Half of the maximum 0.5 is 0.25, so 0.5 and 0.3 stay and 0.2 goes; the draw ends on index 1.
  EXPECT_EQ(sample(three, p), 1);
  p.min_p = 1.0f;
  EXPECT_EQ(sample(three, p), 0);
  p.min_p = 3.0f;
  EXPECT_EQ(sample(three, p), 0);
}

TEST_F(CudaDevice, TemperatureScalesOnlyWhenPositiveAndNotOne) {
  // Probabilities 0.25 and 0.75 unscaled; 0.1 and 0.9 at temperature 0.5.
  const std::vector<float> two = {0.0f, std::log(3.0f)};
  // Zero, one, negative and NaN temperatures leave 0.25 and 0.75, so draw 0.2 stays on index 0.
  for (float t : {0.0f, 1.0f, -1.0f, kNaN}) {
    DeviceSamplingParams p = draw(0.2f);
    p.temperature = t;
    EXPECT_EQ(sample(two, p), 0) << t;
  }
  DeviceSamplingParams p = draw(0.2f);
  p.temperature = 0.5f;
  // At 0.5 the logits double to 0 and 2 ln 3, weights 1 and 9, so 0.2 passes the 0.1 mass and
  // lands on 1.
  EXPECT_EQ(sample(two, p), 1);
  EXPECT_EQ(sample({0, 5, 1}, DeviceSamplingParams::greedy_params()), 1);
}

TEST_F(CudaDevice, LogitsCopyReturnsTheRawBytes) {
  const std::vector<float> values = {1.0f, -2.0f, 3.5f};
  DeviceLogits logits(*api_, TensorElementType::Float16, values);
  std::vector<std::uint16_t> host(3);
  ASSERT_TRUE(sampler_->copy_logits_to_host(TensorElementType::Float16, logits.address(), 3,
                                            std::as_writable_bytes(std::span(host))));
  // The bytes come back unchanged: these are the half-precision words DeviceLogits wrote.
  EXPECT_EQ(host, (std::vector<std::uint16_t>{0x3c00, 0xc000, 0x4300}));
}

}  // namespace
}  // namespace corvane::ort
