#include "runtime/storage/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/async/stop_check.hpp"
#include "runtime/util/outside_text.hpp"
#include "runtime/util/read_file.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::storage::local {

namespace {

constexpr std::string_view kTempPrefix = ".tarv-";
constexpr std::string_view kTempSuffix = ".tmp";

std::string temp_name() {
  static const std::uint64_t salt = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%ld-%llu-%016llx%s", kTempPrefix.data(), static_cast<long>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)), static_cast<unsigned long long>(salt),
                kTempSuffix.data());
  return buf;
}

bool write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

StorageError io_failure_at(const fs::path& path, IoError error) {
  return StorageError::from_io(io_error_at(path, std::move(error)));
}

StorageError serde_failure_at(const fs::path& path, const platform::json::Error& error) {
  StorageError out = StorageError::serde(error);
  out.message = util::shown_path(path) + ": " + out.message;
  return out;
}

Expected<void, StorageError> create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_failure_at(dir, IoError::from(ec)));
  return {};
}

Expected<fs::path, IoError> write_temp_file(const fs::path& dir, std::string_view content, bool sync) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = dir / temp_name();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return fail(IoError::last());
    }
    bool ok = write_all(fd, content) && (!sync || ::fdatasync(fd) == 0);
    int err = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      ::unlink(path.c_str());
      return fail(IoError::from_errno(err));
    }
    return path;
  }
}

namespace {

bool all_of(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

// Whether `name` is of temp_name()'s form: ".tarv-{pid}-{counter}-{hex}.tmp".
bool is_temp_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  name = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  const auto first = name.find('-');
  const auto second = first == std::string_view::npos ? first : name.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return all_of(name.substr(0, first), digit) && all_of(name.substr(first + 1, second - first - 1), digit) &&
         all_of(name.substr(second + 1), hex);
}

// Removes the temporary file `name` of the directory `dir_fd` unless a
// writer holds its flock. The lock taken here is held while it goes, so a
// writer that opened the file just now cannot take it over meanwhile.
void remove_unless_held(int dir_fd, const char* name, std::chrono::seconds min_age) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::time(nullptr) - st.st_mtime >= min_age.count() &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0)
    ::unlinkat(dir_fd, name, 0);
  ::close(fd);
}

std::string failed(std::string_view what, const fs::path& path) {
  return "failed to " + std::string(what) + " " + util::shown_path(path);
}

IoError io_failure_named(std::string message, int err) {
  return IoError{err, std::move(message) + ": " + std::strerror(err)};
}

// A temporary file of temp_name()'s form, made anew and open for
// writing, with an flock on it held until it is closed or discarded:
// remove_temp_leftovers() leaves it. A file system without flock still
// gets the file; only that guard is missing there.
struct HeldTemp {
  fs::path path;
  int fd = -1;

  HeldTemp() = default;
  HeldTemp(HeldTemp&& o) noexcept : path(std::move(o.path)), fd(std::exchange(o.fd, -1)) {}
  HeldTemp& operator=(HeldTemp&&) = delete;
  ~HeldTemp() {
    if (fd >= 0) ::close(fd);
  }
  // Closes it (giving its lock up); the close's errno, or 0.
  int close() {
    const int err = ::close(std::exchange(fd, -1)) == 0 ? 0 : errno;
    return err;
  }
  // Removes it unrenamed, then closes it.
  void discard() {
    ::unlink(path.c_str());
    if (fd >= 0) close();
  }
};

Expected<HeldTemp, IoError> make_held_temp(const fs::path& dir) {
  HeldTemp temp;
  for (int attempt = 0; temp.fd < 0; ++attempt) {
    temp.path = dir / temp_name();
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (temp.fd < 0 && (errno != EEXIST || attempt >= 8)) return fail(IoError::last());
  }
  ::flock(temp.fd, LOCK_EX | LOCK_NB);
  return temp;
}

// O_TMPFILE in `dir`, written and linked at `path`. False, with nothing
// left, when any step fails: the caller then goes the way of a named
// temporary file, which reports what fails there.
bool link_unnamed_file(const fs::path& dir, const fs::path& path, std::string_view content) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, content);
  if (ok) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    ok = ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

void remove_temp_leftovers(const fs::path& dir, std::chrono::seconds min_age) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (is_temp_name(entry->d_name)) remove_unless_held(::dirfd(listing.get()), entry->d_name, min_age);
  }
}

