// The read-only check of SQL conditions: a text passes exactly when it
// holds one statement and that statement is a query.
//
// Accepted queries: SELECT, WITH ... followed by a query, set operations
// of queries, a parenthesised query, VALUES, and in DuckDB the FROM-first
// form. Semicolons only separate statements, so a trailing one is fine.
// The check fails closed: SELECT ... INTO, a WITH clause whose body is
// not a query (data-modifying CTEs, Snowflake's anonymous procedures),
// Snowflake's statement chaining "->>" and every other statement kind
// are refused, and so is text whose comments or white space an engine
// could read otherwise than the tokeniser does (see tokenize).
#pragma once

#include <string_view>

#include "runtime/platform/sql/dialect.hpp"
#include "runtime/platform/sql/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::platform::sql {

// Nothing, or SqlError::Code::Syntax (unreadable text, with the position)
// or SqlError::Code::NotQuery (with the reason).
Expected<void, SqlError> check_single_query(std::string_view text, Dialect dialect);

}  // namespace tarv::platform::sql
