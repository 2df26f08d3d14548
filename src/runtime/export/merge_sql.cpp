/*
 * Builds the SQL with which an export loads, merges and cleans up one table, in DuckDB's dialect
 * or BigQuery's. A staging name is the table's prefix, a 14-digit UTC stamp, an underscore and 16
 * hex digits. Because of that fixed form, is_staging_name can recognise such names, and
 * build_list_staging_sql can find the older ones by plain string comparison with a cutoff. The
 * plain path creates the target from the staging columns and inserts the rows whose key pair it
 * lacks. When the target's columns, read through build_target_columns_sql and read_target_columns,
 * differ, a converting merge and an unfillable-column check take over.
 */
#include "runtime/export/merge_sql.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "runtime/platform/sql/quote.hpp"

namespace tarv::exporting {

namespace {

using platform::sql::Dialect;

// ASCII letters, digits and underscore: the set check_dataset_name allows, and the one a CAST type
// may use besides spaces, parentheses and commas.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The statements are DuckDB's or BigQuery's: any dialect but DuckDB is
// written as BigQuery.
Dialect written_as(Dialect dialect) { return dialect == Dialect::DuckDb ? Dialect::DuckDb : Dialect::BigQuery; }

// A name as the statements' dialect quotes it. The dataset and the names
// are checked or made to be letters, digits and underscores; the quoting
// holds whatever they are.
std::string name_of(Dialect dialect, std::string_view name) {
  return platform::sql::quoted_name(written_as(dialect), name);
}

// A string literal as the statements' dialect writes it.
std::string text_of(Dialect dialect, std::string_view text) {
  return platform::sql::quoted_text(written_as(dialect), text);
}

// `dataset.name` as the dialect quotes a table of a dataset: one quoted
// name holding the dot in BigQuery, two quoted names in DuckDB.
std::string qualified(Dialect dialect, std::string_view dataset, std::string_view name) {
  if (dialect == Dialect::DuckDb) return name_of(dialect, dataset) + "." + name_of(dialect, name);
  return name_of(dialect, std::string(dataset) + "." + std::string(name));
}

// The alias is written bare, because callers pass only T or S, the aliases the merge statements
// give the target and the staging table.
std::string column_ref(Dialect dialect, std::string_view alias, std::string_view name) {
  return std::string(alias) + "." + name_of(dialect, name);
}

// is_staging_name relies on this fixed length to find the underscore that follows the stamp.
constexpr std::size_t kStampDigits = 14;  // YYYYMMDDHHMMSS

// "_staging_{table}_t": what every staging table of the table starts with.
std::string staging_prefix(ExportTable table) { return "_staging_" + std::string(table_name(table)) + "_t"; }

// The UTC time of `time` as YYYYMMDDHHMMSS.
std::string utc_stamp(std::chrono::system_clock::time_point time) {
  // to_time_t drops the fraction of a second, so two exports of one table within the same second
  // share a stamp and differ only in the random suffix.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // The fields are zero-padded to a fixed width, so stamps of equal-length names sort in time
  // order as strings, which the cutoff comparison depends on.
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// One equality per key column, joined with AND: for keys a and b this gives T.a = S.a AND T.b =
// S.b, with the names quoted as the dialect does.
std::string join_condition(Dialect dialect, ExportTable table) {
  std::string out;
  for (std::string_view key : key_columns(table)) {
    if (!out.empty()) out += " AND ";
    out += column_ref(dialect, "T", key) + " = " + column_ref(dialect, "S", key);
  }
  return out;
}

// Compares the whole length without regard to ASCII case, so string and STRING match, but STRING
// and STRING(10) do not.
bool same_type(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
  });
}

// A type name that may go into a CAST as it stands.
bool plain_type_name(std::string_view type) {
  // An empty type is refused, because it would leave CAST(x AS ) with nothing after AS.
  if (type.empty()) return false;
  for (char c : type) {
    // Spaces, parentheses and commas let in parameterised types such as NUMERIC(10, 2). Any other
    // character, such as a quote or a semicolon, keeps the type out of the statement text.
    if (!name_char(c) && c != ' ' && c != '(' && c != ')' && c != ',') return false;
  }
  return true;
}

// Whether a staging value of `column` goes into a target column of type
// `target_type` through a CAST (neither as it is nor as JSON).
bool casts_into(Dialect dialect, const warehouse::Column& column, std::string_view target_type) {
  // A JSON target is left out because converted wraps the value in to_json or TO_JSON instead of
  // casting it.
  return !same_type(target_type, warehouse::column_type_name(dialect, column.type)) && !same_type(target_type, "JSON");
}

// The staging value of `column` as the target column `target_type` takes it.
Expected<std::string, ExportError> converted(Dialect dialect, std::string_view target_name,
                                             const warehouse::Column& column, std::string_view target_type) {
  const std::string value = column_ref(dialect, "S", column.name);
  const std::string_view ours = warehouse::column_type_name(dialect, column.type);
  // The types are equal apart from case, so the staging value goes in as it is.
  if (same_type(target_type, ours)) return value;
  // Neither equal nor castable leaves only a JSON target, which takes the value turned into JSON.
  if (!casts_into(dialect, column, target_type)) {
    return (dialect == Dialect::DuckDb ? "to_json(" : "TO_JSON(") + value + ")";
  }
  // A type with other characters cannot be spliced into the statement. The export stops here with
  // an error that names the type to change the column to.
  if (!plain_type_name(target_type)) {
    return fail(ExportError::message("cannot export into " + std::string(target_name) + ": its column " + column.name +
                                     " has the type " + std::string(target_type) + ", to which the export does not convert " +
                                     std::string(ours) + " values; change the column's type to " + std::string(ours)));
  }
  return "CAST(" + value + " AS " + std::string(target_type) + ")";
}

}  // namespace

