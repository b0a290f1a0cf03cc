#pragma once

// Constrained decoding in the logits chain: JSON mode (the JSON prefix scanner) and the
// grammar constraints (JSON schema, regular expression, Lark) that the grammar engine's
// matcher answers, behind one processor that masks forbidden tokens.

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/generate_options.h"
#include "engine/logits/chain.h"
#include "engine/logits/processor.h"
#include "grammar/json_scanner.h"
#include "grammar/matcher.h"
#include "grammar/token_mask.h"

namespace corvane::tokenizer {
class Tokenizer;
}

namespace corvane::engine {

// Every id from 0 to V - 1 decoded alone with special tokens skipped; absent where decoding
// failed. V is the vocabulary's largest id plus one (1 for an empty vocabulary).
using DecodedVocabulary = std::vector<std::optional<std::string>>;
DecodedVocabulary decode_vocabulary(const tokenizer::Tokenizer& tokenizer);

// One request's constraint: which tokens may come next.
class TokenConstraint {
 public:
  virtual ~TokenConstraint() = default;
  // The ids allowed next, the end-of-sequence id among them when generation may end here; or
  // why the constraint cannot go on. The mask stays valid until the next call.
  virtual std::expected<const grammar::TokenMask*, EngineError> allowed_tokens(
      const ProcessorContext& context) = 0;
  virtual const char* name() const = 0;
};

// JSON mode: the generated text must stay a prefix of one JSON value. The scanner reads the
// tokens' raw bytes, the text the final decode is made of: a token decoded alone can lose the
// space it starts with (SentencePiece vocabularies), and "1" followed by "▁2" must not pass for
// "12". The scanner state follows the committed tokens, so a step scans only the new tokens and
// walks the vocabulary once (or not at all when the state was seen before).
class JsonModeConstraint final : public TokenConstraint {
 public:
  explicit JsonModeConstraint(std::shared_ptr<const grammar::TokenEnv> env);
  // Over a masker (and its cache of masks) shared with other requests.
  explicit JsonModeConstraint(std::shared_ptr<grammar::JsonTokenMasker> masker);

  std::expected<const grammar::TokenMask*, EngineError> allowed_tokens(
      const ProcessorContext& context) override;
  const char* name() const override { return "json_constraint"; }

 private:
  std::shared_ptr<grammar::JsonTokenMasker> masker_;
  grammar::JsonPrefixScanner state_;
  std::vector<std::uint32_t> consumed_;  // the generated tokens `state_` has read
  bool valid_ = true;
};

// A grammar-engine matcher that catches up lazily: each call feeds it the tokens generated
// since the last call, then asks for the next tokens.
class GrammarConstraint final : public TokenConstraint {
 public:
  enum class Kind : std::uint8_t { JsonSchema = 0, Regex = 1, Lark = 2 };

  // The matcher over the tokenizer's raw token bytes; failing that, over the decoded
  // vocabulary (the end-of-sequence entry marked special). Both failing is one error.
  static std::expected<std::unique_ptr<GrammarConstraint>, EngineError> create(
      Kind kind, std::string_view text, const tokenizer::Tokenizer& tokenizer,
      const DecodedVocabulary& vocabulary, std::optional<std::uint32_t> eos);

  GrammarConstraint(Kind kind, std::unique_ptr<grammar::Matcher> matcher,
                    std::optional<std::uint32_t> eos, std::size_t vocab_size);

  std::expected<const grammar::TokenMask*, EngineError> allowed_tokens(
      const ProcessorContext& context) override;
  const char* name() const override;

  std::uint64_t consumed() const;

 private:
  std::expected<const grammar::TokenMask*, EngineError> locked_allowed(
      const ProcessorContext& context);

