#pragma once

#include <concepts>
#include <optional>
#include <utility>

// Overflow-checked integer arithmetic for sizes that come from files or users: a result that
// does not fit is empty, never wrapped around.
namespace corvane::common {

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T out{};
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Value conversion between integer types; empty when the value is out of the target's range.
template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

// Product of all values (e.g. the element count of a shape); empty on overflow.
template <std::integral T, typename Range>
constexpr std::optional<T> checked_product(const Range& values) {
  T acc = 1;
  for (auto v : values) {
    auto cv = checked_cast<T>(v);
    if (!cv) return std::nullopt;
    auto next = checked_mul<T>(acc, *cv);
    if (!next) return std::nullopt;
    acc = *next;
  }
  return acc;
}

}  // namespace corvane::common
