/*
 * Builds pre-tokenizers from JSON config and runs them; each one cuts a text piece into smaller
 * pieces and hands them to a PieceSink together with a `first` position that is carried along
 * through first_after or remapped when text is rewritten. The splitting stages label stretches of
 * the text as matched or not with split_on_regex, split_on_literal or split_on_chars, and
 * BehaviorEmitter turns those stretches into pieces according to a split behaviour. ByteLevel and
 * Metaspace rewrite text into per-thread ScratchString buffers and charge what they produce to
 * SearchWork before passing it on. A Sequence chains its stages through nested sinks, one piece at
 * a time.
 */
#include "tokenizer/pre_tokenizers.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <utf8proc.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "tokenizer/factories.h"
#include "tokenizer/json_fields.h"
#include "tokenizer/metaspace.h"
#include "tokenizer/regex.h"
#include "tokenizer/scratch.h"

namespace corvane::tokenizer {

ByteLevelAlphabet::ByteLevelAlphabet() {
  byte_of_code_.fill(-1);
  // Printable bytes stand for themselves; the others take the code points from U+0100 on, in
  // byte order.
  char32_t next = 0x100;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    const char32_t c = printable ? static_cast<char32_t>(b) : next++;
    common::append_utf8(char_of_byte[b], c);
    byte_of_code_[c] = static_cast<std::int16_t>(b);
  }
}

// A function-local static, so the table is built once, on first use, and C++ makes that
// initialization thread-safe.
const ByteLevelAlphabet& ByteLevelAlphabet::get() {
  static const ByteLevelAlphabet alphabet;
  return alphabet;
}

void append_byte_level(std::string& out, std::string_view bytes) {
  const auto& alphabet = ByteLevelAlphabet::get();
  for (char c : bytes) out += alphabet.char_of_byte[static_cast<unsigned char>(c)];
}

namespace {

using nlohmann::json;
namespace jf = json_fields;

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A missing "behavior" gives `fallback`; a non-string value or an unknown name is an error.
std::expected<Behavior, std::string> parse_behavior(const json& config, Behavior fallback) {
  const json* v = jf::find(config, "behavior");
  if (v == nullptr) return fallback;
  if (!v->is_string()) return std::unexpected(std::string("\"behavior\" must be a string"));
  const auto name = v->get<std::string>();
  if (name == "Removed") return Behavior::Removed;
  if (name == "Isolated") return Behavior::Isolated;
  if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::MergedWithNext;
  if (name == "Contiguous") return Behavior::Contiguous;
  return std::unexpected(fmt::format("unknown split behavior \"{}\"", name));
}

// In ASCII every symbol counts, for example '$' and '+', not only the Unicode punctuation
// categories. Above ASCII, the categories Pc through Po are checked as one contiguous range of
// utf8proc's enum.
bool is_punctuation(char32_t c) {
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

// Beyond ASCII this counts decimal digits, letter numbers and other numbers, so characters such as
// Roman numerals or superscripts count as numeric.
bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

// The ASCII set is space, tab, LF, VT, FF and CR.
bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return common::is_unicode_whitespace(c);
}

// Text buffers for the stages that rewrite pieces. A stage's buffer must outlive the calls
// downstream of it, which may use the same stage kind again, so buffers are taken from a
// per-thread stack (and given back when a long text made them large, scratch.h).
class ScratchString {
 public:
  // The live ScratchStrings of a thread are nested stack objects, so the depth at construction is
  // a slot no outer one holds. They must be destroyed in reverse order of construction for slots
  // to be reused correctly.
  ScratchString() {
    const std::size_t index = depth()++;
    if (pool().size() <= index) pool().emplace_back();
    string_ = &pool()[index];  // a deque's elements stay where they are as it grows
    string_->clear();
  }
  // The slot stays in the pool for the next ScratchString at this depth; only its storage may be
  // released.
  ~ScratchString() {
    release_if_large(*string_);
    --depth();
  }
  ScratchString(const ScratchString&) = delete;
  ScratchString& operator=(const ScratchString&) = delete;
  std::string& get() { return *string_; }

