/*
 * Describes the precision policy as plain structs, each paired with a RecordSchema specialisation
 * that the shared read_record driver walks in declaration order. A KvCacheSpec is read by nesting:
 * its tolerance record holds a key and a value KvComponentTolerance, and each of those may carry a
 * list of LayerPrecisionOverride entries. Only QuantizationOverride::precision and both
 * LayerPrecisionOverride members are Required; every other field is Optional, so an absent key or
 * `null` leaves it empty. The defaulted operator== compares member by member, through the nested
 * records as well.
 */
#pragma once

// Precision policy: the `quantization` section and the `kv_cache` section.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "metadata/record.h"

namespace corvane::metadata {

// One precision rule: layers and component may both be absent, since only precision is Required.
struct QuantizationOverride {
  std::optional<std::vector<std::int32_t>> layers;
  std::optional<std::string> component;
  std::string precision;
  bool operator==(const QuantizationOverride&) const = default;
};

struct QuantizationIntent {
  std::optional<std::string> default_precision;  // key "default"
  std::optional<std::vector<QuantizationOverride>> overrides;
  bool operator==(const QuantizationIntent&) const = default;
};

struct LayerPrecisionOverride {
  std::vector<std::int32_t> layers;
  std::string min_precision;
  bool operator==(const LayerPrecisionOverride&) const = default;
};

struct KvComponentTolerance {
  std::optional<std::string> default_precision;  // key "default"
  std::optional<std::vector<LayerPrecisionOverride>> per_layer;
  std::optional<std::string> quantization_axis;
  bool operator==(const KvComponentTolerance&) const = default;
};

struct KvCacheOperations {
  std::optional<bool> rewind_safe;
  std::optional<std::string> fork_precision_policy;
  std::optional<bool> checkpoint_serializable;
  bool operator==(const KvCacheOperations&) const = default;
};

// Tolerance of the cached keys and of the cached values.
struct KvQuantTolerance {
  std::optional<KvComponentTolerance> key;
  // The key and value sides are independent: either, both or neither may be given.
  std::optional<KvComponentTolerance> value;
  bool operator==(const KvQuantTolerance&) const = default;
};

struct KvCacheSpec {
  std::optional<std::string> native_dtype;
  std::optional<KvQuantTolerance> quantization_tolerance;
  std::optional<std::vector<std::int32_t>> sensitive_layers;
  std::optional<KvCacheOperations> operations;
  bool operator==(const KvCacheSpec&) const = default;
};

template <>
struct RecordSchema<QuantizationOverride> {
  static constexpr std::string_view name = "QuantizationOverride";
  // No field is Defaulted, so the positional form needs all three elements. Two elements fail with
  // "invalid length 2, expected struct QuantizationOverride with 3 elements", while `null` in the
  // first two slots is accepted.
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(QuantizationOverride, layers, Optional),
      CORVANE_FIELD(QuantizationOverride, component, Optional),
      CORVANE_FIELD(QuantizationOverride, precision, Required),
  };
};

template <>
struct RecordSchema<QuantizationIntent> {
  static constexpr std::string_view name = "QuantizationIntent";
  // A member cannot be named `default` in C++, so this entry passes the wire key explicitly
  // instead of using CORVANE_FIELD, which takes the key from the member's name.
  static constexpr auto fields = std::tuple{
      field<&QuantizationIntent::default_precision>("default", Presence::Optional),
      CORVANE_FIELD(QuantizationIntent, overrides, Optional),
  };
};

template <>
struct RecordSchema<LayerPrecisionOverride> {
  static constexpr std::string_view name = "LayerPrecisionOverride";
  // Both keys are Required, so an entry written only as {"layers": [3]} fails with "missing field
  // `min_precision`".
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(LayerPrecisionOverride, layers, Required),
      CORVANE_FIELD(LayerPrecisionOverride, min_precision, Required),
  };
};

template <>
struct RecordSchema<KvComponentTolerance> {
  static constexpr std::string_view name = "KvComponentTolerance";
  static constexpr auto fields = std::tuple{
      field<&KvComponentTolerance::default_precision>("default", Presence::Optional),
      CORVANE_FIELD(KvComponentTolerance, per_layer, Optional),
      CORVANE_FIELD(KvComponentTolerance, quantization_axis, Optional),
  };
};

template <>
struct RecordSchema<KvCacheOperations> {
  static constexpr std::string_view name = "KvCacheOperations";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(KvCacheOperations, rewind_safe, Optional),
      CORVANE_FIELD(KvCacheOperations, fork_precision_policy, Optional),
      CORVANE_FIELD(KvCacheOperations, checkpoint_serializable, Optional),
  };
};

template <>
struct RecordSchema<KvQuantTolerance> {
  static constexpr std::string_view name = "KvQuantTolerance";
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(KvQuantTolerance, key, Optional),
      CORVANE_FIELD(KvQuantTolerance, value, Optional),
  };
};

template <>
struct RecordSchema<KvCacheSpec> {
  static constexpr std::string_view name = "KvCacheSpec";
  // Every field is Optional, so `{}` reads as a spec with all four members absent. A repeated key
  // such as `native_dtype` fails with "duplicate field `native_dtype`", and unknown keys are
  // skipped.
  static constexpr auto fields = std::tuple{
      CORVANE_FIELD(KvCacheSpec, native_dtype, Optional),
      CORVANE_FIELD(KvCacheSpec, quantization_tolerance, Optional),
      CORVANE_FIELD(KvCacheSpec, sensitive_layers, Optional),
      CORVANE_FIELD(KvCacheSpec, operations, Optional),
  };
};

}  // namespace corvane::metadata
