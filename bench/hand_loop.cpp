/*
 * Drives a session opened by corvane through the raw ONNX Runtime C API for greedy decoding,
 * alongside small helpers the benchmarks share. RawModel reads the session's input and output
 * names once, pairs each present.* output with its past_key_values.* input and records one past
 * shape. RawLoop borrows a RawModel, so the model must outlive every loop built on it. Each call
 * to run binds ids, mask, positions and past tensors, runs the session, takes the argmax of the
 * last logits row and advances past_len_. The constructor runs the whole prompt once, and each
 * step feeds the previous pick.
 */
#include "hand_loop.h"

#include "cli.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace corvane::bench {

namespace {

// Looks up the API table for the header's ORT_API_VERSION on each call.
const OrtApi& ort() { return *OrtGetApiBase()->GetApi(ORT_API_VERSION); }

// Turns a failed call into an exception; a null status means success and returns at once. The
// message is copied before ReleaseStatus because GetErrorMessage points into the status.
void check(OrtStatus* status, const char* what) {
  if (status == nullptr) return;
  std::string message = fmt::format("{}: {}", what, ort().GetErrorMessage(status));
  ort().ReleaseStatus(status);
  throw std::runtime_error(message);
}

}  // namespace

std::vector<std::int64_t> prompt_ids(std::size_t n, std::size_t variant, std::size_t vocab) {
  // Ids fall in 1..bound. With vocab 32000, bound is min(31000, 31999) = 31000; with vocab 500 it
  // is 499, so the largest id stays below the vocabulary; vocab 0 or 1 falls back to 31000.
  // Variant 0 starts at id 1 and variant 1 at 1 + 11729 = 11730.
  const std::size_t bound = vocab > 1 ? std::min<std::size_t>(31000, vocab - 1) : 31000;
  std::vector<std::int64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(1 + (i * 7919 + variant * 11729) % bound);
  return ids;
}

// Only a Float32 output named logits with a last dim above 0 counts; an empty shape or a last dim
// of 0 or below yields 0.
std::size_t logits_vocab(const ort::Session& s) {
  for (const auto& output : s.outputs()) {
    if (output.name == "logits" && output.element_type == ort::TensorElementType::Float32 && !output.dims.empty() &&
        output.dims.back() > 0) {
      return static_cast<std::size_t>(output.dims.back());
    }
  }
  return 0;
}

// Ties keep the lowest index because the comparison is strict; with n of 0 or 1 it returns 0
// without comparing.
std::int64_t argmax(const float* row, std::size_t n) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (row[i] > row[best]) best = i;
  }
  return static_cast<std::int64_t>(best);
}

// Takes a copy, so sorting leaves the caller's vector alone; needs at least one element. An even
// count averages the middle pair: {3, 1, 4, 2} sorts to 1, 2, 3, 4 and gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

ort::SessionPlan cpu_plan(const ort::RuntimeConfig& config, int threads) {
  ort::SessionPlan plan = ort::SessionPlan::cpu_default(config);
  plan.finalize(config);
  // Set after finalize, so the plan carries the caller's thread count whatever finalize left in
  // this field.
  plan.intra_op_threads = threads;
  return plan;
}

Value::~Value() {
  if (v) ort().ReleaseValue(v);
}

RawModel::RawModel(const ort::Session& s) : session(s.handle()), vocab(logits_vocab(s)) {
  // vocab is computed in the initializer list, so a session without a usable logits output is
  // rejected before any ORT object is created here.
  if (vocab == 0) throw UsageError("the hand-written loop needs a float output \"logits\" with a static vocabulary dim");
  check(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &cpu), "CreateCpuMemoryInfo");
  check(ort().GetAllocatorWithDefaultOptions(&allocator), "GetAllocatorWithDefaultOptions");
  std::size_t n = 0;
  check(ort().SessionGetInputCount(session, &n), "SessionGetInputCount");
  for (std::size_t i = 0; i < n; ++i) {
    char* name = nullptr;
    check(ort().SessionGetInputName(session, i, allocator, &name), "SessionGetInputName");
    // Each name is copied into a std::string and then freed with the allocator that made it.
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
    // "present." is 8 characters, so present.0.key pairs with past_key_values.0.key.
    if (output.rfind("present.", 0) == 0) kv.emplace_back("past_key_values." + output.substr(8), output);
  }
  // Only the first pair's input is checked against the session's inputs.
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
  // info is borrowed from type, so type is released only after the dimensions are read.
  ort().ReleaseTypeInfo(type);
  // Every layer's past tensor is built from this one shape, with batch forced to 1 and sequence to
  // 0, e.g. [1, 8, 0, 64].
  kv_dims[0] = 1;
  kv_dims[2] = 0;
}

RawModel::~RawModel() { ort().ReleaseMemoryInfo(cpu); }

Value RawModel::i64_tensor(std::vector<std::int64_t>& data, std::vector<std::int64_t> shape) const {
  OrtValue* v = nullptr;
  // The tensor views data in place, so data must stay alive and unmoved for as long as the
  // returned Value is used.
  check(ort().CreateTensorWithDataAsOrtValue(cpu, data.data(), data.size() * sizeof(std::int64_t), shape.data(),
                                             shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v),
        "CreateTensorWithDataAsOrtValue");
  return Value(v);
}

