/*
 * Tests the package-file helpers of the model loader. resolve_model_dir checks that a directory
 * holds tokenizer.json, finds the decoder graph, picks the metadata file by a fixed preference and
 * reads an optional speculator section from config.json. read_model_bytes returns binary graphs as
 * they are and converts text-format graphs after a UTF-8 check. read_json_file,
 * collect_eos_token_ids and discover_eos_token_ids turn the package's JSON configurations into
 * end-of-sequence ids. Size caps, nesting limits and linear-time merging are checked in child
 * processes with CPU or memory limits, and the fill-in-the-middle helpers are checked last.
 */
#include "engine/model_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/memory_limit.h"
#include "common/utf8.h"
#include "onnx/loader/text_format.h"
#include "package_dir.h"

namespace corvane::engine::model_files {
namespace {

namespace fs = std::filesystem;
using metadata::JsonValue;
using ort::OrtError;
using testing::TempDir;

// Expected messages build their paths with common::display_path, so each assertion compares
// against the displayed form of a path rather than its raw text.
std::string shown(const fs::path& p) { return common::display_path(p); }

// ---------------------------------------------------------------- directory and decoder lookup

TEST(ResolveModelDir, RefusesWhatIsNotADirectory) {
  // A regular file and an absent path give the same InvalidArgument error in the same words, so
  // the message does not tell a wrong file type from a missing one.
  TempDir dir;
  // dir.write returns the path it wrote, so the list holds one existing non-directory and one name
  // that was never created.
  for (const auto& path : {dir.write("file.txt", "x"), dir / "missing"}) {
    auto got = resolve_model_dir(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), OrtError::Kind::InvalidArgument);
    EXPECT_EQ(got.error().to_string(), "Invalid argument: model directory does not exist: " + shown(path));
  }
}

// Here tokenizer.json exists only as a directory, which counts as missing: the error is Io
// carrying no_such_file_or_directory, not a type error.
TEST(ResolveModelDir, NeedsTokenizerJsonBeforeLookingForAGraph) {
  TempDir dir;  // no graph either: the tokenizer is reported first
  dir.mkdir("tokenizer.json");
  auto got = resolve_model_dir(dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), OrtError::Kind::Io);
  EXPECT_EQ(got.error().io_error(), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(got.error().to_string(), "IO error: tokenizer.json not found in " + shown(dir.path()));
}

// With both the .yml and the .json metadata files present, the .yml one is chosen, and without
// config.json there is no speculator.
TEST(ResolveModelDir, FindsThePackagesFiles) {
  TempDir dir;
  dir.write("tokenizer.json", "{}");
  dir.write("decoder.onnx");
  dir.write("inference_metadata.yml");
  dir.write("inference_metadata.json");
  auto got = resolve_model_dir(dir.path());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->model_dir, dir.path());
  EXPECT_EQ(got->decoder_path, dir / "decoder.onnx");
  EXPECT_EQ(got->tokenizer_path, dir / "tokenizer.json");
  EXPECT_EQ(got->metadata_path, dir / "inference_metadata.yml");
  EXPECT_FALSE(got->speculator);

  // The package's speculative section is stored as the metadata loader validates it.
  dir.write("config.json", R"({"speculator_config": {"method": "mtp", "model": "mtp.onnx",
      "target_hidden_size": 8, "hc_mult": 1, "embedding": ["target_initializer", "e"],
      "lm_head": ["target_initializer", "h"]}})");
  // Resolving again after config.json is written picks up the speculator, and from_config_json
  // records that config.json was its source.
  auto with_spec = resolve_model_dir(dir.path());
  ASSERT_TRUE(with_spec) << with_spec.error().to_string();
  ASSERT_TRUE(with_spec->speculator);
  EXPECT_TRUE(with_spec->speculator->from_config_json);
  const auto* mtp = with_spec->speculator->proposer.mtp();
  ASSERT_NE(mtp, nullptr);
  // The speculator's model name is taken relative to the package directory, so "mtp.onnx" becomes
  // dir/mtp.onnx.
  EXPECT_EQ(mtp->model, dir / "mtp.onnx");
  // Only the initializer name is kept from the ["target_initializer", "e"] pair.
  EXPECT_EQ(mtp->embedding_initializer, "e");

  // A symbolic link to the package works like the package.
  TempDir other;
  fs::create_directory_symlink(dir.path(), other / "link");
  auto linked = resolve_model_dir(other / "link");
  ASSERT_TRUE(linked) << linked.error().to_string();
  // Paths keep the link as it was given rather than its resolved target, so decoder_path lies
  // under other/link.
  EXPECT_EQ(linked->decoder_path, other / "link" / "decoder.onnx");
}

