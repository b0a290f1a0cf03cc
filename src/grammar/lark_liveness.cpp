// Which positions of a Lark grammar have a completion. The lexer splits text longest match
// first among the terminals the parser takes next, so text the grammar's rules allow may still
// never be split into them ("a"+ followed by "ab": the a's of "ab" always extend the first
// terminal). Masks must never lead into such text, and the answer must not depend on how far
// a search looks.
//
// Two exact roads, tried when the grammar is compiled:
//   1. A check over terminals: in every lexer context the rules allow (the terminals that may
//      follow a terminal, or start a sentence), every lexeme in progress can end as each of its
//      terminals and be followed by a byte that ends it and starts each terminal that may come
//      next (directly or after ignored lexemes). Then every position the lexer reaches has a
//      completion. The contexts over-approximate the parser's, and a larger context only makes
//      lexemes harder to end, so passing the check is proof. A position's fallback only adds
//      ways on: the completions the check finds go on from the lexeme in progress, and a
//      fallback's own lexeme is one of a context's too.
//   2. Otherwise all positions reachable from the start (fallbacks included) are explored,
//      within a bound, and each one's answer recorded; a grammar whose start has none accepts
//      no text. Fallbacks that nest without bound ("a" and /a+b/ over a run of a's) exceed it.
// A grammar that fails the check and has too many positions to explore is refused.

#include <algorithm>
#include <bitset>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "common/budget.h"
#include "grammar/lark_matcher.h"

namespace corvane::grammar {

namespace {

using Bytes = std::bitset<256>;

class Bits {
 public:
  explicit Bits(std::size_t n = 0) : words_(n / 64 + 1, 0) {}
  bool test(std::size_t i) const { return ((words_[i >> 6] >> (i & 63)) & 1u) != 0; }
  void set(std::size_t i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
  bool merge(const Bits& other) {
    bool changed = false;
    for (std::size_t w = 0; w < words_.size(); ++w) {
      const std::uint64_t v = words_[w] | other.words_[w];
      changed |= v != words_[w];
      words_[w] = v;
    }
    return changed;
  }
  std::vector<int> members(std::size_t n) const {
    std::vector<int> out;
    for (std::size_t i = 0; i < n; ++i)
      if (test(i)) out.push_back(static_cast<int>(i));
    return out;
  }

 private:
  std::vector<std::uint64_t> words_;
};

// The terminals that may follow each terminal in a sentence, whether it may end one, and the
// terminals a sentence may start with.
struct Follow {
  std::vector<Bits> after;
  std::vector<char> last;
  Bits first;
};

Follow follow_sets(const LarkGrammar& g) {
  const std::size_t t = g.terminals.size(), n = g.nonterminals.size();
  std::vector<char> nullable(n, 0);
  std::vector<Bits> first(n, Bits(t));
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& r : g.rules) {
      bool all_nullable = true;
      for (auto s : r.rhs) {
        if (s >= 0) {
          if (!first[r.lhs].test(static_cast<std::size_t>(s))) {
            first[r.lhs].set(static_cast<std::size_t>(s));
            changed = true;
          }
          all_nullable = false;
          break;
        }
        const int b = LarkGrammar::nonterminal_index(s);
        changed |= first[r.lhs].merge(first[b]);
        if (!nullable[b]) {
          all_nullable = false;
          break;
        }
      }
      if (all_nullable && !nullable[r.lhs]) {
        nullable[r.lhs] = 1;
        changed = true;
      }
    }
  }
  Follow f{std::vector<Bits>(t, Bits(t)), std::vector<char>(t, 0), first[g.start]};
  std::vector<Bits> follow_nt(n, Bits(t));
  std::vector<char> end_nt(n, 0);
  end_nt[g.start] = 1;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& r : g.rules) {
      Bits trail = follow_nt[r.lhs];
      bool trail_end = end_nt[r.lhs] != 0;
      for (auto it = r.rhs.rbegin(); it != r.rhs.rend(); ++it) {
        if (*it >= 0) {
          const auto a = static_cast<std::size_t>(*it);
          changed |= f.after[a].merge(trail);
          if (trail_end && !f.last[a]) f.last[a] = changed = true;
          trail = Bits(t);
          trail.set(a);
          trail_end = false;
          continue;
        }
        const int b = LarkGrammar::nonterminal_index(*it);
        changed |= follow_nt[b].merge(trail);
        if (trail_end && !end_nt[b]) end_nt[b] = changed = true;
        if (nullable[b]) {
          trail.merge(first[b]);
        } else {
          trail = first[b];
          trail_end = false;
        }
      }
    }
  }
  return f;
}

