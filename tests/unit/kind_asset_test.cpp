/*
 * Tests the Asset kind's spec. They cover reading AssetSpec from YAML text with its defaults,
 * tolerated keys and exact error messages; validate()'s checks on on_drift references and
 * modelName; the duplicate-condition-name check; and the ordering made by merge_on_drift_entries.
 * Reads go through the read_yaml and read_error helpers, which give back the parsed value or the
 * error text. Every validation message starts with the "invalid spec for kind Asset: " prefix.
 */
#include <gtest/gtest.h>

#include "runtime/kind/asset.hpp"
#include "support/yaml_records.hpp"

namespace kind_asset_test {

using namespace tarv::kind;
using tarv::test::read_error;
using tarv::test::read_yaml;
namespace yaml = tarv::platform::yaml;

namespace {

// The conditions text serves as a label when checking merge order. sync is fixed and non-empty.
// The default position is BeforeOrigin, which is also what reading gives when mergePosition is
// left out.
OnDriftEntry entry(std::string conditions, MergePosition position = MergePosition::BeforeOrigin) {
  OnDriftEntry out;
  out.conditions = std::move(conditions);
  out.sync = "s";
  out.merge_position = position;
  return out;
}

// Reduces the entries to their conditions labels so a merge result can be compared as a plain
// list.
std::vector<std::string> names(const std::vector<OnDriftEntry>& entries) {
  std::vector<std::string> out;
  for (const OnDriftEntry& e : entries) out.push_back(e.conditions);
  return out;
}

// Builds a condition with a non-empty query; only the name matters to the duplicate check.
DesiredCondition sql(std::string name) { return SqlCondition{std::move(name), "select true", {}, {}}; }

}  // namespace

// An empty mapping equals a default-constructed AssetSpec, in which autoSync is on, and those
// defaults pass validate.
TEST(AssetSpecRead, EmptyMappingTakesEveryDefault) {
  auto spec = read_yaml<AssetSpec>("{}");
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(*spec, AssetSpec{});
  EXPECT_TRUE(spec->auto_sync);
  EXPECT_TRUE(spec->validate());
}

// The input also carries things the reader tolerates: the unknown top-level key `upstream`, the
// unknown entry key `extra`, and a repeated key `mode` inside `with`. The duration keeps its
// source text.
TEST(AssetSpecRead, ReadsEveryField) {
  auto spec = read_yaml<AssetSpec>(R"(
tags: [daily, core]
connection: warehouse
upstreams: [raw_orders, raw_customers]
autoSync: false
evaluateCacheTtl: 10m
modelName: orders_model
upstream: [ignored]
onDrift:
  - conditions: fresh
    sync: rebuild
    with: {retries: "3", mode: full, mode: fast}
    mergePosition: afterOrigin
    extra: {anything: [1, 2]}
  - conditions: checks
    sync: rebuild
)");
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->tags, (std::vector<std::string>{"daily", "core"}));
  EXPECT_EQ(spec->connection, "warehouse");
  EXPECT_EQ(spec->upstreams, (std::vector<std::string>{"raw_orders", "raw_customers"}));
  EXPECT_FALSE(spec->auto_sync);
  ASSERT_TRUE(spec->evaluate_cache_ttl);
  EXPECT_EQ(spec->evaluate_cache_ttl->text(), "10m");
  EXPECT_EQ(spec->model_name, "orders_model");
  ASSERT_EQ(spec->on_drift.size(), 2u);
  const OnDriftEntry& first = spec->on_drift[0];
  EXPECT_EQ(first.conditions, "fresh");
  EXPECT_EQ(first.sync, "rebuild");
  // The repeated `mode` key inside `with` keeps its last value. A repeated struct field, by
  // contrast, is an error.
  EXPECT_EQ(first.with, (std::unordered_map<std::string, std::string>{{"retries", "3"}, {"mode", "fast"}}));
  EXPECT_EQ(first.merge_position, MergePosition::AfterOrigin);
  EXPECT_TRUE(spec->on_drift[1].with.empty());
  EXPECT_EQ(spec->on_drift[1].merge_position, MergePosition::BeforeOrigin);
}

// An explicit null, a tilde and an empty value all read as absent optionals.
TEST(AssetSpecRead, NullOptionalsAreAbsent) {
  auto spec = read_yaml<AssetSpec>("connection: null\nevaluateCacheTtl: ~\nmodelName:\n");
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(*spec, AssetSpec{});
}

