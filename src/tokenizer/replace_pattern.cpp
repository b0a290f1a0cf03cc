#include "tokenizer/replace_pattern.h"

#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::tokenizer {
namespace {

std::size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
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

void ReplacePattern::replace(std::string_view text, std::string_view content,
                             std::string& out) const {
  if (text.empty()) return;
  if (regex_) {
    thread_local std::vector<MatchRange> matches;
    matches.clear();
    regex_->find_all(text, matches);
    std::size_t done = 0;
    for (const auto& m : matches) {
      out.append(text.substr(done, m.start - done));
      out.append(content);
      done = m.end;
    }
    out.append(text.substr(done));
    return;
  }
  if (literal_.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      out.append(content);
      const std::size_t n = utf8_length(static_cast<unsigned char>(text[i]));
      out.append(text.substr(i, n));
      i += n;
    }
    out.append(content);
    return;
  }
  std::size_t done = 0;
  for (std::size_t at = text.find(literal_); at != std::string_view::npos;
       at = text.find(literal_, done)) {
    out.append(text.substr(done, at - done));
    out.append(content);
    done = at + literal_.size();
  }
  out.append(text.substr(done));
}

}  // namespace corvane::tokenizer