// Work bounds of the two roads: lexer transitions (by byte class) looked at by the check, and
// positions of the exploration (each with a transition per byte class).
constexpr std::size_t kMinCheckSteps = 16'000'000;
constexpr std::size_t kCheckStepsPerState = 64;
constexpr std::size_t kMaxPositions = 8192;
// The exploration's other work, bounded with the positions: fallbacks interned, levels of their
// chains stepped, and Earley items the parser adds and offers.
constexpr std::size_t kMaxExploredFallbacks = 4 * kMaxPositions;
constexpr std::size_t kMaxExploredChainSteps = 256 * kMaxPositions;
constexpr std::size_t kMaxExploredItems = 128 * kMaxPositions;
constexpr std::size_t kMaxExploredOffers = 256 * kMaxPositions;

}  // namespace

void CompiledLark::follow_terminals() {
  const std::size_t t = lexer_.terminal_count();
  const Follow f = follow_sets(grammar_);
  std::vector<std::vector<int>> follow(t);
  std::vector<char> last(t, 0);
  std::vector<int> unignored;
  for (std::size_t a = 0; a < t; ++a) {
    follow[a] = f.after[a].members(t);
    last[a] = f.last[a];
    if (!lexer_.ignored(static_cast<int>(a))) unignored.push_back(static_cast<int>(a));
  }
  follow_.swap(follow);
  ends_sentence_.swap(last);
  unignored_.swap(unignored);
}

std::expected<void, GrammarError> CompiledLark::decide_liveness() {
  std::string why;
  bool undecided = false;
  auto checked = every_position_live(why, undecided);
  if (!checked) return std::unexpected(checked.error());
  if (*checked) {
    all_live_ = true;
    return {};
  }
  auto explored = explore_positions();
  if (!explored) return std::unexpected(explored.error());
  if (!*explored && undecided)
    return std::unexpected(GrammarError(
        GrammarErrorKind::TooComplex,
        fmt::format("the {} is too large to decide which texts can be completed: {}, and exploring its "
                    "positions one by one passes its bound of work ({} positions, or the fallbacks and parser sets "
                    "they need)",
                    what_, why, kMaxPositions)));
  if (!*explored)
    return std::unexpected(GrammarError(
        GrammarErrorKind::TooComplex,
        fmt::format("the {} may allow text that can never be completed ({}), and finding out where "
                    "passes its bound of work ({} positions, or the fallbacks and parser sets they need)",
                    what_, why, kMaxPositions)));
  if (!live(start_))
    return std::unexpected(GrammarError(
        GrammarErrorKind::InvalidPattern,
        fmt::format("the {} accepts no text: its terminals, matched longest first, never make a "
                    "sentence ({})",
                    what_, why)));
  return {};
}