  Kind kind_;
  mutable std::mutex mutex_;
  // Set while a call holds the lock; still set on entry means an earlier call failed midway.
  bool in_call_ = false;
  std::unique_ptr<grammar::Matcher> matcher_;
  std::uint64_t consumed_ = 0;
  std::optional<std::uint32_t> eos_;
  grammar::TokenMask eos_only_;
};

// The chain's constraint stage: every token the constraint does not allow gets negative
// infinity. When the constraint allows no token, the whole row is masked and `failure()`
// names the constraint and the cause; the generation loop ends the request with it rather
// than picking from an empty row.
class ConstraintProcessor final : public LogitsProcessor {
 public:
  ConstraintProcessor(std::unique_ptr<TokenConstraint> constraint,
                      std::optional<std::uint32_t> eos);

  void apply(std::span<float> row, const ProcessorContext& context) override;
  const char* name() const override { return constraint_->name(); }
  const common::Error* failure() const override { return failure_ ? &*failure_ : nullptr; }

 private:
  std::unique_ptr<TokenConstraint> constraint_;
  std::optional<std::uint32_t> eos_;
  std::optional<EngineError> failure_;
};

// The chain's constraint factory: the processor for the option `constraint`, built afresh.
std::expected<std::unique_ptr<LogitsProcessor>, EngineError> make_constraint_processor(
    const GenerateOptions& options, const tokenizer::Tokenizer& tokenizer);

// What constrained decoding keeps across an engine's requests, so that a request pays neither
// for the vocabulary's tries nor for compiling its constraint and computing the masks of states
// that earlier requests met:
//   - per end-of-sequence id, the token index over the tokenizer's raw bytes (and, only when a
//     constraint fails on it, over the decoded vocabulary) and JSON mode's masker;
//   - the compiled constraints (kind, text, end of sequence) most recently used, up to a number
//     of entries and of estimated bytes (automata, parser sets and cached masks, which grow as
//     requests meet new states); one past half of its parser's budget is compiled afresh.
// Requests keep what they were handed, so eviction never pulls state from under a running one.
// Not thread-safe: the engine serves one call at a time. The tokenizer is taken to be the
// engine's one tokenizer; a different one (by address) starts the cache over.
class ConstraintCache {
 public:
  struct Limits {
    std::size_t entries = 16;
    std::size_t bytes = std::size_t{256} << 20;
    std::size_t vocabularies = 2;  // end-of-sequence ids with their own token index
  };
  ConstraintCache() : ConstraintCache(Limits{}) {}
  explicit ConstraintCache(Limits limits);
  ~ConstraintCache();

  // The chain's constraint factory (see `ConstraintFactory`).
  std::expected<std::unique_ptr<LogitsProcessor>, common::Error> make(const GenerateOptions& options,
                                                                     const tokenizer::Tokenizer& tokenizer);
  ConstraintFactory factory() {
    return [this](const GenerateOptions& options, const tokenizer::Tokenizer& tokenizer) {
      return make(options, tokenizer);
    };
  }

  std::size_t entries() const { return entries_.size(); }
  // Estimated bytes of the compiled constraints and token indexes held.
  std::size_t memory_bytes() const;
  std::uint64_t hits() const { return hits_; }
  std::uint64_t misses() const { return misses_; }

 private:
  struct Vocabulary;
  struct Entry;
  std::expected<std::unique_ptr<LogitsProcessor>, common::Error> make_processor(
      const GenerateOptions& options, const tokenizer::Tokenizer& tokenizer);
  Vocabulary& vocabulary(const tokenizer::Tokenizer& tokenizer, std::optional<std::uint32_t> eos);
  std::shared_ptr<grammar::TokenIndex> fallback_index(Vocabulary& vocab, const tokenizer::Tokenizer& tokenizer);
  std::expected<std::unique_ptr<GrammarConstraint>, EngineError> grammar_constraint(
      const ConstraintSpec& spec, const tokenizer::Tokenizer& tokenizer, std::optional<std::uint32_t> eos);
  void trim();

  Limits limits_;
  const tokenizer::Tokenizer* tokenizer_ = nullptr;
  std::list<Vocabulary> vocabularies_;  // most recently used first
  std::list<Entry> entries_;            // most recently used first
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

}  // namespace corvane::engine
