// The two dbt Cloud administrative API (v2) requests of the system: the
// account's jobs, mapped to the models they run, and the account's runs in
// progress. Each call reads the credentials file afresh and sends one GET
// through the engine's HTTP client (with the client's time-outs); the
// token goes only into the "Authorization" header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/dbt/cloud_error.hpp"
#include "runtime/dbt/cloud_mapping.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::dbt {

// One run in progress of a job the caller asked about.
struct RunningJob {
  std::int64_t job_id = 0;
  std::int64_t run_id = 0;
  std::string status;  // the run's `status_humanized`, quoted as data (escaped, bounded)
  bool operator==(const RunningJob&) const = default;
};

// Reads the credentials, lists the account's jobs
// ("https://{host}/api/v2/accounts/{id}/jobs/", first page only) and maps
// their steps to models. Credential failures come back unchanged; no
// answer is Request; a status outside 2xx ("HTTP 401 Unauthorized from
// {url}") or a body that is not a jobs list is UnexpectedResponse.
async::Task<Expected<JobMapping, DbtCloudError>> fetch_job_model_mapping(std::filesystem::path credentials_file);

// The runs in progress ("https://{host}/api/v2/accounts/{id}/runs/?status=3")
// whose job is among `job_ids`, in the answer's order (two runs of one job
// give two entries). An empty set returns at once without reading the
// file or sending anything. Failures as for the jobs request.
async::Task<Expected<std::vector<RunningJob>, DbtCloudError>> check_running_jobs_for_asset(
    std::filesystem::path credentials_file, JobIdSet job_ids);

// The RunningJobs error refusing a sync of `asset_name` while `running`
// (not empty) is in progress:
//   dbt Cloud has running jobs that include asset '{name}':
//     job-{id} ({status})      (one line per run)
//   Use --force to override.
DbtCloudError running_jobs_refusal(const std::string& asset_name, const std::vector<RunningJob>& running);

}  // namespace tarv::dbt
