#pragma once

// The schema's records as field tables, and the one record-reading driver every source uses.
//
// A record is a plain struct with a RecordSchema specialisation naming it and listing its fields
// in declaration order: key, optional second key and presence class. The member's C++ type names
// the value kind (std::string, bool, std::uint64_t, std::int64_t, std::int32_t, float, double,
// JsonValue, std::vector<T>, NameMap<T>, Box<T>, a record, an enumeration, ...); an
// std::optional member reads `null` as absent.
//
// A source (JSON text here; an in-memory JSON value and YAML later) supplies the syntax: record
// framing in keyed and positional form, key iteration, scalars, lists, maps, enumerations,
// untagged values, the optional (null) test and its error type with positions. The driver
// supplies what every source shares: key matching, duplicate and missing keys, the positional
// defaults, and the checks of the presence key and the free-text enumerations.
//
// What a source `Src` provides (json_text_source.h is the first one):
//   using Error; struct Container (one open record, with a `bool keyed`);
//   begin_record(name) -> Container          the form, or "invalid type: ..., expected struct X"
//   next_key(Container&) -> optional<key>    keyed form; nothing at the end of the entries
//   begin_value(), skip_value()              before a known key's value; an unknown key's value
//   next_element(Container&) -> bool         positional form: whether an element follows
//   end_record(Container&, body) -> void     closing, and positions for the body's error
//   custom(message) -> Error                 an error raised by the driver or a custom check
//   read_optional(f), read_list<T>(f), read_map<T>(f), read_unit_enum(wire names) -> index
//   read(std::type_identity<T>) for std::string, bool, std::uint64_t, std::int64_t,
//     std::int32_t, float, double, JsonValue, Representation and ImageSizeSpec.
// Every call returns std::expected<..., Error>.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "metadata/json_value.h"
#include "metadata/value_types.h"

namespace corvane::metadata {

// How a field's absence is handled.
// - Required: an absent key fails with "missing field `k`"; the positional form needs the element.
// - Optional: an absent key or `null` leaves the field absent; the positional form needs the
//   element (which may be `null`).
// - Defaulted: an absent key, or an element missing at the end of the positional form, leaves the
//   member's initial value (absent, empty, or a stated number); `null` means absent only when the
//   member is an std::optional.
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <auto Member>
struct Field {
  std::string_view key;
  Presence presence;
  std::string_view alias;  // a second key that selects the same field, or empty
};

template <auto Member>
constexpr Field<Member> field(std::string_view key, Presence presence,
                              std::string_view alias = {}) {
  return {key, presence, alias};
}

// Specialised per record: `static constexpr std::string_view name` and
// `static constexpr auto fields = std::tuple{field<&R::m>(...), ...}`.
template <class R>
struct RecordSchema;

template <class R>
concept SchemaRecord = requires {
  RecordSchema<R>::name;
  RecordSchema<R>::fields;
};

template <class T>
concept TextEnum = requires(std::string s) {
  { T::from_name(std::move(s)) } -> std::same_as<T>;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsNameMap : std::false_type {};
template <class T>
struct IsNameMap<NameMap<T>> : std::true_type {};
template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};

template <class M>
struct MemberType;
template <class R, class T>
struct MemberType<T R::*> {
  using type = T;
};

template <class F>
struct FieldMember;
template <auto M>
struct FieldMember<Field<M>> {
  static constexpr auto member = M;
  using type = typename MemberType<decltype(M)>::type;
};

template <class R>
constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordSchema<R>::fields)>>;

template <class R>
constexpr auto field_keys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      RecordSchema<R>::fields);
}
template <class R>
constexpr auto field_aliases() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.alias...}; },
      RecordSchema<R>::fields);
}
template <class R>
constexpr auto field_presence() {
  return std::apply(
      [](const auto&... f) { return std::array<Presence, sizeof...(f)>{f.presence...}; },
      RecordSchema<R>::fields);
}

}  // namespace detail

// The field a key names, by its own key or its second key; -1 for an unknown key.
template <SchemaRecord R>
int field_from_name(std::string_view key) {
  static constexpr auto keys = detail::field_keys<R>();
  static constexpr auto aliases = detail::field_aliases<R>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key || (!aliases[i].empty() && aliases[i] == key)) return static_cast<int>(i);
  }
  return -1;
}

// "struct X with N elements" ("element" for one).
template <SchemaRecord R>
std::string record_expecting_positional() {
  constexpr std::size_t n = detail::field_count<R>;
  return fmt::format("struct {} with {} {}", RecordSchema<R>::name, n,
                     n == 1 ? "element" : "elements");
}

template <class T, class Src>
std::expected<T, typename Src::Error> read_value(Src& src);

template <SchemaRecord R, class Src>
std::expected<R, typename Src::Error> read_record(Src& src);

