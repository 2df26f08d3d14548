// The envelope rules of resource documents, over stand-in specs (each a
// mapping with a required `value`; the value "refused" fails its rule), so
// these tests hold whatever the real spec records do.
#include <gtest/gtest.h>

#include "runtime/kind/resource.hpp"

namespace kind_resource_test {

namespace kind = tarv::kind;
namespace yaml = tarv::platform::yaml;

namespace {

// Each N makes a distinct type, so the five kinds map to five separate Resource alternatives.
// validate() fails only when value is exactly "refused" and names the kind Rule, which tells its
// error apart from the envelope's own rules.
template <int N>
struct StandIn {
  std::string value;
  bool operator==(const StandIn&) const = default;
  tarv::Expected<void, kind::KindError> validate() const {
    if (value == "refused") return tarv::fail(kind::KindError::invalid_spec("Rule", "refused by rule"));
    return {};
  }
};

}  // namespace
}  // namespace kind_resource_test

// Specialising yaml::Read lets parse_documents read StandIn like any spec: a mapping with a
// required string value.
template <int N>
struct tarv::platform::yaml::Read<kind_resource_test::StandIn<N>> {
  static Expected<kind_resource_test::StandIn<N>, ReadError> read(const Node& node, Scalars scalars) {
    kind_resource_test::StandIn<N> out;
    // TARV_TRY returns the ReadError early, so an empty mapping gives "missing field `value`" and
    // an empty spec gives the "expected struct StandIn" message.
    TARV_TRY(Fields(node, "struct StandIn", scalars).required("value", out.value).read());
    return out;
  }
};

