/*
 * Tests for opening ONNX models as sessions, their I/O and metadata queries, provider selection,
 * plain and bound runs, and the return of runtime handles when allocations fail. SessionTest
 * creates one OrtEnvironment for the whole suite and a scratch directory for each test. Recorder
 * keeps a copy of the real API table with a few entries wrapped, and ScopedApiBase with
 * Recorder::source makes the session fetch its functions from that copy. HandOuts wraps more
 * entries of that same copy. Recorder::reset must therefore run before any wrapping, which SetUp
 * does for every test.
 */
#include "ort/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/allocation_count.h"
#include "common/logging.h"
#include "ort/api.h"
#include "ort/binding.h"
#include "ort/tensor.h"

namespace corvane::ort {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Builds a RuntimeConfig from a fixed map instead of the process environment, so results do not
// depend on variables set where the tests run. A name absent from the map reads as unset:
// config_of({{"CORVANE_EP", "cuda"}}) lets from_env see CORVANE_EP=cuda and nothing else.
RuntimeConfig config_of(const std::map<std::string, std::string>& vars) {
  // The lambda captures the map by value, so the callback never refers to the caller's temporary
  // map.
  return RuntimeConfig::from_env([vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// model("casts") yields CORVANE_ORT_MODELS_DIR + "/casts.onnx", the path that the loading log line
// and model_path() are compared against.
std::string model(const std::string& name) { return std::string(CORVANE_ORT_MODELS_DIR) + "/" + name + ".onnx"; }

// Renders any Result as text, with "<success>" when it holds a value, so EXPECT_EQ on an expected
// error message also prints a readable mismatch when the call unexpectedly succeeded.
std::string err(const auto& r) { return r ? "<success>"s : r.error().to_string(); }

template <typename T>
T ok(Result<T> r) {
  // Throwing carries the error text into the test failure; gtest reports an exception escaping a
  // test body as a failure, including during SetUpTestSuite.
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// The real table with Run and AddRunConfigEntry wrapped by recorders that forward to it.
struct Recorder {
  // Static so that captureless lambdas and plain function pointers, which is all the C table can
  // hold, can still reach it.
  static inline OrtApi table{};
  // A copy of the real API base whose GetApi is redirected, so whoever asks it for a table
  // receives the wrapped one.
  static inline OrtApiBase base{};
  // Counts Run calls; tests use it to tell whether a failure happened before or inside ONNX
  // Runtime.
  static inline int runs = 0;
  // Every run config key/value pair in call order, including pairs the real call later rejects.
  static inline std::vector<std::pair<std::string, std::string>> run_config;

  // Always the library's own table, so wrappers forward to unwrapped functions even after entries
  // of table are replaced.
  static const OrtApi& real() { return *OrtGetApiBase()->GetApi(kApiVersion); }
  // Ignores the requested version and always hands out the wrapped table.
  static const OrtApi* ORT_API_CALL get_api(uint32_t) noexcept { return &table; }
  static const OrtApiBase* source() { return &base; }
  static OrtStatus* ORT_API_CALL run(OrtSession* s, const OrtRunOptions* o, const char* const* in, const OrtValue* const* v,
                                     size_t n, const char* const* out, size_t m, OrtValue** values) noexcept {
    // Counted before forwarding, so a run that ONNX Runtime rejects, such as one with an unknown
    // input name, still counts.
    ++runs;
    return real().Run(s, o, in, v, n, out, m, values);
  }
  static OrtStatus* ORT_API_CALL add_run_config(OrtRunOptions* o, const char* key, const char* value) noexcept {
    run_config.emplace_back(key, value);
    return real().AddRunConfigEntry(o, key, value);
  }
  // Called from every SetUp so that entries a test overwrote, such as AddRunConfigEntry,
  // CreateRunOptions or the HandOuts wrappers, do not carry over. The table is copied first and
  // only then are its two entries replaced.
  static void reset() {
    table = real();
    table.Run = &run;
    table.AddRunConfigEntry = &add_run_config;
    base = *OrtGetApiBase();
    base.GetApi = &get_api;
    runs = 0;
    run_config.clear();
  }
};

class SessionTest : public ::testing::Test {
 protected:
  // One environment serves every test in the suite; it is created once here and deleted in
  // TearDownTestSuite. If creation fails, ok throws and the suite fails.
  static void SetUpTestSuite() { env_ = new OrtEnvironment(ok(OrtEnvironment::create("session-test"))); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    Recorder::reset();
    // The process id keeps concurrent test processes from sharing or removing each other's scratch
    // directory.
    dir_ = fs::temp_directory_path() / ("corvane_session_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Clears any installed API base source, so the next test starts out on the real table.
    set_api_base_source(nullptr);
    fs::remove_all(dir_);
  }

  // The plan is derived from the same config passed to create; the default empty config gives the
  // CPU-only plan that most tests rely on.
  static Result<std::shared_ptr<Session>> open(const fs::path& path, const RuntimeConfig& config = config_of({})) {
    return Session::create(*env_, path, SessionPlan::from_runtime_config(config), config);
  }
  fs::path write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the path is returned. Binary mode writes the content byte for byte.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static inline OrtEnvironment* env_ = nullptr;
  fs::path dir_;
};

std::vector<float> floats(const Tensor& t) { return ok(t.to_f32_vec()); }

// A one-node model in the protobuf text format: y = Identity(x) over float [n].
constexpr const char* kIdentityText = R"(
ir_version: 8
opset_import { domain: "" version: 17 }
graph {
  name: "identity"
  node { input: "x" output: "y" op_type: "Identity" }
  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_param: "n" } } } } }
  output { name: "y" type { tensor_type { elem_type: 1 shape { dim { dim_param: "n" } } } } }
}
)";

