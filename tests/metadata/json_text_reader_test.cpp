// The JSON-text reading rules: syntax, record forms, field classes, nesting, numbers, and every
// message with its position.

#include <gtest/gtest.h>

#include <string>

#include "metadata/inference_metadata.h"
#include "metadata/json_text_source.h"

namespace corvane::metadata {
namespace {

// Reads the text as R and returns "<ok>" on success, or else the full error string, which ends
// with "at line L column C"; the tests compare whole messages, so a change to a message or a
// position breaks them.
template <class R>
std::string error_of(std::string_view text) {
  auto r = read_json_text<R>(text);
  if (r) return "<ok>";
  return r.error().to_string();
}

std::string metadata_error(std::string_view text) { return error_of<InferenceMetadata>(text); }

// Every text here yields a default-built InferenceMetadata: an empty object, an empty positional
// array, trailing whitespace of any kind, and unknown members, whose nested arrays and nulls are
// skipped unread.
TEST(JsonTextReader, EmptyDocumentsGiveTheDefaultMetadata) {
  for (std::string_view text : {"{}", "[]", "{}  \n\r\n\t", "{\"unknown\": [1, {\"x\": null}]}"}) {
    auto r = InferenceMetadata::from_json_str(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, InferenceMetadata{}) << text;
  }
}

// One document and the exact message it must produce.
struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

// The column is the count of characters read on the line when the error is raised. For "{} x" the
// stray x is character 4; an empty text gives column 0; a leading byte-order mark is not skipped
// and fails at column 1. speculative and speculator_config fill one field, so either order is a
// duplicate, reported at the closing quote of the second key: 1 + 13 + 2 + 17 + 2 + 19 = column
// 54.
TEST(JsonTextReader, DocumentLevelMessagesAndPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct InferenceMetadata at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct InferenceMetadata at line 1 column 3"},
      {"{\"schema_version\": 1}",
       "invalid type: integer `1`, expected a string at line 1 column 20"},
      {"{\"required_capabilities\": null}",
       "invalid type: null, expected a sequence at line 1 column 30"},
      {"{\"speculative\": {\"method\": \"mtp\"}, \"speculator_config\": {}}",
       "duplicate field `speculative` at line 1 column 54"},
      {"{\"speculator_config\": {\"method\": \"mtp\"},\n \"speculative\": null}",
       "duplicate field `speculative` at line 2 column 14"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\": [1", "EOF while parsing a list at line 1 column 8"},
      {"{\"a\": [1,", "EOF while parsing a value at line 1 column 9"},
      {"{\"a\": [1 2]}", "expected `,` or `]` at line 1 column 10"},
      {"{\"a\": [1,]}", "trailing comma at line 1 column 10"},
      {"{\"a\": \"x", "EOF while parsing a string at line 1 column 8"},
      {"{\"a\": tru}", "expected ident at line 1 column 10"},
      {"{\"a\": nul", "EOF while parsing a value at line 1 column 9"},
      {"{\"a\": 01}", "invalid number at line 1 column 8"},
      {"{\"a\": 1.}", "invalid number at line 1 column 9"},
      {"{\"a\": -}", "invalid number at line 1 column 8"},
      {"{\"a\": 1e400}", "number out of range at line 1 column 11"},
      {"{\"a\": \"\\q\"}", "invalid escape at line 1 column 9"},
      {"{\"a\": \"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"a\": \"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"a\": \"\\uD800x\"}", "unexpected end of hex escape at line 1 column 14"},
      {"{\"a\": 'x'}", "expected value at line 1 column 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadata_error(c.text), c.message) << "document: " << c.text;
  }
}

// A null first element leaves schema_version unset, and the list element keeps its repeated names.
// Thirteen elements read; a fourteenth is refused at its first character, since "[null, []" is 9
// characters plus 11 times ", null" (66) gives 75, and ", 1" puts the 1 at column 78.
TEST(JsonTextReader, RootPositionalFormTakesUpToThirteenElements) {
  auto r = InferenceMetadata::from_json_str("[null, [\"kv_cache\", \"kv_cache\"]]");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->schema_version);
  EXPECT_EQ(r->required_capabilities, (std::vector<std::string>{"kv_cache", "kv_cache"}));
  std::string full = "[null, []";
  for (int i = 0; i < 11; ++i) full += ", null";
  EXPECT_EQ(metadata_error(full + "]"), "<ok>");
  EXPECT_EQ(metadata_error(full + ", 1]"), "trailing characters at line 1 column 78");
}

// The 0xFF byte is character 8, right after the 7 characters before it, so the text is refused
// there before any field is typed.
TEST(JsonTextReader, InvalidUtf8IsRefusedAtTheFirstBadByte) {
  EXPECT_EQ(metadata_error("{\"a\": \"\xFF\"}"), "invalid unicode code point at line 1 column 8");
}

TEST(JsonTextReader, KeyedAndPositionalRecordForms) {
  EXPECT_EQ(error_of<PhaseConfig>("{\"run_on\": \"always\", \"comment\": {\"x\": [1, 2, {\"y\": null}]}}"),
            "<ok>");
  EXPECT_EQ(error_of<PhaseConfig>("{\"run_on\": \"always\", \"Run_On\": 3}"), "<ok>");
  EXPECT_EQ(error_of<PhaseConfig>("{\"run_on\": \"always\", \"run_on\": \"prompt_only\"}"),
            "duplicate field `run_on` at line 1 column 29");
  EXPECT_EQ(error_of<PhaseConfig>(
                "{\"run_on\": \"always\", \"when_present\": null, \"when_present\": \"image\"}"),
            "duplicate field `when_present` at line 1 column 57");
  EXPECT_EQ(error_of<PhaseConfig>("{}"), "missing field `run_on` at line 1 column 2");
  EXPECT_EQ(error_of<PhaseConfig>("{\n}"), "missing field `run_on` at line 2 column 1");
  EXPECT_EQ(error_of<DataflowEdge>("{}"), "missing field `from` at line 1 column 2");
  EXPECT_EQ(error_of<DataflowEdge>("{\"from\":\"a\",\"from\":\"b\"}"),
            "duplicate field `from` at line 1 column 18");
  EXPECT_EQ(error_of<DataflowEdge>("{\"from\": 1}"),
            "invalid type: integer `1`, expected a string at line 1 column 10");

  // In array form a one-element PhaseConfig reads, with when_present left unset. A two-element
  // DataflowEdge is refused at its closing bracket against the 4 elements it expects.
  auto phase = read_json_text<PhaseConfig>("[\"always\"]");
  ASSERT_TRUE(phase);
  EXPECT_EQ(phase->run_on.kind, RunOn::Kind::EveryStep);
  EXPECT_FALSE(phase->when_present);
  EXPECT_EQ(error_of<PhaseConfig>("[\"always\", null]"), "<ok>");
  EXPECT_EQ(error_of<PhaseConfig>("[]"),
            "invalid length 0, expected struct PhaseConfig with 2 elements at line 1 column 2");
  // An extra element is refused at its first character (column 18), and a trailing comma at the
  // closing bracket.
  EXPECT_EQ(error_of<PhaseConfig>("[\"always\", null, 1]"),
            "trailing characters at line 1 column 18");
  EXPECT_EQ(error_of<PhaseConfig>("[\"always\", null,]"), "trailing comma at line 1 column 17");
  EXPECT_EQ(error_of<PhaseConfig>("[\"always\",]"), "trailing comma at line 1 column 11");
  EXPECT_EQ(error_of<DataflowEdge>("[\"a\", \"b\"]"),
            "invalid length 2, expected struct DataflowEdge with 4 elements at line 1 column 10");
  EXPECT_EQ(error_of<DataflowEdge>("[\"a\", \"b\", null, null]"), "<ok>");
  EXPECT_EQ(error_of<PhaseConfig>("null"),
            "invalid type: null, expected struct PhaseConfig at line 1 column 4");
  EXPECT_EQ(error_of<PhaseConfig>("\"x\""),
            "invalid type: string \"x\", expected struct PhaseConfig at line 1 column 3");
}

// A literal that breaks off fails where it stops being null (the } at column 23). A capitalised
// Null is not a value at all, and the quoted "null" is an ordinary string.
TEST(JsonTextReader, OptionalValuesAcceptOnlyTheExactNullLiteral) {
  EXPECT_EQ(metadata_error("{\"schema_version\": nul}"), "expected ident at line 1 column 23");
  EXPECT_EQ(metadata_error("{\"schema_version\": Null}"), "expected value at line 1 column 20");
  auto quoted = InferenceMetadata::from_json_str("{\"schema_version\": \"null\"}");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->schema_version, "null");
}

