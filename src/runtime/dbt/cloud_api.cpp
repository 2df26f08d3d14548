#include "runtime/dbt/cloud_api.hpp"

#include <utility>

#include "runtime/async/runtime.hpp"
#include "runtime/dbt/cloud_credentials.hpp"
#include "runtime/kind/name_rule.hpp"
#include "runtime/platform/http/client.hpp"
#include "runtime/platform/json/record.hpp"
#include "runtime/util/outside_text.hpp"

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarv::dbt {

namespace http = platform::http;
namespace json = platform::json;

namespace {

struct RunData {
  std::int64_t id = 0;
  std::int64_t job_id = 0;
  std::string status_humanized;
};

struct JobsResponse {
  std::vector<JobData> data;
};

struct RunsResponse {
  std::vector<RunData> data;
};

}  // namespace

// Found by argument-dependent lookup from the vector readers.
json::Result<void> decode(const json::Node& n, JobData& out) {
  return json::decode_struct(n, "struct JobData",
                             {json::field("id", out.id), json::defaulted("execute_steps", out.execute_steps)});
}

namespace {

json::Result<void> decode(const json::Node& n, RunData& out) {
  return json::decode_struct(n, "struct RunData",
                             {json::field("id", out.id), json::defaulted("job_id", out.job_id),
                              json::defaulted("status_humanized", out.status_humanized)});
}

json::Result<void> decode(const json::Node& n, JobsResponse& out) {
  return json::decode_struct(n, "struct JobsResponse", {json::field("data", out.data)});
}

json::Result<void> decode(const json::Node& n, RunsResponse& out) {
  return json::decode_struct(n, "struct RunsResponse", {json::field("data", out.data)});
}

DbtCloudError unexpected(std::string text) {
  return DbtCloudError{DbtCloudError::Code::UnexpectedResponse, std::move(text)};
}

// Job and run lists of a large account run to megabytes.
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

// "https://{host}/api/v2/accounts/{id}/{tail}". The host and the id were
// checked to hold nothing that could change the URL's shape.
std::string account_url(const DbtCloudCredentials& credentials, const char* tail) {
  return "https://" + credentials.account_host + "/api/v2/accounts/" + credentials.account_id + "/" + tail;
}

// Sends the GET and decodes a 2xx answer as `Body`. `what` names the body
// in the decode failure, which says what was expected rather than which
// field was wrong.
template <class Body>
async::Task<Expected<Body, DbtCloudError>> get(DbtCloudCredentials credentials, std::string url, std::string what) {
  http::Request request = http::Request::get(url);
  request.header("Authorization", "Token " + credentials.token);
  request.header("Content-Type", "application/json");
  const http::Client client(http::ClientOptions{.max_body_bytes = kMaxAnswerBytes});
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(DbtCloudError{DbtCloudError::Code::Request, response.error().display()});
  if (!response->success()) {
    std::string_view reason = http::reason_phrase(response->status);
    co_return fail(unexpected("HTTP " + std::to_string(response->status) + " " +
                              std::string(reason.empty() ? "<unknown status code>" : reason) + " from " + url));
  }
  auto body = json::read_text<Body>(response->body);
  if (!body) co_return fail(unexpected(http::decode_error("expected " + what).display()));
  co_return std::move(body).value();
}

}  // namespace

async::Task<Expected<JobMapping, DbtCloudError>> fetch_job_model_mapping(std::filesystem::path credentials_file) {
  auto credentials = read_token(credentials_file);
  if (!credentials) co_return fail(std::move(credentials).error());
  std::string url = account_url(*credentials, "jobs/");
  auto jobs = co_await get<JobsResponse>(std::move(credentials).value(), std::move(url), "a dbt Cloud jobs list");
  if (!jobs) co_return fail(std::move(jobs).error());
  co_return build_model_job_mapping(jobs->data);
}

async::Task<Expected<std::vector<RunningJob>, DbtCloudError>> check_running_jobs_for_asset(
    std::filesystem::path credentials_file, JobIdSet job_ids) {
  if (job_ids.empty()) co_return std::vector<RunningJob>{};
  auto credentials = read_token(credentials_file);
  if (!credentials) co_return fail(std::move(credentials).error());
  std::string url = account_url(*credentials, "runs/?status=3");
  const std::string token = credentials->token;
  auto runs = co_await get<RunsResponse>(std::move(credentials).value(), std::move(url), "a dbt Cloud runs list");
  if (!runs) co_return fail(std::move(runs).error());
  std::vector<RunningJob> running;
  for (RunData& run : runs->data) {
    // The status goes into the refusal's text: quoted as data.
    if (job_ids.count(run.job_id))
      running.push_back(RunningJob{run.job_id, run.id, util::quote_answer(run.status_humanized, {token})});
  }
  co_return running;
}

DbtCloudError running_jobs_refusal(const std::string& asset_name, const std::vector<RunningJob>& running) {
  std::string text = "dbt Cloud has running jobs that include asset " + kind::quoted_name(asset_name) + ":";
  for (const RunningJob& job : running) text += "\n  job-" + std::to_string(job.job_id) + " (" + job.status + ")";
  text += "\nUse --force to override.";
  return DbtCloudError{DbtCloudError::Code::RunningJobs, std::move(text)};
}

}  // namespace tarv::dbt
