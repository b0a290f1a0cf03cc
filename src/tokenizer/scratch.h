#pragma once

// Per-thread buffers that the hot paths of an encode reuse from call to call, so that a word
// costs no allocation. A call on a long text grows them to its size; kept, that memory would
// stay with the thread for good, so a buffer grown past kKeptScratchBytes is given back when
// the call that used it ends.

#include <cstddef>
#include <utility>

namespace corvane::tokenizer {

inline constexpr std::size_t kKeptScratchBytes = std::size_t{1} << 18;

// Frees `buffer` (a vector or a string) when it holds more than kKeptScratchBytes.
template <typename Buffer>
[[gnu::always_inline]] inline void release_if_large(Buffer& buffer) {
  if (buffer.capacity() * sizeof(typename Buffer::value_type) > kKeptScratchBytes)
    Buffer().swap(buffer);
}

// Lends a per-thread buffer for one call and releases it at the end if it grew large.
template <typename Buffer>
class ScratchLease {
 public:
  explicit ScratchLease(Buffer& buffer) : buffer_(buffer) {}
  ~ScratchLease() { release_if_large(buffer_); }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Buffer& get() { return buffer_; }

 private:
  Buffer& buffer_;
};

}  // namespace corvane::tokenizer
