#pragma once

// A tokenizer read from a tokenizer.json file: encoding, decoding, vocabulary lookups and
// streaming detokenization. Every operation is const and safe to call from several threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/pipeline.h"

namespace corvane::tokenizer {

enum class TokenizerErrorKind {
  Load,                 // the file cannot be read, is not JSON, or holds an unsupported component
  InvalidInput,         // the text to encode is not valid UTF-8
  MissingUnknownToken,  // the text needs the model's unknown token, which the file lacks
  PatternSearch,        // a pattern of the file fails on the text, e.g. needs more backtracking
                        // than the text's length allows (SearchWork in regex.h)
  StageOutput,          // the file's stages would write more than the text's length allows
                        // (SearchWork in regex.h)
  UnknownId,            // an id that is not in the vocabulary
};

class TokenizerError {
 public:
  TokenizerError(TokenizerErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}
  TokenizerErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }

 private:
  TokenizerErrorKind kind_;
  std::string message_;
};

template <typename T>
using TokenizerResult = std::expected<T, TokenizerError>;

class StreamDecoder;

// The most bytes of a tokenizer.json file that are read. The largest real ones hold 30-40 MB (a
// vocabulary of a few hundred thousand tokens with its merges); this leaves room for vocabularies
// several times that, and refuses what is no tokenizer file at all (a link to an endless special
// file, a huge sparse file) after reading at most this much.
inline constexpr std::uint64_t kMaxTokenizerJsonBytes = std::uint64_t{256} << 20;

class Tokenizer {
 public:
  // Neither load lets an exception out: running out of memory is a Load error naming the file.
  static TokenizerResult<Tokenizer> from_file(const std::filesystem::path& path);
  // `source` names the document in error messages (a file name).
  static TokenizerResult<Tokenizer> from_json(std::string_view json_text,
                                              std::string_view source = "tokenizer.json");

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The ids of `text`; with `add_special_tokens` the post-processor adds its tokens (BOS...).
  TokenizerResult<std::vector<TokenId>> encode(std::string_view text,
                                               bool add_special_tokens = true) const;
  // The text of `ids`; special added tokens are left out when `skip_special_tokens` is set.
  TokenizerResult<std::string> decode(std::span<const TokenId> ids,
                                      bool skip_special_tokens = true) const;

  std::optional<TokenId> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(TokenId id) const;
  // Largest id + 1, added tokens included.
  std::size_t vocab_size() const;
  // Whether `id` is an added token marked special.
  bool is_special(TokenId id) const;
  // The bytes that `id` stands for in generated text: byte-level characters mapped back to
  // their bytes, "<0xNN>" byte tokens as that byte, the metaspace character as a space, the
  // continuing-subword prefix dropped, as the decoder treats the token (added tokens too).
  TokenizerResult<std::string> token_bytes(TokenId id) const;

  // Starts incremental detokenization of a sequence of generated ids.
  StreamDecoder stream(bool skip_special_tokens = true) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  static TokenizerResult<Tokenizer> load_json(std::string_view json_text, std::string_view source);
  std::unique_ptr<Impl> impl_;
  friend class StreamDecoder;
};

// Incremental detokenization: each `step` returns the text the new id adds to the decode of all
// ids so far, holding back text that later ids can still change: the first bytes of a
// character that later ids can complete (or the replacement character standing for them). A
// replacement character for bytes that no later id can make UTF-8 goes out at once.
// `finish` returns what is held back.
// The pieces of all steps plus `finish` are exactly the decode of all ids.
class StreamDecoder {
 public:
  explicit StreamDecoder(const Tokenizer& tokenizer, bool skip_special_tokens = true);

  TokenizerResult<std::string> step(TokenId id);
  TokenizerResult<std::string> finish();

  std::span<const TokenId> ids() const { return ids_; }

 private:
  TokenizerResult<std::string> decode_window(std::size_t from) const;
  // The ids whose text is final: all but the bytes of an unfinished character at the end.
  std::size_t settled_end() const;
  // Whether the decode of ids_[window_start_, end) ends with the first bytes of a character.
  bool ends_unfinished(std::size_t end) const;
  TokenizerResult<std::string> emit(bool final);

  const Tokenizer* tokenizer_;
  bool skip_special_;
  std::vector<TokenId> ids_;
  std::size_t window_start_ = 0;  // the decode of ids_[window_start_..] is what is compared
  std::string window_emitted_;    // the part of that decode already returned
};

}  // namespace corvane::tokenizer
