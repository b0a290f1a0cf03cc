// KV port pairing with the decoder graph and the decoder's I/O roles.

#include <gtest/gtest.h>

#include <functional>

#include "genai_config/genai_config.h"

namespace corvane::genai_config {
namespace {

using Names = std::vector<std::string>;
using Shape = std::vector<std::optional<std::int64_t>>;

// Wraps the fragment as {"model": {"decoder": ...}}. On a parse failure it records a test failure
// and returns a default config, so the test body still runs.
GenAiConfig config_of(std::string_view decoder) {
  auto r = GenAiConfig::from_json_str(std::string(R"({"model": {"decoder": )") +
                                      std::string(decoder) + "}}");
  EXPECT_TRUE(r) << decoder << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : GenAiConfig{};
}

// The four per-layer KV name templates; the fragment is spliced into a decoder object.
constexpr std::string_view kTemplates = R"("inputs": {"past_key_names": "past_key_values.%d.key",
                     "past_value_names": "past_key_values.%d.value"},
          "outputs": {"present_key_names": "present.%d.key", "present_value_names": "present.%d.value"})";

GenAiConfig standard_config(std::uint64_t layers) {
  // Doubled braces are literal braces for fmt. The layer count and kTemplates are inserted as
  // sibling keys.
  return config_of(fmt::format(R"({{"num_hidden_layers": {}, {}}})", layers, kTemplates));
}

// A decoder graph with KV ports for the given layers, in the order given.
GraphPorts kv_graph(std::vector<int> layers, std::string dtype = "float16") {
  // input_ids, attention_mask and logits come first, so each test that looks at KV names alone has
  // to filter them out.
  GraphPorts g;
  g.inputs.push_back({"input_ids", "int64", {std::nullopt, std::nullopt}});
  g.inputs.push_back({"attention_mask", "int64", {std::nullopt, std::nullopt}});
  g.outputs.push_back({"logits", "float32", {std::nullopt, std::nullopt, 32}});
  // Dimensions are unknown batch, 2 heads, unknown sequence, head size 16; nullopt stands for a
  // dimension with no fixed size.
  const Shape kv = {std::nullopt, 2, std::nullopt, 16};
  // Key then value, input and output, for each layer in the order given, so tests can hand in
  // shuffled or sparse layer lists.
  for (int i : layers) {
    for (const char* kind : {"key", "value"}) {
      g.inputs.push_back({fmt::format("past_key_values.{}.{}", i, kind), dtype, kv});
      g.outputs.push_back({fmt::format("present.{}.{}", i, kind), dtype, kv});
    }
  }
  return g;
}

// Returns nullptr when no port matches. The cases below dereference it directly, so they rely on
// the names existing.
GraphPort* find(std::vector<GraphPort>& ports, std::string_view name) {
  for (auto& p : ports) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Turns a JSON array of strings into a vector, for whole-list comparison.
Names strings(const JsonValue& v) {
  Names out;
  for (const auto& e : v) out.push_back(e.get<std::string>());
  return out;
}

TEST(KvPairing, TakesTheGraphsLayersWhateverTheLayerCountSays) {
  // The config says 2 layers, but the graph has 4. The pairing follows the graph and sorts the
  // layers to 0..3.
  const auto config = standard_config(2);
  auto graph = kv_graph({3, 0, 2, 1});
  auto io = decoder_io(config, false, &graph);
  ASSERT_TRUE(io) << io.error().to_string();
  EXPECT_FALSE(io->pairing_failure);
  Names expected_in, expected_out;
  for (int i = 0; i < 4; ++i) {
    expected_in.insert(expected_in.end(), {fmt::format("past_key_values.{}.key", i),
                                           fmt::format("past_key_values.{}.value", i)});
    expected_out.insert(expected_out.end(),
                        {fmt::format("present.{}.key", i), fmt::format("present.{}.value", i)});
  }
  EXPECT_EQ(strings(io->io["kv_inputs"]), expected_in);
  EXPECT_EQ(strings(io->io["kv_outputs"]), expected_out);
  // No fixed-state ports are present, so the key is left out entirely, not written as an empty
  // list.
  EXPECT_FALSE(io->io.contains("state_pairs"));

  // Sparse layers pair as they are.
  auto sparse = kv_graph({0, 2, 5});
  // Layers 0, 2 and 5 give 6 inputs; index 4 is the key of the third layer present, layer 5.
  auto pairing = pair_kv_ports(config, sparse);
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->kv_inputs.size(), 6U);
  EXPECT_EQ(pairing->kv_inputs[4], "past_key_values.5.key");
}

