#include "runtime/log/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/util/outside_text.hpp"
#include "runtime/util/pasteable.hpp"

namespace tarv::log {
namespace {

using platform::sqlite::Database;

// The declared types decide SQLite's column affinity; every table keeps
// its rowid, which the log export uses as its watermark.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS evaluate_logs (
    evaluation_id TEXT NOT NULL,
    condition_name TEXT NOT NULL,
    asset_name TEXT NOT NULL,
    condition_type TEXT,
    started_at TEXT NOT NULL,
    finished_at TEXT NOT NULL,
    result TEXT NOT NULL,
    detail TEXT DEFAULT '',
    date TEXT NOT NULL,
    PRIMARY KEY (evaluation_id, condition_name)
);
CREATE TABLE IF NOT EXISTS sync_logs (
    execution_id TEXT NOT NULL,
    stage TEXT NOT NULL,
    asset_name TEXT NOT NULL,
    sync_type TEXT NOT NULL,
    started_at TEXT NOT NULL,
    finished_at TEXT NOT NULL,
    exit_code INTEGER,
    stdout_path TEXT,
    stderr_path TEXT,
    date TEXT NOT NULL,
    PRIMARY KEY (execution_id, stage)
);
CREATE TABLE IF NOT EXISTS sync_evaluations (
    execution_id TEXT NOT NULL,
    evaluation_id TEXT NOT NULL,
    PRIMARY KEY (execution_id, evaluation_id)
);
)sql";

nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const SyncLogEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["executionId"] = e.execution_id;
  j["stage"] = e.stage;
  j["assetName"] = e.asset_name;
  j["syncType"] = e.sync_type;
  j["startedAt"] = e.started_at;
  j["finishedAt"] = e.finished_at;
  j["exitCode"] = e.exit_code ? nlohmann::ordered_json(*e.exit_code) : nlohmann::ordered_json(nullptr);
  j["stdoutPath"] = opt_json(e.stdout_path);
  j["stderrPath"] = opt_json(e.stderr_path);
  j["date"] = e.date;
  return j;
}

bool is_log_table(std::string_view name) {
  for (const char* t : kLogTables) {
    if (name == t) return true;
  }
  return false;
}

namespace {

// Write-ahead logging (kept in the file once set): readers and the one
// writer no longer wait for each other, so a long export does not hold up
// the server's log writes. Every commit is synced. The log file grows while
// a checkpoint cannot finish (a long read); the size limit makes the next
// writer after a finished checkpoint cut it back, so a spell of growth
// does not keep its disk space for good. A commit checkpoints once the log
// reaches that limit (SQLite's default waits for about 4 MiB, which alone
// can fill a small state directory). Servers sharing a state
// directory open a new database at the same moment, and SQLite answers
// "database is locked" at once, without waiting, to some of those racing
// to set it up: the set-up is tried again for as long as a busy wait.
Expected<void, platform::sqlite::SqliteError> set_up(Database& db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LogStore::kBusyTimeoutMs);
  for (;;) {
    auto done = db.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA journal_size_limit=" +
                                 std::to_string(LogStore::kWalSizeLimit) + "; PRAGMA wal_autocheckpoint=" +
                                 std::to_string(LogStore::kWalCheckpointPages) + ";");
    if (done) done = db.execute_batch(kSchema);
    if (done || !platform::sqlite::is_busy(done.error()) || std::chrono::steady_clock::now() >= deadline) {
      return done;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

namespace {

// Why a database file could not be opened when its directory is the
// cause, as the user can act on it; empty otherwise. SQLite creates the
// file but never its directory (the state directory, which
// init_workspace(tarv_dir=...) makes).
std::string missing_directory_hint(const std::filesystem::path& db_path) {
  std::filesystem::path dir = db_path.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return " (" + util::shown_path(dir) + " is not a directory)";
  }
  if (errno != ENOENT) return {};
  // Both ways are written to be pasted as they stand, whatever the path
  // holds (quotes, backslashes, spaces, a leading '-', which "--" keeps
  // mkdir from reading as an option).
  return " (the directory " + util::shown_path(dir) +
         " does not exist; create it first, with init_workspace(tarv_dir=" + util::python_str_literal(dir.native()) +
         ") or mkdir -p -- " + util::shell_word(dir.native()) + ")";
}

// The error of opening the database, naming its file: SQLite's own texts
// ("unable to open database file") do not.
LogError naming_db_file(const std::filesystem::path& db_path, LogError error) {
  if (error.code == LogError::Code::Sqlite) {
    error.sqlite.message = util::shown_path(db_path) + ": " + error.sqlite.message;
    if (platform::sqlite::is_cant_open(error.sqlite)) error.sqlite.message += missing_directory_hint(db_path);
  }
  if (error.code == LogError::Code::Io) error.io.message = util::shown_path(db_path) + ": " + error.io.message;
  return error;
}

Expected<Database, LogError> open_log_database(const std::filesystem::path& db_path) {
  Database db = TARV_TRY(Database::open(db_path.string()));
  TARV_TRY(db.set_busy_timeout(LogStore::kBusyTimeoutMs));
  TARV_TRY(set_up(db));
  return db;
}

}  // namespace

Expected<LogStore, LogError> LogStore::open(const std::filesystem::path& db_path,
                                            const std::filesystem::path& logs_dir) {
  auto db = open_log_database(db_path);
  if (!db) return fail(naming_db_file(db_path, std::move(db).error()));
  return LogStore(std::move(db).value(), logs_dir);
}

}  // namespace tarv::log
