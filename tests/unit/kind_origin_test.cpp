/*
 * Tests reading and validating the Origin spec, whose only variant is tagged `type: DBT`. Text
 * goes through yaml::load_single and read_origin_spec, and read_ok unpacks the Dbt variant so the
 * checks cover connection, projectDir, the optional autoSync flag and the optional defaultSync
 * block. validate() checks connection first and then projectDir.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/kind/origin.hpp"
#include "runtime/platform/yaml/stream.hpp"

namespace kind_origin_test {

namespace yaml = tarv::platform::yaml;
using tarv::kind::DefaultSync;
using tarv::kind::OriginSpec;

namespace {

std::string read_message(const std::string& text, OriginSpec* out = nullptr) {
  auto node = yaml::load_single(text);
  if (!node) return "syntax: " + node.error().message;
  auto spec = tarv::kind::read_origin_spec(*node);
  if (!spec) return spec.error().message;
  if (out) *out = *spec;
  return "";
}

// A failed read is recorded as a test failure, but the Dbt alternative is still taken from
// whatever spec results.
OriginSpec::Dbt read_ok(const std::string& text) {
  OriginSpec spec;
  EXPECT_EQ(read_message(text, &spec), "") << text;
  return std::get<OriginSpec::Dbt>(spec.value);
}

}  // namespace

TEST(OriginSpecRead, Fields) {
  // Keys the variant does not declare, such as profile here, are ignored.
  auto minimal = read_ok("type: DBT\nconnection: dbt\nprojectDir: ./proj\nprofile: ignored\n");
  EXPECT_EQ(minimal, (OriginSpec::Dbt{"dbt", "./proj", std::nullopt, std::nullopt}));

  auto full = read_ok(
      "type: DBT\nconnection: c\nprojectDir: p\nautoSync: false\n"
      "defaultSync:\n  sync: run-it\n  with:\n    a: '1'\n    b: x\n");
  // Values under with are kept as text: quoted '1' and bare x both arrive as strings.
  EXPECT_EQ(full.default_sync, (DefaultSync{"run-it", {{"a", "1"}, {"b", "x"}}}));
  EXPECT_EQ(full.auto_sync, false);

  // null and ~ both leave the optionals empty, so autoSync is absent, not false.
  auto nulls = read_ok("type: DBT\nconnection: c\nprojectDir: p\nautoSync: null\ndefaultSync: ~\n");
  EXPECT_FALSE(nulls.auto_sync);
  EXPECT_FALSE(nulls.default_sync);

  // Leaving out with gives an empty map; only sync is required inside defaultSync.
  auto no_with = read_ok("type: DBT\nconnection: c\nprojectDir: p\ndefaultSync:\n  sync: s\n");
  ASSERT_TRUE(no_with.default_sync);
  EXPECT_TRUE(no_with.default_sync->with.empty());
}

TEST(OriginSpecRead, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The tag must be exactly DBT, and a bare scalar document is refused because it is not a
  // mapping.
  const Case cases[] = {
      {"connection: c\nprojectDir: p\n", "missing field `type`"},
      {"type: dbt\nconnection: c\nprojectDir: p\n", "unknown variant `dbt`, expected `DBT`"},
      {"DBT", "invalid type: string \"DBT\", expected internally tagged enum OriginSpec"},
      {"type: DBT\nprojectDir: p\n", "missing field `connection`"},
      {"type: DBT\nconnection: c\n", "missing field `projectDir`"},
      {"type: DBT\nconnection: c\nconnection: d\nprojectDir: p\n", "duplicate field `connection`"},
      {"type: DBT\nconnection: c\nprojectDir: p\ndefaultSync:\n  with: {a: b}\n", "missing field `sync`"},
      {"type: DBT\nconnection: c\nprojectDir: p\ndefaultSync: s\n",
       "invalid type: string \"s\", expected struct DefaultSync"},
      {"type: DBT\nconnection: c\nprojectDir: 5\n", "invalid type: integer `5`, expected a string"},
      // Booleans take only the core schema's words, never quoted or YAML 1.1 ones.
      {"type: DBT\nconnection: c\nprojectDir: p\nautoSync: 'true'\n",
       "invalid type: string \"true\", expected a boolean"},
      {"type: DBT\nconnection: c\nprojectDir: p\nautoSync: yes\n", "invalid type: string \"yes\", expected a boolean"},
      {"type: DBT\nconnection: c\nprojectDir: p\nautoSync: on\n", "invalid type: string \"on\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.text), c.message) << c.text;
}

TEST(OriginSpecValidate, ConnectionThenProjectDir) {
  struct Case {
    const char* connection;
    const char* project_dir;
    const char* message;
  };
  // connection is checked first, so when both are empty only connection is reported; whitespace
  // counts as not empty.
  const Case cases[] = {
      {"", "", "invalid spec for kind Origin: connection must not be empty"},
      {"c", "", "invalid spec for kind Origin: projectDir must not be empty"},
      {" ", "p", ""},
      {"c", "p", ""},
  };
  for (const auto& c : cases) {
    OriginSpec spec{OriginSpec::Dbt{c.connection, c.project_dir, std::nullopt, std::nullopt}};
    auto r = spec.validate();
    EXPECT_EQ(r ? "" : r.error().display(), c.message);
  }
}

}  // namespace kind_origin_test
