/*
 * Checks how OrtEnvironment counts its live holders, shares one provider-library registry among
 * them and empties it when the last holder goes away. It also checks that a library is registered
 * once per name and path, that names are resolved once, where NUL bytes are caught, and how
 * failures leave the registry. FakeRegistry is a copy of the real function table whose
 * RegisterExecutionProviderLibrary only records its arguments. SetUp rebuilds that copy before
 * each test, and a test reaches it only while a ScopedApiBase pointing at FakeRegistry::source is
 * alive. The failed-registration test has no such guard and calls the real runtime. The last two
 * tests cover the poisonable mutex and library-path comparison on their own.
 */
#include "ort/env.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.h"
#include "ort/api.h"

namespace corvane::ort {
namespace {

using namespace std::string_literals;

// The real function table with RegisterExecutionProviderLibrary replaced by a recorder, so
// registrations succeed without a provider library.
struct FakeRegistry {
  // Copied from the real table by reset before every test, so an entry a test overwrites (such as
  // nulling the registration function) never leaks into the next test.
  static inline OrtApi table{};
  // A copy of the real base with only GetApi redirected, so the layer sees the patched table while
  // the version string still comes from the runtime.
  static inline OrtApiBase base{};
  // Every (name, path) pair that reached register_library, in call order. Its size shows how many
  // registrations would have gone to ONNX Runtime.
  static inline std::vector<std::pair<std::string, std::string>> calls;

  // Ignores the requested API version and always hands out the patched table.
  static const OrtApi* ORT_API_CALL get_api(uint32_t) noexcept { return &table; }
  static const OrtApiBase* source() { return &base; }
  // A null status is success in the ORT C API, so each recorded registration counts as a
  // successful load.
  static OrtStatus* ORT_API_CALL register_library(OrtEnv*, const char* name, const char* path) noexcept {
    calls.emplace_back(name, path);
    return nullptr;
  }

  // Called from SetUp, before any test installs source, so the table, the base and the call log
  // all start from a known state.
  static void reset() {
    table = *OrtGetApiBase()->GetApi(kApiVersion);
    table.RegisterExecutionProviderLibrary = &register_library;
    base = *OrtGetApiBase();
    base.GetApi = &get_api;
    calls.clear();
  }
};

// Turns a failed create into an exception, so the test stops with the runtime's error text.
OrtEnvironment make_env(std::string_view name = "env-test") {
  auto env = OrtEnvironment::create(name);
  if (!env) throw std::runtime_error(env.error().to_string());
  return std::move(*env);
}

// Gives "<success>" for a success, so an equality check against an expected error message prints
// what actually came back.
std::string err(const auto& r) { return r ? "<success>"s : r.error().to_string(); }

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeRegistry::reset(); }
  void TearDown() override { set_api_base_source(nullptr); }
};

TEST_F(EnvTest, LiveCountAndTheLastHolderEmptiesTheRegistry) {
  common::TestLogSink sink;
  // The count is taken relative to this starting value because environments alive elsewhere in the
  // process, such as the shared test environment, are counted too.
  const auto base = OrtEnvironment::live_count();
  ScopedApiBase fake(&FakeRegistry::source);
  std::optional<OrtEnvironment> first = make_env("first");
  std::optional<OrtEnvironment> second = make_env("second");
  EXPECT_EQ(OrtEnvironment::live_count(), base + 2);
  EXPECT_EQ(first->name(), "first");
  ASSERT_NE(first->handle(), nullptr);
  // The creation of "first" is logged once at info level, and the first captured event carries the
  // env target.
  EXPECT_EQ(sink.count(spdlog::level::info, "Creating ORT environment: first"), 1u);
  EXPECT_EQ(sink.events().front().target, "corvane_ort::env");

  ASSERT_EQ(first->register_execution_provider_library("vendor_ep", "/opt/ep/libvendor.so"), true);
  ASSERT_TRUE(first->record_provider_name("vendor_ep", "VendorEp"));

  // The registration made through first stays visible through second, because second still holds
  // the shared registry.
  first.reset();
  EXPECT_EQ(OrtEnvironment::live_count(), base + 1);
  EXPECT_EQ(second->registered_provider_name("vendor_ep").value(), "VendorEp");

  // A moved-from holder releases nothing; the count follows the live holders only.
  OrtEnvironment moved = std::move(*second);
  second.reset();
  EXPECT_EQ(OrtEnvironment::live_count(), base + 1);
  EXPECT_EQ(moved.registered_provider_name("vendor_ep").value(), "VendorEp");

  {
    // The last live holder goes out of scope here, which brings the count back to base and empties
    // the registry.
    OrtEnvironment last = std::move(moved);
  }
  EXPECT_EQ(OrtEnvironment::live_count(), base);

  // Emptied: the name is unknown and registering it calls ONNX Runtime again.
  auto fresh = make_env("fresh");
  EXPECT_EQ(fresh.registered_provider_name("vendor_ep").value(), std::nullopt);
  EXPECT_EQ(fresh.register_execution_provider_library("vendor_ep", "/opt/ep/libvendor.so"), true);
  // Two recorded calls: the original registration and the re-registration after the registry was
  // emptied.
  EXPECT_EQ(FakeRegistry::calls.size(), 2u);
}