TEST(KvPairing, FixedStatePairs) {
  const auto config = standard_config(2);
  auto graph = kv_graph({0, 1}, "float32");
  const Shape conv = {std::nullopt, 64, 3};
  // conv and a share the KV prefixes but not the key/value suffixes, which makes them fixed-state
  // pairs.
  graph.inputs.push_back({"past_key_values.0.conv", "float32", conv});
  graph.outputs.push_back({"present.0.conv", "float32", conv});
  graph.inputs.push_back({"past_key_values.0.a", "float32", {}});
  graph.outputs.push_back({"present.0.a", "float32", {}});
  auto pairing = pair_kv_ports(config, graph);
  ASSERT_TRUE(pairing) << pairing.error().to_string();
  ASSERT_EQ(pairing->state_pairs.size(), 2U);
  // The a pair, added second, comes first, so the pairs are not listed in graph port order. Each
  // pair starts at zeros and is replaced on every step.
  EXPECT_EQ(pairing->state_pairs[0].dump(),
            R"({"input":"past_key_values.0.a","output":"present.0.a","init":"zeros","update":"replace"})");
  EXPECT_EQ(pairing->state_pairs[1]["input"], "past_key_values.0.conv");

  auto io = decoder_io(config, false, &graph);
  ASSERT_TRUE(io);
  EXPECT_EQ(io->io["state_pairs"].size(), 2U);
}

