// File operations of the local-directory stores. Records are written to a
// temporary file in the target directory and then renamed (or linked)
// into place, so a reader never meets a half-written record, also after a
// crash.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/storage/error.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::storage::local {

namespace fs = std::filesystem;

// Creates `dir` with its missing parents (mode 0777 before the umask).
Expected<void, StorageError> create_dir_all(const fs::path& dir);

// A new file in `dir` under a unique hidden name ending in ".tmp" (mode
// 0666 before the umask) holding `content`, flushed to disk when `sync`.
// Returns its path. The name holds the writing process's id.
Expected<fs::path, IoError> write_temp_file(const fs::path& dir, std::string_view content, bool sync);

// Puts `content` at `path` whole: a reader, and a writer killed midway,
// find the file whole, old or new, and a link standing at `path` is
// replaced, never followed. Nothing is flushed to disk.
//
// When nothing stands at `path` (`fresh`), the content is written to a
// file without a name (O_TMPFILE) which is then linked there: one step on
// the directory, as a plain create, and nothing left behind if the
// writer is killed. Otherwise, and where the file system cannot do that,
// it goes to a temporary file of write_temp_file()'s form, which the
// writer holds an flock on from just after making it until it has been
// renamed over `path`, so that remove_temp_leftovers() keeps it.
//
// Errors name the operation and the file: "failed to create a temporary
// file in {dir}", "failed to write {path}", "failed to rename {temp} to
// {path}", each followed by ": " and the system's text.
Expected<void, IoError> put_whole_file(const fs::path& path, std::string_view content, bool fresh);

// Removes the temporary files of write_temp_file()'s form in `dir` that
// no writer holds an flock on and that were last written `min_age` ago or
// longer: those a writer killed before it renamed them left behind.
// put_whole_file, write_file_replacing and write_files_replacing hold an
// flock on theirs until they have renamed them. What a writer holds stays,
// whatever process, PID namespace or host it runs in, as far as the file
// system shares flock locks between them (local file systems do, between
// containers too; NFS does through its byte-range locks). A writer that
// has made its file and not yet locked it looks dead, so callers run this
// only where no such writer can be at work (compile, under the lock every
// compile of the target holds), or give a `min_age` that no writer takes
// between making its file and locking it. Best effort: what cannot be
// listed, opened or removed is left as it is.
void remove_temp_leftovers(const fs::path& dir, std::chrono::seconds min_age = std::chrono::seconds(0));

// Replaces `path` whole with `content` (temporary file, flushed, then
// rename).
Expected<void, StorageError> write_file_replacing(const fs::path& path, std::string_view content);

// Flushes to disk everything written before the call on the file system
// that holds `dir`, sharing one flush among the callers that arrive
// while one runs (they wait for the next, which covers all of them): a
// caller that has written many files, and many callers at once, pay for
// one flush instead of one per file. Safe from any thread.
Expected<void, StorageError> sync_written(const fs::path& dir);

// The most temporary files that the calls of write_files_replacing in
// this process hold open at once, all callers together, under a soft
// descriptor limit of `descriptor_limit`: an eighth of it, at least
// kFewestHeldTempFiles and at most kMostHeldTempFiles. Each is held from
// its making until its rename, across a flush shared with the other
// writers (sync_written), which on a busy disk takes a while: without a
// bound, the many writers of such a moment (a serve run's controllers at
// its end) and a call of many files would hold as many descriptors. Where
// descriptors abound, one flush still serves many files.
inline constexpr std::size_t kFewestHeldTempFiles = 32;
inline constexpr std::size_t kMostHeldTempFiles = 512;
std::size_t held_temp_file_bound(std::uint64_t descriptor_limit);

// Replaces each `paths[i]` whole with `contents[i]`, as
// write_file_replacing does one file, in batches of as many files as there
// is room for (within held_temp_file_bound of the soft limit at the time,
// taken in the order the callers come; at least one): each batch is
// written to temporary files, flushed once (sync_written) and renamed. A
// caller waits for room only while it holds none; under a stop check of
// the calling thread (async/stop_check.hpp) that says stop, it gives up
// that wait with ECANCELED, "{path}: stopped while waiting for room to
// write". Stops at the first failure: the files of the batches before it
// are replaced, those of its own batch before it may be, the others are
// left as they were. Without `flush` nothing is flushed: a reader, and a
// writer killed midway, still find each file whole, old or new, but after
// a crash of the machine a file may be left empty.
Expected<void, StorageError> write_files_replacing(const std::vector<fs::path>& paths,
                                                   const std::vector<std::string_view>& contents,
                                                   bool flush = true);

