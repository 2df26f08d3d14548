#include <gtest/gtest.h>

#include <map>

#include "runtime/warehouse/bigquery/connect.hpp"
#include "runtime/warehouse/bigquery/connection.hpp"

namespace warehouse_bigquery_connect_test {

using namespace tarv::kind::connection;
using namespace tarv::warehouse;
using namespace tarv::warehouse::bigquery;
namespace yaml = tarv::platform::yaml;

namespace {

ResolvedConnection::BigQuery resolved(std::optional<std::string> method, std::optional<std::string> keyfile,
                                      std::optional<std::uint32_t> timeout = std::nullopt) {
  return ResolvedConnection::BigQuery{"wh", "p", "d", std::nullopt, std::move(method), std::move(keyfile), timeout};
}

tarv::Expected<BigQueryConfig, ConnectionError> from(const std::map<std::string, yaml::Node>& output) {
  return from_output(dbt::AdapterConfig{"bigquery", output});
}

}  // namespace

TEST(BigQueryConnect, ResolvedMethods) {
  auto adc = config_from_resolved(resolved(std::nullopt, "key.json"));
  ASSERT_TRUE(adc);
  EXPECT_FALSE(adc->keyfile);  // oauth ignores a keyfile
  auto sa = config_from_resolved(resolved("service-account", "key.json"));
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->keyfile, "key.json");
  EXPECT_EQ(config_from_resolved(resolved("service-account", std::nullopt)).error().display(),
            "missing required field 'keyfile' in profile output");
  EXPECT_EQ(config_from_resolved(resolved("oauth-secrets", std::nullopt)).error().display(),
            "unsupported adapter type: bigquery auth method 'oauth-secrets'");
  EXPECT_EQ(config_from_resolved(resolved("OAuth", std::nullopt)).error().code, ConnectionError::Code::Unsupported);
}

TEST(BigQueryConnect, ResolvedTimeoutSaturates) {
  EXPECT_EQ(config_from_resolved(resolved(std::nullopt, std::nullopt, 4294967))->timeout_ms, 4294967000u);
  EXPECT_EQ(config_from_resolved(resolved(std::nullopt, std::nullopt, 4294968))->timeout_ms, 4294967295u);
  EXPECT_EQ(config_from_resolved(resolved(std::nullopt, std::nullopt, 4294967295u))->timeout_ms, 4294967295u);
  EXPECT_EQ(config_from_resolved(resolved(std::nullopt, std::nullopt, 0))->timeout_ms, 0u);
  EXPECT_FALSE(config_from_resolved(resolved(std::nullopt, std::nullopt))->timeout_ms);
}

TEST(BigQueryConnect, DbtOutput) {
  auto s = [](std::string t) { return yaml::Node::string(std::move(t)); };
  std::map<std::string, yaml::Node> out = {{"project", s("p")},
                                           {"dataset", s("d")},
                                           {"execution_project", s("x")},
                                           {"job_execution_timeout_seconds", yaml::Node::integer(300)}};
  auto c = from(out);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (BigQueryConfig{std::nullopt, "p", "x", "d", 300000u}));

  out["job_execution_timeout_seconds"] = s("300");
  EXPECT_FALSE(from(out)->timeout_ms);
  out["job_execution_timeout_seconds"] = yaml::Node::integer(-5);
  EXPECT_FALSE(from(out)->timeout_ms);
  out["job_execution_timeout_seconds"] = yaml::Node::floating(1.5);
  EXPECT_FALSE(from(out)->timeout_ms);
  out["job_execution_timeout_seconds"] = yaml::Node::integer(0);
  EXPECT_EQ(from(out)->timeout_ms, 0u);
  out["job_execution_timeout_seconds"] = yaml::Node::integer(4294968);
  EXPECT_EQ(from(out).error().display(), "invalid value for field 'job_execution_timeout_seconds' in profile output");
  out.erase("job_execution_timeout_seconds");

  out["execution_project"] = yaml::Node::integer(5);
  EXPECT_FALSE(from(out)->execution_project);

  out["method"] = s("oauth-secrets");
  EXPECT_FALSE(from(out)->keyfile);
  out["method"] = yaml::Node::integer(1);  // not text: oauth
  EXPECT_TRUE(from(out));
  out["method"] = s("service-account");
  EXPECT_EQ(from(out).error().display(), "missing required field 'keyfile' in profile output");
  out["keyfile"] = s("/k.json");
  EXPECT_EQ(from(out)->keyfile, "/k.json");
  out["method"] = s("external");
  EXPECT_EQ(from(out).error().display(), "unsupported adapter type: bigquery auth method 'external'");
}

TEST(BigQueryConnect, RequiredKeysInOrder) {
  EXPECT_EQ(from({}).error().display(), "missing required field 'project' in profile output");
  EXPECT_EQ(from({{"project", yaml::Node::integer(12345)}}).error().display(),
            "missing required field 'project' in profile output");
  EXPECT_EQ(from({{"project", yaml::Node::string("p")}}).error().display(),
            "missing required field 'dataset' in profile output");
}

TEST(BigQueryConnect, EachConnectionIsItsOwnClient) {
  BigQueryConfig config{std::nullopt, "p", std::nullopt, "d", std::nullopt};
  auto a = connect(config);
  auto b = connect(config);
  ASSERT_NE(a.get(), b.get());
  EXPECT_EQ(dynamic_cast<BigQueryConnection&>(*a).config(), config);
  EXPECT_EQ(a->sql_dialect(), tarv::platform::sql::Dialect::BigQuery);
}

}  // namespace warehouse_bigquery_connect_test