TEST(KvPairing, FailuresNameTheProblem) {
  const auto config = standard_config(2);
  // Each case breaks a fresh two-layer graph in one way, and names the detail it expects.
  struct Case {
    std::function<void(GraphPorts&)> change;
    std::string detail;
  };
  const Case cases[] = {
      {[](GraphPorts& g) { g.outputs.pop_back(); },
       "actual sparse key/value graph ports do not have identical layer indices"},
      {[](GraphPorts& g) { find(g.outputs, "present.1.key")->dtype = "float32"; },
       "key cache input/output dtype agreement: 'past_key_values.1.key' is float16, but "
       "'present.1.key' is float32"},
      {[](GraphPorts& g) {
         // All four layer-1 tensors agree with each other, so the error comes from the cross-layer
         // check: layer 0 sets float16 as the canonical dtype.
         find(g.inputs, "past_key_values.1.key")->dtype = "float32";
         find(g.inputs, "past_key_values.1.value")->dtype = "float32";
         find(g.outputs, "present.1.key")->dtype = "float32";
         find(g.outputs, "present.1.value")->dtype = "float32";
       },
       "all decoder key/value cache tensors must use one dtype: canonical dtype is float16, but "
       "'past_key_values.1.key' is float32"},
      {[](GraphPorts& g) { g.inputs.push_back({"past_key_values.0.conv", "float16", {}}); },
       "fixed-state input/output suffixes do not pair exactly (inputs: [\"0.conv\"], outputs: [])"},
      {[](GraphPorts& g) {
         // Shapes [1, 2] and [1, unknown] count as different, even though the second could hold
         // the first.
         g.inputs.push_back({"past_key_values.0.conv", "float16", {1, 2}});
         g.outputs.push_back({"present.0.conv", "float16", {1, std::nullopt}});
       },
       "fixed-state pair 'past_key_values.0.conv'/'present.0.conv' has different ONNX shapes"},
      {[](GraphPorts& g) { g.inputs.push_back({"past_key_values.", "float16", {}}); },
       "fixed-state inputs contains an empty suffix for 'past_key_values.'"},
      {[](GraphPorts& g) { g.inputs.push_back({"past_key_values.x.key", "float16", {}}); },
       "ONNX tensor 'past_key_values.x.key' matches pattern 'past_key_values.%d.key' but has a "
       "non-numeric index"},
      {[](GraphPorts& g) { g = kv_graph({}); }, "at least one actual decoder key/value graph-port pair"},
  };
  // Every failure here has the MissingSemantics kind, not Invalid.
  for (const auto& c : cases) {
    auto graph = kv_graph({0, 1});
    c.change(graph);
    auto pairing = pair_kv_ports(config, graph);
    ASSERT_FALSE(pairing) << c.detail;
    EXPECT_EQ(pairing.error().kind(), GenAiConfigError::Kind::MissingSemantics);
    EXPECT_EQ(pairing.error().detail(), c.detail);
  }
  auto graph = kv_graph({0, 1});
  // The prefixes past_key. and past_value. differ, and the templates must share one state prefix.
  const auto different_prefix = config_of(
      R"({"num_hidden_layers": 2, "inputs": {"past_key_names": "past_key.%d", "past_value_names": "past_value.%d"},
          "outputs": {"present_key_names": "present.%d.key", "present_value_names": "present.%d.value"}})");
  graph.inputs = {{"past_key.0", "float16", {}}, {"past_value.0", "float16", {}}};
  // Keeps logits, present.0.key and present.0.value, dropping layer 1's outputs.
  graph.outputs.resize(1 + 2);
  EXPECT_EQ(pair_kv_ports(different_prefix, graph).error().detail(),
            "key/value patterns 'past_key.%d' and 'past_value.%d' must share the same state prefix");
  // A template of only whitespace counts as missing. The detail is the config path of that field.
  const auto blank = config_of(fmt::format(
      R"({{"inputs": {{"past_key_names": " \t", "past_value_names": "v.%d"}}, "outputs": {{}}}})"));
  EXPECT_EQ(pair_kv_ports(blank, graph).error().detail(), "model.decoder.inputs.past_key_names");
  // The first 100 characters cover the shared prefix of the message and the start of the path.
  EXPECT_EQ(pair_kv_ports(blank, graph).error().to_string().substr(0, 100),
            "cannot synthesize compatibility pipeline metadata: missing required semantics: "
            "model.decoder.inputs.");
}

TEST(DecoderIo, FailedPairingFallsBackToTemplatesAndIsReported) {
  // Forcing a dtype mismatch makes pairing fail. decoder_io still succeeds: it expands the
  // templates for 2 layers and records the failure.
  const auto config = standard_config(2);
  auto graph = kv_graph({0, 1});
  find(graph.outputs, "present.0.key")->dtype = "float32";
  auto io = decoder_io(config, false, &graph);
  ASSERT_TRUE(io);
  ASSERT_TRUE(io->pairing_failure);
  EXPECT_EQ(strings(io->io["kv_inputs"]),
            (Names{"past_key_values.0.key", "past_key_values.0.value", "past_key_values.1.key",
                   "past_key_values.1.value"}));
  EXPECT_FALSE(io->io.contains("state_pairs"));

  // Template names the graph does not have: the pairing's reason is the error.
  const auto wrong_count = standard_config(3);
  auto failed = decoder_io(wrong_count, false, &graph);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), io->pairing_failure->detail());
}

