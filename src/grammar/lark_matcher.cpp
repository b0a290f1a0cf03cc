#include "grammar/lark_matcher.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.h"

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

GrammarError lexer_too_complex() {
  return GrammarError(GrammarErrorKind::TooComplex,
                      "the Lark grammar's terminals need more automaton states than allowed");
}
}  // namespace

std::expected<LarkLexer, GrammarError> LarkLexer::create(const LarkGrammar& grammar) {
  LarkLexer lexer;
  for (const auto& t : grammar.terminals) {
    std::vector<Regex> parts;
    for (std::size_t i = 0; i <= t.also.size(); ++i) {
      auto re = Regex::compile(i == 0 ? t.pattern : t.also[i - 1], Regex::kDefaultDfaStates, t.text);
      if (!re)
        return std::unexpected(GrammarError(
            re.error().kind(), fmt::format("Lark grammar: terminal {}: {}", t.name, re.error().message())));
      parts.push_back(std::move(*re));
    }
    lexer.regexes_.push_back(Regex::intersect(std::move(parts)));
    lexer.priority_.push_back(t.priority);
    lexer.ignore_.push_back(t.ignore ? 1 : 0);
    if (t.ignore) lexer.ignored_.push_back(static_cast<int>(lexer.regexes_.size()) - 1);
  }
  return lexer;
}

