// Reading dbt manifests: the fields used, their defaults and nulls, and
// the messages of documents that are not manifests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/dbt/manifest.hpp"

namespace dbt_manifest_test {

using tarv::dbt::read_manifest;

namespace {

// A node with every required key; `extra` is spliced in before the end.
std::string node(const std::string& id, const std::string& extra = "") {
  // Builds one node object as JSON text with the four keys every node must carry. `extra` goes in
  // after `package_name`, so it must begin with a comma. For example, node("a", R"(,"name":"m")")
  // gives the node a second `name` key, which the refusal cases expect to be rejected as a
  // duplicate.
  return R"({"unique_id":")" + id + R"(","resource_type":"model","name":"n","package_name":"p")" + extra + "}";
}

// Turns a read into a single string: "ok" on success, otherwise the error's display text. Tests
// can then compare messages directly and print them on failure.
std::string message(const std::string& text) {
  auto r = read_manifest(text);
  return r ? std::string("ok") : r.error().display();
}

}  // namespace

// Each case must be refused, and its message must start with `starts` and carry a position. The
// expected wording covers a missing required key, a null where a map or sequence is needed, a
// wrong scalar type, and a key repeated inside one struct. Key names are case-sensitive: "Name"
// does not satisfy `name`. A top-level array is read positionally and refused for its length.
TEST(DbtManifest, Refusals) {
  struct Case {
    std::string text;
    std::string starts;  // the message up to the position suffix
  };
  // When `resource_type` appears twice with a valid string first and then 7, the expected message
  // is the duplicate, not the type. The last two cases have an empty `starts`: trailing text after
  // the object, and a cut-off document. For those, only the refusal and the position are checked.
  const Case cases[] = {
      {R"({"sources":{}})", "missing field `nodes`"},
      {R"({"nodes":null})", "invalid type: null, expected a map"},
      {R"({"nodes":{},"sources":null})", "invalid type: null, expected a map"},
      {R"([])", "invalid length 0, expected struct DbtManifest with 2 elements"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct DbtManifest"},
      {R"({"nodes":{"a":1}})", "invalid type: integer `1`, expected struct DbtNode"},
      {R"({"nodes":{"a":{"resource_type":"model","name":"n","package_name":"p"}}})", "missing field `unique_id`"},
      {R"({"nodes":{"a":{"unique_id":"a","resource_type":"model","name":"n"}}})", "missing field `package_name`"},
      {R"({"nodes":{"a":{"unique_id":"a","resource_type":"model","Name":"n","package_name":"p"}}})",
       "missing field `name`"},
      {R"({"nodes":{"a":)" + node("a", R"(,"name":"m")") + "}}", "duplicate field `name`"},
      {R"({"nodes":{},"nodes":{}})", "duplicate field `nodes`"},
      {R"({"nodes":{"a":)" + node("a", R"(,"resource_type":7)") + "}}", "duplicate field `resource_type`"},
      {R"({"nodes":{"a":{"unique_id":"a","resource_type":7,"name":"n","package_name":"p"}}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"nodes":{"a":)" + node("a", R"(,"tags":null)") + "}}", "invalid type: null, expected a sequence"},
      {R"({"nodes":{"a":)" + node("a", R"(,"tags":[1])") + "}}", "invalid type: integer `1`, expected a string"},
      {R"({"nodes":{"a":)" + node("a", R"(,"depends_on":null)") + "}}",
       "invalid type: null, expected struct DbtDependsOn"},
      {R"({"nodes":{"a":)" + node("a", R"(,"depends_on":{"nodes":null})") + "}}",
       "invalid type: null, expected a sequence"},
      {R"({"nodes":{"a":)" + node("a", R"(,"test_metadata":{"kwargs":{}})") + "}}", "missing field `name`"},
      {R"({"nodes":{"a":)" + node("a", R"(,"test_metadata":{"name":"x","kwargs":null})") + "}}",
       "invalid type: null, expected a map"},
      {R"({"nodes":{"a":)" + node("a", R"(,"database":5)") + "}}", "invalid type: integer `5`, expected a string"},
      {R"({"nodes":{},"sources":{"s":{"unique_id":"s","name":"t"}}})", "missing field `source_name`"},
      {R"({"nodes":{},"sources":{"s":{"unique_id":"s","name":"t","source_name":"g","tags":null}}})",
       "invalid type: null, expected a sequence"},
      {R"({"nodes":{"a":)" + node("a", R"(,"version":true)") + "}}",
       "invalid type: boolean `true`, expected a string or a number"},
      {R"({"nodes":{"a":)" + node("a", R"(,"version":[1])") + "}}", "invalid type: sequence, expected a string or a number"},
      {R"({"nodes":{}} x)", ""},
      {R"({"nodes":{)", ""},
  };
  for (const auto& c : cases) {
    std::string got = message(c.text);
    // Needed because an empty `starts` would otherwise let "ok" pass the prefix check below.
    EXPECT_NE(got, "ok") << c.text;
    // rfind(prefix, 0) can only match at position 0, so a result of 0 means `got` begins with
    // `c.starts`. An empty prefix always matches.
    EXPECT_EQ(got.rfind(c.starts, 0), 0u) << c.text << "\n  got: " << got;
    // Every refusal, including the syntax errors, is expected to name where in the text it
    // happened.
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
  }
}

// Unknown keys, such as `metadata` with its nested arrays and a node's `config`, are skipped
// without error. For optional strings, null and absence both read as empty, while "" stays
// present. `resource_type` is kept as written ("Model"). `depends_on: {}` gives no dependencies,
// and `test_metadata: null` gives none.
TEST(DbtManifest, FieldsDefaultsAndNulls) {
  const std::string text = R"json({
    "metadata": {"dbt_version": "1.8", "nested": [{"deep": [1, 2, {"x": null}]}]},
    "nodes": {
      "model.p.a": {"unique_id": "model.p.a", "resource_type": "model", "name": "a", "package_name": "p",
                    "tags": ["t1", "t2"], "depends_on": {"nodes": ["source.p.s.t", "model.p.b"], "macros": []},
                    "database": "DB", "schema": null, "alias": "", "config": {"materialized": "table"}},
      "model.p.b": {"unique_id": "model.p.b", "resource_type": "Model", "name": "b", "package_name": "p",
                    "depends_on": {}, "test_metadata": null, "database": null},
      "test.p.t": {"unique_id": "test.p.t", "resource_type": "test", "name": "t", "package_name": "p",
                   "test_metadata": {"name": "relationships", "kwargs": {"to": "ref('b')", "opts": {"a": [1, {"b": 2}]},
                                                                         "to": "ref('c')"}}}
    }
  })json";
  auto m = read_manifest(text);
  ASSERT_TRUE(m) << m.error().display();
  // A manifest without a `sources` key reads as having no sources, not as an error.
  EXPECT_TRUE(m->sources.empty());
  ASSERT_EQ(m->nodes.size(), 3u);
  const auto& a = m->nodes.at("model.p.a");
  EXPECT_EQ(a.tags, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(a.depends_on.nodes, (std::vector<std::string>{"source.p.s.t", "model.p.b"}));
  EXPECT_EQ(a.database, "DB");
  EXPECT_FALSE(a.schema);
  EXPECT_EQ(a.alias, "");  // an empty alias is present
  EXPECT_FALSE(a.test_metadata);
  const auto& b = m->nodes.at("model.p.b");
  EXPECT_EQ(b.resource_type, "Model");
  EXPECT_TRUE(b.depends_on.nodes.empty());
  EXPECT_TRUE(b.tags.empty());
  EXPECT_FALSE(b.test_metadata);
  EXPECT_FALSE(b.database);
  const auto& t = m->nodes.at("test.p.t");
  ASSERT_TRUE(t.test_metadata);
  EXPECT_EQ(t.test_metadata->name, "relationships");
  // The test's `kwargs` has "to" twice, yet only the later value "ref('c')" is expected. Repeated
  // keys inside `kwargs` are therefore not refused the way repeated struct fields are. `kwargs` is
  // kept as raw JSON, nested arrays and objects included.
  EXPECT_EQ(t.test_metadata->kwargs, nlohmann::json::parse(R"j({"to":"ref('c')","opts":{"a":[1,{"b":2}]}})j"));
}

// Node "k" is written twice with different unique_ids. Unlike a repeated struct field, a repeated
// map key is accepted and the later entry wins, so one node with unique_id "second" is expected.
// Source keys outside the fields read, such as `columns`, are ignored.
TEST(DbtManifest, SourcesAndRepeatedMapKeys) {
  const std::string text = R"({"nodes": {"k": )" + node("first") + R"(, "k": )" + node("second") + R"(},
    "sources": {"source.p.g.t": {"unique_id": "source.p.g.t", "name": "t", "source_name": "g",
                                 "tags": ["x"], "database": "D", "schema": "S", "identifier": null,
                                 "columns": {"id": {}}}}})";
  auto m = read_manifest(text);
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_EQ(m->nodes.size(), 1u);
  EXPECT_EQ(m->nodes.at("k").unique_id, "second");
  const auto& s = m->sources.at("source.p.g.t");
  EXPECT_EQ(s.source_name, "g");
  EXPECT_EQ(s.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(s.database, "D");
  EXPECT_EQ(s.schema, "S");
  // A null `identifier` reads as absent, like an unset one.
  EXPECT_FALSE(s.identifier);
}

