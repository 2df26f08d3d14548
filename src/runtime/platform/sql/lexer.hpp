// A dialect-aware SQL tokeniser: it knows each warehouse's string
// literals, quoted identifiers, comments and dollar-quoting well enough
// to find the words, brackets and semicolons outside them. It does not
// interpret literals; comments are dropped.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "runtime/platform/sql/dialect.hpp"
#include "runtime/platform/sql/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::platform::sql {

struct Token {
  enum class Kind {
    Word,         // unquoted identifier or keyword
    QuotedIdent,  // "x" (Snowflake, DuckDB), `x` (BigQuery)
    String,       // any string literal, dollar-quoted ones included
    Number,
    Param,        // $1, ?, :name and similar placeholders
    Symbol,       // operator or punctuation; one character, or "->>" in Snowflake
  };
  Kind kind = Kind::Symbol;
  std::string_view text;  // a view into the tokenised text
  std::size_t offset = 0;  // byte offset of the first character

  // Case-insensitive comparison of an unquoted word with an upper-case keyword.
  bool is_word(std::string_view upper_keyword) const;
  bool is_symbol(std::string_view s) const { return kind == Kind::Symbol && text == s; }
};

// Splits `text` into tokens by the rules of `dialect`. Fails with
// SqlError::Code::Syntax on an unterminated string, quoted identifier,
// dollar string or block comment (and, where the dialect does not nest
// block comments, on a "/*" inside one, whose meaning would be unclear).
//
// It also fails, naming the character, wherever the engines could read
// the text otherwise than it does: on text that is not UTF-8; outside
// string literals, on a control character (C0, DEL, C1) other than the
// dialect's white space (space, tab, line feed, carriage return, and form
// feed in DuckDB); between tokens, on a space outside ASCII (U+00A0,
// U+2028, U+3000, U+FEFF...), which some engines skip and others read as
// part of a word; and in a line comment, on a character that may end the
// line in an engine the rules cannot be sure of. A line comment ends at a
// line feed, and in DuckDB at a carriage return too; in BigQuery and
// Snowflake a carriage return not followed by a line feed, and U+2028 or
// U+2029, are refused there.
//
// Numbers, parameters and string literals end where the engine ends
// them, since a letter after one can change how the next quote reads: in
// DuckDB "1E'...'", "$1E'...'" and "$E'...'" hold the escape string
// E'...', and an escape string goes on in a quote on a later line after
// only white space and "--" comments. In Snowflake, whose engine cannot be
// tried here, a "$" right after a number and a "$$" inside a word or
// parameter are refused.
Expected<std::vector<Token>, SqlError> tokenize(std::string_view text, Dialect dialect);

// "at line L, column C" for a byte offset of `text` (lines and columns
// from 1, columns counted in characters).
std::string position_text(std::string_view text, std::size_t offset);

}  // namespace tarv::platform::sql
