#pragma once

#include <memory>
#include <string>
#include <exception>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/excerpt.h"
#include "common/forced_unwind.h"

namespace corvane::common {

// The longest message an error keeps: a longer one (hostile content quoted whole somewhere) is
// cut to an excerpt that says how much was left out.
inline constexpr std::size_t kMaxErrorMessageBytes = 8192;
// How much of any one text argument make_error quotes. Lists that are already bounded
// (join_bounded) fit whole.
inline constexpr std::size_t kMaxErrorArgumentBytes = 4096;

inline std::string bound_error_message(std::string message) {
  if (message.size() <= kMaxErrorMessageBytes) return message;
  return excerpt(message, kMaxErrorMessageBytes);
}

// An error travelling up through the engine's layers: a message and an optional cause. Each
// layer that adds context builds a new error whose message already contains the lower one's
// message; displaying an error shows its outermost message only, and the chain stays
// available for diagnostics.
class Error {
 public:
  explicit Error(std::string message) : message_(bound_error_message(std::move(message))) {}
  Error(std::string message, Error cause)
      : message_(bound_error_message(std::move(message))), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // New error whose message is `format` with the "{}" placeholder replaced by this error's
  // message; this error becomes its cause. A format without placeholder is taken as a prefix
  // followed by this message.
  [[nodiscard]] Error context(std::string_view format) const;

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  std::string to_string() const { return message_; }
  // Every message of the chain, outermost first, one per line after the first ("caused by: ").
  std::string chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

namespace detail {
// A text argument as an excerpt of at most kMaxErrorArgumentBytes; any other argument as it is.
template <typename T>
decltype(auto) bounded_argument(const T& arg) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return excerpt(std::string_view(arg), kMaxErrorArgumentBytes);
  } else {
    return (arg);
  }
}
template <typename... T>
std::string format_arguments(fmt::string_view format, const T&... args) {
  return fmt::vformat(format, fmt::make_format_args(args...));
}
}  // namespace detail

// Builds an Error from a format string and arguments; each text argument is quoted up to
// kMaxErrorArgumentBytes.
template <typename... Args>
Error make_error(fmt::format_string<Args...> format, Args&&... args) {
  return Error(detail::format_arguments(static_cast<fmt::string_view>(format), detail::bounded_argument(args)...));
}

// How catch_exceptions describes std::bad_alloc. It fits a string's inline buffer, so an error
// holding it as a std::string is built without allocating.
inline constexpr std::string_view kOutOfMemory = "out of memory";
// (libstdc++ keeps up to 15 characters inline; its default capacity is not a constant for clang.)
static_assert(kOutOfMemory.size() <= 15);

// Calls `read` and returns its result; an exception thrown inside it (memory exhaustion above
// all) becomes `on_exception(description)` instead: a reader of a package file returns its own
// error, it never lets an exception reach its caller. The description is fixed text or the
// exception's own what(), passed without a copy. Building the caller's error may allocate and so
// fail in turn while memory is still short: then the result is `exhausted()`, which must not
// throw (an error holding kOutOfMemory needs no allocation).
//
// A forced unwind (a thread cancelled, as an exiting interpreter ends its daemon threads) is not
// an error of the read: it passes through (common/forced_unwind.h), which is why this is not
// noexcept.
template <typename Read, typename OnException, typename Exhausted>
auto catch_exceptions(Read&& read, OnException&& on_exception, Exhausted&& exhausted) -> std::invoke_result_t<Read&> {
  using Result = std::invoke_result_t<Read&>;
  static_assert(std::is_nothrow_invocable_r_v<Result, Exhausted&>, "exhausted() must not throw");
  auto described = [&]() -> Result {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return on_exception(kOutOfMemory);
    } catch (const std::exception& e) {
      return on_exception(std::string_view(e.what()));
    } catch (...) {
      return on_exception(std::string_view("unknown exception"));
    }
  };
  // The outer catch takes what building the caller's error threw.
  return catch_all_but_forced_unwind([&]() -> Result { return catch_all_but_forced_unwind(read, described); },
                                     [&]() noexcept -> Result { return exhausted(); });
}

// The same for an `on_exception` that cannot throw (it builds nothing that allocates).
template <typename Read, typename OnException>
auto catch_exceptions(Read&& read, OnException&& on_exception) -> std::invoke_result_t<Read&> {
  static_assert(std::is_nothrow_invocable_v<OnException&, std::string_view>,
                "an on_exception that may throw needs an exhausted() fallback");
  return catch_exceptions(std::forward<Read>(read), on_exception,
                          [&]() noexcept { return on_exception(kOutOfMemory); });
}

}  // namespace corvane::common
