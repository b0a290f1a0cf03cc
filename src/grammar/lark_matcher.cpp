#include "grammar/lark_matcher.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "common/utf8.h"
#include "grammar/room.h"

namespace corvane::grammar {

namespace {
constexpr std::size_t kMaxCachedMasks = 512;
constexpr LarkLexer::State kNoLex = -2;
constexpr LarkLexer::State kMixed = -3;
constexpr LarkLexer::State kUnset = -4;
constexpr int kNoChain = -1;
constexpr int kAllPlain = -2;

template <typename T>
std::string key_of(bool flag, const std::vector<T>& v) {
  std::string key(1, flag ? '\1' : '\0');
  key.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  return key;
}
}  // namespace

std::expected<LarkLexer, GrammarError> LarkLexer::create(const LarkGrammar& grammar, std::string_view what) {
  LarkLexer lexer;
  for (const auto& t : grammar.terminals) {
    std::vector<Regex> parts;
    for (std::size_t i = 0; i <= t.also.size(); ++i) {
      auto re = Regex::compile(i == 0 ? t.pattern : t.also[i - 1], Regex::kDefaultDfaStates, t.text);
      if (!re)
        return std::unexpected(GrammarError(
            re.error().kind(), fmt::format("{}: terminal {}: {}", what, t.name, re.error().message())));
      parts.push_back(std::move(*re));
    }
    lexer.regexes_.push_back(Regex::intersect(std::move(parts)));
    lexer.priority_.push_back(t.priority);
    lexer.names_.push_back(t.name);
    lexer.ignore_.push_back(t.ignore ? 1 : 0);
    if (t.ignore) lexer.ignored_.push_back(static_cast<int>(lexer.regexes_.size()) - 1);
  }
  // Byte classes refining every terminal's: two bytes share a class when no terminal tells
  // them apart. Refined one terminal at a time by the (class, terminal class) pair.
  std::array<std::uint8_t, 256> cls{};
  std::vector<std::int16_t> refined(256 * 256, -1);  // (class, terminal's class) -> new class
  for (const auto& re : lexer.regexes_) {
    std::array<std::uint8_t, 256> next{};
    std::int16_t count = 0;
    for (int b = 0; b < 256; ++b) {
      auto& slot = refined[cls[b] * 256u + re.byte_classes()[b]];
      if (slot < 0) slot = count++;
      next[b] = static_cast<std::uint8_t>(slot);
    }
    for (int b = 0; b < 256; ++b) refined[cls[b] * 256u + re.byte_classes()[b]] = -1;
    cls = next;
  }
  for (int b = 0; b < 256; ++b) {
    if (cls[b] == lexer.class_byte_.size()) lexer.class_byte_.push_back(static_cast<std::uint8_t>(b));
    lexer.classes_[b] = cls[b];
  }
  lexer.class_count_ = lexer.class_byte_.size();
  // A lexer state is a set of the terminals' automaton states: the cache holds as many as the
  // automata together have, so that a compiled schema is reset rarely, within a memory ceiling.
  std::size_t sizes = kMaxStates;
  for (const auto& re : lexer.regexes_) sizes += re.size() + 1;
  // A state's transitions, its pairs and its index entry.
  const std::size_t per_state = lexer.class_count_ * sizeof(State) + 256;
  lexer.max_states_ = std::min(sizes, std::max(kMaxStates, kMaxCacheBytes / per_state));
  return lexer;
}

LarkLexer::State LarkLexer::intern(LexState state) {
  if (state.live.empty()) return kDead;
  std::string key = key_of(state.fresh, state.live);
  if (auto it = index_.find(key); it != index_.end()) return it->second;
  make_room(states_, 1);
  make_room(trans_, class_count_);
  make_room(ends_, 1);
  const bool ends = !state.fresh && std::any_of(state.live.begin(), state.live.end(), [&](const auto& p) {
    return p.first >= 0 && regexes_[p.first].accepting(p.second);
  });
  const auto id = static_cast<State>(states_.size());
  index_.emplace(std::move(key), id);
  states_.push_back(std::move(state));
  ends_.push_back(ends ? 1 : 0);
  trans_.resize(trans_.size() + class_count_, kUnknown);
  return id;
}

LarkLexer::State LarkLexer::initial(const std::vector<int>& terminals) {
  LexState s;
  s.fresh = true;
  std::vector<int> all = terminals;
  all.insert(all.end(), ignored_.begin(), ignored_.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (int t : all)
    if (regexes_[t].start() != Regex::kDead) s.live.emplace_back(t, regexes_[t].start());
  if (s.live.empty()) s.live.emplace_back(-1, Regex::kDead);  // a lexeme start that takes nothing
  return intern(std::move(s));
}

LarkLexer::State LarkLexer::compute(State state, std::uint8_t byte_class) {
  const std::uint8_t byte = class_byte_[byte_class];
  LexState next;
  bool settled = true;
  for (const auto& [t, s] : states_[state].live) {
    if (t < 0) continue;
    const Regex::State n = regexes_[t].step(s, byte);
    if (n >= 0) {
      next.live.emplace_back(t, n);
    } else if (n == Regex::kUnsettled) {
      // The caller's answer is void; the terminal's automaton searches no more until the
      // failure is taken.
      unsettled_ = t;
      settled = false;
    }
  }
  const State id = intern(std::move(next));
  if (settled)
    trans_[static_cast<std::size_t>(state) * class_count_ + byte_class] =
        id >= 0 && ends(state) && !ends(id) ? id | kLeavesMark : id;
  return id;
}

int LarkLexer::take_unsettled() {
  for (auto& re : regexes_) re.clear_unsettled();
  return std::exchange(unsettled_, -1);
}

std::int32_t LarkLexer::end_of(State state) {
  LexState& s = states_[state];
  if (s.end != -3) return s.end;
  std::int32_t result = kCannotEnd;
  if (!s.fresh) {
    int best = 0;
    bool any = false;
    for (const auto& [t, rs] : s.live)
      if (regexes_[t].accepting(rs) && (!any || priority_[t] > best)) {
        best = priority_[t];
        any = true;
      }
    if (any) {
      std::vector<int> scan;
      bool ignored = false;
      for (const auto& [t, rs] : s.live)
        if (regexes_[t].accepting(rs) && priority_[t] == best) {
          if (ignore_[t]) ignored = true;
          else scan.push_back(t);
        }
      if (!scan.empty()) {
        std::string key = key_of(false, scan);
        auto it = terminal_set_index_.find(key);
        if (it == terminal_set_index_.end()) {
          make_room(terminal_sets_, 1);
          it = terminal_set_index_.emplace(std::move(key), static_cast<std::int32_t>(terminal_sets_.size())).first;
          terminal_sets_.push_back(std::move(scan));
        }
        result = it->second;
      } else if (ignored) {
        result = kIgnored;
      }
    }
  }
  states_[state].end = result;
  return result;
}

// The terminals' automata count against the lexer's size together: a schema of many lists of
// values has a large automaton per list.
std::size_t LarkLexer::automaton_states() const {
  std::size_t total = 0;
  for (const auto& r : regexes_) total += r.dfa_state_count();
  return total;
}

bool LarkLexer::full() const {
  return states_.size() > max_states_ || automaton_states() > max_states_ ||
         std::any_of(regexes_.begin(), regexes_.end(), [](const Regex& r) { return r.full(); });
}

void LarkLexer::reset(const std::vector<State*>& keep, const std::function<void()>& then) {
  struct Saved {
    bool fresh = false;
    std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> live;
  };
  std::vector<Saved> saved(keep.size());
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (*keep[i] < 0) continue;
    const LexState& s = states_[static_cast<std::size_t>(*keep[i])];
    saved[i].fresh = s.fresh;
    for (const auto& [t, rs] : s.live)
      saved[i].live.emplace_back(t, t >= 0 ? regexes_[t].save(rs) : std::vector<std::int32_t>{});
  }
  // The new caches are built aside: the old ones go back in place if any step fails.
  const bool all = automaton_states() > max_states_;
  std::vector<std::pair<std::size_t, Regex::Dropped>> dropped;
  dropped.reserve(regexes_.size());
  std::vector<State> ids(keep.size()), old(keep.size());
  for (std::size_t i = 0; i < keep.size(); ++i) old[i] = *keep[i];
  std::vector<LexState> states;
  std::vector<State> trans;
  std::vector<char> ends;
  decltype(index_) index;
  states_.swap(states);
  trans_.swap(trans);
  ends_.swap(ends);
  index_.swap(index);
  try {
    for (std::size_t t = 0; t < regexes_.size(); ++t)
      if (all || regexes_[t].full()) dropped.emplace_back(t, regexes_[t].reset());
    for (std::size_t i = 0; i < keep.size(); ++i) {
      ids[i] = *keep[i];
      if (*keep[i] < 0) continue;
      LexState s;
      s.fresh = saved[i].fresh;
      for (const auto& [t, rs] : saved[i].live) s.live.emplace_back(t, t >= 0 ? regexes_[t].restore(rs) : Regex::kDead);
      ids[i] = intern(std::move(s));
    }
    for (std::size_t i = 0; i < keep.size(); ++i) *keep[i] = ids[i];
    if (then) then();
  } catch (...) {
    for (std::size_t i = 0; i < keep.size(); ++i) *keep[i] = old[i];
    states_.swap(states);
    trans_.swap(trans);
    ends_.swap(ends);
    index_.swap(index);
    for (auto& [t, d] : dropped) regexes_[t].put_back(std::move(d));
    throw;
  }
}

std::size_t LarkLexer::memory_bytes() const {
  std::size_t total = trans_.size() * sizeof(State) + states_.size() * 97;
  for (const auto& s : states_) total += s.live.size() * 8;
  for (const auto& r : regexes_) total += r.dfa_state_count() * (r.class_count() * 4 + 64);
  return total;
}

std::expected<std::shared_ptr<CompiledLark>, GrammarError> CompiledLark::create(
    LarkGrammar grammar, std::shared_ptr<TokenIndex> index, std::string what, Liveness liveness) {
  auto lexer = LarkLexer::create(grammar, what);
  if (!lexer) return std::unexpected(lexer.error());
  std::shared_ptr<CompiledLark> c(
      new CompiledLark(std::move(grammar), std::move(*lexer), std::move(index), std::move(what)));
  auto set = c->parser_.initial();
  if (!set) return std::unexpected(set.error());
  // The index's parts that masks walk are built now, not during the first mask.
  c->index_->plain_by_length();
  c->index_->other_trie();
  c->index_->plain_tokens();
  c->start_ = {*set, c->initial_lex(*set)};
  if (auto f = c->take_failure()) return std::unexpected(*f);
  if (liveness == Liveness::Decided) {
    c->decided_ = true;
    if (auto decided = c->decide_liveness(); !decided) return std::unexpected(decided.error());
    if (auto f = c->take_failure()) return std::unexpected(*f);
  }
  return c;
}

CompiledLark::CompiledLark(LarkGrammar grammar, LarkLexer lexer, std::shared_ptr<TokenIndex> index,
                           std::string what)
    : what_(std::move(what)),
      grammar_(std::move(grammar)),
      parser_(grammar_, what_),
      lexer_(std::move(lexer)),
      index_(std::move(index)) {
  std::size_t symbols = grammar_.terminals.size();
  for (const auto& r : grammar_.rules) symbols += r.rhs.size() + 1;
  context_work_ = common::Budget::proportional(symbols, kContextWorkPerSymbol, kMinContextWork);
}

std::expected<std::unique_ptr<Matcher>, GrammarError> CompiledLark::matcher() {
  return std::make_unique<LarkMatcher>(shared_from_this());
}

std::size_t CompiledLark::memory_bytes() const {
  const std::size_t mask = index_->env().vocab_size() / 8 + 8;
  return masks_.size() * (mask + 64) + fallback_mask_.words().size() * 8 + parser_.memory_bytes() +
         lexer_.memory_bytes() + after_plain_.size() * 32 + initial_lex_.size() * 4 +
         initial_by_expected_.size() * 64 + fallbacks_.size() * (sizeof(Position) + 48) +
         fallback_steps_.size() * 32 +
         (needs_fallback_.size() + after_lexeme_.size() + fallback_in_context_.size()) * 32 +
         dying_bytes_ + dying_.size() * kDyingStateBytes + roots_by_class_.size() * 24 +
         (roots_by_class_.empty() ? 0 : 3 * 256 * 4);
}

bool CompiledLark::reusable() const { return parser_.item_count() * 2 <= EarleyParser::kMaxItems; }

std::shared_ptr<CompiledLark::Position> CompiledLark::anchor() { return anchors_.add(start_); }

void CompiledLark::settle() {
  // Positions explored one by one when compiling keep their answers by id, and the lexer
  // reaches no other state then.
  if ((decided_ && !all_live_) || (!lexer_.full() && !fallbacks_full())) return;
  const std::vector<std::shared_ptr<Position>> held = anchors_.live();
  // The fallbacks the held positions lead to are kept, numbered anew.
  std::vector<Position> kept;
  std::unordered_map<std::int32_t, std::int32_t> renumbered;
  for (const auto& p : held)
    for (std::int32_t f = p->fallback; f >= 0 && !renumbered.contains(f); f = fallbacks_[f].fallback) {
      renumbered.emplace(f, static_cast<std::int32_t>(kept.size()));
      kept.push_back(fallbacks_[f]);
    }
  for (auto& k : kept)
    if (k.fallback >= 0) k.fallback = renumbered.at(k.fallback);
  std::vector<LarkLexer::State*> keep{&start_.lex};
  for (const auto& p : held) keep.push_back(&p->lex);
  for (auto& k : kept) keep.push_back(&k.lex);
  decltype(fallback_index_) index;
  std::vector<std::int8_t> ends(kept.size(), -1);
  lexer_.reset(keep, [&] {
    for (std::size_t i = 0; i < kept.size(); ++i) index.emplace(kept[i], static_cast<std::int32_t>(i));
  });
  for (const auto& p : held)
    if (p->fallback >= 0) p->fallback = renumbered.at(p->fallback);
  fallbacks_.swap(kept);
  fallback_index_.swap(index);
  fallback_ends_.swap(ends);
  fallback_steps_.clear();
  fallbacks_held_ = fallbacks_.size();
  ++resets_;
  masks_.clear();
  fallback_mask_at_ = kNotStepped;
  after_plain_.clear();
  needs_fallback_.clear();
  fallback_in_context_.clear();
  after_lexeme_.clear();
  dying_.clear();
  dying_bytes_ = 0;
  initial_lex_.clear();
  initial_by_expected_.clear();
  for (auto& memo : live_) memo.clear();
}

void CompiledLark::note_unsettled() {
  const int t = lexer_.take_unsettled();
  if (!failure_)
    failure_ = GrammarError(GrammarErrorKind::TooComplex,
                            fmt::format("{}: the string limits {} together are too complex to check: no text meeting "
                                        "all of them was found, nor shown not to exist, within a bounded search",
                                        what_, lexer_.name(t)));
}

std::optional<GrammarError> CompiledLark::take_failure() {
  failed();
  auto f = std::move(failure_);
  failure_.reset();
  return f;
}

LarkLexer::State CompiledLark::initial_lex(EarleyParser::SetId set) {
  if (initial_lex_.size() <= static_cast<std::size_t>(set)) initial_lex_.resize(parser_.set_count(), kNoLex);
  LarkLexer::State& s = initial_lex_[set];
  if (s == kNoLex) s = initial_lex_of(parser_.expected(set));
  return s;
}

// Sets that differ only in where their items began expect the same terminals: a run makes a new
// set per lexeme, not a new lexeme start. Apart, so that the lookup above stays small.
[[gnu::noinline]] LarkLexer::State CompiledLark::initial_lex_of(const std::vector<int>& expected) {
  if (auto it = initial_by_expected_.find(expected); it != initial_by_expected_.end()) return it->second;
  const LarkLexer::State start = lexer_.initial(expected);
  initial_by_expected_.emplace(expected, start);
  return start;
}

bool CompiledLark::fallbacks_full() const {
  // A held chain is walked down again after a reset, up to a step per byte class and fallback:
  // room for twice that lets the chain double between resets instead of resetting at every call.
  return fallbacks_.size() + fallback_steps_.size() >
         lexer_.state_budget() + 2 * fallbacks_held_ * (1 + lexer_.class_count());
}

std::int32_t CompiledLark::intern_fallback(const Position& p) {
  if (auto it = fallback_index_.find(p); it != fallback_index_.end()) return it->second;
  make_room(fallbacks_, 1);
  make_room(fallback_ends_, 1);
  const auto id = static_cast<std::int32_t>(fallbacks_.size());
  fallback_index_.emplace(p, id);
  fallbacks_.push_back(p);
  fallback_ends_.push_back(-1);
  return id;
}

// The chain `fallback` under a lexeme in lexer state `lex`, without its level in that state if
// it has one. That level steps, matches and dies with the lexeme: where the lexeme matches, the
// chain is dropped; where it dies, so does that level, its own fallback taken in its place. So
// it is never the one taken, and the chain goes on from its own fallback (the levels above it
// interned anew). Every chain is formed here, below a new lexeme state, from chains formed the
// same way: a chain holds at most one level per lexer state, so a walk of it is short.
std::int32_t CompiledLark::without_state(std::int32_t fallback, LarkLexer::State lex) {
  std::int32_t f = fallback;
  while (f >= 0 && fallbacks_[static_cast<std::size_t>(f)].lex != lex)
    f = fallbacks_[static_cast<std::size_t>(f)].fallback;
  if (f < 0) return fallback;
  std::int32_t below = fallbacks_[static_cast<std::size_t>(f)].fallback;
  above_.clear();
  for (std::int32_t g = fallback; g != f; g = fallbacks_[static_cast<std::size_t>(g)].fallback) above_.push_back(g);
  for (std::size_t i = above_.size(); i-- > 0;) {
    Position q = fallbacks_[static_cast<std::size_t>(above_[i])];
    q.fallback = below;
    below = intern_fallback(q);
  }
  return below;
}

// The fallback `fallback` after one more byte: kNoFallback when it dies. Computed from the
// deepest fallback whose step is not known yet upwards, so that a long chain costs no deep
// recursion.
std::int32_t CompiledLark::fallback_after(std::int32_t fallback, std::uint8_t byte) {
  const auto key = [&](std::int32_t f) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(f)) << 8) | lexer_.class_of(byte);
  };
  if (auto it = fallback_steps_.find(key(fallback)); it != fallback_steps_.end()) return it->second;
  // The fallbacks whose step needs the one below theirs, in a vector kept between calls (a step
  // inside only meets known steps below, so it never takes it).
  std::vector<std::int32_t> chain;
  chain.swap(chain_scratch_);
  chain.clear();
  for (std::int32_t f = fallback; f >= 0 && !fallback_steps_.contains(key(f));) {
    ++chain_steps_;
    chain.push_back(f);
    const Position& q = fallbacks_[f];
    const LarkLexer::State n = lexer_.step(q.lex, byte);
    if (q.fallback < 0 || (n != LarkLexer::kDead && lexer_.ends(n))) break;
    f = q.fallback;
  }
  std::int32_t result = kNoFallback;
  for (std::size_t i = chain.size(); i-- > 0;) {
    const std::int32_t f = chain[i];
    Position q = fallbacks_[f];
    result = step(q, byte) ? intern_fallback(q) : kNoFallback;
    if (failed()) break;
    fallback_steps_.emplace(key(f), result);
  }
  chain.swap(chain_scratch_);
  return failed() ? kNoFallback : result;
}

