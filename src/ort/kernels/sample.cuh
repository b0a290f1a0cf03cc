// Part of the device sampler's CUDA source: embedded as text and compiled by NVRTC at run time,
// so it includes no header. The tests also compile it as host C++ under an emulation layer.
// Block-wide reductions; every thread gets the result.
__device__ float block_max(float v, float* s) {
  const int t = threadIdx.x;
  s[t] = v;
  __syncthreads();
  for (int stride = BLOCK / 2; stride > 0; stride >>= 1) {
    if (t < stride && s[t + stride] > s[t]) s[t] = s[t + stride];
    __syncthreads();
  }
  const float r = s[0];
  __syncthreads();
  return r;
}

__device__ float block_sum(float v, float* s) {
  const int t = threadIdx.x;
  s[t] = v;
  __syncthreads();
  for (int stride = BLOCK / 2; stride > 0; stride >>= 1) {
    if (t < stride) s[t] += s[t + stride];
    __syncthreads();
  }
  const float r = s[0];
  __syncthreads();
  return r;
}

__device__ int block_min_index(int v, int* s) {
  const int t = threadIdx.x;
  s[t] = v;
  __syncthreads();
  for (int stride = BLOCK / 2; stride > 0; stride >>= 1) {
    if (t < stride && s[t + stride] < s[t]) s[t] = s[t + stride];
    __syncthreads();
  }
  const int r = s[0];
  __syncthreads();
  return r;
}

// Sum of exp(w - m) over the entries that are not -infinity.
__device__ float survivor_mass(const float* w, int vocab, float m, float* s) {
  const float ninf = neg_inf();
  float local = 0.0f;
  for (long long i = threadIdx.x; i < vocab; i += BLOCK) {
    const float x = w[i];
    if (x != ninf) local += expf(x - m);
  }
  return block_sum(local, s);
}

template <typename Load>
__device__ void sample_one_row(const void* logits, int rows, int vocab, float* work, float temperature, int top_k,
                               float top_p, float min_p, float rng, int* out) {
  __shared__ float shared_f[BLOCK];
  __shared__ int shared_i[BLOCK];
  const int row = blockIdx.x;
  if (row >= rows) return;
  const int t = threadIdx.x;
  const long long base = (long long)row * (long long)vocab;
  float* w = work + base;
  const float ninf = neg_inf();
  const float pinf = pos_inf();

  // 1. Scale (only by a positive temperature other than 1); NaNs become -infinity.
  const float factor = (temperature > 0.0f && temperature != 1.0f) ? 1.0f / temperature : 1.0f;
  float local_max = ninf;
  for (long long i = t; i < vocab; i += BLOCK) {
    const float v = Load::at(logits, base + i);
    float x = v * factor;
    if (x != x) x = ninf;
    w[i] = x;
    if (x > local_max) local_max = x;
  }
  const float m = block_max(local_max, shared_f);

  // 2. Nothing to draw from.
  if (m == ninf) {
    if (t == 0) out[row] = 0;
    return;
  }
  // 3. An infinite maximum: the lowest index holding it, as the host's greedy fallback.
  if (m == pinf) {
    int first = NO_INDEX;
    for (long long i = t; i < vocab; i += BLOCK) {
      if (w[i] == pinf && (int)i < first) first = (int)i;
    }
    const int r = block_min_index(first, shared_i);
    if (t == 0) out[row] = r == NO_INDEX ? 0 : r;
    return;
  }

  // 4. Top-k: lower the threshold value by value until k entries are at or above it; all ties
  // at the k-th value stay.
  if (top_k > 0 && top_k < vocab) {
    float threshold = pinf;
    bool set = false;
    for (;;) {
      float below = ninf;
      for (long long i = t; i < vocab; i += BLOCK) {
        const float x = w[i];
        if (x < threshold && x > below) below = x;
      }
      const float next = block_max(below, shared_f);
      if (next == ninf) break;
      threshold = next;
      set = true;
      float count = 0.0f;
      for (long long i = t; i < vocab; i += BLOCK) {
        if (w[i] >= threshold) count += 1.0f;
      }
      if (block_sum(count, shared_f) >= (float)top_k) break;
    }
    if (set) {
      for (long long i = t; i < vocab; i += BLOCK) {
        if (w[i] < threshold) w[i] = ninf;
      }
    }
  }

  // 5. Top-p: bisect the probability threshold whose kept mass still reaches top_p.
  if (top_p < 1.0f) {
    const float cutoff = top_p <= 0.0f ? 0.0f : top_p;
    const float total = survivor_mass(w, vocab, m, shared_f);
    if (total > 0.0f) {
      const float r = 1.0f / total;
      float lo = 0.0f;
      float hi = r;
      for (int step = 0; step < 32; ++step) {
        const float mid = 0.5f * (lo + hi);
        float kept = 0.0f;
        for (long long i = t; i < vocab; i += BLOCK) {
          const float x = w[i];
          if (x != ninf) {
            const float p = expf(x - m) * r;
            if (p >= mid) kept += p;
          }
        }
        if (block_sum(kept, shared_f) >= cutoff) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      for (long long i = t; i < vocab; i += BLOCK) {
        const float x = w[i];
        if (x != ninf && expf(x - m) * r < lo) w[i] = ninf;
      }
    }
  }

  // 6. Min-p, relative to the maximum's probability among the survivors.
  if (min_p > 0.0f) {
    const float total = survivor_mass(w, vocab, m, shared_f);
    if (total > 0.0f) {
      const float r = 1.0f / total;
      const float min_mass = fminf(min_p, 1.0f) * r;
      for (long long i = t; i < vocab; i += BLOCK) {
        const float x = w[i];
        if (x != ninf && expf(x - m) * r < min_mass) w[i] = ninf;
      }
    }
  }

  // 7. One draw, walked in index order by one thread so that it matches the host exactly.
  const float total = survivor_mass(w, vocab, m, shared_f);
  if (t != 0) return;
  int chosen = 0;
  if (total > 0.0f) {
    const float target = rng * total;
    float accumulated = 0.0f;
    int last = -1;
    bool found = false;
    for (long long i = 0; i < vocab; ++i) {
      const float x = w[i];
      if (x == ninf) continue;
      last = (int)i;
      accumulated += expf(x - m);
      if (accumulated > target) {
        chosen = (int)i;
        found = true;
        break;
      }
    }
    if (!found && last >= 0) chosen = last;
  }
  out[row] = chosen;
}

#define SAMPLE_KERNEL(NAME, TYPE, LOAD)                                                                   \
  extern "C" __global__ void __launch_bounds__(BLOCK)                                                   \
  NAME(const TYPE* logits, int rows, int vocab, float* work, float temperature, int top_k, float top_p, \
       float min_p, float rng, int* out) {                                                              \
    sample_one_row<LOAD>(logits, rows, vocab, work, temperature, top_k, top_p, min_p, rng, out);         \
  }

SAMPLE_KERNEL(sample_f16, unsigned short, LoadF16)
SAMPLE_KERNEL(sample_bf16, unsigned short, LoadBF16)
SAMPLE_KERNEL(sample_f32, float, LoadF32)
