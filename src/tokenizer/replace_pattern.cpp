#include "tokenizer/replace_pattern.h"

#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/checked.h"
#include "tokenizer/scratch.h"

namespace corvane::tokenizer {
namespace {

std::size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// How many times `byte` occurs in `text`, eight bytes at a time.
std::uint64_t count_byte(std::string_view text, unsigned char byte) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t pattern = 0x0101010101010101ULL * byte;
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t x = word ^ pattern;  // a zero byte where `byte` is
    // The high bit of each byte that is zero, exactly (no borrow crosses bytes).
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += ((zero >> 7) * 0x0101010101010101ULL) >> 56;
  }
  for (; i < text.size(); ++i) count += static_cast<unsigned char>(text[i]) == byte;
  return count;
}

}  // namespace

std::expected<ReplacePattern, std::string> ReplacePattern::from_json(
    const nlohmann::json& pattern) {
  if (!pattern.is_object() || pattern.size() != 1) {
    return std::unexpected(
        std::string("\"pattern\" must be an object with one member, \"String\" or \"Regex\""));
  }
  const auto member = pattern.begin();
  const std::string& kind = member.key();
  const nlohmann::json& value = member.value();
  if (kind != "String" && kind != "Regex") {
    return std::unexpected("unknown pattern kind \"" + kind + "\" (expected String or Regex)");
  }
  if (!value.is_string()) return std::unexpected("the " + kind + " pattern must be a string");
  ReplacePattern out;
  if (kind == "String") {
    out.literal_ = value.get<std::string>();
    return out;
  }
  auto regex = Regex::compile(value.get_ref<const std::string&>());
  if (!regex) return std::unexpected(std::move(regex.error()));
  out.regex_ = std::move(*regex);
  return out;
}

bool ReplacePattern::replace(std::string_view text, std::string_view content, std::string& out,
                             SearchWork& work, std::string_view stage, std::size_t* first) const {
  if (text.empty()) return true;
  // The matches that start no later than `first`: only they can stand at the input's start.
  thread_local std::vector<MatchRange> leading_buffer;
  ScratchLease leading_lease(leading_buffer);
  auto& leading = leading_lease.get();
  leading.clear();
  const std::size_t k = first != nullptr ? *first : 0;
  // Each match takes its bytes out and puts the content in: the output's size is known before
  // it is made, and a content that multiplies the text is refused before it is allocated.
  auto charge = [&](std::uint64_t matches, std::uint64_t matched_bytes) {
    const std::uint64_t added =
        common::checked_mul<std::uint64_t>(matches, content.size()).value_or(UINT64_MAX);
    const std::uint64_t size =
        common::checked_add<std::uint64_t>(text.size() - matched_bytes, added).value_or(UINT64_MAX);
    if (!work.charge_output(size, stage)) return false;
    out.reserve(out.size() + size);
    return true;
  };
  if (regex_) {
    thread_local std::vector<MatchRange> matches_buffer;
    ScratchLease matches_lease(matches_buffer);
    auto& matches = matches_lease.get();
    matches.clear();
    // A stage before may have lengthened the text.
    work.reached(text.size());
    if (!regex_->find_all(text, matches, work)) return false;
    std::uint64_t matched = 0;
    for (const auto& m : matches) matched += m.end - m.start;
    if (!charge(matches.size(), matched)) return false;
    std::size_t done = 0;
    for (const auto& m : matches) {
      out.append(text.substr(done, m.start - done));
      out.append(content);
      done = m.end;
    }
    out.append(text.substr(done));
    for (std::size_t i = 0; k > 0 && i < matches.size() && matches[i].start <= k; ++i)
      leading.push_back(matches[i]);
  } else if (literal_.empty()) {
    std::uint64_t boundaries = 1;
    for (const char c : text) boundaries += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (!charge(boundaries, 0)) return false;
    for (std::size_t i = 0; i < text.size();) {
      out.append(content);
      const std::size_t n = utf8_length(static_cast<unsigned char>(text[i]));
      out.append(text.substr(i, n));
      if (i <= k && k > 0) leading.push_back({i, i});
      i += n;
    }
    out.append(content);
    if (text.size() <= k) leading.push_back({text.size(), text.size()});
  } else {
    std::uint64_t count = 0;
    if (literal_.size() == 1) {
      count = count_byte(text, static_cast<unsigned char>(literal_[0]));
    } else {
      for (std::size_t at = text.find(literal_); at != std::string_view::npos;
           at = text.find(literal_, at + literal_.size()))
        ++count;
    }
    if (!charge(count, count * literal_.size())) return false;
    std::size_t done = 0;
    for (std::size_t at = text.find(literal_); at != std::string_view::npos;
         at = text.find(literal_, done)) {
      out.append(text.substr(done, at - done));
      out.append(content);
      done = at + literal_.size();
      if (at <= k && k > 0) leading.push_back({at, done});
    }
    out.append(text.substr(done));
  }
  if (first == nullptr) return true;
  // Walk the output as it was made: kept text before `k`, and the content of a match whose
  // anchor (its last character, or the one before an empty match) is before `k`.
  std::size_t made = 0, result = 0, done = 0;
  for (const auto& m : leading) {
    if (done < k) result = made + (std::min(m.start, k) - done);
    made += m.start - done;
    std::size_t anchor = m.end > m.start ? m.end - 1 : m.start;
    if (m.end == m.start && anchor > 0) --anchor;
    while (anchor > 0 && (static_cast<unsigned char>(text[anchor]) & 0xC0) == 0x80) --anchor;
    made += content.size();
    if (!content.empty() && anchor < k) result = made;
    done = m.end;
  }
  if (done < k) result = made + (std::min(text.size(), k) - done);
  *first = result;
  return true;
}

}  // namespace corvane::tokenizer