Expected<void, ExportError> check_dataset_name(std::string_view dataset) {
  // Empty names fail. After the first character outside the set, ok stays false for the rest of
  // the loop.
  bool ok = !dataset.empty();
  for (char c : dataset) ok = ok && name_char(c);
  if (!ok) {
    return fail(ExportError::message("invalid dataset name '" + std::string(dataset) +
                                     "': only ASCII letters, digits and underscores are allowed"));
  }
  return {};
}

std::string staging_table(ExportTable table, std::chrono::system_clock::time_point now) {
  // Two draws of random_device are combined into 64 bits, so that exports of one table started in
  // the same second still get different names.
  std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char suffix[17];
  // %016llx writes exactly 16 zero-padded lowercase hex digits, the form is_staging_name requires.
  // The buffer holds them plus the terminator.
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(bits));
  return staging_cutoff(table, now) + "_" + suffix;
}

// A staging name cut off right after its stamp. Since all such names share the prefix and the
// fixed-width digits, a full name compares below this cutoff exactly when its stamp is earlier.
std::string staging_cutoff(ExportTable table, std::chrono::system_clock::time_point time) {
  return staging_prefix(table) + utc_stamp(time);
}

bool is_staging_name(ExportTable table, std::string_view name) {
  const std::string prefix = staging_prefix(table);
  // The length must be exact: prefix, 14 stamp digits, one underscore and 16 hex digits. For a
  // table name of 9 characters the prefix has 20, so only names 51 characters long pass.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kStampDigits + 1 + 16) return false;
  name.remove_prefix(prefix.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Uppercase hex is refused, matching the lowercase suffix that staging_table writes.
    const bool ok = i < kStampDigits    ? (c >= '0' && c <= '9')
                    : i == kStampDigits ? c == '_'
                                        : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

std::string build_list_staging_sql(Dialect dialect, std::string_view dataset, ExportTable table,
                                   std::string_view cutoff, int limit) {
  // The prefix and the cutoff go into the statement as string literals, not as names.
  const std::string prefix = text_of(dialect, staging_prefix(table));
  const std::string below = text_of(dialect, cutoff);
  if (dialect == Dialect::DuckDb) {
    // The inner query keeps at most limit names, in name order, from the current database's schema
    // named like the dataset. string_agg joins them with commas and gives NULL when no table
    // qualifies.
    return "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM (SELECT table_name FROM "
           "information_schema.tables WHERE table_catalog = current_database() AND table_schema = " +
           text_of(dialect, dataset) + " AND starts_with(table_name, " + prefix + ") AND table_name < " + below +
           " ORDER BY table_name LIMIT " + std::to_string(limit) + ")";
  }
  // BigQuery applies the limit inside STRING_AGG and reads the dataset's own INFORMATION_SCHEMA,
  // so no catalog condition appears.
  return "SELECT STRING_AGG(table_name, ',' ORDER BY table_name LIMIT " + std::to_string(limit) + ") FROM " +
         name_of(dialect, dataset) + ".INFORMATION_SCHEMA.TABLES WHERE STARTS_WITH(table_name, " + prefix +
         ") AND table_name < " + below;
}

std::string build_create_target_sql(Dialect dialect, std::string_view dataset, ExportTable table,
                                    std::string_view staging) {
  // LIMIT 0 copies the staging table's columns and types but no rows. IF NOT EXISTS leaves an
  // existing target untouched, whatever its columns.
  return "CREATE TABLE IF NOT EXISTS " + qualified(dialect, dataset, table_name(table)) + " AS SELECT * FROM " +
         qualified(dialect, dataset, staging) + " LIMIT 0";
}

std::string build_drop_staging_sql(Dialect dialect, std::string_view dataset, std::string_view staging) {
  // IF EXISTS makes dropping a staging table that is already gone succeed rather than fail.
  return "DROP TABLE IF EXISTS " + qualified(dialect, dataset, staging);
}

std::string build_merge_sql(Dialect dialect, std::string_view dataset, ExportTable table, std::string_view staging_name) {
  const std::string target = qualified(dialect, dataset, table_name(table));
  const std::string staging = qualified(dialect, dataset, staging_name);
  if (dialect == Dialect::DuckDb) {
    // INSERT BY NAME matches columns by name, not position. NOT EXISTS keeps only the staging rows
    // whose key pair the target lacks, so running the statement again with the same rows inserts
    // nothing.
    return "INSERT INTO " + target + " BY NAME SELECT * FROM " + staging + " S WHERE NOT EXISTS (SELECT 1 FROM " +
           target + " T WHERE " + join_condition(dialect, table) + ")";
  }
  // INSERT ROW inserts each unmatched staging row with all of its columns, so this path expects a
  // target laid out like the staging table.
  return "MERGE " + target + " T USING " + staging + " S ON " + join_condition(dialect, table) +
         " WHEN NOT MATCHED THEN INSERT ROW";
}

std::vector<std::string> build_create_and_merge_sql(Dialect dialect, std::string_view dataset, ExportTable table,
                                                    std::string_view staging) {
  std::string create = build_create_target_sql(dialect, dataset, table, staging);
  std::string merge = build_merge_sql(dialect, dataset, table, staging);
  // DuckDB gets both statements as one text separated by a semicolon. BigQuery gets them as two,
  // with the create first.
  if (dialect == Dialect::DuckDb) return {create + "; " + merge};
  return {std::move(create), std::move(merge)};
}

std::string build_target_columns_sql(Dialect dialect, std::string_view dataset, ExportTable table) {
  const std::string name(table_name(table));
  if (dialect == Dialect::DuckDb) {
    // Answers one value: a JSON list of name and type in column order, or a null when the table
    // does not exist. read_target_columns reads that null as no columns.
    return "SELECT CAST(to_json(list({'name': column_name, 'type': data_type} ORDER BY ordinal_position)) AS VARCHAR) "
           "AS columns FROM information_schema.columns WHERE table_catalog = current_database() AND table_schema = " +
           text_of(dialect, dataset) + " AND table_name = " + text_of(dialect, name);
  }
  return "SELECT TO_JSON_STRING(ARRAY_AGG(STRUCT(column_name AS name, data_type AS type) ORDER BY ordinal_position)) "
         "FROM " + name_of(dialect, dataset) + ".INFORMATION_SCHEMA.COLUMNS WHERE table_name = " + text_of(dialect, name);
}

Expected<std::vector<TargetColumn>, ExportError> read_target_columns(const nlohmann::json& value) {
  auto refused = [](const std::string& why) {
    return ExportError(ExportError::Code::Json, "the target table's columns: " + why);
  };
  // The value may be the list itself or a string holding it, because the query returns the JSON as
  // text.
  nlohmann::json list = value;
  if (value.is_string()) {
    // With exceptions disabled, parse returns a discarded value on bad text instead of throwing.
    list = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
    if (list.is_discarded()) return fail(refused("not JSON: " + value.get<std::string>()));
  }
  std::vector<TargetColumn> out;
  // A null means there is no target table. The empty list that results tells
  // build_converting_merge_sql there is nothing to convert into.
  if (list.is_null()) return out;
  if (!list.is_array()) return fail(refused("not a list: " + list.dump()));
  for (const auto& entry : list) {
    const auto name = entry.is_object() ? entry.find("name") : entry.end();
    const auto type = entry.is_object() ? entry.find("type") : entry.end();
    // Each entry must be an object with a string name and a string type. A single bad entry
    // refuses the whole list.
    if (!entry.is_object() || name == entry.end() || type == entry.end() || !name->is_string() || !type->is_string()) {
      return fail(refused("not a name and a type: " + entry.dump()));
    }
    out.push_back({name->get<std::string>(), type->get<std::string>()});
  }
  return out;
}

// Gives no statement when the plain merge fits, and a converting insert when a type differs or the
// column counts differ. It fails when a log column is missing from the target or its target type
// cannot be spliced into a CAST.
Expected<std::optional<std::string>, ExportError> build_converting_merge_sql(
    Dialect dialect, std::string_view dataset, ExportTable table, std::string_view staging_name,
    const std::vector<warehouse::Column>& columns, const std::vector<TargetColumn>& target_columns) {
  // No target table: nothing to convert into.
  if (target_columns.empty()) return std::optional<std::string>();
  const std::string target_name = std::string(dataset) + "." + std::string(table_name(table));
  bool converts = false;
  std::string names;
  std::string values;
  std::string join;
  for (const warehouse::Column& column : columns) {
    auto found = std::find_if(target_columns.begin(), target_columns.end(),
                              [&column](const TargetColumn& t) { return t.name == column.name; });
    const std::string_view ours = warehouse::column_type_name(dialect, column.type);
    if (found == target_columns.end()) {
      return fail(ExportError::message("cannot export into " + target_name + ": it has no column " + column.name +
                                       "; add it (ALTER TABLE " + target_name + " ADD COLUMN " + column.name + " " +
                                       std::string(ours) + ")"));
    }
    const std::string value = TARV_TRY(converted(dialect, target_name, column, found->type));
    // A type that differs only in case does not count as a conversion.
    converts = converts || !same_type(found->type, ours);
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += name_of(dialect, column.name);
    values += value;
    // The key condition compares the target column with the converted staging value, so keys of a
    // retyped column are matched in the target's own type.
    for (std::string_view key : key_columns(table)) {
      if (key != column.name) continue;
      if (!join.empty()) join += " AND ";
      join += column_ref(dialect, "T", key) + " = " + value;
    }
  }
  // Named columns also serve a target with columns of its own.
  converts = converts || target_columns.size() != columns.size();
  // Example: with 5 log columns of matching types and a target of 6 columns, converts is true
  // here, and the insert names only the 5, leaving the sixth unfilled.
  if (!converts) return std::optional<std::string>();
  const std::string target = qualified(dialect, dataset, table_name(table));
  const std::string staging = qualified(dialect, dataset, staging_name);
  if (dialect == Dialect::DuckDb) {
    // The same insert-only rule as the plain DuckDB merge, with the columns named and the values
    // converted.
    return std::optional<std::string>("INSERT INTO " + target + " (" + names + ") SELECT " + values + " FROM " +
                                      staging + " S WHERE NOT EXISTS (SELECT 1 FROM " + target + " T WHERE " + join +
                                      ")");
  }
  return std::optional<std::string>("MERGE " + target + " T USING " + staging + " S ON " + join +
                                    " WHEN NOT MATCHED THEN INSERT (" + names + ") VALUES (" + values + ")");
}

std::optional<std::string> build_unfillable_column_sql(Dialect dialect, std::string_view dataset,
                                                       std::string_view staging_name,
                                                       const std::vector<warehouse::Column>& columns,
                                                       const std::vector<TargetColumn>& target_columns) {
  const std::string staging = qualified(dialect, dataset, staging_name);
  // TRY_CAST and SAFE_CAST give NULL instead of failing, so a non-null value that casts to NULL is
  // one the target type cannot hold.
  const std::string_view try_cast = dialect == Dialect::DuckDb ? "TRY_CAST(" : "SAFE_CAST(";
  std::string checks;
  for (const warehouse::Column& column : columns) {
    auto found = std::find_if(target_columns.begin(), target_columns.end(),
                              [&column](const TargetColumn& t) { return t.name == column.name; });
    // Only columns that converted would CAST are checked. Missing, equal, JSON and unspliceable
    // types have no cast to test.
    if (found == target_columns.end() || !casts_into(dialect, column, found->type) || !plain_type_name(found->type)) {
      continue;
    }
    const std::string value = column_ref(dialect, "S", column.name);
    // Each CASE gives the column's name when some staging row fails its cast, and NULL otherwise.
    checks += "CASE WHEN EXISTS (SELECT 1 FROM " + staging + " S WHERE " + value + " IS NOT NULL AND " +
              std::string(try_cast) + value + " AS " + found->type + ") IS NULL) THEN " + text_of(dialect, column.name) +
              " END, ";
  }
  if (checks.empty()) return std::nullopt;
  // COALESCE takes the first failing column in column order. The trailing empty string is the
  // answer when every value casts: with columns a and b where only b fails, the answer is b.
  return "SELECT COALESCE(" + checks + "'') AS unfillable";
}

ExportError unfillable_column(Dialect dialect, std::string_view dataset, ExportTable table,
                              const warehouse::Column& column, std::string_view target_type) {
  const std::string target_name = std::string(dataset) + "." + std::string(table_name(table));
  const std::string_view ours = warehouse::column_type_name(dialect, column.type);
  // The remedy retypes the target column to the log column's type. DuckDB uses ALTER COLUMN;
  // BigQuery rewrites the table with that one column cast and the others kept.
  const std::string remedy =
      dialect == Dialect::DuckDb
          ? "ALTER TABLE " + target_name + " ALTER COLUMN " + column.name + " TYPE " + std::string(ours)
          : "CREATE OR REPLACE TABLE " + target_name + " AS SELECT * REPLACE (CAST(" + column.name + " AS " +
                std::string(ours) + ") AS " + column.name + ") FROM " + target_name;
  return ExportError::message("cannot export into " + target_name + ": its column " + column.name + " has the type " +
                              std::string(target_type) + ", which cannot hold every value of the log table's " +
                              column.name + "; change its type to " + std::string(ours) + " (" + remedy + ")");
}

}  // namespace tarv::exporting
