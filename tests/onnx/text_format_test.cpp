/*
 * Checks that ONNX TextFormat becomes the same protobuf binary through two converters,
 * textproto_to_binary and loader::textproto_to_model_bytes, compared against checked-in .bin files
 * and against bytes worked out by hand. The two must also agree when they fail: malformed text and
 * nesting past the recursion limit give the parser's own message, with each converter adding its
 * own prefix. Empty or comment-only text yields empty bytes, bytes fields take any bytes, and
 * string fields refuse invalid UTF-8. The schema test checks that both sides share one descriptor
 * pool holding the ONNX schema, and that protobuf's generated pool was left untouched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "onnx/loader/text_format.h"
#include "onnx/std/schema.h"
#include "onnx/std/text_format.h"

namespace corvane::onnx {
namespace {

// Uses EXPECT rather than ASSERT, so an unopenable file is reported and yields an empty string.
// Callers that need content then assert it is non-empty.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes space-separated lowercase pairs, e.g. {0x08, 0x08} gives "08 08", so a failed comparison
// shows where the bytes diverge.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
  return out;
}

// Opens node, attribute and g once per level and then closes them all. Depth 1 gives "ir_version:
// 8 graph { node { attribute { g { } } } }".
std::string nested_subgraphs(int depth) {
  std::string text = "ir_version: 8 graph { ";
  for (int i = 0; i < depth; ++i) text += "node { attribute { g { ";
  for (int i = 0; i < depth; ++i) text += "} } } ";
  return text + "}";
}

TEST(TextFormat, ModelsConvertToTheirIndependentBinaryEncoding) {
  const std::filesystem::path dir = CORVANE_ONNX_TEXT_MODELS;
  for (const char* name : {"helper_model", "ir13_fields"}) {
    SCOPED_TRACE(name);
    const std::string text = read_file(dir / (std::string(name) + ".textproto"));
    const std::string expected = read_file(dir / (std::string(name) + ".bin"));
    ASSERT_FALSE(expected.empty());

    auto library = textproto_to_binary(text);
    ASSERT_TRUE(library) << library.error().to_string();
    EXPECT_EQ(hex(*library), hex({reinterpret_cast<const std::uint8_t*>(expected.data()),
                                  expected.size()}));

    // The loader's converter must match the library's output byte for byte, not merely produce an
    // equivalent message.
    auto loader = loader::textproto_to_model_bytes(text);
    ASSERT_TRUE(loader) << loader.error().to_string();
    EXPECT_EQ(*loader, *library);
  }
}

// Expected bytes worked out by hand from the format's field numbers.
TEST(TextFormat, FieldsEncodeWithTheFormatsNumbers) {
  struct Case {
    const char* text;
    const char* hex;
  };
  // Each tag is the field number times 8 plus the wire type. "08 08" is field 1 as a varint
  // holding 8. 0x3a is field 7, length-delimited, followed by its length 05. "ca 01" is the varint
  // 202, i.e. field 25, length-delimited.
  const Case cases[] = {
      {"ir_version: 8", "08 08"},
      {"graph { node { overload: \"x\" } }", "3a 05 0a 03 42 01 78"},
      {"functions { attribute_proto { name: \"a\" } }", "ca 01 05 5a 03 0a 01 61"},
      {"functions { value_info { name: \"v\" } }", "ca 01 05 62 03 0a 01 76"},
      {"functions { overload: \"o\" }", "ca 01 03 6a 01 6f"},
      {"graph { node { attribute { type: TENSORS } } }", "3a 07 0a 05 2a 03 a0 01 09"},
      // Repeated scalars are packed.
      {"graph { node { attribute { ints: [1, 2] } } }", "3a 08 0a 06 2a 04 42 02 01 02"},
      // Default values are not written.
      {"ir_version: 0 producer_name: \"\"", ""},
  };
  for (const Case& c : cases) {
    auto bytes = textproto_to_binary(std::string_view(c.text));
    ASSERT_TRUE(bytes) << c.text << ": " << bytes.error().to_string();
    EXPECT_EQ(hex(*bytes), c.hex) << c.text;
  }
}

TEST(TextFormat, EmptyTextGivesEmptyBytes) {
  // Whitespace and # comments alone parse to an empty message, which serializes to zero bytes.
  for (const char* text : {"", "  \n# only a comment\n\t"}) {
    auto library = textproto_to_binary(std::string_view(text));
    ASSERT_TRUE(library);
    EXPECT_TRUE(library->empty());
    auto loader = loader::textproto_to_model_bytes(text);
    ASSERT_TRUE(loader);
    EXPECT_TRUE(loader->empty());
  }
}

TEST(TextFormat, MalformedTextFailsWithTheParsersMessage) {
  struct Case {
    const char* what;
    std::string text;
    const char* message_part;
  };
  const Case cases[] = {
      {"misspelled field", "ir_versoin: 8", "no field named \"ir_versoin\""},
      {"position of the error", "ir_version: 8\ngraph {\n  nmae: \"g\"\n}\n",
       "3:7: Message type \"onnx.GraphProto\" has no field named \"nmae\""},
      {"unbalanced braces", "graph { node {", "1:15:"},
      {"wrong value type", "ir_version: \"eight\"", "Expected integer"},
      {"integer out of range", "ir_version: 99999999999999999999", "out of range"},
      {"unknown enum value", "graph { node { attribute { type: NOPE } } }", "NOPE"},
      {"scalar given twice", "ir_version: 1 ir_version: 2", "specified multiple times"},
      {"ONNX-ML-only field", "graph { input { type { opaque_type {} } } }", "opaque_type"},
      {"escaped invalid UTF-8 in a string field", "graph { name: \"\\377\" }",
       "onnx.GraphProto.name"},
      {"raw invalid UTF-8 in a string field", "graph { node { input: \"a\xff\" } }",
       "onnx.NodeProto.input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto loader = loader::textproto_to_model_bytes(c.text);
    ASSERT_FALSE(loader);
    // The failure must be the parse alternative, not an error from some later loading stage.
    const auto* parse = loader.error().get_if<loader::LoadError::TextProtoParse>();
    ASSERT_NE(parse, nullptr) << loader.error().debug_string();
    EXPECT_NE(parse->message.find(c.message_part), std::string::npos) << parse->message;
    EXPECT_EQ(loader.error().to_string(),
              "failed to parse ONNX protobuf TextFormat: " + parse->message);

    auto library = textproto_to_binary(std::string_view(c.text));
    ASSERT_FALSE(library);
    // Both converters carry the parser's message unchanged and differ only in the prefix each one
    // adds.
    EXPECT_EQ(library.error(), OnnxStdError(OnnxStdError::TextProto{parse->message}));
    EXPECT_EQ(library.error().to_string(), "ONNX TextProto error: " + parse->message);
  }
}

TEST(TextFormat, BytesFieldsAcceptAnyBytes) {
  // The bytes field s takes \377\000 without any UTF-8 check, unlike the string fields in the
  // malformed-text cases. The encoding ends with the raw bytes ff 00.
  auto bytes = textproto_to_binary(std::string_view("graph { node { attribute { s: \"\\377\\000\" } } }"));
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(hex(*bytes), "3a 08 0a 06 2a 04 22 02 ff 00");
}

TEST(TextFormat, DeepNestingFailsCleanly) {
  // Each nested subgraph costs three message levels: 33 fit the limit, 34 do not.
  auto fits = textproto_to_binary(nested_subgraphs(33));
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_FALSE(fits->empty());

  // 34 levels and 100000 levels must fail the same way, with the recursion-limit message.
  for (int depth : {34, 100000}) {
    auto library = textproto_to_binary(nested_subgraphs(depth));
    ASSERT_FALSE(library) << depth;
    EXPECT_NE(library.error().to_string().find("recursion limit"), std::string::npos)
        << library.error().to_string();
    EXPECT_FALSE(loader::textproto_to_model_bytes(nested_subgraphs(depth)));
  }
}

TEST(Schema, PoolHoldsTheOnnxSchemaPrivately) {
  const google::protobuf::DescriptorPool& pool = descriptor_pool();
  // Compares by address, so the loader and the library parse against one and the same pool.
  EXPECT_EQ(&pool, &loader::descriptor_pool());

  const auto* model = pool.FindMessageTypeByName("onnx.ModelProto");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->file()->name(), "onnx.proto3");
  EXPECT_EQ(model->file()->package(), "onnx");
  EXPECT_EQ(model->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);

  const auto* version = pool.FindEnumTypeByName("onnx.Version");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->FindValueByName("IR_VERSION")->number(), 13);
  // IR_VERSION must be the last enum value, which pins this schema at IR version 13.
  EXPECT_EQ(version->value(version->value_count() - 1)->name(), "IR_VERSION");

  const auto* dtype = pool.FindEnumTypeByName("onnx.TensorProto.DataType");
  ASSERT_NE(dtype, nullptr);
  const std::pair<const char*, int> codes[] = {
      {"BFLOAT16", 16},   {"FLOAT8E4M3FN", 17}, {"FLOAT8E4M3FNUZ", 18}, {"FLOAT8E5M2", 19},
      {"FLOAT8E5M2FNUZ", 20}, {"UINT4", 21},    {"INT4", 22},           {"FLOAT4E2M1", 23},
      {"FLOAT8E8M0", 24}, {"UINT2", 25},        {"INT2", 26}};
  for (const auto& [name, code] : codes) {
    const auto* value = dtype->FindValueByName(name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_EQ(value->number(), code) << name;
  }
  // INT2 must be the last value, so the schema carries no data type past code 26.
  EXPECT_EQ(dtype->value(dtype->value_count() - 1)->name(), "INT2");

  // Nothing went into protobuf's global registry, where it would clash with other copies of
  // the schema in the process.
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName("onnx.proto3"),
            nullptr);
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
                "onnx.ModelProto"),
            nullptr);
}

}  // namespace
}  // namespace corvane::onnx
