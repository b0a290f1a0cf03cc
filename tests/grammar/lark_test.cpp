#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <regex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "grammar/earley_parser.h"
#include "grammar/lark_grammar.h"
#include "grammar/lark_matcher.h"
#include "grammar/matcher.h"
#include "grammar/regex.h"
#include "grammar/token_index.h"
#include "common/memory_limit.h"
#include "common/utf8.h"
#include "vocab_support.h"

namespace corvane::grammar {
namespace {

struct NamedGrammar {
  const char* name;
  const char* text;
};

const NamedGrammar kGrammars[] = {
    {"json", R"G(
?start: value
?value: object
      | array
      | string
      | SIGNED_NUMBER
      | "true" | "false" | "null"
array  : "[" [value ("," value)*] "]"
object : "{" [pair ("," pair)*] "}"
pair   : string ":" value
string : ESCAPED_STRING
%import common.ESCAPED_STRING
%import common.SIGNED_NUMBER
%import common.WS
%ignore WS
)G"},
    {"arithmetic", R"G(
?start: sum
?sum: product
    | sum "+" product -> add
    | sum "-" product -> sub
?product: atom
    | product "*" atom
    | product "/" atom
?atom: NUMBER | "-" atom | NAME | "(" sum ")"
%import common.NUMBER
%import common.CNAME -> NAME
%import common.WS_INLINE
%ignore WS_INLINE
)G"},
    {"sql", R"G(
start: select_stmt ";"?
select_stmt: "SELECT"i select_list "FROM"i NAME where? order?
select_list: "*" | column ("," column)*
column: NAME ("." NAME)?
where: "WHERE"i condition
?condition: comparison | condition "AND"i comparison | condition "OR"i comparison
comparison: column OP value
OP: "=" | "<>" | "<=" | ">=" | "<" | ">"
?value: column | NUMBER | STRING
order: "ORDER"i "BY"i column ("ASC"i | "DESC"i)?
STRING: /'[^'\n]{0,12}'/
NAME.1: CNAME
%import common (CNAME, NUMBER, WS)
%ignore WS
)G"},
    {"ini", R"G(
start: line*
?line: section _NL | pair _NL | _NL
section: "[" NAME "]"
pair: NAME "=" VALUE
NAME: /[A-Za-z_][A-Za-z0-9_.]*/
VALUE: /[^\s=;\[\]][^\n;]*/
COMMENT: /;[^\n]*/
_NL: /\r?\n/
%ignore COMMENT
%ignore /[ \t]+/
)G"},
    {"list", R"G(
start: list
list: list "," item | item
item: WORD | INT | "(" list ")"
%import common (WORD, INT, WS)
%ignore WS
)G"},
};

// Random sentences of a grammar: random derivations (the shortest ones past a depth), each
// terminal a random text of its automaton, lexemes joined by a space (every grammar here
// ignores spaces).
class SentenceGenerator {
 public:
  SentenceGenerator(LarkGrammar g, unsigned seed) : g_(std::move(g)), rng_(seed) {
    for (const auto& t : g_.terminals) regexes_.push_back(std::move(*Regex::compile(t.pattern)));
    height_.assign(g_.nonterminals.size(), INT_MAX);
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& r : g_.rules) {
        int h = 1;
        for (auto s : r.rhs)
          if (s < 0) h = std::max(h, height_[LarkGrammar::nonterminal_index(s)] == INT_MAX
                                         ? INT_MAX : height_[LarkGrammar::nonterminal_index(s)] + 1);
        if (h < height_[r.lhs]) {
          height_[r.lhs] = h;
          changed = true;
        }
      }
    }
  }

  std::string sentence() {
    std::vector<std::string> lexemes;
    derive(g_.start, 0, lexemes);
    std::string out;
    for (std::size_t i = 0; i < lexemes.size(); ++i) out += (i ? " " : "") + lexemes[i];
    return out;
  }

 private:
  int rule_height(const LarkGrammar::Rule& r) const {
    int h = 1;
    for (auto s : r.rhs)
      if (s < 0) h = std::max(h, height_[LarkGrammar::nonterminal_index(s)] + 1);
    return h;
  }

  void derive(int nt, int depth, std::vector<std::string>& out) {
    std::vector<const LarkGrammar::Rule*> choices;
    for (const auto& r : g_.rules)
      if (r.lhs == nt) choices.push_back(&r);
    const LarkGrammar::Rule* pick = nullptr;
    if (depth > 6) {
      for (auto* r : choices)
        if (!pick || rule_height(*r) < rule_height(*pick)) pick = r;
    } else {
      pick = choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(rng_)];
    }
    for (auto s : pick->rhs) {
      if (s < 0) derive(LarkGrammar::nonterminal_index(s), depth + 1, out);
      else out.push_back(terminal_text(regexes_[s]));
    }
  }

  std::string terminal_text(Regex& re) {
    std::string out;
    Regex::State s = re.start();
    while (true) {
      if (re.accepting(s) && (out.size() >= 6 || std::bernoulli_distribution(0.35)(rng_))) return out;
      if (out.size() >= 6) return out + shortest_completion(re, s);
      std::vector<std::uint8_t> printable, any;
      for (int b = 0; b < 256; ++b) {
        if (re.step(s, static_cast<std::uint8_t>(b)) == Regex::kDead) continue;
        any.push_back(static_cast<std::uint8_t>(b));
        if (b >= 0x20 && b < 0x7F) printable.push_back(static_cast<std::uint8_t>(b));
      }
      if (any.empty()) return out;  // accepting, and nothing follows
      const auto& from = printable.empty() ? any : printable;
      const auto b = from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
      out.push_back(static_cast<char>(b));
      s = re.step(s, b);
    }
  }

  static std::string shortest_completion(Regex& re, Regex::State from) {
    std::map<Regex::State, std::pair<Regex::State, std::uint8_t>> parent;
    std::deque<Regex::State> queue{from};
    parent[from] = {from, 0};
    while (!queue.empty()) {
      const auto s = queue.front();
      queue.pop_front();
      if (re.accepting(s)) {
        std::string path;
        for (auto at = s; at != from; at = parent[at].first) path.insert(path.begin(), static_cast<char>(parent[at].second));
        return path;
      }
      for (int b = 0x20; b < 0x17F; ++b) {  // printable bytes first
        const auto byte = static_cast<std::uint8_t>(b & 0xFF);
        const auto n = re.step(s, byte);
        if (n != Regex::kDead && !parent.contains(n)) {
          parent[n] = {s, byte};
          queue.push_back(n);
        }
      }
    }
    return {};
  }

  LarkGrammar g_;
  std::mt19937 rng_;
  std::vector<Regex> regexes_;
  std::vector<int> height_;
};

// Every single byte is a token; the end of sequence is id 256.
std::shared_ptr<const TokenEnv> byte_env() {
  std::vector<std::string> texts;
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  texts.emplace_back();
  return std::make_shared<TokenEnv>(TokenEnv::from_texts(texts, 256));
}

std::unique_ptr<LarkMatcher> matcher_for(const char* grammar, std::shared_ptr<const TokenEnv> env) {
  auto m = LarkMatcher::create(grammar, std::move(env));
  if (!m) ADD_FAILURE() << m.error().message();
  return m ? std::move(*m) : nullptr;
}

// A grammar compiled once over `index`, for the matchers of many texts (as an engine shares it).
std::shared_ptr<CompiledLark> compiled_for(const char* grammar, std::shared_ptr<TokenIndex> index) {
  auto parsed = LarkGrammar::parse(grammar);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().message();
    return nullptr;
  }
  auto compiled = CompiledLark::create(std::move(*parsed), std::move(index));
  if (!compiled) ADD_FAILURE() << compiled.error().message();
  return compiled ? std::move(*compiled) : nullptr;
}

// The offset of the first byte the matcher rejects, or the text's size when all pass.
std::size_t rejected_at(LarkMatcher& m, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!m.consume_token(static_cast<std::uint8_t>(text[i]))) return i;
  return text.size();
}

TEST(LarkMatcher, RandomSentencesAreAcceptedByteByByte) {
  const auto env = byte_env();
  for (const auto& g : kGrammars) {
    auto parsed = LarkGrammar::parse(g.text);
    ASSERT_TRUE(parsed) << g.name << ": " << parsed.error().message();
    SentenceGenerator gen(*parsed, 7);
    const auto compiled = compiled_for(g.text, std::make_shared<TokenIndex>(env));
    ASSERT_TRUE(compiled);
    for (int i = 0; i < 40; ++i) {
      const std::string s = gen.sentence();
      auto m = std::make_unique<LarkMatcher>(compiled);
      EXPECT_EQ(rejected_at(*m, s), s.size()) << g.name << ": " << s;
      EXPECT_TRUE(m->consume_token(256)) << g.name << " cannot end after: " << s;
    }
  }
}

TEST(LarkMatcher, MasksEqualTokenByTokenCheckUnderRealVocabularies) {
  struct Vocab {
    const char* name;
    TokenId eos;
  };
  for (const Vocab v : {Vocab{"llama2", 2}, Vocab{"qwen3", 151645}}) {
    const auto& tok = testing::real_tokenizer(v.name);
    const auto env = std::make_shared<TokenEnv>(TokenEnv::from_tokenizer(tok, tok.vocab_size(), v.eos));
    const auto index = std::make_shared<TokenIndex>(env);
    for (const auto& g : kGrammars) {
      SentenceGenerator gen(*LarkGrammar::parse(g.text), 11);
      for (int i = 0; i < 2; ++i) {
        const std::string s = gen.sentence();
        auto ids = tok.encode(s, false);
        ASSERT_TRUE(ids);
        // Compiled afresh for each text: the masks checked are all computed anew.
        const auto compiled = compiled_for(g.text, index);
        ASSERT_TRUE(compiled);
        auto m = std::make_unique<LarkMatcher>(compiled);
        for (std::size_t k = 0; k <= ids->size(); ++k) {
          const TokenId next = k < ids->size() ? (*ids)[k] : v.eos;
          auto answer = m->next_tokens();
          ASSERT_TRUE(answer) << answer.error().message();
          if (answer->kind == NextTokens::Kind::Stop) {
            EXPECT_EQ(next, v.eos) << g.name << " stopped early in " << s;
            break;
          }
          const TokenMask& mask = *answer->allowed;
          std::size_t differ = 0;
          for (TokenId id = 0; id < env->vocab_size(); ++id)
            if (mask.test(id) != m->allows(id) && differ++ < 3)
              ADD_FAILURE() << v.name << " " << g.name << " step " << k << " token " << id
                            << " mask " << mask.test(id) << " in " << s;
          ASSERT_EQ(differ, 0u);
          ASSERT_TRUE(mask.test(next)) << v.name << " " << g.name << " step " << k << " in " << s;
          ASSERT_TRUE(m->consume_token(next));
        }
      }
    }
  }
}

