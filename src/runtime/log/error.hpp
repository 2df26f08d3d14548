// The error of the log store, and the date of a logged timestamp.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "runtime/platform/sqlite/sqlite.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::log {

struct LogError {
  enum class Code { Sqlite, Io, InvalidTimestamp, InvalidAssetName };
  Code code = Code::Sqlite;
  platform::sqlite::SqliteError sqlite;  // Sqlite
  IoError io;                            // Io
  std::string text;                      // InvalidTimestamp, InvalidAssetName

  LogError() = default;
  // Implicit, so that TARV_TRY passes errors of the SQLite layer and of
  // the file system straight through.
  LogError(platform::sqlite::SqliteError e) : code(Code::Sqlite), sqlite(std::move(e)) {}
  LogError(IoError e) : code(Code::Io), io(std::move(e)) {}
  static LogError invalid_timestamp(std::string t) {
    LogError e;
    e.code = Code::InvalidTimestamp;
    e.text = std::move(t);
    return e;
  }
  static LogError invalid_asset_name(std::string n) {
    LogError e;
    e.code = Code::InvalidAssetName;
    e.text = std::move(n);
    return e;
  }

  std::string display() const;
};

// Whether the database was held by another connection (busy or locked):
// the same write may succeed when tried again.
bool is_busy(const LogError& error);

// Whether the database as a whole could not be written (held, full,
// failing, read-only): see platform::sqlite::is_unwritable.
bool is_unwritable(const LogError& error);

// The date part (first ten bytes, "YYYY-MM-DD") of a timestamp text.
// The three pieces must be 4, 2 and 2 bytes long; their characters are
// not examined.
Expected<std::string, LogError> parse_date(std::string_view timestamp);

// Year, month and day of a date accepted by parse_date.
std::tuple<std::string, std::string, std::string> split_date(std::string_view date);

}  // namespace tarv::log
