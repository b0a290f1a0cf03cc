#pragma once

// The stages of a tokenizer.json pipeline. Encoding runs: added-token extraction on the raw
// text (tokens with normalized=false), normalizer on the remaining segments, added-token
// extraction on the normalized text (normalized=true), pre-tokenizer, model, post-processor.
// Decoding maps ids to token strings and runs the decoder chain.
// Stages are immutable once built: their const methods may run on several threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tokenizer {

using TokenId = std::uint32_t;

// A segment of the input as it moves through pre-tokenization.
struct Piece {
  std::string text;                // normalized text of this piece (valid UTF-8)
  std::optional<TokenId> token;    // set for an added token: later stages leave it untouched
  bool starts_input = false;       // the piece begins at offset 0 of the original input
};

// Receives the pieces a pre-tokenizer produces, in order. The text is only valid during the
// call: pre-tokenizers hand out views into their own scratch space.
class PieceSink {
 public:
  virtual void on_piece(std::string_view text, bool starts_input) = 0;

 protected:
  ~PieceSink() = default;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string_view text) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Cuts one piece of text (valid UTF-8; `starts_input` when it begins at offset 0 of the
  // original input) into pieces, transformed as the kind does, and hands them to `out`.
  virtual void pre_tokenize(std::string_view text, bool starts_input, PieceSink& out) const = 0;
  // The same over a list: pieces with `token` set pass through unchanged.
  void pre_tokenize(std::vector<Piece>& pieces) const;
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenized piece.
  virtual void tokenize(std::string_view piece, std::vector<TokenId>& ids) const = 0;
  virtual std::optional<TokenId> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string> id_to_token(TokenId id) const = 0;
  // Largest id of the model's own vocabulary + 1.
  virtual std::size_t vocab_size() const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Adds the special tokens of a single sequence (only called when they are asked for).
  virtual void process(std::vector<TokenId>& ids) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Transforms the token strings of a decode; the result is concatenated.
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

}  // namespace corvane::tokenizer
