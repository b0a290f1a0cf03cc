/*
 * RAII wrappers over ONNX Runtime memory descriptions, allocators and I/O bindings. Each type owns
 * one handle, obtained through call_out by a static factory. A move steals the handle and leaves
 * null behind, so the moved-from destructor does nothing. The destructor releases through
 * release(). Allocator keeps its MemoryInfo and an owned flag, because the default allocator is
 * only borrowed. IoBinding binds Tensors by name. output_values gathers bound outputs and moves
 * each handle into a Tensor, while a HandedValues guard releases whatever is not taken over, on
 * every return path.
 */
#include "ort/binding.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "ort/api.h"

namespace corvane::ort {

// ---- MemoryInfo ---------------------------------------------------------------------------

Result<MemoryInfo> MemoryInfo::cpu() {
  // This is an arena allocator with the default memory type; device id 0 is recorded.
  auto handle = call_out<OrtMemoryInfo>(&OrtApi::CreateCpuMemoryInfo, "CreateCpuMemoryInfo", OrtArenaAllocator,
                                        OrtMemTypeDefault);
  if (!handle) return std::unexpected(handle.error());
  return MemoryInfo("Cpu", *handle, 0);
}

Result<MemoryInfo> MemoryInfo::create(std::string_view name, std::int32_t device_id) {
  // The name is checked and made NUL-terminated before any runtime call. It is then moved into
  // name_, so the stored name matches what the runtime received.
  auto c_name = c_string(name, "memory device name contains NUL");
  if (!c_name) return std::unexpected(c_name.error());
  // Unlike cpu(), this requests a device allocator for the given device id.
  auto handle = call_out<OrtMemoryInfo>(&OrtApi::CreateMemoryInfo, "CreateMemoryInfo", c_name->c_str(),
                                        OrtDeviceAllocator, static_cast<int>(device_id), OrtMemTypeDefault);
  if (!handle) return std::unexpected(handle.error());
  return MemoryInfo(std::move(*c_name), *handle, device_id);
}

Result<MemoryInfo> MemoryInfo::webgpu_buffer() {
  // The name is a literal, so it needs no NUL check. Device id 0 is recorded.
  auto handle = call_out<OrtMemoryInfo>(&OrtApi::CreateMemoryInfo_V2, "CreateMemoryInfo_V2", "WebGPU_Buffer",
                                        OrtMemoryInfoDeviceType_GPU, std::uint32_t{0}, std::int32_t{0},
                                        OrtDeviceMemoryType_DEFAULT, std::size_t{0}, OrtDeviceAllocator);
  if (!handle) return std::unexpected(handle.error());
  return MemoryInfo("WebGPU_Buffer", *handle, 0);
}

MemoryInfo::MemoryInfo(MemoryInfo&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, nullptr)),
      device_id_(other.device_id_),
      mem_type_(other.mem_type_) {}

MemoryInfo& MemoryInfo::operator=(MemoryInfo&& other) noexcept {
  if (this != &other) {
    // The current handle is released first so that assigning over a live MemoryInfo does not leak.
    // The self-check matters because self-assignment would release the very handle it keeps.
    release(&OrtApi::ReleaseMemoryInfo, std::exchange(handle_, nullptr));
    name_ = std::move(other.name_);
    handle_ = std::exchange(other.handle_, nullptr);
    device_id_ = other.device_id_;
    mem_type_ = other.mem_type_;
  }
  return *this;
}

// release ignores null, so a moved-from object is harmless.
MemoryInfo::~MemoryInfo() { release(&OrtApi::ReleaseMemoryInfo, handle_); }

// ---- Allocator ----------------------------------------------------------------------------

Result<Allocator> Allocator::default_allocator() {
  // The process default allocator is borrowed and never created here.
  auto handle = call_out<OrtAllocator>(&OrtApi::GetAllocatorWithDefaultOptions, "GetAllocatorWithDefaultOptions");
  if (!handle) return std::unexpected(handle.error());
  auto cpu = MemoryInfo::cpu();
  if (!cpu) return std::unexpected(cpu.error());
  // owned=false means reset() never releases this handle.
  return Allocator(std::move(*cpu), *handle, false);
}

Result<Allocator> Allocator::create(OrtSession* session, MemoryInfo memory_info) {
  // On failure `memory_info` is released when this returns.
  auto handle = call_out<OrtAllocator>(&OrtApi::CreateAllocator, "CreateAllocator",
                                       static_cast<const OrtSession*>(session),
                                       static_cast<const OrtMemoryInfo*>(memory_info.handle()));
  if (!handle) return std::unexpected(handle.error());
  // owned=true: this allocator was created for the session, so reset() releases it.
  return Allocator(std::move(memory_info), *handle, true);
}

