// A compiled constraint outlives the request that grows its caches (automaton and lexer states,
// parser sets, masks): the matchers of other requests hold positions in them. An allocation that
// fails anywhere inside them must leave them as they were, so those matchers' next masks are
// still a fresh compiled form's.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/allocation_count.h"
#include "grammar/earley_parser.h"
#include "grammar/lark_grammar.h"
#include "grammar/lark_matcher.h"
#include "grammar/regex.h"
#include "grammar/matcher.h"
#include "grammar/regex_matcher.h"

namespace corvane::grammar {
namespace {

using test_support::allocation_failure_pending;
using test_support::fail_nth_allocation;

// Every single byte is a token; the end of sequence is id 256.
constexpr TokenId kEnd = 256;
std::shared_ptr<const TokenEnv> byte_env() {
  static const auto env = [] {
    std::vector<std::string> texts;
    for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
    texts.emplace_back();
    return std::make_shared<const TokenEnv>(TokenEnv::from_texts(texts, kEnd));
  }();
  return env;
}

struct Case {
  const char* name;
  ConstraintKind kind;
  const char* text;
  const char* held = nullptr;  // the held matcher's text; by default random
};
// Each fills its caches within a few thousand tokens of random text, so they are reset.
const Case kCases[] = {
    {"e-mail schema", ConstraintKind::JsonSchema,
     R"({"type":"string","pattern":"^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,253}\\.[A-Za-z]{2,63}$","maxLength":200})"},
    // The parser takes T2 or T3 alone after ";", contexts the compile-time check never built:
    // their lexer states fill the cache.
    {"lark", ConstraintKind::Lark,
     "start: \"x\" T1 \";\" T2 | \"y\" T1 \";\" T3\nT1: /[cd]+/\nT2: /[ab]*a[ab]{12}/\nT3: /[ab]*b[ab]{12}/\n"},
    {"regex", ConstraintKind::Regex, "[ab]*a[ab]{15}"},
    // A run of a's may end as A's or an AB: the held position nests fallbacks, which it keeps
    // through a reset.
    {"lark fallbacks", ConstraintKind::Lark,
     "start: \"x\" p \";\" T2 | \"y\" p \";\" T3\np: (A A | AB)+\nA: /[ad]/\nAB: /[ae]a*b/\n"
     "T2: /[ab]*a[ab]{12}/\nT3: /[ab]*b[ab]{12}/\n",
     "xaaaa"},
};

std::shared_ptr<CompiledConstraint> compile(const Case& c) {
  auto compiled = compile_constraint(c.kind, c.text, std::make_shared<TokenIndex>(byte_env()));
  if (!compiled) throw std::runtime_error(compiled.error().message());
  return std::move(*compiled);
}

std::size_t resets(CompiledConstraint& c) {
  if (auto* lark = dynamic_cast<CompiledLark*>(&c)) return lark->resets();
  return dynamic_cast<CompiledRegex&>(c).resets();
}

// A token the answer allows, at random; the end only when nothing else is. Allocates nothing.
TokenId pick(const NextTokens& next, std::mt19937& rng) {
  if (next.kind == NextTokens::Kind::Stop) return kEnd;
  std::size_t count = 0;
  for (TokenId id = 0; id < kEnd; ++id) count += next.allowed->test(id);
  if (count == 0) return kEnd;
  std::size_t k = rng() % count;
  for (TokenId id = 0;; ++id)
    if (next.allowed->test(id) && k-- == 0) return id;
}

// What a matcher must answer along a path: per step the mask (none: stop) and the token fed.
struct Step {
  std::optional<TokenMask> mask;
  TokenId token;
};
using Path = std::vector<Step>;

// A path of a fresh compiled form from the end of `prefix`.
Path reference_path(const Case& c, const std::string& prefix, int steps, unsigned seed) {
  auto m = compile(c)->matcher();
  for (char ch : prefix)
    if (!(*m)->consume_token(static_cast<std::uint8_t>(ch))) throw std::runtime_error("prefix refused");
  std::mt19937 rng(seed);
  Path path;
  for (int i = 0; i < steps; ++i) {
    auto next = (*m)->next_tokens();
    if (!next) throw std::runtime_error(next.error().message());
    path.push_back({next->kind == NextTokens::Kind::Stop ? std::nullopt : std::optional(*next->allowed), pick(*next, rng)});
    if (!(*m)->consume_token(path.back().token)) throw std::runtime_error("token refused");
    if (path.back().token == kEnd) break;
  }
  return path;
}

// 0 when `m` answers the masks of `path`, fed its tokens; else the step that differs, from 1.
int follows(Matcher& m, const Path& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto next = m.next_tokens();
    if (!next || (next->kind == NextTokens::Kind::Stop) != !path[i].mask ||
        (path[i].mask && *next->allowed != *path[i].mask) || !m.consume_token(path[i].token))
      return static_cast<int>(i) + 1;
  }
  return 0;
}

