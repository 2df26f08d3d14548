// The flattened JSON form of a condition, used by the evaluation dry run.
#include "runtime/kind/condition.hpp"

namespace tarv::kind {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json optional_text(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return value->text();
  }
}

void freshness_json(const FreshnessCondition& c, Json& out) {
  out["type"] = "Freshness";
  out["name"] = c.name;
  out["maxAge"] = c.max_age.text();
  out["interval"] = c.interval.text();
  out["checkAt"] = optional_text(c.check_at);
  out["column"] = optional_text(c.column);
  out["evaluateCacheTtl"] = optional_text(c.evaluate_cache_ttl);
}

void sql_json(const SqlCondition& c, Json& out) {
  out["type"] = "SQL";
  out["name"] = c.name;
  out["query"] = c.query;
  out["interval"] = optional_text(c.interval);
  out["evaluateCacheTtl"] = optional_text(c.evaluate_cache_ttl);
}

void command_json(const CommandCondition& c, Json& out) {
  Json env = Json::object();
  for (const auto& [key, value] : c.env) env[key] = value;
  out["type"] = "Command";
  out["name"] = c.name;
  out["run"] = c.run;
  out["interval"] = optional_text(c.interval);
  out["env"] = std::move(env);
  out["evaluateCacheTtl"] = optional_text(c.evaluate_cache_ttl);
}

}  // namespace

void write_json_entries(const DesiredCondition& condition, Json& object) {
  if (const FreshnessCondition* c = condition.freshness()) return freshness_json(*c, object);
  if (const SqlCondition* c = condition.sql()) return sql_json(*c, object);
  command_json(*condition.command(), object);
}

}  // namespace tarv::kind
