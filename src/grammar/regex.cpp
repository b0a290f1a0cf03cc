#include "grammar/regex.h"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/budget.h"
#include "common/utf8.h"
#include "grammar/room.h"

namespace corvane::grammar {

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// Sorted, merged, surrogates removed.
Ranges normalize(Ranges ranges) {
  std::sort(ranges.begin(), ranges.end());
  Ranges merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  Ranges out;
  for (auto [lo, hi] : merged) {
    if (hi < 0xD800 || lo > 0xDFFF) {
      out.emplace_back(lo, hi);
      continue;
    }
    if (lo < 0xD800) out.emplace_back(lo, 0xD7FF);
    if (hi > 0xDFFF) out.emplace_back(0xE000, hi);
  }
  return out;
}

Ranges complement(const Ranges& ranges) {
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : normalize(ranges)) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
  return normalize(std::move(out));
}

// A code point range as sequences of byte ranges, one per UTF-8 length and alignment, so that
// every byte string of a sequence is the encoding of a code point in the range.
using ByteSeq = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

void utf8_sequences(char32_t lo, char32_t hi, std::vector<ByteSeq>& out) {
  std::vector<std::pair<char32_t, char32_t>> work{{lo, hi}};
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    bool split = false;
    for (char32_t boundary : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}}) {
      if (a <= boundary && b > boundary) {
        work.emplace_back(boundary + 1, b);
        work.emplace_back(a, boundary);
        split = true;
        break;
      }
    }
    if (split) continue;
    if (b <= 0x7F) {
      out.push_back({{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)}});
      continue;
    }
    for (int i = 1; i < 4 && !split; ++i) {
      const char32_t m = (char32_t{1} << (6 * i)) - 1;
      if ((a & ~m) != (b & ~m)) {
        if ((a & m) != 0) {
          work.emplace_back((a | m) + 1, b);
          work.emplace_back(a, a | m);
          split = true;
        } else if ((b & m) != m) {
          work.emplace_back(b & ~m, b);
          work.emplace_back(a, (b & ~m) - 1);
          split = true;
        }
      }
    }
    if (split) continue;
    std::string ea, eb;
    common::append_utf8(ea, a);
    common::append_utf8(eb, b);
    ByteSeq seq;
    for (std::size_t k = 0; k < ea.size(); ++k)
      seq.emplace_back(static_cast<std::uint8_t>(ea[k]), static_cast<std::uint8_t>(eb[k]));
    out.push_back(std::move(seq));
  }
}

// The canonical JSON string encodings of the code points in `ranges`: raw UTF-8, except `"`, `\`
// and control characters, which take their short escape or `\u00xx` in lower case.
void json_string_sequences(const Ranges& ranges, std::vector<ByteSeq>& out) {
  const auto single = [](std::string_view bytes) {
    ByteSeq seq;
    for (char c : bytes) seq.emplace_back(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c));
    return seq;
  };
  constexpr std::string_view kHex = "0123456789abcdef";
  // Control characters without a short escape, grouped by their fifth hex digit into runs of
  // consecutive sixth-digit bytes.
  std::array<std::vector<std::uint8_t>, 2> long_form;
  for (const auto& [lo, hi] : ranges) {
    for (char32_t cp = lo; cp <= std::min<char32_t>(hi, 0x7F); ++cp) {
      switch (cp) {
        case '"': out.push_back(single("\\\"")); continue;
        case '\\': out.push_back(single("\\\\")); continue;
        case '\b': out.push_back(single("\\b")); continue;
        case '\f': out.push_back(single("\\f")); continue;
        case '\n': out.push_back(single("\\n")); continue;
        case '\r': out.push_back(single("\\r")); continue;
        case '\t': out.push_back(single("\\t")); continue;
        default: break;
      }
      if (cp < 0x20) long_form[cp >> 4].push_back(static_cast<std::uint8_t>(kHex[cp & 15]));
    }
  }
  for (std::size_t high = 0; high < 2; ++high) {
    const auto& digits = long_form[high];
    for (std::size_t i = 0; i < digits.size();) {
      std::size_t j = i + 1;
      while (j < digits.size() && digits[j] == digits[j - 1] + 1) ++j;
      ByteSeq seq = single("\\u00");
      seq.emplace_back(static_cast<std::uint8_t>('0' + high), static_cast<std::uint8_t>('0' + high));
      seq.emplace_back(digits[i], digits[j - 1]);
      out.push_back(std::move(seq));
      i = j;
    }
  }
  static const Ranges plain = complement({{0, 0x1F}, {'"', '"'}, {'\\', '\\'}});
  for (const auto& [a, b] : ranges)
    for (const auto& [c, d] : plain) {
      const char32_t lo = std::max(a, c), hi = std::min(b, d);
      if (lo <= hi) utf8_sequences(lo, hi, out);
    }
}

struct Ast {
  // Literal: the characters of `ranges` (each a single code point) one after another.
  enum class Kind { Empty, Set, Literal, Concat, Alt, Repeat };
  struct Node {
    Kind kind = Kind::Empty;
    Ranges ranges;
    std::vector<int> children;
    int min = 0;
    int max = 0;  // -1: unbounded
  };
  std::vector<Node> nodes;
  int add(Node node) {
    nodes.push_back(std::move(node));
    return static_cast<int>(nodes.size()) - 1;
  }
};

