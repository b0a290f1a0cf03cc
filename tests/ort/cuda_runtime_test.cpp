/*
 * Tests the CUDA runtime loader and its wrappers without a GPU. FakeLoader scripts which library
 * names open and which symbols they lack, and is handed to detail::load_with to check the search
 * order, which candidates are closed and the failure text. FakeCuda is a table of scripted runtime
 * functions that ScopedCudaRuntime installs, so set_device, the copies, memset_zero and
 * device_synchronize can be made to succeed or to return chosen error codes. Both fakes keep their
 * state in statics, which reset() and SetUp() clear before each test. The last test uses the real
 * runtime.
 */
#include "ort/cuda_runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvane::ort::cuda_runtime {
namespace {

// Turns a result into one string, "<success>" or the error's to_string(), so a single comparison
// checks both the outcome and the message.
std::string err(const auto& r) { return r ? std::string("<success>") : r.error().to_string(); }

// A scripted dynamic loader: which names open and which symbols each library lacks.
struct FakeLoader {
  static inline std::set<std::string> openable;
  static inline std::map<std::string, std::set<std::string>> missing;
  static inline std::vector<std::string> opened;
  static inline std::vector<std::string> closed;
  static inline std::string last_error;
  static inline std::map<std::string, int> handles;

  static void* open(const char* name) {
    if (!openable.contains(name)) {
      last_error = std::string(name) + ": cannot open shared object file";
      return nullptr;
    }
    opened.emplace_back(name);
    return &handles[name];  // map nodes stay put: a stable handle per name

  }
  static const char* error() { return last_error.c_str(); }
  // Finds which scripted library owns the handle and returns null only for a symbol listed as
  // missing there; every other lookup resolves to the non-null dummy.
  static void* symbol(void* library, const char* name) {
    for (auto& [lib, handle] : handles) {
      if (&handle == library && missing[lib].contains(name)) return nullptr;
    }
    return reinterpret_cast<void*>(&dummy);
  }
  static void close(void* library) {
    for (auto& [name, handle] : handles) {
      if (&handle == library) closed.push_back(name);
    }
  }
  static int dummy() { return 0; }

  static void reset() {
    openable.clear();
    missing.clear();
    opened.clear();
    closed.clear();
  }
  // The four functions go in the order detail::Loader declares them: open, error, symbol, close.
  static detail::Loader loader() { return {&open, &error, &symbol, &close}; }
};

// Nothing opens, so the error names only the last candidate, libcudart.so, followed by that open's
// own error text, which repeats the name.
TEST(CudaRuntimeLoadTest, ReportsTheLastCandidatesFailure) {
  FakeLoader::reset();
  auto result = detail::load_with(FakeLoader::loader());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.failure,
            "could not load CUDA runtime (cudart): libcudart.so: libcudart.so: cannot open shared object file");
}

// A machine with only the CUDA 13 runtime loads it; with both, the 12 runtime, which CUDA 12 and
// 13 drivers both run, comes first.
TEST(CudaRuntimeLoadTest, FindsTheCuda13Runtime) {
  // opened records only successful opens. With both versions openable, only .12 appears, so .12
  // comes before .13 in the search.
  FakeLoader::reset();
  FakeLoader::openable = {"libcudart.so.13"};
  EXPECT_TRUE(detail::load_with(FakeLoader::loader()).ok);
  EXPECT_EQ(FakeLoader::opened, std::vector<std::string>{"libcudart.so.13"});
  FakeLoader::reset();
  FakeLoader::openable = {"libcudart.so.13", "libcudart.so.12"};
  EXPECT_TRUE(detail::load_with(FakeLoader::loader()).ok);
  EXPECT_EQ(FakeLoader::opened, std::vector<std::string>{"libcudart.so.12"});
}

