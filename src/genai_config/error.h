#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace corvane::genai_config {

// The error of the genai_config conversion; to_string() gives its display text.
class GenAiConfigError {
 public:
  enum class Kind : std::uint8_t {
    Read,              // the file cannot be read or is not UTF-8
    Parse,             // the JSON reader or the schema reader refused the text or the tree
    MissingSemantics,  // the graph and the file do not describe the KV tensors consistently
    Invalid,           // a value the conversion cannot use: a template without %d, a huge count
  };

  static GenAiConfigError read(std::string io_description) {
    return {Kind::Read, std::move(io_description)};
  }
  static GenAiConfigError parse(std::string reader_message) {
    return {Kind::Parse, std::move(reader_message)};
  }
  static GenAiConfigError missing_semantics(std::string what) {
    return {Kind::MissingSemantics, std::move(what)};
  }
  // `path` names the key, e.g. "model.decoder.inputs.past_key_names".
  static GenAiConfigError invalid_template(const std::string& path, const std::string& tmpl);
  static GenAiConfigError too_many_layers(std::uint64_t count, std::uint64_t limit);
  static GenAiConfigError too_long_names(std::uint64_t layers, std::uint64_t limit);

  Kind kind() const { return kind_; }
  // The I/O description, the reader's message, the missing semantics or the template's problem.
  const std::string& detail() const { return detail_; }
  std::string to_string() const;

  bool operator==(const GenAiConfigError&) const = default;

 private:
  GenAiConfigError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace corvane::genai_config