Expected<void, IoError> put_whole_file(const fs::path& path, std::string_view content, bool fresh) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (fresh && link_unnamed_file(dir, path, content)) return {};
  auto made = make_held_temp(dir);
  if (!made) {
    const int err = made.error().os_code;
    return fail(io_failure_named("failed to create a temporary file in " + util::shown_path(dir), err));
  }
  HeldTemp& temp = *made;
  if (!write_all(temp.fd, content)) {
    const int err = errno;
    temp.discard();
    return fail(io_failure_named(failed("write", path), err));
  }
  if (::rename(temp.path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    temp.discard();
    return fail(io_failure_named(failed("rename", temp.path) + " to " + util::shown_path(path), err));
  }
  // Where writes are sent on close (network file systems), a late error
  // is still this file's.
  if (const int err = temp.close(); err != 0) return fail(io_failure_named(failed("write", path), err));
  return {};
}

Expected<void, StorageError> write_file_replacing(const fs::path& path, std::string_view content) {
  auto made = make_held_temp(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (!made) return fail(io_failure_at(path, std::move(made).error()));
  HeldTemp& temp = *made;
  if (!write_all(temp.fd, content) || ::fdatasync(temp.fd) != 0 || ::rename(temp.path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    temp.discard();
    return fail(io_failure_at(path, IoError::from_errno(err)));
  }
  if (const int err = temp.close(); err != 0) return fail(io_failure_at(path, IoError::from_errno(err)));
  return {};
}

namespace {

// One flush at a time. A caller joins the next round, which starts only
// after the running one (so after the caller's writes), and runs it
// itself when none runs; every caller of a round gets its outcome.
struct FlushRound {
  bool done = false;
  int error = 0;
};

struct SharedFlush {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  std::shared_ptr<FlushRound> next;  // joined by the callers that arrive now
};

SharedFlush& shared_flush() {
  static SharedFlush* flush = new SharedFlush();  // lives for the whole process
  return *flush;
}

int flush_file_system(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

Expected<void, StorageError> sync_written(const fs::path& dir) {
  SharedFlush& f = shared_flush();
  std::unique_lock lock(f.mu);
  if (!f.next) f.next = std::make_shared<FlushRound>();
  const std::shared_ptr<FlushRound> mine = f.next;
  while (!mine->done) {
    if (f.running) {
      f.cv.wait(lock);
      continue;
    }
    f.running = true;
    std::shared_ptr<FlushRound> round = std::move(f.next);
    lock.unlock();
    const int err = flush_file_system(dir);
    lock.lock();
    round->error = err;
    round->done = true;
    f.running = false;
    f.cv.notify_all();
  }
  if (mine->error != 0) return fail(io_failure(mine->error));
  return {};
}

std::size_t held_temp_file_bound(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(descriptor_limit / 8, kFewestHeldTempFiles, kMostHeldTempFiles));
}

namespace {

// The room for the temporary files that write_files_replacing holds open,
// handed out in arrival order, as much as held_temp_file_bound gives at
// the soft limit of the moment. A writer waits for room only while it
// holds none, so no writer waits for one that waits for it, and every
// writer holding room gives it back after its own flush.
class HeldFileRoom {
 public:
  // Room for one file, waiting in line for it; false, without it, once
  // the calling thread's stop check says stop.
  bool take_waiting() {
    std::unique_lock lock(mu_);
    if (line_.empty() && has_room()) {
      ++held_;
      return true;
    }
    Waiter me;
    line_.push_back(&me);
    const std::function<bool()>* stop = async::this_thread_stop_check();
    for (;;) {
      if (line_.front() == &me && has_room()) {
        line_.pop_front();
        ++held_;
        wake_first();  // there may be room for the next one too
        return true;
      }
      if (!stop) {
        me.cv.wait(lock);  // woken once first in line with room given back
        continue;
      }
      // The check is asked outside the lock, and again at its pace.
      lock.unlock();
      const bool stopping = (*stop)();
      lock.lock();
      if (stopping) {
        line_.erase(std::find(line_.begin(), line_.end(), &me));
        wake_first();
        return false;
      }
      if (line_.front() != &me || !has_room()) me.cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  // Room for one more file when some is free and nobody waits for it.
  bool try_take() {
    const std::lock_guard lock(mu_);
    if (!line_.empty() || !has_room()) return false;
    ++held_;
    return true;
  }

  void give_back(std::size_t files) {
    if (files == 0) return;
    const std::lock_guard lock(mu_);
    held_ -= files;
    wake_first();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
  };

  // Caller holds mu_.
  bool has_room() const {
    rlimit now{};
    const std::uint64_t limit = ::getrlimit(RLIMIT_NOFILE, &now) == 0 ? now.rlim_cur : 0;
    return held_ < held_temp_file_bound(limit);
  }

  // Caller holds mu_. Woken under the lock: a waiter lives on its
  // thread's stack, and that thread cannot leave before it has the lock.
  void wake_first() {
    if (!line_.empty() && has_room()) line_.front()->cv.notify_one();
  }

  std::mutex mu_;
  std::size_t held_ = 0;
  std::deque<Waiter*> line_;
};

HeldFileRoom& held_file_room() {
  static HeldFileRoom* room = new HeldFileRoom();  // lives for the whole process
  return *room;
}

// The room one batch holds, given back when it goes (after its files are
// closed: declare it before them).
struct BatchRoom {
  std::size_t files = 0;
  ~BatchRoom() { held_file_room().give_back(files); }
};

// One batch of write_files_replacing from `first` on: room taken, files
// made and written, one flush, renames. Returns where the next one starts.
Expected<std::size_t, StorageError> replace_batch(const std::vector<fs::path>& paths,
                                                  const std::vector<std::string_view>& contents, std::size_t first,
                                                  bool flush) {
  BatchRoom room;
  if (!held_file_room().take_waiting())
    return fail(io_failure_at(paths[first], IoError{ECANCELED, "stopped while waiting for room to write"}));
  room.files = 1;
  while (first + room.files < paths.size() && held_file_room().try_take()) ++room.files;
  const std::size_t end = first + room.files;

  std::vector<HeldTemp> temps;
  temps.reserve(room.files);
  auto drop_temps = [&](std::size_t from) {
    for (std::size_t i = from; i < temps.size(); ++i) temps[i].discard();
  };
  for (std::size_t i = first; i < end; ++i) {
    auto made = make_held_temp(paths[i].parent_path().empty() ? fs::path(".") : paths[i].parent_path());
    if (!made) {
      drop_temps(0);
      return fail(io_failure_at(paths[i], std::move(made).error()));
    }
    temps.push_back(std::move(made).value());
    if (!write_all(temps.back().fd, contents[i])) {
      const int err = errno;
      drop_temps(0);
      return fail(io_failure_at(paths[i], IoError::from_errno(err)));
    }
  }
  if (flush) {
    if (auto synced = sync_written(temps.front().path.parent_path()); !synced) {
      drop_temps(0);
      return fail(std::move(synced).error());
    }
  }
  for (std::size_t i = 0; i < temps.size(); ++i) {
    if (::rename(temps[i].path.c_str(), paths[first + i].c_str()) != 0) {
      int err = errno;
      drop_temps(i);
      return fail(io_failure_at(paths[first + i], IoError::from_errno(err)));
    }
  }
  for (std::size_t i = 0; i < temps.size(); ++i) {
    if (const int err = temps[i].close(); err != 0)
      return fail(io_failure_at(paths[first + i], IoError::from_errno(err)));
  }
  return end;
}

}  // namespace

Expected<void, StorageError> write_files_replacing(const std::vector<fs::path>& paths,
                                                   const std::vector<std::string_view>& contents, bool flush) {
  for (std::size_t next = 0; next < paths.size();) next = TARV_TRY(replace_batch(paths, contents, next, flush));
  return {};
}

Expected<std::string, IoError> read_text(const fs::path& path, std::size_t max_bytes) {
  return read_regular_file_utf8_at(path, max_bytes);
}

Expected<std::string, StorageError> read_record_text(const fs::path& path, std::size_t max_bytes) {
  auto text = read_text(path, max_bytes);
  if (text) return std::move(text).value();
  // read_text's own errors carry no error number: a special file, an
  // oversized one, bytes that are not UTF-8. A directory fails as its
  // read does (EISDIR), a socket as its open does (ENXIO).
  const int code = text.error().os_code;
  if (code == 0 || code == EISDIR || code == ENXIO) return fail(StorageError::unreadable(std::move(text).error()));
  return fail(StorageError::from_io(std::move(text).error()));
}

bool has_metadata(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Expected<bool, StorageError> exists_strict(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(io_failure_at(path, IoError::last()));
}

Expected<void, StorageError> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(io_failure(errno));
}

namespace {

// How a guard's flock is taken: at once (blocking), or by trying with
// waits between (take_waiting).
using LockFn = std::function<Expected<void, IoError>(int fd, const fs::path& path)>;

Expected<void, IoError> lock_blocking(int fd, const fs::path& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(io_error_at(path, IoError::last()));
  }
  return {};
}

// Removes the symbolic link standing at the guard's name `path`, if one
// still stands there. The directory's own flock is held meanwhile: of two
// takers that both found the link, the second must not remove the guard
// file that the first has made and locked in its place since, or the two
// would lock different files. A taker removes nothing but a link, and
// only under that lock, so a guard file, once made, stays.
Expected<void, IoError> remove_link(const fs::path& dir, const fs::path& path, const LockFn& lock) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(io_error_at(dir, IoError::last()));
  auto locked = lock(dir_fd, dir);
  int err = 0;
  struct stat st;
  if (locked && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0) err = errno;
  ::close(dir_fd);  // gives the directory's lock up
  if (!locked) return fail(std::move(locked).error());
  if (err != 0)
    return fail(io_error_at(path, IoError{err, std::string("cannot replace the symbolic link standing there: ") +
                                                   std::strerror(err)}));
  return {};
}

bool may_not_change(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The guard file opened for its lock, or the directory itself when the
// file is missing and cannot be made (`or_dir`). A file that cannot be
// opened for writing (another user's) is opened for reading. A link is
// never followed: one standing at the guard's name is replaced by the
// guard file (remove_link), and where the caller may not remove it the
// directory is locked instead (`or_dir`) or that is the error.
Expected<int, IoError> open_guard(const fs::path& dir, const fs::path& path, bool or_dir, const LockFn& lock) {
  constexpr int kNoLink = O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kNoLink, 0666);
    if (fd >= 0) return fd;
    const int first = errno;
    if (first != ELOOP) {
      fd = ::open(path.c_str(), O_RDONLY | kNoLink);
      if (fd < 0 && errno == ENOENT && or_dir) fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) return fd;
      return fail(io_error_at(path, IoError::from_errno(first)));
    }
    // Only a link put back each time it goes keeps this going.
    if (attempt >= 8) return fail(io_error_at(path, IoError::from_errno(first)));
    auto removed = remove_link(dir, path, lock);
    if (removed) continue;
    if (or_dir && may_not_change(removed.error().os_code)) {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) return fd;
    }
    return fail(std::move(removed).error());
  }
}

}  // namespace

