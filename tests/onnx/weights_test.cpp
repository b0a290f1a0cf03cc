/*
 * Tests how the loader reads initializer payloads, both from external files mapped from disk and
 * from inline fields decoded into bytes. The ExternalData fixture gives each test a fresh
 * temporary directory and writes files whose byte at position i is i & 0xFF. It builds model text
 * with a Float32 initializer w whose external_data keys each test supplies. Most cases go through
 * load_text, which yields "loaded" or the error text, so key parsing, window bounds, size
 * overflow, path rules, links and file kinds are each pinned to an exact message. The remaining
 * tests call WeightStore and decode_tensor_payload directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "onnx/loader/graph_builder.h"
#include "onnx/loader/weights.h"
#include "onnx/model_text.h"

namespace corvane::onnx {
namespace {

namespace fs = std::filesystem;
using loader::WeightStore;
using loader::weights::check_external_path;
using testing::load_text;
using testing::model_proto;
using testing::model_text;

class ExternalData : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and different tests from sharing a
    // directory. The remove_all that follows clears anything left by an earlier run that stopped
    // before TearDown.
    dir_ = fs::temp_directory_path() / fmt::format("corvane_weights_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& rel, std::size_t size) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream out(dir_ / rel, std::ios::binary);
    // Each byte holds its own position modulo 256, so byte 48 of a file reads 48 and the first
    // byte of a window reveals its offset.
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i & 0xFF));
  }

  // A model whose initializer w (Float32, `dims`) lies in the external data given by `keys`.
  static std::string model(std::string_view keys, std::string_view dims = "dims: 4",
                           std::string_view more = "") {
    // dims and keys are spliced into initializer w, and more lands after it, e.g. a second
    // initializer. w feeds an Identity node so the graph has an output that uses it.
    return model_text(fmt::format(
        "initializer {{ name: \"w\" data_type: 1 {} data_location: EXTERNAL {} }} {} "
        "node {{ op_type: \"Identity\" input: \"w\" output: \"y\" }} output {{ name: \"y\" }}",
        dims, keys, more));
  }
  // Gives one external_data entry, e.g. key("offset", "16") yields external_data { key: "offset"
  // value: "16" }.
  static std::string key(std::string_view k, std::string_view v) {
    return fmt::format("external_data {{ key: \"{}\" value: \"{}\" }}", k, v);
  }

  // Unlike load_text, this returns the full result, so tests can inspect the graph and the weight
  // store.
  std::expected<loader::LoadedModel, loader::LoadError> load(std::string_view text, const fs::path& dir) {
    const auto bytes = testing::model_bytes(text);
    return loader::load_model(bytes, dir);
  }

  fs::path dir_;
};

TEST_F(ExternalData, WindowsOfOneMappedFile) {
  write("w.bin", 64);
  // The bad length on w fails the whole model, even though v, and the location and offset of w,
  // are valid.
  const std::string text = model(key("location", "w.bin") + key("offset", "+16") + key("length", "abc"), "dims: 4",
                                 "initializer { name: \"v\" data_type: 7 dims: 2 data_location: EXTERNAL " +
                                     key("location", "./w.bin") + key("offset", "48") + " }");
  // An unparsable length is refused rather than read as absent.
  EXPECT_EQ(load_text(text, dir_),
            "graph construction failed: external initializer \"w\" has an invalid 'length' value \"abc\": expected "
            "a decimal byte count");

  // Offset "+16" is accepted as 16, which the sorted offsets below confirm.
  auto loaded = load(model(key("location", "w.bin") + key("offset", "+16"), "dims: 4",
                           "initializer { name: \"v\" data_type: 7 dims: 2 data_location: EXTERNAL " +
                               key("location", "w.bin") + key("offset", "48") + " }"),
                     dir_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const WeightStore& store = *loaded->weight_store;
  // Two initializers that lie in one file share a single mapping.
  EXPECT_EQ(store.mappings.size(), 1u);
  ASSERT_EQ(loaded->graph.initializers.size(), 2u);
  std::vector<std::uint64_t> offsets;
  for (const auto& [id, data] : loaded->graph.initializers) {
    const auto* ext = data.as_external();
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->ref.location, dir_ / "w.bin");
    offsets.push_back(ext->ref.offset);
    const auto bytes = store.initializer_bytes(data);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), ext->ref.length);
    // Because of the fill pattern, the first byte equals the window offset: 16 for w and 48 for v.
    EXPECT_EQ((*bytes)[0], ext->ref.offset);  // the file holds its own byte positions
    EXPECT_EQ(ext->ref.length, 16u);  // Float32 x4 and Int64 x2
  }
  // Sorted because nothing here relies on the iteration order of the initializers map.
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{16, 48}));
}

TEST_F(ExternalData, KeysAndWindowsAreChecked) {
  write("w.bin", 16);
  struct Case {
    std::string keys;
    std::string dims;
    std::string result;
  };
  const std::string path = (dir_ / "w.bin").string();
  // A window ends at offset plus the bytes the dims need. Offset 1 with 16 bytes gives [1, 17),
  // past the 16-byte file. dims 5 of Float32 needs 20 bytes. Offset 2^64-1 cannot have 4 bytes
  // added to it, so the end prints None. dims 2^62 times 4 bytes exceeds 64 bits in storage_bytes,
  // and 2^32 x 2^32 overflows the element count itself. Offsets must be plain decimals that fit in
  // 64 bits, so "-16", "0x10", "" and a 21-digit value are all refused.
  const Case cases[] = {
      {key("location", "w.bin") + key("offset", "0") + key("length", "16"), "dims: 4", "loaded"},
      {key("location", "w.bin"), "dims: 4", "loaded"},
      {key("location", "w.bin") + key("offset", "1"), "dims: 4",
       "weight mmap failed: external initializer \"w\": window [1, Some(17)) exceeds file " + path + " (16 bytes)"},
      {key("location", "w.bin"), "dims: 5",
       "weight mmap failed: external initializer \"w\": window [0, Some(20)) exceeds file " + path + " (16 bytes)"},
      {key("location", "w.bin") + key("offset", "18446744073709551615"), "dims: 1",
       "weight mmap failed: external initializer \"w\": window [18446744073709551615, None) exceeds file " + path + " (16 bytes)"},
      {key("location", "w.bin") + key("length", "12"), "dims: 4",
       "graph construction failed: external initializer \"w\": length 12 does not match the 16 bytes its "
       "dimensions need"},
      {key("offset", "0"), "dims: 4", "graph construction failed: external initializer \"w\" missing 'location'"},
      {key("location", "w.bin") + key("offset", "-16"), "dims: 4",
       "graph construction failed: external initializer \"w\" has an invalid 'offset' value \"-16\": expected a "
       "decimal byte count"},
      {key("location", "w.bin") + key("offset", "0x10"), "dims: 4",
       "graph construction failed: external initializer \"w\" has an invalid 'offset' value \"0x10\": expected a "
       "decimal byte count"},
      {key("location", "w.bin") + key("offset", ""), "dims: 4",
       "graph construction failed: external initializer \"w\" has an invalid 'offset' value \"\": expected a "
       "decimal byte count"},
      {key("location", "w.bin") + key("offset", "123456789012345678901"), "dims: 4",
       "graph construction failed: external initializer \"w\" has an invalid 'offset' value "
       "\"123456789012345678901\": expected a decimal byte count"},
      {key("location", "w.bin"), "dims: 4611686018427387904",
       "graph construction failed: external initializer \"w\": storage_bytes overflow"},
      {key("location", "w.bin"), "dims: 4294967296 dims: 4294967296",
       "graph construction failed: external initializer \"w\": element count overflows 64 bits"},
      {key("location", "missing.bin"), "dims: 4",
       "external data file not found: " + (dir_ / "missing.bin").string()},
      {key("location", "../w.bin"), "dims: 4",
       "external data path rejected (parent-directory (`..`) traversal is not allowed): ../w.bin"},
      {key("location", "/data/w.bin"), "dims: 4", "external data path rejected (absolute paths are not allowed): /data/w.bin"},
      // The file system would see only "w.bin", which exists.
      {key("location", "w.bin\\000.other"), "dims: 4",
       std::string("external data path rejected (the path contains a NUL byte): w.bin\0.other", 72)},
  };
  // In the NUL case, the "\\000" in the source is a text-format escape, so the parsed location
  // holds a real NUL. Its expected message is therefore built with an explicit length of 72,
  // because a C string would end at that NUL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys + " " + c.dims);
    EXPECT_EQ(load_text(model(c.keys, c.dims), dir_), c.result);
  }
}

TEST_F(ExternalData, PathsStayInsideTheModelDirectory) {
  // Locations are joined to the directory as written, without normalizing "./", and an empty
  // directory leaves the path relative.
  EXPECT_EQ(check_external_path("/m", "./w.bin").value(), fs::path("/m/./w.bin"));
  EXPECT_EQ(check_external_path("/m", "sub/w.bin").value(), fs::path("/m/sub/w.bin"));
  EXPECT_EQ(check_external_path("", "w.bin").value(), fs::path("w.bin"));
  // ".." is refused even after a name, as in "a/../../w.bin", which climbs out of /m.
  EXPECT_EQ(check_external_path("/m", "a/../../w.bin").error(), "parent-directory (`..`) traversal is not allowed");
}

// Model caches lay a snapshot out as links into a shared blob folder: links found inside the
// model directory are followed wherever they lead, while the location's text must still stay
// inside, and a link to something that is not a regular file is refused without reading it.
TEST_F(ExternalData, LinksInsideTheModelDirectoryAreFollowed) {
  write("cache/blobs/3f2a", 16);
  write("outside/w.bin", 16);
  const fs::path snapshot = dir_ / "cache" / "snapshots" / "rev";
  fs::create_directories(snapshot);
  // The relative target resolves from the link's own folder, reaching dir_/cache/blobs/3f2a, which
  // lies outside the snapshot directory.
  fs::create_symlink("../../blobs/3f2a", snapshot / "w.bin");
  // sub points to a folder outside the snapshot, so "sub/w.bin" passes the text check yet resolves
  // outside it.
  fs::create_directory_symlink(dir_ / "outside", snapshot / "sub");
  fs::create_symlink("w.bin", snapshot / "again.bin");
  fs::create_symlink("../../blobs/gone", snapshot / "dangling.bin");
  ::mkfifo((dir_ / "fifo").c_str(), 0600);
  fs::create_symlink(dir_ / "fifo", snapshot / "fifo.bin");
  fs::create_symlink("/dev/zero", snapshot / "zero.bin");
  struct Case {
    const char* location;
    std::string result;
  };
  // Only the location text is checked for "..", so "../../blobs/3f2a" is refused although it names
  // the same blob as w.bin. A dangling link is reported as not found under the link's own path.
  const Case cases[] = {
      {"w.bin", "loaded"},
      {"sub/w.bin", "loaded"},
      {"again.bin", "loaded"},
      {"../../blobs/3f2a", "external data path rejected (parent-directory (`..`) traversal is not allowed): ../../blobs/3f2a"},
      {"dangling.bin", "external data file not found: " + (snapshot / "dangling.bin").string()},
      {"fifo.bin", "weight mmap failed: "},
      {"zero.bin", "weight mmap failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // Compares only a prefix, because the mapping errors continue with text this test does not
    // fix.
    EXPECT_EQ(load_text(model(key("location", c.location)), snapshot).substr(0, c.result.size()), c.result);
  }
  // The bytes are the blob's, seen through the link.
  auto loaded = load(model(key("location", "w.bin")), snapshot);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // begin() is the only initializer, w.
  const auto bytes = loaded->weight_store->initializer_bytes(loaded->graph.initializers.begin()->second);
  ASSERT_TRUE(bytes);
  // The 0..15 pattern was written only under cache/blobs/3f2a, and the link w.bin reaches it.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()),
            (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST_F(ExternalData, EmptyDirectoryMeansTheCurrentDirectory) {
  write("w.bin", 16);
  const fs::path cwd = fs::current_path();
  // The current directory is process-wide state, so it is restored before the result is checked.
  fs::current_path(dir_);
  const std::string result = load_text(model(key("location", "w.bin")), "");
  fs::current_path(cwd);
  EXPECT_EQ(result, "loaded");
}

TEST_F(ExternalData, UnreadableAndNonRegularFiles) {
  write("w.bin", 16);
  fs::create_directories(dir_ / "dir.bin");
  // A directory exists but cannot be mapped, so it fails at the mapping stage instead of being
  // reported as not found.
  EXPECT_NE(load_text(model(key("location", "dir.bin")), dir_).find("weight mmap failed: "), std::string::npos);
  // Root can usually read a mode-0 file, so the permission case runs only for other users.
  if (::geteuid() != 0) {
    ::chmod((dir_ / "w.bin").c_str(), 0);
    // An unreadable file gives the same not-found message as a missing one.
    EXPECT_EQ(load_text(model(key("location", "w.bin")), dir_),
              "external data file not found: " + (dir_ / "w.bin").string());
  }
}

TEST(WeightStore, BytesOfRecordsOutsideTheStoreAreAbsent) {
  WeightStore store;
  // The record names a file this empty store never mapped, so the lookup comes back empty.
  ir::TensorData ext{ir::TensorData::External{ir::DataType::Float32, {1}, {"/nowhere/w.bin", 0, 4}}};
  EXPECT_FALSE(store.initializer_bytes(ext));
}

TEST(InlinePayload, TypedFieldsBecomeLittleEndianBytes) {
  struct Case {
    std::string tensor;
    std::vector<std::uint8_t> bytes;
  };
  // Typed fields are narrowed to the element width in little-endian order. Float16 int32_data
  // 15360 (0x3C00) gives 00 3C, and Int8 -1 gives FF. uint64_data 4294967297 (2^32+1) keeps only
  // its low four bytes, 01 00 00 00. Int4's three elements pack into two bytes. raw_data, when
  // present, wins over the typed fields, and dims 0 gives no bytes.
  const Case cases[] = {
      {"data_type: 10 dims: 1 int32_data: 15360", {0x00, 0x3C}},
      {"data_type: 1 dims: 1 float_data: 1", {0x00, 0x00, 0x80, 0x3F}},
      {"data_type: 3 dims: 2 int32_data: -1 int32_data: 2", {0xFF, 0x02}},
      {"data_type: 7 dims: 1 int64_data: -2", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"data_type: 12 dims: 1 uint64_data: 4294967297", {0x01, 0, 0, 0}},
      {"data_type: 14 dims: 1 float_data: 1 float_data: 0", {0, 0, 0x80, 0x3F, 0, 0, 0, 0}},
      {"data_type: 22 dims: 3 int32_data: 33 int32_data: 7", {0x21, 0x07}},
      {"data_type: 11 dims: 0", {}},
      {"data_type: 2 dims: 2 raw_data: \"\\001\\002\" int32_data: 9 int32_data: 9", {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tensor);
    auto model = model_proto(model_text("initializer { name: \"t\" " + c.tensor + " }"));
    const auto& t = model.graph->initializer.at(0);
    std::vector<std::uint64_t> dims(t.dims.begin(), t.dims.end());
    // Converts the proto's data_type to a DataType and copies the dims to unsigned, as
    // decode_tensor_payload takes them.
    auto data = loader::weights::decode_tensor_payload(t, *ir::data_type_from_code(t.data_type), dims);
    ASSERT_TRUE(data) << data.error().to_string();
    const auto bytes = data->as_inline()->bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), c.bytes);
    EXPECT_EQ(data->as_inline()->name, "t");
  }

  // \377 is not valid UTF-8, so it comes back as U+FFFD (EF BF BD). A string tensor keeps its
  // texts separate and has no byte payload.
  auto strings = model_proto(model_text("initializer { name: \"s\" data_type: 8 dims: 2 string_data: \"a\" "
                                        "string_data: \"\\377\" }"));
  auto data = loader::weights::decode_tensor_payload(strings.graph->initializer.at(0), ir::DataType::String,
                                                     std::vector<std::uint64_t>{2});
  ASSERT_TRUE(data);
  const auto texts = data->as_inline()->texts();
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end()), (std::vector<std::string>{"a", "\xEF\xBF\xBD"}));
  EXPECT_TRUE(data->as_inline()->bytes().empty());
}

TEST(InlinePayload, PayloadsMustMatchTheirDimensions) {
  struct Case {
    std::string tensor;
    std::string error;
  };
  // Each payload kind is counted in its own unit: bytes for raw_data, entries for typed fields and
  // strings for string_data. A tensor with no payload counts as holding 0 entries.
  const Case cases[] = {
      {"data_type: 3 dims: 4 raw_data: \"abc\"",
       "graph construction failed: tensor \"t\" of type Int8 holds 3 bytes but its dimensions need 4"},
      {"data_type: 1 dims: 2 float_data: 1",
       "graph construction failed: tensor \"t\" of type Float32 holds 1 entries but its dimensions need 2"},
      {"data_type: 8 dims: 2 string_data: \"a\"",
       "graph construction failed: tensor \"t\" of type String holds 1 strings but its dimensions need 2"},
      {"data_type: 1 dims: 3", "graph construction failed: tensor \"t\" of type Float32 holds 0 entries but its "
                                "dimensions need 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tensor);
    EXPECT_EQ(load_text(model_text("initializer { name: \"t\" " + c.tensor +
                                   " } node { op_type: \"Identity\" input: \"t\" output: \"y\" } output { name: "
                                   "\"y\" }")),
              c.error);
  }
  // Code 0 maps to Undefined, which decode refuses with a message that names the code and the
  // tensor.
  auto model = model_proto(model_text("initializer { name: \"t\" data_type: 0 }"));
  auto data = loader::weights::decode_tensor_payload(model.graph->initializer.at(0), ir::DataType::Undefined, {});
  EXPECT_EQ(data.error().to_string(), "unsupported ONNX data_type 0 at tensor \"t\"");
}

}  // namespace
}  // namespace corvane::onnx
