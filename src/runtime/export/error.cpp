/*
 * Turns the errors of the SQLite, JSON, log-store and warehouse layers into an ExportError that
 * keeps each one's display text under its own code. display() puts the code's prefix in front of
 * that text.
 */
#include "runtime/export/error.hpp"

#include "runtime/log/error.hpp"
#include "runtime/platform/json/error.hpp"
#include "runtime/platform/sqlite/sqlite.hpp"
#include "runtime/warehouse/error.hpp"

namespace tarv::exporting {

ExportError::ExportError(const platform::sqlite::SqliteError& e) : code(Code::Sqlite), text(e.display()) {}
ExportError::ExportError(const platform::json::Error& e) : code(Code::Json), text(e.display()) {}
ExportError::ExportError(const log::LogError& e) : code(Code::Log), text(e.display()) {}
ExportError::ExportError(const warehouse::ConnectionError& e) : code(Code::Connection), text(e.display()) {}

// Wrapping the error in LogError first makes the text carry the log layer's display, which
// display() then prefixes with "log error: ".
ExportError ExportError::log_sqlite(const platform::sqlite::SqliteError& e) { return ExportError(log::LogError(e)); }

std::string ExportError::display() const {
  switch (code) {
    case Code::Sqlite: return "sqlite error: " + text;
    case Code::Io: return "I/O error: " + text;
    case Code::Json: return "JSON error: " + text;
    case Code::Log: return "log error: " + text;
    case Code::UnknownTable: return "unknown table: " + text;
    case Code::Connection: return "connection error: " + text;
    case Code::Config: return text;
  }
  // Reached only for a code value outside the enumerators, since each listed code returns above.
  return "export error";
}

}  // namespace tarv::exporting
