#include "grammar/regex_matcher.h"

#include <fmt/format.h>

namespace corvane::grammar {

namespace {
// Masks kept per matcher; a pattern that visits more DFA states starts over.
constexpr std::size_t kMaxCachedMasks = 512;

GrammarError too_complex() {
  return GrammarError(GrammarErrorKind::TooComplex,
                      "the regular expression needs more automaton states than allowed");
}
}  // namespace

std::expected<std::unique_ptr<RegexMatcher>, GrammarError> RegexMatcher::create(
    std::string_view pattern, std::shared_ptr<const TokenEnv> env) {
  auto regex = Regex::compile(pattern);
  if (!regex) return std::unexpected(regex.error());
  return std::unique_ptr<RegexMatcher>(new RegexMatcher(std::move(*regex), std::move(env)));
}

RegexMatcher::RegexMatcher(Regex regex, std::shared_ptr<const TokenEnv> env)
    : regex_(std::move(regex)),
      env_(std::move(env)),
      trie_(std::make_shared<TokenTrie>(*env_)),
      state_(regex_.start()) {}

std::expected<void, GrammarError> RegexMatcher::consume_token(TokenId id) {
  if (id >= env_->vocab_size())
    return std::unexpected(GrammarError(
        GrammarErrorKind::InvalidToken,
        fmt::format("token {} is outside the vocabulary of {} tokens", id, env_->vocab_size())));
  if (ended_)
    return std::unexpected(GrammarError(
        GrammarErrorKind::Rejected,
        fmt::format("token {} follows the end-of-sequence token", id)));
  if (env_->is_eos(id)) {
    if (!regex_.accepting(state_))
      return std::unexpected(GrammarError(
          GrammarErrorKind::Rejected,
          "the end-of-sequence token came before the text matches the regular expression"));
    ended_ = true;
    return {};
  }
  const std::string_view bytes = env_->bytes(id);
  if (bytes.empty())
    return std::unexpected(GrammarError(
        GrammarErrorKind::Rejected,
        fmt::format("token {} has no text a regular expression can match", id)));
  Regex::State s = state_;
  for (char c : bytes) {
    s = regex_.step(s, static_cast<std::uint8_t>(c));
    if (s == Regex::kDead) break;
  }
  if (regex_.exhausted()) return std::unexpected(too_complex());
  if (s == Regex::kDead)
    return std::unexpected(GrammarError(
        GrammarErrorKind::Rejected,
        fmt::format("token {} does not continue a match of the regular expression", id)));
  state_ = s;
  return {};
}

const TokenMask& RegexMatcher::mask_of(Regex::State state) {
  if (auto it = masks_.find(state); it != masks_.end()) return it->second;
  if (masks_.size() >= kMaxCachedMasks) masks_.clear();
  TokenMask mask(env_->vocab_size());
  scratch_.assign(trie_->max_depth() + 1, state);
  trie_->walk_mask(
      scratch_,
      [this](Regex::State& s, std::uint8_t byte) {
        s = regex_.step(s, byte);
        return s != Regex::kDead;
      },
      mask);
  if (const auto eos = env_->eos(); eos && regex_.accepting(state)) mask.set(*eos);
  return masks_.emplace(state, std::move(mask)).first->second;
}

std::expected<NextTokens, GrammarError> RegexMatcher::next_tokens() {
  if (ended_) return NextTokens{NextTokens::Kind::Stop, nullptr};
  if (regex_.accepting(state_) && !regex_.can_continue(state_)) {
    if (regex_.exhausted()) return std::unexpected(too_complex());
    return NextTokens{NextTokens::Kind::Stop, nullptr};
  }
  const TokenMask& mask = mask_of(state_);
  if (regex_.exhausted()) {
    masks_.erase(state_);
    return std::unexpected(too_complex());
  }
  return NextTokens{NextTokens::Kind::Allowed, &mask};
}

}  // namespace corvane::grammar
