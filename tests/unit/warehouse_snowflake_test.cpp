// The Snowflake client against an HTTPS fake of the SQL API: the signed
// request, the answers and every failure text.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/platform/crypto/encoding.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/util/outside_text.hpp"
#include "runtime/warehouse/snowflake/connect.hpp"
#include "runtime/warehouse/snowflake/connection.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"
#include "support/rs256_verify.hpp"
#include "support/test_keys.hpp"

namespace warehouse_snowflake_test {

namespace {

using nlohmann::json;
using tarv::Expected;
using tarv::warehouse::ConnectionError;
using tarv::warehouse::snowflake::SnowflakeConfig;
using tarv::warehouse::snowflake::SnowflakeConnection;
using tarv::test::HttpsFake;
using tarv::test::TempDir;

constexpr const char* kHost = "ab12345.eu-west-1.snowflakecomputing.com";

// Runs a shell command and gives its standard output.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Fixture {
  TempDir dir;
  std::string key_path;
  SnowflakeConfig config;

  explicit Fixture(const std::string& pem) {
    key_path = (dir / "rsa_key.p8").string();
    tarv::test::write_file(key_path, pem);
    config = SnowflakeConfig{"ab12345.eu-west-1", "etl_user", "ANALYTICS", "PUBLIC", "COMPUTE_WH", std::nullopt,
                             key_path};
  }
};

json statements_route(json responses) {
  return {{"method", "POST"}, {"path", "/api/v2/statements"}, {"responses", std::move(responses)}};
}

// block_on needs a default-constructible result: wrap the Expected.
tarv::async::Task<std::optional<Expected<json, ConnectionError>>> scalar(std::shared_ptr<SnowflakeConnection> c,
                                                                          std::string sql) {
  auto r = co_await c->query_scalar(std::move(sql));
  co_return r;
}

tarv::async::Task<std::optional<Expected<void, ConnectionError>>> execute(std::shared_ptr<SnowflakeConnection> c,
                                                                          std::string sql) {
  auto r = co_await c->execute_sql(std::move(sql));
  co_return r;
}

tarv::async::Task<std::optional<Expected<void, ConnectionError>>> load(std::shared_ptr<SnowflakeConnection> c) {
  std::vector<tarv::warehouse::Column> columns{{"a", tarv::warehouse::ColumnType::Text}};
  auto r = co_await c->load_jsonl("ds", "tbl", "/no/such/file.jsonl", columns);
  co_return r;
}

Expected<json, ConnectionError> run_scalar(const SnowflakeConfig& config, const std::string& sql = "SELECT 1") {
  tarv::async::Runtime runtime(2);
  auto c = std::make_shared<SnowflakeConnection>(config, tarv::platform::http::Client());
  return *runtime.block_on(scalar(c, sql));
}

Expected<void, ConnectionError> run_execute(const SnowflakeConfig& config, const std::string& sql = "DELETE") {
  tarv::async::Runtime runtime(2);
  auto c = std::make_shared<SnowflakeConnection>(config, tarv::platform::http::Client());
  return *runtime.block_on(execute(c, sql));
}

}  // namespace