 private:
  static std::deque<std::string>& pool() {
    thread_local std::deque<std::string> strings;
    return strings;
  }
  static std::size_t& depth() {
    thread_local std::size_t d = 0;
    return d;
  }
  std::string* string_;
};

// Applies a split behaviour to the stretches of a piece as they come (each either matched by
// the pattern or not; together they cover the piece) and hands on the resulting pieces.
class BehaviorEmitter {
 public:
  BehaviorEmitter(std::string_view text, std::size_t first, Behavior behavior, bool invert,
                  PieceSink& out)
      : text_(text), first_(first), behavior_(behavior), invert_(invert), out_(out) {}

  // Example with the stretches "a" (no match), "-" (match) and "b" (no match). MergedWithPrevious
  // gives "a-" and "b"; MergedWithNext gives "a" and "-b"; Contiguous joins only neighbouring
  // stretches of the same kind, so separate digit stretches "1" and "2" become "12". Removed and
  // Isolated emit at once and leave the pending piece untouched.
  void segment(std::size_t start, std::size_t end, bool is_match) {
    // Inverting happens before the behaviour, so Removed then drops the non-matches instead of the
    // matches.
    if (invert_) is_match = !is_match;
    bool join = false;
    switch (behavior_) {
      case Behavior::Removed:
        if (!is_match) emit(start, end);
        return;
      case Behavior::Isolated:
        emit(start, end);
        return;
      case Behavior::MergedWithPrevious:
        join = is_match && has_previous_ && !previous_match_;
        break;
      case Behavior::MergedWithNext:
        join = has_previous_ && previous_match_ && !is_match;
        break;
      case Behavior::Contiguous:
        join = has_previous_ && previous_match_ == is_match;
        break;
    }
    // A joined stretch only extends the pending end; stretches are contiguous, so start stays
    // correct.
    if (join && has_pending_) {
      pending_end_ = end;
    } else {
      flush();
      has_pending_ = true;
      pending_start_ = start;
      pending_end_ = end;
    }
    has_previous_ = true;
    previous_match_ = is_match;
  }

  void finish() { flush(); }

 private:
  void flush() {
    if (has_pending_) emit(pending_start_, pending_end_);
    has_pending_ = false;
  }
  // Empty stretches, such as empty regex matches, produce no piece, but segment has already
  // recorded them as the previous stretch.
  void emit(std::size_t start, std::size_t end) {
    if (end > start) out_.on_piece(text_.substr(start, end - start), first_after(first_, start));
  }

  std::string_view text_;
  std::size_t first_;
  Behavior behavior_;
  bool invert_;
  PieceSink& out_;
  bool has_previous_ = false, previous_match_ = false;
  bool has_pending_ = false;
  std::size_t pending_start_ = 0, pending_end_ = 0;
};

// Stretches between and at the matches of a regular expression. Nothing more once `work` has
// stopped the search: the rest of the text is not split as the pattern says.
void split_on_regex(const Regex& regex, std::string_view text, BehaviorEmitter& emitter,
                    SearchWork& work) {
  // previous is where the next unmatched stretch starts, and from is where the next search starts.
  std::size_t previous = 0;
  std::size_t from = 0;
  std::optional<std::size_t> last_end;
  // The <= lets an empty match at the very end be found.
  while (from <= text.size()) {
    const auto found = regex.search(text, from, work);
    if (!found) break;
    const MatchRange& m = *found;
    // last_end prevents an empty match at the end of the previous match from becoming a second
    // match at the same place. With "x*" on "ab", the empty matches fall at 0, 1 and 2, so the
    // stretches are "", "a", "", "b", "".
    if (m.start == m.end && last_end == m.end) {
      // An empty match where the previous one ended: look again one character further.
      if (m.end >= text.size()) break;
      std::size_t pos = m.end;
      common::next_code_point(text, pos);
      from = pos;
      continue;
    }
    if (m.start > previous) emitter.segment(previous, m.start, false);
    emitter.segment(m.start, m.end, true);
    previous = m.end;
    last_end = m.end;
    // After an empty match, the search steps a whole code point forward so that it cannot loop and
    // never resumes inside a UTF-8 sequence.
    if (m.end == m.start) {
      if (m.end >= text.size()) break;
      std::size_t pos = m.end;
      common::next_code_point(text, pos);
      from = pos;
    } else {
      from = m.end;
    }
  }
  // On failure neither the tail nor the pending piece is emitted.
  if (work.failed()) return;
  if (previous < text.size()) emitter.segment(previous, text.size(), false);
  emitter.finish();
}

// Matches do not overlap, because the search resumes after each one. An empty literal leaves the
// whole text as one unmatched stretch. For example, "a--b" with "-" gives "a", "-", "-", "b".
void split_on_literal(std::string_view literal, std::string_view text, BehaviorEmitter& emitter) {
  std::size_t previous = 0;
  if (!literal.empty()) {
    for (std::size_t pos = text.find(literal); pos != std::string_view::npos;
         pos = text.find(literal, pos + literal.size())) {
      if (pos > previous) emitter.segment(previous, pos, false);
      emitter.segment(pos, pos + literal.size(), true);
      previous = pos + literal.size();
    }
  }
  if (previous < text.size()) emitter.segment(previous, text.size(), false);
  emitter.finish();
}

// Every character for which `is_delimiter` holds is a match of its own; the characters between
// form one stretch.
template <typename Predicate>
void split_on_chars(std::string_view text, const Predicate& is_delimiter,
                    BehaviorEmitter& emitter) {
  // run_start is where the current run of non-delimiters began.
  std::size_t pos = 0, run_start = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = common::next_code_point(text, pos);
    if (!c) break;  // text is valid UTF-8
    if (is_delimiter(*c)) {
      if (start > run_start) emitter.segment(run_start, start, false);
      emitter.segment(start, pos, true);
      run_start = pos;
    }
  }
  // Whatever follows the last delimiter forms the final unmatched stretch.
  if (text.size() > run_start) emitter.segment(run_start, text.size(), false);
  emitter.finish();
}