TEST(DecoderIo, RolesFromTheDecoderSection) {
  struct Case {
    std::string_view decoder;
    std::string_view io;
  };
  // Missing roles default to input_ids and logits. When only inputs_embeds is given, no
  // token_input is written. A single present_names template gives one output per layer, and a
  // missing value template falls back to past_key_values.%d.value. With zero layers no KV entries
  // are written.
  const Case cases[] = {
      {"{}", R"({"token_input":"input_ids","logits_output":"logits"})"},
      {R"({"inputs": {"inputs_embeds": "e"}})", R"({"inputs_embeds_input":"e","logits_output":"logits"})"},
      {R"({"inputs": {"input_ids": "i", "inputs_embeds": "e", "attention_mask": "m", "position_ids": "p"},
           "outputs": {"logits": "l"}})",
       R"({"token_input":"i","inputs_embeds_input":"e","attention_mask_input":"m","position_ids_input":"p","logits_output":"l"})"},
      {R"({"num_hidden_layers": 1, "inputs": {"past_key_names": "k.%d"}, "outputs": {"present_names": "kv.%d"}})",
       R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["k.0","past_key_values.0.value"],"kv_outputs":["kv.0"]})"},
      {R"({"num_hidden_layers": 0})", R"({"token_input":"input_ids","logits_output":"logits"})"},
  };
  for (const auto& c : cases) {
    auto io = decoder_io(config_of(c.decoder), false, nullptr);
    ASSERT_TRUE(io) << c.decoder;
    EXPECT_EQ(io->io.dump(), c.io) << c.decoder;
  }
  // Three templates given: no pairing is tried, the missing one takes its default.
  auto graph = kv_graph({0});
  auto three = decoder_io(
      config_of(R"({"num_hidden_layers": 1, "inputs": {"past_key_names": "past_key_values.%d.key",
                    "past_value_names": "past_key_values.%d.value"},
                    "outputs": {"present_key_names": "present.%d.key"}})"),
      false, &graph);
  ASSERT_TRUE(three);
  EXPECT_FALSE(three->pairing_failure);
  // The value template, which was not given, defaults to present.%d.value.
  EXPECT_EQ(strings(three->io["kv_outputs"]), (Names{"present.0.key", "present.0.value"}));
}

TEST(DecoderIo, CrossAttentionForEncoderDecoder) {
  auto config = config_of(
      R"({"num_hidden_layers": 2, "inputs": {"cross_past_key_names": "ck.%d", "cross_past_value_names": "cv.%d"}})");
  // The second argument marks an encoder-decoder model. The encoder input name defaults to
  // encoder_hidden_states.
  auto io = decoder_io(config, true, nullptr);
  ASSERT_TRUE(io);
  EXPECT_EQ(io->io["encoder_hidden_states_input"], "encoder_hidden_states");
  EXPECT_EQ(strings(io->io["cross_kv_inputs"]), (Names{"ck.0", "cv.0", "ck.1", "cv.1"}));
  // Cross-KV outputs come only from the encoder section's templates, set further down.
  EXPECT_FALSE(io->io.contains("cross_kv_outputs"));
  // Without cross templates, or without a layer count: nothing of the encoder side.
  for (std::string_view decoder :
       {R"({"num_hidden_layers": 2})",
        R"({"inputs": {"cross_past_key_names": "ck.%d", "cross_past_value_names": "cv.%d"}})"}) {
    auto plain = decoder_io(config_of(decoder), true, nullptr);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->io.contains("encoder_hidden_states_input")) << decoder;
    EXPECT_FALSE(plain->io.contains("cross_kv_inputs")) << decoder;
  }
  // Filling in the encoder's cross-present templates gives outputs interleaved per layer, key then
  // value.
  config.model.encoder = GenAiEncoder{};
  config.model.encoder->outputs.cross_present_key_names = "ek.%d";
  config.model.encoder->outputs.cross_present_value_names = "ev.%d";
  EXPECT_EQ(strings(decoder_io(config, true, nullptr)->io["cross_kv_outputs"]),
            (Names{"ek.0", "ev.0", "ek.1", "ev.1"}));
}

