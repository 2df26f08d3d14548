// The dbt Cloud job mapping in compilation, against the HTTPS fake: which
// credentials file is used, how job ids reach the compiled assets, that a
// failing fetch writes nothing, and that the fetch also works where serve
// compiles, on a runtime's blocking pool.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines a
// coroutine frame's allocation into the test's driver.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// ... and a false maybe-uninitialized when it inlines the move of a result
// that cannot be default-constructed through the driver's wrapper.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/compile/compile.hpp"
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

json jobs_route(const std::string& account, json jobs) {
  return {{"method", "GET"},
          {"path", "/api/v2/accounts/" + account + "/jobs/"},
          {"responses", {{{"status", 200}, {"json", {{"data", std::move(jobs)}}}}}}};
}

json job(int id, std::vector<std::string> steps) { return {{"id", id}, {"execute_steps", std::move(steps)}}; }

std::string dbt_connection(const std::string& name, const std::optional<fs::path>& credentials) {
  std::string spec = "\n  type: dbt\n  profile: shop";
  if (credentials) spec += "\n  dbtCloud:\n    credentialsFile: " + credentials->string();
  return resource_doc("Connection", name, spec);
}

std::string asset(const std::string& name, const std::string& extra) {
  return resource_doc("Asset", name, extra.empty() ? " {}" : extra);
}

class CompileDbtCloud : public ::testing::Test {
 protected:
  CompileDbtCloud() {
    write_file(dir_ / "one.yml", "account-id: 1\ntoken-value: token-one\naccount-host: one.dbt.test\n");
    write_file(dir_ / "two.yml", "account-id: 2\ntoken-value: token-two\naccount-host: two.dbt.test\n");
    fake_.script({jobs_route("1", {job(11, {"dbt run -s orders", "dbt run -s payments"}),
                                   job(12, {"dbt build -s +customers"})}),
                  jobs_route("2", {job(21, {"dbt run -s orders"})})});
  }

  fs::path resources() const { return dir_ / "resources"; }
  fs::path target() const { return dir_ / "target"; }
  Result run() { return compile::compile(resources(), target(), std::nullopt); }

  // Job ids per asset name, as compiled (nothing for an asset without them).
  static std::map<std::string, std::optional<compile::JobIds>> ids(const compile::CompileOutput& out) {
    std::map<std::string, std::optional<compile::JobIds>> m;
    for (const auto& a : out.assets) m[a.name] = a.dbt_cloud_job_ids;
    return m;
  }

  std::optional<compile::JobIds> ids_in_file(const std::string& name) const {
    auto read = compile::read_compiled_asset(read_file(target() / "assets" / (name + ".yaml")));
    EXPECT_TRUE(read) << read.error().display();
    return read ? read->spec.dbt_cloud_job_ids : std::nullopt;
  }

  TempDir dir_;
  HttpsFake fake_{{"one.dbt.test", "two.dbt.test"}};
};

// The assets, in compilation's order: a plain dbt connection, then one
// naming two.yml, then one naming one.yml.
void write_workspace(const fs::path& resources, const fs::path& dir) {
  write_file(resources / "connections.yaml", dbt_connection("plain", std::nullopt) + "---\n" +
                                                 dbt_connection("cloud_two", dir / "two.yml") + "---\n" +
                                                 dbt_connection("cloud_one", dir / "one.yml"));
  write_file(resources / "assets.yaml",
             asset("a_plain", "\n  connection: plain") + "---\n" +
                 asset("b_customers", "\n  connection: cloud_two\n  modelName: customers") + "---\n" +
                 asset("c_orders", "\n  connection: cloud_one\n  modelName: orders") + "---\n" +
                 asset("orders", "") + "---\n" + asset("shop.payments", "\n  modelName: payments") + "---\n" +
                 asset("customers_v2", ""));
}

}  // namespace

TEST_F(CompileDbtCloud, TheFirstCredentialsFileServesEveryAssetByModelName) {
  write_workspace(resources(), dir_.path());
  auto out = run();
  ASSERT_TRUE(out) << out.error().display();

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["host"], "two.dbt.test");
  EXPECT_EQ(requests[0]["path"], "/api/v2/accounts/2/jobs/");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Token token-two");

  using Ids = std::optional<compile::JobIds>;
  const std::map<std::string, Ids> expected = {{"a_plain", std::nullopt},       {"b_customers", std::nullopt},
                                               {"c_orders", compile::JobIds{21}}, {"orders", compile::JobIds{21}},
                                               {"shop.payments", std::nullopt},  {"customers_v2", std::nullopt}};
  EXPECT_EQ(ids(*out), expected);
  for (const auto& [name, want] : expected) EXPECT_EQ(ids_in_file(name), want) << name;
  EXPECT_EQ(read_file(target() / "assets" / "a_plain.yaml").find("dbtCloudJobIds"), std::string::npos);
}