// Road 1 (see the top of the file). `why` names the first terminal pair that fails.
std::expected<bool, GrammarError> CompiledLark::every_position_live(std::string& why, bool& undecided) {
  const std::size_t t = lexer_.terminal_count();
  const Follow follow = follow_sets(grammar_);
  const auto name = [&](int terminal) { return grammar_.terminals[terminal].name; };

  // The lexer states reachable from the start of a lexeme in one context, and which bytes end
  // each state's lexeme.
  struct Graph {
    LarkLexer::State start;
    Bits terminals;
    std::vector<LarkLexer::State> states;
    std::unordered_map<LarkLexer::State, int> index;
    std::vector<std::vector<int>> preds;
    std::vector<Bytes> kill;
    std::map<int, Bytes> entry;  // per terminal: the bytes that start it, maybe after ignored lexemes
  };
  std::deque<Graph> graphs;
  std::map<std::vector<int>, int> graph_of;
  bool over_budget = false;
  const std::size_t classes = lexer_.class_count();
  std::vector<Bytes> class_bytes(classes);
  for (int b = 0; b < 256; ++b) class_bytes[lexer_.class_of(static_cast<std::uint8_t>(b))].set(static_cast<std::size_t>(b));
  // Transitions looked at, in proportion to what the terminals' automata may hold.
  common::Budget check_budget =
      common::Budget::proportional(lexer_.state_budget(), kCheckStepsPerState, kMinCheckSteps);
  const auto graph = [&](const std::vector<int>& terminals) -> int {
    if (auto it = graph_of.find(terminals); it != graph_of.end()) return it->second;
    Graph g;
    g.start = lexer_.initial(terminals);
    g.terminals = Bits(t);
    for (int a : terminals) g.terminals.set(static_cast<std::size_t>(a));
    std::vector<LarkLexer::State> queue{g.start};
    g.index.emplace(g.start, 0);
    for (std::size_t i = 0; i < queue.size() && !over_budget; ++i) {
      Bytes kill;
      for (std::size_t c = 0; c < classes; ++c) {
        const LarkLexer::State n = lexer_.step_class(queue[i], static_cast<std::uint8_t>(c));
        if (n == LarkLexer::kDead) {
          kill |= class_bytes[c];
          continue;
        }
        auto [it, fresh] = g.index.emplace(n, static_cast<int>(queue.size()));
        if (fresh) queue.push_back(n);
        if (g.preds.size() < queue.size()) g.preds.resize(queue.size());
        g.preds[static_cast<std::size_t>(it->second)].push_back(static_cast<int>(i));
      }
      g.kill.push_back(kill);
      // The lexer's cache bounds what one check may build (looked at now and then: it sums
      // over the terminals).
      over_budget = !check_budget.charge(classes) || (i % 256 == 255 && lexer_.full());
    }
    g.preds.resize(queue.size());
    g.states = std::move(queue);
    graphs.push_back(std::move(g));
    graph_of.emplace(terminals, static_cast<int>(graphs.size()) - 1);
    return static_cast<int>(graphs.size()) - 1;
  };
  // The states of `g` from which some path reaches a state `good` holds for.
  const auto reach = [&](const Graph& g, auto good) {
    std::vector<char> can(g.states.size(), 0);
    std::vector<int> work;
    for (std::size_t i = 0; i < g.states.size(); ++i)
      if (i > 0 && good(i)) {
        can[i] = 1;
        work.push_back(static_cast<int>(i));
      }
    while (!work.empty()) {
      const int i = work.back();
      work.pop_back();
      for (int p : g.preds[static_cast<std::size_t>(i)])
        if (p > 0 && !can[static_cast<std::size_t>(p)]) {
          can[static_cast<std::size_t>(p)] = 1;
          work.push_back(p);
        }
    }
    check_budget.charge(g.states.size());
    return can;
  };
  const auto alive = [&](LarkLexer::State s, int terminal) {
    const auto& pairs = lexer_.alive(s);
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == terminal; });
  };
  const auto any_ignored = [&](LarkLexer::State s) {
    const auto& pairs = lexer_.alive(s);
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first >= 0 && lexer_.ignored(p.first); });
  };
  const auto ends_as = [&](LarkLexer::State s, int terminal) {
    const std::int32_t end = lexer_.end_of(s);
    if (end < 0) return false;
    const auto& set = lexer_.terminal_set(end);
    return std::binary_search(set.begin(), set.end(), terminal);
  };
  // The bytes that start `c` in context `gi`: directly, or an ignored lexeme that can end and be
  // followed by such a byte.
  const auto entry = [&](int gi, int c) -> Bytes {
    if (auto it = graphs[gi].entry.find(c); it != graphs[gi].entry.end()) return it->second;
    const Graph& g = graphs[gi];
    Bytes direct;
    for (int b = 0; b < 256; ++b) {
      const LarkLexer::State z = lexer_.step(g.start, static_cast<std::uint8_t>(b));
      if (z != LarkLexer::kDead && alive(z, c)) direct.set(static_cast<std::size_t>(b));
    }
    Bytes bytes = direct;
    while (true) {
      const auto can = reach(g, [&](std::size_t i) {
        return lexer_.end_of(g.states[i]) == LarkLexer::kIgnored && (g.kill[i] & bytes).any();
      });
      Bytes next = direct;
      for (int b = 0; b < 256; ++b) {
        const LarkLexer::State z = lexer_.step(g.start, static_cast<std::uint8_t>(b));
        if (z != LarkLexer::kDead && can[static_cast<std::size_t>(g.index.at(z))]) next.set(static_cast<std::size_t>(b));
      }
      if (next == bytes) break;
      bytes = next;
    }
    graphs[gi].entry.emplace(c, bytes);
    return bytes;
  };

  // Terminals that match a same text at the same priority: in a context without the others
  // that match it the parser takes them together, so what follows either may follow.
  std::vector<Bits> ties(t, Bits(t));
  {
    std::vector<int> all;
    for (std::size_t a = 0; a < t; ++a)
      if (!lexer_.ignored(static_cast<int>(a))) all.push_back(static_cast<int>(a));
    const Graph& g = graphs[static_cast<std::size_t>(graph(all))];
    for (std::size_t i = 1; i < g.states.size(); ++i) {
      std::vector<int> matching;
      for (const auto& [a, rs] : lexer_.alive(g.states[i]))
        if (a >= 0 && lexer_.accepts(a, rs)) matching.push_back(a);
      for (int a : matching)
        for (int b : matching)
          if (lexer_.priority(a) == lexer_.priority(b)) ties[static_cast<std::size_t>(a)].set(static_cast<std::size_t>(b));
    }
  }
  // The context after a lexeme of terminal `a`.
  std::vector<Bits> after(t, Bits(t));
  for (std::size_t a = 0; a < t; ++a)
    for (int b : ties[a].members(t)) after[a].merge(follow.after[static_cast<std::size_t>(b)]);

  std::vector<std::vector<int>> contexts{follow.first.members(t)};
  for (std::size_t a = 0; a < t; ++a)
    if (!lexer_.ignored(static_cast<int>(a))) contexts.push_back(after[a].members(t));
  std::sort(contexts.begin(), contexts.end());
  contexts.erase(std::unique(contexts.begin(), contexts.end()), contexts.end());

  for (const auto& context : contexts) {
    const int gi = graph(context);
    if (over_budget) break;
    // Every terminal the context takes can start.
    for (int c : context)
      if (entry(gi, c).none()) {
        why = fmt::format("terminal {} can never start where it may come", name(c));
        return false;
      }
    const Graph& g = graphs[static_cast<std::size_t>(gi)];
    // Every lexeme in progress can end as each of its terminals, followed by each terminal
    // that may come next, or by the end of the text where the terminal may end a sentence.
    for (int a : context) {
      const auto next = after[static_cast<std::size_t>(a)].members(t);
      const int next_graph = graph(next);
      if (over_budget) break;
      std::vector<int> targets = follow.after[static_cast<std::size_t>(a)].members(t);
      if (follow.last[static_cast<std::size_t>(a)]) targets.push_back(-1);
      std::map<std::string, std::vector<char>> by_entry;
      for (int c : targets) {
        const Bytes bytes = c < 0 ? Bytes().set() : entry(next_graph, c);
        auto [it, fresh] = by_entry.try_emplace(bytes.to_string());
        if (fresh)
          it->second = reach(g, [&](std::size_t i) {
            return ends_as(g.states[i], a) && (c < 0 || (g.kill[i] & bytes).any());
          });
        for (std::size_t i = 1; i < g.states.size(); ++i)
          if (alive(g.states[i], a) && !it->second[i]) {
            why = c < 0 ? fmt::format("a lexeme of terminal {} can never end", name(a))
                        : fmt::format("no byte both ends a lexeme of terminal {} and starts terminal {}, so {} "
                                      "follows {} only where a longer lexeme falls back",
                                      name(a), name(c), name(c), name(a));
            return false;
          }
      }
    }
    // An ignored lexeme in progress can end, followed by each terminal of the context or by the
    // end of the text.
    std::vector<int> targets = context;
    targets.push_back(-1);
    for (int c : targets) {
      if (over_budget) break;
      const Bytes bytes = c < 0 ? Bytes().set() : entry(gi, c);
      const auto can = reach(g, [&](std::size_t i) {
        return lexer_.end_of(g.states[i]) == LarkLexer::kIgnored && (g.kill[i] & bytes).any();
      });
      for (std::size_t i = 1; i < g.states.size(); ++i)
        if (any_ignored(g.states[i]) && !can[i]) {
          why = c < 0 ? std::string("an ignored lexeme can never end")
                      : fmt::format("no byte both ends an ignored lexeme and starts terminal {}, so {} follows "
                                    "one only where a longer lexeme falls back",
                                    name(c), name(c));
          return false;
        }
    }
    if (check_budget.exceeded()) over_budget = true;
  }
  if (over_budget)
    why = lexer_.full()
              ? fmt::format("its lexer needs more than {} states", lexer_.state_budget())
              : fmt::format("checking it would look at more than {} lexer transitions, the limit for "
                            "terminals of its size",
                            check_budget.limit());
  undecided = over_budget;
  return !over_budget;
}