// ---------------------------------------------------------------------------------------------

class SplitPreTokenizer final : public PreTokenizer {
 public:
  // When a regex is given it is used and the literal is left empty; make_split builds one or the
  // other.
  SplitPreTokenizer(std::optional<Regex> regex, std::string literal, Behavior behavior, bool invert)
      : regex_(std::move(regex)),
        literal_(std::move(literal)),
        behavior_(behavior),
        invert_(invert) {}

  void pre_tokenize(std::string_view text, std::size_t first, PieceSink& out,
                    SearchWork& work) const override {
    BehaviorEmitter emitter(text, first, behavior_, invert_, out);
    if (regex_) {
      split_on_regex(*regex_, text, emitter, work);
    } else {
      split_on_literal(literal_, text, emitter);
    }
  }

 private:
  std::optional<Regex> regex_;
  std::string literal_;
  Behavior behavior_;
  bool invert_;
};

// Splits on single characters only, so it neither searches nor charges `work`.
template <typename Predicate>
class CharSplitPreTokenizer final : public PreTokenizer {
 public:
  CharSplitPreTokenizer(Predicate predicate, Behavior behavior)
      : predicate_(std::move(predicate)), behavior_(behavior) {}

  void pre_tokenize(std::string_view text, std::size_t first, PieceSink& out,
                    SearchWork& /*work*/) const override {
    BehaviorEmitter emitter(text, first, behavior_, false, out);
    split_on_chars(text, predicate_, emitter);
  }

 private:
  Predicate predicate_;
  Behavior behavior_;
};

// Predicate is deduced, so both plain functions such as is_whitespace and capturing lambdas can be
// used.
template <typename Predicate>
std::unique_ptr<PreTokenizer> char_split(Predicate predicate, Behavior behavior) {
  return std::make_unique<CharSplitPreTokenizer<Predicate>>(std::move(predicate), behavior);
}

// Hands each piece on after writing it in the byte-level alphabet.
class ByteLevelMapSink final : public PieceSink {
 public:
  ByteLevelMapSink(PieceSink& out, SearchWork& work) : out_(out), work_(work) {}
  // A scratch buffer per piece keeps the mapped text alive while downstream stages use it. If the
  // charge is refused, the piece is dropped.
  void on_piece(std::string_view text, std::size_t first) override {
    ScratchString mapped;
    append_byte_level(mapped.get(), text);
    if (!work_.charge_output(mapped.get().size(), "pre-tokenizer ByteLevel")) return;
    out_.on_piece(mapped.get(), first > 0 ? mapped_first(text, first) : 0);
  }

