// The Perl character classes of the engine's regular expressions, made Unicode-aware. RE2 reads
// `\d`, `\w` and `\s` as ASCII classes, but a search of source and prose means the letters, digits
// and spaces of every script ("^\w+$" matches "straße", "\d" matches "٣"), as ripgrep does. The
// translation rewrites those classes into the Unicode property forms RE2 takes, inside and outside
// bracketed classes, and leaves every other part of the pattern as written (escapes, "\Q...\E"
// quotes, "\pL" and "\p{Greek}" forms).
//
//   \d  a decimal digit (general category Nd)          \D  its complement
//   \w  a letter, mark, decimal or letter number, connector punctuation, or a joiner (U+200C,
//       U+200D): Unicode's word characters, but for the few symbols that Unicode counts as
//       alphabetic (circled letters such as "Ⓐ")          \W  its complement
//   \s  a character of the White_Space property        \S  its complement
//
// Limits, since RE2 has neither look-around nor nested classes:
//   - `\b` and `\B` keep RE2's ASCII word boundary: a non-ASCII letter counts as a non-word
//     character there (`a\b` matches in "aß", `\bß` does not match in " ß"; ripgrep answers
//     the other way in both);
//   - `\W` and `\S` inside a bracketed class (`[\W\d]`) stay ASCII; outside one they are Unicode.
#pragma once

#include <string>
#include <string_view>

namespace nimbrell::world {

// `pattern` (RE2 syntax) with its Perl classes replaced by their Unicode forms. A pattern that is
// no valid expression comes out equally invalid, for the compiler to report.
[[nodiscard]] std::string unicode_perl_classes(std::string_view pattern);

} // namespace nimbrell::world
