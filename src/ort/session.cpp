/*
 * Opens an ONNX Runtime session from a model file and wraps it with its input and output
 * descriptions. Session::create checks the path, converts .textproto models to binary bytes, and
 * creates the session with the planned execution providers. When a non-CPU device was requested
 * and no provider is CUDA or a plugin, a failed creation is retried once with the default CPU
 * plan. It then reads each input's and output's name, dtype and dims. Runs take either name/value
 * pairs, returning every output in session output order, or an IoBinding, optionally tagged with a
 * graph id. Further helpers read custom model metadata and report what the recorded providers can
 * do.
 */
#include "ort/session.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/file.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "onnx/std/text_format.h"
#include "ort/api.h"

namespace corvane::ort {
namespace {

// Logger target shared by the retry warning and the load message in create.
constexpr const char* kSessionTarget = "corvane_ort::session";


// The extension of the path's file name, as the text after its last "." (none for names
// without a dot or whose only dot comes first).
std::string_view extension_of(const std::string& native) {
  // Examples: "dir/model.textproto/" gives "textproto" once the trailing slashes are stripped,
  // "a.b.onnx" gives "onnx", and ".textproto" gives nothing; only "/" counts as a separator.
  std::string_view name(native);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  // ".." is refused explicitly so it never yields an extension.
  if (name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Case-insensitive: "TRUE", "On" and "1" count as true, while an absent value, "2" or "enabled"
// count as false.
bool truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  const auto v = common::ascii_lowercase(*value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Deleter for the unique_ptr in custom_metadata, so the metadata is released on every return path.
struct ModelMetadataReleaser {
  void operator()(OrtModelMetadata* metadata) const noexcept { release(&OrtApi::ReleaseModelMetadata, metadata); }
};

}  // namespace

// All four API entries are resolved before any call, so a missing entry fails without leaving a
// half-read shape. A type that is not a tensor is reported as an invalid argument, and negative
// dims are the runtime's dynamic dimensions, which callers such as MtpHeadIo refuse where a static
// size is needed.
Result<std::pair<TensorElementType, std::vector<std::int64_t>>> read_tensor_type(const OrtTypeInfo* type_info) {
  if (type_info == nullptr) return std::unexpected(OrtError::null_pointer());
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto cast = slot(**table, &OrtApi::CastTypeInfoToTensorInfo, "CastTypeInfoToTensorInfo");
  if (!cast) return std::unexpected(cast.error());
  auto get_type = slot(**table, &OrtApi::GetTensorElementType, "GetTensorElementType");
  if (!get_type) return std::unexpected(get_type.error());
  auto get_count = slot(**table, &OrtApi::GetDimensionsCount, "GetDimensionsCount");
  if (!get_count) return std::unexpected(get_count.error());
  auto get_dims = slot(**table, &OrtApi::GetDimensions, "GetDimensions");
  if (!get_dims) return std::unexpected(get_dims.error());

  const OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto r = from_status((*cast)(type_info, &info)); !r) return std::unexpected(r.error());
  if (info == nullptr) return std::unexpected(OrtError::invalid_argument("model input/output is not a tensor"));
  ONNXTensorElementDataType code = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto r = from_status((*get_type)(info, &code)); !r) return std::unexpected(r.error());
  auto type = TensorElementType::from_onnx(static_cast<std::int32_t>(code));
  if (!type) return std::unexpected(type.error());
  std::size_t count = 0;
  if (auto r = from_status((*get_count)(info, &count)); !r) return std::unexpected(r.error());
  // Sized to the rank before GetDimensions fills it; a scalar gives an empty vector.
  std::vector<std::int64_t> dims(count);
  if (auto r = from_status((*get_dims)(info, dims.data(), dims.size())); !r) return std::unexpected(r.error());
  return std::pair{*type, std::move(dims)};
}

Result<SessionIoInfo> Session::read_io_info(OrtSession* session, IoKind kind, std::uint64_t index) {
  const bool inputs = kind == IoKind::Inputs;
  auto allocator = Allocator::default_allocator();
  if (!allocator) return std::unexpected(allocator.error());

  auto raw_name = inputs ? call_out<char>(&OrtApi::SessionGetInputName, "SessionGetInputName", session, index,
                                          allocator->handle())
                         : call_out<char>(&OrtApi::SessionGetOutputName, "SessionGetOutputName", session, index,
                                          allocator->handle());
  if (!raw_name) return std::unexpected(raw_name.error());
  // The runtime allocates the name; it is copied and then freed explicitly, so a failure to free
  // fails the whole read.
  AllocatedByOrt name(allocator->handle(), *raw_name);
  SessionIoInfo info;
  info.name = from_ort_string(*raw_name);
  if (auto r = name.free(); !r) return std::unexpected(r.error());

  auto type_info = inputs ? call_out<OrtTypeInfo>(&OrtApi::SessionGetInputTypeInfo, "SessionGetInputTypeInfo",
                                                  session, index)
                          : call_out<OrtTypeInfo>(&OrtApi::SessionGetOutputTypeInfo, "SessionGetOutputTypeInfo",
                                                  session, index);
  if (!type_info) return std::unexpected(type_info.error());
  // Releases the type info through ReleaseTypeInfo on every path out of this function, including
  // the error returns below.
  const Handed<OrtTypeInfo, &OrtApi::ReleaseTypeInfo> owned_type_info(*type_info);
  auto tensor_type = read_tensor_type(owned_type_info.get());
  if (!tensor_type) return std::unexpected(tensor_type.error());
  info.element_type = tensor_type->first;
  info.dims = std::move(tensor_type->second);
  return info;
}

// Reads the count, then each index in order; the first index that fails aborts the whole list.
Result<std::vector<SessionIoInfo>> Session::read_io_infos(OrtSession* session, IoKind kind) {
  std::size_t count = 0;
  auto counted = kind == IoKind::Inputs ? CORVANE_ORT_CALL(SessionGetInputCount, session, &count)
                                        : CORVANE_ORT_CALL(SessionGetOutputCount, session, &count);
  if (!counted) return std::unexpected(counted.error());
  std::vector<SessionIoInfo> infos;
  infos.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto info = read_io_info(session, kind, i);
    if (!info) return std::unexpected(info.error());
    infos.push_back(std::move(*info));
  }
  return infos;
}

Result<std::shared_ptr<Session>> Session::create(const OrtEnvironment& env, const std::filesystem::path& model_path,
                                                 SessionPlan plan, const RuntimeConfig& config) {
  // This display form appears in the error messages and is also the string passed to the runtime
  // as the model path below.
  const std::string shown = common::display_path(model_path);
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable path from throwing; both are reported as
  // file not found.
  const auto st = std::filesystem::status(model_path, ec);
  if (ec || !std::filesystem::exists(st)) {
    return std::unexpected(OrtError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                                        fmt::format("Model file not found: {}", shown)));
  }

