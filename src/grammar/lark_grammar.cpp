/*
 * Turns Lark grammar text into a LarkGrammar of numbered terminals, nonterminals and productions.
 * tokenize splits the text into tokens, TextParser builds one Expr tree per definition plus the
 * %import and %ignore lists, and parse copies the imported definitions from the built-in common
 * library before handing everything to Compiler. Compiler writes each terminal as one regular
 * expression by inlining the terminals it refers to, and flattens each rule's alternatives, groups
 * and repetitions into plain productions over helper nonterminals. check_terminals must run before
 * prune, which reads the terminals' productivity to drop productions that derive no finite text.
 */
#include "grammar/lark_grammar.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/budget.h"
#include "common/excerpt.h"
#include "common/utf8.h"
#include "grammar/regex.h"

namespace corvane::grammar {

namespace {

// Lark's common library, the terminals people import (the string terminals without the
// lookbehind Lark's own definition uses).
constexpr std::string_view kCommonLibrary = R"lark(
DIGIT: "0".."9"
HEXDIGIT: "a".."f"|"A".."F"|DIGIT
INT: DIGIT+
SIGNED_INT: ["+"|"-"] INT
DECIMAL: INT "." INT? | "." INT
_EXP: ("e"|"E") SIGNED_INT
FLOAT: INT _EXP | DECIMAL _EXP?
SIGNED_FLOAT: ["+"|"-"] FLOAT
NUMBER: FLOAT | INT
SIGNED_NUMBER: ["+"|"-"] NUMBER
ESCAPED_STRING: "\"" (/[^"\\\n]/ | /\\[^\n]/)* "\""
LCASE_LETTER: "a".."z"
UCASE_LETTER: "A".."Z"
LETTER: UCASE_LETTER | LCASE_LETTER
WORD: LETTER+
CNAME: ("_"|LETTER) ("_"|LETTER|DIGIT)*
WS_INLINE: (" "|/\t/)+
WS: /[ \t\f\r\n]/+
CR: /\r/
LF: /\n/
NEWLINE: (CR? LF)+
SH_COMMENT: /#[^\n]*/
CPP_COMMENT: /\/\/[^\n]*/
C_COMMENT: "/*" /([^*]|\*+[^*\/])*/ /\*+/ "/"
SQL_COMMENT: /--[^\n]*/
)lark";

// Bounds on untrusted grammar text.
constexpr std::size_t kMaxGrammarBytes = 1 << 20;
constexpr std::size_t kMaxSymbols = 200'000;  // right-hand-side symbols after expansion
// Limits recursion depth in three places: the parser's nested brackets, the inlining of terminal
// references and the rule-building walk. Each fails past it instead of recursing further.
constexpr int kMaxNesting = 100;
// Pattern text written for the terminals, all of them together, is at most
// max(kMinPatternBytes, kPatternBytesPerByte × grammar bytes): terminals that refer to other
// terminals are inlined, and a chain of doubling references would grow exponentially.
constexpr std::uint64_t kMinPatternBytes = std::uint64_t{64} << 10;
constexpr std::uint64_t kPatternBytesPerByte = 16;

// Every token list ends with exactly one End token, which peek returns for any read past the end.
enum class Tok { Name, String, Regexp, Op, Number, Directive, Newline, End };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // name, decoded string, pattern, operator, number digits, directive name
  bool ci = false;   // "..."i
  int line = 0;
};

// Every lexing and parsing error is reported as InvalidPattern, prefixed with the 1-based line it
// was found on.
std::unexpected<GrammarError> error_at(int line, std::string what) {
  return std::unexpected(GrammarError(GrammarErrorKind::InvalidPattern,
                                      fmt::format("Lark grammar, line {}: {}", line, what)));
}

// Newlines are kept as tokens because they end statements, while spaces, tabs, carriage returns
// and // comments are dropped. A name starts with a letter or underscore, so a leading digit
// begins a Number instead.
std::expected<std::vector<Token>, GrammarError> tokenize(std::string_view s) {
  std::vector<Token> out;
  int line = 1;
  std::size_t i = 0;
  const auto is_name = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      out.push_back({Tok::Newline, "", false, line});
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (is_name(c) && !(c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < s.size() && is_name(s[j])) ++j;
      out.push_back({Tok::Name, std::string(s.substr(i, j - i)), false, line});
      i = j;
    } else if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      // At most six digits, so the later std::stoi calls on priorities and counts always fit in an
      // int.
      if (j - i > 6) return error_at(line, "number too large");
      out.push_back({Tok::Number, std::string(s.substr(i, j - i)), false, line});
      i = j;
    } else if (c == '%') {
      std::size_t j = i + 1;
      while (j < s.size() && is_name(s[j])) ++j;
      out.push_back({Tok::Directive, std::string(s.substr(i + 1, j - i - 1)), false, line});
      i = j;
    } else if (c == '"') {
      // Python-style escapes; the value is UTF-8 bytes.
      const int start_line = line;
      std::string value;
      std::size_t j = i + 1;
      while (true) {
        // A string may not span lines: a raw newline before the closing quote is an error,
        // reported at the line where the string began.
        if (j >= s.size() || s[j] == '\n') return error_at(start_line, "unterminated string");
        if (s[j] == '"') break;
        if (s[j] != '\\') {
          value += s[j++];
          continue;
        }
        if (j + 1 >= s.size()) return error_at(start_line, "unterminated string");
        const char e = s[j + 1];
        j += 2;
        switch (e) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'r': value += '\r'; break;
          case 'f': value += '\f'; break;
          case 'v': value += '\v'; break;
          case '0': value += '\0'; break;
          case '\\': value += '\\'; break;
          case '"': value += '"'; break;
          case '\'': value += '\''; break;
          case 'x':
          case 'u':
          case 'U': {
            const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (j + digits > s.size()) return error_at(start_line, "bad escape in string");
            char32_t cp = 0;
            for (std::size_t k = 0; k < digits; ++k) {
              const char h = s[j + k];
              int v = -1;
              if (h >= '0' && h <= '9') v = h - '0';
              else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
              else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
              if (v < 0) return error_at(start_line, "bad escape in string");
              cp = cp * 16 + static_cast<char32_t>(v);
            }
            // Surrogate values and values past U+10FFFF have no UTF-8 form, so they are refused
            // here.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
              return error_at(start_line, "escape in string names no character");
            common::append_utf8(value, cp);
            j += digits;
            break;
          }
          default: return error_at(start_line, fmt::format("unknown escape '\\{}' in string", e));
        }
      }
      if (!common::is_valid_utf8(value)) return error_at(start_line, "string is not valid UTF-8");
      Token t{Tok::String, std::move(value), false, start_line};
      i = j + 1;
      // A trailing i marks the string case-insensitive only when no name character follows it, so
      // "a"in lexes as the string "a" followed by the name in.
      if (i < s.size() && s[i] == 'i' && (i + 1 >= s.size() || !is_name(s[i + 1]))) {
        t.ci = true;
        ++i;
      }
      out.push_back(std::move(t));
    } else if (c == '/') {
      std::string pattern;
      std::size_t j = i + 1;
      while (true) {
        if (j >= s.size() || s[j] == '\n') return error_at(line, "unterminated regular expression");
        if (s[j] == '/') break;
        if (s[j] == '\\' && j + 1 < s.size() && s[j + 1] == '/') {
          pattern += '/';
          j += 2;
          continue;
        }
        if (s[j] == '\\' && j + 1 < s.size() && s[j + 1] != '\n') {
          pattern += s.substr(j, 2);
          j += 2;
          continue;
        }
        pattern += s[j++];
      }
      i = j + 1;
      // Flags such as /x/i are refused instead of being read as a following name.
      if (i < s.size() && is_name(s[i]))
        return error_at(line, fmt::format("regular-expression flag '{}' is not supported", s[i]));
      out.push_back({Tok::Regexp, std::move(pattern), false, line});
    } else if (s.substr(i).starts_with("..") || s.substr(i).starts_with("->")) {
      out.push_back({Tok::Op, std::string(s.substr(i, 2)), false, line});
      i += 2;
    } else if (std::string_view(":|()[]?*+~.,{}!-").find(c) != std::string_view::npos) {
      out.push_back({Tok::Op, std::string(1, c), false, line});
      ++i;
    } else {
      return error_at(line, fmt::format("unexpected character {}",
                                        common::debug_quoted(s.substr(i, 1))));
    }
  }
  out.push_back({Tok::End, "", false, line});
  return out;
}

