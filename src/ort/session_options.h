#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ort/env.h"
#include "ort/error.h"
#include "ort/session_plan.h"

namespace corvane::ort {

// Releases an OrtSession with ReleaseSession (skipped silently when the API is unreachable).
struct SessionReleaser {
  void operator()(OrtSession* session) const noexcept;
};
using OwnedSession = std::unique_ptr<OrtSession, SessionReleaser>;

// Where a session's model comes from: encoded model bytes, or a path.
struct ModelSource {
  std::optional<std::span<const std::byte>> bytes;
  const std::string* path = nullptr;  // used when there are no bytes; NUL-free

  static ModelSource from_bytes(std::span<const std::byte> data) { return {data, nullptr}; }
  static ModelSource from_path(const std::string& c_path) { return {std::nullopt, &c_path}; }
};

// Builds session options from the plan (optimisation level, threads, providers, WebGPU entries)
// and creates one session with them. The options never outlive the call.
Result<OwnedSession> create_session_with_plan(const OrtEnvironment& env, const ModelSource& model,
                                              const SessionPlan& plan,
                                              const RuntimeConfig& config = RuntimeConfig::global());

// Attaches the plan's providers in order. CUDA and plugins that cannot be attached fail; a
// provider attached by name that is missing or refused is skipped with a warning.
Result<void> append_execution_providers(const OrtEnvironment& env, OrtSessionOptions* options,
                                        const SessionPlan& plan);
Result<void> add_webgpu_config_entries(OrtSessionOptions* options, const SessionPlan& plan);
Result<void> add_session_config_entry(OrtSessionOptions* options, std::string_view key, std::string_view value);

// The provider names ONNX Runtime reports, in its order.
Result<std::vector<std::string>> available_providers();
// True when `name` matches an available name ignoring ASCII case, with or without the
// "ExecutionProvider" suffix on either side.
bool provider_is_available(std::string_view name, std::span<const std::string> available);
// "CPU", "GPU" or "NPU" after trimming, ignoring ASCII case; anything else is none.
std::optional<HardwareClass> parse_hardware_class(std::string_view text);
// The list as quoted strings: ["CPUExecutionProvider", "XExecutionProvider"].
std::string quoted_list(std::span<const std::string> names);

}  // namespace corvane::ort