TEST_F(EnvTest, RegistrationHappensOncePerNameAndPath) {
  ScopedApiBase fake(&FakeRegistry::source);
  auto env = make_env();
  EXPECT_EQ(env.register_execution_provider_library("once", "/opt/ep/libonce.so"), true);
  // Equal as paths: repeated and trailing separators and "." parts do not matter.
  EXPECT_EQ(env.register_execution_provider_library("once", "/opt/ep/libonce.so"), false);
  EXPECT_EQ(env.register_execution_provider_library("once", "/opt//ep/./libonce.so/"), false);
  // Only the first of the three equivalent registrations reached the fake.
  ASSERT_EQ(FakeRegistry::calls.size(), 1u);
  EXPECT_EQ(FakeRegistry::calls[0], std::pair("once"s, "/opt/ep/libonce.so"s));

  // The same name with a different path is an invalid-argument error, and the fake is not called
  // again.
  auto other = env.register_execution_provider_library("once", "/opt/ep/libother.so");
  EXPECT_EQ(err(other), "Invalid argument: execution provider once is already registered from /opt/ep/libonce.so");
  EXPECT_EQ(FakeRegistry::calls.size(), 1u);
  // The first registration stays.
  EXPECT_EQ(env.register_execution_provider_library("once", "/opt/ep/libonce.so"), false);
}

TEST_F(EnvTest, NulBytesFailBeforeOnnxRuntimeIsCalled) {
  ScopedApiBase fake(&FakeRegistry::source);
  auto env = make_env();
  // A NUL in the name is found before the function is looked up, a NUL in the path after.
  FakeRegistry::table.RegisterExecutionProviderLibrary = nullptr;
  EXPECT_EQ(err(env.register_execution_provider_library("bad\0name"s, "/x/lib.so")),
            "Invalid argument: execution provider registration name contains NUL");
  // This path's NUL is not reported yet, because the missing function is found first.
  EXPECT_EQ(err(env.register_execution_provider_library("name", "/x/li\0b.so"s)),
            "ORT API function unavailable: RegisterExecutionProviderLibrary");
  FakeRegistry::table.RegisterExecutionProviderLibrary = &FakeRegistry::register_library;
  EXPECT_EQ(err(env.register_execution_provider_library("name", "/x/li\0b.so"s)),
            "Invalid argument: execution provider library path contains NUL");
  EXPECT_TRUE(FakeRegistry::calls.empty());
  EXPECT_EQ(env.registered_provider_name("name").value(), std::nullopt);

  // A create that fails on its name must not change the live count.
  const auto before = OrtEnvironment::live_count();
  EXPECT_EQ(err(OrtEnvironment::create("env\0name"s)), "Invalid argument: environment name contains NUL");
  EXPECT_EQ(OrtEnvironment::live_count(), before);
}

TEST_F(EnvTest, FailedRegistrationLeavesTheRegistryUnchanged) {
  // No fake is installed, so the runtime really tries to load a library that does not exist and
  // returns a Runtime-kind error.
  auto env = make_env();  // the real runtime
  auto r = env.register_execution_provider_library("missing_ep", "/nonexistent/libmissing_ep.so");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OrtError::Kind::Runtime);
  EXPECT_EQ(env.registered_provider_name("missing_ep").value(), std::nullopt);
  EXPECT_EQ(err(env.record_provider_name("missing_ep", "X")),
            "Invalid argument: execution provider missing_ep was not registered");
}

TEST_F(EnvTest, ProviderNameIsRecordedOnce) {
  ScopedApiBase fake(&FakeRegistry::source);
  auto env = make_env();
  EXPECT_EQ(err(env.record_provider_name("late", "LateEp")),
            "Invalid argument: execution provider late was not registered");
  ASSERT_EQ(env.register_execution_provider_library("late", "/x/liblate.so"), true);
  // A successful registration leaves the provider name unknown until record_provider_name supplies
  // it.
  EXPECT_EQ(env.registered_provider_name("late").value(), std::nullopt);
  EXPECT_TRUE(env.record_provider_name("late", "LateEp"));
  // Recording the same name twice is accepted. A different name afterwards is rejected, and the
  // first one is kept.
  EXPECT_TRUE(env.record_provider_name("late", "LateEp"));
  EXPECT_EQ(err(env.record_provider_name("late", "OtherEp")),
            "Invalid argument: execution provider late was already resolved as LateEp, not OtherEp");
  EXPECT_EQ(env.registered_provider_name("late").value(), "LateEp");
}

TEST(PoisonableMutexTest, AHolderLeavingByExceptionPoisonsIt) {
  detail::PoisonableMutex mutex;
  { auto g = mutex.lock(); }
  EXPECT_FALSE(mutex.poisoned());
  try {
    auto g = mutex.lock();
    throw std::runtime_error("fault while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.poisoned());
  // The poison persists: a fresh guard taken afterwards reports it as well.
  EXPECT_TRUE(mutex.lock().poisoned());
}

TEST(LibraryPathTest, ComparedComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/opt/ep/lib.so", "/opt/ep/lib.so", true},
      {"/opt/ep/lib.so", "/opt//ep/lib.so", true},
      {"/opt/ep/lib.so", "/opt/ep/lib.so/", true},
      {"/opt/ep/lib.so", "/opt/./ep/lib.so", true},
      {"/opt/ep/lib.so", "opt/ep/lib.so", false},
      {"./lib.so", "lib.so", false},
      {"/opt/ep/lib.so", "/opt/ep/../ep/lib.so", false},
      {"/opt/ep/lib.so", "/opt/ep/LIB.so", false},
  };
  // The cases show that repeated separators, a trailing separator and "." parts are ignored. "..",
  // a relative path against an absolute one, a leading "./" and a change in letter case all make
  // paths differ.
  for (const auto& c : cases) {
    EXPECT_EQ(same_library_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace corvane::ort