class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  std::expected<int, GrammarError> parse() {
    if (!common::is_valid_utf8(p_)) return fail("the pattern is not valid UTF-8");
    if (!p_.empty() && p_[0] == '^') pos_ = 1;
    auto root = alternation(0);
    if (!root) return root;
    if (pos_ < p_.size()) return fail(fmt::format("unmatched ')' at offset {}", pos_));
    return root;
  }

  Ast ast;

 private:
  std::unexpected<GrammarError> fail(std::string what) const {
    return std::unexpected(GrammarError(GrammarErrorKind::InvalidPattern,
                                        fmt::format("invalid regular expression: {}", what)));
  }
  bool at_end() const { return pos_ >= p_.size(); }
  char peek() const { return p_[pos_]; }

  std::expected<int, GrammarError> alternation(int depth) {
    if (depth > 200) return fail("groups nested too deeply");
    std::vector<int> branches;
    while (true) {
      auto branch = concatenation(depth);
      if (!branch) return branch;
      branches.push_back(*branch);
      if (at_end() || peek() != '|') break;
      ++pos_;
    }
    if (branches.size() == 1) return branches[0];
    return ast.add({Ast::Kind::Alt, {}, std::move(branches), 0, 0});
  }

  std::expected<int, GrammarError> concatenation(int depth) {
    std::vector<int> items;
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (peek() == '$') {
        if (pos_ + 1 == p_.size() && depth == 0) {
          ++pos_;
          break;
        }
        return fail(fmt::format("'$' at offset {}: anchors are supported only at the start and "
                                "end of the pattern", pos_));
      }
      if (peek() == '^')
        return fail(fmt::format("'^' at offset {}: anchors are supported only at the start and "
                                "end of the pattern", pos_));
      auto item = atom(depth);
      if (!item) return item;
      auto repeated = quantifiers(*item);
      if (!repeated) return repeated;
      // A run of single characters is one literal node: long word lists stay small.
      const auto single = [&](int id) {
        const Ast::Node& n = ast.nodes[static_cast<std::size_t>(id)];
        return (n.kind == Ast::Kind::Set && n.ranges.size() == 1 && n.ranges[0].first == n.ranges[0].second) ||
               n.kind == Ast::Kind::Literal;
      };
      if (!items.empty() && static_cast<std::size_t>(*repeated) + 1 == ast.nodes.size() &&
          ast.nodes.back().kind == Ast::Kind::Set && single(*repeated) && single(items.back())) {
        Ast::Node& run = ast.nodes[static_cast<std::size_t>(items.back())];
        run.kind = Ast::Kind::Literal;
        run.ranges.push_back(ast.nodes.back().ranges[0]);
        ast.nodes.pop_back();
        continue;
      }
      items.push_back(*repeated);
    }
    if (items.empty()) return ast.add({Ast::Kind::Empty, {}, {}, 0, 0});
    if (items.size() == 1) return items[0];
    return ast.add({Ast::Kind::Concat, {}, std::move(items), 0, 0});
  }

  std::optional<int> number() {
    std::size_t start = pos_;
    long value = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      value = value * 10 + (peek() - '0');
      if (value > 1000000) value = 1000000;
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return static_cast<int>(value);
  }

  std::expected<int, GrammarError> quantifiers(int item) {
    while (!at_end()) {
      const std::size_t at = pos_;
      int min = 0, max = -1;
      const char c = peek();
      if (c == '*') {
        ++pos_;
      } else if (c == '+') {
        min = 1;
        ++pos_;
      } else if (c == '?') {
        max = 1;
        ++pos_;
      } else if (c == '{') {
        ++pos_;
        auto lo = number();
        if (!lo) {
          pos_ = at;  // not a quantifier: a literal brace
          return item;
        }
        min = *lo;
        max = min;
        if (!at_end() && peek() == ',') {
          ++pos_;
          auto hi = number();
          max = hi ? *hi : -1;
        }
        if (at_end() || peek() != '}') {
          pos_ = at;
          return item;
        }
        ++pos_;
        if (min > Regex::kMaxRepeat || max > Regex::kMaxRepeat)
          return fail(fmt::format("repetition count at offset {} is larger than {}", at,
                                  Regex::kMaxRepeat));
        if (max != -1 && max < min)
          return fail(fmt::format("repetition at offset {} has its maximum below its minimum", at));
      } else {
        return item;
      }
      if (!at_end() && peek() == '?') {
        ++pos_;  // lazy: the same language
      } else if (!at_end() && peek() == '+') {
        return fail(fmt::format("possessive quantifier at offset {} is not supported", pos_));
      }
      item = ast.add({Ast::Kind::Repeat, {}, {item}, min, max});
      if (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?' ||
                        (peek() == '{' && pos_ + 1 < p_.size() && p_[pos_ + 1] >= '0' &&
                         p_[pos_ + 1] <= '9')))
        return fail(fmt::format("multiple repeat at offset {}", pos_));
    }
    return item;
  }

  std::expected<int, GrammarError> atom(int depth) {
    const char c = peek();
    if (c == '(') return group(depth);
    if (c == '[') return char_class();
    if (c == '*' || c == '+' || c == '?')
      return fail(fmt::format("quantifier '{}' at offset {} follows nothing", c, pos_));
    if (c == '.') {
      ++pos_;
      return set({{0, 0x09}, {0x0B, kMaxCodePoint}});
    }
    if (c == '\\') {
      auto ranges = escape(false);
      if (!ranges) return std::unexpected(ranges.error());
      return set(std::move(*ranges));
    }
    auto cp = common::next_code_point(p_, pos_);
    return set({{*cp, *cp}});
  }

  int set(Ranges ranges) { return ast.add({Ast::Kind::Set, normalize(std::move(ranges)), {}, 0, 0}); }

  std::expected<int, GrammarError> group(int depth) {
    const std::size_t open = pos_;
    ++pos_;
    if (p_.substr(pos_).starts_with("?")) {
      const std::string_view rest = p_.substr(pos_);
      if (rest.starts_with("?:")) {
        pos_ += 2;
      } else if (rest.starts_with("?P<") || (rest.starts_with("?<") && !rest.starts_with("?<=") &&
                                             !rest.starts_with("?<!"))) {
        const std::size_t close = p_.find('>', pos_);
        if (close == std::string_view::npos)
          return fail(fmt::format("unterminated group name at offset {}", open));
        pos_ = close + 1;
      } else if (rest.starts_with("?=") || rest.starts_with("?!") || rest.starts_with("?<=") ||
                 rest.starts_with("?<!")) {
        return fail(fmt::format("lookaround at offset {} is not supported", open));
      } else {
        return fail(fmt::format("group syntax '(?{}' at offset {} is not supported (inline flags "
                                "and other extensions)",
                                rest.size() > 1 ? rest.substr(1, 1) : "", open));
      }
    }
    auto inner = alternation(depth + 1);
    if (!inner) return inner;
    if (at_end() || peek() != ')') return fail(fmt::format("unclosed '(' at offset {}", open));
    ++pos_;
    return inner;
  }

  std::expected<char32_t, GrammarError> hex(std::size_t digits, bool braced) {
    const std::size_t start = pos_;
    char32_t value = 0;
    std::size_t count = 0;
    while (!at_end() && (braced || count < digits)) {
      const char h = peek();
      int v = -1;
      if (h >= '0' && h <= '9') v = h - '0';
      else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
      if (v < 0) break;
      value = value * 16 + static_cast<char32_t>(v);
      if (value > kMaxCodePoint) return fail(fmt::format("code point at offset {} is too large", start));
      ++count;
      ++pos_;
    }
    if (braced) {
      if (count == 0 || at_end() || peek() != '}')
        return fail(fmt::format("bad \\x{{...}} escape at offset {}", start));
      ++pos_;
    } else if (count != digits) {
      return fail(fmt::format("escape at offset {} needs {} hex digits", start, digits));
    }
    if (value >= 0xD800 && value <= 0xDFFF)
      return fail(fmt::format("escape at offset {} names a surrogate", start));
    return value;
  }

  // After a backslash (at pos_): the ranges the escape stands for.
  std::expected<Ranges, GrammarError> escape(bool in_class) {
    const std::size_t at = pos_;
    ++pos_;
    if (at_end()) return fail("pattern ends with a backslash");
    const char c = peek();
    ++pos_;
    static const Ranges digit{{'0', '9'}};
    static const Ranges word{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
    static const Ranges space{{'\t', '\r'}, {' ', ' '}};
    switch (c) {
      case 'd': return digit;
      case 'D': return complement(digit);
      case 'w': return word;
      case 'W': return complement(word);
      case 's': return space;
      case 'S': return complement(space);
      case 'n': return Ranges{{'\n', '\n'}};
      case 'r': return Ranges{{'\r', '\r'}};
      case 't': return Ranges{{'\t', '\t'}};
      case 'f': return Ranges{{'\f', '\f'}};
      case 'v': return Ranges{{'\v', '\v'}};
      case '0': return Ranges{{0, 0}};
      case 'x': {
        const bool braced = !at_end() && peek() == '{';
        if (braced) ++pos_;
        auto v = hex(2, braced);
        if (!v) return std::unexpected(v.error());
        return Ranges{{*v, *v}};
      }
      case 'u': {
        auto v = hex(4, false);
        if (!v) return std::unexpected(v.error());
        return Ranges{{*v, *v}};
      }
      case 'b':
        if (in_class) return Ranges{{'\b', '\b'}};
        [[fallthrough]];
      case 'B':
        return fail(fmt::format("word boundary at offset {} is not supported", at));
      case 'p':
      case 'P':
        return fail(fmt::format("Unicode property class at offset {} is not supported", at));
      default: break;
    }
    if ((c >= '1' && c <= '9') || c == 'k')
      return fail(fmt::format("backreference at offset {} is not supported", at));
    const auto uc = static_cast<unsigned char>(c);
    if (uc < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return Ranges{{uc, uc}};
    if (uc >= 0x80) {
      std::size_t back = pos_ - 1;
      auto cp = common::next_code_point(p_, back);
      pos_ = back;
      return Ranges{{*cp, *cp}};
    }
    return fail(fmt::format("unknown escape '\\{}' at offset {}", c, at));
  }

  std::expected<int, GrammarError> char_class() {
    const std::size_t open = pos_;
    ++pos_;
    bool negated = false;
    if (!at_end() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    Ranges ranges;
    bool first = true;
    while (true) {
      if (at_end()) return fail(fmt::format("unclosed '[' at offset {}", open));
      if (peek() == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      auto lo = class_item();
      if (!lo) return std::unexpected(lo.error());
      if (lo->size() == 1 && lo->front().first == lo->front().second && pos_ + 1 < p_.size() &&
          peek() == '-' && p_[pos_ + 1] != ']') {
        const std::size_t dash = pos_;
        ++pos_;
        auto hi = class_item();
        if (!hi) return std::unexpected(hi.error());
        if (hi->size() != 1 || hi->front().first != hi->front().second)
          return fail(fmt::format("bad range in class at offset {}", dash));
        if (hi->front().first < lo->front().first)
          return fail(fmt::format("range out of order in class at offset {}", dash));
        ranges.emplace_back(lo->front().first, hi->front().first);
        continue;
      }
      ranges.insert(ranges.end(), lo->begin(), lo->end());
    }
    return set(negated ? complement(ranges) : std::move(ranges));
  }

  std::expected<Ranges, GrammarError> class_item() {
    if (peek() == '\\') return escape(true);
    auto cp = common::next_code_point(p_, pos_);
    return Ranges{{*cp, *cp}};
  }

  std::string_view p_;
  std::size_t pos_ = 0;
};

// The fewest and most characters the texts of the pattern rooted at `root` hold (kUnbounded:
// no most). Each set matches one character, so every part of an intersection counts the same
// text alike. Counts past kLengthCap saturate: a fewest there stays a lower bound, a most
// becomes unbounded.
constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};
constexpr std::uint64_t kLengthCap = std::uint64_t{1} << 40;

std::pair<std::uint64_t, std::uint64_t> text_lengths(const Ast& ast, int root) {
  const auto add = [](std::uint64_t a, std::uint64_t b) {
    return a == kUnbounded || b == kUnbounded || a + b > kLengthCap ? kUnbounded : a + b;
  };
  const auto times = [](std::uint64_t a, std::uint64_t n) {  // n at most kMaxRepeat
    return a == 0 || n == 0 ? 0 : a == kUnbounded || a * n > kLengthCap ? kUnbounded : a * n;
  };
  // Children come before their parents.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> at(static_cast<std::size_t>(root) + 1);
  for (std::size_t i = 0; i < at.size(); ++i) {
    const Ast::Node& node = ast.nodes[i];
    auto& [lo, hi] = at[i];
    switch (node.kind) {
      case Ast::Kind::Empty: lo = hi = 0; break;
      case Ast::Kind::Set: lo = hi = 1; break;
      case Ast::Kind::Literal: lo = hi = node.ranges.size(); break;
      case Ast::Kind::Concat:
        lo = hi = 0;
        for (int c : node.children) {
          lo = std::min(kLengthCap, lo + at[c].first);
          hi = add(hi, at[c].second);
        }
        break;
      case Ast::Kind::Alt:
        lo = kUnbounded;
        hi = 0;
        for (int c : node.children) {
          lo = std::min(lo, at[c].first);
          hi = std::max(hi, at[c].second);
        }
        break;
      case Ast::Kind::Repeat: {
        const auto [c_lo, c_hi] = at[node.children[0]];
        lo = std::min(kLengthCap, c_lo * static_cast<std::uint64_t>(node.min));
        hi = node.max < 0 ? (c_hi == 0 ? 0 : kUnbounded) : times(c_hi, static_cast<std::uint64_t>(node.max));
        break;
      }
    }
  }
  return at[static_cast<std::size_t>(root)];
}

}  // namespace

struct Regex::Nfa {
  enum class Kind : std::uint8_t { Range, Split, Match };
  struct State {
    Kind kind = Kind::Match;
    std::uint8_t lo = 0, hi = 0;
    std::int32_t next = -1, next2 = -1;
  };
  std::vector<State> states;
  std::int32_t start = -1;
  std::vector<std::uint8_t> live;  // the state can reach the match state
  std::size_t ranges = 0;          // live range states
  bool json_string = false;        // sets stand for their canonical JSON string encodings

  // Nested counted repetitions multiply; compiling stops once the automaton outgrows this
  // (a floor, or a constant factor of the pattern for long lists of alternatives).
  static constexpr std::size_t kMinStates = 1'000'000;
  std::size_t max_states = kMinStates;
  bool too_large = false;

  std::int32_t add(State s) {
    if (states.size() >= max_states) {
      too_large = true;
      return 0;
    }
    states.push_back(s);
    return static_cast<std::int32_t>(states.size()) - 1;
  }
  std::int32_t split(std::int32_t a, std::int32_t b) { return add({Kind::Split, 0, 0, a, b}); }

  std::int32_t compile(const Ast& ast, int node_index, std::int32_t next) {
    if (too_large) return next;
    const Ast::Node& node = ast.nodes[node_index];
    switch (node.kind) {
      case Ast::Kind::Empty: return next;
      case Ast::Kind::Set: return compile_set(node.ranges, next);
      case Ast::Kind::Literal: {
        std::int32_t s = next;
        for (auto it = node.ranges.rbegin(); it != node.ranges.rend() && !too_large; ++it)
          s = compile_set(Ranges{*it}, s);
        return s;
      }
      case Ast::Kind::Concat: {
        std::int32_t s = next;
        for (auto it = node.children.rbegin(); it != node.children.rend(); ++it)
          s = compile(ast, *it, s);
        return s;
      }
      case Ast::Kind::Alt: {
        // Branches that are plain literals share their prefixes in one trie: from any state
        // only the branches that still match stay in it, so a list of many thousand words
        // steps as fast as a short one and its automaton is as large as the words.
        std::vector<std::string> words;
        std::vector<int> others;
        for (int child : node.children) {
          std::string bytes;
          if (literal_bytes(ast, child, bytes)) words.push_back(std::move(bytes));
          else others.push_back(child);
        }
        if (words.size() < 2) {
          words.clear();
          others = node.children;
        }
        std::int32_t entry = words.empty() ? -1 : literal_trie(std::move(words), next);
        for (auto it = others.rbegin(); it != others.rend(); ++it) {
          const std::int32_t s = compile(ast, *it, next);
          entry = entry < 0 ? s : split(s, entry);
        }
        return entry;
      }
      case Ast::Kind::Repeat: {
        const int child = node.children[0];
        std::int32_t s = next;
        if (node.max < 0) {
          const std::int32_t loop = split(-1, next);
          const std::int32_t body = compile(ast, child, loop);
          states[loop].next = body;
          s = loop;
        } else {
          // Each optional copy either runs and leads to the next one, or skips them all.
          for (int i = node.min; i < node.max && !too_large; ++i)
            s = split(compile(ast, child, s), next);
        }
        for (int i = 0; i < node.min && !too_large; ++i) s = compile(ast, child, s);
        return s;
      }
    }
    return next;
  }

  std::int32_t compile_set(const Ranges& ranges, std::int32_t next) {
    std::vector<ByteSeq> seqs;
    if (json_string) json_string_sequences(ranges, seqs);
    else for (const auto& [lo, hi] : ranges) utf8_sequences(lo, hi, seqs);
    std::int32_t entry = -1;
    for (const auto& seq : seqs) {
      std::int32_t s = next;
      for (auto it = seq.rbegin(); it != seq.rend(); ++it)
        s = add({Kind::Range, it->first, it->second, s, -1});
      entry = entry < 0 ? s : split(s, entry);
    }
    if (entry < 0) return add({Kind::Range, 1, 0, next, -1});  // empty set: matches nothing
    return entry;
  }

  // The bytes a branch made only of single characters matches, appended to `out`.
  bool literal_bytes(const Ast& ast, int node_index, std::string& out) const {
    const Ast::Node& node = ast.nodes[node_index];
    switch (node.kind) {
      case Ast::Kind::Empty: return true;
      case Ast::Kind::Set:
      case Ast::Kind::Literal: {
        if (node.kind == Ast::Kind::Set && (node.ranges.size() != 1 || node.ranges[0].first != node.ranges[0].second))
          return false;
        for (const auto& [cp, same] : node.ranges) {
          if (!json_string) {
            common::append_utf8(out, cp);
            continue;
          }
          std::vector<ByteSeq> seqs;
          json_string_sequences(Ranges{{cp, cp}}, seqs);
          if (seqs.size() != 1) return false;
          for (const auto& [lo, hi] : seqs[0]) {
            if (lo != hi) return false;
            out.push_back(static_cast<char>(lo));
          }
        }
        return true;
      }
      case Ast::Kind::Concat:
        for (int child : node.children)
          if (!literal_bytes(ast, child, out)) return false;
        return true;
      default: return false;
    }
  }

  // The words as a trie leading to `next`: one range state per trie node, and each node's
  // branches joined by splits.
  std::int32_t literal_trie(std::vector<std::string> words, std::int32_t next) {
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    struct Frame {
      std::uint8_t byte = 0;
      bool end = false;
      std::vector<std::int32_t> options;  // entries of the node's children, and `next` where a word ends
    };
    const auto join = [&](std::vector<std::int32_t>& options) {
      std::int32_t entry = options.back();
      for (std::size_t i = options.size() - 1; i-- > 0;) entry = split(options[i], entry);
      return entry;
    };
    std::vector<Frame> path(1);
    const auto close = [&] {
      Frame f = std::move(path.back());
      path.pop_back();
      if (f.end) f.options.push_back(next);
      const std::int32_t entry = join(f.options);
      path.back().options.push_back(add({Kind::Range, f.byte, f.byte, entry, -1}));
    };
    std::string_view previous;
    for (const auto& word : words) {
      std::size_t common = 0;
      while (common < previous.size() && common < word.size() && previous[common] == word[common]) ++common;
      while (path.size() > common + 1) close();
      for (std::size_t d = common; d < word.size(); ++d) path.push_back({static_cast<std::uint8_t>(word[d]), false, {}});
      path.back().end = true;
      previous = word;
      if (too_large) return next;
    }
    while (path.size() > 1) close();
    if (path[0].end) path[0].options.push_back(next);
    return join(path[0].options);
  }

  // Per state, the states with a step into it (an empty range has none).
  // Held in two arrays (offsets and the lists one after another), not a list per state.
  struct Predecessors {
    std::vector<std::int32_t> offset, list;
    std::span<const std::int32_t> operator[](std::size_t state) const {
      return {list.data() + offset[state], list.data() + offset[state + 1]};
    }
  };
  Predecessors predecessors() const {
    Predecessors preds;
    preds.offset.assign(states.size() + 1, 0);
    const auto each_step = [&](auto&& f) {
      for (std::size_t i = 0; i < states.size(); ++i) {
        const State& s = states[i];
        if (s.kind == Kind::Range && s.lo > s.hi) continue;
        if (s.next >= 0) f(s.next, static_cast<std::int32_t>(i));
        if (s.next2 >= 0) f(s.next2, static_cast<std::int32_t>(i));
      }
    };
    each_step([&](std::int32_t to, std::int32_t) { ++preds.offset[to + 1]; });
    for (std::size_t i = 0; i < states.size(); ++i) preds.offset[i + 1] += preds.offset[i];
    preds.list.resize(preds.offset.back());
    std::vector<std::int32_t> at(preds.offset.begin(), preds.offset.end() - 1);
    each_step([&](std::int32_t to, std::int32_t from) { preds.list[at[to]++] = from; });
    return preds;
  }

  void mark_live() {
    const auto preds = predecessors();
    std::vector<std::int32_t> work;
    for (std::size_t i = 0; i < states.size(); ++i)
      if (states[i].kind == Kind::Match) work.push_back(static_cast<std::int32_t>(i));
    live.assign(states.size(), 0);
    for (auto w : work) live[w] = 1;
    // Bytes from each state to the match state at least: a breadth-first search backwards in
    // which a range costs a byte and a split nothing. `toward` keeps the step each state's
    // distance came through: followed, those steps reach the match state without a loop (a
    // split of `(a*)*` is as near through the loop as through its exit).
    distance.assign(states.size(), kFar);
    toward.assign(states.size(), -1);
    std::deque<std::int32_t> queue(work.begin(), work.end());
    for (auto w : work) distance[w] = 0;
    while (!work.empty()) {
      const auto s = work.back();
      work.pop_back();
      for (auto p : preds[s])
        if (!live[p]) {
          live[p] = 1;
          work.push_back(p);
        }
    }
    while (!queue.empty()) {
      const auto s = queue.front();
      queue.pop_front();
      for (auto p : preds[s]) {
        const bool range = states[p].kind == Kind::Range;
        if (distance[s] + (range ? 1 : 0) >= distance[p]) continue;
        distance[p] = distance[s] + (range ? 1 : 0);
        toward[p] = s;
        if (range) queue.push_back(p);
        else queue.push_front(p);
      }
    }
  }
  static constexpr std::int32_t kFar = 0x7FFFFFFF;
  std::vector<std::int32_t> distance;  // per state: bytes to the match state at least
  std::vector<std::int32_t> toward;    // per state: the next state on a shortest way there

  // Per live state, once asked: the bytes some way on to the match state reads (`can`), and
  // the bytes every way on reads (`must`, from ranges of one byte). Each is a fixed point over
  // the automaton's loops; a state's set only grows (can) or shrinks (must), so each state is
  // revisited at most 256 times. They only spare a search its dead ends, between a pattern and
  // a format: a larger automaton (a long length's, which reads any character until its end)
  // leaves them to the search rather than hold 64 bytes per state.
  using Bytes = std::array<std::uint64_t, 4>;
  std::vector<Bytes> can, must;
  static constexpr std::size_t kMaxByteSetStates = 4096;
  bool byte_sets() {
    if (!can.empty()) return true;
    if (states.size() > kMaxByteSetStates) return false;
    const auto value_of = [&](const std::vector<Bytes>& out, std::size_t x, bool all_ways) {
      const State& st = states[x];
      Bytes value{};
      if (st.kind == Kind::Range) {
        value = out[st.next];
        if (!all_ways || st.lo == st.hi)
          for (int w = st.lo >> 6; w <= st.hi >> 6; ++w) {
            const int lo = std::max(st.lo - w * 64, 0), hi = std::min(st.hi - w * 64, 63);
            value[w] |= (hi == 63 ? ~0ull : (std::uint64_t{1} << (hi + 1)) - 1) & ~((std::uint64_t{1} << lo) - 1);
          }
      } else if (st.kind == Kind::Split) {
        bool first = true;
        for (const auto n : {st.next, st.next2}) {
          if (n < 0 || !live[n]) continue;
          for (int w = 0; w < 4; ++w) value[w] = first ? out[n][w] : all_ways ? value[w] & out[n][w] : value[w] | out[n][w];
          first = false;
        }
      }
      return value;
    };
    std::optional<Predecessors> preds;
    const auto solve = [&](std::vector<Bytes>& out, const Bytes& initial, bool all_ways) {
      out.assign(states.size(), initial);
      for (std::size_t i = 0; i < states.size(); ++i)
        if (states[i].kind == Kind::Match) out[i] = Bytes{};
      // States are made from the match backwards: one pass in that order settles every state
      // whose steps all lead to states made before it (a long counted repetition at once). Only
      // a step back into a loop can leave a state unsettled; from those, a worklist finishes.
      std::vector<std::int32_t> work;
      for (std::size_t i = 0; i < states.size(); ++i) {
        if (!live[i] || states[i].kind == Kind::Match) continue;
        out[i] = value_of(out, i, all_ways);
        if (states[i].next > static_cast<std::int32_t>(i) || states[i].next2 > static_cast<std::int32_t>(i))
          work.push_back(static_cast<std::int32_t>(i));
      }
      std::erase_if(work, [&](std::int32_t x) { return value_of(out, static_cast<std::size_t>(x), all_ways) == out[x]; });
      if (work.empty()) return;
      // A state with a step into a live state is live itself.
      if (!preds) preds = predecessors();
      std::vector<std::uint8_t> queued(states.size(), 0);
      for (const auto x : work) queued[x] = 1;
      while (!work.empty()) {
        const auto x = work.back();
        work.pop_back();
        queued[x] = 0;
        const Bytes value = value_of(out, static_cast<std::size_t>(x), all_ways);
        if (value == out[x]) continue;
        out[x] = value;
        for (const auto p : (*preds)[x])
          if (!queued[p] && live[p] && states[p].kind != Kind::Match) {
            queued[p] = 1;
            work.push_back(p);
          }
      }
    };
    solve(can, Bytes{}, false);
    solve(must, Bytes{~0ull, ~0ull, ~0ull, ~0ull}, true);
    return true;
  }
};

struct VectorHash {
  std::size_t operator()(const std::vector<std::int32_t>& v) const {
    std::size_t h = 1469598103934665603ull;
    for (auto x : v) h = (h ^ static_cast<std::size_t>(x)) * 1099511628211ull;
    return h;
  }
};

struct Regex::Dfa {
  static constexpr std::int32_t kUnknown = -2;
  std::vector<std::vector<std::int32_t>> sets;  // per DFA state: live NFA range states
  std::vector<std::uint8_t> match;
  std::vector<std::int32_t> trans;  // one per byte class per state
  std::unordered_map<std::vector<std::int32_t>, std::int32_t, VectorHash> index;
  std::size_t max_states = 0;
  // Past `floor_states`, the sets of all states together hold at most `max_entries` entries.
  std::size_t floor_states = 0;
  std::size_t max_entries = 0;
  std::size_t entries = 0;
  // Scratch for closures.
  std::vector<std::uint32_t> mark;
  std::uint32_t generation = 0;
  std::vector<std::int32_t> stack;
  // Intersections: whether a tuple of the parts' states can still reach a match (every part
  // alone can, all of them at once need not).
  static constexpr std::uint8_t kDead = 0, kLive = 1, kUnproven = 2;
  std::unordered_map<std::vector<std::int32_t>, std::uint8_t, VectorHash> live;
  // A shortest text from a state to a match, per state where one was found.
  std::unordered_map<std::int32_t, std::optional<std::string>> completion;
  // Tuples an intersection's searches expanded, all told.
  std::size_t expansions = 0;
  // Per state, once asked: the bytes to a match at least (-1: not yet asked).
  std::vector<std::int32_t> distance;
  // Per state, once asked: the bytes some and every way on to a match reads.
  std::vector<std::tuple<std::array<std::uint64_t, 4>, std::array<std::uint64_t, 4>, bool>> byte_sets;
};

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The live range states reachable from `seeds` through splits, sorted; `match` tells whether
// the match state is among them.
void closure(const std::vector<std::int32_t>& seeds,
             const auto& nfa, auto& dfa, std::vector<std::int32_t>& out, bool& match) {
  out.clear();
  match = false;
  if (++dfa.generation == 0) {
    std::fill(dfa.mark.begin(), dfa.mark.end(), 0);
    dfa.generation = 1;
  }
  dfa.stack.assign(seeds.begin(), seeds.end());
  while (!dfa.stack.empty()) {
    const auto s = dfa.stack.back();
    dfa.stack.pop_back();
    if (s < 0 || dfa.mark[s] == dfa.generation || !nfa.live[s]) continue;
    dfa.mark[s] = dfa.generation;
    const auto& st = nfa.states[s];
    switch (st.kind) {
      case std::remove_cvref_t<decltype(st.kind)>::Match: match = true; break;
      case std::remove_cvref_t<decltype(st.kind)>::Split:
        dfa.stack.push_back(st.next2);
        dfa.stack.push_back(st.next);
        break;
      default: out.push_back(s); break;
    }
  }
  std::sort(out.begin(), out.end());
}

}  // namespace

