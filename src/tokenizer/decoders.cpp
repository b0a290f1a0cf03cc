/*
 * Builds decoders from their JSON objects and implements them. Each decoder rewrites the vector of
 * token strings of a decode in place: some keep one string per token, others fuse the strings into
 * one. make_decoder reads the "type" and hands the object to make_one, which checks the members
 * that type needs and constructs the stage. A Sequence builds its children through make_decoder
 * again and splices nested sequences flat, so at decode time one SequenceDecoder runs its stages
 * in order over the same vector and the shared SearchWork. The free helpers above the anonymous
 * namespace are shared with other stages.
 */
#include "tokenizer/decoders.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "tokenizer/factories.h"
#include "tokenizer/json_fields.h"
#include "tokenizer/metaspace.h"
#include "tokenizer/pre_tokenizers.h"
#include "tokenizer/replace_pattern.h"

namespace corvane::tokenizer {

// With an empty `from`, `to` goes before each code point and once at the end, so "ab" with "-"
// gives "-a-b-". Otherwise the matches found by find are copied around in order.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // At most one copy of `to` per byte plus the final one, so this reserve is never too small.
    out.reserve(text.size() + (text.size() + 1) * to.size());
    std::size_t i = 0;
    while (i < text.size()) {
      out.append(to);
      const std::size_t start = i;
      // When no code point decodes here, the loop steps one byte so it still ends, and that byte
      // is copied as it is.
      if (!common::next_code_point(text, i)) i = start + 1;
      out.append(text.substr(start, i - start));
    }
    out.append(to);
    return out;
  }
  std::size_t done = 0;
  // The next search starts at `done`, past the previous match, so matches never overlap: "aaa"
  // with "aa" replaced by "b" gives "ba".
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, done)) {
    out.append(text.substr(done, at - done));
    out.append(to);
    done = at + from.size();
  }
  out.append(text.substr(done));
  return out;
}

std::string wordpiece_cleanup(std::string_view token) {
  // Every rule starts with a space.
  if (token.find(' ') == std::string_view::npos) return std::string(token);
  // The rules run in this order, each on the result of the ones before, so "it ' s" becomes "it's"
  // through the " ' " rule.
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},     {" ,", ","},
      {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},   {" do not", " don't"},
      {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
  };
  std::string out(token);
  for (const auto& [from, to] : kRules) {
    // The find skips the copy that replace_all would make when a rule has no match.
    if (out.find(from) != std::string::npos) out = replace_all(out, from, to);
  }
  return out;
}

// A token maps back to bytes only as a whole.
void append_byte_level_bytes(std::string& bytes, std::string_view token) {
  const auto& alphabet = ByteLevelAlphabet::get();
  const std::size_t mark = bytes.size();
  for (std::size_t i = 0; i < token.size();) {
    const auto c = common::next_code_point(token, i);
    const auto b = c ? alphabet.byte_of_char(*c) : std::nullopt;
    if (!b) {
      // One character outside the alphabet (or bytes that do not decode) undoes what this token
      // already appended, and its raw bytes go in instead.
      bytes.resize(mark);
      bytes.append(token);
      return;
    }
    bytes.push_back(static_cast<char>(*b));
  }
}