// The cases show how strict the reader is. A boolean must be a real YAML boolean, so `yes` and
// quoted 'true' are refused. A bare 30 fails as an integer, while '30' fails for lacking a time
// unit. Variant names are case-sensitive. autoSync: null is refused even though null optionals are
// accepted.
TEST(AssetSpecRead, RefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"null", "invalid type: unit value, expected struct AssetSpec"},
      {"[a]", "invalid type: sequence, expected struct AssetSpec"},
      {"autoSync: yes", "invalid type: string \"yes\", expected a boolean"},
      {"autoSync: 'true'", "invalid type: string \"true\", expected a boolean"},
      {"autoSync: null", "invalid type: unit value, expected a boolean"},
      {"tags: [1]", "invalid type: integer `1`, expected a string"},
      {"tags: daily", "invalid type: string \"daily\", expected a sequence"},
      {"connection: true", "invalid type: boolean `true`, expected a string"},
      {"modelName: 5", "invalid type: integer `5`, expected a string"},
      {"evaluateCacheTtl: 30", "invalid type: integer `30`, expected a string"},
      {"evaluateCacheTtl: '30'", "time unit needed, for example 30sec or 30ms"},
      {"tags: []\ntags: []", "duplicate field `tags`"},
      {"onDrift: {conditions: c, sync: s}", "invalid type: map, expected a sequence"},
      {"onDrift: [c]", "invalid type: string \"c\", expected struct OnDriftEntry"},
      {"onDrift: [{}]", "missing field `conditions`"},
      {"onDrift: [{sync: s}]", "missing field `conditions`"},
      {"onDrift: [{conditions: c}]", "missing field `sync`"},
      {"onDrift: [{conditions: c, sync: s, sync: t}]", "duplicate field `sync`"},
      {"onDrift: [{conditions: 1, sync: s}]", "invalid type: integer `1`, expected a string"},
      {"onDrift: [{conditions: c, sync: s, with: {retries: 3}}]",
       "invalid type: integer `3`, expected a string"},
      {"onDrift: [{conditions: c, sync: s, mergePosition: BeforeOrigin}]",
       "unknown variant `BeforeOrigin`, expected `beforeOrigin` or `afterOrigin`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<AssetSpec>(c.text), c.message) << c.text;
}

// Within one entry, conditions is checked before sync, so an entry with both empty reports
// conditions. Across entries, the first entry with a problem wins: in {c, ""}, {"", s} the sync
// message is reported. Refs made only of whitespace pass, because only empty ones are refused.
TEST(AssetSpecValidate, NamesTheFirstEmptyReference) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> handlers;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {{}, ""},
      {{{"c", "s"}}, ""},
      {{{"", ""}}, "on_drift conditions ref must not be empty"},
      {{{"c", ""}}, "on_drift sync ref must not be empty"},
      {{{"c", "s"}, {"c", ""}}, "on_drift sync ref must not be empty"},
      {{{"c", ""}, {"", "s"}}, "on_drift sync ref must not be empty"},
      {{{"  ", " "}}, ""},
  };
  // Builds a spec from just the listed pairs so that on_drift is all that validate sees.
  for (const Case& c : cases) {
    AssetSpec spec;
    for (const auto& [conditions, sync] : c.handlers) {
      OnDriftEntry e;
      e.conditions = conditions;
      e.sync = sync;
      spec.on_drift.push_back(e);
    }
    auto result = spec.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result) << c.message;
      EXPECT_EQ(result.error().display(), "invalid spec for kind Asset: " + c.message);
    }
  }
}

// An empty name, non-ASCII letters and shell punctuation all pass.
TEST(AssetSpecValidate, AModelNameWithControlCharactersIsRefused) {
  AssetSpec spec;
  for (const std::string name : {"", "orders", "caf\u00e9 x", "a;b $(c)"}) {
    spec.model_name = name;
    EXPECT_TRUE(spec.validate()) << name;
  }
  spec.model_name = "orders\n\x1b[2J";
  auto refused = spec.validate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid spec for kind Asset: modelName must not contain control characters: 'orders\\n\\u001b[2J'");
}

// Names compare case-sensitively, so "a" and "A" are not duplicates.
TEST(AssetSpecValidate, RefusesTheFirstRepeatedConditionName) {
  EXPECT_TRUE(validate_no_duplicate_condition_names({}));
  EXPECT_TRUE(validate_no_duplicate_condition_names({sql("a"), sql("b"), sql("A")}));

  // With a, b, b, a the report names b, the first name to repeat in a scan from the front, not the
  // first name that has a later copy.
  auto repeated = validate_no_duplicate_condition_names({sql("a"), sql("b"), sql("b"), sql("a")});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().display(),
            "invalid spec for kind Asset: on_drift contains duplicate condition name 'b'");

  // Empty names get no exemption and are counted as duplicates too.
  auto empty = validate_no_duplicate_condition_names({sql(""), sql("")});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "invalid spec for kind Asset: on_drift contains duplicate condition name ''");
}

// The result is the first side's BeforeOrigin entries in order, then the whole second side in
// order, then the first side's AfterOrigin entries. Here that is A and C, then X and Y, then B.
TEST(MergeOnDriftEntries, PlacesOtherBetweenBeforeAndAfterGroups) {
  auto merged = merge_on_drift_entries(
      {entry("A"), entry("B", MergePosition::AfterOrigin), entry("C")},
      {entry("X", MergePosition::AfterOrigin), entry("Y")});
  EXPECT_EQ(names(merged), (std::vector<std::string>{"A", "C", "X", "Y", "B"}));
  // The other side's positions take no part in placement and are kept.
  EXPECT_EQ(merged[2].merge_position, MergePosition::AfterOrigin);
}

TEST(MergeOnDriftEntries, EmptySides) {
  EXPECT_EQ(names(merge_on_drift_entries({}, {entry("X"), entry("Y")})),
            (std::vector<std::string>{"X", "Y"}));
  // An empty second side still regroups the first side, giving B and D before A and C.
  EXPECT_EQ(names(merge_on_drift_entries(
                {entry("A", MergePosition::AfterOrigin), entry("B"), entry("C", MergePosition::AfterOrigin), entry("D")},
                {})),
            (std::vector<std::string>{"B", "D", "A", "C"}));
}

}  // namespace kind_asset_test
