#include "tokenizer/pattern_cost.h"

#include <oniguruma.h>

#include <cctype>
#include <memory>
#include <vector>

#include "common/utf8.h"

namespace corvane::tokenizer {
namespace {

constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
// Nesting that no real pattern approaches, so that walking the tree by recursion stays shallow.
constexpr int kMaxDepth = 200;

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
    n->item = CharItem{std::string(p_.substr(from, i_ - from)), literal};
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
    Node::Kind kind = Node::Group;
    bool look_ahead = false;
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
        const std::size_t end = p_.find("})", i_);
        i_ = end == std::string_view::npos ? p_.size() : end + 2;
        return make(Node::Anchor, 0);
      }
      if (at('=') || at('!')) {
        kind = Node::Look, look_ahead = at('='), ++i_;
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
        while (i_ < p_.size() && !at(':') && !at(')')) ++i_;
        if (at(')')) {
          ++i_;
          return nullptr;
        }
        ++i_;
      }
    }
    NodePtr body = alternation();
    auto n = make(kind, body->width);
    n->look_ahead = look_ahead;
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

// Walks the tree; `rest_matches`: whatever follows the node always matches; `next`: the node
// after it in its sequence (Oniguruma looks at it to make a loop possessive).
std::optional<std::string> check(const Node& n, bool rest_matches, const Node* next) {
  switch (n.kind) {
    case Node::Refused:
      return n.what;
    case Node::Look:
      if (n.children[0]->width == kUnbounded) return std::string("a look-around over text of unbounded length");
      return check(*n.children[0], true, nullptr);
    case Node::Atomic:
      if (n.children[0]->width == kUnbounded && !rest_matches)
        return std::string("an atomic group over text of unbounded length, followed by more that can fail");
      return check(*n.children[0], rest_matches, nullptr);
    case Node::Group:
      return check(*n.children[0], rest_matches, next);
    case Node::Cond:
      return check(*n.children[0], rest_matches, nullptr);
    case Node::Alt:
      for (const auto& c : n.children)
        if (auto e = check(*c, rest_matches, nullptr)) return e;
      return std::nullopt;
    case Node::Concat: {
      std::vector<bool> rest(n.children.size() + 1, rest_matches);
      for (std::size_t i = n.children.size(); i-- > 0;)
        rest[i] = rest[i + 1] && always_matches(*n.children[i]);
      for (std::size_t i = 0; i < n.children.size(); ++i) {
        const Node* after = i + 1 < n.children.size() ? n.children[i + 1].get() : next;
        if (auto e = check(*n.children[i], rest[i + 1], after)) return e;
      }
      return std::nullopt;
    }
    case Node::Quant: {
      const Node& body = *n.children[0];
      if (n.width == kUnbounded && !rest_matches) {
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
      return check(body, rest_matches && n.min <= 1, nullptr);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> uncountable_construct(std::string_view pattern) {
  Parser parser(pattern);
  const NodePtr tree = parser.parse();
  return check(*tree, true, nullptr);
}

}  // namespace corvane::tokenizer