Regex::Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;
Regex::Dropped::Dropped() = default;
Regex::Dropped::Dropped(Dropped&&) noexcept = default;
Regex::Dropped& Regex::Dropped::operator=(Dropped&&) noexcept = default;
Regex::Dropped::~Dropped() = default;

std::expected<Regex, GrammarError> Regex::compile(std::string_view pattern,
                                                  std::size_t max_dfa_states, Text text) {
  Parser parser(pattern);
  auto root = parser.parse();
  if (!root) return std::unexpected(root.error());
  Regex regex;
  regex.nfa_ = std::make_unique<Nfa>();
  regex.dfa_ = std::make_unique<Dfa>();
  auto& nfa = *regex.nfa_;
  // A literal byte of the pattern takes at most two states (its range and a split).
  nfa.max_states = common::Budget::proportional(pattern.size(), 4, Nfa::kMinStates).limit();
  const std::int32_t match = nfa.add({Nfa::Kind::Match, 0, 0, -1, -1});
  if (text == Text::JsonString) {
    nfa.json_string = true;
    const std::int32_t close = nfa.add({Nfa::Kind::Range, '"', '"', match, -1});
    nfa.start = nfa.add({Nfa::Kind::Range, '"', '"', nfa.compile(parser.ast, *root, close), -1});
  } else {
    nfa.start = nfa.compile(parser.ast, *root, match);
  }
  if (nfa.too_large)
    return std::unexpected(GrammarError(
        GrammarErrorKind::TooComplex,
        fmt::format("the regular expression needs more than {} automaton states", nfa.max_states)));
  nfa.mark_live();
  {
    // A byte's class is the set of range states that take it, kept as a 128-bit random
    // signature: each state's random value is XORed over its range by a difference array.
    std::vector<std::array<std::uint64_t, 2>> diff(257, {0, 0});
    for (std::size_t i = 0; i < nfa.states.size(); ++i) {
      const auto& st = nfa.states[i];
      if (st.kind != Nfa::Kind::Range || st.lo > st.hi) continue;
      const std::uint64_t a = splitmix64(2 * i + 1), b = splitmix64(2 * i + 2);
      diff[st.lo][0] ^= a;
      diff[st.lo][1] ^= b;
      diff[st.hi + 1u][0] ^= a;
      diff[st.hi + 1u][1] ^= b;
    }
    std::vector<std::array<std::uint64_t, 2>> signatures(256);
    std::array<std::uint64_t, 2> run{0, 0};
    for (int byte = 0; byte < 256; ++byte) {
      run[0] ^= diff[byte][0];
      run[1] ^= diff[byte][1];
      signatures[byte] = run;
    }
    regex.set_classes(signatures);
  }
  // The budget is a floor: an automaton as large as its pattern (a long list of words, whose
  // DFA has a state per trie node) may have a state per live range state, as long as their
  // sets stay within a constant factor of the automaton.
  std::size_t& ranges = nfa.ranges;
  for (std::size_t i = 0; i < nfa.states.size(); ++i) ranges += nfa.live[i] && nfa.states[i].kind == Nfa::Kind::Range;
  regex.dfa_->floor_states = max_dfa_states;
  regex.dfa_->max_states = std::max(max_dfa_states, ranges + 1);
  regex.dfa_->max_entries = 4 * nfa.states.size();
  regex.dfa_->mark.assign(nfa.states.size(), 0);
  std::tie(regex.min_length_, regex.max_length_) = text_lengths(parser.ast, *root);
  regex.text_ = text;
  regex.add_start();
  return regex;
}

