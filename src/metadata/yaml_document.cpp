/*
 * Turns a YAML text into event lists, one document at a time, using libyaml, and renders the
 * errors met while doing so. YamlStream owns a Parser wrapper around libyaml's parser. Each
 * next_document call pulls events until a document end or stream end, copies each one into a
 * YamlEvent, records anchors as indexes into the event list and counts open collections. A libyaml
 * failure or too deep nesting stores the error in YamlDocument::error and releases the parser, so
 * every later call returns nothing. YamlReadError keeps a kind, a text, an optional position and,
 * for syntax errors, libyaml's context; to_string assembles the final message.
 */
#include "metadata/yaml_document.h"

#include <map>

#include <fmt/format.h>
#include <yaml.h>

namespace corvane::metadata {
namespace {

// libyaml marks count from 0; they are widened unchanged, and the one-based numbering is added
// only when a message is rendered.
YamlPosition position_of(const yaml_mark_t& mark) {
  return {static_cast<std::uint64_t>(mark.index), static_cast<std::uint64_t>(mark.line),
          static_cast<std::uint64_t>(mark.column)};
}

std::string at(const YamlPosition& p) {
  return fmt::format("line {} column {}", p.line + 1, p.column + 1);
}

// libyaml leaves the tag pointer null when a node carries no tag, so "no tag" stays apart from any
// tag text; the copy stops at the first NUL.
std::optional<std::string> text_or_none(const yaml_char_t* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text));
}

// Any style not listed, including libyaml's any-style value, counts as Plain.
YamlEvent::Style style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return YamlEvent::Style::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return YamlEvent::Style::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return YamlEvent::Style::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return YamlEvent::Style::Folded;
    default: return YamlEvent::Style::Plain;
  }
}

}  // namespace

// The offset is kept beside the position because reader errors arrive with no usable line and
// column (see Parser::error), and to_string then falls back to it.
YamlReadError YamlReadError::syntax(std::string problem, YamlPosition problem_position,
                                    std::uint64_t offset, std::optional<std::string> context,
                                    YamlPosition context_position) {
  YamlReadError e{Kind::Syntax, std::move(problem)};
  e.position_ = problem_position;
  e.offset_ = offset;
  e.context_ = std::move(context);
  e.context_position_ = context_position;
  return e;
}

// Only a Message that has no position yet takes this position and path, so as an error travels
// outward through nested reads the innermost location wins; syntax and limit errors pass through
// untouched.
YamlReadError YamlReadError::with_position(YamlPosition position, std::string path) && {
  if (kind_ == Kind::Message && !position_) {
    position_ = position;
    path_ = std::move(path);
  }
  return std::move(*this);
}

std::string YamlReadError::to_string() const {
  const bool positioned = position_ && !position_->is_start();
  switch (kind_) {
    case Kind::Message: {
      std::string out;
      if (position_ && !path_.empty() && path_ != ".") out = path_ + ": ";
      out += text_;
      if (positioned) out += " at " + at(*position_);
      return out;
    }
    case Kind::RecursionLimit:
    case Kind::UnknownAnchor: {
      std::string out =
          kind_ == Kind::RecursionLimit ? "recursion limit exceeded" : "unknown anchor";
      if (positioned) out += " at " + at(*position_);
      return out;
    }
    case Kind::EndOfText: return "EOF while parsing a value";
    case Kind::MoreThanOneDocument:
      return "deserializing from YAML containing more than one document is not supported";
    case Kind::RepetitionLimit: return "repetition limit exceeded";
    case Kind::Syntax: {
      std::string out = text_;
      if (positioned) {
        out += " at " + at(*position_);
      } else if (offset_ != 0) {
        out += fmt::format(" at position {}", offset_);
      }
      if (context_) {
        out += ", " + *context_;
        // The context position is printed only when it differs from the problem position, so the
        // same location is not written twice.
        const bool differs = !position_ || context_position_.line != position_->line ||
                             context_position_.column != position_->column;
        if (!context_position_.is_start() && differs) out += " at " + at(context_position_);
      }
      return out;
    }
  }
  // Reached only if kind_ holds a value outside the enumerators handled above.
  return text_;
}

// libyaml reads the text in place, so the text handed to YamlStream must outlive it. live records
// whether the libyaml parser needs deleting; release clears it, so an early release followed by
// the destructor deletes only once.
struct YamlStream::Parser {
  yaml_parser_t parser{};
  bool live = false;

