#include "runtime/evaluate/dry_run_result.hpp"

#include <nlohmann/json.hpp>

namespace tarv::evaluate {

json::Ordered to_json(const DryRunCondition& condition) {
  json::Ordered o = json::Ordered::object();
  o["name"] = condition.name;
  // The flattened writer names the condition again: the key keeps its
  // first place, so the object holds "name" once.
  kind::write_json_entries(condition.condition, o);
  return o;
}

json::Ordered to_json(const DryRunResult& result) {
  json::Ordered o = json::Ordered::object();
  o["assetName"] = result.asset_name;
  json::Ordered conditions = json::Ordered::array();
  for (const auto& c : result.conditions) conditions.push_back(to_json(c));
  o["conditions"] = std::move(conditions);
  return o;
}

json::Result<std::string> to_compact_json(const DryRunResult& result) { return json::compact(to_json(result)); }

}  // namespace tarv::evaluate
