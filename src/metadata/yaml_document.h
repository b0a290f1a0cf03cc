#pragma once

// The YAML side of the metadata readers: the events of the first document of a text (libyaml
// does the parsing), anchors resolved to event indexes, and the reader's error with its
// rendering.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::metadata {

// Counted from 0; the column counts characters.
struct YamlPosition {
  std::uint64_t index = 0;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  bool is_start() const { return line == 0 && column == 0; }
  bool operator==(const YamlPosition&) const = default;
};

class YamlReadError {
 public:
  enum class Kind : std::uint8_t {
    Syntax,
    Message,
    EndOfText,
    MoreThanOneDocument,
    RecursionLimit,
    RepetitionLimit,
    UnknownAnchor,
  };

  static YamlReadError message(std::string text) { return {Kind::Message, std::move(text)}; }
  static YamlReadError of(Kind kind, YamlPosition position = {}) {
    YamlReadError e{kind, {}};
    e.position_ = position;
    return e;
  }
  // `offset`: the byte offset written when the problem has no line and column.
  static YamlReadError syntax(std::string problem, YamlPosition problem_position,
                              std::uint64_t offset, std::optional<std::string> context,
                              YamlPosition context_position);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool has_position() const { return position_.has_value(); }

  // A Message without a position takes this one and the rendered path; anything else is kept.
  YamlReadError with_position(YamlPosition position, std::string path) &&;

  std::string to_string() const;

 private:
  YamlReadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<YamlPosition> position_;
  std::string path_;
  std::uint64_t offset_ = 0;
  std::optional<std::string> context_;
  YamlPosition context_position_;
};

struct YamlEvent {
  enum class Kind : std::uint8_t {
    Scalar,
    Alias,
    SequenceStart,
    SequenceEnd,
    MappingStart,
    MappingEnd,
    Void,  // a document without any node
  };
  enum class Style : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

  Kind kind = Kind::Void;
  Style style = Style::Plain;
  std::string text;                // Scalar
  std::optional<std::string> tag;  // Scalar, SequenceStart, MappingStart; in full form
  std::size_t anchor = 0;          // Alias: index into YamlDocument::aliases
  YamlPosition position;

  bool is_plain_empty() const {
    return kind == Kind::Void || (kind == Kind::Scalar && style == Style::Plain && text.empty());
  }
};

struct YamlDocument {
  std::vector<YamlEvent> events;
  std::vector<std::size_t> aliases;  // anchor identifier -> index of the node's first event
  std::optional<YamlReadError> error;  // what cut the event list short
};

// The documents of one text, loaded one at a time.
class YamlStream {
 public:
  // Collections open at once beyond which the events are not read on: far above any real
  // document (and the readers' own depth limit), and low enough that the parser's work, which
  // grows with the nesting of flow collections, stays in proportion to the text.
  static constexpr std::size_t kMaxEventDepth = 256;

  explicit YamlStream(std::string_view text);
  ~YamlStream();
  YamlStream(const YamlStream&) = delete;
  YamlStream& operator=(const YamlStream&) = delete;

  // The next document; the first call always gives one (an empty text gives the Void event).
  // Nothing once the stream has ended. A collection opened kMaxEventDepth deep cuts the
  // document there with the recursion-limit error at its start.
  std::optional<YamlDocument> next_document();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::size_t documents_ = 0;
};

}  // namespace corvane::metadata
