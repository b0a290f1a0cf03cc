/*
 * Reads schema records out of an already built JsonValue tree instead of JSON text, giving
 * messages in the text reader's wording but with no position. `current_` points at the node the
 * next read sees. `next_key` and `next_element` move it to each member in turn, and `begin_record`
 * must come first. `end_record` receives the body's result. Nodes are consumed as they are read:
 * strings and free-form values are moved out, and skipped values and finished records are set to
 * null.
 */
#include "metadata/json_value_source.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "metadata/inference_metadata.h"

namespace corvane::metadata {
namespace {

// Values at or above this magnitude round to infinity as a 32-bit float.
constexpr double kFloatOverflow = 0x1.ffffffp127;

// Both threshold comparisons are ordered, so NaN would fail them; it is handled first. Values past
// the threshold are mapped to infinity explicitly rather than cast. For example, 1e39 gives +inf
// and -1e39 gives -inf, while 3.0e38 is cast and rounded normally.
float narrow_to_float(double v) {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(v) >= kFloatOverflow) {
    return v < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(v);
}

// A tree built in code may hold a non-negative integer in signed form; the schema's readers see
// every non-negative integer as unsigned, as the JSON text reader produces it.
void normalize_numbers(JsonValue& value) {
  // Only non-negative signed integers change: int64 5 becomes uint64 5, and -5 stays signed.
  // Arrays and objects recurse into every element or member value.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) value = static_cast<std::uint64_t>(v);
  } else if (value.is_array() || value.is_object()) {
    for (auto& member : value) normalize_numbers(member);
  }
}

}  // namespace

// Produces the "found" half of every invalid-type message. Binary and discarded values fall
// through to "map".
std::string describe_value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case JsonValue::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case JsonValue::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case JsonValue::value_t::number_float: return describe_float(value.get<double>());
    case JsonValue::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    case JsonValue::value_t::binary:
    case JsonValue::value_t::discarded: break;
  }
  return "map";
}

JsonValueSource::Error JsonValueSource::invalid_type(std::string_view expected) const {
  return Error{fmt::format("invalid type: {}, expected {}", describe_value(*current_), expected)};
}

// ---- Record framing.

JsonValueSource::Result<JsonValueSource::Container> JsonValueSource::begin_record(
    std::string_view record_name) {
  // An object opens a keyed record and an array a positional one. In both, `next` starts at 0 and
  // nothing is pending.
  if (current_->is_object()) return Container{true, current_, 0, nullptr};
  if (current_->is_array()) return Container{false, current_, 0, nullptr};
  return std::unexpected(invalid_type(fmt::format("struct {}", record_name)));
}

JsonValueSource::Result<std::optional<std::string_view>> JsonValueSource::next_key(
    Container& record) {
  // Entries are visited by index in the object's stored order. The returned key views the entry's
  // key inside the tree.
  auto& entries = record.value->get_ref<JsonValue::object_t&>();
  if (record.next >= entries.size()) return std::optional<std::string_view>{};
  auto& entry = *(entries.begin() + static_cast<std::ptrdiff_t>(record.next++));
  record.pending = &entry.second;
  // Pointing `current_` at the entry's value is what lets the following read see it.
  current_ = record.pending;
  return std::optional<std::string_view>(entry.first);
}

// Nothing to consume: `next_key` has already positioned `current_`.
JsonValueSource::Result<void> JsonValueSource::begin_value() { return {}; }

JsonValueSource::Result<void> JsonValueSource::skip_value() {
  *current_ = nullptr;  // released unread
  return {};
}

JsonValueSource::Result<bool> JsonValueSource::next_element(Container& record) {
  auto& elements = record.value->get_ref<JsonValue::array_t&>();
  if (record.next >= elements.size()) return false;
  current_ = &elements[record.next++];
  return true;
}

// A body error passes through unchanged. Otherwise a positional record with unread elements fails:
// a 4-element array read for 3 fields reports "invalid length 4".
JsonValueSource::Result<void> JsonValueSource::end_record(Container& record, Result<void> body) {
  if (!body) return body;
  if (!record.keyed) {
    const auto length = record.value->get_ref<JsonValue::array_t&>().size();
    if (record.next < length) {
      return std::unexpected(
          custom(fmt::format("invalid length {}, expected fewer elements in array", length)));
    }
  }
  *record.value = nullptr;
  return {};
}

// ---- Scalars.

JsonValueSource::Result<std::string> JsonValueSource::read(std::type_identity<std::string>) {
  if (!current_->is_string()) return std::unexpected(invalid_type("a string"));
  // Moves the string out of the node, which is read only once.
  return std::move(current_->get_ref<std::string&>());
}

JsonValueSource::Result<bool> JsonValueSource::read(std::type_identity<bool>) {
  if (!current_->is_boolean()) return std::unexpected(invalid_type("a boolean"));
  return current_->get<bool>();
}