TEST(LarkMatcher, MutatedSentencesAreRejectedExactlyThere) {
  const auto env = byte_env();
  std::mt19937 rng(3);
  for (const auto& g : kGrammars) {
    SentenceGenerator gen(*LarkGrammar::parse(g.text), 5);
    const auto compiled = compiled_for(g.text, std::make_shared<TokenIndex>(env));
    ASSERT_TRUE(compiled);
    for (int i = 0; i < 20; ++i) {
      std::string s = gen.sentence();
      if (s.empty()) continue;
      const std::size_t p = std::uniform_int_distribution<std::size_t>(0, s.size() - 1)(rng);
      s[p] = '\xFF';  // never part of UTF-8 text
      auto m = std::make_unique<LarkMatcher>(compiled);
      EXPECT_EQ(rejected_at(*m, s), p) << g.name << ": " << s;
    }
  }
  // Texts wrong in their structure, with the offset of the first byte that cannot continue.
  const std::tuple<int, const char*, std::size_t> cases[] = {
      {0, "{\"a\": 1,}", 8},
      {0, "[1 2]", 3},
      {0, "{\"a\" 1}", 5},
      {0, "[true, nul]", 10},
      {1, "1 + * 2", 4},
      {1, "(a + b))", 7},
      {1, "x y", 2},
      {2, "SELECT a FROM", 13},  // the end is checked below
      {2, "select a, , b", 10},
      {2, "select a, from t", 15},  // "from" may be a column name; "t" may not follow it
      {2, "SELECT * FROM t WHERE a = = 1", 26},
      {3, "[sec\n", 4},
      {3, "key value\n", 4},
      {4, "a,,b", 2},
      {4, "(a, b", 5},
      {4, "a, (b) c", 7},
  };
  for (const auto& [g, text, at] : cases) {
    auto m = matcher_for(kGrammars[g].text, env);
    const std::string_view t(text);
    const std::size_t got = rejected_at(*m, t);
    if (at == t.size()) {
      EXPECT_EQ(got, t.size()) << text;
      EXPECT_FALSE(m->consume_token(256)) << text << " ended";
    } else {
      EXPECT_EQ(got, at) << kGrammars[g].name << ": " << text;
    }
  }
}

TEST(LarkMatcher, AmbiguousPriorityAndIgnoredTerminals) {
  const auto env = byte_env();
  // Ambiguous and left-recursive: e -> e e | "a".
  auto m = matcher_for("start: e\ne: e e | \"a\" | \"(\" e \")\"\n%ignore \" \"", env);
  EXPECT_EQ(rejected_at(*m, "a a (a a) a"), 11u);
  EXPECT_TRUE(m->consume_token(256));

  // A keyword and a name both match "if": the parser takes whichever fits.
  const char* kw = "start: \"if\" NAME | NAME \"=\" NAME\nNAME: /[a-z]+/\n%ignore \" \"";
  for (const char* ok : {"if x", "if = x", "iffy = x"}) {
    auto k = matcher_for(kw, env);
    EXPECT_EQ(rejected_at(*k, ok), std::string_view(ok).size()) << ok;
    EXPECT_TRUE(k->consume_token(256)) << ok;
  }

  // A higher priority wins the lexeme outright.
  const char* pri = "start: A | B B\nA.2: /ab/\nB: /a|b|ab/\n%ignore \" \"";
  auto p = matcher_for(pri, env);
  EXPECT_EQ(rejected_at(*p, "ab"), 2u);
  EXPECT_TRUE(p->consume_token(256));
  auto q = matcher_for(pri, env);
  EXPECT_EQ(rejected_at(*q, "ab ab"), 3u);  // "ab" was A, and A ends the sentence
}

TEST(LarkMatcher, StopWhenNothingMayFollow) {
  const auto env = byte_env();
  auto m = matcher_for("start: \"yes\" | \"no\"", env);
  ASSERT_TRUE(m->consume_token('n'));
  auto mid = m->next_tokens();
  ASSERT_TRUE(mid && mid->kind == NextTokens::Kind::Allowed);
  EXPECT_EQ(mid->allowed->count(), 1u);
  EXPECT_TRUE(mid->allowed->test('o'));
  ASSERT_TRUE(m->consume_token('o'));
  auto end = m->next_tokens();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, NextTokens::Kind::Stop);
  EXPECT_FALSE(m->consume_token('o'));
}

// Longest-match lexing can make text impossible to complete: NAME takes every letter, so a
// NAME followed by "x" is never lexed. Masks leave such text out; the direct check agrees.
TEST(LarkMatcher, MasksLeaveOutTextTheLexerCanNeverComplete) {
  const auto env = byte_env();
  const auto allowed = [](LarkMatcher& m) {
    std::string out;
    auto next = m.next_tokens();
    EXPECT_TRUE(next);
    if (!next || next->kind != NextTokens::Kind::Allowed) return std::string("stop");
    for (std::size_t id = 0; id < 257; ++id) {
      EXPECT_EQ(next->allowed->test(id), m.allows(static_cast<TokenId>(id))) << id;
      if (next->allowed->test(id)) out += id == 256 ? std::string("<eos>") : std::string(1, static_cast<char>(id));
    }
    return out;
  };
  // A grammar whose language is empty is refused, however far the dead end lies.
  for (const char* never : {"start: NAME \"x\"\nNAME: /[a-z]+/",
                            "start: \"x\" \"x\" \"x\" \"x\" \"x\" A B\nA: /a+/\nB: \"ab\""}) {
    auto refused = LarkMatcher::create(never, env);
    ASSERT_FALSE(refused) << never;
    EXPECT_NE(refused.error().message().find("the Lark grammar accepts no text"), std::string::npos)
        << refused.error().message();
  }

  // A space ends the name, so this one completes.
  auto spaced = matcher_for("start: NAME \" x\"\nNAME: /[a-z]+/", env);
  ASSERT_TRUE(spaced->consume_token('a'));
  EXPECT_EQ(allowed(*spaced), " abcdefghijklmnopqrstuvwxyz");

  // Only one branch is dead, from its first lexeme on; the other stays open.
  auto branch = matcher_for("start: \"(\" NAME \")\" | \"[\" NAME \"x\"\nNAME: /[a-z]+/", env);
  EXPECT_EQ(allowed(*branch), "(");
  ASSERT_TRUE(branch->consume_token('('));
  ASSERT_TRUE(branch->consume_token('q'));
  EXPECT_EQ(allowed(*branch), ")abcdefghijklmnopqrstuvwxyz");

  // The dead branch is five lexemes deep: no look-ahead of a fixed depth sees it.
  auto deep = matcher_for("start: \"x\" \"x\" \"x\" \"x\" \"x\" A B | \"x\" \"y\"\nA: /a+/\nB: \"ab\"", env);
  EXPECT_EQ(allowed(*deep), "x");
  ASSERT_TRUE(deep->consume_token('x'));
  EXPECT_EQ(allowed(*deep), "y");
}

// A brute-force reference for small grammars over the bytes 'a', 'b' and ' ': every terminal's
// words and every sentence (as terminal names) listed outright, the lexer run as the text says
// it works. At each lexeme start the candidate terminals are those some reading so far can be
// followed by (and the ignored ones); the lexeme is the longest prefix of the text left that a
// candidate matches whole, and ends as the candidates of the highest priority that match it,
// and every reading goes on with each of them that it can take.
class BruteForceLark {
 public:
  struct Terminal {
    std::string pattern;  // for std::regex
    int priority;
    bool ignored;
  };
  struct Rule {
    int lhs;
    std::vector<int> rhs;  // terminal t as t, nonterminal n as -(n + 1)
  };
  static constexpr std::size_t kMaxText = 9;

