// A JSON value as it appears in evaluation messages: compact, invalid
// UTF-8 replaced rather than refused.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarv::evaluate {

inline std::string compact_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarv::evaluate
