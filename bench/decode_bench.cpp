// Decode steps per second: the engine's DecodeSession against a minimal hand-written ONNX
// Runtime loop with I/O binding, both driving the same OrtSession. Both loops prefill the same
// prompt, then take greedy steps (host argmax of the logits row). The two loops advance in
// lockstep, one step each in alternating order, so that machine load falls on both alike;
// only the steps are timed. The ratio is the median over the repeats.
//
//   corvane-decode-bench [--model DIR] [--mode rebind|shared] [--prompt N] [--steps N]
//                        [--repeats N] [--threads N]
//
// Defaults: <build>/fixtures/large_standard (generate it with the corvane_fixtures_large
// target), rebind, prompt 16, steps 256, repeats 5, threads 1. The shared mode binds one
// fixed-capacity KV buffer per layer as both past and present; it needs a grouped-query
// attention graph such as large_contrib.

#include <algorithm>
#include <charconv>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ort/api.h"
#include "ort/decode_session.h"
#include "ort/env.h"
#include "ort/session.h"

namespace {

using namespace corvane::ort;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

struct Options {
  fs::path model = fs::path(CORVANE_FIXTURES_DIR) / "large_standard";
  bool shared = false;
  std::size_t prompt = 16;
  std::size_t steps = 256;
  std::size_t repeats = 5;
  int threads = 1;
};

constexpr const char* kUsage =
    "usage: corvane-decode-bench [--model DIR] [--mode rebind|shared] [--prompt N] [--steps N]\n"
    "                            [--repeats N] [--threads N]\n"
    "Decode steps per second of corvane's DecodeSession against a hand-written ONNX Runtime loop\n"
    "on the same session (greedy, CPU). DIR holds decoder.onnx; the default is the build's\n"
    "fixtures/large_standard, made by `ninja -C build corvane_fixtures_large`. rebind (default)\n"
    "passes each step's present KV to the next step; shared writes KV in place in one\n"
    "fixed-capacity buffer per layer, which needs a graph that supports it (a GroupQueryAttention\n"
    "graph such as fixtures/large_contrib). Defaults: prompt 16, steps 256, repeats 5, threads 1.\n";

// A refusal of the command line or of the model: printed with the usage, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::size_t positive(const std::string& flag, const std::string& text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > (1u << 24)) {
    throw UsageError(fmt::format("{} needs an integer from 1 to {}, got '{}'", flag, 1u << 24, text));
  }
  return value;
}

// Options, or none when the usage text was asked for.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::nullopt;
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--model") {
      o.model = value();
    } else if (arg == "--mode") {
      const std::string mode = value();
      if (mode != "rebind" && mode != "shared") throw UsageError("--mode must be rebind or shared, got '" + mode + "'");
      o.shared = mode == "shared";
    } else if (arg == "--prompt") {
      o.prompt = positive(arg, value());
    } else if (arg == "--steps") {
      o.steps = positive(arg, value());
    } else if (arg == "--repeats") {
      o.repeats = positive(arg, value());
    } else if (arg == "--threads") {
      const std::size_t threads = positive(arg, value());
      if (threads > 1024) throw UsageError("--threads needs an integer from 1 to 1024");
      o.threads = static_cast<int>(threads);
    } else {
      throw UsageError("unknown argument " + arg);
    }
  }
  return o;
}

std::vector<std::int64_t> prompt_ids(std::size_t n) {
  std::vector<std::int64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(1 + (i * 7919) % 31000);
  return ids;
}

std::int64_t argmax(const float* row, std::size_t n) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (row[i] > row[best]) best = i;
  }
  return static_cast<std::int64_t>(best);
}

// ---- the engine -------------------------------------------------------------------------------

class EngineLoop {
 public:
  EngineLoop(const std::shared_ptr<const Session>& session, const Options& o)
      : decode_(must(DecodeSession::create(session, {o.prompt + o.steps, 1,
                                                     o.shared ? ShareBufferSetting::On : ShareBufferSetting::Off}),
                     "DecodeSession::create")),
        mask_(o.prompt + o.steps, 1) {
    const auto ids = prompt_ids(o.prompt);
    std::vector<std::int64_t> positions(o.prompt);
    for (std::size_t i = 0; i < o.prompt; ++i) positions[i] = static_cast<std::int64_t>(i);
    next_ = must(decode_.step_greedy(ids, std::span(mask_).first(o.prompt), positions), "prefill");
    past_ = o.prompt;
  }

  // One greedy step; returns the token fed.
  std::int64_t step() {
    const std::int64_t fed = next_;
    const auto position = static_cast<std::int64_t>(past_);
    next_ = must(decode_.step_greedy(std::span(&fed, 1), std::span(mask_).first(past_ + 1), std::span(&position, 1)),
                 "step");
    ++past_;
    return fed;
  }

