/*
 * Locates the files of a model package directory and reads them: the decoder graph, returned as
 * binary ONNX bytes even when it is stored in text format, the tokenizer and metadata files, and
 * the small JSON configurations that supply end-of-sequence ids and fill-in-the-middle tokens.
 * Each public reader wraps an unguarded worker in common::catch_exceptions. An exception from the
 * worker becomes a not_enough_memory error of that reader's own error type, with a fixed-text
 * fallback for when even that error cannot be built. Each file read is capped in size, and a
 * failed read is classified afterwards by a stat of the path. JSON values are walked with explicit
 * stacks instead of recursion.
 */
#include "engine/model_files.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/excerpt.h"
#include "common/file.h"
#include "common/keyed_hash.h"
#include "common/utf8.h"
#include "metadata/json_text_source.h"
#include "onnx/loader/text_format.h"
#include "onnx/std/text_format.h"

namespace corvane::engine::model_files {
namespace fs = std::filesystem;
using metadata::JsonValue;
using ort::OrtError;

namespace {

// Error category for a path that exists but is neither a regular file nor a directory; every code
// in it gives the same message.
class NotRegularFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane.file"; }
  std::string message(int) const override { return "not a regular file"; }
};

const std::error_category& not_regular_file_category() {
  // A function-local static gives one instance for the program's lifetime; std::error_category
  // compares by address, so codes made on different calls still compare equal.
  static const NotRegularFileCategory category;
  return category;
}

// The code classifies the failure for error types that carry only a code, and the message keeps
// the file reader's own text for those that also take one.
struct ReadFailure {
  std::error_code code;
  std::string message;
};

// A model file past its limit: the error types of model reading carry a code, not a text, so
// the code itself names the limit.
class ModelTooLargeCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane.model_size"; }
  std::string message(int) const override {
    return fmt::format("the file holds more than {} bytes, the most a model file may hold", onnx::kMaxModelFileBytes);
  }
};

std::error_code model_too_large() {
  static const ModelTooLargeCategory category;
  // The value 1 is the only code used in this category, and message() ignores it.
  return {1, category};
}

