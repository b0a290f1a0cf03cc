/*
 * Checks the ORT access layer: how runtime statuses become OrtError values, how a missing API
 * base, table or function slot is reported, that releasing a handle never fails, and the display
 * and debug text of each error kind. FakeApi copies the real API base and table and points the
 * copy's GetApi at a counting function, so a test can null or replace single slots and then
 * install the copy with ScopedApiBase. Statuses are still made and freed through the real runtime,
 * so they exist even while a broken source is installed.
 */
#include "ort/api.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

namespace corvane::ort {
namespace {

// A fake API base serving a copy of the real table that a test can edit.
struct FakeApi {
  // Refilled from the real table on each reset, so a test changes only the slots it means to
  // break.
  static inline OrtApi table{};
  static inline OrtApiBase base{};
  // When set, get_api hands back null, as a base whose table lookup fails would.
  static inline bool null_table = false;
  // Counts lookups through the fake base only; make_status and release_real use the real API and
  // never add to it.
  static inline int get_api_calls = 0;

  static const OrtApi* ORT_API_CALL get_api(uint32_t) noexcept {
    ++get_api_calls;
    return null_table ? nullptr : &table;
  }
  static const OrtApiBase* source() { return &base; }
  static const OrtApiBase* null_source() { return nullptr; }

  // Runs before every test so that slots nulled or replaced by an earlier test are restored.
  static void reset() {
    table = *OrtGetApiBase()->GetApi(kApiVersion);
    base = *OrtGetApiBase();
    base.GetApi = &get_api;
    null_table = false;
    get_api_calls = 0;
  }
};

class OrtApiTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeApi::reset(); }
  // Resets the API base source after each test, so a fake installed by one test is not carried
  // into the next.
  void TearDown() override { set_api_base_source(nullptr); }

  // A real status from the real API, owned by the caller.
  static OrtStatus* make_status(OrtErrorCode code, const char* message) {
    // Reaches the runtime through OrtGetApiBase directly, not through the installed source, so a
    // status can be made while that source is null or broken.
    return OrtGetApiBase()->GetApi(kApiVersion)->CreateStatus(code, message);
  }
  static void release_real(OrtStatus* status) { OrtGetApiBase()->GetApi(kApiVersion)->ReleaseStatus(status); }
};

