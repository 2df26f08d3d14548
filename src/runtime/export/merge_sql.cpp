#include "runtime/export/merge_sql.hpp"

#include <cstdint>
#include <cstdio>
#include <random>

namespace tarv::exporting {

namespace {

using platform::sql::Dialect;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `dataset.name` as the dialect quotes a table of a dataset.
std::string qualified(Dialect dialect, std::string_view dataset, std::string_view name) {
  if (dialect == Dialect::DuckDb) return "\"" + std::string(dataset) + "\".\"" + std::string(name) + "\"";
  return "`" + std::string(dataset) + "." + std::string(name) + "`";
}

std::string column(Dialect dialect, std::string_view alias, std::string_view name) {
  if (dialect == Dialect::DuckDb) return std::string(alias) + ".\"" + std::string(name) + "\"";
  return std::string(alias) + ".`" + std::string(name) + "`";
}

std::string join_condition(Dialect dialect, ExportTable table) {
  std::string out;
  for (std::string_view key : key_columns(table)) {
    if (!out.empty()) out += " AND ";
    out += column(dialect, "T", key) + " = " + column(dialect, "S", key);
  }
  return out;
}

}  // namespace

Expected<void, ExportError> check_dataset_name(std::string_view dataset) {
  bool ok = !dataset.empty();
  for (char c : dataset) ok = ok && name_char(c);
  if (!ok) {
    return fail(ExportError::message("invalid dataset name '" + std::string(dataset) +
                                     "': only ASCII letters, digits and underscores are allowed"));
  }
  return {};
}

std::string staging_table(ExportTable table) {
  std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(bits));
  return "_staging_" + std::string(table_name(table)) + "_" + suffix;
}

std::string build_create_target_sql(Dialect dialect, std::string_view dataset, ExportTable table,
                                    std::string_view staging) {
  return "CREATE TABLE IF NOT EXISTS " + qualified(dialect, dataset, table_name(table)) + " AS SELECT * FROM " +
         qualified(dialect, dataset, staging) + " LIMIT 0";
}

std::string build_drop_staging_sql(Dialect dialect, std::string_view dataset, std::string_view staging) {
  return "DROP TABLE IF EXISTS " + qualified(dialect, dataset, staging);
}

std::string build_merge_sql(Dialect dialect, std::string_view dataset, ExportTable table, std::string_view staging_name) {
  const std::string target = qualified(dialect, dataset, table_name(table));
  const std::string staging = qualified(dialect, dataset, staging_name);
  if (dialect == Dialect::DuckDb) {
    return "INSERT INTO " + target + " BY NAME SELECT * FROM " + staging + " S WHERE NOT EXISTS (SELECT 1 FROM " +
           target + " T WHERE " + join_condition(dialect, table) + ")";
  }
  return "MERGE " + target + " T USING " + staging + " S ON " + join_condition(dialect, table) +
         " WHEN NOT MATCHED THEN INSERT ROW";
}

}  // namespace tarv::exporting
