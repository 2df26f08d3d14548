// The flattened JSON form of a condition, used by the evaluation dry run.
#include <nlohmann/json.hpp>

#include "runtime/cron/json.hpp"
#include "runtime/duration/json.hpp"
#include "runtime/kind/condition.hpp"

namespace tarv::kind {

namespace {

using Json = platform::json::Ordered;

// Absent optionals are written as an explicit JSON null rather than left out, so each condition
// type's object always carries the same set of keys.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

void freshness_json(const FreshnessCondition& c, Json& out) {
  out["type"] = "Freshness";
  out["name"] = c.name;
  out["maxAge"] = c.max_age;
  out["interval"] = c.interval;
  out["checkAt"] = json_or_null(c.check_at);
  out["column"] = json_or_null(c.column);
  out["evaluateCacheTtl"] = json_or_null(c.evaluate_cache_ttl);
}

void sql_json(const SqlCondition& c, Json& out) {
  out["type"] = "SQL";
  out["name"] = c.name;
  out["query"] = c.query;
  out["interval"] = json_or_null(c.interval);
  out["evaluateCacheTtl"] = json_or_null(c.evaluate_cache_ttl);
}

void command_json(const CommandCondition& c, Json& out) {
  Json env = Json::object();
  // The env entries are copied into their own object first, so an empty env still appears as {}
  // and never as null.
  for (const auto& [key, value] : c.env) env[key] = value;
  out["type"] = "Command";
  out["name"] = c.name;
  out["run"] = c.run;
  out["interval"] = json_or_null(c.interval);
  out["env"] = std::move(env);
  out["evaluateCacheTtl"] = json_or_null(c.evaluate_cache_ttl);
}

}  // namespace

// Fills the given object with the fields of whichever variant the condition holds. Anything that
// is neither freshness nor SQL is treated as a command, so command() is dereferenced without a
// check.
void write_json_entries(const DesiredCondition& condition, Json& object) {
  if (const FreshnessCondition* c = condition.freshness()) return freshness_json(*c, object);
  if (const SqlCondition* c = condition.sql()) return sql_json(*c, object);
  command_json(*condition.command(), object);
}

}  // namespace tarv::kind