// Alt and Seq hold their parts in kids, and Repeat holds its one operand in kids[0]. Str and Re
// keep the decoded string or pattern in text, Ref keeps the referenced name, and Range keeps its
// two ends in text and text2.
struct Expr {
  enum class Kind { Alt, Seq, Str, Re, Range, Ref, Repeat };
  Kind kind = Kind::Seq;
  std::vector<Expr> kids;
  std::string text, text2;
  bool ci = false;
  int min = 0, max = 0;  // Repeat; max -1: unbounded
  int line = 0;
};

// terminal is decided from the name alone, and priority is the number after '.', defaulting to 0.
struct Definition {
  bool terminal = false;
  Expr expr;
  int priority = 0;
  int line = 0;
  bool common = false;  // defined in the common library: its references resolve there
};

// Recursive-descent parser over the token list. run() reads one statement at a time, either a
// directive or a definition, filling defs, imports and ignores; parse reads these lists only after
// run succeeds.
class TextParser {
 public:
  TextParser(std::vector<Token> toks, bool common) : t_(std::move(toks)), common_(common) {}

  std::map<std::string, Definition> defs;
  // alias equals name unless '-> ALIAS' follows the imported name.
  struct Import {
    std::string name, alias;
    int line;
  };
  std::vector<Import> imports;
  struct Ignore {
    Expr expr;
    int line;
  };
  std::vector<Ignore> ignores;

  std::expected<void, GrammarError> run() {
    while (true) {
      while (peek().kind == Tok::Newline) ++p_;
      if (peek().kind == Tok::End) return {};
      auto r = peek().kind == Tok::Directive ? directive() : definition();
      if (!r) return r;
    }
  }

 private:
  // The index is clamped, so reading ahead past the end yields the final End token.
  const Token& peek(std::size_t ahead = 0) const {
    return t_[std::min(p_ + ahead, t_.size() - 1)];
  }
  bool op(std::string_view o) const { return peek().kind == Tok::Op && peek().text == o; }
  std::unexpected<GrammarError> fail(std::string what) const {
    return error_at(peek().line, std::move(what));
  }
  // Describes the current token for error messages; names, strings and patterns are cut short by
  // excerpt.
  std::string shown() const {
    switch (peek().kind) {
      case Tok::Newline: return "the end of the line";
      case Tok::End: return "the end of the grammar";
      default: return fmt::format("'{}'", common::excerpt(peek().text));
    }
  }
  std::expected<void, GrammarError> end_of_statement() {
    if (peek().kind != Tok::Newline && peek().kind != Tok::End)
      return fail(fmt::format("unexpected {}", shown()));
    return {};
  }