TEST(SnowflakeConnection, SignsTheRequestWithTheKeyPairToken) {
  Fixture f(tarv::test::test_keys().rsa_pkcs8);
  HttpsFake fake({kHost});
  fake.script({statements_route({{{"status", 200}, {"json", {{"code", "090001"}, {"data", {{"2024-01-31"}}}}}}})});
  tarv::platform::time::FakeClock clock(tarv::platform::time::from_epoch_seconds(1700000000));

  auto r = run_scalar(f.config, "SELECT 'é'");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, json("2024-01-31"));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json& req = reqs[0];
  EXPECT_EQ(req["host"], kHost);
  EXPECT_EQ(req["path"], "/api/v2/statements");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_EQ(req["headers"]["accept"], "application/json");
  EXPECT_EQ(req["headers"]["x-snowflake-authorization-token-type"], "KEYPAIR_JWT");
  EXPECT_EQ(req["body"],
            R"({"statement":"SELECT 'é'","timeout":60,"database":"ANALYTICS","schema":"PUBLIC","warehouse":"COMPUTE_WH"})");

  // The fingerprint as the openssl command sees the key.
  std::string fingerprint =
      shell("openssl pkey -in '" + f.key_path + "' -pubout -outform DER | openssl dgst -sha256 -binary | openssl base64 -A");
  ASSERT_EQ(fingerprint.size(), 44u);
  std::string der = shell("openssl pkey -in '" + f.key_path + "' -pubout -outform DER");

  std::string auth = req["headers"]["authorization"];
  ASSERT_EQ(auth.rfind("Bearer ", 0), 0u);
  auto jwt = tarv::test::decode_jwt(auth.substr(7), der);
  EXPECT_TRUE(jwt.signature_ok);
  EXPECT_EQ(jwt.header, R"({"typ":"JWT","alg":"RS256"})");
  EXPECT_EQ(jwt.claims, R"({"iss":"AB12345-EU-WEST-1.ETL_USER.SHA256:)" + fingerprint +
                            R"(","sub":"AB12345-EU-WEST-1.ETL_USER","iat":1700000000,"exp":1700000060})");
}

TEST(SnowflakeConnection, RoleComesLastAndNamesAreUpperCasedInFull) {
  Fixture f(tarv::test::test_keys().rsa_pkcs8);
  f.config.role = "TRANSFORMER";
  f.config.user = "straße";
  HttpsFake fake({kHost});
  fake.script({statements_route({{{"status", 200}, {"json", json::object()}}})});
  ASSERT_TRUE(run_execute(f.config, "DELETE FROM t"));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"],
            R"({"statement":"DELETE FROM t","timeout":60,"database":"ANALYTICS","schema":"PUBLIC","warehouse":"COMPUTE_WH","role":"TRANSFORMER"})");
  std::string token = std::string(reqs[0]["headers"]["authorization"]).substr(7);
  auto claims = json::parse(tarv::test::decode_jwt(token, "").claims);
  EXPECT_EQ(claims["sub"], "AB12345-EU-WEST-1.STRASSE");
}

