/*
 * Wraps one SQLite connection, its prepared statements and explicit transactions, and turns each
 * failing result code into a SqliteError that carries the extended code and SQLite's message, with
 * a disk-full case named separately. Database::open makes the connection, and prepare hands out a
 * Statement that shares the raw connection pointer only to fetch error texts. Binds, steps and
 * column reads go straight to the statement handle, and the strict get_* reads check the storage
 * class and UTF-8 first. A BusyWait held through a shared_ptr is registered as SQLite's busy
 * handler, so set_busy_timeout bounds waits and abandon can end them from another thread.
 * Transaction issues BEGIN, COMMIT and ROLLBACK through execute_batch.
 */
#include "runtime/platform/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "runtime/async/stop_check.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::platform::sqlite {
namespace {

// Whether the failure was the disk running out of space: SQLite says so
// itself (SQLITE_FULL), or the write under an I/O error failed for want of
// space or quota.
bool disk_full(sqlite3* db, int rc) {
  // Extended result codes are switched on in open, so the primary code is the low byte:
  // SQLITE_IOERR_WRITE (778) masks to SQLITE_IOERR (10).
  if ((rc & 0xff) == SQLITE_FULL) return true;
  if ((rc & 0xff) != SQLITE_IOERR || db == nullptr) return false;
  // The OS errno of the connection's last failed system call, consulted only under an I/O error.
  const int os = sqlite3_system_errno(db);
  return os == ENOSPC || os == EDQUOT;
}

// SQLite's text for `rc`; a full disk says so and names the database
// file ("disk I/O error" alone does not).
SqliteError error_with(sqlite3* db, int rc, const char* msg) {
  // A null message becomes a fixed text.
  std::string text = msg != nullptr ? msg : "unknown error";
  if (disk_full(db, rc)) {
    const char* file = sqlite3_db_filename(db, "main");
    // SQLite gives an empty file name for in-memory and temporary databases.
    const std::string name = file != nullptr && file[0] != '\0' ? file : "the database";
    // For example "disk is full, cannot write /data/app.db (database or disk is full)".
    text = "disk is full, cannot write " + name + " (" + text + ")";
  }
  return SqliteError{rc, std::move(text)};
}

SqliteError error_of(sqlite3* db, int rc) {
  // Without a handle (open could not allocate one) only the generic text for the code is
  // available.
  return error_with(db, rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

std::string type_name(Type t) {
  switch (t) {
    case Type::Integer: return "Integer";
    case Type::Real: return "Real";
    case Type::Text: return "Text";
    case Type::Blob: return "Blob";
    case Type::Null: return "Null";
  }
  // Reached only for a value outside the enum.
  return "?";
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Only the statement is finalized; db_ is borrowed from the Database and never closed here.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

SqliteError Statement::last_error(int rc) const { return error_of(db_, rc); }

Result<void> Statement::bind_text(int index, std::string_view value) {
  // The length is passed, so the view need not be null-terminated, and SQLITE_TRANSIENT makes
  // SQLite copy the bytes before the call returns.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(last_error(rc));
  return {};
}

Result<void> Statement::bind_int64(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(last_error(rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(last_error(rc));
  return {};
}

Result<void> Statement::bind_opt_text(int index, const std::optional<std::string>& value) {
  // An empty optional binds SQL NULL, not empty text.
  if (value) return bind_text(index, *value);
  return bind_null(index);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(last_error(rc));
}

Result<void> Statement::run() {
  // Rows are stepped over and discarded until SQLITE_DONE, so a statement that does return rows
  // still runs to its end.
  for (;;) {
    auto more = step();
    if (!more) return fail(std::move(more).error());
    if (!*more) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  // A null name, for example for a column out of range, gives an empty string.
  return name != nullptr ? name : "";
}

Type Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Real;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    // SQLITE_NULL, and any code not listed, maps to Null.
    default: return Type::Null;
  }
}

int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_bytes(int column) const {
  // The type is read first because non-BLOB values go through column_text, which converts numbers
  // to their text (an Integer 42 gives "42").
  const void* data = column_type(column) == Type::Blob ? sqlite3_column_blob(stmt_, column)
                                                      : static_cast<const void*>(sqlite3_column_text(stmt_, column));
  // The size is read after the pointer call, since that conversion can change the byte count.
  const int n = sqlite3_column_bytes(stmt_, column);
  // A NULL value and an empty text or blob both give an empty string here.
  if (data == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<size_t>(n));
}

Result<std::string> Statement::get_text(int column) const {
  const Type t = column_type(column);
  // Code 0 marks an error raised by this layer rather than by SQLite.
  if (t != Type::Text)
    return fail(SqliteError{0, "Invalid column type " + type_name(t) + " at index: " + std::to_string(column) +
                                   ", name: " + column_name(column)});
  std::string s = column_bytes(column);
  // SQLite keeps text bytes as they were stored, so invalid UTF-8 is rejected here rather than
  // returned.
  if (!util::is_valid_utf8(s))
    return fail(SqliteError{0, "Conversion error from type Text at index: " + std::to_string(column) +
                                   ", invalid utf-8 sequence"});
  return s;
}

Result<std::optional<std::string>> Statement::get_opt_text(int column) const {
  // Only NULL gives nullopt; any other storage class goes through the strict text read and fails
  // there.
  if (column_type(column) == Type::Null) return std::optional<std::string>{};
  auto s = get_text(column);
  if (!s) return fail(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

Result<std::optional<int32_t>> Statement::get_opt_int32(int column) const {
  const Type t = column_type(column);
  if (t == Type::Null) return std::optional<int32_t>{};
  if (t != Type::Integer)
    return fail(SqliteError{0, "Invalid column type " + type_name(t) + " at index: " + std::to_string(column) +
                                   ", name: " + column_name(column)});
  const int64_t v = column_int64(column);
  // Checked before narrowing: 3000000000 fails instead of wrapping.
  if (v < INT32_MIN || v > INT32_MAX)
    return fail(SqliteError{0, "Integer " + std::to_string(v) + " out of range at index " + std::to_string(column)});
  return std::optional<int32_t>(static_cast<int32_t>(v));
}

// ---- Database ----

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busy_(std::move(other.busy_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // sqlite3_close_v2 defers the real close while statements of the connection are still
    // unfinalized.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    // The BusyWait moves with the handle because SQLite holds its raw address as the handler
    // argument; the shared_ptr keeps that address unchanged across moves.
    busy_ = std::move(other.busy_);
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

SqliteError Database::last_error(int rc) const { return error_of(db_, rc); }

Result<Database> Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Wrapped before the check because sqlite3_open_v2 usually allocates a handle even on failure;
  // it supplies the error text and must be closed.
  Database db(raw);  // closes the handle on every path below
  if (rc != SQLITE_OK) {
    // A null handle means SQLite could not allocate one, so only the generic text exists.
    if (raw == nullptr) return fail(SqliteError{rc, sqlite3_errstr(rc)});
    return fail(db.last_error(rc));
  }
  // With extended codes on, every code in a SqliteError is extended; the is_* tests mask it.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

// The busy wait of one connection: SQLite calls `busy_wait` again and
// again while another connection holds the database.
struct Database::BusyWait {
  std::chrono::milliseconds limit{0};
  // Reset by busy_wait at the first call of each new wait.
  std::chrono::steady_clock::time_point began{};
  // Atomic because abandon may set it from another thread while a wait runs.
  std::atomic<bool> abandoned{false};
};

namespace {

constexpr std::chrono::milliseconds kBusyStep{5};
// The calling thread's stop check is asked every this many steps (about
// every 100 ms): once it says stop, the wait ends as if timed out.
constexpr int kStepsPerStopCheck = 20;

// A thread without an installed stop check never asks to stop.
bool stop_requested_by_thread() {
  const std::function<bool()>* check = async::this_thread_stop_check();
  return check && (*check)();
}

// SQLite passes the number of earlier calls for this wait; returning 0 makes the statement fail as
// busy, 1 makes SQLite try the lock again.
int busy_wait(void* user, int tries) {
  auto* wait = static_cast<Database::BusyWait*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) wait->began = now;
  // With a limit of 0 the first call already returns 0, so a held database fails at once.
  if (wait->abandoned.load() || now - wait->began >= wait->limit) return 0;
  // True for tries 19, 39, 59 and so on: one check per 20 steps of 5 ms, about every 100 ms.
  if (tries % kStepsPerStopCheck == kStepsPerStopCheck - 1 && stop_requested_by_thread()) return 0;
  std::this_thread::sleep_for(kBusyStep);
  return 1;
}

}  // namespace

void Database::abandon() const {
  // A moved-from Database has no handle and nothing to stop.
  if (!db_) return;
  // Without a busy timeout there is no BusyWait to mark.
  if (busy_) busy_->abandoned.store(true);
  // The statement running now, if any, ends with SQLITE_INTERRUPT.
  sqlite3_interrupt(db_);
}

Result<void> Database::set_busy_timeout(int milliseconds) {
  // A second call reuses the state, so only the limit changes and the registered address stays the
  // same.
  if (!busy_) busy_ = std::make_shared<BusyWait>();
  // A negative timeout is treated as 0.
  busy_->limit = std::chrono::milliseconds(std::max(0, milliseconds));
  // Replaces any busy handler or timeout set on the connection before.
  const int rc = sqlite3_busy_handler(db_, &busy_wait, busy_.get());
  if (rc != SQLITE_OK) return fail(last_error(rc));
  return {};
}

Result<void> Database::execute_batch(const std::string& sql) {
  char* err = nullptr;
  // Statements run in order and stop at the first error; with no callback, any rows are discarded.
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    SqliteError e = error_with(db_, rc, err != nullptr ? err : sqlite3_errstr(rc));
    // SQLite allocates the message, which is freed only after its text has been copied into e.
    sqlite3_free(err);
    return fail(std::move(e));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text need not be null-terminated; only its first statement is
  // compiled and the rest is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return fail(last_error(rc));
  }
  // Text holding only white space or comments compiles to no statement with SQLITE_OK.
  if (stmt == nullptr) return fail(SqliteError{0, "empty statement"});
  return Statement(db_, stmt);
}

// ---- Transaction ----

bool is_busy(const SqliteError& error) {
  const int primary = error.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool is_cant_open(const SqliteError& error) { return (error.code & 0xff) == SQLITE_CANTOPEN; }

// Each listed code concerns the database file or its locks rather than the statement's own text or
// data.
bool is_unwritable(const SqliteError& error) {
  switch (error.code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL: return true;
    default: return false;
  }
}

Result<Transaction> Transaction::begin(Database& db) {
  // DEFERRED takes no lock until the first read or write inside the transaction.
  auto r = db.execute_batch("BEGIN DEFERRED");
  if (!r) return fail(std::move(r).error());
  return Transaction(&db);
}

Result<Transaction> Transaction::begin_immediate(Database& db) {
  auto r = db.execute_batch("BEGIN IMMEDIATE");
  if (!r) return fail(std::move(r).error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // A transaction dropped without commit, or already committed, has db_ null; otherwise the
  // rollback runs and its result is dropped.
  if (db_ != nullptr) (void)db_->execute_batch("ROLLBACK");
}

Result<void> Transaction::commit() {
  // Clearing db_ first keeps the destructor from rolling back again whatever COMMIT returns;
  // commit must be called at most once and not on a moved-from transaction.
  Database* db = std::exchange(db_, nullptr);
  auto r = db->execute_batch("COMMIT");
  if (!r) {
    (void)db->execute_batch("ROLLBACK");
    return r;
  }
  return {};
}

}  // namespace tarv::platform::sqlite
