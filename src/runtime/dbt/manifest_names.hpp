// The rule of the names a dbt project hands over. Model, source and test
// names of its manifest become asset and condition names, the template
// value "{{ asset.modelName }}" (which users put into shell commands of
// their own) and dbt arguments ("--select NAME"), and its project name
// becomes an Origin name, part of every asset name made from it. The rule
// keeps out what can change what a shell, a template, an argument list or
// a log line makes of a name, and what cannot be seen (two names that
// print alike would be two assets no listing tells apart), and nothing
// else: names of every script pass, with their marks and the joiners they
// need, in composed or decomposed form, as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarv::dbt {

// Why `name` is refused, or nothing when it passes. Refused are: the
// empty name; a name beginning with '-' (an option); in ASCII, everything
// but letters, digits, '_', '-' and '.' (the shell's, templates' and
// YAML's syntax, spaces); beyond ASCII, separators (spaces of every kind,
// line and paragraph separators), control and format characters (bidi
// controls, zero-width characters), unassigned, private-use and surrogate
// code points, what is drawn as nothing (every default-ignorable code
// point: the combining grapheme joiner, Hangul fillers, tag characters;
// and the braille blank U+2800), and bytes that are not UTF-8. Every
// other character (letters, combining marks, digits, punctuation and
// symbols of every script) passes, and two invisible ones where scripts
// need them: the zero-width non-joiner and joiner (U+200C, U+200D)
// between two of those characters beyond ASCII (Persian plurals, Sinhala
// and Devanagari conjuncts, emoji sequences), the first of them possibly
// followed by its variation selector, and right after a virama (canonical
// combining class 9) whatever follows them, the end of the name and ASCII
// too (Malayalam chillus written as consonant, virama, ZWJ, and a final
// ZWNJ: there the joiner chooses the form of what precedes it); and a
// variation selector (U+FE00-U+FE0F, U+E0100-U+E01EF, U+180B-U+180D,
// U+180F) right after one of those characters. So nothing invisible
// begins a name or stands alone, and only a joiner after a virama ends a
// name or touches ASCII.
std::optional<std::string> manifest_name_problem(std::string_view name);

}  // namespace tarv::dbt