 private:
  DecodeSession decode_;
  std::vector<std::int64_t> mask_;
  std::int64_t next_ = 0;
  std::size_t past_ = 0;
};

// ---- the hand-written loop --------------------------------------------------------------------

const OrtApi& ort() { return *OrtGetApiBase()->GetApi(ORT_API_VERSION); }

void check(OrtStatus* status, const char* what) {
  if (status == nullptr) return;
  std::string message = fmt::format("{}: {}", what, ort().GetErrorMessage(status));
  ort().ReleaseStatus(status);
  throw std::runtime_error(message);
}

struct Value {
  OrtValue* v = nullptr;
  Value() = default;
  explicit Value(OrtValue* value) : v(value) {}
  Value(Value&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  Value& operator=(Value&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~Value() {
    if (v) ort().ReleaseValue(v);
  }
};

// The hand-written loop runs on the engine's own OrtSession, so that the two loops differ only
// in how they drive it.
struct RawModel {
  OrtSession* session = nullptr;
  OrtMemoryInfo* cpu = nullptr;
  OrtAllocator* allocator = nullptr;
  std::vector<std::string> inputs, outputs;
  std::vector<std::pair<std::string, std::string>> kv;  // past input, present output
  std::vector<std::int64_t> kv_dims;                    // [1, heads, 0, head_size]
  std::size_t vocab = 0;                                // last dim of the "logits" output

  explicit RawModel(const Session& s) : session(s.handle()) {
    for (const auto& output : s.outputs()) {
      if (output.name == "logits" && output.element_type == TensorElementType::Float32 && !output.dims.empty() &&
          output.dims.back() > 0) {
        vocab = static_cast<std::size_t>(output.dims.back());
      }
    }
    if (vocab == 0) throw UsageError("the hand-written loop needs a float output \"logits\" with a static vocabulary dim");
    check(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &cpu), "CreateCpuMemoryInfo");
    check(ort().GetAllocatorWithDefaultOptions(&allocator), "GetAllocatorWithDefaultOptions");
    std::size_t n = 0;
    check(ort().SessionGetInputCount(session, &n), "SessionGetInputCount");
    for (std::size_t i = 0; i < n; ++i) {
      char* name = nullptr;
      check(ort().SessionGetInputName(session, i, allocator, &name), "SessionGetInputName");
      inputs.emplace_back(name);
      check(ort().AllocatorFree(allocator, name), "AllocatorFree");
    }
    check(ort().SessionGetOutputCount(session, &n), "SessionGetOutputCount");
    for (std::size_t i = 0; i < n; ++i) {
      char* name = nullptr;
      check(ort().SessionGetOutputName(session, i, allocator, &name), "SessionGetOutputName");
      outputs.emplace_back(name);
      check(ort().AllocatorFree(allocator, name), "AllocatorFree");
    }
    // The fixture's convention: past_key_values.N.key/value feed present.N.key/value.
    for (const auto& output : outputs) {
      if (output.rfind("present.", 0) == 0) kv.emplace_back("past_key_values." + output.substr(8), output);
    }
    if (kv.empty() || std::find(inputs.begin(), inputs.end(), kv.front().first) == inputs.end()) {
      throw UsageError("the hand-written loop needs KV inputs past_key_values.N.key/value and outputs present.N.*");
    }
    OrtTypeInfo* type = nullptr;
    const auto first_past = std::find(inputs.begin(), inputs.end(), kv.at(0).first) - inputs.begin();
    check(ort().SessionGetInputTypeInfo(session, static_cast<std::size_t>(first_past), &type), "SessionGetInputTypeInfo");
    const OrtTensorTypeAndShapeInfo* info = nullptr;
    check(ort().CastTypeInfoToTensorInfo(type, &info), "CastTypeInfoToTensorInfo");
    check(ort().GetDimensionsCount(info, &n), "GetDimensionsCount");
    if (n != 4) throw UsageError("the hand-written loop needs KV inputs of shape [batch, heads, sequence, head size]");
    kv_dims.resize(n);
    check(ort().GetDimensions(info, kv_dims.data(), n), "GetDimensions");
    ort().ReleaseTypeInfo(type);
    kv_dims[0] = 1;
    kv_dims[2] = 0;
  }
  ~RawModel() { ort().ReleaseMemoryInfo(cpu); }
  RawModel(const RawModel&) = delete;
  RawModel& operator=(const RawModel&) = delete;

  Value i64_tensor(std::vector<std::int64_t>& data, std::vector<std::int64_t> shape) const {
    OrtValue* v = nullptr;
    check(ort().CreateTensorWithDataAsOrtValue(cpu, data.data(), data.size() * sizeof(std::int64_t), shape.data(),
                                               shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v),
          "CreateTensorWithDataAsOrtValue");
    return Value(v);
  }
};

class RawLoop {
 public:
  RawLoop(const RawModel& m, const Options& o) : m_(m), shared_(o.shared), ones_(o.prompt + o.steps, 1) {
    check(ort().CreateIoBinding(m.session, &binding_), "CreateIoBinding");
    // Past tensors: empty ones for rebinding, zeroed fixed-capacity buffers for sharing.
    past_.resize(m.kv.size());
    buffers_.resize(m.kv.size());
    for (std::size_t l = 0; l < m.kv.size(); ++l) {
      std::vector<std::int64_t> dims = m.kv_dims;
      if (shared_) dims[2] = static_cast<std::int64_t>(o.prompt + o.steps);
      std::size_t count = 1;
      for (auto d : dims) count *= static_cast<std::size_t>(d);
      buffers_[l].assign(std::max<std::size_t>(count, 1), 0.0f);
      OrtValue* v = nullptr;
      check(ort().CreateTensorWithDataAsOrtValue(m.cpu, buffers_[l].data(), count * sizeof(float), dims.data(),
                                                 dims.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v),
            "CreateTensorWithDataAsOrtValue");
      past_[l] = Value(v);
    }
    next_ = run(prompt_ids(o.prompt));
  }
  ~RawLoop() {
    ort().ReleaseIoBinding(binding_);
    past_.clear();  // before the buffers they view
  }
  RawLoop(const RawLoop&) = delete;
  RawLoop& operator=(const RawLoop&) = delete;

