#include "engine/constraint/constraint.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "tokenizer/tokenizer.h"

namespace corvane::engine {

namespace {

constexpr float kMasked = -std::numeric_limits<float>::infinity();

std::shared_ptr<const grammar::TokenEnv> env_from_vocabulary(const DecodedVocabulary& vocabulary,
                                                             std::optional<std::uint32_t> eos) {
  std::vector<std::string> texts;
  texts.reserve(vocabulary.size());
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
  const std::size_t size = std::max<std::size_t>(tokenizer.vocab_size(), 1);
  DecodedVocabulary vocabulary(size);
  for (std::size_t i = 0; i < size; ++i) {
    const tokenizer::TokenId id = static_cast<tokenizer::TokenId>(i);
    auto text = tokenizer.decode(std::span<const tokenizer::TokenId>(&id, 1), true);
    if (text) vocabulary[i] = std::move(*text);
  }
  return vocabulary;
}

JsonModeConstraint::JsonModeConstraint(std::shared_ptr<const grammar::TokenEnv> env)
    : masker_(std::move(env)) {}

std::expected<const grammar::TokenMask*, EngineError> JsonModeConstraint::allowed_tokens(
    const ProcessorContext& context) {
  const auto& generated = context.generated;
  if (generated.size() < consumed_.size() ||
      !std::equal(consumed_.begin(), consumed_.end(), generated.begin())) {
    state_ = grammar::JsonPrefixScanner();
    consumed_.clear();
    valid_ = true;
  }
  for (std::size_t i = consumed_.size(); i < generated.size(); ++i) {
    if (valid_) valid_ = state_.feed(masker_.env().bytes(generated[i]));
    consumed_.push_back(generated[i]);
  }
  if (!valid_)
    return std::unexpected(EngineError("the generated text is not the start of a JSON value"));
  return &masker_.mask(state_);
}

std::expected<std::unique_ptr<GrammarConstraint>, EngineError> GrammarConstraint::create(
    Kind kind, std::string_view text, const tokenizer::Tokenizer& tokenizer,
    const DecodedVocabulary& vocabulary, std::optional<std::uint32_t> eos) {
  const std::size_t vocab_size = vocabulary.size();
  auto env = std::make_shared<const grammar::TokenEnv>(
      grammar::TokenEnv::from_tokenizer(tokenizer, vocab_size, eos));
  auto matcher = grammar::make_matcher(grammar_kind(kind), text, std::move(env));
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
  if (in_call_)
    return std::unexpected(
        EngineError("the grammar state was lost when an earlier mask computation failed"));
  in_call_ = true;  // stays set if the matcher throws
  auto result = locked_allowed(context);
  in_call_ = false;
  return result;
}

std::expected<const grammar::TokenMask*, EngineError> GrammarConstraint::locked_allowed(
    const ProcessorContext& context) {
  const auto& generated = context.generated;
  if (generated.size() < consumed_)
    return std::unexpected(common::make_error(
        "{} generated tokens are fewer than the {} the grammar has already read", generated.size(),
        consumed_));
  for (std::size_t i = consumed_; i < generated.size(); ++i) {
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
    return &eos_only_;
  }
  return next->allowed;
}

ConstraintProcessor::ConstraintProcessor(std::unique_ptr<TokenConstraint> constraint,
                                         std::optional<std::uint32_t> eos)
    : constraint_(std::move(constraint)), eos_(eos) {}

void ConstraintProcessor::apply(std::span<float> row, const ProcessorContext& context) {
  failure_.reset();
  auto allowed = constraint_->allowed_tokens(context);
  if (allowed) {
    const grammar::TokenMask& mask = **allowed;
    const auto& words = mask.words();
    bool any = false;
    const std::size_t n = row.size();
    for (std::size_t w = 0; w * 64 < n; ++w) {
      const std::uint64_t bits = w < words.size() ? words[w] : 0;
      const std::size_t end = std::min(n, w * 64 + 64);
      if (bits == 0) {
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(w * 64),
                  row.begin() + static_cast<std::ptrdiff_t>(end), kMasked);
        continue;
      }
      if (bits == ~std::uint64_t{0} && end == w * 64 + 64) {
        any = true;
        continue;
      }
      for (std::size_t i = w * 64; i < end; ++i) {
        if ((bits >> (i - w * 64)) & 1u) any = true;
        else row[i] = kMasked;
      }
    }
    if (any) return;
    failure_ = common::make_error("constrained decoding ({}) allows no next token",
                                  constraint_->name());
  } else {
    EngineError cause = std::move(allowed.error());
    std::string message = fmt::format("constrained decoding ({}) cannot continue: {}",
                                      constraint_->name(), cause.message());
    failure_ = EngineError(std::move(message), std::move(cause));
  }
  std::fill(row.begin(), row.end(), kMasked);
}

std::expected<std::unique_ptr<LogitsProcessor>, EngineError> make_constraint_processor(
    const GenerateOptions& options, const tokenizer::Tokenizer& tokenizer) {
  if (!options.constraint) return std::unexpected(EngineError("no constraint was requested"));
  const ConstraintSpec& spec = *options.constraint;
  std::unique_ptr<TokenConstraint> constraint;
  if (spec.kind == ConstraintSpec::Kind::JsonMode) {
    const std::size_t vocab_size = std::max<std::size_t>(tokenizer.vocab_size(), 1);
    constraint = std::make_unique<JsonModeConstraint>(std::make_shared<const grammar::TokenEnv>(
        grammar::TokenEnv::from_tokenizer(tokenizer, vocab_size, options.eos_token_id)));
  } else {
    const DecodedVocabulary vocabulary = decode_vocabulary(tokenizer);
    const auto kind = spec.kind == ConstraintSpec::Kind::JsonSchema ? GrammarConstraint::Kind::JsonSchema
                      : spec.kind == ConstraintSpec::Kind::Regex    ? GrammarConstraint::Kind::Regex
                                                                    : GrammarConstraint::Kind::Lark;
    auto grammar =
        GrammarConstraint::create(kind, spec.text, tokenizer, vocabulary, options.eos_token_id);
    if (!grammar) return std::unexpected(std::move(grammar.error()));
    constraint = std::move(*grammar);
  }
  return std::make_unique<ConstraintProcessor>(std::move(constraint), options.eos_token_id);
}

}  // namespace corvane::engine
