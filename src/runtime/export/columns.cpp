#include "runtime/export/columns.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "runtime/platform/sqlite/sqlite.hpp"

namespace tarv::exporting {

namespace {

// The string is taken by value so it can be upper-cased in place; the tests run in order, so
// "FLOATING POINT" is Integer because the "INT" in "POINT" is checked before "FLOA".
warehouse::ColumnType declared_type(std::string declared) {
  std::transform(declared.begin(), declared.end(), declared.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto has = [&declared](const char* part) { return declared.find(part) != std::string::npos; };
  if (has("INT")) return warehouse::ColumnType::Integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return warehouse::ColumnType::Text;
  if (has("REAL") || has("FLOA") || has("DOUB")) return warehouse::ColumnType::Real;
  // Unmatched declarations, blobs and empty ones all end up as Text.
  return warehouse::ColumnType::Text;
}

}  // namespace

Expected<std::vector<warehouse::Column>, ExportError> log_table_columns(platform::sqlite::Database& db,
                                                                        ExportTable table) {
  auto stmt = db.prepare("SELECT name, type FROM pragma_table_info(?1) ORDER BY name");
  if (!stmt) return fail(ExportError::log_sqlite(stmt.error()));
  if (auto bound = stmt->bind_text(1, std::string(table_name(table))); !bound) {
    return fail(ExportError::log_sqlite(bound.error()));
  }
  std::vector<warehouse::Column> columns;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(ExportError::log_sqlite(row.error()));
    if (!*row) break;
    auto name = stmt->get_text(0);
    if (!name) return fail(ExportError::log_sqlite(name.error()));
    // A column declared without a type gives null here, read as an empty string and so Text.
    auto declared = stmt->get_opt_text(1);
    if (!declared) return fail(ExportError::log_sqlite(declared.error()));
    columns.push_back({std::move(name).value(), declared_type(declared->value_or(""))});
  }
  if (columns.empty()) {
    return fail(ExportError::log_sqlite({0, "no such table: " + std::string(table_name(table))}));
  }
  return columns;
}

}  // namespace tarv::exporting
