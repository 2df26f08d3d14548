/*
 * Tests connection resolution and the stored connection form. resolve_connection_by_name finds a
 * name in a ConnectionMap and copies that spec's fields into a ResolvedConnection variant carrying
 * the name. to_yaml writes that form, and read_resolved_connection reads a YAML node back.
 * round_trip chains writing, load_single and reading so tests can compare whole values;
 * read_message reduces a read to its error text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/kind/connection/resolved.hpp"
#include "runtime/platform/yaml/stream.hpp"
#include "runtime/platform/yaml/write.hpp"
#include "support/env.hpp"

namespace kind_connection_resolved_test {

namespace yaml = tarv::platform::yaml;
using namespace tarv::kind::connection;

namespace {

// A Dbt spec with profile "prof", no target, no profiles directory, and the given cloud part.
ConnectionSpec dbt_spec(std::optional<DbtCloudSpec> cloud) {
  return ConnectionSpec{ConnectionSpec::Dbt{"prof", std::nullopt, std::nullopt, std::move(cloud)}};
}

// Failures are recorded with EXPECT instead of ending the test. On failure it returns a default
// ResolvedConnection, so the caller's equality check fails too.
ResolvedConnection round_trip(const ResolvedConnection& c) {
  std::string text = yaml::write(to_yaml(c));
  auto node = yaml::load_single(text);
  EXPECT_TRUE(node) << text;
  auto back = read_resolved_connection(*node);
  EXPECT_TRUE(back) << text << (back ? "" : back.error().display());
  return back ? *back : ResolvedConnection{};
}

// Returns "" on success. Syntax errors get a "syntax: " prefix to tell them apart from read
// errors.
std::string read_message(const std::string& text) {
  auto node = yaml::load_single(text);
  if (!node) return "syntax: " + node.error().message;
  auto c = read_resolved_connection(*node);
  return c ? "" : c.error().message;
}

}  // namespace

// Lookup is case-sensitive: "Warehouse" does not match "warehouse", and the message is the same
// one an empty map gives.
TEST(ResolveConnection, UnknownNamesFail) {
  ConnectionMap one{{"Warehouse", ConnectionSpec{ConnectionSpec::DuckDb{"w.duckdb"}}}};
  for (const ConnectionMap& map : {one, ConnectionMap{}}) {
    auto r = resolve_connection_by_name("warehouse", map);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unresolved reference: Connection 'warehouse' not found");
  }
}

// The map key becomes each variant's leading name field. An empty dataset string is copied as it
// is, not turned into absent, and a timeout of 0 is kept.
TEST(ResolveConnection, CopiesEveryFieldUnderTheName) {
  ConnectionMap map{
      {"bq", ConnectionSpec{ConnectionSpec::BigQuery{"p", "", std::nullopt, "oauth", "k.json", 0}}},
      {"sf", ConnectionSpec{ConnectionSpec::Snowflake{"a", "u", "d", "s", "w", std::nullopt, "k.pem"}}},
      {"duck", ConnectionSpec{ConnectionSpec::DuckDb{"db.duckdb"}}},
      {"dbt", ConnectionSpec{ConnectionSpec::Dbt{"prof", "dev", "dir", std::nullopt}}},
  };
  EXPECT_EQ(*resolve_connection_by_name("bq", map),
            (ResolvedConnection{ResolvedConnection::BigQuery{"bq", "p", "", std::nullopt, "oauth", "k.json", 0}}));
  EXPECT_EQ(*resolve_connection_by_name("sf", map),
            (ResolvedConnection{ResolvedConnection::Snowflake{"sf", "a", "u", "d", "s", "w", std::nullopt, "k.pem"}}));
  EXPECT_EQ(*resolve_connection_by_name("duck", map),
            (ResolvedConnection{ResolvedConnection::DuckDb{"duck", "db.duckdb"}}));
  auto dbt = *resolve_connection_by_name("dbt", map);
  EXPECT_EQ(dbt, (ResolvedConnection{ResolvedConnection::Dbt{"dbt", "prof", "dev", "dir", std::nullopt}}));
  EXPECT_EQ(dbt.name(), "dbt");
  EXPECT_EQ(dbt.type(), "dbt");
  EXPECT_FALSE(dbt.dbt_cloud_credentials_file());
}

// HOME is set for this test only. An empty DbtCloudSpec gives $HOME/.dbt/dbt_cloud.yml, and a
// given path is returned unchanged, including a leading ~.
TEST(ResolveConnection, DbtCloudCredentialsFile) {
  tarv::test::ScopedEnv home("HOME", "/home/someone");
  struct Case {
    std::optional<DbtCloudSpec> cloud;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {DbtCloudSpec{}, "/home/someone/.dbt/dbt_cloud.yml"},
      {DbtCloudSpec{"creds.yml"}, "creds.yml"},
      {DbtCloudSpec{"~/x.yml"}, "~/x.yml"},
  };
  for (const auto& c : cases) {
    ConnectionMap map{{"d", dbt_spec(c.cloud)}};
    auto r = resolve_connection_by_name("d", map);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dbt_cloud_credentials_file(), c.file);
  }
}

// Each variant writes type first, then name, then its fields in a fixed order, with absent
// optionals written as null.
TEST(ResolvedConnectionYaml, StoredFormKeysInOrder) {
  ResolvedConnection bq{ResolvedConnection::BigQuery{"wh", "p", "d", std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt}};
  EXPECT_EQ(yaml::write(to_yaml(bq)),
            "type: bigquery\nname: wh\nproject: p\ndataset: d\nexecutionProject: null\nmethod: null\n"
            "keyfile: null\ntimeoutSeconds: null\n");
  ResolvedConnection sf{ResolvedConnection::Snowflake{"s", "a", "u", "d", "sc", "w", std::nullopt, "k"}};
  EXPECT_EQ(yaml::write(to_yaml(sf)),
            "type: snowflake\nname: s\naccount: a\nuser: u\ndatabase: d\nschema: sc\nwarehouse: w\n"
            "role: null\nprivateKeyPath: k\n");
  ResolvedConnection dbt{ResolvedConnection::Dbt{"dbtc", "p", "t", std::nullopt, "c.yml"}};
  EXPECT_EQ(yaml::write(to_yaml(dbt)),
            "type: dbt\nname: dbtc\nprofile: p\ntarget: t\nprofilesDir: null\ndbtCloudCredentialsFile: c.yml\n");
  // The string fields look like a boolean, a number and null, so they must be quoted: the text may
  // not contain a bare "dataset: 123". The numeric timeout is written bare, and round-tripping
  // restores every field.
  ResolvedConnection quoted{ResolvedConnection::BigQuery{"q", "true", "123", "null", std::nullopt, std::nullopt, 30}};
  std::string text = yaml::write(to_yaml(quoted));
  EXPECT_NE(text.find("timeoutSeconds: 30\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dataset: 123"), std::string::npos) << text;
  EXPECT_EQ(round_trip(quoted), quoted);
}

TEST(ResolvedConnectionYaml, RoundTripEveryVariantAndOptionalCombination) {
  const std::optional<std::string> none;
  std::vector<ResolvedConnection> all = {
      {ResolvedConnection::DuckDb{"duck", "db.duckdb"}},
      {ResolvedConnection::DuckDb{"", ""}},
  };
  // The three bits pick which of target, profilesDir and the credentials file are set, covering
  // all 8 combinations.
  for (int mask = 0; mask < 8; ++mask) {
    auto opt = [&](int bit, const char* v) { return (mask >> bit) & 1 ? std::optional<std::string>(v) : none; };
    all.push_back({ResolvedConnection::Dbt{"d", "prof", opt(0, "dev"), opt(1, "dir"), opt(2, "/c.yml")}});
  }
  // Bits 0 to 2 set the three optional strings and bit 3 sets the timeout, covering 16
  // combinations.
  for (int mask = 0; mask < 16; ++mask) {
    auto opt = [&](int bit, const char* v) { return (mask >> bit) & 1 ? std::optional<std::string>(v) : none; };
    std::optional<std::uint32_t> timeout;
    // 4294967295 is the largest u32 value, so this checks that the top of the timeout's range
    // survives the round trip.
    if (mask & 8) timeout = 4294967295u;
    all.push_back(
        {ResolvedConnection::BigQuery{"b", "p", "d", opt(0, "e"), opt(1, "service-account"), opt(2, "k"), timeout}});
  }
  for (int mask = 0; mask < 2; ++mask) {
    all.push_back({ResolvedConnection::Snowflake{"s", "ACC-1", "u", "db", "sc", "w",
                                                 mask ? std::optional<std::string>("ROLE") : none, "k.pem"}});
  }
  for (const auto& c : all) EXPECT_EQ(round_trip(c), c) << yaml::write(to_yaml(c));
}

// A minimal bigquery form reads with every optional absent, and its unknown key `extra` is
// ignored.
TEST(ResolvedConnectionYaml, ReadingBack) {
  // Optional keys may be missing altogether; unknown keys are ignored.
  auto node = yaml::load_single("type: bigquery\nname: wh\nproject: p\ndataset: d\nextra: 1\n");
  ASSERT_TRUE(node);
  auto c = read_resolved_connection(*node);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (ResolvedConnection{ResolvedConnection::BigQuery{"wh", "p", "d", std::nullopt, std::nullopt,
                                                                  std::nullopt, std::nullopt}}));

  struct Case {
    const char* text;
    const char* message;
  };
  // An unknown tag lists the accepted variants. A negative timeout fails as an invalid u32 value.
  // The Dbt form requires profile, while an unrecognized dbtCloud key reads without error.
  const Case cases[] = {
      {"type: duckdb\npath: x\n", "missing field `name`"},
      {"type: snowflake\nname: s\n", "missing field `account`"},
      {"type: duckdb\nname: a\nname: b\npath: x\n", "duplicate field `name`"},
      {"type: mysql\nname: a\n", "unknown variant `mysql`, expected one of `dbt`, `bigquery`, `duckdb`, `snowflake`"},
      {"bigquery", "invalid type: string \"bigquery\", expected internally tagged enum ResolvedConnection"},
      {"type: bigquery\nname: b\nproject: p\ndataset: d\ntimeoutSeconds: -5\n",
       "invalid value: integer `-5`, expected u32"},
      {"type: dbt\nname: d\n", "missing field `profile`"},
      {"type: dbt\nname: d\nprofile: p\ndbtCloud: {}\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.text), c.message) << c.text;
}

}  // namespace kind_connection_resolved_test