Regex Regex::intersect(std::vector<Regex> parts, std::size_t max_dfa_states) {
  if (parts.size() == 1) return std::move(parts.front());
  Regex regex;
  regex.dfa_ = std::make_unique<Dfa>();
  regex.dfa_->max_states = regex.dfa_->floor_states = max_dfa_states;
  // The intersection's classes refine every part's: a byte's signature is its classes there.
  std::vector<std::array<std::uint64_t, 2>> signatures(256, {0, 0});
  for (std::size_t i = 0; i < parts.size(); ++i)
    for (int byte = 0; byte < 256; ++byte) {
      auto& sig = signatures[byte];
      const std::uint64_t cls = parts[i].byte_classes()[byte];
      sig[0] = splitmix64(sig[0] ^ (cls + 1));
      sig[1] = splitmix64(sig[1] + (cls + 1) * 0x9E3779B97F4A7C15ull + i);
    }
  regex.set_classes(signatures);
  // A text the parts all match has one length: where their lengths do not overlap, none does.
  regex.text_ = parts.front().text_;
  if (std::all_of(parts.begin(), parts.end(), [&](const Regex& p) { return p.text_ == regex.text_; })) {
    regex.min_length_ = 0;
    regex.max_length_ = kUnbounded;
    for (const auto& p : parts) {
      regex.min_length_ = std::max(regex.min_length_, p.min_length_);
      regex.max_length_ = std::min(regex.max_length_, p.max_length_);
    }
  }
  regex.parts_ = std::move(parts);
  regex.add_start();
  return regex;
}

