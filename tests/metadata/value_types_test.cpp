// The schema's custom value types: free-text enumerations with aliases, fixed enumerations,
// tensor dimensions, image sizes and presence keys, read from JSON text.

#include <gtest/gtest.h>

#include <string>

#include "metadata/inference_metadata.h"
#include "metadata/json_text_source.h"

namespace corvane::metadata {
namespace {

// Reads small JSON snippets into single schema records with read_json_text and checks how the
// custom value types parse. Proposal types match aliases regardless of case, while run-on values
// and strategy kinds must match exactly. Any unrecognised string is kept as an Other kind with its
// raw text, never as an error. Fixed enumerations accept a name string or a one-key object with a
// null value. Tensor dimensions, image sizes and presence keys are untagged choices, checked
// against their ranges. Messages are compared verbatim, sometimes with the line and column that
// to_string() appends, and the last test covers the float and string describers used in those
// messages.
template <class R>
std::string error_of(std::string_view text) {
  auto r = read_json_text<R>(text);
  return r ? std::string("<ok>") : r.error().to_string();
}

// After recording a failure, falls back to a default ProposalType so the calling loop continues
// and reports the kind mismatch too.
ProposalType proposal(std::string_view name) {
  auto r = read_json_text<SpeculatorConfig>("{\"proposal_type\": \"" + std::string(name) + "\"}");
  EXPECT_TRUE(r) << name;
  return r ? r->proposal_type : ProposalType{};
}

// Matching ignores letter case only. Each accepted spelling is a listed alias, and near misses
// such as a leading space stay Other with the text kept.
TEST(ValueTypes, ProposalTypeMatchesAliasesCaseInsensitively) {
  using K = ProposalType::Kind;
  const std::pair<std::string_view, K> cases[] = {
      {"eagle", K::Eagle3},  {"EAGLE3", K::Eagle3},   {"Eagle-3", K::Eagle3},
      {"peagle", K::PEagle}, {"P-Eagle", K::PEagle},  {"MTP", K::Mtp},
      {"dflash", K::DFlash}, {"D-FLASH", K::DFlash},  {"shared_kv", K::SharedKv},
      {"Shared-KV", K::SharedKv},
  };
  for (const auto& [name, kind] : cases) {
    const auto p = proposal(name);
    EXPECT_EQ(p.kind, kind) << name;
    // A recognised kind leaves the other text empty.
    EXPECT_TRUE(p.other.empty()) << name;
  }
  EXPECT_EQ(proposal("Medusa"), (ProposalType{K::Other, "Medusa"}));
  EXPECT_EQ(proposal(" mtp"), (ProposalType{K::Other, " mtp"}));
  EXPECT_EQ(proposal(""), (ProposalType{K::Other, ""}));
  // A non-string value is a type error, not Other. Column 19 is where the 3 stands.
  EXPECT_EQ(error_of<SpeculatorConfig>("{\"proposal_type\": 3}"),
            "invalid type: integer `3`, expected a string at line 1 column 19");
}

// Unlike proposal types, these match exactly, so "Always" and "Autoregressive" become Other.
// always and every_step both give EveryStep, and diffusion-steps and diffusion_steps both give
// Iterative.
TEST(ValueTypes, RunOnAndStrategyKindAreCaseSensitive) {
  auto run_on = [](std::string_view name) {
    auto r = read_json_text<PhaseConfig>("{\"run_on\": \"" + std::string(name) + "\"}");
    EXPECT_TRUE(r);
    return r ? r->run_on : RunOn{};
  };
  EXPECT_EQ(run_on("always").kind, RunOn::Kind::EveryStep);
  EXPECT_EQ(run_on("every_step").kind, RunOn::Kind::EveryStep);
  EXPECT_EQ(run_on("prompt_only").kind, RunOn::Kind::PromptOnly);
  EXPECT_EQ(run_on("final_only").kind, RunOn::Kind::FinalOnly);
  EXPECT_EQ(run_on("on_demand").kind, RunOn::Kind::OnDemand);
  EXPECT_EQ(run_on("Always"), (RunOn{RunOn::Kind::Other, "Always"}));
  EXPECT_EQ(run_on(""), (RunOn{RunOn::Kind::Other, ""}));
  // null is a type error, not an Other with empty text. Only the empty string gives that.
  EXPECT_EQ(error_of<PhaseConfig>("{\"run_on\": null}"),
            "invalid type: null, expected a string at line 1 column 15");

  auto kind = [](std::string_view name) {
    auto r = read_json_text<PipelineStrategy>("{\"kind\": \"" + std::string(name) + "\"}");
    EXPECT_TRUE(r);
    return r ? r->kind : PipelineStrategyKind{};
  };
  using K = PipelineStrategyKind::Kind;
  EXPECT_EQ(kind("autoregressive").kind, K::Autoregressive);
  EXPECT_EQ(kind("diffusion-steps").kind, K::Iterative);
  EXPECT_EQ(kind("diffusion_steps").kind, K::Iterative);
  EXPECT_EQ(kind("single-pass").kind, K::SinglePass);
  EXPECT_EQ(kind("composite").kind, K::Composite);
  EXPECT_EQ(kind("nested-autoregressive").kind, K::NestedAutoregressive);
  EXPECT_EQ(kind("Autoregressive"), (PipelineStrategyKind{K::Other, "Autoregressive"}));
}

// layout returns the bare message without position, or the parsed layout's name, so each case
// reads compactly.
TEST(ValueTypes, FixedEnumerationsInStringAndObjectForm) {
  auto layout = [](std::string_view json) {
    auto r = read_json_text<SpeculatorConfig>(
        "{\"method\": \"mtp\", \"target_hidden_layout\": " + std::string(json) + "}");
    return r ? std::string(r->target_hidden_layout == MtpHiddenLayout::Bsh ? "Bsh" : "Bshc")
             : r.error().message;
  };
  EXPECT_EQ(layout("\"BSHC\""), "Bshc");
  EXPECT_EQ(layout("{\"BSH\": null}"), "Bsh");
  EXPECT_EQ(layout("{ \"BSH\" : null }"), "Bsh");
  // Fixed names are case-sensitive, unlike the free-text proposal kinds.
  EXPECT_EQ(layout("\"bshc\""), "unknown variant `bshc`, expected `BSH` or `BSHC`");
  // In object form, the single value must be null; any other value is a type error.
  EXPECT_EQ(layout("{\"BSH\": 0}"), "invalid type: integer `0`, expected unit");
  EXPECT_EQ(layout("{\"BSH\": {}}"), "invalid type: map, expected unit");
  // An empty object, a second key, or a value that is neither a string nor an object all yield the
  // same generic "expected value" message.
  EXPECT_EQ(layout("{}"), "expected value");
  EXPECT_EQ(layout("{\"BSH\": null, \"x\": 1}"), "expected value");
  EXPECT_EQ(layout("1"), "expected value");
  EXPECT_EQ(layout("{1: null}"), "key must be a string");
  EXPECT_EQ(layout("{\"BSH\" null}"), "expected `:`");

  // kv_mode is optional, so null leaves it unset instead of failing.
  auto r = read_json_text<SpeculatorConfig>("{\"method\": \"mtp\", \"kv_mode\": null}");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->kv_mode);
  EXPECT_EQ(error_of<SpeculatorConfig>("{\"method\": \"mtp\", \"kv_mode\": \"PROPOSAL_LOCAL\"}"),
            "unknown variant `PROPOSAL_LOCAL`, expected `proposal_local` or `accepted_prefix` at "
            "line 1 column 45");
  // With one name, the expected list reads `x`; with two, `x` or `y`. Three or more use the one-of
  // form tested below.
  EXPECT_EQ(error_of<KeySequenceLengthsSpec>("{\"scalar_broadcast\": \"unit-batch\"}"),
            "unknown variant `unit-batch`, expected `unit_batch` at line 1 column 33");
  // A null source is not read as any variant. Column 12 is where null starts.
  EXPECT_EQ(error_of<MtpTargetInitializer>("{\"source\": null, \"name\": \"x\"}"),
            "expected value at line 1 column 12");
  // Keys in object form are case-sensitive as well; only {"shared": null} below selects Shared.
  EXPECT_EQ(error_of<ModelIoSpec>("{\"kv_ownership\": {\"Shared\": null}}"),
            "unknown variant `Shared`, expected `owned` or `shared` at line 1 column 26");
  auto io = read_json_text<ModelIoSpec>(
      "{\"kv_ownership\": {\"shared\": null}, \"sequence_source\": \"inputs_embeds\"}");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->kv_ownership, KvOwnership::Shared);
  EXPECT_EQ(io->sequence_source, SequenceInputKind::InputsEmbeds);
}