namespace detail {

template <class R, std::size_t I, class Src>
std::expected<void, typename Src::Error> read_field(R& record, Src& src) {
  using F = std::remove_cvref_t<decltype(std::get<I>(RecordSchema<R>::fields))>;
  using T = typename FieldMember<F>::type;
  auto value = read_value<T>(src);
  if (!value) return std::unexpected(std::move(value.error()));
  record.*FieldMember<F>::member = std::move(*value);
  return {};
}

template <class R, class Src>
using FieldReader = std::expected<void, typename Src::Error> (*)(R&, Src&);

template <class R, class Src, std::size_t... I>
constexpr std::array<FieldReader<R, Src>, sizeof...(I)> field_readers(std::index_sequence<I...>) {
  return {&read_field<R, I, Src>...};
}

template <class R, class Src>
std::expected<void, typename Src::Error> read_field_at(R& record, std::size_t index, Src& src) {
  static constexpr auto readers =
      field_readers<R, Src>(std::make_index_sequence<field_count<R>>{});
  return readers[index](record, src);
}

template <class R, class Src>
std::expected<void, typename Src::Error> read_keyed(R& record, Src& src,
                                                    typename Src::Container& frame) {
  static constexpr auto keys = field_keys<R>();
  static constexpr auto presence = field_presence<R>();
  std::array<bool, keys.size()> seen{};
  for (;;) {
    auto key = src.next_key(frame);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const int index = field_from_name<R>(**key);
    if (index < 0) {
      if (auto skipped = src.skip_value(); !skipped) return skipped;
      continue;
    }
    const auto i = static_cast<std::size_t>(index);
    if (seen[i]) return std::unexpected(src.custom(fmt::format("duplicate field `{}`", keys[i])));
    if (auto ok = src.begin_value(); !ok) return ok;
    if (auto ok = read_field_at(record, i, src); !ok) return ok;
    seen[i] = true;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!seen[i] && presence[i] == Presence::Required) {
      return std::unexpected(src.custom(fmt::format("missing field `{}`", keys[i])));
    }
  }
  return {};
}

template <class R, class Src>
std::expected<void, typename Src::Error> read_positional(R& record, Src& src,
                                                         typename Src::Container& frame) {
  static constexpr auto presence = field_presence<R>();
  for (std::size_t i = 0; i < presence.size(); ++i) {
    auto more = src.next_element(frame);
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) {
      if (auto ok = read_field_at(record, i, src); !ok) return ok;
      continue;
    }
    for (std::size_t j = i; j < presence.size(); ++j) {
      if (presence[j] != Presence::Defaulted) {
        return std::unexpected(src.custom(
            fmt::format("invalid length {}, expected {}", j, record_expecting_positional<R>())));
      }
    }
    break;
  }
  return {};
}

}  // namespace detail

template <SchemaRecord R, class Src>
std::expected<R, typename Src::Error> read_record(Src& src) {
  auto frame = src.begin_record(RecordSchema<R>::name);
  if (!frame) return std::unexpected(std::move(frame.error()));
  R record{};
  auto body = frame->keyed ? detail::read_keyed(record, src, *frame)
                           : detail::read_positional(record, src, *frame);
  if (auto done = src.end_record(*frame, std::move(body)); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return record;
}

template <class T, class Src>
std::expected<T, typename Src::Error> read_value(Src& src) {
  if constexpr (detail::IsOptional<T>::value) {
    using Inner = typename T::value_type;
    return src.read_optional([](Src& s) { return read_value<Inner>(s); });
  } else if constexpr (detail::IsVector<T>::value) {
    using Elem = typename T::value_type;
    return src.template read_list<Elem>([](Src& s) { return read_value<Elem>(s); });
  } else if constexpr (detail::IsNameMap<T>::value) {
    using Elem = typename T::mapped_type;
    return src.template read_map<Elem>([](Src& s) { return read_value<Elem>(s); });
  } else if constexpr (detail::IsBox<T>::value) {
    auto inner = read_value<typename T::value_type>(src);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else if constexpr (SchemaRecord<T>) {
    return read_record<T>(src);
  } else if constexpr (UnitEnum<T>) {
    auto index = src.read_unit_enum(std::span<const std::string_view>(UnitEnumNames<T>::wire));
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<T>(*index);
  } else if constexpr (TextEnum<T>) {
    auto text = read_value<std::string>(src);
    if (!text) return std::unexpected(std::move(text.error()));
    return T::from_name(std::move(*text));
  } else if constexpr (std::is_same_v<T, PresenceKey>) {
    auto text = read_value<std::string>(src);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->empty()) return std::unexpected(src.custom(std::string(kEmptyPresenceKey)));
    return PresenceKey{std::move(*text)};
  } else {
    static_assert(requires { src.read(std::type_identity<T>{}); }, "no reader for this kind");
    return src.read(std::type_identity<T>{});
  }
}

}  // namespace corvane::metadata

// A field whose key is the member's own name.
#define CORVANE_FIELD(R, member, presence) \
  ::corvane::metadata::field<&R::member>(#member, ::corvane::metadata::Presence::presence)
