/*
 * Finds the stage output files named by new sync_logs rows, uploads them and points the exported
 * rows at the uploaded objects. pending_uploads picks the files within the row-id window, and
 * upload_files sends them and yields a PathMap from local path to object key.
 * build_path_rewrite_transform then turns that map into a row transform for the exported rows.
 */
#include "runtime/export/uploads.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/export/engine.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/storage/remote_store.hpp"
#include "runtime/trace/event.hpp"

namespace tarv::exporting {

std::string upload_key_text(std::string_view path) {
  // Only one leading slash goes: "/var/l/out" becomes "logs/var/l/out", and "//a" becomes
  // "logs//a".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return "logs/" + std::string(path);
}

namespace {

// Whether `path`, with every link and ".." resolved, lies inside `dir`
// (resolved the same way). A path that does not resolve is not inside.
bool resolves_inside(const std::filesystem::path& dir, const std::string& path) {
  std::error_code ec;
  const auto root = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  const auto file = std::filesystem::canonical(path, ec);
  if (ec) return false;
  // Compares path components, not characters: with root /d/logs, /d/logs/x is inside and /d/logsx
  // is not; file != root leaves out the directory itself.
  auto [end, ignored] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return end == root.end() && file != root;
}

}  // namespace

Expected<std::vector<PendingUpload>, ExportError> pending_uploads(log::LogStore& store, std::int64_t watermark,
                                                                  std::int64_t max_rowid) {
  // The window is (watermark, max_rowid], the rows this export sends.
  auto stmt = store.database().prepare(
      "SELECT stdout_path, stderr_path, rowid FROM sync_logs WHERE rowid > ?1 AND rowid <= ?2 "
      "AND (stdout_path IS NOT NULL OR stderr_path IS NOT NULL) ORDER BY rowid");
  if (!stmt) return fail(ExportError::log_sqlite(stmt.error()));
  TARV_TRY(stmt->bind_int64(1, watermark));
  TARV_TRY(stmt->bind_int64(2, max_rowid));
  std::vector<PendingUpload> out;
  std::set<std::string> seen;
  while (TARV_TRY(stmt->step())) {
    for (int column : {0, 1}) {
      auto path = TARV_TRY(stmt->get_opt_text(column));
      if (!path || !storage::local::has_metadata(*path)) continue;
      // Deduplication comes before the inside check, so a repeated outside path warns only once.
      if (!seen.insert(*path).second) continue;
      if (!resolves_inside(store.logs_dir(), *path)) {
        log::warn(kExportTarget, "export: stage output outside the logs directory, not uploaded",
                  {{"rowid", std::to_string(stmt->column_int64(2))},
                   {"column", column == 0 ? "stdout_path" : "stderr_path"},
                   {"path", *path}});
        continue;
      }
      // Both the path and the key text come from the row's own text, not the resolved path, so the
      // rewrite transform later finds the row's value in the map.
      out.push_back({*path, upload_key_text(*path)});
    }
  }
  return out;
}

async::Task<Expected<PathMap, ExportError>> upload_files(std::shared_ptr<storage::RemoteObjectStore> store,
                                                         std::vector<PendingUpload> uploads) {
  PathMap paths;
  for (auto& upload : uploads) {
    // Uploads run one at a time; on a failure the map built so far is dropped.
    auto key = co_await storage::RemoteObjectStore::upload_file(store, upload.path, upload.key_text);
    if (!key) co_return fail(ExportError::message(key.error().display()));
    paths[upload.path] = std::move(key).value();
  }
  co_return paths;
}

log::RowTransform build_path_rewrite_transform(PathMap paths) {
  return [paths = std::move(paths)](nlohmann::json& row) {
    for (const char* member : {"stdout_path", "stderr_path"}) {
      auto it = row.find(member);
      // Missing or non-string members stay as they are, and a path not in the map, such as one
      // outside the logs directory, keeps its local value.
      if (it == row.end() || !it->is_string()) continue;
      auto mapped = paths.find(it->get<std::string>());
      if (mapped != paths.end()) *it = mapped->second;
    }
  };
}

}  // namespace tarv::exporting
