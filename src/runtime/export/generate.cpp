#include "runtime/export/generate.hpp"

#include <string>
#include <string_view>

#include "runtime/config/config.hpp"
#include "runtime/export/table.hpp"

namespace tarv::exporting {

namespace {

constexpr const char* kConditionsName = "tarv-export-drift";
constexpr const char* kSyncName = "tarv-export";

template <class Spec>
kind::Resource<Spec> resource(std::string name, Spec spec) {
  return kind::Resource<Spec>{std::string(kind::API_VERSION), kind::Metadata{std::move(name)}, std::move(spec)};
}

// Ready only when the host's dry run answers exactly one entry, for the
// asset's table, with a count of 0. `jq -s` judges the whole answer at
// once: an empty one (which `jq -e` alone takes for success), several
// entries, another table or a count that is not 0 all drift, and so does
// a host command that is missing or fails. The table reaches the shell as
// its first argument, never as script text, so no table name can be shell
// syntax; jq gets it as a string argument.
constexpr std::string_view kDriftScript =
    "out=$(tarv export --select \"$1\" --dry-run) || exit 1; "
    "printf '%s' \"$out\" | jq -e -s --arg table \"$1\" "
    "'length == 1 and (.[0] | type == \"array\" and length == 1 and "
    "(.[0] | type == \"object\" and .table == $table and .count == 0))' >/dev/null";

kind::ConditionsSpec drift_conditions(const duration::Duration& interval) {
  kind::CommandCondition condition;
  condition.name = "unexported-rows";
  condition.run = {"sh", "-c", std::string(kDriftScript), "sh", "{{ sync.table }}"};
  condition.interval = duration::Duration::from_length(duration::Length{interval.length().seconds, 0});
  kind::ConditionsSpec spec;
  spec.conditions.emplace_back(std::move(condition));
  return spec;
}

kind::SyncSpec export_sync() {
  kind::SyncSpec spec;
  spec.run.args = {"tarv", "export", "--select", "{{ sync.table }}"};
  return spec;
}

kind::AssetSpec table_asset(ExportTable table) {
  kind::OnDriftEntry entry;
  entry.conditions = kConditionsName;
  entry.sync = kSyncName;
  entry.with = {{"table", std::string(table_name(table))}};
  entry.merge_position = kind::MergePosition::BeforeOrigin;
  kind::AssetSpec spec;
  spec.on_drift.push_back(std::move(entry));
  spec.auto_sync = true;
  return spec;
}

}  // namespace

std::vector<kind::TarvKind> generate_export_resources(const config::ExportConfig& settings) {
  std::vector<kind::TarvKind> out;
  out.emplace_back(resource(kConditionsName, drift_conditions(settings.interval)));
  out.emplace_back(resource(kSyncName, export_sync()));
  for (ExportTable table : kAllTables) {
    out.emplace_back(resource("tarv-export-" + std::string(table_name(table)), table_asset(table)));
  }
  return out;
}

}  // namespace tarv::exporting
