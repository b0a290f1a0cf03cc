#include "tokenizer/tokenizer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/excerpt.h"
#include "common/file.h"
#include "common/utf8.h"
#include "tokenizer/added_tokens.h"
#include "tokenizer/bpe.h"
#include "tokenizer/decoders.h"
#include "tokenizer/factories.h"
#include "tokenizer/json_fields.h"
#include "tokenizer/pre_tokenizers.h"
#include "tokenizer/tokenizer_json.h"

namespace corvane::tokenizer {

using nlohmann::json;
namespace jf = json_fields;

std::string quote_piece(std::string_view piece) {
  constexpr std::size_t kLimit = 40;
  auto quoted = [](std::string_view s) {
    return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  if (piece.size() <= kLimit) return quoted(piece);
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
  return quoted(piece.substr(0, cut)) + "...";
}

StageResult<Model> make_model(const json& config) {
  if (!config.is_object()) return std::unexpected(std::string("must be a JSON object"));
  std::string type;
  if (const json* t = jf::find(config, "type")) {
    if (!t->is_string()) return std::unexpected(std::string("\"type\" must be a string"));
    type = t->get<std::string>();
  } else if (jf::find(config, "merges") != nullptr) {
    // Files written before models carried their type.
    type = "BPE";
  } else if (const json* vocab = jf::find(config, "vocab"); vocab != nullptr && vocab->is_array()) {
    type = "Unigram";
  } else if (jf::find(config, "max_input_chars_per_word") != nullptr) {
    type = "WordPiece";
  } else {
    type = "WordLevel";
  }
  if (type == "BPE") return make_bpe_model(config);
  if (type == "WordPiece") return make_wordpiece_model(config);
  if (type == "Unigram") return make_unigram_model(config);
  if (type == "WordLevel") return make_wordlevel_model(config);
  return std::unexpected(fmt::format("unknown model type \"{}\"", type));
}

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// How a model token turns into the bytes it stands for.
struct TokenBytesRule {
  bool byte_level = false;     // characters of the byte-level alphabet
  // The decoder reads the bytes of byte-level tokens as UTF-8: the first bytes of a character
  // that later tokens complete show as one U+FFFD until they do.
  bool byte_level_decoder = false;
  bool byte_fallback = false;  // "<0xNN>" tokens
  std::string metaspace;       // this character stands for a space
  std::string subword_prefix;  // dropped from the start of a token
};

void scan_decoder(const json& config, TokenBytesRule& rule) {
  if (!config.is_object()) return;
  const std::string type = config.value("type", std::string());
  if (type == "Sequence") {
    if (const json* list = jf::find(config, "decoders"); list != nullptr && list->is_array())
      for (const auto& d : *list) scan_decoder(d, rule);
  } else if (type == "ByteLevel") {
    rule.byte_level = true;
    rule.byte_level_decoder = true;
  } else if (type == "ByteFallback") {
    rule.byte_fallback = true;
  } else if (type == "Metaspace") {
    rule.metaspace = config.value("replacement", std::string("\xE2\x96\x81"));
  } else if (type == "Replace") {
    const json* pattern = jf::find(config, "pattern");
    const json* content = jf::find(config, "content");
    if (pattern != nullptr && content != nullptr && content->is_string() &&
        content->get<std::string>() == " ") {
      if (const json* s = jf::find(*pattern, "String"); s != nullptr && s->is_string())
        rule.metaspace = s->get<std::string>();
    }
  } else if (type == "WordPiece") {
    rule.subword_prefix = config.value("prefix", std::string("##"));
  }
}

bool scan_pre_tokenizer_for_byte_level(const json& config) {
  if (!config.is_object()) return false;
  const std::string type = config.value("type", std::string());
  if (type == "ByteLevel") return true;
  if (type == "Sequence")
    if (const json* list = jf::find(config, "pretokenizers"); list != nullptr && list->is_array())
      for (const auto& p : *list)
        if (scan_pre_tokenizer_for_byte_level(p)) return true;
  return false;
}

TokenizerError load_error(std::string_view source, std::string_view component,
                          std::string_view message) {
  return TokenizerError(
      TokenizerErrorKind::Load,
      fmt::format("failed to load tokenizer from {}: {}: {}", source, component, message));
}

}  // namespace

struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  AddedVocabulary added;
  TokenBytesRule bytes_rule;
  // With a ByteFallback decoder: the byte each "<0xNN>" token stands for, -1 for other ids.
  // A run of byte tokens decodes as one group, and a later byte can still turn the whole
  // group into replacement characters.
  std::vector<std::int16_t> token_byte;