bool CompiledLark::step(Position& p, std::uint8_t byte) {
  if (failed()) return false;
  const LarkLexer::State n = lexer_.step(p.lex, byte);
  if (n != LarkLexer::kDead) {
    std::int32_t fallback = kNoFallback;
    if (!lexer_.ends(n)) {
      if (lexer_.ends(p.lex)) {
        Position q = p;
        const std::uint8_t c = lexer_.class_of(byte);
        // Where every position has a completion no exploration needs the parser's context to
        // end, and a fallback held in vain costs less than asking it at each new set.
        if (needs_fallback(p.lex, c) && (all_live_ || fallback_in_context(p.set, p.lex, c)) && boundary(q, byte))
          fallback = intern_fallback(q);
      } else if (p.fallback >= 0) {
        fallback = fallback_after(p.fallback, byte);
      }
      if (failed()) return false;
      fallback = without_state(fallback, n);
    }
    p.lex = n;
    p.fallback = fallback;
    return true;
  }
  if (lexer_.ends(p.lex)) return boundary(p, byte);
  if (p.fallback < 0) return false;
  const std::int32_t f = fallback_after(p.fallback, byte);
  if (f < 0) return false;
  p = fallbacks_[f];
  return true;
}

// Ends the lexeme at `p` (which matches) and starts the next one with `byte`.
bool CompiledLark::boundary(Position& p, std::uint8_t byte) {
  const std::int32_t end = lexer_.end_of(p.lex);
  EarleyParser::SetId set = p.set;
  if (end >= 0) {
    auto next = parser_.advance(p.set, end, lexer_.terminal_set(end));
    if (!next) {
      failure_ = next.error();
      return false;
    }
    if (*next == EarleyParser::kNoSet) return false;
    set = *next;
  }
  const LarkLexer::State n = lexer_.step(initial_lex(set), byte);
  if (n == LarkLexer::kDead) return false;
  p = {set, n, kNoFallback};
  return true;
}

