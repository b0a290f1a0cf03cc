// The YAML metadata reader: documents, anchors and limits, scalars under the core schema,
// optional values, records, lists and name maps, enumerations, untagged and free-form values,
// and the messages with their paths and positions.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/inference_metadata.h"
#include "metadata/yaml_document.h"

namespace corvane::metadata {
namespace {

// Drives InferenceMetadata::from_yaml_str over small YAML texts and compares either the fields
// read or the full error text. That text carries a dotted path to the offending value and, for
// value errors, a line and column. error_of and read_ok wrap the reader. in_state and nested build
// deep or alias-heavy values that reach the depth and repetition limits, and scalar_outcome
// isolates one scalar under generation. The final test turns each fixture JSON document, plus one
// rich inline document, into block YAML with emit_yaml. It requires the JSON reader, the YAML
// reader, and the YAML reader on the raw JSON to produce equal records.
std::string error_of(std::string_view yaml) {
  auto r = InferenceMetadata::from_yaml_str(yaml);
  return r ? std::string("<ok>") : r.error().to_string();
}

// On failure, records the YAML and the message, then returns a default record so the test
// continues.
InferenceMetadata read_ok(std::string_view yaml) {
  auto r = InferenceMetadata::from_yaml_str(yaml);
  EXPECT_TRUE(r) << yaml << "\n-> " << r.error().to_string();
  return r ? std::move(*r) : InferenceMetadata{};
}

// Gives levels opening brackets followed by as many closing ones. For example, nested(3) is
// [[[]]], a flow sequence nested three deep.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// A free-form value in the `state` key of the pipeline strategy (levels 1-3 are the root, the
// pipeline and the strategy mappings).
std::string in_state(std::string_view value) {
  return "pipeline: {models: {}, strategy: {kind: x, state: " + std::string(value) + "}}";
}

// Empty text, a comment alone, a lone document start, unknown keys and an explicit document end
// all read as an empty record.
TEST(YamlDocuments, EmptyTextsAndDocumentMarkers) {
  for (std::string_view text : {"", "# only a comment\n\n", "---\n", "unknown: [1, {a: b}]\n",
                                "schema_version: '1'\n...\n"}) {
    const auto md = read_ok(text);
    EXPECT_TRUE(md.required_capabilities.empty()) << text;
    EXPECT_FALSE(md.model) << text;
  }
  constexpr std::string_view kMore =
      "deserializing from YAML containing more than one document is not supported";
  // A second document start is refused even when nothing follows it.
  EXPECT_EQ(error_of("a: 1\n---\n"), kMore);
  EXPECT_EQ(error_of("a: 1\n---\nb: [\n"), kMore);  // the broken second document is not read
  // The root must be a mapping. A sequence or null root is a type error with neither a path nor a
  // position.
  EXPECT_EQ(error_of("[]"), "invalid type: sequence, expected struct InferenceMetadata");
  EXPECT_EQ(error_of("~"), "invalid type: unit value, expected struct InferenceMetadata");
}

// Scanner errors keep the scanner's wording. Token errors give a line and column, while byte-level
// errors give a zero-based byte position.
TEST(YamlDocuments, SyntaxErrors) {
  EXPECT_EQ(error_of("{a: 1} @"),
            "found character that cannot start any token at line 1 column 8, while scanning for "
            "the next token");
  // The explicit length keeps the control byte. Position 3 is zero-based: the byte right after "a:
  // ".
  EXPECT_EQ(error_of(std::string_view("a: \x01", 4)), "control characters are not allowed at position 3");
  EXPECT_EQ(error_of("a: \xff"), "found an incorrect leading UTF-8 octet at position 3");
  EXPECT_EQ(error_of("a: b\n\tc: d"),
            "found a tab character that violates indentation at line 2 column 1, while scanning a "
            "plain scalar at line 1 column 4");
  // Of the version directives, 1.1 reads and 1.3 is refused.
  EXPECT_EQ(error_of("%YAML 1.3\n---\na: 1\n"), "found incompatible YAML document");
  EXPECT_EQ(error_of("%YAML 1.1\n---\na: 1\n"), "<ok>");
  // An error after a complete root is reported once the root has been read; a reader error
  // before the cut wins over it.
  EXPECT_EQ(error_of("generation: {top_k: x}\n]"),
            "generation.top_k: invalid type: string \"x\", expected usize at line 1 column 21");
  // Here the value reads fine, so the stray bracket after the root surfaces as the scanner error.
  EXPECT_TRUE(error_of("generation: {top_k: 1}\n]").starts_with("did not find expected"));
  // The value error is found before the scanner reaches the unclosed end, so it is the one
  // reported.
  EXPECT_EQ(error_of("generation: {top_k: [1, 2"),
            "generation.top_k: invalid type: sequence, expected usize at line 1 column 21");
  // The broken part lies under an unknown key whose value is skipped, so only the syntax error
  // remains.
  EXPECT_TRUE(error_of("generation: {top_k: 1, x: [1, 2").starts_with("did not find expected"));
}

// An alias must name an anchor defined earlier in the text. An anchor that appears only later does
// not count.
TEST(YamlDocuments, AnchorsAndAliases) {
  EXPECT_EQ(error_of("generation: *x\n"), "unknown anchor at line 1 column 13");
  EXPECT_EQ(error_of("generation: *x\nx: &x {}\n"), "unknown anchor at line 1 column 13");
  // The latest node with an anchor name is the one an alias names.
  const auto md = read_ok("a: &n 1\nb: &n 2\nc: &m 3\ngeneration: {top_k: *n}\n");
  EXPECT_EQ(md.generation->top_k, 2u);
  // An error behind an alias: the alias's path, the anchored node's position.
  EXPECT_EQ(error_of("x: &bad {top_k: -1}\ngeneration: *bad\n"),
            "generation.top_k: invalid type: integer `-1`, expected usize at line 1 column 17");
}

// Reads YamlStream directly. The three texts nest 200000 flow sequences, 200000 flow mappings and
// 300 indented block mappings. Each must stop with a RecursionLimit error after fewer than 600
// events.
TEST(YamlDocuments, EventsStopAtTheDepthBound) {
  // 400,000 events were collected (and the parser worked quadratically in the depth) before
  // any limit applied.
  for (const std::string& text : {"unknown: " + nested(200000), "- " + std::string(200000, '{') + "\n",
                                   "a:\n" + [] {
                                     // Builds 300 block mappings, each key one space deeper than
                                     // the previous one.
                                     std::string block;
                                     for (int i = 1; i <= 300; ++i) block += std::string(i, ' ') + "b:\n";
                                     return block;
                                   }()}) {
    YamlStream stream(text);
    // next_document returns a document even when reading stopped early, with the error attached to
    // it.
    auto doc = stream.next_document();
    ASSERT_TRUE(doc);
    EXPECT_LT(doc->events.size(), 600u);  // at most a key and a collection per level
    ASSERT_TRUE(doc->error);
    EXPECT_EQ(doc->error->kind(), YamlReadError::Kind::RecursionLimit);
  }
}

// Inside the three enclosing mappings, 125 levels read and dump to 250 brackets, while 126 levels
// hit the limit. Column 176 is 51 plus 125, the position of the 126th opening bracket.
TEST(YamlDocuments, DepthAndRepetitionLimits) {
  EXPECT_EQ(read_ok(in_state(nested(125))).pipeline->strategy.state->dump().size(), 250u);
  EXPECT_EQ(error_of(in_state(nested(126))), "recursion limit exceeded at line 1 column 176");
  // An alias to the sequence that holds it counts as recursion, reported at column 51, where the
  // anchor starts.
  EXPECT_EQ(error_of(in_state("&a [*a]")), "recursion limit exceeded at line 1 column 51");
  // An unknown key's value is skipped whatever its depth, up to the bound at which the parser
  // is no longer read (its work grows with the nesting of flow collections).
  EXPECT_EQ(error_of("unknown: " + nested(250)), "<ok>");
  EXPECT_EQ(error_of("unknown: " + nested(200000)), "recursion limit exceeded at line 1 column 265");
  EXPECT_EQ(error_of("unknown:\n  a: " + nested(200000)), "recursion limit exceeded at line 2 column 260");

  // a0 holds ten scalars, and each of a1 to a11 holds ten aliases of the previous anchor. Full
  // expansion would need 10^12 scalars, so the reader stops with the repetition limit.
  std::string laughs = "[&a0 [x, x, x, x, x, x, x, x, x, x]";
  for (int i = 1; i < 12; ++i) {
    laughs += fmt::format(", &a{} [", i);
    for (int j = 0; j < 10; ++j) laughs += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    laughs += "]";
  }
  EXPECT_EQ(error_of(in_state(laughs + "]")), "repetition limit exceeded");
  // Few expansions of one large anchored node are bounded too.
  std::string wide = "[&a [x";
  for (int i = 0; i < 499; ++i) wide += ", x";
  wide += "]";
  // 500 aliases of a 500-element node would expand to 250000 scalars, although only one alias
  // level is involved.
  for (int i = 0; i < 500; ++i) wide += ", *a";
  EXPECT_EQ(error_of(in_state(wide + "]")), "repetition limit exceeded");
  // Moderate reuse reads.
  const auto md = read_ok(in_state("[&a [1, 2, 3], *a, *a]"));
  EXPECT_EQ(md.pipeline->strategy.state->dump(), "[[1,2,3],[1,2,3],[1,2,3]]");
}

// One scalar under a key of `generation`, written at line 2 column 10.
struct ScalarCase {
  // One of top_k, do_sample or temperature, the only keys scalar_outcome prints.
  std::string_view key;
  std::string_view text;
  std::string_view expected;  // the value as printed, or the message without path and position
};

// Writes the case as the second line of a generation mapping, so the value starts at column 5 plus
// the key length (column 10 for top_k). It strips the expected path prefix and position suffix
// from errors. An error with any other path or position comes back marked unexpected.
std::string scalar_outcome(const ScalarCase& c) {
  const std::string yaml = fmt::format("generation:\n  {}: {}\n", c.key, c.text);
  auto r = InferenceMetadata::from_yaml_str(yaml);
  if (!r) {
    const std::string suffix = fmt::format(" at line 2 column {}", 5 + c.key.size());
    std::string e = r.error().to_string();
    const std::string prefix = fmt::format("generation.{}: ", c.key);
    if (e.starts_with(prefix) && e.ends_with(suffix)) {
      return e.substr(prefix.size(), e.size() - prefix.size() - suffix.size());
    }
    return "unexpected: " + e;
  }
  const auto& g = *r->generation;
  // An empty value leaves the optional unset, and it prints as none.
  if (c.key == "top_k") return g.top_k ? std::to_string(*g.top_k) : "none";
  if (c.key == "do_sample") return g.do_sample ? (*g.do_sample ? "true" : "false") : "none";
  if (c.key == "temperature") {
    if (!g.temperature) return "none";
    // NaN is special-cased so the expected text can be a fixed word.
    if (std::isnan(*g.temperature)) return "NaN";
    return fmt::format("{}", *g.temperature);
  }
  return "?";
}

// Integers follow the YAML core schema: 0x, 0o and 0b prefixes in lower case, with an optional
// plus sign. Upper-case prefixes, underscores and leading zeros make the value a string instead. A
// float may have a leading zero. Floats beyond the f32 range that still fit a double become inf,
// while 1e999 stays a string. Booleans accept case forms such as True and FALSE, but not yes or 1.
// !!str and unknown local tags are looked through.
TEST(YamlScalars, UnsignedFloatAndBooleanReaders) {
  const ScalarCase cases[] = {
      {"top_k", "0x1F", "31"},
      {"top_k", "+0x1F", "31"},
      {"top_k", "0o17", "15"},
      {"top_k", "0b101", "5"},
      {"top_k", "+5", "5"},
      {"top_k", "18446744073709551615", "18446744073709551615"},
      {"top_k", "", "none"},
      {"top_k", "0X1F", "invalid type: string \"0X1F\", expected usize"},
      {"top_k", "1_000", "invalid type: string \"1_000\", expected usize"},
      {"top_k", "0123", "invalid type: string \"0123\", expected usize"},
      {"top_k", "00", "invalid type: string \"00\", expected usize"},
      {"top_k", "-1", "invalid type: integer `-1`, expected usize"},
      {"top_k", "1.5", "invalid type: floating point `1.5`, expected usize"},
      {"top_k", "3.0", "invalid type: floating point `3.0`, expected usize"},
      {"top_k", "1e-7", "invalid type: floating point `0.0000001`, expected usize"},
      {"top_k", "18446744073709551616",
       "invalid type: integer `18446744073709551616` as u128, expected usize"},
      {"top_k", "-170141183460469231731687303715884105728",
       "invalid type: integer `-170141183460469231731687303715884105728` as i128, expected usize"},
      {"top_k", "\"5\"", "invalid type: string \"5\", expected usize"},
      {"top_k", "true", "invalid type: boolean `true`, expected usize"},
      {"top_k", "[]", "invalid type: sequence, expected usize"},
      {"top_k", "!!str 5", "5"},
      {"top_k", "!!int x", "invalid value: string \"x\", expected an integer"},
      {"top_k", "!!int \"7\"", "invalid type: integer `7`, expected usize"},
      {"top_k", "!!bool x", "invalid value: string \"x\", expected a boolean"},
      {"top_k", "!!float 2.5", "invalid type: floating point `2.5`, expected usize"},
      {"top_k", "!!float x", "invalid value: string \"x\", expected a float"},
      {"top_k", "!local 0x10", "16"},
      {"temperature", "5", "5"},
      {"temperature", ".5", "0.5"},
      {"temperature", "5.", "5"},
      {"temperature", "1e3", "1000"},
      {"temperature", "-1.5E-3", "-0.0015"},
      {"temperature", "+.inf", "inf"},
      {"temperature", "-.Inf", "-inf"},
      {"temperature", ".NaN", "NaN"},
      {"temperature", "0123", "123"},
      {"temperature", "1e39", "inf"},
      {"temperature", "1e-400", "0"},
      {"temperature", "1e999", "invalid type: string \"1e999\", expected f32"},
      {"temperature", "inf", "invalid type: string \"inf\", expected f32"},
      {"temperature", "+.nan", "invalid type: string \"+.nan\", expected f32"},
      {"temperature", "-.nan", "invalid type: string \"-.nan\", expected f32"},
      {"temperature", "0x10", "invalid type: integer `16`, expected f32"},
      {"temperature", "1,5", "invalid type: string \"1,5\", expected f32"},
      {"temperature", "1e300", "inf"},
      {"do_sample", "True", "true"},
      {"do_sample", "FALSE", "false"},
      {"do_sample", "yes", "invalid type: string \"yes\", expected a boolean"},
      {"do_sample", "1", "invalid type: integer `1`, expected a boolean"},
      {"do_sample", "~", "none"},
      {"do_sample", "'true'", "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalar_outcome(c), c.expected) << c.key << ": " << c.text;
  }
}

// A float refused where a boolean is expected is printed in full positional notation: a 1 followed
// by 300 zeros, then .0.
TEST(YamlScalars, RefusedFloatsAreWrittenPositionally) {
  std::string expected = "invalid type: floating point `1" + std::string(300, '0') +
                         ".0`, expected a boolean";
  EXPECT_EQ(scalar_outcome({"do_sample", "1e300", ""}), expected);
}

// Signed readers accept a minus sign on hex and binary forms and the full i64 range. One past the
// i64 maximum is an integer type error, not a string, while +-5 stays a string.
TEST(YamlScalars, SignedReadersAndBlockScalars) {
  auto tokens = [](std::string_view text) {
    auto r = InferenceMetadata::from_yaml_str(fmt::format("tokens:\n  pad_token_id: {}\n", text));
    if (!r) return r.error().to_string();
    return r->tokens->pad_token_id ? std::to_string(*r->tokens->pad_token_id) : "none";
  };
  EXPECT_EQ(tokens("-0x10"), "-16");
  EXPECT_EQ(tokens("-0b11"), "-3");
  EXPECT_EQ(tokens("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(tokens("9223372036854775808"),
            "tokens.pad_token_id: invalid type: integer `9223372036854775808`, expected i64 at "
            "line 2 column 17");
  EXPECT_EQ(tokens("+-5"),
            "tokens.pad_token_id: invalid type: string \"+-5\", expected i64 at line 2 column 17");
  // A literal block counts as a number only under the int tag, and with its line break.
  EXPECT_EQ(tokens("!!int |-\n    5"), "5");
  EXPECT_EQ(tokens("!!int |\n    5\n"),
            "tokens.pad_token_id: invalid value: string \"5\\n\", expected an integer at line 2 "
            "column 17");
  EXPECT_EQ(tokens("!!int >-\n    5"),
            "tokens.pad_token_id: invalid type: integer `5`, expected i64 at line 2 column 17");
  // Without the int tag, a block scalar is a string even when its text is a number.
  EXPECT_EQ(tokens("|-\n    5"),
            "tokens.pad_token_id: invalid type: string \"5\", expected i64 at line 2 column 17");

  // 32-bit elements: the range check names the element.
  EXPECT_EQ(read_ok("kv_cache: {sensitive_layers: [-2147483648, 0x7fffffff]}")
                .kv_cache->sensitive_layers,
            (std::vector<std::int32_t>{-2147483648, 2147483647}));
  // Column 25 is the refused element itself, and the path gives its index 1.
  EXPECT_EQ(error_of("kv_cache:\n  sensitive_layers: [1, 2147483648]\n"),
            "kv_cache.sensitive_layers[1]: invalid value: integer `2147483648`, expected i32 at "
            "line 2 column 25");
}

// The null words listed make an optional text absent. Other casings, quoting, or a !!str tag keep
// the word as text.
TEST(YamlScalars, TextAndOptionalValues) {
  auto version = [](std::string_view text) -> std::string {
    auto r = InferenceMetadata::from_yaml_str(fmt::format("schema_version: {}\n", text));
    if (!r) return "error: " + r.error().to_string();
    return r->schema_version ? "[" + *r->schema_version + "]" : "none";
  };
  for (std::string_view absent : {"", "~", "null", "Null", "NULL", "!!null ~"}) {
    EXPECT_EQ(version(absent), "none") << absent;
  }
  EXPECT_FALSE(read_ok("x: &n ~\nschema_version: *n\n").schema_version);
  EXPECT_EQ(version("nUll"), "[nUll]");
  EXPECT_EQ(version("NULL2"), "[NULL2]");
  EXPECT_EQ(version("'null'"), "[null]");
  EXPECT_EQ(version("''"), "[]");
  EXPECT_EQ(version("!!str null"), "[null]");
  EXPECT_EQ(version("1.50"), "[1.50]");
  EXPECT_EQ(version("!!null"), "error: invalid value: string \"\", expected null");
  EXPECT_EQ(version("!!null ''"), "[]");
  EXPECT_EQ(version("[a]"),
            "error: schema_version: invalid type: sequence, expected a string at line 1 column 17");
  // The null-tag refusal of an optional value takes the enclosing record's place.
  EXPECT_EQ(error_of("generation:\n  top_k: !!null\n"),
            "generation: invalid value: string \"\", expected null at line 2 column 3");

  // Required text: null words are texts, an empty value the empty text.
  const auto md = read_ok(
      "model: {attention: {type: ~}}\nquantization: {overrides: [{precision: }, {precision: "
      "true}]}\n");
  EXPECT_EQ(md.model->attention->type, "~");
  EXPECT_EQ(md.quantization->overrides->at(0).precision, "");
  EXPECT_EQ(md.quantization->overrides->at(1).precision, "true");
  EXPECT_EQ(read_ok("x: &s 7\ngeneration: {top_k: *s}\n").generation->top_k, 7u);
}

// speculator_config is a second name for speculative, method for proposal_type, and
// tokens_per_step for num_speculative_tokens. Using both names of one field is a duplicate, and
// the token count defaults to 4.
TEST(YamlRecords, KeysSecondNamesAndDuplicates) {
  auto md = read_ok("speculator_config: {method: MTP, tokens_per_step: 3}\n");
  ASSERT_TRUE(md.speculative);
  EXPECT_EQ(md.speculative->proposal_type.kind, ProposalType::Kind::Mtp);
  EXPECT_EQ(md.speculative->num_speculative_tokens, 3u);
  EXPECT_EQ(read_ok("speculative: {proposal_type: eagle}").speculative->num_speculative_tokens, 4u);

  // A duplicate at the root is reported with neither a path nor a position.
  EXPECT_EQ(error_of("speculative: {proposal_type: x}\nspeculator_config: {proposal_type: y}\n"),
            "duplicate field `speculative`");
  EXPECT_EQ(error_of("a: 1\nspeculative: {proposal_type: x, method: y}\n"),
            "speculative: duplicate field `proposal_type` at line 2 column 14");
  EXPECT_EQ(error_of("x: 0\ngeneration: ~\ngeneration: {}\n"),
            "duplicate field `generation`");  // the root mapping starts the text
  EXPECT_EQ(error_of("x: 0\nspeculative: {method: x, num_speculative_tokens: 2, tokens_per_step: 1}"),
            "speculative: duplicate field `num_speculative_tokens` at line 2 column 14");

  // Keys match by text alone: case counts; style and tags do not; "<<" merges nothing.
  md = read_ok(
      "Generation: {top_k: 1}\n\"generation\": {'top_k': 2, !!str do_sample: true}\n"
      "base: &b {top_p: 0.5}\n");
  // The double-quoted lowercase key is the one read. Generation differs in case, so it is an
  // unknown key and skipped.
  EXPECT_EQ(md.generation->top_k, 2u);
  EXPECT_EQ(md.generation->do_sample, true);
  // An unknown tag on the mapping is ignored, and top_p stays unset.
  md = read_ok("base: &b {top_p: 0.5}\ngeneration: !custom {<<: *b, top_k: 3}\n");
  EXPECT_EQ(md.generation->top_k, 3u);
  EXPECT_FALSE(md.generation->top_p);
  // A non-scalar key is a type error, reported at column 14, where the key stands.
  EXPECT_EQ(error_of("x: 0\ngeneration: {[a]: 1}\n"),
            "generation: invalid type: sequence, expected field identifier at line 2 column 14");
  // An alias key is followed; the value's path then has no name.
  EXPECT_EQ(read_ok("k: &k top_k\ngeneration: {*k: 3}\n").generation->top_k, 3u);
  EXPECT_EQ(error_of("k: &k top_k\ngeneration: {*k: -1}\n"),
            "generation.?: invalid type: integer `-1`, expected usize at line 2 column 18");
  // A tag without text is present: an empty record, not none.
  EXPECT_TRUE(read_ok("generation: !custom\n").generation);
  EXPECT_FALSE(read_ok("generation:\n").generation);
}

// A missing required field is reported on the record's path, at the position where the record's
// contents start.
TEST(YamlRecords, MissingFieldsAndDefaults) {
  EXPECT_EQ(error_of("x: 0\npipeline:\n  dataflow: []\n"),
            "pipeline: missing field `models` at line 3 column 3");
  // An empty value for an optional record leaves it unset, so no field is required.
  EXPECT_EQ(error_of("x: 0\nspeculative:\n"), "<ok>");  // optional record: none
  EXPECT_EQ(error_of("x: 0\nspeculative: {}\n"),
            "speculative: missing field `proposal_type` at line 2 column 14");
  // A field that has a default still refuses an explicit null instead of falling back to the
  // default.
  EXPECT_EQ(error_of("x: 0\nspeculative: {proposal_type: x, num_speculative_tokens: ~}"),
            "speculative.num_speculative_tokens: invalid type: unit value, expected usize at line "
            "2 column 57");
  EXPECT_EQ(error_of("x: 0\nspeculative: {proposal_type: x, shared_kv: ~}"),
            "speculative.shared_kv: invalid type: unit value, expected a sequence at line 2 "
            "column 44");
  // Given nothing, shared_kv is an empty list and proposal_type the empty name. ~ is kept as the
  // text "~" for the name.
  EXPECT_TRUE(read_ok("speculative: {proposal_type: ~, shared_kv: }").speculative->shared_kv.empty());
  EXPECT_EQ(read_ok("speculative: {proposal_type: ~}").speculative->proposal_type.other, "~");
  EXPECT_EQ(read_ok("speculative: {proposal_type: }").speculative->proposal_type,
            ProposalType::from_name(""));

  // Required record keys given nothing are empty records; the inner key is reported.
  EXPECT_EQ(error_of("x: 0\npipeline: {models: {}, strategy: }\n"),
            "pipeline.strategy: missing field `kind` at line 2 column 34");
  EXPECT_EQ(
      error_of("x: 0\nmodel: {mixture_of_experts: {representation: r, routed_expert_count: 1, "
               "shared_expert_count: 1, experts_per_token: 1, expert_intermediate_size: 1, "
               "shared_expert_intermediate_size: 1, activation: a, router: }}"),
      "model.mixture_of_experts.router: missing field `score_function` at line 2 column 207");
  // A top-level strategy key is read as a record as well, and its missing kind is reported on its
  // own path.
  EXPECT_EQ(error_of("x: 0\nstrategy: {draft: {producer: p}}\n"),
            "strategy: missing field `kind` at line 2 column 11");
  EXPECT_EQ(error_of("x: 0\npipeline: {strategy: {pre_embedder: {text_embed_input: t}}}"),
            "pipeline.strategy.pre_embedder: missing field `component` at line 2 column 37");

  // Values are read before completion: a bad value wins over a missing key.
  EXPECT_EQ(error_of("x: 0\npipeline: {strategy: {kind: x, max_tokens: no}}"),
            "pipeline.strategy.max_tokens: invalid type: string \"no\", expected usize at line 2 "
            "column 44");

  // Elements of a list of records.
  EXPECT_EQ(error_of("x: 0\nquantization:\n  overrides:\n    - layers: [1]\n    -\n"),
            "quantization.overrides[0]: missing field `precision` at line 4 column 7");
  // A lone empty item is an empty record, reported at the column just after its dash.
  EXPECT_EQ(error_of("x: 0\nquantization:\n  overrides:\n    -\n"),
            "quantization.overrides[0]: missing field `precision` at line 4 column 6");
  EXPECT_EQ(error_of("x: 0\nquantization: {overrides: [\"\"]}"),
            "quantization.overrides[0]: invalid type: string \"\", expected struct "
            "QuantizationOverride at line 2 column 28");
}

// Lists read in block or flow form, and an empty value is an empty list. An explicit null or a
// scalar is a type error. Elements may be any scalar text, with ~ kept as text.
TEST(YamlListsAndMaps, FormsNullsAndOrder) {
  EXPECT_TRUE(read_ok("required_capabilities:\n").required_capabilities.empty());
  EXPECT_TRUE(read_ok("required_capabilities: []\n").required_capabilities.empty());
  EXPECT_EQ(read_ok("required_capabilities: [a, 1, '', ~]").required_capabilities,
            (std::vector<std::string>{"a", "1", "", "~"}));
  EXPECT_EQ(error_of("x: 0\nrequired_capabilities: ~\n"),
            "required_capabilities: invalid type: unit value, expected a sequence at line 2 "
            "column 24");
  EXPECT_EQ(error_of("x: 0\nrequired_capabilities: ''\n"),
            "required_capabilities: invalid type: string \"\", expected a sequence at line 2 "
            "column 24");
  EXPECT_EQ(error_of("x: 0\nrequired_capabilities: {a: b}\n"),
            "required_capabilities: invalid type: map, expected a sequence at line 2 column 24");
  EXPECT_EQ(error_of("x: 0\nrequired_capabilities:\n  - a\n  - [b]\n"),
            "required_capabilities[1]: invalid type: sequence, expected a string at line 4 "
            "column 5");
  // An optional list stays unset for an empty value or null, and is set, though empty, for [].
  EXPECT_FALSE(read_ok("structured_output: {supported_formats: }").structured_output->supported_formats);
  EXPECT_FALSE(read_ok("structured_output: {supported_formats: null}").structured_output->supported_formats);
  EXPECT_TRUE(read_ok("structured_output: {supported_formats: []}").structured_output->supported_formats);
  // dtype given nothing reads as the empty text, while leaving it out, as in the next case, is a
  // missing field.
  EXPECT_TRUE(read_ok("model: {runtime_configurable: {kv_cache: {dtype: }}}")
                  .model->runtime_configurable->kv_cache->dtype.empty());
  EXPECT_EQ(error_of("x: 0\nmodel: {runtime_configurable: {kv_cache: {}}}"),
            "model.runtime_configurable.kv_cache: missing field `dtype` at line 2 column 42");
  EXPECT_EQ(read_ok("x: &l [a, b]\nrequired_capabilities: *l\n").required_capabilities,
            (std::vector<std::string>{"a", "b"}));
  // An empty block item in an integer list is a null element and fails. In a text list, as in the
  // next case, it reads as the empty text.
  EXPECT_EQ(error_of("x: 0\nkv_cache:\n  sensitive_layers:\n    - 1\n    -\n"),
            "kv_cache.sensitive_layers[1]: invalid type: unit value, expected i32 at line 5 column 6");
  EXPECT_EQ(read_ok("required_capabilities:\n  - a\n  -\n").required_capabilities,
            (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(error_of("x: 0\npipeline:\n  models: {}\n  strategy: {kind: k}\n  dataflow:\n"
                     "    - {from: a, to: b}\n    -\n"),
            "pipeline.dataflow[1]: missing field `from` at line 7 column 6");

  // For a repeated name, a name map keeps the last entry. It iterates in byte order, which puts B
  // before a and ~ after b, with ~ kept as a plain name.
  const auto md = read_ok(
      "pipeline:\n  strategy: {kind: k}\n  models:\n    b: {filename: 1, type: t}\n"
      "    a: {filename: first, type: t}\n    B: {filename: x, type: t}\n"
      "    a: {filename: second, type: t}\n    ~: {filename: n, type: t}\n");
  std::vector<std::string> names;
  for (const auto& [name, spec] : md.pipeline->models) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "~"}));
  EXPECT_EQ(md.pipeline->models.at("a").filename, "second");
  // An empty value reads as an empty map.
  EXPECT_TRUE(read_ok("pipeline: {models: , strategy: {kind: k}}").pipeline->models.empty());
  EXPECT_EQ(error_of("x: 0\npipeline: {models: {}, strategy: {kind: k}, phases: {p: }}"),
            "pipeline.phases.p: missing field `run_on` at line 2 column 57");
  // Map keys must be strings, and a sequence key is reported at the map.
  EXPECT_EQ(error_of("x: 0\npipeline: {models: {[a]: {}}, strategy: {kind: k}}"),
            "pipeline.models: invalid type: sequence, expected a string at line 2 column 21");
  EXPECT_EQ(error_of("x: 0\npipeline: {models: [], strategy: {kind: k}}"),
            "pipeline.models: invalid type: sequence, expected a map at line 2 column 20");
}

// A unit enumeration reads from a plain or quoted name, a tag naming the variant with an empty or
// null body, an alias, or a !!str tag. An empty or null value leaves the optional field unset.
TEST(YamlEnumerations, UnitEnumsByNameTagAndAlias) {
  auto ownership = [](std::string_view text) -> std::string {
    auto r = InferenceMetadata::from_yaml_str(
        fmt::format("x: &s shared\nmodel:\n  io:\n    kv_ownership: {}\n", text));
    if (!r) return r.error().to_string();
    const auto& v = r->model->io->kv_ownership;
    return !v ? "none" : *v == KvOwnership::Shared ? "shared" : "owned";
  };
  for (std::string_view text : {"shared", "\"shared\"", "!shared", "!shared ~", "!shared null",
                                "*s", "!!str shared"}) {
    EXPECT_EQ(ownership(text), "shared") << text;
  }
  EXPECT_EQ(ownership("~"), "none");
  EXPECT_EQ(ownership(""), "none");
  const std::string at = " at line 4 column 19";
  EXPECT_EQ(ownership("Shared"), "model.io.kv_ownership: unknown variant `Shared`, expected "
                                 "`owned` or `shared`" + at);
  // An unknown variant written as a tag is reported on the enclosing record, at that record's
  // first key.
  EXPECT_EQ(ownership("!Shared"),
            "model.io: unknown variant `Shared`, expected `owned` or `shared` at line 4 column 5");
  // A mapping or a sequence is refused with a hint that the variant must be written as a tag.
  EXPECT_EQ(ownership("{shared: }"), "model.io.kv_ownership: invalid type: map, expected a YAML "
                                     "tag starting with '!'" + at);
  EXPECT_EQ(ownership("[shared]"), "model.io.kv_ownership: invalid type: sequence, expected a "
                                   "YAML tag starting with '!'" + at);
  // A variant tag's content must be null. Text, even an empty quoted string, is refused.
  EXPECT_EQ(ownership("!shared yes"),
            "model.io.kv_ownership: invalid value: string \"yes\", expected null" + at);
  EXPECT_EQ(ownership("!shared \"\""),
            "model.io.kv_ownership: invalid value: string \"\", expected null" + at);
  EXPECT_EQ(ownership("!shared {}"),
            "model.io.kv_ownership: invalid type: map, expected unit" + at);
  EXPECT_EQ(error_of("x: 0\nspeculative: {proposal_type: mtp, target_hidden_layout: bsh}"),
            "speculative.target_hidden_layout: unknown variant `bsh`, expected `BSH` or `BSHC` at "
            "line 2 column 57");
  // For a required enumeration, an empty or ~ value is an unknown variant named by its text, not
  // an absent value.
  EXPECT_EQ(error_of("x: 0\nspeculative: {proposal_type: mtp, embedding: {source: , name: e}}"),
            "speculative.embedding.source: unknown variant ``, expected `target_initializer` at "
            "line 2 column 55");
  EXPECT_EQ(error_of("x: 0\nspeculative: {proposal_type: mtp, embedding: {source: ~, name: e}}"),
            "speculative.embedding.source: unknown variant `~`, expected `target_initializer` at "
            "line 2 column 55");
}

// Proposal types ignore case and accept the listed aliases, but not an underscore, space or
// trailing digit in place of the listed spellings. Strategy kinds and run_on values match exactly,
// so Diffusion_Steps and Always are kept as Other.
TEST(YamlEnumerations, TextEnumerations) {
  auto proposal = [](std::string_view text) {
    return read_ok(fmt::format("speculative: {{proposal_type: {}}}", text)).speculative->proposal_type;
  };
  EXPECT_EQ(proposal("EAGLE").kind, ProposalType::Kind::Eagle3);
  EXPECT_EQ(proposal("Eagle-3").kind, ProposalType::Kind::Eagle3);
  EXPECT_EQ(proposal("\"mtp\"").kind, ProposalType::Kind::Mtp);
  EXPECT_EQ(proposal("eagle_3").other, "eagle_3");
  EXPECT_EQ(proposal("shared kv").other, "shared kv");
  EXPECT_EQ(proposal("MTP2").other, "MTP2");
  EXPECT_EQ(error_of("x: 0\nspeculative: {proposal_type: [a]}"),
            "speculative.proposal_type: invalid type: sequence, expected a string at line 2 "
            "column 30");

  // The doubled braces are fmt escapes. A stage carries its own strategy and an optional run_on,
  // which ~ leaves unset.
  auto stage_run_on = [](std::string_view text) {
    return read_ok(fmt::format("pipeline: {{models: {{}}, strategy: {{kind: single-pass, stages: "
                               "[{{name: s, strategy: {{kind: Diffusion_Steps}}, run_on: {}}}]}}}}",
                               text))
        .pipeline->strategy;
  };
  const auto strategy = stage_run_on("Always");
  EXPECT_EQ(strategy.kind.kind, PipelineStrategyKind::Kind::SinglePass);
  EXPECT_EQ(strategy.stages.at(0).strategy->kind.other, "Diffusion_Steps");
  EXPECT_EQ(strategy.stages.at(0).run_on->other, "Always");
  EXPECT_EQ(stage_run_on("every-step").stages.at(0).run_on->other, "every-step");
  EXPECT_EQ(stage_run_on("always").stages.at(0).run_on->kind, RunOn::Kind::EveryStep);
  EXPECT_FALSE(stage_run_on("~").stages.at(0).run_on);
}

// In YAML a dimension may also be a quoted numeral, which reads as a symbol, not as a fixed size.
TEST(YamlUntagged, TensorDimensions) {
  auto shape = [](std::string_view elements) {
    return InferenceMetadata::from_yaml_str(fmt::format(
        "model:\n  io:\n    optional_inputs:\n      a:\n        presence: p\n        absent:\n"
        "          kind: zeros\n          shape: [{}]\n",
        elements));
  };
  auto ok = shape("1, batch, 0, '8', 9223372036854775807");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->model->io->optional_inputs.at("a").absent.shape,
            (std::vector<Representation>{Representation::of_fixed(1),
                                         Representation::of_symbol("batch"),
                                         Representation::of_fixed(0),
                                         Representation::of_symbol("8"),
                                         Representation::of_fixed(9223372036854775807)}));
  const std::string where = "model.io.optional_inputs.a.absent.shape: ";
  const std::string at = " at line 8 column 18";
  const std::string mismatch = "data did not match any variant of untagged enum Representation";
  // Errors on a scalar element are reported on the list's path at its opening bracket, column 18.
  // A tag, or an integer beyond 64 bits, is reported at the element itself with its index.
  const std::pair<std::string_view, std::string> cases[] = {
      {"1, -1", where + "tensor dimensions must be non-negative" + at},
      {"''", where + "tensor symbols must not be empty" + at},
      {"1.5", where + mismatch + at},
      {"true", where + mismatch + at},
      {"~", where + mismatch + at},
      {"[1]", where + mismatch + at},
      {"9223372036854775808", where + mismatch + at},
      {"!d 1", "model.io.optional_inputs.a.absent.shape[0]: untagged and internally tagged enums "
               "do not support enum input at line 8 column 19"},
      {"1, 18446744073709551616",
       "model.io.optional_inputs.a.absent.shape[1]: invalid type: integer "
       "`18446744073709551616` as u128, expected any value at line 8 column 22"},
  };
  for (const auto& [elements, expected] : cases) {
    auto r = shape(elements);
    EXPECT_EQ(r ? std::string("<ok>") : r.error().to_string(), expected) << elements;
  }
}

// In YAML the size object may also use the keys 0 and 1 for width and height, and extra keys with
// any values are ignored. Errors are reported on the transform item, at its first key, rather than
// on size.
TEST(YamlUntagged, ImageSizes) {
  auto size = [](std::string_view text) -> std::string {
    auto r = InferenceMetadata::from_yaml_str(fmt::format(
        "x: 0\npreprocessing:\n  image:\n    outputs: []\n    transforms:\n      - op: resize\n"
        "        size: {}\n",
        text));
    if (!r) return r.error().to_string();
    const auto& s = r->preprocessing->image->transforms.at(0).size;
    if (!s) return "none";
    if (auto* d = std::get_if<ImageSizeSpec::Dimensions>(&s->value)) {
      return fmt::format("{}x{}", d->width, d->height);
    }
    return std::to_string(std::get<ImageSizeSpec::Scalar>(s->value).value);
  };
  EXPECT_EQ(size("224"), "224");
  EXPECT_EQ(size("{height: 480, width: 640, note: x}"), "640x480");
  EXPECT_EQ(size("{0: 640, 1: 480, 7: [a]}"), "640x480");
  EXPECT_EQ(size("~"), "none");
  const std::string refused = "preprocessing.image.transforms[0]: data did not match any variant "
                              "of untagged enum ImageSizeSpec at line 6 column 9";
  // A duplicate width, or a null key beside width and height, is refused as well.
  for (std::string_view text : {"[640, 480]", "{width: 640}", "4294967296", "-1", "224.0", "'224'",
                                "{width: 1, width: 2, height: 3}", "{width: 1, height: 2, ~: 3}"}) {
    EXPECT_EQ(size(text), refused) << text;
  }
}

// An absent or null when_present is none. An empty quoted string is refused and reported on the
// phase record at its first key.
TEST(YamlUntagged, PresenceKeys) {
  auto phase = [](std::string_view when) -> std::string {
    auto r = InferenceMetadata::from_yaml_str(fmt::format(
        "x: 0\npipeline:\n  models: {{}}\n  strategy: {{kind: k}}\n  phases:\n    p:\n"
        "      run_on: prompt_only\n      when_present: {}\n",
        when));
    if (!r) return r.error().to_string();
    const auto& w = r->pipeline->phases.at("p").when_present;
    return w ? "[" + w->value + "]" : "none";
  };
  EXPECT_EQ(phase(""), "none");
  EXPECT_EQ(phase("~"), "none");
  EXPECT_EQ(phase("img"), "[img]");
  EXPECT_EQ(phase("''"),
            "pipeline.phases.p: presence keys must not be empty at line 7 column 7");

  auto presence = [](std::string_view text) -> std::string {
    auto r = InferenceMetadata::from_yaml_str(fmt::format(
        "x: 0\nmodel:\n  io:\n    optional_inputs:\n      a:\n        presence: {}\n"
        "        absent: ~\n",
        text));
    if (!r) return r.error().to_string();
    return "[" + r->model->io->optional_inputs.at("a").presence.value + "]";
  };
  // The emptiness check runs before the later `absent` key is read.
  EXPECT_EQ(presence(""),
            "model.io.optional_inputs.a: presence keys must not be empty at line 6 column 9");
  // ~ is kept as the text "~" for the required presence key, so the error comes from the null
  // absent value instead.
  EXPECT_EQ(presence("~"),
            "model.io.optional_inputs.a.absent: invalid type: unit value, expected struct "
            "AbsentInputSpec at line 7 column 17");
}

TEST(YamlUntagged, FreeFormValues) {
  auto state = [](std::string_view text) -> std::string {
    auto r = InferenceMetadata::from_yaml_str(in_state(text));
    if (!r) return r.error().to_string();
    const auto& s = r->pipeline->strategy.state;
    return s ? s->dump() : "none";
  };
  EXPECT_EQ(state("{a: 1, b: x, a: 2}"), R"({"a":2,"b":"x"})");
  EXPECT_EQ(state("[~, '', .inf, .nan, 0123, 0x1F, '1', -3, 2.5, true, !!str 1, !!float 1]"),
            R"([null,"",null,null,"0123",31,"1",-3,2.5,true,"1",1.0])");
  EXPECT_EQ(state("~"), "none");
  // Beyond 128 bits an integer is a float; beyond the float range, text.
  EXPECT_EQ(state("[" + std::string(40, '9') + "]"), "[1e+40]");
  EXPECT_EQ(state("[" + std::string(400, '9') + "]"), "[\"" + std::string(400, '9') + "\"]");
  // 2^64 is refused as out of range, although it fits within 128 bits.
  EXPECT_EQ(state("[18446744073709551616]"),
            "pipeline.strategy.state[0]: JSON number out of range at line 1 column 52");
  EXPECT_EQ(state("[!!int 1x]"),
            "pipeline.strategy.state[0]: invalid value: string \"1x\", expected an integer at line "
            "1 column 52");
  // A custom tag is refused wherever it appears: on a scalar, on a collection, or on a nested
  // element.
  for (std::string_view tagged : {"!t 1", "!t [1]", "!t {a: 1}", "[1, !t x]"}) {
    EXPECT_TRUE(state(tagged).find("invalid type: enum, expected any valid JSON value") !=
                std::string::npos)
        << tagged;
  }
  EXPECT_EQ(state("{[a]: 1}"),
            "pipeline.strategy.state: invalid type: sequence, expected a string key at line 1 "
            "column 52");
  // Column 58 is where the mapping used as the second key starts.
  EXPECT_EQ(state("{a: 1, {b: 2}: 1}"),
            "pipeline.strategy.state: invalid type: map, expected a string at line 1 column 58");
  // stop_conditions holds free-form elements, so both null and a mapping are kept as elements.
  EXPECT_EQ(read_ok("pipeline: {models: {}, strategy: {kind: x, stop_conditions: [~, {a: 1}]}}")
                .pipeline->strategy.stop_conditions->size(),
            2u);
}

// ---- The same metadata as JSON and as YAML reads into equal records.

// Block-style YAML for a JSON document: strings double-quoted (JSON escapes are YAML escapes).
void emit_yaml(const nlohmann::ordered_json& v, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  // Only non-empty objects and arrays become blocks. Empty ones fall through to dump() and are
  // written in flow form as {} or [].
  if (v.is_object() && !v.empty()) {
    for (const auto& [key, value] : v.items()) {
      // Keys go through nlohmann::json dump, so every key is double-quoted and escaped.
      out += pad + nlohmann::json(key).dump() + ":";
      // A non-empty nested collection starts on the next line, two spaces deeper. Anything else
      // stays on the key's line with no indent.
      if ((value.is_object() || value.is_array()) && !value.empty()) {
        out += "\n";
        emit_yaml(value, indent + 2, out);
      } else {
        out += " ";
        emit_yaml(value, 0, out);
      }
    }
  } else if (v.is_array() && !v.empty()) {
    for (const auto& element : v) {
      out += pad + "-";
      if ((element.is_object() || element.is_array()) && !element.empty()) {
        out += "\n";
        emit_yaml(element, indent + 2, out);
      } else {
        out += " ";
        emit_yaml(element, 0, out);
      }
    }
  } else {
    // null is written as ~, and every other scalar as its JSON text.
    out += (v.is_null() ? std::string("~") : v.dump()) + "\n";
  }
}

// Collects each fixture package's inference_metadata.json, named after its directory, then appends
// an inline document covering most sections. If the fixture directory is absent, only the inline
// document is returned.
std::vector<std::pair<std::string, std::string>> metadata_documents() {
  std::vector<std::pair<std::string, std::string>> docs;
  // The fixture root comes from a macro supplied by the build.
  const std::filesystem::path fixtures = CORVANE_FIXTURES_DIR;
  if (std::filesystem::is_directory(fixtures)) {
    for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
      const auto path = entry.path() / "inference_metadata.json";
      // Directory entries without a metadata file are skipped.
      if (!std::filesystem::is_regular_file(path)) continue;
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      docs.emplace_back(entry.path().filename().string(), text.str());
    }
  }
  // Uses second key names, negative and exponent numbers, name maps not in sorted order, free-form
  // state, escaped strings and nested optional records. This exercises emit_yaml and both readers
  // beyond what the fixtures hold.
  docs.emplace_back("rich", R"({
    "schema_version": "1.0", "required_capabilities": ["kv_cache"],
    "model": {"attention": {"type": "gqa", "num_kv_heads": 2, "key_sequence_lengths": {"scalar_broadcast": "unit_batch"}},
              "io": {"sequence_source": "inputs_embeds", "kv_ownership": "owned", "kv_inputs": ["k", "v"],
                     "state_pairs": [{"input": "i", "output": "o"}],
                     "optional_inputs": {"img": {"presence": "pixel", "absent": {"kind": "zeros", "shape": [1, "n", 0]}}}},
              "mixture_of_experts": {"representation": "dense", "routed_expert_count": 8, "shared_expert_count": 1,
                "experts_per_token": 2, "expert_intermediate_size": 64, "shared_expert_intermediate_size": 64,
                "activation": "silu", "router": {"score_function": "softmax", "selection_method": "topk",
                "normalize_weights": true, "scaling_factor": 1.5}}},
    "kv_cache": {"native_dtype": "fp16", "sensitive_layers": [0, -1],
                 "quantization_tolerance": {"key": {"default": "int8", "per_layer": [{"layers": [1, 2], "min_precision": "fp16"}]}}},
    "quantization": {"default": "int4", "overrides": [{"component": "lm_head", "precision": "fp16"}]},
    "pipeline": {"models": {"dec": {"filename": "d.onnx", "type": "decoder"}, "Enc": {"filename": "e.onnx", "type": "encoder"}},
                 "dataflow": [{"from": "Enc", "to": "dec", "device_transfer": false}],
                 "strategy": {"kind": "composite", "timesteps": [0.5, 1e-3], "state": {"b": [1, -2, 2.5, null, "x"], "a": {}},
                              "stages": [{"name": "s", "run_on": "prompt_only", "strategy": {"kind": "iterative", "num_steps": 4}}]},
                 "phases": {"p": {"run_on": "on_demand", "when_present": "img"}},
                 "positions": {"input": "position_ids", "rank": 3, "sections": [16, 24, 24]}},
    "speculative": {"method": "mtp", "tokens_per_step": 2, "target_hidden_layout": "BSHC", "kv_mode": "accepted_prefix",
                    "embedding": {"source": "target_initializer", "name": "emb"},
                    "shared_kv": [{"name": "g", "target_layers": [0, 1]}], "verifier": {"architectures": ["X"]}},
    "structured_output": {"supported_formats": ["json"], "stop_sequences": ["\n\n", "\"end\""]},
    "hardware_requirements": {"min_memory_gb": 0.25, "supports_tensor_parallel": true},
    "generation": {"do_sample": false, "temperature": 0.7, "top_k": 40, "top_p": 0.95},
    "tokens": {"bos_token_id": 1, "eos_token_id": [2, 32000], "pad_token_id": -1},
    "preprocessing": {"image": {"transforms": [{"op": "resize", "size": {"width": 336, "height": 224}, "mean": [0.5, 0.5],
                                                "scale": 0.00392156862745098}, {"op": "crop", "size": 224}],
                                "outputs": [{"name": "pixel_values", "content": "image", "dtype": "float32"}]}}
  })");
  return docs;
}

