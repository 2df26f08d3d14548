// The export engine: copies the rows the log store gained since the last
// export into a warehouse dataset, table by table. Each table's new rows
// go to a JSONL file in a private working directory, are loaded into a
// staging table of this call's own ("_staging_{table}_t{UTC time}_{random}")
// typed as the log table's declared columns, merged (insert-only, on the
// table's key pair) into the table of the same name, which is created
// from the staging columns when missing, and the staging table is dropped
// again, also after a failure or a stop. A target whose column types
// differ (made by an earlier version from types guessed from the rows)
// takes the rows converted on the way in. The load and merge of a table
// may take an hour at most; a staging table whose drop failed is dropped
// by a later export of its table that merged, once it is
// kLeftoverStagingAge old. The table's watermark, and the last-row file
// that ties it to its log database, move only after the merge; a
// watermark of another log database counts as 0. With an object store,
// the stage output files of new sync_logs rows are uploaded first and the
// rows name the objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/export/error.hpp"
#include "runtime/export/table.hpp"
#include "runtime/platform/json/write.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::config { struct ExportConfig; }
namespace tarv::warehouse { class Connection; }
namespace tarv::log { class LogStore; }
namespace tarv::storage { class RemoteObjectStore; }

namespace tarv::exporting {

inline constexpr const char* kExportTarget = "tarv_core::runtime::export";

// How old (by the time in its name) a staging table must be before an
// export that finds it drops it as left behind: well past the longest a
// live export keeps its own (an hour), so that hosts whose clocks differ
// by less than an hour never drop each other's.
inline constexpr std::chrono::hours kLeftoverStagingAge{2};

// How long the drop of a staging table may still run once the export is
// stopped (see ExportInputs::drop_after_stop).
inline constexpr std::chrono::seconds kDropAfterStop{5};

struct ExportResult {
  std::string table;
  std::int64_t rows_exported = 0;  // -1: the table's export failed

  bool operator==(const ExportResult&) const = default;
};

// {"table","rows_exported"}.
platform::json::Ordered to_json(const ExportResult& result);

// What an export does with a table whose lock another export holds.
enum class BusyTable {
  Wait,  // wait for it (checked every 50 ms; cancelling the call ends the wait)
  Skip,  // leave the table out, with a WARN naming it
};

// What one export works with. The connection is borrowed and must
// outlive the call. The log store is shared with the extraction, which a
// cancelled call leaves to finish on the blocking pool; it is used by
// this call alone while it runs.
struct ExportInputs {
  std::shared_ptr<log::LogStore> store;
  const warehouse::Connection* connection = nullptr;
  std::string dataset;
  std::filesystem::path watermarks_dir;
  std::shared_ptr<storage::RemoteObjectStore> object_store;  // none: no uploads, no rewriting
  BusyTable busy = BusyTable::Wait;
  // The wall clock that names staging tables and ages those left behind
  // (the system's when empty).
  std::function<std::chrono::system_clock::time_point()> clock;
  // How long the drop of a staging table may still run once a stop
  // (Ctrl-C, an abandoned final export) has come, before it or while it
  // runs. Without a stop the drop has as long as the statements before it.
  std::chrono::milliseconds drop_after_stop = kDropAfterStop;
};

// Exports the given tables in order (all three when none) and never
// fails: a failing table is a WARN "failed to export" (fields `table`,
// `e`) and the result -1; the next table is exported all the same.
// Exports of one table never overlap, in this process or another: each
// holds the table's lock in the watermarks directory from reading the
// watermark to writing it. A table skipped because its lock is held
// (BusyTable::Skip) is a WARN "export: table is locked by another
// export, skipped" (field `table`) and has no result. First removes the
// working directories that exports of this user left behind (no export
// holds their lock and their process is gone).
async::Task<std::vector<ExportResult>> export_all(ExportInputs inputs, std::vector<ExportTable> tables);

}  // namespace tarv::exporting
