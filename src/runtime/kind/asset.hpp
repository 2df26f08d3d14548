// Asset resources: where an asset lives, what it depends on, and its drift
// handlers (a Conditions resource paired with the Sync that restores it).
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/duration/yaml.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/kind/error.hpp"
#include "runtime/platform/yaml/node.hpp"
#include "runtime/platform/yaml/read.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::kind {

// Where a handler goes when the asset's handlers are joined with those of
// a same-named Asset read later (usually one generated from an origin).
enum class MergePosition { BeforeOrigin, AfterOrigin };

struct OnDriftEntry {
  std::string conditions;  // name of a Conditions resource
  std::string sync;        // name of a Sync resource
  // Template parameters for "{{ sync.KEY }}" placeholders. Unordered; a
  // repeated key keeps the last value.
  std::unordered_map<std::string, std::string> with;
  MergePosition merge_position = MergePosition::BeforeOrigin;

  bool operator==(const OnDriftEntry&) const = default;
};

struct AssetSpec {
  std::vector<std::string> tags;
  std::optional<std::string> connection;
  std::vector<std::string> upstreams;
  std::vector<OnDriftEntry> on_drift;
  bool auto_sync = true;
  std::optional<duration::Duration> evaluate_cache_ttl;
  std::optional<std::string> model_name;

  bool operator==(const AssetSpec&) const = default;

  // Each drift handler names a Conditions and a Sync resource; a model
  // name holds no control characters.
  Expected<void, KindError> validate() const;
};

// Refuses two conditions of one name among all drift handlers of an asset.
Expected<void, KindError> validate_no_duplicate_condition_names(
    const std::vector<DesiredCondition>& conditions);

// Joins the handlers of an Asset read first (`entries`) with those of a
// same-named Asset read later (`other`): the first's beforeOrigin handlers,
// then all of `other`, then the first's afterOrigin handlers.
std::vector<OnDriftEntry> merge_on_drift_entries(std::vector<OnDriftEntry> entries,
                                                 std::vector<OnDriftEntry> other);

}  // namespace tarv::kind

namespace tarv::platform::yaml {

template <>
struct Read<kind::MergePosition> {
  static Expected<kind::MergePosition, ReadError> read(const Node& node, Scalars scalars);
};

template <>
struct Read<kind::OnDriftEntry> {
  static Expected<kind::OnDriftEntry, ReadError> read(const Node& node, Scalars scalars);
};

template <>
struct Read<kind::AssetSpec> {
  static Expected<kind::AssetSpec, ReadError> read(const Node& node, Scalars scalars);
};

}  // namespace tarv::platform::yaml
