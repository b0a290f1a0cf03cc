#pragma once

#include <algorithm>
#include <cstdint>

#include "common/checked.h"

namespace corvane::common {

// An allowance of work or memory in proportion to an input: max(floor, factor × input + extra),
// saturating instead of wrapping. Readers of untrusted input charge what they build against it
// and refuse the input once it is spent, so their cost stays a constant factor of what they read.
class Budget {
 public:
  static constexpr Budget proportional(std::uint64_t input, std::uint64_t factor, std::uint64_t floor,
                                       std::uint64_t extra = 0) {
    const auto scaled = checked_mul<std::uint64_t>(input, factor);
    const auto total = checked_add<std::uint64_t>(scaled.value_or(UINT64_MAX), extra);
    return Budget(std::max(floor, total.value_or(UINT64_MAX)));
  }
  // max(floor, factor × input, min(ceiling, square_factor × input²)): for work that may grow with
  // the square of its input, where a fixed floor large enough for long inputs would be paid by
  // every short one. The ceiling bounds the square term only, so a large input keeps its
  // proportional allowance.
  static constexpr Budget proportional_or_square(std::uint64_t input, std::uint64_t factor,
                                                 std::uint64_t floor, std::uint64_t square_factor,
                                                 std::uint64_t ceiling) {
    const auto square = checked_mul<std::uint64_t>(input, input).and_then(
        [&](std::uint64_t s) { return checked_mul<std::uint64_t>(s, square_factor); });
    return proportional(input, factor, std::max(floor, std::min(ceiling, square.value_or(UINT64_MAX))));
  }

  constexpr explicit Budget(std::uint64_t limit) : limit_(limit) {}

  // Adds `amount` to what was used; false once the total passes the limit (and from then on).
  constexpr bool charge(std::uint64_t amount) {
    used_ = checked_add<std::uint64_t>(used_, amount).value_or(UINT64_MAX);
    peak_ = std::max(peak_, used_);
    return used_ <= limit_;
  }
  // Sizes the allowance anew, for an input found to be larger than first counted; what was
  // used stays charged.
  constexpr void set_limit(std::uint64_t limit) { limit_ = limit; }
  // Gives back `amount` of what was charged (memory freed again).
  constexpr void release(std::uint64_t amount) { used_ -= std::min(used_, amount); }

  constexpr bool exceeded() const { return used_ > limit_; }
  constexpr std::uint64_t limit() const { return limit_; }
  constexpr std::uint64_t used() const { return used_; }
  // The most that was in use at once.
  constexpr std::uint64_t peak() const { return peak_; }
  constexpr std::uint64_t remaining() const { return used_ >= limit_ ? 0 : limit_ - used_; }

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  std::uint64_t peak_ = 0;
};

}  // namespace corvane::common