TEST(DecoderIo, TemplatesWithoutLayerPlaceholderAreRefused) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"num_hidden_layers": 2, "inputs": {"past_key_names": ""}})",
       "invalid genai_config.json: model.decoder.inputs.past_key_names is '', but a per-layer "
       "tensor-name template must contain %d (the layer index); without it every layer would get "
       "the same name"},
      {R"({"num_hidden_layers": 2, "outputs": {"present_names": "present"}})",
       "invalid genai_config.json: model.decoder.outputs.present_names is 'present', but a "
       "per-layer tensor-name template must contain %d (the layer index); without it every layer "
       "would get the same name"},
  };
  for (const auto& [decoder, message] : cases) {
    auto io = decoder_io(config_of(decoder), false, nullptr);
    ASSERT_FALSE(io) << decoder;
    EXPECT_EQ(io.error().to_string(), message);
  }
  // An unused template is not judged: past_names overrides the key template.
  EXPECT_TRUE(decoder_io(config_of(R"({"num_hidden_layers": 1, "inputs": {"past_names": "p.%d", "past_key_names": "k"}})"),
                         false, nullptr));
  // The cross key template has no %d, so it is refused. The error kind is Invalid, unlike the
  // MissingSemantics pairing errors.
  EXPECT_EQ(decoder_io(config_of(R"({"num_hidden_layers": 2, "inputs": {"cross_past_key_names": "ck", "cross_past_value_names": "cv.%d"}})"),
                       true, nullptr)
                .error()
                .kind(),
            GenAiConfigError::Kind::Invalid);
  // The layer count is capped at 65536 before any name is expanded.
  EXPECT_EQ(decoder_io(config_of(R"({"num_hidden_layers": 100000000000})"), false, nullptr)
                .error()
                .to_string(),
            "invalid genai_config.json: model.decoder.num_hidden_layers is 100000000000, more than "
            "the 65536 layers a decoder can have here");
}

TEST(DecoderIo, ExpandedNamesAreBoundedInTotal) {
  // Six 1 KB templates over 65,536 layers made 400 MB of names (1 GB allocated) before the load
  // went on; the expansion is refused before any name is made.
  const std::string t(1000, 'x');
  // Six templates of about 1003 characters over 65536 layers come to roughly 394 MB, far past the
  // 33554432-byte (32 MiB) cap.
  auto config = config_of(fmt::format(
      R"({{"num_hidden_layers": 65536, "inputs": {{"past_key_names": "{0}k%d", "past_value_names": "{0}v%d",
           "cross_past_key_names": "{0}ck%d", "cross_past_value_names": "{0}cv%d"}},
           "outputs": {{"present_key_names": "{0}pk%d", "present_value_names": "{0}pv%d"}}}})",
      t));
  auto io = decoder_io(config, true, nullptr);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().to_string(),
            "invalid genai_config.json: the per-layer tensor names of 65536 layers would take more "
            "than 33554432 bytes; the name templates are too long");
  // One long template over few layers is refused alike.
  const std::string huge(20u << 20, 'y');
  // One 20 MiB template over 2 layers is about 40 MiB, also past the 32 MiB cap.
  EXPECT_FALSE(decoder_io(config_of(fmt::format(R"({{"num_hidden_layers": 2, "inputs": {{"past_names": "{}%d"}}}})", huge)),
                          false, nullptr));
  // Each %d is counted as up to 20 digits: 6 characters plus 2 x 18 makes 42 per layer, times 3
  // layers gives 126.
  EXPECT_EQ(expanded_names_size("a%db%d", 3), std::optional<std::uint64_t>(3 * (6 + 36)));
  // 10 bytes times UINT64_MAX layers overflows, so no size is returned.
  EXPECT_FALSE(expanded_names_size(std::string(10, 'a'), UINT64_MAX));

  // The largest decoder with the default names, and with cross-attention names, still expands.
  auto largest = decoder_io(config_of(R"({"num_hidden_layers": 65536, "inputs": {"cross_past_key_names": "past_key_values.%d.cross_key", "cross_past_value_names": "past_key_values.%d.cross_value"}})"),
                            true, nullptr);
  ASSERT_TRUE(largest) << largest.error().to_string();
  EXPECT_EQ(largest->io["kv_inputs"].size(), 2u * 65536);
  EXPECT_EQ(largest->io["cross_kv_inputs"].back(), "past_key_values.65535.cross_value");
}

}  // namespace
}  // namespace corvane::genai_config
