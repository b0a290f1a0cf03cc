/*
 * Tests for model-loading helpers: reading raw little-endian f32 weight files, turning session I/O
 * descriptions into graph-port records, choosing a connector namespace from configuration or a
 * path, sizing an embedder matrix, and loading ONNX graphs in binary and text form. Each test
 * builds its input inline or in a TempDir, calls one helper, and checks either the decoded values
 * or the exact error text. The load test also reads initializer bytes back through the loaded
 * weight store.
 */
#include "engine/load_helpers.h"

#include <bit>
#include <limits>

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "package_dir.h"

namespace corvane::engine {
namespace {

using ort::SessionIoInfo;
using ort::TensorElementType;
using testing::TempDir;

TEST(ReadF32Weights, DecodesLittleEndianFloats) {
  TempDir dir;
  // 1.0f, -2.5f, +inf, smallest subnormal, NaN with payload
  const std::string bytes("\x00\x00\x80\x3f"
                          "\x00\x00\x20\xc0"
                          "\x00\x00\x80\x7f"
                          "\x01\x00\x00\x00"
                          "\x01\x00\xc0\x7f",
                          20);
  // The file holds 20 bytes, read as five 4-byte floats.
  auto got = read_f32_weights(dir.write("w.bin", bytes), 20);
  ASSERT_TRUE(got) << got.error().chain();
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0], 1.0f);
  EXPECT_EQ((*got)[1], -2.5f);
  EXPECT_EQ((*got)[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ((*got)[3], std::numeric_limits<float>::denorm_min());
  // NaN never compares equal to itself, so the last value is checked by its bits, which also
  // proves the payload bits are kept.
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*got)[4]), 0x7fc00001u);

  // A file of zero bytes decodes to an empty vector, not an error.
  auto empty = read_f32_weights(dir.write("empty.bin"), 20);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ReadF32Weights, RejectsPartialFloatsAndUnreadableFiles) {
  TempDir dir;
  const auto ten = dir.write("ten.bin", std::string(10, '\0'));
  // 10 bytes leave 10 mod 4 = 2 bytes over, so the whole file is refused and the message reports
  // its length.
  auto got = read_f32_weights(ten, 16);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "f32 weight file '" + common::display_path(ten) + "' has byte length 10, which is not divisible by 4");

  // A missing path and a directory give the same outer message, and each keeps the underlying read
  // failure as a non-empty cause.
  for (const auto& path : {dir / "missing.bin", dir.mkdir("folder.bin")}) {
    auto bad = read_f32_weights(path, 16);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Failed to read f32 weights from '" + common::display_path(path) + "'");
    ASSERT_NE(bad.error().cause(), nullptr);
    EXPECT_FALSE(bad.error().cause()->message().empty());
  }
}

TEST(GraphPorts, DescribesEveryPortInOrder) {
  const std::vector<SessionIoInfo> infos = {
      {"input_ids", TensorElementType::Int64, {-1, -1}},
      {"past_key_values.0.key", TensorElementType::Float16, {1, 4, -1, 64}},
      {"scalar", TensorElementType::Bool, {}},
      {"zero", TensorElementType::Float8E4M3, {0, 3}},
  };
  // Symbolic dims (−1) become nullopt and fixed dims, 0 included, stay. A scalar's empty shape
  // stays empty, and ports keep their input order.
  const std::vector<GraphPort> expected = {
      {"input_ids", "int64", {std::nullopt, std::nullopt}},
      {"past_key_values.0.key", "float16", {1, 4, std::nullopt, 64}},
      {"scalar", "bool", {}},
      {"zero", "float8_e4m3fn", {0, 3}},
  };
  EXPECT_EQ(graph_ports(infos), expected);
  EXPECT_TRUE(graph_ports({}).empty());
}

TEST(GraphPorts, NamesEveryElementType) {
  const std::pair<TensorElementType, const char*> names[] = {
      {TensorElementType::Float32, "float32"},   {TensorElementType::Float16, "float16"},
      {TensorElementType::BFloat16, "bfloat16"}, {TensorElementType::Float8E4M3, "float8_e4m3fn"},
      {TensorElementType::Float8E5M2, "float8_e5m2"}, {TensorElementType::Int8, "int8"},
      {TensorElementType::Int16, "int16"},       {TensorElementType::Int32, "int32"},
      {TensorElementType::Int64, "int64"},       {TensorElementType::Uint8, "uint8"},
      {TensorElementType::Uint16, "uint16"},     {TensorElementType::Uint32, "uint32"},
      {TensorElementType::Uint64, "uint64"},     {TensorElementType::Bool, "bool"},
  };
  for (const auto& [type, name] : names) EXPECT_EQ(graph_port_type_name(type), name);
}

