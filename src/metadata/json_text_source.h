#pragma once

// The JSON-text source of the record driver (record.h): strict RFC 8259 syntax read in one
// forward pass, with the reader's messages and line/column positions. Errors found at a byte of
// the text carry their position at once; errors of the record logic (wrong kind, range, missing
// or duplicate key, custom checks) get theirs when they leave the scalar, list, map or record
// reader that was reading, after it has consumed its closing bracket.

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

#include "metadata/json_text_error.h"
#include "metadata/json_value.h"
#include "metadata/record.h"
#include "metadata/value_types.h"

namespace corvane::metadata {

class JsonTextSource {
 public:
  using Error = JsonTextError;
  template <class T>
  using Result = std::expected<T, Error>;

  // One open record: its form, and whether its first entry or element is still to come.
  struct Container {
    bool keyed = true;
    bool first = true;
  };

  static constexpr std::uint8_t kNestingBudget = 128;

  // `text` must outlive the source.
  explicit JsonTextSource(std::string_view text) : text_(text) {}

  // Refuses text that is not UTF-8 ("invalid unicode code point" at the first bad byte).
  Result<void> check_utf8() const;
  // After the root value: only whitespace may follow ("trailing characters").
  Result<void> end_document();

  // ---- Record framing (the driver's side).
  Result<Container> begin_record(std::string_view record_name);
  // The next key of a keyed record (valid until the next string is read), or nothing at "}".
  Result<std::optional<std::string_view>> next_key(Container& record);
  Result<void> begin_value();  // the ":" after a key
  Result<void> skip_value();   // an unknown key's value: syntax checked, no nesting budget
  // Whether a positional record has a further element.
  Result<bool> next_element(Container& record);
  Result<void> end_record(Container& record, Result<void> body);

  Error custom(std::string message) const { return Error{std::move(message), 0, 0}; }

  // ---- Values.
  template <class F>
  auto read_optional(F&& read_inner)
      -> Result<std::optional<typename std::invoke_result_t<F&, JsonTextSource&>::value_type>>;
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
  struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };

  std::optional<unsigned char> peek_ws();
  Error error_at(std::size_t offset, std::string message) const;
  Error peek_error(std::string message) const;  // at the next byte (counted), or the end
  Error here_error(std::string message) const;  // at the bytes consumed so far
  Error fix(Error error) const;                 // positions an error that has none yet
  static Error invalid_type(std::string_view found, std::string_view expected);

  Result<void> enter();  // takes a nesting level before an opening bracket
  void leave() { ++depth_; }
  Result<void> parse_ident(std::string_view rest);
  Result<std::string_view> parse_string();  // after the opening quote
  Result<Number> parse_number();
  Result<void> parse_colon();
  Error peek_invalid_type(std::string_view expected);
  Result<Number> read_number(std::string_view expected);
  Result<bool> has_next_element(bool& first);
  Result<bool> has_next_key(bool& first);
  Result<void> end_seq();
  Result<void> end_map();
  Result<JsonValue> parse_any(bool* duplicate_dimension_key);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint8_t depth_ = kNestingBudget;
  std::string scratch_;
};

template <class F>
auto JsonTextSource::read_optional(F&& read_inner)
    -> Result<std::optional<typename std::invoke_result_t<F&, JsonTextSource&>::value_type>> {
  using T = typename std::invoke_result_t<F&, JsonTextSource&>::value_type;
  const auto c = peek_ws();
  if (c && *c == 'n') {
    ++pos_;
    if (auto ok = parse_ident("ull"); !ok) return std::unexpected(std::move(ok.error()));
    return std::optional<T>{};
  }
  auto value = read_inner(*this);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

template <class T, class F>
auto JsonTextSource::read_list(F&& read_element) -> Result<std::vector<T>> {
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != '[') return std::unexpected(fix(peek_invalid_type("a sequence")));
  if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
  ++pos_;
  std::vector<T> out;
  bool first = true;
  Result<void> body = [&]() -> Result<void> {
    for (;;) {
      auto more = has_next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      auto value = read_element(*this);
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(std::move(*value));
    }
  }();
  leave();
  auto closing = end_seq();
  if (!body) return std::unexpected(fix(std::move(body.error())));
  if (!closing) return std::unexpected(std::move(closing.error()));
  return out;
}

template <class T, class F>
auto JsonTextSource::read_map(F&& read_element) -> Result<NameMap<T>> {
  const auto c = peek_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != '{') return std::unexpected(fix(peek_invalid_type("a map")));
  if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
  ++pos_;
  NameMap<T> out;
  bool first = true;
  Result<void> body = [&]() -> Result<void> {
    for (;;) {
      auto more = has_next_key(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      ++pos_;
      auto key = parse_string();
      if (!key) return std::unexpected(std::move(key.error()));
      std::string name(*key);
      if (auto ok = parse_colon(); !ok) return ok;
      auto value = read_element(*this);
      if (!value) return std::unexpected(std::move(value.error()));
      out.insert_or_assign(std::move(name), std::move(*value));
    }
  }();
  leave();
  auto closing = end_map();
  if (!body) return std::unexpected(fix(std::move(body.error())));
  if (!closing) return std::unexpected(std::move(closing.error()));
  return out;
}

// Reads a whole JSON text as one free-form value: the reader every JSON file of a model package
// goes through, nesting bounded by the same budget as the records (a file nested deeper is
// refused, never read by recursion). No exception leaves it.
std::expected<JsonValue, JsonTextError> read_json_value_text(std::string_view text);

// Reads a whole JSON text as the record R: the record, then nothing but whitespace.
template <SchemaRecord R>
std::expected<R, JsonTextError> read_json_text(std::string_view text) {
  JsonTextSource source(text);
  if (auto ok = source.check_utf8(); !ok) return std::unexpected(std::move(ok.error()));
  auto record = read_record<R>(source);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto ok = source.end_document(); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

}  // namespace corvane::metadata
