/*
 * Turns a SQL condition's single scalar result into a condition status. JSON booleans and the
 * strings true or false, in any ASCII case, decide it; everything else is an error.
 */
#include "runtime/evaluate/boolean.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/evaluate/json_text.hpp"
#include "runtime/util/ascii.hpp"

namespace tarv::evaluate {

Expected<ConditionStatus, EvaluateError> evaluate_boolean(nlohmann::json value) {
  const char* kFalse = "condition returned false";
  if (value.is_boolean()) return value.get<bool>() ? ConditionStatus::ready() : ConditionStatus::drifted(kFalse);
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (util::equals_ascii_ignoring_case(s, "true")) return ConditionStatus::ready();
    if (util::equals_ascii_ignoring_case(s, "false")) return ConditionStatus::drifted(kFalse);
  }
  // Strings such as "yes" or "1" fall through to here, as do JSON numbers and nulls, and the
  // offending value is shown compactly.
  return fail(EvaluateError::unexpected_result("SQL condition must return a scalar boolean (true/false), got: " +
                                               compact_json_text(value)));
}

}  // namespace tarv::evaluate