// The start of a lexeme that may follow the one at `s`, over-approximated from the terminals
// `s` matches as (any terminal after an ignored one); kDead where it matches none.
LarkLexer::State CompiledLark::after_lexeme(LarkLexer::State s) {
  if (lexer_.fresh(s)) return LarkLexer::kDead;
  if (auto it = after_lexeme_.find(s); it != after_lexeme_.end()) return it->second;
  std::vector<int> next;
  bool any = false;
  for (const auto& [t, rs] : lexer_.alive(s)) {
    if (t < 0 || !lexer_.accepts(t, rs)) continue;
    any = true;
    const auto& more = lexer_.ignored(t) ? unignored_ : follow_[static_cast<std::size_t>(t)];
    next.insert(next.end(), more.begin(), more.end());
  }
  LarkLexer::State start = LarkLexer::kDead;
  if (any) {
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    start = lexer_.initial(next);
  }
  after_lexeme_.emplace(s, start);
  return start;
}

// Steps every lexeme of `lexemes` by a byte of class `byte_class`, adding the start of those
// that may follow a lexeme that matches after it.
void CompiledLark::advance_lexemes(std::vector<LarkLexer::State>& lexemes, std::uint8_t byte_class) {
  std::size_t kept = 0;
  for (const LarkLexer::State s : lexemes) {
    const LarkLexer::State n = lexer_.step_class(s, byte_class);
    if (n != LarkLexer::kDead) lexemes[kept++] = n;
  }
  lexemes.resize(kept);
  for (std::size_t i = 0; i < kept; ++i)
    if (const LarkLexer::State a = after_lexeme(lexemes[i]); a != LarkLexer::kDead) lexemes.push_back(a);
  std::sort(lexemes.begin(), lexemes.end());
  lexemes.erase(std::unique(lexemes.begin(), lexemes.end()), lexemes.end());
}