  // Accepts %ignore EXPR, %import common.NAME [-> ALIAS] and %import common (NAME, NAME, ...). Any
  // other directive or module is an error naming it.
  std::expected<void, GrammarError> directive() {
    const Token d = peek();
    ++p_;
    if (d.text == "ignore") {
      auto e = alternatives(0);
      if (!e) return std::unexpected(e.error());
      ignores.push_back({std::move(*e), d.line});
      return end_of_statement();
    }
    if (d.text == "import") {
      if (peek().kind != Tok::Name) return fail("expected a module name after %import");
      const std::string module = peek().text;
      ++p_;
      if (module != "common")
        return error_at(d.line, fmt::format("importing from '{}' is not supported (only the "
                                            "terminals of 'common')", common::excerpt(module)));
      if (op(".")) {
        ++p_;
        if (peek().kind != Tok::Name) return fail("expected a name after 'common.'");
        Import im{peek().text, peek().text, d.line};
        ++p_;
        if (op("->")) {
          ++p_;
          if (peek().kind != Tok::Name) return fail("expected a name after '->'");
          im.alias = peek().text;
          ++p_;
        }
        imports.push_back(std::move(im));
        return end_of_statement();
      }
      if (!op("(")) return fail("expected '.' or '(' after %import common");
      ++p_;
      while (true) {
        if (peek().kind != Tok::Name) return fail("expected a name in the import list");
        imports.push_back({peek().text, peek().text, d.line});
        ++p_;
        if (op(",")) {
          ++p_;
          continue;
        }
        if (op(")")) {
          ++p_;
          break;
        }
        return fail(fmt::format("unexpected {} in the import list", shown()));
      }
      return end_of_statement();
    }
    return error_at(d.line, fmt::format("the directive %{} is not supported", common::excerpt(d.text)));
  }

  // Parses NAME[.PRIORITY]: ALTERNATIVES up to the end of the statement. A leading ? or ! is
  // accepted and dropped.
  std::expected<void, GrammarError> definition() {
    const int line = peek().line;
    if (op("?") || op("!")) ++p_;
    if (peek().kind != Tok::Name) return fail(fmt::format("expected a rule or terminal name, found {}", shown()));
    const std::string name = peek().text;
    ++p_;
    // A name with no lowercase letter is a terminal: INT and _EXP are terminals, while start and
    // _item are rules.
    const bool terminal = name.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
    int priority = 0;
    if (op(".")) {
      ++p_;
      bool negative = false;
      if (op("-")) {
        negative = true;
        ++p_;
      }
      if (peek().kind != Tok::Number) return fail("expected a priority number after '.'");
      // The priority may be negative: ".-2" gives -2.
      priority = std::stoi(peek().text) * (negative ? -1 : 1);
      ++p_;
    }
    if (op("{")) return fail(fmt::format("'{}': templates are not supported", common::excerpt(name)));
    if (!op(":")) return fail(fmt::format("expected ':' after '{}', found {}", common::excerpt(name), shown()));
    ++p_;
    auto e = alternatives(0);
    if (!e) return std::unexpected(e.error());
    if (auto r = end_of_statement(); !r) return r;
    // The duplicate check comes after the body is parsed, so faults inside the body are reported
    // first.
    if (defs.contains(name)) return error_at(line, fmt::format("'{}' is defined twice", common::excerpt(name)));
    defs.emplace(name, Definition{terminal, std::move(*e), priority, line, common_});
    return {};
  }

  // Newlines end a definition unless the next line starts with '|'; inside brackets they do not.
  void skip_continuation(int depth) {
    // At depth 0, after "a: x" a newline followed by "| y" continues the alternatives. A newline
    // followed by "b: z" leaves p_ on the newline, which ends the statement.
    std::size_t q = p_;
    while (t_[q].kind == Tok::Newline) ++q;
    if (q != p_ && (depth > 0 || (t_[q].kind == Tok::Op && t_[q].text == "|"))) p_ = q;
  }

  // Parses a | b | ..., returning the lone sequence itself when there is no '|'. depth counts open
  // brackets; above zero, newlines never end the expression.
  std::expected<Expr, GrammarError> alternatives(int depth) {
    if (depth > kMaxNesting) return fail("brackets nested too deeply");
    Expr alt{Expr::Kind::Alt, {}, "", "", false, 0, 0, peek().line};
    while (true) {
      skip_continuation(depth);
      auto seq = sequence(depth);
      if (!seq) return seq;
      alt.kids.push_back(std::move(*seq));
      skip_continuation(depth);
      if (!op("|")) break;
      ++p_;
    }
    if (alt.kids.size() == 1) return std::move(alt.kids[0]);
    return alt;
  }

  // Collects atoms until a token that cannot start one. An alias "-> NAME" is read and discarded,
  // and it ends the sequence. A sequence with no atoms stays an empty Seq, which matches the empty
  // text, as in "a: x |".
  std::expected<Expr, GrammarError> sequence(int depth) {
    Expr seq{Expr::Kind::Seq, {}, "", "", false, 0, 0, peek().line};
    while (true) {
      if (depth > 0) skip_continuation(depth);
      const Token& t = peek();
      if (t.kind == Tok::Op && t.text == "->") {
        ++p_;
        if (peek().kind != Tok::Name) return fail("expected an alias name after '->'");
        ++p_;
        break;
      }
      const bool starts_atom = t.kind == Tok::Name || t.kind == Tok::String ||
                               t.kind == Tok::Regexp || (t.kind == Tok::Op && (t.text == "(" || t.text == "["));
      if (!starts_atom) break;
      auto a = atom(depth);
      if (!a) return a;
      seq.kids.push_back(std::move(*a));
    }
    if (seq.kids.size() == 1) return std::move(seq.kids[0]);
    return seq;
  }

