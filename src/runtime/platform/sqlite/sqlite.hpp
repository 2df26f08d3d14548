// A small RAII layer over the SQLite 3 C API: one connection, prepared
// statements with bound parameters, and typed column reads. Values are
// only ever bound, never formatted into statement text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/util/expected.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarv::platform::sqlite {

struct SqliteError {
  int code = 0;          // extended result code (0 for the layer's own errors)
  std::string message;   // SQLite's message, or the layer's own text

  std::string display() const { return message; }
};

template <class T>
using Result = Expected<T, SqliteError>;

// Storage class of a column value.
enum class Type { Integer, Real, Text, Blob, Null };

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_int64(int index, int64_t value);
  Result<void> bind_null(int index);
  Result<void> bind_opt_text(int index, const std::optional<std::string>& value);

  // Steps once: true when a row is available, false when done.
  Result<bool> step();
  // Runs a statement that returns no rows to completion.
  Result<void> run();

  int column_count() const;
  std::string column_name(int column) const;
  Type column_type(int column) const;
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  // The raw bytes of a TEXT or BLOB value.
  std::string column_bytes(int column) const;

  // Strict reads: the value must have the named storage class (a NULL
  // gives nullopt for the optional forms) and TEXT must be valid UTF-8.
  Result<std::string> get_text(int column) const;
  Result<std::optional<std::string>> get_opt_text(int column) const;
  Result<std::optional<int32_t>> get_opt_int32(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError last_error(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  ~Database();

  // Opens read-write, creating the file when missing, with URI file
  // names and without SQLite's own mutex (one thread at a time uses
  // a connection). Extended result codes are on.
  static Result<Database> open(const std::string& path);

  // While another connection holds the database, a statement waits up
  // to `milliseconds` for it (in steps of a few milliseconds) before it
  // fails as busy; sooner, within about 100 ms, once the stop check of
  // the waiting thread (async/stop_check.hpp) says stop.
  Result<void> set_busy_timeout(int milliseconds);
  // Gives the connection up for good, safe from another thread while it
  // is in use: the statement running now is interrupted, a busy wait
  // (now or later) ends within a few milliseconds, failing as busy.
  void abandon() const;
  // Runs one or more statements without parameters.
  Result<void> execute_batch(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);

  sqlite3* handle() const { return db_; }

  struct BusyWait;  // the state of the busy wait, shared with SQLite

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  SqliteError last_error(int rc) const;

  sqlite3* db_ = nullptr;
  std::shared_ptr<BusyWait> busy_;  // SQLite holds its address while the handle is open
};

// Whether the error says another connection holds the database (busy
// or locked): trying again later may succeed.
bool is_busy(const SqliteError& error);

// Whether the error says the database file could not be opened (or
// made): its directory missing or not searchable, and the like.
bool is_cant_open(const SqliteError& error);

// Whether the error is the database's as a whole rather than one
// statement's: held by another connection, its disk full, an I/O error,
// a read-only file or directory, a file that cannot be opened. The same
// write may succeed later (after the connection is opened again, for a
// read-only one).
bool is_unwritable(const SqliteError& error);

// An explicit transaction: "BEGIN DEFERRED" on start (begin_immediate:
// "BEGIN IMMEDIATE", which takes the write lock at once, so that a busy
// database shows at the start and not half-way), "COMMIT" on commit();
// dropped without a commit it runs "ROLLBACK" (its failure ignored). A
// failed commit is rolled back too.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  static Result<Transaction> begin_immediate(Database& db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace tarv::platform::sqlite