TEST(YamlRoundTrip, JsonAndYamlReadIntoEqualRecords) {
  const auto docs = metadata_documents();
  // Three documents means the inline one plus at least two fixture packages, so a missing fixture
  // directory fails here.
  ASSERT_GE(docs.size(), 3u) << "the fixture packages' metadata was not found";
  for (const auto& [name, json_text] : docs) {
    auto from_json = InferenceMetadata::from_json_str(json_text);
    ASSERT_TRUE(from_json) << name << ": " << from_json.error().to_string();
    std::string yaml;
    // Parses with ordered_json so the keys keep their text order in the emitted YAML.
    emit_yaml(nlohmann::ordered_json::parse(json_text), 0, yaml);
    auto from_yaml = InferenceMetadata::from_yaml_str(yaml);
    ASSERT_TRUE(from_yaml) << name << ": " << from_yaml.error().to_string() << "\n" << yaml;
    EXPECT_EQ(*from_yaml, *from_json) << name << "\n" << yaml;
    // JSON text is a YAML flow mapping too.
    auto flow = InferenceMetadata::from_yaml_str(json_text);
    ASSERT_TRUE(flow) << name << ": " << flow.error().to_string();
    EXPECT_EQ(*flow, *from_json) << name;
  }
}

}  // namespace
}  // namespace corvane::metadata
