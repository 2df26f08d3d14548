/*
 * Keeps each table's export progress as files in the watermarks directory. "<table>.json" holds
 * the last exported row id, and "<table>.last_row" holds the same id with the key of that row, so
 * read_watermark_for can tell when the log database no longer holds that row and restart from 0.
 * write_watermark_for writes the last-row file before the watermark. The same directory holds the
 * interval marker (seconds since the epoch, read by should_export and written by mark_exported)
 * and one "<table>.lock" file per table, on which TableLock takes an exclusive flock.
 */
#include "runtime/export/watermark.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/platform/json/record.hpp"
#include "runtime/platform/sqlite/sqlite.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/util/outside_text.hpp"

namespace tarv::exporting {

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

struct Watermark {
  std::int64_t last_rowid = 0;
};

json::Result<void> decode(const json::Node& n, Watermark& out) {
  return json::decode_struct(n, "struct Watermark", {json::field("last_rowid", out.last_rowid)});
}

fs::path watermark_path(const fs::path& dir, ExportTable table) {
  return dir / (std::string(table_name(table)) + ".json");
}

// {"last_rowid":N}, compact.
Expected<std::string, ExportError> watermark_text(std::int64_t last_rowid) {
  json::Ordered o = json::Ordered::object();
  o["last_rowid"] = last_rowid;
  auto text = json::compact(o);
  if (!text) return fail(ExportError(text.error()));
  return std::move(text).value();
}

// The key of a row, its columns as text (null when NULL).
using RowKey = std::vector<std::optional<std::string>>;

struct LastRow {
  std::int64_t last_rowid = 0;
  RowKey key;
};

json::Result<void> decode(const json::Node& n, LastRow& out) {
  return json::decode_struct(n, "struct LastRow", {json::field("last_rowid", out.last_rowid), json::field("key", out.key)});
}

fs::path last_row_path(const fs::path& dir, ExportTable table) {
  return dir / (std::string(table_name(table)) + ".last_row");
}

// The key of the row at `rowid`; nothing when there is none.
Expected<std::optional<RowKey>, ExportError> key_at(platform::sqlite::Database& db, ExportTable table,
                                                    std::int64_t rowid) {
  const auto keys = key_columns(table);
  // The column and table names come from the fixed key_columns and table_name values; only the row
  // id is bound.
  auto stmt = db.prepare("SELECT " + std::string(keys[0]) + ", " + std::string(keys[1]) + " FROM " +
                         std::string(table_name(table)) + " WHERE rowid = ?1");
  if (!stmt) return fail(ExportError::log_sqlite(stmt.error()));
  if (auto bound = stmt->bind_int64(1, rowid); !bound) return fail(ExportError::log_sqlite(bound.error()));
  auto row = stmt->step();
  if (!row) return fail(ExportError::log_sqlite(row.error()));
  // No row at that id gives an empty optional, not an error.
  if (!*row) return std::optional<RowKey>();
  RowKey key;
  for (int column = 0; column < 2; ++column) {
    auto value = stmt->get_opt_text(column);
    if (!value) return fail(ExportError::log_sqlite(value.error()));
    // A NULL column is kept as an empty optional, which last_row_text writes as JSON null and
    // which the comparison in read_watermark_for matches only against another NULL.
    key.push_back(std::move(value).value());
  }
  return std::optional<RowKey>(std::move(key));
}

// The table's last-row file; nothing when it does not exist.
Expected<std::optional<LastRow>, ExportError> read_last_row(const fs::path& dir, ExportTable table) {
  const fs::path path = last_row_path(dir, table);
  auto text = storage::local::read_text(path, storage::local::kSmallRecordBytes);
  if (!text) {
    // Only a missing file means no last row; any other read failure is an error.
    if (text.error().os_code == ENOENT) return std::optional<LastRow>();
    return fail(ExportError(text.error()));
  }
  auto last = json::read_text<LastRow>(*text);
  if (!last) return fail(ExportError(ExportError::Code::Json, util::shown_path(path) + ": " + last.error().display()));
  return std::optional<LastRow>(std::move(last).value());
}

Expected<std::string, ExportError> last_row_text(std::int64_t last_rowid, const RowKey& key) {
  json::Ordered o = json::Ordered::object();
  o["last_rowid"] = last_rowid;
  json::Ordered values = json::Ordered::array();
  for (const auto& value : key) values.push_back(value ? json::Ordered(*value) : json::Ordered(nullptr));
  o["key"] = std::move(values);
  auto text = json::compact(o);
  if (!text) return fail(ExportError(text.error()));
  return std::move(text).value();
}

ExportError storage_failure(const storage::StorageError& e) {
  // An Io failure keeps its IoError; every other storage error becomes message text.
  if (e.code == storage::StorageError::Code::Io) return ExportError(e.io);
  return ExportError::message(e.display());
}

Expected<void, ExportError> create_dir(const fs::path& dir) {
  auto made = storage::local::create_dir_all(dir);
  if (!made) return fail(storage_failure(made.error()));
  return {};
}

Expected<void, ExportError> replace_file(const fs::path& path, std::string_view content) {
  auto written = storage::local::write_file_replacing(path, content);
  if (!written) return fail(storage_failure(written.error()));
  return {};
}

// Seconds since the epoch with the fraction; 0 before the epoch.
double now_seconds() {
  auto since = platform::time::now().time_since_epoch();
  // A clock before the epoch counts as 0 rather than a negative time.
  if (since.count() < 0) return 0.0;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  // For 1.5 s since the epoch: whole is 1 s and nanos 500000000, giving 1.0 + 0.5 = 1.5.
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number with optional sign, fraction and exponent, or the
// words for infinity and not-a-number; nothing for anything else.
std::optional<double> parse_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes no leading '+', so the sign is stripped here, and a second sign, as in "--1"
  // or "+-1", is refused. "-2.5e3" parses as 2500 and is negated to -2500.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Trailing text such as "12abc" is refused rather than read as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

fs::path lock_file_path(const fs::path& dir, ExportTable table) {
  return dir / (std::string(table_name(table)) + ".lock");
}

Expected<int, ExportError> open_lock_file(const fs::path& dir, ExportTable table) {
  TARV_TRY(create_dir(dir));
  fs::path path = lock_file_path(dir, table);
  // O_NOFOLLOW makes a symbolic link at the lock path fail to open, and O_CLOEXEC keeps the
  // descriptor from passing through exec into child programs.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ExportError(io_error_at(path, IoError::last())));
  return fd;
}

}  // namespace

Expected<std::int64_t, ExportError> read_watermark(const fs::path& dir, ExportTable table) {
  const fs::path path = watermark_path(dir, table);
  auto text = storage::local::read_text(path, storage::local::kSmallRecordBytes);
  if (!text) {
    // No watermark file means nothing has been exported yet, so the export starts after row id 0.
    if (text.error().os_code == ENOENT) return std::int64_t{0};
    return fail(ExportError(text.error()));
  }
  auto mark = json::read_text<Watermark>(*text);
  if (!mark) return fail(ExportError(ExportError::Code::Json, util::shown_path(path) + ": " + mark.error().display()));
  return mark->last_rowid;
}

Expected<void, ExportError> write_watermark(const fs::path& dir, ExportTable table, std::int64_t last_rowid) {
  TARV_TRY(create_dir(dir));
  const std::string text = TARV_TRY(watermark_text(last_rowid));
  return replace_file(watermark_path(dir, table), text);
}

Expected<CheckedWatermark, ExportError> read_watermark_for(platform::sqlite::Database& db, const fs::path& dir,
                                                           ExportTable table) {
  CheckedWatermark out;
  out.stored = TARV_TRY(read_watermark(dir, table));
  out.last_rowid = out.stored;
  // A watermark of 0 sends every row anyway, so there is nothing to check.
  if (out.stored == 0) return out;
  const auto last = TARV_TRY(read_last_row(dir, table));
  // Without a last-row file, the stored watermark is taken as it stands.
  if (!last) return out;
  // Of another row id: a write stopped between the two files (the last-row
  // file goes first), or a watermark an earlier version moved on. Either
  // way the row it names tells the database apart as well.
  const auto key = TARV_TRY(key_at(db, table, last->last_rowid));
  // Example: stored 500 with a last-row file {500, ["e1","c1"]}. If the database's row 500 now has
  // another key or none, last_rowid drops to 0 and every row is sent again, while stored still
  // reports 500.
  if (!key || *key != last->key) out.last_rowid = 0;
  return out;
}

Expected<void, ExportError> write_watermark_for(platform::sqlite::Database& db, const fs::path& dir,
                                                ExportTable table, std::int64_t last_rowid) {
  const auto key = TARV_TRY(key_at(db, table, last_rowid));
  // Without a row at the watermark (0) nothing identifies it. The
  // watermark goes first: a stop between the two leaves it 0, which needs
  // no last-row file, never an old watermark without one, which would
  // count as it stands.
  if (!key) {
    TARV_TRY(write_watermark(dir, table, last_rowid));
    // The old last-row file is removed, as a watermark without a row at it has nothing to check
    // against.
    auto removed = storage::local::remove_file(last_row_path(dir, table));
    if (!removed) return fail(storage_failure(removed.error()));
    return {};
  }
  TARV_TRY(create_dir(dir));
  const std::string last = TARV_TRY(last_row_text(last_rowid, *key));
  const std::string mark = TARV_TRY(watermark_text(last_rowid));
  // The files are passed last-row first, the order that read_watermark_for's check counts on, and
  // both carry the same last_rowid.
  auto written = storage::local::write_files_replacing({last_row_path(dir, table), watermark_path(dir, table)},
                                                       {last, mark});
  if (!written) return fail(storage_failure(written.error()));
  return {};
}

std::string marker_text(double seconds) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  // On a conversion failure the marker reads "0", the epoch, which makes the next should_export
  // due.
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

bool should_export(const fs::path& dir, const duration::Duration& interval) {
  auto text = storage::local::read_text(dir / kMarkerFile, storage::local::kSmallRecordBytes);
  // A missing or unreadable marker makes the export due, as does text that does not parse.
  if (!text) return true;
  auto last = parse_number(trim(*text));
  if (!last) return true;
  const auto length = interval.length();
  // Example: an interval of 1 h gives a length of 3600 s and 0 ns, so wait is 3600.0, and a marker
  // from 3599.5 s ago is not yet due.
  const double wait = static_cast<double>(length.seconds) + static_cast<double>(length.nanos) / 1e9;
  // A comparison with not-a-number is false: such a marker is never due.
  return now_seconds() - *last >= wait;
}

Expected<void, ExportError> mark_exported(const fs::path& dir) {
  TARV_TRY(create_dir(dir));
  return replace_file(dir / kMarkerFile, marker_text(now_seconds()));
}

Expected<TableLock, ExportError> TableLock::acquire(const fs::path& dir, ExportTable table) {
  int fd = TARV_TRY(open_lock_file(dir, table));
  // Blocks until no other holder remains; an interruption by a signal retries, and any other
  // failure closes the descriptor and fails.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    IoError e = io_error_at(lock_file_path(dir, table), IoError::last());
    ::close(fd);
    return fail(ExportError(e));
  }
  return TableLock(fd);
}

Expected<std::optional<TableLock>, ExportError> TableLock::try_acquire(const fs::path& dir, ExportTable table) {
  int fd = TARV_TRY(open_lock_file(dir, table));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    // Another open of the lock file holds it: no lock and no error.
    if (err == EWOULDBLOCK) return std::optional<TableLock>();
    return fail(ExportError(io_error_at(lock_file_path(dir, table), IoError::from_errno(err))));
  }
  return std::optional<TableLock>(TableLock(fd));
}

TableLock& TableLock::operator=(TableLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The other side is left at -1 so its destructor does not close the moved descriptor.
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TableLock::~TableLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

}  // namespace tarv::exporting