 private:
  // Each stand-in character stands where its byte's character does.
  [[gnu::noinline]] static std::size_t mapped_first(std::string_view text, std::size_t first) {
    std::string prefix;
    // Clamping keeps substr in range when first lies past the piece.
    append_byte_level(prefix, text.substr(0, std::min(first, text.size())));
    return prefix.size();
  }

 public:

 private:
  PieceSink& out_;
  SearchWork& work_;
};

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, std::optional<Regex> regex)
      : add_prefix_space_(add_prefix_space), regex_(std::move(regex)) {}

  // The prefixed buffer lives until this call returns, which covers every downstream on_piece that
  // sees `text`.
  void pre_tokenize(std::string_view text, std::size_t first, PieceSink& out,
                    SearchWork& work) const override {
    ScratchString prefixed;
    // An empty text also becomes " ".
    if (add_prefix_space_ && !text.starts_with(' ')) {
      prefixed.get().push_back(' ');
      prefixed.get().append(text);
      text = prefixed.get();
      // The added space stands where the first character does.
      if (first > 0) ++first;
    }
    ByteLevelMapSink mapper(out, work);
    // Isolated makes every match and every gap between matches its own piece, and each is mapped
    // separately.
    if (regex_) {
      BehaviorEmitter emitter(text, first, Behavior::Isolated, false, mapper);
      split_on_regex(*regex_, text, emitter, work);
    } else {
      mapper.on_piece(text, first);
    }
  }

 private:
  bool add_prefix_space_;
  std::optional<Regex> regex_;
};

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_char_(replacement), scheme_(scheme), split_(split) {
    common::append_utf8(replacement_, replacement);
  }

  // Example: replacement U+2581 (three UTF-8 bytes), scheme Always, text "a b" gives "▁a▁b", which
  // the split turns into "▁a" and "▁b".
  void pre_tokenize(std::string_view text, std::size_t first, PieceSink& out,
                    SearchWork& work) const override {
    ScratchString scratch;
    std::string& replaced = scratch.get();
    // "first": the piece starts where the input does, as the original offsets tell (a
    // normalizer may have dropped leading characters or added some).
    const bool prepend =
        scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && first > 0);
    // The text starts with the replacement once its spaces are replaced when it starts with a
    // space or with the replacement itself.
    if (prepend && !text.starts_with(' ') && !text.starts_with(replacement_))
      replaced += replacement_;
    // The replacement stands where the first character or the space it replaces does.
    std::size_t replaced_first = first > 0 ? replaced.size() : 0;
    // Only the ASCII space is replaced; every other byte is copied unchanged.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == ' ') {
        replaced += replacement_;
      } else {
        replaced.push_back(text[i]);
      }
      // After the loop this is the output length for the input bytes before first. For example,
      // text " b" with first 1 gives 3, the length of one replacement.
      if (i < first) replaced_first = replaced.size();
    }
    // The whole rewritten text is charged before anything is emitted, so a refusal emits nothing.
    if (!work.charge_output(replaced.size(), "pre-tokenizer Metaspace")) return;
    if (!split_) {
      out.on_piece(replaced, replaced_first);
      return;
    }
    const char32_t r = replacement_char_;
    // MergedWithNext attaches each replacement to the text after it; a replacement at the end
    // stays a piece of its own.
    BehaviorEmitter emitter(replaced, replaced_first, Behavior::MergedWithNext, false, out);
    // The replacement is captured as a code point so the lambda compares decoded characters.
    split_on_chars(
        std::string_view(replaced), [r](char32_t c) { return c == r; }, emitter);
  }

 private:
  std::string replacement_;
  char32_t replacement_char_;
  PrependScheme scheme_;
  bool split_;
};