// Whether a lexeme that leaves its match `from` for a state that matches nothing, by a byte of
// class `byte_class`, needs its fallback: the fallback is taken only where the text ends, or the
// lexeme dies, before it matches again, and then the text since the match must split into
// lexemes that may follow it and end a sentence (or go on). Those splits are followed, over the
// terminals that may follow each other in any sentence, side by side with the lexeme; where
// none is left when the lexeme matches, dies or the text ends, no fallback is ever taken (and
// holding none is the same). Past a bound of work the fallback is kept.
bool CompiledLark::needs_fallback(LarkLexer::State from, std::uint8_t byte_class) {
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(from)) << 8) | byte_class;
  if (auto it = needs_fallback_.find(key); it != needs_fallback_.end()) return it->second;
  if (follow_.empty()) follow_terminals();
  const std::int32_t end = lexer_.end_of(from);
  std::vector<int> context;
  if (end >= 0) {
    for (const int t : lexer_.terminal_set(end)) {
      const auto& more = follow_[static_cast<std::size_t>(t)];
      context.insert(context.end(), more.begin(), more.end());
    }
    std::sort(context.begin(), context.end());
    context.erase(std::unique(context.begin(), context.end()), context.end());
  } else {
    context = unignored_;
  }
  std::vector<LarkLexer::State> lexemes{lexer_.initial(context)};
  advance_lexemes(lexemes, byte_class);
  struct Node {
    LarkLexer::State lex;
    std::vector<LarkLexer::State> lexemes;
  };
  std::vector<Node> stack;
  std::set<std::pair<LarkLexer::State, std::vector<LarkLexer::State>>> seen;
  const LarkLexer::State n = lexer_.step_class(from, byte_class);
  if (!lexemes.empty()) {
    seen.emplace(n, lexemes);
    stack.push_back({n, std::move(lexemes)});
  }
  const auto may_end = [&](const std::vector<LarkLexer::State>& at) {
    return std::any_of(at.begin(), at.end(), [&](LarkLexer::State s) {
      if (lexer_.fresh(s)) return false;
      const auto& pairs = lexer_.alive(s);
      return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) {
        return p.first >= 0 && lexer_.accepts(p.first, p.second) &&
               (lexer_.ignored(p.first) || ends_sentence_[static_cast<std::size_t>(p.first)]);
      });
    });
  };
  bool needed = false;
  const std::size_t classes = lexer_.class_count();
  while (!stack.empty() && !needed) {
    if (seen.size() > kMaxFallbackCheck || failed()) {
      needed = true;
      break;
    }
    const Node at = std::move(stack.back());
    stack.pop_back();
    if (may_end(at.lexemes)) {
      needed = true;
      break;
    }
    for (std::size_t c = 0; c < classes && !needed; ++c) {
      std::vector<LarkLexer::State> next = at.lexemes;
      advance_lexemes(next, static_cast<std::uint8_t>(c));
      if (next.empty()) continue;
      const LarkLexer::State l = lexer_.step_class(at.lex, static_cast<std::uint8_t>(c));
      if (l == LarkLexer::kDead) {
        needed = true;
      } else if (!lexer_.ends(l) && seen.emplace(l, next).second) {
        stack.push_back({l, std::move(next)});
      }
    }
  }
  // Not kept where the lexer could not settle a step (the caller reports it).
  if (failed()) return needed;
  needs_fallback_.emplace(key, needed);
  if (!needed) lexer_.mark_quiet(from, byte_class);
  return needed;
}