  BruteForceLark(std::vector<Terminal> terminals, std::vector<Rule> rules, int nonterminals)
      : terminals_(std::move(terminals)) {
    // Every prefix of a word of these patterns is completed by one more byte or none, so words
    // one byte longer than the texts decide which lexemes can grow.
    using Words = std::pair<std::unordered_set<std::uint32_t>, std::unordered_set<std::uint32_t>>;
    static std::map<std::string, std::shared_ptr<const Words>> known;
    for (const auto& t : terminals_) {
      auto [it, fresh] = known.try_emplace(t.pattern);
      if (fresh) {
        auto words = std::make_shared<Words>();
        const std::regex re(t.pattern);
        for (const auto& w : texts(kMaxText + 1))
          if (std::regex_match(w, re)) {
            words->first.insert(code(w));
            for (std::size_t k = 0; k <= w.size(); ++k) words->second.insert(code(w.substr(0, k)));
          }
        it->second = std::move(words);
      }
      words_.push_back(it->second);
    }
    // Sentences of each nonterminal and their prefixes, as terminal sequences short enough to
    // matter for texts of kMaxText bytes (a reading of such a text and one terminal more: at most
    // kMaxText + 1 terminals, all but the last within kMaxText bytes of their shortest words).
    // Rules may recurse, so both grow to a fixpoint over the productive rules.
    std::vector<std::size_t> shortest;
    for (const auto& w : words_) {
      std::size_t best = SIZE_MAX;
      for (std::uint32_t c : w->first) {
        std::size_t n = 0;
        for (; c != 0; c /= 4) ++n;
        best = std::min(best, n);
      }
      shortest.push_back(best);
    }
    using Seq = std::vector<int>;
    // Without recursion every sentence is listed (there are few).
    const bool recursive = std::any_of(rules.begin(), rules.end(), [](const Rule& r) {
      return std::any_of(r.rhs.begin(), r.rhs.end(), [&](int sym) { return sym < 0 && -sym - 1 <= r.lhs; });
    });
    const auto fits = [&](const Seq& q) {
      if (!recursive) return true;
      std::size_t bytes = 0;
      for (std::size_t i = 0; i + 1 < q.size(); ++i) bytes += shortest[static_cast<std::size_t>(q[i])];
      return q.size() <= kMaxText + 1 && bytes <= kMaxText;
    };
    const auto n_count = static_cast<std::size_t>(nonterminals);
    std::vector<char> productive(n_count, 0);
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& r : rules)
        if (!productive[static_cast<std::size_t>(r.lhs)] &&
            std::all_of(r.rhs.begin(), r.rhs.end(), [&](int sym) { return sym >= 0 || productive[static_cast<std::size_t>(-sym - 1)]; }))
          productive[static_cast<std::size_t>(r.lhs)] = changed = true;
    }
    std::vector<std::set<Seq>> full(n_count), pre(n_count);
    const auto concat = [&](const std::set<Seq>& left, const std::set<Seq>& right, std::set<Seq>& out) {
      for (const auto& l : left)
        for (const auto& r : right) {
          Seq q = l;
          q.insert(q.end(), r.begin(), r.end());
          if (fits(q)) out.insert(std::move(q));
        }
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& r : rules) {
        if (!productive[static_cast<std::size_t>(r.lhs)] ||
            !std::all_of(r.rhs.begin(), r.rhs.end(), [&](int sym) { return sym >= 0 || productive[static_cast<std::size_t>(-sym - 1)]; }))
          continue;
        std::set<Seq> whole{{}}, prefixes{{}};
        for (const int sym : r.rhs) {
          const std::set<Seq> one = sym >= 0 ? std::set<Seq>{{sym}} : full[static_cast<std::size_t>(-sym - 1)];
          const std::set<Seq> part = sym >= 0 ? std::set<Seq>{{}, {sym}} : pre[static_cast<std::size_t>(-sym - 1)];
          concat(whole, part, prefixes);
          std::set<Seq> next;
          concat(whole, one, next);
          whole = std::move(next);
        }
        for (auto* target : {&full, &pre})
          for (const auto& q : target == &full ? whole : prefixes)
            changed |= (*target)[static_cast<std::size_t>(r.lhs)].insert(q).second;
      }
    }
    for (const auto& prefix : pre[0]) {
      std::uint64_t c = 0;
      for (int t : prefix) c = extend(c, t);
      sentence_prefixes_.insert(c);
    }
    for (const auto& sentence : full[0]) {
      std::uint64_t c = 0;
      for (int t : sentence) c = extend(c, t);
      sentences_.insert(c);
    }
    static const std::vector<std::string> all = texts(kMaxText);
    for (const auto& text : all)
      if (accepts(text)) {
        std::uint32_t c = 0;
        completable_.push_back(c);
        for (char byte : text) completable_.push_back(c = extend(c, byte));
      }
    std::sort(completable_.begin(), completable_.end());
    completable_.erase(std::unique(completable_.begin(), completable_.end()), completable_.end());
  }

  // Texts over the three bytes and terminal sequences as numbers, so the sets of them the
  // reference asks about thousands of times per grammar are cheap to look up.
  static std::uint32_t extend(std::uint32_t c, char byte) { return c * 4 + (byte == 'a' ? 1 : byte == 'b' ? 2 : 3); }
  static std::uint32_t code(const std::string& text) {
    std::uint32_t c = 0;
    for (char byte : text) c = extend(c, byte);
    return c;
  }
  static std::uint64_t extend(std::uint64_t c, int terminal) { return c * 8 + static_cast<std::uint64_t>(terminal + 1); }

  // Every text over the three bytes of at most `n` bytes.
  static std::vector<std::string> texts(std::size_t n) {
    std::vector<std::string> out{""};
    for (std::size_t i = 0; i < out.size(); ++i)
      if (out[i].size() < n)
        for (char c : {'a', 'b', ' '}) out.push_back(out[i] + c);
    return out;
  }

  // Tens of thousands of texts per grammar: the scratch vectors are kept, so the reference does
  // not allocate per text (which sanitized builds make slow).
  bool accepts(const std::string& text) const {
    auto& readings = readings_;  // the terminal sequences read so far
    auto& candidates = candidates_;
    auto& taken = taken_;
    auto& next = next_;
    readings.assign(1, 0);
    std::size_t at = 0;
    while (at < text.size()) {
      candidates.clear();
      for (std::size_t t = 0; t < terminals_.size(); ++t) {
        bool takes = terminals_[t].ignored;
        for (const auto r : readings) takes = takes || sentence_prefixes_.contains(extend(r, static_cast<int>(t)));
        if (takes) candidates.push_back(static_cast<int>(t));
      }
      std::uint32_t lexeme = 0, read = 0;
      std::size_t end = at;
      for (std::size_t k = at; k < text.size(); ++k) {
        read = extend(read, text[k]);
        const auto has = [&](int t, bool whole) {
          const auto& words = *words_[static_cast<std::size_t>(t)];
          return (whole ? words.first : words.second).contains(read);
        };
        if (std::none_of(candidates.begin(), candidates.end(), [&](int t) { return has(t, false); })) break;
        if (std::any_of(candidates.begin(), candidates.end(), [&](int t) { return has(t, true); })) {
          lexeme = read;
          end = k + 1;
        }
      }
      if (end == at) return false;
      at = end;
      const auto whole = [&](int t) { return words_[static_cast<std::size_t>(t)]->first.contains(lexeme); };
      int best = INT_MIN;
      for (int t : candidates)
        if (whole(t)) best = std::max(best, terminals_[static_cast<std::size_t>(t)].priority);
      taken.clear();
      for (int t : candidates)
        if (whole(t) && terminals_[static_cast<std::size_t>(t)].priority == best && !terminals_[static_cast<std::size_t>(t)].ignored)
          taken.push_back(t);
      if (taken.empty()) continue;  // an ignored lexeme
      next.clear();
      for (const auto r : readings)
        for (int t : taken)
          if (sentence_prefixes_.contains(extend(r, t))) next.push_back(extend(r, t));
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      if (next.empty()) return false;
      readings.swap(next);
    }
    return std::any_of(readings.begin(), readings.end(), [&](auto r) { return sentences_.contains(r); });
  }

  // Some text of at most kMaxText bytes starts with `prefix` and is accepted.
  bool completable(const std::string& prefix) const {
    return prefix.size() <= kMaxText && std::binary_search(completable_.begin(), completable_.end(), code(prefix));
  }

 private:
  std::vector<Terminal> terminals_;
  // Per terminal: its words and their prefixes.
  std::vector<std::shared_ptr<const std::pair<std::unordered_set<std::uint32_t>, std::unordered_set<std::uint32_t>>>> words_;
  std::unordered_set<std::uint64_t> sentences_, sentence_prefixes_;
  std::vector<std::uint32_t> completable_;  // sorted
  mutable std::vector<std::uint64_t> readings_, next_;
  mutable std::vector<int> candidates_, taken_;
};

// Random small grammars (terminals that extend each other, ties, priorities, sometimes an
// ignored space; three levels of rules, recursive or not) and random walks through their masks:
// at every step the end of sequence is allowed exactly where the brute-force reference accepts
// the text, every byte the reference can complete is allowed, and a walk never reaches a
// position where nothing is allowed and the text cannot end. A grammar refused as empty must
// have no sentence; a recursive one may also be refused as too large to decide (counted).
bool allowed_byte_by_byte(CompiledLark& bytes_compiled, CompiledLark::Position p, std::string_view bytes);

void random_walks_agree_with_the_reference(bool recursive, int rounds, int min_compiled, int* too_large) {
  struct Menu {
    const char* lark;
    const char* regex;
  };
  const Menu menu[] = {{"\"a\"", "a"},       {"\"b\"", "b"},       {"\"ab\"", "ab"},     {"\"ba\"", "ba"},
                       {"\"aa\"", "aa"},     {"/a+/", "a+"},       {"/b+/", "b+"},       {"/[ab]+/", "[ab]+"},
                       {"/ab*/", "ab*"},     {"/(ab)+/", "(ab)+"}, {"/a?b/", "a?b"},     {"\" a\"", " a"},
                       {"/a+b/", "a+b"}};
  const auto env = byte_env();
  // Every piece of up to three of the bytes, as tokens: whole-token masks must equal feeding
  // their bytes one by one.
  std::vector<std::string> pieces{""};
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].size() < 3)
      for (const char c : {'a', 'b', ' '}) pieces.push_back(pieces[i] + c);
  pieces.front() = "";  // the end of sequence
  const auto pieces_index = std::make_shared<TokenIndex>(std::make_shared<TokenEnv>(TokenEnv::from_texts(pieces, 0)));
  const auto bytes_index = std::make_shared<TokenIndex>(env);
  std::mt19937 rng(2024);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  int compiled = 0, refused = 0, steps = 0;
  for (int round = 0; round < rounds; ++round) {
    const int terminal_count = 2 + pick(3);
    std::vector<BruteForceLark::Terminal> terminals;
    std::string text;
    for (int t = 0; t < terminal_count; ++t) {
      const Menu& m = menu[pick(static_cast<int>(std::size(menu)))];
      const int priority = pick(4) == 0 ? 1 : 0;
      terminals.push_back({m.regex, priority, false});
      text += fmt::format("T{}{}: {}\n", t, priority ? ".1" : "", m.lark);
    }
    if (pick(2) == 0) {
      terminals.push_back({" ", 0, true});
      text += fmt::format("T{}: \" \"\n%ignore T{}\n", terminal_count, terminal_count);
    }
    std::vector<BruteForceLark::Rule> rules;
    const char* names[] = {"start", "n1", "n2"};
    for (int n = 0; n < 3; ++n) {
      std::string line = fmt::format("{}:", names[n]);
      const int alternatives = 1 + pick(2);
      for (int a = 0; a < alternatives; ++a) {
        BruteForceLark::Rule r{n, {}};
        const int length = 1 + pick(n == 0 ? 3 : 2);
        for (int k = 0; k < length; ++k) {
          if (recursive ? pick(3) == 0 : n < 2 && pick(3) == 0) {
            const int sub = recursive ? pick(3) : n + 1 + pick(2 - n);
            r.rhs.push_back(-(sub + 1));
            line += std::string(" ") + names[sub];
          } else {
            const int t = pick(terminal_count);
            r.rhs.push_back(t);
            line += fmt::format(" T{}", t);
          }
        }
        rules.push_back(std::move(r));
        if (a + 1 < alternatives) line += " |";
      }
      text += line + "\n";
    }
    const BruteForceLark reference(terminals, rules, 3);
    auto m = LarkMatcher::create(text, env);
    if (!m && recursive && m.error().kind() == GrammarErrorKind::TooComplex) {
      ++*too_large;
      continue;
    }
    if (!m) {
      ++refused;
      EXPECT_TRUE(m.error().message().find("accepts no text") != std::string::npos ||
                  m.error().message().find("derives no finite text") != std::string::npos)
          << text << m.error().message();
      EXPECT_FALSE(reference.completable("")) << text;
      continue;
    }
    ++compiled;
    const auto by_pieces = compiled_for(text.c_str(), pieces_index);
    const auto by_bytes = compiled_for(text.c_str(), bytes_index);
    ASSERT_TRUE(by_pieces && by_bytes);
    CompiledLark::Position pieces_at = by_pieces->start(), bytes_at = by_bytes->start();
    std::string prefix;
    for (int step = 0; step < 16; ++step, ++steps) {
      auto next = (*m)->next_tokens();
      ASSERT_TRUE(next) << text << next.error().message();
      const auto whole = by_pieces->next_tokens(pieces_at);
      ASSERT_TRUE(whole);
      for (TokenId id = 1; id < pieces.size(); ++id)
        EXPECT_EQ(whole->allowed && whole->allowed->test(id), allowed_byte_by_byte(*by_bytes, bytes_at, pieces[id]))
            << text << "after \"" << prefix << "\": token \"" << pieces[id] << "\"";
      std::vector<int> allowed;
      for (const char c : {'a', 'b', ' '}) {
        const bool in_mask = next->kind == NextTokens::Kind::Allowed && next->allowed->test(static_cast<std::uint8_t>(c));
        // Whatever the reference sees completed within its bound the mask must allow. A byte
        // the mask allows wrongly would lead the walk to a position with nothing allowed where
        // the text cannot end, which the checks below catch.
        if (reference.completable(prefix + c)) {
          EXPECT_TRUE(in_mask) << text << "after \"" << prefix << "\": '" << c << "'";
        }
        if (in_mask) allowed.push_back(c);
      }
      const bool end = next->kind == NextTokens::Kind::Stop || next->allowed->test(256);
      // Under recursion the reference knows the sentences of texts within its bound only.
      if (!recursive || prefix.size() <= BruteForceLark::kMaxText) {
        EXPECT_EQ(end, reference.accepts(prefix)) << text << "end after \"" << prefix << "\"";
      }
      if (allowed.empty() || (end && pick(4) == 0)) {
        EXPECT_TRUE(end) << text << "nothing allowed after \"" << prefix << "\"";
        break;
      }
      const char c = static_cast<char>(allowed[static_cast<std::size_t>(pick(static_cast<int>(allowed.size())))]);
      ASSERT_TRUE((*m)->consume_token(static_cast<std::uint8_t>(c)));
      ASSERT_TRUE(by_pieces->step(pieces_at, static_cast<std::uint8_t>(c)) &&
                  by_bytes->step(bytes_at, static_cast<std::uint8_t>(c)));
      prefix += c;
    }
  }
  EXPECT_GT(compiled, min_compiled);
  EXPECT_GT(refused, 5);
  EXPECT_GT(steps, 300);
}