std::optional<unsigned char> parse_byte_token(std::string_view token) {
  // Exactly six bytes: "<0x", two characters, ">". "<0x4F>" gives 4 * 16 + 15 = 79, "<0x+A>" gives
  // 10, and "<0xG1>" gives nothing.
  if (token.size() != 6 || !token.starts_with("<0x") || token.back() != '>') return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Two hex digits, or a plus sign and one (the reference parses the digits with an integer
  // parser that allows a leading '+').
  const char a = token[3];
  const char b = token[4];
  const int low = digit(b);
  if (low < 0) return std::nullopt;
  if (a == '+') return static_cast<unsigned char>(low);
  const int high = digit(a);
  if (high < 0) return std::nullopt;
  return static_cast<unsigned char>(high * 16 + low);
}

namespace {

using nlohmann::json;
namespace jf = json_fields;

// A string member that must hold exactly one character.
std::expected<std::string, std::string> get_char(const json& config, std::string_view key) {
  auto value = jf::get_string(config, key);
  if (!value) return value;
  std::size_t pos = 0;
  // The first code point must end exactly at the string's end, so both "" and "ab" are refused.
  if (!common::next_code_point(*value, pos) || pos != value->size()) {
    return std::unexpected(fmt::format("\"{}\" must be one character", key));
  }
  return value;
}

// Charges the tokens a decoder made to `work` as written by `stage`; the decoders whose output
// is a bounded multiple of their input write first, then charge. False once the allowance is
// passed: the decode fails and what the tokens hold does not matter.
bool charge_tokens(const std::vector<std::string>& tokens, SearchWork& work, std::string_view stage) {
  // One byte per token plus its length: tokens "ab" and "c" charge 1 + 2 + 1 + 1 = 5.
  std::uint64_t bytes = tokens.size();
  for (const auto& t : tokens) bytes += t.size();
  return work.charge_output(bytes, stage);
}

// Joins the bytes of every token before converting, so a multi-byte character split over several
// tokens is rebuilt; the result is a single token.
class ByteLevelDecoder final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens, SearchWork& work) const override {
    std::string bytes;
    for (const auto& token : tokens) append_byte_level_bytes(bytes, token);
    // Byte sequences that are not UTF-8 are converted lossily instead of failing the decode.
    tokens.assign(1, common::utf8_lossy(bytes));
    (void)charge_tokens(tokens, work, "decoder ByteLevel");
  }
};

// For example, "▁Hello" and "▁world" become "Hello" and " world". Tokens without the replacement
// are left untouched.
class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, PrependScheme scheme)
      : replacement_(std::move(replacement)), scheme_(scheme) {}

  void decode_chain(std::vector<std::string>& tokens, SearchWork& work) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& token = tokens[i];
      if (token.find(replacement_) == std::string::npos) continue;
      // The replacement character goes from the first token (where it stood for the space
      // added in front of the text) and becomes a space everywhere else.
      const bool drop = i == 0 && scheme_ != PrependScheme::Never;
      token = replace_all(token, replacement_, drop ? std::string_view() : std::string_view(" "));
    }
    (void)charge_tokens(tokens, work, "decoder Metaspace");
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
};

// Every token after the first either loses the continuation prefix or gets a space in front: with
// "##", the tokens "play", "##ing", "now" become "play", "ing", " now".
class WordPieceDecoder final : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup)
      : prefix_(std::move(prefix)), cleanup_(cleanup) {}

  void decode_chain(std::vector<std::string>& tokens, SearchWork& work) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& token = tokens[i];
      if (i != 0) {
        if (token.starts_with(prefix_)) {
          token.erase(0, prefix_.size());
        } else {
          token.insert(0, 1, ' ');
        }
      }
      // The clean-up runs after the space is added, so "hello" followed by "." gives " ." and then
      // ".".
      if (cleanup_) token = wordpiece_cleanup(token);
    }
    (void)charge_tokens(tokens, work, "decoder WordPiece");
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

// The suffix becomes a space, except in the last token, where it is removed. With "</w>", the
// tokens "hel", "lo</w>", "world</w>" become "hel", "lo ", "world".
class BpeDecoder final : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}

  void decode_chain(std::vector<std::string>& tokens, SearchWork& work) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const bool last = i + 1 == tokens.size();
      if (!suffix_.empty() && tokens[i].find(suffix_) == std::string::npos) continue;
      tokens[i] = replace_all(tokens[i], suffix_, last ? "" : " ");
    }
    (void)charge_tokens(tokens, work, "decoder BPEDecoder");
  }

 private:
  std::string suffix_;
};

class ByteFallbackDecoder final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens, SearchWork& work) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string bytes;
    std::size_t byte_tokens = 0;
    // A run of byte tokens becomes one token when its bytes are UTF-8, else one U+FFFD per
    // byte token.
    auto flush = [&] {
      if (byte_tokens == 0) return;
      if (common::is_valid_utf8(bytes)) {
        out.push_back(std::move(bytes));
      } else {
        // One U+FFFD per byte token keeps the run's token count: "<0xFF>" followed by "x" gives
        // U+FFFD and "x".
        for (std::size_t k = 0; k < byte_tokens; ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      bytes.clear();
      byte_tokens = 0;
    };
    // A non-byte token flushes the pending run first, so runs and other tokens keep their order.
    // "<0x41>" and "<0x42>" become the single token "AB".
    for (auto& token : tokens) {
      if (const auto b = parse_byte_token(token)) {
        bytes.push_back(static_cast<char>(*b));
        ++byte_tokens;
        continue;
      }
      flush();
      out.push_back(std::move(token));
    }
    flush();
    tokens = std::move(out);
    (void)charge_tokens(tokens, work, "decoder ByteFallback");
  }
};

