// The resources with which the orchestrator schedules its own log
// export, added by compilation when the configuration has an export
// section: a Conditions resource "tarv-export-drift" (a Command condition
// asking the host's command line for a dry run of the table), a Sync
// "tarv-export" (the export of the table) and one Asset
// "tarv-export-{table}" per log table. Running them needs a POSIX shell,
// jq and the host's `tarv` command on the search path.
#pragma once

#include <vector>

#include "runtime/kind/kind.hpp"

namespace tarv::config { struct ExportConfig; }

namespace tarv::exporting {

// The five documents in order: Conditions, Sync, then the Assets of
// evaluate_logs, sync_logs and sync_evaluations. Only the interval is
// read (cut to whole seconds). Never fails.
std::vector<kind::TarvKind> generate_export_resources(const config::ExportConfig& settings);

}  // namespace tarv::exporting
