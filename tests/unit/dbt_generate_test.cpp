// Resources generated from one Origin's manifest, compared whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "runtime/dbt/generate.hpp"
#include "runtime/dbt/manifest_names.hpp"
#include "support/dbt_resources.hpp"

namespace dbt_generate_test {

namespace dbt = tarv::dbt;
namespace kind = tarv::kind;
using tarv::test::describe_all;

namespace {

dbt::DbtManifest manifest(const std::string& text) {
  auto m = dbt::read_manifest(text);
  EXPECT_TRUE(m) << m.error().display();
  return m ? *m : dbt::DbtManifest{};
}

std::string model(const std::string& name, const std::string& depends = "", const std::string& extra = "") {
  return R"("model.shop.)" + name + R"(": {"unique_id": "model.shop.)" + name +
         R"(", "resource_type": "model", "package_name": "shop", "name": ")" + name +
         R"(", "depends_on": {"nodes": [)" + depends + "]}" + extra + "}";
}

// A test node under `key`; generic tests carry test_metadata.
std::string test(const std::string& key, const std::string& name, const std::string& depends, bool generic = true) {
  return "\"" + key + R"(": {"unique_id": ")" + key + R"(", "resource_type": "test", "package_name": "shop", "name": ")" +
         name + R"(", "depends_on": {"nodes": [)" + depends + "]}" +
         (generic ? R"(, "test_metadata": {"name": "g", "kwargs": {"column_name": "id"}})" : "") + "}";
}

std::string source(const std::string& group, const std::string& name, const std::string& extra = "") {
  return R"("source.shop.)" + group + "." + name + R"(": {"unique_id": "source.shop.)" + group + "." + name +
         R"(", "source_name": ")" + group + R"(", "name": ")" + name + "\"" + extra + "}";
}

kind::OriginSpec origin(std::optional<kind::DefaultSync> default_sync = std::nullopt,
                        std::optional<bool> auto_sync = std::nullopt) {
  return kind::OriginSpec{kind::OriginSpec::Dbt{"wh", "proj", std::move(default_sync), auto_sync}};
}

// The resources of Origin "shop", which must be generated.
std::vector<kind::TarvKind> generate(const dbt::DbtManifest& m, const kind::OriginSpec& spec,
                                     const std::optional<std::string>& profiles_dir,
                                     const std::optional<std::string>& profile,
                                     const std::optional<std::string>& target) {
  auto out = dbt::manifest_to_resources(m, spec, "shop", profiles_dir, profile, target);
  EXPECT_TRUE(out) << out.error().display();
  return out ? std::move(out).value() : std::vector<kind::TarvKind>{};
}

}  // namespace