// Concatenates every token, in order, into one token.
class FuseDecoder final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens, SearchWork& work) const override {
    std::string joined;
    for (const auto& t : tokens) joined += t;
    tokens.assign(1, std::move(joined));
    (void)charge_tokens(tokens, work, "decoder Fuse");
  }
};

class StripDecoder final : public Decoder {
 public:
  StripDecoder(std::string content, std::size_t start, std::size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}

  void decode_chain(std::vector<std::string>& tokens, SearchWork& work) const override {
    const std::size_t w = content_.size();
    for (auto& token : tokens) {
      std::size_t begin = 0;
      // Up to start_ copies of the character come off the front and up to stop_ copies off the
      // back. With "_", start 1 and stop 2, "__a__" becomes "_a".
      for (std::size_t n = 0; n < start_ && token.compare(begin, w, content_) == 0; ++n) {
        begin += w;
      }
      std::size_t end = token.size();
      for (std::size_t n = 0;
           n < stop_ && end >= begin + w && token.compare(end - w, w, content_) == 0; ++n) {
        end -= w;
      }
      token = token.substr(begin, end - begin);
    }
    (void)charge_tokens(tokens, work, "decoder Strip");
  }

 private:
  std::string content_;  // one character
  std::size_t start_;
  std::size_t stop_;
};

class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(ReplacePattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}

  void decode_chain(std::vector<std::string>& tokens, SearchWork& work) const override {
    if (pattern_.searches()) {
      // The decoders before may have lengthened the tokens this searches.
      std::size_t bytes = 0;
      for (const auto& token : tokens) bytes += token.size();
      work.reached(bytes);
    }
    std::string out;
    for (auto& token : tokens) {
      out.clear();
      // A failed replacement stops the decoder there, leaving this token and the later ones
      // without a swapped-in result.
      if (!pattern_.replace(token, content_, out, work, "decoder Replace")) return;
      // The swap hands the token's old buffer to `out`, and `out` is cleared and reused for the
      // next token.
      token.swap(out);
    }
  }

 private:
  ReplacePattern pattern_;
  std::string content_;
};

// Collapses repeats, removes the pad token, and, with clean-up on, tidies spacing and turns the
// word delimiter into a space. Tokens left empty are dropped.
class CtcDecoder final : public Decoder {
 public:
  CtcDecoder(std::string pad, std::string delimiter, bool cleanup)
      : pad_(std::move(pad)), delimiter_(std::move(delimiter)), cleanup_(cleanup) {}

  void decode_chain(std::vector<std::string>& tokens, SearchWork& work) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // Repeats of a token collapse into one.
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;
      std::string token = replace_all(tokens[i], pad_, "");
      // The delimiter becomes a space only when clean-up is on; otherwise it stays in the text.
      if (cleanup_) token = replace_all(wordpiece_cleanup(token), delimiter_, " ");
      if (!token.empty()) out.push_back(std::move(token));
    }
    tokens = std::move(out);
    (void)charge_tokens(tokens, work, "decoder CTC");
  }

 private:
  std::string pad_;
  std::string delimiter_;
  bool cleanup_;
};

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> decoders)
      : decoders_(std::move(decoders)) {}

  void decode_chain(std::vector<std::string>& tokens, SearchWork& work) const override {
    for (const auto& d : decoders_) {
      // Checked before each stage, so once a charge has passed the allowance, the later stages do
      // not run.
      if (work.failed()) return;
      d->decode_chain(tokens, work);
    }
  }

  // Lets splice_sequences move the children of a nested sequence into the outer one.
  std::vector<std::unique_ptr<Decoder>>& stages() { return decoders_; }

 private:
  std::vector<std::unique_ptr<Decoder>> decoders_;
};

