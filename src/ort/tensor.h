#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ort/error.h"

namespace corvane::ort {

class Allocator;

// The element types the ONNX Runtime layer handles. Wraps an enumeration so that the variants
// read as TensorElementType::Float32 and the type carries its ONNX code, size and name.
class TensorElementType {
 public:
  enum Value : std::uint8_t {
    Float32,
    Float16,
    BFloat16,
    Float8E4M3,
    Float8E5M2,
    Int8,
    Int16,
    Int32,
    Int64,
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Bool,
  };

  constexpr TensorElementType(Value value) : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }           // NOLINT: allows switch

  // The element type of an ONNX element code; codes outside the table are InvalidArgument
  // "unsupported ONNX tensor element data type: {code}".
  static Result<TensorElementType> from_onnx(std::int32_t code);

  // The ONNX element code handed to ONNX Runtime.
  ONNXTensorElementDataType onnx_code() const;
  // Bytes per element.
  std::size_t byte_size() const;
  // The variant's name, e.g. "Float32".
  std::string_view name() const;

 private:
  Value value_;
};

// Shapes print as [1, 4, -1].
std::string format_shape(std::span<const std::int64_t> shape);

// An ONNX Runtime tensor value with the element type and shape kept beside it and, for host
// data the system owns, the buffer the value views. Move-only; the value is released before
// the memory it views.
class Tensor {
 public:
  // Creation over an owned host buffer (no copy); the data length must match the shape.
  static Result<Tensor> from_f32(std::vector<float> data, std::vector<std::int64_t> shape);
  static Result<Tensor> from_i64(std::vector<std::int64_t> data, std::vector<std::int64_t> shape);
  static Result<Tensor> from_f16_bits(std::vector<std::uint16_t> data, std::vector<std::int64_t> shape);
  static Result<Tensor> from_bf16_bits(std::vector<std::uint16_t> data, std::vector<std::int64_t> shape);
  // Copies the slice, then as above.
  static Result<Tensor> from_f32_slice(std::span<const float> data, std::vector<std::int64_t> shape);
  static Result<Tensor> from_i64_slice(std::span<const std::int64_t> data, std::vector<std::int64_t> shape);
  // A Float32, Float16 or BFloat16 tensor from f32 data (narrowed to nearest, ties to even).
  static Result<Tensor> from_f32_as(std::span<const float> data, std::vector<std::int64_t> shape,
                                    TensorElementType type);
  // A tensor whose memory ONNX Runtime allocates with `allocator` (contents uninitialised).
  static Result<Tensor> allocate(std::vector<std::int64_t> shape, TensorElementType type,
                                 const Allocator& allocator);
  // allocate() with the process's default CPU allocator.
  static Result<Tensor> allocate_cpu(std::vector<std::int64_t> shape, TensorElementType type);
  // Takes over a value ONNX Runtime handed out. On failure the value is NOT released: the
  // caller still owns it.
  static Result<Tensor> from_value(OrtValue* value);
  // A view of the first elements of `owner` under `shape`, keeping the owner alive. The view
  // lives in the owner's memory (host or device).
  static Result<Tensor> alias_prefix(std::shared_ptr<const Tensor> owner, std::vector<std::int64_t> shape);
  // A host copy of a Float32, Float16, BFloat16 or Int64 tensor in host memory.
  static Result<Tensor> clone_to_host(const Tensor& tensor);

  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor();

  std::span<const std::int64_t> shape() const { return shape_; }
  TensorElementType element_type() const { return element_type_; }
  // Product of the dimensions (1 for a scalar).
  std::size_t element_count() const { return element_count_; }
  // The OrtValue, lent to bindings and runs; the tensor keeps ownership.
  OrtValue* value() const { return value_; }
  // True when the data can be read and written by the CPU (host buffers, CPU allocations,
  // host-accessible device memory). Reads and host writes refuse tensors where this is false.
  bool is_host_accessible() const { return host_accessible_; }

  // The raw data address (host or device).
  Result<void*> data_ptr() const;

  Result<std::vector<float>> to_f32_vec() const;
  Result<std::vector<std::int64_t>> to_i64_vec() const;
  Result<std::vector<std::uint16_t>> to_f16_bits() const;
  Result<std::vector<std::uint16_t>> to_bf16_bits() const;
  // Float32, Float16 or BFloat16 data as f32 values.
  Result<std::vector<float>> widen_to_f32() const;
  // Index of the largest non-NaN value of the last row (lowest index on ties; 0 when none).
  Result<std::uint32_t> argmax_last_row() const;

  // Writes into Int64 tensors in host memory.
  Result<void> fill_i64_range(std::size_t offset, std::size_t count, std::int64_t value);
  Result<void> write_i64_prefix(std::span<const std::int64_t> values);
  // Writes into Int64 tensors in CUDA device memory, on `device`.
  Result<void> fill_i64_range_device(std::size_t offset, std::size_t count, std::int64_t value,
                                     std::int32_t device);
  Result<void> write_i64_prefix_device(std::span<const std::int64_t> values, std::int32_t device);

 private:
  struct External {};
  using Storage = std::variant<External, std::vector<float>, std::vector<std::uint16_t>,
                               std::vector<std::int64_t>, std::shared_ptr<const Tensor>>;

  Tensor(Storage storage, std::vector<std::int64_t> shape, std::size_t element_count, OrtValue* value,
         TensorElementType type, bool host_accessible);

  template <typename T>
  static Result<Tensor> from_host_buffer(std::vector<T> data, std::vector<std::int64_t> shape,
                                         TensorElementType type);
  template <typename T>
  Result<std::vector<T>> copy_out(const char* operation, const char* what_if_wrong_type,
                                  TensorElementType expected) const;
  void reset() noexcept;

  Storage storage_;
  std::vector<std::int64_t> shape_;
  std::size_t element_count_ = 0;
  OrtValue* value_ = nullptr;
  TensorElementType element_type_ = TensorElementType::Float32;
  bool host_accessible_ = true;
};

}  // namespace corvane::ort

template <>
struct fmt::formatter<corvane::ort::TensorElementType> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(corvane::ort::TensorElementType type, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(type.name(), ctx);
  }
};
