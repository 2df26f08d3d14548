/*
 * Turns the platform SQL check into an EvaluateError, choosing what the NotSelectOnly error
 * carries.
 */
#include "runtime/evaluate/select_only.hpp"

#include <string>

#include "runtime/platform/sql/read_only.hpp"

namespace tarv::evaluate {

Expected<void, EvaluateError> require_select_only(std::string_view sql, platform::sql::Dialect dialect) {
  auto checked = platform::sql::check_single_query(sql, dialect);
  if (checked) return {};
  // Only a syntax failure keeps the parser's message; any other refusal reports the SQL text
  // itself.
  if (checked.error().code == platform::sql::SqlError::Code::Syntax) {
    return fail(EvaluateError::not_select_only(checked.error().message));
  }
  return fail(EvaluateError::not_select_only(std::string(sql)));
}

}  // namespace tarv::evaluate
