/*
 * Builds text normalizers from tokenizer.json configs and implements each one as a Normalizer
 * whose apply returns the new text. make_normalizer reads the "type" member, and make_one builds
 * the matching stage, recursing through make_each for a Sequence. An apply can also carry `first`,
 * a byte count at the front of the text, across the change by working out what those leading bytes
 * become. Each apply charges what it writes to the shared SearchWork and returns an empty string
 * when the charge is refused. A Sequence passes the text, `first` and the work through its stages
 * in order.
 */
#include "tokenizer/normalizers.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "common/utf8.h"
#include "tokenizer/factories.h"
#include "tokenizer/json_fields.h"
#include "tokenizer/pre_tokenizers.h"
#include "tokenizer/precompiled_charsmap.h"
#include "tokenizer/replace_pattern.h"
#include "tokenizer/unicode_tables.h"

namespace corvane::tokenizer {
namespace {

// A byte below 0x80 is a whole ASCII character. The stages use this check to return pure ASCII
// text unchanged where their mapping leaves ASCII alone.
bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void append_utf8proc_map(std::string_view text, utf8proc_option_t options, std::string& out) {
  if (text.empty()) return;
  // utf8proc_map allocates its result with malloc and stores it here, so it is released with free
  // once copied.
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped, options);
  if (n < 0) {
    // Only ill-formed input fails, which the pipeline never passes; keep the text as it is.
    out.append(text);
    return;
  }
  // n is the byte length of the mapped text, not counting its terminating NUL.
  out.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  std::free(mapped);
}

// A character callback over valid UTF-8; `emit` gets each code point and its bytes.
template <typename F>
void for_each_char(std::string_view text, F&& emit) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const auto cp = common::next_code_point(text, i);
    if (!cp) {
      // A byte that does not start a valid code point is skipped alone. Every stage that builds
      // its text through emit therefore drops such a byte.
      i = start + 1;
      continue;
    }
    emit(*cp, text.substr(start, i - start));
  }
}

// `first` after a normalizer that treats each character on its own (dropping, replacing or
// expanding it): what its leading characters become.
template <typename F>
std::size_t first_of_prefix(std::string_view text, std::size_t first, const F& normalize) {
  if (first == 0) return 0;
  // This is sound only because each character maps on its own. Lowercasing "ÀBC" with first 2
  // turns "À" into the two-byte "à", so first stays 2, while a first covering the two-byte U+0130
  // becomes 3.
  return normalize(text.substr(0, std::min(first, text.size()))).size();
}

// `out`, once charged to `work` as what `stage` wrote (nothing when that passes the allowance).
// For the stages whose output is a bounded multiple of their input: they write, then charge.
std::string charged(std::string out, SearchWork& work, std::string_view stage) {
  // When the charge is refused, the text is discarded and the empty string is returned in its
  // place.
  if (!work.charge_output(out.size(), stage)) return std::string();
  return out;
}

}  // namespace

std::string unicode_normalize(std::string_view text, UnicodeForm form) {
  // ASCII is unchanged under all four forms, so the library call is skipped.
  if (is_ascii(text)) return std::string(text);
  int options = UTF8PROC_STABLE;
  switch (form) {
    case UnicodeForm::NFC:
      options |= UTF8PROC_COMPOSE;
      break;
    case UnicodeForm::NFD:
      options |= UTF8PROC_DECOMPOSE;
      break;
    case UnicodeForm::NFKC:
      options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT;
      break;
    case UnicodeForm::NFKD:
      options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT;
      break;
  }
  std::string out;
  // Reserves 1.5 times the input as a first guess, since decomposition can lengthen the text.
  out.reserve(text.size() + text.size() / 2);
  // Characters the reference does not know are starters that nothing composes with, so the
  // text is normalized in stretches between them.
  std::size_t stretch = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const auto cp = common::next_code_point(text, i);
    if (!cp) {
      // An ill-formed byte stays inside the current stretch. utf8proc then rejects that whole
      // stretch, and append_utf8proc_map copies it unchanged.
      i = start + 1;
      continue;
    }
    if (unicode::is_normalization_unknown(*cp)) {
      // The stretch before the unknown character is normalized and the character itself is copied
      // as it is. The next stretch starts after it, so one unknown character in the middle costs
      // two library calls.
      append_utf8proc_map(text.substr(stretch, start - stretch),
                          static_cast<utf8proc_option_t>(options), out);
      out.append(text.substr(start, i - start));
      stretch = i;
    }
  }
  // Normalizes the tail after the last unknown character, or the whole text when there is none.
  append_utf8proc_map(text.substr(stretch), static_cast<utf8proc_option_t>(options), out);
  return out;
}

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // ASCII bytes are lowercased directly, without decoding them.
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A'))
                                         : static_cast<char>(b));
      ++i;
      continue;
    }
    const std::size_t start = i;
    const auto cp = common::next_code_point(text, i);
    if (!cp) {
      // Unlike for_each_char, this loop keeps an ill-formed byte instead of dropping it.
      out.push_back(text[start]);
      i = start + 1;
      continue;
    }
    if (*cp == 0x130) {
      // The one unconditional lowercase mapping to two characters.
      out.append("i\xCC\x87");
    } else if (const auto added = unicode::lowercase_addition(*cp)) {
      common::append_utf8(out, *added);
    } else {
      common::append_utf8(
          out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(*cp))));
    }
  }
  return out;
}

