#include "runtime/export/merge_sql.hpp"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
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

constexpr std::size_t kStampDigits = 14;  // YYYYMMDDHHMMSS

// "_staging_{table}_t": what every staging table of the table starts with.
std::string staging_prefix(ExportTable table) { return "_staging_" + std::string(table_name(table)) + "_t"; }

// The UTC time of `time` as YYYYMMDDHHMMSS.
std::string utc_stamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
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

std::string staging_table(ExportTable table, std::chrono::system_clock::time_point now) {
  std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(bits));
  return staging_cutoff(table, now) + "_" + suffix;
}

std::string staging_cutoff(ExportTable table, std::chrono::system_clock::time_point time) {
  return staging_prefix(table) + utc_stamp(time);
}

bool is_staging_name(ExportTable table, std::string_view name) {
  const std::string prefix = staging_prefix(table);
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kStampDigits + 1 + 16) return false;
  name.remove_prefix(prefix.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < kStampDigits    ? (c >= '0' && c <= '9')
                    : i == kStampDigits ? c == '_'
                                        : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

std::string build_list_staging_sql(Dialect dialect, std::string_view dataset, ExportTable table,
                                   std::string_view cutoff, int limit) {
  // Names and the dataset are letters, digits and underscores only: safe
  // inside quotes.
  const std::string prefix = "'" + staging_prefix(table) + "'";
  const std::string below = "'" + std::string(cutoff) + "'";
  if (dialect == Dialect::DuckDb) {
    return "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM (SELECT table_name FROM "
           "information_schema.tables WHERE table_catalog = current_database() AND table_schema = '" +
           std::string(dataset) + "' AND starts_with(table_name, " + prefix + ") AND table_name < " + below +
           " ORDER BY table_name LIMIT " + std::to_string(limit) + ")";
  }
  return "SELECT STRING_AGG(table_name, ',' ORDER BY table_name LIMIT " + std::to_string(limit) + ") FROM `" +
         std::string(dataset) + "`.INFORMATION_SCHEMA.TABLES WHERE STARTS_WITH(table_name, " + prefix +
         ") AND table_name < " + below;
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
