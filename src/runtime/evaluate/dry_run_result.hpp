// The dry-run listing of one asset: the conditions an evaluation would
// run, without running them.
#pragma once

#include <string>
#include <vector>

#include "runtime/kind/condition.hpp"
#include "runtime/platform/json/record.hpp"

namespace tarv::evaluate {

namespace json = platform::json;

struct DryRunCondition {
  std::string name;  // the condition's name
  kind::DesiredCondition condition;

  bool operator==(const DryRunCondition&) const = default;
};

struct DryRunResult {
  std::string asset_name;
  std::vector<DryRunCondition> conditions;  // in evaluation order

  bool operator==(const DryRunResult&) const = default;
};

// {"name": ..., "type": ..., the condition's own fields}: the condition's
// fields are written flattened into the same object, after "name".
json::Ordered to_json(const DryRunCondition& condition);
// {"assetName": ..., "conditions": [...]}.
json::Ordered to_json(const DryRunResult& result);
json::Result<std::string> to_compact_json(const DryRunResult& result);

}  // namespace tarv::evaluate
