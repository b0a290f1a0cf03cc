#include "tokenizer/regex.h"

#include <fmt/format.h>
#include <oniguruma.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/excerpt.h"
#include "tokenizer/pattern_cost.h"
#include "tokenizer/split_patterns.h"

namespace corvane::tokenizer {
namespace {

void initialize_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    // Should a pattern nest deeper than its reading before the compile tells (excessive_nesting),
    // Oniguruma's own count of the levels it counts (two a group) stops it short of the stack's
    // end.
    onig_set_parse_depth_limit(4 * kMaxPatternNesting);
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

// Oniguruma's match limits, likewise per thread.
OnigMatchParam* thread_match_param() {
  struct Holder {
    OnigMatchParam* param = onig_new_match_param();
    Holder() { onig_initialize_match_param(param); }
    ~Holder() { onig_free_match_param(param); }
  };
  thread_local Holder holder;
  return holder.param;
}

// The backtracking steps of a search's first try; each further try may take twice as many.
// Oniguruma does not tell how many steps a search took, only that it ran out: a try that runs
// out is run again with twice the limit, and a search is charged the limits of all its tries,
// which is less than four times what it needed plus this first limit.
constexpr std::uint64_t kFirstTrySteps = 32;

std::string oniguruma_message(int code) {
  OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN] = {};
  onig_error_code_to_str(message, code);
  return reinterpret_cast<const char*>(message);
}

std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(n, text.size() - pos);
}

}  // namespace

void SearchWork::resize_steps() {
  budget_.set_limit(steps_for(text_bytes_, steps_per_square_byte_).limit());
  sized_for_ = text_bytes_;
}

void SearchWork::fail(Stop stop, std::string error) {
  if (failed()) return;
  stop_ = stop;
  error_ = std::move(error);
}

bool SearchWork::charge_output_past_allowance(std::uint64_t bytes, std::string_view stage) {
  if (failed()) return false;
  if (output_.charge(common::checked_add<std::uint64_t>(bytes, 1).value_or(UINT64_MAX))) return true;
  fail(Stop::Output, fmt::format("the {} would take the output of the stages past {} bytes, "
                                 "the allowance for {} bytes of text",
                                 stage, output_.limit(), output_basis_));
  return false;
}

struct Regex::Compiled {
  OnigRegex regex = nullptr;
  std::unique_ptr<SplitPatternMatcher> known;
  ~Compiled() {
    if (regex != nullptr) onig_free(regex);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, bool known_patterns) {
  initialize_oniguruma();
  if (auto nesting = excessive_nesting(pattern)) {
    return std::unexpected(fmt::format("the pattern \"{}\" {}: Oniguruma's reading of it would "
                                       "recurse as deep", common::excerpt(pattern), *nesting));
  }
  auto compiled = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&compiled->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                          ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    compiled->regex = nullptr;
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN] = {};
    onig_error_code_to_str(message, rc, &info);
    return std::unexpected(fmt::format("invalid regular expression \"{}\": {}",
                                       common::excerpt(pattern),
                                       reinterpret_cast<const char*>(message)));
  }
  if (auto construct = uncountable_construct(pattern)) {
    return std::unexpected(fmt::format("the pattern \"{}\" has {}: the work of its searches "
                                       "cannot be counted",
                                       common::excerpt(pattern), *construct));
  }
  if (known_patterns) compiled->known = known_split_pattern(pattern);
  return Regex(std::move(compiled), std::string(pattern));
}

std::optional<MatchRange> Regex::search(std::string_view text, std::size_t from,
                                        SearchWork& work) const {
  if (work.failed()) return std::nullopt;
  if (compiled_->known && from < text.size()) {
    const std::size_t end = compiled_->known->match_at(text, from);
    if (end != static_cast<std::size_t>(-1)) return MatchRange{from, end};
  }
  OnigRegion* region = thread_region();
  OnigMatchParam* param = thread_match_param();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  for (std::uint64_t steps = kFirstTrySteps;; steps *= 2) {
    // A limit of 0 would mean none to Oniguruma.
    const std::uint64_t allowed = std::min(steps, work.steps_left(steps));
    if (allowed > 0) {
      const auto limit = static_cast<unsigned long>(allowed);
      onig_set_retry_limit_in_match_of_match_param(param, limit);
      onig_set_retry_limit_in_search_of_match_param(param, limit);
      const int pos = onig_search_with_param(compiled_->regex, begin, end, begin + from, end,
                                             region, ONIG_OPTION_NONE, param);
      work.budget_.charge(allowed);
      if (pos >= 0) {
        return MatchRange{static_cast<std::size_t>(region->beg[0]),
                          static_cast<std::size_t>(region->end[0])};
      }
      if (pos == ONIG_MISMATCH) return std::nullopt;
      if (pos != ONIGERR_RETRY_LIMIT_IN_MATCH_OVER && pos != ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER) {
        work.fail(SearchWork::Stop::Search,
                  fmt::format("the pattern \"{}\" failed on the text: {}",
                              common::excerpt(pattern_), oniguruma_message(pos)));
        return std::nullopt;
      }
      if (allowed == steps) continue;
    }
    // The allowance is the operation's, shared by all its searches: this one may have taken
    // little of it.
    work.fail(SearchWork::Stop::Search,
              fmt::format("the allowance of {} backtracking steps for the {} bytes that the "
                          "patterns search ran out while the pattern \"{}\" searched",
                          work.budget_.limit(), work.text_bytes_, common::excerpt(pattern_)));
    return std::nullopt;
  }
}

bool Regex::find_all(std::string_view text, std::vector<MatchRange>& out, SearchWork& work) const {
  std::size_t from = 0;
  std::optional<std::size_t> last_end;
  while (from <= text.size()) {
    const auto m = search(text, from, work);
    if (!m) break;
    if (m->start == m->end && last_end == m->end) {
      // An empty match where the previous one ended: look again one character further.
      if (m->end >= text.size()) break;
      from = m->end + utf8_length_at(text, m->end);
      continue;
    }
    out.push_back(*m);
    last_end = m->end;
    if (m->end == m->start) {
      if (m->end >= text.size()) break;
      from = m->end + utf8_length_at(text, m->end);
    } else {
      from = m->end;
    }
  }
  return !work.failed();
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