void Regex::add_start() {
  if (nfa_) {
    std::vector<std::int32_t> set;
    bool is_match = false;
    closure({nfa_->start}, *nfa_, *dfa_, set, is_match);
    start_ = add_state(std::move(set), is_match);
    return;
  }
  std::vector<std::int32_t> tuple;
  bool match = true;
  for (auto& p : parts_) {
    tuple.push_back(p.start());
    match = match && p.accepting(p.start());
  }
  // The start is searched once, further than other tuples; a reset keeps its answer.
  if (start_ != kDead) dfa_->live[tuple] = Dfa::kLive;
  const auto answer = std::find(tuple.begin(), tuple.end(), kDead) != tuple.end() || min_length_ > max_length_
                         ? Dfa::kDead
                         : tuple_answer(tuple, kStartSearch);
  start_unproven_ = answer == Dfa::kUnproven;
  start_ = answer == Dfa::kLive ? add_state(std::move(tuple), match) : kDead;
}

Regex::Dropped Regex::reset() {
  Dropped old;
  old.parts_.reserve(parts_.size());
  auto fresh = std::make_unique<Dfa>();
  fresh->max_states = dfa_->max_states;
  fresh->floor_states = dfa_->floor_states;
  fresh->max_entries = dfa_->max_entries;
  fresh->expansions = dfa_->expansions;
  fresh->mark.assign(dfa_->mark.size(), 0);
  try {
    for (auto& p : parts_) old.parts_.push_back(p.reset());
    old.start_ = start_;
    old.start_unproven_ = start_unproven_;
    dfa_.swap(fresh);
    old.dfa_ = std::move(fresh);
    if (start_ != kDead) add_start();
  } catch (...) {
    put_back(std::move(old));
    throw;
  }
  return old;
}