TEST(DbtGenerate, SmallProjectWhole) {
  auto m = manifest(R"({"nodes": {)" +
                    model("orders", R"("source.shop.raw.orders", "seed.shop.countries", "model.shop.customers",
                                       "model.shop.customers")",
                          R"(, "tags": ["core", "daily"])") +
                    "," + model("customers", R"("source.shop.raw.customers")") + "," + model("lonely") + "," +
                    R"("seed.shop.countries": {"unique_id": "seed.shop.countries", "resource_type": "seed",
                                               "package_name": "shop", "name": "countries"},
                       "model.shop.Big": {"unique_id": "model.shop.Big", "resource_type": "Model",
                                          "package_name": "shop", "name": "Big"},)" +
                    test("test.shop.1", "unique_orders_id", R"("model.shop.orders")") + "," +
                    test("test.shop.2", "not_null_orders_id", R"("model.shop.orders")") + "," +
                    test("test.shop.3", "relationships_orders_customers",
                         R"("model.shop.orders", "model.shop.customers")") +
                    "," + test("test.shop.4", "assert_lonely", R"("model.shop.lonely")", false) + "," +
                    test("test.shop.5", "source_not_null_raw_orders_id", R"("source.shop.raw.orders")") + "," +
                    test("test.shop.6", "accepted_orders_src", R"("model.shop.orders", "source.shop.raw.orders")") +
                    "," + test("test.shop.7", "on_a_seed", R"("seed.shop.countries")") +
                    R"(}, "sources": {)" + source("raw", "orders", R"(, "tags": ["raw"])") + "," +
                    source("raw", "customers") + "}}");
  auto out = generate(m, origin(), "/pd", "p", "dev");
  const std::string f = " --project-dir proj --profiles-dir /pd --profile p --target dev";
  const std::vector<std::string> expected = {
      "Asset shop.raw.customers tags=[] up=[] conn=wh model=- auto=1 drift=[]",
      "Conditions dbt-tests-shop.raw.orders [dbt-test-accepted_orders_src: dbt test --select accepted_orders_src" + f +
          "; dbt-test-source_not_null_raw_orders_id: dbt test --select source_not_null_raw_orders_id" + f + "]",
      "Asset shop.raw.orders tags=[raw] up=[] conn=wh model=- auto=1 drift=[dbt-tests-shop.raw.orders>tarv-skip-sync{}]",
      "Sync tarv-skip-sync run=[true]",
      "Sync shop-dbt-run run=[dbt run --select {{ asset.modelName }}" + f + "]",
      "Conditions dbt-tests-shop.customers [dbt-test-relationships_orders_customers: dbt test --select "
      "relationships_orders_customers" + f + "]",
      "Asset shop.customers tags=[] up=[shop.raw.customers] conn=wh model=customers auto=1 "
      "drift=[dbt-tests-shop.customers>shop-dbt-run{}]",
      "Asset shop.lonely tags=[] up=[] conn=wh model=lonely auto=1 drift=[]",
      "Conditions dbt-tests-shop.orders [dbt-test-accepted_orders_src: dbt test --select accepted_orders_src" + f +
          "; dbt-test-not_null_orders_id: dbt test --select not_null_orders_id" + f +
          "; dbt-test-relationships_orders_customers: dbt test --select relationships_orders_customers" + f +
          "; dbt-test-unique_orders_id: dbt test --select unique_orders_id" + f + "]",
      "Asset shop.orders tags=[core daily] up=[shop.raw.orders shop.customers shop.customers] conn=wh model=orders "
      "auto=1 drift=[dbt-tests-shop.orders>shop-dbt-run{}]",
  };
  EXPECT_EQ(describe_all(out), expected);
  for (const auto& r : out) EXPECT_EQ(kind::api_version(r), kind::API_VERSION);
}

TEST(DbtGenerate, OriginSettingsAndSmallManifests) {
  const kind::DefaultSync deploy{"deploy", {{"env", "prod"}}};
  struct Case {
    const char* what;
    std::string manifest;
    kind::OriginSpec spec;
    std::vector<std::string> expected;
  };
  const std::string flags = " --project-dir proj --profile p";
  const Case cases[] = {
      {"empty, generated sync", R"({"nodes": {}})", origin(), {"Sync shop-dbt-run run=[dbt run --select {{ asset.modelName }}" + flags + "]"}},
      {"empty, default sync", R"({"nodes": {}})", origin(deploy), {}},
      {"source tests without metadata",
       R"({"nodes": {)" + test("test.shop.s", "singular", R"("source.shop.raw.t")", false) + R"(}, "sources": {)" +
           source("raw", "t") + "}}",
       origin(deploy),
       {"Asset shop.raw.t tags=[] up=[] conn=wh model=- auto=1 drift=[]", "Sync tarv-skip-sync run=[true]"}},
      {"default sync and autoSync false",
       R"({"nodes": {)" + model("m", R"("source.shop.raw.t")") + "," + test("test.shop.x", "x", R"("model.shop.m")") +
           "," + test("test.shop.y", "y", R"("source.shop.raw.t")") + R"(}, "sources": {)" + source("raw", "t") + "}}",
       origin(deploy, false),
       {"Conditions dbt-tests-shop.raw.t [dbt-test-y: dbt test --select y" + flags + "]",
        "Asset shop.raw.t tags=[] up=[] conn=wh model=- auto=0 drift=[dbt-tests-shop.raw.t>tarv-skip-sync{}]",
        "Sync tarv-skip-sync run=[true]", "Conditions dbt-tests-shop.m [dbt-test-x: dbt test --select x" + flags + "]",
        "Asset shop.m tags=[] up=[shop.raw.t] conn=wh model=m auto=0 drift=[dbt-tests-shop.m>deploy{env=prod}]"}},
      {"same-named models in two packages keep key order",
       R"({"nodes": {"model.b.m": {"unique_id": "model.b.m", "resource_type": "model", "package_name": "b",
                                   "name": "m", "tags": ["b"]},
                     "model.a.m": {"unique_id": "model.a.m", "resource_type": "model", "package_name": "a",
                                   "name": "m", "tags": ["a"]}}})",
       origin(deploy),
       {"Asset shop.m tags=[a] up=[] conn=wh model=m auto=1 drift=[]",
        "Asset shop.m tags=[b] up=[] conn=wh model=m auto=1 drift=[]"}},
  };
  for (const auto& c : cases) {
    auto out = generate(manifest(c.manifest), c.spec, std::nullopt, "p", std::nullopt);
    EXPECT_EQ(describe_all(out), c.expected) << c.what;
  }
}