// dbt writes a versioned model's version as a number or a text.
TEST(DbtManifest, ModelVersions) {
  // Absent and null give no version. Numbers become their text: 2 becomes "2", -1 becomes "-1",
  // 1.5 becomes "1.5". Strings are kept as they are, including non-numeric ones like "v2_beta".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},        {R"(,"version":null)", std::nullopt}, {R"(,"version":2)", "2"},
      {R"(,"version":"3")", "3"}, {R"(,"version":-1)", "-1"},           {R"(,"version":1.5)", "1.5"},
      {R"(,"version":"v2_beta")", "v2_beta"},
  };
  for (const auto& [extra, version] : cases) {
    auto m = read_manifest(R"({"nodes":{"a":)" + node("a", extra) + "}}");
    ASSERT_TRUE(m) << extra << ": " << m.error().display();
    EXPECT_EQ(m->nodes.at("a").version, version) << extra;
    // The versioned name appends "_v" and the version text to the node's name "n". Version 2 gives
    // "n_v2", and no version gives plain "n".
    EXPECT_EQ(tarv::dbt::versioned_model_name(m->nodes.at("a")), version ? "n_v" + *version : "n") << extra;
  }
}

// A syntax error inside a long string quotes only a little of it.
TEST(DbtManifest, ASyntaxErrorInALongStringQuotesLittleOfIt) {
  // Five million characters, so any message that quoted the whole token would break the
  // 300-character bound checked below.
  const std::string big(5'000'000, 'x');
  // Three ways a long string ends in a syntax error: the text stops inside a value, a raw newline
  // appears inside a value, or a raw newline appears inside a map key.
  const std::string texts[] = {
      R"({"nodes":{"a":{"unique_id":")" + big,                        // cut off
      R"({"nodes":{"a":{"unique_id":")" + big + "\n\"}}}",           // a raw line break
      std::string(R"({"nodes":{")") + big + "\n\":1}}",                 // in a key
  };
  for (const auto& text : texts) {
    std::string got = message(text);
    EXPECT_LT(got.size(), 300u) << got.substr(0, 300);
    // The message quotes the start of what was last read, with its opening quote, and elides the
    // middle as "xxx...xxx".
    EXPECT_NE(got.find("last read: '\"xxx"), std::string::npos) << got;
    EXPECT_NE(got.find("xxx...xxx"), std::string::npos) << got;
    EXPECT_NE(got.find(" column "), std::string::npos) << got;
  }
  // A long value of the wrong type is cut in its middle too.
  std::string got = message(R"({"nodes":{"a":{"unique_id":")" + big + R"(","resource_type":"model","name":"n","package_name":"p","tags":")" + big + "\"}}}");
  EXPECT_LT(got.size(), 300u) << got.substr(0, 300);
  // The quoted value is cut to its first 40 and last 40 characters around "...", and the message
  // still states the expected type.
  EXPECT_EQ(got.rfind("invalid type: string \"" + std::string(40, 'x') + "..." + std::string(40, 'x') +
                          "\", expected a sequence",
                      0),
            0u)
      << got.substr(0, 300);
}

}  // namespace dbt_manifest_test
