#include "tokenizer/pattern_cost.h"

#include <oniguruma.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/utf8.h"

namespace corvane::tokenizer {
namespace {

constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
// Nesting that no real pattern approaches, so that walking the tree by recursion stays shallow.
constexpr int kMaxDepth = 200;
// Branches after a loop that may take its run (real patterns have one or two in between).
constexpr std::size_t kBranchesAfterLoop = 16;

// Characters that two single-character items are tried on to learn whether they can share one:
// ASCII, and a few of each large class beyond it (letters of several scripts, marks, numbers,
// spaces, punctuation, symbols).
constexpr char32_t kProbes[] = {0xA0,   0xAA,   0xB2,   0xE9,   0x100,  0x2B0,  0x300,  0x3B1,
                                0x430,  0x5D0,  0x627,  0x660,  0x903,  0x1100, 0x2013, 0x2028,
                                0x20AC, 0x2160, 0x3000, 0x3042, 0x4E00, 0xAC00, 0xFF01, 0x1F600};

// One character item: a literal character or a class (a bracket class, `\p{...}`, `\s`, `.`...).
struct CharItem {
  std::string text;                 // the item as written, compiled to test characters
  std::optional<char32_t> literal;  // a literal's character
  // The options in force, one bit a letter ("(?i)", "(?m)", "(?S)"...): with any, the text alone
  // does not say what the item matches.
  std::uint64_t options = 0;
};

struct Node {
  enum Kind { Empty, Char, Anchor, Group, Cond, Look, Atomic, Quant, Alt, Concat, Refused };
  Kind kind = Empty;
  std::size_t width = 0;          // the most text it can match (kUnbounded: no bound)
  std::optional<CharItem> item;   // Char
  std::vector<std::unique_ptr<Node>> children;
  std::size_t min = 0, max = 0;   // Quant
  bool possessive = false, greedy = true;
  bool look_ahead = false;        // Look: a positive look-ahead
  bool negative_ahead = false;    // Look: a negative look-ahead
  std::string what;               // Refused: the construct
};

using NodePtr = std::unique_ptr<Node>;

std::size_t add_width(std::size_t a, std::size_t b) {
  return a == kUnbounded || b == kUnbounded || a + b < a ? kUnbounded : a + b;
}
std::size_t mul_width(std::size_t a, std::size_t n) {
  if (a == 0 || n == 0) return 0;
  if (a == kUnbounded || n == kUnbounded || a > kUnbounded / n) return kUnbounded;
  return a * n;
}

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  NodePtr parse() { return alternation(); }

 private:
  bool at(char c) const { return i_ < p_.size() && p_[i_] == c; }
  bool starts(std::string_view s) const { return p_.substr(i_).starts_with(s); }

  NodePtr alternation() {
    std::vector<NodePtr> branches;
    branches.push_back(sequence());
    while (at('|')) {
      ++i_;
      branches.push_back(sequence());
    }
    if (branches.size() == 1) return std::move(branches[0]);
    auto n = std::make_unique<Node>();
    n->kind = Node::Alt;
    for (auto& b : branches) n->width = std::max(n->width, b->width);
    n->children = std::move(branches);
    return n;
  }

  NodePtr sequence() {
    auto n = std::make_unique<Node>();
    n->kind = Node::Concat;
    while (i_ < p_.size() && !at('|') && !at(')')) {
      NodePtr atom_node = atom();
      if (!atom_node) continue;
      atom_node = quantifiers(std::move(atom_node));
      n->width = add_width(n->width, atom_node->width);
      n->children.push_back(std::move(atom_node));
    }
    return n;
  }

  NodePtr quantifiers(NodePtr node) {
    for (int stacked = 0;; ++stacked) {
      if (stacked > kMaxDepth) return refused("quantifiers stacked more than 200 deep");
      std::size_t min = 0, max = 0;
      const std::size_t start = i_;
      if (at('*')) {
        min = 0, max = kUnbounded, ++i_;
      } else if (at('+')) {
        min = 1, max = kUnbounded, ++i_;
      } else if (at('?')) {
        min = 0, max = 1, ++i_;
      } else if (!interval(min, max)) {
        return node;
      }
      auto q = std::make_unique<Node>();
      q->kind = Node::Quant;
      q->min = min;
      q->max = max;
      // A lazy or possessive mark follows the one-character quantifiers; after an interval a
      // "+" is a quantifier of its own in this syntax.
      const bool interval_form = p_[start] == '{';
      if (at('?')) {
        q->greedy = false, ++i_;
      } else if (at('+') && !interval_form) {
        q->possessive = true, ++i_;
      }
      q->width = mul_width(node->width, max);
      q->children.push_back(std::move(node));
      node = std::move(q);
    }
  }

