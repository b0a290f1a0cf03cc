#pragma once

// Shared helpers of the decode runner and KV bridge suites: fixture sessions, their numpy
// reference, fake I/O descriptions and result checks.

#include <gtest/gtest.h>

#include <cmath>
#include <expected>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_error.h"
#include "common/file.h"
#include "fixtures/npy.h"
#include "metadata/inference_metadata.h"
#include "metadata/metadata_loader.h"
#include "ort/env.h"
#include "ort/session.h"
#include "ort/tensor.h"

namespace corvane::engine::testing {

namespace fs = std::filesystem;

template <typename T, typename E>
T must(std::expected<T, E> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}
template <typename E>
void must(std::expected<void, E> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
}

// The message of a failed result ("" when it succeeded).
template <typename T, typename E>
std::string error_text(const std::expected<T, E>& r) {
  return r ? std::string() : r.error().to_string();
}

inline fs::path fixture(const std::string& package) { return fs::path(CORVANE_FIXTURES_DIR) / package; }

// The package's inference_metadata.json.
inline metadata::InferenceMetadata package_metadata(const std::string& package) {
  auto bytes = must(common::read_regular_file(fixture(package) / "inference_metadata.json", metadata::metadata_loader::kMaxMetadataFileBytes));
  return must(metadata::InferenceMetadata::from_json_str(std::string_view(bytes.data(), bytes.size())));
}

inline const ort::OrtEnvironment& environment() {
  static ort::OrtEnvironment env = must(ort::OrtEnvironment::create("engine-decode-test"));
  return env;
}

// A CPU plan with one intra-op thread (the machine is shared), from empty runtime settings.
inline ort::SessionPlan single_thread_plan() {
  const auto config = ort::RuntimeConfig::from_env([](const char*) -> std::optional<std::string> { return {}; });
  ort::SessionPlan plan = ort::SessionPlan::cpu_default(config);
  plan.finalize(config);
  plan.intra_op_threads = 1;
  return plan;
}

// An engine on a package directory with the single-thread plan, or why it does not load.
inline std::expected<std::unique_ptr<Engine>, EngineError> try_load_engine(const fs::path& dir,
                                                                          EngineConfig config = {}) {
  return Engine::load(dir.string(), std::move(config), single_thread_plan());
}

inline std::unique_ptr<Engine> load_engine(const fs::path& dir, EngineConfig config = {}) {
  return must(try_load_engine(dir, std::move(config)));
}

inline std::shared_ptr<const ort::Session> open_session(const std::string& package) {
  const auto config = ort::RuntimeConfig::from_env([](const char*) -> std::optional<std::string> { return {}; });
  return must(ort::Session::create(environment(), fixture(package) / "decoder.onnx", single_thread_plan(), config));
}

// The fixture package's numpy reference (see tests/fixtures/make_fixtures.py).
struct Reference {
  std::vector<std::uint32_t> ids;
  std::size_t prompt_len = 0;
  std::size_t vocab = 0;
  std::vector<float> prefill_logits;  // [N, V]

  explicit Reference(const std::string& package) {
    const fs::path dir = fixture(package) / "reference";
    for (auto id : fixtures::npy_values<std::int64_t>(fixtures::read_npy(dir / "input_ids.npy"), "<i8")) {
      ids.push_back(static_cast<std::uint32_t>(id));
    }
    prompt_len = static_cast<std::size_t>(
        fixtures::npy_values<std::int64_t>(fixtures::read_npy(dir / "prompt_len.npy"), "<i8").at(0));
    auto prefill = fixtures::read_npy(dir / "prefill_logits.npy");
    vocab = static_cast<std::size_t>(prefill.shape.at(1));
    prefill_logits = fixtures::npy_values<float>(prefill, "<f4");
  }

  std::span<const float> row(std::size_t position) const {
    return std::span<const float>(prefill_logits).subspan(position * vocab, vocab);
  }
};

inline float max_abs_diff(std::span<const float> got, std::span<const float> want) {
  EXPECT_EQ(got.size(), want.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    const float d = std::fabs(got[i] - want[i]);
    if (!(d <= worst)) worst = d;
  }
  return worst;
}

inline std::uint32_t argmax(std::span<const float> row) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] > row[best]) best = i;
  }
  return static_cast<std::uint32_t>(best);
}

// The fixtures' logits are a few units wide; f32 graphs agree with the f64 reference far closer.
constexpr float kTolerance = 2e-3f;

inline ort::SessionIoInfo io(std::string name, ort::TensorElementType type, std::vector<std::int64_t> dims) {
  return ort::SessionIoInfo{std::move(name), type, std::move(dims)};
}

}  // namespace corvane::engine::testing