// \w+|[^\w\s]+ with the reference's \w (Alphabetic, marks, decimal digits, connector
// punctuation, join controls), which is not Oniguruma's: runs of word characters and runs of
// other non-space characters; spaces go.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  // Each code point is classed as space, word or other, and each maximal run of one class other
  // than space becomes a piece. For example, "hi, you" gives "hi", "," and "you".
  void pre_tokenize(std::string_view text, std::size_t first, PieceSink& out,
                    SearchWork& /*work*/) const override {
    enum Kind { kSpace, kWord, kOther };
    auto kind_of = [](char32_t c) {
      if (c < 0x80) {
        // OR-ing 0x20 folds ASCII upper case onto lower case, so one range test covers both cases.
        if (c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))
          return kWord;
        return is_whitespace(c) ? kSpace : kOther;
      }
      if (is_whitespace(c)) return kSpace;
      // U+200C and U+200D are the join controls.
      if (c == 0x200C || c == 0x200D ||
          u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC))
        return kWord;
      const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
      if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC ||
          cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_PC)
        return kWord;
      return kOther;
    };
    std::size_t pos = 0, run_start = 0;
    // Starting in the space class means leading spaces open no piece.
    Kind run = kSpace;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const auto c = common::next_code_point(text, pos);
      if (!c) break;
      const Kind k = kind_of(*c);
      // A character of the same class extends the current run.
      if (k == run) continue;
      if (run != kSpace)
        out.on_piece(text.substr(run_start, start - run_start), first_after(first, run_start));
      run = k;
      run_start = start;
    }
    if (run != kSpace) out.on_piece(text.substr(run_start), first_after(first, run_start));
  }
};

class BertPreTokenizer final : public PreTokenizer {
 public:
  // Whitespace is removed first, and then each remaining piece is split so that every punctuation
  // character is isolated. For example, "Hi, there!" gives "Hi", ",", "there" and "!".
  void pre_tokenize(std::string_view text, std::size_t first, PieceSink& out,
                    SearchWork& /*work*/) const override {
    // Whitespace goes, then punctuation stands alone.
    struct PunctuationSink final : PieceSink {
      PieceSink& out;
      explicit PunctuationSink(PieceSink& o) : out(o) {}
      void on_piece(std::string_view piece, std::size_t piece_first) override {
        BehaviorEmitter emitter(piece, piece_first, Behavior::Isolated, false, out);
        split_on_chars(piece, is_punctuation, emitter);
      }
    } punctuation(out);
    BehaviorEmitter emitter(text, first, Behavior::Removed, false, punctuation);
    split_on_chars(text, is_whitespace, emitter);
  }
};

// Pieces change where the script changes; spaces join the script before them and are dropped
// before the first character that has a script.
class UnicodeScriptsPreTokenizer final : public PreTokenizer {
 public:
  // Example: "ab 日本" gives "ab " and "日本", because the space joins the Latin piece before it.
  void pre_tokenize(std::string_view text, std::size_t first, PieceSink& out,
                    SearchWork& /*work*/) const override {
    constexpr int kAny = -1;
    std::optional<int> last_script;
    std::optional<std::size_t> piece_start;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const auto c = common::next_code_point(text, pos);
      if (!c) break;
      const int script = fixed_script(*c);
      // last_script is only ever set to a real script, so a space never starts a piece. The first
      // character with a script does start one, because an empty optional differs from every
      // script, and so leading spaces are dropped.
      if (script != kAny && last_script != kAny && last_script != script) {
        if (piece_start && start > *piece_start)
          out.on_piece(text.substr(*piece_start, start - *piece_start),
                       first_after(first, *piece_start));
        piece_start = start;
      }
      if (script != kAny) last_script = script;
    }
    if (piece_start && text.size() > *piece_start)
      out.on_piece(text.substr(*piece_start), first_after(first, *piece_start));
  }

 private:
  // The prolonged sound mark U+30FC, Hiragana and Katakana all count as Han, so mixed Japanese
  // text stays one piece. Only U+0020 is script-neutral here; an ICU failure gives Unknown.
  static int fixed_script(char32_t c) {
    if (c == 0x30FC) return USCRIPT_HAN;
    if (c == ' ') return -1;
    UErrorCode err = U_ZERO_ERROR;
    const UScriptCode code = uscript_getScript(static_cast<UChar32>(c), &err);
    if (U_FAILURE(err)) return USCRIPT_UNKNOWN;
    if (code == USCRIPT_HIRAGANA || code == USCRIPT_KATAKANA) return USCRIPT_HAN;
    return code;
  }
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> stages)
      : stages_(std::move(stages)) {}

  // Each piece of a stage goes through the stages after it before the next piece is made, so
  // nothing of a stage's output is held beyond the piece at hand. Nested sequences are spliced
  // in and a component chains at most kMaxStages stages, which bounds the recursion.
  void pre_tokenize(std::string_view text, std::size_t first, PieceSink& out,
                    SearchWork& work) const override {
    run(0, text, first, out, work);
  }

  std::vector<std::unique_ptr<PreTokenizer>>& stages() { return stages_; }

 private:
  // Recurses once per stage on each piece, depth first, and a piece that has passed every stage
  // goes to `out`.
  void run(std::size_t stage, std::string_view text, std::size_t first, PieceSink& out,
           SearchWork& work) const {
    if (stage == stages_.size()) {
      out.on_piece(text, first);
      return;
    }
    struct Next final : PieceSink {
      const SequencePreTokenizer& self;
      std::size_t stage;
      PieceSink& out;
      SearchWork& work;
      Next(const SequencePreTokenizer& s, std::size_t i, PieceSink& o, SearchWork& w)
          : self(s), stage(i), out(o), work(w) {}
      void on_piece(std::string_view piece, std::size_t piece_first) override {
        // Once `work` has failed, later pieces go no further down the chain.
        if (!work.failed()) self.run(stage, piece, piece_first, out, work);
      }
    } next(*this, stage + 1, out, work);
    stages_[stage]->pre_tokenize(text, first, next, work);
  }

  std::vector<std::unique_ptr<PreTokenizer>> stages_;
};