  explicit Parser(std::string_view text) {
    // On a failed initialisation live stays false, and next_document reports a single setup error.
    if (yaml_parser_initialize(&parser) == 0) return;
    live = true;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { release(); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  void release() {
    if (live) yaml_parser_delete(&parser);
    live = false;
  }

  YamlReadError error() const {
    std::string problem = parser.problem != nullptr ? parser.problem : "unknown YAML error";
    // The reader's UTF-8 complaints, in the wording of the scanner's other messages.
    if (problem == "invalid leading UTF-8 octet") problem = "found an incorrect leading UTF-8 octet";
    if (problem == "invalid trailing UTF-8 octet") {
      problem = "found an incorrect trailing UTF-8 octet";
    }
    YamlPosition problem_position = position_of(parser.problem_mark);
    std::uint64_t offset = problem_position.index;
    // For reader errors libyaml fills problem_offset rather than a usable mark, so the position is
    // cleared and to_string prints "at position N" from the offset.
    if (parser.error == YAML_READER_ERROR) {
      problem_position = {};
      offset = static_cast<std::uint64_t>(parser.problem_offset);
    }
    std::optional<std::string> context;
    if (parser.context != nullptr) context = parser.context;
    return YamlReadError::syntax(problem, problem_position, offset, std::move(context),
                                 position_of(parser.context_mark));
  }
};

// Owns one libyaml event for the time it is looked at.
struct EventHolder {
  // Declared inside the loop, so each event is freed at the end of its iteration, after its data
  // has been copied into a YamlEvent; filled is set only after a successful parse.
  yaml_event_t event{};
  bool filled = false;
  ~EventHolder() {
    if (filled) yaml_event_delete(&event);
  }
};

YamlStream::YamlStream(std::string_view text) : parser_(std::make_unique<Parser>(text)) {}
YamlStream::~YamlStream() = default;

std::optional<YamlDocument> YamlStream::next_document() {
  if (!parser_->live) {
    // A parser that could not even be set up still owes the first call a document.
    if (documents_++ > 0) return std::nullopt;
    YamlDocument doc;
    doc.error = YamlReadError::syntax("could not initialise the YAML parser", {}, 0,
                                      std::nullopt, {});
    return doc;
  }
  YamlDocument doc;
  // Only the first call turns an empty stream into a Void event; a later call that meets the
  // stream end returns nothing.
  const bool first = documents_++ == 0;
  // Anchor name to index in doc.aliases; built fresh on each call, so anchors never reach into a
  // later document. Reusing a name overwrites the entry, so later aliases see the newest node
  // while earlier aliases keep the index they already resolved.
  std::map<std::string, std::size_t> anchors;
  // Past the depth bound the document ends with the recursion-limit error, and the parser is not
  // asked for more.
  std::size_t open_collections = 0;
  // The count goes up before the test, so with kMaxEventDepth 256 the 257th nested start event
  // ends the document, keeping the events read so far and placing the error at that event.
  auto enter_collection = [&](YamlPosition at) -> std::optional<YamlDocument> {
    if (++open_collections <= kMaxEventDepth) return std::nullopt;
    doc.error = YamlReadError::of(YamlReadError::Kind::RecursionLimit, at);
    parser_->release();
    return std::move(doc);
  };
  // The node's first event index is events.size() before that event is pushed, since the caller
  // pushes it at the end of the iteration.
  auto record_anchor = [&](const yaml_char_t* anchor) {
    if (anchor == nullptr) return;
    anchors[reinterpret_cast<const char*>(anchor)] = doc.aliases.size();
    doc.aliases.push_back(doc.events.size());
  };
  for (;;) {
    EventHolder holder;
    if (yaml_parser_parse(&parser_->parser, &holder.event) == 0) {
      doc.error = parser_->error();
      parser_->release();
      return doc;
    }
    holder.filled = true;
    const yaml_event_t& ev = holder.event;
    YamlEvent out;
    out.position = position_of(ev.start_mark);
    switch (ev.type) {
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT: continue;
      case YAML_STREAM_END_EVENT:
        parser_->release();
        if (!first) return std::nullopt;
        // A stream holding no node still yields one document, made of a single Void event.
        if (doc.events.empty()) {
          out.kind = YamlEvent::Kind::Void;
          doc.events.push_back(std::move(out));
        }
        return doc;
      // The parser stays live, so the next call continues with the following document.
      case YAML_DOCUMENT_END_EVENT: return doc;
      case YAML_ALIAS_EVENT: {
        const auto found =
            anchors.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
        // An alias naming no anchor seen earlier in this document ends it with UnknownAnchor at
        // the alias.
        if (found == anchors.end()) {
          doc.error = YamlReadError::of(YamlReadError::Kind::UnknownAnchor, out.position);
          return doc;
        }
        out.kind = YamlEvent::Kind::Alias;
        out.anchor = found->second;
        break;
      }
      case YAML_SCALAR_EVENT:
        record_anchor(ev.data.scalar.anchor);
        out.kind = YamlEvent::Kind::Scalar;
        // Copied by length, so a value containing NUL characters keeps all of its bytes.
        out.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value),
                        ev.data.scalar.length);
        out.tag = text_or_none(ev.data.scalar.tag);
        out.style = style_of(ev.data.scalar.style);
        break;
      case YAML_SEQUENCE_START_EVENT:
        if (auto cut = enter_collection(out.position)) return std::move(*cut);
        record_anchor(ev.data.sequence_start.anchor);
        out.kind = YamlEvent::Kind::SequenceStart;
        out.tag = text_or_none(ev.data.sequence_start.tag);
        break;
      case YAML_MAPPING_START_EVENT:
        if (auto cut = enter_collection(out.position)) return std::move(*cut);
        record_anchor(ev.data.mapping_start.anchor);
        out.kind = YamlEvent::Kind::MappingStart;
        out.tag = text_or_none(ev.data.mapping_start.tag);
        break;
      case YAML_SEQUENCE_END_EVENT:
        // libyaml delivers end events balanced against their start events, so the count only
        // returns toward zero.
        --open_collections;
        out.kind = YamlEvent::Kind::SequenceEnd;
        break;
      case YAML_MAPPING_END_EVENT:
        --open_collections;
        out.kind = YamlEvent::Kind::MappingEnd;
        break;
    }
    doc.events.push_back(std::move(out));
  }
}

}  // namespace corvane::metadata