// dbt up to 1.5 lists a model twice in the depends_on of a relationships
// test from the model to itself; such a test is still one condition of the
// model. Two sources that share a placeholder, both named by one test,
// give that placeholder the test once too.
TEST(DbtGenerate, ATestNamingANodeTwiceIsOneCondition) {
  auto m = manifest(R"({"nodes": {)" + model("employees") + "," +
                    test("test.shop.r", "relationships_employees_manager_id__id__ref_employees_",
                         R"("model.shop.employees", "model.shop.employees")") +
                    "," +
                    test("test.shop.s", "both_sources", R"("source.a.raw.t", "source.b.raw.t", "source.a.raw.t")") +
                    "," + test("test.shop.u", "unique_employees_id", R"("model.shop.employees")") +
                    R"(}, "sources": {
                      "source.a.raw.t": {"unique_id": "source.a.raw.t", "source_name": "raw", "name": "t"},
                      "source.b.raw.t": {"unique_id": "source.b.raw.t", "source_name": "raw", "name": "t"}}})");
  auto out = generate(m, origin(), std::nullopt, "p", std::nullopt);
  const std::string f = " --project-dir proj --profile p";
  EXPECT_EQ(describe_all(out),
            (std::vector<std::string>{
                "Conditions dbt-tests-shop.raw.t [dbt-test-both_sources: dbt test --select both_sources" + f + "]",
                "Asset shop.raw.t tags=[] up=[] conn=wh model=- auto=1 drift=[dbt-tests-shop.raw.t>tarv-skip-sync{}]",
                "Sync tarv-skip-sync run=[true]",
                "Sync shop-dbt-run run=[dbt run --select {{ asset.modelName }}" + f + "]",
                "Conditions dbt-tests-shop.employees [dbt-test-relationships_employees_manager_id__id__ref_employees_: "
                "dbt test --select relationships_employees_manager_id__id__ref_employees_" + f +
                    "; dbt-test-unique_employees_id: dbt test --select unique_employees_id" + f + "]",
                "Asset shop.employees tags=[] up=[] conn=wh model=employees auto=1 "
                "drift=[dbt-tests-shop.employees>shop-dbt-run{}]",
            }));
}

// Each version of a versioned model (a number or a text in the manifest)
// is an asset of its own, named after the model with "_v{version}", and
// its tests' Conditions follow that name; its model name stays the
// model's. A null version is no version.
TEST(DbtGenerate, VersionsOfAModelAreAssetsOfTheirOwn) {
  auto version = [](const std::string& v, const std::string& depends = "") {
    return R"("model.shop.orders.v)" + v + R"(": {"unique_id": "model.shop.orders.v)" + v +
           R"(", "resource_type": "model", "package_name": "shop", "name": "orders", "version": )" +
           (v == "2" ? "\"2\"" : v) + R"(, "depends_on": {"nodes": [)" + depends + "]}}";
  };
  auto m = manifest(R"({"nodes": {)" + version("1") + "," + version("2") + "," + version("3", R"("model.shop.orders.v2")") +
                    "," + model("report", R"("model.shop.orders.v3")", R"(, "version": null)") + "," +
                    test("test.shop.1", "not_null_orders_v1_id", R"("model.shop.orders.v1")") + "," +
                    test("test.shop.2", "not_null_orders_v2_id", R"("model.shop.orders.v2")") + "," +
                    test("test.shop.3", "not_null_orders_v3_id", R"("model.shop.orders.v3")") + "," +
                    test("test.shop.4", "not_null_report_id", R"("model.shop.report")") + "}}");
  auto out = generate(m, origin(), std::nullopt, "p", std::nullopt);
  const std::string f = " --project-dir proj --profile p";
  std::vector<std::string> expected = {"Sync shop-dbt-run run=[dbt run --select {{ asset.modelName }}" + f + "]"};
  const std::pair<const char*, const char*> versions[] = {{"1", ""}, {"2", ""}, {"3", "shop.orders_v2"}};
  for (const auto& [v, up] : versions) {
    const std::string asset = std::string("shop.orders_v") + v;
    expected.push_back("Conditions dbt-tests-" + asset + " [dbt-test-not_null_orders_v" + v +
                       "_id: dbt test --select not_null_orders_v" + v + "_id" + f + "]");
    expected.push_back("Asset " + asset + " tags=[] up=[" + up + "] conn=wh model=orders auto=1 drift=[dbt-tests-" +
                       asset + ">shop-dbt-run{}]");
  }
  expected.push_back("Conditions dbt-tests-shop.report [dbt-test-not_null_report_id: dbt test --select "
                     "not_null_report_id" + f + "]");
  expected.push_back(
      "Asset shop.report tags=[] up=[shop.orders_v3] conn=wh model=report auto=1 drift=[dbt-tests-shop.report>shop-dbt-run{}]");
  EXPECT_EQ(describe_all(out), expected);
}

