// dbt profiles files: loading, target resolution, the listing, and
// connecting through a dbt Connection.
#include <gtest/gtest.h>

#include "runtime/warehouse/bigquery/connection.hpp"
#include "runtime/warehouse/connect.hpp"
#include "runtime/warehouse/dbt/connect.hpp"
#include "runtime/warehouse/dbt/output.hpp"
#include "runtime/warehouse/dbt/profiles.hpp"
#include "runtime/warehouse/duckdb/connection.hpp"
#include "runtime/warehouse/snowflake/connect.hpp"
#include "runtime/warehouse/snowflake/connection.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace warehouse_dbt_profiles_test {

namespace {

using tarv::warehouse::ConnectionError;
using tarv::kind::connection::ResolvedConnection;
using tarv::warehouse::dbt::AdapterConfig;
using tarv::warehouse::dbt::DbtProfileError;
using tarv::warehouse::dbt::DbtProfilesFile;
using tarv::warehouse::dbt::ProfileInfo;
using tarv::test::TempDir;
using Code = DbtProfileError::Code;

// Shared fixture with three profiles. shop has a default target and a snowflake output with
// non-text values: role is a number, port an int, nested a mapping. analytics names a default
// target with no matching output. Zeta has empty outputs and lists first, because uppercase
// letters sort before lowercase.
constexpr const char* kProfiles = R"(shop:
  target: dev
  outputs:
    prod:
      type: snowflake
      account: ab12345.eu-west-1
      user: etl
      database: ANALYTICS
      schema: PUBLIC
      warehouse: WH
      role: 5
      private_key_path: /keys/rsa.p8
      port: 443
      nested: {a: [1, 2]}
    dev:
      type: duckdb
      path: dev.duckdb
analytics:
  target: missing
  outputs:
    prod:
      type: bigquery
      project: p
      dataset: d
Zeta:
  target: x
  outputs: {}
)";

// Parses text the test expects to be valid. On failure it records a non-fatal failure with the
// error text and returns an empty file, so later checks fail on missing profiles instead of
// dereferencing an error.
DbtProfilesFile parsed(const std::string& text) {
  auto f = DbtProfilesFile::parse(text);
  EXPECT_TRUE(f) << f.error().display();
  return f ? std::move(f).value() : DbtProfilesFile();
}

// Places a YAML body, indented six spaces as an output's keys, under target t of profile p, then
// resolves the default target. resolve yields an expected value holding a pointer-like handle,
// hence the double dereference; a failed resolve gives a default AdapterConfig.
AdapterConfig output(const std::string& yaml_body) {
  auto f = parsed("p:\n  target: t\n  outputs:\n    t:\n" + yaml_body);
  auto o = f.resolve("p", std::nullopt);
  EXPECT_TRUE(o);
  return o ? **o : AdapterConfig{};
}

}  // namespace

TEST(DbtProfiles, ResolvesTargetsAndKeepsEveryValue) {
  auto f = parsed(kProfiles);
  auto dev = f.resolve("shop", std::nullopt);
  ASSERT_TRUE(dev);
  EXPECT_EQ((*dev)->type, "duckdb");
  auto prod = f.resolve("shop", std::string("prod"));
  ASSERT_TRUE(prod);
  EXPECT_EQ((*prod)->type, "snowflake");
  // type is moved out into its own field and is not kept in values, while every other key keeps
  // its YAML node and node type, including nested mappings.
  EXPECT_FALSE((*prod)->values.contains("type"));
  EXPECT_EQ((*prod)->values.at("port").type(), tarv::platform::yaml::Type::Int);
  EXPECT_TRUE((*prod)->values.at("nested").is_mapping());

  EXPECT_EQ(f.resolve("nope", std::nullopt).error(), (DbtProfileError{Code::ProfileNotFound, "nope", {}}));
  EXPECT_EQ(f.resolve("nope", std::nullopt).error().display(), "profile 'nope' not found in profiles.yml");
  // The default target need not exist until it is used.
  EXPECT_EQ(f.resolve("analytics", std::nullopt).error().display(),
            "target 'missing' not found in profile 'analytics'");
  EXPECT_TRUE(f.resolve("analytics", std::string("prod")));
  // Target names are matched case-sensitively, so Dev does not find dev.
  EXPECT_EQ(f.resolve("shop", std::string("Dev")).error().display(), "target 'Dev' not found in profile 'shop'");

  // The listing is ordered by profile name, and each profile's output names are sorted too: dev
  // comes before prod although prod comes first in the file. Zeta's empty outputs give an empty
  // list.
  std::vector<ProfileInfo> expected = {
      {"Zeta", "x", {}}, {"analytics", "missing", {"prod"}}, {"shop", "dev", {"dev", "prod"}}};
  EXPECT_EQ(f.profiles_info(), expected);
}

