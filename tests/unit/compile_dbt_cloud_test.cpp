// The dbt Cloud job mapping in compilation, against the HTTPS fake: which
// accounts are asked, how job ids reach the compiled assets, that a
// failing fetch writes nothing, and that the fetch also works where serve
// compiles, on a runtime's blocking pool.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines a
// coroutine frame's allocation into the test's driver.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// ... and a false maybe-uninitialized when it inlines the move of a result
// that cannot be default-constructed through the driver's wrapper.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/compile/compile.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"
#include "support/resources.hpp"

namespace compile_dbt_cloud_test {

namespace fs = std::filesystem;
namespace compile = tarv::compile;
using nlohmann::json;
using tarv::test::HttpsFake;
using tarv::test::read_file;
using tarv::test::resource_doc;
using tarv::test::TempDir;
using tarv::test::write_file;

namespace {

using Result = tarv::Expected<compile::CompileOutput, compile::CompileError>;

// Builds one route for the HTTPS fake: a GET on the account's jobs path, scripted with a single
// 200 answer whose "data" field holds the given jobs. For example, jobs_route("2", ...) answers
// "/api/v2/accounts/2/jobs/".
json jobs_route(const std::string& account, json jobs) {
  return {{"method", "GET"},
          {"path", "/api/v2/accounts/" + account + "/jobs/"},
          {"responses", {{{"status", 200}, {"json", {{"data", std::move(jobs)}}}}}}};
}

// One job as the jobs list carries it: job(21, {"dbt run -s orders"}) gives {"id": 21,
// "execute_steps": ["dbt run -s orders"]}. The steps decide which models a job is matched to, as
// the expected ids in the tests below show.
json job(int id, std::vector<std::string> steps) { return {{"id", id}, {"execute_steps", std::move(steps)}}; }

// A dbt Connection with profile shop. It gets a dbtCloud block naming the credentials file only
// when a path is given; the tests show that a connection without one causes no request at all.
std::string dbt_connection(const std::string& name, const std::optional<fs::path>& credentials) {
  std::string spec = "\n  type: dbt\n  profile: shop";
  if (credentials) spec += "\n  dbtCloud:\n    credentialsFile: " + credentials->string();
  return resource_doc("Connection", name, spec);
}

// An empty extra becomes " {}", an empty mapping, so an asset without settings is still a
// well-formed document.
std::string asset(const std::string& name, const std::string& extra) {
  return resource_doc("Asset", name, extra.empty() ? " {}" : extra);
}

// Each test starts with credentials files for account 1 and account 2, each with its own token and
// host. The fake is scripted with both accounts' jobs: account 1 has job 11 (orders, payments) and
// job 12 (+customers), and account 2 has job 21 (orders). Tests that need other answers script the
// fake again.
class CompileDbtCloud : public ::testing::Test {
 protected:
  CompileDbtCloud() {
    // The hosts written here are the two the fake serves, so a fetch for either account reaches
    // it.
    write_file(dir_ / "one.yml", "account-id: 1\ntoken-value: token-one\naccount-host: one.dbt.test\n");
    write_file(dir_ / "two.yml", "account-id: 2\ntoken-value: token-two\naccount-host: two.dbt.test\n");
    fake_.script({jobs_route("1", {job(11, {"dbt run -s orders", "dbt run -s payments"}),
                                   job(12, {"dbt build -s +customers"})}),
                  jobs_route("2", {job(21, {"dbt run -s orders"})})});
  }

  fs::path resources() const { return dir_ / "resources"; }
  fs::path target() const { return dir_ / "target"; }
  // Compiles the fixture's resources directory into its target; tests check both the returned
  // output and the files written.
  Result run() { return compile::compile(resources(), target(), std::nullopt); }

  // Job ids per asset name, as compiled (nothing for an asset without them).
  static std::map<std::string, std::optional<compile::JobIds>> ids(const compile::CompileOutput& out) {
    std::map<std::string, std::optional<compile::JobIds>> m;
    // Keyed by name, so comparisons do not depend on the order in which assets are compiled.
    for (const auto& a : out.assets) m[a.name] = a.dbt_cloud_job_ids;
    return m;
  }

  // Reads the asset's written YAML back, so a test checks what reaches the file as well as what
  // the compile returned. A file that does not parse fails the test and yields no ids.
  std::optional<compile::JobIds> ids_in_file(const std::string& name) const {
    auto read = compile::read_compiled_asset(read_file(target() / "assets" / (name + ".yaml")));
    EXPECT_TRUE(read) << read.error().display();
    return read ? read->spec.dbt_cloud_job_ids : std::nullopt;
  }

