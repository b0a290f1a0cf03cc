#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "onnx/loader/function_inline.h"
#include "onnx/loader/loader.h"
#include "common/allocation_count.h"
#include "common/memory_limit.h"
#include "onnx/hostile_models.h"
#include "onnx/model_text.h"

namespace corvane::onnx {
namespace {

using testing::load_text;
using testing::model_text;

std::string load_bytes(std::vector<std::uint8_t> bytes) {
  auto loaded = loader::load_model(bytes, "");
  return loaded ? std::string("loaded") : loaded.error().to_string();
}

TEST(LoadModel, StepsRunInOrderAndTheFirstFailureWins) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  const Case cases[] = {
      {"", "illegal ONNX model: ir_version 0 is invalid."},
      {"ir_version: 0 graph { node { op_type: \"X\" } }", "illegal ONNX model: ir_version 0 is invalid."},
      {"ir_version: 7 graph { }", "illegal ONNX model: ir_version 7 requires at least one opset_import"},
      {"ir_version: 3", "illegal ONNX model: ir_version 3 requires at least one opset_import"},
      {"ir_version: 7 opset_import { domain: \"\" version: 17 }",
       "graph construction failed: ModelProto has no graph"},
      {"ir_version: 2 graph { node { op_type: \"Relu\" input: \"x\" output: \"y\" } input { name: \"x\" } }",
       "illegal ONNX model: operator ai.onnx::Relu at node <unnamed node #0> uses domain 'ai.onnx' but no"},
      // The producer check runs before building, which would refuse the initializer.
      {model_text("input { name: \"x\" } initializer { name: \"w\" data_type: 0 } node { op_type: \"Neg\" output: "
                  "\"x\" }"),
       "illegal ONNX model: value 'x' has multiple producers (graph input and output of <unnamed node #0>)"},
      // A cycle is the IR validation's finding, not the tensor-source check's.
      {model_text("node { op_type: \"Neg\" input: \"b\" output: \"a\" } node { op_type: \"Neg\" input: \"a\" "
                  "output: \"b\" }"),
       "graph construction failed: [CycleDetected]"},
      {model_text("node { op_type: \"Neg\" input: \"ghost\" output: \"y\" } output { name: \"y\" }"),
       "illegal ONNX model: operator ai.onnx::Neg at node <unnamed node #0> consumes tensor 'ghost'"},
      {model_text("node { op_type: \"Loop\" domain: \"com.x\" attribute { name: \"body\" g { } } }",
                  "opset_import { domain: \"com.x\" version: 1 }"),
       "unsupported ONNX model: operator com.x::Loop at node <unnamed node #0> carries a subgraph attribute 'body'"},
      {model_text("initializer { name: \"w\" data_type: 1 dims: 1 float_data: 1 } node { op_type: \"Neg\" output: "
                  "\"w\" }"),
       "illegal ONNX model: tensor 'w' is declared as an initializer but is also produced as an output of node "
       "<unnamed node #0>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(load_text(c.text), ::testing::StartsWith(c.prefix));
  }
  EXPECT_THAT(load_bytes({0xFF, 0xFF}), ::testing::StartsWith("failed to parse ONNX protobuf: "));
  EXPECT_THAT(load_bytes({}), ::testing::StartsWith("illegal ONNX model: ir_version 0 is invalid."));
}

TEST(LoadModel, LoadedGraphCarriesInitializersShapesAndTheStore) {
  const auto bytes = testing::model_bytes(model_text(
      "input { name: \"x\" type { tensor_type { elem_type: 1 shape { dim { dim_param: \"B\" } dim { dim_value: 2 } "
      "} } } } "
      "initializer { name: \"w\" data_type: 1 dims: 2 float_data: 1 float_data: 2 } "
      "node { name: \"add\" op_type: \"Add\" input: \"x\" input: \"w\" output: \"y\" } "
      "output { name: \"y\" type { tensor_type { elem_type: 1 } } }"));
  auto loaded = loader::load_model(bytes, "");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const ir::Graph& g = loaded->graph;
  ASSERT_EQ(g.initializers.size(), 1u);
  const auto& [id, data] = *g.initializers.begin();
  EXPECT_EQ(g.value(id).name, "w");
  const auto weights = loaded->weight_store->initializer_bytes(data);
  ASSERT_TRUE(weights);
  EXPECT_EQ(weights->size(), 8u);
  EXPECT_EQ(loaded->weight_store->initializers.at(id), data);
  EXPECT_EQ(g.inputs.size(), 1u);
  EXPECT_EQ(g.value(g.inputs[0]).dims.size(), 2u);
  EXPECT_EQ(*g.topological_order(), (std::vector<ir::NodeId>{ir::NodeId{0}}));
}

TEST(LoadModel, FunctionsAreInlinedBeforeTheChecks) {
  // The function body uses a domain only the function imports; after inlining the model does.
  EXPECT_EQ(load_text("ir_version: 8 opset_import { domain: \"local\" version: 1 } graph { input { name: \"x\" } "
                      "node { op_type: \"F\" domain: \"local\" input: \"x\" output: \"y\" } output { name: \"y\" } } "
                      "functions { name: \"F\" domain: \"local\" input: \"X\" output: \"Y\" "
                      "opset_import { domain: \"com.microsoft\" version: 1 } "
                      "node { op_type: \"FastGelu\" domain: \"com.microsoft\" input: \"X\" output: \"Y\" } }"),
            "loaded");
}

TEST(LoadModel, RunningOutOfMemoryRefusesTheModelInsteadOfEndingTheProcess) {
  // A 16 MB uint8 initializer: decoding copies its payload, and so does the weight store; with
  // 8 MB to spare one of them runs out.
  constexpr std::size_t kSize = std::size_t{16} << 20;
  const std::vector<std::uint8_t> header{0x08, 0x80, 0x80, 0x80, 0x08, 0x10, 0x02, 0x42, 0x01, 'w', 0x4A};
  const std::vector<std::uint8_t> size{0x80, 0x80, 0x80, 0x08};
  const std::size_t tensor_size = header.size() + size.size() + kSize;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(tensor_size + 32);
  bytes = {0x08, 0x08, 0x42, 0x02, 0x10, 0x11};  // ir_version 8, opset_import { version: 17 }
  auto put_len = [&](std::size_t n) {
    do {
      bytes.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
      n >>= 7;
    } while (n != 0);
  };
  bytes.push_back(0x3A);  // graph
  put_len(1 + 4 + tensor_size);
  bytes.push_back(0x2A);  // initializer
  put_len(tensor_size);
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), size.begin(), size.end());
  bytes.resize(bytes.size() + kSize, 7);

