/*
 * Keeps one suspension record per asset as a JSON file in dir_. write, create and
 * remove_if_unchanged hold a DirGuard on ".guard" for their whole body, so whatever they check
 * under it (exists_strict, read) still holds when the file is replaced or removed. read, exists,
 * remove and names take no guard. Every method that takes an asset name validates it before any
 * path "{asset}.json" is formed.
 */
#include "runtime/storage/local_suspended_store.hpp"

#include <cerrno>

#include "runtime/storage/local_files.hpp"
#include "runtime/storage/validate_filename.hpp"

namespace tarv::storage {

std::string LocalSuspendedStore::debug_text() const { return "LocalSuspendedStore { dir: " + dir_.string() + " }"; }

// The guard is held only as long as the returned DirGuard lives, so callers keep it in a local
// until their work is done.
Result<local::DirGuard> LocalSuspendedStore::guarded() const {
  TARV_TRY(local::create_dir_all(dir_));
  auto guard = local::DirGuard::take(dir_, ".guard");
  if (!guard) return fail(StorageError::from_io(std::move(guard).error()));
  return std::move(guard).value();
}

Result<void> LocalSuspendedStore::write_unguarded(const SuspendedInfo& info) const {
  auto text = serve::to_pretty_json(info);
  if (!text) return fail(StorageError::serde(text.error()));
  return local::write_file_replacing(dir_ / (info.asset_name + ".json"), *text);
}

Result<void> LocalSuspendedStore::write(const SuspendedInfo& info) {
  TARV_TRY(validate_filename(info.asset_name));
  const auto guard = TARV_TRY(guarded());
  return write_unguarded(info);
}

Result<bool> LocalSuspendedStore::create(const SuspendedInfo& info) {
  TARV_TRY(validate_filename(info.asset_name));
  const auto guard = TARV_TRY(guarded());
  // This check runs under the guard, so no other guarded writer can put the file in place between
  // the check and the write. An existing record makes create return false and leaves it untouched.
  if (TARV_TRY(local::exists_strict(dir_ / (info.asset_name + ".json")))) return false;
  TARV_TRY(write_unguarded(info));
  return true;
}

Result<bool> LocalSuspendedStore::remove_if_unchanged(const std::string& asset, const SuspendedInfo& seen) {
  TARV_TRY(validate_filename(asset));
  const auto path = dir_ / (asset + ".json");
  // This check runs before the guard, so a missing record needs neither the directory nor a guard
  // file. The guard below is taken without creating the directory, hence its ENOENT case.
  if (!TARV_TRY(local::exists_strict(path))) return true;
  auto guard = local::DirGuard::take(dir_, ".guard");
  if (!guard) {
    if (guard.error().os_code == ENOENT) return true;  // no directory, no record
    return fail(StorageError::from_io(std::move(guard).error()));
  }
  auto now = read(asset);
  if (!now) {
    // A file that is not a record can never equal seen, so it is left in place.
    if (now.error().holds_no_record()) return false;
    return fail(std::move(now).error());
  }
  if (!*now) return true;
  if (**now != seen) return false;
  TARV_TRY(local::remove_file(path));
  return true;
}

Result<std::optional<SuspendedInfo>> LocalSuspendedStore::read(const std::string& asset) const {
  TARV_TRY(validate_filename(asset));
  const auto path = dir_ / (asset + ".json");
  auto text = local::read_record_text(path, local::kRecordBytes);
  if (!text) {
    // Only "not found" means there is no record. Any other failure, including a file that cannot
    // be read as a record, is an error.
    if (text.error().code == StorageError::Code::Io && text.error().io.os_code == ENOENT)
      return std::optional<SuspendedInfo>();
    return fail(std::move(text).error());
  }
  auto info = serve::read_suspended_info(*text);
  if (!info) return fail(local::serde_failure_at(path, info.error()));
  return std::optional<SuspendedInfo>(std::move(info).value());
}

Result<void> LocalSuspendedStore::remove(const std::string& asset) {
  TARV_TRY(validate_filename(asset));
  return local::remove_file(dir_ / (asset + ".json"));
}

Result<bool> LocalSuspendedStore::exists(const std::string& asset) const {
  TARV_TRY(validate_filename(asset));
  return local::exists_strict(dir_ / (asset + ".json"));
}

Result<std::vector<std::string>> LocalSuspendedStore::names() const {
  auto entries = TARV_TRY(local::list_json_entries(dir_));
  std::vector<std::string> out;
  if (!entries) return out;
  for (auto& entry : *entries) {
    // Stems that fail validate_filename are dropped, so each returned name passes read's own
    // check.
    if (validate_filename(entry.stem)) out.push_back(std::move(entry.stem));
  }
  return out;
}

}  // namespace tarv::storage