// Whether `m` allows exactly `expected` (none: the end only), asked without a mask call, which
// would reset a full cache: token by token for a grammar, the state's mask for a pattern.
bool allows_exactly(Matcher& m, const std::optional<TokenMask>& expected) {
  if (auto* lark = dynamic_cast<LarkMatcher*>(&m)) {
    for (TokenId id = 0; id <= kEnd; ++id)
      if (lark->allows(id) != (expected ? expected->test(id) : id == kEnd)) return false;
    return true;
  }
  auto& re = dynamic_cast<RegexMatcher&>(m);
  if (!expected) return re.regex().accepting(re.state()) && !re.regex().can_continue(re.state());
  return re.mask_of(re.state()) == *expected;
}

// Random texts over one compiled constraint, one matcher call at a time: a matcher held from
// the start through all of them, and walks of fresh matchers.
struct Walks {
  explicit Walks(const Case& c) : compiled(compile(c)) {
    held_text.reserve(64);
    text.reserve(kLongest + 1);
    held = *compiled->matcher();
    if (c.held) {
      held_text = c.held;
      for (char ch : held_text) EXPECT_TRUE(held->consume_token(static_cast<std::uint8_t>(ch)));
    }
    for (int i = 0; i < 30 && !c.held; ++i) {
      const TokenId t = pick(*held->next_tokens(), rng);
      if (t == kEnd) break;
      EXPECT_TRUE(held->consume_token(t));
      held_text += static_cast<char>(t);
    }
  }
  // One call: a new walker, a mask, or a token fed. It allocates only inside the matcher, and
  // changes nothing here unless the matcher returns, so a call that threw can be made again.
  void call() {
    if (!walker) {
      walker = *compiled->matcher();
      text.clear();
      fed.reset();
    } else if (!due) {
      auto next = walker->next_tokens();
      ASSERT_TRUE(next) << next.error().message();
      due = pick(*next, rng);
      fed.reset();
    } else {
      ASSERT_TRUE(walker->consume_token(*due)) << text << " then " << *due;
      fed = due;
      due.reset();
      if (*fed != kEnd) text.push_back(static_cast<char>(*fed));
      if (*fed == kEnd || text.size() == kLongest) walker.reset();
    }
    ++calls;
  }
  static constexpr std::size_t kLongest = 300;
  std::shared_ptr<CompiledConstraint> compiled;
  std::unique_ptr<Matcher> held, walker;
  std::string held_text, text;
  std::optional<TokenId> due;  // the walker's next token, picked from its last mask
  std::optional<TokenId> fed;  // the token the last call fed
  std::mt19937 rng{5};
  std::size_t calls = 0;
};

// The held matcher, then a new one (which starts where the compiled form keeps its start),
// against a fresh compiled form.
struct Check {
  Path held, start;
  Check(const Case& c, const Walks& w) : held(reference_path(c, w.held_text, 4, 1)), start(reference_path(c, "", 4, 2)) {}
  // Without a mask call: the first step of each.
  bool first_steps(Walks& w) const {
    return allows_exactly(*w.held, held.front().mask) && allows_exactly(**w.compiled->matcher(), start.front().mask);
  }
  // 0 when both follow their paths; the step that differs, plus 100 for the new matcher.
  int operator()(Walks& w) const {
    if (int bad = follows(*w.held, held)) return bad;
    auto fresh = w.compiled->matcher();
    if (int bad = follows(**fresh, start)) return 100 + bad;
    return 0;
  }
};