Expected<DirGuard, IoError> DirGuard::take_waiting(const fs::path& dir, const char* name,
                                                   const std::function<void()>& waiting) {
  const std::function<bool()>* stop = async::this_thread_stop_check();
  const auto start = std::chrono::steady_clock::now();
  bool said = false;
  // Tries the flock about every 50 ms; one wait across the directory's
  // lock (removing a link) and the guard's.
  const LockFn lock = [&](int fd, const fs::path& path) -> Expected<void, IoError> {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK && err != EINTR) return fail(io_error_at(path, IoError::from_errno(err)));
      if (stop && (*stop)())
        return fail(IoError{ECANCELED, util::shown_path(path) + ": stopped while waiting for its lock"});
      if (!said && std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) {
        said = true;
        waiting();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  };
  const fs::path path = dir / name;
  const int fd = TARV_TRY(open_guard(dir, path, true, lock));
  if (auto locked = lock(fd, path); !locked) {
    ::close(fd);
    return fail(std::move(locked).error());
  }
  return DirGuard(fd);
}

Expected<DirGuard, IoError> DirGuard::take(const fs::path& dir, const char* name) {
  const fs::path path = dir / name;
  const int fd = TARV_TRY(open_guard(dir, path, false, lock_blocking));
  if (auto locked = lock_blocking(fd, path); !locked) {
    ::close(fd);
    return fail(std::move(locked).error());
  }
  return DirGuard(fd);
}

DirGuard::~DirGuard() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

Expected<std::optional<std::vector<JsonEntry>>, StorageError> list_json_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::vector<JsonEntry>>();
    return fail(io_failure_at(dir, IoError::from(ec)));
  }
  std::vector<JsonEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // "a.json" has the extension "json"; ".json" alone has none.
    if (dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, "json") == 0)
      out.push_back(JsonEntry{util::lossy_utf8(std::string_view(name).substr(0, dot)), it->path()});
  }
  if (ec) return fail(io_failure_at(dir, IoError::from(ec)));
  return std::optional<std::vector<JsonEntry>>(std::move(out));
}

}  // namespace tarv::storage::local