// Integer fields refuse any number written with a fraction or exponent, and also "-0", which reads
// as -0.0. 2^64 - 1 fits usize, while one more turns into a floating point and is refused. The
// column is that of the number's last digit: the 0 of "-0" is character 39.
TEST(JsonTextReader, NumbersAreFittedToTheFieldKind) {
  const auto scheduler = [](std::string_view member) {
    return error_of<SchedulerSpec>("{\"kind\": \"k\", " + std::string(member) + "}");
  };
  EXPECT_EQ(scheduler("\"num_train_timesteps\": -1"),
            "invalid value: integer `-1`, expected usize at line 1 column 39");
  EXPECT_EQ(scheduler("\"num_train_timesteps\": 1.0"),
            "invalid type: floating point `1.0`, expected usize at line 1 column 40");
  EXPECT_EQ(scheduler("\"num_train_timesteps\": -0"),
            "invalid type: floating point `-0.0`, expected usize at line 1 column 39");
  EXPECT_EQ(scheduler("\"num_train_timesteps\": 18446744073709551615"), "<ok>");
  EXPECT_TRUE(scheduler("\"num_train_timesteps\": 18446744073709551616")
                  .starts_with("invalid type: floating point `1.8446744073709552e+19`, expected usize"));
  EXPECT_EQ(scheduler("\"num_train_timesteps\": \"5\""),
            "invalid type: string \"5\", expected usize at line 1 column 40");
  // i64 takes -2^63 but not 2^63. 1e3 is refused even though its value is a whole number.
  EXPECT_EQ(scheduler("\"mask_token_id\": 9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 50");
  EXPECT_EQ(scheduler("\"mask_token_id\": -9223372036854775808"), "<ok>");
  EXPECT_EQ(scheduler("\"mask_token_id\": 1e3"),
            "invalid type: floating point `1000.0`, expected i64 at line 1 column 34");
  // The i32 field refuses 2^31 and -2^31 - 1, one past each end of its range.
  EXPECT_EQ(error_of<KvCacheSpec>("{\"sensitive_layers\": [2147483648]}"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 32");
  EXPECT_EQ(error_of<KvCacheSpec>("{\"sensitive_layers\": [-2147483649]}"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 33");
  EXPECT_EQ(error_of<KvCacheSpec>("{\"sensitive_layers\": [1.5]}"),
            "invalid type: floating point `1.5`, expected i32 at line 1 column 25");
  EXPECT_EQ(scheduler("\"temperature\": true"),
            "invalid type: boolean `true`, expected f32 at line 1 column 33");

  // Values past the f32 range (about 3.4e38) become infinities of the same sign instead of errors.
  // Only a value past the double range, such as 1e400, is refused as out of range, and 1e-400
  // underflows to 0.0.
  auto floats = read_json_text<SchedulerSpec>(
      "{\"kind\": \"k\", \"beta_start\": 1, \"beta_end\": 1e39, \"temperature\": -1e39}");
  ASSERT_TRUE(floats);
  EXPECT_EQ(floats->beta_start, 1.0F);
  EXPECT_TRUE(std::isinf(*floats->beta_end) && *floats->beta_end > 0);
  EXPECT_TRUE(std::isinf(*floats->temperature) && *floats->temperature < 0);
  auto tiny = read_json_text<ImageOutputBinding>(
      "{\"name\": \"n\", \"content\": \"c\", \"dtype\": \"d\", \"pad_value\": 1e-400}");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->pad_value, 0.0);
}

TEST(JsonTextReader, NestingBudgetCountsTypedContainersOnly) {
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // Root record plus free-form arrays: 127 open containers read, the 128th fails at its bracket.
  const std::string ok = "{\"strategy\": {\"kind\": \"x\", \"draft\": {\"producer\": \"p\", \"ngram\": " +
                         nested(124) + "}}}";
  EXPECT_EQ(metadata_error(ok), "<ok>");
  const std::string too_deep = "{\"strategy\": {\"kind\": \"x\", \"draft\": {\"producer\": \"p\", \"ngram\": " +
                               nested(125) + "}}}";
  // The prefix up to "ngram": is 63 characters, so the 125th bracket, the 128th open container,
  // sits at column 188.
  EXPECT_EQ(metadata_error(too_deep), "recursion limit exceeded at line 1 column 188");
  // The same depth, and far more, inside a skipped value costs nothing.
  EXPECT_EQ(metadata_error("{\"ignored\": " + nested(1000) + "}"), "<ok>");
  // The skipper runs through all 1000 unclosed brackets with no depth limit and fails only at the
  // brace: 12 prefix characters plus 1000 brackets puts it at column 1013.
  EXPECT_EQ(metadata_error("{\"ignored\": " + std::string(1000, '[') + "}"),
            "expected value at line 1 column 1013");
}

TEST(JsonTextReader, StringsDecodeEscapesAndSurrogatePairs) {
  auto r = InferenceMetadata::from_json_str(
      "{\"schema_version\": \"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->schema_version, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(metadata_error("{\"schema_version\": \"\\u00e\"}"),
            "invalid escape at line 1 column 26");
}

// Name maps, unlike record fields, take a repeated key and keep the later value, so x holds p3 and
// the size is 2. Keys iterate in byte order, which puts "B" (0x42) before "x". absent is read in
// keyed form and in both array forms.
TEST(JsonTextReader, NameMapsOrderByBytesAndKeepTheLaterValue) {
  auto io = read_json_text<ModelIoSpec>(
      "{\"optional_inputs\": {\"x\": {\"presence\": \"p1\", \"absent\": {\"kind\": \"zeros\", \"shape\": []}},"
      " \"B\": {\"presence\": \"p2\", \"absent\": [\"zeros\", [1]]},"
      " \"x\": {\"presence\": \"p3\", \"absent\": [\"zeros\", []]}}}");
  ASSERT_TRUE(io) << io.error().to_string();
  ASSERT_EQ(io->optional_inputs.size(), 2U);
  EXPECT_EQ(io->optional_inputs.begin()->first, "B");
  EXPECT_EQ(io->optional_inputs.at("x").presence.value, "p3");
  EXPECT_EQ(error_of<ModelIoSpec>("{\"optional_inputs\": null}"),
            "invalid type: null, expected a map at line 1 column 24");
  EXPECT_EQ(error_of<ModelIoSpec>("{\"optional_inputs\": []}"),
            "invalid type: sequence, expected a map at line 1 column 20");
}

// Free-form objects keep keys in first-appearance order, and a repeated key keeps its place but
// takes the later value. So "b" comes first and holds the float 2.5, -2 stays signed, and an
// unsigned 1 keeps its kind. A null inside an array is kept, while a null for the optional state
// field leaves it unset.
TEST(JsonTextReader, FreeFormValuesKeepKindsOrderAndNulls) {
  auto strategy = read_json_text<PipelineStrategy>(
      "{\"kind\": \"iterative\", \"kv_cache\": {\"b\": 1, \"a\": -2, \"b\": 2.5},"
      " \"stop_conditions\": [null, 1, \"x\"], \"state\": null}");
  ASSERT_TRUE(strategy) << strategy.error().to_string();
  const JsonValue& kv = *strategy->kv_cache;
  ASSERT_TRUE(kv.is_object());
  EXPECT_EQ(kv.begin().key(), "b");
  EXPECT_TRUE(kv["b"].is_number_float());
  EXPECT_TRUE(kv["a"].is_number_integer() && !kv["a"].is_number_unsigned());
  ASSERT_EQ(strategy->stop_conditions->size(), 3U);
  EXPECT_TRUE((*strategy->stop_conditions)[0].is_null());
  EXPECT_TRUE((*strategy->stop_conditions)[1].is_number_unsigned());
  EXPECT_FALSE(strategy->state);
}

}  // namespace
}  // namespace corvane::metadata
