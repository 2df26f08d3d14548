/*
 * Reads and checks the spec of a Connection document. read_connection_spec takes the `type` tag to
 * pick the variant and fills that variant's record through yaml::Fields. validate then dispatches
 * on the held variant to a check that reports the first required text left empty. Reading and
 * checking are separate steps, so a spec returned by the reader can still hold empty texts until
 * validate has run.
 */
#include "runtime/kind/connection/spec.hpp"

#include "runtime/platform/yaml/read.hpp"

namespace tarv::kind::connection {

namespace yaml = platform::yaml;

// The variant index is used directly as a position in kConnectionTypes, so the two must keep the
// same order; index 2 (DuckDb) gives "duckdb".
std::string_view ConnectionSpec::type() const { return kConnectionTypes[value.index()]; }

// Fixes the kind to "Connection", so the checks below only name the field.
Expected<void, KindError> reject_empty(std::string_view field, std::string_view value) {
  return kind::reject_empty("Connection", field, value);
}

namespace {

Expected<void, KindError> check(const ConnectionSpec::Dbt& s) {
  return reject_empty("profile", s.profile);
}

Expected<void, KindError> check(const ConnectionSpec::BigQuery& s) {
  TARV_TRY(reject_empty("project", s.project));
  TARV_TRY(reject_empty("dataset", s.dataset));
  // An absent executionProject passes; only one that is present but empty fails.
  if (s.execution_project) TARV_TRY(reject_empty("executionProject", *s.execution_project));
  return {};
}

Expected<void, KindError> check(const ConnectionSpec::DuckDb& s) {
  return reject_empty("path", s.path);
}

Expected<void, KindError> check(const ConnectionSpec::Snowflake& s) {
  TARV_TRY(reject_empty("account", s.account));
  TARV_TRY(reject_empty("user", s.user));
  TARV_TRY(reject_empty("database", s.database));
  TARV_TRY(reject_empty("schema", s.schema));
  TARV_TRY(reject_empty("warehouse", s.warehouse));
  if (s.role) TARV_TRY(reject_empty("role", *s.role));
  return reject_empty("privateKeyPath", s.private_key_path);
}

// A `dbtCloud` written as null gives no block at all, while an empty mapping gives a block whose
// credentials_file is absent.
Expected<std::optional<DbtCloudSpec>, yaml::ReadError> read_dbt_cloud(const yaml::Node& node) {
  if (node.is_null()) return std::optional<DbtCloudSpec>();
  DbtCloudSpec out;
  TARV_TRY(yaml::Fields(node, "struct DbtCloudSpec")
               .optional("credentialsFile", out.credentials_file)
               .read());
  return std::optional<DbtCloudSpec>(std::move(out));
}

}  // namespace

// std::visit calls the check overload for the held alternative, and each check stops at the first
// empty field in the order it lists them.
Expected<void, KindError> ConnectionSpec::validate() const {
  return std::visit([](const auto& s) { return check(s); }, value);
}

Expected<ConnectionSpec, yaml::ReadError> read_connection_spec(const yaml::Node& node) {
  auto tag = TARV_TRY(
      yaml::read_tag(node, "type", "internally tagged enum ConnectionSpec", kConnectionTypes));
  // read_tag yields a position in kConnectionTypes, so the case numbers follow that array;
  // `default` takes the remaining index, 3 (Snowflake).
  switch (tag) {
    case 0: {
      ConnectionSpec::Dbt v;
      yaml::Fields fields(node, "struct variant ConnectionSpec::Dbt");
      fields.required("profile", v.profile)
          .optional("target", v.target)
          .optional("profilesDir", v.profiles_dir)
          .optional("dbtCloud", v.dbt_cloud, read_dbt_cloud);
      // All keys are registered on `fields` first, and the reads happen here; `v` is only filled
      // once this call succeeds.
      return fields.read_into<ConnectionSpec>(v);
    }
    case 1: {
      ConnectionSpec::BigQuery v;
      yaml::Fields fields(node, "struct variant ConnectionSpec::BigQuery");
      fields.required("project", v.project)
          .required("dataset", v.dataset)
          .optional("executionProject", v.execution_project)
          .optional("method", v.method)
          .optional("keyfile", v.keyfile)
          .optional("timeoutSeconds", v.timeout_seconds);
      return fields.read_into<ConnectionSpec>(v);
    }
    case 2: {
      ConnectionSpec::DuckDb v;
      yaml::Fields fields(node, "struct variant ConnectionSpec::DuckDb");
      fields.required("path", v.path);
      return fields.read_into<ConnectionSpec>(v);
    }
    default: {
      ConnectionSpec::Snowflake v;
      yaml::Fields fields(node, "struct variant ConnectionSpec::Snowflake");
      fields.required("account", v.account)
          .required("user", v.user)
          .required("database", v.database)
          .required("schema", v.schema)
          .required("warehouse", v.warehouse)
          .optional("role", v.role)
          .required("privateKeyPath", v.private_key_path);
      return fields.read_into<ConnectionSpec>(v);
    }
  }
}

}  // namespace tarv::kind::connection