bool is_cjk_ideograph(char32_t cp) {
  // Seven inclusive ranges of ideograph code points. Kana, hangul and everything else outside them
  // return false.
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2B81F) ||
         (cp >= 0x2B920 && cp <= 0x2CEAF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x2F800 && cp <= 0x2FA1F);
}

namespace {

using nlohmann::json;
namespace jf = json_fields;

class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(UnicodeForm form) : form_(form) {}

 protected:
  std::string apply(std::string_view text, std::size_t* first, SearchWork& work) const override {
    // Both first and out are derived from the input text, so first is worked out before out is
    // charged.
    std::string out = unicode_normalize(text, form_);
    if (first != nullptr) *first = first_of(text, *first, out);
    return charged(std::move(out), work, stage_name());
  }

 private:
  // The leading characters normalized on their own give `first`, unless composition or
  // reordering reaches across their end: then what the two share, and at least the first
  // character, which always stands where the input's first one did.
  std::size_t first_of(std::string_view text, std::size_t first, std::string_view out) const {
    // When there is no prefix to keep, or normalization left nothing, first is 0.
    if (first == 0 || out.empty()) return 0;
    const std::string prefix =
        unicode_normalize(text.substr(0, std::min(first, text.size())), form_);
    // Worked case: under NFC, "e" followed by U+0301 with first 1 keeps the prefix "e", but out
    // begins with "é". The shared part is then empty, at stays 0, and next_code_point moves it
    // past "é" to 2.
    if (out.starts_with(prefix)) return prefix.size();
    std::size_t at = 0;
    while (at < prefix.size() && prefix[at] == out[at]) ++at;
    while (at > 0 && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) --at;
    if (at == 0) common::next_code_point(out, at);
    return at;
  }

  std::string_view stage_name() const {
    switch (form_) {
      case UnicodeForm::NFC:
        return "normalizer NFC";
      case UnicodeForm::NFD:
        return "normalizer NFD";
      case UnicodeForm::NFKC:
        return "normalizer NFKC";
      case UnicodeForm::NFKD:
        break;
    }
    // NFKD breaks out of the switch to reach this return, so every path returns a name.
    return "normalizer NFKD";
  }

  UnicodeForm form_;
};

class LowercaseNormalizer final : public Normalizer {
 protected:
  std::string apply(std::string_view text, std::size_t* first, SearchWork& work) const override {
    // unicode_lowercase runs twice: once on the prefix and once on the whole text.
    if (first != nullptr) *first = first_of_prefix(text, *first, unicode_lowercase);
    return charged(unicode_lowercase(text), work, "normalizer Lowercase");
  }
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}

 protected:
  std::string apply(std::string_view text, std::size_t* first, SearchWork& work) const override {
    const std::string_view trimmed = common::trim_unicode_whitespace(text);
    // For text that is only whitespace: with neither side stripped, it is kept whole and first is
    // left alone. With either side stripped, all of it goes and first becomes 0.
    if (trimmed.empty()) {
      if (!left_ && !right_) return charged(std::string(text), work, "normalizer Strip");
      if (first != nullptr) *first = 0;
      return charged(std::string(), work, "normalizer Strip");
    }
    // begin and end are byte offsets of the kept part. For "  ab ", stripping both sides gives
    // begin 2 and end 4, and stripping only the right gives begin 0 and end 4.
    const std::size_t begin = left_ ? static_cast<std::size_t>(trimmed.data() - text.data()) : 0;
    const std::size_t end =
        right_ ? static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size()
               : text.size();
    // The characters left keep their places: stripped leading ones take theirs along.
    if (first != nullptr) *first = std::min(first_after(*first, begin), end - begin);
    return charged(std::string(text.substr(begin, end - begin)), work, "normalizer Strip");
  }

 private:
  bool left_;
  bool right_;
};

