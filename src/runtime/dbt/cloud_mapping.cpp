/*
 * Finds which dbt Cloud jobs run which models. Each step command line is split into tokens, and
 * the token after every "-s" or "--select" is parsed as a selector. Each plain model name then
 * becomes a map key whose value is the set of ids of the jobs that select it.
 */
#include "runtime/dbt/cloud_mapping.hpp"

#include "runtime/compile/select.hpp"
#include "runtime/util/unicode.hpp"

namespace tarv::dbt {

std::vector<std::string> extract_model_names_from_command(std::string_view command) {
  const std::vector<std::string_view> tokens = util::split_white_space(command);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // A trailing "-s" has no operand, so it is passed over rather than read past the end.
    if ((tokens[i] != "-s" && tokens[i] != "--select") || i + 1 == tokens.size()) continue;
    ++i;
    auto selector = compile::select::parse_selector(tokens[i]);
    if (!selector || selector->name.find(':') != std::string_view::npos) continue;
    names.emplace_back(selector->name);
  }
  return names;
}

JobMapping build_model_job_mapping(const std::vector<JobData>& jobs) {
  JobMapping mapping;
  for (const JobData& job : jobs) {
    for (const std::string& step : job.execute_steps) {
      // Ids go into a std::set, so a job that selects a model in two steps is listed once.
      for (std::string& model : extract_model_names_from_command(step)) mapping[std::move(model)].insert(job.id);
    }
  }
  return mapping;
}

}  // namespace tarv::dbt