  bool is_byte_token(TokenId id) const { return id < token_byte.size() && token_byte[id] >= 0; }

  // `spans`: the text cut at the added tokens that the normalizer does not see, when there are
  // such tokens. On failure `error` says why (it is empty on success), or `work` does.
  void encode_into(std::string_view text, std::span<const TextSpan> spans,
                   std::vector<TokenId>& ids, std::string& error, SearchWork& work) const;
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

namespace {
// The load's error when even its own message cannot be built.
TokenizerResult<Tokenizer> out_of_memory() noexcept {
  return std::unexpected(TokenizerError(TokenizerErrorKind::Load, std::string(common::kOutOfMemory)));
}
}  // namespace

TokenizerResult<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  const std::string source = common::display_path(path);
  return common::catch_exceptions(
      [&]() -> TokenizerResult<Tokenizer> {
        auto text = common::read_regular_file(path, kMaxTokenizerJsonBytes);
        if (!text) {
          return std::unexpected(TokenizerError(
              TokenizerErrorKind::Load, fmt::format("failed to load tokenizer from {}: {}", source, text.error().message())));
        }
        return load_json(*text, source);
      },
      [&](std::string_view what) -> TokenizerResult<Tokenizer> {
        return std::unexpected(
            TokenizerError(TokenizerErrorKind::Load, fmt::format("failed to load tokenizer from {}: {}", source, what)));
      },
      out_of_memory);
}

TokenizerResult<Tokenizer> Tokenizer::from_json(std::string_view json_text, std::string_view source) {
  return common::catch_exceptions([&] { return load_json(json_text, source); },
                                  [&](std::string_view what) -> TokenizerResult<Tokenizer> {
                                    return std::unexpected(TokenizerError(
                                        TokenizerErrorKind::Load,
                                        fmt::format("failed to load tokenizer from {}: {}", source, what)));
                                  },
                                  out_of_memory);
}