class StripAccentsNormalizer final : public Normalizer {
 protected:
  std::string apply(std::string_view text, std::size_t* first, SearchWork& work) const override {
    // The prefix is measured by running this same apply on it with no first, which also charges
    // that prefix's output to work.
    if (first != nullptr) {
      *first =
          first_of_prefix(text, *first, [this, &work](std::string_view t) { return apply(t, nullptr, work); });
    }
    if (is_ascii(text)) return charged(std::string(text), work, "normalizer StripAccents");
    std::string out;
    out.reserve(text.size());
    for_each_char(text, [&](char32_t cp, std::string_view bytes) {
      // Only combining-mark code points are dropped. Nothing is decomposed first, so a precomposed
      // letter such as "é" keeps its accent.
      if (!unicode::is_combining_mark(cp)) out.append(bytes);
    });
    return charged(std::move(out), work, "normalizer StripAccents");
  }
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(ReplacePattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}

 protected:
  std::string apply(std::string_view text, std::size_t* first, SearchWork& work) const override {
    std::string out;
    // On failure the output is dropped; the caller fails the whole operation.
    if (!pattern_.replace(text, content_, out, work, "normalizer Replace", first)) return {};
    return out;
  }

 private:
  ReplacePattern pattern_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prepend) : prepend_(std::move(prepend)) {}

 protected:
  std::string apply(std::string_view text, std::size_t* first, SearchWork& work) const override {
    // Empty text gets no prefix, and first is left as it was.
    if (text.empty()) return charged(std::string(), work, "normalizer Prepend");
    // The full output size is charged before any output is built.
    if (!work.charge_output(std::uint64_t{prepend_.size()} + text.size(), "normalizer Prepend"))
      return std::string();
    // The prepended text stands where the first character does.
    if (first != nullptr && *first > 0) *first += prepend_.size();
    // With a three-byte prepend, first 2 becomes 5, while first 0 stays 0 because an empty prefix
    // gains nothing.
    std::string out;
    out.reserve(prepend_.size() + text.size());
    out.append(prepend_);
    out.append(text);
    return out;
  }

 private:
  std::string prepend_;
};

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool handle_chinese_chars, bool strip_accents, bool lowercase)
      : clean_text_(clean_text),
        handle_chinese_chars_(handle_chinese_chars),
        strip_accents_(strip_accents),
        lowercase_(lowercase) {}

 protected:
  std::string apply(std::string_view text, std::size_t* first, SearchWork& work) const override {
    // first comes from rerunning the whole configured pipeline on the prefix with no first.
    if (first != nullptr) {
      *first =
          first_of_prefix(text, *first, [this, &work](std::string_view t) { return apply(t, nullptr, work); });
    }
    std::string s(text);
    // clean_text drops NUL, U+FFFD and BERT control characters, and turns each whitespace
    // character into one space. handle_chinese_chars puts a space on each side of every CJK
    // ideograph, so "中" becomes " 中 ".
    if (clean_text_ || handle_chinese_chars_) {
      std::string out;
      out.reserve(s.size());
      for_each_char(s, [&](char32_t cp, std::string_view bytes) {
        if (clean_text_) {
          if (cp == 0 || cp == 0xFFFD || unicode::is_bert_control(cp)) return;
          if (common::is_unicode_whitespace(cp)) {
            out.push_back(' ');
            return;
          }
        }
        if (handle_chinese_chars_ && is_cjk_ideograph(cp)) {
          out.push_back(' ');
          out.append(bytes);
          out.push_back(' ');
          return;
        }
        out.append(bytes);
      });
      s = std::move(out);
    }
    // Accents are stripped by decomposing to NFD and dropping the nonspacing marks, so "é" becomes
    // "e". This step works on the already cleaned text.
    if (strip_accents_ && !is_ascii(s)) {
      const std::string decomposed = unicode_normalize(s, UnicodeForm::NFD);
      s.clear();
      for_each_char(decomposed, [&](char32_t cp, std::string_view bytes) {
        if (!unicode::is_bert_nonspacing_mark(cp)) s.append(bytes);
      });
    }
    // Lowercasing comes last, after any accent stripping.
    if (lowercase_) s = unicode_lowercase(s);
    return charged(std::move(s), work, "normalizer BertNormalizer");
  }

 private:
  bool clean_text_;
  bool handle_chinese_chars_;
  bool strip_accents_;
  bool lowercase_;
};

