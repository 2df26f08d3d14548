/*
 * Turns named connection specs into ResolvedConnection values and moves those values to and from
 * YAML. resolve_connection_by_name looks the name up in the ConnectionMap and copies the spec's
 * fields into the matching resolved variant. For dbt, a dbt Cloud section without its own
 * credentials file gets a default path under the home directory. to_yaml writes the type and name,
 * then the variant's fields; read_resolved_connection reads the same keys back, choosing the
 * variant by its "type" tag through the same kConnectionTypes table.
 */
#include "runtime/kind/connection/resolved.hpp"

#include <type_traits>

#include "runtime/platform/home/home.hpp"

namespace tarv::kind::connection {

// The type name is taken by the variant's alternative index, so kConnectionTypes must list the
// types in the variant's order. The reader's switch relies on that same order: 0 dbt, 1 bigquery,
// 2 duckdb, else snowflake.
std::string_view ResolvedConnection::type() const { return kConnectionTypes[value.index()]; }

const std::string& ResolvedConnection::name() const {
  // Every alternative has a name member. The returned reference points into the held alternative
  // and stays valid only while this object lives unchanged.
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, value);
}

std::optional<std::string> ResolvedConnection::dbt_cloud_credentials_file() const {
  // Non-dbt connections give nullopt. A dbt one gives its stored value, which is itself nullopt
  // when dbt Cloud was not asked for.
  if (const auto* dbt = std::get_if<Dbt>(&value)) return dbt->dbt_cloud_credentials_file;
  return std::nullopt;
}

std::string default_dbt_cloud_credentials_file() {
  // With home /home/u this gives /home/u/.dbt/dbt_cloud.yml; with no home directory it gives
  // ./.dbt/dbt_cloud.yml.
  return (platform::home::home_dir_or_dot() / ".dbt" / "dbt_cloud.yml").string();
}

namespace {

ResolvedConnection resolve(const std::string& name, const ConnectionSpec::Dbt& s) {
  std::optional<std::string> creds;
  // A credentials path is set only when the spec has a dbt Cloud section. An explicit
  // credentials_file wins; otherwise the default path is used.
  if (s.dbt_cloud) {
    creds = s.dbt_cloud->credentials_file ? *s.dbt_cloud->credentials_file
                                        : default_dbt_cloud_credentials_file();
  }
  // The name comes from the map key passed in, not from any field of the spec.
  return {ResolvedConnection::Dbt{name, s.profile, s.target, s.profiles_dir, std::move(creds)}};
}

ResolvedConnection resolve(const std::string& name, const ConnectionSpec::BigQuery& s) {
  return {ResolvedConnection::BigQuery{name, s.project, s.dataset, s.execution_project, s.method,
                                       s.keyfile, s.timeout_seconds}};
}

ResolvedConnection resolve(const std::string& name, const ConnectionSpec::DuckDb& s) {
  return {ResolvedConnection::DuckDb{name, s.path}};
}

ResolvedConnection resolve(const std::string& name, const ConnectionSpec::Snowflake& s) {
  return {ResolvedConnection::Snowflake{name, s.account, s.user, s.database, s.schema, s.warehouse,
                                        s.role, s.private_key_path}};
}

}  // namespace

Expected<ResolvedConnection, compile::CompileError> resolve_connection_by_name(
    std::string_view name, const ConnectionMap& connections) {
  auto it = connections.find(std::string(name));
  // An unknown name is a compile error naming the missing Connection reference.
  if (it == connections.end()) {
    return fail(compile::CompileError::unresolved_ref("Connection", std::string(name)));
  }
  // The resolve overload is picked by the spec's alternative type; it->first supplies the resolved
  // connection's name.
  return std::visit([&](const auto& s) { return resolve(it->first, s); }, it->second.value);
}

}  // namespace tarv::kind::connection

