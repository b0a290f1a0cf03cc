/*
 * Builds chains of errors: context() puts this error's message into a format at its first "{}", or
 * after the format used as a prefix, and keeps this error as the cause; chain() lists the messages
 * outermost first.
 */
#include "common/error.h"

namespace corvane::common {

Error Error::context(std::string_view format) const {
  std::string text;
  // Only the first "{}" is replaced: "load: {}" with "bad header" gives "load: bad header".
  if (auto at = format.find("{}"); at != std::string_view::npos) {
    text.reserve(format.size() + message_.size());
    text.append(format.substr(0, at)).append(message_).append(format.substr(at + 2));
  } else {
    text.append(format).append(message_);
  }
  return Error(std::move(text), *this);
}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out.append("\ncaused by: ").append(e->message());
  }
  return out;
}

}  // namespace corvane::common