// Preference is .yaml, then .yml, then .json. Names must match exactly and case-sensitively, and a
// directory bearing a metadata name is skipped so that the next form is taken.
TEST(ResolveModelDir, MetadataFileOrder) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    // nullopt means no metadata_path is expected at all.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"inference_metadata.yaml", "inference_metadata.yml", "inference_metadata.json"}, {}, "inference_metadata.yaml"},
      {{"inference_metadata.json", "inference_metadata.yml"}, {}, "inference_metadata.yml"},
      {{"inference_metadata.json"}, {}, "inference_metadata.json"},
      {{}, {}, std::nullopt},
      {{"inference_metadata.YAML", "metadata.yaml"}, {}, std::nullopt},
      {{"inference_metadata.json"}, {"inference_metadata.yaml"}, "inference_metadata.json"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("tokenizer.json", "{}");
    // model.onnx satisfies the graph lookup, so only the metadata selection varies between cases.
    dir.write("model.onnx");
    for (const auto& f : c.files) dir.write(f);
    for (const auto& d : c.dirs) dir.mkdir(d);
    auto got = resolve_model_dir(dir.path());
    ASSERT_TRUE(got) << got.error().to_string();
    if (c.expected) {
      EXPECT_EQ(got->metadata_path, dir / *c.expected);
    } else {
      EXPECT_FALSE(got->metadata_path) << *got->metadata_path;
    }
  }
}

// An exact decoder.onnx or decoder.onnx.textproto regular file wins. Otherwise a single file
// ending in .onnx or .onnx.textproto, in any case, is taken, and a binary beside its
// byte-identical name plus .textproto counts once. Two or more candidates fail with a list of
// them, and none at all is an Io error.
TEST(FindDecoderGraph, ChoosesTheOneGraphOrFails) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::optional<std::string> chosen;  // else: the error, with "{dir}" for the directory
    std::string error;
  };
  // Every multiple-candidate error shares this prefix. The list after it is sorted by byte value,
  // which is why model.ONNX.textproto comes before model.onnx.
  const std::string multiple = "Invalid argument: multiple .onnx files found in {dir}; expected decoder.onnx or exactly one .onnx file: ";
  // Names such as ".onnx" with an empty stem or "x.onnx.txt" with a further suffix are no
  // candidates, and quote and tab characters in listed names appear escaped as \" and \t.
  const Case cases[] = {
      {"exact name wins", {"decoder.onnx", "a.onnx", "z.onnx.textproto"}, {}, "decoder.onnx", ""},
      {"exact text-format name", {"decoder.onnx.textproto", "other.onnx"}, {}, "decoder.onnx.textproto", ""},
      {"exact names are case-sensitive", {"DECODER.ONNX", "other.onnx"}, {}, std::nullopt,
       multiple + "[\"{dir}/DECODER.ONNX\", \"{dir}/other.onnx\"]"},
      {"decoder.onnx that is a directory", {"model.onnx"}, {"decoder.onnx"}, "model.onnx", ""},
      {"extension in capitals", {"MODEL.ONNX", "notes.txt"}, {}, "MODEL.ONNX", ""},
      {"text format in mixed case", {"model.Onnx.TextProto"}, {}, "model.Onnx.TextProto", ""},
      {"subdirectory is no candidate", {"model.onnx"}, {"sub.onnx"}, "model.onnx", ""},
      {"binary beside its text twin", {"model.onnx", "model.onnx.textproto"}, {}, "model.onnx", ""},
      {"twin rule is byte for byte", {"model.onnx", "model.ONNX.textproto"}, {}, std::nullopt,
       multiple + "[\"{dir}/model.ONNX.textproto\", \"{dir}/model.onnx\"]"},
      {"binary and another text graph", {"b.onnx.textproto", "a.onnx"}, {}, std::nullopt,
       multiple + "[\"{dir}/a.onnx\", \"{dir}/b.onnx.textproto\"]"},
      {"two binaries, sorted", {"z.onnx", "a.onnx", "m.onnx"}, {}, std::nullopt,
       multiple + "[\"{dir}/a.onnx\", \"{dir}/m.onnx\", \"{dir}/z.onnx\"]"},
      {"names needing escapes", {"q\"uote.onnx", "tab\t.onnx"}, {}, std::nullopt,
       multiple + "[\"{dir}/q\\\"uote.onnx\", \"{dir}/tab\\t.onnx\"]"},
      {"nothing that counts", {"model.txt", ".onnx", "onnx", "x.textproto", "x.onnx.txt", ".onnx.textproto"}, {},
       std::nullopt, "IO error: no .onnx model found in {dir}"},
      {"empty directory", {}, {}, std::nullopt, "IO error: no .onnx model found in {dir}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) dir.write(f, "x");
    for (const auto& d : c.dirs) dir.mkdir(d);
    auto got = find_decoder_graph(dir.path());
    if (c.chosen) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, dir / *c.chosen) << c.name;
    } else {
      // got is only dereferenced here when it unexpectedly holds a value, to show the chosen path.
      ASSERT_FALSE(got) << c.name << ": chose " << *got;
      std::string expected = c.error;
      // Each five-character "{dir}" placeholder is replaced by the displayed directory until none
      // is left.
      for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}")) {
        expected.replace(at, 5, shown(dir.path()));
      }
      EXPECT_EQ(got.error().to_string(), expected) << c.name;
    }
  }
}

