// The records of a sync: what a dry run would do and what a run did,
// with their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/sync/stage.hpp"

namespace tarv::sync {

// The one sync type the system knows; every sync record's JSON holds it.
inline constexpr const char* kSyncType = "sync";

struct DryRunStage {
  Stage stage = Stage::Run;
  std::vector<std::string> args;
  bool operator==(const DryRunStage&) const = default;
};

struct DryRunSyncResult {
  std::string asset_name;
  std::vector<DryRunStage> stages;
  bool operator==(const DryRunSyncResult&) const = default;
};

struct StageResult {
  Stage stage = Stage::Run;
  int32_t exit_code = 0;  // -1 when the process ended by a signal
  std::string stdout_text;
  std::string stderr_text;
  std::string started_at;   // RFC 3339
  std::string finished_at;  // RFC 3339
  std::vector<std::string> args;
  bool operator==(const StageResult&) const = default;
};

struct SyncExecutionResult {
  std::string execution_id;
  std::string asset_name;
  std::vector<StageResult> stages;
  bool success = false;
  bool operator==(const SyncExecutionResult&) const = default;
};

// JSON forms with the keys in declaration order ("syncType" is always
// "sync"). Converting them to a sorted-key json sorts the keys.
nlohmann::ordered_json to_json(Stage stage);
nlohmann::ordered_json to_json(const DryRunStage& stage);
nlohmann::ordered_json to_json(const DryRunSyncResult& result);
nlohmann::ordered_json to_json(const StageResult& stage);
nlohmann::ordered_json to_json(const SyncExecutionResult& result);

}  // namespace tarv::sync
