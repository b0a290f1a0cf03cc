#pragma once

// Oniguruma patterns as the tokenizer.json split and replace patterns use them. Input text must
// be valid UTF-8 (the caller checks: Oniguruma's own check lets some ill-formed bytes through).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/budget.h"

namespace corvane::tokenizer {

struct MatchRange {
  std::size_t start = 0;  // byte offsets into the searched text
  std::size_t end = 0;
};

// The work that the stages of one operation (an encode, a decode) may do together, in
// proportion to the operation's text: the backtracking of its pattern searches and the bytes
// its stages write.
//
// Backtracking: Oniguruma's own limit holds for one search only, and a pattern from a file such
// as `(a|aa)+b` backtracks exponentially at every position of a text made for it.
// Output: a stage from a file can make its text longer without end (a Replace of "a" by "aa",
// thirty times over; a Prepend of a megabyte), so each stage charges what it writes (and one
// unit per run) before it keeps it; a stage whose output may grow by a factor the file sets
// charges before it allocates. Real pipelines write a few times their text (NFKC and the
// precompiled charsmaps expand one character to at most 18, Metaspace and ByteLevel at most
// triple a byte), far from the allowance.
// Once either allowance is spent, or a search fails otherwise, every later search finds
// nothing, `error()` says which pattern or stage stopped, and the operation must fail rather
// than use what its stages made.
class SearchWork {
 public:
  // Backtracking steps allowed per byte of text, and at least. Ordinary text costs the split
  // patterns of real tokenizers a few steps per byte (see the tests); each search is charged a
  // little more than it used (Regex::search). The floor stays small because some callers decode
  // every entry of a vocabulary one by one.
  static constexpr std::uint64_t kStepsPerByte = 256;
  static constexpr std::uint64_t kMinSteps = 4096;
  // An encode's backtracking per square byte of its text, up to a ceiling. A published pattern
  // may backtrack over a run at every start in it (`\s+$` over spaces before a symbol: the square
  // of the run), which a per-byte rate does not allow past a few hundred characters. Such a search
  // takes about half a step a square byte of the run and is charged up to four times what it took
  // with its tries (Regex::search): under 2 a square byte as measured, so 3 leaves room for the
  // encode's other searches. The ceiling ends this at runs of about 4,000 characters (a few
  // tenths of a second); a text under 86 bytes keeps to its per-byte rate.
  static constexpr std::uint64_t kEncodeStepsPerSquareByte = 3;
  static constexpr std::uint64_t kMaxSquareSteps = std::uint64_t{1} << 25;
  // Bytes the stages may write together per byte of text, and at least.
  static constexpr std::uint64_t kOutputPerByte = 256;
  static constexpr std::uint64_t kMinOutput = 4096;

  enum class Stop { None, Search, Output };

  // `text_bytes`: the bytes of text that the searches are to scan. `output_basis`: what the
  // output allowance is in proportion to, when not those bytes (an encode's whole text, added
  // tokens and all; a decode counts its tokens too: a decoder may add a byte to each, even an
  // empty one). `steps_per_square_byte`: backtracking allowed in the square of the searched
  // bytes, up to kMaxSquareSteps (an encode's kEncodeStepsPerSquareByte; none elsewhere).
  explicit SearchWork(std::size_t text_bytes, std::optional<std::uint64_t> output_basis = {},
                      std::uint64_t steps_per_square_byte = 0)
      : budget_(steps_for(text_bytes, steps_per_square_byte)),
        output_(common::Budget::proportional(output_basis.value_or(text_bytes), kOutputPerByte,
                                             kMinOutput)),
        text_bytes_(text_bytes),
        output_basis_(output_basis.value_or(text_bytes)),
        steps_per_square_byte_(steps_per_square_byte),
        sized_for_(text_bytes),
        part_bytes_(text_bytes) {}

  // The searches scan what the stages make of the text, which may be longer than the text (a
  // normalizer that writes four spaces for a tab, a decoder that adds a space to each token):
  // the allowance is sized by the longest form that each part of the text takes before a search.
  // `begin_part`: the next part to go through the stages, `bytes` of the text (the whole text
  // is one part until this is called). `reached`: the part in hand now takes `bytes`; past its
  // longest form so far, the allowance grows by the difference. Call it before the searches of
  // that form, for the part's whole form (a piece of it adds nothing).
  void begin_part(std::size_t bytes) { part_bytes_ = bytes; }
  void reached(std::size_t bytes) {
    if (bytes <= part_bytes_) return;
    // The limit follows when a search needs it (steps_left): most parts never come near it.
    text_bytes_ += bytes - part_bytes_;
    part_bytes_ = bytes;
  }