// The most bytes a record of each kind may have. Locks, readiness values,
// watermarks and export markers are a few dozen bytes; suspensions and
// cache entries carry condition reasons.
inline constexpr std::size_t kSmallRecordBytes = std::size_t{64} << 10;
inline constexpr std::size_t kRecordBytes = std::size_t{64} << 20;

// The whole record as text. It must be a regular file of at most
// `max_bytes` bytes and is opened without blocking: a FIFO, a device or a
// directory and a larger file are errors, so no such file hangs the
// reader or fills its memory. Content that is not UTF-8 is an error
// ("stream did not contain valid UTF-8"). Every error names the path
// ("{path}: {text}", or "{path} is not a regular file"), and an operating
// system's error keeps its number (ENOENT for a missing file).
Expected<std::string, IoError> read_text(const fs::path& path, std::size_t max_bytes);

// read_text as a store reads a record: what is at `path` but cannot be
// a record at all (a directory, a FIFO, a socket or another special file,
// more than `max_bytes` bytes, bytes that are not UTF-8) is
// StorageError::Unreadable; a failure to read what may be one (no file:
// ENOENT; no access, an I/O error) is StorageError::Io. Both keep
// read_text's error.
Expected<std::string, StorageError> read_record_text(const fs::path& path, std::size_t max_bytes);

// Whether the file system reports metadata for `path` (following links).
bool has_metadata(const fs::path& path);
// The same, but only "not found" (ENOENT) counts as false; other failures
// are errors naming the path.
Expected<bool, StorageError> exists_strict(const fs::path& path);

// Removes the file; one that is already gone is success.
Expected<void, StorageError> remove_file(const fs::path& path);

// The entries of `dir` whose extension is exactly "json": the name before
// the extension (invalid UTF-8 replaced by U+FFFD) and the path. A missing
// directory gives nothing; a failure to list it names it.
struct JsonEntry {
  std::string stem;
  fs::path path;
};
Expected<std::optional<std::vector<JsonEntry>>, StorageError> list_json_entries(const fs::path& dir);

// An exclusive flock(2) on a guard file in a directory, held until the
// value goes: writers and removers of one directory's records that take
// it judge a record and replace or remove it as one step, against other
// threads and processes alike. flock locks go away with their process, so
// a crash never leaves the guard taken. The guard file is made when
// missing; one that cannot be opened for writing (another user's) is
// locked through a read-only descriptor. A link is never followed: a
// symbolic link standing at the guard's name is removed and the guard
// file made in its place (under an flock on the directory, so that two
// takers never lock two different files), and where the caller may not
// remove it, take() fails and take_waiting() locks the directory as for
// a guard file it cannot make.
class DirGuard {
 public:
  // Its errors name the guard file `dir`/`name`.
  static Expected<DirGuard, IoError> take(const fs::path& dir, const char* name);

  // The same, for a wait that may be long: the lock is tried about every
  // 50 ms, `waiting` is called once when it is still held elsewhere after
  // about a second, and the calling thread's stop check (async/
  // stop_check.hpp) is asked between tries; once it says stop the error
  // is ECANCELED, "{path}: stopped while waiting for its lock". Where the
  // guard file is missing and cannot be made (a directory the caller may
  // not write), the directory itself is locked: whoever can make files
  // there locks the guard file instead, so the two do not exclude each
  // other, but a caller that cannot make files there cannot change it.
  static Expected<DirGuard, IoError> take_waiting(const fs::path& dir, const char* name,
                                                  const std::function<void()>& waiting);
  DirGuard(DirGuard&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirGuard& operator=(DirGuard&&) = delete;
  ~DirGuard();

 private:
  explicit DirGuard(int fd) : fd_(fd) {}
  int fd_;
};

inline StorageError io_failure(int os_code) { return StorageError::from_io(IoError::from_errno(os_code)); }

// The I/O error of an operation on `path`, naming it: "{path}: {text}".
// The writes above (create_dir_all, write_file_replacing and
// write_files_replacing) name the directory or file they failed on.
StorageError io_failure_at(const fs::path& path, IoError error);

// A record at `path` that its reader refused, naming it:
// "failed to serialize/deserialize: {path}: {text}".
StorageError serde_failure_at(const fs::path& path, const platform::json::Error& error);

}  // namespace tarv::storage::local
