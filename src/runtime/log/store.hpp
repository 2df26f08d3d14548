// The SQLite log store: evaluations, sync stages and the links between
// syncs and evaluations, plus the per-stage output files. One store owns
// one connection and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/log/error.hpp"
#include "runtime/log/file.hpp"
#include "runtime/platform/sqlite/sqlite.hpp"
#include "runtime/sync/result.hpp"

namespace tarv::evaluate {
struct AssetEvalResult;
}

namespace tarv::log {

// One evaluate_logs row, in column order.
struct EvaluateLogEntry {
  std::string evaluation_id;
  std::string condition_name;
  std::string asset_name;
  std::string condition_type;
  std::string started_at;
  std::string finished_at;
  std::string result;  // "Ready" or "Drifted"
  std::string detail;  // the drift reason; empty when ready
  std::string date;
};

// One evaluation's rows to write (write_batch): a row per condition of
// `result`.
struct EvaluateLogWrite {
  std::string evaluation_id;
  const evaluate::AssetEvalResult* result = nullptr;  // not null
  std::string started_at;
  std::string finished_at;
};

// One lock row of sync_logs: stage "lock_retry_{attempt}", `outcome` as
// its sync_type ("waiting" or "skipped"), `timestamp` as both times, the
// date taken from it; no exit code and no output paths.
struct LockLogRow {
  std::string execution_id;
  std::string asset_name;
  std::uint32_t attempt = 0;
  std::string outcome;
  std::string timestamp;
};

// One sync's stage rows to write (write_batch), with their output files.
// A stage whose `without_output` flag is set (by index; stages past its
// end have none) gets its row without output files: no file is written
// and both paths are NULL.
struct SyncLogWrite {
  const sync::SyncExecutionResult* result = nullptr;  // not null
  std::vector<bool> without_output;
};

// One write of a batch (write_batch): the rows of one evaluation, the
// stage rows (and output files) of one sync, or one lock row. The
// pointers must stay valid for the call.
using BatchWrite = std::variant<EvaluateLogWrite, SyncLogWrite, LockLogRow>;

// A stage output file that could not be written; its row was kept
// without its path.
struct LostStageFile {
  std::string asset_name;
  std::filesystem::path path;
  IoError error;
};

// What a batch wrote (write_batch): one outcome per write, in order, and
// the stage files it could not write.
struct BatchOutcome {
  std::vector<Expected<void, LogError>> outcomes;
  std::vector<LostStageFile> lost_files;
};

// One sync_logs row as read back.
struct SyncLogEntry {
  std::string execution_id;
  std::string stage;
  std::string asset_name;
  std::string sync_type;
  std::string started_at;
  std::string finished_at;
  std::optional<int32_t> exit_code;
  std::optional<std::string> stdout_path;
  std::optional<std::string> stderr_path;
  std::string date;

  bool operator==(const SyncLogEntry&) const = default;
};

// {"executionId", "stage", "assetName", "syncType", "startedAt",
// "finishedAt", "exitCode", "stdoutPath", "stderrPath", "date"}, absent
// values as null.
nlohmann::ordered_json to_json(const SyncLogEntry& entry);

// Changes the JSON object of one extracted row before it is written.
using RowTransform = std::function<void(nlohmann::json& row)>;

// The three tables the store owns.
inline constexpr const char* kLogTables[] = {"evaluate_logs", "sync_logs", "sync_evaluations"};
bool is_log_table(std::string_view name);

class LogStore {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  // The size the write-ahead log is cut back to after a checkpoint.
  static constexpr std::int64_t kWalSizeLimit = 1 << 20;
  // The log's length in pages (of SQLite's default 4 KiB) at which a
  // commit checkpoints it: the limit, so that the log does not grow to
  // SQLite's default of about 4 MiB before its first checkpoint.
  static constexpr std::int64_t kWalCheckpointPages = kWalSizeLimit / 4096;
  static constexpr int64_t kExtractChunk = 2000;
  static constexpr const char* kExtractionStopped = "extraction stopped";

  // Opens (creating when missing) the database and its tables, in
  // write-ahead-log mode with every commit synced. The logs directory is
  // only remembered; it is created with the first stage file.
  static Expected<LogStore, LogError> open(const std::filesystem::path& db_path,
                                           const std::filesystem::path& logs_dir);

