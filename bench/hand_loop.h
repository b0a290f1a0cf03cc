#pragma once

// A minimal hand-written ONNX Runtime loop (greedy decoding with I/O binding on a session of
// corvane's) that benchmarks race corvane against, and the synthetic prompts they feed both.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ort/api.h"
#include "ort/session.h"
#include "ort/session_plan.h"

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

// A synthetic prompt of n ids from 1 to below 31000, and below `vocab` when it is known (not 0);
// prompts of different variants differ in their first id (for the few variants a benchmark
// runs), so that no prefix of one is cached for another.
std::vector<std::int64_t> prompt_ids(std::size_t n, std::size_t variant, std::size_t vocab);
// The static last dimension of a session's f32 "logits" output; 0 when it has none.
std::size_t logits_vocab(const ort::Session& s);
std::int64_t argmax(const float* row, std::size_t n);
double median(std::vector<double> v);
double seconds(Clock::duration d);

// The CPU plan both loops of a benchmark run with.
ort::SessionPlan cpu_plan(const ort::RuntimeConfig& config, int threads);

// An owned OrtValue.
struct Value {
  OrtValue* v = nullptr;
  Value() = default;
  explicit Value(OrtValue* value) : v(value) {}
  Value(Value&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  Value& operator=(Value&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~Value();
};

// What the hand-written loop needs of a session opened by corvane, so that the loops compared
// differ only in how they drive the same session.
struct RawModel {
  OrtSession* session = nullptr;
  OrtMemoryInfo* cpu = nullptr;
  OrtAllocator* allocator = nullptr;
  std::vector<std::string> inputs, outputs;
  std::vector<std::pair<std::string, std::string>> kv;  // past input, present output
  std::vector<std::int64_t> kv_dims;                    // [1, heads, 0, head_size]
  std::size_t vocab = 0;                                // last dim of the "logits" output

  explicit RawModel(const ort::Session& s);
  ~RawModel();
  RawModel(const RawModel&) = delete;
  RawModel& operator=(const RawModel&) = delete;

  Value i64_tensor(std::vector<std::int64_t>& data, std::vector<std::int64_t> shape) const;
};

// Greedy decoding: the constructor prefills the prompt and picks the first token; each step
// feeds the last pick and picks the next. Rebind passes each step's present KV to the next
// step; shared binds one buffer of `capacity` positions per layer as both past and present.
class RawLoop {
 public:
  RawLoop(const RawModel& m, std::span<const std::int64_t> prompt, std::size_t capacity, bool shared);
  ~RawLoop();
  RawLoop(const RawLoop&) = delete;
  RawLoop& operator=(const RawLoop&) = delete;

  // One step; returns the token fed.
  std::int64_t step();
  // The token the next step feeds.
  std::int64_t next() const { return next_; }

 private:
  std::int64_t run(std::vector<std::int64_t> ids);

  const RawModel& m_;
  bool shared_;
  std::vector<std::int64_t> ones_;
  OrtIoBinding* binding_ = nullptr;
  std::vector<Value> past_;
  std::vector<std::vector<float>> buffers_;
  std::size_t past_len_ = 0;
  std::int64_t next_ = 0;
};

}  // namespace corvane::bench
