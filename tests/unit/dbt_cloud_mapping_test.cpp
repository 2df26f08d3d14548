// From dbt Cloud job steps to the models they run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/dbt/cloud_mapping.hpp"

namespace dbt_cloud_mapping_test {

using tarv::dbt::build_model_job_mapping;
using tarv::dbt::extract_model_names_from_command;
using tarv::dbt::JobData;
using tarv::dbt::JobIdSet;
using tarv::dbt::JobMapping;

// Only the single token after -s or --select is taken, even when it is itself a flag. Graph
// operators (+, n+, +n) are stripped from its ends, and a bare + leaves nothing. Selectors with a
// method prefix (tag:, path:, source:) are dropped. --select=value, -m, --models and -S give
// nothing. Tokens split on Unicode spaces as well as ASCII ones. Repeats are kept in order, and no
// leading "dbt" is needed.
TEST(DbtCloudMapping, ModelNamesOfOneCommand) {
  struct Case {
    const char* command;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"dbt run -s +orders+", {"orders"}},
      {"dbt run --select 2+orders+1", {"orders"}},
      {"dbt run -s orders+3", {"orders"}},
      {"dbt build --select tag:nightly", {}},
      {"dbt run -s path:models/x source:raw.orders", {}},
      {"dbt run -s", {}},
      {"dbt run --select a b", {"a"}},
      {"dbt run --select a,b", {"a,b"}},
      {"dbt run --select=orders", {}},
      {"dbt run -m orders --models x -S y", {}},
      {"dbt run -s +", {}},
      {"dbt run -s @orders", {"@orders"}},
      {"dbt run -s a+b", {"a+b"}},
      {"run -s x -s y --select x", {"x", "y", "x"}},
      {"dbt run -s -s x", {"-s"}},  // the token after a flag is always its value
      {"  dbt\trun \n --select\u00a0orders\u2003-s  customers  ", {"orders", "customers"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_model_names_from_command(c.command), c.names) << c.command;
}

// Each model maps to the set of ids of jobs whose steps name it. Only selected names count, so
// customers in job 1's test step is not a model. Negative ids are kept. Jobs with no steps, or no
// named model, add nothing.
TEST(DbtCloudMapping, JobsGroupedByModel) {
  const std::vector<JobData> jobs = {
      {1, {"dbt seed", "dbt run -s orders", "dbt test -s orders customers"}},
      {2, {"dbt run -s +orders", "dbt run --select payments"}},
      {3, {}},
      {-4, {"dbt run -s payments"}},
  };
  JobMapping expected = {{"orders", JobIdSet{1, 2}}, {"payments", JobIdSet{2, -4}}};
  EXPECT_EQ(build_model_job_mapping(jobs), expected);
  EXPECT_TRUE(build_model_job_mapping({}).empty());
  EXPECT_TRUE(build_model_job_mapping({{9, {}}}).empty());
}

}  // namespace dbt_cloud_mapping_test