Allocator::Allocator(Allocator&& other) noexcept
    : memory_info_(std::move(other.memory_info_)),
      handle_(std::exchange(other.handle_, nullptr)),
      owned_(std::exchange(other.owned_, false)) {}

Allocator& Allocator::operator=(Allocator&& other) noexcept {
  if (this != &other) {
    // reset() releases the current handle only if it is owned, before the new one is taken over.
    reset();
    memory_info_ = std::move(other.memory_info_);
    handle_ = std::exchange(other.handle_, nullptr);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

Allocator::~Allocator() { reset(); }

void Allocator::reset() noexcept {
  // The process's default allocator belongs to ONNX Runtime and is never released.
  OrtAllocator* handle = std::exchange(handle_, nullptr);
  // Exchanging both fields makes reset idempotent, because a second call sees null and false.
  if (std::exchange(owned_, false)) release(&OrtApi::ReleaseAllocator, handle);
}

// ---- IoBinding ----------------------------------------------------------------------------

namespace {

// A NUL-terminated copy of a binding name, checked before any ONNX Runtime access.
Result<std::string> binding_name(std::string_view name) {
  // Names are checked before any runtime access. The error quotes the name.
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(OrtError::invalid_argument(fmt::format("name contains NUL: {}", name)));
  }
  return std::string(name);
}

// Gives null on any failure, for example a value without a data buffer. The error itself is
// discarded, because the address only serves as a match key.
void* data_address_or_null(OrtValue* value) {
  auto data = call_out<void>(&OrtApi::GetTensorMutableData, "GetTensorMutableData", value);
  return data ? *data : nullptr;
}

}  // namespace

Result<IoBinding> IoBinding::create(OrtSession* session) {
  auto handle = call_out<OrtIoBinding>(&OrtApi::CreateIoBinding, "CreateIoBinding", session);
  if (!handle) return std::unexpected(handle.error());
  // session_ is stored but neither owned nor released by this class.
  return IoBinding(*handle, session);
}

IoBinding::IoBinding(IoBinding&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), session_(std::exchange(other.session_, nullptr)) {}

IoBinding& IoBinding::operator=(IoBinding&& other) noexcept {
  if (this != &other) {
    // The self-check prevents releasing the handle that is about to be kept.
    release(&OrtApi::ReleaseIoBinding, std::exchange(handle_, nullptr));
    handle_ = std::exchange(other.handle_, nullptr);
    session_ = std::exchange(other.session_, nullptr);
  }
  return *this;
}

IoBinding::~IoBinding() { release(&OrtApi::ReleaseIoBinding, handle_); }

Result<void> IoBinding::bind_input(std::string_view name, const Tensor& tensor) {
  auto c_name = binding_name(name);
  if (!c_name) return std::unexpected(c_name.error());
  // The binding is given the tensor's OrtValue; ownership stays with the Tensor.
  return call(&OrtApi::BindInput, "BindInput", handle_, c_name->c_str(), static_cast<const OrtValue*>(tensor.value()));
}

Result<void> IoBinding::bind_output(std::string_view name, const Tensor& tensor) {
  auto c_name = binding_name(name);
  if (!c_name) return std::unexpected(c_name.error());
  return call(&OrtApi::BindOutput, "BindOutput", handle_, c_name->c_str(), static_cast<const OrtValue*>(tensor.value()));
}

Result<void> IoBinding::bind_output_to_device(std::string_view name, const MemoryInfo& memory_info) {
  auto c_name = binding_name(name);
  if (!c_name) return std::unexpected(c_name.error());
  // The runtime chooses the output's storage on the described device instead of using a caller
  // tensor.
  return call(&OrtApi::BindOutputToDevice, "BindOutputToDevice", handle_, c_name->c_str(),
              static_cast<const OrtMemoryInfo*>(memory_info.handle()));
}

// The clear function is called directly, and no status is read from it.
Result<void> IoBinding::clear_inputs() {
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto clear_in = slot(**table, &OrtApi::ClearBoundInputs, "ClearBoundInputs");
  if (!clear_in) return std::unexpected(clear_in.error());
  (*clear_in)(handle_);
  return {};
}

Result<void> IoBinding::clear() {
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto clear_in = slot(**table, &OrtApi::ClearBoundInputs, "ClearBoundInputs");
  if (!clear_in) return std::unexpected(clear_in.error());
  // Both slots are looked up before either is called, so a missing ClearBoundOutputs leaves the
  // inputs bound as well.
  auto clear_out = slot(**table, &OrtApi::ClearBoundOutputs, "ClearBoundOutputs");
  if (!clear_out) return std::unexpected(clear_out.error());
  (*clear_in)(handle_);
  (*clear_out)(handle_);
  return {};
}

Result<std::vector<std::optional<Tensor>>> IoBinding::output_values(std::span<OrtValue* const> skip) {
  // The runtime allocates the handed-out array with this allocator, so the same one must free it.
  auto allocator = Allocator::default_allocator();
  if (!allocator) return std::unexpected(allocator.error());
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto get_values = slot(**table, &OrtApi::GetBoundOutputValues, "GetBoundOutputValues");
  if (!get_values) return std::unexpected(get_values.error());
  // AllocatorFree is checked up front so that the array can be freed on every later path.
  auto allocator_free = slot(**table, &OrtApi::AllocatorFree, "AllocatorFree");
  if (!allocator_free) return std::unexpected(allocator_free.error());

  OrtValue** array = nullptr;
  std::size_t count = 0;
  if (auto r = from_status((*get_values)(handle_, allocator->handle(), &array, &count)); !r) {
    return std::unexpected(r.error());
  }
  // With no bound outputs, the result is an empty list.
  if (count == 0) return std::vector<std::optional<Tensor>>{};
  if (array == nullptr) return std::unexpected(OrtError::null_pointer());
  // Until `values` holds them, the handles and their array are released here: the list's own
  // allocation may fail.
  using FreeFn = std::remove_cvref_t<decltype(*allocator_free)>;
  // Guard for the window before the handles reach `values`. If building the vector below throws,
  // the destructor releases each value and frees the array, and a failed free status is dropped.
  struct Handed {
    OrtValue** array;
    std::size_t count;
    FreeFn free_array;
    OrtAllocator* allocator;
    ~Handed() {
      if (array == nullptr) return;
      for (std::size_t i = 0; i < count; ++i) release(&OrtApi::ReleaseValue, array[i]);
      (void)from_status(free_array(allocator, array));
    }
  } handed{array, count, *allocator_free, allocator->handle()};
  // This copies the handles into owned storage. Once that succeeds, the guard is disarmed so
  // nothing is released twice.
  HandedValues values(std::vector<OrtValue*>(array, array + count));
  handed.array = nullptr;
  // Only the array is freed here. If this fails, `values` still releases every handle on return.
  if (auto r = from_status((*allocator_free)(allocator->handle(), array)); !r) return std::unexpected(r.error());

  // ONNX Runtime hands out a new handle for the same output on every call, so a skipped value
  // is recognised by where its data lives. Values without data (no elements) cannot be told
  // apart that way and are never skipped by address.
  std::vector<void*> skip_addresses;
  // Null entries in `skip` are ignored.
  for (OrtValue* s : skip) {
    if (s == nullptr) continue;
    if (void* address = data_address_or_null(s)) skip_addresses.push_back(address);
  }

  std::vector<std::optional<Tensor>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < values.size(); ++i) {
    OrtValue* value = values.get(i);
    // A handle identical to one the caller passed is recognised first, by identity.
    if (std::find(skip.begin(), skip.end(), value) != skip.end()) {
      values.forget(i);  // the caller's own handle: not ours to release
      out.emplace_back(std::nullopt);
      continue;
    }
    // The address comparison runs only when some skipped value had data.
    if (!skip_addresses.empty()) {
      void* address = data_address_or_null(value);
      if (address != nullptr &&
          std::find(skip_addresses.begin(), skip_addresses.end(), address) != skip_addresses.end()) {
        // This is a fresh handle to a skipped output. Example: skip = {A}, and returned value B's
        // data address equals A's, so B is released now and its position holds nullopt.
        values.release_now(i);
        out.emplace_back(std::nullopt);
        continue;
      }
    }
    // On failure, the entries not yet forgotten, including this one, are released by `values`.
    auto tensor = Tensor::from_value(value);
    if (!tensor) return std::unexpected(tensor.error());  // `values` releases the rest
    // The Tensor now owns the handle, so forgetting it prevents a second release.
    values.forget(i);
    out.emplace_back(std::move(*tensor));
  }
  return out;
}

Result<std::vector<Tensor>> IoBinding::output_tensors() {
  // With no skips, every entry holds a Tensor, so the filter below drops nothing and only unwraps
  // the optionals.
  auto values = output_values({});
  if (!values) return std::unexpected(values.error());
  std::vector<Tensor> out;
  out.reserve(values->size());
  for (auto& v : *values) {
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace corvane::ort
