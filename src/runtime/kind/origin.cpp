/*
 * Reads and checks the spec of an Origin document, whose only variant is dbt. The reader fills the
 * record, and validate then rejects empty `connection` or `projectDir` texts.
 */
#include "runtime/kind/origin.hpp"

#include "runtime/platform/yaml/read.hpp"

namespace tarv::kind {

namespace yaml = platform::yaml;

namespace {

// A null defaultSync means none; once the block is given, `sync` is required.
Expected<std::optional<DefaultSync>, yaml::ReadError> read_default_sync(const yaml::Node& node) {
  if (node.is_null()) return std::optional<DefaultSync>();
  DefaultSync out;
  TARV_TRY(yaml::Fields(node, "struct DefaultSync")
               .required("sync", out.sync)
               .optional("with", out.with)
               .read());
  return std::optional<DefaultSync>(std::move(out));
}

}  // namespace

Expected<void, KindError> OriginSpec::validate() const {
  // With a single alternative, the variant always holds Dbt, so std::get cannot throw here.
  const Dbt& dbt = std::get<Dbt>(value);
  TARV_TRY(reject_empty("Origin", "connection", dbt.connection));
  return reject_empty("Origin", "projectDir", dbt.project_dir);
}

Expected<OriginSpec, yaml::ReadError> read_origin_spec(const yaml::Node& node) {
  // The tag's index is dropped because only one type word exists; the call still rejects any other
  // word.
  TARV_TRY(yaml::read_tag(node, "type", "internally tagged enum OriginSpec", kOriginTypes));
  OriginSpec::Dbt dbt;
  TARV_TRY(yaml::Fields(node, "struct variant OriginSpec::Dbt")
               .required("connection", dbt.connection)
               .required("projectDir", dbt.project_dir)
               .optional("defaultSync", dbt.default_sync, read_default_sync)
               .optional("autoSync", dbt.auto_sync)
               .read());
  // Empty `connection` or `projectDir` texts are left for validate to reject.
  return OriginSpec{std::move(dbt)};
}

}  // namespace tarv::kind