// A directory of many graphs names a bounded piece of the list and how many more there are.
TEST(FindDecoderGraph, ManyGraphsAreListedInABoundedPiece) {
  TempDir dir;
  // The index is zero-padded to three digits, so g000.onnx to g499.onnx sort in numeric order.
  for (int i = 0; i < 500; ++i) dir.write(fmt::format("g{:03}.onnx", i), "x");
  auto got = find_decoder_graph(dir.path());
  ASSERT_FALSE(got);
  const std::string message = got.error().to_string();
  // The whole message must stay under 3000 bytes plus twice the length of the displayed directory,
  // however many graphs exist.
  EXPECT_LT(message.size(), 3000u + 2 * shown(dir.path()).size());
  const std::string head = "Invalid argument: multiple .onnx files found in " + shown(dir.path()) +
                           "; expected decoder.onnx or exactly one .onnx file: [\"" + shown(dir / "g000.onnx") +
                           "\", \"" + shown(dir / "g001.onnx") + "\", ";
  EXPECT_TRUE(message.starts_with(head)) << message.substr(0, 300);
  // Listed names are separated by commas, so the comma count plus one gives how many names were
  // printed.
  const auto listed = static_cast<std::size_t>(std::count(message.begin(), message.end(), ',')) + 1;
  // The remainder is reported as, for example, " … and 480 more]" when 20 names were listed.
  EXPECT_TRUE(message.ends_with(fmt::format(" … and {} more]", 500 - listed))) << message.substr(message.size() - 100);
}

// A link counts by its name in the directory and by its target's type, so linked.onnx pointing at
// real.bin is a candidate, while a link to a missing target is skipped.
TEST(FindDecoderGraph, FollowsLinksAndSkipsBrokenOnes) {
  TempDir dir, elsewhere;
  const auto target = elsewhere.write("real.bin", "x");
  fs::create_symlink(target, dir / "linked.onnx");
  fs::create_symlink(elsewhere / "gone", dir / "broken.onnx");
  auto got = find_decoder_graph(dir.path());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, dir / "linked.onnx");

  // is_onnx_model_file follows links and accepts only an existing regular file.
  EXPECT_TRUE(is_onnx_model_file(dir / "linked.onnx"));
  EXPECT_FALSE(is_onnx_model_file(dir / "broken.onnx"));
  EXPECT_FALSE(is_onnx_model_file(dir / "missing.onnx"));
}

// A FIFO named pipe.onnx is not a regular file and is not counted, which leaves model.onnx as the
// one graph.
TEST(FindDecoderGraph, NonRegularFilesAreNoCandidates) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.onnx").c_str(), 0600), 0);
  dir.write("model.onnx", "x");
  auto got = find_decoder_graph(dir.path());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, dir / "model.onnx");
  EXPECT_FALSE(is_onnx_model_file(dir / "pipe.onnx"));
}

// ---------------------------------------------------------------- model bytes

TEST(ReadModelBytes, BinaryFilesAreReturnedByteForByte) {
  // The string is built with an explicit length of 12 so that the embedded zero byte is kept.
  TempDir dir;
  const std::string bytes("\x08\x08\x00\xff\xfe binary", 12);
  auto got = read_model_bytes(dir.write("model.onnx", bytes));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, bytes);
}

// A name ending in .onnx.textproto, in any case, is parsed as text format, and the result must
// equal the loader's own conversion of the same text.
TEST(ReadModelBytes, TextFormatIsConverted) {
  TempDir dir;
  const std::string text = "ir_version: 8\ngraph { name: \"g\" node { op_type: \"Add\" } }\n";
  auto got = read_model_bytes(dir.write("model.onnx.TEXTPROTO", text));
  ASSERT_TRUE(got) << got.error().to_string();
  auto reference = onnx::loader::textproto_to_model_bytes(text);
  ASSERT_TRUE(reference);
  EXPECT_EQ(*got, std::string(reference->begin(), reference->end()));

  // A truncated text graph yields the loader's TextProtoParse error rather than an Io error.
  auto bad = read_model_bytes(dir.write("bad.onnx.textproto", "graph { node { op_type: "));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().get_if<onnx::loader::LoadError::TextProtoParse>());
}

