/*
 * Checks an Asset spec and joins two same-named Assets' drift handlers. validate reports the first
 * fault it finds: a handler's empty conditions or sync reference, then control characters in the
 * model name.
 */
#include "runtime/kind/asset.hpp"

#include <string_view>
#include <unordered_set>

#include "runtime/kind/name_rule.hpp"

namespace tarv::kind {

namespace {

KindError asset_error(std::string message) {
  return KindError::invalid_spec("Asset", std::move(message));
}

}  // namespace

Expected<void, KindError> AssetSpec::validate() const {
  for (const OnDriftEntry& entry : on_drift) {
    if (entry.conditions.empty()) return fail(asset_error("on_drift conditions ref must not be empty"));
    if (entry.sync.empty()) return fail(asset_error("on_drift sync ref must not be empty"));
  }
  if (model_name) TARV_TRY(reject_control("Asset", "modelName", *model_name));
  return {};
}

Expected<void, KindError> validate_no_duplicate_condition_names(
    const std::vector<DesiredCondition>& conditions) {
  std::unordered_set<std::string_view> seen;
  for (const DesiredCondition& condition : conditions) {
    // insert's second member is false for a name already in the set, so for names a, b, a the
    // third is refused; the views point into `conditions`.
    if (!seen.insert(condition.name()).second) {
      return fail(asset_error("on_drift contains duplicate condition name " + quoted_name(condition.name())));
    }
  }
  return {};
}

std::vector<OnDriftEntry> merge_on_drift_entries(std::vector<OnDriftEntry> entries,
                                                 std::vector<OnDriftEntry> other) {
  std::vector<OnDriftEntry> merged;
  merged.reserve(entries.size() + other.size());
  // Each entry of `entries` is moved in only one of the two passes, picked by its position; for
  // entries [A before, B after] and other [O] the result is A, O, B.
  for (OnDriftEntry& entry : entries) {
    if (entry.merge_position == MergePosition::BeforeOrigin) merged.push_back(std::move(entry));
  }
  for (OnDriftEntry& entry : other) merged.push_back(std::move(entry));
  for (OnDriftEntry& entry : entries) {
    if (entry.merge_position == MergePosition::AfterOrigin) merged.push_back(std::move(entry));
  }
  return merged;
}

}  // namespace tarv::kind
