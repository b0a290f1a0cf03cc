// The metadata file loader: reader choice by extension, errors, capability check and the search
// for the speculative section.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/memory_limit.h"
#include "metadata/metadata_loader.h"

namespace corvane::metadata {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory, named from the run's random seed and the test name,
// and emptied both before the test and after it.
class MetadataLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane_metadata_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes in binary so the bytes land as given. Writing a name again replaces the file, which the
  // search tests use to change config.json between calls.
  fs::path write(const std::string& name, std::string_view text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

// A complete mtp section, used under both speculative and speculator_config.
constexpr std::string_view kMtpSection =
    R"({"method": "mtp", "model": "mtp.onnx", "target_hidden_size": 8, "hc_mult": 1,
        "embedding": ["target_initializer", "e"], "lm_head": ["target_initializer", "h"]})";

// The error string carries its kind as a prefix, such as "Parse error: " or "IO error: ".
std::string load_error(const fs::path& path) {
  auto r = metadata_loader::read_inference_metadata(path);
  return r ? std::string("<ok>") : r.error().to_string();
}

TEST_F(MetadataLoader, ReaderChosenByExtension) {
  auto md = metadata_loader::read_inference_metadata(
      write("inference_metadata.json", R"({"required_capabilities": ["kv_cache"]})"));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->required_capabilities, std::vector<std::string>{"kv_cache"});

  EXPECT_EQ(load_error(write("bad.json", "{\"schema_version\": 1}")),
            "Parse error: invalid type: integer `1`, expected a string at line 1 column 20");
  // "yaml" and "yml": the YAML reader, whose refusal stands even where JSON would read the text.
  md = metadata_loader::read_inference_metadata(
      write("inference_metadata.yml", "required_capabilities:\n  - prefix_cache\n"));
  ASSERT_TRUE(md) << md.error().to_string();
  EXPECT_EQ(md->required_capabilities, std::vector<std::string>{"prefix_cache"});
  constexpr std::string_view kPositional = R"({"speculative": ["mtp"]})";
  // The text reads as JSON in array form, but the YAML reader refuses a sequence for this struct
  // and the .yaml extension allows no fallback.
  EXPECT_EQ(load_error(write("inference_metadata.yaml", kPositional)),
            "Parse error: speculative: invalid type: sequence, expected struct SpeculatorConfig at "
            "line 1 column 17");
  // Any other extension (capital letters included) or none: YAML first, then JSON, whose
  // message is the one reported.
  EXPECT_EQ(load_error(write("meta.YAML", kPositional)), "<ok>");
  // With no extension YAML reads first, and its scalar 2 fills the string field as "2".
  md = metadata_loader::read_inference_metadata(write("metadata", "schema_version: 2\n"));
  ASSERT_TRUE(md) << md.error().to_string();
  EXPECT_EQ(md->schema_version, "2");
  // Both readers fail, and the message is the JSON reader's.
  EXPECT_EQ(load_error(write("metadata", "[}")), "Parse error: expected value at line 1 column 2");
  EXPECT_EQ(load_error(write(".yaml", "{}")), "<ok>");
}

// A directory, a missing file and bytes that are not UTF-8 (0xE9 on its own) are all Io errors
// rather than Parse errors.
TEST_F(MetadataLoader, UnreadableFilesAreIoErrors) {
  fs::create_directories(dir_ / "dir.json");
  for (const fs::path& path : {dir_ / "dir.json", dir_ / "missing.json",
                               write("latin1.json", "{\"schema_version\": \"caf\xE9\"}")}) {
    auto r = metadata_loader::read_inference_metadata(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), MetadataError::Kind::Io) << path;
    EXPECT_TRUE(r.error().to_string().starts_with("IO error: ")) << r.error().to_string();
  }
}

