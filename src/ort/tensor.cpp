/*
 * Wraps ONNX Runtime tensor values in a Tensor type that can be built over host vectors, over
 * memory from an allocator, around an existing value, or as a view over the front of another
 * tensor. Data can be read back into host vectors, and Int64 data can be written on the host or on
 * a device. Each Tensor pairs a Storage, which keeps the memory behind the value alive, with the
 * OrtValue handle it owns; reset releases that handle before the storage goes. Every creation path
 * first runs check_shape, which rejects negative or overflowing dimensions. Host reads and writes
 * require host_accessible_, which comes from the value's memory info; the device writes require
 * the opposite and copy through cuda_runtime.
 */
#include "ort/tensor.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "common/checked.h"
#include "common/half.h"
#include "ort/api.h"
#include "ort/binding.h"
#include "ort/cuda_runtime.h"

namespace corvane::ort {
namespace {

OrtError invalid(std::string message) { return OrtError::invalid_argument(std::move(message)); }

// Element count of `shape`, or the shape errors; with `data_length`, also the length check.
Result<std::size_t> check_shape(std::span<const std::int64_t> shape,
                                std::optional<std::size_t> data_length = std::nullopt) {
  // The count starts at 1, so an empty shape (a scalar) has one element and any zero dimension
  // gives zero, e.g. [2, 0, 3] has 0 elements.
  std::uint64_t count = 1;
  for (std::int64_t dim : shape) {
    if (dim < 0) return std::unexpected(invalid(fmt::format("tensor shape contains negative dimension: {}", format_shape(shape))));
    // Each product is overflow-checked in 64 bits, so a shape like [2^32, 2^32] is reported as too
    // large instead of wrapping.
    auto next = common::checked_mul<std::uint64_t>(count, static_cast<std::uint64_t>(dim));
    if (!next) return std::unexpected(invalid(fmt::format("tensor shape too large: {}", format_shape(shape))));
    count = *next;
  }
  // The 64-bit count must also fit size_t, which matters only where size_t is narrower than 64
  // bits.
  auto as_size = common::checked_cast<std::size_t>(count);
  if (!as_size) return std::unexpected(invalid(fmt::format("tensor shape too large: {}", format_shape(shape))));
  // The length is compared only when a caller supplies one, e.g. shape [2, 3] with 5 values fails
  // with "expected 6".
  if (data_length && *data_length != *as_size) {
    return std::unexpected(invalid(
        fmt::format("data length {} doesn't match shape {} (expected {})", *data_length, format_shape(shape), *as_size)));
  }
  return *as_size;
}

// Whether the CPU can read the memory a value's data lives in: CPU memory, or device memory
// that is marked host-accessible (pinned).
Result<bool> value_is_host_accessible(const OrtValue* value) {
  // All three table entries are resolved before the value is queried, so a missing entry fails
  // before anything is read.
  auto table = api();
  if (!table) return std::unexpected(table.error());
  auto get_info = slot(**table, &OrtApi::GetTensorMemoryInfo, "GetTensorMemoryInfo");
  if (!get_info) return std::unexpected(get_info.error());
  auto get_type = slot(**table, &OrtApi::MemoryInfoGetDeviceType, "MemoryInfoGetDeviceType");
  if (!get_type) return std::unexpected(get_type.error());
  auto get_mem_type = slot(**table, &OrtApi::MemoryInfoGetDeviceMemType, "MemoryInfoGetDeviceMemType");
  if (!get_mem_type) return std::unexpected(get_mem_type.error());

  const OrtMemoryInfo* info = nullptr;
  if (auto r = from_status((*get_info)(value, &info)); !r) return std::unexpected(r.error());
  // A successful status with a null info is still treated as an error rather than dereferenced.
  if (info == nullptr) return std::unexpected(OrtError::null_pointer());
  OrtMemoryInfoDeviceType device_type = OrtMemoryInfoDeviceType_CPU;
  (*get_type)(info, &device_type);
  // Any CPU device counts as host-readable; other devices count only when their memory type is
  // HOST_ACCESSIBLE.
  if (device_type == OrtMemoryInfoDeviceType_CPU) return true;
  return (*get_mem_type)(info) == OrtDeviceMemoryType_HOST_ACCESSIBLE;
}

OrtError not_on_host(std::string_view operation) {
  return invalid(fmt::format("{} requires a tensor in host memory, but this tensor lives in device memory", operation));
}

// Index of the first maximum of the non-NaN values in `row` (0 when there is none), and that
// maximum.
std::pair<std::size_t, float> first_max(std::span<const float> row) {
  std::size_t best = 0;
  float best_value = -std::numeric_limits<float>::infinity();
  // The scan starts from -infinity and uses a strict greater-than, so NaN never wins, ties keep
  // the earliest index, and an empty row or one of only NaN or -infinity gives index 0 with value
  // -infinity.
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] > best_value) {
      best_value = row[i];
      best = i;
    }
  }
  return {best, best_value};
}

}  // namespace