// Why reading `path` failed, as an error code for the error types that carry one.
std::error_code read_failure_code(const fs::path& path, const common::FileError& error) {
  // A too-large failure passes through unchanged so read_model_bytes_unguarded can swap it for
  // model_too_large; the stat below would only see a regular file and report io_error.
  if (error.code() == std::errc::file_too_large) return error.code();
  struct stat st {};
  // stat follows symbolic links, so a link is classified by its target; when stat itself fails,
  // such as for a vanished path, its errno becomes the code.
  if (::stat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return {1, not_regular_file_category()};
  // A regular file that still could not be read.
  return std::make_error_code(std::errc::io_error);
}

std::expected<std::string, ReadFailure> read_file(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = common::read_regular_file(path, max_bytes);
  if (bytes) return std::move(*bytes);
  return std::unexpected(ReadFailure{read_failure_code(path, bytes.error()), bytes.error().message()});
}

// The existence test for every package file: a directory or special file with the expected name
// does not count.
bool is_package_file(const fs::path& path) { return common::check_regular_file(path).has_value(); }

// Both parts view the string handed to split_extension, so that string must outlive them;
// is_onnx_model_file keeps the file name in a local std::string for this reason.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

// Splits a file name at its last dot; a name that starts with its only dot has no extension.
NameParts split_extension(std::string_view name) {
  // Without this, ".." would split at its last dot into the stem "." and an empty extension.
  if (name == "..") return {name, std::nullopt};
  const auto dot = name.rfind('.');
  // For example, "model.onnx" gives stem "model" and extension "onnx", ".onnx" gives no extension,
  // "a.onnx.textproto" gives stem "a.onnx", and "model." gives an empty extension.
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool extension_is(std::optional<std::string_view> ext, std::string_view wanted) {
  // An absent extension never matches, even when `wanted` is empty.
  return ext && common::equals_ignore_ascii_case(*ext, wanted);
}

std::optional<std::string_view> extension_of(const std::string& file_name) {
  return split_extension(file_name).extension;
}


// Where text stops being UTF-8, in the words of the standard decoder: the bad sequence's
// length when a byte breaks it, or an incomplete sequence cut off by the end of the text.
std::optional<std::string> utf8_error(std::string_view text) {
  std::size_t pos = 0;
  // The loop relies on next_code_point advancing `pos` past each well-formed code point and
  // returning false at the first one it rejects, so `pos` ends at the offending lead byte.
  while (pos < text.size() && common::next_code_point(text, pos)) {
  }
  // The whole text decoded, so it is valid UTF-8.
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t width = 0;
  // lo and hi bound only the second byte: E0 and F0 raise lo to exclude overlong forms, ED lowers
  // hi to exclude surrogates, and F4 lowers hi to stay at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // Any other lead byte (a continuation byte, C0, C1, F5 to FF) keeps width 0, so the loop does
  // not run and the sequence is reported as 1 byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  std::size_t bad_len = 1;
  for (std::size_t i = 1; width != 0 && i < width; ++i) {
    // The text ends inside a sequence whose bytes so far fit. For example, the text E2 82 reaches
    // index 2 and gives "incomplete utf-8 byte sequence from index 0".
    if (pos + i >= text.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
    const unsigned char b = byte(pos + i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
    // bad_len counts the lead byte plus the continuation bytes that fit. For E2 82 41, byte 82
    // fits and gives 2, then 41 breaks, giving "invalid utf-8 sequence of 2 bytes from index 0".
    bad_len = i + 1;
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad_len, pos);
}

// One JSON document through the package's bounded reader; the error is the reader's message
// with its position.
std::expected<JsonValue, std::string> parse_json(std::string_view text) {
  auto document = metadata::read_json_value_text(text);
  if (!document) return std::unexpected(document.error().to_string());
  return std::move(*document);
}

// What an exception inside a reader of `path` becomes (memory exhaustion, in practice).
OrtError out_of_memory(const fs::path& path, std::string_view what) {
  // The exception text is kept after the displayed path.
  return OrtError::io(std::make_error_code(std::errc::not_enough_memory),
                      fmt::format("failed to read {}: {}", common::display_path(path), what));
}

// The error of a read whose own error could not be built: memory is still exhausted.
OrtError exhausted() noexcept {
  // Built only from the fixed kOutOfMemory text, with no path and no formatting.
  return OrtError::io(std::make_error_code(std::errc::not_enough_memory), std::string(common::kOutOfMemory));
}

// Appends ids not yet in the list, in first-seen order. A file may list millions of ids: a set
// of what the list holds keeps each addition constant time, and its keyed hash keeps crafted
// ids from piling into one bucket.
class UniqueIds {
 public:
  // Holds a reference to the caller's vector, which must outlive this object. Entries already in
  // the list seed `seen_`, so they are never appended again, though duplicates already present
  // stay.
  explicit UniqueIds(std::vector<std::uint32_t>& ids) : ids_(ids) {
    seen_.reserve(ids.size());
    seen_.insert(ids.begin(), ids.end());
  }
  void add(std::uint32_t id) {
    // insert reports a new element only for an unseen id, so the list grows in first-seen order.
    if (seen_.insert(id).second) ids_.push_back(id);
  }

 private:
  struct Hash {
    common::KeyedHash keyed;
    std::size_t operator()(std::uint32_t id) const noexcept {
      // The id's bytes are laid out low byte first by shifts, so the hash input does not depend on
      // the host's byte order.
      const char bytes[4] = {static_cast<char>(id), static_cast<char>(id >> 8), static_cast<char>(id >> 16),
                             static_cast<char>(id >> 24)};
      return keyed(std::string_view(bytes, sizeof bytes));
    }
  };
  std::vector<std::uint32_t>& ids_;
  std::unordered_set<std::uint32_t, Hash> seen_;
};

const JsonValue* member(const JsonValue& document, std::string_view name) {
  // A non-object has no members and gives nullptr, so callers may look up "content" on an
  // eos_token of any type.
  if (!document.is_object()) return nullptr;
  auto it = document.find(name);
  return it == document.end() ? nullptr : &*it;
}

}  // namespace

bool has_textproto_extension(const fs::path& path) {
  return extension_is(extension_of(path.filename().native()), "textproto");
}

bool is_onnx_model_file(const fs::path& path) {
  // A regular file is required first, so a directory named "x.onnx" is never a model file.
  if (!is_package_file(path)) return false;
  const std::string name = path.filename().native();
  const auto parts = split_extension(name);
  if (extension_is(parts.extension, "onnx")) return true;
  // For example, "m.onnx.textproto" qualifies, while "m.textproto" does not.
  return extension_is(parts.extension, "textproto") &&
         extension_is(split_extension(parts.stem).extension, "onnx");
}

ort::Result<fs::path> find_decoder_graph(const fs::path& dir) {
  // The fixed names win before any listing, and the binary name is checked before the text one.
  for (const char* name : {"decoder.onnx", "decoder.onnx.textproto"}) {
    auto path = dir / name;
    if (is_package_file(path)) return path;
  }

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be opened fails with the iterator's error code.
  if (ec) return std::unexpected(OrtError::io(ec));
  std::vector<fs::path> candidates;
  // An entry that cannot be read ends the listing; what was listed still counts.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Each candidate is joined from `dir` and the entry's file name, so every candidate shares one
    // prefix and the twin lookup below compares full paths like with like.
    auto path = dir / it->path().filename();
    if (is_onnx_model_file(path)) candidates.push_back(std::move(path));
  }
  // Sorting makes the error's listing independent of the order in which directory entries arrive.
  std::sort(candidates.begin(), candidates.end());

  // A text-format graph beside its binary twin does not count. A hostile directory may hold
  // many graphs: the binary ones are looked up in a set, not searched for each text one.
  common::KeyedStringSet binaries;
  for (const auto& candidate : candidates) {
    if (extension_is(extension_of(candidate.filename().native()), "onnx")) binaries.insert(candidate.native());
  }
  std::vector<fs::path> remaining;
  for (const auto& candidate : candidates) {
    const std::string name = candidate.filename().native();
    const auto parts = split_extension(name);
    // For example, "m.onnx.textproto" has stem "m.onnx" and is dropped when dir/"m.onnx" is among
    // the binaries.
    const bool twin = extension_is(parts.extension, "textproto") &&
                      binaries.contains((candidate.parent_path() / std::string(parts.stem)).native());
    if (!twin) remaining.push_back(candidate);
  }

  // Exactly one graph remains, so it is the decoder.
  if (remaining.size() == 1) return std::move(remaining.front());
  const std::string shown = common::display_path(dir);
  if (remaining.empty()) {
    return std::unexpected(OrtError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                                        fmt::format("no .onnx model found in {}", shown)));
  }
  const std::string listed = "[" +
                             common::join_bounded(remaining, ", ",
                                                  [](const fs::path& path) {
                                                    return common::debug_quoted(common::display_path(path));
                                                  }) +
                             "]";
  return std::unexpected(OrtError::invalid_argument(
      fmt::format("multiple .onnx files found in {}; expected decoder.onnx or exactly one .onnx file: {}",
                  shown, listed)));
}

ort::Result<ModelFiles> resolve_model_dir(const fs::path& dir) {
  const std::string shown = common::display_path(dir);
  std::error_code ec;
  // An error from is_directory is reported the same way as a path that is not a directory.
  if (!fs::is_directory(dir, ec)) {
    return std::unexpected(OrtError::invalid_argument(fmt::format("model directory does not exist: {}", shown)));
  }
  ModelFiles files;
  files.model_dir = dir;
  files.tokenizer_path = dir / "tokenizer.json";
  if (!is_package_file(files.tokenizer_path)) {
    return std::unexpected(OrtError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                                        fmt::format("tokenizer.json not found in {}", shown)));
  }
  auto decoder = find_decoder_graph(dir);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  files.decoder_path = std::move(*decoder);
  // The first name in kMetadataFileNames that is a regular file wins, and any later ones are
  // ignored.
  for (std::string_view name : metadata::metadata_loader::kMetadataFileNames) {
    auto path = dir / name;
    if (is_package_file(path)) {
      files.metadata_path = std::move(path);
      break;
    }
  }
  if (files.metadata_path) {
    // A metadata error is stored in `files.metadata` rather than failing resolution. The
    // speculator loader receives the parsed result, so the file is not read twice.
    files.metadata = metadata::metadata_loader::read_inference_metadata(*files.metadata_path);
    files.speculator = metadata::metadata_loader::load_speculator_spec(dir, *files.metadata_path, *files.metadata);
  } else {
    files.speculator = metadata::metadata_loader::load_speculator_spec(dir);
  }
  return files;
}