TEST(LarkMatcher, RandomWalksAgreeWithABruteForceReference) {
  int too_large = 0;
  random_walks_agree_with_the_reference(false, 120, 50, &too_large);
  EXPECT_EQ(too_large, 0);
}

// Recursion nests fallbacks in new parser states: those never taken are not held, the others
// stay exact.
TEST(LarkMatcher, RandomRecursiveWalksAgreeWithABruteForceReference) {
  int too_large = 0;
  random_walks_agree_with_the_reference(true, 300, 150, &too_large);
  EXPECT_LT(too_large, 30);
}

// `start: "w00000" | "w00001" | ...`: ten thousand literals compile (one trie for all of them)
// and are accepted, their masks exact: a byte is allowed exactly when the text with it begins
// some literal, the end exactly when the text is one. They used to take seconds and then be
// refused for want of lexer states.
TEST(LarkGrammar, LongLiteralAlternationsCompileWithExactMasks) {
  std::vector<std::string> words;
  for (int i = 0; i < 10000; ++i) words.push_back(fmt::format("w{:05}", i));
  for (const char* w : {"a", "ab", "abc", "a\"b", "\xC3\xA9"}) words.push_back(w);
  std::string g = "start: ";
  for (std::size_t i = 0; i < words.size(); ++i) g += (i ? " | " : "") + common::debug_quoted(words[i]);
  std::sort(words.begin(), words.end());
  const auto prefix = [&](const std::string& t) {
    const auto it = std::lower_bound(words.begin(), words.end(), t);
    return it != words.end() && it->starts_with(t);
  };
  const auto run = [&] {
    auto compiled = compile_constraint(ConstraintKind::Lark, g, std::make_shared<TokenIndex>(byte_env()));
    if (!compiled) {
      ADD_FAILURE() << compiled.error().message();
      return 1;
    }
    std::mt19937 rng(17);
    for (int walk = 0; walk < 8 && !::testing::Test::HasFailure(); ++walk) {
      auto m = (*compiled)->matcher();
      std::string text;
      while (!::testing::Test::HasFailure()) {
        auto next = (*m)->next_tokens();
        if (!next) {
          ADD_FAILURE() << next.error().message();
          break;
        }
        const bool whole = std::binary_search(words.begin(), words.end(), text);
        if (next->kind == NextTokens::Kind::Stop) {
          EXPECT_TRUE(whole) << text;
          break;
        }
        std::vector<TokenId> allowed;
        for (TokenId id = 0; id <= 256; ++id) {
          const bool want = id == 256 ? whole : prefix(text + static_cast<char>(id));
          EXPECT_EQ(next->allowed->test(id), want) << "after \"" << text << "\": " << id;
          if (want) allowed.push_back(id);
        }
        if (allowed.empty()) break;
        const TokenId pick = allowed[rng() % allowed.size()];
        EXPECT_TRUE((*m)->consume_token(pick));
        if (pick == 256) break;
        text += static_cast<char>(pick);
      }
    }
    EXPECT_LT((*compiled)->memory_bytes(), 32 * g.size());
    return ::testing::Test::HasFailure() ? 1 : 0;
  };
  if (test_support::kMemoryLimitWorks)
    EXPECT_EQ(test_support::run_with_memory_headroom(std::size_t{256} << 20, run), 0);
  else
    EXPECT_EQ(run(), 0);
}

// Literal alternatives are merged into one terminal; written as named terminals they are not.
// Both forms of random grammars (literals that extend each other, beside regex terminals of a
// higher or the same priority, an ignored space) give the same masks along random walks.
TEST(LarkMatcher, MergedLiteralAlternativesMaskAsSeparateTerminals) {
  const char* literals[] = {"a", "b", "ab", "ba", "aa", "aab", "bb", "abab"};
  const char* regexes[] = {"/a+/", "/b+/", "/(ab)+/", "/a?b/"};
  const auto env = byte_env();
  std::mt19937 rng(77);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  int compared = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<int> used(std::size(literals), 0);
    std::string inline_form, named_form, shared;
    const int regex_count = pick(3);
    for (int r = 0; r < regex_count; ++r) shared += fmt::format("R{}{}: {}\n", r, pick(3) == 0 ? ".1" : "", regexes[pick(4)]);
    if (pick(2) == 0) shared += "%ignore \" \"\n";
    const char* names[] = {"start", "n1"};
    for (int n = 0; n < 2; ++n) {
      std::string in = fmt::format("{}:", names[n]), named = in;
      const int alternatives = 2 + pick(4);
      for (int a = 0; a < alternatives; ++a) {
        const int kind = pick(6);
        const char* sep = a ? " |" : "";
        if (kind < 4) {  // a lone literal: merged in the inline form
          const int l = pick(static_cast<int>(std::size(literals)));
          used[l] = 1;
          in += fmt::format("{} \"{}\"", sep, literals[l]);
          named += fmt::format("{} L{}", sep, l);
        } else if (kind == 4 && regex_count > 0) {
          const int r = pick(regex_count);
          in += fmt::format("{} R{}", sep, r);
          named += fmt::format("{} R{}", sep, r);
        } else if (n == 0) {
          const int l = pick(static_cast<int>(std::size(literals)));
          used[l] = 1;
          in += fmt::format("{} n1 \"{}\"", sep, literals[l]);
          named += fmt::format("{} n1 L{}", sep, l);
        } else {
          in += fmt::format("{} \"b\" \"a\"", sep);
          named += fmt::format("{} L1 L0", sep);
          used[0] = used[1] = 1;
        }
      }
      inline_form += in + "\n";
      named_form += named + "\n";
    }
    for (std::size_t l = 0; l < std::size(literals); ++l)
      if (used[l]) named_form += fmt::format("L{}: \"{}\"\n", l, literals[l]);
    inline_form += shared;
    named_form += shared;
    auto merged = LarkMatcher::create(inline_form, env);
    auto separate = LarkMatcher::create(named_form, env);
    ASSERT_EQ(merged.has_value(), separate.has_value())
        << inline_form << (merged ? separate.error().message() : merged.error().message());
    if (!merged) continue;
    ++compared;
    for (int step = 0; step < 12; ++step) {
      auto a = (*merged)->next_tokens();
      auto b = (*separate)->next_tokens();
      ASSERT_TRUE(a && b) << inline_form;
      ASSERT_EQ(a->kind, b->kind) << inline_form << " step " << step;
      if (a->kind == NextTokens::Kind::Stop) break;
      ASSERT_EQ(*a->allowed, *b->allowed) << inline_form << " step " << step;
      std::vector<TokenId> allowed;
      for (TokenId id = 0; id <= 256; ++id)
        if (a->allowed->test(id)) allowed.push_back(id);
      if (allowed.empty()) break;
      const TokenId next = allowed[static_cast<std::size_t>(pick(static_cast<int>(allowed.size())))];
      ASSERT_TRUE((*merged)->consume_token(next));
      ASSERT_TRUE((*separate)->consume_token(next));
      if (next == 256) break;
    }
  }
  EXPECT_GT(compared, 100);
}

// A token is allowed exactly when its bytes, fed one by one, are: the masks over a real
// vocabulary (multi-byte characters, tokens that split them) agree with those of a byte-level
// one, for literals that extend each other across characters.
// Whether `bytes` can follow `p` byte by byte under a grammar compiled over single bytes, each
// byte allowed by the mask there.
bool allowed_byte_by_byte(CompiledLark& bytes_compiled, CompiledLark::Position p, std::string_view bytes) {
  for (const char c : bytes) {
    const auto answer = bytes_compiled.next_tokens(p);
    EXPECT_TRUE(answer);
    const auto b = static_cast<std::uint8_t>(c);
    if (!answer || !answer->allowed || !answer->allowed->test(b) || !bytes_compiled.step(p, b)) return false;
  }
  return true;
}

TEST(LarkMatcher, TokensAreAllowedExactlyWhenTheirBytesAre) {
  const char* grammar =
      "start: a b\n"
      "a: \"--\" | \"\xF0\x9F\x98\x80\" | \"\xF0\x9F\x98\x80\xF0\x9F\x98\x83\" | (\"\xE4\xB8\xAD\xE5\x9B\xBD\" | \"YES\")\n"
      "b: \"\xC3\xA9\" | \"\xF0\x9F\x98\x80\" | \"-\"\n";
  const auto& tok = testing::real_tokenizer("qwen3");
  const TokenId eos = 151645;
  const auto env = std::make_shared<TokenEnv>(TokenEnv::from_tokenizer(tok, tok.vocab_size(), eos));
  const auto bytes_compiled = compiled_for(grammar, std::make_shared<TokenIndex>(byte_env()));
  ASSERT_TRUE(bytes_compiled);
  const auto bytes_allowed = [&](CompiledLark::Position p, std::string_view bytes) {
    return allowed_byte_by_byte(*bytes_compiled, p, bytes);
  };
  const std::string smile = "\xF0\x9F\x98\x80", smiley = "\xF0\x9F\x98\x83";
  for (const std::string& text : {std::string(), smile, smile + smiley, std::string("--"), std::string("YES"),
                                 std::string("\xE4\xB8\xAD\xE5\x9B\xBD")}) {
    const auto compiled = compiled_for(grammar, std::make_shared<TokenIndex>(env));
    ASSERT_TRUE(compiled);
    LarkMatcher m(compiled);
    const auto ids = tok.encode(text, false);
    ASSERT_TRUE(ids);
    for (const TokenId id : *ids) ASSERT_TRUE(m.consume_token(id)) << text;
    CompiledLark::Position at = bytes_compiled->start();
    for (const char c : text) ASSERT_TRUE(bytes_compiled->step(at, static_cast<std::uint8_t>(c))) << text;
    const auto answer = m.next_tokens();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->kind, NextTokens::Kind::Allowed) << text;
    std::size_t allowed = 0, differ = 0;
    for (TokenId id = 0; id < env->vocab_size(); ++id) {
      if (id == eos) continue;
      const bool want = !env->bytes(id).empty() && bytes_allowed(at, env->bytes(id));
      allowed += want;
      if (answer->allowed->test(id) != want && differ++ < 3)
        ADD_FAILURE() << "after '" << text << "' token " << id << " mask " << answer->allowed->test(id);
    }
    EXPECT_EQ(differ, 0u) << text;
    EXPECT_GT(allowed, 0u) << text;
    // The whole-emoji token reads past the match of "😀" into "😀😃" and falls back.
    if (text == smile) {
      const auto whole = tok.encode(smile, false);
      ASSERT_TRUE(whole);
      ASSERT_EQ(whole->size(), 1u);
      EXPECT_TRUE(answer->allowed->test(whole->front()));
    }
  }
}