// For example {2, 3} formats as "[2, 5]" style text, i.e. "[2, 3]".
std::string format_shape(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// ---- TensorElementType ------------------------------------------------------------------

Result<TensorElementType> TensorElementType::from_onnx(std::int32_t code) {
  // Each supported ONNX code maps to one element type; any other code, UNDEFINED included, becomes
  // an invalid-argument error.
  switch (code) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return TensorElementType(Float32);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return TensorElementType(Float16);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return TensorElementType(BFloat16);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN: return TensorElementType(Float8E4M3);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2: return TensorElementType(Float8E5M2);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return TensorElementType(Int8);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return TensorElementType(Int16);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return TensorElementType(Int32);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return TensorElementType(Int64);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return TensorElementType(Uint8);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return TensorElementType(Uint16);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return TensorElementType(Uint32);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return TensorElementType(Uint64);
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return TensorElementType(Bool);
    default: break;
  }
  return std::unexpected(invalid(fmt::format("unsupported ONNX tensor element data type: {}", code)));
}

// The inverse of from_onnx; UNDEFINED comes back only if value_ holds none of the listed
// enumerators.
ONNXTensorElementDataType TensorElementType::onnx_code() const {
  switch (value_) {
    case Float32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case Float16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case BFloat16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16;
    case Float8E4M3: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN;
    case Float8E5M2: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2;
    case Int8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
    case Int16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16;
    case Int32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case Int64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case Uint8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
    case Uint16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16;
    case Uint32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32;
    case Uint64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64;
    case Bool: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
  }
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// Bytes per element; allocate and alias_prefix multiply element counts by this, and 0 appears only
// for a value outside the listed enumerators.
std::size_t TensorElementType::byte_size() const {
  switch (value_) {
    case Float32: case Int32: case Uint32: return 4;
    case Float16: case BFloat16: case Int16: case Uint16: return 2;
    case Float8E4M3: case Float8E5M2: case Int8: case Uint8: case Bool: return 1;
    case Int64: case Uint64: return 8;
  }
  return 0;
}

// Used by the formatted error messages; "?" covers a value outside the enumerators.
std::string_view TensorElementType::name() const {
  switch (value_) {
    case Float32: return "Float32";
    case Float16: return "Float16";
    case BFloat16: return "BFloat16";
    case Float8E4M3: return "Float8E4M3";
    case Float8E5M2: return "Float8E5M2";
    case Int8: return "Int8";
    case Int16: return "Int16";
    case Int32: return "Int32";
    case Int64: return "Int64";
    case Uint8: return "Uint8";
    case Uint16: return "Uint16";
    case Uint32: return "Uint32";
    case Uint64: return "Uint64";
    case Bool: return "Bool";
  }
  return "?";
}

// ---- Tensor: lifetime ---------------------------------------------------------------------

Tensor::Tensor(Storage storage, std::vector<std::int64_t> shape, std::size_t element_count, OrtValue* value,
               TensorElementType type, bool host_accessible)
    : storage_(std::move(storage)),
      shape_(std::move(shape)),
      element_count_(element_count),
      value_(value),
      element_type_(type),
      host_accessible_(host_accessible) {}

// The source's handle is nulled, so exactly one of the two tensors releases it.
Tensor::Tensor(Tensor&& other) noexcept
    : storage_(std::move(other.storage_)),
      shape_(std::move(other.shape_)),
      element_count_(other.element_count_),
      value_(std::exchange(other.value_, nullptr)),
      element_type_(other.element_type_),
      host_accessible_(other.host_accessible_) {}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  // Without this check a self-move would release the handle and then copy back the null it had
  // just written.
  if (this != &other) {
    reset();  // the old value goes before the memory it views
    storage_ = std::move(other.storage_);
    shape_ = std::move(other.shape_);
    element_count_ = other.element_count_;
    value_ = std::exchange(other.value_, nullptr);
    element_type_ = other.element_type_;
    host_accessible_ = other.host_accessible_;
  }
  return *this;
}