  // A bracketed '[...]' becomes an optional Repeat and returns without reading postfix operators;
  // names, strings, ranges, patterns and '(...)' groups go on to postfix.
  std::expected<Expr, GrammarError> atom(int depth) {
    const Token t = peek();
    ++p_;
    Expr e{Expr::Kind::Seq, {}, "", "", false, 0, 0, t.line};
    if (t.kind == Tok::Name) {
      if (op("{")) return fail(fmt::format("'{}': templates are not supported", common::excerpt(t.text)));
      e.kind = Expr::Kind::Ref;
      e.text = t.text;
    } else if (t.kind == Tok::String) {
      e.kind = Expr::Kind::Str;
      e.text = t.text;
      e.ci = t.ci;
      // "a".."z" forms a Range; pattern_of later requires both ends to be single characters.
      if (op("..")) {
        ++p_;
        if (peek().kind != Tok::String) return fail("expected a string after '..'");
        e.kind = Expr::Kind::Range;
        e.text2 = peek().text;
        ++p_;
      }
    } else if (t.kind == Tok::Regexp) {
      e.kind = Expr::Kind::Re;
      e.text = t.text;
    } else if (t.text == "(" || t.text == "[") {
      const std::string close = t.text == "(" ? ")" : "]";
      auto inner = alternatives(depth + 1);
      if (!inner) return inner;
      skip_continuation(depth + 1);
      if (!op(close)) return fail(fmt::format("expected '{}' to close the '{}' of line {}, found {}",
                                              close, t.text, t.line, shown()));
      ++p_;
      if (t.text == "[") {
        e.kind = Expr::Kind::Repeat;
        e.min = 0;
        e.max = 1;
        e.kids.push_back(std::move(*inner));
        return e;
      }
      e = std::move(*inner);
    }
    return postfix(std::move(e));
  }

  // Applies ?, *, +, ~N and ~N..M repeatedly, innermost first, so x?* reads as (x?)*.
  std::expected<Expr, GrammarError> postfix(Expr e) {
    while (true) {
      int min = 0, max = 0;
      if (op("?")) {
        max = 1;
        ++p_;
      } else if (op("*")) {
        max = -1;
        ++p_;
      } else if (op("+")) {
        min = 1;
        max = -1;
        ++p_;
      } else if (op("~")) {
        ++p_;
        if (peek().kind != Tok::Number) return fail("expected a count after '~'");
        min = max = std::stoi(peek().text);
        ++p_;
        if (op("..")) {
          ++p_;
          if (peek().kind != Tok::Number) return fail("expected a count after '..'");
          max = std::stoi(peek().text);
          ++p_;
        }
        if (max < min) return fail("repetition range has its maximum below its minimum");
        // Only '~' counts are checked against the regex module's repeat limit, and the check
        // covers rules and terminals alike.
        if (max > Regex::kMaxRepeat)
          return fail(fmt::format("repetition count larger than {}", Regex::kMaxRepeat));
      } else {
        return e;
      }
      // A repetition of `?`, `*` or `+` repeated again is one repetition: e{a,b}{c,d} with a in
      // {0, 1} and b in {1, unbounded} is e{a*c, b*d}. Kept nested, the ways of splitting the
      // same text among the levels multiply the parser's work with every token.
      if (e.kind == Expr::Kind::Repeat && e.min <= 1 && (e.max == 1 || e.max == -1) && !(e.min == 1 && e.max == 1)) {
        // For example, x?* is inner 0..1 and outer 0..unbounded, giving 0..unbounded, and x?~3
        // gives 0..3. x+~2..3 gives 2..unbounded, since the inner maximum is unbounded. An outer
        // ~0 gives 0..0.
        e.min *= min;
        e.max = max == 0 ? 0 : (e.max == -1 || max == -1) ? -1 : max;
        continue;
      }
      // Any other operand is wrapped in a new Repeat, which a following operator may then merge
      // with.
      Expr r{Expr::Kind::Repeat, {}, "", "", false, min, max, e.line};
      r.kids.push_back(std::move(e));
      e = std::move(r);
    }
  }

  std::vector<Token> t_;
  std::size_t p_ = 0;
  bool common_;
};

// Letters and digits stay as they are. Every other code point is written as a \x{HEX} escape, so
// no character is taken as regex syntax; '.' becomes \x{2E}.
std::string escape_code_point(char32_t cp) {
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'))
    return std::string(1, static_cast<char>(cp));
  return fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(cp));
}

// When ci is set, each ASCII letter becomes a two-letter class, so "Ab"i gives [aA][bB]; other
// characters are escaped as they are. The text comes from string tokens, which the tokenizer
// checked as UTF-8.
std::string literal_pattern(std::string_view text, bool ci) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = *common::next_code_point(text, pos);
    if (ci && cp < 0x80 && std::isalpha(static_cast<int>(cp))) {
      const char c = static_cast<char>(cp);
      out += fmt::format("[{}{}]", static_cast<char>(std::tolower(c)),
                         static_cast<char>(std::toupper(c)));
    } else {
      out += escape_code_point(cp);
    }
  }
  return out;
}

// Returns the code point only when the text is exactly one character; empty or longer text gives
// nullopt.
std::optional<char32_t> single_code_point(std::string_view text) {
  std::size_t pos = 0;
  const auto cp = common::next_code_point(text, pos);
  if (!cp || pos != text.size()) return std::nullopt;
  return cp;
}

