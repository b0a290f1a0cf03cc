#include "tokenizer/regex.h"

#include <fmt/format.h>
#include <oniguruma.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "tokenizer/split_patterns.h"

namespace corvane::tokenizer {
namespace {

void initialize_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// A region per thread: searches allocate nothing once it has grown.
OnigRegion* thread_region() {
  struct Holder {
    OnigRegion* region = onig_region_new();
    ~Holder() { onig_region_free(region, 1); }
  };
  thread_local Holder holder;
  return holder.region;
}

std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(n, text.size() - pos);
}

}  // namespace

struct Regex::Compiled {
  OnigRegex regex = nullptr;
  std::unique_ptr<SplitPatternMatcher> known;
  ~Compiled() {
    if (regex != nullptr) onig_free(regex);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, bool known_patterns) {
  initialize_oniguruma();
  auto compiled = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&compiled->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                          ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    compiled->regex = nullptr;
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN] = {};
    onig_error_code_to_str(message, rc, &info);
    return std::unexpected(fmt::format("invalid regular expression \"{}\": {}", pattern,
                                       reinterpret_cast<const char*>(message)));
  }
  if (known_patterns) compiled->known = known_split_pattern(pattern);
  return Regex(std::move(compiled), std::string(pattern));
}

bool Regex::search(std::string_view text, std::size_t from, MatchRange& match) const {
  if (compiled_->known && from < text.size()) {
    const std::size_t end = compiled_->known->match_at(text, from);
    if (end != static_cast<std::size_t>(-1)) {
      match = {from, end};
      return true;
    }
  }
  OnigRegion* region = thread_region();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  const int pos =
      onig_search(compiled_->regex, begin, end, begin + from, end, region, ONIG_OPTION_NONE);
  if (pos < 0) return false;
  match.start = static_cast<std::size_t>(region->beg[0]);
  match.end = static_cast<std::size_t>(region->end[0]);
  return true;
}

void Regex::find_all(std::string_view text, std::vector<MatchRange>& out) const {
  std::size_t from = 0;
  std::optional<std::size_t> last_end;
  MatchRange m;
  while (from <= text.size() && search(text, from, m)) {
    if (m.start == m.end && last_end == m.end) {
      // An empty match where the previous one ended: look again one character further.
      if (m.end >= text.size()) break;
      from = m.end + utf8_length_at(text, m.end);
      continue;
    }
    out.push_back(m);
    last_end = m.end;
    if (m.end == m.start) {
      if (m.end >= text.size()) break;
      from = m.end + utf8_length_at(text, m.end);
    } else {
      from = m.end;
    }
  }
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    switch (c) {
      case '\\':
      case '^':
      case '$':
      case '.':
      case '|':
      case '?':
      case '*':
      case '+':
      case '(':
      case ')':
      case '[':
      case ']':
      case '{':
      case '}':
      case '-':
      case '#':
      case ' ':
      case '&':
      case '~':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace corvane::tokenizer
