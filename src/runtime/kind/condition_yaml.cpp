// Conditions in YAML: the readers of resource files and compiled assets,
// and the writer of compiled assets.
#include "runtime/kind/condition.hpp"
#include "runtime/kind/command_text.hpp"

namespace tarv::kind {

namespace yaml = platform::yaml;

namespace {

using duration::to_yaml;
using cron::to_yaml;

yaml::Node text(const std::string& value) { return yaml::Node::string(value); }
// This string overload sits beside the duration and cron to_yaml brought in above, so yaml_or_null
// can pick the right writer from the argument's type alone.
yaml::Node to_yaml(const std::string& value) { return text(value); }

template <class T>
yaml::Node yaml_or_null(const std::optional<T>& value) {
  // An absent value becomes an explicit YAML null, so the key is still written and the mapping has
  // the same keys whether or not the field is set.
  return value ? to_yaml(*value) : yaml::Node::null();
}

yaml::Node freshness_yaml(const FreshnessCondition& c) {
  yaml::Node out = yaml::Node::mapping();
  out.add("type", text("Freshness"));
  out.add("name", text(c.name));
  out.add("maxAge", to_yaml(c.max_age));
  out.add("interval", to_yaml(c.interval));
  out.add("checkAt", yaml_or_null(c.check_at));
  out.add("column", yaml_or_null(c.column));
  out.add("evaluateCacheTtl", yaml_or_null(c.evaluate_cache_ttl));
  return out;
}

yaml::Node sql_yaml(const SqlCondition& c) {
  yaml::Node out = yaml::Node::mapping();
  out.add("type", text("SQL"));
  out.add("name", text(c.name));
  out.add("query", text(c.query));
  out.add("interval", yaml_or_null(c.interval));
  out.add("evaluateCacheTtl", yaml_or_null(c.evaluate_cache_ttl));
  return out;
}

yaml::Node command_yaml(const CommandCondition& c) {
  // run is written as a sequence of its words in order, and env as a mapping; an empty env still
  // writes an empty mapping under "env".
  yaml::Node run = yaml::Node::sequence();
  for (const std::string& arg : c.run) run.push(text(arg));
  yaml::Node env = yaml::Node::mapping();
  for (const auto& [key, value] : c.env) env.add(key, text(value));
  yaml::Node out = yaml::Node::mapping();
  out.add("type", text("Command"));
  out.add("name", text(c.name));
  out.add("run", std::move(run));
  out.add("interval", yaml_or_null(c.interval));
  out.add("env", std::move(env));
  out.add("evaluateCacheTtl", yaml_or_null(c.evaluate_cache_ttl));
  return out;
}

}  // namespace

// Writes the compiled-asset form. Its keys and type names ("Freshness", "SQL", "Command") are the
// ones the readers below accept, so an asset written here reads back through
// Read<DesiredCondition>.
yaml::Node to_yaml(const DesiredCondition& condition) {
  if (const FreshnessCondition* c = condition.freshness()) return freshness_yaml(*c);
  if (const SqlCondition* c = condition.sql()) return sql_yaml(*c);
  return command_yaml(*condition.command());
}

}  // namespace tarv::kind

namespace tarv::platform::yaml {

namespace {

using kind::CronSchedule;
using kind::Duration;

// A required duration: read as a Duration (null refused), held in an
// optional only because a Duration has no empty value to start from.
Expected<std::optional<Duration>, ReadError> required_duration(const Node& node, Scalars scalars) {
  // Any error from read<Duration>, a null value included, is returned through TARV_TRY. Only a
  // read value is wrapped in the optional.
  auto value = TARV_TRY(read<Duration>(node, scalars));
  return std::optional<Duration>(std::move(value));
}

Expected<kind::FreshnessCondition, ReadError> read_freshness(const Node& node, Scalars scalars) {
  std::string name;
  std::optional<Duration> max_age;
  std::optional<Duration> interval;
  std::optional<CronSchedule> check_at;
  std::optional<std::string> column;
  std::optional<Duration> evaluate_cache_ttl;
  // maxAge and interval go through required_duration. So when read() succeeds, both optionals hold
  // values, which is what lets the return below dereference them.
  TARV_TRY(Fields(node, "struct variant DesiredCondition::Freshness", scalars)
               .required("name", name)
               .required("maxAge", max_age, required_duration)
               .required("interval", interval, required_duration)
               .optional("checkAt", check_at)
               .optional("column", column)
               .optional("evaluateCacheTtl", evaluate_cache_ttl)
               .read());
  // The dereferences of max_age and interval rely on read() having succeeded above; reordering
  // these steps would dereference empty optionals.
  return kind::FreshnessCondition{std::move(name),     std::move(*max_age),
                                  std::move(*interval), std::move(check_at),
                                  std::move(column),   std::move(evaluate_cache_ttl)};
}

Expected<kind::SqlCondition, ReadError> read_sql(const Node& node, Scalars scalars) {
  // Unlike the freshness reader, the SQL condition is default-constructed and filled in place,
  // since none of its fields needs the optional-holder trick.
  kind::SqlCondition out;
  TARV_TRY(Fields(node, "struct variant DesiredCondition::Sql", scalars)
               .required("name", out.name)
               .required("query", out.query)
               .optional("interval", out.interval)
               .optional("evaluateCacheTtl", out.evaluate_cache_ttl)
               .read());
  return out;
}

Expected<kind::CommandCondition, ReadError> read_command(const Node& node, Scalars scalars) {
  kind::CommandCondition out;
  // run and env are read through kind::CommandWords and kind::CommandEnv, each given its key name,
  // instead of the plain readers used for the other fields.
  TARV_TRY(Fields(node, "struct variant DesiredCondition::Command", scalars)
               .required("name", out.name)
               .required("run", out.run, kind::CommandWords{"run"})
               .optional("interval", out.interval)
               .optional("env", out.env, kind::CommandEnv{"env"})
               .optional("evaluateCacheTtl", out.evaluate_cache_ttl)
               .read());
  return out;
}

}  // namespace

Expected<kind::DesiredCondition, ReadError> Read<kind::DesiredCondition>::read(const Node& node,
                                                                               Scalars scalars) {
  // read_tag returns a position in this table, and the switch maps that position back by order: 0
  // is Freshness, 1 is SQL and anything else is Command. A new type must be added to both, in the
  // same place.
  static constexpr std::string_view types[] = {"Freshness", "SQL", "Command"};
  auto index = TARV_TRY(
      read_tag(node, "type", "internally tagged enum DesiredCondition", types, scalars));
  switch (index) {
    case 0: return kind::DesiredCondition(TARV_TRY(read_freshness(node, scalars)));
    case 1: return kind::DesiredCondition(TARV_TRY(read_sql(node, scalars)));
    default: return kind::DesiredCondition(TARV_TRY(read_command(node, scalars)));
  }
}

Expected<kind::ConditionsSpec, ReadError> Read<kind::ConditionsSpec>::read(const Node& node,
                                                                           Scalars scalars) {
  // The whole spec is a plain list of conditions, each read through Read<DesiredCondition>. Any
  // error from the list reader is returned unchanged.
  auto conditions = TARV_TRY(yaml::read<std::vector<kind::DesiredCondition>>(node, scalars));
  return kind::ConditionsSpec{std::move(conditions)};
}

}  // namespace tarv::platform::yaml