LarkLexer::State LarkLexer::intern(LexState state) {
  if (state.live.empty()) return kDead;
  std::string key = key_of(state.fresh, state.live);
  if (auto it = index_.find(key); it != index_.end()) return it->second;
  if (states_.size() >= kMaxStates) {
    too_many_states_ = true;
    return kDead;
  }
  const auto id = static_cast<State>(states_.size());
  states_.push_back(std::move(state));
  trans_.resize(trans_.size() + 256, kUnknown);
  index_.emplace(std::move(key), id);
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

LarkLexer::State LarkLexer::compute(State state, std::uint8_t byte) {
  LexState next;
  for (const auto& [t, s] : states_[state].live) {
    if (t < 0) continue;
    const Regex::State n = regexes_[t].step(s, byte);
    if (n != Regex::kDead) next.live.emplace_back(t, n);
  }
  const State id = intern(std::move(next));
  // Not cached when a part ran out of states: the failure is reported instead.
  if (id == kDead && (too_many_states_ || std::any_of(states_[state].live.begin(), states_[state].live.end(),
                                                      [&](const auto& l) { return l.first >= 0 && regexes_[l.first].exhausted(); })))
    return kDead;
  trans_[static_cast<std::size_t>(state) * 256 + byte] = id;
  return id;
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

bool LarkLexer::exhausted() const {
  if (too_many_states_) return true;
  return std::any_of(regexes_.begin(), regexes_.end(), [](const Regex& r) { return r.exhausted(); });
}

std::expected<std::unique_ptr<LarkMatcher>, GrammarError> LarkMatcher::create(
    std::string_view grammar, std::shared_ptr<const TokenEnv> env) {
  auto parsed = LarkGrammar::parse(grammar);
  if (!parsed) return std::unexpected(parsed.error());
  return create(std::move(*parsed), std::move(env));
}

std::expected<std::unique_ptr<LarkMatcher>, GrammarError> LarkMatcher::create(
    LarkGrammar grammar, std::shared_ptr<const TokenEnv> env) {
  auto lexer = LarkLexer::create(grammar);
  if (!lexer) return std::unexpected(lexer.error());
  std::unique_ptr<LarkMatcher> m(new LarkMatcher(std::move(grammar), std::move(*lexer), std::move(env)));
  if (auto r = m->start(); !r) return std::unexpected(r.error());
  return m;
}

LarkMatcher::LarkMatcher(LarkGrammar grammar, LarkLexer lexer, std::shared_ptr<const TokenEnv> env)
    : grammar_(std::move(grammar)),
      parser_(grammar_),
      lexer_(std::move(lexer)),
      env_(std::move(env)) {
  const std::size_t size = env_->vocab_size();
  std::vector<std::uint8_t> plain(size, 0), longer(size, 0), other(size, 0);
  plain_up_to_.assign(kPlainChars + 1, TokenMask(size));
  all_plain_ = TokenMask(size);
  for (std::size_t id = 0; id < size; ++id) {
    const std::string_view bytes = env_->bytes(static_cast<TokenId>(id));
    std::size_t chars = 0, pos = 0;
    bool is_plain = !bytes.empty() && common::is_valid_utf8(bytes);
    while (is_plain && pos < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[pos]);
      is_plain = c >= 0x20 && c != '"' && c != '\\';
      chars += (c & 0xC0) != 0x80;
      ++pos;
    }
    if (!is_plain) {
      other[id] = 1;
      continue;
    }
    all_plain_.set(id);
    if (chars > kPlainChars) {
      longer[id] = 1;
      continue;
    }
    plain[id] = 1;
    for (std::size_t c = chars; c <= kPlainChars; ++c) plain_up_to_[c].set(id);
  }
  plain_trie_ = std::make_shared<TokenTrie>(*env_, plain);
  longer_trie_ = std::make_shared<TokenTrie>(*env_, longer);
  other_trie_ = std::make_shared<TokenTrie>(*env_, other);
}

std::expected<void, GrammarError> LarkMatcher::start() {
  auto set = parser_.initial();
  if (!set) return std::unexpected(set.error());
  position_ = {*set, initial_lex(*set)};
  if (auto f = take_failure()) return std::unexpected(*f);
  return {};
}

std::optional<GrammarError> LarkMatcher::take_failure() {
  if (!failure_ && lexer_.exhausted()) failure_ = lexer_too_complex();
  return failure_;
}

LarkLexer::State LarkMatcher::initial_lex(EarleyParser::SetId set) {
  if (initial_lex_.size() <= static_cast<std::size_t>(set)) initial_lex_.resize(parser_.set_count(), kNoLex);
  LarkLexer::State& s = initial_lex_[set];
  if (s == kNoLex) s = lexer_.initial(parser_.expected(set));
  return s;
}

bool LarkMatcher::step(Position& p, std::uint8_t byte) {
  if (failure_) return false;
  LarkLexer::State n = lexer_.step(p.lex, byte);
  if (n != LarkLexer::kDead) {
    p.lex = n;
    return true;
  }
  if (lexer_.fresh(p.lex)) return false;
  const std::int32_t end = lexer_.end_of(p.lex);
  if (end == LarkLexer::kCannotEnd) return false;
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
  n = lexer_.step(initial_lex(set), byte);
  if (n == LarkLexer::kDead) return false;
  p = {set, n};
  return true;
}

void LarkMatcher::walk(const TokenTrie& trie, TokenMask& mask) {
  scratch_.assign(trie.max_depth() + 1, position_);
  trie.walk_mask(
      scratch_,
      [this](Position& p, std::uint8_t byte) {
        // Inside a lexeme a step is one cached transition: kept out of the call.
        const LarkLexer::State n = lexer_.step(p.lex, byte);
        if (n >= 0) {
          p.lex = n;
          return true;
        }
        return step(p, byte);
      },
      mask);
}

// The one state that every continuation of `bytes` more bytes (the first in [lo, hi], the
// others 80..BF) leads to from `y`; kMixed when they differ or one dies.
LarkLexer::State LarkMatcher::through(LarkLexer::State y, int bytes, std::uint8_t lo, std::uint8_t hi,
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
LarkLexer::State LarkMatcher::after_plain_char(LarkLexer::State s) {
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
  after_plain_.emplace(s, result);
  return result;
}

// How many plain characters every plain token may have from `s` with all of them in the
// lexeme and the longer ones refused: up to kPlainChars (the longer plain tokens are then
// walked), kAllPlain, or kNoChain when the plain tokens must be walked one by one.
int LarkMatcher::plain_chain(LarkLexer::State s) {
  LarkLexer::State t = s;
  for (int c = 0; c < kPlainChars; ++c) {
    const LarkLexer::State u = after_plain_char(t);
    if (u == kMixed) return kNoChain;
    if (u == LarkLexer::kDead) {
      // The plain tokens of more characters die at their next byte: refused unless the lexeme
      // could end there.
      if (!lexer_.fresh(t) && lexer_.end_of(t) != LarkLexer::kCannotEnd) return kNoChain;
      return c;
    }
    if (u == t) return kAllPlain;
    t = u;
  }
  return kPlainChars;
}

bool LarkMatcher::can_end(Position p) {
  if (lexer_.fresh(p.lex)) return parser_.accepting(p.set);
  const std::int32_t end = lexer_.end_of(p.lex);
  if (end == LarkLexer::kCannotEnd) return false;
  if (end == LarkLexer::kIgnored) return parser_.accepting(p.set);
  auto next = parser_.advance(p.set, end, lexer_.terminal_set(end));
  if (!next) {
    failure_ = next.error();
    return false;
  }
  return *next != EarleyParser::kNoSet && parser_.accepting(*next);
}

bool LarkMatcher::allows(TokenId id) {
  if (ended_ || id >= env_->vocab_size()) return false;
  if (env_->is_eos(id)) return can_end(position_);
  const std::string_view bytes = env_->bytes(id);
  if (bytes.empty()) return false;
  Position p = position_;
  for (char c : bytes)
    if (!step(p, static_cast<std::uint8_t>(c))) return false;
  return true;
}

std::expected<void, GrammarError> LarkMatcher::consume_token(TokenId id) {
  if (id >= env_->vocab_size())
    return std::unexpected(GrammarError(
        GrammarErrorKind::InvalidToken,
        fmt::format("token {} is outside the vocabulary of {} tokens", id, env_->vocab_size())));
  if (ended_)
    return std::unexpected(GrammarError(
        GrammarErrorKind::Rejected, fmt::format("token {} follows the end-of-sequence token", id)));
  if (env_->is_eos(id)) {
    const bool ok = can_end(position_);
    if (auto f = take_failure()) return std::unexpected(*f);
    if (!ok)
      return std::unexpected(GrammarError(
          GrammarErrorKind::Rejected,
          "the end-of-sequence token came before the text is a whole sentence of the Lark grammar"));
    ended_ = true;
    return {};
  }
  const std::string_view bytes = env_->bytes(id);
  if (bytes.empty())
    return std::unexpected(GrammarError(
        GrammarErrorKind::Rejected, fmt::format("token {} has no text a Lark grammar can match", id)));
  Position p = position_;
  std::size_t at = 0;
  for (; at < bytes.size(); ++at)
    if (!step(p, static_cast<std::uint8_t>(bytes[at]))) break;
  if (auto f = take_failure()) return std::unexpected(*f);
  if (at < bytes.size())
    return std::unexpected(GrammarError(
        GrammarErrorKind::Rejected,
        fmt::format("token {} does not continue the Lark grammar (at its byte {})", id, at)));
  position_ = p;
  return {};
}

std::expected<NextTokens, GrammarError> LarkMatcher::next_tokens() {
  if (ended_) return NextTokens{NextTokens::Kind::Stop, nullptr};
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(position_.set)) << 32) |
                            static_cast<std::uint32_t>(position_.lex);
  auto it = masks_.find(key);
  if (it == masks_.end()) {
    if (masks_.size() >= kMaxCachedMasks) masks_.clear();
    const int chain = plain_chain(position_.lex);
    TokenMask mask = chain == kAllPlain ? all_plain_
                     : chain >= 0       ? plain_up_to_[std::min(chain, kPlainChars)]
                                        : TokenMask(env_->vocab_size());
    if (chain == kNoChain) walk(*plain_trie_, mask);
    if (chain == kNoChain || (chain != kAllPlain && chain >= kPlainChars)) walk(*longer_trie_, mask);
    walk(*other_trie_, mask);
    const bool end = can_end(position_);
    if (auto f = take_failure()) return std::unexpected(*f);
    if (const auto eos = env_->eos(); eos && end) mask.set(*eos);
    if (end && (!mask.any() || (mask.count() == 1 && env_->eos() && mask.test(*env_->eos()))))
      return NextTokens{NextTokens::Kind::Stop, nullptr};
    it = masks_.emplace(key, std::move(mask)).first;
  }
  return NextTokens{NextTokens::Kind::Allowed, &it->second};
}

}  // namespace corvane::grammar
