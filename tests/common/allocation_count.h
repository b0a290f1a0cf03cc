#pragma once

// Counts the heap allocations a piece of a test makes, for bounds on work that a clock cannot
// test: the test binary's global operator new is replaced here, so this header goes into one
// source file of a test binary only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

inline void* counted_allocation(std::size_t size) noexcept {
  if (g_counting_allocations.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
