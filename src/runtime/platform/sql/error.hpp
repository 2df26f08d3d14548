// The error of reading SQL text: either the text cannot be tokenised or
// parsed (with the position of the fault), or it parses but is not one
// read-only query.
#pragma once

#include <string>

namespace tarv::platform::sql {

struct SqlError {
  enum class Code {
    Syntax,    // "{message}": unterminated strings, comments, unbalanced brackets,
               // characters the engines may read otherwise (see tokenize)
    NotQuery,  // "{message}": the text is not exactly one read-only query
  };
  Code code = Code::Syntax;
  // Syntax: what went wrong and where ("... at line L, column C");
  // NotQuery: why the text was refused.
  std::string message;

  std::string display() const { return message; }

  bool operator==(const SqlError&) const = default;
};

}  // namespace tarv::platform::sql