TEST(ConnectorNamespace, ConfiguredElseLastPathComponent) {
  // The last real path component is used once trailing slashes and "." are dropped. Paths with no
  // such component ("/", "", ".", "models/..") fall back to a fixed name. The invalid trailing
  // byte is replaced while the valid multi-byte character before it passes through.
  const std::pair<std::string, std::string> cases[] = {
      {"/models/qwen", "qwen"},
      {"models/qwen/", "qwen"},
      {"models/qwen/.", "qwen"},
      {"./qwen", "qwen"},
      {"qwen", "qwen"},
      {"/", "corvane-model"},
      {"", "corvane-model"},
      {".", "corvane-model"},
      {"models/..", "corvane-model"},
      {"/models/caf\xc3\xa9\xff", "caf\xc3\xa9\xef\xbf\xbd"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(connector_namespace(std::nullopt, path), expected) << path;
  }
  EXPECT_EQ(connector_namespace(std::string("tenant-a"), "/models/qwen"), "tenant-a");
  // Only an absent setting falls back to the path: a configured empty string is kept as an empty
  // namespace.
  EXPECT_EQ(connector_namespace(std::string(), "/models/qwen"), "");
}

TEST(EmbedderMatrix, TakesWeightsOfExactlyVocabTimesHidden) {
  // 6 weights = vocab 3 × hidden 2, so the matrix is accepted.
  auto ok = speculative::embedder_matrix(std::vector<float>(6, 1.5f), 3, 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->vocab, 3u);
  EXPECT_EQ(ok->hidden, 2u);
  EXPECT_EQ(ok->data.size(), 6u);

  auto short_by_one = speculative::embedder_matrix(std::vector<float>(5), 3, 2);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().message(), "embedder weight length 5 != vocab 3 * hidden 2");

  auto empty = speculative::embedder_matrix({}, 3, 2);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "embedder weight length 0 != vocab 3 * hidden 2");

  // A product that overflows never matches.
  const std::uint64_t huge = std::uint64_t{1} << 33;
  // 2^33 × 2^33 = 2^66 wraps to 0 in 64 bits, which would match the empty vector if the product
  // were computed unchecked. The test requires a mismatch and the unwrapped operands in the
  // message.
  auto overflow = speculative::embedder_matrix(std::vector<float>(0), huge, huge);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "embedder weight length 0 != vocab 8589934592 * hidden 8589934592");
}

}  // namespace
}  // namespace corvane::engine

namespace corvane::engine {
namespace {

TEST(LoadOnnxModelFile, LoadsBinaryAndTextFormatGraphsWithTheirWeights) {
  TempDir dir;
  const std::filesystem::path binary = CORVANE_FIXTURES_DIR "/standard/decoder.onnx";
  // The same tiny graph twice: as text format in the package folder, and as the binary fixture.
  const auto text = dir.write("tiny.onnx.textproto", R"(
ir_version: 8
opset_import { domain: "" version: 17 }
graph {
  name: "g"
  initializer { name: "w" data_type: 1 dims: 2 float_data: 1.5 float_data: -2 }
  node { op_type: "Add" input: "x" input: "w" output: "y" }
  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } }
  output { name: "y" type { tensor_type { elem_type: 1 shape { dim { dim_value: 2 } } } } }
}
)");
  struct Case {
    std::filesystem::path path;
    std::string initializer;
    std::size_t bytes;
  };
  // The text graph's initializer "w" holds 2 floats (8 bytes). The binary fixture's embed_tokens
  // holds 32000 × 64 float32 values at 4 bytes each.
  for (const Case& c : {Case{text, "w", 8}, Case{binary, "embed_tokens", 32000u * 64u * 4u}}) {
    SCOPED_TRACE(c.path.string());
    auto loaded = load_onnx_model_file(c.path);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const onnx::ir::TensorData* found = nullptr;
    // Initializers are keyed by value id, so each name is found through graph.value(id).
    for (const auto& [id, tensor] : loaded->graph.initializers) {
      if (loaded->graph.value(id).name == c.initializer) found = &tensor;
    }
    ASSERT_NE(found, nullptr);
    const auto bytes = loaded->weight_store->initializer_bytes(*found);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), c.bytes);
  }

  auto missing = load_onnx_model_file(dir / "missing.onnx");
  ASSERT_FALSE(missing);
  // Passing a directory must fail with a message that names it as a directory.
  auto directory = load_onnx_model_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().to_string().find("directory"), std::string::npos)
      << directory.error().to_string();
}

}  // namespace
}  // namespace corvane::engine
