// The files the export keeps in the state directory's "watermarks":
//   {table}.json       {"last_rowid":N}, the highest row id exported
//   {table}.last_row   {"last_rowid":N,"key":[K1,K2]}: the key of the row
//                      at that row id, which tells the log database the
//                      watermark was written for from another one (a
//                      logs.db deleted and made anew starts again at row
//                      id 1, under the old watermarks)
//   {table}.lock       held (flock) by the export of that table
//   _last_export_time  seconds since the epoch of the last gated export
// Watermarks, last rows and the marker are replaced whole (temporary file,
// sync, rename), so a reader never meets half a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "runtime/duration/duration.hpp"
#include "runtime/export/error.hpp"
#include "runtime/export/table.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::platform::sqlite { class Database; }

namespace tarv::exporting {

inline constexpr const char* kMarkerFile = "_last_export_time";

// The table's watermark: 0 when the file does not exist; any other read
// failure is ExportError::Io, content that is no Watermark ExportError::Json.
Expected<std::int64_t, ExportError> read_watermark(const std::filesystem::path& dir, ExportTable table);

// Creates the directory when missing and replaces the table's file with
// {"last_rowid":N} (no whitespace, no final line feed).
Expected<void, ExportError> write_watermark(const std::filesystem::path& dir, ExportTable table,
                                            std::int64_t last_rowid);

// A table's watermark as it counts for one log database.
struct CheckedWatermark {
  std::int64_t last_rowid = 0;  // what counts: 0 when the stored one is of another database
  std::int64_t stored = 0;      // what the watermark file holds
  bool other_database() const { return last_rowid != stored; }
};

// The table's watermark for the log database `db`. It counts unless the
// row its last-row file names (whatever that file's row id: a write
// stopped between the two files leaves them apart) is gone from `db` or
// has another key there: then it was written for another database and
// counts as 0, so that the table is exported from its first row (the
// merge on the rows' keys sends no row twice). A watermark without a
// last-row file (written by an earlier version) counts as it stands.
// Read failures as read_watermark's, naming the file.
Expected<CheckedWatermark, ExportError> read_watermark_for(platform::sqlite::Database& db,
                                                           const std::filesystem::path& dir, ExportTable table);

// Writes the table's last-row file for the row at `last_rowid` in `db`,
// then its watermark, with one flush to disk. A stop between the two
// leaves a last-row file ahead of the watermark, whose row still tells
// the database (see read_watermark_for), and a temporary file that the
// next export removes (export_all).
Expected<void, ExportError> write_watermark_for(platform::sqlite::Database& db, const std::filesystem::path& dir,
                                                ExportTable table, std::int64_t last_rowid);

// Whether a gated export is due: the marker is missing or unreadable, or
// at least `interval` has passed since the time it holds. Never fails.
bool should_export(const std::filesystem::path& dir, const duration::Duration& interval);

// Records now as the time of the last gated export.
Expected<void, ExportError> mark_exported(const std::filesystem::path& dir);

// The marker's text for a time in seconds: plain decimal notation, the
// shortest digits that read back as the same double.
std::string marker_text(double seconds);

// The exclusive advisory lock of one table's export, held from reading
// its watermark to writing it. Exports of the same table, in this process
// or another, wait for each other; the lock goes with the object (or with
// the process).
class TableLock {
 public:
  // Creates the directory when missing and waits until the lock is free.
  // Blocks the calling thread.
  static Expected<TableLock, ExportError> acquire(const std::filesystem::path& dir, ExportTable table);
  // Takes the lock only when it is free at once; nothing when it is held.
  static Expected<std::optional<TableLock>, ExportError> try_acquire(const std::filesystem::path& dir,
                                                                     ExportTable table);

  TableLock(TableLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TableLock& operator=(TableLock&& other) noexcept;
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  ~TableLock();

 private:
  explicit TableLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarv::exporting
