// Rows of one log table as JSON lines, for the log export.
#include <cerrno>
#include <cmath>

#include <nlohmann/json.hpp>

#include "runtime/async/stop_check.hpp"
#include "runtime/log/store.hpp"
#include "runtime/platform/crypto/encoding.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::log {
namespace {

using platform::sqlite::SqliteError;
using platform::sqlite::Statement;
using platform::sqlite::Type;

Expected<nlohmann::json, SqliteError> column_json(const Statement& stmt, int column) {
  switch (stmt.column_type(column)) {
    case Type::Null: return nlohmann::json(nullptr);
    case Type::Integer: return nlohmann::json(stmt.column_int64(column));
    case Type::Real: {
      const double v = stmt.column_double(column);
      return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
    }
    case Type::Text: return nlohmann::json(TARV_TRY(stmt.get_text(column)));
    case Type::Blob: return nlohmann::json(platform::crypto::base64_encode(stmt.column_bytes(column)));
  }
  return nlohmann::json(nullptr);
}

Expected<void, IoError> write_bytes(std::FILE* out, std::string_view bytes) {
  if (bytes.empty()) return {};
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
    return fail(errno != 0 ? IoError::last() : IoError::other("failed to write whole buffer"));
  }
  return {};
}

// The calling thread's stop check is asked every this many rows (a few
// milliseconds of work), so that a stop ends even a large extraction at once.
constexpr uint64_t kRowsPerStopCheck = 1024;

bool stop_requested(const std::function<bool()>* check) { return check && (*check)(); }

}  // namespace

Expected<std::pair<int64_t, uint64_t>, LogError> LogStore::extract_rows_jsonl(const std::string& table,
                                                                              int64_t watermark, std::FILE* out,
                                                                              const RowTransform& transform,
                                                                              int64_t max_rowid) {
  // The table name goes into the statement text, so only the store's
  // own tables are accepted.
  if (!is_log_table(table)) return fail(LogError(SqliteError{0, "no such table: " + table}));
  const std::string sql = "SELECT rowid, * FROM " + table + " WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid LIMIT ?3";

  const std::function<bool()>* stop_check = async::this_thread_stop_check();
  int64_t last = watermark;
  uint64_t rows = 0;
  for (;;) {
    if (stop_requested(stop_check)) return fail(LogError(IoError::other(kExtractionStopped)));
    // One chunk: the statement runs to its end, which closes its read
    // transaction, before the next chunk starts.
    auto stmt = TARV_TRY(db_.prepare(sql));
    std::vector<std::string> names;
    for (int i = 0; i < stmt.column_count(); ++i) names.push_back(stmt.column_name(i));
    TARV_TRY(stmt.bind_int64(1, last));
    TARV_TRY(stmt.bind_int64(2, max_rowid));
    TARV_TRY(stmt.bind_int64(3, kExtractChunk));
    int64_t in_chunk = 0;
    while (TARV_TRY(stmt.step())) {
      if (stmt.column_type(0) != Type::Integer) return fail(LogError(SqliteError{0, "rowid is not an integer"}));
      last = stmt.column_int64(0);
      nlohmann::json row = nlohmann::json::object();
      for (int i = 1; i < static_cast<int>(names.size()); ++i) row[names[i]] = TARV_TRY(column_json(stmt, i));
      if (transform) transform(row);
      std::string line;
      try {
        line = row.dump();
      } catch (const nlohmann::json::exception& e) {
        return fail(LogError(IoError::other(e.what())));
      }
      line += '\n';
      TARV_TRY(write_bytes(out, line));
      ++rows;
      if (rows % kRowsPerStopCheck == 0 && stop_requested(stop_check)) {
        return fail(LogError(IoError::other(kExtractionStopped)));
      }
      ++in_chunk;
    }
    if (in_chunk < kExtractChunk) break;
  }
  if (std::fflush(out) != 0) return fail(LogError(IoError::last()));
  return std::pair<int64_t, uint64_t>{last, rows};
}

}  // namespace tarv::log