// The body runs before the members are destroyed, so the value is released while its storage is
// still alive.
Tensor::~Tensor() { reset(); }

void Tensor::reset() noexcept {
  // Exchanging leaves value_ null, so a later reset never hands the same handle to ReleaseValue
  // twice.
  release(&OrtApi::ReleaseValue, std::exchange(value_, nullptr));
}

// ---- Tensor: creation ---------------------------------------------------------------------

template <typename T>
Result<Tensor> Tensor::from_host_buffer(std::vector<T> data, std::vector<std::int64_t> shape, TensorElementType type) {
  // Passing data.size() makes the element count of `shape` match the vector exactly.
  auto count = check_shape(shape, data.size());
  if (!count) return std::unexpected(count.error());
  auto cpu = MemoryInfo::cpu();
  if (!cpu) return std::unexpected(cpu.error());
  // The value is created over data's own buffer with a byte length of data.size() * sizeof(T), so
  // that buffer must outlive the value.
  auto value = call_out<OrtValue>(&OrtApi::CreateTensorWithDataAsOrtValue, "CreateTensorWithDataAsOrtValue",
                                   cpu->handle(), static_cast<void*>(data.data()), data.size() * sizeof(T),
                                   shape.data(), shape.size(), type.onnx_code());
  if (!value) return std::unexpected(value.error());
  // Moving the vector keeps its heap buffer, which the value views.
  return Tensor(Storage(std::move(data)), std::move(shape), *count, *value, type, true);
}

Result<Tensor> Tensor::from_f32(std::vector<float> data, std::vector<std::int64_t> shape) {
  return from_host_buffer(std::move(data), std::move(shape), TensorElementType::Float32);
}

Result<Tensor> Tensor::from_i64(std::vector<std::int64_t> data, std::vector<std::int64_t> shape) {
  return from_host_buffer(std::move(data), std::move(shape), TensorElementType::Int64);
}

// The f16 and bf16 builders take raw 16-bit patterns, not floats.
Result<Tensor> Tensor::from_f16_bits(std::vector<std::uint16_t> data, std::vector<std::int64_t> shape) {
  return from_host_buffer(std::move(data), std::move(shape), TensorElementType::Float16);
}

Result<Tensor> Tensor::from_bf16_bits(std::vector<std::uint16_t> data, std::vector<std::int64_t> shape) {
  return from_host_buffer(std::move(data), std::move(shape), TensorElementType::BFloat16);
}

// The slice builders copy the span into a vector the tensor then owns, so the caller's memory may
// go away afterwards.
Result<Tensor> Tensor::from_f32_slice(std::span<const float> data, std::vector<std::int64_t> shape) {
  return from_f32(std::vector<float>(data.begin(), data.end()), std::move(shape));
}

Result<Tensor> Tensor::from_i64_slice(std::span<const std::int64_t> data, std::vector<std::int64_t> shape) {
  return from_i64(std::vector<std::int64_t>(data.begin(), data.end()), std::move(shape));
}

