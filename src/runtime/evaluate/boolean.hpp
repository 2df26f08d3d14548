// SQL conditions: the query's single value decides.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "runtime/evaluate/error.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::evaluate {

// true, or a text equal to "true" ignoring ASCII case: ready; false or
// such a "false": drifted ("condition returned false"). Anything else,
// numbers included, is EvaluateError::UnexpectedResult.
Expected<ConditionStatus, EvaluateError> evaluate_boolean(nlohmann::json value);

}  // namespace tarv::evaluate
