#pragma once

// A matcher follows one request's output through a constraint: it is fed each generated token
// and answers which tokens may come next.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "grammar/grammar_error.h"
#include "grammar/token_env.h"
#include "grammar/token_index.h"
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

// The positions that the matchers of a shared compiled constraint hold, so that resetting its
// caches can carry them over: a matcher keeps the pointer `add` returns, and the set forgets it
// once the matcher is gone.
template <typename Position>
class HeldPositions {
 public:
  std::shared_ptr<Position> add(Position start) {
    auto p = std::make_shared<Position>(std::move(start));
    prune();
    held_.push_back(p);
    return p;
  }
  // The positions still held.
  std::vector<std::shared_ptr<Position>> live() {
    prune();
    std::vector<std::shared_ptr<Position>> out;
    for (const auto& w : held_)
      if (auto p = w.lock()) out.push_back(std::move(p));
    return out;
  }

 private:
  void prune() {
    std::erase_if(held_, [](const std::weak_ptr<Position>& w) { return w.expired(); });
  }
  std::vector<std::weak_ptr<Position>> held_;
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

// What a constraint's text compiles to over one token index: its automata or grammar, and the
// states and masks computed so far. The matchers of many requests (one at a time) share it, so
// a state's mask is computed once for all of them.
class CompiledConstraint {
 public:
  virtual ~CompiledConstraint() = default;
  // A matcher at the start of the text.
  virtual std::expected<std::unique_ptr<Matcher>, GrammarError> matcher() = 0;
  // An estimate of what its automata, parser sets and masks hold.
  virtual std::size_t memory_bytes() const = 0;
  // False once half of its parser's item budget is spent: sharing it further could fail a
  // request that a fresh build would serve. (Automaton and lexer states are caches that reset.)
  virtual bool reusable() const = 0;
};

// The text is the schema document, the pattern or the grammar.
std::expected<std::shared_ptr<CompiledConstraint>, GrammarError> compile_constraint(
    ConstraintKind kind, std::string_view text, std::shared_ptr<TokenIndex> index);

// A matcher of its own (nothing shared) over `env`.
std::expected<std::unique_ptr<Matcher>, GrammarError> make_matcher(
    ConstraintKind kind, std::string_view text, std::shared_ptr<const TokenEnv> env);

}  // namespace corvane::grammar