// Names made from dbt follow the rule of written names: the first model
// or source whose asset name breaks it fails the Origin, naming it.
TEST(DbtGenerate, AnAssetNameTheNameRuleRefusesNamesItsModel) {
  const std::string rule = "metadata.name must not contain path separators, '..', or SQL metacharacters ('`)";
  auto refused = [&](const std::string& asset, const std::string& made_from) {
    return "origin expansion failed: the asset name '" + asset + "' made from " + made_from + " is refused: " + rule;
  };
  struct Case {
    std::string manifest, error;
  };
  const Case cases[] = {
      {R"({"nodes": {)" + model("o'r`d") + "}}", refused("shop.o'r`d", "dbt model 'o'r`d' (model.shop.o'r`d)")},
      {R"({"nodes": {)" + model("fine") + "," + model("a/b") + "}}", refused("shop.a/b", "dbt model 'a/b' (model.shop.a/b)")},
      // In the manifest's JSON a backslash is written twice.
      {R"({"nodes": {)" + model("back\\\\slash") + "}}",
       refused("shop.back\\slash", "dbt model 'back\\slash' (model.shop.back\\slash)")},
      {R"({"nodes": {)" + model(".hidden") + "}}", refused("shop..hidden", "dbt model '.hidden' (model.shop..hidden)")},
      {R"({"nodes": {)" + model("orders") + R"(}, "sources": {)" + source("raw", "it's") + "}}",
       refused("shop.raw.it's", "dbt source 'raw.it's' (source.shop.raw.it's)")},
  };
  for (const auto& c : cases) {
    auto out = dbt::manifest_to_resources(manifest(c.manifest), origin(), "shop", std::nullopt, "p", std::nullopt);
    ASSERT_FALSE(out) << c.manifest;
    EXPECT_EQ(out.error().display(), c.error);
  }
}

