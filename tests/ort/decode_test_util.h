#pragma once

// Shared helpers of the decode-session suites: generated models, the numpy reference of the
// fixture packages, sessions, environment overrides and a patchable copy of the API table.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/npy.h"
#include "ort/api.h"
#include "ort/env.h"
#include "ort/session.h"
#include "ort/tensor.h"

namespace corvane::ort::test {

namespace fs = std::filesystem;

template <typename T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}
inline void must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
}

// The Display text of a failed result ("" when it succeeded).
template <typename T>
std::string error_text(const Result<T>& r) {
  return r ? std::string() : r.error().to_string();
}

inline std::string invalid_text(std::string_view message) { return "Invalid argument: " + std::string(message); }

inline fs::path fixture(const std::string& package) { return fs::path(CORVANE_FIXTURES_DIR) / package / "decoder.onnx"; }
inline fs::path toy(const std::string& name) { return fs::path(CORVANE_ORT_MODELS_DIR) / (name + ".onnx"); }

// ---- environment ------------------------------------------------------------------------------

inline const OrtEnvironment& environment() {
  static OrtEnvironment env = must(OrtEnvironment::create("decode-test"));
  return env;
}

// Sets (or with nullopt unsets) one environment variable for the guard's life.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline RuntimeConfig config_from(std::map<std::string, std::string> vars) {
  return RuntimeConfig::from_env([vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// A CPU session with one intra-op thread (the machine is shared).
inline std::shared_ptr<const Session> open_session(const fs::path& path) {
  const RuntimeConfig config = config_from({});
  SessionPlan plan = SessionPlan::cpu_default(config);
  plan.finalize(config);
  plan.intra_op_threads = 1;
  return must(Session::create(environment(), path, std::move(plan), config));
}

// A session asked for WebGPU with graph capture: this build has no WebGPU, so it runs on the
// CPU while keeping the capture flag, which puts single-token steps on the host capture road.
inline std::shared_ptr<const Session> open_capture_session(const fs::path& path,
                                                           std::map<std::string, std::string> extra = {}) {
  extra.emplace("CORVANE_EP", "webgpu");
  extra.emplace("CORVANE_WEBGPU_GRAPH_CAPTURE", "1");
  const RuntimeConfig config = config_from(extra);
  SessionPlan plan = SessionPlan::from_runtime_config(config);
  plan.intra_op_threads = 1;
  auto session = must(Session::create(environment(), path, std::move(plan), config));
  if (!session->graph_capture()) throw std::runtime_error("capture session lost its graph-capture flag");
  return session;
}

// ---- numpy reference --------------------------------------------------------------------------

using fixtures::Npy;
using fixtures::npy_values;
using fixtures::read_npy;

// The package's reference: ids (prompt, then the greedy continuation) and logits rows.
struct Reference {
  std::vector<std::int64_t> ids;
  std::size_t prompt_len = 0;
  std::size_t vocab = 0;
  std::vector<float> prefill_logits;  // one uncached run over all ids
  std::vector<float> step_logits;     // prompt prefill, then one cached step per id

  explicit Reference(const std::string& package) {
    const fs::path dir = fs::path(CORVANE_FIXTURES_DIR) / package / "reference";
    ids = npy_values<std::int64_t>(read_npy(dir / "input_ids.npy"), "<i8");
    prompt_len = static_cast<std::size_t>(npy_values<std::int64_t>(read_npy(dir / "prompt_len.npy"), "<i8").at(0));
    auto prefill = read_npy(dir / "prefill_logits.npy");
    vocab = static_cast<std::size_t>(prefill.shape.at(1));
    prefill_logits = npy_values<float>(prefill, "<f4");
    step_logits = npy_values<float>(read_npy(dir / "step_logits.npy"), "<f4");
  }

  std::span<const float> step_row(std::size_t i) const { return std::span(step_logits).subspan(i * vocab, vocab); }
  std::span<const float> prefill_row(std::size_t i) const {
    return std::span(prefill_logits).subspan(i * vocab, vocab);
  }
};

inline float max_abs_diff(std::span<const float> got, std::span<const float> want) {
  if (got.size() != want.size()) return INFINITY;
  float worst = 0.0f;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const float d = std::fabs(got[i] - want[i]);
    if (!(d <= worst)) worst = d;  // NaN propagates
  }
  return worst;
}

// Logits are a few units wide; float32 graphs and the float64 reference agree far closer.
constexpr float kTolerance = 1e-3f;

inline std::vector<std::int64_t> iota_i64(std::int64_t from, std::size_t count) {
  std::vector<std::int64_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = from + static_cast<std::int64_t>(i);
  return out;
}

// Row `row` of a [1, S, V] (or [1, 1, V]) logits tensor.
inline std::vector<float> logits_row(const Tensor& logits, std::size_t row) {
  auto all = must(logits.widen_to_f32());
  const auto vocab = static_cast<std::size_t>(logits.shape().back());
  return {all.begin() + static_cast<std::ptrdiff_t>(row * vocab),
          all.begin() + static_cast<std::ptrdiff_t>((row + 1) * vocab)};
}

// ---- a patchable copy of the API table ----------------------------------------------------------

// While alive, every call of the layer goes through a copy of the real function table whose
// entries a test may replace (e.g. to make a run fail once).
class PatchedApi {
 public:
  PatchedApi() : guard_(&PatchedApi::source) { table() = real(); }

  static OrtApi& table() {
    static OrtApi copy = *OrtGetApiBase()->GetApi(kApiVersion);
    return copy;
  }
  static const OrtApi& real() { return *OrtGetApiBase()->GetApi(kApiVersion); }
  // A failed status with `message`, as a replaced entry returns it.
  static OrtStatus* fail(const char* message) { return real().CreateStatus(ORT_FAIL, message); }

 private:
  static const OrtApi* get_api(std::uint32_t) noexcept { return &table(); }
  static const char* version() noexcept { return OrtGetApiBase()->GetVersionString(); }
  static const OrtApiBase* source() {
    static const OrtApiBase base{&PatchedApi::get_api, &PatchedApi::version};
    return &base;
  }

  struct Reset {
    ~Reset() { table() = real(); }
  } reset_;  // restores the copy after the guard is gone (members are destroyed in reverse)
  ScopedApiBase guard_;
};

}  // namespace corvane::ort::test