// A lexeme is the longest prefix of the text left that a terminal matches: one that reads on
// past a match into a longer terminal's prefix and then dies falls back to that match, the
// bytes since lexed anew (which may fall back in turn). Each text is fed byte by byte (the
// sentences then end, the others are refused at the byte given), and at each of its prefixes
// the mask over a vocabulary of its pieces allows exactly the tokens whose bytes the byte-level
// masks allow one by one (and the look-ahead that JSON schemas use allows all of them).
TEST(LarkMatcher, LexemesFallBackToTheirLongestMatch) {
  constexpr std::size_t kSentence = SIZE_MAX;
  struct Text {
    std::string text;
    std::size_t refused_at;  // kSentence: a whole sentence
  };
  struct Case {
    const char* grammar;
    std::vector<Text> texts;
  };
  const std::string smile = "\xF0\x9F\x98\x80", smiley = "\xF0\x9F\x98\x83", e_acute = "\xC3\xA9";
  const Case cases[] = {
      {"start: a b\n"
       "a: \"--\" | \"\xF0\x9F\x98\x80\" | \"\xF0\x9F\x98\x80\xF0\x9F\x98\x83\" | (\"\xE4\xB8\xAD\xE5\x9B\xBD\" | \"YES\")\n"
       "b: \"\xC3\xA9\" | \"\xF0\x9F\x98\x80\" | \"-\"\n",
       {{smile + smile, kSentence},
        {smile + "-", kSentence},
        {smile + e_acute, kSentence},
        {smile + smiley + smile, kSentence},
        {"--" + smile, kSentence},
        {smile + smiley + smiley, 11},
        {smile + "--", 5}}},
      {"start: INT \"..\" INT | FLOAT\nINT: /[0-9]+/\nFLOAT: /[0-9]+\\.[0-9]+/\n",
       {{"1..5", kSentence}, {"12..345", kSentence}, {"1.5", kSentence}, {"1...5", 3}, {"1..5.", 4}}},
      // A FLOAT can never be followed by D (a digit goes on with it): "1" goes on only by falling
      // back from "1." to INT.
      {"start: INT \"..\" INT | FLOAT D\nINT: /[0-9]+/\nFLOAT: /[0-9]+\\.[0-9]+/\nD: /[0-9]/\n",
       {{"1..5", kSentence}, {"12..3", kSentence}}},
      // C can never be followed by F (its c goes on with C): "ab" is a sentence only by falling
      // back from the prefix of C to A.
      {"start: A B | C F\nA: \"a\"\nB: \"b\"\nC: /abc+/\nF: \"cd\"\n", {{"ab", kSentence}, {"abccd", 4}}},
      // Nested: after "aaa" the run may still become one AB, or end as A and fall back to A A A.
      {"start: (A | AB)+ C?\nA: /[ad]/\nAB: /[ae]a*b/\nC: \"c\"\n",
       {{"aaaa", kSentence}, {"aaac", kSentence}, {"aabac", kSentence}, {"aaabaab", kSentence}, {"aacc", 3}}},
      // Runs where every position has a completion, so that the tokens that take the fallback
      // are walked apart from the others: an unclosed comment falls back to unary minuses, a run
      // of a's to "aa"s before /a+c/.
      {"?start: sum\n?sum: product | sum \"+\" product | sum \"-\" product\n?product: atom | product \"*\" atom\n"
       "?atom: NUMBER | \"-\" atom | \"(\" sum \")\"\nNUMBER: /[0-9]+/\nCOMMENT: /--[^\\n]*\\n/\n"
       "%ignore COMMENT\n%ignore \" \"\n",
       {{"---1", kSentence}, {"--1-2", kSentence}, {"-- c\n1", kSentence}, {"(--1)", kSentence}, {"-+1", 1}}},
      {"start: C start B | B\nB: /a+c/\nC: \"aa\"\n%ignore \" \"\n",
       {{"aaaac", kSentence}, {"aa aac ac", kSentence}, {"aaa ac", 3}}},
      {"start: (A | AB)+\nA: \"a\"\nAB: /a+b/\n%ignore \" \"\n", {{"aaa aab", kSentence}, {"aa ba", 3}}},
  };
  const auto bytes_index = std::make_shared<TokenIndex>(byte_env());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grammar);
    // Every piece of up to four bytes of the texts, as tokens.
    std::set<std::string> pieces;
    for (const Text& t : c.texts)
      for (std::size_t i = 0; i < t.text.size(); ++i)
        for (std::size_t n = 1; n <= 4 && i + n <= t.text.size(); ++n) pieces.insert(t.text.substr(i, n));
    std::vector<std::string> texts(pieces.begin(), pieces.end());
    texts.emplace_back();
    const TokenId eos = static_cast<TokenId>(texts.size() - 1);
    const auto env = std::make_shared<TokenEnv>(TokenEnv::from_texts(texts, eos));
    const auto bytes_compiled = compiled_for(c.grammar, bytes_index);
    const auto index = std::make_shared<TokenIndex>(env);
    const auto compiled = compiled_for(c.grammar, index);
    auto looking = CompiledLark::create(*LarkGrammar::parse(c.grammar), index, "Lark grammar",
                                        CompiledLark::Liveness::LookAhead);
    ASSERT_TRUE(bytes_compiled && compiled && looking);
    const auto bytes_allowed = [&](CompiledLark::Position p, std::string_view bytes) {
      return allowed_byte_by_byte(*bytes_compiled, p, bytes);
    };
    for (const Text& t : c.texts) {
      SCOPED_TRACE(common::debug_quoted(t.text));
      auto m = std::make_unique<LarkMatcher>(bytes_compiled);
      const std::size_t fed = rejected_at(*m, t.text);
      EXPECT_EQ(fed, t.refused_at == kSentence ? t.text.size() : t.refused_at);
      if (t.refused_at == kSentence) {
        EXPECT_TRUE(m->consume_token(256));
      }
      CompiledLark::Position at = compiled->start(), ahead = (*looking)->start(), bytes_at = bytes_compiled->start();
      for (std::size_t k = 0; k <= std::min(fed, t.text.size() - 1); ++k) {
        const auto answer = compiled->next_tokens(at);
        const auto looked = (*looking)->next_tokens(ahead);
        ASSERT_TRUE(answer && looked);
        for (TokenId id = 0; id < eos; ++id) {
          const bool want = bytes_allowed(bytes_at, env->bytes(id));
          EXPECT_EQ(answer->allowed && answer->allowed->test(id), want)
              << "after " << k << " bytes, token " << common::debug_quoted(env->bytes(id));
          EXPECT_TRUE(!want || (looked->allowed && looked->allowed->test(id)))
              << "look-ahead after " << k << " bytes, token " << common::debug_quoted(env->bytes(id));
        }
        if (k < fed) {
          ASSERT_TRUE(compiled->step(at, static_cast<std::uint8_t>(t.text[k])));
          ASSERT_TRUE((*looking)->step(ahead, static_cast<std::uint8_t>(t.text[k])));
          ASSERT_TRUE(bytes_compiled->step(bytes_at, static_cast<std::uint8_t>(t.text[k])));
        }
      }
    }
  }
}

constexpr int kRefused = 0, kCompiled = 1, kOther = 2;

// Long runs whose every byte opens a fallback: "a" and /a+b/ with a space between them, unary
// minus under an ignored `--` comment, "aa" before /a+c/ nested in the rules, and "a" or "aaa"
// before /(aa)+c/, whose lexeme goes back and forth between two lexer states so that each byte's
// fallback is in the other state than the lexeme's. Fed byte by byte with a mask before each
// byte, the chains they hold step in a few levels per byte however long the run (masks
// included); each text is then a sentence.
TEST(LarkMatcher, LongRunsOfFallbacksCostBoundedWorkPerByte) {
  struct Case {
    const char* grammar;
    char run;
    std::string tail;
    std::size_t chain_steps_per_byte = 4;
  };
  const Case cases[] = {
      {"start: (A | AB)+\nA: \"a\"\nAB: /a+b/\n%ignore \" \"\n", 'a', ""},
      {"?start: sum\n?sum: product | sum \"+\" product | sum \"-\" product\n?product: atom | product \"*\" atom\n"
       "?atom: NUMBER | \"-\" atom | \"(\" sum \")\"\nNUMBER: /[0-9]+/\nCOMMENT: /--[^\\n]*\\n/\n"
       "%ignore COMMENT\n%ignore \" \"\n",
       '-', "1"},
      {"start: C start B | B\nB: /a+c/\nC: \"aa\"\n%ignore \" \"\n", 'a', "c"},
      // A lexeme going back and forth between two states holds a level in the other one as well.
      {"start: A start A | B\nA: \"a\"\nB: /(aa)+c/\n%ignore \" \"\n", 'a', "c", 8},
      {"start: A start | B\nA: \"aaa\"\nB: /(aa)+c/\n%ignore \" \"\n", 'a', "c", 8},
  };
  // A run four times as long costs at most four times the work: the bound is per byte.
  for (const Case& c : cases)
    for (const std::size_t length : {std::size_t{1'000}, std::size_t{4'000}}) {
      SCOPED_TRACE(c.grammar);
      SCOPED_TRACE(length);
      auto compiled = compiled_for(c.grammar, std::make_shared<TokenIndex>(byte_env()));
      ASSERT_TRUE(compiled);
      LarkMatcher m(compiled);
      const std::string text = std::string(length, c.run) + c.tail;
      for (std::size_t i = 0; i < text.size(); ++i) {
        auto next = m.next_tokens();
        ASSERT_TRUE(next);
        ASSERT_EQ(next->kind, NextTokens::Kind::Allowed);
        ASSERT_TRUE(next->allowed->test(static_cast<std::uint8_t>(text[i]))) << i;
        ASSERT_TRUE(m.consume_token(static_cast<std::uint8_t>(text[i]))) << i;
      }
      // A mask starts from the one of the lexeme without its fallback and steps the fallback only
      // for the first-byte classes on which the lexeme dies and the fallback may not (a class
      // once: the 256 single-byte tokens fall into a few dozen classes), so a byte costs a step or
      // two of the chain.
      EXPECT_LE(compiled->chain_steps(), c.chain_steps_per_byte * text.size());
      EXPECT_LE(compiled->walk_steps(), 8 * text.size());
      // Every position of these grammars has a completion: no fallback needs the parser's context
      // checked, which would cost a question at each new parser set.
      EXPECT_LE(compiled->context_work(), text.size());
      EXPECT_TRUE(m.consume_token(256));
    }
}

