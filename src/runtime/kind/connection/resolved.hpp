// A Connection spec bound to the name of the resource it came from, in the
// form compiled assets carry under `connection`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/compile/error.hpp"
#include "runtime/kind/connection/spec.hpp"
#include "runtime/platform/yaml/error.hpp"
#include "runtime/platform/yaml/node.hpp"
#include "runtime/platform/yaml/read.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::kind::connection {

struct ResolvedConnection {
  struct Dbt {
    std::string name;
    std::string profile;
    std::optional<std::string> target;
    std::optional<std::string> profiles_dir;
    std::optional<std::string> dbt_cloud_credentials_file;
    bool operator==(const Dbt&) const = default;
  };
  struct BigQuery {
    std::string name;
    std::string project;
    std::string dataset;
    std::optional<std::string> execution_project;
    std::optional<std::string> method;
    std::optional<std::string> keyfile;
    std::optional<std::uint32_t> timeout_seconds;
    bool operator==(const BigQuery&) const = default;
  };
  struct DuckDb {
    std::string name;
    std::string path;
    bool operator==(const DuckDb&) const = default;
  };
  struct Snowflake {
    std::string name;
    std::string account;
    std::string user;
    std::string database;
    std::string schema;
    std::string warehouse;
    std::optional<std::string> role;
    std::string private_key_path;
    bool operator==(const Snowflake&) const = default;
  };

  // Same variants, order and `type` words as ConnectionSpec.
  std::variant<Dbt, BigQuery, DuckDb, Snowflake> value;

  bool operator==(const ResolvedConnection&) const = default;

  std::string_view type() const;
  // The Connection resource's name.
  const std::string& name() const;
  // The dbt Cloud credentials file of a dbt connection; none for the
  // other types.
  std::optional<std::string> dbt_cloud_credentials_file() const;
};

// Map of Connection resource name to spec, as compilation gathers it.
using ConnectionMap = std::map<std::string, ConnectionSpec>;

// Looks `name` up (exact, case-sensitive) and copies the spec into a
// ResolvedConnection. A dbt `dbtCloud` block without `credentialsFile`
// resolves to "<home>/.dbt/dbt_cloud.yml". Not found: the unresolved
// reference error for kind Connection.
Expected<ResolvedConnection, compile::CompileError> resolve_connection_by_name(
    std::string_view name, const ConnectionMap& connections);

// "<home>/.dbt/dbt_cloud.yml" ("." in place of an unknown home).
std::string default_dbt_cloud_credentials_file();

// The stored form under a compiled asset's `connection`: `type`, `name`,
// then every field of the variant in order, an absent value as null.
platform::yaml::Node to_yaml(const ResolvedConnection& connection);

// Reads the stored form back. Optional keys may be missing or null; no
// emptiness test runs. Compiled assets are read with any scalar as text.
Expected<ResolvedConnection, platform::yaml::ReadError> read_resolved_connection(
    const platform::yaml::Node& node,
    platform::yaml::Scalars scalars = platform::yaml::Scalars::AsText);

}  // namespace tarv::kind::connection