// Text-format files are checked for UTF-8 before parsing. Each reason gives the offset where the
// bad bytes start and how many bytes form the invalid or incomplete sequence.
TEST(ReadModelBytes, TextFormatMustBeUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"ir_\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"ab\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"abc\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 3"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  TempDir dir;
  for (const auto& [text, reason] : cases) {
    // Every case overwrites the same file, whose .textproto suffix alone marks it as text.
    auto got = read_model_bytes(dir.write("m.textproto", text));
    ASSERT_FALSE(got) << reason;
    EXPECT_EQ(got.error().to_string(),
              "failed to parse ONNX protobuf TextFormat: model is not valid UTF-8: " + reason);
  }
  // The same bytes in a binary file are not text.
  EXPECT_TRUE(read_model_bytes(dir.write("m.onnx", "ir_\xff")));
}

// Read failures carry the path and a std::error_code: no_such_file_or_directory for a missing
// file, is_a_directory for a directory, and a "not a regular file" message for a FIFO.
TEST(ReadModelBytes, UnreadableFilesAreIoErrors) {
  TempDir dir;
  const auto missing = dir / "missing.onnx";
  auto got = read_model_bytes(missing);
  ASSERT_FALSE(got);
  const auto* io = got.error().get_if<onnx::loader::LoadError::Io>();
  ASSERT_TRUE(io);
  EXPECT_EQ(io->path, missing);
  EXPECT_EQ(io->source, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(got.error().to_string(), "failed to read model file " + shown(missing) + ": No such file or directory");

  auto folder = read_model_bytes(dir.mkdir("folder.onnx"));
  ASSERT_FALSE(folder);
  ASSERT_TRUE(folder.error().get_if<onnx::loader::LoadError::Io>());
  EXPECT_EQ(folder.error().get_if<onnx::loader::LoadError::Io>()->source,
            std::make_error_code(std::errc::is_a_directory));

  // Opening a FIFO for reading blocks until a writer appears, so its file type has to be checked
  // before any open.
  ASSERT_EQ(::mkfifo((dir / "pipe.onnx").c_str(), 0600), 0);
  auto pipe = read_model_bytes(dir / "pipe.onnx");  // must not block waiting for a writer
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().to_string(), "failed to read model file " + shown(dir / "pipe.onnx") + ": not a regular file");
}

// ---------------------------------------------------------------- JSON files

TEST(ReadJsonFile, KeepsMemberOrderAndReportsErrors) {
  // Member order is kept as written, both at the top level and inside nested objects, so iteration
  // yields zeta, alpha, mid.
  TempDir dir;
  auto doc = read_json_file(dir.write("a.json", R"({"zeta": 1, "alpha": 2, "mid": {"y": 1, "x": 2}})"), kMaxConfigJsonBytes);
  ASSERT_TRUE(doc) << doc.error().to_string();
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(doc->at("mid").begin().key(), "y");

  // A trailing comma is refused with InvalidArgument. Only the prefix is compared, and some parser
  // detail must follow it.
  const auto bad_path = dir.write("bad.json", R"({"a": 1,})");
  auto bad = read_json_file(bad_path, kMaxConfigJsonBytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), OrtError::Kind::InvalidArgument);
  const std::string prefix = "Invalid argument: invalid JSON in " + shown(bad_path) + ": ";
  EXPECT_EQ(bad.error().to_string().substr(0, prefix.size()), prefix);
  EXPECT_GT(bad.error().to_string().size(), prefix.size());

  // Content after the first value and an empty file both fail.
  EXPECT_FALSE(read_json_file(dir.write("trailing.json", "{} {}"), kMaxConfigJsonBytes));
  EXPECT_FALSE(read_json_file(dir.write("empty.json", ""), kMaxConfigJsonBytes));

  // A missing file and a directory are Io errors, not JSON errors.
  auto missing = read_json_file(dir / "missing.json", kMaxConfigJsonBytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OrtError::Kind::Io);
  EXPECT_EQ(missing.error().io_error(), std::make_error_code(std::errc::no_such_file_or_directory));

  auto folder = read_json_file(dir.mkdir("folder.json"), kMaxConfigJsonBytes);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), OrtError::Kind::Io);
}