TEST_F(CompileDbtCloud, JobsOfSeveralStepsAndJobsMeetInOneSet) {
  write_file(resources() / "r.yaml", dbt_connection("cloud", dir_ / "one.yml") + "---\n" +
                                         asset("orders", "\n  connection: cloud") + "---\n" +
                                         asset("shop.payments", "\n  modelName: payments") + "---\n" +
                                         asset("customers", ""));
  fake_.script({jobs_route("1", {job(11, {"dbt run -s orders", "dbt test -s orders"}), job(12, {"dbt run -s orders+"}),
                                 job(13, {"dbt run --select payments"}), job(14, {"dbt run -s tag:customers"})})});
  auto out = run();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(ids(*out), (std::map<std::string, std::optional<compile::JobIds>>{
                           {"orders", compile::JobIds{11, 12}},
                           {"shop.payments", compile::JobIds{13}},
                           {"customers", std::nullopt}}));
  EXPECT_NE(read_file(target() / "assets" / "shop.payments.yaml").find("dbtCloudJobIds:\n  - 13\n"), std::string::npos)
      << read_file(target() / "assets" / "shop.payments.yaml");
}

TEST_F(CompileDbtCloud, WithoutCredentialsNothingIsAsked) {
  write_file(resources() / "r.yaml",
             dbt_connection("plain", std::nullopt) + "---\n" + asset("orders", "\n  connection: plain"));
  auto out = run();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_FALSE(out->assets[0].dbt_cloud_job_ids);
}

TEST_F(CompileDbtCloud, AnEmptyJobListGivesNoAssetJobIds) {
  write_workspace(resources(), dir_.path());
  fake_.script({jobs_route("2", json::array())});
  auto out = run();
  ASSERT_TRUE(out) << out.error().display();
  for (const auto& a : out->assets) EXPECT_FALSE(a.dbt_cloud_job_ids) << a.name;
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(CompileDbtCloud, AFailingFetchLeavesTheTargetUntouched) {
  write_workspace(resources(), dir_.path());
  write_file(target() / "assets" / "orders.yaml", "old text");
  write_file(target() / "graph.json", "old graph");
  struct Case {
    std::string credentials;  // text of two.yml
    json answer;
    std::string message;
  };
  const std::string good = "account-id: 2\ntoken-value: token-two\naccount-host: two.dbt.test\n";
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
    fake_.script({{{"method", "GET"}, {"responses", json::array({c.answer})}}});
    auto out = run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, compile::CompileError::Code::DbtCloud);
    EXPECT_EQ(out.error().display(), c.message);
    EXPECT_EQ(read_file(target() / "assets" / "orders.yaml"), "old text");
    EXPECT_EQ(read_file(target() / "graph.json"), "old graph");
    EXPECT_FALSE(fs::exists(target() / "assets" / "c_orders.yaml"));
  }

  write_file(dir_ / "two.yml", "");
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
  fs::path resources, target;
  std::pair<tarv::async::Runtime*, Result> operator()() const {
    return {tarv::async::Runtime::of_blocking_thread(), compile::compile(resources, target, std::nullopt)};
  }
};

tarv::async::Task<std::pair<tarv::async::Runtime*, Result>> compile_on_pool(std::shared_ptr<tarv::async::BlockingPool> pool,
                                                                            CompileOnPool job) {
  auto result = co_await tarv::async::spawn_blocking(std::move(pool), std::move(job));
  co_return result;
}

}  // namespace

TEST_F(CompileDbtCloud, FetchRunsOnTheRuntimeWhoseBlockingPoolCompiles) {
  write_workspace(resources(), dir_.path());
  tarv::async::Runtime rt(2);
  auto [owner, out] = rt.block_on(compile_on_pool(rt.blocking(), CompileOnPool{resources(), target()}));
  EXPECT_EQ(owner, &rt);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(ids_in_file("orders"), compile::JobIds{21});
  EXPECT_EQ(fake_.requests().size(), 1u);
}

}  // namespace compile_dbt_cloud_test