  test_support::fail_allocations_beyond(std::size_t{8} << 20);
  auto loaded = loader::load_model(bytes, "");
  test_support::fail_allocations_beyond(0);
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().to_string(), ::testing::HasSubstr("ran out of memory while loading the model"));
  EXPECT_EQ(load_bytes(bytes), "loaded");
}

// A chain of `count` If nodes, each with a one-node then and else branch reading the previous
// output from the enclosing graph: many tiny subgraphs, in binary form (the text converter
// would take longer than the load).
std::vector<std::uint8_t> if_chain(int count) {
  using testing::len_field;
  auto text = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // ValueInfoProto { name, type { tensor_type { elem_type, shape? } } }
  auto value_info = [&](std::uint8_t tag, std::string_view name, std::uint8_t elem, std::vector<std::uint8_t> shape) {
    std::vector<std::uint8_t> tensor{0x08, elem};
    if (!shape.empty()) tensor = join({tensor, len_field(0x12, shape)});
    return len_field(tag, join({len_field(0x0A, text(name)), len_field(0x12, len_field(0x0A, tensor))}));
  };
  auto branch = [&](std::string_view attr, std::string_view op, const std::string& in, const std::string& out) {
    const auto node = len_field(0x0A, join({len_field(0x0A, text(in)), len_field(0x12, text(out)),
                                            len_field(0x22, text(op))}));
    const auto graph = join({node, value_info(0x62, out, 1, {})});
    // AttributeProto { name, g, type: GRAPH }
    return len_field(0x2A, join({len_field(0x0A, text(attr)), len_field(0x32, graph), {0xA0, 0x01, 0x05}}));
  };
  std::vector<std::uint8_t> graph;
  std::string previous = "x";
  for (int i = 0; i < count; ++i) {
    const std::string out = "y" + std::to_string(i);
    const auto node = len_field(0x0A, join({len_field(0x0A, text("c")), len_field(0x12, text(out)),
                                            len_field(0x22, text("If")),
                                            branch("then_branch", "Identity", previous, "t" + std::to_string(i)),
                                            branch("else_branch", "Neg", previous, "e" + std::to_string(i))}));
    graph.insert(graph.end(), node.begin(), node.end());
    previous = out;
  }
  const auto dims = join({len_field(0x0A, {0x08, 0x02}), len_field(0x0A, {0x08, 0x03})});
  graph = join({graph, value_info(0x5A, "c", 9, {}), value_info(0x5A, "x", 1, dims), value_info(0x62, previous, 1, {})});
  return join({{0x08, 0x08, 0x42, 0x02, 0x10, 0x11}, len_field(0x3A, graph)});
}

