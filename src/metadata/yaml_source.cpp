/*
 * Reads metadata records and values from a YamlDocument's events through YamlCursor. The cursor
 * walks the events by index. It follows an alias by moving index_ to the anchored node's first
 * event and storing the return index in a caller-owned resume slot, which resume_at must restore
 * once the node has been read. Replayed events and alias expansions are each bounded by
 * kRepetitionFactor times the event count. depth_ bounds nesting, path_ tracks where reading is
 * for messages, and attach_position adds a position and path to Message errors that lack them. A
 * record is read by begin_record, repeated next_key calls and end_record. Scalars go through
 * read_scalar with the core-schema parsers, while read_free_form and read_buffered resolve
 * untagged input into JsonValue or Buffered, from which Representation and ImageSizeSpec are
 * chosen.
 */
#include "metadata/yaml_source.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/utf8.h"
#include "metadata/inference_metadata.h"

namespace corvane::metadata {

using metadata_yaml::is_null_word;
using metadata_yaml::kTagBool;
using metadata_yaml::kTagFloat;
using metadata_yaml::kTagInt;
using metadata_yaml::kTagNull;

namespace {

// Core tags arrive in full form ("tag:yaml.org,..."), so only local tags such as "!name" start
// with '!'.
bool local_tag(const YamlEvent& ev) { return ev.tag && ev.tag->starts_with('!'); }

std::string invalid_value(std::string_view text, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_string(text), expected);
}

}  // namespace

std::expected<InferenceMetadata, YamlReadError> InferenceMetadata::from_yaml_str(
    std::string_view text) {
  return read_yaml_text<InferenceMetadata>(text);
}

// ---- Cursor operations.

YamlCursor::Result<const YamlEvent*> YamlCursor::peek() const {
  // Once the events run out, an error stored on the document is reported before plain EndOfText,
  // so a document cut short by a syntax or limit error surfaces that error where reading stopped.
  if (index_ < doc_.events.size()) return &doc_.events[index_];
  if (doc_.error) return std::unexpected(*doc_.error);
  return std::unexpected(Error::of(Error::Kind::EndOfText));
}

YamlCursor::Result<const YamlEvent*> YamlCursor::next() {
  auto event = peek();
  if (!event) return event;
  ++index_;
  // Replays through aliases are bounded in total as well as in number: a few anchored nodes
  // aliased many times must not multiply a small text into a huge read.
  if (alias_depth_ > 0 && ++replayed_ > kRepetitionFactor * doc_.events.size()) {
    return std::unexpected(Error::of(Error::Kind::RepetitionLimit));
  }
  return event;
}

YamlCursor::Result<void> YamlCursor::follow_alias(std::size_t anchor,
                                                   std::optional<std::size_t>& resume) {
  // Each alias followed counts here even when its node is a single scalar, so many aliases of tiny
  // nodes are bounded as well as large replays.
  if (++expansions_ > kRepetitionFactor * doc_.events.size()) {
    return std::unexpected(Error::of(Error::Kind::RepetitionLimit));
  }
  // Any earlier value in the slot is overwritten, which is why each read uses a fresh resume slot;
  // alias_depth_ tells next that events are being replayed.
  resume = index_;
  index_ = doc_.aliases[anchor];
  ++alias_depth_;
  return {};
}

// Does nothing when no alias was followed, so callers call it after every successful read.
void YamlCursor::resume_at(std::optional<std::size_t>& resume) {
  if (!resume) return;
  index_ = *resume;
  --alias_depth_;
  resume.reset();
}