  // A directory or device given as the model is refused here by name: the runtime's own
  // message for it says little.
  if (auto regular = common::check_regular_file(model_path); !regular) {
    // A directory is reported as is_a_directory, and any other non-regular file as
    // invalid_argument.
    const auto code = std::filesystem::is_directory(st) ? std::errc::is_a_directory : std::errc::invalid_argument;
    return std::unexpected(OrtError::io(std::make_error_code(code), regular.error().message()));
  }

  std::optional<std::vector<std::uint8_t>> model_bytes;
  // The match ignores case, so "model.TextProto" is converted too. The text is read up to
  // kMaxModelFileBytes, and the session is then built from the converted bytes instead of the
  // path.
  if (common::equals_ignore_ascii_case(extension_of(model_path.native()), "textproto")) {
    auto text = common::read_regular_file(model_path, onnx::kMaxModelFileBytes);
    if (!text) return std::unexpected(OrtError::io(std::make_error_code(std::errc::io_error), text.error().message()));
    auto binary = onnx::textproto_to_binary(std::string_view(*text));
    if (!binary) {
      return std::unexpected(OrtError::invalid_argument(
          fmt::format("failed to convert textproto model {}: {}", shown, binary.error().to_string())));
    }
    model_bytes = std::move(*binary);
  }

  auto c_path = c_string(shown, "model path contains NUL");
  if (!c_path) return std::unexpected(c_path.error());
  if (auto table = api(); !table) return std::unexpected(table.error());

  // Retry rule, for example: a GPU device registered some way other than CUDA or a plugin may fall
  // back to CPU; any CUDA or plugin provider, or a plan that is all CPU, returns the first failure
  // as is.
  bool any_device = false;
  bool strict = false;
  for (const auto& ep : plan.providers) {
    any_device = any_device || ep.device.hardware != HardwareClass::Cpu;
    const auto& reg = ep.registration.value;
    strict = strict || std::holds_alternative<ProviderRegistration::Cuda>(reg) ||
             std::holds_alternative<ProviderRegistration::Plugin>(reg);
  }
  const bool cpu_retry_allowed = any_device && !strict;