TEST(CudaRuntimeLoadTest, SkipsLibrariesMissingAnEntryPoint) {
  FakeLoader::reset();
  // cudart is tried first but lacks cudaGetDevice, so it is closed. libcudart.so.12 is complete,
  // so the search stops there and libcudart.so is never opened.
  FakeLoader::openable = {"cudart", "libcudart.so.12", "libcudart.so"};
  FakeLoader::missing["cudart"] = {"cudaGetDevice"};
  auto result = detail::load_with(FakeLoader::loader());
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(FakeLoader::opened, (std::vector<std::string>{"cudart", "libcudart.so.12"}));
  EXPECT_EQ(FakeLoader::closed, std::vector<std::string>{"cudart"});  // the good one stays open
  EXPECT_NE(result.functions.get_device, nullptr);

  FakeLoader::reset();
  FakeLoader::openable = {"libcudart.so"};
  // Only cudaMemset is missing, but the message lists all five required entry points, not the one
  // that failed.
  FakeLoader::missing["libcudart.so"] = {"cudaMemset"};
  result = detail::load_with(FakeLoader::loader());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.failure,
            "could not load CUDA runtime (cudart): libcudart.so: missing "
            "cudaMemcpy/cudaMemset/cudaDeviceSynchronize/cudaSetDevice/cudaGetDevice symbol");
}

// Scripted runtime functions.
struct FakeCuda {
  // The simulated current device. set_fn changes it only when set_result is 0, and get_fn reports
  // it whatever get_result says.
  static inline int current = 0;
  static inline int get_result = 0;
  static inline int set_result = 0;
  static inline int other_result = 0;
  static inline std::vector<int> set_calls;
  // The kind argument of each cudaMemcpy call: 1 for host-to-device and 3 for device-to-device in
  // cudaMemcpyKind.
  static inline std::vector<int> memcpy_kinds;

  static int memcpy_fn(void*, const void*, std::size_t, int kind) {
    memcpy_kinds.push_back(kind);
    return other_result;
  }
  static int memset_fn(void*, int, std::size_t) { return other_result; }
  static int sync_fn() { return other_result; }
  static int set_fn(int device) {
    set_calls.push_back(device);
    if (set_result == 0) current = device;
    return set_result;
  }
  static int get_fn(int* device) {
    *device = current;
    return get_result;
  }
  static const CudaRuntimeFunctions* table() {
    // Static, so the pointer stays valid for as long as any ScopedCudaRuntime holds it. The order
    // must match the fields of CudaRuntimeFunctions: memcpy, memset, sync, set, get.
    static const CudaRuntimeFunctions t{&memcpy_fn, &memset_fn, &sync_fn, &set_fn, &get_fn};
    return &t;
  }
};

class CudaRuntimeTest : public ::testing::Test {
 protected:
  // The FakeCuda statics outlive each test, so results, the current device and the call logs are
  // reset here.
  void SetUp() override {
    FakeCuda::current = 0;
    FakeCuda::get_result = FakeCuda::set_result = FakeCuda::other_result = 0;
    FakeCuda::set_calls.clear();
    FakeCuda::memcpy_kinds.clear();
  }
};

TEST_F(CudaRuntimeTest, DeviceGuardRestoresOnlyWhatItChanged) {
  ScopedCudaRuntime fake(FakeCuda::table());
  {
    auto guard = set_device(0);
    ASSERT_TRUE(guard);
    EXPECT_FALSE(guard->restores());
  }
  EXPECT_TRUE(FakeCuda::set_calls.empty());  // already current: never set, never restored
  {
    // Device 0 is current, so switching to 2 records set_calls {2}. Only the moved-to guard
    // restores 0 at scope end, which gives {2, 0} and not a second restore.
    auto guard = set_device(2);
    ASSERT_TRUE(guard);
    EXPECT_EQ(FakeCuda::current, 2);
    CudaDeviceGuard moved = std::move(*guard);  // only the last holder restores
  }
  EXPECT_EQ(FakeCuda::set_calls, (std::vector<int>{2, 0}));
  EXPECT_EQ(FakeCuda::current, 0);

  FakeCuda::set_result = 101;
  EXPECT_EQ(err(set_device(3)), "Invalid argument: cudaSetDevice(3) failed with CUDA error code 101");
  // set_result is still 101, yet the error names cudaGetDevice, so set_device reads the current
  // device before it tries to set one.
  FakeCuda::get_result = 3;
  EXPECT_EQ(err(set_device(1)), "Invalid argument: cudaGetDevice failed with CUDA error code 3");
}