class NmtNormalizer final : public Normalizer {
 protected:
  std::string apply(std::string_view text, std::size_t* first, SearchWork& work) const override {
    if (first != nullptr) {
      *first =
          first_of_prefix(text, *first, [this, &work](std::string_view t) { return apply(t, nullptr, work); });
    }
    std::string out;
    out.reserve(text.size());
    for_each_char(text, [&](char32_t cp, std::string_view bytes) {
      // These control characters are dropped outright. NUL is in neither list and is kept.
      if ((cp >= 0x01 && cp <= 0x08) || cp == 0x0B || (cp >= 0x0E && cp <= 0x1F) || cp == 0x7F ||
          cp == 0x8F || cp == 0x9F) {
        return;
      }
      // Each of the listed whitespace, separator and format characters becomes one space, so a tab
      // followed by a newline gives two spaces.
      if (cp == 0x09 || cp == 0x0A || cp == 0x0C || cp == 0x0D || cp == 0x1680 ||
          (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 || cp == 0x2581 ||
          cp == 0xFEFF || cp == 0xFFFD) {
        out.push_back(' ');
        return;
      }
      out.append(bytes);
    });
    return charged(std::move(out), work, "normalizer Nmt");
  }
};

class ByteLevelNormalizer final : public Normalizer {
 protected:
  std::string apply(std::string_view text, std::size_t* first, SearchWork& work) const override {
    if (first != nullptr) {
      *first =
          first_of_prefix(text, *first, [this, &work](std::string_view t) { return apply(t, nullptr, work); });
    }
    std::string out;
    // Reserves twice the input as a starting size, then append_byte_level writes the mapped bytes.
    out.reserve(text.size() * 2);
    append_byte_level(out, text);
    return charged(std::move(out), work, "normalizer ByteLevel");
  }
};

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(PrecompiledCharsmap map) : map_(std::move(map)) {}

 protected:
  std::string apply(std::string_view text, std::size_t* first, SearchWork& work) const override {
    // The map's replacements come from the file and may be of any length: the output is held
    // to what the operation may still write as it is made.
    constexpr std::string_view kStage = "normalizer Precompiled";
    // cap is what the operation may still write, and the charsmap is given it as its limit.
    const std::uint64_t cap = work.output_remaining();
    std::string out;
    // The reservation never exceeds that remaining allowance, however long the text is.
    out.reserve(std::min<std::uint64_t>(text.size(), cap));
    if (!map_.normalize(text, out, cap, first)) {
      (void)work.charge_output(cap + 1, kStage);
      return std::string();
    }
    return charged(std::move(out), work, kStage);
  }

 private:
  PrecompiledCharsmap map_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> normalizers)
      : normalizers_(std::move(normalizers)) {}

 protected:
  std::string apply(std::string_view text, std::size_t* first, SearchWork& work) const override {
    std::string s(text);
    for (const auto& n : normalizers_) {
      // When first is given, the overload that takes it lets each stage move it in turn. Each
      // stage's output becomes the next stage's input.
      s = first != nullptr ? n->normalize(s, *first, work) : n->normalize(s, work);
      // Once work reports failure, the later stages are skipped and the text so far is returned.
      if (work.failed()) break;
    }
    return s;
  }

 public:
  std::vector<std::unique_ptr<Normalizer>>& stages() { return normalizers_; }

 private:
  std::vector<std::unique_ptr<Normalizer>> normalizers_;
};

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) return std::unexpected(fmt::format("invalid base64 character '{}'", c));
    // bits keeps only its low 32 bits, but a byte is read from the newest 14 bits at most, so the
    // bits shifted out never matter.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // Each character adds six bits, and a byte is emitted whenever eight are pending, so four
      // characters give three bytes with nothing left over.
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  // Fewer than six leftover bits are padding, while six means a lone final character. One or five
  // characters therefore fail, and two or three give one or two bytes.
  if (count >= 6) return std::unexpected(std::string("truncated base64 text"));
  return out;
}

