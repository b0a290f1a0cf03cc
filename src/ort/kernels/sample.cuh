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

template <typename T>
__device__ T block_sum(T v, T* s) {
  const int t = threadIdx.x;
  s[t] = v;
  __syncthreads();
  for (int stride = BLOCK / 2; stride > 0; stride >>= 1) {
    if (t < stride) s[t] += s[t + stride];
    __syncthreads();
  }
  const T r = s[0];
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

// The sampling rule is the host's, operation for operation, so that both roads keep the same
// tokens and draw the same one: weights exp(x - m) rounded to f32 by the host's exponential,
// sums in index order, probabilities w / s, and the top-p walk over the weights from the largest
// down. Every double operation is spelled as a rounding intrinsic so that none is fused.

// 2^(j/32) for j = 0..31, each the double nearest to it.
__device__ const double kExp2Table[32] = {
    0x1.0000000000000p+0, 0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0, 0x1.11301d0125b51p+0,
    0x1.172b83c7d517bp+0, 0x1.1d4873168b9aap+0, 0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0,
    0x1.306fe0a31b715p+0, 0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
    0x1.4bfdad5362a27p+0, 0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0, 0x1.6247eb03a5585p+0,
    0x1.6a09e667f3bcdp+0, 0x1.71f75e8ec5f74p+0, 0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0,
    0x1.8ace5422aa0dbp+0, 0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f090p+0, 0x1.a5503b23e255dp+0,
    0x1.ae89f995ad3adp+0, 0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0, 0x1.cb720dcef9069p+0,
    0x1.d5818dcfba487p+0, 0x1.dfc97337b9b5fp+0, 0x1.ea4afa2a490dap+0, 0x1.f50765b6e4540p+0,
};

// e^d rounded to f32 as the host's softmax weights are: d clamped to [-200, 200], k = d * 32 /
// ln 2 rounded to an integer, the remainder's Taylor polynomial of degree 5 in double, scaled by
// the table entry of k mod 32 with floor(k / 32) added to its exponent.
__device__ float exp_weight(float d) {
  d = d > -200.0f ? d : -200.0f;
  d = d < 200.0f ? d : 200.0f;
  const double x = (double)d;
  const double shifted = __dadd_rn(__dmul_rn(x, 0x1.71547652b82fep+5), 0x1.8p52);
  const double k = __dadd_rn(shifted, -0x1.8p52);
  const double r = __dadd_rn(__dadd_rn(x, -__dmul_rn(k, 0x1.62e42ffp-6)), -__dmul_rn(k, -0x1.718432a1b0e26p-40));
  const double r2 = __dmul_rn(r, r);
  const double p01 = __dadd_rn(1.0, r);
  const double p23 = __dadd_rn(1.0 / 2, __dmul_rn(1.0 / 6, r));
  const double p45 = __dadd_rn(1.0 / 24, __dmul_rn(1.0 / 120, r));
  const double poly = __dadd_rn(__dadd_rn(p01, __dmul_rn(r2, p23)), __dmul_rn(__dmul_rn(r2, r2), p45));
  const unsigned long long bits = (unsigned long long)__double_as_longlong(shifted);
  const unsigned long long entry = (unsigned long long)__double_as_longlong(kExp2Table[bits & 31ull]);
  const double scale = __longlong_as_double((long long)(entry + ((bits >> 5) << 52)));
  return (float)__dmul_rn(poly, scale);
}

// The f32 sum of a row's weights in index order, as the host adds them; every thread gets it.
__device__ float ordered_sum(const float* w, int vocab, float* s) {
  if (threadIdx.x == 0) {
    float total = 0.0f;
    for (long long i = 0; i < vocab; ++i) total += w[i];
    s[0] = total;
  }
  __syncthreads();
  const float r = s[0];
  __syncthreads();
  return r;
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

  // 1. Divide by a finite positive temperature other than 1; NaNs become -infinity. As on the
  // host, when the largest entry's quotient overflows (a near-zero temperature), the largest
  // entry is subtracted first so that the order of the logits survives the division.
  const bool scale = temperature > 0.0f && temperature != 1.0f && temperature != pinf;
  float shift = 0.0f;
  if (scale && temperature < 1.0f) {
    float raw_max = ninf;
    for (long long i = t; i < vocab; i += BLOCK) {
      const float x = Load::at(logits, base + i);
      if (x > raw_max) raw_max = x;
    }
    const float rm = block_max(raw_max, shared_f);
    const float q = rm / temperature;
    if (rm > ninf && rm < pinf && !(q > ninf && q < pinf)) shift = rm;
  }
  float local_max = ninf;
  for (long long i = t; i < vocab; i += BLOCK) {
    float x = Load::at(logits, base + i);
    if (scale) x = (x - shift) / temperature;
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

  // 5. From here on the row holds weights; a filtered entry has weight 0.
  for (long long i = t; i < vocab; i += BLOCK) w[i] = exp_weight(w[i] - m);
  __syncthreads();
  float s = ordered_sum(w, vocab, shared_f);

  // 6. Top-p: walk the weights from the largest down, adding their probabilities w / s in f32,
  // and stop at the first that brings the sum to top_p (0 when top_p <= 0). Every weight above
  // that one stays, and of the weights equal to it as many as the walk took, the lowest
  // indices first. A sum that never gets there keeps everything.
  if (top_p < 1.0f && top_p != ninf) {
    const float target = top_p > 0.0f ? top_p : 0.0f;
    float above = 2.0f;  // above every weight
    float running = 0.0f;
    float last = 0.0f;
    int ties = 0;
    for (;;) {
      float local = 0.0f;
      for (long long i = t; i < vocab; i += BLOCK) {
        const float x = w[i];
        if (x < above && x > local) local = x;
      }
      const float q = block_max(local, shared_f);
      if (!(q > 0.0f)) break;
      int local_count = 0;
      for (long long i = t; i < vocab; i += BLOCK) local_count += w[i] == q ? 1 : 0;
      const int count = block_sum(local_count, shared_i);
      const float p = q / s;
      for (int j = 1; j <= count; ++j) {
        running += p;
        if (running >= target) {
          last = q;
          ties = j;
          break;
        }
      }
      if (ties > 0) break;
      above = q;
    }
    if (ties > 0) {
      if (t == 0) {
        for (long long i = 0; i < vocab; ++i) {
          const float x = w[i];
          bool keep = x > last;
          if (x == last && ties > 0) {
            keep = true;
            --ties;
          }
          if (!keep) w[i] = 0.0f;
        }
      }
      __syncthreads();
      s = ordered_sum(w, vocab, shared_f);
    }
  }

  // 7. Min-p: probabilities below min(min_p, 1) times the largest one (1 / s) go.
  if (min_p > 0.0f && min_p != pinf) {
    const float threshold = (1.0f / s) * (min_p < 1.0f ? min_p : 1.0f);
    for (long long i = t; i < vocab; i += BLOCK) {
      if (w[i] / s < threshold) w[i] = 0.0f;
    }
    __syncthreads();
    s = ordered_sum(w, vocab, shared_f);
  }

  // 8. One draw, walked in index order by one thread: the first entry whose running
  // probability passes rng; when rounding leaves none, the last entry that may be picked.
  if (t != 0) return;
  int chosen = -1;
  int last_live = 0;
  float running = 0.0f;
  for (long long i = 0; i < vocab; ++i) {
    const float x = w[i];
    if (x == 0.0f) continue;
    last_live = (int)i;
    running += x / s;
    if (rng < running) {
      chosen = (int)i;
      break;
    }
  }
  out[row] = chosen >= 0 ? chosen : last_live;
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