namespace {

std::expected<std::string, onnx::loader::LoadError> read_model_bytes_unguarded(const fs::path& path) {
  auto bytes = read_file(path, onnx::kMaxModelFileBytes);
  if (!bytes) {
    // The generic too-large code is replaced by one whose message names kMaxModelFileBytes.
    const auto code = bytes.error().code == std::errc::file_too_large ? model_too_large() : bytes.error().code;
    return std::unexpected(onnx::loader::LoadError::Io{path, code});
  }
  // Binary graphs are returned as read, with no content check.
  if (!has_textproto_extension(path)) return std::move(*bytes);
  // UTF-8 is checked before conversion, so a bad byte is reported with its index.
  if (auto bad = utf8_error(*bytes)) {
    return std::unexpected(onnx::loader::LoadError::TextProtoParse{"model is not valid UTF-8: " + *bad});
  }
  auto binary = onnx::loader::textproto_to_model_bytes(*bytes);
  if (!binary) return std::unexpected(std::move(binary.error()));
  return std::string(binary->begin(), binary->end());
}

}  // namespace

namespace {

ort::Result<JsonValue> read_json_file_unguarded(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = read_file(path, max_bytes);
  // Both the classified code and the reader's message are kept.
  if (!bytes) return std::unexpected(OrtError::io(bytes.error().code, bytes.error().message));
  auto document = parse_json(*bytes);
  if (!document) {
    return std::unexpected(OrtError::invalid_argument(
        fmt::format("invalid JSON in {}: {}", common::display_path(path), document.error())));
  }
  return std::move(*document);
}

}  // namespace

