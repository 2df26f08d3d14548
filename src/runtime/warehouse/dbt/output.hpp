// Reading the values of a dbt adapter output (profiles.hpp) as connection
// settings. Values are taken literally: template expressions in a profiles
// file are not evaluated.
#pragma once

#include <string>
#include <string_view>

#include "runtime/warehouse/connection.hpp"
#include "runtime/warehouse/dbt/profiles.hpp"

namespace tarv::warehouse::dbt {

// The value under `key` (exact text), or nullptr when absent. Explicit
// YAML tags are already resolved into the value by the reader.
const platform::yaml::Node* value_at(const AdapterConfig& output, std::string_view key);

// The value under `key` when it is a YAML string, else nullptr.
const platform::yaml::Node* text_value(const AdapterConfig& output, std::string_view key);

// A copy of the text under `key`; absent or not text: MissingField `key`.
Expected<std::string, ConnectionError> require_str(const AdapterConfig& output, std::string_view key);

}  // namespace tarv::warehouse::dbt