// The anchored event is a scalar or a collection start, because only those record anchors, so a
// second alias never follows.
YamlCursor::Result<const YamlEvent*> YamlCursor::take_node(std::optional<std::size_t>& resume) {
  auto event = next();
  if (!event || (*event)->kind != YamlEvent::Kind::Alias) return event;
  if (auto ok = follow_alias((*event)->anchor, resume); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return next();
}

// Aliases count as single events here and are not followed. An end event met with nothing open
// means there was no node to skip, reported as EndOfText.
YamlCursor::Result<void> YamlCursor::skip_node() {
  std::size_t open = 0;
  do {
    auto event = next();
    if (!event) return std::unexpected(std::move(event.error()));
    switch ((*event)->kind) {
      case YamlEvent::Kind::SequenceStart:
      case YamlEvent::Kind::MappingStart: ++open; break;
      case YamlEvent::Kind::SequenceEnd:
      case YamlEvent::Kind::MappingEnd:
        if (open == 0) return std::unexpected(Error::of(Error::Kind::EndOfText));
        --open;
        break;
      default: break;
    }
  } while (open > 0);
  return {};
}

// depth_ counts down the nesting still allowed; at zero the collection is refused at its start
// position.
YamlCursor::Result<void> YamlCursor::enter_collection(YamlPosition start) {
  if (depth_ == 0) return std::unexpected(Error::of(Error::Kind::RecursionLimit, start));
  --depth_;
  return {};
}

YamlCursor::Error YamlCursor::attach_position(Error error, YamlPosition position) const {
  if (error.kind() != Error::Kind::Message || error.has_position()) return error;
  return std::move(error).with_position(position, path_text());
}

// E.g. steps Entry "a", Element 2, Entry "b" give "a[2].b"; an element at the root gives ".[0]",
// and a key that cannot be shown gives "?".
std::string YamlCursor::path_text() const {
  if (path_.empty()) return ".";
  std::string out;
  bool root = true;
  for (const auto& step : path_) {
    switch (step.kind) {
      case YamlPathStep::Kind::Element:
        out = (root ? std::string(".") : out) + fmt::format("[{}]", step.index);
        break;
      case YamlPathStep::Kind::Entry: out = (root ? std::string() : out + ".") + std::string(step.key); break;
      case YamlPathStep::Kind::UnknownKey: out = (root ? std::string() : out + ".") + "?"; break;
    }
    root = false;
  }
  return out;
}

YamlCursor::Error YamlCursor::refuse(const YamlEvent& event, std::string_view expected) const {
  // A Void event means the document held no node, which is reported as running out of input rather
  // than as a type mismatch.
  if (event.kind == YamlEvent::Kind::Void) return Error::of(Error::Kind::EndOfText);
  return attach_position(Error::message(metadata_yaml::refusal(event, expected)), event.position);
}

// Peeks without consuming, so the caller still reads the key. An alias key is seen as the alias
// event and shows as "?", as do non-scalar keys and text that is not valid UTF-8.
YamlCursor::Result<YamlPathStep> YamlCursor::key_step() const {
  auto key = peek();
  if (!key) return std::unexpected(std::move(key.error()));
  const YamlEvent& ev = **key;
  if (ev.kind == YamlEvent::Kind::Scalar && common::is_valid_utf8(ev.text)) {
    return YamlPathStep{YamlPathStep::Kind::Entry, 0, ev.text};
  }
  return YamlPathStep{YamlPathStep::Kind::UnknownKey, 0, {}};
}

// ---- Record framing.

YamlCursor::Result<YamlCursor::Container> YamlCursor::begin_record(std::string_view record_name) {
  Container record;
  auto first = take_node(record.resume);
  if (!first) return std::unexpected(std::move(first.error()));
  const YamlEvent& ev = **first;
  record.start = ev.position;
  if (ev.kind == YamlEvent::Kind::MappingStart) {
    if (auto ok = enter_collection(ev.position); !ok) return std::unexpected(std::move(ok.error()));
    record.entered = true;
    return record;
  }
  if (ev.is_plain_empty()) {
    record.empty = true;
    return record;
  }
  return std::unexpected(refuse(ev, fmt::format("struct {}", record_name)));
}

// Closes the previous entry's path step first; the caller must read or skip each value before
// asking for the next key. A mapping end is left unconsumed here, for end_record to take.
YamlCursor::Result<std::optional<std::string_view>> YamlCursor::next_key(Container& record) {
  if (record.entry_open) {
    path_.pop_back();
    record.entry_open = false;
  }
  if (record.empty) return std::optional<std::string_view>{};
  auto peeked = peek();
  if (!peeked) return std::unexpected(std::move(peeked.error()));
  if ((*peeked)->kind == YamlEvent::Kind::MappingEnd) return std::optional<std::string_view>{};
  auto step = key_step();
  if (!step) return std::unexpected(std::move(step.error()));
  std::optional<std::size_t> resume;
  auto key = take_node(resume);
  if (!key) return std::unexpected(std::move(key.error()));
  const YamlEvent& ev = **key;
  if (ev.kind != YamlEvent::Kind::Scalar) return std::unexpected(refuse(ev, "field identifier"));
  // The key is a single scalar, so an alias to it is returned from at once.
  resume_at(resume);
  // The step is pushed after the key is read, so errors in the value carry the key in their path.
  path_.push_back(*step);
  record.entry_open = true;
  return std::optional<std::string_view>(ev.text);
}

// body is the result of reading the fields. The depth is restored before body is checked, so it is
// restored on failure too; on failure an unpositioned error takes the record's start, and the
// mapping end is not taken.
YamlCursor::Result<void> YamlCursor::end_record(Container& record, Result<void> body) {
  if (record.entry_open) {
    path_.pop_back();
    record.entry_open = false;
  }
  if (record.entered) leave_collection();
  if (!body) return std::unexpected(attach_position(std::move(body.error()), record.start));
  if (record.entered) {
    if (auto end = next(); !end) return std::unexpected(std::move(end.error()));
  }
  resume_at(record.resume);
  return {};
}

// ---- Scalars.

YamlCursor::Result<std::string> YamlCursor::read_text(std::string_view expected) {
  std::optional<std::size_t> resume;
  auto first = take_node(resume);
  if (!first) return std::unexpected(std::move(first.error()));
  const YamlEvent& ev = **first;
  if (ev.kind != YamlEvent::Kind::Scalar) return std::unexpected(refuse(ev, expected));
  resume_at(resume);
  return ev.text;
}

// Parse returns an optional. A plain scalar is parsed whatever its tag, while a literal block is
// parsed only under this kind's core tag; quoted and folded scalars are refused, e.g. a quoted "5"
// is not a usize.
template <class T, class Parse>
YamlCursor::Result<T> YamlCursor::read_scalar(std::string_view expected,
                                              std::string_view core_tag, Parse parse) {
  std::optional<std::size_t> resume;
  auto first = take_node(resume);
  if (!first) return std::unexpected(std::move(first.error()));
  const YamlEvent& ev = **first;
  if (ev.kind == YamlEvent::Kind::Scalar) {
    // A literal block counts only under the kind's own tag, and then with its whole text.
    const bool accepted = ev.style == YamlEvent::Style::Plain ||
                          (ev.style == YamlEvent::Style::Literal && ev.tag && *ev.tag == core_tag);
    if (accepted) {
      if (auto value = parse(ev.text)) {
        resume_at(resume);
        return static_cast<T>(*value);
      }
    }
  }
  // refuse words the found part by the core schema, so a quoted "5" read as i64 is reported as a
  // string.
  return std::unexpected(refuse(ev, expected));
}

YamlCursor::Result<bool> YamlCursor::read(std::type_identity<bool>) {
  return read_scalar<bool>("a boolean", kTagBool, metadata_yaml::parse_bool);
}

YamlCursor::Result<std::uint64_t> YamlCursor::read(std::type_identity<std::uint64_t>) {
  return read_scalar<std::uint64_t>("usize", kTagInt, metadata_yaml::parse_u64);
}

YamlCursor::Result<std::int64_t> YamlCursor::read(std::type_identity<std::int64_t>) {
  return read_scalar<std::int64_t>("i64", kTagInt, metadata_yaml::parse_i64);
}

YamlCursor::Result<std::int32_t> YamlCursor::read(std::type_identity<std::int32_t>) {
  // The index is saved before reading so that the position of the node can be found again for the
  // range error.
  const std::size_t at = index_;
  auto value = read_scalar<std::int64_t>("i32", kTagInt, metadata_yaml::parse_i64);
  if (!value) return std::unexpected(std::move(value.error()));
  // E.g. "3000000000" parses as i64 and gives "invalid value: integer `3000000000`, expected i32";
  // after an alias the position is the anchored node's.
  if (*value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    // The node read: the event taken first, or the anchored node behind an alias.
    const YamlEvent* node = &doc_.events[at];
    if (node->kind == YamlEvent::Kind::Alias) node = &doc_.events[doc_.aliases[node->anchor]];
    return std::unexpected(attach_position(
        Error::message(fmt::format("invalid value: integer `{}`, expected i32", *value)),
        node->position));
  }
  return static_cast<std::int32_t>(*value);
}

YamlCursor::Result<float> YamlCursor::read(std::type_identity<float>) {
  auto value = read_scalar<double>("f32", kTagFloat, metadata_yaml::parse_f64);
  if (!value) return std::unexpected(std::move(value.error()));
  // The full double is parsed first and then narrowed, so "1e39" reads as float infinity rather
  // than failing.
  return metadata_yaml::narrow_to_f32(*value);
}

YamlCursor::Result<double> YamlCursor::read(std::type_identity<double>) {
  return read_scalar<double>("f64", kTagFloat, metadata_yaml::parse_f64);
}

// ---- Enumerations.

YamlCursor::Result<std::size_t> YamlCursor::read_unit_enum(
    std::span<const std::string_view> names) {
  auto match = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  };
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
  if (auto taken = next(); !taken) return std::unexpected(std::move(taken.error()));
  const bool scalar = ev.kind == YamlEvent::Kind::Scalar;
  if (!scalar && ev.kind != YamlEvent::Kind::SequenceStart &&
      ev.kind != YamlEvent::Kind::MappingStart) {
    return std::unexpected(refuse(ev, "a YAML tag starting with '!'"));
  }
  // Without a local tag only a scalar can name the variant, e.g. names {"a", "b"} and text "b"
  // give 1; collections are refused.
  if (!local_tag(ev)) {
    if (!scalar) return std::unexpected(refuse(ev, "a YAML tag starting with '!'"));
    auto index = match(ev.text);
    if (!index) {
      return std::unexpected(
          attach_position(Error::message(unknown_variant_message(ev.text, names)), ev.position));
    }
    resume_at(resume);
    return *index;
  }
  // The tag names the variant; the node is its content, which must be empty.
  const std::string_view tag = *ev.tag;
  // The bare tag "!" is compared as "!"; "!b" is compared as "b".
  const std::string_view name = tag == "!" ? tag : tag.substr(1);
  auto index = match(name);
  // No position is added here, so the frame that catches the error applies one, e.g. end_record
  // uses the record start.
  if (!index) return std::unexpected(Error::message(unknown_variant_message(name, names)));
  if (!scalar) {
    return std::unexpected(attach_position(
        Error::message(fmt::format("invalid type: {}, expected unit",
                                   ev.kind == YamlEvent::Kind::SequenceStart ? "sequence" : "map")),
        ev.position));
  }
  // E.g. "!b" with empty content or "!b ~" selects b, while "!b x" gives "invalid value ...,
  // expected null".
  const bool empty_content =
      ev.style == YamlEvent::Style::Plain && (ev.text.empty() || is_null_word(ev.text));
  if (!empty_content) {
    return std::unexpected(
        attach_position(Error::message(invalid_value(ev.text, "null")), ev.position));
  }
  resume_at(resume);
  return *index;
}