  std::int64_t step() {
    const std::int64_t fed = next_;
    next_ = run({fed});
    return fed;
  }

 private:
  std::int64_t run(std::vector<std::int64_t> ids) {
    const auto n = static_cast<std::int64_t>(ids.size());
    std::vector<std::int64_t> positions(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) positions[i] = static_cast<std::int64_t>(past_len_ + i);
    std::vector<std::int64_t> mask(ones_.begin(), ones_.begin() + static_cast<std::ptrdiff_t>(past_len_ + ids.size()));
    Value id_value = m_.i64_tensor(ids, {1, n});
    Value mask_value = m_.i64_tensor(mask, {1, static_cast<std::int64_t>(mask.size())});
    Value pos_value = m_.i64_tensor(positions, {1, n});
    ort().ClearBoundInputs(binding_);
    ort().ClearBoundOutputs(binding_);
    check(ort().BindInput(binding_, "input_ids", id_value.v), "BindInput");
    check(ort().BindInput(binding_, "attention_mask", mask_value.v), "BindInput");
    check(ort().BindInput(binding_, "position_ids", pos_value.v), "BindInput");
    for (std::size_t l = 0; l < m_.kv.size(); ++l) {
      check(ort().BindInput(binding_, m_.kv[l].first.c_str(), past_[l].v), "BindInput");
    }
    for (const auto& name : m_.outputs) {
      std::size_t layer = m_.kv.size();
      for (std::size_t l = 0; l < m_.kv.size(); ++l) {
        if (m_.kv[l].second == name) layer = l;
      }
      if (shared_ && layer < m_.kv.size()) {
        check(ort().BindOutput(binding_, name.c_str(), past_[layer].v), "BindOutput");
      } else {
        check(ort().BindOutputToDevice(binding_, name.c_str(), m_.cpu), "BindOutputToDevice");
      }
    }
    check(ort().RunWithBinding(m_.session, nullptr, binding_), "RunWithBinding");

    OrtValue** values = nullptr;
    std::size_t count = 0;
    check(ort().GetBoundOutputValues(binding_, m_.allocator, &values, &count), "GetBoundOutputValues");
    std::vector<Value> owned;
    for (std::size_t i = 0; i < count; ++i) owned.emplace_back(values[i]);
    check(ort().AllocatorFree(m_.allocator, values), "AllocatorFree");
    std::int64_t token = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& name = m_.outputs[i];
      if (name == "logits") {
        float* data = nullptr;
        check(ort().GetTensorMutableData(owned[i].v, reinterpret_cast<void**>(&data)), "GetTensorMutableData");
        token = argmax(data + (ids.size() - 1) * m_.vocab, m_.vocab);
      } else if (!shared_) {
        for (std::size_t l = 0; l < m_.kv.size(); ++l) {
          if (m_.kv[l].second == name) past_[l] = std::move(owned[i]);
        }
      }
    }
    past_len_ += ids.size();
    return token;
  }

