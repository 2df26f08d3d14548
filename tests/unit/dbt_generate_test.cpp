// Resources generated from one Origin's manifest, compared whole.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "runtime/dbt/generate.hpp"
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
  auto out = dbt::manifest_to_resources(m, origin(), "shop", "/pd", "p", "dev");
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
    auto out = dbt::manifest_to_resources(manifest(c.manifest), c.spec, "shop", std::nullopt, "p", std::nullopt);
    EXPECT_EQ(describe_all(out), c.expected) << c.what;
  }
}

TEST(DbtGenerate, EmptyProfileStillPassesTheFlag) {
  auto out = dbt::manifest_to_resources(manifest(R"({"nodes": {}})"), origin(), "shop", std::nullopt, "", std::nullopt);
  ASSERT_EQ(out.size(), 1u);
  const auto& sync = std::get<kind::SyncResource>(out[0]);
  EXPECT_EQ(sync.spec.run.args, (std::vector<std::string>{"dbt", "run", "--select", "{{ asset.modelName }}",
                                                          "--project-dir", "proj", "--profile", ""}));
  // No profile at all: no flag.
  out = dbt::manifest_to_resources(manifest(R"({"nodes": {}})"), origin(), "shop", std::nullopt, std::nullopt,
                                   std::nullopt);
  EXPECT_EQ(std::get<kind::SyncResource>(out[0]).spec.run.args,
            (std::vector<std::string>{"dbt", "run", "--select", "{{ asset.modelName }}", "--project-dir", "proj"}));
}

}  // namespace dbt_generate_test