namespace tarv::kind::connection {

namespace yaml = platform::yaml;

namespace {

yaml::Node text(const std::string& s) { return yaml::Node::string(s); }

yaml::Node text(const std::optional<std::string>& s) {
  // Absent optional texts are written as YAML null, so each variant always writes its full set of
  // keys.
  return s ? yaml::Node::string(*s) : yaml::Node::null();
}

yaml::Node number(const std::optional<std::uint32_t>& n) {
  // The timeout is written as an unsigned integer node, or as null when unset.
  return n ? yaml::Node::unsigned_integer(*n) : yaml::Node::null();
}

void fields(yaml::Node& m, const ResolvedConnection::Dbt& c) {
  m.add("profile", text(c.profile));
  m.add("target", text(c.target));
  m.add("profilesDir", text(c.profiles_dir));
  m.add("dbtCloudCredentialsFile", text(c.dbt_cloud_credentials_file));
}

void fields(yaml::Node& m, const ResolvedConnection::BigQuery& c) {
  m.add("project", text(c.project));
  m.add("dataset", text(c.dataset));
  m.add("executionProject", text(c.execution_project));
  m.add("method", text(c.method));
  m.add("keyfile", text(c.keyfile));
  m.add("timeoutSeconds", number(c.timeout_seconds));
}

void fields(yaml::Node& m, const ResolvedConnection::DuckDb& c) { m.add("path", text(c.path)); }

void fields(yaml::Node& m, const ResolvedConnection::Snowflake& c) {
  m.add("account", text(c.account));
  m.add("user", text(c.user));
  m.add("database", text(c.database));
  m.add("schema", text(c.schema));
  m.add("warehouse", text(c.warehouse));
  m.add("role", text(c.role));
  m.add("privateKeyPath", text(c.private_key_path));
}

}  // namespace

yaml::Node to_yaml(const ResolvedConnection& connection) {
  yaml::Node m = yaml::Node::mapping();
  // type and name are written first for every variant, then the variant's own fields.
  m.add("type", yaml::Node::string(std::string(connection.type())));
  m.add("name", yaml::Node::string(connection.name()));
  std::visit([&](const auto& c) { fields(m, c); }, connection.value);
  return m;
}

Expected<ResolvedConnection, yaml::ReadError> read_resolved_connection(const yaml::Node& node,
                                                                        yaml::Scalars scalars) {
  // The tag is matched against kConnectionTypes, the same table type() writes from, so a written
  // type always maps back to the same case.
  auto tag = TARV_TRY(yaml::read_tag(node, "type", "internally tagged enum ResolvedConnection",
                                     kConnectionTypes, scalars));
  switch (tag) {
    case 0: {
      ResolvedConnection::Dbt v;
      yaml::Fields fields(node, "struct variant ResolvedConnection::Dbt", scalars);
      // The Fields object is set up with every target first; read_into then reads them all and
      // builds the ResolvedConnection from v only on success.
      fields.required("name", v.name)
          .required("profile", v.profile)
          .optional("target", v.target)
          .optional("profilesDir", v.profiles_dir)
          .optional("dbtCloudCredentialsFile", v.dbt_cloud_credentials_file);
      return fields.read_into<ResolvedConnection>(v);
    }
    case 1: {
      ResolvedConnection::BigQuery v;
      yaml::Fields fields(node, "struct variant ResolvedConnection::BigQuery", scalars);
      fields.required("name", v.name)
          .required("project", v.project)
          .required("dataset", v.dataset)
          .optional("executionProject", v.execution_project)
          .optional("method", v.method)
          .optional("keyfile", v.keyfile)
          .optional("timeoutSeconds", v.timeout_seconds);
      return fields.read_into<ResolvedConnection>(v);
    }
    case 2: {
      ResolvedConnection::DuckDb v;
      yaml::Fields fields(node, "struct variant ResolvedConnection::DuckDb", scalars);
      fields.required("name", v.name)
          .required("path", v.path);
      return fields.read_into<ResolvedConnection>(v);
    }
    default: {
      ResolvedConnection::Snowflake v;
      yaml::Fields fields(node, "struct variant ResolvedConnection::Snowflake", scalars);
      // For Snowflake, role is the only optional key; privateKeyPath is required even though it
      // comes last.
      fields.required("name", v.name)
          .required("account", v.account)
          .required("user", v.user)
          .required("database", v.database)
          .required("schema", v.schema)
          .required("warehouse", v.warehouse)
          .optional("role", v.role)
          .required("privateKeyPath", v.private_key_path);
      return fields.read_into<ResolvedConnection>(v);
    }
  }
}

}  // namespace tarv::kind::connection