void CompiledLark::walk(const TokenTrie& trie, Position from, TokenMask& mask) {
  scratch_.assign(trie.max_depth() + 1, from);
  if (from.fallback >= 0) first_steps_.assign(lexer_.class_count(), kNotStepped);
  // Tokens ending at one position come in runs: its liveness is looked up once per run.
  Position last{EarleyParser::kNoSet, LarkLexer::kDead, kNoFallback};
  bool last_live = false;
  trie.walk(
      scratch_,
      [this](Position& p, std::uint8_t byte) {
        // Without a fallback, a step inside the lexeme that needs nothing more is one cached
        // transition: kept out of the call.
        if (p.fallback < 0) {
          const LarkLexer::State n = lexer_.step_inside(p.lex, byte);
          if (n >= 0) {
            p.lex = n;
            return true;
          }
          ++walk_steps_;
          return step(p, byte);
        }
        // With a fallback a step is a full one, and the bytes of one class lead to one same
        // position: the first bytes of the tokens, all stepped from the start, are stepped once
        // per class (a vocabulary of single bytes is all first bytes).
        if (&p != &scratch_[1]) {
          ++walk_steps_;
          return step(p, byte);
        }
        Position& next = first_steps_[lexer_.class_of(byte)];
        if (next.lex == kNotStepped.lex) {
          Position q = p;
          ++walk_steps_;
          const bool ok = step(q, byte);
          // A step that hit a work bound is not kept (the failure is reported for the mask).
          if (failed()) return false;
          next = ok ? q : Position{EarleyParser::kNoSet, LarkLexer::kDead, kNoFallback};
        }
        if (next.lex == LarkLexer::kDead) return false;
        p = next;
        return true;
      },
      [&](TokenId id, const Position& end) {
        if (((end.lex ^ last.lex) | (end.set ^ last.set) | (end.fallback ^ last.fallback)) != 0) {
          last = end;
          // Without a fallback the look-ahead is the lexeme's own: asked directly.
          last_live = !decided_ && end.fallback < 0 ? main_live_at(end.set, end.lex, kLookahead) : live(end);
        }
        if (last_live) mask.set(id);
      });
}

// Adds the tokens from `from` (with a fallback, where every position has a completion) whose
// bytes take the fallback: the lexeme dies before it matches again. Until then only the lexer
// state is stepped, and the fallback is stepped along the bytes read only where the lexeme dies;
// once the lexeme matches, what follows is in the mask without the fallback. Only the nodes on
// the way to where the lexeme dies are walked, listed once per lexer state (a comment, which
// never dies, lists none). The first bytes of one class lead to one same position: each class is
// stepped once.
void CompiledLark::add_past_fallback(Position from, TokenMask& mask) {
  const std::size_t classes = lexer_.class_count();
  const std::array<const TokenTrie*, 3> tries{&index_->plain_by_length().shorter, &index_->plain_by_length().longer,
                                              &index_->other_trie()};
  if (roots_by_class_.empty()) {
    std::vector<std::vector<std::uint32_t>> roots(tries.size() * classes);
    for (std::size_t t = 0; t < tries.size(); ++t)
      tries[t]->for_each_root([&](std::uint32_t node, std::uint8_t byte) {
        roots[t * classes + lexer_.class_of(byte)].push_back(node);
      });
    roots_by_class_.swap(roots);
  }
  std::size_t depth = 2;
  for (const TokenTrie* trie : tries) depth = std::max(depth, trie->max_depth() + 1);
  const DyingLists* lists = dying_at(from.lex, tries, depth);
  if (lists == nullptr) return;
  scratch_.resize(depth);
  path_.resize(depth);
  lazy_fallbacks_.resize(depth);
  lazy_fallbacks_[0] = from.fallback;
  first_steps_.resize(classes);
  for (std::size_t c = 0; c < classes; ++c) {
    ++past_fallback_steps_;
    lazy_known_ = 1;
    path_[1] = lexer_.class_byte(static_cast<std::uint8_t>(c));
    Position& next = first_steps_[c];
    next = {from.set, from.lex, kLazyFallback};
    if (!step_past_fallback(next, path_[1], 1)) next.lex = LarkLexer::kDead;
  }
  const auto step_one = [this](Position& p, std::uint8_t byte) {
    ++past_fallback_steps_;
    if (p.fallback == kLazyFallback)
      return step_past_fallback(p, byte, static_cast<std::size_t>(&p - scratch_.data()));
    if (p.fallback < 0) {
      const LarkLexer::State n = lexer_.step_inside(p.lex, byte);
      if (n >= 0) {
        p.lex = n;
        return true;
      }
    }
    ++walk_steps_;
    return step(p, byte);
  };
  const auto emit = [&](TokenId id, const Position& end) {
    if (end.fallback != kLazyFallback) mask.set(id);
  };
  for (std::size_t t = 0; t < tries.size(); ++t) {
    // Where the lexeme dies at the first byte, its tokens, one byte long or not, go on from the
    // fallback.
    for (std::size_t c = 0; c < classes; ++c) {
      const Position& first = first_steps_[c];
      if (first.lex == LarkLexer::kDead || first.fallback == kLazyFallback) continue;
      for (const std::uint32_t node : roots_by_class_[t * classes + c]) {
        scratch_[1] = first;
        tries[t]->walk_below(node, scratch_, step_one, emit);
      }
    }
    // Under the others only the listed nodes are walked.
    const std::vector<std::uint32_t>& listed = (*lists)[t];
    for (std::size_t k = 0; k < listed.size();) {
      const std::size_t end = tries[t]->listed_end(listed, k);
      const std::uint8_t c = lexer_.class_of(tries[t]->entry_byte(listed[k]));
      if (first_steps_[c].lex != LarkLexer::kDead) {
        lazy_known_ = 1;
        path_[1] = lexer_.class_byte(c);
        scratch_[1] = first_steps_[c];
        tries[t]->walk_listed(listed, k, end, scratch_, step_one, emit);
      }
      k = end;
    }
  }
}

// Per trie, the nodes under which the lexeme at `lex` dies before it matches again, with the
// nodes on the way to them: the same for every fallback the lexeme holds in that state. Each list
// is kept at its size; all states' lists are kept while their entries stay within twice the
// tries' node count, and dropped together past that. A state's own bytes are left out of that
// room, as a bounded lexeme takes a state per byte and lists next to nothing in most: there is
// at most one per lexer state the lexer holds, which counts about as many bytes for that state
// and drops the lists with it (settle).
const CompiledLark::DyingLists* CompiledLark::dying_at(LarkLexer::State lex, const std::array<const TokenTrie*, 3>& tries,
                                                       std::size_t depth) {
  // Tokens of one byte are walked by first-byte class: no listing could find anything.
  static const DyingLists kNone;
  if (depth <= 2) return &kNone;
  if (auto it = dying_.find(lex); it != dying_.end()) return &it->second;
  DyingLists lists;
  std::vector<LarkLexer::State> states(depth, lex);
  // The first bytes on which the lexeme dies are taken by class when masks are made.
  const auto pick = [&](LarkLexer::State& s, std::uint8_t byte) {
    ++past_fallback_steps_;
    const LarkLexer::State n = lexer_.step(s, byte);
    if (n == LarkLexer::kDead) return &s == &states[1] ? TokenTrie::Pick::kSkip : TokenTrie::Pick::kMark;
    if (lexer_.ends(n)) return TokenTrie::Pick::kSkip;
    s = n;
    return TokenTrie::Pick::kDescend;
  };
  std::vector<std::uint32_t> listing;
  std::size_t bytes = 0, room = 0;
  const std::size_t steps = past_fallback_steps_;
  for (std::size_t t = 0; t < tries.size(); ++t) {
    tries[t]->pick(states, pick, listing);
    lists[t].assign(listing.begin(), listing.end());
    bytes += lists[t].capacity() * sizeof(std::uint32_t);
    room += 2 * tries[t]->node_count() * sizeof(std::uint32_t);
  }
  listing_steps_ += past_fallback_steps_ - steps;
  if (failed()) return nullptr;  // reported by the caller; nothing kept
  if (dying_bytes_ + bytes > room) {
    dying_.clear();
    dying_bytes_ = 0;
  }
  const DyingLists* kept = &dying_.emplace(lex, std::move(lists)).first->second;
  dying_bytes_ += bytes;
  return kept;
}

