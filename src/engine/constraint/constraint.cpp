/*
 * Restricts a model's next-token logits to the tokens a constraint allows: JSON mode, a JSON
 * schema, a regex or a Lark grammar. A TokenConstraint turns the tokens generated so far into a
 * bit mask over the vocabulary. ConstraintProcessor applies that mask to a logit row, setting
 * disallowed logits to negative infinity, or the whole row when the constraint fails or allows
 * nothing. ConstraintCache keeps token indexes per EOS id and compiled constraints in
 * most-recently-used order; it clears both when the tokenizer changes and trims to its limits
 * after each make. Grammar compilation tries the tokenizer's raw token bytes first and falls back
 * to a vocabulary decoded token by token.
 */
#include "engine/constraint/constraint.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "tokenizer/tokenizer.h"

namespace corvane::engine {

namespace {

constexpr float kMasked = -std::numeric_limits<float>::infinity();

std::shared_ptr<const grammar::TokenEnv> env_from_vocabulary(const DecodedVocabulary& vocabulary,
                                                             std::optional<std::uint32_t> eos) {
  std::vector<std::string> texts;
  texts.reserve(vocabulary.size());
  // A token that failed to decode becomes an empty text, so positions stay aligned with token ids.
  for (const auto& text : vocabulary) texts.push_back(text.value_or(std::string()));
  return std::make_shared<const grammar::TokenEnv>(grammar::TokenEnv::from_texts(texts, eos));
}

grammar::ConstraintKind grammar_kind(GrammarConstraint::Kind kind) {
  switch (kind) {
    case GrammarConstraint::Kind::JsonSchema: return grammar::ConstraintKind::JsonSchema;
    case GrammarConstraint::Kind::Regex: return grammar::ConstraintKind::Regex;
    case GrammarConstraint::Kind::Lark: return grammar::ConstraintKind::Lark;
  }
  return grammar::ConstraintKind::Regex;
}

}  // namespace

DecodedVocabulary decode_vocabulary(const tokenizer::Tokenizer& tokenizer) {
  // An empty vocabulary still gets one slot, so later vector sizes are never zero.
  const std::size_t size = std::max<std::size_t>(tokenizer.vocab_size(), 1);
  DecodedVocabulary vocabulary(size);
  for (std::size_t i = 0; i < size; ++i) {
    const tokenizer::TokenId id = static_cast<tokenizer::TokenId>(i);
    auto text = tokenizer.decode(std::span<const tokenizer::TokenId>(&id, 1), true);
    // Ids whose decode fails stay empty in the optional.
    if (text) vocabulary[i] = std::move(*text);
  }
  return vocabulary;
}

JsonModeConstraint::JsonModeConstraint(std::shared_ptr<const grammar::TokenEnv> env)
    : masker_(std::make_shared<grammar::JsonTokenMasker>(std::move(env))) {}

JsonModeConstraint::JsonModeConstraint(std::shared_ptr<grammar::JsonTokenMasker> masker)
    : masker_(std::move(masker)) {}

std::expected<const grammar::TokenMask*, EngineError> JsonModeConstraint::allowed_tokens(
    const ProcessorContext& context) {
  const auto& generated = context.generated;
  // If the new generation does not extend the tokens already scanned, the scanner restarts from
  // scratch. This covers a rewind or a different sequence.
  if (generated.size() < consumed_.size() ||
      !std::equal(consumed_.begin(), consumed_.end(), generated.begin())) {
    state_ = grammar::JsonPrefixScanner();
    consumed_.clear();
    valid_ = true;
  }
  for (std::size_t i = consumed_.size(); i < generated.size(); ++i) {
    // Once the text stops being a JSON prefix, later tokens are recorded but not fed. The error
    // therefore persists until a generation diverges from consumed_.
    if (valid_) valid_ = state_.feed(masker_->env().bytes(generated[i]));
    consumed_.push_back(generated[i]);
  }
  if (!valid_)
    return std::unexpected(EngineError("the generated text is not the start of a JSON value"));
  return &masker_->mask(state_);
}

std::expected<std::unique_ptr<GrammarConstraint>, EngineError> GrammarConstraint::create(
    Kind kind, std::string_view text, const tokenizer::Tokenizer& tokenizer,
    const DecodedVocabulary& vocabulary, std::optional<std::uint32_t> eos) {
  const std::size_t vocab_size = vocabulary.size();
  auto env = std::make_shared<const grammar::TokenEnv>(
      grammar::TokenEnv::from_tokenizer(tokenizer, vocab_size, eos));
  auto matcher = grammar::make_matcher(grammar_kind(kind), text, std::move(env));
  // The tokenizer-based environment is tried first. Only if that matcher cannot be built is every
  // token decoded for the fallback.
  if (matcher)
    return std::make_unique<GrammarConstraint>(kind, std::move(*matcher), eos, vocab_size);
  auto fallback = grammar::make_matcher(grammar_kind(kind), text, env_from_vocabulary(vocabulary, eos));
  if (fallback)
    return std::make_unique<GrammarConstraint>(kind, std::move(*fallback), eos, vocab_size);
  return std::unexpected(common::make_error(
      "the grammar engine could not be initialised with the tokenizer ({}) nor with the "
      "decoded-token fallback ({})",
      matcher.error().message(), fallback.error().message()));
}

GrammarConstraint::GrammarConstraint(Kind kind, std::unique_ptr<grammar::Matcher> matcher,
                                     std::optional<std::uint32_t> eos, std::size_t vocab_size)
    : kind_(kind), matcher_(std::move(matcher)), eos_(eos), eos_only_(vocab_size) {
  // eos_only_ has vocab_size bits with only the EOS bit set. It is returned once the grammar
  // reports Stop.
  if (eos_) eos_only_.set(*eos_);
}

const char* GrammarConstraint::name() const {
  switch (kind_) {
    case Kind::JsonSchema: return "json_schema_constraint";
    case Kind::Regex: return "regex_constraint";
    case Kind::Lark: return "lark_constraint";
  }
  return "regex_constraint";
}

std::uint64_t GrammarConstraint::consumed() const {
  std::lock_guard lock(mutex_);
  return consumed_;
}

std::expected<const grammar::TokenMask*, EngineError> GrammarConstraint::allowed_tokens(
    const ProcessorContext& context) {
  std::lock_guard lock(mutex_);
  // A previous call that threw left in_call_ set. Every later call then fails instead of using a
  // matcher in an unknown state.
  if (in_call_)
    return std::unexpected(
        EngineError("the grammar state was lost when an earlier mask computation failed"));
  in_call_ = true;  // stays set if the matcher throws: its state may be half updated
  try {
    auto result = locked_allowed(context);
    in_call_ = false;
    return result;
  } catch (const std::bad_alloc&) {
    // in_call_ also stays set after out of memory, so this constraint refuses all further calls.
    return std::unexpected(EngineError(grammar::out_of_memory().message()));
  }
}

std::expected<const grammar::TokenMask*, EngineError> GrammarConstraint::locked_allowed(
    const ProcessorContext& context) {
  const auto& generated = context.generated;
  // Unlike JsonModeConstraint, this constraint never resets, so a shorter generation is an error.
  if (generated.size() < consumed_)
    return std::unexpected(common::make_error(
        "{} generated tokens are fewer than the {} the grammar has already read", generated.size(),
        consumed_));
  for (std::size_t i = consumed_; i < generated.size(); ++i) {
    // Tokens are fed one at a time, and consumed_ advances only after each succeeds. A rejected
    // token is therefore tried again on the next call.
    auto fed = matcher_->consume_token(generated[i]);
    if (!fed)
      return std::unexpected(common::make_error("generated token {} was rejected: {}",
                                                generated[i], fed.error().message()));
    ++consumed_;
  }
  auto next = matcher_->next_tokens();
  if (!next) return std::unexpected(EngineError(next.error().message()));
  if (next->kind == grammar::NextTokens::Kind::Stop) {
    if (!eos_)
      return std::unexpected(EngineError(
          "the constraint is satisfied but the request has no end-of-sequence token to end it"));
    // A satisfied grammar allows only the EOS token.
    return &eos_only_;
  }
  return next->allowed;
}

ConstraintProcessor::ConstraintProcessor(std::unique_ptr<TokenConstraint> constraint,
                                         std::optional<std::uint32_t> eos)
    : constraint_(std::move(constraint)), eos_(eos) {}

namespace {

// Four logits at a time as one vector (a GCC and Clang extension): per nibble of a mask word,
// the four lanes' keep masks, all ones where the bit is set.
using Lanes = std::uint32_t __attribute__((vector_size(16)));
struct NibbleMasks {
  Lanes keep[16];
};
// Built at compile time. Entry n holds four lanes, and lane j is all ones when bit j of n is set.
// For example, n = 5 gives ones, zero, ones, zero.
constexpr NibbleMasks kNibbleMasks = [] {
  NibbleMasks table{};
  const auto lane = [](std::uint32_t n, int j) { return ((n >> j) & 1u) ? 0xFFFFFFFFu : 0u; };
  for (std::uint32_t n = 0; n < 16; ++n) table.keep[n] = Lanes{lane(n, 0), lane(n, 1), lane(n, 2), lane(n, 3)};
  return table;
}();

// 64 logits: kept where the word's bit is set, negative infinity elsewhere, without a branch.
inline void mask_word(float* logits, std::uint64_t bits) {
  // This is the bit pattern of negative infinity, so the selection can be done with integer
  // and/or.
  constexpr std::uint32_t kInfBits = std::bit_cast<std::uint32_t>(kMasked);
  const Lanes inf = {kInfBits, kInfBits, kInfBits, kInfBits};
  for (int k = 0; k < 16; ++k) {
    Lanes v;
    // memcpy avoids alignment and aliasing requirements on the float row.
    std::memcpy(&v, logits + 4 * k, sizeof(v));
    // Nibble k of bits covers logits 4k to 4k+3, and bit j of the nibble decides lane j.
    const Lanes keep = kNibbleMasks.keep[(bits >> (4 * k)) & 0xF];
    // This is a bitwise select: kept lanes keep the float's bits, and the others take the bits of
    // negative infinity.
    v = (v & keep) | (inf & ~keep);
    std::memcpy(logits + 4 * k, &v, sizeof(v));
  }
}

}  // namespace

void ConstraintProcessor::apply(std::span<float> row, const ProcessorContext& context) {
  // failure_ is cleared on each call, so it describes only the latest row.
  failure_.reset();
  auto allowed = constraint_->allowed_tokens(context);
  if (allowed) {
    const auto& words = (**allowed).words();
    std::uint64_t any = 0;
    const std::size_t n = row.size();
    float* data = row.data();
    for (std::size_t w = 0; w * 64 < n; ++w) {
      const std::size_t begin = w * 64, end = std::min(n, begin + 64);
      // Mask words past the mask's end count as zero, which masks any logits beyond the
      // vocabulary.
      std::uint64_t bits = w < words.size() ? words[w] : 0;
      // The last partial word is cut to the row's length. For example, a row of 100 logits keeps
      // 36 bits of word 1.
      if (end - begin < 64) bits &= (std::uint64_t{1} << (end - begin)) - 1;
      // any gathers kept bits across the row to detect a mask that allows nothing.
      any |= bits;
      if (bits == ~std::uint64_t{0}) continue;
      // The tail is masked one logit at a time because mask_word always reads and writes 64
      // floats.
      if (end - begin < 64) {
        for (std::size_t i = begin; i < end; ++i)
          if (((bits >> (i - begin)) & 1u) == 0) data[i] = kMasked;
        continue;
      }
      mask_word(data + begin, bits);
    }
    // At least one logit survives. Otherwise both failure paths fall through to masking the whole
    // row below.
    if (any != 0) return;
    failure_ = common::make_error("constrained decoding ({}) allows no next token",
                                  constraint_->name());
  } else {
    // The constraint's error is kept as the cause of the processor's error.
    EngineError cause = std::move(allowed.error());
    std::string message = fmt::format("constrained decoding ({}) cannot continue: {}",
                                      constraint_->name(), cause.message());
    failure_ = EngineError(std::move(message), std::move(cause));
  }
  std::fill(row.begin(), row.end(), kMasked);
}

std::expected<std::unique_ptr<LogitsProcessor>, EngineError> make_constraint_processor(
    const GenerateOptions& options, const tokenizer::Tokenizer& tokenizer) {
  // A throwaway cache built for a single processor, so nothing is kept between calls.
  ConstraintCache once(ConstraintCache::Limits{1, std::numeric_limits<std::size_t>::max(), 1});
  return once.make(options, tokenizer);
}

struct ConstraintCache::Vocabulary {
  // Vocabularies are told apart by EOS id alone, because one cache serves one tokenizer.
  std::optional<std::uint32_t> eos;
  std::shared_ptr<grammar::TokenIndex> index;     // the tokenizer's raw token bytes
  std::shared_ptr<grammar::TokenIndex> fallback;  // the decoded vocabulary, once needed
  std::shared_ptr<grammar::JsonTokenMasker> json;
};

struct ConstraintCache::Entry {
  ConstraintSpec::Kind kind;
  std::string text;
  std::optional<std::uint32_t> eos;
  std::shared_ptr<grammar::CompiledConstraint> compiled;
};

ConstraintCache::ConstraintCache(Limits limits) : limits_(limits) {}
ConstraintCache::~ConstraintCache() = default;

std::size_t ConstraintCache::memory_bytes() const {
  std::size_t total = 0;
  // Every vocabulary has an index, since vocabulary() always creates one.
  for (const auto& v : vocabularies_) {
    total += v.index->memory_bytes();
    if (v.fallback) total += v.fallback->memory_bytes();
    if (v.json) total += v.json->memory_bytes();
  }
  for (const auto& e : entries_) total += e.compiled->memory_bytes();
  return total;
}

ConstraintCache::Vocabulary& ConstraintCache::vocabulary(const tokenizer::Tokenizer& tokenizer,
                                                         std::optional<std::uint32_t> eos) {
  const auto it = std::find_if(vocabularies_.begin(), vocabularies_.end(),
                               [&](const Vocabulary& v) { return v.eos == eos; });
  if (it != vocabularies_.end()) {
    // splice moves the found vocabulary to the front without copying, which leaves the least
    // recently used one at the back for trim.
    vocabularies_.splice(vocabularies_.begin(), vocabularies_, it);
    return vocabularies_.front();
  }
  const std::size_t vocab_size = std::max<std::size_t>(tokenizer.vocab_size(), 1);
  auto env = std::make_shared<const grammar::TokenEnv>(
      grammar::TokenEnv::from_tokenizer(tokenizer, vocab_size, eos));
  // The fallback and the JSON masker start empty and are built only when first needed.
  vocabularies_.push_front(Vocabulary{eos, std::make_shared<grammar::TokenIndex>(std::move(env)), nullptr, nullptr});
  return vocabularies_.front();
}

std::shared_ptr<grammar::TokenIndex> ConstraintCache::fallback_index(Vocabulary& vocab,
                                                                     const tokenizer::Tokenizer& tokenizer) {
  if (!vocab.fallback)
    vocab.fallback = std::make_shared<grammar::TokenIndex>(env_from_vocabulary(decode_vocabulary(tokenizer), vocab.eos));
  return vocab.fallback;
}

std::expected<std::unique_ptr<GrammarConstraint>, EngineError> ConstraintCache::grammar_constraint(
    const ConstraintSpec& spec, const tokenizer::Tokenizer& tokenizer, std::optional<std::uint32_t> eos) {
  const auto kind = spec.kind == ConstraintSpec::Kind::JsonSchema ? GrammarConstraint::Kind::JsonSchema
                    : spec.kind == ConstraintSpec::Kind::Regex    ? GrammarConstraint::Kind::Regex
                                                                  : GrammarConstraint::Kind::Lark;
  const std::size_t vocab_size = std::max<std::size_t>(tokenizer.vocab_size(), 1);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.kind == spec.kind && e.eos == eos && e.text == spec.text;
  });
  // A compiled constraint that reports itself as not reusable is evicted and compiled again rather
  // than shared.
  if (it != entries_.end() && !it->compiled->reusable()) {
    entries_.erase(it);
    it = entries_.end();
  }
  // This lookup also happens on an entry hit, so the vocabulary is marked recent and is not
  // trimmed before its entry.
  Vocabulary& vocab = vocabulary(tokenizer, eos);  // also marks it as recently used
  if (it != entries_.end()) {
    ++hits_;
    entries_.splice(entries_.begin(), entries_, it);
  } else {
    ++misses_;
    auto compiled = grammar::compile_constraint(grammar_kind(kind), spec.text, vocab.index);
    if (!compiled) {
      // The decoded fallback index is built only when compiling against raw token bytes fails.
      auto fallback = grammar::compile_constraint(grammar_kind(kind), spec.text, fallback_index(vocab, tokenizer));
      if (!fallback)
        return std::unexpected(common::make_error(
            "the grammar engine could not be initialised with the tokenizer ({}) nor with the "
            "decoded-token fallback ({})",
            compiled.error().message(), fallback.error().message()));
      compiled = std::move(fallback);
    }
    entries_.push_front(Entry{spec.kind, spec.text, eos, std::move(*compiled)});
  }
  // Each request gets its own matcher from the shared compiled constraint, which is now at the
  // front of entries_.
  auto matcher = entries_.front().compiled->matcher();
  if (!matcher) return std::unexpected(EngineError(matcher.error().message()));
  return std::make_unique<GrammarConstraint>(kind, std::move(*matcher), eos, vocab_size);
}

