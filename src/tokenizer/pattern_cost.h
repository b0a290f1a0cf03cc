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
// absent operator (`(?~...)`) likewise compare or scan text at each counted step. These are
// refused when the pattern is compiled:
//   - back-references, subexpression calls, absent operators;
//   - look-arounds whose body can match text of unbounded length;
//   - atomic groups, possessive quantifiers, greedy loops that Oniguruma may make possessive and
//     greedy loops of fixed items before a literal, over text of unbounded length, unless nothing
//     after them in the pattern can fail (the scan then ends in a match that takes all it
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

// Why the work of searching `pattern` cannot be counted (naming the construct), or nothing.
// `pattern` compiles as an Oniguruma pattern (the caller has checked).
std::optional<std::string> uncountable_construct(std::string_view pattern);

}  // namespace corvane::tokenizer
