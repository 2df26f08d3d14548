// A JSON value as it appears in evaluation messages: compact, invalid
// UTF-8 replaced rather than refused, and quoted as data (the value is the
// warehouse's, of any size): control characters escaped, bounded.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "runtime/util/outside_text.hpp"

namespace tarv::evaluate {

inline std::string compact_json_text(const nlohmann::json& value) {
  return util::quote_answer(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace tarv::evaluate