// ---- Free-form values.

YamlCursor::Result<JsonValue> YamlCursor::read_free_form() {
  std::optional<std::size_t> resume;
  auto first = take_node(resume);
  if (!first) return std::unexpected(std::move(first.error()));
  const YamlEvent& ev = **first;
  auto fail = [&](std::string message) {
    return std::unexpected(attach_position(Error::message(std::move(message)), ev.position));
  };
  if (local_tag(ev)) return fail("invalid type: enum, expected any valid JSON value");
  JsonValue out;
  switch (ev.kind) {
    case YamlEvent::Kind::Void: out = nullptr; break;
    case YamlEvent::Kind::Scalar: {
      const std::string_view text = ev.text;
      // Gives nothing when the text is no integer, a value for 64-bit integers, or an error for
      // those that need 128 bits.
      auto integer = [&]() -> std::optional<Result<JsonValue>> {
        if (auto u = metadata_yaml::parse_u64(text)) return JsonValue(*u);
        if (auto i = metadata_yaml::parse_negative_i64(text)) return JsonValue(*i);
        if (metadata_yaml::parse_u128(text) || metadata_yaml::parse_negative_i128(text)) {
          return fail("JSON number out of range");
        }
        return std::nullopt;
      };
      // JSON has no infinities or NaN, so .inf and .nan become null.
      auto number = [](double f) { return std::isfinite(f) ? JsonValue(f) : JsonValue(nullptr); };
      if (ev.tag && *ev.tag == kTagInt) {
        auto value = integer();
        if (!value) return fail(invalid_value(text, "an integer"));
        if (!*value) return *value;
        out = std::move(**value);
      } else if (ev.tag && *ev.tag == kTagBool) {
        auto b = metadata_yaml::parse_bool(text);
        if (!b) return fail(invalid_value(text, "a boolean"));
        out = *b;
      } else if (ev.tag && *ev.tag == kTagNull) {
        if (!is_null_word(text)) return fail(invalid_value(text, "null"));
        out = nullptr;
      } else if (ev.tag && *ev.tag == kTagFloat) {
        auto f = metadata_yaml::parse_f64(text);
        if (!f) return fail(invalid_value(text, "a float"));
        out = number(*f);
      } else if (ev.tag || ev.style != YamlEvent::Style::Plain) {
        out = std::string(text);
      } else if (text.empty() || is_null_word(text)) {
        out = nullptr;
      } else if (auto b = metadata_yaml::parse_bool(text)) {
        out = *b;
      } else if (auto value = integer()) {
        if (!*value) return *value;
        out = std::move(**value);
      } else if (metadata_yaml::leading_zero_digits(text)) {
        out = std::string(text);
      } else if (auto f = metadata_yaml::parse_f64(text)) {
        out = number(*f);
      } else {
        out = std::string(text);
      }
      break;
    }
    case YamlEvent::Kind::SequenceStart: {
      if (auto ok = enter_collection(ev.position); !ok) return std::unexpected(ok.error());
      out = JsonValue::array();
      Result<void> body = [&]() -> Result<void> {
        for (std::size_t i = 0;; ++i) {
          auto next_event = peek();
          if (!next_event) return std::unexpected(std::move(next_event.error()));
          if ((*next_event)->kind == YamlEvent::Kind::SequenceEnd) return {};
          path_.push_back({YamlPathStep::Kind::Element, i, {}});
          auto element = read_free_form();
          path_.pop_back();
          if (!element) return std::unexpected(std::move(element.error()));
          out.push_back(std::move(*element));
        }
      }();
      leave_collection();
      // The collection start is given only to errors that have no position yet; the end event is
      // taken only after a good body.
      if (!body) return std::unexpected(attach_position(std::move(body.error()), ev.position));
      if (auto end = next(); !end) return std::unexpected(std::move(end.error()));
      break;
    }
    case YamlEvent::Kind::MappingStart: {
      if (auto ok = enter_collection(ev.position); !ok) return std::unexpected(ok.error());
      out = JsonValue::object();
      Result<void> body = [&]() -> Result<void> {
        for (bool first_key = true;; first_key = false) {
          auto next_event = peek();
          if (!next_event) return std::unexpected(std::move(next_event.error()));
          if ((*next_event)->kind == YamlEvent::Kind::MappingEnd) return {};
          auto step = key_step();
          if (!step) return std::unexpected(std::move(step.error()));
          // Keys must be scalars of any style; duplicate keys leave the last value, because
          // out[*key] overwrites.
          auto key = read_text(first_key ? "a string key" : "a string");
          if (!key) return std::unexpected(std::move(key.error()));
          path_.push_back(*step);
          auto member = read_free_form();
          path_.pop_back();
          if (!member) return std::unexpected(std::move(member.error()));
          out[*key] = std::move(*member);
        }
      }();
      leave_collection();
      if (!body) return std::unexpected(attach_position(std::move(body.error()), ev.position));
      if (auto end = next(); !end) return std::unexpected(std::move(end.error()));
      break;
    }
    // An end event where a node was expected ends the read as EndOfText.
    default: return std::unexpected(Error::of(Error::Kind::EndOfText));
  }
  resume_at(resume);
  return out;
}

