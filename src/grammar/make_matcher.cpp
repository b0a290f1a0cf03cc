#include "grammar/json_schema.h"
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
      auto grammar = compile_json_schema(text);
      if (!grammar) return std::unexpected(grammar.error());
      auto matcher = LarkMatcher::create(std::move(*grammar), std::move(env));
      if (!matcher) return std::unexpected(matcher.error());
      return std::unique_ptr<Matcher>(std::move(*matcher));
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
