#pragma once

// Constrained decoding in the logits chain: JSON mode (the JSON prefix scanner) and the
// grammar constraints (JSON schema, regular expression, Lark) that the grammar engine's
// matcher answers, behind one processor that masks forbidden tokens.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/generate_options.h"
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

  std::expected<const grammar::TokenMask*, EngineError> allowed_tokens(
      const ProcessorContext& context) override;
  const char* name() const override { return "json_constraint"; }

 private:
  grammar::JsonTokenMasker masker_;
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

// The chain's constraint factory: the processor for the option `constraint`.
std::expected<std::unique_ptr<LogitsProcessor>, EngineError> make_constraint_processor(
    const GenerateOptions& options, const tokenizer::Tokenizer& tokenizer);

}  // namespace corvane::engine