Result<Tensor> Tensor::from_f32_as(std::span<const float> data, std::vector<std::int64_t> shape,
                                   TensorElementType type) {
  // Float32 is copied as is; Float16 and BFloat16 are converted first; any other type, e.g. Int64,
  // is an error.
  switch (type) {
    case TensorElementType::Float32: return from_f32_slice(data, std::move(shape));
    case TensorElementType::Float16: {
      // One 16-bit pattern per input float; the shape is checked against this length later in
      // from_host_buffer.
      std::vector<std::uint16_t> bits(data.size());
      common::f32_to_f16_bits(data, bits);
      return from_f16_bits(std::move(bits), std::move(shape));
    }
    case TensorElementType::BFloat16: {
      std::vector<std::uint16_t> bits(data.size());
      common::f32_to_bf16_bits(data, bits);
      return from_bf16_bits(std::move(bits), std::move(shape));
    }
    default: break;
  }
  return std::unexpected(invalid(fmt::format("cannot build a {} tensor from f32 data", type)));
}

// The memory comes from `allocator`, so the Storage is External and only the value handle is held.
Result<Tensor> Tensor::allocate(std::vector<std::int64_t> shape, TensorElementType type, const Allocator& allocator) {
  auto count = check_shape(shape);
  if (!count) return std::unexpected(count.error());
  // Only the success of the product matters: it rejects shapes whose byte size would overflow
  // size_t even though their element count fits.
  if (!common::checked_mul<std::size_t>(*count, type.byte_size())) {
    return std::unexpected(invalid(fmt::format("tensor shape too large: {}", format_shape(shape))));
  }
  auto value = call_out<OrtValue>(&OrtApi::CreateTensorAsOrtValue, "CreateTensorAsOrtValue", allocator.handle(),
                                  shape.data(), shape.size(), type.onnx_code());
  if (!value) return std::unexpected(value.error());
  // Built before the memory query so an error releases the value; it starts marked host-accessible
  // and is corrected from the memory info just below.
  Tensor tensor(Storage(External{}), std::move(shape), *count, *value, type, true);
  auto host = value_is_host_accessible(*value);
  if (!host) return std::unexpected(host.error());  // `tensor` releases the value
  tensor.host_accessible_ = *host;
  return tensor;
}

Result<Tensor> Tensor::allocate_cpu(std::vector<std::int64_t> shape, TensorElementType type) {
  // The default allocator gives CPU memory, so the query in allocate normally finds it
  // host-accessible.
  auto allocator = Allocator::default_allocator();
  if (!allocator) return std::unexpected(allocator.error());
  return allocate(std::move(shape), type, *allocator);
}

Result<Tensor> Tensor::from_value(OrtValue* value) {
  // On success the returned Tensor owns `value` and releases it.
  if (value == nullptr) return std::unexpected(OrtError::null_pointer());
  auto table = api();
  if (!table) return std::unexpected(table.error());
  const OrtApi& t = **table;
  auto get_info = slot(t, &OrtApi::GetTensorTypeAndShape, "GetTensorTypeAndShape");
  if (!get_info) return std::unexpected(get_info.error());
  auto get_type = slot(t, &OrtApi::GetTensorElementType, "GetTensorElementType");
  if (!get_type) return std::unexpected(get_type.error());
  auto get_count = slot(t, &OrtApi::GetDimensionsCount, "GetDimensionsCount");
  if (!get_count) return std::unexpected(get_count.error());
  auto get_dims = slot(t, &OrtApi::GetDimensions, "GetDimensions");
  if (!get_dims) return std::unexpected(get_dims.error());
  auto release_info = slot(t, &OrtApi::ReleaseTensorTypeAndShapeInfo, "ReleaseTensorTypeAndShapeInfo");
  if (!release_info) return std::unexpected(release_info.error());

  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto r = from_status((*get_info)(value, &info)); !r) return std::unexpected(r.error());
  if (info == nullptr) return std::unexpected(OrtError::null_pointer());

  // Reads the element type and dimensions; a rank of 0 yields empty dims, which check_shape counts
  // as one element.
  auto read = [&]() -> Result<std::pair<TensorElementType, std::vector<std::int64_t>>> {
    ONNXTensorElementDataType code = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (auto r = from_status((*get_type)(info, &code)); !r) return std::unexpected(r.error());
    auto type = TensorElementType::from_onnx(static_cast<std::int32_t>(code));
    if (!type) return std::unexpected(type.error());
    std::size_t rank = 0;
    if (auto r = from_status((*get_count)(info, &rank)); !r) return std::unexpected(r.error());
    std::vector<std::int64_t> dims(rank);
    // GetDimensions fills exactly `rank` entries into the vector sized just above.
    if (auto r = from_status((*get_dims)(info, dims.data(), rank)); !r) return std::unexpected(r.error());
    return std::pair{*type, std::move(dims)};
  };
  // Released on every way out of the read, a failed allocation of the dimensions included.
  struct ReleaseInfo {
    // The releaser's type is taken from the resolved table entry, so the guard calls exactly that
    // function.
    std::remove_cvref_t<decltype(*release_info)> release;
    OrtTensorTypeAndShapeInfo* info;
    ~ReleaseInfo() { release(info); }
  };
  // The immediately invoked lambda ends the guard's life right after the read, so the info is
  // released before the shape is checked.
  auto described = [&] {
    const ReleaseInfo release_guard{*release_info, info};
    return read();
  }();
  if (!described) return std::unexpected(described.error());

  // The element count is computed from the reported dims, so a value with a negative dimension is
  // rejected here.
  auto count = check_shape(described->second);
  if (!count) return std::unexpected(count.error());
  auto host = value_is_host_accessible(value);
  if (!host) return std::unexpected(host.error());
  return Tensor(Storage(External{}), std::move(described->second), *count, value, described->first, *host);
}