// A step of a walk past a fallback at depth `d` from a position whose fallback is not stepped
// yet: false where the lexeme dies and its fallback does too, or where it matches (the mask
// without the fallback holds what follows).
bool CompiledLark::step_past_fallback(Position& p, std::uint8_t byte, std::size_t d) {
  const LarkLexer::State n = lexer_.step(p.lex, byte);
  if (n != LarkLexer::kDead) {
    if (lexer_.ends(n)) return false;
    lazy_known_ = std::min(lazy_known_, d);
    path_[d] = byte;
    p.lex = n;
    return true;
  }
  if (failed()) return false;
  ++walk_steps_;
  // The fallback after each byte of the path, as steps of the lexeme in progress carry it.
  for (; lazy_known_ < d; ++lazy_known_) {
    std::int32_t f = lazy_fallbacks_[lazy_known_ - 1];
    if (f >= 0) f = fallback_after(f, path_[lazy_known_]);
    if (failed()) return false;
    lazy_fallbacks_[lazy_known_] = without_state(f, scratch_[lazy_known_].lex);
  }
  const std::int32_t below = lazy_fallbacks_[d - 1];
  if (below < 0) return false;
  // A fallback whose lexeme dies too, with nothing below it or at a match after which no lexeme
  // starts with the byte, dies: known from the lexer alone (most bytes of a mask).
  const Position& q = fallbacks_[static_cast<std::size_t>(below)];
  if ((q.fallback < 0 || lexer_.ends(q.lex)) && lexer_.step(q.lex, byte) == LarkLexer::kDead &&
      (!lexer_.ends(q.lex) || !starts_lexeme(lexer_.class_of(byte))))
    return false;
  const std::int32_t f = fallback_after(below, byte);
  if (failed() || f < 0) return false;
  p = fallbacks_[static_cast<std::size_t>(f)];
  return true;
}

// Whether any terminal starts with a byte of class `byte_class` (an ignored one included).
bool CompiledLark::starts_lexeme(std::uint8_t byte_class) {
  if (starts_lexeme_.empty()) starts_lexeme_.assign(lexer_.class_count(), -1);
  std::int8_t& known = starts_lexeme_[byte_class];
  if (known < 0) {
    std::vector<int> all(lexer_.terminal_count());
    for (std::size_t t = 0; t < all.size(); ++t) all[t] = static_cast<int>(t);
    const bool starts = lexer_.step_class(lexer_.initial(all), byte_class) != LarkLexer::kDead;
    if (failed()) return true;  // reported by the caller; nothing recorded
    known = starts ? 1 : 0;
  }
  return known != 0;
}

bool CompiledLark::live(Position p) {
  if (!decided_) return live_at(p, kLookahead);
  if (all_live_) return true;
  const auto it = live_table_.find(p);
  return it != live_table_.end() && it->second;
}

// Grammars built by other compilers (JSON schemas), whose positions are not decided: a look-ahead
// of kLookahead lexemes. A completion either goes on from the lexeme in progress, or the lexeme
// falls back and it goes on from the fallback.
bool CompiledLark::live_at(Position p, int lexemes) {
  for (;;) {
    // True on a failure too (the caller reports it).
    if (main_live_at(p.set, p.lex, lexemes)) return true;
    if (p.fallback < 0) return false;
    if (++live_work_ > kMaxLiveWork) return true;
    p = fallbacks_[p.fallback];
  }
}

bool CompiledLark::main_live_at(EarleyParser::SetId set, LarkLexer::State lex, int lexemes) {
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(set)) << 32) |
                            static_cast<std::uint32_t>(lex);
  auto& memo = live_[lexemes - 1];
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  bool result = false;
  if (lexer_.fresh(lex)) {
    result = parser_.accepting(set);
    for (std::size_t c = 0; c < lexer_.class_count() && !result && !failure_; ++c) {
      const LarkLexer::State n = lexer_.step_class(lex, static_cast<std::uint8_t>(c));
      result = n != LarkLexer::kDead && lexeme_can_end(set, n, lexemes);
    }
  } else {
    result = lexeme_can_end(set, lex, lexemes);
  }
  if (failed()) return true;  // reported by the caller; nothing recorded
  // Past the work bound an answer may be a guessed yes, never a wrong no: both are kept.
  memo.emplace(key, result);
  return result;
}

// Whether the lexeme at `lex` (after the parser set `set`) can end, after more bytes of its own,
// as terminals the parser takes, followed by the end of the text or by a byte that starts a
// lexeme the parser takes then (which itself passes with one lexeme less to look at) and either
// stops this one or leads it to no match (it may then die and fall back here).
bool CompiledLark::lexeme_can_end(EarleyParser::SetId set, LarkLexer::State lex, int lexemes) {
  // Depth first: in a long list of words an end lies a few bytes down any branch, where a
  // breadth-first search would visit the whole list's prefixes first.
  std::vector<LarkLexer::State> stack{lex};
  std::unordered_set<LarkLexer::State> seen{lex};
  std::unordered_set<std::uint64_t> tried;
  const std::size_t classes = lexer_.class_count();
  while (!stack.empty()) {
    if (++live_work_ > kMaxLiveWork) return true;
    const LarkLexer::State l = stack.back();
    stack.pop_back();
    const std::int32_t end = lexer_.end_of(l);
    if (end != LarkLexer::kCannotEnd) {
      EarleyParser::SetId next = set;
      if (end >= 0) {
        auto advanced = parser_.advance(set, end, lexer_.terminal_set(end));
        if (!advanced) {
          failure_ = advanced.error();
          return true;
        }
        next = *advanced;
      }
      if (next != EarleyParser::kNoSet) {
        if (parser_.accepting(next)) return true;
        const LarkLexer::State start = initial_lex(next);
        for (std::size_t c = 0; c < classes; ++c) {
          const LarkLexer::State on = lexer_.step_class(l, static_cast<std::uint8_t>(c));
          if (on != LarkLexer::kDead && lexer_.ends(on)) continue;
          const LarkLexer::State n = lexer_.step_class(start, static_cast<std::uint8_t>(c));
          if (n == LarkLexer::kDead) continue;
          if (lexemes <= 1) return true;
          const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(next)) << 32) |
                                    static_cast<std::uint32_t>(n);
          if (tried.insert(key).second && live_at({next, n}, lexemes - 1)) return true;
        }
      }
    }
    for (std::size_t c = classes; c-- > 0;) {
      const LarkLexer::State n = lexer_.step_class(l, static_cast<std::uint8_t>(c));
      if (n != LarkLexer::kDead && seen.insert(n).second) stack.push_back(n);
    }
  }
  return false;
}

