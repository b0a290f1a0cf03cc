// corvane-ort-shapes SIZE MODEL...: runs each ONNX model once on the CPU through ONNX Runtime,
// with every symbolic input dimension set to SIZE and every input element 1 (so no integer
// division by zero), and prints one JSON
// object per line with the element code and shape of every output. The shape-inference
// harness compares these real shapes with the inferred ones.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "ort/env.h"
#include "ort/session.h"
#include "ort/session_plan.h"
#include "ort/tensor.h"

namespace {

using namespace corvane;

void fill_ones(std::uint8_t* data, std::size_t count, ort::TensorElementType type) {
  using T = ort::TensorElementType;
  std::uint64_t one = 1;
  switch (type) {
    case T::Float32: one = 0x3F800000u; break;
    case T::Float16: one = 0x3C00u; break;
    case T::BFloat16: one = 0x3F80u; break;
    case T::Float8E4M3: one = 0x38u; break;
    case T::Float8E5M2: one = 0x3Cu; break;
    default: break;
  }
  const std::size_t size = type.byte_size();
  for (std::size_t i = 0; i < count; ++i) std::memcpy(data + i * size, &one, size);  // little-endian
}

ort::Result<nlohmann::json> run(const ort::OrtEnvironment& env, const std::string& path, std::int64_t size) {
  auto session = ort::Session::create(env, path, ort::SessionPlan::cpu_default());
  if (!session) return std::unexpected(session.error());
  std::vector<ort::Tensor> tensors;
  for (const auto& info : (*session)->inputs()) {
    std::vector<std::int64_t> shape = info.dims;
    for (auto& d : shape) {
      if (d < 0) d = size;
    }
    auto t = ort::Tensor::allocate_cpu(shape, info.element_type);
    if (!t) return std::unexpected(t.error());
    auto data = t->data_ptr();
    if (!data) return std::unexpected(data.error());
    fill_ones(static_cast<std::uint8_t*>(*data), t->element_count(), info.element_type);
    tensors.push_back(std::move(*t));
  }
  std::vector<ort::SessionInput> inputs;
  for (std::size_t i = 0; i < tensors.size(); ++i) inputs.push_back({(*session)->input_names()[i], tensors[i]});
  auto outputs = (*session)->run(inputs);
  if (!outputs) return std::unexpected(outputs.error());
  nlohmann::json out = nlohmann::json::object();
  for (std::size_t i = 0; i < outputs->size(); ++i) {
    const auto& t = (*outputs)[i];
    out[(*session)->output_names()[i]] = {{"dtype", static_cast<int>(t.element_type().onnx_code())},
                                          {"dims", std::vector<std::int64_t>(t.shape().begin(), t.shape().end())}};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: corvane-ort-shapes SIZE MODEL...\n", stderr);
    return 2;
  }
  // Every symbolic input dimension takes this size; keep it small enough to allocate.
  char* end = nullptr;
  errno = 0;
  const long long size = std::strtoll(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || errno != 0 || size < 1 || size > 4096) {
    std::fprintf(stderr, "corvane-ort-shapes: SIZE must be a whole number from 1 to 4096, got '%s'\n", argv[1]);
    return 2;
  }
  auto env = ort::OrtEnvironment::create("corvane-ort-shapes");
  if (!env) {
    std::fprintf(stderr, "%s\n", env.error().to_string().c_str());
    return 1;
  }
  // 1 when any model could not be run; every model still gets its line.
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    nlohmann::json line{{"model", argv[i]}};
    if (auto r = run(*env, argv[i], size)) {
      line["outputs"] = std::move(*r);
    } else {
      line["error"] = r.error().to_string();
      status = 1;
    }
    std::puts(line.dump().c_str());
    std::fflush(stdout);
  }
  return status;
}
