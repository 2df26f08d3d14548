// Only read-only queries reach a warehouse as SQL conditions.
#pragma once

#include <string_view>

#include "runtime/evaluate/error.hpp"
#include "runtime/platform/sql/dialect.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::evaluate {

// Accepts `sql` when, read in `dialect`, it is exactly one query
// statement. Otherwise EvaluateError::NotSelectOnly carrying the parser's
// message (with the position) when the text cannot be read, or the SQL
// text itself when it reads as something other than one query.
Expected<void, EvaluateError> require_select_only(std::string_view sql, platform::sql::Dialect dialect);

}  // namespace tarv::evaluate
