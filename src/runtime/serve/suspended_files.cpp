/*
 * Maps asset names to record files in the suspension directory and reads them back as parsed
 * records. Listing reads each JSON entry's text, keeps what read_suspended_info accepts, and
 * orders the records by asset name, breaking ties by file name. list_suspended drops the paths,
 * and remove_suspended deletes the file that suspended_path names. Storage errors are narrowed to
 * IoError by as_io_error throughout.
 */
#include "runtime/serve/suspended_files.hpp"

#include <algorithm>

#include "runtime/storage/local_files.hpp"
#include "runtime/storage/validate_filename.hpp"

namespace tarv::serve {
namespace local = storage::local;

IoError as_io_error(storage::StorageError e) {
  // Io and Unreadable carry an underlying I/O error, which is kept as is; every other code becomes
  // a message-only error with the display text.
  if (e.code == storage::StorageError::Code::Io || e.code == storage::StorageError::Code::Unreadable)
    return std::move(e.io);
  return IoError::other(e.display());
}

Expected<std::filesystem::path, IoError> suspended_path(const std::filesystem::path& dir, const std::string& asset) {
  if (auto valid = storage::validate_filename(asset); !valid) return fail(as_io_error(std::move(valid).error()));
  return dir / (asset + ".json");
}

Expected<std::vector<SuspendedFile>, IoError> list_suspended_files(const std::filesystem::path& dir) {
  auto listed = local::list_json_entries(dir);
  if (!listed) return fail(as_io_error(std::move(listed).error()));
  // An empty listing result, which comes from a missing directory, gives an empty list rather than
  // an error.
  if (!*listed) return std::vector<SuspendedFile>();
  std::vector<local::JsonEntry> entries = std::move(**listed);
  // Directory order is arbitrary: start from file-name order so that
  // records naming the same asset always come out the same way.
  std::sort(entries.begin(), entries.end(),
            [](const local::JsonEntry& a, const local::JsonEntry& b) { return a.path.native() < b.path.native(); });
  std::vector<SuspendedFile> out;
  for (auto& entry : entries) {
    auto text = local::read_text(entry.path, local::kRecordBytes);
    if (!text) return fail(std::move(text).error());
    auto info = read_suspended_info(*text);
    if (!info) continue;  // half-written or foreign content
    out.push_back(SuspendedFile{std::move(info).value(), std::move(entry.path)});
  }
  // The stable sort keeps the file-name order from the first sort among equal asset names, so
  // a.json and b.json that both name X always come out a.json first.
  std::stable_sort(out.begin(), out.end(), [](const SuspendedFile& a, const SuspendedFile& b) {
    return a.info.asset_name < b.info.asset_name;
  });
  return out;
}

Expected<std::vector<SuspendedInfo>, IoError> list_suspended(const std::filesystem::path& dir) {
  auto files = TARV_TRY(list_suspended_files(dir));
  std::vector<SuspendedInfo> out;
  out.reserve(files.size());
  for (auto& f : files) out.push_back(std::move(f.info));
  return out;
}

Expected<void, IoError> remove_suspended(const std::filesystem::path& dir, const std::string& asset) {
  auto path = TARV_TRY(suspended_path(dir, asset));
  if (auto removed = local::remove_file(path); !removed) return fail(as_io_error(std::move(removed).error()));
  return {};
}

}  // namespace tarv::serve
