#include "runtime/export/generate.hpp"

#include <string>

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

kind::ConditionsSpec drift_conditions(const duration::Duration& interval) {
  kind::CommandCondition condition;
  condition.name = "unexported-rows";
  // A pipeline's status is jq's alone, and `jq -e` exits 0 on empty
  // input: a host command that is missing or fails feeds it "false"
  // instead, which it cannot iterate, so the asset drifts.
  condition.run = {"sh", "-c", "{ tarv export --select {{ sync.table }} --dry-run || echo false; } | jq -e '.[] | .count == 0'"};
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