// Each case must fail with the Parse code, and its display text must start with the fixed prefix
// and contain the expected fragment. An empty fragment, as for the unterminated flow sequence,
// accepts whatever message the YAML reader gives.
TEST(DbtProfiles, FilesThatDoNotParse) {
  struct Case {
    std::string text;
    std::string message;  // part of the display text
  };
  // A top-level config key is still read as a profile, so it fails for lacking target. Duplicate
  // keys fail at both the profile and the output level. Values of the wrong shape, such as a
  // scalar profile or a sequence output, name the struct that was being read.
  const Case cases[] = {
      {"config:\n  send_anonymous_usage_stats: false\n", "missing field `target`"},
      {"p:\n  target: t\n", "missing field `outputs`"},
      {"p:\n  target: t\n  outputs:\n    t:\n      path: x\n", "missing field `type`"},
      {"p:\n  target: t\n  outputs:\n    t:\n      type: duckdb\n      type: duckdb\n", "duplicate field `type`"},
      {"p:\n  target: t\n  target: u\n  outputs: {}\n", "duplicate field `target`"},
      {"p: 5\n", "struct RawProfile"},
      {"p:\n  target: t\n  outputs:\n    t: [1]\n", "struct AdapterConfig"},
      {"p: [\n", ""},
  };
  for (const auto& c : cases) {
    auto f = DbtProfilesFile::parse(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().code, Code::Parse);
    std::string text = f.error().display();
    // rfind starting at position 0 returns 0 only when the text begins with the prefix, so this is
    // a prefix test.
    EXPECT_EQ(text.rfind("failed to parse profiles.yml: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
  // A profile given twice: the later one counts.
  auto f = parsed("p:\n  target: a\n  outputs: {}\np:\n  target: b\n  outputs: {}\n");
  // Repeating a whole profile is not a parse error, unlike repeating a field inside one.
  EXPECT_EQ(f.profiles().at("p").target, "b");
}

TEST(DbtProfiles, LoadsFromAPathOrTheHomeDirectory) {
  TempDir home;
  std::filesystem::create_directories(home / ".dbt");
  tarv::test::write_file(home / ".dbt" / "profiles.yml", kProfiles);
  {
    // ScopedEnv restores HOME when this block ends, so the loads after it use explicit paths only.
    tarv::test::ScopedEnv env("HOME", home.path().c_str());
    // The default path is built from HOME as HOME/.dbt/profiles.yml.
    EXPECT_EQ(DbtProfilesFile::default_path(), home / ".dbt" / "profiles.yml");
    auto f = DbtProfilesFile::load_default();
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(f->profiles().size(), 3u);
  }
  auto missing = DbtProfilesFile::load(home / "none" / "profiles.yml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "profiles.yml not found at " + (home / "none" / "profiles.yml").string());
  // The path is shown with its bidi control escaped.
  auto bidi = DbtProfilesFile::load(home / "no\u202ene" / "profiles.yml");
  ASSERT_FALSE(bidi);
  // The expected text holds a literal backslash-u followed by the code point's hex digits, doubled
  // in the source as an escaped backslash.
  EXPECT_EQ(bidi.error().display(), "profiles.yml not found at " + home.path().string() + "/no\\u202ene/profiles.yml");

  // A directory stands where the file should be. Loading gets past the existence check and fails
  // at read time with the Read code, and the OS error text and number are appended.
  std::filesystem::create_directories(home / "dir" / "profiles.yml");
  auto dir = DbtProfilesFile::load(home / "dir" / "profiles.yml");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, Code::Read);
  EXPECT_EQ(dir.error().display(), "failed to read profiles.yml: " + (home / "dir" / "profiles.yml").string() +
                                       ": Is a directory (os error 21)");
}

// A required key that is present but not text, such as a number or a sequence, counts as missing.
// Only the first missing key is reported, in from_output's fixed order: user comes before the
// later keys, and schema before warehouse.
TEST(DbtConnect, SnowflakeOutputKeysInTableOrder) {
  struct Case {
    std::string body;
    std::optional<std::string> missing;
  };
  const std::string full =
      "      type: snowflake\n      account: acct\n      user: u\n      database: d\n      schema: s\n"
      "      warehouse: w\n      private_key_path: k.p8\n";
  const Case cases[] = {
      {full, std::nullopt},
      {"      type: snowflake\n      account: 12345\n", "account"},
      {"      type: snowflake\n      account: a\n", "user"},
      {"      type: snowflake\n      account: a\n      user: u\n      database: d\n      schema: s\n"
       "      warehouse: w\n",
       "private_key_path"},
      {"      type: snowflake\n      account: a\n      user: u\n      database: d\n      schema: [s]\n", "schema"},
  };
  for (const auto& c : cases) {
    auto config = tarv::warehouse::snowflake::from_output(output(c.body));
    if (c.missing) {
      ASSERT_FALSE(config) << c.body;
      EXPECT_EQ(config.error(), ConnectionError::missing_field(*c.missing));
      EXPECT_EQ(config.error().display(), "missing required field '" + *c.missing + "' in profile output");
    } else {
      ASSERT_TRUE(config) << config.error().display();
      // role is optional and stays nullopt when absent. Positionally the fields are account, user,
      // database, schema, warehouse, role, private_key_path.
      EXPECT_EQ(*config, (tarv::warehouse::snowflake::SnowflakeConfig{"acct", "u", "d", "s", "w",
                                                                            std::nullopt, "k.p8"}));
    }
  }
  auto with_role = tarv::warehouse::snowflake::from_output(output(full + "      role: !custom R\n"));
  EXPECT_EQ(with_role.value().role, "R");
  // An optional key holding a number is dropped silently, while a required key holding a number is
  // reported as missing.
  auto number_role = tarv::warehouse::snowflake::from_output(output(full + "      role: 5\n"));
  EXPECT_EQ(number_role.value().role, std::nullopt);
  // A tag counts as the value it tags: a tagged text is text, a tagged number is not.
  auto tagged = tarv::warehouse::snowflake::from_output(
      output("      type: snowflake\n      account: !!str 12345\n      user: !secret u\n      database: d\n"
             "      schema: s\n      warehouse: w\n      private_key_path: k.p8\n"));
  ASSERT_TRUE(tagged) << tagged.error().display();
  EXPECT_EQ(tagged->account, "12345");
  EXPECT_EQ(tagged->user, "u");
  // A non-standard tag on 12345 leaves it a number, so account counts as missing; !!str above
  // makes the same digits text.
  EXPECT_EQ(tarv::warehouse::snowflake::from_output(output("      type: snowflake\n      account: !secret 12345\n")).error(),
            ConnectionError::missing_field("account"));
}

TEST(DbtConnect, ThroughTheProfilesFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "conf");
  // Adds an odd profile whose outputs hit adapter-level errors. The type is matched exactly, so
  // Snowflake and the empty string are both unsupported, and a duckdb path that is a number counts
  // as missing.
  tarv::test::write_file(dir / "conf" / "profiles.yml", kProfiles + std::string(R"(odd:
  target: a
  outputs:
    a: {type: Snowflake}
    b: {type: ""}
    c: {type: duckdb, path: 5}
)"));
  // Builds a dbt connection request named conn that reads profiles.yml from dir/conf, with its
  // last field left unset.
  auto dbt = [&](std::string profile, std::optional<std::string> target) {
    return ResolvedConnection::Dbt{"conn", std::move(profile), std::move(target), (dir / "conf").string(),
                                   std::nullopt};
  };
  // connect picks the client from the ResolvedConnection alternative and returns a handle whose
  // get() yields the Connection; the test checks the concrete type with dynamic_cast.
  auto connect = [](ResolvedConnection::Dbt c) { return tarv::warehouse::connect(ResolvedConnection{std::move(c)}); };

  auto duck = connect(dbt("shop", std::nullopt));
  ASSERT_TRUE(duck) << duck.error().display();
  auto* d = dynamic_cast<tarv::warehouse::duckdb::DuckDbConnection*>(duck->get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->path(), "dev.duckdb");

  auto snow = connect(dbt("shop", std::string("prod")));
  ASSERT_TRUE(snow) << snow.error().display();
  auto* s = dynamic_cast<tarv::warehouse::snowflake::SnowflakeConnection*>(snow->get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->config().account, "ab12345.eu-west-1");
  // The numeric role 5 in the prod output is dropped on the way to the config, just as from_output
  // does.
  EXPECT_EQ(s->config().role, std::nullopt);

  auto bq = connect(dbt("analytics", std::string("prod")));
  ASSERT_TRUE(bq) << bq.error().display();
  auto* b = dynamic_cast<tarv::warehouse::bigquery::BigQueryConnection*>(bq->get());
  ASSERT_NE(b, nullptr);
  // Only project and dataset come from the output, and the other three config fields stay unset.
  EXPECT_EQ(b->config(), (tarv::warehouse::bigquery::BigQueryConfig{std::nullopt, "p", std::nullopt, "d",
                                                                           std::nullopt}));

  EXPECT_EQ(connect(dbt("odd", std::nullopt)).error().display(), "unsupported adapter type: Snowflake");
  EXPECT_EQ(connect(dbt("odd", std::string("b"))).error(), ConnectionError::unsupported(""));
  EXPECT_EQ(connect(dbt("odd", std::string("c"))).error(), ConnectionError::missing_field("path"));
  // Problems with the profiles file, such as a missing profile, target or file, surface as auth
  // errors wrapping the profile error's text. Adapter-level problems keep their own codes.
  EXPECT_EQ(connect(dbt("nope", std::nullopt)).error().display(),
            "authentication failed: profile 'nope' not found in profiles.yml");
  EXPECT_EQ(connect(dbt("analytics", std::nullopt)).error().display(),
            "authentication failed: target 'missing' not found in profile 'analytics'");

  auto elsewhere = dbt("shop", std::nullopt);
  // profiles_dir names a directory, and profiles.yml is appended to it.
  elsewhere.profiles_dir = (dir / "nowhere").string();
  EXPECT_EQ(connect(elsewhere).error().display(),
            "authentication failed: profiles.yml not found at " + (dir / "nowhere" / "profiles.yml").string());

  // Without profilesDir the file under the home directory is read.
  tarv::test::ScopedEnv env("HOME", (dir / "conf").c_str());
  auto home = dbt("shop", std::nullopt);
  // With profiles_dir reset, connect falls back to HOME/.dbt/profiles.yml. HOME points at conf,
  // which has no .dbt directory, so the not-found path in the message shows which file was tried.
  home.profiles_dir.reset();
  EXPECT_EQ(connect(home).error().display(), "authentication failed: profiles.yml not found at " +
                                                  (dir / "conf" / ".dbt" / "profiles.yml").string());
}

TEST(Connect, ResolvedSnowflakeSettingsAreCopied) {
  // The fields are name, account, user, database, schema, warehouse, role and key path. All but
  // the name reach SnowflakeConfig unchanged.
  ResolvedConnection resolved{ResolvedConnection::Snowflake{"conn", "acct", "u", "d", "s", "w", "r", "k.p8"}};
  auto c = tarv::warehouse::connect(resolved);
  ASSERT_TRUE(c) << c.error().display();
  auto* s = dynamic_cast<tarv::warehouse::snowflake::SnowflakeConnection*>(c->get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->config(), (tarv::warehouse::snowflake::SnowflakeConfig{"acct", "u", "d", "s", "w", "r", "k.p8"}));
}

TEST(Connect, ResolvedBigQueryConnectionsAreSeparateClients) {
  // connect builds a new client on each call, so one ResolvedConnection gives two distinct
  // objects. The last value, 4294968, comes out as 4294967295, the unsigned 32-bit maximum, so the
  // converted value is capped there.
  ResolvedConnection adc{ResolvedConnection::BigQuery{"wh", "p", "d", "x", std::nullopt, "key.json", 4294968}};
  auto a = tarv::warehouse::connect(adc);
  auto b = tarv::warehouse::connect(adc);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  ASSERT_NE(a->get(), b->get());
  auto* bq = dynamic_cast<tarv::warehouse::bigquery::BigQueryConnection*>(a->get());
  ASSERT_NE(bq, nullptr);
  // Without a method the key file is not used: application-default credentials.
  EXPECT_EQ(bq->config(), (tarv::warehouse::bigquery::BigQueryConfig{std::nullopt, "p", "x", "d", 4294967295u}));

  // An auth method that connect does not handle is reported as an unsupported adapter type naming
  // that method.
  ResolvedConnection secrets{ResolvedConnection::BigQuery{"wh", "p", "d", std::nullopt, "oauth-secrets", std::nullopt,
                                                          std::nullopt}};
  EXPECT_EQ(tarv::warehouse::connect(secrets).error().display(),
            "unsupported adapter type: bigquery auth method 'oauth-secrets'");
  // The service-account method needs a keyfile, so with none set the error is a missing keyfile
  // field.
  ResolvedConnection no_key{ResolvedConnection::BigQuery{"wh", "p", "d", std::nullopt, "service-account",
                                                         std::nullopt, std::nullopt}};
  EXPECT_EQ(tarv::warehouse::connect(no_key).error(), ConnectionError::missing_field("keyfile"));
}

}  // namespace warehouse_dbt_profiles_test
