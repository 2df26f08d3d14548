#include "runtime/storage/local_sync_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/trace/event.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/storage/lock_info.hpp"
#include "runtime/storage/validate_filename.hpp"

namespace tarv::storage {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 4;

// The exclusive guard under which lock files are removed.
class Guard {
 public:
  static Expected<Guard, IoError> take(const fs::path& dir) {
    int fd = ::open((dir / ".lock-guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(IoError::last());
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(IoError::from_errno(err));
    }
    return Guard(fd);
  }
  Guard(Guard&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Guard& operator=(Guard&&) = delete;
  ~Guard() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  }

 private:
  explicit Guard(int fd) : fd_(fd) {}
  int fd_;
};

enum class Found { Nothing, Held, Stale };

// What stands at the lock path: nothing, a valid lock, or a file that
// holds no lock: one that cannot be read as text (not UTF-8 included), a
// record that is no LockInfo or one that has expired. Lock files are
// published whole, so a file that holds no lock never becomes one: taken
// as held it would block the asset for ever.
Found inspect(const fs::path& lock) {
  auto text = local::read_text(lock);
  if (!text) return text.error().os_code == ENOENT ? Found::Nothing : Found::Stale;
  auto info = read_lock_info(*text);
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
  if (!temp) return fail(StorageError::from_io(std::move(temp).error()));
  struct RemoveTemp {
    const fs::path& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{*temp};

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::link(temp->c_str(), lock.c_str()) == 0) return true;
    if (errno != EEXIST) return fail(local::io_failure(errno));
    switch (inspect(lock)) {
      case Found::Held: return false;
      case Found::Nothing: continue;  // released meanwhile: try again
      case Found::Stale: break;
    }
    auto guard = Guard::take(dir_);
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

Result<void> LocalSyncLock::release(const std::string& name, const std::string& execution_id) {
  TARV_TRY(validate_filename(name));
  const fs::path lock = dir_ / (name + ".lock");
  if (!local::has_metadata(lock)) return {};
  auto guard = Guard::take(dir_);
  if (!guard) {
    if (guard.error().os_code == ENOENT) return {};  // no directory, no lock
    return guard_failure(std::move(guard).error());
  }
  auto text = local::read_text(lock);
  if (!text && text.error().os_code == ENOENT) return {};
  if (text) {
    auto info = read_lock_info(*text);
    if (info && info->execution_id != execution_id) {
      log::warn("tarv::storage", "lock not released: it belongs to another execution",
                {{"lock", name}, {"owner", info->execution_id}, {"execution_id", execution_id}});
      return {};
    }
  }
  // Our record, or a file that holds no lock record at all.
  return local::remove_file(lock);
}

}  // namespace tarv::storage