TokenizerResult<Tokenizer> Tokenizer::load_json(std::string_view json_text, std::string_view source) {
  auto parsed = parse_tokenizer_json(json_text);
  if (!parsed) return std::unexpected(load_error(source, "JSON", parsed.error()));
  TokenizerDocument& document = *parsed;
  const json& doc = document.root;
  if (!doc.is_object()) return std::unexpected(load_error(source, "JSON", "not an object"));

  auto impl = std::make_unique<Impl>();
  try {
    const json* model = jf::find(doc, "model");
    if (model == nullptr) return std::unexpected(load_error(source, "model", "missing"));
    if (!model->is_object())
      return std::unexpected(load_error(source, "model", "must be a JSON object"));
    const json* type = jf::find(*model, "type");
    // Compared as a string: comparing the JSON value to a literal allocates inside a noexcept
    // operator, which would end the process on an exhausted heap.
    const bool bpe = type != nullptr ? type->is_string() && type->get_ref<const std::string&>() == "BPE"
                                     : document.model_lists.merges.has_value();
    StageResult<Model> made_model;
    if (bpe) {
      made_model = make_bpe_model(*model, std::move(document.model_lists));
    } else {
      document.restore_model_lists();
      made_model = make_model(document.root["model"]);
    }
    if (!made_model) return std::unexpected(load_error(source, "model", made_model.error()));
    impl->model = std::move(*made_model);

    if (const json* c = jf::find(doc, "normalizer")) {
      auto made = make_normalizer(*c);
      if (!made) return std::unexpected(load_error(source, "normalizer", made.error()));
      impl->normalizer = std::move(*made);
    }
    if (const json* c = jf::find(doc, "pre_tokenizer")) {
      auto made = make_pre_tokenizer(*c);
      if (!made) return std::unexpected(load_error(source, "pre_tokenizer", made.error()));
      impl->pre_tokenizer = std::move(*made);
      impl->bytes_rule.byte_level = scan_pre_tokenizer_for_byte_level(*c);
    }
    if (const json* c = jf::find(doc, "post_processor")) {
      auto made = make_post_processor(*c);
      if (!made) return std::unexpected(load_error(source, "post_processor", made.error()));
      impl->post_processor = std::move(*made);
    }
    if (const json* c = jf::find(doc, "decoder")) {
      auto made = make_decoder(*c);
      if (!made) return std::unexpected(load_error(source, "decoder", made.error()));
      impl->decoder = std::move(*made);
      scan_decoder(*c, impl->bytes_rule);
    }

    std::vector<AddedToken> added;
    if (const json* list = jf::find(doc, "added_tokens")) {
      if (!list->is_array())
        return std::unexpected(load_error(source, "added_tokens", "must be an array"));
      for (const auto& item : *list) {
        AddedToken t;
        auto content = jf::get_string(item, "content");
        if (!content) return std::unexpected(load_error(source, "added_tokens", content.error()));
        t.content = std::move(*content);
        if (!common::is_valid_utf8(t.content))
          return std::unexpected(load_error(source, "added_tokens", "content is not valid UTF-8"));
        auto special = jf::get_bool(item, "special", false);
        auto single_word = jf::get_bool(item, "single_word", false);
        auto lstrip = jf::get_bool(item, "lstrip", false);
        auto rstrip = jf::get_bool(item, "rstrip", false);
        for (const auto* r : {&special, &single_word, &lstrip, &rstrip})
          if (!*r) return std::unexpected(load_error(source, "added_tokens", r->error()));
        auto normalized = jf::get_bool(item, "normalized", !*special);
        if (!normalized)
          return std::unexpected(load_error(source, "added_tokens", normalized.error()));
        t.special = *special;
        t.single_word = *single_word;
        t.lstrip = *lstrip;
        t.rstrip = *rstrip;
        t.normalized = *normalized;
        added.push_back(std::move(t));
      }
    }
    const Model& m = *impl->model;
    const Normalizer* n = impl->normalizer.get();
    std::string normalize_error;
    auto normalize = [n, &normalize_error](std::string_view c) {
      if (n == nullptr) return std::string(c);
      SearchWork work(c.size());
      std::string form = n->normalize(c, work);
      if (work.failed() && normalize_error.empty())
        normalize_error = fmt::format("cannot normalize \"{}\": {}", common::excerpt(c), work.error());
      return form;
    };
    impl->added = AddedVocabulary::create(
        std::move(added), [&m](std::string_view c) { return m.token_to_id(c); }, m.vocab_size(),
        normalize);
    if (!normalize_error.empty())
      return std::unexpected(load_error(source, "added_tokens", normalize_error));
  } catch (const json::exception& e) {
    return std::unexpected(load_error(source, "JSON", e.what()));
  }
  if (impl->bytes_rule.byte_fallback) {
    const Model& m = *impl->model;
    for (int b = 0; b < 256; ++b) {
      const auto id = m.token_to_id(fmt::format("<0x{:02X}>", b));
      if (!id || impl->added.find(*id) != nullptr) continue;
      if (*id >= impl->token_byte.size()) impl->token_byte.resize(std::size_t{*id} + 1, -1);
      impl->token_byte[*id] = static_cast<std::int16_t>(b);
    }
  }
  return Tokenizer(std::move(impl));
}

namespace {

// Pieces of the pre-tokenizer go straight to the model. A failure fails the encode as a whole;
// the pieces after it are still tokenized (the caller drops the ids) to keep this path short,
// and the first failure's message is kept.
class ModelSink final : public PieceSink {
 public:
  ModelSink(const Model& model, std::vector<TokenId>& ids, std::string& error)
      : model_(model), ids_(ids), error_(error) {}
  void on_piece(std::string_view text, std::size_t) override {
    if (!text.empty() && !model_.tokenize(text, ids_, later_error_) && error_.empty())
      error_ = std::move(later_error_);
  }

 private:
  const Model& model_;
  std::vector<TokenId>& ids_;
  std::string& error_;
  std::string later_error_;
};

}  // namespace