  const RawModel& m_;
  bool shared_;
  std::vector<std::int64_t> ones_;
  OrtIoBinding* binding_ = nullptr;
  std::vector<Value> past_;
  std::vector<std::vector<float>> buffers_;
  std::size_t past_len_ = 0;
  std::int64_t next_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

SessionPlan cpu_plan(const RuntimeConfig& config, int threads) {
  SessionPlan plan = SessionPlan::cpu_default(config);
  plan.finalize(config);
  plan.intra_op_threads = threads;
  return plan;
}

// A graph that cannot write its KV in place fails its first shared-buffer step, and ONNX
// Runtime logs that failure itself before returning it. The probe therefore runs on a session
// of its own opened while the runtime's log is quiet (a session keeps the log level it was
// opened with), and the refusal says what is wrong instead.
void check_shared_mode(const OrtEnvironment& env, const fs::path& graph, const RuntimeConfig& config,
                       const Options& o) {
  (void)CORVANE_ORT_CALL(UpdateEnvWithCustomLogLevel, env.handle(), ORT_LOGGING_LEVEL_FATAL);
  auto session = Session::create(env, graph, cpu_plan(config, o.threads), config);
  (void)CORVANE_ORT_CALL(UpdateEnvWithCustomLogLevel, env.handle(), ORT_LOGGING_LEVEL_WARNING);
  if (!session) throw std::runtime_error(fmt::format("Session::create: {}", session.error().to_string()));
  auto decode = DecodeSession::create(*session, {o.prompt + o.steps, 1, ShareBufferSetting::On});
  Result<std::int32_t> probe = std::unexpected(OrtError::null_pointer());
  if (decode) {
    const auto ids = prompt_ids(o.prompt);
    std::vector<std::int64_t> positions(o.prompt), mask(o.prompt, 1);
    for (std::size_t i = 0; i < o.prompt; ++i) positions[i] = static_cast<std::int64_t>(i);
    probe = decode->step_greedy(ids, mask, positions);
  } else {
    probe = std::unexpected(decode.error());
  }
  if (!probe) {
    throw UsageError(fmt::format(
        "--mode shared: {} cannot write its KV in place in fixed-capacity buffers ({}); use --mode rebind, or a "
        "GroupQueryAttention graph such as fixtures/large_contrib",
        graph.string(), probe.error().to_string()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::optional<Options> parsed = parse(argc, argv);
    if (!parsed) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const Options& o = *parsed;
    const fs::path graph = o.model / "decoder.onnx";
    if (!fs::exists(graph)) {
      throw UsageError(fmt::format("{} not found{}", graph.string(),
                                   o.model == Options{}.model
                                       ? "; generate it first with `ninja -C build corvane_fixtures_large`"
                                       : ""));
    }
    auto env = must(OrtEnvironment::create("decode-bench"), "OrtEnvironment::create");
    const RuntimeConfig config = RuntimeConfig::from_env([](const char*) { return std::optional<std::string>(); });
    if (o.shared) check_shared_mode(env, graph, config, o);
    std::shared_ptr<const Session> session =
        must(Session::create(env, graph, cpu_plan(config, o.threads), config), "Session::create");
    RawModel raw(*session);

    std::vector<double> engine, hand, ratios;
    bool same_tokens = true;
    // The first repeat only warms caches and allocators.
    for (std::size_t r = 0; r <= o.repeats; ++r) {
      EngineLoop e(session, o);
      RawLoop h(raw, o);
      Clock::duration engine_time{}, hand_time{};
      for (std::size_t s = 0; s < o.steps; ++s) {
        std::int64_t a = 0, b = 0;
        auto t0 = Clock::now();
        if (s % 2 == 0) {
          a = e.step();
          auto t1 = Clock::now();
          b = h.step();
          auto t2 = Clock::now();
          engine_time += t1 - t0;
          hand_time += t2 - t1;
        } else {
          b = h.step();
          auto t1 = Clock::now();
          a = e.step();
          auto t2 = Clock::now();
          hand_time += t1 - t0;
          engine_time += t2 - t1;
        }
        same_tokens = same_tokens && a == b;
      }
      if (r == 0) continue;
      const double steps = static_cast<double>(o.steps);
      engine.push_back(steps / std::chrono::duration<double>(engine_time).count());
      hand.push_back(steps / std::chrono::duration<double>(hand_time).count());
      ratios.push_back(engine.back() / hand.back());
    }
    if (!same_tokens) std::fprintf(stderr, "warning: the two loops chose different tokens\n");
    std::printf("model %s, mode %s, prompt %zu, steps %zu, repeats %zu, threads %d\n", o.model.c_str(),
                o.shared ? "shared" : "rebind", o.prompt, o.steps, o.repeats, o.threads);
    std::printf("DecodeSession      %9.2f steps/s (median)\n", median(engine));
    std::printf("hand-written loop  %9.2f steps/s (median)\n", median(hand));
    std::printf("ratio              %9.3f (median over repeats; goal >= 0.97)\n", median(ratios));
    return 0;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "corvane-decode-bench: %s\n(corvane-decode-bench --help shows the usage)\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane-decode-bench: %s\n", e.what());
    return 1;
  }
}