TEST_F(OrtApiTest, StatusRoundTripThroughRealRuntime) {
  auto r = from_status(make_status(ORT_INVALID_ARGUMENT, "boom"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OrtError::Kind::Runtime);
  EXPECT_EQ(r.error().code(), 2);
  EXPECT_EQ(r.error().to_string(), "ORT error: boom (code: 2)");
  EXPECT_EQ(r.error().debug_string(), "Runtime { code: 2, message: \"boom\" }");

  // The stray byte in the runtime's text comes back replaced by the three bytes expected below,
  // with the text around it kept.
  auto bad = from_status(make_status(ORT_FAIL, "a\xFF" "b"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "a\xEF\xBF\xBD" "b");
}

// The runtime's text for a hostile model can run to megabytes (every one of millions of input
// names): a bounded piece is passed on, saying how much was left out.
TEST_F(OrtApiTest, LongRuntimeTextsArePassedOnInABoundedPiece) {
  // 15 << 20 is 15,728,640 commas after the prefix, far past the 2000-byte cut, so the note on
  // left-out bytes must appear.
  const std::string text = "model input names: " + std::string(15 << 20, ',');
  auto r = from_status(make_status(ORT_FAIL, text.c_str()));
  ASSERT_FALSE(r);
  // 2200 leaves room above the 2000 kept bytes for the surrounding text and the count of bytes
  // left out.
  EXPECT_LT(r.error().to_string().size(), 2200u);
  EXPECT_TRUE(r.error().message().starts_with("model input names: ,,,")) << r.error().message().substr(0, 100);
  // The runtime may keep less than all of it; whatever it gives is cut to 2000 bytes here.
  EXPECT_TRUE(r.error().message().ends_with(" more bytes)")) << r.error().message().substr(1900);
}

TEST_F(OrtApiTest, NullStatusIsSuccessWithoutTouchingTheApi) {
  // Even with a null base installed, a null status reads as success because no table is needed to
  // learn that.
  ScopedApiBase guard(&FakeApi::null_source);
  EXPECT_TRUE(from_status(nullptr));
}

TEST_F(OrtApiTest, MissingSlotFailsBeforeAnyCall) {
  FakeApi::table.BindInput = nullptr;
  ScopedApiBase guard(&FakeApi::source);
  // The null handles never reach the runtime: the missing slot is found first and reported by its
  // name.
  auto r = CORVANE_ORT_CALL(BindInput, nullptr, "x", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ORT API function unavailable: BindInput");
  EXPECT_EQ(r.error().debug_string(), "ApiUnavailable(\"BindInput\")");
}

TEST_F(OrtApiTest, BrokenBaseOrTable) {
  {
    // A null API base is reported as a null pointer, not as a missing function.
    ScopedApiBase guard(&FakeApi::null_source);
    EXPECT_EQ(api().error().to_string(), "Null pointer returned from ORT API");
  }
  {
    // A base whose GetApi slot is null is reported by that slot's name.
    FakeApi::base.GetApi = nullptr;
    ScopedApiBase guard(&FakeApi::source);
    EXPECT_EQ(api().error().to_string(), "ORT API function unavailable: GetApi");
  }
  {
    // Restores GetApi, nulled in the block above, so this case reaches get_api and is handed a
    // null table.
    FakeApi::reset();
    FakeApi::null_table = true;
    ScopedApiBase guard(&FakeApi::source);
    EXPECT_EQ(api().error().to_string(), "Null pointer returned from ORT API");
    // A status cannot be read without a table either: the access error is what is reported.
    OrtStatus* status = make_status(ORT_FAIL, "x");
    EXPECT_EQ(from_status(status).error().kind(), OrtError::Kind::NullPointer);
    release_real(status);
  }
}

TEST_F(OrtApiTest, StatusWithoutReleaseSlotOrMessage) {
  // A null message gets a placeholder while the code (3 here) is still read; lacking a release
  // slot does not turn the status into an error.
  FakeApi::table.ReleaseStatus = nullptr;
  FakeApi::table.GetErrorMessage = [](const OrtStatus*) noexcept -> const char* { return nullptr; };
  ScopedApiBase guard(&FakeApi::source);
  OrtStatus* status = make_status(ORT_NO_SUCHFILE, "ignored");
  auto r = from_status(status);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ORT error: <no ORT error message> (code: 3)");
  release_real(status);  // the fake table could not release it

  // Without the code getter the status cannot be read at all, so the missing slot is reported in
  // place of the runtime's error.
  FakeApi::table.GetErrorCode = nullptr;
  status = make_status(ORT_FAIL, "x");
  EXPECT_EQ(from_status(status).error().to_string(), "ORT API function unavailable: GetErrorCode");
  release_real(status);
}

TEST_F(OrtApiTest, NullOutParameterAfterSuccessIsNullPointer) {
  // The replacement reports success but never writes the out parameter, so call_out sees a null
  // handle after a successful call.
  FakeApi::table.CreateIoBinding = [](OrtSession*, OrtIoBinding**) noexcept -> OrtStatus* { return nullptr; };
  ScopedApiBase guard(&FakeApi::source);
  auto r = call_out<OrtIoBinding>(&OrtApi::CreateIoBinding, "CreateIoBinding", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OrtError::Kind::NullPointer);
}

TEST_F(OrtApiTest, ReleaseNeverFailsWhenApiIsGone) {
  // Static because the replacement release functions are captureless lambdas turned into function
  // pointers, which cannot reach a local.
  static std::vector<OrtStatus*> released;
  released.clear();
  OrtStatus* status = make_status(ORT_FAIL, "x");
  FakeApi::table.ReleaseStatus = [](OrtStatus* s) noexcept { released.push_back(s); };
  {
    ScopedApiBase guard(&FakeApi::null_source);
    release(&OrtApi::ReleaseStatus, status);  // no base: nothing to call, nothing reported
  }
  {
    FakeApi::null_table = true;
    ScopedApiBase guard(&FakeApi::source);
    release(&OrtApi::ReleaseStatus, status);
    // The null-base block above never looked up a table, so this single lookup is the whole count.
    EXPECT_EQ(FakeApi::get_api_calls, 1);  // the table was asked for, and was not there
    FakeApi::null_table = false;
  }
  EXPECT_TRUE(released.empty());
  {
    ScopedApiBase guard(&FakeApi::source);
    FakeApi::table.ReleaseStatus = nullptr;
    // With the slot null this release is skipped without any error; the call after it, with the
    // slot back, is the only one recorded.
    release(&OrtApi::ReleaseStatus, status);
    FakeApi::table.ReleaseStatus = [](OrtStatus* s) noexcept { released.push_back(s); };
    release(&OrtApi::ReleaseStatus, status);
    release(&OrtApi::ReleaseStatus, static_cast<OrtStatus*>(nullptr));  // a null handle is never passed on
  }
  EXPECT_EQ(released, std::vector<OrtStatus*>{status});  // once, through the slot that was there
  // Every release above went to the recording function, never to the runtime, so the status is
  // still live and is freed here.
  release_real(status);
}

// Display text puts each kind's label before its message; debug text quotes the message and
// escapes inner quotes, as the session_creation case shows.
TEST(OrtError, DisplayTexts) {
  struct Case {
    OrtError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {OrtError::null_pointer(), "Null pointer returned from ORT API", "NullPointer"},
      {OrtError::invalid_argument("shape"), "Invalid argument: shape", "InvalidArgument(\"shape\")"},
      {OrtError::session_creation("no \"ep\""), "Session creation failed: no \"ep\"", "SessionCreation(\"no \\\"ep\\\"\")"},
      {OrtError::tokenizer("t"), "Tokenizer error: t", "Tokenizer(\"t\")"},
      {OrtError::cuda("c"), "CUDA error: c", "Cuda(\"c\")"},
      {OrtError::io(std::make_error_code(std::errc::no_such_file_or_directory), "Model file not found: /m.onnx"),
       "IO error: Model file not found: /m.onnx", "Io(\"Model file not found: /m.onnx\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  // Without a message, the display text comes from the error_code's own message, and the code
  // stays available through io_error.
  auto io = OrtError::io(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.to_string(), "IO error: Permission denied");
  EXPECT_EQ(io.io_error(), std::make_error_code(std::errc::permission_denied));
  // Kinds other than Io hold no error_code, so io_error tests false.
  EXPECT_FALSE(OrtError::cuda("c").io_error());
}

TEST(OrtStrings, NulIsRefusedBeforeAnyCall) {
  // The second argument is only the text of the error returned when the input holds a NUL.
  EXPECT_EQ(c_string("ok", "x").value(), "ok");
  // The explicit length 3 keeps the embedded NUL, where a plain literal would stop at it.
  auto r = c_string(std::string_view("a\0b", 3), "session config key contains NUL");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid argument: session config key contains NUL");
}

}  // namespace
}  // namespace corvane::ort
