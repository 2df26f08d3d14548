/*
 * Answers questions about a condition whichever variant it holds, and checks Conditions specs. The
 * shared accessors visit the variant generically, while type_text goes by index, so its cases
 * follow the variant's declaration order. ConditionsSpec::validate checks the conditions in
 * document order and returns the first error.
 */
#include "runtime/kind/condition.hpp"

#include "runtime/kind/name_rule.hpp"

namespace tarv::kind {

namespace {

KindError conditions_error(std::string message) {
  return KindError::invalid_spec("Conditions", std::move(message));
}

}  // namespace

std::string_view DesiredCondition::type_text() const {
  switch (v_.index()) {
    case 0: return "Freshness";
    case 1: return "SQL";
    default: return "Command";
  }
}

const std::string& DesiredCondition::name() const {
  return std::visit([](const auto& c) -> const std::string& { return c.name; }, v_);
}

std::optional<Duration> DesiredCondition::interval() const {
  return std::visit([](const auto& c) -> std::optional<Duration> { return c.interval; }, v_);
}

std::optional<Duration> DesiredCondition::evaluate_cache_ttl() const {
  return std::visit([](const auto& c) { return c.evaluate_cache_ttl; }, v_);
}

Expected<void, KindError> DesiredCondition::validate() const {
  if (name().empty()) return fail(conditions_error("condition name must not be empty"));
  TARV_TRY(reject_control("Conditions", "condition name", name()));
  // Only the SQL and Command variants get checks beyond the name; a Freshness condition passes
  // once its name does.
  if (const SqlCondition* c = sql(); c && c->query.empty()) {
    return fail(conditions_error("SQL.query must not be empty"));
  }
  if (const CommandCondition* c = command()) {
    if (c->run.empty()) return fail(conditions_error("Command.run must not be empty"));
    // An empty program is refused even when arguments follow it, as in run ["", "-x"].
    if (c->run.front().empty()) return fail(conditions_error("Command.run[0] must not be empty"));
  }
  return {};
}

Expected<void, KindError> ConditionsSpec::validate() const {
  if (conditions.empty()) return fail(conditions_error("spec must contain at least one condition"));
  for (const DesiredCondition& condition : conditions) TARV_TRY(condition.validate());
  return {};
}

}  // namespace tarv::kind