// Calls the message builder directly: each name is backquoted and comma-joined after "one of".
TEST(ValueTypes, UnknownVariantListsThreeOrMoreNamesAsOneOf) {
  const std::array<std::string_view, 3> names{"a", "b", "c"};
  EXPECT_EQ(unknown_variant_message("x", names), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

// A dimension is a non-negative integer up to the signed 64-bit maximum, or a non-empty symbol
// string. Zero is allowed.
TEST(ValueTypes, TensorDimensions) {
  auto shape = [](std::string_view json) {
    return read_json_text<AbsentInputSpec>("{\"kind\": \"zeros\", \"shape\": " + std::string(json) +
                                           "}");
  };
  auto ok = shape("[1, \"seq_len\", 0, 9223372036854775807]");
  ASSERT_TRUE(ok);
  const std::vector<Representation> expected{
      Representation::of_fixed(1), Representation::of_symbol("seq_len"),
      Representation::of_fixed(0), Representation::of_fixed(9223372036854775807)};
  EXPECT_EQ(ok->shape, expected);
  // Negative integers get their own message. The reported column, 31, is the closing bracket of
  // the shape.
  EXPECT_EQ(shape("[-1]").error().to_string(),
            "tensor dimensions must be non-negative at line 1 column 31");
  EXPECT_EQ(shape("[\"\"]").error().message, "tensor symbols must not be empty");
  // Everything else falls through every variant, including 2^63, one past the signed maximum, and
  // gets the untagged-enum message.
  for (std::string_view bad : {"[1.5]", "[true]", "[null]", "[[1]]", "[{}]", "[9223372036854775808]"}) {
    EXPECT_EQ(shape(bad).error().message,
              "data did not match any variant of untagged enum Representation")
        << bad;
  }
  // A null shape is a type error on the list itself, not on an element.
  EXPECT_EQ(shape("null").error().message, "invalid type: null, expected a sequence");
  // Syntax errors inside an element still surface as syntax messages rather than as a variant
  // mismatch.
  EXPECT_EQ(shape("[[1,]]").error().message, "trailing comma");
}

// A size is either an unsigned 32-bit scalar, with 0 allowed, or an object with width and height.
// Key order does not matter and extra keys are ignored. null leaves the optional size unset.
TEST(ValueTypes, ImageSizes) {
  auto size = [](std::string_view json) {
    return read_json_text<ImageTransform>("{\"op\": \"x\", \"size\": " + std::string(json) + "}");
  };
  EXPECT_EQ(size("224")->size, (ImageSizeSpec{ImageSizeSpec::Scalar{224}}));
  EXPECT_EQ(size("0")->size, (ImageSizeSpec{ImageSizeSpec::Scalar{0}}));
  EXPECT_EQ(size("4294967295")->size, (ImageSizeSpec{ImageSizeSpec::Scalar{4294967295U}}));
  EXPECT_EQ(size("{\"width\": 640, \"height\": 480, \"note\": [1, 2]}")->size,
            (ImageSizeSpec{ImageSizeSpec::Dimensions{640, 480}}));
  EXPECT_EQ(size("{\"height\": 480, \"width\": 640}")->size,
            (ImageSizeSpec{ImageSizeSpec::Dimensions{640, 480}}));
  EXPECT_FALSE(size("null")->size);
  // 2^32, negatives, floats, quoted numbers, arrays, a missing height, a duplicate width,
  // capitalised keys and negative dimensions all fail. Each gets the same mismatch message, never
  // a specific one.
  for (std::string_view bad :
       {"4294967296", "-1", "448.0", "\"448\"", "true", "[640, 480]", "{\"width\": 640}",
        "{\"width\": 640, \"width\": 320, \"height\": 480}", "{\"Width\": 640, \"height\": 480}",
        "{\"width\": -640, \"height\": 480}"}) {
    auto r = size(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum ImageSizeSpec")
        << bad;
  }
  // A trailing comma is a syntax error and escapes the untagged mismatch message.
  EXPECT_EQ(size("{\"width\": 640,}").error().message, "trailing comma");
}

// A presence key may be any non-empty string, even a single space. null leaves an optional key
// unset but is a type error where the key is required, as presence is in OptionalInputSpec.
TEST(ValueTypes, PresenceKeys) {
  EXPECT_FALSE(read_json_text<PhaseConfig>("{\"run_on\": \"x\", \"when_present\": null}")->when_present);
  EXPECT_EQ(read_json_text<PhaseConfig>("{\"run_on\": \"x\", \"when_present\": \" \"}")->when_present,
            PresenceKey{" "});
  // The empty text is refused by the presence-key reader itself, and the message carries the
  // position.
  EXPECT_EQ(error_of<PhaseConfig>("{\"run_on\": \"x\", \"when_present\": \"\"}"),
            "presence keys must not be empty at line 1 column 35");
  EXPECT_EQ(error_of<OptionalInputSpec>("{\"presence\": \"\", \"absent\": [\"zeros\", []]}"),
            "presence keys must not be empty at line 1 column 15");
  EXPECT_EQ(error_of<OptionalInputSpec>("{\"presence\": null, \"absent\": [\"zeros\", []]}"),
            "invalid type: null, expected a string at line 1 column 17");
}

// format_float prints the shortest text that reads back to the same double and keeps .0 on whole
// numbers. 1e15 still prints in full while 1e16 switches to exponent form. Small values such as
// 2.5e-6 use an exponent, but 0.00012 does not. Exponents carry no leading zeros.
TEST(ValueTypes, FloatDescriptionsUseTheShortestRoundTripText) {
  EXPECT_EQ(format_float(1.5), "1.5");
  EXPECT_EQ(format_float(2.0), "2.0");
  EXPECT_EQ(format_float(-0.0), "-0.0");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(0.00012), "0.00012");
  EXPECT_EQ(format_float(1e15), "1000000000000000.0");
  EXPECT_EQ(format_float(1e16), "1e+16");
  EXPECT_EQ(format_float(1.5e16), "1.5e+16");
  EXPECT_EQ(format_float(2.5e-6), "2.5e-6");
  EXPECT_EQ(format_float(-1e300), "-1e+300");
  EXPECT_EQ(describe_string("a\"b\\c\n\x01"), "string \"a\\\"b\\\\c\\n\\u{1}\"");
}

}  // namespace
}  // namespace corvane::metadata
