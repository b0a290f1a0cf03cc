/*
 * Turns a constraint's text into a compiled form over a token index, and gives callers a matcher
 * at its start. A regex compiles directly, a JSON schema is first turned into a Lark grammar, and
 * Lark text is parsed into one, and each grammar is then compiled over the index. Running out of
 * memory while compiling comes back as a GrammarError, not an exception.
 */
#include "grammar/json_schema.h"
#include "grammar/lark_matcher.h"
#include "grammar/matcher.h"
#include "grammar/regex_matcher.h"

#include <new>
#include <stdexcept>

namespace corvane::grammar {

namespace {

// Picks a compiler by kind and passes any step's error up unchanged, so the caller sees the first
// failure.
std::expected<std::shared_ptr<CompiledConstraint>, GrammarError> compile(
    ConstraintKind kind, std::string_view text, std::shared_ptr<TokenIndex> index) {
  switch (kind) {
    case ConstraintKind::Regex: {
      auto compiled = CompiledRegex::create(text, std::move(index));
      if (!compiled) return std::unexpected(compiled.error());
      return std::shared_ptr<CompiledConstraint>(std::move(*compiled));
    }
    case ConstraintKind::JsonSchema: {
      auto grammar = compile_json_schema(text);
      if (!grammar) return std::unexpected(grammar.error());
      // Schema grammars ask for LookAhead liveness, while Lark text below takes CompiledLark's
      // default.
      auto compiled = CompiledLark::create(std::move(*grammar), std::move(index), "JSON schema",
                                           CompiledLark::Liveness::LookAhead);
      if (!compiled) return std::unexpected(compiled.error());
      return std::shared_ptr<CompiledConstraint>(std::move(*compiled));
    }
    case ConstraintKind::Lark: {
      auto grammar = LarkGrammar::parse(text);
      if (!grammar) return std::unexpected(grammar.error());
      auto compiled = CompiledLark::create(std::move(*grammar), std::move(index), "Lark grammar");
      if (!compiled) return std::unexpected(compiled.error());
      return std::shared_ptr<CompiledConstraint>(std::move(*compiled));
    }
  }
  // Reached only when kind holds a value outside the three enumerators, such as an integer cast to
  // ConstraintKind.
  return std::unexpected(GrammarError(GrammarErrorKind::Unsupported, "unknown constraint kind"));
}

}  // namespace

// The text is untrusted: whatever the bounds above miss, running out of memory on it is the
// constraint's error, not the process's.
std::expected<std::shared_ptr<CompiledConstraint>, GrammarError> compile_constraint(
    ConstraintKind kind, std::string_view text, std::shared_ptr<TokenIndex> index) {
  // Both bad_alloc and length_error become the same out_of_memory error.
  try {
    return compile(kind, text, std::move(index));
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory());
  }
}

std::expected<std::unique_ptr<Matcher>, GrammarError> make_matcher(
    ConstraintKind kind, std::string_view text, std::shared_ptr<const TokenEnv> env) {
  // This try also covers allocations outside compile_constraint: the index's make_shared and
  // matcher().
  try {
    // A fresh TokenIndex per call is what keeps this matcher's compiled state unshared.
    auto compiled = compile_constraint(kind, text, std::make_shared<TokenIndex>(std::move(env)));
    if (!compiled) return std::unexpected(compiled.error());
    return (*compiled)->matcher();
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

}  // namespace corvane::grammar
