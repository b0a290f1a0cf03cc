#pragma once

// Runs the sampler's CUDA kernels as host C++: the few CUDA words they use are defined here, each
// thread of a block is a ucontext fiber, and __syncthreads() hands over to the next fiber, so
// every thread of the block reaches a barrier before any passes it. Shared arrays become static
// (one instance for the block; blocks run one after another). Single-threaded and deterministic.

#include <ucontext.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

#define __global__
#define __device__
#define __forceinline__ inline
#define __launch_bounds__(n)
#define __shared__ static

namespace corvane::ort::emulated {

struct Dim3 {
  unsigned x = 0;
  unsigned y = 0;
  unsigned z = 0;
};
inline Dim3 threadIdx;
inline Dim3 blockIdx;

inline float __int_as_float(int bits) { return std::bit_cast<float>(bits); }
inline long long __double_as_longlong(double x) { return std::bit_cast<long long>(x); }
inline double __longlong_as_double(long long bits) { return std::bit_cast<double>(bits); }
// Rounded double operations: the including file must not contract them (x86-64 has no FMA
// without -mfma, and the tests build without it).
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dmul_rn(double a, double b) { return a * b; }

struct Fiber {
  ucontext_t context{};
  std::vector<char> stack;
  bool done = false;
};

inline ucontext_t g_scheduler{};
inline std::vector<Fiber> g_fibers;
inline std::size_t g_current = 0;
inline std::function<void()> g_body;

inline void __syncthreads() { swapcontext(&g_fibers[g_current].context, &g_scheduler); }

inline void fiber_entry() {
  g_body();
  g_fibers[g_current].done = true;  // returns to g_scheduler through uc_link
}

// Runs `kernel` over `grid` blocks of `block` threads.
template <typename... Params, typename... Args>
void launch(void (*kernel)(Params...), unsigned grid, unsigned block, Args... args) {
  constexpr std::size_t kStack = std::size_t{128} << 10;
  g_fibers.resize(block);
  for (Fiber& f : g_fibers) f.stack.resize(kStack);
  g_body = [&] { kernel(args...); };
  for (unsigned b = 0; b < grid; ++b) {
    blockIdx.x = b;
    for (Fiber& f : g_fibers) {
      if (getcontext(&f.context) != 0) throw std::runtime_error("getcontext failed");
      f.context.uc_stack.ss_sp = f.stack.data();
      f.context.uc_stack.ss_size = f.stack.size();
      f.context.uc_link = &g_scheduler;
      f.done = false;
      makecontext(&f.context, &fiber_entry, 0);
    }
    for (bool running = true; running;) {
      running = false;
      for (std::size_t t = 0; t < g_fibers.size(); ++t) {
        if (g_fibers[t].done) continue;
        g_current = t;
        threadIdx.x = static_cast<unsigned>(t);
        swapcontext(&g_scheduler, &g_fibers[t].context);
        running = running || !g_fibers[t].done;
      }
    }
  }
  g_body = nullptr;
}

}  // namespace corvane::ort::emulated