  // The same source serves both attempts; model_bytes lives in this scope, so the bytes outlive
  // the retry.
  const auto source = model_bytes ? ModelSource::from_bytes(std::as_bytes(std::span(*model_bytes)))
                                  : ModelSource::from_path(*c_path);
  // Copied so the session records the providers that actually ran: the requested ones, or the CPU
  // default after a retry.
  std::vector<ExecutionProvider> providers = plan.providers;
  auto handle = create_session_with_plan(env, source, plan, config);
  if (!handle) {
    if (!cpu_retry_allowed) return std::unexpected(handle.error());
    common::logger(kSessionTarget)
        ->warn("ORT session creation failed with requested execution provider(s): {}; retrying with CPU",
               handle.error().to_string());
    auto cpu_plan = SessionPlan::cpu_default(config);
    handle = create_session_with_plan(env, source, cpu_plan, config);
    if (!handle) return std::unexpected(handle.error());
    providers = std::move(cpu_plan.providers);
  }
  if (*handle == nullptr) return std::unexpected(OrtError::null_pointer());

  // Inputs and outputs are read before the load message, so that message is only logged for a
  // session that opened fully.
  auto inputs = read_io_infos(handle->get(), IoKind::Inputs);
  if (!inputs) return std::unexpected(inputs.error());
  auto outputs = read_io_infos(handle->get(), IoKind::Outputs);
  if (!outputs) return std::unexpected(outputs.error());

  common::logger(kSessionTarget)->info("Loading model: {}", shown);

  std::shared_ptr<Session> session(new Session());
  session->model_path_ = shown;
  // The name lists are copied from the infos in the same order, which keeps output_names_[i]
  // paired with outputs_[i] and with the outputs that run returns.
  for (const auto& info : *inputs) session->input_names_.push_back(info.name);
  for (const auto& info : *outputs) session->output_names_.push_back(info.name);
  session->inputs_ = std::move(*inputs);
  session->outputs_ = std::move(*outputs);
  session->providers_ = std::move(providers);
  session->handle_ = std::move(*handle);
  session->graph_capture_ = plan.graph_capture;
  return session;
}

// Returns none when the model has no metadata or the key is absent. A key holding a NUL is
// refused, because the runtime takes a C string.
Result<std::optional<std::string>> Session::custom_metadata(std::string_view key) const {
  auto c_key = c_string(key, "metadata key contains NUL");
  if (!c_key) return std::unexpected(c_key.error());
  auto allocator = Allocator::default_allocator();
  if (!allocator) return std::unexpected(allocator.error());
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto get_metadata = slot(**table, &OrtApi::SessionGetModelMetadata, "SessionGetModelMetadata");
  if (!get_metadata) return std::unexpected(get_metadata.error());
  auto lookup = slot(**table, &OrtApi::ModelMetadataLookupCustomMetadataMap, "ModelMetadataLookupCustomMetadataMap");
  if (!lookup) return std::unexpected(lookup.error());
  auto release_metadata = slot(**table, &OrtApi::ReleaseModelMetadata, "ReleaseModelMetadata");
  if (!release_metadata) return std::unexpected(release_metadata.error());
  auto free_fn = slot(**table, &OrtApi::AllocatorFree, "AllocatorFree");
  if (!free_fn) return std::unexpected(free_fn.error());

  OrtModelMetadata* raw = nullptr;
  if (auto r = from_status((*get_metadata)(handle_.get(), &raw)); !r) return std::unexpected(r.error());
  if (raw == nullptr) return std::optional<std::string>();
  std::unique_ptr<OrtModelMetadata, ModelMetadataReleaser> metadata(raw);

  char* value = nullptr;
  if (auto r = from_status((*lookup)(metadata.get(), allocator->handle(), c_key->c_str(), &value)); !r) {
    return std::unexpected(r.error());
  }
  if (value == nullptr) return std::optional<std::string>();
  // The value is allocated by the runtime; it is copied, then freed explicitly, so a failure to
  // free becomes an error instead of a returned value.
  AllocatedByOrt owned_value(allocator->handle(), value);
  std::string copy = from_ort_string(value);
  if (auto r = owned_value.free(); !r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(copy));
}

// Two key spellings are checked in turn; a lookup error on either counts as false for that
// spelling.
bool Session::metadata_share_buffer() const {
  if (auto first = custom_metadata("past_present_share_buffer"); first && truthy(*first)) return true;
  auto second = custom_metadata("past.present.share_buffer");
  return second && truthy(*second);
}

// The config setting forces it on. Otherwise every recorded provider must have the capability, and
// an empty provider list gives false.
bool Session::fixed_capacity_present_binding(const RuntimeConfig& config) const {
  if (config.shared_kv_present_binding) return true;
  return !providers_.empty() && std::all_of(providers_.begin(), providers_.end(), [](const ExecutionProvider& ep) {
    return ep.device.has_capability(kFixedCapacityPresentBinding);
  });
}

bool Session::has_nvidia_gpu() const {
  return std::any_of(providers_.begin(), providers_.end(),
                     [](const ExecutionProvider& ep) { return ep.device.is_nvidia_gpu(); });
}