  bool interval(std::size_t& min, std::size_t& max) {
    if (!at('{')) return false;
    std::size_t j = i_ + 1;
    auto number = [&](std::optional<std::size_t>& out) {
      std::size_t v = 0;
      const std::size_t from = j;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') v = std::min<std::size_t>(v * 10 + (p_[j++] - '0'), 1u << 30);
      if (j > from) out = v;
    };
    std::optional<std::size_t> low, high;
    number(low);
    bool comma = false;
    if (j < p_.size() && p_[j] == ',') {
      comma = true;
      ++j;
      number(high);
    }
    if (j >= p_.size() || p_[j] != '}' || (!low && !high)) return false;
    i_ = j + 1;
    min = low.value_or(0);
    max = comma ? high.value_or(kUnbounded) : min;
    return true;
  }

  NodePtr make(Node::Kind kind, std::size_t width) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->width = width;
    return n;
  }
  NodePtr refused(std::string what) {
    auto n = make(Node::Refused, kUnbounded);
    n->what = std::move(what);
    return n;
  }
  NodePtr char_node(std::size_t from, std::optional<char32_t> literal) {
    auto n = make(Node::Char, 1);
    n->item = CharItem{std::string(p_.substr(from, i_ - from)), literal, options_};
    return n;
  }

  NodePtr atom() {
    const std::size_t from = i_;
    const char c = p_[i_];
    if (c == '(') return group();
    if (c == '[') {
      skip_class();
      return char_node(from, std::nullopt);
    }
    if (c == '.') {
      ++i_;
      return char_node(from, std::nullopt);
    }
    if (c == '^' || c == '$') {
      ++i_;
      return make(Node::Anchor, 0);
    }
    if (c == '\\') return escape();
    const auto cp = common::next_code_point(p_, i_);
    if (!cp) ++i_;
    return char_node(from, cp);
  }

  NodePtr escape() {
    const std::size_t from = i_;
    ++i_;
    if (i_ >= p_.size()) return make(Node::Empty, 0);
    const char c = p_[i_++];
    switch (c) {
      case 'p':
      case 'P':
        if (at('{')) i_ = std::min(p_.size(), p_.find('}', i_) + 1);
        return char_node(from, std::nullopt);
      case 's': case 'S': case 'd': case 'D': case 'w': case 'W': case 'h': case 'H': case 'N':
      case 'O':
        return char_node(from, std::nullopt);
      case 'R':
        return make(Node::Char, 2);
      case 'X':
        return make(Node::Char, kUnbounded);
      case 'b': case 'B': case 'A': case 'z': case 'Z': case 'G': case 'K': case 'y': case 'Y':
        return make(Node::Anchor, 0);
      case 'k':
        return refused("a back-reference");
      case 'g':
        return refused("a subexpression call");
      case 'x':
      case 'u':
      case 'o':
      case 'c':
      case 'C':
      case 'M':
      case '0': {
        // A character given by its code: its text compiles to it.
        if (at('{')) i_ = std::min(p_.size(), p_.find('}', i_) + 1);
        else if (c == 'x') while (i_ < p_.size() && i_ < from + 4 && std::isxdigit(static_cast<unsigned char>(p_[i_]))) ++i_;
        else if (c == 'u') i_ = std::min(p_.size(), i_ + 4);
        else if (c == '0') while (i_ < p_.size() && i_ < from + 4 && p_[i_] >= '0' && p_[i_] <= '7') ++i_;
        else if (c == 'C' || c == 'M') i_ = std::min(p_.size(), i_ + 2);
        else if (c == 'c') i_ = std::min(p_.size(), i_ + 1);
        return char_node(from, std::nullopt);
      }
      default:
        if (c >= '1' && c <= '9') return refused("a back-reference");
        if (static_cast<unsigned char>(c) >= 0x80) {
          i_ = from + 1;
          const auto cp = common::next_code_point(p_, i_);
          return char_node(from, cp);
        }
        return char_node(from, c == 't'   ? U'\t'
                               : c == 'n' ? U'\n'
                               : c == 'r' ? U'\r'
                               : c == 'f' ? U'\f'
                               : c == 'v' ? U'\v'
                               : c == 'a' ? U'\a'
                               : c == 'e' ? U'\x1b'
                                          : static_cast<char32_t>(c));
    }
  }