void collect_eos_token_ids(const JsonValue* value, std::vector<std::uint32_t>& ids) {
  // An absent member adds nothing.
  if (value == nullptr) return;
  UniqueIds unique(ids);
  // Arrays may nest arbitrarily deep in a hostile file: walk them without recursion.
  std::vector<const JsonValue*> pending{value};
  // Children are pushed in reverse, so the first child is popped first and ids come out in
  // document order: [1,[2,3],4] gives 1, 2, 3, 4.
  while (!pending.empty()) {
    const JsonValue* v = pending.back();
    pending.pop_back();
    if (v->is_number_unsigned()) {
      const auto n = v->get<std::uint64_t>();
      // Only values the JsonValue reports as unsigned integers count; those above 2^32 - 1, and
      // values of any other type, are skipped.
      if (n <= 0xFFFF'FFFFull) unique.add(static_cast<std::uint32_t>(n));
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    }
  }
}

namespace {

ort::Result<std::vector<std::uint32_t>> discover_eos_token_ids_unguarded(const fs::path& tokenizer_path,
                                                                         const tokenizer::Tokenizer& tokenizer) {
  fs::path dir = tokenizer_path.parent_path();
  // A bare file name has no directory part, so its siblings are looked up in the current
  // directory.
  if (dir.empty()) dir = ".";
  std::vector<std::uint32_t> ids;

  if (const auto path = dir / "generation_config.json"; is_package_file(path)) {
    // An absent file is skipped, but one that exists and fails to read or parse fails the whole
    // discovery.
    auto document = read_json_file(path, kMaxConfigJsonBytes);
    if (!document) return std::unexpected(std::move(document.error()));
    collect_eos_token_ids(member(*document, "eos_token_id"), ids);
  }

  if (const auto path = dir / "tokenizer_config.json"; is_package_file(path)) {
    auto document = read_json_file(path, kMaxConfigJsonBytes);
    if (!document) return std::unexpected(std::move(document.error()));
    std::optional<std::string> text;
    // eos_token may be a plain string or an object whose "content" member holds the string.
    if (const auto* eos = member(*document, "eos_token")) {
      if (eos->is_string()) {
        text = eos->get<std::string>();
      } else if (const auto* content = member(*eos, "content"); content && content->is_string()) {
        text = content->get<std::string>();
      }
    }
    if (text) {
      // A text that is not in the vocabulary adds nothing.
      if (auto id = tokenizer.token_to_id(*text)) UniqueIds(ids).add(*id);
    }
  }

  // The well-known texts are tried only when neither configuration gave an id; every one found in
  // the vocabulary is added, in this order.
  if (ids.empty()) {
    UniqueIds unique(ids);
    for (const char* token : {"<|endoftext|>", "</s>", "<eos>", "[EOS]"}) {
      if (auto id = tokenizer.token_to_id(token)) unique.add(*id);
    }
  }
  return ids;
}

}  // namespace

namespace {

std::expected<std::optional<FimTokens>, EngineError> read_tokenizer_config_unguarded(const fs::path& dir) {
  const fs::path path = dir / "tokenizer_config.json";
  // With no file there are no tokens, and no error.
  if (!is_package_file(path)) return std::nullopt;
  const std::string shown = common::display_path(path);
  // The file is read directly rather than through read_json_file, so the FileError is nested
  // inside the EngineError.
  auto bytes = common::read_regular_file(path, kMaxConfigJsonBytes);
  if (!bytes) return std::unexpected(EngineError(fmt::format("failed to read {}", shown), bytes.error()));
  auto document = parse_json(*bytes);
  if (!document) {
    return std::unexpected(
        EngineError(fmt::format("invalid JSON in {}", shown), EngineError(document.error())));
  }
  return detect_fim_tokens(*document);
}

}  // namespace

std::optional<FimTokens> detect_fim_tokens(const JsonValue& document) {
  // All three texts must occur somewhere in the document's strings. The match is by substring, so
  // a text inside a longer string also counts.
  const auto complete = [&](std::string_view a, std::string_view b, std::string_view c) {
    return json_contains_string(document, a) && json_contains_string(document, b) &&
           json_contains_string(document, c);
  };
  // The <|fim_...|> set is tried first, so it wins when both sets are complete.
  if (complete("<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>")) {
    return FimTokens{"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>"};
  }
  if (complete("<PRE>", "<SUF>", "<MID>")) return FimTokens{"<PRE>", "<SUF>", "<MID>"};
  return std::nullopt;
}

bool json_contains_string(const JsonValue& value, std::string_view text) {
  std::vector<const JsonValue*> pending{&value};
  while (!pending.empty()) {
    const JsonValue* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      // The search is by substring, so an empty `text` matches any string; a value holding no
      // strings gives false.
      if (v->get_ref<const std::string&>().find(text) != std::string::npos) return true;
    } else if (v->is_array() || v->is_object()) {
      // Values only: iterating an object yields its member values, never the names.
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    }
  }
  return false;
}

