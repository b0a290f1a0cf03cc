// Per-layer tensor-name templates and their matching against the decoder graph's ports.

#include <gtest/gtest.h>

#include "genai_config/genai_config.h"

namespace corvane::genai_config {
namespace {

// Builds a port with only a name set and a fixed float32 type; the matching tests below look only
// at the name.
GraphPort port(std::string name) { return {std::move(name), "float32", {}}; }

// Collects the map's keys in its ascending order, so a comparison checks both which layers matched
// and that they sort numerically, with 10 after 1.
std::vector<std::uint64_t> indices_of(const std::map<std::uint64_t, GraphPort>& m) {
  std::vector<std::uint64_t> out;
  for (const auto& [i, p] : m) out.push_back(i);
  return out;
}

TEST(Templates, Expansion) {
  EXPECT_EQ(expand_layer_template("past.%d.key", 12), "past.12.key");
  // Every %d takes the same layer number, so "l%d_%d" with 3 gives "l3_3".
  EXPECT_EQ(expand_layer_template("l%d_%d", 3), "l3_3");
  EXPECT_EQ(expand_layer_template("%%d", 4), "%4");
  EXPECT_EQ(expand_layer_template("fixed", 4), "fixed");
  EXPECT_EQ(expand_layer_template("%d", 0), "0");
}

TEST(Templates, PerLayerNames) {
  using Names = std::vector<std::string>;
  const std::optional<std::string> none;
  // With no shared template, key names come from the key template and value names fall back to the
  // default value template, interleaved per layer: k.0, dv.0, k.1, dv.1.
  EXPECT_EQ(per_layer_kv_names(none, std::string("k.%d"), none, "dk.%d", "dv.%d", 2),
            (Names{"k.0", "dv.0", "k.1", "dv.1"}));
  // A shared template takes precedence over the separate ones and yields one name per layer.
  EXPECT_EQ(per_layer_kv_names(std::string("past.%d"), std::string("k.%d"), std::string("v.%d"),
                               "dk.%d", "dv.%d", 3),
            (Names{"past.0", "past.1", "past.2"}));
  // Zero layers, or an unknown layer count, gives no list at all rather than an empty one.
  EXPECT_EQ(per_layer_kv_names(none, none, none, "dk.%d", "dv.%d", 0), std::nullopt);
  EXPECT_EQ(per_layer_kv_names(none, none, none, "dk.%d", "dv.%d", std::nullopt), std::nullopt);
  EXPECT_EQ(per_layer_cross_names(std::string("ck.%d"), std::string("cv.%d"), 2),
            (Names{"ck.0", "cv.0", "ck.1", "cv.1"}));
  // Cross names need both templates; a missing one, like zero layers, gives no list.
  EXPECT_EQ(per_layer_cross_names(std::string("ck.%d"), none, 2), std::nullopt);
  EXPECT_EQ(per_layer_cross_names(std::string("ck.%d"), std::string("cv.%d"), 0), std::nullopt);
}

TEST(Templates, SplitPattern) {
  EXPECT_EQ(split_layer_pattern("past_key_values.%d.key"),
            (std::pair<std::string, std::string>{"past_key_values.", ".key"}));
  // A bare "%d" splits into an empty prefix and an empty suffix.
  EXPECT_EQ(split_layer_pattern("%d"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(split_layer_pattern("k").error(), "indexed tensor pattern 'k' must contain %d");
  EXPECT_EQ(split_layer_pattern("a%db%d").error(),
            "indexed tensor pattern 'a%db%d' must contain exactly one %d");
}

TEST(Templates, MatchPortsInNumericLayerOrder) {
  const std::vector<GraphPort> ports = {port("past_key_values.10.key"), port("attention_mask"),
                                        port("past_key_values.1.key"),
                                        port("past_key_values.0.key"),
                                        port("past_key_values.0.value")};
  // The ports are not in layer order, and the ".value" and "attention_mask" ports do not fit the
  // pattern, so they are left out.
  auto m = match_layer_ports(ports, "past_key_values.%d.key");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(indices_of(*m), (std::vector<std::uint64_t>{0, 1, 10}));
  EXPECT_EQ(m->at(10).name, "past_key_values.10.key");

  // A leading plus and leading zeros still parse, giving layers 3 and 7.
  EXPECT_EQ(indices_of(*match_layer_ports(std::vector{port("p.+3.k"), port("p.007.k")}, "p.%d.k")),
            (std::vector<std::uint64_t>{3, 7}));
  // The largest 64-bit value still parses; one more overflows and fails below.
  EXPECT_TRUE(match_layer_ports(std::vector{port("p.18446744073709551615.k")}, "p.%d.k"));

  // A name with the pattern's prefix and suffix but a bad middle fails the whole match rather than
  // being skipped.
  for (const char* bad : {"past_key_values.x.key", "past_key_values..key", "past_key_values.-1.key",
                          "past_key_values.+.key", "past_key_values.18446744073709551616.key"}) {
    EXPECT_EQ(match_layer_ports(std::vector{port(bad)}, "past_key_values.%d.key").error(),
              fmt::format("ONNX tensor '{}' matches pattern 'past_key_values.%d.key' but has a "
                          "non-numeric index",
                          bad));
  }
  // "7" and "007" parse to the same index, so the second one is a duplicate.
  EXPECT_EQ(match_layer_ports(std::vector{port("p.7.k"), port("p.007.k")}, "p.%d.k").error(),
            "ONNX graph has duplicate tensors for pattern 'p.%d.k' index 7");
  // With an empty prefix and suffix every name fits, so a single non-numeric port such as "logits"
  // fails the match.
  EXPECT_EQ(match_layer_ports(std::vector{port("12"), port("logits")}, "%d").error(),
            "ONNX tensor 'logits' matches pattern '%d' but has a non-numeric index");
  // Prefix and suffix may not overlap inside a short name.
  EXPECT_TRUE(match_layer_ports(std::vector{port("ab")}, "ab%dab")->empty());
  EXPECT_EQ(match_layer_ports(std::vector{port("x")}, "nope").error(),
            "indexed tensor pattern 'nope' must contain %d");
}

}  // namespace
}  // namespace corvane::genai_config
