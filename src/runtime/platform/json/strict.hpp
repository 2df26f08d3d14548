// Strict parsing into a generic nlohmann::json value, for callers that
// want a plain value rather than a record: refuses a key given twice in
// one object (nlohmann keeps the last one silently).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "runtime/platform/json/node.hpp"
#include "runtime/platform/json/value.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::platform::json {

// The generic value of a parsed node; fails with "duplicate field `{}`"
// naming the first key that occurs twice in one object.
Result<nlohmann::json> to_generic(const Node& node);
// The same from the fast reader; fails without a message.
Result<nlohmann::json> to_generic(const Value& value);

// parse() followed by to_generic(), through the fast reader when it can;
// the error as display text.
Expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// A record field holding any JSON value (repeated keys refused at any depth).
Result<void> decode(const Node& n, nlohmann::json& out);
Result<void> decode(const Value& v, nlohmann::json& out);

}  // namespace tarv::platform::json