StageResult<Decoder> make_metaspace(const json& config) {
  auto replacement = get_char(config, "replacement");
  if (!replacement) return std::unexpected(replacement.error());
  auto scheme = parse_prepend_scheme(config);
  if (!scheme) return std::unexpected(scheme.error());
  // "split" is optional and its value is unused; when present, it must still be a boolean.
  if (jf::find(config, "split") != nullptr) {
    if (auto split = jf::get_bool(config, "split"); !split) return std::unexpected(split.error());
  }
  return std::make_unique<MetaspaceDecoder>(std::move(*replacement), *scheme);
}

StageResult<Decoder> make_one(const json& config, const std::string& type) {
  // The decoder itself takes no options; the encoding keys are only validated, so a malformed file
  // is rejected here too.
  if (type == "ByteLevel") {
    // Encoding options, checked as the format requires them.
    for (const char* key : {"add_prefix_space", "trim_offsets"}) {
      if (auto v = jf::get_bool(config, key); !v) return std::unexpected(v.error());
    }
    if (auto v = jf::get_bool(config, "use_regex", true); !v) return std::unexpected(v.error());
    return std::make_unique<ByteLevelDecoder>();
  }
  if (type == "Metaspace") return make_metaspace(config);
  if (type == "WordPiece") {
    auto prefix = jf::get_string(config, "prefix");
    if (!prefix) return std::unexpected(prefix.error());
    auto cleanup = jf::get_bool(config, "cleanup");
    if (!cleanup) return std::unexpected(cleanup.error());
    return std::make_unique<WordPieceDecoder>(std::move(*prefix), *cleanup);
  }
  if (type == "BPEDecoder") {
    auto suffix = jf::get_string(config, "suffix");
    if (!suffix) return std::unexpected(suffix.error());
    return std::make_unique<BpeDecoder>(std::move(*suffix));
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip") {
    auto content = get_char(config, "content");
    if (!content) return std::unexpected(content.error());
    auto start = jf::get_unsigned(config, "start");
    if (!start) return std::unexpected(start.error());
    auto stop = jf::get_unsigned(config, "stop");
    if (!stop) return std::unexpected(stop.error());
    return std::make_unique<StripDecoder>(std::move(*content), *start, *stop);
  }
  if (type == "Replace") {
    const json* pattern = jf::find(config, "pattern");
    if (pattern == nullptr) return std::unexpected(std::string("missing \"pattern\""));
    auto parsed = ReplacePattern::from_json(*pattern);
    if (!parsed) return std::unexpected(parsed.error());
    auto content = jf::get_string(config, "content");
    if (!content) return std::unexpected(content.error());
    return std::make_unique<ReplaceDecoder>(std::move(*parsed), std::move(*content));
  }
  if (type == "CTC") {
    auto pad = jf::get_string(config, "pad_token");
    if (!pad) return std::unexpected(pad.error());
    auto delimiter = jf::get_string(config, "word_delimiter_token");
    if (!delimiter) return std::unexpected(delimiter.error());
    auto cleanup = jf::get_bool(config, "cleanup");
    if (!cleanup) return std::unexpected(cleanup.error());
    return std::make_unique<CtcDecoder>(std::move(*pad), std::move(*delimiter), *cleanup);
  }
  if (type == "Sequence") {
    // Each child goes back through make_decoder, with the count capped at kMaxStages. Each nested
    // Sequence was already spliced when it was built, so splicing one level gives a flat list.
    auto decoders = jf::make_each(config, "decoders", make_decoder, kMaxStages, too_many_stages);
    if (!decoders) return std::unexpected(decoders.error());
    auto spliced = splice_sequences<SequenceDecoder>(std::move(*decoders));
    if (!spliced) return std::unexpected(spliced.error());
    return std::make_unique<SequenceDecoder>(std::move(*spliced));
  }
  // Any other type string is an error that names the type.
  return std::unexpected(fmt::format("unknown decoder type \"{}\"", type));
}

}  // namespace

StageResult<Decoder> make_decoder(const json& config) {
  auto type = jf::get_type(config);
  if (!type) return std::unexpected(type.error());
  // Errors from make_one pass through in_type_context together with the type name.
  return jf::in_type_context(make_one(config, *type), *type, "unknown decoder type");
}

}  // namespace corvane::tokenizer