// A megabyte of a's under "a" and /a+b/ with a space between them: the chain it holds costs a few
// levels, not one per byte, so the run fits in a few megabytes and can end all along.
TEST(LarkMatcher, ALongRunHoldsAChainOfFewLevels) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  const int result = test_support::run_with_memory_headroom(std::size_t{32} << 20, [] {
    auto m = LarkMatcher::create("start: (A | AB)+\nA: \"a\"\nAB: /a+b/\n%ignore \" \"\n", byte_env());
    if (!m) return kOther;
    for (int i = 0; i < 1'000'000; ++i)
      if (!(*m)->consume_token('a')) return kOther;
    auto next = (*m)->next_tokens();
    return next && next->kind == NextTokens::Kind::Allowed && next->allowed->test('b') && next->allowed->test(256)
               ? kCompiled
               : kOther;
  });
  EXPECT_EQ(result, kCompiled);
}

// A comment or a string whose every byte holds a fallback (what it holds also lexes as what the
// fallback reads: a unary minus before numbers, a string after an empty one). The mask at each
// byte adds to the lexeme's own mask the tokens that take the fallback, those along which the
// lexeme dies before it matches again: the nodes on the way there are listed once per lexer
// state, so a mask walks them and not the whole vocabulary, though the comment's fallback is a
// new one at each byte. Masks stay exact along the way, where the string dies inside a token
// ("''a") too.
TEST(LarkMatcher, MasksAlongALexemeHoldingAFallbackWalkOnlyWhereItDies) {
  const auto repeat = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  struct Case {
    const char* grammar;
    std::string text;
  };
  const Case cases[] = {
      {"?start: sum\n?sum: product | sum \"+\" product | sum \"-\" product\n?product: atom | product \"*\" atom\n"
       "?atom: NUMBER | \"-\" atom | \"(\" sum \")\"\nNUMBER: /[0-9]+/\nCOMMENT: /--[^\\n]*\\n/\n"
       "%ignore COMMENT\n%ignore \" \"\n",
       "1 --" + repeat(" 2 - 3 -", 14) + " 4\n-5"},
      {"start: (STRING | LONG)+\nSTRING: /'[^'\\n]*'/\nLONG: /'''([^']|'[^'])*'''/\n%ignore \" \"\n",
       "'''" + repeat("ab x ", 20) + "'''"},
  };
  // Single bytes, then words that stay inside the comment or string, a few that end it or die
  // in it, and the end of sequence.
  std::vector<std::string> texts;
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  for (int i = 0; i < 500; ++i) {
    texts.push_back(fmt::format("w{}", i));
    texts.push_back(fmt::format(" x{}", i));
  }
  for (const char* t : {"''a", "'' b", "'''", " - 2", "- -", "3\n", " 2 -"}) texts.emplace_back(t);
  texts.emplace_back();
  const auto eos = static_cast<TokenId>(texts.size() - 1);
  const auto env = std::make_shared<TokenEnv>(TokenEnv::from_texts(texts, eos));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grammar);
    const auto index = std::make_shared<TokenIndex>(env);
    auto compiled = compiled_for(c.grammar, index);
    ASSERT_TRUE(compiled);
    LarkMatcher m(compiled);
    LarkMatcher check(compiled);
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      auto next = m.next_tokens();
      ASSERT_TRUE(next);
      ASSERT_EQ(next->kind, NextTokens::Kind::Allowed);
      for (TokenId id = 0; id < eos; ++id)
        ASSERT_EQ(next->allowed->test(id), check.allows(id)) << "after " << i << " bytes, token " << id;
      const auto byte = static_cast<std::uint8_t>(c.text[i]);
      ASSERT_TRUE(m.consume_token(byte)) << i;
      ASSERT_TRUE(check.consume_token(byte)) << i;
    }
    EXPECT_TRUE(m.consume_token(eos));
    const std::size_t nodes = index->plain_by_length().shorter.node_count() +
                              index->plain_by_length().longer.node_count() + index->other_trie().node_count();
    // The walks past the fallback took place, and cost a few listings of the vocabulary and a
    // few dozen steps per mask, not a walk of the vocabulary per mask.
    EXPECT_GT(compiled->past_fallback_steps(), 0u);
    EXPECT_LE(compiled->past_fallback_steps(), 4 * nodes + 32 * c.text.size());
  }
}

// A bounded comment takes a lexer state at every byte and, short of its bound, lists next to
// nothing in them. In a small vocabulary too, where the lists' room is a few kilobytes, each
// state's list is kept: a second pass through the same comment, from another parser set (so
// that its masks are new), lists nothing again.
TEST(LarkMatcher, ABoundedCommentListsEachOfItsStatesOnceInASmallVocabulary) {
  const char* grammar =
      "start: sum+\n?sum: product | sum \"+\" product | sum \"-\" product\n?product: atom | product \"*\" atom\n"
      "?atom: NUMBER | \"-\" atom | \"(\" sum \")\"\nNUMBER: /[0-9]+/\nCOMMENT: /--[^\\n]{0,300}\\n/\n"
      "%ignore COMMENT\n%ignore \" \"\n";
  std::string comment = "--";
  while (comment.size() < 2 + 300) comment += " 2 - -3 * (4 - 5)";
  comment.resize(2 + 300);
  const std::string first = "1 " + comment + "\n", second = "- 2 " + comment + "\n";
  // The single bytes and every two-byte string of the text's characters.
  std::vector<std::string> texts;
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  const std::string chars = "\n ()*-0123456789";
  for (const char a : chars)
    for (const char b : chars) texts.push_back({a, b});
  texts.emplace_back();
  const auto eos = static_cast<TokenId>(texts.size() - 1);
  auto compiled = compiled_for(
      grammar, std::make_shared<TokenIndex>(std::make_shared<TokenEnv>(TokenEnv::from_texts(texts, eos))));
  ASSERT_TRUE(compiled);
  LarkMatcher m(compiled);
  const auto feed = [&](const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto next = m.next_tokens();
      ASSERT_TRUE(next);
      ASSERT_EQ(next->kind, NextTokens::Kind::Allowed);
      ASSERT_TRUE(m.consume_token(static_cast<std::uint8_t>(text[i]))) << i;
    }
  };
  feed(first);
  const std::size_t listed = compiled->listing_steps(), walked = compiled->past_fallback_steps();
  EXPECT_GT(listed, 0u);
  feed(second);
  EXPECT_TRUE(m.consume_token(eos));
  // The second pass walked past the fallback, from lists kept.
  EXPECT_GT(compiled->past_fallback_steps(), walked);
  EXPECT_EQ(compiled->listing_steps(), listed);
  EXPECT_EQ(compiled->resets(), 0u);
}

// A fallback that can never be taken (no text after the match that the lexeme reads without
// matching again splits into lexemes that may follow and end a sentence) is not held, and one
// in the same lexer state as the lexeme above it never is the one taken. So grammars whose
// fallbacks would nest without bound over a run of a's compile, and at every text of a few bytes
// the mask allows exactly the bytes (and the end) after which their language can be completed.
TEST(LarkGrammar, FallbacksThatAreNeverTakenAreNotHeld) {
  struct Case {
    const char* grammar;
    const char* language;  // as a std::regex
  };
  const Case cases[] = {
      {"start: C start | B\nB: /a+b/\nC: \"aa\"\n", "a+b"},
      {"start: C* B\nB: /a+b/\nC: \"aa\"\n", "a+b"},
      {"start: C start B | B\nB: /a+b/\nC: \"aa\"\n", "a+b"},
      // "aa" lexes as A A: the run falls back.
      {"start: (A | B)*\nA: \"a\"\nB: /a+b/\n", "(a|a+b)*"},
      {"start: (A | B)*\nA: \"a\"\nB: /a+b/\n%ignore \" \"\n", "( |a|a+b)*"},
      // The lexeme of B goes round two or three lexer states over a run of a's, and the levels
      // of its chain (the a's before it read as A) too, each in another state than the one
      // above: a chain holds a level per state, the others are never taken.
      {"start: A start | B\nA: \"a\"\nB: /(aa)+b/\n%ignore \" \"\n", "( |a)*aab *"},
      {"start: A start | B\nA: \"aa\"\nB: /(aaa)+b/\n%ignore \" \"\n", "( |aa)*(aaa|aaaaa+)b *"},
  };
  const std::string alphabet = "ab x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grammar);
    const std::regex language(c.language);
    const auto completable = [&](const std::string& text) {
      std::vector<std::string> tails{""};
      for (std::size_t i = 0; i < tails.size(); ++i) {
        if (std::regex_match(text + tails[i], language)) return true;
        if (tails[i].size() < 4)
          for (const char b : alphabet) tails.push_back(tails[i] + b);
      }
      return false;
    };
    auto compiled = compiled_for(c.grammar, std::make_shared<TokenIndex>(byte_env()));
    ASSERT_TRUE(compiled);
    std::vector<std::pair<std::string, CompiledLark::Position>> open{{"", compiled->start()}};
    for (std::size_t i = 0; i < open.size(); ++i) {
      const auto [text, at] = open[i];
      const auto answer = compiled->next_tokens(at);
      ASSERT_TRUE(answer);
      const bool end = !answer->allowed || answer->allowed->test(256);
      EXPECT_EQ(end, std::regex_match(text, language)) << common::debug_quoted(text);
      for (const char b : alphabet) {
        const bool want = completable(text + b);
        const bool allowed = answer->allowed && answer->allowed->test(static_cast<std::uint8_t>(b));
        EXPECT_EQ(allowed, want) << common::debug_quoted(text) << " then '" << b << "'";
        CompiledLark::Position p = at;
        if (allowed && text.size() < 7 && compiled->step(p, static_cast<std::uint8_t>(b)))
          open.emplace_back(text + b, p);
      }
    }
  }
}

