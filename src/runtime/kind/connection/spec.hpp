// The spec of a Connection resource: one warehouse (BigQuery, DuckDB,
// Snowflake) or one dbt profile, as written under `spec` in a resource
// document. Plain data: nothing here opens a file or a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/kind/error.hpp"
#include "runtime/platform/yaml/error.hpp"
#include "runtime/platform/yaml/node.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::kind::connection {

// The `dbtCloud` block of a dbt connection.
struct DbtCloudSpec {
  std::optional<std::string> credentials_file;
  bool operator==(const DbtCloudSpec&) const = default;
};

struct ConnectionSpec {
  struct Dbt {
    std::string profile;
    std::optional<std::string> target;
    std::optional<std::string> profiles_dir;
    std::optional<DbtCloudSpec> dbt_cloud;
    bool operator==(const Dbt&) const = default;
  };
  struct BigQuery {
    std::string project;
    std::string dataset;
    std::optional<std::string> execution_project;
    std::optional<std::string> method;
    std::optional<std::string> keyfile;
    std::optional<std::uint32_t> timeout_seconds;
    bool operator==(const BigQuery&) const = default;
  };
  struct DuckDb {
    std::string path;
    bool operator==(const DuckDb&) const = default;
  };
  struct Snowflake {
    std::string account;
    std::string user;
    std::string database;
    std::string schema;
    std::string warehouse;
    std::optional<std::string> role;
    std::string private_key_path;
    bool operator==(const Snowflake&) const = default;
  };

  // Variant order is the order of the `type` words below.
  std::variant<Dbt, BigQuery, DuckDb, Snowflake> value;

  bool operator==(const ConnectionSpec&) const = default;

  // The `type` word of the variant: "dbt", "bigquery", "duckdb", "snowflake".
  std::string_view type() const;

  // The rule run on every Connection document after reading: the first
  // empty text among the fields that must hold something.
  Expected<void, KindError> validate() const;
};

// The `type` words in variant order.
inline constexpr std::string_view kConnectionTypes[] = {"dbt", "bigquery", "duckdb", "snowflake"};

// Fails with "{field} must not be empty" for kind Connection when `value`
// has no characters (blanks count as characters).
Expected<void, KindError> reject_empty(std::string_view field, std::string_view value);

// Reads the `spec` node of a Connection document: `type` picks the variant,
// texts must be YAML strings, `timeoutSeconds` an integer that fits in 32
// bits, `dbtCloud` null (none) or a mapping. Keys a variant does not have
// are ignored.
Expected<ConnectionSpec, platform::yaml::ReadError> read_connection_spec(
    const platform::yaml::Node& node);

}  // namespace tarv::kind::connection