// ---- Untagged values.

YamlCursor::Result<YamlCursor::Buffered> YamlCursor::read_buffered() {
  std::optional<std::size_t> resume;
  auto first = take_node(resume);
  if (!first) return std::unexpected(std::move(first.error()));
  const YamlEvent& ev = **first;
  auto fail = [&](std::string message) {
    return std::unexpected(attach_position(Error::message(std::move(message)), ev.position));
  };
  if (local_tag(ev)) return fail("untagged and internally tagged enums do not support enum input");
  Buffered out;
  switch (ev.kind) {
    case YamlEvent::Kind::Void: break;
    case YamlEvent::Kind::Scalar: {
      const std::string_view text = ev.text;
      // Integers: nothing when the text is none; an error when it needs 128 bits.
      auto integer = [&]() -> std::optional<Result<void>> {
        if (auto u = metadata_yaml::parse_u64(text)) {
          out.kind = Buffered::Kind::Unsigned;
          out.u = *u;
          return Result<void>{};
        }
        if (auto i = metadata_yaml::parse_negative_i64(text)) {
          out.kind = Buffered::Kind::Signed;
          out.i = *i;
          return Result<void>{};
        }
        if (auto u = metadata_yaml::parse_u128(text)) {
          return fail(fmt::format("invalid type: integer `{}` as u128, expected any value",
                                  metadata_yaml::format_uint(*u)));
        }
        if (auto i = metadata_yaml::parse_negative_i128(text)) {
          return fail(fmt::format("invalid type: integer `{}` as i128, expected any value",
                                  metadata_yaml::format_int(*i)));
        }
        return std::nullopt;
      };
      auto text_value = [&] {
        out.kind = Buffered::Kind::Text;
        out.text = std::string(text);
      };
      if (ev.tag && *ev.tag == kTagInt) {
        auto done = integer();
        if (!done) return fail(invalid_value(text, "an integer"));
        if (!*done) return std::unexpected(std::move(done->error()));
      } else if (ev.tag && *ev.tag == kTagBool) {
        auto b = metadata_yaml::parse_bool(text);
        if (!b) return fail(invalid_value(text, "a boolean"));
        out.kind = Buffered::Kind::Bool;
        out.boolean = *b;
      } else if (ev.tag && *ev.tag == kTagNull) {
        if (!is_null_word(text)) return fail(invalid_value(text, "null"));
      } else if (ev.tag && *ev.tag == kTagFloat) {
        auto f = metadata_yaml::parse_f64(text);
        if (!f) return fail(invalid_value(text, "a float"));
        out.kind = Buffered::Kind::Float;
        out.f = *f;
      } else if (ev.tag || ev.style != YamlEvent::Style::Plain) {
        text_value();
      } else if (text.empty() || is_null_word(text)) {
        // null
      } else if (auto b = metadata_yaml::parse_bool(text)) {
        out.kind = Buffered::Kind::Bool;
        out.boolean = *b;
      } else if (auto done = integer()) {
        if (!*done) return std::unexpected(std::move(done->error()));
      } else if (metadata_yaml::leading_zero_digits(text)) {
        text_value();
      } else if (auto f = metadata_yaml::parse_f64(text)) {
        out.kind = Buffered::Kind::Float;
        out.f = *f;
      } else {
        text_value();
      }
      break;
    }
    case YamlEvent::Kind::SequenceStart:
    case YamlEvent::Kind::MappingStart: {
      const bool mapping = ev.kind == YamlEvent::Kind::MappingStart;
      const auto end_kind = mapping ? YamlEvent::Kind::MappingEnd : YamlEvent::Kind::SequenceEnd;
      if (auto ok = enter_collection(ev.position); !ok) return std::unexpected(ok.error());
      out.kind = mapping ? Buffered::Kind::Mapping : Buffered::Kind::Sequence;
      Result<void> body = [&]() -> Result<void> {
        for (std::size_t i = 0;; ++i) {
          auto next_event = peek();
          if (!next_event) return std::unexpected(std::move(next_event.error()));
          if ((*next_event)->kind == end_kind) return {};
          YamlPathStep step{YamlPathStep::Kind::Element, i, {}};
          // Each key is pushed just before its value, so items hold key0, value0, key1, value1 and
          // so on.
          if (mapping) {
            auto s = key_step();
            if (!s) return std::unexpected(std::move(s.error()));
            step = *s;
            auto key = read_buffered();
            if (!key) return std::unexpected(std::move(key.error()));
            out.items.push_back(std::move(*key));
          }
          path_.push_back(step);
          auto value = read_buffered();
          path_.pop_back();
          if (!value) return std::unexpected(std::move(value.error()));
          out.items.push_back(std::move(*value));
        }
      }();
      leave_collection();
      if (!body) return std::unexpected(attach_position(std::move(body.error()), ev.position));
      if (auto end = next(); !end) return std::unexpected(std::move(end.error()));
      break;
    }
    default: return std::unexpected(Error::of(Error::Kind::EndOfText));
  }
  resume_at(resume);
  return out;
}

