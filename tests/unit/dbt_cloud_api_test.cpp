// The two dbt Cloud requests against the HTTPS fake: URLs, headers,
// decoding, error answers, and the refusal message of the sync guard.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines a
// coroutine frame's allocation into the test's driver.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// ... and a false maybe-uninitialized when it inlines the move of a result
// that cannot be default-constructed through the driver's wrapper.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/dbt/cloud_api.hpp"
#include "runtime/util/outside_text.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"

namespace dbt_cloud_api_test {

using nlohmann::json;
using tarv::dbt::check_running_jobs_for_asset;
using tarv::dbt::fetch_job_model_mapping;
using tarv::dbt::JobIdSet;
using tarv::dbt::JobMapping;
using tarv::dbt::RunningJob;
using tarv::test::HttpsFake;
using tarv::test::run_task;
using tarv::test::TempDir;
using tarv::test::write_file;
namespace fs = std::filesystem;

namespace {

// The host must match both the host the fake serves and the account-host in the credentials file.
constexpr const char* kHost = "acme.us1.dbt.com";
// The token is searched for in every error display to check that it never appears there.
constexpr const char* kToken = "dbtc_secret_token";
// HTTP error messages end with the full request URL, here built from host and account 4321.
const std::string kJobsUrl = std::string("https://") + kHost + "/api/v2/accounts/4321/jobs/";
// The runs URL carries the status=3 query, while the scripted route names the path without it.
const std::string kRunsUrl = std::string("https://") + kHost + "/api/v2/accounts/4321/runs/?status=3";

// A scripted fake route: method, path and the list of answers to give.
json route(const std::string& path, json responses) {
  return {{"method", "GET"}, {"path", path}, {"responses", std::move(responses)}};
}

// Sends the body as JSON. Cases that need raw or broken text use a "body" string instead of
// "json".
json answer(int status, json body) { return {{"status", status}, {"json", std::move(body)}}; }

// Each test gets a fresh TempDir with a valid credentials file and a fake that answers for kHost.
class DbtCloudApi : public ::testing::Test {
 protected:
  DbtCloudApi() {
    // The credentials YAML keys are account-id, token-value and account-host. Tests overwrite the
    // file to provoke credential failures.
    write_file(credentials(), std::string("account-id: 4321\ntoken-value: ") + kToken + "\naccount-host: " + kHost + "\n");
  }

  fs::path credentials() const { return dir_ / "dbt_cloud.yml"; }

  // The jobs request answered with `response`.
  tarv::Expected<JobMapping, tarv::dbt::DbtCloudError> jobs(const json& response) {
    // Scripts a single route with one answer, then runs the request coroutine to completion
    // through run_task.
    fake_.script({route("/api/v2/accounts/4321/jobs/", json::array({response}))});
    return run_task(fetch_job_model_mapping(credentials()));
  }

  tarv::Expected<std::vector<RunningJob>, tarv::dbt::DbtCloudError> runs(const json& response, JobIdSet ids) {
    fake_.script({route("/api/v2/accounts/4321/runs/", json::array({response}))});
    return run_task(check_running_jobs_for_asset(credentials(), std::move(ids)));
  }

  TempDir dir_;
  HttpsFake fake_{{kHost}};
};

}  // namespace

TEST_F(DbtCloudApi, JobsRequestAndMapping) {
  // The expected mapping is just "orders" → {11, 12}. "dbt seed" adds nothing, job 13 without
  // execute_steps adds nothing, and the extra top-level key is tolerated.
  auto mapping = jobs(answer(200, {{"data",
                                     {{{"id", 11}, {"execute_steps", {"dbt seed", "dbt run -s +orders"}}},
                                      {{"id", 12}, {"execute_steps", {"dbt run --select orders customers"}}},
                                      {{"id", 13}, {"name", "no steps"}}}},
                                    {"extra", true}}));
  ASSERT_TRUE(mapping) << mapping.error().display();
  EXPECT_EQ(*mapping, (JobMapping{{"orders", JobIdSet{11, 12}}}));

  // Exactly one GET is expected, with a "Token " authorization header, a JSON content type and an
  // empty body.
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["host"], kHost);
  EXPECT_EQ(requests[0]["path"], "/api/v2/accounts/4321/jobs/");
  EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Token ") + kToken);
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[0]["body"], "");
}

TEST_F(DbtCloudApi, EmptyJobListGivesAnEmptyMapping) {
  auto mapping = jobs(answer(200, {{"data", json::array()}}));
  ASSERT_TRUE(mapping) << mapping.error().display();
  EXPECT_TRUE(mapping->empty());
}