// Road 2: every position reachable from the start, with its transitions; a position is live
// when it can end the text or one of its transitions leads to a live one. False when there
// are more than the bound.
std::expected<bool, GrammarError> CompiledLark::explore_positions() {
  std::vector<Position> positions{start_};
  std::unordered_map<Position, int, PositionHash> index{{start_, 0}};
  std::vector<std::vector<int>> preds(1);
  std::vector<char> live(1, 0);
  std::vector<int> work;
  const std::size_t fallbacks = fallbacks_.size(), chain_steps = chain_steps_, items = parser_.item_count(),
                    offers = parser_.offered();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions.size() > kMaxPositions || fallbacks_.size() - fallbacks > kMaxExploredFallbacks ||
        chain_steps_ - chain_steps > kMaxExploredChainSteps || parser_.item_count() - items > kMaxExploredItems ||
        parser_.offered() - offers > kMaxExploredOffers)
      return false;
    const Position at = positions[i];
    if (can_end(at)) {
      live[i] = 1;
      work.push_back(static_cast<int>(i));
    }
    // The bytes of one class lead to one position.
    for (std::size_t c = 0; c < lexer_.class_count(); ++c) {
      Position p = at;
      if (!step(p, lexer_.class_byte(static_cast<std::uint8_t>(c)))) continue;
      auto [it, fresh] = index.emplace(p, static_cast<int>(positions.size()));
      if (fresh) {
        positions.push_back(p);
        preds.emplace_back();
        live.push_back(0);
      }
      preds[static_cast<std::size_t>(it->second)].push_back(static_cast<int>(i));
    }
    if (auto f = take_failure()) return std::unexpected(*f);
  }
  while (!work.empty()) {
    const int i = work.back();
    work.pop_back();
    for (int p : preds[static_cast<std::size_t>(i)])
      if (!live[static_cast<std::size_t>(p)]) {
        live[static_cast<std::size_t>(p)] = 1;
        work.push_back(p);
      }
  }
  for (std::size_t i = 0; i < positions.size(); ++i) live_table_.emplace(positions[i], live[i] != 0);
  return true;
}