YamlCursor::Result<Representation> YamlCursor::read(std::type_identity<Representation>) {
  auto value = read_buffered();
  if (!value) return std::unexpected(std::move(value.error()));
  // Values above this limit fall through to the no-match error, e.g. "9223372036854775808".
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  switch (value->kind) {
    case Buffered::Kind::Unsigned:
      if (value->u <= kMax) return Representation::of_fixed(static_cast<std::int64_t>(value->u));
      break;
    case Buffered::Kind::Signed:
      // Only parse_negative_i64 yields Signed, so "-0" becomes a fixed 0, while "-3" is refused.
      if (value->i < 0) return std::unexpected(custom("tensor dimensions must be non-negative"));
      return Representation::of_fixed(value->i);
    case Buffered::Kind::Text:
      // Quoted scalars buffer as text, so a quoted "5" becomes the symbol "5" rather than a fixed
      // size.
      if (value->text.empty()) return std::unexpected(custom("tensor symbols must not be empty"));
      return Representation::of_symbol(std::move(value->text));
    default: break;
  }
  return std::unexpected(custom("data did not match any variant of untagged enum Representation"));
}

// A lone integer within u32 range gives Scalar. Otherwise a mapping must give width and height
// once each, either by the text keys or by the integer keys 0 and 1, each within u32 range, e.g.
// {width: 640, height: 480, depth: 3} gives 640 by 480.
YamlCursor::Result<ImageSizeSpec> YamlCursor::read(std::type_identity<ImageSizeSpec>) {
  auto value = read_buffered();
  if (!value) return std::unexpected(std::move(value.error()));
  auto as_u32 = [](const Buffered& b) -> std::optional<std::uint32_t> {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (b.kind == Buffered::Kind::Unsigned && b.u <= kMax) return static_cast<std::uint32_t>(b.u);
    // A signed zero from "-0" is accepted as 0; negatives give nothing.
    if (b.kind == Buffered::Kind::Signed && b.i >= 0) return static_cast<std::uint32_t>(b.i);
    return std::nullopt;
  };
  if (auto single = as_u32(*value)) return ImageSizeSpec{ImageSizeSpec::Scalar{*single}};
  auto dimensions = [&]() -> std::optional<ImageSizeSpec::Dimensions> {
    if (value->kind != Buffered::Kind::Mapping) return std::nullopt;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    for (std::size_t i = 0; i + 1 < value->items.size(); i += 2) {
      const Buffered& key = value->items[i];
      std::optional<std::uint32_t>* slot = nullptr;
      if (key.kind == Buffered::Kind::Text) {
        if (key.text == "width") slot = &width;
        if (key.text == "height") slot = &height;
      } else if (key.kind == Buffered::Kind::Unsigned) {
        if (key.u == 0) slot = &width;
        if (key.u == 1) slot = &height;
      } else {
        return std::nullopt;
      }
      if (slot == nullptr) continue;
      // A repeated width or height fails the match rather than replacing the earlier value.
      if (slot->has_value()) return std::nullopt;
      *slot = as_u32(value->items[i + 1]);
      if (!slot->has_value()) return std::nullopt;
    }
    if (!width || !height) return std::nullopt;
    return ImageSizeSpec::Dimensions{*width, *height};
  }();
  if (dimensions) return ImageSizeSpec{*dimensions};
  return std::unexpected(custom("data did not match any variant of untagged enum ImageSizeSpec"));
}

}  // namespace corvane::metadata
