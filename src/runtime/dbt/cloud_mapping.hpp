// Which dbt models the jobs of a dbt Cloud account run, worked out from
// the jobs' step command lines.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarv::dbt {

using JobIdSet = std::set<std::int64_t>;

// Model name to the ids of the jobs that run it; every entry holds at
// least one id.
using JobMapping = std::unordered_map<std::string, JobIdSet>;

// One job as listed by dbt Cloud: its id and its step command lines.
struct JobData {
  std::int64_t id = 0;
  std::vector<std::string> execute_steps;
};

// The model names a command line selects: for every token "-s" or
// "--select" (exactly) followed by another token, the selector name of
// that one token (without its depth marks), unless it holds a colon (tag:,
// path:, source: and other methods) or has no name at all; in order of
// appearance, repeats kept. Tokens are split at Unicode white space.
// "--select=x", a second space-separated selector and "-s" as the last
// token give nothing; "a,b" is one name.
std::vector<std::string> extract_model_names_from_command(std::string_view command);

// Every model selected by some step of some job, with the ids of all jobs
// that select it.
JobMapping build_model_job_mapping(const std::vector<JobData>& jobs);

}  // namespace tarv::dbt