void Tokenizer::Impl::encode_into(std::string_view text, std::span<const TextSpan> spans,
                                  std::vector<TokenId>& ids, std::string& error,
                                  SearchWork& work) const {
  ModelSink sink(*model, ids, error);
  auto words = [&](std::string_view part, std::size_t first) {
    if (part.empty() || work.failed()) return;
    if (pre_tokenizer) {
      pre_tokenizer->pre_tokenize(part, first, sink, work);
    } else {
      sink.on_piece(part, first);
    }
  };
  // Text between added tokens found in the normalized form.
  auto normalized_part = [&](std::string_view part, std::size_t first) {
    std::string normalized;
    if (normalizer) {
      normalized = first > 0 ? normalizer->normalize(part, first, work)
                             : normalizer->normalize(part, work);
      part = normalized;
      work.reached(part.size());
    }
    const auto& matcher = added.normalized_matcher();
    if (matcher.empty()) {
      words(part, first);
      return;
    }
    std::vector<TextSpan> spans;
    matcher.split(part, spans);
    for (const auto& s : spans) {
      if (s.token) {
        ids.push_back(*s.token);
      } else {
        words(part.substr(s.start, s.end - s.start), first_after(first, s.start));
      }
    }
  };
  // Only the first character of the input stands at its offset 0.
  auto first_of_input = [](std::string_view part) {
    std::size_t end = 0;
    if (!part.empty() && !common::next_code_point(part, end)) end = 1;
    return end;
  };
  if (added.raw_matcher().empty()) {
    normalized_part(text, first_of_input(text));
    return;
  }
  for (const auto& s : spans) {
    if (s.token) {
      ids.push_back(*s.token);
    } else {
      const std::string_view part = text.substr(s.start, s.end - s.start);
      work.begin_part(part.size());
      normalized_part(part, s.start == 0 ? first_of_input(part) : 0);
    }
  }
}

namespace {

TokenizerError work_error(std::string_view what, const SearchWork& work) {
  return TokenizerError(work.stop() == SearchWork::Stop::Output ? TokenizerErrorKind::StageOutput
                                                                : TokenizerErrorKind::PatternSearch,
                        std::string(what) + work.error());
}

}  // namespace

TokenizerResult<std::vector<TokenId>> Tokenizer::encode(std::string_view text,
                                                        bool add_special_tokens) const {
  if (!common::is_valid_utf8(text)) {
    return std::unexpected(
        TokenizerError(TokenizerErrorKind::InvalidInput, "input text is not valid UTF-8"));
  }
  std::vector<TokenId> ids;
  std::string error;
  // The patterns search the text but for the added tokens found before the normalizer, or the
  // longer forms the normalizer makes of it (SearchWork::reached); the stages' output is in
  // proportion to the whole text.
  std::vector<TextSpan> spans;
  std::size_t searched = text.size();
  if (const auto& raw = impl_->added.raw_matcher(); !raw.empty()) searched -= raw.split(text, spans);
  SearchWork work(searched, text.size(), SearchWork::kEncodeStepsPerSquareByte);
  impl_->encode_into(text, spans, ids, error, work);
  if (!work.failed() && error.empty() && add_special_tokens && impl_->post_processor)
    (void)impl_->post_processor->process(ids, work);
  if (work.failed()) return std::unexpected(work_error("cannot encode the text: ", work));
  if (!error.empty()) {
    return std::unexpected(TokenizerError(TokenizerErrorKind::MissingUnknownToken,
                                          "cannot encode the text: " + error));
  }
  return ids;
}

TokenizerResult<std::string> Tokenizer::decode(std::span<const TokenId> ids,
                                               bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const TokenId id : ids) {
    if (const AddedToken* t = impl_->added.find(id)) {
      if (skip_special_tokens && t->special) continue;
      tokens.push_back(t->content);
      continue;
    }
    auto token = impl_->model->id_to_token(id);
    if (!token) {
      return std::unexpected(TokenizerError(
          TokenizerErrorKind::UnknownId,
          fmt::format("token id {} is not in the vocabulary (size {})", id, vocab_size())));
    }
    tokens.push_back(std::move(*token));
  }
  std::string out;
  if (impl_->decoder) {
    std::size_t bytes = 0;
    for (const auto& t : tokens) bytes += t.size();
    // Decoders may add a byte to every token, even an empty one.
    SearchWork work(bytes, std::uint64_t{bytes} + tokens.size());
    impl_->decoder->decode_chain(tokens, work);
    if (work.failed()) return std::unexpected(work_error("cannot decode the ids: ", work));
    for (const auto& t : tokens) out += t;
  } else {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += tokens[i];
    }
  }
  return out;
}