void ConstraintCache::trim() {
  // Evicting a vocabulary also drops every entry with its EOS id, since those entries were
  // compiled against its indexes.
  while (vocabularies_.size() > std::max<std::size_t>(limits_.vocabularies, 1)) {
    const auto eos = vocabularies_.back().eos;
    std::erase_if(entries_, [&](const Entry& e) { return e.eos == eos; });
    vocabularies_.pop_back();
  }
  // Entries are evicted oldest first while either the count or the byte limit is exceeded, and the
  // byte total is recomputed each time. The newest entry always remains, even when it alone
  // exceeds the byte limit.
  while (entries_.size() > 1 && (entries_.size() > limits_.entries || memory_bytes() > limits_.bytes))
    entries_.pop_back();
}

std::expected<std::unique_ptr<LogitsProcessor>, common::Error> ConstraintCache::make(
    const GenerateOptions& options, const tokenizer::Tokenizer& tokenizer) {
  // The constraint's text is the request's: running out of memory on it fails the request only.
  try {
    return make_processor(options, tokenizer);
  } catch (const std::bad_alloc&) {
    return std::unexpected(EngineError(grammar::out_of_memory().message()));
  } catch (const std::length_error&) {
    return std::unexpected(EngineError(grammar::out_of_memory().message()));
  }
}