// A missing key gives `fallback` if there is one and an error otherwise. The value must decode to
// exactly one code point with nothing left over.
std::expected<char32_t, std::string> single_char(const json& config, std::string_view key,
                                                 std::optional<char32_t> fallback = {}) {
  const json* v = jf::find(config, key);
  if (v == nullptr) {
    if (fallback) return *fallback;
    return std::unexpected(fmt::format("missing \"{}\"", key));
  }
  if (!v->is_string()) return std::unexpected(fmt::format("\"{}\" must be a string", key));
  const auto& s = v->get_ref<const std::string&>();
  std::size_t pos = 0;
  const auto c = common::next_code_point(s, pos);
  if (!c || pos != s.size())
    return std::unexpected(fmt::format("\"{}\" must be a single character", key));
  return *c;
}

// "behavior" defaults to Isolated and "invert" to false. "String" is checked first, so a pattern
// holding both keys is treated as a literal.
StageResult<PreTokenizer> make_split(const json& config) {
  const json* pattern = jf::find(config, "pattern");
  if (pattern == nullptr || !pattern->is_object())
    return std::unexpected(std::string("Split: \"pattern\" must be an object"));
  auto behavior = parse_behavior(config, Behavior::Isolated);
  if (!behavior) return std::unexpected("Split: " + behavior.error());
  auto invert = jf::get_bool(config, "invert", false);
  if (!invert) return std::unexpected("Split: " + invert.error());
  if (const json* s = jf::find(*pattern, "String")) {
    if (!s->is_string()) return std::unexpected(std::string("Split: \"String\" must be a string"));
    return std::make_unique<SplitPreTokenizer>(std::nullopt, s->get<std::string>(), *behavior,
                                               *invert);
  }
  if (const json* r = jf::find(*pattern, "Regex")) {
    if (!r->is_string()) return std::unexpected(std::string("Split: \"Regex\" must be a string"));
    auto regex = Regex::compile(r->get<std::string>());
    if (!regex) return std::unexpected("Split: " + regex.error());
    return std::make_unique<SplitPreTokenizer>(std::move(*regex), std::string(), *behavior,
                                               *invert);
  }
  return std::unexpected(std::string("Split: \"pattern\" must hold \"String\" or \"Regex\""));
}