// Names a manifest hands over become asset and condition names, the
// template value "{{ asset.modelName }}" (which a user's own `sh -c` sync
// may hold) and dbt arguments: each holds only letters, digits, '_', '-'
// and '.', does not begin with '-', and the node is named when one is
// refused.
TEST(DbtGenerate, ManifestNamesWithShellTemplateOrOptionSyntaxAreRefused) {
  using nlohmann::json;
  // The rule, then what the name holds that it keeps out.
  const auto rule = [](const std::string& held) {
    return " is refused: a name from a dbt project must not begin with '-' nor hold spaces, control, format or "
           "invisible characters, unassigned or private-use code points, or ASCII other than letters, digits, '_', "
           "'-' and '.'; it " + held;
  };
  const auto model_node = [](const std::string& name, json extra = json::object()) {
    json node = {{"unique_id", "model.shop." + name}, {"resource_type", "model"}, {"package_name", "shop"},
                 {"name", name}, {"depends_on", {{"nodes", json::array()}}}};
    node.update(extra);
    return node;
  };
  const auto test_node = [](const std::string& name, const std::string& on, bool generic = true) {
    json node = {{"unique_id", "test.shop.1"}, {"resource_type", "test"}, {"package_name", "shop"},
                 {"name", name}, {"depends_on", {{"nodes", json::array({on})}}}};
    if (generic) node["test_metadata"] = {{"name", "not_null"}, {"kwargs", json::object()}};
    return node;
  };
  const auto source_node = [](const std::string& group, const std::string& name) {
    return json{{"unique_id", "source.shop." + group + "." + name}, {"source_name", group}, {"name", name}};
  };
  // A manifest of the nodes and sources given, beside a model "orders"
  // and a source "raw.orders" that pass.
  const auto with = [&](std::vector<json> nodes, std::vector<json> sources = {}) {
    json m = {{"nodes", {{"model.shop.orders", model_node("orders")}}},
              {"sources", {{"source.shop.raw.orders", source_node("raw", "orders")}}}};
    for (auto& n : nodes) m["nodes"][n["unique_id"].get<std::string>()] = n;
    for (auto& n : sources) m["sources"][n["unique_id"].get<std::string>()] = n;
    return m.dump();
  };
  const std::string pwned = "orders$(touch${IFS}PWNED);id>PWNED2";
  const std::string long_model(300, 'm');
  const std::string shown_long_model = std::string(100, 'm') + "..." + std::string(100, 'm');
  struct Case {
    std::string manifest, error;
  };
  const std::string e = "origin expansion failed: ";
  const Case cases[] = {
      {with({model_node(pwned)}), e + "dbt model '" + pwned + "' (model.shop." + pwned + ")" + rule("holds '$' (U+0024)")},
      {with({model_node("a;b")}), e + "dbt model 'a;b' (model.shop.a;b)" + rule("holds ';' (U+003B)")},
      {with({model_node("a b")}), e + "dbt model 'a b' (model.shop.a b)" + rule("holds U+0020")},
      {with({model_node("m {{ sync.target }}")}),
       e + "dbt model 'm {{ sync.target }}' (model.shop.m {{ sync.target }})" + rule("holds U+0020")},
      {with({model_node("--target=prod")}), e + "dbt model '--target=prod' (model.shop.--target=prod)" + rule("begins with '-'")},
      {with({model_node("-x")}), e + "dbt model '-x' (model.shop.-x)" + rule("begins with '-'")},
      // A bidi control is refused and named, and never shown raw: the
      // message would be drawn reordered.
      {with({model_node("a\u202eb")}), e + "dbt model 'a\\u202eb' (model.shop.a\\u202eb)" + rule("holds U+202E")},
      {with({model_node("")}),
       e + "dbt model '' (model.shop.) is refused: a name from a dbt project must not be empty"},
      {with({model_node("orders", {{"unique_id", "model.shop.v"}, {"version", "1;id"}})}),
       e + "dbt model 'orders_v1;id' (model.shop.v)" + rule("holds ';' (U+003B)")},
      {with({model_node("x\n2026-01-01T00:00:00Z  INFO sync completed")}),
       e + "the asset name 'shop.x\\n2026-01-01T00:00:00Z  INFO sync completed' made from dbt model "
           "'x\\n2026-01-01T00:00:00Z  INFO sync completed' (model.shop.x\\n2026-01-01T00:00:00Z  INFO sync "
           "completed) is refused: metadata.name must not contain control characters: "
           "'shop.x\\n2026-01-01T00:00:00Z  INFO sync completed'"},
      {with({model_node("x\x1b[2J\x7f\u0085")}),
       e + "the asset name 'shop.x\\u001b[2J\\u007f\\u0085' made from dbt model 'x\\u001b[2J\\u007f\\u0085' "
           "(model.shop.x\\u001b[2J\\u007f\\u0085) is refused: metadata.name must not contain control characters: "
           "'shop.x\\u001b[2J\\u007f\\u0085'"},
      {with({model_node(long_model)}),
       e + "the asset name 'shop." + std::string(95, 'm') + "..." + std::string(100, 'm') + "' made from dbt model '" +
           shown_long_model + "' (model.shop." + std::string(89, 'm') + "..." + std::string(100, 'm') +
           ") is refused: metadata.name is 305 bytes long, more than the 250 an asset name can have: it names the "
           "asset's files ('{name}.yaml' in the target, '{name}.json' and '{name}.lock' in the state directory), and "
           "a file name holds at most 255 bytes: 'shop." +
           std::string(95, 'm') + "..." + std::string(100, 'm') + "'"},
      {with({}, {source_node("raw;x", "orders")}),
       e + "dbt source 'raw;x.orders' (source.shop.raw;x.orders)" + rule("holds ';' (U+003B)")},
      {with({}, {source_node("raw", "-rf")}), e + "dbt source 'raw.-rf' (source.shop.raw.-rf)" + rule("begins with '-'")},
      {with({}, {source_node("raw", "$(id)")}), e + "dbt source 'raw.$(id)' (source.shop.raw.$(id))" + rule("holds '$' (U+0024)")},
      {with({test_node("not_null $(id)", "model.shop.orders")}),
       e + "dbt test 'not_null $(id)' (test.shop.1)" + rule("holds U+0020")},
      {with({test_node("--full-refresh", "source.shop.raw.orders")}),
       e + "dbt test '--full-refresh' (test.shop.1)" + rule("begins with '-'")},
  };
  for (const auto& c : cases) {
    auto out = dbt::manifest_to_resources(manifest(c.manifest), origin(), "shop", std::nullopt, "p", std::nullopt);
    ASSERT_FALSE(out) << c.manifest;
    EXPECT_EQ(out.error().display(), c.error) << c.manifest;
  }

  // Names of any script pass, and so do names that never become one: a
  // singular test, and a test of nothing the Origin turns into an asset.
  const std::string passing[] = {
      with({model_node("ums\u00e4tze_v2.final-1"), model_node("\u65e5\u672c"),
            test_node("not_null_orders_id", "model.shop.orders")},
           {source_node("raw", "orders-2")}),
      with({test_node("assert $(id)", "model.shop.orders", false)}),
      with({test_node("on a seed; id", "seed.shop.countries")}),
      with({model_node(std::string(245, 'm'))}),
      with({test_node(std::string(241, 't'), "model.shop.orders")}),
  };
  for (const auto& text : passing) {
    auto out = dbt::manifest_to_resources(manifest(text), origin(), "shop", std::nullopt, "p", std::nullopt);
    EXPECT_TRUE(out) << text << (out ? "" : out.error().display());
  }
}