// The plain tokens a chain allows as a block end inside the lexeme, at the states the chain
// passes through: all of them must be live.
bool CompiledLark::plain_chain_live(Position p, int chain) {
  LarkLexer::State t = p.lex;
  const int steps = chain == kAllPlain ? TokenIndex::kPlainChars + 1 : std::min(chain, TokenIndex::kPlainChars);
  for (int c = 0; c < steps; ++c) {
    const LarkLexer::State u = after_plain_char(t);
    if (u < 0) return true;
    if (!live({p.set, u})) return false;
    if (u == t) return true;
    t = u;
  }
  return true;
}

// The one state that every continuation of `bytes` more bytes (the first in [lo, hi], the
// others 80..BF) leads to from `y`; kMixed when they differ or one dies.
LarkLexer::State CompiledLark::through(LarkLexer::State y, int bytes, std::uint8_t lo, std::uint8_t hi,
                                      std::unordered_map<std::uint64_t, LarkLexer::State>& memo) {
  if (bytes == 0) return y;
  const bool common_range = lo == 0x80 && hi == 0xBF;
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(y)) << 8) | static_cast<std::uint64_t>(bytes);
  if (common_range)
    if (auto it = memo.find(key); it != memo.end()) return it->second;
  LarkLexer::State result = kUnset;
  for (int b = lo; b <= hi; ++b) {
    const LarkLexer::State z = lexer_.step(y, static_cast<std::uint8_t>(b));
    const LarkLexer::State r = z == LarkLexer::kDead ? kMixed : through(z, bytes - 1, 0x80, 0xBF, memo);
    if (r == kMixed || (result != kUnset && r != result)) {
      result = kMixed;
      break;
    }
    result = r;
  }
  if (common_range) memo.emplace(key, result);
  return result;
}

// The state after any one plain character from `s`: kDead when every plain character dies at
// its first byte, kMixed when they do not all lead to one state.
LarkLexer::State CompiledLark::after_plain_char(LarkLexer::State s) {
  if (auto it = after_plain_.find(s); it != after_plain_.end()) return it->second;
  struct Lead {
    std::uint8_t first, last;  // lead bytes
    int more;                  // continuation bytes
    std::uint8_t lo, hi;       // the first continuation byte's range
  };
  static constexpr Lead kLeads[] = {
      {0x20, 0x21, 0, 0, 0},       {0x23, 0x5B, 0, 0, 0},       {0x5D, 0x7F, 0, 0, 0},
      {0xC2, 0xDF, 1, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0xA0, 0xBF}, {0xE1, 0xEC, 2, 0x80, 0xBF},
      {0xED, 0xED, 2, 0x80, 0x9F}, {0xEE, 0xEF, 2, 0x80, 0xBF}, {0xF0, 0xF0, 3, 0x90, 0xBF},
      {0xF1, 0xF3, 3, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x80, 0x8F},
  };
  std::unordered_map<std::uint64_t, LarkLexer::State> memo;
  bool dead = false, alive = false;
  LarkLexer::State result = kUnset;
  for (const Lead& lead : kLeads) {
    for (int b = lead.first; b <= lead.last && result != kMixed && !(dead && alive); ++b) {
      const LarkLexer::State z = lexer_.step(s, static_cast<std::uint8_t>(b));
      if (z == LarkLexer::kDead) {
        dead = true;
        continue;
      }
      alive = true;
      const LarkLexer::State r = through(z, lead.more, lead.lo, lead.hi, memo);
      result = r == kMixed || (result != kUnset && r != result) ? kMixed : r;
    }
  }
  if (!alive) result = LarkLexer::kDead;
  else if (dead) result = kMixed;
  if (failed()) return kMixed;  // reported by the caller; nothing recorded
  after_plain_.emplace(s, result);
  return result;
}

// How many plain characters every plain token may have from `s` with all of them in the
// lexeme and the longer ones refused: up to kPlainChars (the longer plain tokens are then
// walked), kAllPlain, or kNoChain when the plain tokens must be walked one by one.
int CompiledLark::plain_chain(LarkLexer::State s) {
  LarkLexer::State t = s;
  for (int c = 0; c < TokenIndex::kPlainChars; ++c) {
    const LarkLexer::State u = after_plain_char(t);
    if (u == kMixed) return kNoChain;
    // A character that leaves a match for no match gives the positions after it a fallback.
    if (u >= 0 && lexer_.ends(t) && !lexer_.ends(u)) return kNoChain;
    if (u == LarkLexer::kDead) {
      // The plain tokens of more characters die at their next byte: refused unless the lexeme
      // could end there.
      if (!lexer_.fresh(t) && lexer_.end_of(t) != LarkLexer::kCannotEnd) return kNoChain;
      return c;
    }
    if (u == t) return kAllPlain;
    t = u;
  }
  return TokenIndex::kPlainChars;
}

bool CompiledLark::can_end(Position p) {
  if (lexer_.fresh(p.lex) || lexer_.ends(p.lex)) return lexeme_ends_text(p);
  // Down the fallbacks to one whose lexeme matches, then every fallback passed has its answer.
  std::int8_t answer = 0;
  std::int32_t f = p.fallback;
  for (; f >= 0; f = fallbacks_[f].fallback) {
    const Position& q = fallbacks_[f];
    if (fallback_ends_[f] >= 0) {
      answer = fallback_ends_[f];
      break;
    }
    if (lexer_.fresh(q.lex) || lexer_.ends(q.lex)) {
      answer = lexeme_ends_text(q) ? 1 : 0;
      break;
    }
  }
  if (failed()) return false;
  for (std::int32_t g = p.fallback; g >= 0 && fallback_ends_[g] < 0; g = g == f ? -1 : fallbacks_[g].fallback)
    fallback_ends_[g] = answer;
  return answer != 0;
}

// Whether the text can end at `p`, whose lexeme matches or has not started.
bool CompiledLark::lexeme_ends_text(Position p) {
  if (lexer_.fresh(p.lex)) return parser_.accepting(p.set);
  const std::int32_t end = lexer_.end_of(p.lex);
  if (end == LarkLexer::kIgnored) return parser_.accepting(p.set);
  auto next = parser_.advance(p.set, end, lexer_.terminal_set(end));
  if (!next) {
    failure_ = next.error();
    return false;
  }
  return *next != EarleyParser::kNoSet && parser_.accepting(*next);
}

