#include "tokenizer/pattern_cost.h"

#include <oniguruma.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/excerpt.h"
#include "common/utf8.h"
#include "tokenizer/regex.h"

namespace corvane::tokenizer {
namespace {

constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
constexpr std::uint32_t kNowhere = UINT32_MAX;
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
  // Where it is written in the pattern (kNowhere: a character of a code sequence, or past 4 GiB
  // of pattern, which a file does not hold).
  std::uint32_t at = kNowhere;
  std::optional<char32_t> literal;  // a literal's character
  // The options in force, one bit a letter ("(?i)", "(?m)", "(?S)"...): with any, the text alone
  // does not say what the item matches.
  std::uint64_t options = 0;
  bool character = false;  // one character whose code is not known (`\M-\C-x`)
};

struct Summary;

struct Node {
  // A plain group (Group, while it is read) is held as what it holds: the check asks the same of
  // both.
  enum Kind { Empty, Char, Anchor, Group, Cond, Look, Atomic, Quant, Alt, Concat, Refused };
  Kind kind = Empty;
  std::size_t width = 0;          // the most text it can match (kUnbounded: no bound)
  std::optional<CharItem> item;   // Char
  std::vector<std::unique_ptr<Node>> children;
  std::size_t min = 0, max = 0;   // Quant
  bool possessive = false, greedy = true;
  bool look_ahead = false;        // Look: a positive look-ahead
  bool negative_ahead = false;    // Look: a negative look-ahead
  std::unique_ptr<std::string> what;  // Refused: the construct
  std::size_t from = 0, to = 0;   // Concat: where its text is in the pattern; Alt: its start
  std::unique_ptr<Summary> summary;  // Alt: its branches
};

using NodePtr = std::unique_ptr<Node>;

// The branches of an alternation nested in the pattern, held as what the check asks of them once
// read: what follows them does not change how they are read, and the check asks of each only
// whether it always matches, whether it can start with a character of an item (of a later
// branch's loop), and what it refuses with either value of whether what follows it always
// matches. So an alternation of many branches costs the check a few bytes a branch, not their
// tree. (An alternation that stands for the whole pattern is read again one branch at a time.)
struct Summary {
  bool always = false;  // some branch always matches
  // The first refusal among the branches when what follows them always matches, and when it
  // may fail.
  std::optional<std::string> refusal_when_rest_matches, refusal;
  // Where the branches can start: on a character of one of these items (literals by their
  // character, the others by where they are written in the pattern, all without options), or,
  // `anywhere`, on a character not told by one item.
  bool anywhere = false;
  std::vector<char32_t> literals;
  struct Written {
    std::uint32_t at, size;
    auto operator<=>(const Written&) const = default;
  };
  std::vector<Written> classes;
  const char* pattern = nullptr;
  std::size_t kept_sorted = 0;  // how many of both were sorted and unique last time
  // The options and nesting the branches are read under, to read them again.
  std::uint64_t options = 0;
  int depth = 0;
};

class Matchers;
bool always_matches(const Node& n);
std::optional<std::string> check(Matchers& matchers, const Node& n, bool rest_matches, const Node* next,
                                 const std::vector<const Node*>& covered);
void add_summary(Matchers& matchers, Node& into, const Node& branch);

std::size_t add_width(std::size_t a, std::size_t b) {
  return a == kUnbounded || b == kUnbounded || a + b < a ? kUnbounded : a + b;
}
std::size_t mul_width(std::size_t a, std::size_t n) {
  if (a == 0 || n == 0) return 0;
  if (a == kUnbounded || n == kUnbounded || a > kUnbounded / n) return kUnbounded;
  return a * n;
}

// A throw-away compile of a piece of a pattern, to ask Oniguruma how it reads the piece. Its
// memory is the load's like any other: when there is none, the load fails for it (rather than
// take the piece for one Oniguruma does not read).
class Compiled {
 public:
  explicit Compiled(std::string_view text) {
    const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
    OnigErrorInfo info{};
    const int rc = onig_new(&regex_, begin, begin + text.size(), ONIG_OPTION_NONE,
                            ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
    if (rc == ONIGERR_MEMORY) throw std::bad_alloc();
    if (rc != ONIG_NORMAL) regex_ = nullptr;
  }
  ~Compiled() {
    if (regex_ != nullptr) onig_free(regex_);
  }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  bool ok() const { return regex_ != nullptr; }
  // The length of the match at the start of `text`, or -1.
  int match_length(std::string_view text) const {
    if (regex_ == nullptr) return -1;
    const auto* b = reinterpret_cast<const OnigUChar*>(text.data());
    return onig_match(regex_, b, b + text.size(), b, nullptr, ONIG_OPTION_NONE);
  }
  // Where the first match in `text` starts, or -1.
  int search(std::string_view text) const {
    if (regex_ == nullptr) return -1;
    const auto* b = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* e = b + text.size();
    return onig_search(regex_, b, e, b, e, nullptr, ONIG_OPTION_NONE);
  }

 private:
  OnigRegex regex_ = nullptr;
};

// Reads a pattern as Oniguruma does (ONIG_SYNTAX_DEFAULT, UTF-8). Where a piece could be read
// more than one way, Oniguruma is asked (the piece is compiled alone and tried); where it still
// cannot tell, the reading stops and the pattern is refused, so that the check never judges a
// tree other than the one searched.
class Parser {
 public:
  Parser(std::string_view p, Matchers& matchers) : p_(p), matchers_(matchers) {}
  // Reads the branches of the alternation `alt` (read before by a parser of the same pattern)
  // one by one, in full.
  Parser(std::string_view p, Matchers& matchers, const Node& alt)
      : p_(p), matchers_(matchers), i_(alt.from), depth_(alt.summary->depth), options_(alt.summary->options),
        in_group_(true) {}

