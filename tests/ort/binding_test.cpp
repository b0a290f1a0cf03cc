/*
 * Exercises the IoBinding, MemoryInfo and Allocator wrappers against real ONNX Runtime sessions
 * built from generated test models. ModelSession opens each model through the raw C API, so only
 * the wrappers under test go through the installed API source. CountingApi copies the real table
 * and swaps the value and allocator release slots for forwarders that count calls. A test installs
 * it with ScopedApiBase, usually after set-up, so the counts cover only the calls being checked.
 * Tests bind tensors or runtime-allocated outputs, run, read the outputs back and check both the
 * values and how often each handle was released.
 */
#include "ort/binding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/half.h"
#include "ort/api.h"
#include "ort/tensor.h"

namespace corvane::ort {
namespace {

using namespace std::string_literals;

// The real table, reached without the installed source, so test set-up keeps working while a fake
// source with nulled slots is in place.
const OrtApi& raw() { return *OrtGetApiBase()->GetApi(kApiVersion); }

// Unwraps a Result, first recording its error text as a non-fatal test failure when it holds an
// error.
template <typename T>
T ok(Result<T> r) {
  if (!r) ADD_FAILURE() << r.error().to_string();
  return std::move(*r);
}

// Gives "<success>" for a successful result, so a single EXPECT_EQ can compare either outcome with
// an expected error text.
std::string err(const auto& r) { return r ? std::string("<success>") : r.error().to_string(); }

// A raw call hands back a status owned by the caller: a non-null one is a failure, so its message
// is reported and the status is then released.
void check(OrtStatus* status) {
  if (status != nullptr) {
    ADD_FAILURE() << raw().GetErrorMessage(status);
    raw().ReleaseStatus(status);
  }
}

// A session over one of the generated test models, opened through the raw C API.
class ModelSession {
 public:
  // Reads the whole model file into memory; an empty read means the file was missing or empty, and
  // the test is flagged.
  explicit ModelSession(const std::string& name) {
    std::ifstream file(std::string(CORVANE_ORT_MODELS_DIR) + "/" + name + ".onnx", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << name;
    binding_test_create_env();
    OrtSessionOptions* options = nullptr;
    check(raw().CreateSessionOptions(&options));
    check(raw().SetIntraOpNumThreads(options, 1));
    check(raw().CreateSessionFromArray(env_, bytes.data(), bytes.size(), options, &session_));
    // The options are needed only while the session is created, so they are released right after.
    raw().ReleaseSessionOptions(options);
  }
  // The session is released before the environment it was created in.
  ~ModelSession() {
    raw().ReleaseSession(session_);
    raw().ReleaseEnv(env_);
  }
  // Copying is deleted because two copies would release the same session and environment twice.
  ModelSession(const ModelSession&) = delete;
  ModelSession& operator=(const ModelSession&) = delete;

  OrtSession* handle() const { return session_; }
  __attribute__((noinline)) void binding_test_create_env() {
    check(raw().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "binding_test", &env_));
  }
  // Goes through CORVANE_ORT_CALL with no run options, so the run uses the installed source and a
  // failure comes back as a Result.
  Result<void> run(const IoBinding& binding) const {
    return CORVANE_ORT_CALL(RunWithBinding, session_, nullptr, static_cast<const OrtIoBinding*>(binding.handle()));
  }

 private:
  OrtEnv* env_ = nullptr;
  OrtSession* session_ = nullptr;
};

// A copy of the real API table with counting release functions.
struct CountingApi {
  static inline OrtApi table{};
  static inline OrtApiBase base{};
  static inline int release_value_calls = 0;
  static inline int release_allocator_calls = 0;

