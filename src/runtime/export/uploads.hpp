// Stage output files named by new sync_logs rows: uploaded to the object
// store under "logs/…", and the exported rows rewritten to name the
// uploaded objects instead of the local paths.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/export/error.hpp"
#include "runtime/log/store.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::storage { class RemoteObjectStore; }

namespace tarv::exporting {

// Local path as the row holds it → object key as the store reported it.
using PathMap = std::map<std::string, std::string>;

// One file to upload: its local path and the key text it goes under.
struct PendingUpload {
  std::string path;
  std::string key_text;
  bool operator==(const PendingUpload&) const = default;
};

// "logs/" followed by the path without one leading "/".
std::string upload_key_text(std::string_view path);

// The output files of the sync_logs rows with a rowid above `watermark`
// and not above `max_rowid`, stdout before stderr, in row order; paths
// where nothing exists and repeated paths are left out. Only files inside
// the store's logs directory (links and ".." resolved) are uploaded: any
// other path is a WARN "export: stage output outside the logs directory,
// not uploaded" (fields `rowid`, `column`, `path`) and keeps its local
// path in the exported row. A statement that
// cannot be prepared is ExportError::Log, a failure while binding or
// stepping ExportError::Sqlite.
Expected<std::vector<PendingUpload>, ExportError> pending_uploads(log::LogStore& store, std::int64_t watermark,
                                                                  std::int64_t max_rowid);

// Uploads the files one after another; the first failure ends the call
// with ExportError::Io around the store's error (files uploaded before it
// stay in the bucket).
async::Task<Expected<PathMap, ExportError>> upload_files(std::shared_ptr<storage::RemoteObjectStore> store,
                                                         std::vector<PendingUpload> uploads);

// Replaces the string values of "stdout_path" and "stderr_path" found in
// the map by their object keys; everything else stays.
log::RowTransform build_path_rewrite_transform(PathMap paths);

}  // namespace tarv::exporting
