#include <nlohmann/json.hpp>

#include "grammar/lark_matcher.h"
#include "grammar/matcher.h"
#include "grammar/regex_matcher.h"

namespace corvane::grammar {

std::expected<std::unique_ptr<Matcher>, GrammarError> make_matcher(
    ConstraintKind kind, std::string_view text, std::shared_ptr<const TokenEnv> env) {
  switch (kind) {
    case ConstraintKind::Regex: {
      auto matcher = RegexMatcher::create(text, std::move(env));
      if (!matcher) return std::unexpected(matcher.error());
      return std::unique_ptr<Matcher>(std::move(*matcher));
    }
    case ConstraintKind::JsonSchema: {
      const auto document = nlohmann::json::parse(text, nullptr, false);
      if (document.is_discarded())
        return std::unexpected(GrammarError(GrammarErrorKind::InvalidPattern,
                                            "the JSON schema is not valid JSON"));
      return std::unexpected(GrammarError(GrammarErrorKind::Unsupported,
                                          "JSON schema constraints are not supported yet"));
    }
    case ConstraintKind::Lark: {
      auto matcher = LarkMatcher::create(text, std::move(env));
      if (!matcher) return std::unexpected(matcher.error());
      return std::unique_ptr<Matcher>(std::move(*matcher));
    }
  }
  return std::unexpected(GrammarError(GrammarErrorKind::Unsupported, "unknown constraint kind"));
}

}  // namespace corvane::grammar