  LogStore(LogStore&&) noexcept = default;
  LogStore& operator=(LogStore&&) noexcept = default;

  const std::filesystem::path& logs_dir() const { return logs_dir_; }

  // Writes one evaluate_logs row per condition of the result, all in one
  // transaction (a result without conditions writes nothing).
  Expected<void, LogError> write_evaluate_log(const std::string& evaluation_id, const evaluate::AssetEvalResult& result,
                                              const std::string& started_at, const std::string& finished_at);

  // Writes the output files and one sync_logs row per stage, all rows in
  // one transaction; returns the file paths in stage order. On failure
  // the rows are rolled back (files already written stay).
  Expected<std::vector<SyncLogFilePaths>, LogError> write_sync_log(const sync::SyncExecutionResult& result);

  // One lock row, on its own.
  Expected<void, LogError> write_lock_row(const LockLogRow& row);

  // Writes many writes with one commit: everything in one transaction that
  // takes the write lock at its start, each write under a savepoint of its
  // own. A write that fails for itself (a time text without a date, an
  // invalid asset name, a row the table refuses) is rolled back alone and
  // its error given in its place; the others are committed. A stage file
  // that cannot be written does not fail its write: the row is kept
  // without that file's path (a half-written file is removed) and the
  // file is listed in `lost_files`. The outer error says the batch as a
  // whole could not be written (the database held by another connection,
  // full, failing or read-only: `is_unwritable`, or a failed begin or
  // commit): then nothing of it stays and the whole batch may be tried
  // again (stage files already written are written again then, under the
  // same names).
  Expected<BatchOutcome, LogError> write_batch(const std::vector<BatchWrite>& writes);

  // Links a sync run to the evaluation that proposed it.
  Expected<void, LogError> write_sync_evaluation(const std::string& execution_id, const std::string& evaluation_id);

  // The rows of the asset's most recent execution (the one owning its
  // newest row, lock rows included), oldest first; empty when the asset
  // has none. Ties on the start time go by row id: the later-written
  // execution wins, rows of one execution keep their writing order.
  Expected<std::vector<SyncLogEntry>, LogError> latest_sync_log(const std::string& asset_name);

  // Writes every row of `table` with a rowid above `watermark` (and not
  // above `max_rowid`) to `out` as JSON lines (keys in byte order) and
  // returns (last rowid, rows written). `table` must be one of the three
  // log tables. Rows are read in row-id chunks of at most kExtractChunk,
  // each in a read transaction of its own, so no snapshot is held while
  // the file is written and memory does not grow with the backlog. The
  // stop check of the calling thread (async/stop_check.hpp) is asked
  // before each chunk and every thousand rows or so: once it says stop,
  // the extraction ends with the I/O error kExtractionStopped, leaving
  // what it wrote so far in `out`.
  Expected<std::pair<int64_t, uint64_t>, LogError> extract_rows_jsonl(
      const std::string& table, int64_t watermark, std::FILE* out, const RowTransform& transform = {},
      int64_t max_rowid = std::numeric_limits<int64_t>::max());

  platform::sqlite::Database& database() { return db_; }

 private:
  // The rows of one write, inside the caller's transaction.
  Expected<void, LogError> insert_evaluate_rows(const EvaluateLogWrite& write);
  // With `lost`, a stage file that cannot be written is listed there and
  // its row kept without its path; without, it fails the call. A stage
  // flagged in `without_output` is written without files.
  Expected<std::vector<SyncLogFilePaths>, LogError> insert_sync_rows(const sync::SyncExecutionResult& result,
                                                                     std::vector<LostStageFile>* lost = nullptr,
                                                                     const std::vector<bool>& without_output = {});
  Expected<void, LogError> insert_lock_row(const LockLogRow& row);
  Expected<void, LogError> insert_write(const BatchWrite& write, std::vector<LostStageFile>& lost);

  LogStore(platform::sqlite::Database db, std::filesystem::path logs_dir)
      : db_(std::move(db)), logs_dir_(std::move(logs_dir)) {}

  platform::sqlite::Database db_;
  std::filesystem::path logs_dir_;
};

}  // namespace tarv::log
