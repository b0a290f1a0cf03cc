/*
 * Matches generated tokens against one regular expression, the whole output in full. A
 * `CompiledRegex` holds the shared automaton, the vocabulary as a trie over the pattern's byte
 * classes, and one cached token mask per DFA state. Many `RegexMatcher`s can share it, each
 * holding its current state as an anchor. Every call that reads or steps a state first calls
 * `settle`: a full DFA cache is reset there, and anchored states are carried across through
 * `save`/`restore`. `consume_token` walks a token's bytes through the DFA, and `next_tokens`
 * answers Stop or the state's mask.
 */
#include "grammar/regex_matcher.h"

#include <fmt/format.h>

namespace corvane::grammar {

namespace {
// Masks kept per compiled pattern; a pattern that visits more DFA states starts over.
constexpr std::size_t kMaxCachedMasks = 512;
}  // namespace

std::expected<std::shared_ptr<CompiledRegex>, GrammarError> CompiledRegex::create(
    std::string_view pattern, std::shared_ptr<TokenIndex> index) {
  auto regex = Regex::compile(pattern);
  if (!regex) return std::unexpected(regex.error());
  // Refused now rather than at the first mask, which would allow nothing.
  if (regex->start() == Regex::kDead)
    return std::unexpected(GrammarError(GrammarErrorKind::InvalidPattern,
                                        "the regular expression matches no text at all"));
  return std::shared_ptr<CompiledRegex>(new CompiledRegex(std::move(*regex), std::move(index)));
}

CompiledRegex::CompiledRegex(Regex regex, std::shared_ptr<TokenIndex> index)
    : regex_(std::move(regex)),
      index_(std::move(index)),
      class_trie_(index_->env(), regex_.byte_classes()) {}

std::expected<std::unique_ptr<Matcher>, GrammarError> CompiledRegex::matcher() {
  return std::make_unique<RegexMatcher>(shared_from_this());
}

std::size_t CompiledRegex::memory_bytes() const {
  // A rough size: one bit per vocabulary token plus slack for each mask, and a 4-byte transition
  // per byte class plus a fixed overhead for each DFA state.
  const std::size_t mask = index_->env().vocab_size() / 8 + 8;
  return class_trie_.memory_bytes() + masks_.size() * (mask + 64) +
         regex_.dfa_state_count() * (regex_.class_count() * 4 + 64);
}

std::shared_ptr<Regex::State> CompiledRegex::anchor() { return anchors_.add(regex_.start()); }

void CompiledRegex::settle() {
  if (!regex_.full()) return;
  // Held ids become void on reset, so each is saved as automaton content first.
  const std::vector<std::shared_ptr<Regex::State>> held = anchors_.live();
  std::vector<std::vector<std::int32_t>> saved;
  for (const auto& s : held) saved.push_back(regex_.save(*s));
  std::vector<Regex::State> restored(held.size());
  // Restored ids go into a separate vector; if any restore throws, `put_back` undoes the reset and
  // the held ids stay valid.
  Regex::Dropped dropped = regex_.reset();
  try {
    for (std::size_t i = 0; i < held.size(); ++i) restored[i] = regex_.restore(saved[i]);
  } catch (...) {
    regex_.put_back(std::move(dropped));
    throw;
  }
  for (std::size_t i = 0; i < held.size(); ++i) *held[i] = restored[i];
  // Masks are keyed by the old state ids, which no longer mean the same states.
  masks_.clear();
  ++resets_;
}

const TokenMask& CompiledRegex::mask_of(Regex::State state) {
  if (auto it = masks_.find(state); it != masks_.end()) return it->second;
  // Dropping every mask at once is allowed because a returned mask is only valid until the next
  // call.
  if (masks_.size() >= kMaxCachedMasks) masks_.clear();
  const TokenEnv& env = index_->env();
  TokenMask mask(env.vocab_size());
  // Gives the walk one state slot per trie depth, each seeded with `state`.
  scratch_.assign(class_trie_.max_depth() + 1, state);
  class_trie_.walk_mask(
      scratch_,
      [this](Regex::State& s, std::uint8_t byte_class) {
        s = regex_.step_class(s, byte_class);
        // False at a dead state, so no token under that trie node is allowed.
        return s != Regex::kDead;
      },
      mask);
  // The end of sequence is allowed only where the text so far matches the whole pattern.
  if (const auto eos = env.eos(); eos && regex_.accepting(state)) mask.set(*eos);
  return masks_.emplace(state, std::move(mask)).first->second;
}

std::expected<std::unique_ptr<RegexMatcher>, GrammarError> RegexMatcher::create(
    std::string_view pattern, std::shared_ptr<const TokenEnv> env) {
  auto compiled = CompiledRegex::create(pattern, std::make_shared<TokenIndex>(std::move(env)));
  if (!compiled) return std::unexpected(compiled.error());
  return std::make_unique<RegexMatcher>(std::move(*compiled));
}

RegexMatcher::RegexMatcher(std::shared_ptr<CompiledRegex> compiled)
    : compiled_(std::move(compiled)), state_(compiled_->anchor()) {}

std::expected<void, GrammarError> RegexMatcher::consume_token(TokenId id) {
  const TokenEnv& env = compiled_->env();
  Regex& regex = compiled_->regex();
  if (id >= env.vocab_size())
    return std::unexpected(GrammarError(
        GrammarErrorKind::InvalidToken,
        fmt::format("token {} is outside the vocabulary of {} tokens", id, env.vocab_size())));
  // Nothing but the end of sequence may follow it: when the end of sequence does not end the
  // generation (the request lets it run on), it may come again.
  if (ended_ && !env.is_eos(id))
    return std::unexpected(GrammarError(
        GrammarErrorKind::Rejected, fmt::format("token {} follows the end-of-sequence token", id)));
  // A repeated end of sequence is accepted and changes nothing.
  if (ended_) return {};
  // Runs before `*state_` is read, since a reset may rewrite the anchored state.
  compiled_->settle();
  if (env.is_eos(id)) {
    if (!regex.accepting(*state_))
      return std::unexpected(GrammarError(
          GrammarErrorKind::Rejected,
          "the end-of-sequence token came before the text matches the regular expression"));
    ended_ = true;
    return {};
  }
  const std::string_view bytes = env.bytes(id);
  if (bytes.empty())
    return std::unexpected(GrammarError(
        GrammarErrorKind::Rejected,
        fmt::format("token {} has no text a regular expression can match", id)));
  // Steps a copy, so a rejected token leaves the matcher's state as it was.
  Regex::State s = *state_;
  for (char c : bytes) {
    s = regex.step(s, static_cast<std::uint8_t>(c));
    if (s == Regex::kDead) break;
  }
  if (s == Regex::kDead)
    return std::unexpected(GrammarError(
        GrammarErrorKind::Rejected,
        fmt::format("token {} does not continue a match of the regular expression", id)));
  *state_ = s;
  return {};
}

std::expected<NextTokens, GrammarError> RegexMatcher::next_tokens() {
  Regex& regex = compiled_->regex();
  if (ended_) return NextTokens{NextTokens::Kind::Stop, nullptr};
  compiled_->settle();
  // Stops once the text matches and no byte can extend it. For example, with pattern `ab`, after
  // `ab` no further byte leads on.
  if (regex.accepting(*state_) && !regex.can_continue(*state_)) return NextTokens{NextTokens::Kind::Stop, nullptr};
  const TokenMask& mask = compiled_->mask_of(*state_);
  return NextTokens{NextTokens::Kind::Allowed, &mask};
}

}  // namespace corvane::grammar