// The call that first resets the caches, with its n-th allocation failing, for every n until
// the reset is done: each time the compiled form is left as it was, and the matchers holding
// positions in it (the start it keeps among them) go on with a fresh compiled form's masks.
TEST(CacheReset, AFailureInsideTheFirstResetLeavesTheCompiledFormWhole) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t reset_call = 0;
    {
      Walks w(c);
      while (resets(*w.compiled) == 0 && w.calls < 200'000) w.call();
      reset_call = w.calls;
      ASSERT_EQ(resets(*w.compiled), 1u);
    }
    Walks w(c);
    while (w.calls + 1 < reset_call) w.call();
    ASSERT_EQ(resets(*w.compiled), 0u);
    const Check check(c, w);
    std::uint64_t n = 1;
    for (; resets(*w.compiled) == 0; ++n) {
      fail_nth_allocation(n);
      try {
        w.call();
      } catch (const std::bad_alloc&) {
      }
      const bool failed = !allocation_failure_pending();
      fail_nth_allocation(0);
      if (resets(*w.compiled) == 0) {
        ASSERT_TRUE(check.first_steps(w)) << "allocation " << n;
      }
      // Else the reset was left half done.
      EXPECT_TRUE(failed || resets(*w.compiled) == 1) << "allocation " << n;
      if (!failed && resets(*w.compiled) == 0) break;
    }
    EXPECT_GT(n, 20u);
    EXPECT_EQ(check(w), 0);
  }
}

// Every call of walks over fresh text (new automaton, lexer and parser states, masks), with
// each of its allocations failing in turn: after each failure the walker and the held matcher
// still allow what a fresh compiled form allows at their texts, and the call can be made again.
TEST(CacheReset, AnAllocationFailingInAnyCallLeavesTheCachesWhole) {
  struct Sweep {
    Case c;
    std::size_t calls;
  };
  const Sweep sweeps[] = {
      {kCases[0], 400},
      {kCases[1], 3000},
      {kCases[2], 3000},
      {kCases[3], 3000},
      // New parser sets at each depth.
      {{"nested lists", ConstraintKind::Lark, "start: v\nv: \"[\" [v (\",\" v)*] \"]\" | \"0\"\n"}, 3000},
      // Masks inside comments that hold a fallback to a minus, past it from lists kept per lexer state.
      {{"lark comments", ConstraintKind::Lark,
        "?start: sum\n?sum: product | sum \"-\" product\n?product: atom | product \"*\" atom\n"
        "?atom: NUMBER | \"-\" atom\nNUMBER: /[0-9]+/\nCOMMENT: /--[^\\n]*\\n/\n%ignore COMMENT\n%ignore \" \"\n",
        "1 -- 2"},
       3000},
  };
  for (const auto& [c, calls] : sweeps) {
    SCOPED_TRACE(c.name);
    Walks w(c);
    const std::optional<TokenMask> held = reference_path(c, w.held_text, 1, 1).front().mask;
    const auto reference = compile(c);
    std::unique_ptr<Matcher> twin;
    std::optional<TokenMask> expected;
    std::size_t failures = 0;
    while (w.calls < calls) {
      const std::size_t before = w.calls;
      for (std::uint64_t n = 1; w.calls == before; ++n) {
        fail_nth_allocation(n);
        try {
          w.call();
        } catch (const std::bad_alloc&) {
        }
        fail_nth_allocation(0);
        if (w.calls != before) break;
        ++failures;
        ASSERT_TRUE(allows_exactly(*w.held, held)) << "call " << before << " allocation " << n;
        if (w.walker) {
          ASSERT_TRUE(allows_exactly(*w.walker, expected)) << "call " << before << " allocation " << n;
        }
      }
      if (!w.walker) continue;
      if (!twin || (!w.fed && !w.due)) twin = *reference->matcher();
      if (w.fed) {
        ASSERT_TRUE(twin->consume_token(*w.fed));
      }
      auto next = twin->next_tokens();
      ASSERT_TRUE(next);
      expected = next->kind == NextTokens::Kind::Stop ? std::nullopt : std::optional(*next->allowed);
      // After its own mask call (checked before, it would find the mask made).
      if (w.due) {
        ASSERT_TRUE(allows_exactly(*w.walker, expected)) << "call " << before;
      }
    }
    EXPECT_GT(failures, 100u);
  }
}

// Calls `step` with its first, second, ... allocation failing until it returns with no failure,
// which it returns; `check` runs after each failure.
template <typename Step, typename Check>
auto failing_in_turn(Step&& step, Check&& check, std::size_t& failures) {
  for (std::uint64_t n = 1;; ++n) {
    fail_nth_allocation(n);
    try {
      auto result = step();
      const bool failed = !allocation_failure_pending();
      fail_nth_allocation(0);
      if (!failed) return result;
    } catch (const std::bad_alloc&) {
      fail_nth_allocation(0);
    }
    ++failures;
    check();
  }
}