  // Reads the branches of a group that opens the pattern instead of the pattern's, when it opens
  // with one; whether the group was all the pattern is known once its branches are read.
  bool enter_group() {
    if (starts("(?:")) {
      i_ = 3;
    } else if (at('(') && !starts("(?") && !starts("(*")) {
      i_ = 1;
    } else {
      return false;
    }
    depth_ = 1;
    in_group_ = true;
    return true;
  }
  bool whole() const { return !in_group_ || (ended_ && i_ == p_.size()); }
  // Whether the last branch has been read.
  bool ended() const { return ended_; }
  // The next branch of the pattern's top level (or of the group it opens with), or nothing past
  // the last. A branch the reading stopped in is a refusal saying why.
  NodePtr next_branch() {
    if (ended_) return nullptr;
    if (started_) ++i_;  // the '|' before it
    started_ = true;
    NodePtr branch = sequence();
    if (!unread_ && at(')')) {
      if (in_group_) {
        ++i_;
        ended_ = true;
        return branch;
      }
      unread("a \")\" without its group", i_, 1);
    }
    if (unread_) branch = refused(std::move(*unread_));
    if (!at('|')) ended_ = true;
    return branch;
  }

 private:
  bool at(char c) const { return i_ < p_.size() && p_[i_] == c; }
  bool starts(std::string_view s) const { return p_.substr(i_).starts_with(s); }

  // Stops the reading: the piece at `from` is one the check does not read as Oniguruma does.
  // The loops of the parser all end at the pattern's end, where this leaves them.
  NodePtr unread(std::string_view what, std::size_t from, std::size_t length) {
    return stop(fmt::format("{} \"{}\" at byte {}, which the check cannot read as Oniguruma does",
                            what, common::excerpt(p_.substr(from, length), 40), from));
  }
  NodePtr stop(std::string message) {
    if (!unread_) unread_ = std::move(message);
    i_ = p_.size();
    return make(Node::Empty, 0);
  }
  // Moves past the next `c`; false (and nothing moved) when there is none.
  bool skip_past(char c) {
    const std::size_t k = p_.find(c, i_);
    if (k == std::string_view::npos) return false;
    i_ = k + 1;
    return true;
  }

  // The branches of a group, or of the rest of one after an option switch: one, or an
  // alternation whose branches are summarized as they are read.
  NodePtr alternation() {
    const std::size_t from = i_;
    const std::uint64_t options = options_;
    NodePtr first = sequence();
    if (!at('|')) return first;
    auto n = make(Node::Alt, 0);
    n->from = from;
    n->summary = std::make_unique<Summary>();
    n->summary->pattern = p_.data();
    n->summary->options = options;
    n->summary->depth = depth_;
    add_summary(matchers_, *n, *first);
    first.reset();
    while (at('|')) {
      ++i_;
      add_summary(matchers_, *n, *sequence());
    }
    return n;
  }

  NodePtr sequence() {
    auto n = std::make_unique<Node>();
    n->kind = Node::Concat;
    n->from = i_;
    while (i_ < p_.size() && !at('|') && !at(')')) {
      NodePtr atom_node = atom();
      if (std::exchange(switching_, false)) {
        // "(?i)" in a sequence: the rest of the enclosing group, later branches included, is a
        // group with those options ("a(?i)b|c" is "a(?i:b|c)").
        if (++depth_ > kMaxDepth) return stop("groups and option switches nested more than 200 deep");
        atom_node = alternation();
        --depth_;
      } else if (!atom_node) {
        continue;
      } else {
        atom_node = quantifiers(std::move(atom_node));
      }
      n->width = add_width(n->width, atom_node->width);
      n->children.push_back(std::move(atom_node));
    }
    n->to = std::min(i_, p_.size());
    return n;
  }