TEST(LoadModel, ManySmallSubgraphsLoadInBoundedMemory) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  // 20,000 If nodes (40,000 branches) in a 3 MB file. Each node's message is freed as soon as
  // it is built, and the graph and its inference keep little per subgraph: the load needs about
  // 85 MB. It took 160 to 200 MB when the decoded model was held to the end; the cap lies well
  // between the two, away from the allocator's noise on either side.
  const auto bytes = if_chain(20'000);
  const int outcome = test_support::run_with_memory_headroom(std::size_t{130} << 20, [&] {
    auto loaded = loader::load_model(bytes, "");
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().to_string().c_str());
      return 1;
    }
    const auto& g = loaded->graph;
    const ir::Value& y = g.value(g.outputs.at(0));
    return y.dims == std::vector<ir::Dim>{ir::Dim::known(2), ir::Dim::known(3)} ? 0 : 2;
  });
  EXPECT_EQ(outcome, 0) << "1: refused, 2: another shape, 102: an exception escaped, negative: ended by a signal";
}

// Loads `bytes` within a budget of its size and checks that what the load charged is what it
// held at its peak, the allocator's rounding aside. Returns what was charged at the peak.
std::size_t load_charging_what_it_holds(const std::vector<std::uint8_t>& bytes) {
  auto budget = loader::proto::decode_budget(bytes.size());
  bool loaded = false;
  const std::uint64_t allocated = test_support::peak_allocated_bytes([&] {
    auto model = loader::load_model_within(bytes, "", budget);
    if (!model) ADD_FAILURE() << model.error().to_string();
    loaded = model.has_value();
  });
  EXPECT_TRUE(loaded);
  EXPECT_LE(allocated, budget.peak() * 5 / 4);
  EXPECT_GE(allocated, budget.peak() * 3 / 4);
  return budget.peak();
}

struct ModelCase {
  const char* what;
  std::vector<std::uint8_t> bytes;
};