void Regex::put_back(Dropped dropped) noexcept {
  for (std::size_t i = 0; i < dropped.parts_.size(); ++i) parts_[i].put_back(std::move(dropped.parts_[i]));
  if (!dropped.dfa_) return;
  dfa_ = std::move(dropped.dfa_);
  start_ = dropped.start_;
  start_unproven_ = dropped.start_unproven_;
}

// Saved: per NFA automaton its set's size (-1 for kDead), the set and the match flag; an
// intersection's parts one after another.
void Regex::save_into(State state, std::vector<std::int32_t>& out) const {
  if (!nfa_) {
    if (state == kDead) {
      for (const auto& p : parts_) p.save_into(kDead, out);
      return;
    }
    const auto& tuple = dfa_->sets[state];
    for (std::size_t i = 0; i < parts_.size(); ++i) parts_[i].save_into(tuple[i], out);
    return;
  }
  if (state == kDead) {
    out.push_back(-1);
    return;
  }
  const auto& set = dfa_->sets[state];
  out.push_back(static_cast<std::int32_t>(set.size()));
  out.insert(out.end(), set.begin(), set.end());
  out.push_back(dfa_->match[state]);
}

std::vector<std::int32_t> Regex::save(State state) const {
  std::vector<std::int32_t> out;
  save_into(state, out);
  return out;
}

Regex::State Regex::restore_from(const std::vector<std::int32_t>& saved, std::size_t& at) {
  if (!nfa_) {
    std::vector<std::int32_t> tuple;
    bool match = true, dead = false;
    for (auto& p : parts_) {
      const State s = p.restore_from(saved, at);
      dead = dead || s == kDead;
      match = match && p.accepting(s);
      tuple.push_back(s);
    }
    if (dead) return kDead;
    // It was live when saved: states reached are.
    dfa_->live.emplace(tuple, Dfa::kLive);
    return add_state(std::move(tuple), match);
  }
  const std::int32_t n = saved[at++];
  if (n < 0) return kDead;
  std::vector<std::int32_t> set(saved.begin() + static_cast<std::ptrdiff_t>(at),
                                saved.begin() + static_cast<std::ptrdiff_t>(at) + n);
  at += static_cast<std::size_t>(n);
  const bool match = saved[at++] != 0;
  return add_state(std::move(set), match);
}