// Terminals are compiled on demand as references reach them, each into one regex. Rules are
// flattened into productions. A terminal's index is shared by g.terminals, terminal_lines_ and,
// after check_terminals, productive_terminal_.
class Compiler {
 public:
  Compiler(std::map<std::string, Definition>& main, const std::map<std::string, Definition>& common,
           std::size_t text_bytes)
      : main_(main),
        common_(common),
        pattern_budget_(common::Budget::proportional(text_bytes, kPatternBytesPerByte, kMinPatternBytes)) {}

  LarkGrammar g;

  // References inside a common-library definition resolve in the library. An imported INT
  // therefore finds DIGIT there, whether or not the grammar defines its own DIGIT.
  const Definition* lookup(const std::string& name, bool in_common) const {
    const auto& defs = in_common ? common_ : main_;
    const auto it = defs.find(name);
    return it == defs.end() ? nullptr : &it->second;
  }

  // The regular expression of a terminal expression. Every piece written is charged to one
  // budget, so the text built (and the work building it) stays in proportion to the grammar's.
  std::expected<std::string, GrammarError> pattern(const Expr& e, bool in_common, int depth) {
    // Text from nested pieces is charged again at each enclosing level, since every level's output
    // contains its parts.
    auto out = pattern_of(e, in_common, depth);
    if (out) pattern_budget_.charge(out->size());
    if (!pattern_budget_.exceeded()) return out;
    // Named by the terminal being written out, not by the reference deep inside it.
    if (depth > 0) return std::unexpected(GrammarError(GrammarErrorKind::TooComplex, {}));
    return std::unexpected(GrammarError(
        GrammarErrorKind::TooComplex,
        fmt::format("Lark grammar, line {}: the terminals' patterns grow past {} bytes once the terminals "
                    "they refer to are written out",
                    e.line, pattern_budget_.limit())));
  }

  // Each piece is wrapped in a non-capturing group, so quantifiers and '|' apply to it as a whole.
  // An empty Seq writes (?:), which matches the empty text.
  std::expected<std::string, GrammarError> pattern_of(const Expr& e, bool in_common, int depth) {
    if (depth > kMaxNesting) return error_at(e.line, "terminals nested too deeply");
    switch (e.kind) {
      case Expr::Kind::Str:
        return literal_pattern(e.text, e.ci);
      case Expr::Kind::Re:
        return "(?:" + e.text + ")";
      case Expr::Kind::Range: {
        const auto lo = single_code_point(e.text), hi = single_code_point(e.text2);
        if (!lo || !hi) return error_at(e.line, "a range's ends must be single characters");
        if (*hi < *lo) return error_at(e.line, "range out of order");
        // For example, "a".."f" gives [a-f].
        return "[" + escape_code_point(*lo) + "-" + escape_code_point(*hi) + "]";
      }
      case Expr::Kind::Seq:
      case Expr::Kind::Alt: {
        std::string out = "(?:";
        for (std::size_t i = 0; i < e.kids.size(); ++i) {
          if (i > 0 && e.kind == Expr::Kind::Alt) out += "|";
          auto k = pattern(e.kids[i], in_common, depth + 1);
          if (!k) return k;
          out += *k;
        }
        return out + ")";
      }
      case Expr::Kind::Repeat: {
        auto k = pattern(e.kids[0], in_common, depth + 1);
        if (!k) return k;
        std::string q;
        // For example, min 2 and max 4 give {2,4}, while min 3 and max 3 give {3}.
        if (e.min == 0 && e.max == 1) q = "?";
        else if (e.min == 0 && e.max == -1) q = "*";
        else if (e.min == 1 && e.max == -1) q = "+";
        else if (e.min == e.max) q = fmt::format("{{{}}}", e.min);
        else q = fmt::format("{{{},{}}}", e.min, e.max);
        return "(?:" + *k + ")" + q;
      }
      case Expr::Kind::Ref: {
        const Definition* d = lookup(e.text, in_common);
        if (!d) return error_at(e.line, fmt::format("'{}' is not defined", common::excerpt(e.text)));
        if (!d->terminal)
          return error_at(e.line, fmt::format("a terminal cannot refer to the rule '{}'", common::excerpt(e.text)));
        // in_progress_ holds the terminals being written out along the current chain, so A: B with
        // B: A fails instead of recursing forever. Erasing each entry afterwards lets a terminal
        // appear twice side by side, as in A: B B.
        if (in_progress_.contains(d))
          return error_at(e.line, fmt::format("terminal '{}' refers to itself", common::excerpt(e.text)));
        in_progress_.insert(d);
        auto k = pattern(d->expr, d->common, depth + 1);
        in_progress_.erase(d);
        if (!k) return k;
        return "(?:" + *k + ")";
      }
    }
    return std::string();
  }

  // The terminal index of a named terminal (compiled on first use).
  std::expected<int, GrammarError> named_terminal(const std::string& name, const Definition& d) {
    if (auto it = named_.find(name); it != named_.end()) return it->second;
    // Inserting d itself catches a terminal that names itself directly, as in A: A "x".
    in_progress_.insert(&d);
    auto p = pattern(d.expr, d.common, 0);
    in_progress_.erase(&d);
    if (!p) return std::unexpected(p.error());
    const int index = static_cast<int>(g.terminals.size());
    g.terminals.push_back({common::excerpt(name), std::move(*p), d.priority, false, {}, Regex::Text::Utf8});
    // terminal_lines_ stays aligned with g.terminals, so later errors about a terminal can give
    // its line.
    terminal_lines_.push_back(d.line);
    named_.emplace(name, index);
    return index;
  }