// Valid graphs of the most compact constructs load, with what they cost in proportion to their
// size well inside the bound's factor (so they load at any size, the bound's fixed slack aside),
// and what the load charges covers what it really allocates (so hostile models stay bounded).
TEST(LoadModel, CompactValidGraphsLoadWithinTheirCharges) {
  const ModelCase cases[] = {
      {"100,000 Adds with short names", testing::hostile::add_chain(100'000)},
      {"100,000 Reshapes", testing::hostile::reshape_chain(100'000)},
      {"40,000 Adds with a scalar initializer each", testing::hostile::add_scalar_chain(40'000)},
      {"15,000 Ifs of two one-node branches", if_chain(15'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Three quarters of the factor alone, without the bound's slack: a graph of a million such
    // nodes loads just as well.
    EXPECT_LE(load_charging_what_it_holds(c.bytes), loader::proto::kDecodeGrowth * c.bytes.size() * 3 / 4);
  }
}

TEST(LoadModel, ValuesBeyondTheReservedRoomAreChargedForWhatTheArenaHolds) {
  // Room is reserved for the values a graph's inputs, initializers and node outputs name; values
  // only value-info entries or node inputs name come beyond it, and the arena grows for them.
  const ModelCase cases[] = {
      {"200,000 value-info entries of their own", testing::hostile::model(testing::hostile::float_values(0x6A, "v", 200'000))},
      {"200,000 graph inputs", testing::hostile::typed_inputs(200'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load_charging_what_it_holds(c.bytes);
  }
}

TEST(LoadModel, TextsTheStoreTakesOverStayCharged) {
  // The store takes a String initializer's texts over from the decoded model instead of copying
  // them: freeing the decoded model does not give them back, as the loaded model holds them.
  constexpr std::size_t kTexts = 100'000;
  const std::string each(24, 't');
  const auto bytes = testing::hostile::strings(kTexts, each);
  auto budget = loader::proto::decode_budget(bytes.size());
  auto loaded = loader::load_model_within(bytes, "", budget);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->graph.initializers.begin()->second.as_inline()->texts().size(), kTexts);
  EXPECT_GE(budget.used(), kTexts * (sizeof(std::string) + each.size() + 1));
}

TEST(LoadModel, NamesTakeNoAllocationOfTheirOwn) {
  // A graph input costs its decoded type; the checks' and the builder's name indexes are flat
  // tables, so 100,000 short names are indexed without an allocation each (node-based maps made
  // two more per input, and took a few times longer on millions of inputs).
  constexpr std::size_t kInputs = 100'000;
  const auto bytes = testing::hostile::typed_inputs(kInputs);
  std::expected<loader::LoadedModel, loader::LoadError> loaded = std::unexpected(loader::LoadError::GraphBuild{""});
  const auto allocations = test_support::count_allocations([&] { loaded = loader::load_model(bytes, ""); });
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->graph.inputs.size(), kInputs);
  EXPECT_LT(allocations, kInputs * 3 / 2);
}

TEST(LoadModel, MillionsOfDimensionsAreCountedNotStored) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  // Shapes of millions of dimensions, each a few bytes: stored, they take ten to fifty times the
  // file. The decoder keeps the first few and counts the rest, so the builder still names the
  // whole count while the load fits in 24 MB beyond the file.
  using testing::len_field;
  auto repeat = [](const std::vector<std::uint8_t>& unit, std::size_t n) {
    std::vector<std::uint8_t> out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
  };
  // ValueInfoProto { name, type { tensor_type { elem_type: FLOAT shape { <dims> } } } }
  auto value_info = [&](const std::string& name, const std::vector<std::uint8_t>& dims) {
    std::vector<std::uint8_t> tensor_type{0x08, 0x01};
    const auto shape = len_field(0x12, dims);
    tensor_type.insert(tensor_type.end(), shape.begin(), shape.end());
    auto out = len_field(0x0A, std::vector<std::uint8_t>(name.begin(), name.end()));
    const auto type = len_field(0x12, len_field(0x0A, tensor_type));
    out.insert(out.end(), type.begin(), type.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> graph;
    std::string message;
  };
  // TensorProto { dims: [1 x 4M] packed, data_type: FLOAT, name: "w", raw_data: 4 bytes }
  std::vector<std::uint8_t> tensor = len_field(0x0A, std::vector<std::uint8_t>(4'000'000, 0x01));
  tensor.insert(tensor.end(), {0x10, 0x01, 0x42, 0x01, 'w', 0x4A, 0x04, 0, 0, 0, 0});
  const Case cases[] = {
      {"value info of two million dimensions", len_field(0x6A, value_info("big", repeat({0x0A, 0x02, 0x08, 0x01}, 2'000'000))),
       "value-info 'big' has 2000000 dimensions, more than the limit of 64"},
      {"graph input of five million empty dimensions", len_field(0x5A, value_info("x", repeat({0x0A, 0x00}, 5'000'000))),
       "value-info 'x' has 5000000 dimensions, more than the limit of 64"},
      {"initializer of four million dimensions", len_field(0x2A, tensor),
       "initializer 'w' has 4000000 dimensions, more than the limit of 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes{0x08, 0x08, 0x42, 0x02, 0x10, 0x11};
    const auto graph = len_field(0x3A, c.graph);
    bytes.insert(bytes.end(), graph.begin(), graph.end());
    const int outcome = test_support::run_with_memory_headroom(std::size_t{24} << 20, [&] {
      auto loaded = loader::load_model(bytes, "");
      if (loaded) return 1;
      const std::string text = loaded.error().to_string();
      std::fprintf(stderr, "%s\n", text.c_str());
      return text.find(c.message) != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(outcome, 0) << "1: loaded, 2: another error, 102: an exception escaped, negative: ended by a signal";
  }
}

// Loads `bytes` within its load budget in a child capped just above the bound, counting what the
// load allocates: 0 when it loads and `loaded_right` holds (or is refused with `refused` in its
// error, when given) without allocating past the bound.
constexpr const char* kCappedChildOutcomes =
    "1: loaded or refused against the expectation, 2: another error, 3: wrong result, "
    "4: allocated past the bound, 102: an exception escaped, negative: ended by a signal";

template <typename Check>
int load_in_capped_child(std::span<const std::uint8_t> bytes, std::string_view refused, Check loaded_right) {
  const std::uint64_t bound = loader::proto::decode_budget(bytes.size()).limit();
  return test_support::run_with_memory_headroom(bound + (std::size_t{16} << 20), [&] {
    auto budget = loader::proto::decode_budget(bytes.size());
    std::expected<loader::LoadedModel, loader::LoadError> loaded = std::unexpected(loader::LoadError::GraphBuild{""});
    const std::uint64_t allocated =
        test_support::peak_allocated_bytes([&] { loaded = loader::load_model_within(bytes, "", budget); });
    if (allocated > bound) return 4;
    if (loaded) return !refused.empty() ? 1 : loaded_right(loaded->graph) ? 0 : 3;
    const std::string text = loaded.error().to_string();
    std::fprintf(stderr, "%s\n", text.c_str());
    if (refused.empty()) return 1;
    return text.find(refused) != std::string::npos ? 0 : 2;
  });
}

TEST(LoadModel, TheWholeLoadStaysWithinOneBudgetInProportionToTheFile) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  // Each model decodes within its allowance, but what was built from it afterwards (facts for
  // every absent input, copies of every text, converted attributes) once took two to three times
  // more again. The load charges all of it to one budget: a model either loads within it or is
  // refused naming the bound, and what it really allocates stays within the bound (counted, in a
  // child capped just above it).
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string_view expected;  // a part of the error, or empty when the model loads
  };
  const Case cases[] = {
      {"four million absent inputs to one Concat (8 MB)", testing::hostile::concat_of_absent_inputs(4'000'000), ""},
      {"four million empty strings (8 MB)", testing::hostile::empty_strings(4'000'000), ""},
      {"a million attributes on one node (19 MB)", testing::hostile::many_attributes(1'000'000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_in_capped_child(c.bytes, c.expected,
                                   [](const ir::Graph& g) {
                                     const auto* tensor =
                                         g.initializers.empty() ? nullptr : g.initializers.begin()->second.as_inline();
                                     return tensor == nullptr || tensor->texts().size() == 4'000'000;
                                   }),
              0)
        << kCappedChildOutcomes;
  }
}

TEST(LoadModel, KnownContentsAndInlinedCopiesStayWithinTheBound) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  // Known contents (a shape tensor of up to 1,024 elements) read by many nodes, or joined by one,
  // once took a copy per reader: kilobytes for each three-byte reference. A node read a copy of
  // each input's shape too. Function inlining and
  // a Split of many outputs built what they made before charging it. Each model now loads within
  // its bound or is refused before passing it (counted, in a child capped just above it).
  constexpr std::string_view kRefused = "would take the model's load past its bound of";
  using testing::hostile::Bytes;
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<ir::Dim> output;  // the graph output's shape when it loads
    std::string_view refused = {};  // a part of the error when it is refused
  };
  const auto known = [](std::initializer_list<std::int64_t> dims) {
    std::vector<ir::Dim> out;
    for (const std::int64_t d : dims) out.push_back(ir::Dim::known(d));
    return out;
  };
  const Case cases[] = {
      {"200,000 Identities of one float32[1024] initializer (4.7 MB)",
       testing::hostile::identities_of_one_initializer(200'000), known({1024})},
      {"one Sum of 200,000 inputs naming it (0.6 MB)", testing::hostile::fan_in_of_one_initializer("Sum", 200'000, 1),
       known({1024})},
      {"one Sum of 200,000 inputs naming a rank-64 input (0.6 MB)", testing::hostile::fan_in_of_one_input("Sum", 200'000, 64),
       std::vector<ir::Dim>(64, ir::Dim::known(2))},
      {"one Concat of 20,000 inputs naming an int64[1024] initializer (68 KB)",
       testing::hostile::fan_in_of_one_initializer("Concat", 20'000, 7, testing::hostile::axis_zero()),
       known({20'000 * 1024})},
      {"a 100-node function called by a 100,000-node chain (2.8 MB)", testing::hostile::function_chain(100, 100'000), {},
       "inlining model-local functions"},
      {"a Split of a rank-64 input into 200,000 outputs (1.7 MB)", testing::hostile::wide_split(64, 200'000), {},
       kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_in_capped_child(c.bytes, c.refused, [&](const ir::Graph& g) { return g.value(g.outputs.at(0)).dims == c.output; }),
              0)
        << kCappedChildOutcomes;
  }
}

TEST(LoadModel, SymbolicDimensionsFreshSymbolsAndInlinedNamesStayWithinTheBound) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  // A polynomial dimension holds a kilobyte or two, once counted as the size of its expression
  // and copied with every type and buffer that held it; fresh symbols, their records in the
  // graph and the inliner's names were not counted at all. These small valid files took up to
  // thirty times their bound. Each now loads within it or is refused before passing it (counted,
  // in a child capped just above it).
  namespace symbolic = testing::hostile::symbolic;
  constexpr std::string_view kRefused = "would take the model's load past its bound of";
  struct Case {
    const char* what;
    testing::hostile::Bytes bytes;
    std::size_t rank = 0;           // the graph output's rank when it loads
    std::string_view refused = {};  // a part of the error when it is refused
  };
  const Case cases[] = {
      {"1,000 buffers of 1,024 polynomials", symbolic::contents_fan_out(1000), 1},
      {"1,000 Relus over 1,024 polynomial dims", symbolic::type_chain(1000), 1024},
      {"10 Ifs whose branches join 1,000 outer names of 1,024 unknown elements",
       symbolic::ifs_joining_outer_names(10, 1000), 0, kRefused},
      {"2,000 Unsqueezes by 1,024 unknown axes", symbolic::unsqueezes_by_unknown_axes(2000), 0, kRefused},
      {"1,000 Ifs whose branches reshape by 1,024 outer polynomials",
       symbolic::ifs_reshaping_by_outer_polynomials(1000), 0, kRefused},
      {"a function of a 1,000-way Split called 1,000 times", testing::hostile::wide_split_function(1000, 1000), 0,
       "inlining model-local functions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_in_capped_child(c.bytes, c.refused,
                                   [&](const ir::Graph& g) { return g.value(g.outputs.at(0)).dims.size() == c.rank; }),
              0)
        << kCappedChildOutcomes;
  }
}

TEST(LoadModel, AFunctionCalledThousandsOfTimesNearTheInlineBoundLoads) {
  // Exporters that keep modules as functions call them thousands of times. The inliner's own
  // bound caps the copies it makes; the names it holds while it runs are the load's to bound.
  // Charged to the inline bound as well, they refused this valid 1.8 MB model of 6,600 calls,
  // whose copies take 95% of that bound, although its whole load stays well within its own.
  const auto bytes = testing::hostile::attention_head_splits(6600);
  const auto model = loader::decode_model(bytes);
  ASSERT_TRUE(model) << model.error().to_string();
  const auto inline_budget = loader::function_inline::InlineBudget::for_model(*model);
  loader::function_inline::InlineWork work;
  auto inlined = loader::function_inline::inline_model_functions(*model, inline_budget, &work);
  ASSERT_TRUE(inlined) << inlined.error().to_string();
  EXPECT_GT(work.bytes, inline_budget.bytes.limit() * 9 / 10);

  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  EXPECT_EQ(load_in_capped_child(bytes, {},
                                 [](const ir::Graph& g) {
                                   const auto& dims = g.value(g.outputs.at(0)).dims;
                                   return dims.size() == 4 && dims[1] == ir::Dim::known(8) && dims[3] == ir::Dim::known(64);
                                 }),
            0)
      << kCappedChildOutcomes;
}

}  // namespace
}  // namespace corvane::onnx