// Only JSON unsigned integers up to 4294967295 are taken, at any depth of arrays. Strings,
// negatives including -0, numbers written with a point or an exponent, objects, null and booleans
// are ignored, and an id already collected is not added twice.
TEST(CollectEosTokenIds, TakesNonNegative32BitIntegersAtAnyArrayDepth) {
  const std::pair<std::string, std::vector<std::uint32_t>> cases[] = {
      {"2", {2}},
      {"[2, 2, 7]", {2, 7}},
      {"\"2\"", {}},
      {"-1", {}},
      {"-0", {}},
      {"2.0", {}},
      {"2e0", {}},
      {"4294967295", {4294967295u}},
      {"4294967296", {}},
      {"18446744073709551616", {}},
      {"[1, [2, [3, \"4\", null, {\"a\": 5}, true]], 1]", {1, 2, 3}},
      {"{\"eos\": 3}", {}},
      {"null", {}},
  };
  for (const auto& [text, expected] : cases) {
    std::vector<std::uint32_t> ids;
    const auto value = JsonValue::parse(text);
    collect_eos_token_ids(&value, ids);
    EXPECT_EQ(ids, expected) << text;
  }
  // A null pointer leaves the list unchanged, and ids already in the output keep their place: 7
  // stays first and only 9 is appended.
  std::vector<std::uint32_t> ids{7};
  collect_eos_token_ids(nullptr, ids);
  const auto value = JsonValue::parse("[9, 7]");
  collect_eos_token_ids(&value, ids);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{7, 9}));
}

// A million distinct ids, given in a scrambled order and then partly repeated, keep their
// first-seen order. Searching the list for each id took minutes; the child's CPU time is capped
// far below that and far above the linear merge.
TEST(CollectEosTokenIds, AMillionIdsMergeInLinearTime) {
  constexpr std::uint32_t kIds = 1'000'000;
  std::vector<std::uint32_t> expected(kIds);
  // An odd multiplier permutes the 32-bit ids, so every one is distinct.
  for (std::uint32_t i = 0; i < kIds; ++i) expected[i] = i * 2654435761u;
  JsonValue list = JsonValue::array();
  for (const auto id : expected) list.push_back(id);
  // Repeats of every seventh of the first thousand ids follow, and they must add nothing.
  for (std::uint32_t i = 0; i < 1000; ++i) list.push_back(expected[i * 7]);
  // The body runs under the CPU cap given as 20, and its return value is checked against 0.
  const int code = test_support::run_with_cpu_limit(20, [&] {
    // expected[5] is already in the output, so it stays first and its later occurrence is skipped.
    std::vector<std::uint32_t> ids{expected[5]};
    collect_eos_token_ids(&list, ids);
    std::vector<std::uint32_t> want{expected[5]};
    for (std::uint32_t i = 0; i < kIds; ++i) {
      if (i != 5) want.push_back(expected[i]);
    }
    return ids == want ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "a negative code is the signal that ended the child at its CPU cap";
}

// JSON nested deeper than the reader's limit is refused with its position instead of being walked
// recursively.
TEST(ReadJsonFile, NestingIsBoundedNotRecursedThrough) {
  TempDir dir;
  const auto nested = [](std::size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  // The root object is the first of 127 levels; the ids inside are still found.
  auto doc = read_json_file(dir.write("ok.json", "{\"eos_token_id\": " + nested(126, "5") + "}"), kMaxConfigJsonBytes);
  ASSERT_TRUE(doc) << doc.error().to_string();
  std::vector<std::uint32_t> ids;
  collect_eos_token_ids(&doc->at("eos_token_id"), ids);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{5}));

  // A member nested 100,000 deep beside the ids (copying such a value when the object grew
  // overflowed the stack) is refused with the reader's position, for every JSON file read.
  const std::string deep = "{\"a\": " + nested(100000, "") + ", \"eos_token_id\": 2}";
  for (const char* name : {"generation_config.json", "tokenizer_config.json", "config.json"}) {
    const auto path = dir.write(name, deep);
    auto refused = read_json_file(path, kMaxConfigJsonBytes);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().to_string(),
              "Invalid argument: invalid JSON in " + shown(path) + ": recursion limit exceeded at line 1 column 133");
  }
  // read_tokenizer_config reports the same file with a shorter message of its own that carries no
  // parser detail.
  auto fim = read_tokenizer_config(dir.path());
  ASSERT_FALSE(fim);
  EXPECT_EQ(fim.error().to_string(), "invalid JSON in " + shown(dir / "tokenizer_config.json"));
}

// ---------------------------------------------------------------- end-of-sequence discovery

