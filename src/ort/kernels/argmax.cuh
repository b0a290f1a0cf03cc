// Part of the device sampler's CUDA source: embedded as text and compiled by NVRTC at run time,
// so it includes no header. The tests also compile it as host C++ under an emulation layer.
template <typename Load>
__device__ void argmax_row(const void* logits, int rows, int vocab, int* out) {
  __shared__ float best_value[BLOCK];
  __shared__ int best_index[BLOCK];
  const int row = blockIdx.x;
  if (row >= rows) return;
  const int t = threadIdx.x;
  const long long base = (long long)row * (long long)vocab;
  float best = neg_inf();
  int index = NO_INDEX;
  for (long long i = t; i < vocab; i += BLOCK) {
    const float v = Load::at(logits, base + i);
    if (v == v && (v > best || (v == best && (int)i < index))) {
      best = v;
      index = (int)i;
    }
  }
  best_value[t] = best;
  best_index[t] = index;
  __syncthreads();
  for (int stride = BLOCK / 2; stride > 0; stride >>= 1) {
    if (t < stride) {
      const float v = best_value[t + stride];
      const int j = best_index[t + stride];
      if (v > best_value[t] || (v == best_value[t] && j < best_index[t])) {
        best_value[t] = v;
        best_index[t] = j;
      }
    }
    __syncthreads();
  }
  if (t == 0) out[row] = best_index[0] == NO_INDEX ? 0 : best_index[0];
}

extern "C" __global__ void __launch_bounds__(BLOCK)
argmax_f16(const unsigned short* logits, int rows, int vocab, int* out) {
  argmax_row<LoadF16>(logits, rows, vocab, out);
}
extern "C" __global__ void __launch_bounds__(BLOCK)
argmax_bf16(const unsigned short* logits, int rows, int vocab, int* out) {
  argmax_row<LoadBF16>(logits, rows, vocab, out);
}
extern "C" __global__ void __launch_bounds__(BLOCK)
argmax_f32(const float* logits, int rows, int vocab, int* out) {
  argmax_row<LoadF32>(logits, rows, vocab, out);
}