// The supported list is compared in full, order included. No result means every name is supported,
// an empty list among them. Otherwise the names come back in their order with repeats kept, and
// matching is case-sensitive, so KV_CACHE is unsupported.
TEST_F(MetadataLoader, CapabilityCheck) {
  const auto supported = metadata_loader::supported_capabilities();
  EXPECT_EQ(supported, (std::vector<std::string>{"kv_cache", "grouped_query_attention",
                                                 "multi_head_attention", "prefix_cache",
                                                 "continuous_batching"}));
  InferenceMetadata md;
  EXPECT_FALSE(md.unsupported_capabilities(supported));
  md.required_capabilities = {"kv_cache", "prefix_cache"};
  EXPECT_FALSE(md.unsupported_capabilities(supported));
  md.required_capabilities = {"lora", "kv_cache", "KV_CACHE", "lora"};
  const auto missing = md.unsupported_capabilities(supported);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (std::vector<std::string>{"lora", "KV_CACHE", "lora"}));
  EXPECT_EQ(MetadataError::unsupported_capabilities({"lora", "a\"b\\c"}).to_string(),
            "Unsupported capabilities: [\"lora\", \"a\\\"b\\\\c\"]");
  // Control characters, C1 ones (U+0080-U+009F) included, are written as escapes, as every
  // debug form of a name is.
  EXPECT_EQ(MetadataError::unsupported_capabilities({"a\tb\x01\x7f", "c\xc2\x85" "d\xc2\x9f"}).to_string(),
            "Unsupported capabilities: [\"a\\tb\\u{1}\\u{7f}\", \"c\\u{85}d\\u{9f}\"]");
}

// A reader's error quotes a bounded piece of the value it refused, in both readers; a metadata
// file that never ends (a link to an endless special file) is refused by name and limit.
TEST_F(MetadataLoader, ReaderErrorsAndEndlessFilesStayBounded) {
  // First, so that the capped run of this test, which runs it afresh, does not load the big files too.
  const fs::path endless = dir_ / "inference_metadata.yml";
  // The link points at a special file that keeps yielding data under a .yml name, so the size
  // limit must refuse it by name.
  fs::create_symlink("/proc/self/pagemap", endless);
  const auto body = [&] {
    return load_error(endless) ==
                   "IO error: '" + endless.string() + "' holds more than 67108864 bytes, the most this file may hold"
               ? 0
               : 1;
  };
  // When the memory cap works, the load runs under 512 MiB of headroom and reports through its 0
  // or 1 return, which bounds the memory the refusal may use.
  EXPECT_EQ(test_support::kMemoryLimitWorks ? test_support::run_with_memory_headroom(std::size_t{512} << 20, body)
                                            : body(),
            0);
  const std::string huge(20 << 20, 'q');
  // The quote keeps the first 200 bytes and counts the rest: 20 MiB is 20971520 bytes, so the
  // message reads "… (20971320 more bytes)".
  const std::string quoted = "string \"" + std::string(200, 'q') + fmt::format("\"… ({} more bytes)", huge.size() - 200);
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"inference_metadata.json",
                                                                      R"({"required_capabilities": ")" + huge + "\"}"},
                                   {"inference_metadata.yaml", "required_capabilities: " + huge + "\n"}}) {
    SCOPED_TRACE(name);
    const auto message = load_error(write(name, text));
    EXPECT_LT(message.size(), 400u) << message.substr(0, 400);
    EXPECT_NE(message.find(quoted), std::string::npos) << message.substr(0, 400);
  }
}

// A million required names, or one of 50 MB, give a message of a few KB: the names in their
// order, each cut to a bounded piece, then how many more there are.
TEST_F(MetadataLoader, CapabilityMessagesQuoteBoundedPieces) {
  // The list is cut after a bounded run of names. Names hold no commas, so commas + 1 is how many
  // were shown, and the tail states the rest as 1000000 minus that.
  std::vector<std::string> many;
  for (int i = 0; i < 1'000'000; ++i) many.push_back("cap" + std::to_string(i));
  const auto listed = MetadataError::unsupported_capabilities(many).to_string();
  EXPECT_LT(listed.size(), 2500u);
  EXPECT_TRUE(listed.starts_with("Unsupported capabilities: [\"cap0\", \"cap1\", \"cap2\", ")) << listed.substr(0, 80);
  const std::size_t shown = static_cast<std::size_t>(std::count(listed.begin(), listed.end(), ',')) + 1;
  EXPECT_TRUE(listed.ends_with(fmt::format(" … and {} more]", 1'000'000 - shown))) << listed.substr(listed.size() - 80);

  // A 50 MiB name (52428800 bytes) is cut to 200 bytes plus "… (52428600 more bytes)", and the
  // name after it is still listed.
  const std::string huge(50 << 20, 'x');
  const auto one = MetadataError::unsupported_capabilities({huge, "lora"}).to_string();
  EXPECT_EQ(one, "Unsupported capabilities: [\"" + std::string(200, 'x') + fmt::format("… ({} more bytes)", huge.size() - 200) +
                     "\", \"lora\"]");
}