// Forty words of three to eight letters a-h, as alternatives: an automaton of a state per
// prefix, whose states allow different bytes.
std::string words() {
  std::mt19937 rng(17);
  std::string out;
  for (int i = 0; i < 40; ++i) {
    out += i ? "|" : "";
    for (std::size_t n = 3 + rng() % 6; n-- > 0;) out += static_cast<char>('a' + rng() % 8);
  }
  return out;
}

// A step of an automaton, of the lexer or of the parser whose allocations fail in turn leaves
// its cache as the same step that never failed does: the same states, the same answers.
TEST(CacheGrowth, AStepWhoseAllocationFailsLeavesNoTrace) {
  const std::string pattern = "(" + words() + ")+";
  std::size_t failures = 0;
  {
    SCOPED_TRACE("automata");
    const auto make = [&](bool intersection) {
      if (!intersection) return *Regex::compile(pattern);
      std::vector<Regex> parts;
      parts.push_back(*Regex::compile(pattern));
      parts.push_back(*Regex::compile("[a-h]{1,40}"));
      return Regex::intersect(std::move(parts));
    };
    for (bool intersection : {false, true}) {
      Regex subject = make(intersection), reference = make(intersection), chooser = make(intersection);
      std::mt19937 rng(3);
      Regex::State s = subject.start(), r = reference.start(), c = chooser.start();
      for (int i = 0; i < 2000; ++i) {
        std::vector<std::uint8_t> next;
        for (std::uint8_t b = 'a'; b <= 'h'; ++b)
          if (chooser.step(c, b) != Regex::kDead) next.push_back(b);
        if (next.empty() || (chooser.accepting(c) && rng() % 8 == 0)) {
          s = subject.start(), r = reference.start(), c = chooser.start();
          continue;
        }
        const std::uint8_t b = next[rng() % next.size()];
        const std::size_t before = subject.dfa_state_count();
        s = failing_in_turn([&] { return subject.step(s, b); },
                            [&] { ASSERT_EQ(subject.dfa_state_count(), before); }, failures);
        r = reference.step(r, b);
        c = chooser.step(c, b);
        ASSERT_EQ(subject.dfa_state_count(), reference.dfa_state_count()) << i;
        ASSERT_EQ(subject.save(s), reference.save(r)) << i;
        ASSERT_EQ(subject.accepting(s), reference.accepting(r)) << i;
      }
    }
  }
  {
    SCOPED_TRACE("lexer");
    // Words are names too, at the same priority: lexemes end as either or both.
    auto grammar = LarkGrammar::parse("start: (WORD | NAME | NUM)+\nWORD: /" + words() +
                                      "/\nNAME: /[a-h]+/\nNUM: /[0-9]+/\n%ignore \" \"\n");
    ASSERT_TRUE(grammar) << grammar.error().message();
    auto subject = *LarkLexer::create(*grammar), reference = *LarkLexer::create(*grammar),
         chooser = *LarkLexer::create(*grammar);
    std::vector<int> all(subject.terminal_count());
    for (std::size_t t = 0; t < all.size(); ++t) all[t] = static_cast<int>(t);
    const auto ends = [](LarkLexer& lexer, LarkLexer::State s) {
      const std::int32_t end = lexer.end_of(s);
      return end >= 0 ? lexer.terminal_set(end) : std::vector<int>{end};
    };
    std::mt19937 rng(4);
    const auto restart = [&] {
      return failing_in_turn([&] { return subject.initial(all); }, [] {}, failures);
    };
    LarkLexer::State s = restart(), r = reference.initial(all), c = chooser.initial(all);
    for (int i = 0; i < 3000; ++i) {
      std::vector<std::uint8_t> next;
      for (std::uint8_t b : std::string_view("abcdefgh0123456789 "))
        if (chooser.step(c, b) != LarkLexer::kDead) next.push_back(b);
      if (next.empty() || (chooser.end_of(c) != LarkLexer::kCannotEnd && rng() % 6 == 0)) {
        s = restart(), r = reference.initial(all), c = chooser.initial(all);
        continue;
      }
      const std::uint8_t b = next[rng() % next.size()];
      s = failing_in_turn([&] { return subject.step(s, b); }, [] {}, failures);
      r = reference.step(r, b);
      c = chooser.step(c, b);
      const auto end = failing_in_turn([&] { return ends(subject, s); }, [] {}, failures);
      ASSERT_EQ(end, ends(reference, r)) << i;
      ASSERT_EQ(subject.alive(s), reference.alive(r)) << i;
      ASSERT_EQ(subject.memory_bytes(), reference.memory_bytes()) << i;
    }
  }
  {
    SCOPED_TRACE("parser");
    auto grammar = LarkGrammar::parse("start: v\nv: \"[\" [v (\",\" v)*] \"]\" | \"0\"\n");
    ASSERT_TRUE(grammar) << grammar.error().message();
    EarleyParser subject(*grammar), reference(*grammar);
    std::mt19937 rng(5);
    EarleyParser::SetId s = *subject.initial(), r = *reference.initial();
    for (int i = 0; i < 3000; ++i) {
      const std::vector<int> expected = reference.expected(r);
      if (expected.empty() || (reference.accepting(r) && rng() % 4 == 0)) {
        s = *subject.initial(), r = *reference.initial();
        continue;
      }
      const int t = expected[rng() % expected.size()];
      s = *failing_in_turn([&] { return subject.advance(s, t, std::span<const int>(&t, 1)); }, [] {}, failures);
      r = *reference.advance(r, t, std::span<const int>(&t, 1));
      ASSERT_EQ(s, r) << i;
      ASSERT_EQ(subject.item_count(), reference.item_count()) << i;
      ASSERT_EQ(subject.set_count(), reference.set_count()) << i;
    }
  }
  EXPECT_GT(failures, 5000u);
}