std::optional<TokenId> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = impl_->added.token_to_id(token)) return id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(TokenId id) const {
  if (const AddedToken* t = impl_->added.find(id)) return t->content;
  return impl_->model->id_to_token(id);
}

std::size_t Tokenizer::vocab_size() const {
  return std::max(impl_->model->vocab_size(), impl_->added.id_end());
}

bool Tokenizer::is_special(TokenId id) const { return impl_->added.is_special(id); }

TokenizerResult<std::string> Tokenizer::token_bytes(TokenId id) const {
  // Added tokens go through the same rule: the decoder treats them like any other token.
  auto token = id_to_token(id);
  if (!token) {
    return std::unexpected(TokenizerError(
        TokenizerErrorKind::UnknownId,
        fmt::format("token id {} is not in the vocabulary (size {})", id, vocab_size())));
  }
  const TokenBytesRule& rule = impl_->bytes_rule;
  std::string_view text = *token;
  if (rule.byte_level) {
    const auto& alphabet = ByteLevelAlphabet::get();
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const auto c = common::next_code_point(text, pos);
      if (!c) {
        out.append(text.substr(start));
        break;
      }
      if (auto b = alphabet.byte_of_char(*c)) {
        out.push_back(static_cast<char>(*b));
      } else {
        out.append(text.substr(start, pos - start));
      }
    }
    return out;
  }
  if (rule.byte_fallback) {
    if (auto b = parse_byte_token(text)) return std::string(1, static_cast<char>(*b));
  }
  if (!rule.subword_prefix.empty() && text.starts_with(rule.subword_prefix))
    text.remove_prefix(rule.subword_prefix.size());
  std::string out;
  if (rule.metaspace.empty()) return std::string(text);
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.substr(pos).starts_with(rule.metaspace)) {
      out.push_back(' ');
      pos += rule.metaspace.size();
    } else {
      out.push_back(text[pos++]);
    }
  }
  return out;
}

StreamDecoder Tokenizer::stream(bool skip_special_tokens) const {
  return StreamDecoder(*this, skip_special_tokens);
}

// ---------------------------------------------------------------------------------------------

StreamDecoder::StreamDecoder(const Tokenizer& tokenizer, bool skip_special_tokens)
    : tokenizer_(&tokenizer), skip_special_(skip_special_tokens) {}

TokenizerResult<std::string> StreamDecoder::decode_window(std::size_t from) const {
  return tokenizer_->decode(std::span<const TokenId>(ids_).subspan(from), skip_special_);
}

TokenizerResult<std::string> StreamDecoder::step(TokenId id) {
  if (!tokenizer_->impl_->added.find(id) && !tokenizer_->impl_->model->id_to_token(id)) {
    return std::unexpected(TokenizerError(
        TokenizerErrorKind::UnknownId, fmt::format("token id {} is not in the vocabulary (size {})",
                                                   id, tokenizer_->vocab_size())));
  }
  ids_.push_back(id);
  return emit(false);
}

TokenizerResult<std::string> StreamDecoder::finish() { return emit(true); }

