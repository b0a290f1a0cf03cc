#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/memory_limit.h"
#include "onnx/hostile_models.h"

namespace corvane::onnx {
namespace {

using test_support::ChildRun;
using test_support::ChildStatus;

void write_file(const std::filesystem::path& path, const testing::hostile::Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Runs corvane-shape-infer on the model at `path`, its address space capped at `limit` bytes
// (0: no cap) by util-linux's prlimit, which starts it under the cap.
ChildRun run_tool_on(const std::filesystem::path& path, std::size_t limit) {
  std::vector<std::string> argv = {CORVANE_SHAPE_INFER_TOOL, path.string()};
  if (limit != 0) argv.insert(argv.begin(), {"prlimit", "--as=" + std::to_string(limit)});
  return test_support::run_child(argv);
}

// The same on `bytes`, written to a file.
ChildRun run_tool(const testing::hostile::Bytes& bytes, std::size_t limit) {
  const auto path = std::filesystem::temp_directory_path() / ("shape_infer_tool_" + std::to_string(::getpid()) + ".onnx");
  write_file(path, bytes);
  ChildRun run = run_tool_on(path, limit);
  std::filesystem::remove(path);
  return run;
}

// The tool loads through the library: it refuses what the library refuses, with the same text,
// and exits with 1, never by a signal, also when memory runs short.
TEST(ShapeInferTool, PrintsTheLoadersErrorAndExitsWithoutASignal) {
  struct Case {
    const char* what;
    testing::hostile::Bytes bytes;
    std::size_t limit_mb;  // 0: no cap
    std::string error;
  };
  const Case cases[] = {
      {"outputs that nothing produces", testing::hostile::unproduced_outputs(3), 0,
       "illegal ONNX model: graph output 'y0' has no producer in its graph."},
      // The shapes of 200,000 outputs of rank 64 would take some 300 MB: the bound refuses them
      // before they are made.
      {"a Split into 200,000 outputs of rank 64, in 256 MB", testing::hostile::wide_split(64, 200'000), 256,
       "shape inference failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.limit_mb != 0 && !test_support::kMemoryLimitWorks) {
      std::printf("skipped: address-space limits do not work under AddressSanitizer\n");
      continue;
    }
    const ChildRun run = run_tool(c.bytes, c.limit_mb << 20);
    EXPECT_EQ(run.status, ChildStatus::exited(1)) << run.printed();
    EXPECT_THAT(run.out, ::testing::HasSubstr("\"error\":\"" + c.error)) << run.out;
  }
}

// A model cache lays a snapshot out as links into a shared blob folder: the model and its
// external data are read through them.
TEST(ShapeInferTool, ReadsExternalDataThroughAModelCachesLinks) {
  namespace fs = std::filesystem;
  const fs::path cache = fs::temp_directory_path() / ("shape_infer_cache_" + std::to_string(::getpid()));
  fs::remove_all(cache);
  fs::create_directories(cache / "blobs");
  fs::create_directories(cache / "snapshots" / "rev");
  write_file(cache / "blobs" / "5d1e", testing::model_bytes(testing::model_text(
                                           "initializer { name: \"w\" data_type: 1 dims: 4 data_location: EXTERNAL "
                                           "external_data { key: \"location\" value: \"w.bin\" } } "
                                           "node { op_type: \"Identity\" input: \"w\" output: \"y\" } output { name: \"y\" }")));
  write_file(cache / "blobs" / "9c07", testing::hostile::Bytes(16, 0));
  fs::create_symlink("../../blobs/5d1e", cache / "snapshots" / "rev" / "model.onnx");
  fs::create_symlink("../../blobs/9c07", cache / "snapshots" / "rev" / "w.bin");
  const ChildRun run = run_tool_on(cache / "snapshots" / "rev" / "model.onnx", 0);
  fs::remove_all(cache);
  EXPECT_EQ(run.status, ChildStatus::exited(0)) << run.printed();
  EXPECT_THAT(run.out, ::testing::HasSubstr("\"y\":{\"dims\":[4],\"dtype\":1}")) << run.out;
}

// Short of memory anywhere on the way (loading, describing the values, writing the line), the
// tool prints one whole line, its values or its error, and exits with 0 or 1: the caps run from
// refusing the load to running out while the line of 100,000 values is formed.
TEST(ShapeInferTool, ShortOfMemoryItPrintsOneWholeLine) {
  if (!test_support::kMemoryLimitWorks) GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  const auto bytes = testing::hostile::add_chain(100'000);
  for (const std::size_t limit_mb : {86, 90, 94, 98, 106}) {
    SCOPED_TRACE(limit_mb);
    const ChildRun run = run_tool(bytes, limit_mb << 20);
    ASSERT_EQ(run.status.kind, ChildStatus::Kind::Exited) << run.status << "\n" << run.printed().substr(0, 2000);
    EXPECT_LE(run.status.value, 1);
    ASSERT_GE(run.out.size(), 2u);
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out.substr(0, 200);
    EXPECT_EQ(run.out[run.out.size() - 2], '}');
    if (run.status.value == 0) {
      EXPECT_THAT(run.out, ::testing::HasSubstr("\"values\":{"));
    } else {
      EXPECT_THAT(run.out, ::testing::StartsWith("{\"error\":\""));
    }
  }
}

}  // namespace
}  // namespace corvane::onnx
