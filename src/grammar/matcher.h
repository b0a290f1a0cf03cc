#pragma once

// A matcher follows one request's output through a constraint: it is fed each generated token
// and answers which tokens may come next.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "grammar/grammar_error.h"
#include "grammar/token_env.h"
#include "grammar/token_mask.h"

namespace corvane::grammar {

struct NextTokens {
  enum class Kind {
    Allowed,  // the ids in `allowed` (the end-of-sequence id among them when it may end here)
    Stop,     // the constraint is satisfied and nothing may follow but the end of sequence
  };
  Kind kind = Kind::Allowed;
  // Valid until the matcher's next call; set only for Allowed.
  const TokenMask* allowed = nullptr;
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  // Advances past `id`; a token that does not continue the constraint is rejected and leaves
  // the matcher where it was.
  virtual std::expected<void, GrammarError> consume_token(TokenId id) = 0;
  virtual std::expected<NextTokens, GrammarError> next_tokens() = 0;
};

enum class ConstraintKind { JsonSchema, Regex, Lark };

// The matcher of a constraint over `env`; the text is the schema document, the pattern or the
// grammar.
std::expected<std::unique_ptr<Matcher>, GrammarError> make_matcher(
    ConstraintKind kind, std::string_view text, std::shared_ptr<const TokenEnv> env);

}  // namespace corvane::grammar
