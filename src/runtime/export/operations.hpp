// The export operations behind the module functions, and the pieces the
// server's final export shares with them:
//   try_export          best effort, at most once per configured interval
//   export_for_config   an export now, of all tables or one
//   dry_run_for_config  what an export would send now
// Each call opens its own log store and connection and closes them
// before it returns.
//
// The server's final export builds on resolve_export_connection,
// export_object_store and export_all (engine.hpp): open a LogStore on the
// state directory, resolve the connection, take the object store, and
// await export_all with the state directory's "watermarks", no table
// selection and busy tables skipped. It never touches the interval marker.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/export/dry_run.hpp"
#include "runtime/export/engine.hpp"
#include "runtime/export/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::config {
struct BackendConfig;
struct TarvConfig;
}  // namespace tarv::config

namespace tarv::exporting {

// The warehouse connection named `name` among the Connection resources
// under `resources_dir` (a later one of a name replaces an earlier one;
// Origins are not expanded), connected. A resource directory that does
// not load is ExportError::Io carrying the compilation error's text; a
// name it lacks is ExportError::Config, the unresolved reference naming
// `export.connection` in "tarv.yaml"; a failed connect
// ExportError::Connection.
// Blocks the calling thread.
Expected<std::unique_ptr<warehouse::Connection>, ExportError> resolve_export_connection(
    const std::filesystem::path& resources_dir, const std::string& name);

// The object store of the back end, or none. None for "local" (silently);
// for "s3" or "gcs" whose store cannot be made (no region, no
// credentials) one WARN naming the store's error, since stage output
// files are then not uploaded and the rows keep their local paths.
std::shared_ptr<storage::RemoteObjectStore> export_object_store(const config::BackendConfig& backend);

// Loads the configuration of `project_dir` and, when it has an export
// section and its interval has elapsed since the marker, exports every
// table that no other export holds at the moment (the others are skipped
// with a WARN) and writes the marker (also when every table failed). Silent when
// the configuration does not load, has no export section or the export is
// not due; a log store or connection failure is one WARN and no marker.
// Never fails.
async::Task<void> try_export(std::string resources_dir, std::string project_dir);

// Exports now (no interval, no marker): all tables, or the one named
// `table`, waiting for a table that another export holds (cancelling the
// call ends the wait). Fails before the export with "export not configured in
// tarv.yaml", an unknown table, a log store or a connection failure;
// per-table failures are -1 results.
async::Task<Expected<std::vector<ExportResult>, ExportError>> export_for_config(config::TarvConfig config,
                                                                                std::string resources_dir,
                                                                                std::optional<std::string> table);

// The dry run over the configuration's state directory; needs no export
// section.
Expected<std::vector<DryRunResult>, ExportError> dry_run_for_config(const config::TarvConfig& config,
                                                                    const std::optional<std::string>& table);

}  // namespace tarv::exporting
