#pragma once

// JSON Schema compiled to a grammar over JSON tokens, for the Lark matcher's lexer and Earley
// parser. The texts accepted are compact JSON (no whitespace) with every string in its one
// canonical form (the escapes compact JSON writers use), and object properties in schema order:
// the declared properties first, in the order the schema lists them, then any additional ones.
//
// Keywords enforced: type (one or a list), enum, const, properties, required,
// additionalProperties, items (a schema, or a list as in draft 4), prefixItems, additionalItems,
// minItems, maxItems, minLength, maxLength, pattern, format (date-time, date, time, email,
// hostname, ipv4, ipv6, uuid, uri), minimum, maximum, exclusiveMinimum, exclusiveMaximum
// (boolean or number form), multipleOf (powers of ten and divisors of 1000), allOf, anyOf, oneOf,
// $ref to "#" and to JSON pointers within the document (recursion included; $defs and
// definitions hold the targets), nullable, uniqueItems: false, and boolean schemas.
// Approximations, all of which accept only valid texts:
//   - oneOf is taken as anyOf: a text valid under several branches is accepted too;
//   - exponents have at most two digits; numbers with bounds or multipleOf are written without
//     one, integers never as "1.0", and "-0" only where no bound or multipleOf applies (listed
//     values aside: each is written as listed, and kept when its exact value meets the bounds);
//   - a maxLength above 1000 or a maxItems above 10000 is enforced as that limit;
//   - enum and const values are accepted only as written (compactly) in the schema, each
//     number in its own text; they are compared as JSON values (1 equals 1.0);
//   - additional property names avoid the declared ones; past 150 characters of a declared
//     name, they avoid every name starting with those characters;
//   - formats: email and uri by simplified grammars, ipv6 without an embedded IPv4 part, times
//     without leap seconds; patterns take the regex module's syntax (no lookaround or
//     backreferences, no \S inside a negated class).
// Refused with an error naming them: not, patternProperties, propertyNames, dependencies,
// dependentRequired, dependentSchemas, if/then/else, uniqueItems: true, contains,
// minContains, maxContains, minProperties, maxProperties, unevaluatedProperties,
// unevaluatedItems, $dynamicRef, $recursiveRef, references outside the document, $id inside
// the document, other formats and multipleOf values, and draft 3's forms. Keywords this list
// does not know are annotations, ignored as JSON Schema ignores them.

#include <expected>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "grammar/grammar_error.h"
#include "grammar/lark_grammar.h"

namespace corvane::grammar {

std::expected<LarkGrammar, GrammarError> compile_json_schema(const nlohmann::ordered_json& schema);
// The schema text is parsed as JSON first.
std::expected<LarkGrammar, GrammarError> compile_json_schema(std::string_view text);

}  // namespace corvane::grammar