TEST_F(CudaRuntimeTest, CopiesFillsAndSyncReportCudaErrors) {
  ScopedCudaRuntime fake(FakeCuda::table());
  int a = 0, b = 0;
  EXPECT_TRUE(copy_host_to_device(&a, &b, 4));
  EXPECT_TRUE(copy_device_to_device(&a, &b, 4));
  EXPECT_EQ(FakeCuda::memcpy_kinds, (std::vector<int>{1, 3}));
  // Every wrapped call now returns 35, and each failure names its own runtime call (and copy
  // direction).
  FakeCuda::other_result = 35;
  EXPECT_EQ(err(copy_host_to_device(&a, &b, 4)), "Invalid argument: cudaMemcpy (host-to-device) failed with CUDA error code 35");
  EXPECT_EQ(err(copy_device_to_device(&a, &b, 4)),
            "Invalid argument: cudaMemcpy (device-to-device) failed with CUDA error code 35");
  EXPECT_EQ(err(memset_zero(&a, 4)), "Invalid argument: cudaMemset failed with CUDA error code 35");
  EXPECT_EQ(err(device_synchronize()), "Invalid argument: cudaDeviceSynchronize failed with CUDA error code 35");
  // Zero-length work never reaches the runtime.
  FakeCuda::memcpy_kinds.clear();
  EXPECT_TRUE(copy_host_to_device(&a, &b, 0));
  EXPECT_TRUE(memset_zero(&a, 0));
  EXPECT_TRUE(FakeCuda::memcpy_kinds.empty());
}

TEST_F(CudaRuntimeTest, MissingRuntimeFailsEveryCallThatNeedsIt) {
  // A null table with a failure text stands for a runtime that did not load. Each wrapper then
  // returns that text behind "Invalid argument: ".
  ScopedCudaRuntime none(nullptr, "could not load CUDA runtime (cudart): libcudart.so: gone");
  const std::string expected = "Invalid argument: could not load CUDA runtime (cudart): libcudart.so: gone";
  int a = 0;
  EXPECT_EQ(err(copy_host_to_device(&a, &a, 1)), expected);
  EXPECT_EQ(err(copy_device_to_device(&a, &a, 1)), expected);
  EXPECT_EQ(err(memset_zero(&a, 1)), expected);
  EXPECT_EQ(err(device_synchronize()), expected);
  EXPECT_EQ(err(set_device(0)), expected);
  // A zero-length copy still succeeds, because it never needs the runtime.
  EXPECT_TRUE(copy_host_to_device(&a, &a, 0));
}

TEST(CudaRuntimeProcessTest, RealRuntimeFailsCleanlyWithoutAGpu) {
  // This machine class has no GPU: either the runtime does not load, or it loads and reports a
  // CUDA error. Both must come back as errors, twice the same way (the load is not retried).
  const std::string first = err(copy_host_to_device(nullptr, nullptr, 8));
  const bool not_loaded = first.starts_with("Invalid argument: could not load CUDA runtime (cudart): ");
  const bool cuda_error = first.starts_with("Invalid argument: cudaMemcpy (host-to-device) failed with CUDA error code ");
  EXPECT_TRUE(not_loaded || cuda_error) << first;
  // The second call must give the same string, whichever way the first failed.
  EXPECT_EQ(err(copy_host_to_device(nullptr, nullptr, 8)), first);
  EXPECT_TRUE(copy_host_to_device(nullptr, nullptr, 0));
}

}  // namespace
}  // namespace corvane::ort::cuda_runtime
