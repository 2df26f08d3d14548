// Asset, Conditions and Sync documents read whole, envelope included: the
// texts users see for each failure of a spec.
#include <gtest/gtest.h>

#include "runtime/kind/asset.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/kind/resource.hpp"
#include "runtime/kind/sync.hpp"

namespace kind_spec_documents_test {

using namespace tarv::kind;

namespace {

constexpr std::string_view kNames[] = {"Asset", "Conditions", "Sync"};

auto parse(const std::string& text) {
  return parse_documents<AssetSpec, ConditionsSpec, SyncSpec>(text, std::span(kNames));
}

std::string document(const std::string& kind, const std::string& spec) {
  return "apiVersion: tarv.dev/v1alpha1\nkind: " + kind + "\nmetadata:\n  name: sample\nspec:\n" +
         spec;
}

std::string failure(const std::string& text) {
  auto result = parse(text);
  return result ? std::string() : result.error().display();
}

}  // namespace

TEST(SpecDocuments, ReadsOneResourceOfEachKind) {
  auto resources = parse(document("Asset", "  upstreams: [raw]\n  onDrift:\n    - {conditions: c, sync: s}\n") +
                         "---\n" +
                         document("Conditions", "  - {type: SQL, name: ok, query: select true}\n") +
                         "---\n" + document("Sync", "  run: {type: Command, args: [make]}\n"));
  ASSERT_TRUE(resources) << resources.error().display();
  ASSERT_EQ(resources->size(), 3u);
  EXPECT_EQ(std::get<0>((*resources)[0]).spec.upstreams, std::vector<std::string>{"raw"});
  EXPECT_EQ(std::get<1>((*resources)[1]).spec.conditions.at(0).name(), "ok");
  EXPECT_EQ(std::get<2>((*resources)[2]).spec.run.args, std::vector<std::string>{"make"});
}

TEST(SpecDocuments, FailuresAsTheUserSeesThem) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // Spec rules.
      {document("Conditions", "  []\n"),
       "invalid spec for kind Conditions: spec must contain at least one condition"},
      {document("Conditions", "  - {type: Command, name: c, run: ['']}\n"),
       "invalid spec for kind Conditions: Command.run[0] must not be empty"},
      {document("Asset", "  onDrift: [{conditions: c, sync: ''}]\n"),
       "invalid spec for kind Asset: on_drift sync ref must not be empty"},
      {document("Sync", "  pre: {type: Command, args: []}\n  run: {type: Command, args: []}\n"),
       "invalid spec for kind Sync: pre.args must not be empty"},
      // Reading failures inside a spec.
      {document("Conditions", "  type: SQL\n  name: c\n  query: q\n"),
       "failed to parse YAML: Conditions 'sample': spec: invalid type: map, expected a sequence at line 6 column 3"},
      {document("Conditions", "  - {type: sql, name: c, query: q}\n"),
       "failed to parse YAML: Conditions 'sample': spec[0].type: unknown variant `sql`, expected one of `Freshness`, `SQL`, `Command` at line 6 column 12"},
      {document("Conditions", "  - {type: Freshness, name: c, maxAge: 1h}\n"),
       "failed to parse YAML: Conditions 'sample': spec[0]: missing field `interval` at line 6 column 5"},
      {document("Conditions", "  - {type: Freshness, name: c, maxAge: 1h, interval: 1m, checkAt: '60 * * * *'}\n"),
       "failed to parse YAML: Conditions 'sample': spec[0].checkAt: Component error: Number out of bounds. at line 6 column 67"},
      {document("Asset", ""), "failed to parse YAML: Asset 'sample': spec: invalid type: unit value, expected struct AssetSpec at line 6 column 1"},
      {document("Asset", "  autoSync: yes\n"),
       "failed to parse YAML: Asset 'sample': spec.autoSync: invalid type: string \"yes\", expected a boolean at line 6 column 13"},
      {document("Asset", "  onDrift: [{conditions: c, sync: s, mergePosition: BeforeOrigin}]\n"),
       "failed to parse YAML: Asset 'sample': spec.onDrift[0].mergePosition: unknown variant `BeforeOrigin`, expected `beforeOrigin` or `afterOrigin` at line 6 column 53"},
      {document("Sync", "  run: {type: Command, args: [x, 5]}\n"),
       "failed to parse YAML: Sync 'sample': spec.run.args[1]: invalid type: integer `5`, expected a string at line 6 column 34"},
      {document("Sync", "  run: {args: []}\n"), "failed to parse YAML: Sync 'sample': spec.run: missing field `type` at line 6 column 8"},
      // The envelope is checked before the spec rule.
      {"apiVersion: v1\nkind: Conditions\nmetadata: {name: c}\nspec: []\n",
       "unsupported apiVersion 'v1': expected 'tarv.dev/v1alpha1'"},
      {"apiVersion: tarv.dev/v1alpha1\nkind: Sync\nmetadata: {name: ''}\nspec: {run: {type: Command, args: []}}\n",
       "invalid spec for kind Sync: metadata.name must not be empty"},
      // A spec that cannot be read is reported before a wrong apiVersion.
      {"apiVersion: v1\nkind: Sync\nmetadata: {name: s}\nspec: {}\n",
       "failed to parse YAML: Sync 's': spec: missing field `run` at line 4 column 7"},
      // A later broken document fails the whole text.
      {document("Sync", "  run: {type: Command, args: [x]}\n") + "---\n" +
           document("Conditions", "  - {name: c}\n"),
       "failed to parse YAML: Conditions 'sample': spec[0]: missing field `type` at line 13 column 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

}  // namespace kind_spec_documents_test