  void skip_class() {
    // Past the bracket class that starts here, nested classes and escapes included.
    int depth = 0;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '[') {
        ++depth;
        ++i_;
        if (at('^')) ++i_;
        if (at(']')) ++i_;  // a leading ']' is a character of the class
        continue;
      }
      ++i_;
      if (c == ']' && --depth == 0) return;
    }
  }

  NodePtr group() {
    ++i_;  // '('
    if (++depth_ > kMaxDepth) return close(refused("groups nested more than 200 deep"));
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    // Options set inside a group end with it; "(?i)" alone sets them for the rest of the
    // enclosing group.
    const std::uint64_t outer_options = options_;
    Node::Kind kind = Node::Group;
    bool look_ahead = false, negative_ahead = false;
    if (at('*')) {
      // A callout by name: matches nothing, may fail.
      i_ = std::min(p_.size(), p_.find(')', i_) + 1);
      return make(Node::Anchor, 0);
    }
    if (at('?')) {
      ++i_;
      if (at('#')) {
        i_ = std::min(p_.size(), p_.find(')', i_) + 1);
        return nullptr;
      }
      if (at('{')) {
        // A callout of contents, "(?{...}[tag]X)" with as many braces on each side: no callback
        // is set, so it matches nothing and never fails.
        std::size_t braces = 0;
        while (at('{')) ++braces, ++i_;
        const std::size_t end = p_.find(std::string(braces, '}'), i_);
        i_ = end == std::string_view::npos ? p_.size() : end + braces;
        if (at('[')) i_ = std::min(p_.size(), p_.find(']', i_) + 1);
        if (at('<') || at('>') || at('X')) ++i_;
        if (at(')')) ++i_;
        return make(Node::Empty, 0);
      }
      if (at('=') || at('!')) {
        kind = Node::Look, look_ahead = at('='), negative_ahead = at('!'), ++i_;
      } else if (starts("<=") || starts("<!")) {
        kind = Node::Look, i_ += 2;
      } else if (at('>')) {
        kind = Node::Atomic, ++i_;
      } else if (at('~')) {
        return close(refused("an absent operator"));
      } else if (at('(')) {
        // A conditional: its condition names a group or is a look-around; its branches follow.
        if (starts("(?")) {
          NodePtr condition = group();
          if (condition && condition->kind == Node::Refused) return close(std::move(condition));
          if (condition && condition->kind == Node::Look && condition->width == kUnbounded)
            return close(refused("a look-around over text of unbounded length"));
        } else {
          i_ = std::min(p_.size(), p_.find(')', i_) + 1);
        }
        kind = Node::Cond;
      } else if (at('<') || at('\'') || starts("P<")) {
        const char end = at('\'') ? '\'' : '>';
        i_ = std::min(p_.size(), p_.find(end, i_ + 1) + 1);
      } else {
        // Options: "(?imx-imx)" applies to the rest of the group, "(?imx-imx:...)" is a group.
        bool on = true;
        while (i_ < p_.size() && !at(':') && !at(')')) {
          const char c = p_[i_++];
          if (c == '-') on = false;
          const int bit = c >= 'a' && c <= 'z' ? c - 'a' : c >= 'A' && c <= 'Z' ? 26 + c - 'A' : -1;
          if (bit < 0) continue;
          if (on) options_ |= std::uint64_t{1} << bit;
          else options_ &= ~(std::uint64_t{1} << bit);
          if (c == 'x' && on) extended_ = true;
        }
        if (at(')')) {
          ++i_;
          return nullptr;
        }
        ++i_;
      }
    }
    NodePtr body = alternation();
    options_ = outer_options;
    auto n = make(kind, body->width);
    n->look_ahead = look_ahead;
    n->negative_ahead = negative_ahead;
    n->children.push_back(std::move(body));
    return close(std::move(n));
  }

  NodePtr close(NodePtr n) {
    if (n->kind == Node::Refused) {
      // Past the construct's closing parenthesis.
      int depth = 1;
      while (i_ < p_.size() && depth > 0) {
        if (p_[i_] == '\\') ++i_;
        else if (p_[i_] == '(') ++depth;
        else if (p_[i_] == ')') --depth;
        ++i_;
      }
      return n;
    }
    if (at(')')) ++i_;
    return n;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  int depth_ = 0;

 public:
  // Whether "(?x)" was set somewhere: white space and comments then mean nothing, which the tree
  // does not show.
  bool extended() const { return extended_; }

 private:
  std::uint64_t options_ = 0;
  bool extended_ = false;
};