TEST_F(DbtCloudApi, ErrorAnswersAndUnreadableBodies) {
  struct Case {
    json response;
    std::string message;
  };
  // Every body that cannot be decoded collapses into this one message, with no detail about what
  // was wrong.
  const std::string undecodable = "unexpected API response: error decoding response body: expected a dbt Cloud jobs list";
  // Status texts use the standard reason phrase, and 599 has none. An id must be an integer within
  // i64: 1.5, 1e3 (a C++ double, sent as a float), "7" and 2^63 are all refused. A null
  // execute_steps is refused, though a missing one is accepted. A repeated key is refused too.
  const Case cases[] = {
      {answer(401, {{"status", {{"code", 401}}}}), "unexpected API response: HTTP 401 Unauthorized from " + kJobsUrl},
      {answer(503, json::object()), "unexpected API response: HTTP 503 Service Unavailable from " + kJobsUrl},
      {answer(599, json::object()), "unexpected API response: HTTP 599 <unknown status code> from " + kJobsUrl},
      {{{"status", 200}, {"body", "<html>"}}, undecodable},
      {answer(200, json::object()), undecodable},                                        // no data
      {answer(200, {{"data", {{{"execute_steps", json::array()}}}}}), undecodable},      // a job without id
      {answer(200, {{"data", {{{"id", 1.5}}}}}), undecodable},                           // not an integer
      {answer(200, {{"data", {{{"id", 1e3}}}}}), undecodable},
      {answer(200, {{"data", {{{"id", "7"}}}}}), undecodable},
      {answer(200, {{"data", {{{"id", 9223372036854775807ull + 1}}}}}), undecodable},   // beyond i64
      {answer(200, {{"data", {{{"id", 1}, {"execute_steps", nullptr}}}}}), undecodable},
      {{{"status", 200}, {"body", "{\"data\": [], \"data\": []}"}}, undecodable},        // a key twice
  };
  for (const auto& c : cases) {
    auto r = jobs(c.response);
    ASSERT_FALSE(r) << c.response.dump();
    EXPECT_EQ(r.error().code, tarv::dbt::DbtCloudError::Code::UnexpectedResponse);
    EXPECT_EQ(r.error().display(), c.message) << c.response.dump();
    // No message may contain the token, whatever the answer was.
    EXPECT_EQ(r.error().display().find(kToken), std::string::npos);
  }
}

