#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ort/binding.h"
#include "ort/env.h"
#include "ort/error.h"
#include "ort/session_options.h"
#include "ort/session_plan.h"
#include "ort/tensor.h"

namespace corvane::ort {

// One model input or output as ONNX Runtime describes it; unknown dimensions read -1.
struct SessionIoInfo {
  std::string name;
  TensorElementType element_type = TensorElementType::Float32;
  std::vector<std::int64_t> dims;
  bool operator==(const SessionIoInfo&) const = default;
};

// The element type and dimensions of a tensor type info.
Result<std::pair<TensorElementType, std::vector<std::int64_t>>> read_tensor_type(const OrtTypeInfo* type_info);

// One named input of a plain run; the tensor is borrowed for the call.
struct SessionInput {
  std::string_view name;
  const Tensor& tensor;
};

// An open ONNX Runtime session with its I/O descriptions and the providers it runs on. Never
// changed after creation; shared between holders through std::shared_ptr.
class Session {
 public:
  enum class IoKind { Inputs, Outputs };

  // Opens the model at `model_path` (text-format models, extension "textproto", are converted
  // first) on the plan's providers. A plan that asks only for providers attached by name is
  // retried once on the CPU when creation fails.
  static Result<std::shared_ptr<Session>> create(const OrtEnvironment& env, const std::filesystem::path& model_path,
                                                 SessionPlan plan,
                                                 const RuntimeConfig& config = RuntimeConfig::global());

  static Result<std::vector<SessionIoInfo>> read_io_infos(OrtSession* session, IoKind kind);
  static Result<SessionIoInfo> read_io_info(OrtSession* session, IoKind kind, std::uint64_t index);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& model_path() const { return model_path_; }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  const std::vector<SessionIoInfo>& inputs() const { return inputs_; }
  const std::vector<SessionIoInfo>& outputs() const { return outputs_; }
  const std::vector<ExecutionProvider>& providers() const { return providers_; }
  OrtSession* handle() const { return handle_.get(); }
  // The requested plan's graph capture, kept after a CPU retry.
  bool graph_capture() const { return graph_capture_; }

  // A value of the model's custom metadata; none when the model has no such key.
  Result<std::optional<std::string>> custom_metadata(std::string_view key) const;
  // True when "past_present_share_buffer" or "past.present.share_buffer" holds a truthy value.
  bool metadata_share_buffer() const;
  // True when the settings force it, or every provider has fixed-capacity present binding.
  bool fixed_capacity_present_binding(const RuntimeConfig& config = RuntimeConfig::global()) const;
  bool has_nvidia_gpu() const;
  std::optional<std::int32_t> nvidia_device_id() const;

  // Runs with named inputs and returns every model output, in output_names() order.
  Result<std::vector<Tensor>> run(std::span<const SessionInput> inputs) const;
  // Runs over a binding of this session; outputs stay in the binding.
  Result<void> run_with_binding(const IoBinding& binding) const;
  // As run_with_binding, with the run option "gpu_graph_id" set to `graph_id`.
  Result<void> run_with_binding_graph(const IoBinding& binding, std::int32_t graph_id) const;
  // Discards the graph captured under `graph_id`; a runtime without that entry does nothing.
  Result<void> release_captured_graph(std::uint32_t graph_id) const;

 private:
  Session() = default;

  std::string model_path_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::vector<SessionIoInfo> inputs_;
  std::vector<SessionIoInfo> outputs_;
  std::vector<ExecutionProvider> providers_;
  OwnedSession handle_;
  bool graph_capture_ = false;
};

}  // namespace corvane::ort
