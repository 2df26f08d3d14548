// Writing JSON texts. Records build an nlohmann::ordered_json (keys stay in
// insertion order) and turn it into text here.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "runtime/platform/json/error.hpp"

namespace tarv::platform::json {

using Ordered = nlohmann::ordered_json;

// No white space at all.
Result<std::string> compact(const Ordered& value);
// Two-space indentation, ": " between key and value, "[]" and "{}" for
// empty containers, no line break after the last closing bracket.
Result<std::string> pretty(const Ordered& value);

// Both fail only on a string that is not valid UTF-8.

}  // namespace tarv::platform::json
