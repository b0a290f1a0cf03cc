#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace corvane::kv {

// The KV store's error: one fixed sentence per kind, with the failing items.
class KvError {
 public:
  enum class Kind : std::uint8_t {
    SequenceNotFound,             // a: sequence id
    OutOfMemory,                  // a: pages needed, b: pages available
    InvalidPosition,              // a: position, b: sequence length
    PositionEvicted,              // a: position, b: first retained position
    InvalidSlidingWindow,
    TensorStorageNotConfigured,
    InvalidTensorShape,           // text
    UnsupportedDtype,             // text
    UnsupportedQuantizationAxis,  // text
    InvalidLayer,                 // a: layer, b: number of layers
    InvalidQuantizationConfig,    // text
    PageNotFound,                 // a: page id
    SinkSizeChanged,              // a: sink tokens the sequence keeps, b: sink tokens asked for
  };

  static KvError sequence_not_found(std::uint64_t sequence) {
    return {Kind::SequenceNotFound, sequence, 0, {}};
  }
  static KvError out_of_memory(std::uint64_t need, std::uint64_t have) {
    return {Kind::OutOfMemory, need, have, {}};
  }
  static KvError invalid_position(std::uint64_t position, std::uint64_t length) {
    return {Kind::InvalidPosition, position, length, {}};
  }
  static KvError position_evicted(std::uint64_t position, std::uint64_t first_retained) {
    return {Kind::PositionEvicted, position, first_retained, {}};
  }
  static KvError invalid_sliding_window() { return {Kind::InvalidSlidingWindow, 0, 0, {}}; }
  static KvError tensor_storage_not_configured() {
    return {Kind::TensorStorageNotConfigured, 0, 0, {}};
  }
  static KvError invalid_tensor_shape(std::string what) {
    return {Kind::InvalidTensorShape, 0, 0, std::move(what)};
  }
  static KvError unsupported_dtype(std::string dtype) {
    return {Kind::UnsupportedDtype, 0, 0, std::move(dtype)};
  }
  static KvError unsupported_quantization_axis(std::string axis) {
    return {Kind::UnsupportedQuantizationAxis, 0, 0, std::move(axis)};
  }
  static KvError invalid_layer(std::uint32_t layer, std::uint64_t num_layers) {
    return {Kind::InvalidLayer, layer, num_layers, {}};
  }
  static KvError invalid_quantization_config(std::string what) {
    return {Kind::InvalidQuantizationConfig, 0, 0, std::move(what)};
  }
  static KvError page_not_found(std::uint32_t page) { return {Kind::PageNotFound, page, 0, {}}; }
  static KvError sink_size_changed(std::uint64_t kept, std::uint64_t asked) {
    return {Kind::SinkSizeChanged, kept, asked, {}};
  }

  Kind kind() const { return kind_; }
  std::uint64_t first() const { return a_; }
  std::uint64_t second() const { return b_; }
  const std::string& text() const { return text_; }

  std::string to_string() const;

  bool operator==(const KvError&) const = default;

 private:
  KvError(Kind kind, std::uint64_t a, std::uint64_t b, std::string text)
      : kind_(kind), a_(a), b_(b), text_(std::move(text)) {}

  Kind kind_;
  std::uint64_t a_;
  std::uint64_t b_;
  std::string text_;
};

template <typename T>
using KvResult = std::expected<T, KvError>;

// The two shape texts the paged cache reports.
inline constexpr const char* kWrongLayerCount = "wrong number of layers";
inline constexpr const char* kWrongRowLength =
    "layer key/value length must be num_kv_heads * head_dim";

}  // namespace corvane::kv