  bool failed() const { return stop_ != Stop::None; }
  // What stopped the operation.
  Stop stop() const { return stop_; }
  // Why the operation stopped (empty while it has not), naming the pattern or the stage.
  const std::string& error() const { return error_; }
  // Steps charged so far, and the allowance.
  std::uint64_t used() const { return budget_.used(); }
  std::uint64_t limit() const {
    return sized_for_ == text_bytes_ ? budget_.limit()
                                     : steps_for(text_bytes_, steps_per_square_byte_).limit();
  }
  // Output charged so far, and the allowance.
  std::uint64_t output_used() const { return output_.used(); }
  std::uint64_t output_limit() const { return output_.limit(); }
  // What a stage may still write, for stages that check as they write.
  std::uint64_t output_remaining() const { return failed() ? 0 : output_.remaining(); }

  // Charges `bytes` that `stage` (e.g. "normalizer Replace") writes, plus one for the run.
  // False, and the operation stopped naming the stage, once the allowance is passed or the
  // operation has stopped already: the caller then keeps nothing of it.
  [[nodiscard]] bool charge_output(std::uint64_t bytes, std::string_view stage) {
    // Inline while within the allowance: stages charge every piece.
    if (!failed() && bytes < output_.remaining()) return output_.charge(bytes + 1);
    return charge_output_past_allowance(bytes, stage);
  }

 private:
  friend class Regex;
  static common::Budget steps_for(std::uint64_t text_bytes, std::uint64_t steps_per_square_byte) {
    return common::Budget::proportional_or_square(text_bytes, kStepsPerByte, kMinSteps,
                                                  steps_per_square_byte, kMaxSquareSteps);
  }
  // The steps left for a search that would take `wanted`, once the limit is sized for the bytes
  // counted so far.
  std::uint64_t steps_left(std::uint64_t wanted) {
    if (budget_.remaining() < wanted && sized_for_ != text_bytes_) resize_steps();
    return budget_.remaining();
  }
  void resize_steps();
  void fail(Stop stop, std::string error);
  bool charge_output_past_allowance(std::uint64_t bytes, std::string_view stage);

  common::Budget budget_;
  common::Budget output_;
  std::uint64_t text_bytes_;  // the bytes counted for the searches so far
  std::uint64_t output_basis_;
  std::uint64_t steps_per_square_byte_;
  std::uint64_t sized_for_;   // the bytes the limit of budget_ is sized for
  std::uint64_t part_bytes_;  // the longest form of the part in hand so far
  Stop stop_ = Stop::None;
  std::string error_;
};

class Regex {
 public:
  // Compiles `pattern` (UTF-8, Oniguruma syntax). The error names the pattern and the reason.
  // The split patterns of well-known tokenizers are matched by hand-written code giving the
  // same matches, unless `known_patterns` is false.
  static std::expected<Regex, std::string> compile(std::string_view pattern,
                                                   bool known_patterns = true);

  // Non-overlapping matches from left to right. An empty match right where the previous match
  // ended is skipped, so that every position is searched once. False when `work` stopped the
  // searches (then `out` holds only the matches before).
  [[nodiscard]] bool find_all(std::string_view text, std::vector<MatchRange>& out,
                              SearchWork& work) const;

  // The first match at or after byte `from`, if any. Nothing also when `work` is spent or the
  // search fails (work.failed() then tells): never a match other than the first.
  std::optional<MatchRange> search(std::string_view text, std::size_t from,
                                   SearchWork& work) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Compiled;
  Regex(std::shared_ptr<const Compiled> compiled, std::string pattern)
      : compiled_(std::move(compiled)), pattern_(std::move(pattern)) {}

  std::shared_ptr<const Compiled> compiled_;
  std::string pattern_;
};

// Oniguruma pattern matching `text` literally.
std::string regex_escape(std::string_view text);

}  // namespace corvane::tokenizer