// Masks along a comment whose lexeme holds a fallback at every byte (a unary minus) and, being
// bounded, takes a new lexer state at every byte: what they add to the heap is what the compiled
// form says it holds (memory_bytes(), by which a constraint cache evicts), within a small
// factor, though the vocabulary's trie is large beside it.
TEST(CacheGrowth, MasksAlongABoundedCommentHoldWhatTheCompiledFormCounts) {
  std::vector<std::string> texts;
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  for (int i = 0; i < 3000; ++i) {
    texts.push_back("w" + std::to_string(i));
    texts.push_back(" x" + std::to_string(i) + " -");
  }
  texts.emplace_back();
  const auto eos = static_cast<TokenId>(texts.size() - 1);
  auto compiled = compile_constraint(
      ConstraintKind::Lark,
      "?start: sum\n?sum: product | sum \"-\" product\n?product: atom | product \"*\" atom\n"
      "?atom: NUMBER | \"-\" atom\nNUMBER: /[0-9]+/\nCOMMENT: /--[^\\n]{0,250}\\n/\n%ignore COMMENT\n%ignore \" \"\n",
      std::make_shared<TokenIndex>(std::make_shared<const TokenEnv>(TokenEnv::from_texts(texts, eos))));
  ASSERT_TRUE(compiled) << compiled.error().message();
  auto m = *(*compiled)->matcher();
  // Up to the comment's last bytes, where tokens die in it and the lists are not empty.
  std::string text = "1 --";
  while (text.size() < 4 + 245) text += " 2 - 3 -";
  text.resize(4 + 245);
  ASSERT_TRUE(m->next_tokens());
  const std::size_t counted = (*compiled)->memory_bytes();
  const std::uint64_t live = test_support::g_live_bytes.load();
  for (const char c : text) {
    ASSERT_TRUE(m->consume_token(static_cast<std::uint8_t>(c)));
    auto next = m->next_tokens();
    ASSERT_TRUE(next);
    ASSERT_EQ(next->kind, NextTokens::Kind::Allowed);
  }
  ASSERT_TRUE(m->consume_token('\n'));
  const std::uint64_t held = test_support::g_live_bytes.load() - live;
  const std::size_t added = (*compiled)->memory_bytes() - counted;
  // The masks walked past the fallback.
  EXPECT_GT(dynamic_cast<CompiledLark&>(**compiled).past_fallback_steps(), 0u);
  EXPECT_GT(added, 0u);
  EXPECT_LE(held, 2 * added) << "counted " << added;
}

}  // namespace
}  // namespace corvane::grammar