// The view covers the first elements of the owner's memory in order; the Storage holds `owner`, so
// the owner outlives the view.
Result<Tensor> Tensor::alias_prefix(std::shared_ptr<const Tensor> owner, std::vector<std::int64_t> shape) {
  if (!owner) return std::unexpected(OrtError::null_pointer());
  auto count = check_shape(shape);
  if (!count) return std::unexpected(count.error());
  // An equal count is allowed. E.g. owner [2, 4, 8] has 64 elements; alias [2, 2, 8] takes the
  // first 32 in memory, which is all of the owner's first batch entry, not the first two rows of
  // each.
  if (*count > owner->element_count_) {
    return std::unexpected(invalid(fmt::format("alias shape {} has {} elements, larger than owner shape {} with {} elements",
                                               format_shape(shape), *count, format_shape(owner->shape_),
                                               owner->element_count_)));
  }
  auto data = owner->data_ptr();
  if (!data) return std::unexpected(data.error());
  const TensorElementType type = owner->element_type_;
  const std::size_t bytes = *count * type.byte_size();  // at most the owner's byte size

  // The view is described with the owner's own memory, so device memory is never presented
  // to ONNX Runtime as host memory.
  std::optional<MemoryInfo> cpu;
  const OrtMemoryInfo* where = nullptr;
  // Host-accessible owners get a plain CPU memory info; the optional keeps it alive until the
  // value is created.
  if (owner->host_accessible_) {
    auto made = MemoryInfo::cpu();
    if (!made) return std::unexpected(made.error());
    cpu.emplace(std::move(*made));
    where = cpu->handle();
  } else {
    // Device owners reuse the memory info pointer held by the owner's own value, so the view names
    // the same device.
    auto info = call_out<const OrtMemoryInfo>(&OrtApi::GetTensorMemoryInfo, "GetTensorMemoryInfo",
                                              static_cast<const OrtValue*>(owner->value_));
    if (!info) return std::unexpected(info.error());
    where = *info;
  }
  auto value = call_out<OrtValue>(&OrtApi::CreateTensorWithDataAsOrtValue, "CreateTensorWithDataAsOrtValue", where,
                                  *data, bytes, shape.data(), shape.size(), type.onnx_code());
  if (!value) return std::unexpected(value.error());
  const bool host = owner->host_accessible_;
  // `shape` was already read by the creation call before it is moved into the tensor.
  return Tensor(Storage(std::move(owner)), std::move(shape), *count, *value, type, host);
}

