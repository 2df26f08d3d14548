// Desired conditions for evaluation tests, built in one line each.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/kind/condition.hpp"

namespace tarv::test {

// Builds a freshness condition: max_age must be text Duration::parse accepts, as its result is
// taken with value() unchecked, and the interval is always one hour.
inline kind::DesiredCondition freshness(std::string name, const char* max_age,
                                        std::optional<std::string> column = {}) {
  kind::FreshnessCondition c;
  c.name = std::move(name);
  c.max_age = duration::Duration::parse(max_age).value();
  c.interval = duration::Duration::parse("1h").value();
  c.column = std::move(column);
  return c;
}

// Only name and query are set; every other field of the SQL condition keeps its default.
inline kind::DesiredCondition sql(std::string name, std::string query) {
  kind::SqlCondition c;
  c.name = std::move(name);
  c.query = std::move(query);
  return c;
}

// The whole argument list goes into run unchanged, and no environment is set.
inline kind::DesiredCondition command(std::string name, std::vector<std::string> run) {
  kind::CommandCondition c;
  c.name = std::move(name);
  c.run = std::move(run);
  return c;
}

}  // namespace tarv::test
