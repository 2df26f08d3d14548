// Links between Origins: sources of one project read by models of another.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "runtime/dbt/generate.hpp"
#include "runtime/dbt/mesh.hpp"
#include "support/dbt_resources.hpp"

namespace dbt_mesh_test {

namespace dbt = tarv::dbt;
namespace kind = tarv::kind;
using tarv::test::describe_all;

namespace {

// Builds a manifest as text. `nodes` and `sources` hold the comma-joined entries, and they stay
// public so a test can append entries the helpers cannot express, such as versioned models.
struct Project {
  std::string nodes;
  std::string sources;

  // A model building `database`.`schema`.(alias or name).
  Project& model(const std::string& name, const std::string& relation, const std::string& depends = "",
                 const std::string& type = "model") {
    // The unique_id is "<type>.<name>", and package_name is always "p". `relation` is spliced in
    // after `name`, so it must begin with a comma, as at() provides. `depends` is raw JSON list
    // contents, for example R"("source.core.orders")".
    add(nodes, "\"" + type + "." + name + R"(": {"unique_id": ")" + type + "." + name + R"(", "resource_type": ")" +
                   type + R"(", "package_name": "p", "name": ")" + name + "\"" + relation +
                   R"(, "depends_on": {"nodes": [)" + depends + "]}}");
    return *this;
  }
  // The source's unique_id is "source.<group>.<name>", matching the ids models list in depends_on.
  Project& source(const std::string& group, const std::string& name, const std::string& relation) {
    add(sources, R"("source.)" + group + "." + name + R"(": {"unique_id": "source.)" + group + "." + name +
                     R"(", "source_name": ")" + group + R"(", "name": ")" + name + "\"" + relation + "}");
    return *this;
  }
  dbt::DbtManifest manifest() const {
    // Wraps both entry lists in one object. A read failure is recorded as a test failure, and an
    // empty manifest is returned so the test can go on.
    auto m = dbt::read_manifest("{\"nodes\": {" + nodes + "}, \"sources\": {" + sources + "}}");
    EXPECT_TRUE(m) << m.error().display();
    return m ? *m : dbt::DbtManifest{};
  }

 private:
  // Puts ", " between entries only after the first, keeping the JSON list valid.
  static void add(std::string& list, const std::string& entry) { list += (list.empty() ? "" : ", ") + entry; }
};

// Returns the database and schema keys with a leading comma, plus any further keys in `more`
// (which also starts with a comma), ready to splice after a name.
std::string at(const std::string& db, const std::string& schema, const std::string& more = "") {
  return R"(, "database": ")" + db + R"(", "schema": ")" + schema + "\"" + more;
}

// A user-written Asset that has only upstream names. Tests use it to watch how linking rewrites
// references.
kind::AssetResource user_asset(const std::string& name, std::vector<std::string> upstreams) {
  kind::AssetSpec spec;
  spec.upstreams = std::move(upstreams);
  return kind::AssetResource{std::string(kind::API_VERSION), {name}, std::move(spec)};
}

// The user's resources, then each project's generated resources (Origins
// named by the map, with a default sync so no run Sync clutters the list).
struct Mesh {
  std::vector<kind::TarvKind> resources;
  // Keyed by Origin name, and handed to the linker together with `resources`.
  std::map<std::string, dbt::DbtManifest> manifests;

  // Stores the project's manifest under the Origin's name, then generates that Origin's resources
  // with connection "wh". The generated resources are appended after whatever is already in
  // `resources`, so the order of calls sets the list's order.
  Mesh& origin(const std::string& name, const Project& project) {
    manifests[name] = project.manifest();
    kind::OriginSpec spec{kind::OriginSpec::Dbt{"wh", name, kind::DefaultSync{"run", {}}, std::nullopt}};
    auto generated = dbt::manifest_to_resources(manifests[name], spec, name, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(generated) << generated.error().display();
    if (generated)
      for (auto& r : *generated) resources.push_back(std::move(r));
    return *this;
  }
  // Linking reads only these two members, so a Mesh can be copied into test cases and linked
  // later.
  tarv::Expected<std::vector<kind::TarvKind>, tarv::compile::CompileError> link() const {
    return dbt::link_sources_to_models(resources, manifests);
  }
};

}  // namespace

// Finance's source core.orders names relation änalytics.CORE.orders, which the sales model builds
// as ÄNALYTICS.Core.orders. Matching ignores case, including Ä and ä. The source Asset therefore
// disappears, and every reference to it, in dash and in finance.report, becomes sales.orders. Dash
// keeps both copies of sales.orders. finance.core.other stays because no model builds
// analytics.core.other.
TEST(DbtMesh, SourceOfOneOriginReadsModelOfAnother) {
  Mesh mesh;
  mesh.resources.push_back(user_asset("dash", {"finance.core.orders", "sales.orders", "finance.core.other"}));
  mesh.origin("sales", Project().model("orders", at("ÄNALYTICS", "Core")));
  mesh.origin("finance", Project()
                             .source("core", "orders", at("änalytics", "CORE"))
                             .source("core", "other", at("analytics", "core"))
                             .model("report", at("analytics", "reports"), R"("source.core.orders")"));
  auto linked = mesh.link();
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_EQ(describe_all(*linked),
            (std::vector<std::string>{
                "Asset dash tags=[] up=[sales.orders sales.orders finance.core.other] conn=- model=- auto=1 drift=[]",
                "Asset sales.orders tags=[] up=[] conn=wh model=orders auto=1 drift=[]",
                "Asset finance.core.other tags=[] up=[] conn=wh model=- auto=1 drift=[]",
                "Asset finance.report tags=[] up=[sales.orders] conn=wh model=report auto=1 drift=[]",
            }));
}

// The model "orders" builds db.s.orders_v2 because of its alias. Only the source whose identifier
// is ORDERS_V2 matches it, case-insensitively. A source's identifier, when set, replaces its name,
// so `by_name` looks for db.s.orders and `orders` looks for db.s.orders, neither of which is
// built. A seed's relation is not a link target, and a source without a schema is never matched.
TEST(DbtMesh, WhatIsNeverLinked) {
  // The alias is the relation's identifier; a project's own model, a seed
  // of another project and a source without schema stay placeholders.
  Mesh mesh;
  mesh.origin("a", Project()
                       .model("orders", at("db", "s", R"(, "alias": "orders_v2")"))
                       .model("mine", at("db", "own"))
                       .model("countries", at("db", "seeds"), "", "seed"));
  mesh.origin("b", Project()
                       .source("s", "by_name", at("db", "s", R"(, "identifier": "orders")"))
                       .source("s", "orders", at("db", "s"))
                       .source("s", "by_alias", at("db", "s", R"(, "identifier": "ORDERS_V2")"))
                       .source("seeds", "countries", at("db", "seeds"))
                       .source("x", "no_schema", R"(, "database": "db", "identifier": "orders_v2")"));
  auto linked = mesh.link();
  ASSERT_TRUE(linked) << linked.error().display();
  std::vector<std::string> names;
  // Collects every resource's name, of any kind, so a linked source shows up as a missing name.
  for (const auto& r : *linked) names.push_back(kind::metadata(r).name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.mine", "a.orders", "b.s.by_name", "b.s.orders", "b.seeds.countries",
                                             "b.x.no_schema"}))
      << "only b.s.by_alias goes";

  // A source that reads a model of its own Origin is left alone: linking returns the resources
  // unchanged.
  Mesh own;
  own.origin("a", Project().model("m", at("db", "s")).source("s", "m", at("db", "s")));
  auto unchanged = own.link();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, own.resources);
}