TEST(SnowflakeConnection, KeyFailuresSendNothing) {
  const auto& keys = tarv::test::test_keys();
  struct Case {
    std::optional<std::string> pem;  // none: no key file
    std::string prefix;
  };
  const Case cases[] = {
      {std::nullopt, "authentication failed: cannot read private key file: {path}: No such file or directory"},
      {keys.rsa_pkcs1, "authentication failed: cannot parse PKCS#8 private key: "},
      {keys.rsa_encrypted, "authentication failed: cannot parse PKCS#8 private key: "},
      {keys.ec_pkcs8, "authentication failed: cannot parse PKCS#8 private key: "},
      {std::string("-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n"),
       "authentication failed: cannot parse PKCS#8 private key: "},
  };
  HttpsFake fake({kHost});
  fake.script({statements_route({{{"status", 200}, {"json", {{"data", {{1}}}}}}})});
  for (const auto& c : cases) {
    Fixture f(c.pem.value_or(""));
    if (!c.pem) std::filesystem::remove(f.key_path);
    auto r = run_scalar(f.config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ConnectionError::Code::Auth);
    std::string prefix = c.prefix;
    if (auto at = prefix.find("{path}"); at != std::string::npos) prefix.replace(at, 6, f.key_path);
    EXPECT_EQ(r.error().display().rfind(prefix, 0), 0u) << r.error().display();
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST(SnowflakeConnection, AccountThatIsNotAHostLabelIsRefusedBeforeSigning) {
  Fixture f(tarv::test::test_keys().rsa_pkcs8);
  for (std::string account : {"evil.example.com/x?", "a@b", "acct:443", "", "a..b", ".a", "a b", "a\nb"}) {
    f.config.account = account;
    auto r = run_scalar(f.config);
    ASSERT_FALSE(r) << account;
    EXPECT_EQ(r.error().code, ConnectionError::Code::Auth);
    EXPECT_NE(r.error().detail.find("invalid Snowflake account identifier"), std::string::npos);
  }
  for (std::string account : {"ab12345", "myorg-my_account", "xy12345.us-east-2.aws"}) {
    EXPECT_TRUE(tarv::warehouse::snowflake::valid_account(account)) << account;
  }
}

TEST(SnowflakeConnection, ErrorStatusCarriesItsReasonAndBody) {
  Fixture f(tarv::test::test_keys().rsa_pkcs8);
  HttpsFake fake({kHost});
  std::string body = R"({"code":"390144","message":"JWT token is invalid."})";
  fake.script({statements_route({{{"status", 401}, {"body", body}}})});
  auto r = run_scalar(f.config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ConnectionError::query("Snowflake API returned 401 Unauthorized: " + body));
  EXPECT_EQ(fake.requests().size(), 1u);
  fake.script({statements_route({{{"status", 503}, {"body", ""}}})});
  EXPECT_EQ(run_execute(f.config).error().display(), "query failed: Snowflake API returned 503 Service Unavailable: ");
}

// What the answer says is quoted as data: escaped and bounded.
TEST(SnowflakeConnection, AnswersAreQuotedAsData) {
  Fixture f(tarv::test::test_keys().rsa_pkcs8);
  HttpsFake fake({kHost});
  fake.script({statements_route({{{"status", 502}, {"body", "<html>\n\x1b[2Jgone\r\n</html>\n"}}})});
  EXPECT_EQ(run_execute(f.config).error().display(),
            "query failed: Snowflake API returned 502 Bad Gateway: <html>\\n\\u001b[2Jgone\\r\\n</html>");
  fake.script({statements_route({{{"status", 200},
                                  {"json", {{"code", "000\n123"}, {"message", "boom\n\x1b]0;owned\x07"}}}}})});
  EXPECT_EQ(run_execute(f.config).error().display(), "query failed: Snowflake error 000\\n123: boom\\n\\u001b]0;owned\\u0007");
  fake.script({statements_route({{{"status", 400}, {"body", "x"}, {"repeat", 2'000'000}}})});
  const std::string text = run_execute(f.config).error().display();
  const std::string prefix = "query failed: Snowflake API returned 400 Bad Request: ";
  EXPECT_EQ(text.rfind(prefix + "xxx", 0), 0u);
  EXPECT_LE(text.size(), prefix.size() + tarv::util::kQuotedAnswerBytes);
  EXPECT_NE(text.find(" bytes cut]... "), std::string::npos);
}

TEST(SnowflakeConnection, AnswersOfSuccessfulRequests) {
  Fixture f(tarv::test::test_keys().rsa_pkcs8);
  HttpsFake fake({kHost});
  struct Case {
    json answer;
    std::optional<json> scalar;        // none: "query returned no rows"
    std::optional<std::string> exec;   // none: execute_sql succeeds
  };
  const Case cases[] = {
      {json::object(), std::nullopt, std::nullopt},
      {{{"code", "090001"}, {"data", {{nullptr, 2}}}}, json(nullptr), std::nullopt},
      {{{"code", "000123"}, {"message", "boom"}, {"data", {{{{"a", 1}}}}}}, json{{"a", 1}},
       "query failed: Snowflake error 000123: boom"},
      {{{"code", "000124"}, {"data", json::array()}}, std::nullopt, "query failed: Snowflake error 000124: "},
      {{{"code", nullptr}, {"message", nullptr}, {"data", {json::array()}}, {"other", 1}}, std::nullopt,
       std::nullopt},
      {{{"data", nullptr}, {"statementHandle", "x"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fake.script({statements_route({{{"status", 200}, {"json", c.answer}}})});
    auto s = run_scalar(f.config);
    if (c.scalar) {
      ASSERT_TRUE(s) << c.answer.dump() << ": " << s.error().display();
      EXPECT_EQ(*s, *c.scalar);
    } else {
      ASSERT_FALSE(s) << c.answer.dump();
      EXPECT_EQ(s.error(), ConnectionError::query("query returned no rows"));
    }
    auto e = run_execute(f.config);
    if (c.exec) {
      ASSERT_FALSE(e) << c.answer.dump();
      EXPECT_EQ(e.error().display(), *c.exec);
    } else {
      EXPECT_TRUE(e) << c.answer.dump() << ": " << e.error().display();
    }
  }
}

TEST(SnowflakeConnection, UnreadableSuccessfulAnswersAreParseFailures) {
  Fixture f(tarv::test::test_keys().rsa_pkcs8);
  HttpsFake fake({kHost});
  for (std::string body : {"not json", R"({"code":"1","code":"2"})", R"({"code":5})", R"({"data":[1]})", "[]",
                           R"({"data":{}})"}) {
    fake.script({statements_route({{{"status", 200}, {"body", body}}})});
    auto r = run_scalar(f.config);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().code, ConnectionError::Code::Query);
    EXPECT_EQ(r.error().detail.rfind("failed to parse Snowflake response: ", 0), 0u) << r.error().detail;
  }
}

TEST(SnowflakeConnection, NoResponseIsAnHttpError) {
  Fixture f(tarv::test::test_keys().rsa_pkcs8);
  const std::string unreachable = std::string(kHost) + ":443:127.0.0.1:1";
  tarv::test::ScopedEnv to("TARV_HTTP_CONNECT_TO", unreachable.c_str());
  auto r = run_scalar(f.config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ConnectionError::Code::Http);
}

TEST(SnowflakeConnection, FreshnessSql) {
  SnowflakeConfig config{"a", "u", "DB\"X", "PUBLIC", "WH", std::nullopt, "k"};
  SnowflakeConnection c(config, tarv::platform::http::Client());
  const std::string fmt = R"('YYYY-MM-DD"T"HH24:MI:SS.FF3"Z"')";
  auto info = [&](const std::string& schema, const std::string& table) {
    return "SELECT TO_CHAR(CONVERT_TIMEZONE('UTC', LAST_ALTERED), " + fmt +
           ") FROM \"DB\"\"X\".INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = '" + schema + "' AND TABLE_NAME = '" +
           table + "'";
  };
  EXPECT_EQ(c.freshness_sql("analytics.orders", std::nullopt).value(), info("analytics", "orders"));
  EXPECT_EQ(c.freshness_sql("orders", std::nullopt).value(), info("PUBLIC", "orders"));
  EXPECT_EQ(c.freshness_sql("a.b.c", std::nullopt).value(), info("a", "b.c"));
  EXPECT_EQ(c.freshness_sql("o'k.it's", std::nullopt).value(), info("o''k", "it''s"));
  // Snowflake reads backslash escapes inside '...': a backslash is doubled.
  EXPECT_EQ(c.freshness_sql("o\\'k.it\\", std::nullopt).value(), info("o\\\\''k", "it\\\\"));
  // A column's maximum goes through its epoch, which reads a TIMESTAMP_NTZ
  // as UTC whatever the session's time zone.
  auto of_column = [&](const std::string& column, const std::string& table) {
    return "SELECT TO_CHAR(TO_TIMESTAMP_NTZ(DATE_PART(EPOCH_MILLISECOND, MAX(" + column + ")), 3), " + fmt +
           ") FROM " + table;
  };
  EXPECT_EQ(c.freshness_sql("analytics.orders", std::string("updated_at")).value(),
            of_column("\"updated_at\"", "\"analytics.orders\""));
  EXPECT_EQ(c.freshness_sql("t\"x", std::string("c\"d")).value(), of_column("\"c\"\"d\"", "\"t\"\"x\""));
  EXPECT_EQ(c.sql_dialect(), tarv::platform::sql::Dialect::Snowflake);
  EXPECT_FALSE(c.max_concurrency());
}

TEST(SnowflakeConnection, LoadJsonlIsNotSupported) {
  Fixture f(tarv::test::test_keys().rsa_pkcs8);
  tarv::async::Runtime runtime(1);
  auto c = std::make_shared<SnowflakeConnection>(f.config, tarv::platform::http::Client());
  auto r = *runtime.block_on(load(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "query failed: Snowflake load_jsonl is not yet supported");
}

}  // namespace warehouse_snowflake_test
