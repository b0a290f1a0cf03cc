#pragma once

// The YAML source of the record driver (record.h): a cursor over the events of one loaded
// document. Every reader takes exactly one node; an alias is read by replaying the anchored
// node's events, within the depth and expansion bounds. Errors get the position of the node
// their innermost positioning reader started on, and that reader's path.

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
#include "metadata/record.h"
#include "metadata/value_types.h"
#include "metadata/yaml_document.h"
#include "metadata/yaml_scalar.h"

namespace corvane::metadata {

// One step of the path from the root to a node.
struct YamlPathStep {
  enum class Kind : std::uint8_t { Element, Entry, UnknownKey };
  Kind kind = Kind::Element;
  std::size_t index = 0;
  std::string_view key;  // Entry: the key's text, owned by the document
};

class YamlCursor {
 public:
  using Error = YamlReadError;
  template <class T>
  using Result = std::expected<T, Error>;

  // One open record.
  struct Container {
    bool keyed = true;
    bool empty = false;       // an empty node read as a mapping without entries
    bool entered = false;     // a depth level is taken
    bool entry_open = false;  // the current entry's path step is pushed
    YamlPosition start;
    std::optional<std::size_t> resume;  // where to continue after a followed alias
  };

  static constexpr std::uint8_t kDepth = 128;
  // Alias expansions, and events replayed through aliases, allowed per event of the document.
  static constexpr std::uint64_t kRepetitionFactor = 100;

  // `document` must outlive the cursor.
  explicit YamlCursor(const YamlDocument& document) : doc_(document) {}

  // ---- Cursor operations.
  Result<const YamlEvent*> peek() const;
  Result<const YamlEvent*> next();
  // Continues at the anchored node; `resume` receives where the alias's reader goes on.
  Result<void> follow_alias(std::size_t anchor, std::optional<std::size_t>& resume);
  void resume_at(std::optional<std::size_t>& resume);
  Result<void> skip_node();
  Result<void> enter_collection(YamlPosition start);
  void leave_collection() { ++depth_; }
  Error attach_position(Error error, YamlPosition position) const;
  std::string path_text() const;

  // ---- Record framing (the driver's side).
  Result<Container> begin_record(std::string_view record_name);
  Result<std::optional<std::string_view>> next_key(Container& record);
  Result<void> begin_value() { return {}; }
  Result<void> skip_value() { return skip_node(); }
  Result<bool> next_element(Container&) { return false; }  // YAML records are mappings only
  Result<void> end_record(Container& record, Result<void> body);
  Error custom(std::string message) const { return Error::message(std::move(message)); }

  // ---- Values.
  template <class F>
  auto read_optional(F&& read_inner)
      -> Result<std::optional<typename std::invoke_result_t<F&, YamlCursor&>::value_type>>;
  template <class T, class F>
  Result<std::vector<T>> read_list(F&& read_element);
  template <class T, class F>
  Result<NameMap<T>> read_map(F&& read_value);
  Result<std::size_t> read_unit_enum(std::span<const std::string_view> names);

  Result<std::string> read(std::type_identity<std::string>) { return read_text("a string"); }
  Result<bool> read(std::type_identity<bool>);
  Result<std::uint64_t> read(std::type_identity<std::uint64_t>);
  Result<std::int64_t> read(std::type_identity<std::int64_t>);
  Result<std::int32_t> read(std::type_identity<std::int32_t>);
  Result<float> read(std::type_identity<float>);
  Result<double> read(std::type_identity<double>);
  Result<JsonValue> read(std::type_identity<JsonValue>) { return read_free_form(); }
  Result<Representation> read(std::type_identity<Representation>);
  Result<ImageSizeSpec> read(std::type_identity<ImageSizeSpec>);

 private:
  // A node copied out for the untagged values, which try their forms on it.
  struct Buffered {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Text, Sequence, Mapping };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string text;
    std::vector<Buffered> items;  // a mapping holds key, value, key, value, ...
  };

  // Takes a node's first event, following an alias.
  Result<const YamlEvent*> take_node(std::optional<std::size_t>& resume);
  Error refuse(const YamlEvent& event, std::string_view expected) const;
  Result<std::string> read_text(std::string_view expected);
  template <class T, class Parse>
  Result<T> read_scalar(std::string_view expected, std::string_view core_tag, Parse parse);
  Result<JsonValue> read_free_form();
  Result<Buffered> read_buffered();
  // The path step of the value whose key node comes next.
  Result<YamlPathStep> key_step() const;

  const YamlDocument& doc_;
  std::size_t index_ = 0;
  std::uint64_t expansions_ = 0;
  std::uint64_t replayed_ = 0;
  std::size_t alias_depth_ = 0;
  std::uint8_t depth_ = kDepth;
  std::vector<YamlPathStep> path_;
};