  static const OrtApi* ORT_API_CALL get_api(uint32_t) noexcept { return &table; }
  static const OrtApiBase* source() { return &base; }
  // Forwards to the real release, so the value is still freed and only the count is added.
  static void ORT_API_CALL release_value(OrtValue* value) {
    ++release_value_calls;
    raw().ReleaseValue(value);
  }
  static void ORT_API_CALL release_allocator(OrtAllocator* allocator) {
    ++release_allocator_calls;
    raw().ReleaseAllocator(allocator);
  }
  // Called from SetUp and whenever a test must undo its slot edits; the base's GetApi is pointed
  // at the counting table.
  static void reset() {
    table = raw();
    table.ReleaseValue = &release_value;
    table.ReleaseAllocator = &release_allocator;
    base = *OrtGetApiBase();
    base.GetApi = &get_api;
    release_value_calls = 0;
    release_allocator_calls = 0;
  }
};

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override { CountingApi::reset(); }
  void TearDown() override { set_api_base_source(nullptr); }
};

// add_mul takes a and b and gives sum, prod and diff; sum is written into a tensor the test owns,
// while prod and diff are left for ONNX Runtime to allocate on the CPU.
TEST_F(BindingTest, BindRunAndReadOutputs) {
  ModelSession session("add_mul");
  IoBinding binding = ok(IoBinding::create(session));
  EXPECT_EQ(binding.session(), session.handle());
  Tensor a = ok(Tensor::from_f32({1, 2, 3}, {3}));
  Tensor b = ok(Tensor::from_f32({4, 5, 6}, {3}));
  Tensor sum = ok(Tensor::from_f32({0, 0, 0}, {3}));
  MemoryInfo cpu = ok(MemoryInfo::cpu());
  ASSERT_TRUE(binding.bind_input("a", a));
  ASSERT_TRUE(binding.bind_input("b", b));
  ASSERT_TRUE(binding.bind_output("sum", sum));
  ASSERT_TRUE(binding.bind_output_to_device("prod", cpu));
  ASSERT_TRUE(binding.bind_output_to_device("diff", cpu));
  ASSERT_TRUE(session.run(binding));

  // ONNX Runtime wrote the bound output into our buffer.
  EXPECT_EQ(ok(sum.to_f32_vec()), (std::vector<float>{5, 7, 9}));

  // The skip list holds the test's own handle for sum; outputs come back in binding order, so
  // index 0 is sum and comes back empty.
  OrtValue* const skip[] = {sum.value()};
  // Asked twice: each call hands out new handles, and the skip still recognises the output.
  for (int round = 0; round < 2; ++round) {
    auto values = ok(binding.output_values(skip));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_FALSE(values[0].has_value());
    ASSERT_TRUE(values[1] && values[2]);
    // 1·4, 2·5 and 3·6 give 4, 10 and 18; a − b is −3 in every place.
    EXPECT_EQ(ok(values[1]->to_f32_vec()), (std::vector<float>{4, 10, 18}));
    EXPECT_EQ(ok(values[2]->to_f32_vec()), (std::vector<float>{-3, -3, -3}));
    EXPECT_EQ(std::vector<std::int64_t>(values[1]->shape().begin(), values[1]->shape().end()),
              std::vector<std::int64_t>{3});
  }

  // With no skip list every bound output comes back, including the one backed by the test's
  // buffer.
  auto tensors = ok(binding.output_tensors());
  ASSERT_EQ(tensors.size(), 3u);
  EXPECT_NE(tensors[0].value(), sum.value());                // a new handle ...
  EXPECT_EQ(ok(tensors[0].data_ptr()), ok(sum.data_ptr()));  // ... over the same memory
  EXPECT_EQ(ok(tensors[0].to_f32_vec()), (std::vector<float>{5, 7, 9}));

  // Rebinding with a new length: outputs left to ONNX Runtime keep the shape of the run that
  // allocated them, so they are bound again too.
  Tensor a2 = ok(Tensor::from_f32({10, 20, 30, 40}, {4}));
  Tensor b2 = ok(Tensor::from_f32({1, 1, 1, 1}, {4}));
  Tensor sum2 = ok(Tensor::from_f32(std::vector<float>(4), {4}));
  ASSERT_TRUE(binding.bind_input("a", a2));
  ASSERT_TRUE(binding.bind_input("b", b2));
  ASSERT_TRUE(binding.bind_output("sum", sum2));
  // Only sum has been rebound so far, so this run fails.
  EXPECT_FALSE(session.run(binding));
  ASSERT_TRUE(binding.bind_output_to_device("prod", cpu));
  ASSERT_TRUE(binding.bind_output_to_device("diff", cpu));
  ASSERT_TRUE(session.run(binding));
  // 10+1, 20+1, 30+1 and 40+1, written straight into the new buffer.
  EXPECT_EQ(ok(sum2.to_f32_vec()), (std::vector<float>{11, 21, 31, 41}));
}

TEST_F(BindingTest, EveryReturnedHandleIsReleasedExactlyOnce) {
  ModelSession session("add_mul");
  IoBinding binding = ok(IoBinding::create(session));
  Tensor a = ok(Tensor::from_f32({1, 2}, {2}));
  Tensor sum = ok(Tensor::from_f32({0, 0}, {2}));
  Tensor prod = ok(Tensor::from_f32({0, 0}, {2}));
  MemoryInfo cpu = ok(MemoryInfo::cpu());
  ASSERT_TRUE(binding.bind_input("a", a));
  // b is bound to the same tensor as a, so sum is a+a = {2, 4} and prod is a·a = {1, 4}.
  ASSERT_TRUE(binding.bind_input("b", a));
  ASSERT_TRUE(binding.bind_output("sum", sum));
  ASSERT_TRUE(binding.bind_output("prod", prod));
  ASSERT_TRUE(binding.bind_output_to_device("diff", cpu));
  ASSERT_TRUE(session.run(binding));

  // Installed only after the run, so the count covers only the handles that output_values hands
  // out.
  ScopedApiBase counting(&CountingApi::source);
  {
    OrtValue* const skip[] = {prod.value(), sum.value()};
    // Both sum and prod are skipped, listed in an order unlike their binding order.
    auto values = ok(binding.output_values(skip));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_FALSE(values[0] || values[1]);
    ASSERT_TRUE(values[2]);
    EXPECT_EQ(CountingApi::release_value_calls, 2);  // the two skipped outputs' new handles
  }
  EXPECT_EQ(CountingApi::release_value_calls, 3);  // and the tensor's value when dropped
  // The skipped tensors are untouched and still ours.
  EXPECT_EQ(ok(prod.to_f32_vec()), (std::vector<float>{1, 4}));
  EXPECT_EQ(ok(sum.to_f32_vec()), (std::vector<float>{2, 4}));
}

TEST_F(BindingTest, FailedWalkReleasesEveryHandle) {
  ModelSession session("int_outputs");
  IoBinding binding = ok(IoBinding::create(session));
  // Only the outputs' element types matter here, not the input's values.
  Tensor x = ok(Tensor::allocate_cpu({3}, TensorElementType::Int32));
  MemoryInfo cpu = ok(MemoryInfo::cpu());
  ASSERT_TRUE(binding.bind_input("x", x));
  ASSERT_TRUE(binding.bind_output_to_device("y", cpu));
  ASSERT_TRUE(binding.bind_output_to_device("as_double", cpu));
  ASSERT_TRUE(session.run(binding));

  ScopedApiBase counting(&CountingApi::source);
  // The second output's element type is one the wrapper does not read, so the walk ends with an
  // error.
  EXPECT_EQ(err(binding.output_values({})), "Invalid argument: unsupported ONNX tensor element data type: 11");
  // Both output handles are released although the walk failed.
  EXPECT_EQ(CountingApi::release_value_calls, 2);
}

TEST_F(BindingTest, OutputsComeBackWithTheirElementTypes) {
  ModelSession session("casts");
  IoBinding binding = ok(IoBinding::create(session));
  // The values probe the edges of narrowing: 65504 is the largest finite half, 65520 rounds to
  // infinity, and the tiny, huge, negative-zero and inexact values test underflow, overflow and
  // rounding.
  const std::vector<float> xs{1.0f,     -2.5f,    0.1f,       65504.0f, 65520.0f,   1e-8f,
                              3.14159f, -1e30f,   5.96e-8f,   1.00049f, 2.0e-5f,    -0.0f};
  Tensor x = ok(Tensor::from_f32_slice(xs, {2, 6}));
  // ids_next adds one to each id, so the last id, 11, comes back as 12.
  Tensor ids = ok(Tensor::from_i64({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {2, 6}));
  MemoryInfo cpu = ok(MemoryInfo::cpu());
  ASSERT_TRUE(binding.bind_input("x", x));
  ASSERT_TRUE(binding.bind_input("ids", ids));
  for (const char* name : {"x_f16", "x_bf16", "ids_next"}) ASSERT_TRUE(binding.bind_output_to_device(name, cpu));
  ASSERT_TRUE(session.run(binding));

  auto out = ok(binding.output_tensors());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].element_type(), TensorElementType::Float16);
  EXPECT_EQ(out[1].element_type(), TensorElementType::BFloat16);
  EXPECT_EQ(out[2].element_type(), TensorElementType::Int64);
  EXPECT_EQ(std::vector<std::int64_t>(out[0].shape().begin(), out[0].shape().end()), (std::vector<std::int64_t>{2, 6}));
  EXPECT_EQ(ok(out[2].to_i64_vec())[11], 12);