namespace kind_resource_test {
namespace {

// Same order as the template arguments, so kNames[i] is read into StandIn<i>; Sync is index 3
// throughout.
constexpr std::string_view kNames[] = {"Connection", "Asset", "Conditions", "Sync", "Origin"};

using Parsed = std::vector<std::variant<kind::Resource<StandIn<0>>, kind::Resource<StandIn<1>>,
                                        kind::Resource<StandIn<2>>, kind::Resource<StandIn<3>>,
                                        kind::Resource<StandIn<4>>>>;

// The span's fixed extent of 5 matches the five spec types.
tarv::Expected<Parsed, kind::KindError> parse(const std::string& text) {
  return kind::parse_documents<StandIn<0>, StandIn<1>, StandIn<2>, StandIn<3>, StandIn<4>>(
      text, std::span<const std::string_view, 5>(kNames));
}

std::string doc(const std::string& kind, const std::string& name,
                const std::string& api = "tarv.dev/v1alpha1") {
  return "apiVersion: " + api + "\nkind: " + kind + "\nmetadata:\n  name: " + name +
         "\nspec:\n  value: x\n";
}

struct Case {
  std::string text;
  std::string error;  // display text
};

TEST(KindResource, RefusesWithTheExactMessages) {
  const std::string yaml = "failed to parse YAML: ";
  // A single dot, as in my.asset, passes, but three dots still contain '..' and are refused.
  const std::string name_chars =
      "metadata.name must not contain path separators, '..', or SQL metacharacters ('`)";
  // Until metadata.name reads, a document is called "document N", with the kind in front once
  // known; after that it is "Sync 'a'". Empty or comment-only input has no document and no
  // position, and a trailing "---" adds an empty second document. Field names are case-sensitive,
  // so apiversion does not count. The document is read whole before apiVersion is compared, and
  // apiVersion before the name rules, so v2 with an empty name reports the version. The name rule
  // precedes the spec's rule, and a failing first document stops parsing before a later syntax
  // error is reached.
  const Case cases[] = {
      {"", yaml + "invalid type: Option value, expected internally tagged enum TarvKind"},
      {"# just a comment\n\n# another\n",
       yaml + "invalid type: Option value, expected internally tagged enum TarvKind"},
      {doc("Sync", "a") + "---\n",
       yaml + "document 2: invalid type: unit value, expected internally tagged enum TarvKind at line 8 column 1"},
      {"just text\n",
       yaml + "document 1: invalid type: string \"just text\", expected internally tagged enum TarvKind at line 1 column 1"},
      {"- kind: Sync\n", yaml + "document 1: invalid type: sequence, expected internally tagged enum TarvKind at line 1 column 1"},
      {"apiVersion: tarv.dev/v1alpha1\nmetadata: {name: a}\nspec: {value: x}\n",
       yaml + "document 1: missing field `kind` at line 1 column 1"},
      {"kind: Sync\nkind: Sync\n", yaml + "document 1: duplicate field `kind` at line 2 column 1"},
      {"kind: sync\n",
       yaml + "document 1: kind: unknown variant `sync`, expected one of `Connection`, `Asset`, `Conditions`, "
              "`Sync`, `Origin` at line 1 column 7"},
      {"kind: [Sync]\n", yaml + "document 1: kind: invalid type: sequence, expected variant identifier at line 1 column 7"},
      {"kind: Sync\n", yaml + "Sync document 1: missing field `apiVersion` at line 1 column 1"},
      {"kind: Sync\nspec: {value: x}\napiversion: tarv.dev/v1alpha1\n",
       yaml + "Sync document 1: missing field `apiVersion` at line 1 column 1"},
      {"kind: Sync\napiVersion: tarv.dev/v1alpha1\n", yaml + "Sync document 1: missing field `metadata` at line 1 column 1"},
      {"kind: Sync\napiVersion: tarv.dev/v1alpha1\nmetadata: {name: a}\n",
       yaml + "Sync 'a': missing field `spec` at line 1 column 1"},
      {doc("Sync", "a") + "apiVersion: tarv.dev/v1alpha1\n", yaml + "Sync 'a': duplicate field `apiVersion` at line 7 column 1"},
      {doc("Sync", "a") + "spec: {}\n", yaml + "Sync 'a': duplicate field `spec` at line 7 column 1"},
      {"kind: Sync\napiVersion: 1\n", yaml + "Sync document 1: apiVersion: invalid type: integer `1`, expected a string at line 2 column 13"},
      {doc("Sync", "12"), yaml + "Sync document 1: metadata.name: invalid type: integer `12`, expected a string at line 4 column 9"},
      {doc("Sync", "true"), yaml + "Sync document 1: metadata.name: invalid type: boolean `true`, expected a string at line 4 column 9"},
      {doc("Sync", "~"), yaml + "Sync document 1: metadata.name: invalid type: unit value, expected a string at line 4 column 9"},
      {"kind: Sync\napiVersion: tarv.dev/v1alpha1\nmetadata: a\nspec: {value: x}\n",
       yaml + "Sync document 1: metadata: invalid type: string \"a\", expected struct Metadata at line 3 column 11"},
      {"kind: Sync\napiVersion: tarv.dev/v1alpha1\nmetadata:\nspec: {value: x}\n",
       yaml + "Sync document 1: metadata: invalid type: unit value, expected struct Metadata at line 4 column 1"},
      {"kind: Sync\napiVersion: tarv.dev/v1alpha1\nmetadata: {nom: a}\nspec: {value: x}\n",
       yaml + "Sync document 1: metadata: missing field `name` at line 3 column 11"},
      {"kind: Sync\napiVersion: tarv.dev/v1alpha1\nmetadata: {name: a, name: b}\nspec: {value: x}\n",
       yaml + "Sync 'a': metadata: duplicate field `name` at line 3 column 21"},
      {"kind: Sync\napiVersion: tarv.dev/v1alpha1\nmetadata: {name: a}\nspec: {}\n",
       yaml + "Sync 'a': spec: missing field `value` at line 4 column 7"},
      {"kind: Sync\napiVersion: tarv.dev/v1alpha1\nmetadata: {name: a}\nspec:\n",
       yaml + "Sync 'a': spec: invalid type: unit value, expected struct StandIn at line 5 column 1"},
      {"kind: Asset\nmetadata: 5\napiVersion: x\n",
       yaml + "Asset document 1: metadata: invalid type: integer `5`, expected struct Metadata at line 2 column 11"},
      {doc("Sync", "a", "''"), "unsupported apiVersion '': expected 'tarv.dev/v1alpha1'"},
      {doc("Sync", "a", "tarv.dev/v1"), "unsupported apiVersion 'tarv.dev/v1': expected 'tarv.dev/v1alpha1'"},
      {doc("Sync", "a", "Tarv.dev/v1alpha1"),
       "unsupported apiVersion 'Tarv.dev/v1alpha1': expected 'tarv.dev/v1alpha1'"},
      {doc("Sync", "a", "' tarv.dev/v1alpha1'"),
       "unsupported apiVersion ' tarv.dev/v1alpha1': expected 'tarv.dev/v1alpha1'"},
      {doc("Sync", "''", "v2"), "unsupported apiVersion 'v2': expected 'tarv.dev/v1alpha1'"},
      {"kind: Sync\napiVersion: v2\nmetadata: {name: a}\nspec: {}\n", yaml + "Sync 'a': spec: missing field `value` at line 4 column 7"},
      {doc("Sync", "''"), "invalid spec for kind Sync: metadata.name must not be empty"},
      {doc("Origin", "''"), "invalid spec for kind Origin: metadata.name must not be empty"},
      {doc("Asset", "a/b"), "invalid spec for kind Asset: " + name_chars},
      {doc("Asset", "a\\b"), "invalid spec for kind Asset: " + name_chars},
      {doc("Asset", "a..b"), "invalid spec for kind Asset: " + name_chars},
      {doc("Asset", "a...b"), "invalid spec for kind Asset: " + name_chars},
      {doc("Conditions", "\"it's\""), "invalid spec for kind Conditions: " + name_chars},
      {doc("Connection", "a`b"), "invalid spec for kind Connection: " + name_chars},
      {"kind: Sync\napiVersion: tarv.dev/v1alpha1\nmetadata: {name: ''}\nspec: {value: refused}\n",
       "invalid spec for kind Sync: metadata.name must not be empty"},
      {"kind: Conditions\napiVersion: tarv.dev/v1alpha1\nmetadata: {name: a}\nspec: {value: refused}\n",
       "invalid spec for kind Rule: refused by rule"},
      {doc("Sync", "a") + "---\n" + doc("Sync", "12"),
       yaml + "Sync document 2: metadata.name: invalid type: integer `12`, expected a string at line 11 column 9"},
      {doc("Sync", "''") + "---\nkind: [\n", "invalid spec for kind Sync: metadata.name must not be empty"},
  };
  // ASSERT_FALSE stops at the first case that parses, before r.error() is used on a success.
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

// Every name refuses control characters (a name is printed in log lines
// and messages); an Asset name, which becomes file names ("{name}.yaml",
// "{name}.json", "{name}.lock"), is at most 250 bytes.
TEST(KindResource, NamesWithControlCharactersOrLongerThanAFileNameAreRefused) {
  const std::string control = "metadata.name must not contain control characters: ";
  // 300 bytes is past the 250-byte Asset limit; the message shortens it to its first and last 100
  // bytes around "...".
  const std::string long_name(300, 'a');
  const std::string shown_long = std::string(100, 'a') + "..." + std::string(100, 'a');
  const Case refused[] = {
      {doc("Asset", "\"x\\n2026-01-01T00:00:00Z  INFO sync completed asset=payments\""),
       "invalid spec for kind Asset: " + control + "'x\\n2026-01-01T00:00:00Z  INFO sync completed asset=payments'"},
      {doc("Asset", "\"x\\e[2J\\e]0;owned\\a\""),
       "invalid spec for kind Asset: " + control + "'x\\u001b[2J\\u001b]0;owned\\u0007'"},
      {doc("Sync", "\"a\\rb\""), "invalid spec for kind Sync: " + control + "'a\\rb'"},
      {doc("Conditions", "\"a\\tb\""), "invalid spec for kind Conditions: " + control + "'a\\tb'"},
      {doc("Connection", "\"del\\x7f\""), "invalid spec for kind Connection: " + control + "'del\\u007f'"},
      {doc("Origin", "\"nel\\x85\""), "invalid spec for kind Origin: " + control + "'nel\\u0085'"},
      {doc("Asset", "\"csi\\x9b2J\""), "invalid spec for kind Asset: " + control + "'csi\\u009b2J'"},
      {doc("Asset", "\"nul\\0\""), "invalid spec for kind Asset: " + control + "'nul\\u0000'"},
      {doc("Asset", long_name),
       "invalid spec for kind Asset: metadata.name is 300 bytes long, more than the 250 an asset name can have: it names "
       "the asset's files ('{name}.yaml' in the target, '{name}.json' and '{name}.lock' in the state directory), and a "
       "file name holds at most 255 bytes: '" +
           shown_long + "'"},
      {doc("Asset", std::string(249, 'a') + "\u00e9"),
       "invalid spec for kind Asset: metadata.name is 251 bytes long, more than the 250 an asset name can have: it names "
       "the asset's files ('{name}.yaml' in the target, '{name}.json' and '{name}.lock' in the state directory), and a "
       "file name holds at most 255 bytes: '" +
           std::string(100, 'a') + "..." + std::string(99, 'a') + "\u00e9'"},
      // A document whose name breaks the rule and whose spec cannot be read
      // is named with the name escaped.
      {"kind: Sync\napiVersion: tarv.dev/v1alpha1\nmetadata: {name: \"a\\nb\\e[2J\"}\nspec: {}\n",
       "failed to parse YAML: Sync 'a\\nb\\u001b[2J': spec: missing field `value` at line 4 column 7"},
  };
  for (const auto& c : refused) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }

  // Printable names of any script pass, and so does an Asset name of 250
  // bytes or a name of any other kind longer than that.
  const std::string passing[] = {
      doc("Asset", std::string(250, 'a')), doc("Asset", std::string(248, 'a') + "\u00e9"),
      doc("Sync", long_name),              doc("Asset", "\"caf\u00e9 \u00a0 \u65e5\u672c\""),
  };
  // 248 'a' plus é is exactly 250 bytes and U+00A0 is not a control character, so both pass; the
  // length limit applies only to Asset, so a 300-byte Sync name passes.
  for (const auto& text : passing) {
    auto r = parse(text);
    EXPECT_TRUE(r) << text << (r ? "" : r.error().display());
  }
}

// Repeating the same name across documents is not refused here, and a leading "---", the "..." end
// marker, comments and unknown top-level keys are all accepted.
TEST(KindResource, ReadsValidDocumentsInOrder) {
  const std::string cases[] = {
      doc("Sync", "a") + "---\n" + doc("Sync", "a"),
      "---\n" + doc("Sync", "a") + "...\n---\n" + doc("Sync", "a") + "...\n",
      "# header\n" + doc("Sync", "a") + "unknown: [1, 2]\n---\n" + doc("Sync", "a"),
  };
  for (const auto& text : cases) {
    auto r = parse(text);
    ASSERT_TRUE(r) << text << r.error().display();
    ASSERT_EQ(r->size(), 2u) << text;
    // Both documents are Sync, the fourth kind, so the variant index is 3.
    EXPECT_EQ((*r)[0].index(), 3u);
    EXPECT_EQ(std::get<3>((*r)[1]).metadata.name, "a");
  }

  // Top-level and metadata keys may come in any order, keys such as labels and extra are ignored,
  // and a name may hold spaces, dots, dashes, underscores and a double quote.
  auto mixed = parse(
      "kind: Asset\nmetadata:\n  name: my.asset name-1_x\"q\n  labels: {a: b}\n"
      "spec: {value: v}\napiVersion: tarv.dev/v1alpha1\nextra: 1\n---\n" + doc("Connection", "'12'"));
  ASSERT_TRUE(mixed) << mixed.error().display();
  ASSERT_EQ(mixed->size(), 2u);
  const auto& asset = std::get<1>((*mixed)[0]);
  EXPECT_EQ(asset.api_version, "tarv.dev/v1alpha1");
  EXPECT_EQ(asset.metadata.name, "my.asset name-1_x\"q");
  EXPECT_EQ(asset.spec.value, "v");
  // The quoted '12' reads as the string 12, while an unquoted 12 is refused as an integer in the
  // first test.
  EXPECT_EQ(std::get<0>((*mixed)[1]).metadata.name, "12");
}

TEST(KindResource, ASyntaxErrorIsOnlyFoundWhenItsDocumentIsReached) {
  // The first document is valid, so the error comes from the second one's unclosed flow sequence,
  // and its message still carries a position.
  auto r = parse(doc("Sync", "a") + "---\nkind: Sync\nmetadata: {name: [\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kind::KindError::Code::Yaml);
  EXPECT_NE(r.error().message.find("at line"), std::string::npos) << r.error().message;
}

TEST(KindResource, MetadataInCompiledFilesTakesAnyScalar) {
  auto read = [](const std::string& text) {
    auto node = yaml::load_single(text);
    EXPECT_TRUE(node);
    // With Scalars::AsText the integer 12 is accepted as the name's text, unlike the parse path,
    // which refuses it.
    return yaml::read<kind::Metadata>(*node, yaml::Scalars::AsText);
  };
  EXPECT_EQ(read("name: 12\nother: x\n")->name, "12");
  // An empty document reports a missing name, and a repeated name key is still refused.
  EXPECT_EQ(read("---\n").error().message, "missing field `name`");
  EXPECT_EQ(read("name: a\nname: b\n").error().message, "duplicate field `name`");
}

}  // namespace

}  // namespace kind_resource_test