// A signed integer is accepted when non-negative, so -3 gives "invalid value: integer `-3`,
// expected usize". Floats are refused as an invalid type.
JsonValueSource::Result<std::uint64_t> JsonValueSource::read(std::type_identity<std::uint64_t>) {
  if (current_->is_number_unsigned()) return current_->get<std::uint64_t>();
  if (current_->is_number_integer()) {
    const auto v = current_->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::unexpected(custom(fmt::format("invalid value: integer `{}`, expected usize", v)));
  }
  return std::unexpected(invalid_type("usize"));
}

JsonValueSource::Result<std::int64_t> JsonValueSource::read(std::type_identity<std::int64_t>) {
  if (current_->is_number_unsigned()) {
    const auto v = current_->get<std::uint64_t>();
    // An unsigned value above 9223372036854775807 cannot be represented as i64.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(custom(fmt::format("invalid value: integer `{}`, expected i64", v)));
    }
    return static_cast<std::int64_t>(v);
  }
  if (current_->is_number_integer()) return current_->get<std::int64_t>();
  return std::unexpected(invalid_type("i64"));
}

// Both integer forms are range-checked: 3000000000 and -3000000000 are each refused with "expected
// i32".
JsonValueSource::Result<std::int32_t> JsonValueSource::read(std::type_identity<std::int32_t>) {
  if (current_->is_number_unsigned()) {
    const auto v = current_->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(custom(fmt::format("invalid value: integer `{}`, expected i32", v)));
    }
    return static_cast<std::int32_t>(v);
  }
  if (current_->is_number_integer()) {
    const auto v = current_->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(custom(fmt::format("invalid value: integer `{}`, expected i32", v)));
    }
    return static_cast<std::int32_t>(v);
  }
  return std::unexpected(invalid_type("i32"));
}

JsonValueSource::Result<float> JsonValueSource::read(std::type_identity<float>) {
  // Every 64-bit integer lies inside float range, so the cast only rounds. Doubles go through
  // `narrow_to_float`.
  if (current_->is_number_unsigned()) return static_cast<float>(current_->get<std::uint64_t>());
  if (current_->is_number_integer()) return static_cast<float>(current_->get<std::int64_t>());
  if (current_->is_number_float()) return narrow_to_float(current_->get<double>());
  return std::unexpected(invalid_type("f32"));
}

JsonValueSource::Result<double> JsonValueSource::read(std::type_identity<double>) {
  if (current_->is_number_unsigned()) return static_cast<double>(current_->get<std::uint64_t>());
  if (current_->is_number_integer()) return static_cast<double>(current_->get<std::int64_t>());
  if (current_->is_number_float()) return current_->get<double>();
  return std::unexpected(invalid_type("f64"));
}

// ---- Free-form, untagged and enumerated values.

JsonValueSource::Result<JsonValue> JsonValueSource::read(std::type_identity<JsonValue>) {
  // Takes the whole subtree out of the tree, then normalizes it into the number form the text
  // reader produces.
  JsonValue out = std::move(*current_);
  normalize_numbers(out);
  return out;
}

JsonValueSource::Result<Representation> JsonValueSource::read(std::type_identity<Representation>) {
  // Normalizing in place first means the decision sees non-negative integers as unsigned,
  // whichever form the tree was built with.
  normalize_numbers(*current_);
  auto decided = representation_from_json(*current_);
  if (!decided) return std::unexpected(custom(std::move(decided.error())));
  return std::move(*decided);
}

JsonValueSource::Result<ImageSizeSpec> JsonValueSource::read(std::type_identity<ImageSizeSpec>) {
  normalize_numbers(*current_);
  // An object's keys are unique here, so neither dimension can be given twice.
  auto decided = image_size_from_json(*current_, false);
  if (!decided) return std::unexpected(custom(std::move(decided.error())));
  return std::move(*decided);
}

JsonValueSource::Result<std::size_t> JsonValueSource::read_unit_enum(
    std::span<const std::string_view> names) {
  // Returns the position of `name` in `names`; a name that is not listed gives the unknown-variant
  // message.
  auto match = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(custom(unknown_variant_message(name, names)));
  };
  // Accepts either a bare name or a one-key map whose value is null. With names {"a","b"}, both
  // "b" and {"b": null} give 1. {"b": 0} fails with "expected unit", and {} fails with the
  // single-key message.
  if (current_->is_string()) return match(current_->get_ref<const std::string&>());
  if (!current_->is_object()) return std::unexpected(invalid_type("string or map"));
  auto& entries = current_->get_ref<JsonValue::object_t&>();
  if (entries.size() != 1) {
    return std::unexpected(custom("invalid value: map, expected map with a single key"));
  }
  auto& [key, member] = *entries.begin();
  auto index = match(key);
  if (!index) return index;
  if (!member.is_null()) {
    return std::unexpected(
        custom(fmt::format("invalid type: {}, expected unit", describe_value(member))));
  }
  return index;
}

std::expected<InferenceMetadata, ValueReadError> InferenceMetadata::from_json_value(
    JsonValue value) {
  // Delegates to the generic value reader with InferenceMetadata as the record type. The reader
  // takes ownership of `value`.
  return read_json_value<InferenceMetadata>(std::move(value));
}

}  // namespace corvane::metadata