// The first NVIDIA provider that has a device id; an NVIDIA provider without an id is skipped.
std::optional<std::int32_t> Session::nvidia_device_id() const {
  for (const auto& ep : providers_) {
    if (ep.device.is_nvidia_gpu() && ep.device.device_id) return ep.device.device_id;
  }
  return std::nullopt;
}

Result<std::vector<Tensor>> Session::run(std::span<const SessionInput> inputs) const {
  std::vector<std::string> input_names;
  std::vector<const char*> input_ptrs;
  std::vector<const OrtValue*> input_values;
  input_names.reserve(inputs.size());
  for (const auto& input : inputs) {
    auto name = c_string(input.name, fmt::format("input name contains NUL: {}", input.name));
    if (!name) return std::unexpected(name.error());
    input_names.push_back(std::move(*name));
  }
  // The pointer arrays are built only after each name vector is complete, so no c_str pointer can
  // be invalidated by a later push_back.
  for (const auto& name : input_names) input_ptrs.push_back(name.c_str());
  for (const auto& input : inputs) input_values.push_back(input.tensor.value());

  std::vector<std::string> output_names;
  std::vector<const char*> output_ptrs;
  output_names.reserve(output_names_.size());
  for (const auto& name : output_names_) {
    auto c = c_string(name, fmt::format("output name contains NUL: {}", name));
    if (!c) return std::unexpected(c.error());
    output_names.push_back(std::move(*c));
  }
  for (const auto& name : output_names) output_ptrs.push_back(name.c_str());

  // Every session output is requested, with one null slot per name for the runtime to fill.
  HandedValues outputs(std::vector<OrtValue*>(output_ptrs.size(), nullptr));
  auto ran = CORVANE_ORT_CALL(Run, handle_.get(), static_cast<const OrtRunOptions*>(nullptr), input_ptrs.data(),
                              input_values.data(), input_values.size(), output_ptrs.data(), output_ptrs.size(),
                              outputs.slots());
  if (!ran) return std::unexpected(ran.error());
  std::vector<Tensor> tensors;
  tensors.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    auto tensor = Tensor::from_value(outputs.get(i));
    if (!tensor) return std::unexpected(tensor.error());
    // A slot is forgotten only once its Tensor exists, so a later conversion failure leaves the
    // slots not yet converted still held by outputs.
    outputs.forget(i);
    tensors.push_back(std::move(*tensor));  // reserved: cannot throw
  }
  return tensors;
}

Result<void> Session::run_with_binding(const IoBinding& binding) const {
  // Runs with no run options; run_with_binding_graph is the variant that sets a graph id.
  return CORVANE_ORT_CALL(RunWithBinding, handle_.get(), static_cast<const OrtRunOptions*>(nullptr),
                          static_cast<const OrtIoBinding*>(binding.handle()));
}

Result<void> Session::run_with_binding_graph(const IoBinding& binding, std::int32_t graph_id) const {
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto run_fn = slot(**table, &OrtApi::RunWithBinding, "RunWithBinding");
  if (!run_fn) return std::unexpected(run_fn.error());
  auto create_fn = slot(**table, &OrtApi::CreateRunOptions, "CreateRunOptions");
  if (!create_fn) return std::unexpected(create_fn.error());
  auto add_fn = slot(**table, &OrtApi::AddRunConfigEntry, "AddRunConfigEntry");
  if (!add_fn) return std::unexpected(add_fn.error());
  auto release_fn = slot(**table, &OrtApi::ReleaseRunOptions, "ReleaseRunOptions");
  if (!release_fn) return std::unexpected(release_fn.error());

  OrtRunOptions* options = nullptr;
  if (auto r = from_status((*create_fn)(&options)); !r) return std::unexpected(r.error());
  if (options == nullptr) return std::unexpected(OrtError::null_pointer());
  // Run options are created for each call, carrying the id in decimal as the gpu_graph_id entry.
  // The run happens only if that entry was added, and the options are released whether or not
  // either step failed.
  const std::string id = std::to_string(graph_id);
  auto result = from_status((*add_fn)(options, "gpu_graph_id", id.c_str()));
  if (result) result = from_status((*run_fn)(handle_.get(), options, binding.handle()));
  (*release_fn)(options);
  return result;
}

Result<void> Session::release_captured_graph(std::uint32_t graph_id) const {
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto release_graph = (*table)->SessionReleaseCapturedGraph;
  // When the API table has no such entry, nothing is released and success is returned.
  if (release_graph == nullptr) return {};
  // The runtime takes a signed id; an id beyond its range cannot name a captured graph.
  if (graph_id > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(OrtError::invalid_argument(fmt::format("graph id {} is out of range", graph_id)));
  }
  return from_status(release_graph(handle_.get(), static_cast<int>(graph_id)));
}

}  // namespace corvane::ort
