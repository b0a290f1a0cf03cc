#pragma once

#include <cstddef>
#include <iterator>
#include <ranges>
#include <string>
#include <string_view>

#include <fmt/format.h>

// Error texts quote what they were given in bounded pieces, so a hostile input of megabytes
// never turns into a message of megabytes.
namespace corvane::common {

// How much of one item (a name, a pattern, a value) an error text quotes.
inline constexpr std::size_t kExcerptItemBytes = 200;
// How much of a list of items an error text quotes in all.
inline constexpr std::size_t kExcerptListBytes = 2000;

// `text` if it has at most `max_bytes` bytes; otherwise its first bytes up to a UTF-8 boundary
// followed by "… (N more bytes)".
std::string excerpt(std::string_view text, std::size_t max_bytes = kExcerptItemBytes);

// The items of `items`, each shown by `show(item)` (whose result is cut to `item_bytes`), joined
// by `separator` until `list_bytes` are written, then "… and N more".
template <typename Range, typename Show>
std::string join_bounded(const Range& items, std::string_view separator, Show&& show,
                         std::size_t item_bytes = kExcerptItemBytes, std::size_t list_bytes = kExcerptListBytes) {
  std::string out;
  const auto total = static_cast<std::size_t>(std::ranges::distance(items));
  std::size_t written = 0;
  for (const auto& item : items) {
    if (written > 0 && out.size() >= list_bytes) break;
    if (written > 0) out += separator;
    out += excerpt(std::string_view(show(item)), item_bytes);
    ++written;
  }
  if (written < total) fmt::format_to(std::back_inserter(out), " … and {} more", total - written);
  return out;
}

template <typename Range>
std::string join_bounded(const Range& items, std::string_view separator) {
  return join_bounded(items, separator, [](const auto& item) -> decltype(auto) { return item; });
}

}  // namespace corvane::common