// Whether a node matches, wherever it is tried: nothing that can fail.
bool always_matches(const Node& n) {
  switch (n.kind) {
    case Node::Empty:
      return true;
    case Node::Quant:
      return n.min == 0 || always_matches(*n.children[0]);
    case Node::Group:
    case Node::Atomic:
      return always_matches(*n.children[0]);
    case Node::Concat:
      for (const auto& c : n.children)
        if (!always_matches(*c)) return false;
      return true;
    case Node::Alt:
      for (const auto& c : n.children)
        if (always_matches(*c)) return true;
      return false;
    default:
      return false;
  }
}

// The single character item a node starts with, as Oniguruma finds it to make loops possessive.
const CharItem* head_item(const Node& n) {
  switch (n.kind) {
    case Node::Char:
      return n.item ? &*n.item : nullptr;
    case Node::Quant:
      return n.min > 0 ? head_item(*n.children[0]) : nullptr;
    case Node::Look:
      return n.look_ahead ? head_item(*n.children[0]) : nullptr;
    case Node::Group:
      return head_item(*n.children[0]);
    case Node::Concat:
      return n.children.empty() ? nullptr : head_item(*n.children[0]);
    default:
      return nullptr;
  }
}

// The item a loop repeats, when it is a single character or a literal string (Oniguruma makes
// only such loops possessive by itself).
const CharItem* loop_item(const Node& body) {
  if (body.kind == Node::Char) return body.item ? &*body.item : nullptr;
  if (body.kind == Node::Group || body.kind == Node::Concat) {
    const Node* inner = &body;
    if (inner->kind == Node::Group) inner = inner->children[0].get();
    if (inner->kind != Node::Concat || inner->children.empty()) return nullptr;
    for (const auto& c : inner->children)
      if (c->kind != Node::Char || !c->item || !c->item->literal) return nullptr;
    return &*inner->children[0]->item;
  }
  return nullptr;
}

