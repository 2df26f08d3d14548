// The rule of the names a dbt project hands over. Model, source and test
// names of its manifest become asset and condition names, the template
// value "{{ asset.modelName }}" (which users put into shell commands of
// their own) and dbt arguments ("--select NAME"), and its project name
// becomes an Origin name, part of every asset name made from it. The rule
// keeps out what can change what a shell, a template, an argument list or
// a log line makes of a name, and nothing else: names of every script
// pass, with their marks, in composed or decomposed form, as written.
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
// code points, and bytes that are not UTF-8. Every other character
// (letters, combining marks, digits, punctuation and symbols of every
// script) passes.
std::optional<std::string> manifest_name_problem(std::string_view name);

}  // namespace tarv::dbt