class EosDiscovery : public ::testing::Test {
 protected:
  // Each tokenizer is loaded once per process and cached by name. A load failure throws, which
  // fails the calling test.
  static const tokenizer::Tokenizer& real(const std::string& name) {
    static std::map<std::string, std::unique_ptr<tokenizer::Tokenizer>> loaded;
    auto& slot = loaded[name];
    if (!slot) {
      auto t = tokenizer::Tokenizer::from_file(testing::real_tokenizer_path(name));
      if (!t) throw std::runtime_error(t.error().to_string());
      slot = std::make_unique<tokenizer::Tokenizer>(std::move(*t));
    }
    return *slot;
  }

  // A package directory holding a link to the real tokenizer.json and the given files.
  struct Package {
    TempDir dir;
    fs::path tokenizer_path;
  };
  // The tokenizer is a link to the real file rather than a copy, and the extra files are written
  // next to it.
  static std::unique_ptr<Package> package(const std::string& name, const std::map<std::string, std::string>& files) {
    auto p = std::make_unique<Package>();
    p->tokenizer_path = p->dir / "tokenizer.json";
    fs::create_symlink(testing::real_tokenizer_path(name), p->tokenizer_path);
    for (const auto& [file, content] : files) p->dir.write(file, content);
    return p;
  }

  // A failed discovery is reported and returns the 99999999 marker, so the caller's comparison
  // also fails.
  static std::vector<std::uint32_t> discover(const std::string& name, const std::map<std::string, std::string>& files) {
    auto p = package(name, files);
    // The config files are looked for beside tokenizer_path, and the loaded tokenizer maps token
    // texts to ids.
    auto ids = discover_eos_token_ids(p->tokenizer_path, real(name));
    EXPECT_TRUE(ids) << ids.error().to_string();
    return ids.value_or(std::vector<std::uint32_t>{99999999});
  }
};

// Sources are tried in order: generation_config.json's eos_token_id, then tokenizer_config.json's
// eos_token resolved through the vocabulary, each adding only new ids. When neither yields an id,
// the tokenizer's well-known end tokens are used.
TEST_F(EosDiscovery, GenerationConfigThenTokenizerConfig) {
  const auto& llama2 = real("llama2");
  const std::uint32_t eos = *llama2.token_to_id("</s>");
  const std::uint32_t byte4 = *llama2.token_to_id("<0x04>");
  // The cases below write 2 literally, so this tokenizer's end token must be id 2.
  ASSERT_EQ(eos, 2u);
  const std::string tc_byte4 = R"({"eos_token": "<0x04>"})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::uint32_t> expected;
  };
  // An eos_token given as an object is used only through a string content field, and a token text
  // missing from the vocabulary adds nothing.
  const Case cases[] = {
      {"single id", {{"generation_config.json", R"({"eos_token_id": 2})"}}, {2}},
      {"list with a repeat", {{"generation_config.json", R"({"eos_token_id": [2, 2, 7]})"}}, {2, 7}},
      {"then the tokenizer config's token",
       {{"generation_config.json", R"({"eos_token_id": [2]})"}, {"tokenizer_config.json", tc_byte4}}, {2, byte4}},
      {"tokenizer config naming an id already found",
       {{"generation_config.json", R"({"eos_token_id": 2})"}, {"tokenizer_config.json", R"({"eos_token": "</s>"})"}},
       {2}},
      {"token as an object with content",
       {{"generation_config.json", R"({"eos_token_id": 9})"},
        {"tokenizer_config.json", R"({"eos_token": {"content": "<0x04>", "special": true}})"}},
       {9, byte4}},
      {"object without string content",
       {{"generation_config.json", R"({"eos_token_id": 9})"}, {"tokenizer_config.json", R"({"eos_token": {"content": 4}})"}},
       {9}},
      {"token unknown to the vocabulary",
       {{"generation_config.json", R"({"eos_token_id": 9})"}, {"tokenizer_config.json", R"({"eos_token": "<nope>"})"}},
       {9}},
      {"tokenizer config alone", {{"tokenizer_config.json", tc_byte4}}, {byte4}},
      // Nothing found by the files: the well-known texts (llama2 has "</s>").
      {"eos_token_id as a string", {{"generation_config.json", R"({"eos_token_id": "7"})"}}, {eos}},
      {"document not an object", {{"generation_config.json", "[3]"}}, {eos}},
      {"no files", {}, {eos}},
  };
  for (const auto& c : cases) EXPECT_EQ(discover("llama2", c.files), c.expected) << c.name;
}