class Matcher {
 public:
  explicit Matcher(const CharItem& item) {
    const auto* begin = reinterpret_cast<const OnigUChar*>(item.text.data());
    OnigErrorInfo info{};
    if (onig_new(&regex_, begin, begin + item.text.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                 ONIG_SYNTAX_DEFAULT, &info) != ONIG_NORMAL)
      regex_ = nullptr;
  }
  ~Matcher() {
    if (regex_ != nullptr) onig_free(regex_);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  bool compiled() const { return regex_ != nullptr; }

  // Whether the item matches `c`; true when unsure.
  bool matches(char32_t c) const {
    if (regex_ == nullptr) return true;
    std::string s;
    common::append_utf8(s, c);
    const auto* b = reinterpret_cast<const OnigUChar*>(s.data());
    return onig_match(regex_, b, b + s.size(), b, nullptr, ONIG_OPTION_NONE) ==
           static_cast<int>(s.size());
  }

 private:
  OnigRegex regex_ = nullptr;
};

// Whether two items may be taken by Oniguruma to share no character: unless a character both
// match is found.
bool may_be_exclusive(const CharItem& a, const CharItem& b) {
  const Matcher ma(a), mb(b);
  auto both = [&](char32_t c) {
    return (a.literal ? *a.literal == c : ma.matches(c)) && (b.literal ? *b.literal == c : mb.matches(c));
  };
  if (a.literal && both(*a.literal)) return false;
  if (b.literal && both(*b.literal)) return false;
  if (a.literal || b.literal) return true;
  for (char32_t c = 0; c < 0x80; ++c)
    if (both(c)) return false;
  for (const char32_t c : kProbes)
    if (both(c)) return false;
  return true;
}

// What follows proves facts about characters, so unlike the guesses above it never takes
// "unsure" for an answer.

// The characters of an item that is a literal or a bracket class listing only literal characters
// (`[\r\n]`), else nothing.
std::optional<std::vector<char32_t>> listed_chars(const CharItem& item) {
  if (item.options != 0) return std::nullopt;
  if (item.literal) return std::vector<char32_t>{*item.literal};
  const std::string_view t = item.text;
  if (t.size() < 3 || t.front() != '[' || t.back() != ']' || t[1] == '^') return std::nullopt;
  std::vector<char32_t> out;
  for (std::size_t i = 1; i + 1 < t.size();) {
    char32_t c = 0;
    if (t[i] == '\\') {
      if (i + 2 >= t.size()) return std::nullopt;
      const char e = t[i + 1];
      i += 2;
      switch (e) {
        case 't': c = U'\t'; break;
        case 'n': c = U'\n'; break;
        case 'r': c = U'\r'; break;
        case 'f': c = U'\f'; break;
        case 'v': c = U'\v'; break;
        default:
          // An escaped punctuation character stands for itself; a letter or digit may be a class.
          if (std::isalnum(static_cast<unsigned char>(e)) || static_cast<unsigned char>(e) >= 0x80)
            return std::nullopt;
          c = static_cast<char32_t>(e);
      }
    } else {
      if (t[i] == '[' || t[i] == '-' || t[i] == '&' || t[i] == ']') return std::nullopt;
      const auto cp = common::next_code_point(t, i);
      if (!cp) return std::nullopt;
      c = *cp;
    }
    out.push_back(c);
  }
  return out;
}

// Each item compiled once however many items it is compared with.
class Matchers {
 public:
  const Matcher& of(const CharItem& item) {
    auto& m = compiled_[&item];
    if (!m) m = std::make_unique<Matcher>(item);
    return *m;
  }

