// Part of the device sampler's CUDA source: embedded as text and compiled by NVRTC at run time,
// so it includes no header. The tests also compile it as host C++ under an emulation layer.
// Threads per block; the host emulation may run the same text with smaller blocks.
#ifndef BLOCK
#define BLOCK 1024
#endif
#define NO_INDEX 0x7fffffff

__device__ __forceinline__ float bits_to_f32(unsigned int bits) { return __int_as_float((int)bits); }
__device__ __forceinline__ float neg_inf() { return bits_to_f32(0xff800000u); }
__device__ __forceinline__ float pos_inf() { return bits_to_f32(0x7f800000u); }

// IEEE 754 binary16 to binary32, exact: signed zeros, normalised subnormals, infinities and NaNs
// with their mantissa moved to the top bits.
__device__ __forceinline__ float f16_to_f32(unsigned short h) {
  unsigned int sign = ((unsigned int)h & 0x8000u) << 16;
  unsigned int exponent = ((unsigned int)h >> 10) & 0x1fu;
  unsigned int mantissa = (unsigned int)h & 0x3ffu;
  if (exponent == 0u) {
    if (mantissa == 0u) return bits_to_f32(sign);
    int shift = -1;
    do {
      ++shift;
      mantissa <<= 1;
    } while ((mantissa & 0x400u) == 0u);
    mantissa &= 0x3ffu;
    return bits_to_f32(sign | ((unsigned int)(112 - shift) << 23) | (mantissa << 13));
  }
  if (exponent == 0x1fu) return bits_to_f32(sign | 0x7f800000u | (mantissa << 13));
  return bits_to_f32(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

__device__ __forceinline__ float bf16_to_f32(unsigned short h) { return bits_to_f32((unsigned int)h << 16); }

struct LoadF32 {
  __device__ static float at(const void* p, long long i) { return ((const float*)p)[i]; }
};
struct LoadF16 {
  __device__ static float at(const void* p, long long i) { return f16_to_f32(((const unsigned short*)p)[i]); }
};
struct LoadBF16 {
  __device__ static float at(const void* p, long long i) { return bf16_to_f32(((const unsigned short*)p)[i]); }
};
