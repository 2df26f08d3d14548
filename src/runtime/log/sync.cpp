// sync_logs and sync_evaluations: writing a sync's stages and reading the
// latest sync of an asset back.
#include "runtime/log/store.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::log {
namespace {

// Asset names become a directory under the logs directory.
bool valid_asset_name(std::string_view name) {
  return !name.empty() && name != "." && name.find("..") == std::string_view::npos &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

}  // namespace

Expected<std::vector<SyncLogFilePaths>, LogError> LogStore::write_sync_log(const sync::SyncExecutionResult& result) {
  if (!valid_asset_name(result.asset_name)) return fail(LogError::invalid_asset_name(result.asset_name));
  auto tx = TARV_TRY(platform::sqlite::Transaction::begin(db_));
  auto paths = TARV_TRY(insert_sync_rows(result));
  TARV_TRY(tx.commit());
  return paths;
}

namespace {

// The two output files of one stage, each bound to its row only when it
// was written.
struct StageFiles {
  SyncLogFilePaths paths;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
};

// Writes one stage's files. Without `lost` the first failure fails the
// stage; with it each file is tried, and one that cannot be written is
// listed there and left out of the row. `with_output` false writes none
// and leaves both out.
Expected<StageFiles, LogError> write_stage_files(const std::filesystem::path& logs_dir,
                                                 const sync::SyncExecutionResult& result,
                                                 const sync::StageResult& stage, const std::string& date,
                                                 std::vector<LostStageFile>* lost, bool with_output) {
  if (!with_output) {
    return StageFiles{TARV_TRY(file::stage_log_paths(logs_dir, result.asset_name, stage.started_at, date, stage.stage)),
                      {}, {}};
  }
  if (lost == nullptr) {
    StageFiles files{TARV_TRY(file::write_stage_logs(logs_dir, result.asset_name, stage.started_at, date, stage.stage,
                                                     stage.stdout_text, stage.stderr_text)),
                     {}, {}};
    files.stdout_text = util::lossy_utf8(files.paths.stdout_path.native());
    files.stderr_text = util::lossy_utf8(files.paths.stderr_path.native());
    return files;
  }
  StageFiles files{TARV_TRY(file::stage_log_paths(logs_dir, result.asset_name, stage.started_at, date, stage.stage)),
                   {}, {}};
  const auto write_one = [&](const std::filesystem::path& path, std::string_view bytes,
                             std::optional<std::string>& text) {
    if (auto written = file::write_stage_file(path, bytes); !written) {
      lost->push_back(LostStageFile{result.asset_name, path, std::move(written).error()});
      return;
    }
    text = util::lossy_utf8(path.native());
  };
  write_one(files.paths.stdout_path, stage.stdout_text, files.stdout_text);
  write_one(files.paths.stderr_path, stage.stderr_text, files.stderr_text);
  return files;
}

}  // namespace

Expected<std::vector<SyncLogFilePaths>, LogError> LogStore::insert_sync_rows(const sync::SyncExecutionResult& result,
                                                                             std::vector<LostStageFile>* lost,
                                                                             const std::vector<bool>& without_output) {
  if (!valid_asset_name(result.asset_name)) return fail(LogError::invalid_asset_name(result.asset_name));
  std::vector<SyncLogFilePaths> paths;
  for (std::size_t i = 0; i < result.stages.size(); ++i) {
    const auto& stage = result.stages[i];
    const bool with_output = i >= without_output.size() || !without_output[i];
    const std::string date = TARV_TRY(parse_date(stage.started_at));
    StageFiles files = TARV_TRY(write_stage_files(logs_dir_, result, stage, date, lost, with_output));
    auto stmt = TARV_TRY(db_.prepare(
        "INSERT INTO sync_logs (execution_id, stage, asset_name, sync_type, started_at, finished_at, exit_code, "
        "stdout_path, stderr_path, date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    TARV_TRY(stmt.bind_text(1, result.execution_id));
    TARV_TRY(stmt.bind_text(2, sync::stage_text(stage.stage)));
    TARV_TRY(stmt.bind_text(3, result.asset_name));
    TARV_TRY(stmt.bind_text(4, sync::kSyncType));
    TARV_TRY(stmt.bind_text(5, stage.started_at));
    TARV_TRY(stmt.bind_text(6, stage.finished_at));
    TARV_TRY(stmt.bind_int64(7, stage.exit_code));
    TARV_TRY(stmt.bind_opt_text(8, files.stdout_text));
    TARV_TRY(stmt.bind_opt_text(9, files.stderr_text));
    TARV_TRY(stmt.bind_text(10, date));
    TARV_TRY(stmt.run());
    paths.push_back(std::move(files.paths));
  }
  return paths;
}

Expected<void, LogError> LogStore::insert_lock_row(const LockLogRow& row) {
  const std::string date = TARV_TRY(parse_date(row.timestamp));
  auto stmt = TARV_TRY(db_.prepare(
      "INSERT INTO sync_logs (execution_id, stage, asset_name, sync_type, started_at, finished_at, date) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  TARV_TRY(stmt.bind_text(1, row.execution_id));
  TARV_TRY(stmt.bind_text(2, "lock_retry_" + std::to_string(row.attempt)));
  TARV_TRY(stmt.bind_text(3, row.asset_name));
  TARV_TRY(stmt.bind_text(4, row.outcome));
  TARV_TRY(stmt.bind_text(5, row.timestamp));
  TARV_TRY(stmt.bind_text(6, row.timestamp));
  TARV_TRY(stmt.bind_text(7, date));
  TARV_TRY(stmt.run());
  return {};
}

Expected<void, LogError> LogStore::write_lock_row(const LockLogRow& row) { return insert_lock_row(row); }

Expected<void, LogError> LogStore::write_sync_evaluation(const std::string& execution_id,
                                                         const std::string& evaluation_id) {
  auto stmt = TARV_TRY(db_.prepare("INSERT INTO sync_evaluations (execution_id, evaluation_id) VALUES (?1, ?2)"));
  TARV_TRY(stmt.bind_text(1, execution_id));
  TARV_TRY(stmt.bind_text(2, evaluation_id));
  TARV_TRY(stmt.run());
  return {};
}

Expected<std::vector<SyncLogEntry>, LogError> LogStore::latest_sync_log(const std::string& asset_name) {
  auto stmt = TARV_TRY(db_.prepare(
      "SELECT execution_id, stage, asset_name, sync_type, started_at, finished_at, exit_code, stdout_path, "
      "stderr_path, date FROM sync_logs WHERE asset_name = ?1 AND execution_id = ( SELECT execution_id FROM "
      "sync_logs WHERE asset_name = ?1 ORDER BY started_at DESC, rowid DESC LIMIT 1 ) ORDER BY started_at, rowid"));
  TARV_TRY(stmt.bind_text(1, asset_name));
  std::vector<SyncLogEntry> rows;
  while (TARV_TRY(stmt.step())) {
    SyncLogEntry e;
    e.execution_id = TARV_TRY(stmt.get_text(0));
    e.stage = TARV_TRY(stmt.get_text(1));
    e.asset_name = TARV_TRY(stmt.get_text(2));
    e.sync_type = TARV_TRY(stmt.get_text(3));
    e.started_at = TARV_TRY(stmt.get_text(4));
    e.finished_at = TARV_TRY(stmt.get_text(5));
    e.exit_code = TARV_TRY(stmt.get_opt_int32(6));
    e.stdout_path = TARV_TRY(stmt.get_opt_text(7));
    e.stderr_path = TARV_TRY(stmt.get_opt_text(8));
    e.date = TARV_TRY(stmt.get_text(9));
    rows.push_back(std::move(e));
  }
  return rows;
}

}  // namespace tarv::log