template <class F>
auto YamlCursor::read_optional(F&& read_inner)
    -> Result<std::optional<typename std::invoke_result_t<F&, YamlCursor&>::value_type>> {
  using T = typename std::invoke_result_t<F&, YamlCursor&>::value_type;
  std::optional<std::size_t> resume;
  auto first = peek();
  if (!first) return std::unexpected(std::move(first.error()));
  if ((*first)->kind == YamlEvent::Kind::Alias) {
    const std::size_t anchor = (*first)->anchor;
    if (auto taken = next(); !taken) return std::unexpected(std::move(taken.error()));
    if (auto ok = follow_alias(anchor, resume); !ok) return std::unexpected(std::move(ok.error()));
    first = peek();
    if (!first) return std::unexpected(std::move(first.error()));
  }
  const YamlEvent& ev = **first;
  bool absent = false;
  if (ev.kind == YamlEvent::Kind::Scalar && ev.style == YamlEvent::Style::Plain) {
    if (!ev.tag) {
      absent = ev.text.empty() || metadata_yaml::is_null_word(ev.text);
    } else if (*ev.tag == metadata_yaml::kTagNull) {
      if (!metadata_yaml::is_null_word(ev.text)) {
        return std::unexpected(Error::message(fmt::format(
            "invalid value: {}, expected null", describe_string(ev.text))));
      }
      absent = true;
    }
  }
  if (absent) {
    if (auto taken = next(); !taken) return std::unexpected(std::move(taken.error()));
    resume_at(resume);
    return std::optional<T>{};
  }
  auto value = read_inner(*this);
  if (!value) return std::unexpected(std::move(value.error()));
  resume_at(resume);
  return std::optional<T>(std::move(*value));
}

template <class T, class F>
auto YamlCursor::read_list(F&& read_element) -> Result<std::vector<T>> {
  std::optional<std::size_t> resume;
  auto first = take_node(resume);
  if (!first) return std::unexpected(std::move(first.error()));
  const YamlEvent& ev = **first;
  std::vector<T> out;
  if (ev.is_plain_empty()) {
    resume_at(resume);
    return out;
  }
  if (ev.kind != YamlEvent::Kind::SequenceStart) {
    return std::unexpected(refuse(ev, "a sequence"));
  }
  if (auto ok = enter_collection(ev.position); !ok) return std::unexpected(std::move(ok.error()));
  Result<void> body = [&]() -> Result<void> {
    for (std::size_t i = 0;; ++i) {
      auto next_event = peek();
      if (!next_event) return std::unexpected(std::move(next_event.error()));
      if ((*next_event)->kind == YamlEvent::Kind::SequenceEnd) {
        if (auto end = next(); !end) return std::unexpected(std::move(end.error()));
        return {};
      }
      path_.push_back({YamlPathStep::Kind::Element, i, {}});
      auto value = read_element(*this);
      path_.pop_back();
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(std::move(*value));
    }
  }();
  leave_collection();
  if (!body) return std::unexpected(attach_position(std::move(body.error()), ev.position));
  resume_at(resume);
  return out;
}

template <class T, class F>
auto YamlCursor::read_map(F&& read_value) -> Result<NameMap<T>> {
  std::optional<std::size_t> resume;
  auto first = take_node(resume);
  if (!first) return std::unexpected(std::move(first.error()));
  const YamlEvent& ev = **first;
  NameMap<T> out;
  if (ev.is_plain_empty()) {
    resume_at(resume);
    return out;
  }
  if (ev.kind != YamlEvent::Kind::MappingStart) return std::unexpected(refuse(ev, "a map"));
  if (auto ok = enter_collection(ev.position); !ok) return std::unexpected(std::move(ok.error()));
  Result<void> body = [&]() -> Result<void> {
    for (;;) {
      auto next_event = peek();
      if (!next_event) return std::unexpected(std::move(next_event.error()));
      if ((*next_event)->kind == YamlEvent::Kind::MappingEnd) {
        if (auto end = next(); !end) return std::unexpected(std::move(end.error()));
        return {};
      }
      auto step = key_step();
      if (!step) return std::unexpected(std::move(step.error()));
      auto name = read_text("a string");
      if (!name) return std::unexpected(std::move(name.error()));
      path_.push_back(*step);
      auto value = read_value(*this);
      path_.pop_back();
      if (!value) return std::unexpected(std::move(value.error()));
      out.insert_or_assign(std::move(*name), std::move(*value));
    }
  }();
  leave_collection();
  if (!body) return std::unexpected(attach_position(std::move(body.error()), ev.position));
  resume_at(resume);
  return out;
}

// Reads the single document of a YAML text as the record R.
template <SchemaRecord R>
std::expected<R, YamlReadError> read_yaml_text(std::string_view text) {
  YamlStream stream(text);
  auto document = stream.next_document();
  if (!document) return std::unexpected(YamlReadError::of(YamlReadError::Kind::EndOfText));
  YamlCursor cursor(*document);
  auto record = read_record<R>(cursor);
  if (!record) return std::unexpected(std::move(record.error()));
  if (document->error) return std::unexpected(*document->error);
  if (stream.next_document()) {
    return std::unexpected(YamlReadError::of(YamlReadError::Kind::MoreThanOneDocument));
  }
  return record;
}

}  // namespace corvane::metadata
