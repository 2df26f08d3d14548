/*
 * Unit tests for reading and validating the Connection spec: text is loaded into one node by
 * yaml::load_single, turned into a ConnectionSpec by read_connection_spec, and then checked with
 * validate(). The read tests compare whole variants or exact bare messages returned by
 * read_message, while the validate tests compare the displayed KindError text, kind prefix
 * included. The `type` field chooses the variant, and keys the chosen variant does not declare are
 * dropped without error.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/kind/connection/spec.hpp"
#include "runtime/platform/yaml/stream.hpp"

namespace kind_connection_spec_test {

namespace yaml = tarv::platform::yaml;
using tarv::kind::connection::ConnectionSpec;
using tarv::kind::connection::DbtCloudSpec;
using tarv::kind::connection::read_connection_spec;

namespace {

// Reads `text` as a Connection spec; "" on success, else the bare message.
std::string read_message(const std::string& text, ConnectionSpec* out = nullptr) {
  // Load failures get a "syntax: " prefix, which keeps them apart from reader messages; no case
  // here expects that prefix, so it would only show up as a failed comparison.
  auto node = yaml::load_single(text);
  if (!node) return "syntax: " + node.error().message;
  auto spec = read_connection_spec(*node);
  if (!spec) return spec.error().message;
  // The spec is copied out only on success, so after a failure the caller's object is left as it
  // was.
  if (out) *out = *spec;
  return "";
}

// A failed read marks the test failed without stopping it, and the default-constructed spec is
// returned, so later checks compare against that default.
ConnectionSpec read_ok(const std::string& text) {
  ConnectionSpec spec;
  std::string msg = read_message(text, &spec);
  EXPECT_EQ(msg, "") << text;
  return spec;
}

// Validation runs only on text that reads; "" means validate() passed, otherwise the full display
// text with the kind prefix is returned.
std::string validate_message(const std::string& text) {
  ConnectionSpec spec = read_ok(text);
  auto r = spec.validate();
  return r ? "" : r.error().display();
}

}  // namespace

// Field order does not matter (bigquery puts type second), and keys of other variants, such as
// path on bigquery or account on duckdb, are ignored.
TEST(ConnectionSpecRead, EachVariantWithItsFields) {
  auto dbt = read_ok(
      "type: dbt\nprofile: p\ntarget: dev\nprofilesDir: ./prof\ndbtCloud:\n  credentialsFile: c.yml\n");
  // Positional order of the Dbt aggregate: profile, target, profilesDir, then the optional
  // DbtCloudSpec.
  EXPECT_EQ(dbt, (ConnectionSpec{ConnectionSpec::Dbt{"p", "dev", "./prof", DbtCloudSpec{"c.yml"}}}));
  EXPECT_EQ(dbt.type(), "dbt");

  auto bq = read_ok(
      "project: p\ntype: bigquery\ndataset: d\nexecutionProject: e\nmethod: oauth\n"
      "keyfile: k.json\ntimeoutSeconds: 30\npath: ignored\n");
  EXPECT_EQ(bq, (ConnectionSpec{ConnectionSpec::BigQuery{"p", "d", "e", "oauth", "k.json", 30}}));
  EXPECT_EQ(bq.type(), "bigquery");

  auto duck = read_ok("type: duckdb\npath: db.duckdb\naccount: ignored\ncomment: x\n");
  EXPECT_EQ(duck, (ConnectionSpec{ConnectionSpec::DuckDb{"db.duckdb"}}));

  auto sf = read_ok(
      "type: snowflake\naccount: a\nuser: u\ndatabase: db\nschema: s\nwarehouse: w\n"
      "privateKeyPath: k.pem\n");
  // The sixth Snowflake member stays empty because the text gives no role; privateKeyPath comes
  // last.
  EXPECT_EQ(sf, (ConnectionSpec{ConnectionSpec::Snowflake{"a", "u", "db", "s", "w", std::nullopt, "k.pem"}}));
  EXPECT_EQ(sf.type(), "snowflake");
}

TEST(ConnectionSpecRead, OptionalValuesAndDbtCloud) {
  // Both null and ~ read as an absent optional rather than an error.
  auto bq = read_ok("type: bigquery\nproject: p\ndataset: d\nexecutionProject: null\ntimeoutSeconds: ~\n");
  const auto& b = std::get<ConnectionSpec::BigQuery>(bq.value);
  EXPECT_FALSE(b.execution_project.has_value());
  EXPECT_FALSE(b.timeout_seconds.has_value());

  struct Case {
    const char* text;
    std::optional<DbtCloudSpec> cloud;
  };
  // An absent, empty or null dbtCloud means no block, while an empty mapping, a mapping with only
  // unknown keys, or an empty credentialsFile each gives a present DbtCloudSpec.
  const Case cases[] = {
      {"type: dbt\nprofile: p\n", std::nullopt},
      {"type: dbt\nprofile: p\ndbtCloud:\n", std::nullopt},
      {"type: dbt\nprofile: p\ndbtCloud: null\n", std::nullopt},
      {"type: dbt\nprofile: p\ndbtCloud: {}\n", DbtCloudSpec{}},
      {"type: dbt\nprofile: p\ndbtCloud:\n  other: 1\n", DbtCloudSpec{}},
      {"type: dbt\nprofile: p\ndbtCloud:\n  credentialsFile: ''\n", DbtCloudSpec{""}},
  };
  for (const auto& c : cases) {
    auto spec = read_ok(c.text);
    EXPECT_EQ(std::get<ConnectionSpec::Dbt>(spec.value).dbt_cloud, c.cloud) << c.text;
  }

  // timeoutSeconds takes the whole u32 range, 0 through 4294967295; one more is refused in the
  // Errors test.
  for (const char* t : {"0", "4294967295"}) {
    auto s = read_ok(std::string("type: bigquery\nproject: p\ndataset: d\ntimeoutSeconds: ") + t + "\n");
    EXPECT_EQ(std::get<ConnectionSpec::BigQuery>(s.value).timeout_seconds, std::stoul(t));
  }
}

TEST(ConnectionSpecRead, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Variant tags are case-sensitive, so BigQuery is refused with the list of allowed tags.
  // timeoutSeconds refuses negatives, values past u32, floats and quoted numbers, and string
  // fields refuse integers, booleans, sequences and null.
  const Case cases[] = {
      {"just text", "invalid type: string \"just text\", expected internally tagged enum ConnectionSpec"},
      {"profile: p\n", "missing field `type`"},
      {"type: dbt\ntype: dbt\nprofile: p\n", "duplicate field `type`"},
      {"type: BigQuery\nproject: p\ndataset: d\n",
       "unknown variant `BigQuery`, expected one of `dbt`, `bigquery`, `duckdb`, `snowflake`"},
      {"type: dbt\n", "missing field `profile`"},
      {"type: dbt\nprofile: a\nprofile: b\n", "duplicate field `profile`"},
      {"type: bigquery\nproject: 12345\ndataset: d\n", "invalid type: integer `12345`, expected a string"},
      {"type: bigquery\nproject: p\ndataset: true\n", "invalid type: boolean `true`, expected a string"},
      {"type: bigquery\nproject: p\ndataset: [a]\n", "invalid type: sequence, expected a string"},
      {"type: bigquery\nproject: p\ndataset: d\ntimeoutSeconds: 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"type: bigquery\nproject: p\ndataset: d\ntimeoutSeconds: -1\n", "invalid value: integer `-1`, expected u32"},
      {"type: bigquery\nproject: p\ndataset: d\ntimeoutSeconds: 30.5\n",
       "invalid type: floating point `30.5`, expected u32"},
      {"type: bigquery\nproject: p\ndataset: d\ntimeoutSeconds: \"30\"\n",
       "invalid type: string \"30\", expected u32"},
      {"type: snowflake\ndatabase: d\nschema: s\nwarehouse: w\nprivateKeyPath: k\n", "missing field `account`"},
      {"type: dbt\nprofile: p\ndbtCloud: yes-please\n",
       "invalid type: string \"yes-please\", expected struct DbtCloudSpec"},
      {"type: dbt\nprofile: p\ndbtCloud:\n  credentialsFile: 7\n", "invalid type: integer `7`, expected a string"},
      {"type: duckdb\npath: null\n", "invalid type: unit value, expected a string"},
  };
  // read_message gives bare messages without position or field path, so the text is compared
  // exactly.
  for (const auto& c : cases) EXPECT_EQ(read_message(c.text), c.message) << c.text;
}

TEST(ConnectionSpecRead, QuotedDigitsAreText) {
  // Quoting keeps 12345 a string, whereas the unquoted form is refused as an integer in the Errors
  // test.
  auto spec = read_ok("type: bigquery\nproject: '12345'\ndataset: d\n");
  EXPECT_EQ(std::get<ConnectionSpec::BigQuery>(spec.value).project, "12345");
}

TEST(ConnectionSpecValidate, FirstEmptyFieldInOrder) {
  const std::string prefix = "invalid spec for kind Connection: ";
  struct Case {
    const char* text;
    const char* field;  // nullptr: passes
  };
  // Only a zero-length string is refused: whitespace passes, absent or null optionals are skipped,
  // and target, profilesDir, credentialsFile, method and keyfile may be empty. With several empty
  // fields the first in the spec's order is reported, so an empty project and dataset report
  // project.
  const Case cases[] = {
      {"type: dbt\nprofile: ''\n", "profile"},
      {"type: dbt\nprofile: '  '\n", nullptr},
      {"type: dbt\nprofile: p\ntarget: ''\nprofilesDir: ''\ndbtCloud:\n  credentialsFile: ''\n", nullptr},
      {"type: bigquery\nproject: ''\ndataset: ''\n", "project"},
      {"type: bigquery\nproject: p\ndataset: ''\n", "dataset"},
      {"type: bigquery\nproject: p\ndataset: d\nexecutionProject: ''\n", "executionProject"},
      {"type: bigquery\nproject: p\ndataset: d\nexecutionProject: null\n", nullptr},
      {"type: bigquery\nproject: p\ndataset: d\nmethod: ''\nkeyfile: ''\ntimeoutSeconds: 0\n", nullptr},
      {"type: duckdb\npath: ''\n", "path"},
      {"type: snowflake\naccount: ''\nuser: ''\ndatabase: d\nschema: s\nwarehouse: w\nprivateKeyPath: k\n",
       "account"},
      {"type: snowflake\naccount: a\nuser: ''\ndatabase: d\nschema: s\nwarehouse: w\nprivateKeyPath: k\n", "user"},
      {"type: snowflake\naccount: a\nuser: u\ndatabase: ''\nschema: s\nwarehouse: w\nprivateKeyPath: k\n",
       "database"},
      {"type: snowflake\naccount: a\nuser: u\ndatabase: d\nschema: ''\nwarehouse: w\nprivateKeyPath: k\n",
       "schema"},
      {"type: snowflake\naccount: a\nuser: u\ndatabase: d\nschema: s\nwarehouse: ''\nrole: ''\nprivateKeyPath: k\n",
       "warehouse"},
      {"type: snowflake\naccount: a\nuser: u\ndatabase: d\nschema: s\nwarehouse: w\nrole: ''\nprivateKeyPath: k\n",
       "role"},
      {"type: snowflake\naccount: a\nuser: u\ndatabase: d\nschema: s\nwarehouse: w\nprivateKeyPath: ''\n",
       "privateKeyPath"},
      {"type: snowflake\naccount: a\nuser: u\ndatabase: d\nschema: s\nwarehouse: w\nprivateKeyPath: k\n", nullptr},
  };
  for (const auto& c : cases) {
    // For example, the dataset case expects "invalid spec for kind Connection: dataset must not be
    // empty".
    std::string expected = c.field ? prefix + c.field + " must not be empty" : "";
    EXPECT_EQ(validate_message(c.text), expected) << c.text;
  }
}

TEST(ConnectionSpecValidate, RejectEmpty) {
  // A single space passes reject_empty, since only an empty value is refused.
  EXPECT_TRUE(tarv::kind::connection::reject_empty("x", " "));
  auto r = tarv::kind::connection::reject_empty("keyfile", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid spec for kind Connection: keyfile must not be empty");
}

}  // namespace kind_connection_spec_test
