// parse_kinds over the real kinds: each document reaches its kind's reader
// and rule. The envelope rules themselves are covered in kind_resource_test.
#include <gtest/gtest.h>

#include "runtime/kind/kind.hpp"

namespace kind_parse_test {

namespace kind = tarv::kind;

namespace {

std::string doc(const std::string& kind, const std::string& name, const std::string& spec,
                const std::string& api = "tarv.dev/v1alpha1") {
  return "apiVersion: " + api + "\nkind: " + kind + "\nmetadata:\n  name: " + name + "\nspec:" +
         spec + "\n";
}

const std::string kSync = "\n  run:\n    type: Command\n    args: [dbt, run]";
const std::string kConditions = "\n  - type: SQL\n    name: fresh\n    query: select true";

// Results keep text order, and each variant index matches the kind's position: Connection 0, Asset
// 1, Conditions 2, Sync 3, Origin 4.
TEST(KindParse, ReadsEveryKindInDocumentOrder) {
  std::string text = doc("Connection", "wh", "\n  type: duckdb\n  path: db.duckdb") + "---\n" +
                     doc("Asset", "orders", " {}") + "---\n" + doc("Conditions", "checks", kConditions) +
                     "---\n" + doc("Sync", "dbt-run", kSync) + "---\n" +
                     doc("Origin", "proj", "\n  type: DBT\n  connection: dbt\n  projectDir: ./p");
  auto r = kind::parse_kinds(text);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*r)[i].index(), i);
    EXPECT_EQ(kind::api_version((*r)[i]), kind::API_VERSION);
  }
  EXPECT_EQ(kind::kind_name((*r)[2]), "Conditions");
  EXPECT_EQ(kind::metadata((*r)[3]).name, "dbt-run");
  const auto& asset = std::get<kind::AssetResource>((*r)[1]);
  // The Asset spec is an empty mapping, yet autoSync reads as true.
  EXPECT_TRUE(asset.spec.auto_sync);
  EXPECT_EQ(std::get<kind::SyncResource>((*r)[3]).spec.run.args,
            (std::vector<std::string>{"dbt", "run"}));
}

TEST(KindParse, RunsEachKindsReaderAndRule) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string yaml = "failed to parse YAML: ";
  // Read errors carry the kind, the quoted name, the field path and a line and column; a spec that
  // reads but breaks its rule, such as an empty Conditions list or empty run.args, is shown
  // without the YAML prefix. With apiVersion v2 and a Sync spec missing run, the spec read error
  // wins over the version.
  const Case cases[] = {
      {doc("Conditions", "c", " []"),
       "invalid spec for kind Conditions: spec must contain at least one condition"},
      {doc("Conditions", "''", " []"), "invalid spec for kind Conditions: metadata.name must not be empty"},
      {doc("Conditions", "c", "\n  type: SQL\n  name: a\n  query: q"),
       yaml + "Conditions 'c': spec: invalid type: map, expected a sequence at line 6 column 3"},
      {doc("Sync", "''", kSync), "invalid spec for kind Sync: metadata.name must not be empty"},
      {doc("Sync", "s", " {}", "v2"), yaml + "Sync 's': spec: missing field `run` at line 5 column 7"},
      {doc("Sync", "s", "\n  run: {type: Command, args: []}"),
       "invalid spec for kind Sync: run.args must not be empty"},
      {doc("Asset", "a", ""), yaml + "Asset 'a': spec: invalid type: unit value, expected struct AssetSpec at line 6 column 1"},
      {doc("Asset", "a", "\n  autoSync: yes"), yaml + "Asset 'a': spec.autoSync: invalid type: string \"yes\", expected a boolean at line 6 column 13"},
      {doc("Connection", "c", "\n  type: BigQuery"),
       yaml + "Connection 'c': spec.type: unknown variant `BigQuery`, expected one of `dbt`, `bigquery`, `duckdb`, `snowflake` at line 6 column 9"},
      {doc("Connection", "c", "\n  type: duckdb\n  path: ''"),
       "invalid spec for kind Connection: path must not be empty"},
      {doc("Origin", "o", "\n  type: dbt"), yaml + "Origin 'o': spec.type: unknown variant `dbt`, expected `DBT` at line 6 column 9"},
  };
  // ASSERT_FALSE stops at the first case that parses, before r.error() is used on a success.
  for (const auto& c : cases) {
    auto r = kind::parse_kinds(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

}  // namespace

}  // namespace kind_parse_test