// Both flags default to true. The ByteLevel regex is compiled anew for each pre-tokenizer built.
StageResult<PreTokenizer> make_byte_level(const json& config) {
  auto add_prefix_space = jf::get_bool(config, "add_prefix_space", true);
  auto use_regex = jf::get_bool(config, "use_regex", true);
  if (!add_prefix_space) return std::unexpected("ByteLevel: " + add_prefix_space.error());
  if (!use_regex) return std::unexpected("ByteLevel: " + use_regex.error());
  std::optional<Regex> regex;
  if (*use_regex) {
    auto compiled = Regex::compile(kByteLevelPattern);
    if (!compiled) return std::unexpected("ByteLevel: " + compiled.error());
    regex = std::move(*compiled);
  }
  return std::make_unique<ByteLevelPreTokenizer>(*add_prefix_space, std::move(regex));
}

// The replacement defaults to U+2581 and "split" to true.
StageResult<PreTokenizer> make_metaspace(const json& config) {
  auto replacement = single_char(config, "replacement", U'\u2581');
  if (!replacement) return std::unexpected("Metaspace: " + replacement.error());
  auto scheme = parse_prepend_scheme(config);
  if (!scheme) return std::unexpected("Metaspace: " + scheme.error());
  auto split = jf::get_bool(config, "split", true);
  if (!split) return std::unexpected("Metaspace: " + split.error());
  return std::make_unique<MetaspacePreTokenizer>(*replacement, *scheme, *split);
}

}  // namespace

// Pieces that already hold a token are kept as they are and in place; every other piece is
// replaced by its sub-pieces, which hold no token. Building a new vector keeps the original order.
void PreTokenizer::pre_tokenize(std::vector<Piece>& pieces, SearchWork& work) const {
  struct Collect final : PieceSink {
    std::vector<Piece>& out;
    explicit Collect(std::vector<Piece>& o) : out(o) {}
    void on_piece(std::string_view text, std::size_t first) override {
      out.push_back(Piece{std::string(text), std::nullopt, first});
    }
  };
  std::vector<Piece> result;
  Collect collect(result);
  for (auto& p : pieces) {
    if (p.token) {
      result.push_back(std::move(p));
    } else {
      pre_tokenize(p.text, p.first, collect, work);
    }
  }
  pieces = std::move(result);
}

StageResult<PreTokenizer> make_pre_tokenizer(const json& config) {
  auto type = jf::get_type(config);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "Sequence") {
    // Each child is built recursively, with at most kMaxStages of them, and nested sequences are
    // flattened into this one.
    auto stages = jf::make_each(config, "pretokenizers", make_pre_tokenizer, kMaxStages,
                                too_many_stages);
    if (!stages) return std::unexpected("Sequence: " + stages.error());
    auto spliced = splice_sequences<SequencePreTokenizer>(std::move(*stages));
    if (!spliced) return std::unexpected("Sequence: " + spliced.error());
    return std::make_unique<SequencePreTokenizer>(std::move(*spliced));
  }
  if (t == "Split") return make_split(config);
  if (t == "ByteLevel") return make_byte_level(config);
  if (t == "Metaspace") return make_metaspace(config);
  if (t == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
  // Removes whitespace characters and keeps the runs between them.
  if (t == "WhitespaceSplit") return char_split(is_whitespace, Behavior::Removed);
  if (t == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (t == "Punctuation") {
    auto behavior = parse_behavior(config, Behavior::Isolated);
    if (!behavior) return std::unexpected("Punctuation: " + behavior.error());
    return char_split(is_punctuation, *behavior);
  }
  if (t == "Digits") {
    auto individual = jf::get_bool(config, "individual_digits", false);
    if (!individual) return std::unexpected("Digits: " + individual.error());
    // With individual_digits each digit is its own piece; otherwise Contiguous joins neighbouring
    // digits into one run, and the text between them forms pieces too.
    return char_split(is_numeric, *individual ? Behavior::Isolated : Behavior::Contiguous);
  }
  if (t == "CharDelimiterSplit") {
    auto delimiter = single_char(config, "delimiter");
    if (!delimiter) return std::unexpected("CharDelimiterSplit: " + delimiter.error());
    const char32_t d = *delimiter;
    // The delimiter is removed and the text between delimiters forms the pieces.
    return char_split([d](char32_t c) { return c == d; }, Behavior::Removed);
  }
  if (t == "UnicodeScripts") return std::make_unique<UnicodeScriptsPreTokenizer>();
  return std::unexpected(fmt::format("unknown pre-tokenizer type \"{}\"", t));
}

}  // namespace corvane::tokenizer