// When no config yields an id, every well-known text found in the vocabulary is added in a fixed
// order: "</s>" before "<eos>", and "<|endoftext|>" before "</s>".
TEST_F(EosDiscovery, WellKnownTokensAreAllTakenInTheirOrder) {
  const auto& gemma3 = real("gemma3");
  EXPECT_EQ(discover("gemma3", {}),
            (std::vector<std::uint32_t>{*gemma3.token_to_id("</s>"), *gemma3.token_to_id("<eos>")}));
  const auto& qwen3 = real("qwen3");
  EXPECT_EQ(discover("qwen3", {}),
            (std::vector<std::uint32_t>{*qwen3.token_to_id("<|endoftext|>"), *qwen3.token_to_id("</s>")}));
  // The package's own tokenizer_config.json names the end-of-sequence token.
  EXPECT_EQ(discover("qwen3", {{"tokenizer_config.json", R"({"eos_token": "<|im_end|>"})"}}),
            (std::vector<std::uint32_t>{*qwen3.token_to_id("<|im_end|>")}));
  // None of the well-known texts: an empty list, not an error.
  EXPECT_EQ(discover("llama3", {{"generation_config.json", R"({"eos_token_id": null})"}}),
            std::vector<std::uint32_t>{});
}

// A parse failure in either optional file fails the whole discovery with InvalidArgument naming
// that file.
TEST_F(EosDiscovery, MalformedConfigFilesFail) {
  for (const char* file : {"generation_config.json", "tokenizer_config.json"}) {
    // The text stops right after the key, so it is not valid JSON.
    auto p = package("llama2", {{file, "{\"eos_token_id\": "}});
    auto got = discover_eos_token_ids(p->tokenizer_path, real("llama2"));
    ASSERT_FALSE(got) << file;
    EXPECT_EQ(got.error().kind(), OrtError::Kind::InvalidArgument);
    const std::string prefix = "Invalid argument: invalid JSON in " + shown(p->dir / file) + ": ";
    EXPECT_EQ(got.error().to_string().substr(0, prefix.size()), prefix) << got.error().to_string();
  }
  // A directory in place of an optional file is not a file: skipped.
  auto p = package("llama2", {});
  p->dir.mkdir("generation_config.json");
  auto got = discover_eos_token_ids(p->tokenizer_path, real("llama2"));
  ASSERT_TRUE(got) << got.error().to_string();
  // With generation_config.json skipped, discovery falls back to the well-known texts and gives id
  // 2.
  EXPECT_EQ(*got, std::vector<std::uint32_t>{2});
}

// Package files that never end (a link to /proc/self/pagemap reports an empty regular file) or
// are huge and sparse are refused by name and limit, in a child whose address space could not
// hold them; the readers read no more than their limit.
TEST_F(EosDiscovery, EndlessAndHugeFilesAreRefusedByNameAndLimit) {
  const auto& llama2 = real("llama2");
  struct Case {
    const char* file;
    bool sparse;
  };
  // Each file is tried twice: once as an endless file reached through a link, and once as an 8 GiB
  // sparse file.
  for (const Case& c : {Case{"generation_config.json", false}, Case{"tokenizer_config.json", false},
                        Case{"generation_config.json", true}, Case{"tokenizer_config.json", true}}) {
    SCOPED_TRACE(std::string(c.file) + (c.sparse ? " sparse" : " endless"));
    auto p = package("llama2", {});
    const auto path = p->dir / c.file;
    if (c.sparse) {
      p->dir.write(c.file);
      // 8 << 30 bytes is 8 GiB, far beyond the 67108864-byte cap while taking no disk space.
      fs::resize_file(path, std::uint64_t{8} << 30);
    } else {
      fs::create_symlink("/proc/self/pagemap", path);
    }
    // The cap for these files is 67108864 bytes, 64 MiB, and the refusal names the offending path.
    const std::string refusal = "'" + shown(path) + "' holds more than 67108864 bytes, the most this file may hold";
    const auto body = [&] {
      auto ids = discover_eos_token_ids(p->tokenizer_path, llama2);
      if (ids) return 1;
      if (ids.error().to_string() != "IO error: " + refusal) return 2;
      // Only tokenizer_config.json is also read by read_tokenizer_config, which wraps the same
      // refusal as its cause.
      if (std::string_view(c.file) == "tokenizer_config.json") {
        auto fim = read_tokenizer_config(p->dir.path());
        if (fim || fim.error().to_string() != "failed to read " + shown(path) ||
            fim.error().cause() == nullptr || fim.error().cause()->message() != refusal) {
          return 3;
        }
      }
      return 0;
    };
    // Where memory limits work, the body runs with 512 MiB of headroom, too little to read either
    // file whole. Otherwise it runs directly in this process.
    EXPECT_EQ(test_support::kMemoryLimitWorks ? test_support::run_with_memory_headroom(std::size_t{512} << 20, body)
                                              : body(),
              0);
  }
}

