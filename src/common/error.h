#pragma once

#include <memory>
#include <string>
#include <exception>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace corvane::common {

// An error travelling up through the engine's layers: a message and an optional cause. Each
// layer that adds context builds a new error whose message already contains the lower one's
// message; displaying an error shows its outermost message only, and the chain stays
// available for diagnostics.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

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

// Builds an Error from a format string and arguments.
template <typename... Args>
Error make_error(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// How catch_exceptions describes std::bad_alloc.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// Calls `read` and returns its result; an exception thrown inside it (memory exhaustion above
// all) becomes `on_exception(description)` instead: a reader of a package file returns its own
// error, it never lets an exception reach its caller.
template <typename Read, typename OnException>
auto catch_exceptions(Read&& read, OnException&& on_exception) noexcept -> std::invoke_result_t<Read&> {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    return on_exception(kOutOfMemory);
  } catch (const std::exception& e) {
    return on_exception(std::string_view(e.what()));
  } catch (...) {
    return on_exception(std::string_view("unknown exception"));
  }
}

}  // namespace corvane::common
