// Names and texts written into SQL, quoted as each dialect's lexer reads
// them back, so that no name or text can end its quotes early and make
// the rest of it into SQL.
#pragma once

#include <string>
#include <string_view>

#include "runtime/platform/sql/dialect.hpp"

namespace tarv::platform::sql {

// A quoted identifier that holds `name` whole (a dot inside stays part of
// the one name):
//   Snowflake, DuckDB: "..." with every " doubled;
//   BigQuery: `...` with a backslash before every ` and \, and control
//   characters as \xhh. BigQuery reads a backslash inside a quoted name
//   as an escape and takes a doubled backtick for the end of the name.
std::string quoted_name(Dialect dialect, std::string_view name);

// A string literal that holds `text`:
//   DuckDB: '...' with every ' doubled (a backslash is an ordinary
//   character);
//   Snowflake: '...' with every ' doubled and every \ doubled, since
//   Snowflake reads backslash escapes inside '...';
//   BigQuery: '...' with a backslash before every ' and \, and control
//   characters as \xhh.
std::string quoted_text(Dialect dialect, std::string_view text);

}  // namespace tarv::platform::sql