// Follow sets say a match may end some sentence ("aa" in `C start C`), but where the lexeme
// reads on the parser still needs another terminal first (a B before the end): such fallbacks are
// never taken, so the grammars compile (their fallbacks would nest without bound), with spaces
// ignored too (where some are taken). Rounds of a right recursion share a parser set, so their
// fallbacks, taken, nest no deeper than one round. At every text of up to seven bytes the masks
// lead to, the end is allowed exactly where the brute-force reference accepts the text, every
// byte it completes is allowed and, on the short texts whose completions fit its bound, only
// those.
TEST(LarkGrammar, FallbacksAreHeldOnlyWhereTheParserMayTakeThem) {
  using T = BruteForceLark::Terminal;
  using R = BruteForceLark::Rule;
  const T b{"a+b", 0, false}, c{"aa", 0, false}, a{"a", 0, false}, d{"(aa)+b", 0, false}, space{" ", 0, true};
  struct Case {
    std::string grammar;
    std::vector<T> terminals;  // in the order the grammar defines them
    std::vector<R> rules;      // nonterminal 0 is start, then the repetitions
    int nonterminals = 2;
  };
  const std::string terms = "B: /a+b/\nC: \"aa\"\n", ignore = "%ignore \" \"\n";
  const std::vector<R> nested{{0, {1, -1, 1}}, {0, {0}}};
  const std::vector<R> inside_out{{0, {0, 1, 1}}, {0, {1, -1, -2}}, {1, {}}, {1, {0, -2}}};
  const Case cases[] = {
      {"start: C start C | B\n" + terms, {b, c}, nested},
      {"start: B C C | C start B*\n" + terms, {b, c}, inside_out},
      {"start: C start C | B\n" + terms + ignore, {b, c, space}, nested},
      {"start: B C C | C start B*\n" + terms + ignore, {b, c, space}, inside_out},
      {"start: C C start C | B\n" + terms, {b, c}, {{0, {1, 1, -1, 1}}, {0, {0}}}},
      {"start: C start C | B B\n" + terms, {b, c}, {{0, {1, -1, 1}}, {0, {0, 0}}}},
      {"start: C start C | B C\n" + terms, {b, c}, {{0, {1, -1, 1}}, {0, {0, 1}}}},
      // A prefix of C, around the nesting.
      {"start: A start A | B\nA: \"a\"\n" + terms, {b, c, a}, {{0, {2, -1, 2}}, {0, {0}}}},
      // "aa " is A A only by falling back: that fallback is held.
      {"start: A start A | B\nA: \"a\"\n" + terms + ignore, {b, c, a, space}, {{0, {2, -1, 2}}, {0, {0}}}},
      {"start: (C | A) start C | B\nA: \"a\"\n" + terms, {b, c, a}, {{0, {1, -1, 1}}, {0, {2, -1, 1}}, {0, {0}}}},
      // Right recursion whose fallbacks are taken ("aaab" is A B): the rounds share one parser
      // set, so the positions are finitely many, with a repetition inside the rounds as well.
      {"start: A start | D\nA: \"a\"\nD: /(aa)+b/\n", {a, d}, {{0, {0, -1}}, {0, {1}}}},
      {"start: A x start | D\nx: D*\nA: \"a\"\nD: /(aa)+b/\n", {a, d},
       {{0, {0, -2, -1}}, {0, {1}}, {1, {}}, {1, {-2, 1}}}},
      {"start: A start | D\nA: \"a\"\nD: /(aa)+b/\n" + ignore, {a, d, space}, {{0, {0, -1}}, {0, {1}}}},
      // A repetition of one that may be empty: the rounds differ only in where an x began.
      {"start: x+ D\nx: A*\nA: \"a\"\nD: /(aa)+b/\n", {a, d},
       {{0, {-2, 1}}, {1, {-3}}, {1, {-2, -3}}, {2, {}}, {2, {-3, 0}}},
       3},
  };
  const std::string alphabet = "ab ";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.grammar);
    const BruteForceLark reference(k.terminals, k.rules, k.nonterminals);
    auto compiled = compiled_for(k.grammar.c_str(), std::make_shared<TokenIndex>(byte_env()));
    ASSERT_TRUE(compiled);
    std::vector<std::pair<std::string, CompiledLark::Position>> open{{"", compiled->start()}};
    for (std::size_t i = 0; i < open.size(); ++i) {
      const auto [text, at] = open[i];
      const auto answer = compiled->next_tokens(at);
      ASSERT_TRUE(answer);
      const bool end = !answer->allowed || answer->allowed->test(256);
      EXPECT_EQ(end, reference.accepts(text)) << common::debug_quoted(text);
      bool any = false;
      for (const char byte : alphabet) {
        const bool allowed = answer->allowed && answer->allowed->test(static_cast<std::uint8_t>(byte));
        any = any || allowed;
        const bool want = reference.completable(text + byte);
        if (text.size() < 3) {
          EXPECT_EQ(allowed, want) << common::debug_quoted(text) << " then '" << byte << "'";
        } else {
          EXPECT_TRUE(allowed || !want) << common::debug_quoted(text) << " then '" << byte << "'";
        }
        CompiledLark::Position p = at;
        if (allowed && text.size() < 7) {
          ASSERT_TRUE(compiled->step(p, static_cast<std::uint8_t>(byte)));
          open.emplace_back(text + byte, p);
        }
      }
      EXPECT_TRUE(any || end) << "nothing allowed after " << common::debug_quoted(text);
    }
  }
}

// Where fallbacks nest without bound and no check over terminals shows every position live, the
// grammar is decided exactly or refused within a bound of work (positions, fallbacks and parser
// sets): compiling it ends within a few megabytes.
TEST(LarkGrammar, FallbacksNestedWithoutBoundAreDecidedOrRefusedInBoundedWork) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  for (const char* g : {"start: C start C | B\nB: /a+c/\nC: \"aa\"\n",
                        "start: B C C | C start B*\nB: /a+c/\nC: \"aa\"\n",
                        "start: (A | AB)+ C?\nA: \"a\"\nAB: /a+b/\nC: \"c\"\n"}) {
    const int result = test_support::run_with_memory_headroom(std::size_t{64} << 20, [&] {
      auto m = make_matcher(ConstraintKind::Lark, g, byte_env());
      if (m) return kCompiled;
      return m.error().kind() == GrammarErrorKind::TooComplex &&
                     m.error().message().find("bound of work") != std::string::npos &&
                     m.error().message().find("can never be followed") == std::string::npos
                 ? kRefused
                 : kOther;
    });
    EXPECT_TRUE(result == kCompiled || result == kRefused) << g << result;
  }
  // Decided: the nested run is followed exactly.
  auto m = LarkMatcher::create("start: (A | AB)+ C?\nA: \"a\"\nAB: /a+b/\nC: \"c\"\n", byte_env());
  if (m) {
    EXPECT_EQ(rejected_at(**m, "aaaaaaac"), 8u);
    EXPECT_TRUE((*m)->consume_token(256));
  }
}

// The parser over a run of rounds of one recursion, by terminal name: after ten rounds and after
// five hundred it holds as many sets where a round leaves nothing open that a later one must
// close (right recursion, repetitions, however ambiguous), and it accepts exactly the sentences.
TEST(EarleyParser, RoundsShareTheirSetsUnlessTheyNest) {
  struct Case {
    const char* grammar;
    std::vector<const char*> round, tail;  // the sentence: rounds then the tail
    std::vector<const char*> more;         // after which it is one again
    bool shared = true;                    // false: the recursion is in the middle
  };
  const Case cases[] = {
      {"start: A start | B\nA: \"a\"\nB: \"b\"\n", {"A"}, {"B"}, {}},
      {"start: y D\ny: A y | B\nA: \"a\"\nB: \"b\"\nD: \"d\"\n", {"A"}, {"B", "D"}, {}},
      // A nullable x between: the rounds' items waiting at x have origins a round apart.
      {"start: A x start | B\nx: C*\nA: \"a\"\nB: \"b\"\nC: \"c\"\n", {"A", "C"}, {"B"}, {}},
      {"?start: sum\n?sum: atom | sum P atom\n?atom: M atom | N\nP: \"+\"\nM: \"-\"\nN: \"1\"\n", {"M"},
       {"N"}, {"P", "M", "N"}},
      // Two ways to complete: the last items of both are kept.
      {"start: y | y E\ny: A y | B\nA: \"a\"\nB: \"b\"\nE: \"e\"\n", {"A"}, {"B"}, {"E"}},
      // Where each round may begin a new x: the items waiting at x differ in their origins only.
      {"start: x+ B\nx: A*\nA: \"a\"\nB: \"b\"\n", {"A"}, {"B"}, {}},
      // Items that differ only in such origins are one item.
      {"start: x E\nx: | x c*\nc: [c] | c B\nB: \"b\"\nE: \"e\"\n", {"B"}, {"E"}, {}},
      {"start: A start A | B\nA: \"a\"\nB: \"b\"\n", {"A"}, {"B"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grammar);
    auto grammar = LarkGrammar::parse(c.grammar);
    ASSERT_TRUE(grammar) << grammar.error().message();
    const auto terminal = [&](const char* name) {
      for (std::size_t t = 0; t < grammar->terminals.size(); ++t)
        if (grammar->terminals[t].name == name) return static_cast<int>(t);
      ADD_FAILURE() << name;
      return 0;
    };
    EarleyParser parser(*grammar);
    const auto feed = [&](EarleyParser::SetId set, const std::vector<const char*>& names) {
      for (const char* name : names) {
        const int t = terminal(name);
        auto next = parser.advance(set, t, std::span<const int>(&t, 1));
        if (!next || *next == EarleyParser::kNoSet) return EarleyParser::kNoSet;
        set = *next;
      }
      return set;
    };
    std::size_t after_ten = 0;
    EarleyParser::SetId set = *parser.initial();
    for (int round = 1; round <= 500; ++round) {
      set = feed(set, c.round);
      ASSERT_NE(set, EarleyParser::kNoSet) << round;
      if (round == 10) after_ten = parser.set_count();
      if (c.shared && round > 10) {
        ASSERT_EQ(parser.set_count(), after_ten) << round;
      }
    }
    if (!c.shared) {
      EXPECT_GT(parser.set_count(), after_ten + 400);
    }
    EXPECT_FALSE(parser.accepting(set));
    // The sentence's own end, and not before.
    EarleyParser::SetId end = set;
    for (std::size_t i = 0; i < c.tail.size(); ++i) {
      EXPECT_FALSE(parser.accepting(end));
      end = feed(end, {c.tail[i]});
      ASSERT_NE(end, EarleyParser::kNoSet);
    }
    if (c.shared) {
      EXPECT_TRUE(parser.accepting(end));
    } else {
      // The middle of `A start A` needs its 500 A's back, and no more.
      for (int i = 0; i < 500; ++i) {
        EXPECT_FALSE(parser.accepting(end)) << i;
        end = feed(end, c.round);
        ASSERT_NE(end, EarleyParser::kNoSet) << i;
      }
      EXPECT_TRUE(parser.accepting(end));
      EXPECT_EQ(feed(end, c.round), EarleyParser::kNoSet);
    }
    if (!c.more.empty()) {
      EarleyParser::SetId more = feed(end, c.more);
      ASSERT_NE(more, EarleyParser::kNoSet);
      EXPECT_TRUE(parser.accepting(more));
    }
  }
}

TEST(LarkGrammar, InvalidGrammarsNameTheLineAndProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {"start: a\n", "line 1: 'a' is not defined"},
      {"start: \"x\"\n\nstart: \"y\"", "line 3: 'start' is defined twice"},
      {"a: \"x\"", "there is no rule 'start'"},
      {"start: (\"x\"\n", "line 2: expected ')' to close the '(' of line 1"},
      {"start: \"x\nq\"", "line 1: unterminated string"},
      {"start: X\nX: /a(/", "line 2: terminal X: invalid regular expression"},
      {"start: X\nX: /a*/", "line 2: terminal X matches the empty text"},
      {"start: \"a\"\n\nUNUSED: /(/", "line 3: terminal UNUSED: invalid regular expression"},
      {"start: X\nX: Y\nY: X", "refers to itself"},
      {"start: X\nX: \"a\" y\ny: \"b\"", "line 2: a terminal cannot refer to the rule 'y'"},
      {"start: x\nx: x \"a\"", "derives no finite text"},
      {"start: \"a\"\n%import foo.BAR", "line 2: importing from 'foo' is not supported"},
      {"start: \"a\"\n%import common.NOPE", "line 2: 'common' has no terminal 'NOPE'"},
      {"start: \"a\"\n%declare X", "line 2: the directive %declare is not supported"},
      {"start: /a/i", "line 1: regular-expression flag 'i' is not supported"},
      {"start: x{\"a\"}", "templates are not supported"},
      {"start: \"a\" ~ 5..2", "maximum below its minimum"},
      {"start: \"a\"..\"bc\"", "single characters"},
      {"start \"a\"", "line 1: expected ':' after 'start'"},
      {"start: \"a\" @", "line 1: unexpected character"},
      {"start: \"\\q\"", "unknown escape"},
  };
  for (const auto& [text, want] : cases) {
    auto g = LarkGrammar::parse(text);
    ASSERT_FALSE(g) << text;
    EXPECT_NE(g.error().message().find(want), std::string::npos)
        << text << "\n  gave: " << g.error().message();
  }
  // Names, literals and patterns are quoted in bounded pieces, however long.
  const std::string name(50000, 'n'), upper(50000, 'N'), text(50000, 'x');
  const std::string long_cases[] = {
      "start: " + name,
      "start: \"a\"\n" + name + ": \"b\"\n" + name + ": \"c\"",
      "start: " + upper + "\n" + upper + ": /a(/",
      "start \"" + text + "\"",
      "start: /" + text + "(/",
      "start: \"a\"\n%import common." + upper,
      "start: \"a\"\n%ignore " + name + "\n" + name + ": \"b\"",
  };
  for (const auto& g : long_cases) {
    auto m = make_matcher(ConstraintKind::Lark, g, byte_env());
    ASSERT_FALSE(m) << g.substr(0, 80);
    EXPECT_LT(m.error().message().size(), 1000u) << m.error().message().substr(0, 2000);
    EXPECT_NE(m.error().message().find("more bytes"), std::string::npos) << m.error().message();
  }
}