// The copy goes through the typed readers, so a source that is not host-accessible fails with
// not_on_host, and only Float32, Float16, BFloat16 and Int64 are supported.
Result<Tensor> Tensor::clone_to_host(const Tensor& tensor) {
  std::vector<std::int64_t> shape(tensor.shape_.begin(), tensor.shape_.end());
  switch (tensor.element_type_) {
    case TensorElementType::Float32: {
      auto data = tensor.to_f32_vec();
      if (!data) return std::unexpected(data.error());
      return from_f32(std::move(*data), std::move(shape));
    }
    case TensorElementType::Float16: {
      auto data = tensor.to_f16_bits();
      if (!data) return std::unexpected(data.error());
      return from_f16_bits(std::move(*data), std::move(shape));
    }
    case TensorElementType::BFloat16: {
      auto data = tensor.to_bf16_bits();
      if (!data) return std::unexpected(data.error());
      return from_bf16_bits(std::move(*data), std::move(shape));
    }
    case TensorElementType::Int64: {
      auto data = tensor.to_i64_vec();
      if (!data) return std::unexpected(data.error());
      return from_i64(std::move(*data), std::move(shape));
    }
    default: break;
  }
  return std::unexpected(invalid(fmt::format("cannot clone tensor with dtype {}", tensor.element_type_)));
}

// ---- Tensor: reads ------------------------------------------------------------------------

Result<void*> Tensor::data_ptr() const {
  // A mutable pointer is returned even from const tensors; the writers below use it, and so does
  // copy_out for reads.
  return call_out<void>(&OrtApi::GetTensorMutableData, "GetTensorMutableData", value_);
}

// Checks the type, then host access, then copies element_count_ contiguous values;
// what_if_wrong_type is a runtime format string with one placeholder for the actual type.
template <typename T>
Result<std::vector<T>> Tensor::copy_out(const char* operation, const char* what_if_wrong_type,
                                        TensorElementType expected) const {
  if (element_type_ != expected) {
    return std::unexpected(invalid(fmt::format(fmt::runtime(what_if_wrong_type), element_type_)));
  }
  if (!host_accessible_) return std::unexpected(not_on_host(operation));
  // Nothing to copy: a tensor without elements may have no data address at all.
  if (element_count_ == 0) return std::vector<T>{};
  auto data = data_ptr();
  if (!data) return std::unexpected(data.error());
  const T* begin = static_cast<const T*>(*data);
  // The copy starts at the data address and covers the whole tensor, whatever its shape.
  return std::vector<T>(begin, begin + element_count_);
}

Result<std::vector<float>> Tensor::to_f32_vec() const {
  return copy_out<float>("to_f32_vec", "requested f32 data from {} tensor", TensorElementType::Float32);
}

Result<std::vector<std::int64_t>> Tensor::to_i64_vec() const {
  return copy_out<std::int64_t>("to_i64_vec", "requested i64 data from {} tensor", TensorElementType::Int64);
}

Result<std::vector<std::uint16_t>> Tensor::to_f16_bits() const {
  return copy_out<std::uint16_t>("to_f16_bits", "requested Float16 data from {} tensor", TensorElementType::Float16);
}

Result<std::vector<std::uint16_t>> Tensor::to_bf16_bits() const {
  return copy_out<std::uint16_t>("to_bf16_bits", "requested BFloat16 data from {} tensor", TensorElementType::BFloat16);
}

// Float32 is copied directly; Float16 and BFloat16 are read as bits and converted; every other
// type is an error.
Result<std::vector<float>> Tensor::widen_to_f32() const {
  switch (element_type_) {
    case TensorElementType::Float32: return to_f32_vec();
    case TensorElementType::Float16:
    case TensorElementType::BFloat16: {
      // Reading through the typed readers applies their type and host checks before any
      // conversion.
      auto bits = element_type_ == TensorElementType::Float16 ? to_f16_bits() : to_bf16_bits();
      if (!bits) return std::unexpected(bits.error());
      std::vector<float> out(bits->size());
      if (element_type_ == TensorElementType::Float16) {
        common::f16_bits_to_f32(*bits, out);
      } else {
        common::bf16_bits_to_f32(*bits, out);
      }
      return out;
    }
    default: break;
  }
  return std::unexpected(invalid(fmt::format("cannot widen {} tensor to f32", element_type_)));
}