// Versions of one model build relations of their own (dbt names them
// "{model}_v{version}" unless an alias says otherwise) and are linked to
// their own Assets.
TEST(DbtMesh, VersionsOfAModelAreRelationsOfTheirOwn) {
  Project sales;
  // Two versions of model "orders" in db.core with no alias, so they build orders_v1 and
  // orders_v2. A unique_id ending in ".v1"/".v2" keeps the two nodes apart in the map.
  for (const char* v : {"1", "2"}) {
    if (!sales.nodes.empty()) sales.nodes += ", ";
    sales.nodes += std::string(R"("model.orders.v)") + v + R"(": {"unique_id": "model.orders.v)" + v +
                   R"(", "resource_type": "model", "package_name": "p", "name": "orders", "version": )" + v +
                   at("db", "core") + "}";
  }
  Mesh mesh;
  mesh.origin("sales", sales);
  // The source names DB.core.orders_v2. After case folding this matches version 2 only, so
  // finance.report is expected to follow sales.orders_v2.
  mesh.origin("finance", Project()
                             .source("core", "orders_v2", at("DB", "core"))
                             .model("report", at("db", "reports"), R"("source.core.orders_v2")"));
  auto linked = mesh.link();
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_EQ(describe_all(*linked),
            (std::vector<std::string>{
                "Asset sales.orders_v1 tags=[] up=[] conn=wh model=orders auto=1 drift=[]",
                "Asset sales.orders_v2 tags=[] up=[] conn=wh model=orders auto=1 drift=[]",
                "Asset finance.report tags=[] up=[sales.orders_v2] conn=wh model=report auto=1 drift=[]",
            }));
}

// Two models that build one relation make linking fail even when no source reads the relation. The
// message names the relation in lower case, followed by the Origins of both models sorted by name.
// One Origin with two such models is listed twice.
TEST(DbtMesh, TwoModelsBuildingOneRelationFail) {
  struct Case {
    const char* what;
    Mesh mesh;
    std::string message;
  };
  std::vector<Case> cases;
  // sales builds DB.Core.orders and finance builds db.core.Orders through its alias. Both fold to
  // db.core.orders.
  cases.push_back({"two Origins, named in name order, no source reads it",
                   Mesh()
                       .origin("sales", Project().model("orders", at("DB", "Core")).model("a", at("db", "x")))
                       .origin("finance", Project().model("orders_copy", at("db", "core", R"(, "alias": "Orders")"))),
                   "Relation db.core.orders is output by models in multiple Origins: finance, sales"});
  cases.push_back({"one Origin", Mesh().origin("shop", Project().model("b", at("d", "s", R"(, "alias": "t")"))
                                                           .model("a", at("d", "s", R"(, "alias": "t")"))),
                   "Relation d.s.t is output by models in multiple Origins: shop, shop"});
  // The clash reported is the first met when walking Origins in name order (a before b) and then
  // a's models in order: z builds "two" before zz builds "one".
  cases.push_back({"first relation met in Origin, then model order",
                   Mesh()
                       .origin("b", Project().model("x", at("d", "s", R"(, "alias": "one")")).model("y", at("d", "s", R"(, "alias": "two")")))
                       .origin("a", Project().model("z", at("d", "s", R"(, "alias": "two")")).model("zz", at("d", "s", R"(, "alias": "one")"))),
                   "Relation d.s.two is output by models in multiple Origins: a, b"});
  for (const auto& c : cases) {
    auto r = c.mesh.link();
    ASSERT_FALSE(r) << c.what;
    // Every such failure is wrapped with the "origin expansion failed: " prefix.
    EXPECT_EQ(r.error().display(), "origin expansion failed: " + c.message) << c.what;
  }
}

}  // namespace dbt_mesh_test