TEST(LarkGrammar, RepetitionRangesCaseInsensitiveStringsAndImports) {
  const auto env = byte_env();
  const char* g = R"G(start: ("ab"i ~ 2..3) "!"? NUM
NUM: ("0".."9") ~ 2 _ZS
_ZS: /z*/
%import common (WS)
%ignore WS)G";
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
           {"abAB 12", true}, {"aBabAb! 99", true}, {"abab 12zz", true}, {"ab 12", false}, {"abababab 12", false},
           {"abab 1", false}, {"abab 123", false}}) {
    auto m = matcher_for(g, env);
    const bool all = rejected_at(*m, text) == text.size() && m->consume_token(256).has_value();
    EXPECT_EQ(all, ok) << text;
  }
}

// A repetition (`?`, `*`, `+`) repeated again is one repetition: the same texts, without the
// ways of splitting a text among the levels, which made ten stacked stars fail a mask as "too
// ambiguous" after 876 tokens.
TEST(LarkGrammar, StackedRepetitionsMatchAsOne) {
  const auto env = byte_env();
  struct Case {
    const char* grammar;
    std::vector<std::pair<std::string, bool>> texts;
  };
  const Case cases[] = {
      {R"(start: ("a"?)+ "b")", {{"b", true}, {"aaab", true}, {"c", false}}},
      {R"(start: ("a"+)? "b")", {{"b", true}, {"aab", true}}},
      {R"(start: ("a"+) ~ 2..3 "b")", {{"ab", false}, {"aab", true}, {"aaaaab", true}}},
      {R"(start: ("a"?) ~ 2 "b")", {{"b", true}, {"aab", true}, {"aaab", false}}},
      {R"(start: ("a"*) ~ 0 "b")", {{"b", true}, {"ab", false}}},
      // Counted repetitions are not merged: (aa)* is not a*.
      {R"(start: ("a" ~ 2)* "b")", {{"ab", false}, {"aab", true}, {"aaab", false}}},
      {"start: T\nT: ((\"x\"+)+)? \"y\"", {{"y", true}, {"xxy", true}, {"xx", false}}},
  };
  for (const auto& c : cases)
    for (const auto& [text, ok] : c.texts) {
      auto m = matcher_for(c.grammar, env);
      ASSERT_NE(m, nullptr) << c.grammar;
      const bool all = rejected_at(*m, text) == text.size() && m->consume_token(256).has_value();
      EXPECT_EQ(all, ok) << c.grammar << " on " << text;
    }
  auto m = matcher_for("start: t\nt: /[a-z]+,/ ********** ~ 0..3", env);
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 3000; ++i) {
    auto next = m->next_tokens();
    ASSERT_TRUE(next) << i << ": " << next.error().message();
    ASSERT_TRUE(m->consume_token("ab,"[i % 3])) << i;
  }
}

TEST(LarkMatcher, PathologicalGrammarsEndWithAnError) {
  const auto env = byte_env();
  // Exponential ambiguity stays polynomial in an Earley parser; the item bound still holds.
  auto m = matcher_for("start: e\ne: e e e | e e | \"a\"", env);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(m->consume_token('a'));
  EXPECT_TRUE(m->consume_token(256));
  // Its cubic work grows until a step needs more than the bound allows: an error, not a stall.
  auto worst = matcher_for("start: e\ne: e e | \"a\"", env);
  std::size_t fed = 0;
  std::expected<void, GrammarError> r;
  while (fed < 5000 && (r = worst->consume_token('a'))) ++fed;
  ASSERT_FALSE(r) << fed;
  EXPECT_EQ(r.error().kind(), GrammarErrorKind::TooComplex) << fed;
  EXPECT_NE(r.error().message().find("too ambiguous"), std::string::npos);
  // A terminal whose automaton explodes: found out when the grammar is compiled, as deciding
  // which texts can be completed walks the automaton.
  auto big = LarkMatcher::create("start: X\nX: /(a|b)*a(a|b){18}/", env);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), GrammarErrorKind::TooComplex) << big.error().message();
  EXPECT_NE(big.error().message().find("its lexer needs more than"), std::string::npos)
      << big.error().message();
  // Large repetition counts are bounded at parse time.
  EXPECT_FALSE(LarkGrammar::parse("start: (\"a\" ~ 1000) ~ 1000"));
}

// `T0: "ab"` and each terminal twice the one before: a few hundred bytes whose terminals written
// out would take 2^levels times as much.
std::string doubling_terminals(int levels) {
  std::string g = "start: T" + std::to_string(levels - 1) + "\nT0: \"ab\"\n";
  for (int i = 1; i < levels; ++i)
    g += "T" + std::to_string(i) + ": T" + std::to_string(i - 1) + " T" + std::to_string(i - 1) + "\n";
  return g;
}

TEST(LarkGrammar, TerminalReferencesAreWrittenOutWithinABound) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  for (const int levels : {20, 24, 40}) {
    const std::string g = doubling_terminals(levels);
    ASSERT_LT(g.size(), 700u);
    const int result = test_support::run_with_memory_headroom(std::size_t{32} << 20, [&] {
      auto parsed = LarkGrammar::parse(g);
      auto compiled = make_matcher(ConstraintKind::Lark, g, byte_env());
      if (parsed || compiled) return kCompiled;
      const bool named = parsed.error().message().find("once the terminals they refer to are written out") !=
                         std::string::npos;
      return named && compiled.error().message() == parsed.error().message() ? kRefused : kOther;
    });
    EXPECT_EQ(result, kRefused) << levels << " levels";
  }
  // Below the bound the same shape compiles and matches what it says.
  auto m = matcher_for(doubling_terminals(4).c_str(), byte_env());
  ASSERT_TRUE(m);
  EXPECT_EQ(rejected_at(*m, "abababababababab"), 16u);
  EXPECT_TRUE(m->consume_token(256));
}

// Whatever runs out, compiling a constraint answers with an error value.
TEST(LarkGrammar, RunningOutOfMemoryIsAnError) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  // Short, but its automaton takes some hundred thousand states.
  const std::string g = "start: X\nX: (\"ab\" ~ 1000) ~ 300";
  for (const std::size_t headroom : {std::size_t{256} << 10, std::size_t{1} << 20, std::size_t{4} << 20, std::size_t{16} << 20, std::size_t{64} << 20}) {
    const int result = test_support::run_with_memory_headroom(headroom, [&] {
      auto m = make_matcher(ConstraintKind::Lark, g, byte_env());
      return m ? kCompiled : m.error().kind() == GrammarErrorKind::TooComplex ? kRefused : kOther;
    });
    EXPECT_TRUE(result == kRefused || result == kCompiled) << headroom << ": " << result;
  }
}

TEST(LarkMatcher, BuiltThroughMakeMatcher) {
  auto m = make_matcher(ConstraintKind::Lark, "start: \"x\"+", byte_env());
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->consume_token('x'));
  auto next = (*m)->next_tokens();
  ASSERT_TRUE(next && next->kind == NextTokens::Kind::Allowed);
  EXPECT_TRUE(next->allowed->test('x'));
  EXPECT_TRUE(next->allowed->test(256));
  EXPECT_EQ(next->allowed->count(), 2u);
  auto bad = make_matcher(ConstraintKind::Lark, "start: nope", byte_env());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("'nope' is not defined"), std::string::npos);
}

}  // namespace
}  // namespace corvane::grammar
