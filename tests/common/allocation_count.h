#pragma once

// Counts the heap allocations a piece of a test makes and the most bytes it holds at once, for
// bounds on work and memory that a clock cannot test, and fails a chosen one (or all past a
// budget), for the paths an exhausted heap takes: the test binary's global operator new is
// replaced here, so this header goes into one source file of a test binary only.

#include <link.h>
#include <malloc.h>
#include <unwind.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace corvane::test_support {

inline std::atomic<bool> g_counting_allocations{false};
inline std::atomic<std::uint64_t> g_allocations{0};

// The allocations `body` makes on any thread while it runs.
template <typename Body>
std::uint64_t count_allocations(Body&& body) {
  g_allocations = 0;
  g_counting_allocations = true;
  body();
  g_counting_allocations = false;
  return g_allocations.load();
}

// Failing mode: on the thread that set it, the n-th allocation from then on fails once
// (operator new throws std::bad_alloc, the nothrow forms return null); 0 turns it off. Other
// threads (a runtime's worker pool) allocate as usual.
inline thread_local std::uint64_t t_failing_allocation = 0;
inline void fail_nth_allocation(std::uint64_t n) { t_failing_allocation = n; }
// Whether the failure set by fail_nth_allocation is still to come.
inline bool allocation_failure_pending() { return t_failing_allocation != 0; }

// Code whose allocations the failing mode passes over (the failure falls on the next allocation
// made outside it): a library whose entry points are noexcept ends the process on an exception.
struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};
inline std::array<CodeRange, 16> g_spared_code{};
inline std::size_t g_spared_code_count = 0;

// Spares the loaded segments of every shared library whose path contains `name`.
inline void spare_library(const char* name) {
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* wanted) {
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, static_cast<const char*>(wanted)) == nullptr) {
          return 0;
        }
        for (int i = 0; i < info->dlpi_phnum && g_spared_code_count < g_spared_code.size(); ++i) {
          const auto& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
          g_spared_code[g_spared_code_count++] = CodeRange{begin, begin + segment.p_memsz};
        }
        return 0;
      },
      const_cast<char*>(name));
}

// Whether a frame of the calling thread's stack lies in spared code. Walks the stack without
// allocating.
inline bool inside_spared_code() {
  if (g_spared_code_count == 0) return false;
  bool inside = false;
  _Unwind_Backtrace(
      [](_Unwind_Context* context, void* found) {
        const std::uintptr_t ip = _Unwind_GetIP(context);
        for (std::size_t i = 0; i < g_spared_code_count; ++i) {
          if (ip >= g_spared_code[i].begin && ip < g_spared_code[i].end) {
            *static_cast<bool*>(found) = true;
            return _URC_END_OF_STACK;
          }
        }
        return _URC_NO_REASON;
      },
      &inside);
  return inside;
}

// The heap bytes live now (as the allocator rounds them), and the most that were live at once
// since the peak was last set.
inline std::atomic<std::uint64_t> g_live_bytes{0};
inline std::atomic<std::uint64_t> g_peak_bytes{0};

// Budget mode: on the thread that set it, every allocation fails (as in failing mode) that would
// take the live heap bytes more than `bytes` past those live when it was set, as in a process
// with only that much room left, whatever its heap held before; 0 turns it off.
inline thread_local std::uint64_t t_live_limit = 0;
inline void fail_allocations_beyond(std::uint64_t bytes) {
  t_live_limit = bytes == 0 ? 0 : g_live_bytes.load() + bytes;
}

// The most heap bytes `body` held at once beyond those live when it began: what it really
// allocated, to set against what it says it holds.
template <typename Body>
std::uint64_t peak_allocated_bytes(Body&& body) {
  const std::uint64_t before = g_live_bytes.load();
  g_peak_bytes = before;
  body();
  const std::uint64_t peak = g_peak_bytes.load();
  return peak > before ? peak - before : 0;
}

inline void* counted_allocation(std::size_t size) noexcept {
  if (g_counting_allocations.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_failing_allocation != 0 && (t_failing_allocation > 1 || !inside_spared_code()) &&
      --t_failing_allocation == 0) {
    return nullptr;
  }
  if (t_live_limit != 0 && g_live_bytes.load(std::memory_order_relaxed) + size > t_live_limit &&
      !inside_spared_code()) {
    return nullptr;
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) {
    const std::uint64_t bytes = ::malloc_usable_size(p);
    const std::uint64_t live = g_live_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::uint64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
  return p;
}

inline void counted_free(void* p) noexcept {
  if (p != nullptr) g_live_bytes.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace corvane::test_support

// Every plain form is replaced, so what one allocates another frees with the same allocator
// (the address sanitizer checks that they match); the aligned forms stay the runtime's, whole.
void* operator new(std::size_t size) {
  if (void* p = corvane::test_support::counted_allocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return corvane::test_support::counted_allocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return corvane::test_support::counted_allocation(size);
}
// Freed as allocated, with free (the compiler cannot tell these replace the default ones).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { corvane::test_support::counted_free(p); }
void operator delete[](void* p) noexcept { corvane::test_support::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { corvane::test_support::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { corvane::test_support::counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { corvane::test_support::counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { corvane::test_support::counted_free(p); }
#pragma GCC diagnostic pop