Regex::State Regex::restore(const std::vector<std::int32_t>& saved) {
  std::size_t at = 0;
  return restore_from(saved, at);
}

// Some part needs a byte on every way to its match that another part can no longer read (a
// pattern's "@" after an e-mail's "@"): no text meets both.
bool Regex::bytes_at_odds(const std::vector<std::int32_t>& tuple) {
  using Bytes = Nfa::Bytes;
  std::array<Bytes, 8> can{}, must{};
  const std::size_t n = std::min<std::size_t>(parts_.size(), can.size());
  std::size_t known = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto& part = parts_[i];
    if (tuple[i] == kAny || !part.nfa_ || !part.nfa_->byte_sets()) {
      can[i].fill(~0ull);
      must[i] = Bytes{};
      continue;
    }
    ++known;
    auto& memo = part.dfa_->byte_sets;
    if (memo.size() <= static_cast<std::size_t>(tuple[i])) memo.resize(part.dfa_->sets.size());
    auto& [known_can, known_must, done] = memo[tuple[i]];
    if (!done) {
      const auto& nfa = *part.nfa_;
      known_must.fill(part.accepting(tuple[i]) ? 0 : ~0ull);
      for (const auto r : part.dfa_->sets[tuple[i]])
        for (int w = 0; w < 4; ++w) {
          known_can[w] |= nfa.can[r][w];
          known_must[w] &= nfa.must[r][w];
        }
      done = true;
    }
    can[i] = known_can;
    must[i] = known_must;
  }
  if (known < 2) return false;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j)
        for (int w = 0; w < 4; ++w)
          if ((must[i][w] & ~can[j][w]) != 0) return true;
  return false;
}

std::size_t Regex::search_work() const { return dfa_->expansions; }

// A tuple is live only when a text every part accepts from it was found, dead only when every
// tuple after it was seen and none is live: every tuple a mask can lead to then has a way on,
// and no valid text is refused. Parts marked kAny are left out.
std::uint8_t Regex::tuple_answer(const std::vector<std::int32_t>& tuple, std::size_t bound) {
  auto& memo = dfa_->live;
  if (auto it = memo.find(tuple); it != memo.end()) return it->second;
  const auto accepts = [&](std::size_t i, State s) { return s == kAny || parts_[i].accepting(s); };
  // Most live tuples are shown so by a shortest completion of one part that the others accept
  // too (a pattern's, within a length that still has room): no search of tuples needed.
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const std::string* text = tuple[i] == kAny ? nullptr : parts_[i].shortest_completion(tuple[i]);
    if (text == nullptr) continue;
    bool all = true;
    for (std::size_t j = 0; j < parts_.size() && all; ++j) {
      State s = tuple[j];
      for (std::size_t k = 0; k < text->size() && s != kDead && s != kAny; ++k)
        s = parts_[j].step(s, static_cast<std::uint8_t>((*text)[k]));
      all = s != kDead && accepts(j, s);
    }
    if (all) return memo[tuple] = Dfa::kLive;
  }
  if (bytes_at_odds(tuple)) return memo[tuple] = Dfa::kDead;
  const std::size_t first = std::min(bound, kFirstSearch);
  std::uint8_t answer = search(tuple, first);
  if (answer != Dfa::kUnproven || first == bound) return answer;
  // Two parts alone may have no text in common (two patterns, or a pattern and a format, at
  // odds whatever the length): their pairs recur across lengths and are far smaller to search
  // than the whole product. Tried only once a search of the whole has not settled quickly.
  std::vector<std::size_t> real;
  for (std::size_t i = 0; i < parts_.size(); ++i)
    if (tuple[i] != kAny) real.push_back(i);
  if (real.size() > 2)
    for (std::size_t a = 0; a < real.size(); ++a)
      for (std::size_t b = a + 1; b < real.size(); ++b) {
        std::vector<std::int32_t> pair(tuple.size(), kAny);
        pair[real[a]] = tuple[real[a]];
        pair[real[b]] = tuple[real[b]];
        const auto known = memo.find(pair);
        const std::uint8_t pair_answer = known != memo.end() ? known->second : search(pair, first);
        if (pair_answer == Dfa::kDead) return memo[tuple] = Dfa::kDead;
      }
  return search(tuple, bound);
}

// Best-first from `tuple` for one every part accepts: kLive when found (the way there is kept
// live), kDead when every tuple after it was seen without one (all kept dead), kUnproven when
// more than `bound` tuples were expanded first (kept so).
std::uint8_t Regex::search(const std::vector<std::int32_t>& tuple, std::size_t bound) {
  auto& memo = dfa_->live;
  const auto accepts = [&](std::size_t i, State s) { return s == kAny || parts_[i].accepting(s); };
  // The tuple whose parts together still need the fewest bytes (each part's exact distance to
  // its match), the deeper one on a tie: the search dives towards a match even when a minimum
  // length puts it far away.
  struct Open {
    std::size_t need, depth;
    std::uint32_t node;
    bool operator<(const Open& o) const { return need != o.need ? need > o.need : depth < o.depth; }
  };
  const auto need = [&](const std::vector<std::int32_t>& t) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < parts_.size(); ++i)
      if (t[i] != kAny) sum += parts_[i].distance(t[i]);
    return sum;
  };
  std::vector<const std::vector<std::int32_t>*> nodes;
  std::vector<std::uint32_t> parent;
  std::unordered_map<std::vector<std::int32_t>, std::uint32_t, VectorHash> seen;
  const auto add = [&](std::vector<std::int32_t> t, std::uint32_t from) -> std::optional<std::uint32_t> {
    const auto id = static_cast<std::uint32_t>(nodes.size());
    auto [it, fresh] = seen.emplace(std::move(t), id);
    if (!fresh) return std::nullopt;
    nodes.push_back(&it->first);
    parent.push_back(from);
    return id;
  };
  std::priority_queue<Open> open;
  open.push({need(tuple), 0, *add(tuple, 0)});
  std::optional<std::uint32_t> found;
  std::size_t expanded = 0;
  bool skipped_unproven = false;
  std::vector<std::int32_t> next(tuple.size());
  while (!open.empty() && !found) {
    const Open at = open.top();
    open.pop();
    const auto& t = *nodes[at.node];
    bool match = true;
    for (std::size_t i = 0; i < parts_.size() && match; ++i) match = accepts(i, t[i]);
    if (match) {
      found = at.node;
      break;
    }
    if (++expanded > bound) {
      memo[tuple] = Dfa::kUnproven;
      return Dfa::kUnproven;
    }
    ++dfa_->expansions;
    for (const std::uint8_t byte : class_byte_) {
      bool dead = false;
      for (std::size_t i = 0; i < parts_.size() && !dead; ++i)
        dead = (next[i] = t[i] == kAny ? kAny : parts_[i].step(t[i], byte)) == kDead;
      if (dead) continue;
      const auto known = memo.find(next);
      if (known != memo.end() && known->second == Dfa::kDead) continue;
      const auto id = add(next, at.node);
      if (!id) continue;
      if (known != memo.end()) {
        if (known->second == Dfa::kLive) {
          found = *id;
          break;
        }
        skipped_unproven = true;
        continue;
      }
      // A part that needs a byte another can no longer read: no need to look further (kept
      // among the tuples seen, all dead when none leads to a match).
      if (bytes_at_odds(next)) continue;
      open.push({need(next), at.depth + 1, *id});
    }
  }
  if (found) {
    for (std::uint32_t n = *found;; n = parent[n]) {
      memo[*nodes[n]] = Dfa::kLive;
      if (n == 0) break;
    }
    return Dfa::kLive;
  }
  if (skipped_unproven) {
    memo[tuple] = Dfa::kUnproven;
    return Dfa::kUnproven;
  }
  for (const auto& [t, id] : seen) memo[t] = Dfa::kDead;
  return Dfa::kDead;
}