Result<std::uint32_t> Tensor::argmax_last_row() const {
  // Requires a rank of at least one and a positive last dimension.
  if (shape_.empty() || shape_.back() <= 0) {
    return std::unexpected(invalid(fmt::format("argmax_last_row requires a positive trailing dim, got shape {}",
                                               format_shape(shape_))));
  }
  const auto row_size = static_cast<std::size_t>(shape_.back());
  // This can only happen when an earlier dimension is 0, e.g. shape [0, 5] has 0 elements but a
  // row size of 5.
  if (element_count_ < row_size) {
    return std::unexpected(invalid(fmt::format("argmax_last_row row size {} exceeds tensor length {}", row_size,
                                               element_count_)));
  }
  if (!host_accessible_) return std::unexpected(not_on_host("argmax_last_row"));
  auto data = data_ptr();
  if (!data) return std::unexpected(data.error());
  // Only the final row is scanned, e.g. shape [1, 3, 100] has 300 elements, so the row starts at
  // 200 and holds the last position's values.
  const std::size_t row_start = element_count_ - row_size;

  std::size_t best = 0;
  switch (element_type_) {
    case TensorElementType::Float32: {
      // Float32 rows are scanned in place without a copy.
      best = first_max({static_cast<const float*>(*data) + row_start, row_size}).first;
      break;
    }
    case TensorElementType::Float16:
    case TensorElementType::BFloat16: {
      // Half-precision rows are widened in fixed chunks into a stack buffer instead of a full
      // float copy, e.g. a row of 10000 values runs as blocks of 4096, 4096 and 1808.
      constexpr std::size_t kBlock = 4096;
      std::array<float, kBlock> block;
      const std::uint16_t* row = static_cast<const std::uint16_t*>(*data) + row_start;
      float best_value = -std::numeric_limits<float>::infinity();
      for (std::size_t start = 0; start < row_size; start += kBlock) {
        const std::size_t n = std::min(kBlock, row_size - start);
        std::span<const std::uint16_t> in(row + start, n);
        std::span<float> out(block.data(), n);
        if (element_type_ == TensorElementType::Float16) {
          common::f16_bits_to_f32(in, out);
        } else {
          common::bf16_bits_to_f32(in, out);
        }
        auto [index, value] = first_max(out);
        // A later block wins only with a strictly larger maximum, so ties keep the lowest index.
        if (value > best_value) {
          best_value = value;
          best = start + index;
        }
      }
      break;
    }
    default:
      return std::unexpected(invalid(fmt::format("argmax_last_row does not support {} logits", element_type_)));
  }
  // The winning index must fit 32 bits before it is returned.
  auto index = common::checked_cast<std::uint32_t>(best);
  if (!index) return std::unexpected(invalid(fmt::format("argmax_last_row index {} does not fit in u32", best)));
  return *index;
}

// ---- Tensor: writes -----------------------------------------------------------------------

Result<void> Tensor::fill_i64_range(std::size_t offset, std::size_t count, std::int64_t value) {
  // Bounds are checked before the zero-count shortcut, so an out-of-range empty fill still fails,
  // while an in-range empty fill succeeds even on a device tensor.
  if (element_type_ != TensorElementType::Int64) {
    return std::unexpected(invalid(fmt::format("fill_i64_range requires an Int64 tensor, got {}", element_type_)));
  }
  // The end is overflow-checked so a huge offset plus count cannot wrap past the capacity check.
  auto end = common::checked_add(offset, count);
  if (!end) return std::unexpected(invalid("fill_i64_range range overflows usize"));
  if (*end > element_count_) {
    return std::unexpected(invalid(fmt::format("fill_i64_range end {} exceeds tensor capacity {}", *end, element_count_)));
  }
  if (count == 0) return {};
  if (!host_accessible_) return std::unexpected(not_on_host("fill_i64_range"));
  auto data = data_ptr();
  if (!data) return std::unexpected(data.error());
  // `offset` counts elements, not bytes.
  std::int64_t* first = static_cast<std::int64_t*>(*data) + offset;
  std::fill(first, first + count, value);
  return {};
}