 private:
  std::unordered_map<const CharItem*, std::unique_ptr<Matcher>> compiled_;
};

// Whether `item` surely matches `c` (or surely does not: `want` false).
bool surely(Matchers& matchers, const CharItem& item, char32_t c, bool want) {
  if (item.options != 0) return false;
  if (item.literal) return (*item.literal == c) == want;
  const Matcher& m = matchers.of(item);
  return m.compiled() && m.matches(c) == want;
}

// Whether no character matches both items.
bool surely_disjoint(Matchers& matchers, const CharItem& a, const CharItem& b) {
  if (a.options != 0 || b.options != 0) return false;
  for (const auto* x : {&a, &b}) {
    const CharItem& other = x == &a ? b : a;
    if (const auto chars = listed_chars(*x)) {
      for (const char32_t c : *chars)
        if (!surely(matchers, other, c, false)) return false;
      return true;
    }
  }
  // A class and its complement.
  auto complement = [](std::string_view x, std::string_view y) {
    if (x.size() == 2 && y.size() == 2 && x[0] == '\\' && y[0] == '\\' &&
        std::string_view("sSdDwWhH").find(x[1]) != std::string_view::npos)
      return x[1] != y[1] && std::tolower(static_cast<unsigned char>(x[1])) ==
                                 std::tolower(static_cast<unsigned char>(y[1]));
    if (x.starts_with("\\p{") && y.starts_with("\\P{")) return x.substr(2) == y.substr(2);
    if (x.starts_with("\\p{") && y.starts_with("\\p{^")) return x.substr(3) == y.substr(4);
    if (x.starts_with("[") && y.starts_with("[^") && !x.starts_with("[^"))
      return x.substr(1) == y.substr(2);
    return false;
  };
  return complement(a.text, b.text) || complement(b.text, a.text);
}

// Whether every character `inner` matches, `outer` matches.
bool surely_within(Matchers& matchers, const CharItem& inner, const CharItem& outer) {
  const auto chars = listed_chars(inner);
  if (!chars) return false;
  for (const char32_t c : *chars)
    if (!surely(matchers, outer, c, true)) return false;
  return true;
}

bool same_item(const CharItem& a, const CharItem& b) {
  return a.text == b.text && a.options == b.options;
}

// The node that a group, or a sequence of one item (callouts aside), stands for.
const Node& unwrap(const Node& n) {
  const Node* p = &n;
  for (;;) {
    if (p->kind == Node::Group) {
      p = p->children[0].get();
      continue;
    }
    if (p->kind == Node::Concat) {
      const Node* only = nullptr;
      int items = 0;
      for (const auto& c : p->children)
        if (c->kind != Node::Empty) only = c.get(), ++items;
      if (items == 1) {
        p = only;
        continue;
      }
    }
    return *p;
  }
}

// The items of a branch in order (callouts aside).
std::vector<const Node*> spine(const Node& branch) {
  const Node& u = unwrap(branch);
  std::vector<const Node*> out;
  if (u.kind == Node::Concat) {
    for (const auto& c : u.children)
      if (c->kind != Node::Empty) out.push_back(&unwrap(*c));
  } else if (u.kind != Node::Empty) {
    out.push_back(&u);
  }
  return out;
}

// The character item of an unbounded loop that is not lazy (it takes the longest run of the
// item's characters first), else nothing.
const CharItem* run_item(const Node& n) {
  if (n.kind != Node::Quant || n.max != kUnbounded || !n.greedy) return nullptr;
  const Node& body = unwrap(*n.children[0]);
  return body.kind == Node::Char && body.item ? &*body.item : nullptr;
}

// Whether a node can match only from a position whose character is outside `c`.
bool starts_outside(Matchers& matchers, const Node& n, const CharItem& c) {
  switch (n.kind) {
    case Node::Char:
      return n.item && surely_disjoint(matchers, *n.item, c);
    case Node::Quant:
      return n.min >= 1 && starts_outside(matchers, *n.children[0], c);
    case Node::Group:
      return starts_outside(matchers, *n.children[0], c);
    case Node::Alt:
      for (const auto& b : n.children)
        if (!starts_outside(matchers, *b, c)) return false;
      return true;
    case Node::Concat:
      for (const auto& b : n.children)
        if (b->kind != Node::Empty) return starts_outside(matchers, *b, c);
      return false;
    default:
      return false;
  }
}

// Whether a branch, tried where a run of two or more of `c`'s characters starts, matches all the
// run but for its last character: a loop over the same item, not lazy, that the run satisfies,
// then either only what always matches, or only negative look-aheads at what `c` cannot be (the
// loop gives back one character and they hold before it, as in `\s+(?!\S)`).
bool covers_run(Matchers& matchers, const std::vector<const Node*>& branch, const CharItem& c) {
  if (branch.empty()) return false;
  const Node& loop = *branch[0];
  const CharItem* item = run_item(loop);
  if (item == nullptr || !same_item(*item, c) || loop.min > 1) return false;
  const auto rest = std::span(branch).subspan(1);
  if (std::all_of(rest.begin(), rest.end(), [](const Node* n) { return always_matches(*n); }))
    return true;
  if (loop.possessive) return false;
  return std::all_of(rest.begin(), rest.end(), [&](const Node* n) {
    if (n->kind != Node::Look || !n->negative_ahead) return false;
    const Node& body = unwrap(*n->children[0]);
    return body.kind == Node::Char && body.item && surely_disjoint(matchers, *body.item, c);
  });
}

// Whether a branch, tried where a run of `c`'s characters starts, can match short of the run's
// end at most once in the run: a loop over the same item followed by one character of the run
// (as `\s*[\r\n]`) ends after the run's last such character, and the rest of the run has none.
bool matches_once_in_run(Matchers& matchers, const std::vector<const Node*>& branch,
                         const CharItem& c) {
  if (branch.size() != 2) return false;
  const CharItem* item = run_item(*branch[0]);
  const Node& last = *branch[1];
  return item != nullptr && same_item(*item, c) && last.kind == Node::Char && last.item &&
         surely_within(matchers, *last.item, c);
}

// Unbounded possessive (or self-possessive) loops over one character item that start a branch
// of the pattern and whose scans a later branch takes whole when theirs fails.
//
// The split searches from where the last match ended, trying each start in turn. A scan that is
// then dropped costs its length, and the next start scans the same text again: the square of the
// run's length. When the loop `c` starts a branch, the scan at a start is the run of `c`'s
// characters there. Should the rest of the branch fail, the branches after it are tried at that
// start: if one takes the run but for a character, the next search starts at the run's end and
// the scan cost what the match took. Branches between them must stay out of the way: those that
// cannot start inside the run, and those that match short of its end at most once in it (the
// next start then meets the run again, scanned at most once more). So `\s++$|\s+(?!\S)|\s` and
// `\w+\W|\w+|\W` are linear, while `\s*\S+` alone or `\s++$|\s|\s+(?!\S)` are not.
// A loop looks at most kBranchesAfterLoop branches on, so that the work stays in proportion to
// the pattern. The result is sorted.
std::vector<const Node*> covered_loops(const Node& tree) {
  Matchers matchers;
  const Node& top = unwrap(tree);
  std::vector<std::vector<const Node*>> branches;
  if (top.kind == Node::Alt) {
    for (const auto& b : top.children) branches.push_back(spine(*b));
  } else {
    branches.push_back(spine(top));
  }
  std::vector<const Node*> out;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (branches[i].empty()) continue;
    const CharItem* c = run_item(*branches[i][0]);
    if (c == nullptr) continue;
    for (std::size_t j = i + 1; j < branches.size() && j <= i + kBranchesAfterLoop; ++j) {
      if (covers_run(matchers, branches[j], *c)) {
        out.push_back(branches[i][0]);
        break;
      }
      const bool out_of_the_way = !branches[j].empty() &&
                                  (starts_outside(matchers, *branches[j][0], *c) ||
                                   matches_once_in_run(matchers, branches[j], *c));
      if (!out_of_the_way) break;
    }
  }
  std::sort(out.begin(), out.end(), std::less<>{});
  return out;
}

