#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Row conversions of quantised KV pages. Every conversion works sixteen (or four) values at a
// time where it can and on the rest one at a time; every road gives the same bits (the
// one-at-a-time forms are the reference the vector forms are tested against). One FP8 code at a
// time is a table lookup.
namespace corvane::kv::row_codec {

// The largest magnitude of the finite values (0 when there is none).
float finite_absmax(std::span<const float> values);

// out[i] = round-half-away(clamp(values[i] / scale, ±127)), NaN storing 0.
void quantise_int8(std::span<const float> values, float scale, std::int8_t* out);
std::int8_t quantise_int8_one(float value, float scale);

// out[i] = FP8 code of values[i] / scale (E5M2 when `e5m2`, else E4M3).
void encode_fp8(bool e5m2, std::span<const float> values, float scale, std::uint8_t* out);

// out[i] = in[i] * scale.
void dequantise_int8(const std::int8_t* in, std::size_t n, float scale, float* out);
// out[i] = the FP8 code's value * scale.
void decode_fp8(bool e5m2, const std::uint8_t* in, std::size_t n, float scale, float* out);
float decode_fp8_one(bool e5m2, std::uint8_t code);

}  // namespace corvane::kv::row_codec
