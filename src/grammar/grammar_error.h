#pragma once

#include <string>
#include <utility>

namespace corvane::grammar {

enum class GrammarErrorKind {
  InvalidPattern,  // the regular expression does not parse or uses a feature we lack
  Unsupported,     // a constraint kind this engine does not build
  InvalidToken,    // a token id outside the environment
  Rejected,        // a fed token does not continue the constraint
  TooComplex,      // the automaton outgrew its state budget
};

// The grammar engine's error: a kind and one sentence naming the failing item.
class GrammarError {
 public:
  GrammarError(GrammarErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}
  GrammarErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }

 private:
  GrammarErrorKind kind_;
  std::string message_;
};

// Memory ran out while compiling or matching a constraint.
inline GrammarError out_of_memory() {
  return GrammarError(GrammarErrorKind::TooComplex, "the constraint needs more memory than is available");
}

}  // namespace corvane::grammar