// Overwrites only the first values.size() elements and leaves the rest as they were.
Result<void> Tensor::write_i64_prefix(std::span<const std::int64_t> values) {
  if (element_type_ != TensorElementType::Int64) {
    return std::unexpected(invalid(fmt::format("write_i64_prefix requires an Int64 tensor, got {}", element_type_)));
  }
  if (values.size() > element_count_) {
    return std::unexpected(
        invalid(fmt::format("write_i64_prefix length {} exceeds tensor capacity {}", values.size(), element_count_)));
  }
  // The host check comes before the empty case, so even an empty write fails on a device tensor,
  // unlike fill_i64_range.
  if (!host_accessible_) return std::unexpected(not_on_host("write_i64_prefix"));
  auto data = data_ptr();
  if (!data) return std::unexpected(data.error());
  if (!values.empty()) std::memcpy(*data, values.data(), values.size_bytes());
  return {};
}

namespace {
OrtError not_on_device(std::string_view operation) {
  return OrtError::invalid_argument(
      fmt::format("{} requires a tensor in device memory, but this tensor lives in host memory", operation));
}
}  // namespace

// The device counterpart of fill_i64_range: same type, bounds and empty-count rules, but a
// host-accessible tensor, pinned memory included, is rejected.
Result<void> Tensor::fill_i64_range_device(std::size_t offset, std::size_t count, std::int64_t value,
                                           std::int32_t device) {
  if (element_type_ != TensorElementType::Int64) {
    return std::unexpected(invalid(fmt::format("fill_i64_range_device requires an Int64 tensor, got {}", element_type_)));
  }
  auto end = common::checked_add(offset, count);
  if (!end) return std::unexpected(invalid("fill_i64_range_device range overflows usize"));
  if (*end > element_count_) {
    return std::unexpected(
        invalid(fmt::format("fill_i64_range_device end {} exceeds tensor capacity {}", *end, element_count_)));
  }
  if (count == 0) return {};
  if (host_accessible_) return std::unexpected(not_on_device("fill_i64_range_device"));
  auto data = data_ptr();
  if (!data) return std::unexpected(data.error());
  // The byte offset and the final address are both overflow-checked as integers before being
  // turned back into a pointer.
  auto offset_bytes = common::checked_mul<std::uintptr_t>(offset, sizeof(std::int64_t));
  auto address = offset_bytes ? common::checked_add(reinterpret_cast<std::uintptr_t>(*data), *offset_bytes) : std::nullopt;
  if (!address) return std::unexpected(invalid("fill_i64_range_device offset overflows usize"));

  // The value is repeated `count` times in host memory and sent in one transfer.
  const std::vector<std::int64_t> staging(count, value);
  // Selects `device` for the copy; the guard is held until the function returns.
  auto guard = cuda_runtime::set_device(device);
  if (!guard) return std::unexpected(guard.error());
  return cuda_runtime::copy_host_to_device(reinterpret_cast<void*>(*address), staging.data(),
                                           staging.size() * sizeof(std::int64_t));
}

// Unlike write_i64_prefix, an empty write returns before the memory check, so it succeeds on any
// tensor of the right type.
Result<void> Tensor::write_i64_prefix_device(std::span<const std::int64_t> values, std::int32_t device) {
  if (element_type_ != TensorElementType::Int64) {
    return std::unexpected(invalid(fmt::format("write_i64_prefix_device requires an Int64 tensor, got {}", element_type_)));
  }
  if (values.size() > element_count_) {
    return std::unexpected(invalid(
        fmt::format("write_i64_prefix_device length {} exceeds tensor capacity {}", values.size(), element_count_)));
  }
  if (values.empty()) return {};
  if (host_accessible_) return std::unexpected(not_on_device("write_i64_prefix_device"));
  auto data = data_ptr();
  if (!data) return std::unexpected(data.error());
  auto guard = cuda_runtime::set_device(device);
  if (!guard) return std::unexpected(guard.error());
  return cuda_runtime::copy_host_to_device(*data, values.data(), values.size_bytes());
}

}  // namespace corvane::ort