  TempDir dir_;
  // Serves only these two hosts, the ones the credentials files name.
  HttpsFake fake_{{"one.dbt.test", "two.dbt.test"}};
};

// The assets, in compilation's order: a plain dbt connection, then one
// naming two.yml, then one naming one.yml, then a DuckDB connection, then
// assets without a connection.
void write_workspace(const fs::path& resources, const fs::path& dir) {
  // Connection order matters: cloud_two's credentials come before cloud_one's, so account 2 is
  // asked first. Neither plain nor duck has dbt Cloud credentials, and neither causes a request.
  write_file(resources / "connections.yaml",
             dbt_connection("plain", std::nullopt) + "---\n" + dbt_connection("cloud_two", dir / "two.yml") + "---\n" +
                 dbt_connection("cloud_one", dir / "one.yml") + "---\n" +
                 resource_doc("Connection", "duck", "\n  type: duckdb\n  path: x.db"));
  // The assets cover each case: one on a connection without credentials, two on each account, one
  // on a DuckDB connection, and two with no connection whose models (orders, payments) do match
  // jobs of account 1.
  write_file(resources / "assets.yaml",
             asset("a_plain", "\n  connection: plain\n  modelName: orders") + "---\n" +
                 asset("b_customers", "\n  connection: cloud_two\n  modelName: customers") + "---\n" +
                 asset("b_orders", "\n  connection: cloud_two\n  modelName: orders") + "---\n" +
                 asset("c_orders", "\n  connection: cloud_one\n  modelName: orders") + "---\n" +
                 asset("c_customers", "\n  connection: cloud_one\n  modelName: customers") + "---\n" +
                 asset("d_orders", "\n  connection: duck\n  modelName: orders") + "---\n" + asset("orders", "") +
                 "---\n" + asset("shop.payments", "\n  modelName: payments"));
}

}  // namespace

// Each account is asked once, in the order its credentials are first met,
// with its own token; an asset gets only the jobs of its own connection's
// account, and none without dbt Cloud credentials in its connection.
TEST_F(CompileDbtCloud, EachAssetGetsTheJobsOfItsOwnConnectionsAccount) {
  write_workspace(resources(), dir_.path());
  auto out = run();
  ASSERT_TRUE(out) << out.error().display();

  // Two requests, one per account, although each account serves two assets.
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Account 2 comes first because cloud_two precedes cloud_one among the connections. Each request
  // carries "Token " followed by that file's token-value.
  EXPECT_EQ(requests[0]["host"], "two.dbt.test");
  EXPECT_EQ(requests[0]["path"], "/api/v2/accounts/2/jobs/");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Token token-two");
  EXPECT_EQ(requests[1]["host"], "one.dbt.test");
  EXPECT_EQ(requests[1]["path"], "/api/v2/accounts/1/jobs/");
  EXPECT_EQ(requests[1]["headers"]["authorization"], "Token token-one");

  using Ids = std::optional<compile::JobIds>;
  // Traced against the fixture's jobs: c_orders gets 11 ("dbt run -s orders"), c_customers gets 12
  // ("+customers") and b_orders gets 21. b_customers gets nothing because account 2's only job
  // runs orders. orders and shop.payments match models of job 11 but have no connection.
  const std::map<std::string, Ids> expected = {
      {"a_plain", std::nullopt},          {"b_customers", std::nullopt},      {"b_orders", compile::JobIds{21}},
      {"c_orders", compile::JobIds{11}},  {"c_customers", compile::JobIds{12}}, {"d_orders", std::nullopt},
      {"orders", std::nullopt},           {"shop.payments", std::nullopt}};
  EXPECT_EQ(ids(*out), expected);
  // The same ids must reach each asset's file.
  for (const auto& [name, want] : expected) EXPECT_EQ(ids_in_file(name), want) << name;
  // An asset without ids has no dbtCloudJobIds key at all in its file, not an empty list.
  EXPECT_EQ(read_file(target() / "assets" / "a_plain.yaml").find("dbtCloudJobIds"), std::string::npos);
}

// Two dbt projects on two accounts and a third project without dbt Cloud,
// each with a model `orders`: each generated asset gets its own account's
// jobs.
TEST_F(CompileDbtCloud, ModelsOfOneNameInProjectsOfDifferentAccounts) {
  // PATH is prefixed with the fake dbt directory so that command is found first. When PATH is
  // unset, /usr/bin:/bin follows the fake directory instead.
  const std::string fake_dbt = std::string(TARV_SOURCE_DIR) + "/tests/fakes/dbt";
  const char* path = std::getenv("PATH");
  tarv::test::ScopedEnv with_fake_dbt("PATH", (fake_dbt + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  std::string docs = dbt_connection("plain", std::nullopt) + "---\n" + dbt_connection("cloud_one", dir_ / "one.yml") +
                     "---\n" + dbt_connection("cloud_two", dir_ / "two.yml");
  // Each project is tied to a connection: shop to account 1, finance to account 2, and legacy to
  // one without credentials.
  const std::pair<const char*, const char*> projects[] = {{"shop", "cloud_one"}, {"finance", "cloud_two"}, {"legacy", "plain"}};
  for (const auto& [project, connection] : projects) {
    // Each manifest holds one model named orders, with unique id model.<project>.orders, so all
    // three projects yield an asset for a model called orders.
    write_file(dir_ / project / "manifest.json", std::string(R"({"nodes": {"model.)") + project +
                                                     R"(.orders": {"unique_id": "model.)" + project +
                                                     R"(.orders", "resource_type": "model", "package_name": ")" +
                                                     project + R"(", "name": "orders"}}})");
    // One DBT Origin per project, naming its connection and the directory that holds its manifest.
    docs += "---\n" + resource_doc("Origin", project,
                                   std::string("\n  type: DBT\n  connection: ") + connection +
                                       "\n  projectDir: " + (dir_ / project).string());
  }
  write_file(resources() / "dbt.yaml", docs);
  auto out = run();
  ASSERT_TRUE(out) << out.error().display();
  // Generated assets are named <project>.orders. Although all three models are called orders, shop
  // gets 11 from account 1's jobs, finance gets 21 from account 2's, and legacy gets none.
  EXPECT_EQ(ids(*out), (std::map<std::string, std::optional<compile::JobIds>>{{"shop.orders", compile::JobIds{11}},
                                                                              {"finance.orders", compile::JobIds{21}},
                                                                              {"legacy.orders", std::nullopt}}));
  // Still one request per account.
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(CompileDbtCloud, JobsOfSeveralStepsAndJobsMeetInOneSet) {
  // All three assets use one connection. orders and customers give no modelName and are matched by
  // their own names.
  write_file(resources() / "r.yaml", dbt_connection("cloud", dir_ / "one.yml") + "---\n" +
                                         asset("orders", "\n  connection: cloud") + "---\n" +
                                         asset("shop.payments", "\n  connection: cloud\n  modelName: payments") +
                                         "---\n" + asset("customers", "\n  connection: cloud"));
  // Replaces the fixture's script for account 1. Job 11 runs orders in two steps and job 12
  // selects orders+, so orders gets {11, 12}. Job 13 reaches shop.payments through --select
  // payments. Job 14's tag:customers does not match the customers asset, which gets nothing.
  fake_.script({jobs_route("1", {job(11, {"dbt run -s orders", "dbt test -s orders"}), job(12, {"dbt run -s orders+"}),
                                 job(13, {"dbt run --select payments"}), job(14, {"dbt run -s tag:customers"})})});
  auto out = run();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(ids(*out), (std::map<std::string, std::optional<compile::JobIds>>{
                           {"orders", compile::JobIds{11, 12}},
                           {"shop.payments", compile::JobIds{13}},
                           {"customers", std::nullopt}}));
  // The ids are written as a YAML block list under dbtCloudJobIds.
  EXPECT_NE(read_file(target() / "assets" / "shop.payments.yaml").find("dbtCloudJobIds:\n  - 13\n"), std::string::npos)
      << read_file(target() / "assets" / "shop.payments.yaml");
}

TEST_F(CompileDbtCloud, WithoutCredentialsNothingIsAsked) {
  write_file(resources() / "r.yaml",
             dbt_connection("plain", std::nullopt) + "---\n" + asset("orders", "\n  connection: plain"));
  auto out = run();
  ASSERT_TRUE(out) << out.error().display();
  // A connection without credentials sends no request.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_FALSE(out->assets[0].dbt_cloud_job_ids);
}

TEST_F(CompileDbtCloud, AnEmptyJobListGivesNoAssetJobIds) {
  write_workspace(resources(), dir_.path());
  // Both accounts answer with no jobs, listed in the order they are asked.
  fake_.script({jobs_route("2", json::array()), jobs_route("1", json::array())});
  auto out = run();
  ASSERT_TRUE(out) << out.error().display();
  // With no jobs, no asset gets ids, yet both accounts are still asked.
  for (const auto& a : out->assets) EXPECT_FALSE(a.dbt_cloud_job_ids) << a.name;
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(CompileDbtCloud, AFailingFetchLeavesTheTargetUntouched) {
  write_workspace(resources(), dir_.path());
  // Old target contents that a failing compile must leave exactly as they are.
  write_file(target() / "assets" / "orders.yaml", "old text");
  write_file(target() / "graph.json", "old graph");
  struct Case {
    std::string credentials;  // text of two.yml
    json answer;
    std::string message;
  };
  const std::string good = "account-id: 2\ntoken-value: token-two\naccount-host: two.dbt.test\n";
  // Each case breaks account 2, which is asked first, in one way: a non-numeric account-id, no
  // token-value, an HTTP 403, and a 200 whose body is not JSON. Each error message is checked in
  // full.
  const Case cases[] = {
      {"account-id: 2x\ntoken-value: t\naccount-host: two.dbt.test\n", json::object(),
       "dbt Cloud API error: account-id must be numeric, got: 2x"},
      {"account-id: 2\naccount-host: two.dbt.test\n", json::object(),
       "dbt Cloud API error: missing required field 'token-value' in credentials file"},
      {good, {{"status", 403}, {"json", json::object()}},
       "dbt Cloud API error: unexpected API response: HTTP 403 Forbidden from https://two.dbt.test/api/v2/accounts/2/jobs/"},
      {good, {{"status", 200}, {"body", "not json"}},
       "dbt Cloud API error: unexpected API response: error decoding response body: expected a dbt Cloud jobs list"},
  };
  for (const auto& c : cases) {
    write_file(dir_ / "two.yml", c.credentials);
    // A route with only a method, answering with the case's one response.
    fake_.script({{{"method", "GET"}, {"responses", json::array({c.answer})}}});
    auto out = run();
    ASSERT_FALSE(out);
    // Every case fails with the DbtCloud code and writes nothing: the old files keep their text
    // and no new asset file appears.
    EXPECT_EQ(out.error().code, compile::CompileError::Code::DbtCloud);
    EXPECT_EQ(out.error().display(), c.message);
    EXPECT_EQ(read_file(target() / "assets" / "orders.yaml"), "old text");
    EXPECT_EQ(read_file(target() / "graph.json"), "old graph");
    EXPECT_FALSE(fs::exists(target() / "assets" / "c_orders.yaml"));
  }

  // The second account failing fails the compile just as well.
  write_file(dir_ / "two.yml", good);
  // Account 2 is valid and scripted with an empty list, but account 1's file has no token-value.
  // That failure still fails the compile and leaves the target as it was.
  write_file(dir_ / "one.yml", "account-id: 1\naccount-host: one.dbt.test\n");
  fake_.script({jobs_route("2", json::array())});
  auto second = run();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "dbt Cloud API error: missing required field 'token-value' in credentials file");
  EXPECT_EQ(read_file(target() / "assets" / "orders.yaml"), "old text");
  EXPECT_FALSE(fs::exists(target() / "assets" / "c_orders.yaml"));

  // A credentials file that cannot be read fails with its path and the operating system's error.
  fs::remove(dir_ / "two.yml");
  auto missing = run();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "dbt Cloud API error: failed to read credentials file: " +
                                           (dir_ / "two.yml").string() + ": No such file or directory (os error 2)");
}

namespace {

// Compiles on a blocking-pool thread of the awaiting coroutine's runtime,
// as serve does, and reports which runtime that thread belongs to.
struct CompileOnPool {
  // The paths are held by value, so the job carries its own copies onto the pool thread.
  fs::path resources, target;
  std::pair<tarv::async::Runtime*, Result> operator()() const {
    // The runtime is looked up on the same thread that then compiles. Elements of a braced
    // initializer are evaluated left to right, so the lookup comes first.
    return {tarv::async::Runtime::of_blocking_thread(), compile::compile(resources, target, std::nullopt)};
  }
};

tarv::async::Task<std::pair<tarv::async::Runtime*, Result>> compile_on_pool(std::shared_ptr<tarv::async::BlockingPool> pool,
                                                                            CompileOnPool job) {
  // Hands the job to the blocking pool and suspends until the pool thread returns the pair.
  auto result = co_await tarv::async::spawn_blocking(std::move(pool), std::move(job));
  co_return result;
}

}  // namespace

TEST_F(CompileDbtCloud, FetchRunsOnTheRuntimeWhoseBlockingPoolCompiles) {
  write_workspace(resources(), dir_.path());
  tarv::async::Runtime rt(2);
  // block_on drives the coroutine to completion on rt. The pool passed is rt's own, so the
  // recorded owner must be &rt.
  auto [owner, out] = rt.block_on(compile_on_pool(rt.blocking(), CompileOnPool{resources(), target()}));
  EXPECT_EQ(owner, &rt);
  ASSERT_TRUE(out) << out.error().display();
  // The compile, including both dbt Cloud fetches, works from that pool thread and writes
  // c_orders' job 11.
  EXPECT_EQ(ids_in_file("c_orders"), compile::JobIds{11});
  EXPECT_EQ(fake_.requests().size(), 2u);
}

}  // namespace compile_dbt_cloud_test
