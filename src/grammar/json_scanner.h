#pragma once

// JSON mode: a byte-level scanner over a prefix of JSON text, and the token masks it allows.
// Only JSON's own whitespace (space, tab, line feed, carriage return) separates tokens, strings
// hold valid UTF-8 and \u escapes name no lone surrogate, so every text the scanner calls
// complete parses with a strict JSON parser.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "grammar/token_env.h"
#include "grammar/token_index.h"
#include "grammar/token_mask.h"
#include "grammar/token_trie.h"

namespace corvane::grammar {

// Everything of the scan but the container stack.
struct JsonScalarState {
  enum Mode : std::uint8_t { Idle, String, Number, Literal };
  std::uint8_t mode = Idle;
  std::uint8_t key = 0;        // the open string is an object key
  std::uint8_t escape = 0;     // a backslash escape is pending
  std::uint8_t hex_due = 0;    // hex digits of a \u escape still due (0 to 4)
  std::uint8_t surrogate = 0;  // a surrogate pair's progress (see the scanner)
  std::uint8_t utf8_due = 0;   // continuation bytes of a UTF-8 character still due
  std::uint8_t utf8_range = 0; // the range of the next continuation byte (0: 80..BF)
  std::uint8_t number = 0;     // 0 after '-', 1 leading zero, 2 integer digits, 3 after '.',
                               // 4 fraction digits, 5 after 'e', 6 after the exponent sign,
                               // 7 exponent digits
  std::uint8_t literal = 0;    // 0 "true", 1 "false", 2 "null"
  std::uint8_t literal_pos = 0;
  std::uint8_t done = 0;       // a top-level value is complete
};

// A container frame: the high bit set for an object, the low bits its state: object 0 just
// opened, 1 expects a key, 2 expects ':', 4 expects a value, 5 after a value; array 3 just
// opened, 4 expects a value, 5 after a value.
namespace json_frame {
constexpr std::uint8_t kObject = 0x80;
constexpr std::uint8_t state(std::uint8_t frame) { return frame & 0x7F; }
constexpr bool is_object(std::uint8_t frame) { return (frame & kObject) != 0; }
}  // namespace json_frame

class JsonPrefixScanner {
 public:
  // The state after `text` from an empty scan, or nothing when the text is not a prefix of
  // one JSON value (whitespace around it allowed).
  static std::optional<JsonPrefixScanner> scan(std::string_view text);

  // Continues the scan; false when the text stops being a JSON prefix (the state is then
  // unspecified).
  bool feed(std::string_view text);
  // One complete top-level value, possibly followed by whitespace; a top-level number counts
  // once it could end here.
  bool complete() const;

  const JsonScalarState& scalar() const { return scalar_; }
  const std::string& stack() const { return stack_; }

 private:
  JsonScalarState scalar_;
  std::string stack_;  // frames, bottom first
};

bool json_text_is_complete(std::string_view text);

// The tokens a JSON prefix state allows next, over an environment of decoded token texts:
// a token is allowed when its text continues the prefix; the end-of-sequence id when the text
// is complete. Masks are cached by state.
class JsonTokenMasker {
 public:
  explicit JsonTokenMasker(std::shared_ptr<const TokenEnv> env);
  // Over a shared index: one masker per environment serves every JSON-mode request.
  explicit JsonTokenMasker(std::shared_ptr<TokenIndex> index);

  const TokenMask& mask(const JsonPrefixScanner& state);
  const TokenEnv& env() const { return index_->env(); }
  std::size_t memory_bytes() const { return cache_.size() * (env().vocab_size() / 8 + 80); }

  // Pushed containers a walk follows past the state's own stack: a token opening more than
  // this many containers is not offered.
  static constexpr std::size_t kMaxPushed = 40;

  struct WalkState {
    JsonScalarState scalar;
    std::uint32_t base = 0;    // frames of the start state's stack still in place
    std::uint8_t pushed = 0;   // frames above them, in `frames`
    std::array<std::uint8_t, kMaxPushed> frames{};
  };

 private:
  void walk(const TokenTrie& trie, const JsonPrefixScanner& state, TokenMask& mask);
  std::string cache_key(const JsonPrefixScanner& state) const;

  std::shared_ptr<TokenIndex> index_;
  std::unordered_map<std::string, TokenMask> cache_;
  std::vector<WalkState> scratch_;
};

}  // namespace corvane::grammar