  // Terminals written inline in rules are shared by pattern, so the same literal in two rules gets
  // one index. A named terminal and an inline one with equal patterns stay separate, because
  // named_ and anonymous_ are separate maps.
  std::expected<int, GrammarError> anonymous_terminal(const Expr& e) {
    auto p = pattern(e, false, 0);
    if (!p) return std::unexpected(p.error());
    if (auto it = anonymous_.find(*p); it != anonymous_.end()) return it->second;
    const int index = static_cast<int>(g.terminals.size());
    // Errors quote the name: cut short.
    const std::string name = common::excerpt(e.kind == Expr::Kind::Str ? common::debug_quoted(e.text) : "/" + e.text + "/");
    g.terminals.push_back({name, *p, 0, false, {}, Regex::Text::Utf8});
    terminal_lines_.push_back(e.line);
    anonymous_.emplace(std::move(*p), index);
    return index;
  }

  // Alternatives that are plain string literals, two or more, become one terminal matching any
  // of them (the index, or -1 when there are fewer): thousands of literals would otherwise be
  // thousands of terminals, each tried at every step, and a rule each. All of them have the
  // same priority, so where one of them is also expected alone the lexeme takes both.
  std::expected<int, GrammarError> literal_alternatives(const std::vector<Expr>& alts) {
    std::vector<const Expr*> literals;
    for (const auto& a : alts)
      if (is_plain_literal(a)) literals.push_back(&a);
    if (literals.size() < 2) return -1;
    std::string p = "(?:";
    for (std::size_t i = 0; i < literals.size(); ++i) p += (i ? "|" : "") + literal_pattern(literals[i]->text, false);
    p += ")";
    // This text is charged directly, and a charge past the limit fails at once.
    if (!pattern_budget_.charge(p.size()))
      return std::unexpected(GrammarError(
          GrammarErrorKind::TooComplex,
          fmt::format("Lark grammar, line {}: the terminals' patterns grow past {} bytes", literals[0]->line,
                      pattern_budget_.limit())));
    // The same literals in the same order, in another rule, reuse this terminal.
    if (auto it = anonymous_.find(p); it != anonymous_.end()) return it->second;
    const int index = static_cast<int>(g.terminals.size());
    const std::string name =
        fmt::format("{} ({} literals)",
                    common::join_bounded(literals, " | ", [](const Expr* e) { return common::debug_quoted(e->text); }, 40, 200),
                    literals.size());
    g.terminals.push_back({name, p, 0, false, {}, Regex::Text::Utf8});
    terminal_lines_.push_back(literals[0]->line);
    anonymous_.emplace(std::move(p), index);
    return index;
  }
  // Case-insensitive strings are left out of merging, since the merged pattern is written
  // case-sensitively.
  static bool is_plain_literal(const Expr& e) { return e.kind == Expr::Kind::Str && !e.ci; }

  // One index per rule name, created on first reference, so the order of definitions does not
  // matter.
  int nonterminal(const std::string& name) {
    if (auto it = rule_index_.find(name); it != rule_index_.end()) return it->second;
    const int n = static_cast<int>(g.nonterminals.size());
    g.nonterminals.push_back(name);
    rule_index_.emplace(name, n);
    return n;
  }
  // Each call makes a fresh nonterminal for one group or repetition, named after its owning rule,
  // so names repeat in g.nonterminals.
  int helper(const std::string& owner) {
    g.nonterminals.push_back(owner);
    return static_cast<int>(g.nonterminals.size()) - 1;
  }

  // Each production costs its right-hand side plus one toward kMaxSymbols, counted over the whole
  // grammar.
  std::expected<void, GrammarError> add_rule(int lhs, std::vector<LarkGrammar::Symbol> rhs, int line) {
    symbols_ += rhs.size() + 1;
    if (symbols_ > kMaxSymbols)
      return error_at(line, "the grammar is too large once its repetitions are expanded");
    g.rules.push_back({lhs, std::move(rhs)});
    return {};
  }

