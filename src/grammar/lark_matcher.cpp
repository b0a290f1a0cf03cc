#include "grammar/lark_matcher.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::grammar {

namespace {
constexpr std::size_t kMaxCachedMasks = 512;
constexpr LarkLexer::State kNoLex = -2;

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
  if (id == kDead && exhausted()) return kDead;  // not cached: the failure is reported instead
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
      env_(std::move(env)),
      trie_(std::make_shared<TokenTrie>(*env_)) {}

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
    TokenMask mask(env_->vocab_size());
    scratch_.assign(trie_->max_depth() + 1, position_);
    trie_->walk_mask(
        scratch_, [this](Position& p, std::uint8_t byte) { return step(p, byte); }, mask);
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