std::expected<std::string, onnx::loader::LoadError> read_model_bytes(const fs::path& path) {
  using Result = std::expected<std::string, onnx::loader::LoadError>;
  // An exception from the worker becomes an Io error with not_enough_memory for this path; the
  // noexcept fallback leaves the path empty.
  return common::catch_exceptions([&]() -> Result { return read_model_bytes_unguarded(path); },
                                  [&](std::string_view) -> Result {
                                    return std::unexpected(onnx::loader::LoadError::Io{
                                        path, std::make_error_code(std::errc::not_enough_memory)});
                                  },
                                  []() noexcept -> Result {
                                    return std::unexpected(onnx::loader::LoadError::Io{
                                        {}, std::make_error_code(std::errc::not_enough_memory)});
                                  });
}

ort::Result<JsonValue> read_json_file(const fs::path& path, std::uint64_t max_bytes) {
  return common::catch_exceptions([&] { return read_json_file_unguarded(path, max_bytes); },
                                  [&](std::string_view what) -> ort::Result<JsonValue> {
                                    return std::unexpected(out_of_memory(path, what));
                                  },
                                  []() noexcept -> ort::Result<JsonValue> { return std::unexpected(exhausted()); });
}

ort::Result<std::vector<std::uint32_t>> discover_eos_token_ids(const fs::path& tokenizer_path,
                                                               const tokenizer::Tokenizer& tokenizer) {
  return common::catch_exceptions(
      [&] { return discover_eos_token_ids_unguarded(tokenizer_path, tokenizer); },
      [&](std::string_view what) -> ort::Result<std::vector<std::uint32_t>> {
        // The error names the tokenizer's directory, not one configuration file.
        return std::unexpected(out_of_memory(tokenizer_path.parent_path(), what));
      },
      []() noexcept -> ort::Result<std::vector<std::uint32_t>> { return std::unexpected(exhausted()); });
}

std::expected<std::optional<FimTokens>, EngineError> read_tokenizer_config(const fs::path& dir) {
  using Result = std::expected<std::optional<FimTokens>, EngineError>;
  return common::catch_exceptions([&] { return read_tokenizer_config_unguarded(dir); },
                                  [&](std::string_view what) -> Result {
                                    return std::unexpected(EngineError(fmt::format(
                                        "failed to read {}: {}",
                                        common::display_path(dir / "tokenizer_config.json"), what)));
                                  },
                                  []() noexcept -> Result {
                                    // The noexcept fallback uses only the fixed out-of-memory
                                    // text.
                                    return std::unexpected(EngineError(std::string(common::kOutOfMemory)));
                                  });
}

}  // namespace corvane::engine::model_files