  // Appends the symbols of `e` (in a rule body of `owner`) to `out`.
  std::expected<void, GrammarError> body(const Expr& e, const std::string& owner,
                                         std::vector<LarkGrammar::Symbol>& out, int depth) {
    // Inline strings, patterns and ranges become anonymous terminals, and references become named
    // terminals or rule nonterminals. A group of alternatives becomes a helper nonterminal H, with
    // one production per alternative, and H takes the group's place.
    if (depth > kMaxNesting) return error_at(e.line, "rules nested too deeply");
    switch (e.kind) {
      case Expr::Kind::Str:
      case Expr::Kind::Re:
      case Expr::Kind::Range: {
        auto t = anonymous_terminal(e);
        if (!t) return std::unexpected(t.error());
        out.push_back(*t);
        return {};
      }
      case Expr::Kind::Ref: {
        const Definition* d = lookup(e.text, false);
        if (!d) return error_at(e.line, fmt::format("'{}' is not defined", common::excerpt(e.text)));
        if (d->terminal) {
          auto t = named_terminal(e.text, *d);
          if (!t) return std::unexpected(t.error());
          out.push_back(*t);
        } else {
          out.push_back(LarkGrammar::nonterminal(nonterminal(e.text)));
        }
        return {};
      }
      case Expr::Kind::Seq:
        for (const auto& k : e.kids)
          if (auto r = body(k, owner, out, depth + 1); !r) return r;
        return {};
      case Expr::Kind::Alt: {
        const int n = helper(owner);
        auto merged = literal_alternatives(e.kids);
        if (!merged) return std::unexpected(merged.error());
        if (*merged >= 0)
          if (auto r = add_rule(n, {*merged}, e.line); !r) return r;
        for (const auto& k : e.kids) {
          if (*merged >= 0 && is_plain_literal(k)) continue;
          std::vector<LarkGrammar::Symbol> rhs;
          if (auto r = body(k, owner, rhs, depth + 1); !r) return r;
          if (auto r = add_rule(n, std::move(rhs), e.line); !r) return r;
        }
        out.push_back(LarkGrammar::nonterminal(n));
        return {};
      }
      case Expr::Kind::Repeat: {
        std::vector<LarkGrammar::Symbol> item;
        if (auto r = body(e.kids[0], owner, item, depth + 1); !r) return r;
        if (e.max < 0) {
          // x* : N -> | N x ; x+ : N -> x | N x (left recursion suits the Earley parser)
          const int n = helper(owner);
          if (auto r = add_rule(n, e.min == 0 ? std::vector<LarkGrammar::Symbol>{} : item, e.line); !r)
            return r;
          std::vector<LarkGrammar::Symbol> loop{LarkGrammar::nonterminal(n)};
          loop.insert(loop.end(), item.begin(), item.end());
          if (auto r = add_rule(n, std::move(loop), e.line); !r) return r;
          // For example, x+~3 merges to 3..unbounded and writes x x N; N derives at least one more
          // x.
          for (int i = 1; i < e.min; ++i) out.insert(out.end(), item.begin(), item.end());
          out.push_back(LarkGrammar::nonterminal(n));
          return {};
        }
        // Bounded repetitions are expanded: x~2..4 writes x x opt opt, with opt -> (empty) | x.
        // These copies go straight into out rather than through add_rule, so their size is checked
        // here.
        for (int i = 0; i < e.min; ++i) {
          out.insert(out.end(), item.begin(), item.end());
          if (out.size() > kMaxSymbols)
            return error_at(e.line, "the grammar is too large once its repetitions are expanded");
        }
        if (e.max > e.min) {
          const int opt = helper(owner);
          if (auto r = add_rule(opt, {}, e.line); !r) return r;
          if (auto r = add_rule(opt, item, e.line); !r) return r;
          for (int i = e.min; i < e.max; ++i) out.push_back(LarkGrammar::nonterminal(opt));
        }
        return {};
      }
    }
    return {};
  }

  // Compiles every terminal's pattern and refuses any that matches the empty text. A terminal
  // whose start state is dead matches nothing and is recorded as unproductive for prune.
  std::expected<void, GrammarError> check_terminals() {
    for (std::size_t i = 0; i < g.terminals.size(); ++i) {
      const auto& t = g.terminals[i];
      auto re = Regex::compile(t.pattern, 4096);
      if (!re)
        return error_at(terminal_lines_[i], fmt::format("terminal {}: {}", t.name, re.error().message()));
      if (re->accepting(re->start()))
        return error_at(terminal_lines_[i], fmt::format("terminal {} matches the empty text", t.name));
      if (re->start() == Regex::kDead)
        productive_terminal_.push_back(false);
      else
        productive_terminal_.push_back(true);
    }
    return {};
  }

  // Drops productions that can never derive finite text, so the parser never predicts them.
  std::expected<void, GrammarError> prune() {
    // Fixpoint: a nonterminal becomes productive once one of its productions has only productive
    // symbols, so an empty production makes it productive at once. Non-negative symbols are
    // terminals and negative ones are nonterminals, mapped back by nonterminal_index.
    std::vector<char> productive(g.nonterminals.size(), 0);
    const auto ok = [&](LarkGrammar::Symbol s) {
      return s >= 0 ? productive_terminal_[s] : productive[LarkGrammar::nonterminal_index(s)] != 0;
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& r : g.rules) {
        if (productive[r.lhs]) continue;
        if (std::all_of(r.rhs.begin(), r.rhs.end(), ok)) {
          productive[r.lhs] = 1;
          changed = true;
        }
      }
    }
    if (!productive[g.start])
      return std::unexpected(GrammarError(GrammarErrorKind::InvalidPattern,
                                          "Lark grammar: the rule 'start' derives no finite text"));
    // A production is removed when any of its symbols is unproductive, even if its left side is
    // productive through another production.
    std::erase_if(g.rules, [&](const LarkGrammar::Rule& r) {
      return !std::all_of(r.rhs.begin(), r.rhs.end(), ok);
    });
    return {};
  }

  // named_ holds only the terminals reached from rules or %ignore.
  bool is_lexeme(const std::string& name) const { return named_.contains(name); }
  // Writes out and compiles a terminal that no rule uses, so a bad pattern or a broken reference
  // still fails the grammar. The empty-text check does not apply here.
  std::expected<void, GrammarError> check_unused(const std::string& name, const Definition& d) {
    in_progress_.insert(&d);
    auto p = pattern(d.expr, d.common, 0);
    in_progress_.erase(&d);
    if (!p) return std::unexpected(p.error());
    if (auto re = Regex::compile(*p, 4096); !re)
      return error_at(d.line, fmt::format("terminal {}: {}", common::excerpt(name), re.error().message()));
    return {};
  }

  std::vector<int> terminal_lines_;

 private:
  std::map<std::string, Definition>& main_;
  const std::map<std::string, Definition>& common_;
  std::set<const Definition*> in_progress_;
  // Named terminals' indices, by name.
  std::map<std::string, int> named_;
  // Inline and merged-literal terminals' indices, by pattern text.
  std::map<std::string, int> anonymous_;
  std::map<std::string, int> rule_index_;
  std::vector<bool> productive_terminal_;
  // Symbols charged by add_rule so far, over the whole grammar.
  std::size_t symbols_ = 0;
  common::Budget pattern_budget_;
};