TEST_F(SessionTest, OpensABinaryModelWithItsIoDescriptions) {
  common::TestLogSink sink;
  auto session = ok(open(model("casts")));
  EXPECT_EQ(session->model_path(), model("casts"));
  EXPECT_EQ(session->input_names(), (std::vector<std::string>{"x", "ids"}));
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"x_f16", "x_bf16", "ids_next"}));
  EXPECT_EQ(session->inputs(), (std::vector<SessionIoInfo>{{"x", TensorElementType::Float32, {-1, -1}},
                                                           {"ids", TensorElementType::Int64, {-1, -1}}}));
  EXPECT_EQ(session->outputs()[0].element_type, TensorElementType::Float16);
  EXPECT_EQ(session->outputs()[1].element_type, TensorElementType::BFloat16);
  EXPECT_EQ(session->outputs()[2], (SessionIoInfo{"ids_next", TensorElementType::Int64, {-1, -1}}));
  ASSERT_EQ(session->providers().size(), 1u);
  EXPECT_EQ(session->providers()[0].key, "cpu");
  EXPECT_FALSE(session->graph_capture());
  // Exactly one info line names the loaded model.
  EXPECT_EQ(sink.count(spdlog::level::info, "Loading model: " + model("casts")), 1u);
}

TEST_F(SessionTest, OpeningFailures) {
  auto missing = open("/nonexistent/dir/model.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OrtError::Kind::Io);
  EXPECT_EQ(missing.error().io_error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(err(missing), "IO error: Model file not found: /nonexistent/dir/model.onnx");

  // The file system sees the path up to the NUL, which exists; the session refuses it.
  EXPECT_EQ(err(open(model("add_mul") + "\0.onnx"s)), "Invalid argument: model path contains NUL");

  // Models that open in ONNX Runtime but have a non-tensor input or an unsupported element type
  // are refused by the session while it reads their I/O descriptions.
  EXPECT_EQ(err(open(model("sequence_input"))), "Invalid argument: model input/output is not a tensor");
  EXPECT_EQ(err(open(model("int_outputs"))), "Invalid argument: unsupported ONNX tensor element data type: 11");

  // Not a model: ONNX Runtime's own parse error, no CPU retry for a CPU plan.
  common::TestLogSink sink;
  auto garbage = open(write("garbage.onnx", "not a model"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), OrtError::Kind::Runtime);
  // A CPU plan has nothing to fall back to, so a parse failure produces no warning.
  EXPECT_TRUE(sink.messages(spdlog::level::warn).empty());
}

TEST_F(SessionTest, TextFormatModelsAreConverted) {
  // The upper-case suffix is still recognised as text format, so the suffix check ignores case.
  // The symbolic dimension "n" is reported as -1.
  auto text = write("identity.onnx.TEXTPROTO", kIdentityText);
  auto session = ok(open(text));
  EXPECT_EQ(session->inputs(), (std::vector<SessionIoInfo>{{"x", TensorElementType::Float32, {-1}}}));
  auto x = ok(Tensor::from_f32({1.5f, -2.0f}, {2}));
  auto out = ok(session->run(std::vector<SessionInput>{{"x", x}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(floats(out[0]), (std::vector<float>{1.5f, -2.0f}));

  // The same text under a binary name is handed to ONNX Runtime as it is, and fails there.
  auto as_binary = open(write("identity.onnx", kIdentityText));
  ASSERT_FALSE(as_binary);
  EXPECT_EQ(as_binary.error().kind(), OrtError::Kind::Runtime);

  // The text is truncated, so conversion fails. Only the message prefix is pinned; the parser's
  // detail after it must merely be non-empty.
  auto bad_path = write("bad.textproto", "graph { node { oops");
  auto bad = open(bad_path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), OrtError::Kind::InvalidArgument);
  const std::string prefix = "Invalid argument: failed to convert textproto model " + bad_path.string() + ": ";
  EXPECT_EQ(err(bad).substr(0, prefix.size()), prefix);
  EXPECT_GT(err(bad).size(), prefix.size());
}

TEST_F(SessionTest, OnlyRegularFilesAreOpened) {
  // A directory is refused with is_a_directory before any conversion or parsing, whether its name
  // carries the binary or the text suffix.
  for (const char* name : {"folder.onnx", "folder.onnx.textproto"}) {
    fs::create_directories(dir_ / name);
    auto r = open(dir_ / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), OrtError::Kind::Io);
    EXPECT_EQ(r.error().io_error(), std::errc::is_a_directory);
    EXPECT_EQ(err(r), "IO error: '" + (dir_ / name).string() + "' is a directory, not a file");
  }
  // /dev/null exists but is a device, so it gets the separate not-a-regular-file message.
  auto device = open("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(err(device), "IO error: '/dev/null' is not a regular file");
}

// A requested CUDA provider that the build lacks fails session creation outright, unlike WebGPU
// below.
TEST_F(SessionTest, RequestedCudaFailsWithTheAvailableProviders) {
  common::TestLogSink sink;
  auto r = open(model("add_mul"), config_of({{"CORVANE_EP", "cuda"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OrtError::Kind::SessionCreation);
  EXPECT_EQ(err(r),
            "Session creation failed: CUDAExecutionProvider was requested, but the linked ONNX Runtime does not "
            "report it (available providers: [\"CPUExecutionProvider\"]). The CUDA provider library "
            "'libonnxruntime_providers_cuda.so' is missing or could not be loaded. Put the directory containing both "
            "the ONNX Runtime core library and 'libonnxruntime_providers_cuda.so' first in LD_LIBRARY_PATH, and "
            "ensure its CUDA/cuDNN dependencies are loadable; to intentionally run on CPU, request it explicitly "
            "with CORVANE_EP=cpu");
  // An absent warning shows that no retry on CPU was attempted.
  EXPECT_TRUE(sink.messages(spdlog::level::warn).empty());  // no CPU retry
}

TEST_F(SessionTest, MissingWebGpuFallsBackToCpu) {
  common::TestLogSink sink;
  // The requested provider list and the capture flag are both kept on the session even though
  // execution falls back to CPU.
  auto config = config_of({{"CORVANE_EP", "webgpu"}, {"CORVANE_WEBGPU_GRAPH_CAPTURE", "1"}});
  auto session = ok(open(model("add_mul"), config));
  EXPECT_EQ(sink.messages(spdlog::level::warn),
            std::vector<std::string>{"Requested ONNX Runtime execution provider WebGPU is unavailable in this build; "
                                     "falling back to CPU. Available providers: [\"CPUExecutionProvider\"]"});
  // Created by the same call: the session keeps the requested providers and capture flag.
  ASSERT_EQ(session->providers().size(), 1u);
  // The provider entry still describes WebGPU, not the CPU that actually runs the session.
  EXPECT_TRUE(session->providers()[0].is_webgpu);
  EXPECT_TRUE(session->graph_capture());
  auto a = ok(Tensor::from_f32({1, 2}, {2}));
  auto b = ok(Tensor::from_f32({3, 4}, {2}));
  auto out = ok(session->run(std::vector<SessionInput>{{"a", a}, {"b", b}}));
  EXPECT_EQ(floats(out[0]), (std::vector<float>{4, 6}));
}

TEST_F(SessionTest, ShareBufferMetadata) {
  struct Case {
    const char* model;
    bool share;
  } cases[] = {
      {"share_buffer_upper_true", true}, {"share_buffer_mixed_on", true},   {"share_buffer_blank_one", false},
      {"share_buffer_two", false},       {"share_buffer_dotted_yes", true}, {"share_buffer_zero_then_on", true},
      {"share_buffer_other_key", false}, {"add_mul", false},
  };
  // Each model's metadata decides the flag; add_mul carries no share-buffer key at all and reports
  // false.
  for (const auto& c : cases) {
    auto session = ok(open(model(c.model)));
    EXPECT_EQ(session->metadata_share_buffer(), c.share) << c.model;
  }
  // This model holds "0" under the underscore key and "on" under the dotted key, yet reports true
  // above, so a true dotted key outweighs a "0" under the underscore key.
  auto session = ok(open(model("share_buffer_zero_then_on")));
  EXPECT_EQ(ok(session->custom_metadata("past_present_share_buffer")), "0");
  EXPECT_EQ(ok(session->custom_metadata("past.present.share_buffer")), "on");
  EXPECT_EQ(ok(session->custom_metadata("absent")), std::nullopt);
  // A key containing NUL is rejected before any lookup, since the C API would see only "past".
  EXPECT_EQ(err(session->custom_metadata("past\0x"s)), "Invalid argument: metadata key contains NUL");
  // A missing key yields an empty optional, not an error.
  EXPECT_EQ(ok(ok(open(model("add_mul")))->custom_metadata("past_present_share_buffer")), std::nullopt);
}

TEST_F(SessionTest, ProviderQueries) {
  auto cpu = ok(open(model("add_mul")));
  // With an empty config, a CPU-only session supports fixed-capacity present binding and reports
  // no NVIDIA GPU or device id.
  EXPECT_TRUE(cpu->fixed_capacity_present_binding(config_of({})));
  EXPECT_FALSE(cpu->has_nvidia_gpu());
  EXPECT_EQ(cpu->nvidia_device_id(), std::nullopt);

  // An unrecognised provider (skipped at creation, kept in the list) has no capabilities.
  auto mixed_config = config_of({{"CORVANE_EP", "cpu,foo"}});
  auto mixed = ok(open(model("add_mul"), mixed_config));
  ASSERT_EQ(mixed->providers().size(), 2u);
  // The unrecognised "foo" provider has no capabilities, so the answer is false for the session's
  // own config. An explicit CORVANE_SHARED_KV_PRESENT_BINDING=on in the config passed in turns it
  // back on.
  EXPECT_FALSE(mixed->fixed_capacity_present_binding(mixed_config));
  EXPECT_TRUE(mixed->fixed_capacity_present_binding(config_of({{"CORVANE_SHARED_KV_PRESENT_BINDING", "on"}})));
}

TEST_F(SessionTest, PlainRunReturnsEveryOutputInOrder) {
  auto session = ok(open(model("add_mul")));
  auto a = ok(Tensor::from_f32({1, 2, 3}, {3}));
  auto b = ok(Tensor::from_f32({4, 5, 7}, {3}));
  // add_mul yields sum, prod and diff: with a = {1,2,3} and b = {4,5,7}, sum is {5,7,10}, prod
  // {4,10,21} and diff a - b = {-3,-3,-4}.
  auto out = ok(session->run(std::vector<SessionInput>{{"a", a}, {"b", b}}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(floats(out[0]), (std::vector<float>{5, 7, 10}));
  EXPECT_EQ(floats(out[1]), (std::vector<float>{4, 10, 21}));
  EXPECT_EQ(floats(out[2]), (std::vector<float>{-3, -3, -4}));
  EXPECT_EQ(std::vector<std::int64_t>(out[2].shape().begin(), out[2].shape().end()), std::vector<std::int64_t>{3});
  // The inputs stay the caller's and usable.
  EXPECT_EQ(floats(a), (std::vector<float>{1, 2, 3}));

  // Input order follows the caller, not the model.
  auto swapped = ok(session->run(std::vector<SessionInput>{{"b", a}, {"a", b}}));
  EXPECT_EQ(floats(swapped[2]), (std::vector<float>{3, 3, 4}));

  // From here on the session's calls go through the recording table, so Recorder::runs sees each
  // Run.
  ScopedApiBase recorder(&Recorder::source);
  auto bad = session->run(std::vector<SessionInput>{{"a", a}, {"b\0x"s, b}});
  EXPECT_EQ(err(bad), "Invalid argument: input name contains NUL: b\0x"s);
  // The NUL in the name is caught before Run is reached.
  EXPECT_EQ(Recorder::runs, 0);

  auto unknown = session->run(std::vector<SessionInput>{{"a", a}, {"c", b}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), OrtError::Kind::Runtime);
  // An unknown name passes the session's own checks and is refused inside Run, which still counts.
  EXPECT_EQ(Recorder::runs, 1);
}

TEST_F(SessionTest, BindingRuns) {
  auto session = ok(open(model("add_mul")));
  auto a = ok(Tensor::from_f32({1, 2}, {2}));
  auto b = ok(Tensor::from_f32({10, 20}, {2}));
  auto binding = ok(IoBinding::create(*session));
  ASSERT_TRUE(binding.bind_input("a", a));
  ASSERT_TRUE(binding.bind_input("b", b));
  // Outputs are preallocated CPU tensors, and the run writes its results into them directly.
  auto sum = ok(Tensor::allocate_cpu({2}, TensorElementType::Float32));
  auto prod = ok(Tensor::allocate_cpu({2}, TensorElementType::Float32));
  auto diff = ok(Tensor::allocate_cpu({2}, TensorElementType::Float32));
  ASSERT_TRUE(binding.bind_output("sum", sum));
  ASSERT_TRUE(binding.bind_output("prod", prod));
  ASSERT_TRUE(binding.bind_output("diff", diff));

  // The streamed err() call reruns the binding only when the assertion fails, to report why.
  ASSERT_TRUE(session->run_with_binding(binding)) << err(session->run_with_binding(binding));
  EXPECT_EQ(floats(sum), (std::vector<float>{11, 22}));
  EXPECT_EQ(floats(prod), (std::vector<float>{10, 40}));
  EXPECT_EQ(floats(diff), (std::vector<float>{-9, -18}));

  ScopedApiBase recorder(&Recorder::source);
  auto c = ok(Tensor::from_f32({2, 3}, {2}));
  ASSERT_TRUE(binding.bind_input("a", c));
  // The graph id travels as a "gpu_graph_id" run config entry holding the decimal text of the id,
  // -1 included.
  ASSERT_TRUE(session->run_with_binding_graph(binding, 7)) << err(session->run_with_binding_graph(binding, 7));
  ASSERT_TRUE(session->run_with_binding_graph(binding, -1));
  EXPECT_EQ(Recorder::run_config, (std::vector<std::pair<std::string, std::string>>{{"gpu_graph_id", "7"},
                                                                                    {"gpu_graph_id", "-1"}}));
  // Rebinding a to {2,3} with b = {10,20} gives sum {12,23}.
  EXPECT_EQ(floats(sum), (std::vector<float>{12, 23}));

  // A failing run option ends the call and nothing runs.
  Recorder::table.AddRunConfigEntry = [](OrtRunOptions*, const char*, const char*) noexcept -> OrtStatus* {
    return Recorder::real().CreateStatus(ORT_INVALID_ARGUMENT, "refused");
  };
  EXPECT_EQ(err(session->run_with_binding_graph(binding, 3)), "ORT error: refused (code: 2)");
  // A missing table entry is detected by the session and reported by name instead of being called.
  Recorder::table.CreateRunOptions = nullptr;
  EXPECT_EQ(err(session->run_with_binding_graph(binding, 3)), "ORT API function unavailable: CreateRunOptions");
}

// The handles ONNX Runtime hands over to its caller (run outputs, bound output values and their
// array, names and metadata values in its allocator's memory, type descriptions), recorded as
// the wrapped table hands them out and forgotten as they are given back. Allocates nothing: it
// runs inside calls whose allocations a test fails.
struct HandOuts {
  // A fixed array, so recording never allocates; handles beyond 256 are silently dropped.
  static inline std::array<const void*, 256> live{};
  static inline std::size_t count = 0;

  // Null handles, such as an absent metadata value, are not recorded.
  static void add(const void* handle) {
    if (handle != nullptr && count < live.size()) live[count++] = handle;
  }
  // Swaps the last entry into the gap, so order is not kept. Handles that were never recorded are
  // ignored.
  static void remove(const void* handle) {
    for (std::size_t i = 0; i < count; ++i) {
      if (live[i] == handle) {
        live[i] = live[--count];
        return;
      }
    }
  }
  // Installs the recorders in the recorder's table.
  static void install() {
    // Wraps entries of Recorder::table, so it must run after Recorder::reset, and a ScopedApiBase
    // must be active for the session to use them.
    count = 0;
    OrtApi& t = Recorder::table;
    t.Run = [](OrtSession* s, const OrtRunOptions* o, const char* const* in, const OrtValue* const* v, size_t n,
               const char* const* out, size_t m, OrtValue** values) noexcept {
      OrtStatus* status = Recorder::real().Run(s, o, in, v, n, out, m, values);
      // Outputs are recorded only on success, when they have actually been handed over.
      if (status == nullptr) std::for_each(values, values + m, add);
      return status;
    };
    t.GetBoundOutputValues = [](const OrtIoBinding* b, OrtAllocator* a, OrtValue*** values, size_t* n) noexcept {
      OrtStatus* status = Recorder::real().GetBoundOutputValues(b, a, values, n);
      // Both the array, later given back through AllocatorFree, and each value in it are recorded.
      if (status == nullptr && *values != nullptr) {
        add(*values);
        std::for_each(*values, *values + *n, add);
      }
      return status;
    };
    t.SessionGetInputName = [](const OrtSession* s, size_t i, OrtAllocator* a, char** name) noexcept {
      OrtStatus* status = Recorder::real().SessionGetInputName(s, i, a, name);
      if (status == nullptr) add(*name);
      return status;
    };
    t.SessionGetOutputName = [](const OrtSession* s, size_t i, OrtAllocator* a, char** name) noexcept {
      OrtStatus* status = Recorder::real().SessionGetOutputName(s, i, a, name);
      if (status == nullptr) add(*name);
      return status;
    };
    t.SessionGetInputTypeInfo = [](const OrtSession* s, size_t i, OrtTypeInfo** info) noexcept {
      OrtStatus* status = Recorder::real().SessionGetInputTypeInfo(s, i, info);
      if (status == nullptr) add(*info);
      return status;
    };
    t.SessionGetOutputTypeInfo = [](const OrtSession* s, size_t i, OrtTypeInfo** info) noexcept {
      OrtStatus* status = Recorder::real().SessionGetOutputTypeInfo(s, i, info);
      if (status == nullptr) add(*info);
      return status;
    };
    t.ModelMetadataLookupCustomMetadataMap = [](const OrtModelMetadata* m, OrtAllocator* a, const char* key,
                                                char** value) noexcept {
      OrtStatus* status = Recorder::real().ModelMetadataLookupCustomMetadataMap(m, a, key, value);
      if (status == nullptr) add(*value);
      return status;
    };
    // Each release path forgets the handle before forwarding, so count drops back to zero once
    // everything handed out is returned.
    t.ReleaseValue = [](OrtValue* value) {
      remove(value);
      Recorder::real().ReleaseValue(value);
    };
    t.ReleaseTypeInfo = [](OrtTypeInfo* info) {
      remove(info);
      Recorder::real().ReleaseTypeInfo(info);
    };
    t.AllocatorFree = [](OrtAllocator* a, void* p) noexcept {
      remove(p);
      return Recorder::real().AllocatorFree(a, p);
    };
  }
};

// Each allocation of an operation that takes handles from ONNX Runtime fails in turn (its own
// allocations are spared: its entry points cannot pass an exception on): whether the operation
// then fails or throws, every handle it was handed has been given back.
TEST_F(SessionTest, EveryHandleTheRuntimeHandsOverIsGivenBackWhenAnAllocationFails) {
  // Allocations made from ONNX Runtime's own code are never failed, since its C entry points
  // cannot let a bad_alloc through. The assertion checks that the library was found and spared.
  test_support::spare_library("libonnxruntime");
  ASSERT_GT(test_support::g_spared_code_count, 0u);
  auto session = ok(open(model("add_mul")));
  auto a = ok(Tensor::from_f32({1, 2, 3}, {3}));
  auto b = ok(Tensor::from_f32({4, 5, 7}, {3}));
  const std::vector<SessionInput> inputs{{"a", a}, {"b", b}};
  ScopedApiBase recorder(&Recorder::source);
  HandOuts::install();
  struct Operation {
    std::string name;
    std::function<bool()> run;
  };
  const std::vector<Operation> operations = {
      {"plain run", [&] { return session->run(inputs).has_value(); }},
      {"binding run",
       [&] {
         // Outputs are bound to the CPU device, so the runtime allocates them, and output_tensors
         // fetches them through the wrapped GetBoundOutputValues.
         auto binding = IoBinding::create(*session);
         auto cpu = MemoryInfo::cpu();
         if (!binding || !cpu || !binding->bind_input("a", a) || !binding->bind_input("b", b)) return false;
         for (const char* name : {"sum", "prod", "diff"}) {
           if (!binding->bind_output_to_device(name, *cpu)) return false;
         }
         return session->run_with_binding(*binding) && binding->output_tensors().has_value();
       }},
      {"opening a session", [&] { return open(model("add_mul")).has_value(); }},
  };
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    // An unfailed run must succeed and leave no handle outstanding before allocations are made to
    // fail.
    ASSERT_TRUE(operation.run());
    ASSERT_EQ(HandOuts::count, 0u);
    std::uint64_t n = 1;
    // Fails allocation 1, then 2, and so on. If an operation allocates five times, n = 1 to 5 each
    // fail once, and at n = 6 the failure is still pending, which ends the loop.
    for (;; ++n) {
      test_support::fail_nth_allocation(n);
      try {
        (void)operation.run();
      } catch (const std::bad_alloc&) {
      }
      // A failure still pending means the operation made fewer than n allocations, so every
      // allocation has now been tried.
      const bool failed = !test_support::allocation_failure_pending();
      test_support::fail_nth_allocation(0);
      ASSERT_EQ(HandOuts::count, 0u) << "failing allocation " << n;
      if (!failed) break;
    }
    // n above 1 shows that at least one allocation really failed.
    EXPECT_GT(n, 1u);  // some allocation failed
  }
}

TEST_F(SessionTest, ReleasingACapturedGraph) {
  auto session = ok(open(model("add_mul")));
  ScopedApiBase recorder(&Recorder::source);
  Recorder::table.SessionReleaseCapturedGraph = nullptr;
  // With the entry absent, releasing a captured graph succeeds as a no-op.
  EXPECT_TRUE(session->release_captured_graph(7));
  Recorder::table.SessionReleaseCapturedGraph = [](OrtSession*, int id) noexcept -> OrtStatus* {
    return id == 7 ? nullptr : Recorder::real().CreateStatus(ORT_FAIL, "no such graph");
  };
  EXPECT_TRUE(session->release_captured_graph(7));
  EXPECT_EQ(err(session->release_captured_graph(8)), "ORT error: no such graph (code: 1)");
  // 0x80000000 does not fit an int, so the id is refused before the runtime is called.
  EXPECT_EQ(err(session->release_captured_graph(0x80000000u)), "Invalid argument: graph id 2147483648 is out of range");
}

}  // namespace
}  // namespace corvane::ort