namespace {

// Whether `tail`, which is not UTF-8, is the start of one character that later bytes can
// complete.
bool unfinished_character(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  const std::size_t len = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4                                 ? 4
                                                                                        : 0;
  if (tail.size() >= len) return false;
  // Past the second byte any continuation byte will do.
  return tail.size() == 1 || common::is_valid_utf8(std::string(tail) + std::string(len - tail.size(), '\x80'));
}

// Where the unfinished character that `bytes` ends with starts, if it ends with one.
std::optional<std::size_t> unfinished_tail(std::string_view bytes) {
  std::size_t start = bytes.size();
  while (start > 0 && bytes.size() - start < 3 && (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80)
    --start;
  if (start == 0) return std::nullopt;
  --start;  // the last character's lead byte, if it is one
  if (!unfinished_character(bytes.substr(start))) return std::nullopt;
  return start;
}

// The length of the part of a run of byte tokens' `bytes` that is final: the characters before
// an unfinished last one when they are UTF-8; else all of it, because a run that is not UTF-8
// stays so whatever follows, and decodes to one U+FFFD per byte.
std::size_t settled_utf8_prefix(std::string_view bytes) {
  if (common::is_valid_utf8(bytes)) return bytes.size();
  const auto tail = unfinished_tail(bytes);
  if (!tail || !common::is_valid_utf8(bytes.substr(0, *tail))) return bytes.size();
  return *tail;
}

}  // namespace

std::size_t StreamDecoder::settled_end() const {
  // Byte tokens at the end are a group that later bytes join: the characters they complete
  // are final and go out now; an unfinished last character stays out until it ends.
  const Tokenizer::Impl& impl = *tokenizer_->impl_;
  std::size_t run = ids_.size();
  while (run > window_start_ && impl.is_byte_token(ids_[run - 1])) --run;
  if (run == ids_.size()) return run;
  std::string bytes;
  for (std::size_t i = run; i < ids_.size(); ++i) bytes.push_back(static_cast<char>(impl.token_byte[ids_[i]]));
  return run + settled_utf8_prefix(bytes);
}

bool StreamDecoder::ends_unfinished(std::size_t end) const {
  const Tokenizer::Impl& impl = *tokenizer_->impl_;
  if (!impl.bytes_rule.byte_level_decoder) return false;
  // The last bytes the window's ids stand for, enough to hold the start of one character.
  std::string tail;
  std::string bytes;
  for (std::size_t i = end; i > window_start_ && tail.size() < 4; --i) {
    bytes.clear();
    if (const AddedToken* t = impl.added.find(ids_[i - 1])) {
      if (skip_special_ && t->special) continue;
      append_byte_level_bytes(bytes, t->content);
    } else if (auto token = impl.model->id_to_token(ids_[i - 1])) {
      append_byte_level_bytes(bytes, *token);
    }
    tail.insert(0, bytes);
  }
  return unfinished_tail(tail).has_value();
}

TokenizerResult<std::string> StreamDecoder::emit(bool final) {
  const std::size_t end = final ? ids_.size() : settled_end();
  auto text = tokenizer_->decode(
      std::span<const TokenId>(ids_).subspan(window_start_, end - window_start_), skip_special_);
  if (!text) return std::unexpected(text.error());
  std::string piece;
  if (text->starts_with(window_emitted_)) {
    piece = text->substr(window_emitted_.size());
  } else {
    // The decoder changed text already returned (it is not prefix-stable); return what follows
    // the common part.
    std::size_t common_len = 0;
    while (common_len < text->size() && common_len < window_emitted_.size() &&
           (*text)[common_len] == window_emitted_[common_len])
      ++common_len;
    while (common_len > 0 && (static_cast<unsigned char>((*text)[common_len]) & 0xC0) == 0x80)
      --common_len;
    piece = text->substr(common_len);
    window_emitted_.resize(common_len);
  }
  bool held_back = end < ids_.size();
  // The replacement character of an unfinished last character waits for the ids that complete
  // it; any other is what the ids stand for, and goes out.
  if (!final && std::string_view(piece).ends_with(kReplacementChar) && ends_unfinished(end)) {
    piece.resize(piece.size() - kReplacementChar.size());
    held_back = true;
  }
  window_emitted_ += piece;
  if (!held_back && !final && ids_.size() > window_start_ + 1) {
    // Keep only the newest id as context, when its text on its own is settled: decoders treat
    // the first token of a decode specially (leading space, strip), and that must stay inside
    // the context.
    auto context = decode_window(ids_.size() - 1);
    if (!context) return std::unexpected(context.error());
    if (!context->empty() && !std::string_view(*context).ends_with(kReplacementChar)) {
      window_start_ = ids_.size() - 1;
      window_emitted_ = std::move(*context);
    }
  }
  return piece;
}

}  // namespace corvane::tokenizer