  // ONNX Runtime's own casts agree with our narrowing.
  auto f16 = ok(out[0].to_f16_bits());
  auto bf16 = ok(out[1].to_bf16_bits());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    EXPECT_EQ(f16[i], common::f32_to_f16_bits(xs[i])) << xs[i];
    EXPECT_EQ(bf16[i], common::f32_to_bf16_bits(xs[i])) << xs[i];
  }
  // The fifth value, 65520, was narrowed to infinity and widens back to infinity rather than to a
  // finite number.
  auto wide = ok(out[0].widen_to_f32());
  EXPECT_EQ(wide[0], 1.0f);
  EXPECT_EQ(wide[4], std::numeric_limits<float>::infinity());
  EXPECT_EQ(ok(out[1].argmax_last_row()), 0u);  // 3.14159 leads the second row
}

TEST_F(BindingTest, NamesClearingAndEmptyBindings) {
  ModelSession session("add_mul");
  IoBinding binding = ok(IoBinding::create(session));
  // A binding with nothing bound yields an empty list, not an error.
  EXPECT_TRUE(ok(binding.output_tensors()).empty());

  Tensor a = ok(Tensor::from_f32({1}, {1}));
  EXPECT_TRUE(binding.bind_input("a", a));
  {
    // The name is checked before ONNX Runtime is reached: even a missing function is not seen.
    CountingApi::table.BindInput = nullptr;
    ScopedApiBase counting(&CountingApi::source);
    // The error text carries the whole name, NUL included, which is why the expected string is
    // built with the s suffix.
    EXPECT_EQ(err(binding.bind_input("in\0put"s, a)), "Invalid argument: name contains NUL: in\0put"s);
    EXPECT_EQ(err(binding.bind_output("o\0"s, a)), "Invalid argument: name contains NUL: o\0"s);
    EXPECT_EQ(err(binding.bind_input("a", a)), "ORT API function unavailable: BindInput");
  }
  Tensor sum = ok(Tensor::from_f32({0}, {1}));
  Tensor prod = ok(Tensor::from_f32({0}, {1}));
  Tensor diff = ok(Tensor::from_f32({0}, {1}));
  ASSERT_TRUE(binding.bind_input("b", a));
  ASSERT_TRUE(binding.bind_output("sum", sum));
  ASSERT_TRUE(binding.bind_output("prod", prod));
  ASSERT_TRUE(binding.bind_output("diff", diff));
  // An unknown input name passes the local check and is refused by the runtime itself.
  EXPECT_NE(err(binding.bind_input("no_such_input", a)), "<success>");

  {
    // A missing clear function clears nothing.
    CountingApi::reset();
    CountingApi::table.ClearBoundOutputs = nullptr;
    ScopedApiBase counting(&CountingApi::source);
    EXPECT_EQ(err(binding.clear()), "ORT API function unavailable: ClearBoundOutputs");
  }
  // The failed clear left all five bindings in place, so the run succeeds.
  ASSERT_TRUE(session.run(binding));
  EXPECT_EQ(ok(binding.output_tensors()).size(), 3u);

  ASSERT_TRUE(binding.clear_inputs());
  EXPECT_EQ(ok(binding.output_tensors()).size(), 3u);  // outputs stay bound
  EXPECT_FALSE(session.run(binding));                  // inputs are gone
  ASSERT_TRUE(binding.clear());
  EXPECT_TRUE(ok(binding.output_tensors()).empty());
}

