// Timing spans as the runtime settings switch them: this suite's process runs with
// CORVANE_PROFILE and CORVANE_TRACE set, so spans opened by name alone record, and the decode
// steps' spans show in the trace in the order the phases run.

#include <gtest/gtest.h>

#include <cstdlib>

#include "decode_test_util.h"
#include "ort/decode_session.h"
#include "ort/timing.h"

namespace corvane::ort {
namespace {

using namespace test;

// The settings are read once per process, on first use: set before any test runs.
const bool kSwitchesOn = (::setenv("CORVANE_PROFILE", "1", 1), ::setenv("CORVANE_TRACE", "trace.json", 1), true);

// The names of the trace events added since `from` events, in order.
std::vector<std::string> names_since(std::size_t from) {
  std::vector<std::string> names;
  const auto events = trace_events_snapshot();
  for (std::size_t i = from; i < events.size(); ++i) names.emplace_back(events[i].name);
  return names;
}

TEST(DecodeSpans, SpansOpenedByNameFollowTheSettings) {
  ASSERT_TRUE(kSwitchesOn);
  ASSERT_TRUE(RuntimeConfig::global().profile);
  const std::size_t before = trace_event_count();
  { auto span = PhaseTimer::start("test.by_settings"); }
  { auto span = PhaseTimer::start("test.by_settings"); }
  EXPECT_EQ(phase_stats_snapshot().at("test.by_settings").count, 2u);
  EXPECT_EQ(names_since(before), (std::vector<std::string>{"test.by_settings", "test.by_settings"}));
}

TEST(DecodeSpans, StandardStepsOpenTheirSpansInOrder) {
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;
  for (auto mode : {ShareBufferSetting::Off, ShareBufferSetting::On}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto decode = must(DecodeSession::create(open_session(fixture("shared_buffer")), {256, 1, mode}));
    const std::vector<std::int64_t> mask(p, 1);
    std::size_t before = trace_event_count();
    must(decode.step_logits(std::span(ref.ids).first(p), mask, iota_i64(0, p)));
    EXPECT_EQ(names_since(before), (std::vector<std::string>{"ort.bind_inputs", "ort.session_run",
                                                             "ort.extract_outputs"}));
    before = trace_event_count();
    const std::vector<std::int64_t> longer(p + 1, 1);
    const auto position = static_cast<std::int64_t>(p);
    must(decode.step_greedy(std::span(ref.ids).subspan(p, 1), longer, std::span(&position, 1)));
    EXPECT_EQ(names_since(before), (std::vector<std::string>{"ort.bind_inputs", "ort.session_run",
                                                             "ort.extract_outputs", "ort.sampling"}));
  }
}

TEST(DecodeSpans, CapturedStepsWriteTheirInputsFirst) {
  const Reference ref("shared_buffer");
  const std::size_t p = ref.prompt_len;
  auto decode = must(DecodeSession::create(open_capture_session(fixture("shared_buffer")), {256, 1, ShareBufferSetting::On}));
  const std::vector<std::int64_t> mask(p + 2, 1);
  must(decode.step_greedy(std::span(ref.ids).first(p), std::span(mask).first(p), iota_i64(0, p)));
  for (std::size_t j = p; j < p + 2; ++j) {
    const std::size_t before = trace_event_count();
    const auto position = static_cast<std::int64_t>(j);
    // A host-resident capture state: no device sync, and the greedy pick is part of extraction.
    must(decode.step_greedy(std::span(ref.ids).subspan(j, 1), std::span(mask).first(j + 1), std::span(&position, 1)));
    EXPECT_TRUE(decode.captured());
    EXPECT_EQ(names_since(before), (std::vector<std::string>{"ort.write_step_inputs", "ort.bind_inputs",
                                                             "ort.session_run", "ort.extract_outputs"}))
        << "step " << j;
  }
  EXPECT_GE(phase_stats_snapshot().at("ort.write_step_inputs").count, 2u);
}

}  // namespace
}  // namespace corvane::ort
