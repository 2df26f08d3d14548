// Strict parsing into a generic nlohmann::json value, for callers that
// want a plain value rather than a record: refuses a key given twice in
// one object (nlohmann keeps the last one silently).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/platform/json/node.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::platform::json {

// The generic value of a parsed node; fails with "duplicate field `{}`"
// naming the first key that occurs twice in one object.
Result<nlohmann::json> to_generic(const Node& node);

// parse() followed by to_generic(); the error as display text.
Expected<nlohmann::json, std::string> parse_strict(std::string_view text);

}  // namespace tarv::platform::json