// Names of every script pass as the manifest writes them (with their
// marks, composed or decomposed, never normalised, with the joiners and
// variation selectors they need); what the rule keeps out is what a shell,
// a template, an argument list or a log line reads otherwise, and what
// cannot be seen.
TEST(DbtManifestNames, EveryScriptPassesAsWrittenAndWhatActsOrHidesIsRefused) {
  const std::string honest[] = {
      "\u092c\u093f\u0915\u094d\u0930\u0940",                    // Hindi, vowel signs and virama
      "\u0e2a\u0e34\u0e19\u0e04\u0e49\u0e32",                    // Thai, vowel and tone marks
      "\u0bb5\u0bbf\u0bb1\u0bcd\u0baa\u0ba9\u0bc8",              // Tamil
      "\u09ac\u09bf\u0995\u09cd\u09b0\u09af\u09bc",              // Bengali, nukta written apart
      "\u0645\u064e\u0628\u0650\u064a\u0639\u064e\u0627\u062a",  // Arabic with harakat
      "\u05de\u05b0\u05db\u05b4\u05d9\u05e8\u05d5\u05b9\u05ea",  // Hebrew with niqqud
      "cafe\u0301",                                              // decomposed Latin
      "caf\u00e9",                                               // the same, composed
      "col\u00b7leccions",                                       // Catalan middle dot
      "\u65e5\u672c\u8a9e_\u58f2\u4e0a",                         // CJK
      "\u30bb\u30fc\u30eb",                                      // Katakana with its long vowel mark
      "\ud310\ub9e4",                                            // Hangul
      "\u041f\u0440\u043e\u0434\u0430\u0436\u0438",              // Cyrillic
      "Orders_V2.final-1",                                       // upper case
      "ventas_a\u00f1o\u2014q1\u20ac",                           // a dash and a currency sign
      "\u0641\u0631\u0648\u0634\u200c\u0647\u0627",              // Persian "sales", ZWNJ before the plural
      "\u0dc1\u0dca\u200d\u0dbb\u0dd3",                          // Sinhala "sri", ZWJ in the conjunct
      "\u0915\u094d\u200d\u0937",                                // Devanagari half form, ZWJ
      "\U0001f469\u200d\U0001f4bb",                              // emoji sequence, ZWJ
      "\u2764\ufe0f\u200d\U0001f525",                            // heart, VS16, ZWJ, fire
      "sales_\u845b\U000e0100",                                  // an ideographic variation sequence
      "\u1820\u180b",                                            // a Mongolian free variation selector
      "\U0001f44b\U0001f3fd",                                    // emoji with a skin tone modifier
      // A joiner right after a virama chooses the form of the consonant
      // before it, whatever follows: Malayalam chillu N spelt consonant,
      // virama, ZWJ; a final ZWNJ; the chillu before ASCII.
      "\u0d05\u0d35\u0d28\u0d4d\u200d",
      "\u0d05\u0d35\u0d28\u0d4d\u200c",
      "\u0d05\u0d35\u0d28\u0d4d\u200d_sales",
  };
  for (const auto& name : honest) EXPECT_EQ(dbt::manifest_name_problem(name), std::nullopt) << name;

  const std::string joiner = ", which may stand only between two seen characters beyond ASCII or right after a virama";
  const std::string selector = ", which may stand only right after a seen character beyond ASCII";
  const std::pair<std::string, std::string> hostile[] = {
      {"a$(id)", "holds '$' (U+0024)"},
      {"a;b", "holds ';' (U+003B)"},
      {"a b", "holds U+0020"},
      {"{{ sync.target }}", "holds '{' (U+007B)"},
      {"a'b", "holds ''' (U+0027)"},
      {"-x", "begins with '-'"},
      {"a\nb", "holds U+000A"},
      {"a\x1b[2J", "holds U+001B"},
      {"a\u202eb", "holds U+202E"},  // right-to-left override
      {"a\u00a0b", "holds U+00A0"},  // no-break space
      {"a\u3000b", "holds U+3000"},  // ideographic space
      {"a\u2028b", "holds U+2028"},  // line separator
      {"a\u200bb", "holds U+200B"},  // zero-width space
      {"a\u00adb", "holds U+00AD"},  // soft hyphen
      {"a\ue000b", "holds U+E000"},  // private use
      {"a\u0378b", "holds U+0378"},  // unassigned
      {"a\xff" "b", "holds a byte that is not UTF-8"},
      {"a\xed\xa0\x80" "b", "holds a byte that is not UTF-8"},  // a surrogate written as UTF-8
      // What prints as "orders" and is another name.
      {"orders\u034f", "holds U+034F"},             // combining grapheme joiner
      {"orders\ufe00", "holds U+FE00" + selector},  // a variation selector after ASCII
      {"orders\u3164", "holds U+3164"},             // Hangul fillers
      {"orders\uffa0", "holds U+FFA0"},
      {"orders\u115f", "holds U+115F"},
      {"orders\u1160", "holds U+1160"},
      {"orders\u2800", "holds U+2800"},             // braille blank
      {"orders\u2060", "holds U+2060"},             // word joiner
      {"orders\ufeff", "holds U+FEFF"},             // zero-width no-break space
      // Joiners and selectors where no script puts them.
      {"\u200d\u0915\u0937", "holds U+200D" + joiner},        // leading
      {"\u0641\u0631\u200c", "holds U+200C" + joiner},        // trailing
      {"sales\u200c\u0647\u0627", "holds U+200C" + joiner},   // after ASCII
      {"\u0641\u200csales", "holds U+200C" + joiner},         // before ASCII
      {"\u0915\u200d\u200d\u0937", "holds U+200D" + joiner},  // two in a row
      {"\u0915\u200d\ufe0f\u0937", "holds U+200D" + joiner},  // a selector after it
      {"\u0915\u200d.x", "holds U+200D" + joiner},
      {"\ufe0f\u2764", "holds U+FE0F" + selector},            // a selector first
      {"\u2764\ufe0f\ufe0f", "holds U+FE0F" + selector},      // a selector after a selector
      {"\u0915\u200c\u034f", "holds U+034F"},                 // after a joiner, what is refused anyway
      // Only a virama frees the joiner after it: after another mark (a
      // vowel sign, a nukta) it is held to the rule above; a second joiner
      // follows a joiner, not a virama; a selector needs a seen character.
      {"\u0d05\u0d35\u0d28\u0d3e\u200d", "holds U+200D" + joiner},       // after a vowel sign, at the end
      {"\u0d05\u0d35\u0d28\u0d3e\u200c_sales", "holds U+200C" + joiner}, // the same before ASCII
      {"\u0915\u093c\u200d", "holds U+200D" + joiner},                     // after a nukta
      {"\u0d28\u0d4d\u200d\u200d", "holds U+200D" + joiner},               // two after a virama
      {"\u0d28\u0d4d\u200d\u200c\u0d28", "holds U+200C" + joiner},
      {"\u0d28\u0d4d\u200d\ufe0f", "holds U+FE0F" + selector},            // a selector after it
      {"\u0d28\u0d4d\u200d\u0d28\u200d", "holds U+200D" + joiner},         // a later joiner keeps the rule
      // Accepted losses: a keycap is a selector after an ASCII digit, and
      // a subdivision flag is spelt with tag characters.
      {"1\ufe0f\u20e3", "holds U+FE0F" + selector},
      {"\U0001f3f4\U000e0067\U000e0062\U000e0077\U000e006c\U000e0073\U000e007f", "holds U+E0067"},
  };
  const std::string rule =
      "a name from a dbt project must not begin with '-' nor hold spaces, control, format or invisible characters, "
      "unassigned or private-use code points, or ASCII other than letters, digits, '_', '-' and '.'; it ";
  for (const auto& [name, held] : hostile) EXPECT_EQ(dbt::manifest_name_problem(name), rule + held) << name;
  EXPECT_EQ(dbt::manifest_name_problem(""), "a name from a dbt project must not be empty");

  // Through generation: each honest name as a model, a source and a test,
  // byte for byte in the names, the template value and the dbt arguments
  // made from it.
  for (const auto& name : honest) {
    const std::string text = "{\"nodes\": {" + model(name) + ", " +
                             test("test.shop.t", name, "\"model.shop." + name + "\", \"source.shop.raw." + name + "\"") +
                             "}, \"sources\": {" + source("raw", name) + "}}";
    auto out = dbt::manifest_to_resources(manifest(text), origin(), "shop", std::nullopt, "p", std::nullopt);
    ASSERT_TRUE(out) << name << ": " << out.error().display();
    std::vector<std::string> assets, conditions;
    for (const auto& r : *out) {
      if (const auto* a = std::get_if<kind::AssetResource>(&r)) {
        assets.push_back(a->metadata.name);
        if (a->spec.model_name) {
          EXPECT_EQ(*a->spec.model_name, name);
        }
      }
      if (const auto* c = std::get_if<kind::ConditionsResource>(&r)) {
        for (const auto& condition : c->spec.conditions) {
          conditions.push_back(condition.name());
          EXPECT_EQ(condition.command()->run.at(3), name);
        }
      }
    }
    EXPECT_EQ(assets, (std::vector<std::string>{"shop.raw." + name, "shop." + name})) << name;
    EXPECT_EQ(conditions, (std::vector<std::string>{"dbt-test-" + name, "dbt-test-" + name})) << name;
  }
}

