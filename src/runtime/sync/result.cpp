/*
 * Builds the JSON forms of sync records. Each converter makes an ordered object and fills its keys
 * in a fixed order, which is the order a reader of the JSON sees. Record converters call the
 * per-stage converters for their nested parts, so a dry run and an executed run nest their stages
 * the same way.
 */
#include "runtime/sync/result.hpp"

#include <nlohmann/json.hpp>

namespace tarv::sync {

// The stage becomes a JSON string through stage_text, so it is always "pre", "run" or "post".
nlohmann::ordered_json to_json(Stage stage) { return std::string(stage_text(stage)); }

nlohmann::ordered_json to_json(const DryRunStage& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["stage"] = to_json(s.stage);
  j["args"] = s.args;
  return j;
}

nlohmann::ordered_json to_json(const DryRunSyncResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["assetName"] = r.asset_name;
  j["syncType"] = kSyncType;
  // The key is set to an empty array before the loop, so a record with no stages shows "stages":
  // [] rather than null.
  j["stages"] = nlohmann::ordered_json::array();
  for (const auto& s : r.stages) j["stages"].push_back(to_json(s));
  return j;
}

nlohmann::ordered_json to_json(const StageResult& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["stage"] = to_json(s.stage);
  j["exitCode"] = s.exit_code;
  j["stdout"] = s.stdout_text;
  j["stderr"] = s.stderr_text;
  j["startedAt"] = s.started_at;
  j["finishedAt"] = s.finished_at;
  j["args"] = s.args;
  return j;
}

nlohmann::ordered_json to_json(const SyncExecutionResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["executionId"] = r.execution_id;
  j["assetName"] = r.asset_name;
  j["syncType"] = kSyncType;
  j["stages"] = nlohmann::ordered_json::array();
  for (const auto& s : r.stages) j["stages"].push_back(to_json(s));
  j["success"] = r.success;
  return j;
}

}  // namespace tarv::sync