// Every position has a completion: a token whose bytes never take the fallback is allowed exactly
// when it is without one. That mask is keyed by what repeats along a run (the lexeme's set and
// state, not its ever-new fallback), and only the tokens that take the fallback are walked. A
// position with a fallback is new at nearly every byte of a run: its mask is kept in one slot,
// not in the cache, where it would push out masks that come again.
std::expected<CompiledLark::Answer, GrammarError> CompiledLark::mask_past_fallback(Position p) {
  if (fallback_mask_at_ != p) {
    fallback_mask_at_ = kNotStepped;  // until the mask is whole
    auto base = next_tokens({p.set, p.lex, kNoFallback});
    if (!base) return std::unexpected(base.error());
    const TokenEnv& env = index_->env();
    if (base->allowed) fallback_mask_ = *base->allowed;
    else fallback_mask_ = TokenMask(env.vocab_size());
    add_past_fallback(p, fallback_mask_);
    const bool end = can_end(p);
    if (auto f = take_failure()) return std::unexpected(*f);
    if (const auto eos = env.eos(); eos && end) fallback_mask_.set(*eos);
    fallback_mask_stops_ =
        end && (!fallback_mask_.any() ||
                (fallback_mask_.count() == 1 && env.eos() && fallback_mask_.test(*env.eos())));
    fallback_mask_at_ = p;
  }
  return Answer{fallback_mask_stops_ ? nullptr : &fallback_mask_};
}

std::expected<CompiledLark::Answer, GrammarError> CompiledLark::next_tokens(Position p) {
  if (p.fallback >= 0 && all_live_) return mask_past_fallback(p);
  auto it = masks_.find(p);
  if (it == masks_.end()) {
    if (masks_.size() >= kMaxCachedMasks) masks_.clear();
    live_work_ = 0;
    const TokenEnv& env = index_->env();
    int chain = p.fallback >= 0 ? kNoChain : plain_chain(p.lex);
    if (chain != kNoChain && !plain_chain_live(p, chain)) chain = kNoChain;
    const auto& by_length = index_->plain_by_length();
    TokenMask mask = chain == kAllPlain ? index_->plain_tokens()
                     : chain >= 0       ? by_length.up_to[std::min(chain, TokenIndex::kPlainChars)]
                                        : TokenMask(env.vocab_size());
    if (chain == kNoChain) walk(by_length.shorter, p, mask);
    if (chain == kNoChain || (chain != kAllPlain && chain >= TokenIndex::kPlainChars))
      walk(by_length.longer, p, mask);
    walk(index_->other_trie(), p, mask);
    const bool end = can_end(p);
    if (auto f = take_failure()) return std::unexpected(*f);
    if (const auto eos = env.eos(); eos && end) mask.set(*eos);
    if (end && (!mask.any() || (mask.count() == 1 && env.eos() && mask.test(*env.eos()))))
      return Answer{nullptr};
    it = masks_.emplace(p, std::move(mask)).first;
  }
  return Answer{&it->second};
}

std::expected<std::unique_ptr<LarkMatcher>, GrammarError> LarkMatcher::create(
    std::string_view grammar, std::shared_ptr<const TokenEnv> env) {
  auto parsed = LarkGrammar::parse(grammar);
  if (!parsed) return std::unexpected(parsed.error());
  return create(std::move(*parsed), std::move(env), CompiledLark::Liveness::Decided);
}

std::expected<std::unique_ptr<LarkMatcher>, GrammarError> LarkMatcher::create(
    LarkGrammar grammar, std::shared_ptr<const TokenEnv> env, CompiledLark::Liveness liveness) {
  auto compiled = CompiledLark::create(std::move(grammar), std::make_shared<TokenIndex>(std::move(env)),
                                       "Lark grammar", liveness);
  if (!compiled) return std::unexpected(compiled.error());
  return std::make_unique<LarkMatcher>(std::move(*compiled));
}

LarkMatcher::LarkMatcher(std::shared_ptr<CompiledLark> compiled)
    : compiled_(std::move(compiled)), position_(compiled_->anchor()) {}

std::optional<GrammarError> LarkMatcher::take_failure() {
  if (auto f = compiled_->take_failure(); f && !failure_) failure_ = std::move(f);
  return failure_;
}

bool LarkMatcher::allows(TokenId id) {
  const TokenEnv& env = compiled_->env();
  if (ended_ || failure_ || id >= env.vocab_size()) return false;
  bool ok = true;
  compiled_->reset_live_work();
  if (env.is_eos(id)) {
    ok = compiled_->can_end(*position_);
  } else {
    const std::string_view bytes = env.bytes(id);
    CompiledLark::Position p = *position_;
    ok = !bytes.empty();
    for (std::size_t i = 0; ok && i < bytes.size(); ++i) ok = compiled_->step(p, static_cast<std::uint8_t>(bytes[i]));
    ok = ok && compiled_->live(p);
  }
  return !take_failure() && ok;
}

std::expected<void, GrammarError> LarkMatcher::consume_token(TokenId id) {
  const TokenEnv& env = compiled_->env();
  const std::string& what = compiled_->what();
  if (failure_) return std::unexpected(*failure_);
  if (id >= env.vocab_size())
    return std::unexpected(GrammarError(
        GrammarErrorKind::InvalidToken,
        fmt::format("token {} is outside the vocabulary of {} tokens", id, env.vocab_size())));
  // Nothing but the end of sequence may follow it: when the end of sequence does not end the
  // generation (the request lets it run on), it may come again.
  if (ended_ && !env.is_eos(id))
    return std::unexpected(GrammarError(
        GrammarErrorKind::Rejected, fmt::format("token {} follows the end-of-sequence token", id)));
  if (ended_) return {};
  compiled_->settle();
  if (env.is_eos(id)) {
    const bool ok = compiled_->can_end(*position_);
    if (auto f = take_failure()) return std::unexpected(*f);
    if (!ok)
      return std::unexpected(GrammarError(
          GrammarErrorKind::Rejected,
          fmt::format("the end-of-sequence token came before the text is complete under the {}", what)));
    ended_ = true;
    return {};
  }
  const std::string_view bytes = env.bytes(id);
  if (bytes.empty())
    return std::unexpected(GrammarError(
        GrammarErrorKind::Rejected, fmt::format("token {} has no text the {} can match", id, what)));
  CompiledLark::Position p = *position_;
  std::size_t at = 0;
  for (; at < bytes.size(); ++at)
    if (!compiled_->step(p, static_cast<std::uint8_t>(bytes[at]))) break;
  if (auto f = take_failure()) return std::unexpected(*f);
  if (at < bytes.size())
    return std::unexpected(GrammarError(
        GrammarErrorKind::Rejected,
        fmt::format("token {} does not continue the {} (at its byte {})", id, what, at)));
  *position_ = p;
  return {};
}

std::expected<NextTokens, GrammarError> LarkMatcher::next_tokens() {
  if (failure_) return std::unexpected(*failure_);
  if (ended_) return NextTokens{NextTokens::Kind::Stop, nullptr};
  compiled_->settle();
  auto answer = compiled_->next_tokens(*position_);
  if (!answer) {
    failure_ = answer.error();
    return std::unexpected(answer.error());
  }
  if (!answer->allowed) return NextTokens{NextTokens::Kind::Stop, nullptr};
  return NextTokens{NextTokens::Kind::Allowed, answer->allowed};
}

}  // namespace corvane::grammar
