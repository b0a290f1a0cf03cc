#pragma once

#include <array>
#include <string_view>

// The CUDA source of the device sampler's two programs, compiled at run time with NVRTC for the
// GPU's own architecture. They include no header, so NVRTC needs nothing but itself.
namespace corvane::ort::cuda {

// argmax_f16, argmax_bf16, argmax_f32 (logits, rows, vocab, out): per row, the lowest index among
// the largest non-NaN values; 0 for a row of NaNs or an empty vocabulary.
extern const std::string_view kArgmaxProgram;
inline constexpr std::array<const char*, 3> kArgmaxKernels = {"argmax_f16", "argmax_bf16", "argmax_f32"};

// sample_f16, sample_bf16, sample_f32 (logits, rows, vocab, work, temperature, top_k, top_p, min_p,
// rng, out): per row, temperature, then top-k, top-p and min-p, then one categorical draw with rng.
extern const std::string_view kSampleProgram;
inline constexpr std::array<const char*, 3> kSampleKernels = {"sample_f16", "sample_bf16", "sample_f32"};

// Threads per block (one block per row) in both programs.
inline constexpr unsigned kBlock = 1024;

}  // namespace corvane::ort::cuda