// Whether the fallback needs_fallback keeps for leaving the match `from` by a byte of class
// `byte_class` may be taken where that lexeme started at parser set `set`. Follow sets see the
// terminals of any sentence: where a match may end some sentence, every text since it that
// splits into such matches keeps the fallback ("aa" "aa" where a /a+c/ must still come before
// the end), and each such fallback nests the parser one level deeper. Here the splits of the
// text since the match are followed from the set the fallback goes on in, through a sketch of
// the parser (finite, and taking every sentence the parser takes), side by side with the lexeme,
// as needs_fallback does over follow sets. A split's lexeme may end as any terminal it matches:
// in the real context the ones of higher priority may be missing. Past a bound of work the
// fallback is kept.
bool CompiledLark::fallback_in_context(EarleyParser::SetId set, LarkLexer::State from, std::uint8_t byte_class) {
  const ContextKey key{set, from, byte_class};
  if (auto it = fallback_in_context_.find(key); it != fallback_in_context_.end()) return it->second;
  const std::int32_t end = lexer_.end_of(from);
  EarleyParser::SetId after = set;
  if (end >= 0) {
    auto next = parser_.advance(set, end, lexer_.terminal_set(end));
    if (!next) {
      failure_ = next.error();
      return true;
    }
    after = *next;
  }
  // Where no set takes the match the fallback could not be made either.
  bool needed = false;
  // Cheap answers first: the text since the match cannot start in that set, or the lexeme dies
  // at a next byte that the lexeme started there takes on.
  const LarkLexer::State n = lexer_.step_class(from, byte_class);
  const LarkLexer::State started =
      after == EarleyParser::kNoSet ? LarkLexer::kDead : lexer_.step_class(initial_lex(after), byte_class);
  for (std::size_t c = 0; started != LarkLexer::kDead && c < lexer_.class_count() && !needed; ++c)
    needed = lexer_.step_class(n, static_cast<std::uint8_t>(c)) == LarkLexer::kDead &&
             lexer_.step_class(started, static_cast<std::uint8_t>(c)) != LarkLexer::kDead;
  if (needed || started == LarkLexer::kDead) {
    // Decided.
  } else if (context_work_.exceeded()) {
    needed = true;
  } else {
    using Sketch = EarleyParser::Sketch;
    Sketch sketch(parser_);
    using Split = std::pair<Sketch::Id, LarkLexer::State>;
    constexpr LarkLexer::State kNotYet = -3;
    std::vector<LarkLexer::State> starts;  // per sketch state: the start of the lexeme after it
    const auto start_of = [&](Sketch::Id s) {
      if (starts.size() <= static_cast<std::size_t>(s)) starts.resize(static_cast<std::size_t>(s) + 1, kNotYet);
      LarkLexer::State& start = starts[static_cast<std::size_t>(s)];
      if (start == kNotYet) start = lexer_.initial(sketch.expected(s));
      return start;
    };
    std::map<Split, Sketch::Id> scans;  // per split whose lexeme matches: the sketch state after it
    std::vector<int> matching;
    const auto after_match = [&](const Split& split) {
      auto [it, fresh] = scans.try_emplace(split, Sketch::kNone);
      if (fresh) {
        matching.clear();
        for (const auto& [t, rs] : lexer_.alive(split.second))
          if (t >= 0 && !lexer_.ignored(t) && lexer_.accepts(t, rs)) matching.push_back(t);
        std::sort(matching.begin(), matching.end());
        matching.erase(std::unique(matching.begin(), matching.end()), matching.end());
        if (!matching.empty()) it->second = sketch.scan(split.first, matching);
      }
      return it->second;
    };
    const auto ignored_match = [&](LarkLexer::State l) {
      const auto& pairs = lexer_.alive(l);
      return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) {
        return p.first >= 0 && lexer_.ignored(p.first) && lexer_.accepts(p.first, p.second);
      });
    };
    // Steps every split's lexeme, adding the start of the next lexeme after each that matches.
    const auto advance = [&](const std::vector<Split>& splits, std::uint8_t c) {
      std::vector<Split> next;
      for (const auto& [s, l] : splits) {
        const LarkLexer::State n = lexer_.step_class(l, c);
        if (n == LarkLexer::kDead) continue;
        next.emplace_back(s, n);
        if (ignored_match(n)) next.emplace_back(s, start_of(s));
        if (const Sketch::Id a = after_match({s, n}); a != Sketch::kNone) next.emplace_back(a, start_of(a));
      }
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      return next;
    };
    const auto may_end = [&](const std::vector<Split>& splits) {
      return std::any_of(splits.begin(), splits.end(), [&](const Split& split) {
        if (lexer_.fresh(split.second)) return false;
        if (ignored_match(split.second) && sketch.accepting(split.first)) return true;
        const Sketch::Id a = after_match(split);
        return a != Sketch::kNone && sketch.accepting(a);
      });
    };
    struct Node {
      LarkLexer::State lex;
      std::vector<Split> splits;
    };
    std::vector<Node> stack;
    std::set<std::pair<LarkLexer::State, std::vector<Split>>> seen;
    std::vector<Split> first = advance({{sketch.of(after), initial_lex(after)}}, byte_class);
    if (!first.empty()) {
      seen.emplace(n, first);
      stack.push_back({n, std::move(first)});
    }
    const std::size_t classes = lexer_.class_count();
    const std::size_t allowed = std::min<std::size_t>(kMaxContextItems, context_work_.remaining());
    std::size_t steps = 0;  // lexemes of splits stepped
    const auto work = [&] { return sketch.work() + steps; };
    while (!stack.empty() && !needed) {
      if (seen.size() > kMaxContextCheck || work() > allowed || failed()) {
        needed = true;
        break;
      }
      const Node at = std::move(stack.back());
      stack.pop_back();
      steps += (at.splits.size() + 1) * classes;
      if (may_end(at.splits)) {
        needed = true;
        break;
      }
      for (std::size_t c = 0; c < classes && !needed; ++c) {
        // Where the lexeme matches again its fallback is dropped.
        const LarkLexer::State l = lexer_.step_class(at.lex, static_cast<std::uint8_t>(c));
        if (l != LarkLexer::kDead && lexer_.ends(l)) continue;
        std::vector<Split> next = advance(at.splits, static_cast<std::uint8_t>(c));
        if (next.empty()) continue;
        if (l == LarkLexer::kDead) {
          needed = true;
        } else if (seen.emplace(l, next).second) {
          stack.push_back({l, std::move(next)});
        }
      }
    }
    context_work_.charge(work());
  }
  // Not kept where the lexer could not settle a step (the caller reports it).
  if (failed()) return needed;
  fallback_in_context_.emplace(key, needed);
  return needed;
}

}  // namespace corvane::grammar