TEST_F(BindingTest, MemoryInfos) {
  // Reads name and id through the raw API, confirming that the wrapper's handle says what its own
  // accessors report.
  auto name_and_id = [](const MemoryInfo& info) {
    const char* name = nullptr;
    int id = -1;
    check(raw().MemoryInfoGetName(info.handle(), &name));
    check(raw().MemoryInfoGetId(info.handle(), &id));
    return std::pair{std::string(name), id};
  };
  MemoryInfo cpu = ok(MemoryInfo::cpu());
  EXPECT_EQ(cpu.name(), "Cpu");
  EXPECT_EQ(cpu.device_id(), 0);
  EXPECT_EQ(cpu.mem_type(), OrtMemTypeDefault);
  EXPECT_EQ(name_and_id(cpu), (std::pair{"Cpu"s, 0}));

  // Creating a CUDA memory info only describes the memory; it is the allocator built on it below
  // that fails.
  MemoryInfo cuda = ok(MemoryInfo::create("Cuda", 1));
  EXPECT_EQ(cuda.name(), "Cuda");
  EXPECT_EQ(cuda.device_id(), 1);
  EXPECT_EQ(name_and_id(cuda), (std::pair{"Cuda"s, 1}));

  MemoryInfo webgpu = ok(MemoryInfo::webgpu_buffer());
  EXPECT_EQ(webgpu.name(), "WebGPU_Buffer");
  EXPECT_EQ(webgpu.device_id(), 0);
  EXPECT_EQ(name_and_id(webgpu), (std::pair{"WebGPU_Buffer"s, 0}));

  EXPECT_EQ(err(MemoryInfo::create("Cu\0da"s, 0)), "Invalid argument: memory device name contains NUL");

  MemoryInfo moved = std::move(cuda);
  EXPECT_EQ(moved.name(), "Cuda");
  // The moved-from info holds a null handle, so only the moved-to one releases it.
  EXPECT_EQ(cuda.handle(), nullptr);
}

