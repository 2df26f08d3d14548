/*
 * Looks up an adapter output's values by key, each step stricter: value_at finds any node,
 * text_value keeps only YAML strings, and require_str turns both absence and a wrong kind into an
 * error.
 */
#include "runtime/warehouse/dbt/output.hpp"

namespace tarv::warehouse::dbt {

const platform::yaml::Node* value_at(const AdapterConfig& output, std::string_view key) {
  auto it = output.values.find(std::string(key));
  return it == output.values.end() ? nullptr : &it->second;
}

const platform::yaml::Node* text_value(const AdapterConfig& output, std::string_view key) {
  const platform::yaml::Node* node = value_at(output, key);
  return node && node->type() == platform::yaml::Type::String ? node : nullptr;
}

Expected<std::string, ConnectionError> require_str(const AdapterConfig& output, std::string_view key) {
  const platform::yaml::Node* node = text_value(output, key);
  // An absent key and a non-string value are reported alike, naming the key.
  if (!node) return fail(ConnectionError::missing_field(std::string(key)));
  return node->text();
}

}  // namespace tarv::warehouse::dbt