// Dispatches on the exact type name. A name that matches none falls through to the unknown-type
// error, whose prefix make_normalizer checks for.
StageResult<Normalizer> make_one(const json& config, const std::string& type) {
  if (type == "NFC") return std::make_unique<UnicodeNormalizer>(UnicodeForm::NFC);
  if (type == "NFD") return std::make_unique<UnicodeNormalizer>(UnicodeForm::NFD);
  if (type == "NFKC") return std::make_unique<UnicodeNormalizer>(UnicodeForm::NFKC);
  if (type == "NFKD") return std::make_unique<UnicodeNormalizer>(UnicodeForm::NFKD);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Nmt") return std::make_unique<NmtNormalizer>();
  if (type == "ByteLevel") return std::make_unique<ByteLevelNormalizer>();
  if (type == "Strip") {
    // Both strip flags are required, and neither has a default.
    auto left = jf::get_bool(config, "strip_left");
    if (!left) return std::unexpected(left.error());
    auto right = jf::get_bool(config, "strip_right");
    if (!right) return std::unexpected(right.error());
    return std::make_unique<StripNormalizer>(*left, *right);
  }
  if (type == "Prepend") {
    auto prepend = jf::get_string(config, "prepend");
    if (!prepend) return std::unexpected(prepend.error());
    return std::make_unique<PrependNormalizer>(std::move(*prepend));
  }
  if (type == "Replace") {
    const json* pattern = jf::find(config, "pattern");
    // A missing or null pattern is rejected before ReplacePattern parses it.
    if (pattern == nullptr) return std::unexpected(std::string("missing \"pattern\""));
    auto parsed = ReplacePattern::from_json(*pattern);
    if (!parsed) return std::unexpected(parsed.error());
    auto content = jf::get_string(config, "content");
    if (!content) return std::unexpected(content.error());
    return std::make_unique<ReplaceNormalizer>(std::move(*parsed), std::move(*content));
  }
  if (type == "BertNormalizer") {
    auto clean_text = jf::get_bool(config, "clean_text");
    if (!clean_text) return std::unexpected(clean_text.error());
    auto chinese = jf::get_bool(config, "handle_chinese_chars");
    if (!chinese) return std::unexpected(chinese.error());
    auto lowercase = jf::get_bool(config, "lowercase");
    if (!lowercase) return std::unexpected(lowercase.error());
    // Without an explicit setting, accents go with lowercasing.
    auto strip_accents = jf::get_bool(config, "strip_accents", *lowercase);
    if (!strip_accents) return std::unexpected(strip_accents.error());
    return std::make_unique<BertNormalizer>(*clean_text, *chinese, *strip_accents, *lowercase);
  }
  if (type == "Precompiled") {
    auto text = jf::get_string(config, "precompiled_charsmap");
    if (!text) return std::unexpected(text.error());
    auto blob = decode_base64(*text);
    // Errors are prefixed with the member name so that a decoding or parsing failure points at it.
    if (!blob) return std::unexpected("\"precompiled_charsmap\": " + blob.error());
    auto map = PrecompiledCharsmap::parse(*blob);
    if (!map) return std::unexpected("\"precompiled_charsmap\": " + map.error());
    return std::make_unique<PrecompiledNormalizer>(std::move(*map));
  }
  if (type == "Sequence") {
    // Each child is built through make_normalizer, so nested configs recurse and their errors read
    // as "normalizers[i]: …". A list longer than kMaxStages fails before any child is built.
    auto normalizers =
        jf::make_each(config, "normalizers", make_normalizer, kMaxStages, too_many_stages);
    if (!normalizers) return std::unexpected(normalizers.error());
    // The built children go through splice_sequences before they become this stage's list.
    auto spliced = splice_sequences<SequenceNormalizer>(std::move(*normalizers));
    if (!spliced) return std::unexpected(spliced.error());
    return std::make_unique<SequenceNormalizer>(std::move(*spliced));
  }
  return std::unexpected(fmt::format("unknown normalizer type \"{}\"", type));
}

}  // namespace

StageResult<Normalizer> make_normalizer(const json& config) {
  auto type = jf::get_type(config);
  // A config that is not an object, or has no string "type", fails here before make_one runs.
  if (!type) return std::unexpected(type.error());
  return jf::in_type_context(make_one(config, *type), *type, "unknown normalizer type");
}

}  // namespace corvane::tokenizer