// Parses kCommonLibrary once, on first use. The text is fixed, so the results of tokenize and run
// go unchecked. Its definitions are marked common so that their references stay within the
// library.
const std::map<std::string, Definition>& common_library() {
  static const auto defs = [] {
    auto toks = tokenize(kCommonLibrary);
    TextParser p(std::move(*toks), true);
    (void)p.run();
    return std::move(p.defs);
  }();
  return defs;
}

}  // namespace

// The steps run in a fixed order: the size and UTF-8 checks, tokenizing, parsing, imports, rules,
// ignores, and then the terminal checks before prune, which needs the terminals' productivity.
std::expected<LarkGrammar, GrammarError> LarkGrammar::parse(std::string_view text) {
  if (text.size() > kMaxGrammarBytes)
    return std::unexpected(GrammarError(GrammarErrorKind::TooComplex,
                                        fmt::format("the Lark grammar is larger than {} bytes",
                                                    kMaxGrammarBytes)));
  if (!common::is_valid_utf8(text))
    return std::unexpected(GrammarError(GrammarErrorKind::InvalidPattern,
                                        "the Lark grammar is not valid UTF-8"));
  auto toks = tokenize(text);
  if (!toks) return std::unexpected(toks.error());
  TextParser parser(std::move(*toks), false);
  if (auto r = parser.run(); !r) return std::unexpected(r.error());

  const auto& common = common_library();
  // An import copies the library definition under its alias, with its line set to the import's. It
  // keeps common set, so %import common.NUMBER -> N still resolves FLOAT and INT in the library.
  for (const auto& im : parser.imports) {
    const auto it = common.find(im.name);
    if (it == common.end())
      return error_at(im.line, fmt::format("'common' has no terminal '{}'", common::excerpt(im.name)));
    if (parser.defs.contains(im.alias))
      return error_at(im.line, fmt::format("'{}' is defined twice", common::excerpt(im.alias)));
    Definition d = it->second;
    d.line = im.line;
    parser.defs.emplace(im.alias, std::move(d));
  }

  Compiler c(parser.defs, common, text.size());
  const auto start = parser.defs.find("start");
  if (start == parser.defs.end() || start->second.terminal)
    return std::unexpected(GrammarError(GrammarErrorKind::InvalidPattern,
                                        "Lark grammar: there is no rule 'start'"));
  // start must be a rule, and it receives its index before any other nonterminal.
  c.g.start = c.nonterminal("start");
  // Definitions are visited in name order. A rule's top-level alternatives become its own
  // productions, with no helper nonterminal. Terminals are compiled only where referenced.
  for (const auto& [name, d] : parser.defs) {
    if (d.terminal) continue;
    const int lhs = c.nonterminal(name);
    const std::vector<Expr> alts =
        d.expr.kind == Expr::Kind::Alt ? d.expr.kids : std::vector<Expr>{d.expr};
    auto merged = c.literal_alternatives(alts);
    if (!merged) return std::unexpected(merged.error());
    if (*merged >= 0)
      if (auto r = c.add_rule(lhs, {*merged}, d.line); !r) return std::unexpected(r.error());
    for (const auto& alt : alts) {
      if (*merged >= 0 && Compiler::is_plain_literal(alt)) continue;
      std::vector<Symbol> rhs;
      if (auto r = c.body(alt, name, rhs, 0); !r) return std::unexpected(r.error());
      if (auto r = c.add_rule(lhs, std::move(rhs), d.line); !r) return std::unexpected(r.error());
    }
  }
  // The ignored expression must be a terminal name, a string or a pattern. Its terminal, shared
  // with any rule that uses the same one, is flagged ignore.
  for (const auto& ig : parser.ignores) {
    std::vector<int> terms;
    if (ig.expr.kind == Expr::Kind::Ref) {
      const Definition* d = c.lookup(ig.expr.text, false);
      if (!d) return error_at(ig.line, fmt::format("'{}' is not defined", common::excerpt(ig.expr.text)));
      if (!d->terminal) return error_at(ig.line, fmt::format("%ignore needs a terminal, not the rule '{}'", common::excerpt(ig.expr.text)));
      auto t = c.named_terminal(ig.expr.text, *d);
      if (!t) return std::unexpected(t.error());
      terms.push_back(*t);
    } else if (ig.expr.kind == Expr::Kind::Str || ig.expr.kind == Expr::Kind::Re) {
      auto t = c.anonymous_terminal(ig.expr);
      if (!t) return std::unexpected(t.error());
      terms.push_back(*t);
    } else {
      return error_at(ig.line, "%ignore takes a terminal name, a string or a regular expression");
    }
    for (int t : terms) c.g.terminals[t].ignore = true;
  }
  if (auto r = c.check_terminals(); !r) return std::unexpected(r.error());
  // Terminals only other terminals use are never lexemes of their own (they may even match the
  // empty text), but their faults are still the grammar's.
  for (const auto& [name, d] : parser.defs)
    if (d.terminal && !c.is_lexeme(name))
      if (auto r = c.check_unused(name, d); !r) return std::unexpected(r.error());
  if (auto r = c.prune(); !r) return std::unexpected(r.error());
  return std::move(c.g);
}

}  // namespace corvane::grammar