TEST_F(BindingTest, AllocatorsReleaseOnlyWhatTheyOwn) {
  ModelSession session("add_mul");
  ScopedApiBase counting(&CountingApi::source);
  {
    // The default allocator belongs to the runtime, so dropping this wrapper must not release it.
    Allocator def = ok(Allocator::default_allocator());
    EXPECT_FALSE(def.owned());
    EXPECT_EQ(def.memory_info().name(), "Cpu");
    Tensor t = ok(Tensor::allocate({2, 2}, TensorElementType::Float32, def));
    EXPECT_TRUE(t.is_host_accessible());
  }
  EXPECT_EQ(CountingApi::release_allocator_calls, 0);

  {
    // An allocator created for the session is owned, so dropping its last owner releases it once.
    Allocator mine = ok(Allocator::create(session, ok(MemoryInfo::cpu())));
    EXPECT_TRUE(mine.owned());
    Tensor t = ok(Tensor::allocate({3}, TensorElementType::Int64, mine));
    // Afterwards the whole three-element tensor holds the value 4.
    EXPECT_TRUE(t.fill_i64_range(0, 3, 4));
    EXPECT_EQ(ok(t.to_i64_vec()), (std::vector<std::int64_t>{4, 4, 4}));
    // The moved-from wrapper releases nothing, so the count stays at one.
    Allocator moved = std::move(mine);  // still released once
  }
  EXPECT_EQ(CountingApi::release_allocator_calls, 1);

  // No CUDA allocator in this build: the error comes back and the memory info is released.
  auto cuda = Allocator::create(session.handle(), ok(MemoryInfo::create("Cuda", 0)));
  ASSERT_FALSE(cuda);
  EXPECT_EQ(cuda.error().kind(), OrtError::Kind::Runtime);
  // The failed create leaves no allocator to release, so the count stays at one.
  EXPECT_EQ(CountingApi::release_allocator_calls, 1);
}

}  // namespace
}  // namespace corvane::ort