// The size check comes before any read: a file of 2147483649 bytes, one past 2 GiB, is refused
// with the 2147483648-byte limit named in the message.
TEST(ReadModelBytes, AModelFilePastTwoGibibytesIsRefusedUnread) {
  TempDir dir;
  const auto path = dir.write("decoder.onnx");
  fs::resize_file(path, (std::uint64_t{2} << 30) + 1);
  const auto body = [&] {
    auto got = read_model_bytes(path);
    if (got) return 1;
    return got.error().to_string() == "failed to read model file " + shown(path) +
                                          ": the file holds more than 2147483648 bytes, the most a model file may hold"
               ? 0
               : 2;
  };
  EXPECT_EQ(test_support::kMemoryLimitWorks ? test_support::run_with_memory_headroom(std::size_t{512} << 20, body)
                                            : body(),
            0);
}

// ---------------------------------------------------------------- fill-in-the-middle tokens

TEST(DetectFimTokens, OnlyACompleteSetCounts) {
  const FimTokens qwen{"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>"};
  const FimTokens codellama{"<PRE>", "<SUF>", "<MID>"};
  // A set counts only when all three of its texts appear inside string values. Texts that occur
  // only as keys, that are mixed across sets, or that differ in case give nullopt, and when both
  // sets are complete the <|fim_…|> set is reported.
  const std::pair<std::string, std::optional<FimTokens>> cases[] = {
      {R"({"chat_template": "{{ '<|fim_prefix|>' + p + '<|fim_suffix|>' + s + '<|fim_middle|>' }}"})", qwen},
      {R"({"added": [{"content": "<|fim_prefix|>"}, {"content": "<|fim_suffix|>"}], "x": ["<|fim_middle|>"]})", qwen},
      {R"({"a": "<|fim_prefix|>", "b": "<SUF>", "c": "<MID>"})", std::nullopt},
      {R"({"<|fim_prefix|>": 1, "<|fim_suffix|>": 2, "<|fim_middle|>": 3})", std::nullopt},
      {R"(["<PRE> <SUF> <MID>"])", codellama},
      {R"(["<PRE>", "<SUF>", "<MID>", "<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>"])", qwen},
      {R"({"a": "<|FIM_PREFIX|>", "b": "<|fim_suffix|>", "c": "<|fim_middle|>"})", std::nullopt},
      {R"([1, true, null])", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(detect_fim_tokens(JsonValue::parse(text)), expected) << text;
  }
}

// The search is a case-sensitive substring test over string values only. Object keys and numbers
// never match, and a document that is a bare string is searched itself.
TEST(JsonContainsString, SearchesStringValuesOnly) {
  const auto doc = JsonValue::parse(R"({"needle": 1, "list": [0, false, null, {"k": "a needle here"}]})");
  EXPECT_TRUE(json_contains_string(doc, "needle here"));
  EXPECT_TRUE(json_contains_string(doc, "a n"));
  EXPECT_FALSE(json_contains_string(doc, "Needle"));
  EXPECT_FALSE(json_contains_string(doc, "k"));
  EXPECT_FALSE(json_contains_string(JsonValue::parse(R"({"needle": "x"})"), "needle"));
  EXPECT_TRUE(json_contains_string(JsonValue("exact"), "exact"));
  EXPECT_FALSE(json_contains_string(JsonValue(12), "12"));
}

TEST(ReadTokenizerConfig, ReadsThePackagesFile) {
  TempDir dir;
  // A package without tokenizer_config.json succeeds with no tokens, which is distinct from an
  // error.
  auto none = read_tokenizer_config(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The real configurations: Qwen3 names the fill-in-the-middle tokens, Llama-2 does not.
  fs::copy_file(testing::deps_dir() / "tokenizers/qwen3/tokenizer_config.json", dir / "tokenizer_config.json");
  auto qwen = read_tokenizer_config(dir.path());
  ASSERT_TRUE(qwen) << qwen.error().chain();
  EXPECT_EQ(*qwen, (FimTokens{"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>"}));

  fs::copy_file(testing::deps_dir() / "tokenizers/llama2/tokenizer_config.json", dir / "tokenizer_config.json",
                fs::copy_options::overwrite_existing);
  auto llama = read_tokenizer_config(dir.path());
  ASSERT_TRUE(llama) << llama.error().chain();
  EXPECT_FALSE(*llama);

  // Invalid JSON gives a short message naming the file, and the parser's own message with line and
  // column is kept as its cause.
  const auto path = dir.write("tokenizer_config.json", "{\"chat_template\": ");
  auto bad = read_tokenizer_config(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid JSON in " + shown(path));
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->message(), "EOF while parsing a value at line 1 column 18");
}

}  // namespace
}  // namespace corvane::engine::model_files