// The directory named inference_metadata.yaml is skipped. The .yml file is read before
// inference_metadata.json and config.json, its upper-case MTP is accepted, and the model path is
// joined to the directory.
TEST_F(MetadataLoader, SpeculativeSectionFromTheFirstMetadataFileThatHasOne) {
  fs::create_directories(dir_ / "inference_metadata.yaml");  // a directory is passed over
  write("inference_metadata.yml",
        "speculative:\n  method: MTP\n  model: yaml_mtp.onnx\n  target_hidden_size: 8\n"
        "  hc_mult: 1\n  embedding: {source: target_initializer, name: e}\n"
        "  lm_head: {source: !target_initializer , name: h}\n");
  write("inference_metadata.json", std::string(R"({"speculative": )") + std::string(kMtpSection) + "}");
  write("config.json", R"({"speculator_config": {"method": "eagle3"}})");
  const auto spec = metadata_loader::load_speculator_spec(dir_);
  ASSERT_TRUE(spec);
  EXPECT_FALSE(spec->from_config_json);
  ASSERT_TRUE(spec->proposer.mtp()) << spec->proposer.debug_string();
  EXPECT_EQ(spec->proposer.mtp()->model, dir_ / "yaml_mtp.onnx");
}

TEST_F(MetadataLoader, ConfigJsonWhenNoMetadataFileHasASection) {
  // A broken metadata file and a broken config.json give no spec, and neither does a config.json
  // without the section. Only a config.json that has the section yields one, marked
  // from_config_json.
  write("inference_metadata.json", "{\"schema_version\": ");  // broken: moves on
  EXPECT_FALSE(metadata_loader::load_speculator_spec(dir_));
  write("config.json", "{\"speculator_config\": ");
  EXPECT_FALSE(metadata_loader::load_speculator_spec(dir_));
  write("config.json", R"({"hidden_size": 8})");
  EXPECT_FALSE(metadata_loader::load_speculator_spec(dir_));
  write("config.json", std::string(R"({"speculator_config": )") + std::string(kMtpSection) + "}");
  const auto spec = metadata_loader::load_speculator_spec(dir_);
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->from_config_json);
  EXPECT_TRUE(spec->proposer.mtp());
  // A metadata file without a speculative section does not stop the search either.
  write("inference_metadata.json", "{}");
  EXPECT_TRUE(metadata_loader::load_speculator_spec(dir_)->from_config_json);
}

// A section that is present but invalid (mtp without model) still ends the search, producing an
// unknown proposer with the message instead of falling through to config.json.
TEST_F(MetadataLoader, AnInvalidSectionEndsTheSearch) {
  write("inference_metadata.json", R"({"speculator_config": {"method": "mtp"}})");
  write("config.json", std::string(R"({"speculator_config": )") + std::string(kMtpSection) + "}");
  const auto spec = metadata_loader::load_speculator_spec(dir_);
  ASSERT_TRUE(spec);
  EXPECT_FALSE(spec->from_config_json);
  ASSERT_TRUE(spec->proposer.unknown());
  EXPECT_EQ(spec->proposer.unknown()->message, "mtp metadata is missing `model`");
}

// The model path is joined to the given directory, and since the section gives no token count the
// debug form shows 4.
TEST_F(MetadataLoader, SpecFromLoadedMetadata) {
  auto md = InferenceMetadata::from_json_str(std::string(R"({"speculative": )") +
                                             std::string(kMtpSection) + "}");
  ASSERT_TRUE(md);
  const auto spec = metadata_loader::speculator_spec_from_metadata(dir_, *md->speculative);
  EXPECT_FALSE(spec.from_config_json);
  EXPECT_TRUE(spec.proposer.mtp());
  EXPECT_EQ(spec.proposer.debug_string(),
            "Mtp(model: \"" + (dir_ / "mtp.onnx").string() + "\", num_speculative_tokens: 4)");
}

}  // namespace
}  // namespace corvane::metadata
