// Freshness conditions: the table's last update must lie within the
// condition's maximum age.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "runtime/duration/duration.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::evaluate {

// Decides a freshness condition from the value its query returned: an
// RFC 3339 text (whole seconds), a decimal number text, or a JSON number
// of seconds since the Unix epoch. Ready when the age (now minus that
// time, by the process clock) is at most `max_age`; a time in the future
// is ready; an age that is not a number is drifted. Any other value is
// EvaluateError::UnexpectedResult.
Expected<ConditionStatus, EvaluateError> evaluate_freshness(nlohmann::json value, duration::Length max_age);

}  // namespace tarv::evaluate
