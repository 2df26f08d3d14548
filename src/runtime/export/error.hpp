// The error of every log-export operation; its display text is what the
// warnings and the host see.
#pragma once

#include <string>

#include "runtime/util/io_error.hpp"

namespace tarv::log { struct LogError; }
namespace tarv::platform::sqlite { struct SqliteError; }
namespace tarv::platform::json { struct Error; }
namespace tarv::warehouse { struct ConnectionError; }

namespace tarv::exporting {

struct ExportError {
  enum class Code {
    Sqlite,        // "sqlite error: {}"
    Io,            // "I/O error: {}"
    Json,          // "JSON error: {}"
    Log,           // "log error: {}"
    UnknownTable,  // "unknown table: {}"
    Connection,    // "connection error: {}"
    Config,        // the text alone: a setting of "tarv.yaml" that names nothing
  };

  Code code = Code::Io;
  // The wrapped error's display text, or the text that named no table.
  std::string text;

  ExportError() = default;
  ExportError(Code c, std::string t) : code(c), text(std::move(t)) {}
  // Implicit, so that TARV_TRY passes these errors straight through.
  ExportError(const platform::sqlite::SqliteError& e);
  ExportError(const IoError& e) : code(Code::Io), text(e.display()) {}
  ExportError(const platform::json::Error& e);
  ExportError(const log::LogError& e);
  ExportError(const warehouse::ConnectionError& e);

  // An I/O error made from a message (kind "other"): "I/O error: {message}".
  static ExportError message(std::string text) { return ExportError(Code::Io, std::move(text)); }
  static ExportError unknown_table(std::string name) { return ExportError(Code::UnknownTable, std::move(name)); }
  // An SQLite failure reported through the log store's error, so that it
  // reads "log error: sqlite error: {}".
  static ExportError log_sqlite(const platform::sqlite::SqliteError& e);

  std::string display() const;
};

}  // namespace tarv::exporting
