#include "runtime/storage/local_sync_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/trace/event.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/storage/lock_info.hpp"
#include "runtime/storage/validate_filename.hpp"
#include "runtime/util/read_file.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::storage {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 4;

// The exclusive guard under which lock files are removed.
Expected<local::DirGuard, IoError> take_guard(const fs::path& dir) { return local::DirGuard::take(dir, ".lock-guard"); }

enum class Found { Nothing, Held, Stale };

// The last read failure reported for each lock path, so that a lasting
// failure is reported once rather than on every attempt. An attempt that
// reads the lock (or finds none) forgets it.
class ReadFailures {
 public:
  // Whether `error` differs from the failure last reported for `lock`.
  bool is_new(const fs::path& lock, const std::string& error) {
    std::lock_guard guard(mu_);
    auto [it, inserted] = last_.try_emplace(lock.string(), error);
    if (inserted) return true;
    if (it->second == error) return false;
    it->second = error;
    return true;
  }
  void forget(const fs::path& lock) {
    std::lock_guard guard(mu_);
    last_.erase(lock.string());
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> last_;
};

ReadFailures& read_failures() {
  static ReadFailures* failures = new ReadFailures();  // lives for the whole process
  return *failures;
}

// The bytes of the lock file, nothing when there is none, or the failure
// to read it (no access, no descriptors left, an I/O error, something that
// is not a regular file of a lock's size): a lock may well stand behind it.
Expected<std::optional<std::string>, IoError> read_lock_file(const fs::path& lock) {
  auto bytes = read_regular_file_bytes(lock, local::kSmallRecordBytes);
  if (bytes) return std::optional<std::string>(std::move(bytes).value());
  if (bytes.error().os_code == ENOENT) return std::optional<std::string>();
  return fail(std::move(bytes).error());
}

// The lock record the bytes hold, if any.
std::optional<LockInfo> lock_record(const std::string& bytes) {
  if (!util::is_valid_utf8(bytes)) return std::nullopt;
  auto info = read_lock_info(bytes);
  if (!info) return std::nullopt;
  return std::move(info).value();
}

// What stands at the lock path: nothing, a lock, or a file that holds no
// lock: bytes that are not UTF-8, a record that is no LockInfo or one that
// has expired. Lock files are published whole, so a file that holds no
// lock never becomes one: taken as held it would block the asset for
// ever. A lock that cannot be read at all may well be valid: it counts as
// held, with a warning.
Found inspect(const fs::path& lock) {
  auto bytes = read_lock_file(lock);
  if (!bytes) {
    const std::string error = bytes.error().display();
    if (read_failures().is_new(lock, error))
      log::warn("tarv::storage", "lock file cannot be read; the lock counts as held",
                {{"file", lock.string()}, {"error", error}});
    return Found::Held;
  }
  read_failures().forget(lock);
  if (!*bytes) return Found::Nothing;
  auto info = lock_record(**bytes);
  if (!info || info->is_expired()) return Found::Stale;
  return Found::Held;
}

Result<void> guard_failure(IoError e) { return fail(StorageError::from_io(std::move(e))); }

}  // namespace

Result<bool> LocalSyncLock::acquire(const std::string& name, std::uint64_t ttl_secs,
                                    const std::string& execution_id) {
  TARV_TRY(local::create_dir_all(dir_));
  TARV_TRY(validate_filename(name));
  const fs::path lock = dir_ / (name + ".lock");

  LockInfo record{execution_id, platform::time::epoch_seconds(platform::time::now()).value_or(0), ttl_secs};
  auto text = to_pretty_json(record);
  if (!text) return fail(StorageError::serde(text.error()));
  auto temp = local::write_temp_file(dir_, *text, /*sync=*/false);
  if (!temp) return fail(local::io_failure_at(dir_, std::move(temp).error()));
  struct RemoveTemp {
    const fs::path& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{*temp};

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::link(temp->c_str(), lock.c_str()) == 0) {
      read_failures().forget(lock);
      return true;
    }
    if (errno != EEXIST) return fail(local::io_failure_at(lock, IoError::last()));
    switch (inspect(lock)) {
      case Found::Held: return false;
      case Found::Nothing: continue;  // released meanwhile: try again
      case Found::Stale: break;
    }
    auto guard = take_guard(dir_);
    if (!guard) return fail(StorageError::from_io(std::move(guard).error()));
    // Judge again under the guard: another taker may have replaced it.
    switch (inspect(lock)) {
      case Found::Held: return false;
      case Found::Nothing: continue;
      case Found::Stale: TARV_TRY(local::remove_file(lock)); break;
    }
  }
  return false;
}

namespace {

// Removes the lock file of `name` in `dir` when it is `execution_id`'s (or
// holds no lock record); another owner's lock is left and logged at
// `another_owner`.
Result<void> release_file(const fs::path& dir, const std::string& name, const std::string& execution_id,
                          log::Level another_owner) {
  TARV_TRY(validate_filename(name));
  const fs::path lock = dir / (name + ".lock");
  if (!local::has_metadata(lock)) return {};
  auto guard = take_guard(dir);
  if (!guard) {
    if (guard.error().os_code == ENOENT) return {};  // no directory, no lock
    return guard_failure(std::move(guard).error());
  }
  auto bytes = read_lock_file(lock);
  if (!bytes) {
    // It may be another owner's valid lock: only a lock read and found to
    // be ours (or no lock record at all) is removed.
    log::warn("tarv::storage", "lock file cannot be read; it is not released",
              {{"file", lock.string()}, {"error", bytes.error().display()}, {"execution_id", execution_id}});
    return {};
  }
  if (!*bytes) return {};
  if (auto info = lock_record(**bytes); info && info->execution_id != execution_id) {
    log::emit(another_owner, "tarv::storage", "lock not released: it belongs to another execution",
              {{"lock", name}, {"owner", info->execution_id}, {"execution_id", execution_id}});
    return {};
  }
  // Our record, or a file that holds no lock record at all.
  return local::remove_file(lock);
}

}  // namespace

Result<void> LocalSyncLock::release(const std::string& name, const std::string& execution_id) {
  return release_file(dir_, name, execution_id, log::Level::Warn);
}

Result<void> LocalSyncLock::release_unconfirmed(const std::string& name, const std::string& execution_id) {
  return release_file(dir_, name, execution_id, log::Level::Info);
}

}  // namespace tarv::storage