  NodePtr quantifiers(NodePtr node) {
    for (int stacked = 0;; ++stacked) {
      if (stacked > kMaxDepth) return refused("quantifiers stacked more than 200 deep");
      std::size_t min = 0, max = 0;
      bool possessive = false;
      const bool interval_form = at('{');
      if (at('*')) {
        min = 0, max = kUnbounded, ++i_;
      } else if (at('+')) {
        min = 1, max = kUnbounded, ++i_;
      } else if (at('?')) {
        min = 0, max = 1, ++i_;
      } else if (!interval(min, max, possessive)) {
        return node;
      }
      auto q = std::make_unique<Node>();
      q->kind = Node::Quant;
      q->min = min;
      q->max = max;
      q->possessive = possessive;
      // A lazy or possessive mark follows the one-character quantifiers; after an interval a
      // "+" is a quantifier of its own in this syntax.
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

  // "{n}", "{n,}", "{,m}", "{n,m}"; "{n,m}" with n > m is "{m,n}" made possessive. Anything
  // else after "{" is the character "{".
  bool interval(std::size_t& min, std::size_t& max, bool& possessive) {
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
    if (max < min) std::swap(min, max), possessive = true;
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
    n->what = std::make_unique<std::string>(std::move(what));
    return n;
  }
  NodePtr char_node(std::size_t from, std::optional<char32_t> literal) {
    auto n = make(Node::Char, 1);
    n->item = CharItem{std::string(p_.substr(from, i_ - from)), from < kNowhere ? static_cast<std::uint32_t>(from) : kNowhere,
                       literal, options_};
    return n;
  }
  // Whether a bracket class holds only characters, ranges and escapes whose length is plain
  // (`[^\s\p{L}\p{N}]`, `[\r\n]`): it then ends at its first "]" as skip_class reads it.
  static bool plain_class(std::string_view t) {
    for (std::size_t i = 1; i + 1 < t.size(); ++i) {
      const char c = t[i];
      if (c == '[' || c == ']' || c == '&') return false;
      if (c != '\\') continue;
      const char e = t[++i];
      if (e == 'p' || e == 'P') {
        const std::size_t close = t.find('}', i);
        if (i + 1 >= t.size() || t[i + 1] != '{' || close == std::string_view::npos) return false;
        i = close;
      } else if (std::string_view("sSdDwWhHtnrfvae").find(e) == std::string_view::npos &&
                 (std::isalnum(static_cast<unsigned char>(e)) || static_cast<unsigned char>(e) >= 0x80)) {
        return false;
      }
    }
    return true;
  }
  // A class whose extent the parser may misjudge: Oniguruma must compile its text alone.
  NodePtr confirmed_class(std::size_t from, std::string_view what) {
    const std::string_view text = p_.substr(from, i_ - from);
    if (!confirmed_.contains(text)) {
      if (!Compiled(text).ok()) return unread(what, from, i_ - from);
      remember(text);
    }
    return char_node(from, std::nullopt);
  }
  // Texts confirmed are not asked again; a few thousand are kept, not one per item of a pattern
  // of many.
  void remember(std::string_view text) {
    if (confirmed_.size() >= 4096) confirmed_.clear();
    confirmed_.insert(text);
  }
  NodePtr control_character(std::size_t from) {
    NodePtr n = confirmed_class(from, "the control character");
    if (n->item) n->item->character = true;
    return n;
  }
  // Characters written by their codes: Oniguruma must match the text alone against exactly
  // the characters they are read as.
  NodePtr confirmed_chars(std::size_t from, const std::vector<char32_t>& chars, std::string_view what) {
    const std::string_view text = p_.substr(from, i_ - from);
    if (!confirmed_.contains(text)) {
      std::string expected;
      for (const char32_t c : chars) common::append_utf8(expected, c);
      if (chars.empty() || Compiled(fmt::format("(?:{})\\z", text)).match_length(expected) !=
                               static_cast<int>(expected.size()))
        return unread(what, from, i_ - from);
      remember(text);
    }
    if (chars.size() == 1) return char_node(from, chars[0]);
    // A sequence is a string of literals: a quantifier after it repeats its last character.
    auto n = make(Node::Concat, chars.size());
    for (const char32_t c : chars) {
      auto item = make(Node::Char, 1);
      std::string one;
      common::append_utf8(one, c);
      item->item = CharItem{regex_escape(one), kNowhere, c, options_};
      n->children.push_back(std::move(item));
    }
    return n;
  }

  NodePtr atom() {
    const std::size_t from = i_;
    const char c = p_[i_];
    if (c == '(') return group();
    if (c == '[') {
      if (!skip_class()) return unread("a \"[\" without its \"]\"", from, 1);
      if (plain_class(p_.substr(from, i_ - from))) return char_node(from, std::nullopt);
      return confirmed_class(from, "the class");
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
    if (!cp) return unread("the bytes", from, 1);
    return char_node(from, cp);
  }

  // Digits of `base` from i_, at most `most` of them (0: any number); the value, or nothing
  // without a digit or past the last code point.
  std::optional<char32_t> digits(int base, std::size_t most) {
    std::uint32_t v = 0;
    std::size_t n = 0;
    while (i_ < p_.size() && (most == 0 || n < most)) {
      const char d = p_[i_];
      const int x = d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : d >= 'A' && d <= 'F' ? d - 'A' + 10 : 99;
      if (x >= base) break;
      v = std::min<std::uint32_t>(v * base + x, 0x110000);
      ++i_, ++n;
    }
    if (n == 0 || v > 0x10FFFF) return std::nullopt;
    return static_cast<char32_t>(v);
  }

  // "\x{41 42}", "\o{101}": one character or a sequence of them.
  NodePtr braced_codes(std::size_t from, int base) {
    ++i_;  // '{'
    const std::size_t close = p_.find('}', i_);
    if (close == std::string_view::npos) return unread("a code without its \"}\"", from, i_ - from);
    std::vector<char32_t> chars;
    while (i_ < close) {
      if (at(' ')) {
        ++i_;
        continue;
      }
      const auto c = digits(base, 0);
      if (!c) break;
      chars.push_back(*c);
    }
    if (i_ != close) return unread("the code", from, close + 1 - from);
    i_ = close + 1;
    return confirmed_chars(from, chars, "the code");
  }

  // After "\C-", "\M-" or "\c": the character they change, itself maybe such an escape.
  bool control_target() {
    for (;;) {
      if (!at('\\')) return common::next_code_point(p_, i_).has_value();
      if (starts("\\C-") || starts("\\M-")) {
        i_ += 3;
      } else if (starts("\\c")) {
        i_ += 2;
      } else {
        return false;
      }
    }
  }

  NodePtr escape() {
    const std::size_t from = i_;
    ++i_;
    if (i_ >= p_.size()) return unread("a \"\\\" at the end", from, 1);
    const char c = p_[i_++];
    switch (c) {
      case 'p':
      case 'P':
        // A property's name holds no "}".
        if (!at('{') || !skip_past('}')) return unread("the property", from, 3);
        return char_node(from, std::nullopt);
      case 's': case 'S': case 'd': case 'D': case 'w': case 'W': case 'h': case 'H': case 'N':
      case 'O':
        return char_node(from, std::nullopt);
      case 'R': {
        // A line break, "\r\n" or one character. A loop before it runs without counting its way
        // back (`\w*\R` over letters), as before a literal it peeks at.
        auto n = make(Node::Char, 2);
        n->item = CharItem{"\\R", static_cast<std::uint32_t>(std::min<std::size_t>(from, kNowhere)), std::nullopt, options_, true};
        return n;
      }
      case 'X':
      case 'y':
      case 'Y':
        // A grapheme cluster (`\X` scans one whole) and its boundaries: Oniguruma tells a boundary
        // inside a run of regional indicators by counting them back to the start of the text, so
        // that even `\X` alone takes the square of such a run, and none of it is counted.
        return refused(fmt::format("the text segment escape \"{}\", whose boundary test reads back "
                                   "over the text",
                                   p_.substr(from, 2)));
      case 'b': case 'B': case 'A': case 'z': case 'Z': case 'G': case 'K':
        return make(Node::Anchor, 0);
      case 'k':
        return refused("a back-reference");
      case 'g':
        return refused("a subexpression call");
      case 'x':
        if (at('{')) return braced_codes(from, 16);
        if (const auto v = digits(16, 2)) return confirmed_chars(from, {*v}, "the code");
        return unread("the escape", from, 2);
      case 'o':
        if (at('{')) return braced_codes(from, 8);
        return unread("the escape", from, 2);
      case 'u':
        if (const auto v = digits(16, 4); v && i_ == from + 6) return confirmed_chars(from, {*v}, "the code");
        return unread("the escape", from, i_ - from);
      case '0':
        return confirmed_chars(from, {digits(8, 2).value_or(0)}, "the code");
      case 'c':
        if (!control_target()) return unread("the control character", from, i_ - from);
        return control_character(from);
      case 'C':
      case 'M':
        if (!at('-')) return unread("the escape", from, 2);
        ++i_;
        if (!control_target()) return unread("the control character", from, i_ - from);
        return control_character(from);
      default:
        if (c >= '1' && c <= '9') return refused("a back-reference");
        if (static_cast<unsigned char>(c) >= 0x80) {
          i_ = from + 1;
          const auto cp = common::next_code_point(p_, i_);
          if (!cp) return unread("the bytes", from, 2);
          return char_node(from, cp);
        }
        if (std::isalnum(static_cast<unsigned char>(c))) {
          // A letter stands for a character or a class in some syntaxes: Oniguruma tells.
          const char32_t letter = c == 't'   ? U'\t'
                                  : c == 'n' ? U'\n'
                                  : c == 'r' ? U'\r'
                                  : c == 'f' ? U'\f'
                                  : c == 'v' ? U'\v'
                                  : c == 'a' ? U'\a'
                                  : c == 'e' ? U'\x1b'
                                             : static_cast<char32_t>(c);
          return confirmed_chars(from, {letter}, "the escape");
        }
        return char_node(from, static_cast<char32_t>(c));
    }
  }

  // Past the bracket class that starts here, nested classes and escapes included; false when it
  // does not end.
  bool skip_class() {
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
      if (c == ']' && --depth == 0) return true;
    }
    i_ = p_.size();
    return false;
  }

  NodePtr group() {
    const std::size_t from = i_;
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
      if (!skip_past(')')) return unread("the callout", from, 2);
      if (!Compiled(p_.substr(from, i_ - from)).ok()) return unread("the callout", from, i_ - from);
      return make(Node::Anchor, 0);
    }
    if (at('?')) {
      ++i_;
      if (at('#')) {
        // A comment: a "\" in it escapes the next character, ")" included.
        while (i_ < p_.size() && !at(')')) i_ += at('\\') ? 2 : 1;
        if (!at(')')) return unread("a comment without its \")\"", from, 3);
        ++i_;
        return nullptr;
      }
      if (at('{')) {
        // A callout of contents, "(?{...}[tag]X)" with as many braces on each side: no callback
        // is set, so it matches nothing and never fails.
        std::size_t braces = 0;
        while (at('{')) ++braces, ++i_;
        const std::size_t end = p_.find(std::string(braces, '}'), i_);
        if (end == std::string_view::npos) return unread("the callout", from, i_ - from);
        i_ = end + braces;
        if (at('[') && !skip_past(']')) return unread("the callout", from, i_ - from);
        if (at('<') || at('>') || at('X')) ++i_;
        if (!at(')') || !Compiled(p_.substr(from, i_ + 1 - from)).ok())
          return unread("the callout", from, i_ - from);
        ++i_;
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
        } else if (!skip_past(')')) {
          return unread("the condition", from, 3);
        }
        kind = Node::Cond;
      } else if (at(':')) {
        ++i_;
      } else if (at('<') || at('\'') || starts("P<")) {
        const char end = at('\'') ? '\'' : '>';
        ++i_;
        if (!skip_past(end) || !Compiled(fmt::format("{})", p_.substr(from, i_ - from))).ok())
          return unread("the group name", from, i_ - from);
      } else {
        // Options: "(?imx-imx)" applies to the rest of the group, "(?imx-imx:...)" is a group.
        // Free spacing ("x") changes how all that follows reads; it is not read here.
        bool on = true;
        while (i_ < p_.size() && !at(':') && !at(')')) {
          const char c = p_[i_++];
          if (c == '-') {
            on = false;
            continue;
          }
          const int bit = c >= 'a' && c <= 'z' ? c - 'a' : c >= 'A' && c <= 'Z' ? 26 + c - 'A' : -1;
          if (bit < 0 || (c == 'x' && on)) return unread("the options", from, i_ - from);
          if (on) options_ |= std::uint64_t{1} << bit;
          else options_ &= ~(std::uint64_t{1} << bit);
        }
        if (i_ >= p_.size() || !Compiled(fmt::format("{})", p_.substr(from, i_ - from))).ok())
          return unread("the options", from, i_ - from);
        if (at(')')) {
          ++i_;
          switching_ = true;
          return nullptr;
        }
        ++i_;
      }
    }
    NodePtr body = alternation();
    options_ = outer_options;
    if (!unread_ && !at(')')) return unread("a group without its \")\"", from, 1);
    if (kind == Node::Group) return close(std::move(body));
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
  Matchers& matchers_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::uint64_t options_ = 0;
  bool switching_ = false;  // the last atom was an option switch
  bool started_ = false, ended_ = false;  // top-level branches read
  bool in_group_ = false;                 // reading those of a group opening the pattern
  std::optional<std::string> unread_;
  std::unordered_set<std::string_view> confirmed_;  // texts Oniguruma has confirmed
};

// Whether a node matches, wherever it is tried: nothing that can fail.
bool always_matches(const Node& n) {
  switch (n.kind) {
    case Node::Empty:
      return true;
    case Node::Quant:
      return n.min == 0 || always_matches(*n.children[0]);
    case Node::Atomic:
      return always_matches(*n.children[0]);
    case Node::Concat:
      for (const auto& c : n.children)
        if (!always_matches(*c)) return false;
      return true;
    case Node::Alt:
      return n.summary->always;
    default:
      return false;
  }
}

// The node that a sequence of one item (callouts aside), perhaps in sequences of one, stands for.
const Node& unwrap(const Node& n) {
  const Node* p = &n;
  for (;;) {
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

// The single character item a node starts with, as Oniguruma finds it to make loops possessive.
const CharItem* head_item(const Node& n) {
  switch (n.kind) {
    case Node::Char:
      return n.item ? &*n.item : nullptr;
    case Node::Quant:
      return n.min > 0 ? head_item(*n.children[0]) : nullptr;
    case Node::Look:
      return n.look_ahead ? head_item(*n.children[0]) : nullptr;
    case Node::Concat:
      return n.children.empty() ? nullptr : head_item(*n.children[0]);
    default:
      return nullptr;
  }
}

// Whether a node may start with a literal character that Oniguruma peeks at after a loop: the
// loop then stops only where that character follows (pushing no backtracking point elsewhere),
// so that a run of the loop's characters without it is scanned at no counted cost. Taken as
// possible wherever the literal or a one-character class may be found.
bool may_start_with_literal(const Node& n) {
  switch (n.kind) {
    case Node::Char: {
      if (!n.item) return false;
      if (n.item->literal || n.item->character) return true;
      const std::string_view t = n.item->text;
      if (t.size() < 3 || t.front() != '[' || t[1] == '^') return false;
      std::size_t i = 1;
      if (t[i] == '\\') i += 2;
      else if (!common::next_code_point(t, i)) return true;
      return i + 1 >= t.size();
    }
    case Node::Quant:
      return n.min > 0 && may_start_with_literal(*n.children[0]);
    case Node::Look:
      return n.look_ahead && may_start_with_literal(*n.children[0]);
    case Node::Atomic:
    case Node::Cond:
      return may_start_with_literal(*n.children[0]);
    case Node::Concat:
      for (const auto& c : n.children)
        if (c->kind != Node::Empty) return may_start_with_literal(*c);
      return false;
    default:
      return false;
  }
}

// Whether a loop's body matches a fixed string of items, pushing no backtracking point of its own
// (no choice, no loop inside).
bool fixed_items(const Node& n) {
  switch (n.kind) {
    case Node::Empty:
    case Node::Char:
      return true;
    case Node::Concat:
      return std::all_of(n.children.begin(), n.children.end(), [](const auto& c) { return fixed_items(*c); });
    case Node::Atomic:
      // An atomic group leaves no way back into it.
      return fixed_items(*n.children[0]);
    default:
      return false;
  }
}

// The item a loop repeats, when it is a single character or a literal string, groups around it
// aside (Oniguruma makes only such loops possessive by itself).
const CharItem* loop_item(const Node& loop_body) {
  const Node* inner = &unwrap(loop_body);
  while (inner->kind == Node::Atomic) inner = &unwrap(*inner->children[0]);
  const Node& body = *inner;
  if (body.kind == Node::Char) return body.item ? &*body.item : nullptr;
  if (body.kind != Node::Concat || body.children.empty()) return nullptr;
  const Node* first = nullptr;
  for (const auto& c : body.children) {
    if (c->kind == Node::Empty) continue;
    if (c->kind != Node::Char || !c->item || !c->item->literal) return nullptr;
    if (first == nullptr) first = c.get();
  }
  return first ? &*first->item : nullptr;
}

// An item compiled alone, to try characters on.
class Matcher {
 public:
  explicit Matcher(const CharItem& item) : compiled_(item.text) {}

  bool compiled() const { return compiled_.ok(); }

  // Whether the item matches `c`; true when unsure.
  bool matches(char32_t c) const {
    if (!compiled_.ok()) return true;
    std::string s;
    common::append_utf8(s, c);
    return compiled_.match_length(s) == static_cast<int>(s.size());
  }
  // Where in `text` the first character it matches starts, or -1.
  int search(std::string_view text) const { return compiled_.search(text); }

 private:
  Compiled compiled_;
};

// Items compiled once however many items they are compared with. The check compares items of
// nearby branches only, so a few recent ones are kept: a pattern of many branches does not keep
// a compiled item per branch until the check ends.
class Matchers {
 public:
  const Matcher& of(const CharItem& item) {
    key_.assign(item.text);
    key_.append(reinterpret_cast<const char*>(&item.options), sizeof item.options);
    if (const auto found = compiled_.find(key_); found != compiled_.end()) return *found->second;
    if (compiled_.size() >= kKept) compiled_.clear();
    return *compiled_.emplace(key_, std::make_unique<Matcher>(item)).first->second;
  }

 private:
  // More than the items of the branches one loop is compared with.
  static constexpr std::size_t kKept = 8 * (kBranchesAfterLoop + 1);
  std::unordered_map<std::string, std::unique_ptr<Matcher>> compiled_;
  std::string key_;
};

// Whether `item` matches `c`, the literal's character without compiling; true when unsure.
bool item_matches(Matchers& matchers, const CharItem& item, char32_t c) {
  if (item.literal) return *item.literal == c;
  return matchers.of(item).matches(c);
}

// Whether two items may be taken by Oniguruma to share no character: unless a character both
// match is found.
bool may_be_exclusive(Matchers& matchers, const CharItem& a, const CharItem& b) {
  // An item Oniguruma does not compile alone cannot be tried: it may be anything.
  for (const CharItem* x : {&a, &b})
    if (!x->literal && !matchers.of(*x).compiled()) return true;
  auto both = [&](char32_t c) { return item_matches(matchers, a, c) && item_matches(matchers, b, c); };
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
  return a.text == b.text && a.options == b.options && a.literal == b.literal;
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
  return body.kind == Node::Char && body.item && body.width == 1 ? &*body.item : nullptr;
}

// A character item, optional or not, before the loop of a branch (the " ?" of ` ?\p{L}+`): it
// matches at most one character in at most two ways, so that each start scans the loop's run at
// most twice.
const CharItem* prefix_item(const Node& n) {
  const Node* item = &n;
  if (n.kind == Node::Quant) {
    if (n.min > 1 || n.max != 1) return nullptr;
    item = &unwrap(*n.children[0]);
  }
  return item->kind == Node::Char && item->item && item->width == 1 ? &*item->item : nullptr;
}
constexpr std::size_t kMostPrefixItems = 2;

bool same_prefix_node(const Node& a, const Node& b) {
  if (a.kind != b.kind || !same_item(*prefix_item(a), *prefix_item(b))) return false;
  return a.kind != Node::Quant || (a.min == b.min && a.greedy == b.greedy && a.possessive == b.possessive);
}

// Whether a node can match only from a position whose character is outside `c`.
bool starts_outside(Matchers& matchers, const Node& n, const CharItem& c) {
  switch (n.kind) {
    case Node::Char:
      return n.item && surely_disjoint(matchers, *n.item, c);
    case Node::Quant:
      return n.min >= 1 && starts_outside(matchers, *n.children[0], c);
    case Node::Alt: {
      // As each item it holds compares with `c` (surely_disjoint).
      const Summary& s = *n.summary;
      if (s.anywhere || c.options != 0) return false;
      for (const char32_t x : s.literals)
        if (!surely(matchers, c, x, false)) return false;
      for (const Summary::Written x : s.classes) {
        const std::string_view text(s.pattern + x.at, x.size);
        if (!surely_disjoint(matchers, CharItem{std::string(text), x.at, std::nullopt, 0}, c)) return false;
      }
      return true;
    }
    case Node::Concat:
      for (const auto& b : n.children)
        if (b->kind != Node::Empty) return starts_outside(matchers, *b, c);
      return false;
    default:
      return false;
  }
}

// The items a branch can start with, as starts_outside finds them.
void add_starts(Summary& s, const Node& n) {
  if (s.anywhere) return;
  switch (n.kind) {
    case Node::Char:
      if (!n.item || n.item->options != 0) {
        s.anywhere = true;
      } else if (n.item->literal) {
        s.literals.push_back(*n.item->literal);
      } else {
        const CharItem& item = *n.item;
        if (item.at == kNowhere || item.text.size() >= kNowhere) s.anywhere = true;
        else s.classes.push_back({item.at, static_cast<std::uint32_t>(item.text.size())});
      }
      break;
    case Node::Quant:
      if (n.min >= 1) add_starts(s, *n.children[0]);
      else s.anywhere = true;
      break;
    case Node::Alt: {
      const Summary& inner = *n.summary;
      s.anywhere = s.anywhere || inner.anywhere;
      s.literals.insert(s.literals.end(), inner.literals.begin(), inner.literals.end());
      s.classes.insert(s.classes.end(), inner.classes.begin(), inner.classes.end());
      break;
    }
    case Node::Concat: {
      const auto first = std::find_if(n.children.begin(), n.children.end(),
                                      [](const NodePtr& c) { return c->kind != Node::Empty; });
      if (first == n.children.end()) s.anywhere = true;
      else add_starts(s, **first);
      break;
    }
    default:
      s.anywhere = true;
  }
  if (s.anywhere) {
    s.literals = {};
    s.classes = {};
    s.kept_sorted = 0;
  } else if (s.literals.size() + s.classes.size() > 2 * s.kept_sorted + 64) {
    // Sorted now and then, so that the distinct items are kept in time linear in the branches.
    std::sort(s.literals.begin(), s.literals.end());
    s.literals.erase(std::unique(s.literals.begin(), s.literals.end()), s.literals.end());
    std::sort(s.classes.begin(), s.classes.end());
    s.classes.erase(std::unique(s.classes.begin(), s.classes.end()), s.classes.end());
    s.kept_sorted = s.literals.size() + s.classes.size();
  }
}

// Whether a branch, tried where a run of two or more of `c`'s characters starts (after the same
// `prefix` as the loop's), matches all the run but for its last character: the same prefix, a
// loop over the same item, not lazy, that the run satisfies, then either only what always
// matches, or only negative look-aheads at what `c` cannot be (the loop gives back one character
// and they hold before it, as in `\s+(?!\S)`).
bool covers_run(Matchers& matchers, const std::vector<const Node*>& branch,
                std::span<const Node* const> prefix, const CharItem& c) {
  if (branch.size() <= prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (prefix_item(*branch[k]) == nullptr || !same_prefix_node(*branch[k], *prefix[k])) return false;
  const Node& loop = *branch[prefix.size()];
  const CharItem* item = run_item(loop);
  if (item == nullptr || !same_item(*item, c) || loop.min > 1) return false;
  const auto rest = std::span(branch).subspan(prefix.size() + 1);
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

// "(?i)" and the like for the options of an item.
std::string options_text(std::uint64_t options) {
  std::string letters;
  for (int bit = 0; bit < 52; ++bit)
    if (options & (std::uint64_t{1} << bit)) letters.push_back(static_cast<char>(bit < 26 ? 'a' + bit : 'A' + bit - 26));
  return letters.empty() ? std::string() : "(?" + letters + ")";
}

// The first character, ASCII or among the probes beyond it, that `item` matches (or, `want`
// false, does not), if any.
std::optional<char32_t> first_char(Matchers& matchers, const CharItem& item, bool ascii, bool want) {
  auto candidate = [&](std::size_t k) -> char32_t { return ascii ? static_cast<char32_t>(k + 1) : kProbes[k]; };
  const std::size_t count = ascii ? 0x7F : std::size(kProbes);
  if (want && !item.literal) {
    // One search over all the candidates instead of a match for each.
    static const auto texts = [] {
      std::array<std::pair<std::string, std::vector<std::size_t>>, 2> out;
      for (int a = 0; a < 2; ++a) {
        const std::size_t n = a == 0 ? 0x7F : std::size(kProbes);
        for (std::size_t k = 0; k < n; ++k) {
          out[a].second.push_back(out[a].first.size());
          common::append_utf8(out[a].first, a == 0 ? static_cast<char32_t>(k + 1) : kProbes[k]);
        }
      }
      return out;
    }();
    const auto& [text, offsets] = texts[ascii ? 0 : 1];
    const int at = matchers.of(item).search(text);
    if (at < 0) return std::nullopt;
    const auto k = std::lower_bound(offsets.begin(), offsets.end(), static_cast<std::size_t>(at)) - offsets.begin();
    return static_cast<std::size_t>(k) < count ? std::optional(candidate(k)) : std::nullopt;
  }
  for (std::size_t k = 0; k < count; ++k)
    if (item_matches(matchers, item, candidate(k)) == want) return candidate(k);
  return std::nullopt;
}

// Oniguruma's own answer to what the reading of a covered loop claims: the branches from the
// loop's to the one that takes its run, compiled alone, match a run of the loop's characters
// (after the prefix's, if it has them) to the run's last character or past it, whatever follows
// the run. A pattern that Oniguruma reads otherwise (a construct misread by the parser) fails
// this on some run.
bool oniguruma_agrees(Matchers& matchers, std::string_view pattern, const Node& from_branch,
                      const Node& to_branch, std::span<const Node* const> prefix, const CharItem& c) {
  const Compiled branches(options_text(c.options) +
                          std::string(pattern.substr(from_branch.from, to_branch.to - from_branch.from)));
  if (!branches.ok()) return false;
  // An ASCII character of the run and another beyond ASCII, and likewise of what may end it.
  std::vector<char32_t> runs, endings;
  for (const bool ascii : {true, false}) {
    if (const auto x = first_char(matchers, c, ascii, true)) runs.push_back(*x);
    if (const auto x = first_char(matchers, c, ascii, false)) endings.push_back(*x);
  }
  if (runs.empty()) {
    if (const auto listed = listed_chars(c); listed && !listed->empty()) runs.push_back(listed->front());
  }
  if (runs.empty()) return false;
  std::string lead;
  for (const Node* p : prefix) {
    const CharItem& item = *prefix_item(*p);
    if (!item.literal) return false;
    common::append_utf8(lead, *item.literal);
  }
  for (const char32_t x : runs) {
    std::string run;
    for (int k = 0; k < 6; ++k) common::append_utf8(run, x);
    std::string one;
    common::append_utf8(one, x);
    for (const std::string& before : {std::string(), lead}) {
      for (std::size_t e = 0; e <= endings.size(); ++e) {
        std::string text = before + run;
        if (e < endings.size()) common::append_utf8(text, endings[e]);
        if (branches.match_length(text) < static_cast<int>(before.size() + run.size() - one.size())) return false;
      }
    }
  }
  return true;
}

// Unbounded possessive (or self-possessive) loops over one character item that start a branch
// of the pattern (perhaps after an optional character) and whose scans a later branch takes
// whole when theirs fails.
//
// The split searches from where the last match ended, trying each start in turn. A scan that is
// then dropped costs its length, and the next start scans the same text again: the square of the
// run's length. When the loop `c` starts a branch, the scan at a start is the run of `c`'s
// characters there. Should the rest of the branch fail, the branches after it are tried at that
// start: if one takes the run but for a character, the next search starts at the run's end and
// the scan cost what the match took. Branches between them must stay out of the way: those that
// cannot start inside the run, and those that match short of its end at most once in it (the
// next start then meets the run again, scanned at most once more). So `\s++$|\s+(?!\S)|\s` and
// `\w+\W|\w+|\W` are linear, while `\s*\S+` alone or `\s++$|\s|\s+(?!\S)` are not. An optional
// character before the loop is taken or not, and the later branch must start with the same:
// ` ?\p{L}+'\p{L}+| ?\p{L}+` is linear too. Oniguruma confirms each such reading on runs.
// A loop looks at most kBranchesAfterLoop branches on, so that the work stays in proportion to
// the pattern. The result is sorted.
const Node* covered_loop(Matchers& matchers, std::string_view pattern,
                         std::span<const Node* const> branches) {
  const std::vector<const Node*> branch = spine(*branches[0]);
  std::size_t k = 0;
  while (k < branch.size() && k < kMostPrefixItems && prefix_item(*branch[k]) && !run_item(*branch[k])) ++k;
  if (k >= branch.size()) return nullptr;
  const CharItem* c = run_item(*branch[k]);
  if (c == nullptr) return nullptr;
  const auto prefix = std::span(branch).first(k);
  for (std::size_t j = 1; j < branches.size() && j <= kBranchesAfterLoop; ++j) {
    const std::vector<const Node*> later = spine(*branches[j]);
    if (covers_run(matchers, later, prefix, *c))
      return oniguruma_agrees(matchers, pattern, *branches[0], *branches[j], prefix, *c) ? branch[k] : nullptr;
    const bool out_of_the_way = !later.empty() && (starts_outside(matchers, *later[0], *c) ||
                                                   matches_once_in_run(matchers, later, *c));
    if (!out_of_the_way) return nullptr;
  }
  return nullptr;
}

// Walks the tree; `rest_matches`: whatever follows the node always matches; `next`: the node
// after it in its sequence (Oniguruma looks at it to make a loop possessive); `covered`: loops
// whose dropped scans a later branch takes (covered_loops).
std::optional<std::string> check(Matchers& matchers, const Node& n, bool rest_matches,
                                 const Node* next, const std::vector<const Node*>& covered) {
  switch (n.kind) {
    case Node::Refused:
      return *n.what;
    case Node::Alt:
      return rest_matches ? n.summary->refusal_when_rest_matches : n.summary->refusal;
    case Node::Look:
      if (n.children[0]->width == kUnbounded) return std::string("a look-around over text of unbounded length");
      return check(matchers, *n.children[0], true, nullptr, covered);
    case Node::Atomic:
      if (n.children[0]->width == kUnbounded && !rest_matches)
        return std::string("an atomic group over text of unbounded length, followed by more that can fail");
      return check(matchers, *n.children[0], rest_matches, nullptr, covered);
    case Node::Cond:
      return check(matchers, *n.children[0], rest_matches, nullptr, covered);
    case Node::Concat: {
      std::vector<bool> rest(n.children.size() + 1, rest_matches);
      for (std::size_t i = n.children.size(); i-- > 0;)
        rest[i] = rest[i + 1] && always_matches(*n.children[i]);
      for (std::size_t i = 0; i < n.children.size(); ++i) {
        const Node* after = i + 1 < n.children.size() ? n.children[i + 1].get() : next;
        if (auto e = check(matchers, *n.children[i], rest[i + 1], after, covered)) return e;
      }
      return std::nullopt;
    }
    case Node::Quant: {
      const Node& body = *n.children[0];
      const bool is_covered = std::binary_search(covered.begin(), covered.end(), &n, std::less<>{});
      if (n.width == kUnbounded && !rest_matches && !is_covered) {
        if (n.possessive) return std::string("a possessive quantifier over text of unbounded length, followed by more that can fail");
        if (n.greedy && n.max == kUnbounded && next != nullptr) {
          const CharItem* item = loop_item(body);
          const CharItem* following = head_item(*next);
          if (n.min <= 1 && item != nullptr && following != nullptr && may_be_exclusive(matchers, *item, *following))
            return std::string("a loop that Oniguruma may run without backtracking (nothing it repeats can start what follows), "
                               "over text of unbounded length, followed by more that can fail");
          if (fixed_items(body) && may_start_with_literal(*next))
            return std::string("a loop that Oniguruma may run without backtracking until the character after it comes, "
                               "over text of unbounded length, followed by more that can fail");
        }
      }
      // After a pass through the body the loop may end, if it has had its least passes.
      return check(matchers, body, rest_matches && n.min <= 1, nullptr, covered);
    }
    default:
      return std::nullopt;
  }
}

void add_summary(Matchers& matchers, Node& into, const Node& branch) {
  Summary& s = *into.summary;
  into.width = std::max(into.width, branch.width);
  s.always = s.always || always_matches(branch);
  if (!s.refusal_when_rest_matches) {
    // A branch refuses when what follows it always matches only if it refuses when that fails.
    auto refusal = check(matchers, branch, false, nullptr, {});
    if (refusal) s.refusal_when_rest_matches = check(matchers, branch, true, nullptr, {});
    if (!s.refusal) s.refusal = std::move(refusal);
  }
  add_starts(s, branch);
}

// The top-level branches are read and checked one after the other, each kept only while the
// branches before it may compare their loops with it: a pattern of many branches is never held
// whole. A pattern of one branch that stands for an alternation has that alternation's branches
// read again one after the other the same way.
std::optional<std::string> check_branches(Matchers& matchers, Parser& parser, std::string_view pattern) {
  std::deque<NodePtr> window;
  std::vector<const Node*> branches;  // the window's, kept to spare an allocation a branch
  auto check_first = [&]() -> std::optional<std::string> {
    branches.clear();
    for (const auto& b : window) branches.push_back(b.get());
    const Node* loop = covered_loop(matchers, pattern, branches);
    const NodePtr first = std::move(window.front());
    window.pop_front();
    return check(matchers, *first, true, nullptr,
                 loop ? std::vector<const Node*>{loop} : std::vector<const Node*>{});
  };
  while (NodePtr branch = parser.next_branch()) {
    window.push_back(std::move(branch));
    if (window.size() == 1 && parser.ended()) {
      const Node& top = unwrap(*window.front());
      if (top.kind != Node::Alt) return check(matchers, *window.front(), true, nullptr, {});
      Parser alternation(pattern, matchers, top);
      window.clear();
      return check_branches(matchers, alternation, pattern);
    }
    if (window.size() > kBranchesAfterLoop)
      if (auto e = check_first()) return e;
  }
  while (!window.empty())
    if (auto e = check_first()) return e;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> excessive_nesting(std::string_view p) {
  // What is open where the scan is: groups, classes, and the option switches of each group.
  enum Open : char { Paren, Bracket, Switch };
  std::vector<Open> open;
  std::size_t stacked = 0;  // quantifiers on the last atom
  auto too_deep = [&](std::size_t more) { return open.size() + more > static_cast<std::size_t>(kMaxPatternNesting); };
  const auto refusal = [] {
    return fmt::format("nests groups, classes, quantifiers or escapes more than {} deep", kMaxPatternNesting);
  };
  auto starts = [&](std::size_t i, std::string_view s) { return p.substr(i).starts_with(s); };
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    const bool in_class = !open.empty() && open.back() == Bracket;
    if (!in_class && (c == '*' || c == '+' || c == '?' || c == '{')) {
      // A quantifier on the one before it: "{" and what may be an interval count as one.
      std::size_t end = i + 1;
      if (c == '{') {
        while (end < p.size() && (std::isdigit(static_cast<unsigned char>(p[end])) || p[end] == ',')) ++end;
        end = end < p.size() && p[end] == '}' ? end + 1 : i + 1;
      }
      if (too_deep(++stacked)) return refusal();
      i = end;
      continue;
    }
    stacked = 0;
    if (c == '\\') {
      // `\M-`, `\C-` and `\c` take the escape after them, itself maybe one of them.
      std::size_t chain = 0;
      for (;;) {
        if (starts(i, "\\M-") || starts(i, "\\C-")) {
          i += 3;
        } else if (starts(i, "\\c")) {
          i += 2;
        } else {
          break;
        }
        if (too_deep(++chain)) return refusal();
      }
      i += i < p.size() && p[i] == '\\' ? 2 : 1;
    } else if (c == '[') {
      open.push_back(Bracket);
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      if (i < p.size() && p[i] == ']') ++i;  // a leading ']' is a character of the class
    } else if (c == ']' && in_class) {
      open.pop_back();
      ++i;
    } else if (in_class) {
      ++i;
    } else if (starts(i, "(?#")) {
      // A comment, where a "\" escapes the next character.
      i += 3;
      while (i < p.size() && p[i] != ')') i += p[i] == '\\' ? 2 : 1;
      ++i;
    } else if (starts(i, "(?{")) {
      // A callout's contents end at as many braces as opened them.
      open.push_back(Paren);
      std::size_t braces = 0;
      for (i += 2; i < p.size() && p[i] == '{'; ++i) ++braces;
      const std::size_t end = p.find(std::string(braces, '}'), i);
      i = end == std::string_view::npos ? p.size() : end + braces;
    } else if (c == '(') {
      // "(?i)" alone opens a group for the rest of the enclosing one.
      std::size_t k = i + 1;
      if (k < p.size() && p[k] == '?') {
        ++k;
        while (k < p.size() && (std::isalpha(static_cast<unsigned char>(p[k])) || p[k] == '-')) ++k;
      }
      const bool switch_alone = k > i + 2 && k < p.size() && p[k] == ')';
      open.push_back(switch_alone ? Switch : Paren);
      // Past the "?" or "*" that says what the group is: no quantifier.
      const bool marked = i + 1 < p.size() && (p[i + 1] == '?' || p[i + 1] == '*');
      i = switch_alone ? k + 1 : i + 1 + marked;
    } else if (c == ')') {
      while (!open.empty() && open.back() == Switch) open.pop_back();
      if (!open.empty()) open.pop_back();
      ++i;
    } else {
      ++i;
    }
    if (too_deep(0)) return refusal();
  }
  return std::nullopt;
}

std::optional<std::string> uncountable_construct(std::string_view pattern) {
  // A pattern that is one group of many branches is read as if they were the pattern's (what
  // follows the group always matches, and the branches compiled alone read as in it). Should
  // the group end before the pattern, the pattern is read again as it is. A refusal stands
  // either way: more after the group only takes exemptions away.
  Matchers matchers;
  {
    Parser parser(pattern, matchers);
    if (parser.enter_group()) {
      auto refusal = check_branches(matchers, parser, pattern);
      if (refusal || parser.whole()) return refusal;
    }
  }
  Parser parser(pattern, matchers);
  return check_branches(matchers, parser, pattern);
}

}  // namespace corvane::tokenizer