RawLoop::RawLoop(const RawModel& m, std::span<const std::int64_t> prompt, std::size_t capacity, bool shared)
    : m_(m), shared_(shared), ones_(capacity, 1) {
  check(ort().CreateIoBinding(m.session, &binding_), "CreateIoBinding");
  // Past tensors: empty ones for rebinding, zeroed fixed-capacity buffers for sharing.
  past_.resize(m.kv.size());
  buffers_.resize(m.kv.size());
  for (std::size_t l = 0; l < m.kv.size(); ++l) {
    std::vector<std::int64_t> dims = m.kv_dims;
    // Shared mode sizes the sequence axis to capacity: with 8 heads, capacity 128 and head size
    // 64, a layer holds 65536 zeroed floats. Rebind mode keeps 0 and gets an empty tensor.
    if (shared_) dims[2] = static_cast<std::int64_t>(capacity);
    std::size_t count = 1;
    for (auto d : dims) count *= static_cast<std::size_t>(d);
    // Allocates at least one element so the buffer has storage to point at when count is 0; the
    // tensor itself still covers count floats.
    buffers_[l].assign(std::max<std::size_t>(count, 1), 0.0f);
    OrtValue* v = nullptr;
    check(ort().CreateTensorWithDataAsOrtValue(m.cpu, buffers_[l].data(), count * sizeof(float), dims.data(),
                                               dims.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v),
          "CreateTensorWithDataAsOrtValue");
    past_[l] = Value(v);
  }
  // Prefill: the whole prompt goes through run, which leaves past_len_ at the prompt length and
  // next_ at the first pick.
  next_ = run(std::vector<std::int64_t>(prompt.begin(), prompt.end()));
}

RawLoop::~RawLoop() {
  ort().ReleaseIoBinding(binding_);
  // Members are destroyed in reverse declaration order, which would free buffers_ before past_;
  // clearing here releases the tensors that view those buffers first.
  past_.clear();  // before the buffers they view
}

std::int64_t RawLoop::step() {
  const std::int64_t fed = next_;
  next_ = run({fed});
  return fed;
}

std::int64_t RawLoop::run(std::vector<std::int64_t> ids) {
  // capacity is ones_.size(): with capacity 8, past 6 and 3 new ids, 9 > 8 throws before anything
  // is bound.
  if (past_len_ + ids.size() > ones_.size()) throw std::runtime_error("the hand-written loop ran past its capacity");
  const auto n = static_cast<std::int64_t>(ids.size());
  std::vector<std::int64_t> positions(ids.size());
  // Positions continue the cached sequence: past 5 with 2 new ids gives 5 and 6. The mask covers
  // all past_len_ + n positions with ones.
  for (std::size_t i = 0; i < ids.size(); ++i) positions[i] = static_cast<std::int64_t>(past_len_ + i);
  std::vector<std::int64_t> mask(ones_.begin(), ones_.begin() + static_cast<std::ptrdiff_t>(past_len_ + ids.size()));
  // The local vectors back these tensors without copies and stay alive through RunWithBinding.
  Value id_value = m_.i64_tensor(ids, {1, n});
  Value mask_value = m_.i64_tensor(mask, {1, static_cast<std::int64_t>(mask.size())});
  Value pos_value = m_.i64_tensor(positions, {1, n});
  // Bindings from the previous call are cleared because input shapes change every call.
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
    // In shared mode a present output is written into the same tensor bound as its past input;
    // every other output, logits included, is allocated by ORT on the CPU.
    if (shared_ && layer < m_.kv.size()) {
      check(ort().BindOutput(binding_, name.c_str(), past_[layer].v), "BindOutput");
    } else {
      check(ort().BindOutputToDevice(binding_, name.c_str(), m_.cpu), "BindOutputToDevice");
    }
  }
  check(ort().RunWithBinding(m_.session, nullptr, binding_), "RunWithBinding");

  OrtValue** values = nullptr;
  std::size_t count = 0;
  // Outputs come back in binding order, which is m_.outputs order, so name i describes owned[i].
  // Wrapping each in a Value releases any that are not kept.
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
      // Reads logits as n rows of vocab and picks from the last row: a 4-token prompt with vocab
      // 32000 starts at 3 × 32000 = 96000.
      token = argmax(data + (ids.size() - 1) * m_.vocab, m_.vocab);
    } else if (!shared_) {
      for (std::size_t l = 0; l < m_.kv.size(); ++l) {
        // Rebind mode: this step's present becomes the next past. The move assignment swaps, so
        // the old past ends up in owned and is released when owned goes out of scope.
        if (m_.kv[l].second == name) past_[l] = std::move(owned[i]);
      }
    }
  }
  // Advanced only after a successful run, since every failure above throws first.
  past_len_ += ids.size();
  return token;
}

}  // namespace corvane::bench
