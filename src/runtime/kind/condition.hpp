// Desired conditions: named checks whose outcome decides whether an asset
// is Ready or has drifted, and the Conditions resource that lists them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "runtime/cron/yaml.hpp"
#include "runtime/duration/yaml.hpp"
#include "runtime/kind/error.hpp"
#include "runtime/platform/json/write.hpp"
#include "runtime/platform/yaml/node.hpp"
#include "runtime/platform/yaml/read.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::kind {

using duration::Duration;
using cron::CronSchedule;

// The asset's table was updated within `max_age`.
struct FreshnessCondition {
  std::string name;
  Duration max_age;
  Duration interval;
  std::optional<CronSchedule> check_at;
  std::optional<std::string> column;
  std::optional<Duration> evaluate_cache_ttl;

  bool operator==(const FreshnessCondition&) const = default;
};

// A read-only query whose single value is a boolean.
struct SqlCondition {
  std::string name;
  std::string query;
  std::optional<Duration> interval;
  std::optional<Duration> evaluate_cache_ttl;

  bool operator==(const SqlCondition&) const = default;
};

// A command (program first, then its arguments) that holds when it exits 0.
struct CommandCondition {
  std::string name;
  std::vector<std::string> run;
  std::optional<Duration> interval;
  std::unordered_map<std::string, std::string> env;
  std::optional<Duration> evaluate_cache_ttl;

  bool operator==(const CommandCondition&) const = default;
};

// Tagged by `type`: "Freshness", "SQL" or "Command" (in that order).
class DesiredCondition {
 public:
  using Variant = std::variant<FreshnessCondition, SqlCondition, CommandCondition>;

  DesiredCondition(FreshnessCondition c) : v_(std::move(c)) {}
  DesiredCondition(SqlCondition c) : v_(std::move(c)) {}
  DesiredCondition(CommandCondition c) : v_(std::move(c)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  const FreshnessCondition* freshness() const { return std::get_if<FreshnessCondition>(&v_); }
  const SqlCondition* sql() const { return std::get_if<SqlCondition>(&v_); }
  const CommandCondition* command() const { return std::get_if<CommandCondition>(&v_); }
  CommandCondition* command() { return std::get_if<CommandCondition>(&v_); }

  // The tag text of the variant: "Freshness", "SQL" or "Command".
  std::string_view type_text() const;
  const std::string& name() const;
  // How often the asset is re-evaluated (always present for Freshness).
  std::optional<Duration> interval() const;
  std::optional<Duration> evaluate_cache_ttl() const;

  // Empty name, a name with control characters or one longer than a file
  // name can be (the condition cache keeps "{name}.json"), empty query,
  // empty command: the first one found.
  Expected<void, KindError> validate() const;

  bool operator==(const DesiredCondition&) const = default;

 private:
  Variant v_;
};

// The spec of a Conditions resource: its conditions in document order.
struct ConditionsSpec {
  std::vector<DesiredCondition> conditions;

  bool operator==(const ConditionsSpec&) const = default;

  // At least one condition, and each condition valid.
  Expected<void, KindError> validate() const;
};

// The YAML form inside compiled assets: a mapping whose first key is
// "type", then every field of the variant in declaration order, absent
// optional fields as null, durations and cron texts as written.
platform::yaml::Node to_yaml(const DesiredCondition& condition);

// The same keys in the same order, added as entries to an object the
// caller has opened. The evaluation dry run puts its own "name" first;
// the condition's "name" then keeps that place (a JSON object holds a key
// once) and takes the condition's value.
void write_json_entries(const DesiredCondition& condition, platform::json::Ordered& object);

}  // namespace tarv::kind

namespace tarv::platform::yaml {

// A condition: the `type` tag first (wherever it stands), then the
// variant's fields. Also reads the condition lists of compiled assets.
template <>
struct Read<kind::DesiredCondition> {
  static Expected<kind::DesiredCondition, ReadError> read(const Node& node, Scalars scalars);
};

// The spec of a Conditions resource: a sequence of conditions.
template <>
struct Read<kind::ConditionsSpec> {
  static Expected<kind::ConditionsSpec, ReadError> read(const Node& node, Scalars scalars);
};

}  // namespace tarv::platform::yaml
