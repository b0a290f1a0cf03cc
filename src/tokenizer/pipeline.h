#pragma once

// The stages of a tokenizer.json pipeline. Encoding runs: added-token extraction on the raw
// text (tokens with normalized=false), normalizer on the remaining segments, added-token
// extraction on the normalized text (normalized=true), pre-tokenizer, model, post-processor.
// Decoding maps ids to token strings and runs the decoder chain.
// Stages are immutable once built: their const methods may run on several threads at once.
// The stages that search patterns from the file share the operation's SearchWork (regex.h);
// once it has failed, what they produce is incomplete and the operation must fail with it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/regex.h"

namespace corvane::tokenizer {

using TokenId = std::uint32_t;

// Metaspace's "first" scheme prepends its replacement only to a piece whose first character
// stands at offset 0 of the original input, and normalizers move that place: Strip or a Replace
// with nothing drop leading characters, Prepend or an expansion put several where the first
// one stood. So the stages carry `first`: how many leading bytes of their text stand at offset
// 0 of the original input (0: none). A piece cut from byte `start` of such a text has
// first_after(first, start).
inline std::size_t first_after(std::size_t first, std::size_t start) {
  return first > start ? first - start : 0;
}

// A segment of the input as it moves through pre-tokenization.
struct Piece {
  std::string text;                // normalized text of this piece (valid UTF-8)
  std::optional<TokenId> token;    // set for an added token: later stages leave it untouched
  std::size_t first = 0;           // leading bytes at offset 0 of the original input
};

// Receives the pieces a pre-tokenizer produces, in order. The text is only valid during the
// call: pre-tokenizers hand out views into their own scratch space.
class PieceSink {
 public:
  virtual void on_piece(std::string_view text, std::size_t first) = 0;

 protected:
  ~PieceSink() = default;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  std::string normalize(std::string_view text, SearchWork& work) const {
    return apply(text, nullptr, work);
  }
  // The same, carrying `first` (above) from `text` to the result.
  std::string normalize(std::string_view text, std::size_t& first, SearchWork& work) const {
    return apply(text, &first, work);
  }

 protected:
  // `first` is null when nobody asks: the common case pays nothing for it.
  virtual std::string apply(std::string_view text, std::size_t* first, SearchWork& work) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Cuts one piece of text (valid UTF-8; `first` as above) into pieces, transformed as the
  // kind does, and hands them to `out`.
  virtual void pre_tokenize(std::string_view text, std::size_t first, PieceSink& out,
                            SearchWork& work) const = 0;
  // The same over a list: pieces with `token` set pass through unchanged.
  void pre_tokenize(std::vector<Piece>& pieces, SearchWork& work) const;
};

// A piece quoted for an error message, cut short when long.
std::string quote_piece(std::string_view piece);

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenized piece. Fails (false, `ids` left as they were, `error`
  // saying why and naming the model) only when the piece needs the unknown token and the model
  // has none: its unk_token is not in the vocabulary, or a Unigram unk_id is null. Such files
  // load; only the encodes that meet an unknown character or word fail. A flag and an
  // out-parameter rather than a returned std::expected: this runs once per word.
  [[nodiscard]] virtual bool tokenize(std::string_view piece, std::vector<TokenId>& ids,
                                      std::string& error) const = 0;
  virtual std::optional<TokenId> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string> id_to_token(TokenId id) const = 0;
  // Largest id of the model's own vocabulary + 1.
  virtual std::size_t vocab_size() const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Adds the special tokens of a single sequence (only called when they are asked for). What it
  // adds is charged to `work` first (a template from a file may repeat its pieces and their ids
  // without end); false, with `ids` incomplete, once that passes the allowance.
  [[nodiscard]] virtual bool process(std::vector<TokenId>& ids, SearchWork& work) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Transforms the token strings of a decode; the result is concatenated.
  virtual void decode_chain(std::vector<std::string>& tokens, SearchWork& work) const = 0;
};

}  // namespace corvane::tokenizer
