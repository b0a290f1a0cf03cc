#pragma once

// The in-memory JSON-value source of the record driver (record.h): the schema read from an
// already parsed JsonValue tree, as the genai_config conversion builds it. The tree is taken
// over: strings move into the records, and what is not kept is released as the reading passes.
// Errors are one message each, without position or key path.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "metadata/json_value.h"
#include "metadata/json_value_error.h"
#include "metadata/record.h"
#include "metadata/value_types.h"

namespace corvane::metadata {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence"
// or "map": how a refused value is named in a message.
std::string describe_value(const JsonValue& value);

class JsonValueSource {
 public:
  using Error = ValueReadError;
  template <class T>
  using Result = std::expected<T, Error>;

  // One open record: the object or array being read and the next entry or element.
  struct Container {
    bool keyed = true;
    JsonValue* value = nullptr;
    std::size_t next = 0;
    JsonValue* pending = nullptr;  // keyed form: the value of the key last returned
  };

  // Reading starts at `root`, which must outlive the source and is consumed by it.
  explicit JsonValueSource(JsonValue& root) : current_(&root) {}

  // ---- Record framing (the driver's side).
  Result<Container> begin_record(std::string_view record_name);
  Result<std::optional<std::string_view>> next_key(Container& record);
  Result<void> begin_value();
  Result<void> skip_value();
  Result<bool> next_element(Container& record);
  Result<void> end_record(Container& record, Result<void> body);

  Error custom(std::string message) const { return Error{std::move(message)}; }

  // ---- Values.
  template <class F>
  auto read_optional(F&& read_inner)
      -> Result<std::optional<typename std::invoke_result_t<F&, JsonValueSource&>::value_type>>;
  template <class T, class F>
  Result<std::vector<T>> read_list(F&& read_element);
  template <class T, class F>
  Result<NameMap<T>> read_map(F&& read_element);
  Result<std::size_t> read_unit_enum(std::span<const std::string_view> names);

  Result<std::string> read(std::type_identity<std::string>);
  Result<bool> read(std::type_identity<bool>);
  Result<std::uint64_t> read(std::type_identity<std::uint64_t>);
  Result<std::int64_t> read(std::type_identity<std::int64_t>);
  Result<std::int32_t> read(std::type_identity<std::int32_t>);
  Result<float> read(std::type_identity<float>);
  Result<double> read(std::type_identity<double>);
  Result<JsonValue> read(std::type_identity<JsonValue>);
  Result<Representation> read(std::type_identity<Representation>);
  Result<ImageSizeSpec> read(std::type_identity<ImageSizeSpec>);

 private:
  Error invalid_type(std::string_view expected) const;

  JsonValue* current_;
};

template <class F>
auto JsonValueSource::read_optional(F&& read_inner)
    -> Result<std::optional<typename std::invoke_result_t<F&, JsonValueSource&>::value_type>> {
  using T = typename std::invoke_result_t<F&, JsonValueSource&>::value_type;
  if (current_->is_null()) return std::optional<T>{};
  auto value = read_inner(*this);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

template <class T, class F>
auto JsonValueSource::read_list(F&& read_element) -> Result<std::vector<T>> {
  if (!current_->is_array()) return std::unexpected(invalid_type("a sequence"));
  auto& elements = current_->get_ref<JsonValue::array_t&>();
  std::vector<T> out;
  // A length is only a hint: reserve no more than a megabyte up front.
  constexpr std::size_t kMaxReserve = (std::size_t{1} << 20) / std::max<std::size_t>(sizeof(T), 1);
  out.reserve(std::min(elements.size(), kMaxReserve));
  for (auto& element : elements) {
    current_ = &element;
    auto value = read_element(*this);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

template <class T, class F>
auto JsonValueSource::read_map(F&& read_element) -> Result<NameMap<T>> {
  if (!current_->is_object()) return std::unexpected(invalid_type("a map"));
  auto& entries = current_->get_ref<JsonValue::object_t&>();
  NameMap<T> out;
  for (auto& [key, member] : entries) {
    current_ = &member;
    auto value = read_element(*this);
    if (!value) return std::unexpected(std::move(value.error()));
    out.insert_or_assign(key, std::move(*value));
  }
  return out;
}

// Reads the record R from a JSON value tree, which the call consumes.
template <SchemaRecord R>
std::expected<R, ValueReadError> read_json_value(JsonValue value) {
  JsonValueSource source(value);
  return read_record<R>(source);
}

}  // namespace corvane::metadata
