/*
 * Turns a dbt profile target into a warehouse client. connect loads the profiles file and resolves
 * the profile and target to one adapter output; connect_output then picks the DuckDB, Snowflake or
 * BigQuery client by the output's type and builds that client's settings from the output's values.
 */
#include "runtime/warehouse/dbt/connect.hpp"

#include "runtime/warehouse/bigquery/connect.hpp"
#include "runtime/warehouse/dbt/output.hpp"
#include "runtime/warehouse/duckdb/connection.hpp"
#include "runtime/warehouse/snowflake/connect.hpp"

namespace tarv::warehouse::dbt {

Expected<std::unique_ptr<Connection>, ConnectionError> connect_output(const AdapterConfig& output) {
  if (output.type == "duckdb") {
    // A missing or non-text path fails as MissingField before any client is made.
    std::string path = TARV_TRY(require_str(output, "path"));
    return std::unique_ptr<Connection>(std::make_unique<duckdb::DuckDbConnection>(std::move(path)));
  }
  if (output.type == "snowflake") {
    auto config = TARV_TRY(snowflake::from_output(output));
    return snowflake::connect(std::move(config));
  }
  if (output.type == "bigquery") {
    auto config = TARV_TRY(bigquery::from_output(output));
    return bigquery::connect(std::move(config));
  }
  return fail(ConnectionError::unsupported(output.type));
}

Expected<std::unique_ptr<Connection>, ConnectionError> connect(
    const kind::connection::ResolvedConnection::Dbt& connection) {
  // A given profiles_dir replaces only the directory; the file name is always profiles.yml.
  auto file = connection.profiles_dir
                  ? DbtProfilesFile::load(std::filesystem::path(*connection.profiles_dir) / "profiles.yml")
                  : DbtProfilesFile::load_default();
  // Load and resolve failures both become Auth errors that carry the profile error's display text.
  if (!file) return fail(ConnectionError::auth(file.error().display()));
  auto output = file->resolve(connection.profile, connection.target);
  if (!output) return fail(ConnectionError::auth(output.error().display()));
  // The pointer refers into file, which is still alive while connect_output reads the settings
  // from it.
  return connect_output(**output);
}

}  // namespace tarv::warehouse::dbt
