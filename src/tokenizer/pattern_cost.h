#pragma once

// Which patterns from a file can be searched within a count of their work.
//
// Oniguruma's retry limits (SearchWork in regex.h) count backtracking only. Some constructs scan
// text and then drop what they scanned without backtracking: a look-around's body, an atomic
// group, a possessive quantifier, a greedy loop that Oniguruma makes possessive by itself (`a*c`
// runs as `(?>a*)c` because no "a" can be a "c"), and a greedy loop before a literal, which
// Oniguruma leaves a way back into only where that literal comes (`\w+x` over a run of "a"
// pushes nothing). When such a scan can be long and what follows it can still fail, the search
// starts again one character on and scans the same text again: the work of an encode grows with
// the square of its text while no retry is counted. Back-references, subexpression calls and the
// absent operator (`(?~...)`) likewise compare or scan text at each counted step, and so do the
// text segment escapes (`\X`, `\y`, `\Y`): Oniguruma finds a grapheme cluster's boundary in a run
// of regional indicators by counting them back to the start of the text. These are refused when
// the pattern is compiled:
//   - back-references, subexpression calls, absent operators, text segment escapes;
//   - look-arounds whose body can match text of unbounded length;
//   - atomic groups, possessive quantifiers, greedy loops that Oniguruma may make possessive
//     (loops of an atomic group as loops of what it holds) and greedy loops of fixed items before
//     a literal or a line break `\R`, over text of unbounded length, unless nothing after them
//     in the pattern can fail (the scan then ends in a match that takes all it
//     scanned, as ` ?[^\s\p{L}\p{N}]++[\r\n]*` does), or the loop repeats one character item at
//     the start of a branch (perhaps after an optional character) and, should the branch fail, a
//     later branch surely matches the run it scanned (`\s++$|\s+(?!\S)|\s`: the next search
//     starts past the run, so it is scanned once);
//   - pieces that the check cannot read as Oniguruma does (it asks Oniguruma wherever a piece
//     could be read more than one way): free spacing `(?x)`, a code without its closing brace.
// Bounded scans cost a constant per position and stay: `\s+(?!\S)`, `[^\r\n\p{L}\p{N}]?+\p{L}+`,
// `\p{N}{1,3}`, `(?i:'s|'t)`. Whether Oniguruma makes a loop possessive is decided as it does:
// when the loop's single character or class and the next item's first one cannot share a
// character, which it tells only when one of them holds ASCII characters only; a loop is
// taken as possessive whenever that is not shown false.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::tokenizer {

// Nesting that no real pattern approaches (they nest a few deep), low enough that Oniguruma's
// parser and compiler, which recurse once a level, and the check stay within a thread's stack
// of 256 KiB.
inline constexpr int kMaxPatternNesting = 100;

// Oniguruma recurses once a level of groups (an option switch such as "(?i)" opens one for the
// rest of its group), classes in classes, stacked quantifiers and escapes that take an escape
// (`\M-\C-x`, `\c\c`), and counts only some of them: a pattern past kMaxPatternNesting levels
// deep, as read here, must not reach it. Read on the safe side of Oniguruma: a piece that may or
// may not nest counts as nesting. Why `pattern` is refused, or nothing.
std::optional<std::string> excessive_nesting(std::string_view pattern);

// Why the work of searching `pattern` cannot be counted (naming the construct), or nothing.
// `pattern` compiles as an Oniguruma pattern (the caller has checked).
std::optional<std::string> uncountable_construct(std::string_view pattern);

}  // namespace corvane::tokenizer
