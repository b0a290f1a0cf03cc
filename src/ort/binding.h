#pragma once

#include <onnxruntime_c_api.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ort/error.h"
#include "ort/tensor.h"

namespace corvane::ort {

// Anything that exposes its OrtSession handle (the session wrapper).
template <typename S>
concept HasSessionHandle = requires(const S& s) {
  { s.handle() } -> std::convertible_to<OrtSession*>;
};

// Where memory lives, as handed to ONNX Runtime. Owns its OrtMemoryInfo; move-only.
class MemoryInfo {
 public:
  // CPU memory, arena allocator, default memory type: name "Cpu", device 0.
  static Result<MemoryInfo> cpu();
  // Device memory `name` (e.g. "Cuda") on `device_id`, device allocator, default memory type.
  static Result<MemoryInfo> create(std::string_view name, std::int32_t device_id);
  // WebGPU buffer memory: name "WebGPU_Buffer", GPU device 0, vendor 0.
  static Result<MemoryInfo> webgpu_buffer();

  MemoryInfo(MemoryInfo&& other) noexcept;
  MemoryInfo& operator=(MemoryInfo&& other) noexcept;
  MemoryInfo(const MemoryInfo&) = delete;
  MemoryInfo& operator=(const MemoryInfo&) = delete;
  ~MemoryInfo();

  const std::string& name() const { return name_; }
  OrtMemoryInfo* handle() const { return handle_; }
  std::int32_t device_id() const { return device_id_; }
  OrtMemType mem_type() const { return mem_type_; }

 private:
  MemoryInfo(std::string name, OrtMemoryInfo* handle, std::int32_t device_id)
      : name_(std::move(name)), handle_(handle), device_id_(device_id) {}

  std::string name_;
  OrtMemoryInfo* handle_ = nullptr;
  std::int32_t device_id_ = 0;
  OrtMemType mem_type_ = OrtMemTypeDefault;
};

// An OrtAllocator with the memory info that describes its memory: the process's default CPU
// allocator (never released) or a session allocator the system created (released on drop).
class Allocator {
 public:
  static Result<Allocator> default_allocator();
  // A session allocator for `memory_info`'s memory (consumed; released on failure too).
  static Result<Allocator> create(OrtSession* session, MemoryInfo memory_info);
  template <HasSessionHandle S>
  static Result<Allocator> create(const S& session, MemoryInfo memory_info) {
    return create(session.handle(), std::move(memory_info));
  }

  Allocator(Allocator&& other) noexcept;
  Allocator& operator=(Allocator&& other) noexcept;
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;
  ~Allocator();

  const MemoryInfo& memory_info() const { return memory_info_; }
  OrtAllocator* handle() const { return handle_; }
  bool owned() const { return owned_; }

 private:
  Allocator(MemoryInfo memory_info, OrtAllocator* handle, bool owned)
      : memory_info_(std::move(memory_info)), handle_(handle), owned_(owned) {}
  void reset() noexcept;

  MemoryInfo memory_info_;
  OrtAllocator* handle_ = nullptr;
  bool owned_ = false;
};

// The I/O binding of one session. Bound tensors and memory infos are lent: the caller keeps
// them alive until the binding is cleared, rebound or dropped. A binding must not outlive its
// session. Move-only.
class IoBinding {
 public:
  static Result<IoBinding> create(OrtSession* session);
  template <HasSessionHandle S>
  static Result<IoBinding> create(const S& session) {
    return create(session.handle());
  }

  IoBinding(IoBinding&& other) noexcept;
  IoBinding& operator=(IoBinding&& other) noexcept;
  IoBinding(const IoBinding&) = delete;
  IoBinding& operator=(const IoBinding&) = delete;
  ~IoBinding();

  OrtIoBinding* handle() const { return handle_; }
  OrtSession* session() const { return session_; }

  // A name holding a NUL byte is InvalidArgument "name contains NUL: {name}", before any call.
  Result<void> bind_input(std::string_view name, const Tensor& tensor);
  Result<void> bind_output(std::string_view name, const Tensor& tensor);
  // ONNX Runtime allocates the output in `memory_info`'s memory during the run.
  Result<void> bind_output_to_device(std::string_view name, const MemoryInfo& memory_info);
  Result<void> clear_inputs();
  // Clears inputs, then outputs.
  Result<void> clear();

  // One slot per bound output, in binding order. An output whose data is the data of one of
  // the `skip` values (compared by data address: ONNX Runtime hands out a new handle for the
  // same output on every call) gives an empty slot; every other becomes a Tensor that owns its
  // value. Every handle ONNX Runtime returns is either taken over or released here.
  Result<std::vector<std::optional<Tensor>>> output_values(std::span<OrtValue* const> skip);
  // The bound outputs as tensors.
  Result<std::vector<Tensor>> output_tensors();

 private:
  IoBinding(OrtIoBinding* handle, OrtSession* session) : handle_(handle), session_(session) {}

  OrtIoBinding* handle_ = nullptr;
  OrtSession* session_ = nullptr;
};

}  // namespace corvane::ort
