#pragma once

// Lark grammar text compiled to what the lexer and the Earley parser need: terminals as
// regular expressions (with priorities and the %ignore flag) and rules as plain productions.
//
// Supported: rules `name: ...` (also `?name`, `!name`, `_name`, rule priorities, `-> alias`),
// terminals `NAME: ...` and `NAME.priority: ...`, continuation lines starting with `|`,
// string literals "..." (with the `i` flag), regular expressions /.../ (no flags),
// ranges "a".."z", grouping `( )`, optional `[ ]`, the operators `| ? * +`, `~ n` and
// `~ n..m`, `%ignore` of terminals or literals, and `%import common.NAME [-> ALIAS]` /
// `%import common (A, B, ...)` for the terminals of Lark's common library. The start rule is
// `start`. Not supported (an error naming the line): templates, `%declare`, `%override`,
// `%extend`, imports from other modules, regular-expression flags.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/grammar_error.h"
#include "grammar/regex.h"

namespace corvane::grammar {

struct LarkGrammar {
  struct Terminal {
    std::string name;     // anonymous literals are named by their text
    std::string pattern;  // for Regex::compile
    int priority = 0;
    bool ignore = false;
    // Built by other compilers than the Lark text's: the lexeme must match these patterns too,
    // and all of them are compiled in this text mode.
    std::vector<std::string> also;
    Regex::Text text = Regex::Text::Utf8;
  };
  // A symbol is a terminal index when >= 0, nonterminal n when -(n + 1).
  using Symbol = std::int32_t;
  static constexpr Symbol nonterminal(int n) { return -(n + 1); }
  static constexpr int nonterminal_index(Symbol s) { return -s - 1; }

  struct Rule {
    int lhs = 0;
    std::vector<Symbol> rhs;
  };

  std::vector<Terminal> terminals;
  std::vector<std::string> nonterminals;  // names; helper nonterminals are named after their rule
  std::vector<Rule> rules;
  int start = 0;  // nonterminal index of `start`

  static std::expected<LarkGrammar, GrammarError> parse(std::string_view text);
};

}  // namespace corvane::grammar