std::size_t Regex::distance(State state) {
  if (state == kDead || !nfa_ || accepting(state)) return 0;
  auto& memo = dfa_->distance;
  if (memo.size() <= static_cast<std::size_t>(state)) memo.resize(dfa_->sets.size(), -1);
  auto& known = memo[state];
  if (known < 0) {
    std::int32_t d = Nfa::kFar;
    for (const auto r : dfa_->sets[state]) d = std::min(d, nfa_->distance[r]);
    known = d;
  }
  return static_cast<std::size_t>(known);
}

const std::string* Regex::shortest_completion(State state) {
  if (state == kDead || !nfa_) return nullptr;
  auto& memo = dfa_->completion;
  if (auto it = memo.find(state); it != memo.end()) return it->second ? &*it->second : nullptr;
  // Along the NFA, from the range state of the set nearest to the match state: each range
  // gives its lowest byte, each split goes the way its distance came through.
  const auto& nfa = *nfa_;
  std::string out;
  if (!accepting(state)) {
    std::int32_t at = -1;
    for (auto r : dfa_->sets[state])
      if (at < 0 || nfa.distance[r] < nfa.distance[at]) at = r;
    if (at < 0 || nfa.distance[at] == Nfa::kFar) {
      memo.emplace(state, std::nullopt);
      return nullptr;
    }
    while (nfa.states[at].kind != Nfa::Kind::Match) {
      const auto& st = nfa.states[at];
      if (st.kind == Nfa::Kind::Range) out.push_back(static_cast<char>(st.lo));
      at = nfa.toward[at];
    }
  }
  return &*memo.emplace(state, std::move(out)).first->second;
}

void Regex::set_classes(const std::vector<std::array<std::uint64_t, 2>>& signatures) {
  std::vector<std::array<std::uint64_t, 2>> full;
  class_byte_.clear();
  for (int byte = 0; byte < 256; ++byte) {
    const auto& sig = signatures[byte];
    std::size_t cls = 0;
    while (cls < full.size() && full[cls] != sig) ++cls;
    if (cls == full.size()) {
      full.push_back(sig);
      class_byte_.push_back(static_cast<std::uint8_t>(byte));
    }
    classes_[byte] = static_cast<std::uint8_t>(cls);
  }
  class_count_ = full.size();
}

std::size_t Regex::state_budget() const { return dfa_->max_states; }

std::size_t Regex::size() const {
  if (nfa_) return nfa_->ranges;
  std::size_t total = 0;
  for (const auto& p : parts_) total += p.size();
  return total;
}

bool Regex::full() const {
  const auto& dfa = *dfa_;
  if (dfa.sets.size() > dfa.max_states || (dfa.sets.size() > dfa.floor_states && dfa.entries > dfa.max_entries) ||
      dfa.live.size() > 4 * dfa.max_states)
    return true;
  return std::any_of(parts_.begin(), parts_.end(), [](const Regex& p) { return p.full(); });
}

Regex::State Regex::add_state(std::vector<std::int32_t> set, bool match) {
  if (set.empty() && !match) return kDead;
  if (match) set.push_back(-1);  // keeps accepting and non-accepting sets apart
  auto& dfa = *dfa_;
  if (auto it = dfa.index.find(set); it != dfa.index.end()) return it->second;
  make_room(dfa.sets, 1);
  make_room(dfa.match, 1);
  make_room(dfa.trans, class_count_);
  const auto id = static_cast<State>(dfa.sets.size());
  dfa.index.emplace(set, id);
  dfa.entries += set.size();
  if (match) set.pop_back();
  dfa.sets.push_back(std::move(set));
  dfa.match.push_back(match ? 1 : 0);
  dfa.trans.resize(dfa.trans.size() + class_count_, Dfa::kUnknown);
  return id;
}

Regex::State Regex::compute(State state, std::uint8_t byte_class) {
  auto& dfa = *dfa_;
  const std::uint8_t byte = class_byte_[byte_class];
  if (!parts_.empty()) {
    if (unsettled_) return kUnsettled;
    std::vector<std::int32_t> tuple = dfa.sets[state];
    bool match = true;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      tuple[i] = parts_[i].step(tuple[i], byte);
      if (tuple[i] == kDead) return dfa.trans[static_cast<std::size_t>(state) * class_count_ + byte_class] = kDead;
      match = match && parts_[i].accepting(tuple[i]);
    }
    const std::uint8_t answer = tuple_answer(tuple, kSearch);
    if (answer == Dfa::kDead) return dfa.trans[static_cast<std::size_t>(state) * class_count_ + byte_class] = kDead;
    // Neither shown live nor dead: no answer is kept, and the caller is told.
    if (answer == Dfa::kUnproven) {
      unsettled_ = true;
      return kUnsettled;
    }
    const State next = add_state(std::move(tuple), match);
    return dfa.trans[static_cast<std::size_t>(state) * class_count_ + byte_class] = next;
  }
  std::vector<std::int32_t> seeds;
  for (auto s : dfa.sets[state]) {
    const auto& st = nfa_->states[s];
    if (byte >= st.lo && byte <= st.hi) seeds.push_back(st.next);
  }
  std::vector<std::int32_t> set;
  bool match = false;
  closure(seeds, *nfa_, dfa, set, match);
  const State next = add_state(std::move(set), match);
  return dfa.trans[static_cast<std::size_t>(state) * class_count_ + byte_class] = next;
}

Regex::State Regex::step_class(State state, std::uint8_t byte_class) {
  if (state < 0) return kDead;
  const State t = dfa_->trans[static_cast<std::size_t>(state) * class_count_ + byte_class];
  if (t != Dfa::kUnknown) return t;
  return compute(state, byte_class);
}

bool Regex::accepting(State state) const { return state >= 0 && dfa_->match[state] != 0; }

bool Regex::can_continue(State state) {
  if (state < 0) return false;
  for (std::size_t c = 0; c < class_count_; ++c)
    if (step_class(state, static_cast<std::uint8_t>(c)) >= 0) return true;
  return false;
}

std::size_t Regex::dfa_state_count() const { return dfa_->sets.size(); }

bool Regex::matches(std::string_view text) {
  // An intersection's own steps may need searches: its parts answer without any.
  if (!parts_.empty())
    return std::all_of(parts_.begin(), parts_.end(), [&](Regex& p) { return p.matches(text); });
  State s = start_;
  for (char c : text) {
    s = step(s, static_cast<std::uint8_t>(c));
    if (s == kDead) return false;
  }
  return accepting(s);
}

}  // namespace corvane::grammar