std::expected<std::unique_ptr<LogitsProcessor>, common::Error> ConstraintCache::make_processor(
    const GenerateOptions& options, const tokenizer::Tokenizer& tokenizer) {
  if (!options.constraint) return std::unexpected(EngineError("no constraint was requested"));
  // The cache is tied to one tokenizer by address. A different tokenizer clears everything, since
  // cached indexes were built from the old tokenizer's tokens.
  if (&tokenizer != tokenizer_) {
    entries_.clear();
    vocabularies_.clear();
    tokenizer_ = &tokenizer;
  }
  const ConstraintSpec& spec = *options.constraint;
  std::unique_ptr<TokenConstraint> constraint;
  if (spec.kind == ConstraintSpec::Kind::JsonMode) {
    Vocabulary& vocab = vocabulary(tokenizer, options.eos_token_id);
    // The JSON masker is built once per vocabulary and shared by every JSON-mode request with the
    // same EOS id.
    if (!vocab.json) vocab.json = std::make_shared<grammar::JsonTokenMasker>(vocab.index);
    constraint = std::make_unique<JsonModeConstraint>(vocab.json);
  } else {
    auto grammar = grammar_constraint(spec, tokenizer, options.eos_token_id);
    if (!grammar) return std::unexpected(std::move(grammar.error()));
    constraint = std::move(*grammar);
  }
  // Trimming happens after the constraint is built, so the entry just used is at the front and
  // survives.
  trim();
  return std::make_unique<ConstraintProcessor>(std::move(constraint), options.eos_token_id);
}

}  // namespace corvane::engine