TEST_F(DbtCloudApi, NoAnswerIsARequestFailure) {
  // Port 1 of the loopback address: nothing listens there.
  tarv::test::ScopedEnv nowhere("TARV_HTTP_CONNECT_TO", (std::string(kHost) + ":443:127.0.0.1:1").c_str());
  auto r = run_task(fetch_job_model_mapping(credentials()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, tarv::dbt::DbtCloudError::Code::Request);
  // Only the prefix is checked because the underlying connection error text can vary.
  EXPECT_EQ(r.error().display().rfind("API request failed: ", 0), 0u) << r.error().display();
  EXPECT_EQ(r.error().display().find(kToken), std::string::npos);
}

TEST_F(DbtCloudApi, CredentialFailuresComeBackUnchangedWithoutARequest) {
  // Account id "12a" fails credential reading. Both calls return that error as is, before any
  // request.
  write_file(credentials(), "account-id: 12a\ntoken-value: t\naccount-host: h\n");
  auto r = run_task(fetch_job_model_mapping(credentials()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "account-id must be numeric, got: 12a");
  auto running = run_task(check_running_jobs_for_asset(credentials(), JobIdSet{1}));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().display(), "account-id must be numeric, got: 12a");
  EXPECT_TRUE(fake_.requests().empty());
}

// A token that holds a line break never reaches dbt Cloud as a header of
// its own, and the refusal does not show it.
TEST_F(DbtCloudApi, ATokenWithALineBreakIsRefusedUnsent) {
  // The double-quoted YAML escape turns the token into text that holds CR LF followed by a
  // header-like line.
  write_file(credentials(), std::string("account-id: 4321\ntoken-value: \"abc\\r\\nX-Injected: yes\"\naccount-host: ") +
                                kHost + "\n");
  // Both routes are scripted, so an empty request list below shows that the header check stopped
  // sending, not a missing route.
  fake_.script({route("/api/v2/accounts/4321/jobs/", json::array({answer(200, {{"data", json::array()}})})),
                route("/api/v2/accounts/4321/runs/", json::array({answer(200, {{"data", json::array()}})}))});
  const std::string refusal =
      "API request failed: invalid value of HTTP header 'Authorization': it holds a line break or NUL character";
  auto mapping = run_task(fetch_job_model_mapping(credentials()));
  ASSERT_FALSE(mapping);
  EXPECT_EQ(mapping.error().code, tarv::dbt::DbtCloudError::Code::Request);
  EXPECT_EQ(mapping.error().display(), refusal);
  auto running = run_task(check_running_jobs_for_asset(credentials(), JobIdSet{1}));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().display(), refusal);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(DbtCloudApi, RunningRunsOfTheGivenJobsInAnswerOrder) {
  // Only runs whose job is in the set are kept, in answer order. A run without job_id counts as
  // job 0 and matches because 0 is in the set. A missing status gives "". Run 101 (job 8) is
  // dropped.
  auto running = runs(answer(200, {{"data",
                                     {{{"id", 100}, {"job_id", 7}, {"status_humanized", "Running"}},
                                      {{"id", 101}, {"job_id", 8}, {"status_humanized", "Running"}},
                                      {{"id", 102}, {"job_id", 7}, {"status_humanized", "Starting"}},
                                      {{"id", 103}, {"status_humanized", "Queued"}},
                                      {{"id", 104}, {"job_id", 9}}}}}),
                      JobIdSet{7, 9, 0});
  ASSERT_TRUE(running) << running.error().display();
  // RunningJob holds the job id, the run id and the status, in that order.
  EXPECT_EQ(*running, (std::vector<RunningJob>{{7, 100, "Running"}, {7, 102, "Starting"}, {0, 103, "Queued"}, {9, 104, ""}}));

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/v2/accounts/4321/runs/?status=3");
  EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Token ") + kToken);
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");

  // A run whose job is outside the set gives an empty list, not an error.
  auto none = runs(answer(200, {{"data", {{{"id", 1}, {"job_id", 5}}}}}), JobIdSet{7});
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
}

// A run's status goes into the refusal's text: it is quoted as data.
TEST_F(DbtCloudApi, ARunStatusIsQuotedAsData) {
  // The status holds a newline, a terminal escape sequence, the token and 5000 filler bytes.
  auto running = runs(answer(200, {{"data",
                                     {{{"id", 100}, {"job_id", 7},
                                       {"status_humanized", std::string("Running\n\x1b[2J ") + kToken + " " +
                                                                std::string(5000, 'x')}}}}}),
                      JobIdSet{7});
  ASSERT_TRUE(running) << running.error().display();
  ASSERT_EQ(running->size(), 1u);
  const std::string status = running->front().status;
  EXPECT_EQ(status.rfind("Running\\n\\u001b[2J [redacted] xxx", 0), 0u) << status;
  EXPECT_LE(status.size(), tarv::util::kQuotedAnswerBytes);
  // A refusal built from the quoted status carries neither the token nor a raw ESC.
  const std::string refusal = tarv::dbt::running_jobs_refusal("a", *running).display();
  EXPECT_EQ(refusal.find(kToken), std::string::npos);
  EXPECT_EQ(refusal.find('\x1b'), std::string::npos);
}

TEST_F(DbtCloudApi, RunsErrors) {
  // Run errors name the runs URL, query included.
  auto refused = runs(answer(401, json::object()), JobIdSet{7});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "unexpected API response: HTTP 401 Unauthorized from " + kRunsUrl);
  // A run without an id makes the whole runs answer undecodable.
  auto bad = runs(answer(200, {{"data", {{{"job_id", 7}}}}}), JobIdSet{7});  // a run without id
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "unexpected API response: error decoding response body: expected a dbt Cloud runs list");
}

TEST_F(DbtCloudApi, NoJobIdsAsksNothingAndReadsNoFile) {
  // With an empty JobIdSet the call returns an empty list at once. The credentials path does not
  // exist and no request is made, so neither is touched.
  auto r = run_task(check_running_jobs_for_asset(dir_ / "missing.yml", JobIdSet{}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(fake_.requests().empty());
}

TEST(DbtCloudRefusal, OneLinePerRunningJob) {
  // The display is one header naming the asset, then one "job-<id> (<status>)" line per run,
  // keeping repeats of a job, then the --force hint.
  auto e = tarv::dbt::running_jobs_refusal("shop.orders", {{7, 100, "Running"}, {7, 102, "Starting"}});
  EXPECT_EQ(e.code, tarv::dbt::DbtCloudError::Code::RunningJobs);
  EXPECT_EQ(e.display(),
            "dbt Cloud has running jobs that include asset 'shop.orders':\n"
            "  job-7 (Running)\n"
            "  job-7 (Starting)\n"
            "Use --force to override.");
}

}  // namespace dbt_cloud_api_test