// Walks the tree; `rest_matches`: whatever follows the node always matches; `next`: the node
// after it in its sequence (Oniguruma looks at it to make a loop possessive); `covered`: loops
// whose dropped scans a later branch takes (covered_loops).
std::optional<std::string> check(const Node& n, bool rest_matches, const Node* next,
                                 const std::vector<const Node*>& covered) {
  switch (n.kind) {
    case Node::Refused:
      return n.what;
    case Node::Look:
      if (n.children[0]->width == kUnbounded) return std::string("a look-around over text of unbounded length");
      return check(*n.children[0], true, nullptr, covered);
    case Node::Atomic:
      if (n.children[0]->width == kUnbounded && !rest_matches)
        return std::string("an atomic group over text of unbounded length, followed by more that can fail");
      return check(*n.children[0], rest_matches, nullptr, covered);
    case Node::Group:
      return check(*n.children[0], rest_matches, next, covered);
    case Node::Cond:
      return check(*n.children[0], rest_matches, nullptr, covered);
    case Node::Alt:
      for (const auto& c : n.children)
        if (auto e = check(*c, rest_matches, nullptr, covered)) return e;
      return std::nullopt;
    case Node::Concat: {
      std::vector<bool> rest(n.children.size() + 1, rest_matches);
      for (std::size_t i = n.children.size(); i-- > 0;)
        rest[i] = rest[i + 1] && always_matches(*n.children[i]);
      for (std::size_t i = 0; i < n.children.size(); ++i) {
        const Node* after = i + 1 < n.children.size() ? n.children[i + 1].get() : next;
        if (auto e = check(*n.children[i], rest[i + 1], after, covered)) return e;
      }
      return std::nullopt;
    }
    case Node::Quant: {
      const Node& body = *n.children[0];
      const bool is_covered = std::binary_search(covered.begin(), covered.end(), &n, std::less<>{});
      if (n.width == kUnbounded && !rest_matches && !is_covered) {
        if (n.possessive) return std::string("a possessive quantifier over text of unbounded length, followed by more that can fail");
        if (n.greedy && n.max == kUnbounded && n.min <= 1 && next != nullptr) {
          const CharItem* item = loop_item(body);
          const CharItem* following = head_item(*next);
          if (item != nullptr && following != nullptr && may_be_exclusive(*item, *following))
            return std::string("a loop that Oniguruma may run without backtracking (nothing it repeats can start what follows), "
                               "over text of unbounded length, followed by more that can fail");
        }
      }
      // After a pass through the body the loop may end, if it has had its least passes.
      return check(body, rest_matches && n.min <= 1, nullptr, covered);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> uncountable_construct(std::string_view pattern) {
  Parser parser(pattern);
  const NodePtr tree = parser.parse();
  return check(*tree, true, nullptr,
               parser.extended() ? std::vector<const Node*>{} : covered_loops(*tree));
}

}  // namespace corvane::tokenizer
