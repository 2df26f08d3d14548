#include "runtime/export/engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/stop_check.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/export/columns.hpp"
#include "runtime/export/merge_sql.hpp"
#include "runtime/export/uploads.hpp"
#include "runtime/export/watermark.hpp"
#include "runtime/export/work_dir.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/log/store.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/warehouse/connection.hpp"

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarv::exporting {

namespace {

// The table's greatest row id now (0 when empty): the bound of both the
// upload scan and the extraction, so that a row committed between the
// two is left for the next export instead of going out with local paths.
Expected<std::int64_t, ExportError> max_rowid(log::LogStore& store, ExportTable table) {
  auto stmt = store.database().prepare("SELECT COALESCE(MAX(rowid), 0) FROM " + std::string(table_name(table)));
  if (!stmt) return fail(ExportError::log_sqlite(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(ExportError::log_sqlite(row.error()));
  if (!*row) return std::int64_t{0};
  return stmt->column_int64(0);
}

constexpr std::chrono::milliseconds kLockPoll{50};

// The table's lock, taken at once or (BusyTable::Wait) as soon as the
// other export lets it go; nothing when it is held and busy tables are
// skipped. The wait is a sleep between attempts, so cancelling the
// awaiting call ends it at once.
async::Task<Expected<std::optional<TableLock>, ExportError>> take_table_lock(std::filesystem::path dir,
                                                                              ExportTable table, BusyTable busy) {
  bool told = false;
  for (;;) {
    auto lock = TableLock::try_acquire(dir, table);
    if (!lock || *lock || busy == BusyTable::Skip) co_return lock;
    if (!told) {
      log::info(kExportTarget, "export: waiting for another export of the table",
                {{"table", std::string(table_name(table))}});
      told = true;
    }
    co_await async::sleep_for(kLockPoll);
  }
}

// The extraction into a file, on the blocking pool of the runtime running
// the awaiting coroutine. The job owns what it uses: when the wait is
// cancelled (Ctrl-C, an abandoned final export) it may still be running
// on the pool after the caller's frame is gone. It stops within a
// thousand rows or so once nobody waits for it any more, and when the
// pool's own stop is requested (the runtime's shutdown, a serve run's
// second stop signal); then it closes the file, which the working
// directory's removal has already unlinked.
struct ExtractJob {
  std::shared_ptr<log::LogStore> store;
  ExportTable table;
  std::int64_t watermark;
  std::shared_ptr<OwnedFile> file;
  std::shared_ptr<const log::RowTransform> transform;
  std::int64_t bound;
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  Expected<std::pair<std::int64_t, std::uint64_t>, log::LogError> operator()() const {
    const async::StopCheckScope stoppable([flag = abandoned] { return flag->load(); });
    return store->extract_rows_jsonl(std::string(table_name(table)), watermark, file->get(), *transform, bound);
  }
};

async::Task<Expected<std::pair<std::int64_t, std::uint64_t>, log::LogError>> extract(ExtractJob job) {
  auto pool = async::blocking_pool_for(co_await async::asio::this_coro::executor);
  const std::shared_ptr<std::atomic<bool>> abandoned = job.abandoned;
  try {
    co_return co_await async::spawn_blocking(std::move(pool), std::move(job));
  } catch (...) {
    abandoned->store(true);
    throw;
  }
}

// The target's columns, as the warehouse holds them; none when the table
// does not exist.
async::Task<Expected<std::vector<TargetColumn>, warehouse::ConnectionError>> target_columns(ExportInputs inputs,
                                                                                           ExportTable table) {
  const auto& connection = *inputs.connection;
  auto query = connection.query_scalar(build_target_columns_sql(connection.sql_dialect(), inputs.dataset, table));
  auto value = co_await std::move(query);
  if (!value) co_return fail(std::move(value).error());
  auto read = read_target_columns(*value);
  if (!read) co_return fail(warehouse::ConnectionError::query(read.error().text));
  co_return std::move(read).value();
}

// After a failed converting merge: a column the merge CASTs into a type
// (DATE, TIMESTAMP) that some of its values do not fill is named with its
// remedy; otherwise, or when the check itself fails, the merge's failure
// stands.
async::Task<warehouse::ConnectionError> explain_failed_merge(ExportInputs inputs, ExportTable table,
                                                             std::string staging,
                                                             std::vector<warehouse::Column> columns,
                                                             std::vector<TargetColumn> target,
                                                             warehouse::ConnectionError failure) {
  const auto& connection = *inputs.connection;
  const auto dialect = connection.sql_dialect();
  auto check = build_unfillable_column_sql(dialect, inputs.dataset, staging, columns, target);
  if (!check) co_return failure;
  auto query = connection.query_scalar(std::move(*check));
  auto value = co_await std::move(query);
  if (!value || !value->is_string() || value->get<std::string>().empty()) co_return failure;
  const std::string name = value->get<std::string>();
  std::size_t at = 0;
  while (at < columns.size() && columns[at].name != name) ++at;
  std::size_t held = 0;
  while (held < target.size() && target[held].name != name) ++held;
  if (at == columns.size() || held == target.size()) co_return failure;
  co_return warehouse::ConnectionError::query(
      unfillable_column(dialect, inputs.dataset, table, columns[at], target[held].type).text);
}

// Loads the rows into the staging table, typed as the log table's
// columns, and merges them into the target. The target's column types are
// read first and choose the merge: a target made from the staging table
// (now, when it is missing) takes the rows as they are; one whose types
// differ (made by an earlier version from types guessed from one batch of
// rows) takes them converted, the same way in every batch.
async::Task<Expected<void, warehouse::ConnectionError>> load_then_merge(ExportInputs inputs, ExportTable table,
                                                                       std::string staging,
                                                                       std::filesystem::path file,
                                                                       std::vector<warehouse::Column> columns) {
  const auto& connection = *inputs.connection;
  const auto dialect = connection.sql_dialect();
  auto loaded = co_await connection.load_jsonl(inputs.dataset, staging, std::move(file), columns);
  if (!loaded) co_return loaded;
  auto read = target_columns(inputs, table);
  auto target = co_await std::move(read);
  if (!target) co_return fail(std::move(target).error());
  if (target->empty()) {
    std::vector<std::string> statements = build_create_and_merge_sql(dialect, inputs.dataset, table, staging);
    for (std::size_t i = 0; i < statements.size(); ++i) {
      auto run = connection.execute_sql(std::move(statements[i]));
      auto done = co_await std::move(run);
      if (!done) co_return done;
    }
    co_return Expected<void, warehouse::ConnectionError>();
  }
  auto converting = build_converting_merge_sql(dialect, inputs.dataset, table, staging, columns, *target);
  if (!converting) co_return fail(warehouse::ConnectionError::query(converting.error().text));
  const bool converts = converting->has_value();
  std::string merge_sql = converts ? std::move(**converting) : build_merge_sql(dialect, inputs.dataset, table, staging);
  auto run = connection.execute_sql(std::move(merge_sql));
  auto merged = co_await std::move(run);
  if (merged || !converts) co_return merged;
  auto explain = explain_failed_merge(inputs, table, staging, std::move(columns), std::move(target).value(),
                                      std::move(merged).error());
  auto failure = co_await std::move(explain);
  co_return fail(std::move(failure));
}

// How long the load, the target's creation and the merge of one table
// may take together: the longest a live export keeps its staging table
// (the load's own clean-up and the drop add to it).
constexpr std::chrono::hours kStagingLimit{1};

// How long the drop of a staging table may take when nothing stops the
// export: as long as the statements before it. A stop that comes first,
// or while the drop runs, leaves it ExportInputs::drop_after_stop.
constexpr async::Clock::duration kDropLimit = kStagingLimit;

// How often a running drop looks whether a stop has come.
constexpr std::chrono::milliseconds kStopPoll{50};

// How old an unheld temporary file in the watermarks directory must be to
// count as left behind.
constexpr std::chrono::minutes kWatermarkLeftoverAge{1};

// At most this many leftover staging tables are removed by one export of
// a table, and the removal as a whole may take this long.
constexpr int kLeftoversPerExport = 10;
constexpr std::chrono::seconds kLeftoverRemovalLimit{60};

static_assert(kLeftoverStagingAge >= kStagingLimit + std::chrono::minutes(30),
              "a live export's staging table must never count as left behind, whatever the clocks of its host");

std::chrono::system_clock::time_point wall_clock_now(const ExportInputs& inputs) {
  return inputs.clock ? inputs.clock() : std::chrono::system_clock::now();
}

// Notes a stop that reaches the export while its drop runs, and lets it
// go no further: the drop runs apart from the export's cancellation (see
// drop_staging) and ends by its own deadline.
struct NoteStop {
  std::shared_ptr<std::atomic<bool>> stopped;
  void operator()(async::asio::cancellation_type_t type) const {
    if (type != async::asio::cancellation_type::none) stopped->store(true);
  }
};

// Completes once the drop has had its time: kDropLimit, or `after_stop`
// from the moment a stop is noted, whichever ends first.
async::Task<void> drop_deadline(std::shared_ptr<std::atomic<bool>> stopped, async::Clock::duration after_stop) {
  const auto limit = async::Clock::now() + kDropLimit;
  while (!stopped->load()) {
    const auto now = async::Clock::now();
    if (now >= limit) co_return;
    co_await async::sleep_for(std::min<async::Clock::duration>(kStopPoll, limit - now));
  }
  co_await async::sleep_until(std::min(limit, async::Clock::now() + after_stop));
}

// The drop statement, run until it answers or its deadline passes; then
// it is cancelled (the DuckDB tool killed with its process group, the
// request abandoned) and has ended before this returns. Nothing when the
// deadline came first.
async::Task<std::optional<Expected<void, warehouse::ConnectionError>>> bounded_drop(
    ExportInputs inputs, std::string sql, std::shared_ptr<std::atomic<bool>> stopped) {
  auto drop = inputs.connection->execute_sql(std::move(sql));
  auto deadline = drop_deadline(std::move(stopped), inputs.drop_after_stop);
  co_return co_await async::race_job(std::move(drop), std::move(deadline));
}

// Drops the staging table; a failure (or no answer in time) is a WARN.
// Whether it was dropped. `stopped` holds whether the export was stopped
// before (the caller's cancellation state must then be fresh again), and
// is set when a stop comes while the drop runs.
//
// The drop runs as a coroutine of its own that the export's cancellation
// does not reach (its completion is bound to no cancellation slot), so a
// stop cannot end it at once and leave the table. The export's own slot
// meanwhile holds NoteStop, which passes the stop on to the drop's
// deadline: the drop then has drop_after_stop more. The export awaits the
// drop to its end either way, so it leaves no child or request behind.
async::Task<bool> drop_staging(ExportInputs inputs, ExportTable table, std::string staging,
                               std::shared_ptr<std::atomic<bool>> stopped) {
  const auto& connection = *inputs.connection;
  std::string sql = build_drop_staging_sql(connection.sql_dialect(), inputs.dataset, staging);
  const async::asio::any_io_executor executor = co_await async::asio::this_coro::executor;
  const async::asio::cancellation_state state = co_await async::asio::this_coro::cancellation_state;
  auto bounded = bounded_drop(inputs, std::move(sql), stopped);
  auto unstoppable = async::asio::bind_cancellation_slot(async::asio::cancellation_slot(), async::asio::use_awaitable);
  auto running = async::asio::co_spawn(executor, std::move(bounded), unstoppable);
  // Without a slot (a call that nothing can stop) there is no stop to
  // note. The handler goes again when the drop completes (the awaiting
  // coroutine's slot is cleared then), or below.
  async::asio::cancellation_slot slot = state.slot();
  NoteStop note{stopped};
  if (slot.is_connected()) slot.assign(note);
  std::optional<Expected<void, warehouse::ConnectionError>> dropped;
  try {
    dropped = co_await std::move(running);
  } catch (...) {
    if (slot.is_connected()) slot.clear();
    throw;
  }
  if (slot.is_connected()) slot.clear();
  std::string error;
  if (!dropped.has_value()) {
    const bool after_stop = stopped->load();
    const async::Clock::duration limit = after_stop ? async::Clock::duration(inputs.drop_after_stop) : kDropLimit;
    error = "no answer within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
            " s" + (after_stop ? " after the stop" : "");
  } else if (!dropped->has_value()) {
    error = dropped->error().display();
  }
  if (error.empty()) co_return true;
  log::warn(kExportTarget, "export: failed to drop staging table",
            {{"table", std::string(table_name(table))}, {"staging", staging}, {"e", error}});
  co_return false;
}

// The leftover staging tables of `table` (made by exports that could not
// drop them, made at least kLeftoverStagingAge ago), listed and dropped,
// a few at a time; `own` is this export's, dropped already. Failures are
// WARNs: the next export tries again.
async::Task<void> drop_leftovers(ExportInputs inputs, ExportTable table, std::string own) {
  const auto& connection = *inputs.connection;
  const auto dialect = connection.sql_dialect();
  const std::string cutoff = staging_cutoff(table, wall_clock_now(inputs) - kLeftoverStagingAge);
  auto listed = co_await connection.query_scalar(
      build_list_staging_sql(dialect, inputs.dataset, table, cutoff, kLeftoversPerExport));
  if (!listed || !(listed->is_string() || listed->is_null())) {
    const std::string error = listed ? "not a text: " + listed->dump() : listed.error().display();
    log::warn(kExportTarget, "export: failed to list leftover staging tables",
              {{"table", std::string(table_name(table))}, {"e", error}});
    co_return;
  }
  if (listed->is_null()) co_return;
  const std::string names = listed->get<std::string>();
  int dropped = 0;
  for (std::size_t start = 0; start <= names.size() && dropped < kLeftoversPerExport;) {
    std::size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(start, end - start);
    start = end + 1;
    // Only names of the export's own shape, and older than the cutoff,
    // whatever the warehouse answered.
    if (name == own || !is_staging_name(table, name) || !(name < cutoff)) continue;
    ++dropped;
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    if (co_await drop_staging(inputs, table, name, stopped)) {
      log::info(kExportTarget, "export: dropped a staging table left behind",
                {{"table", std::string(table_name(table))}, {"staging", name}});
    }
    if (stopped->load()) throw boost::system::system_error(async::asio::error::operation_aborted);
  }
}

// Loads the rows into a staging table of this call, merges them into the
// target and drops the staging table again on every way out once the
// load began: after a failure, after kStagingLimit, and after a stop
// (Ctrl-C, an abandoned final export), which the drop outlives by at most
// ExportInputs::drop_after_stop before the stop goes on (a load stopped or
// given up on first ends its own work, see Connection::load_jsonl). A stop
// that comes while the drop runs gives it as long. A failed drop is only a
// WARN: the rows are in the target, and a later export of the table drops
// the staging table once it is old enough that no live export can own it.
// After a merge (and its drop) the export drops such leftovers of earlier
// exports.
// A stop goes on whatever the warehouse client made of it (a cancelled
// transfer comes back as an ordinary failure): the drop needs a fresh
// cancellation state, so the stop is taken note of first and thrown again
// after the drop.
async::Task<Expected<void, ExportError>> load_and_merge(ExportInputs inputs, ExportTable table,
                                                        std::filesystem::path file,
                                                        std::vector<warehouse::Column> columns) {
  const std::string staging = staging_table(table, wall_clock_now(inputs));
  Expected<void, ExportError> merged;
  std::exception_ptr stopped;
  try {
    auto work = load_then_merge(inputs, table, staging, std::move(file), std::move(columns));
    auto done = co_await async::with_timeout(std::move(work), kStagingLimit);
    if (!done) {
      merged = fail(ExportError::message("the load and merge did not finish within " +
                                         std::to_string(std::chrono::seconds(kStagingLimit).count()) + " s"));
    } else if (!*done) {
      merged = fail(ExportError(done->error()));
    }
  } catch (...) {
    stopped = std::current_exception();
  }
  {
    const auto state = co_await async::asio::this_coro::cancellation_state;
    if (!stopped && state.cancelled() != async::asio::cancellation_type::none) {
      stopped = std::make_exception_ptr(boost::system::system_error(async::asio::error::operation_aborted));
    }
  }
  co_await async::asio::this_coro::reset_cancellation_state();
  auto stop_noted = std::make_shared<std::atomic<bool>>(stopped != nullptr);
  co_await drop_staging(inputs, table, staging, stop_noted);
  if (!stopped && stop_noted->load()) {
    stopped = std::make_exception_ptr(boost::system::system_error(async::asio::error::operation_aborted));
  }
  if (stopped) std::rethrow_exception(stopped);
  if (merged) {
    auto leftovers = drop_leftovers(inputs, table, staging);
    if (!co_await async::with_timeout(std::move(leftovers), kLeftoverRemovalLimit)) {
      log::warn(kExportTarget, "export: failed to drop staging tables left behind",
                {{"table", std::string(table_name(table))},
                 {"e", "not done within " + std::to_string(kLeftoverRemovalLimit.count()) + " s"}});
    }
  }
  co_return merged;
}

// One table whose lock the caller holds: the number of rows sent (0 when
// there were none), or the first failure.
async::Task<Expected<std::int64_t, ExportError>> export_locked_table(ExportInputs inputs, ExportTable table,
                                                                     Expected<std::filesystem::path, ExportError> temp) {
  {
    auto checked = check_dataset_name(inputs.dataset);
    if (!checked) co_return fail(std::move(checked).error());
  }
  log::LogStore& store = *inputs.store;
  TARV_CO_TRY(checked, read_watermark_for(store.database(), inputs.watermarks_dir, table));
  const std::int64_t watermark = checked.last_rowid;
  if (checked.other_database()) {
    log::warn(kExportTarget, "export: the watermark is of another log database, exporting the table from its first row",
              {{"table", std::string(table_name(table))}, {"watermark", std::to_string(checked.stored)}});
  }
  TARV_CO_TRY(bound, max_rowid(store, table));
  TARV_CO_TRY(columns, log_table_columns(store.database(), table));

  PathMap paths;
  if (table == ExportTable::SyncLogs && inputs.object_store) {
    TARV_CO_TRY(uploads, pending_uploads(store, watermark, bound));
    TARV_CO_TRY(uploaded, co_await upload_files(inputs.object_store, std::move(uploads)));
    paths = std::move(uploaded);
  }

  if (!temp) co_return fail(std::move(temp).error());
  TARV_CO_TRY(work, WorkDir::create(*temp));
  TARV_CO_TRY(opened, work.create_jsonl(table));
  auto file = std::make_shared<OwnedFile>(std::move(opened));
  auto transform = std::make_shared<log::RowTransform>();
  if (!paths.empty()) *transform = build_path_rewrite_transform(std::move(paths));
  ExtractJob job{inputs.store, table, watermark, file, transform, bound};
  auto extracted = co_await extract(std::move(job));
  if (!extracted) {
    // A failed write of the staging file names it.
    log::LogError error = std::move(extracted).error();
    if (error.code == log::LogError::Code::Io) error.io = io_error_at(work.jsonl_path(table), std::move(error.io));
    co_return fail(ExportError(error));
  }
  if (std::fclose(file->release()) != 0) co_return fail(ExportError(io_error_at(work.jsonl_path(table), IoError::last())));
  const auto [last_rowid, rows] = *extracted;
  if (rows == 0) {
    // A watermark of another database over an empty table is set back to
    // 0 at once, so that it is reported once, not at every export.
    if (checked.other_database()) {
      auto reset = write_watermark_for(store.database(), inputs.watermarks_dir, table, 0);
      if (!reset) co_return fail(std::move(reset).error());
    }
    co_return std::int64_t{0};
  }

  {
    auto merged = co_await load_and_merge(inputs, table, work.jsonl_path(table), std::move(columns));
    if (!merged) co_return fail(std::move(merged).error());
  }
  {
    auto written = write_watermark_for(store.database(), inputs.watermarks_dir, table, last_rowid);
    if (!written) co_return fail(std::move(written).error());
  }
  co_return static_cast<std::int64_t>(rows);
}

}  // namespace

platform::json::Ordered to_json(const ExportResult& result) {
  platform::json::Ordered o = platform::json::Ordered::object();
  o["table"] = result.table;
  o["rows_exported"] = result.rows_exported;
  return o;
}

async::Task<std::vector<ExportResult>> export_all(ExportInputs inputs, std::vector<ExportTable> tables) {
  auto temp = export_temp_dir();
  if (temp) remove_abandoned_work_dirs(*temp);
  // Temporary files of watermark and marker writes killed before their
  // rename. A live writer holds an flock on its file from a moment after
  // making it; one that old is a leftover unless it is held.
  storage::local::remove_temp_leftovers(inputs.watermarks_dir, kWatermarkLeftoverAge);
  std::vector<ExportResult> results;
  for (ExportTable table : tables_or_all(tables)) {
    const std::string name(table_name(table));
    auto lock = co_await take_table_lock(inputs.watermarks_dir, table, inputs.busy);
    if (lock && !*lock) {
      log::warn(kExportTarget, "export: table is locked by another export, skipped", {{"table", name}});
      continue;
    }
    Expected<std::int64_t, ExportError> rows = fail(ExportError());
    if (lock) {
      rows = co_await export_locked_table(inputs, table, temp);
    } else {
      rows = fail(std::move(lock).error());
    }
    if (rows) {
      results.push_back({name, *rows});
    } else {
      log::warn(kExportTarget, "failed to export", {{"table", name}, {"e", rows.error().display()}});
      results.push_back({name, -1});
    }
  }
  co_return results;
}

}  // namespace tarv::exporting