// dbt names a generic test after its arguments: an accepted_values test
// over many values has a name of hundreds of bytes, and its condition
// keeps it whole.
TEST(DbtGenerate, ALongGeneratedTestNameIsKeptWhole) {
  std::string name = "accepted_values_orders_status";
  while (name.size() < 669) name += "__placed_shipped_completed_returned";
  const std::string text =
      "{\"nodes\": {" + model("orders") + ", " + test("test.shop.long", name, "\"model.shop.orders\"") + "}}";
  auto out = generate(manifest(text), origin(), std::nullopt, "p", std::nullopt);
  ASSERT_EQ(out.size(), 3u);
  const auto& conditions = std::get<kind::ConditionsResource>(out[1]);
  ASSERT_EQ(conditions.spec.conditions.size(), 1u);
  EXPECT_EQ(conditions.spec.conditions[0].name(), "dbt-test-" + name);
  EXPECT_EQ(conditions.spec.conditions[0].command()->run.at(3), name);
}

TEST(DbtGenerate, EmptyProfileStillPassesTheFlag) {
  auto out = generate(manifest(R"({"nodes": {}})"), origin(), std::nullopt, "", std::nullopt);
  ASSERT_EQ(out.size(), 1u);
  const auto& sync = std::get<kind::SyncResource>(out[0]);
  EXPECT_EQ(sync.spec.run.args, (std::vector<std::string>{"dbt", "run", "--select", "{{ asset.modelName }}",
                                                          "--project-dir", "proj", "--profile", ""}));
  // No profile at all: no flag.
  out = generate(manifest(R"({"nodes": {}})"), origin(), std::nullopt, std::nullopt,
                                   std::nullopt);
  EXPECT_EQ(std::get<kind::SyncResource>(out[0]).spec.run.args,
            (std::vector<std::string>{"dbt", "run", "--select", "{{ asset.modelName }}", "--project-dir", "proj"}));
}

}  // namespace dbt_generate_test
