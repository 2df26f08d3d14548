/*
 * Tests the readers that map a loaded YAML document onto a struct. Fields ties each key to a
 * member, and read() walks the mapping and returns the first problem as a ReadError carrying a
 * message, a path such as tags[1] or env.A, and a position. parse loads exactly one document and
 * then applies read_sample, so loader errors and field errors come back as one type.
 * Scalars::Typed needs each scalar's YAML type to match its target, while AsText turns any scalar
 * into text for string targets. display_unquoted must leave out every value taken from the input.
 */
#include <gtest/gtest.h>

#include "runtime/platform/yaml/read.hpp"
#include "runtime/platform/yaml/stream.hpp"

namespace platform_yaml_read_test {

namespace yaml = tarv::platform::yaml;
using tarv::Expected;

namespace {

enum class Mode { Fast, Slow };

struct Sample {
  std::string name;
  std::optional<std::uint32_t> count;
  bool flag = true;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;
  std::optional<std::string> note;
  Mode mode = Mode::Fast;
};

// read_variant returns the index of the matching name, so Mode's order must follow names: index 1,
// "slow", becomes Mode::Slow.
Expected<Mode, yaml::ReadError> read_mode(const yaml::Node& node, yaml::Scalars scalars) {
  static constexpr std::string_view names[] = {"fast", "slow"};
  auto index = TARV_TRY(yaml::read_variant(node, names, scalars));
  return static_cast<Mode>(index);
}

Expected<Sample, yaml::ReadError> read_sample(const yaml::Node& node, yaml::Scalars scalars) {
  Sample out;
  // Keys not listed here are skipped, as "other" in ReadsFieldsAndDefaults shows, and optional
  // members absent from the text keep their initializers. The "struct Sample" string is the type
  // name that type errors quote.
  TARV_TRY(yaml::Fields(node, "struct Sample", scalars)
               .required("name", out.name)
               .optional("count", out.count)
               .optional("flag", out.flag)
               .optional("tags", out.tags)
               .optional("env", out.env)
               .optional("note", out.note)
               .optional("mode", out.mode, read_mode)
               .read());
  return out;
}

Expected<Sample, yaml::ReadError> parse(const std::string& text,
                                        yaml::Scalars scalars = yaml::Scalars::Typed) {
  auto doc = yaml::load_single(text);
  // Loader errors are passed on unchanged.
  if (!doc) return tarv::fail(doc.error());
  return read_sample(*doc, scalars);
}

struct ErrorCase {
  std::string text;
  std::string message;
  std::string path;
};

// Paths are empty at the top level, carry [i] for sequence items and .key for map values, and a
// bad map key reports the map's own path. Strings are quoted in messages and other scalars are
// backticked. A number out of u32 range is an invalid value, while a wrong kind is an invalid
// type. A duplicate top-level field is reported at the root.
TEST(YamlRead, ReportsTheFirstProblemWithTheSharedMessages) {
  const ErrorCase cases[] = {
      {"{}", "missing field `name`", ""},
      {"count: 1", "missing field `name`", ""},
      {"- a", "invalid type: sequence, expected struct Sample", ""},
      {"plain", "invalid type: string \"plain\", expected struct Sample", ""},
      {"---\n", "invalid type: unit value, expected struct Sample", ""},
      {"name: 42", "invalid type: integer `42`, expected a string", "name"},
      {"name: true", "invalid type: boolean `true`, expected a string", "name"},
      {"name: 1.5", "invalid type: floating point `1.5`, expected a string", "name"},
      {"name: ~", "invalid type: unit value, expected a string", "name"},
      {"name: {a: b}", "invalid type: map, expected a string", "name"},
      {"name: x\nname: y", "duplicate field `name`", ""},
      {"count: 'x'\nname: 5", "invalid type: string \"x\", expected u32", "count"},
      {"name: x\ncount: -1", "invalid value: integer `-1`, expected u32", "count"},
      {"name: x\ncount: 4294967296", "invalid value: integer `4294967296`, expected u32", "count"},
      {"name: x\ncount: 30.5", "invalid type: floating point `30.5`, expected u32", "count"},
      {"name: x\ncount: '30'", "invalid type: string \"30\", expected u32", "count"},
      {"name: x\nflag: yes", "invalid type: string \"yes\", expected a boolean", "flag"},
      {"name: x\nflag: 'true'", "invalid type: string \"true\", expected a boolean", "flag"},
      {"name: x\nflag:", "invalid type: unit value, expected a boolean", "flag"},
      {"name: x\ntags: a", "invalid type: string \"a\", expected a sequence", "tags"},
      {"name: x\ntags: [a, 1]", "invalid type: integer `1`, expected a string", "tags[1]"},
      {"name: x\nenv:", "invalid type: unit value, expected a map", "env"},
      {"name: x\nenv: {A: 1}", "invalid type: integer `1`, expected a string", "env.A"},
      {"name: x\nenv: {1: a}", "invalid type: integer `1`, expected a string", "env"},
      {"name: x\nmode: Fast", "unknown variant `Fast`, expected `fast` or `slow`", "mode"},
      {"name: x\nmode: [fast]", "invalid type: sequence, expected variant identifier", "mode"},
      {"name: \"a\\\"b\"\nflag: 1", "invalid type: integer `1`, expected a boolean", "flag"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
  }
}

// Unknown keys are skipped even when repeated. A repeated key inside env keeps the last value (A
// becomes "2"), unlike a repeated field of Sample. null leaves an optional empty, and 4294967295
// is the largest count that passes.
TEST(YamlRead, ReadsFieldsAndDefaults) {
  auto r = parse(
      "other: 1\nother: [2]\nname: '42'\ncount: 4294967295\nflag: false\ntags: [a, 'b']\n"
      "env: {A: '1', B: x, A: '2'}\nnote: null\nmode: slow\n");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "42");
  EXPECT_EQ(r->count, 4294967295u);
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x"}}));
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->mode, Mode::Slow);

  // Only the required name is given, so every other member keeps its initializer.
  auto defaults = parse("name: x");
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->count);
  EXPECT_TRUE(defaults->flag);
  EXPECT_TRUE(defaults->tags.empty());
  EXPECT_EQ(defaults->mode, Mode::Fast);
}

// In AsText mode, 42, true and even ~ become strings, and an empty env value reads as an empty
// map.
TEST(YamlRead, TextModeTakesAnyScalarAsText) {
  auto r = parse("name: 42\ntags: [1, true, ~]\nenv:\nnote: 5\n", yaml::Scalars::AsText);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "42");
  EXPECT_EQ(r->tags, (std::vector<std::string>{"1", "true", "~"}));
  EXPECT_TRUE(r->env.empty());
  EXPECT_EQ(r->note, "5");

  auto empty = parse("---\n", yaml::Scalars::AsText);  // empty value: an empty mapping
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "missing field `name`");

  // AsText reaches only string targets: a boolean still needs a typed YAML boolean.
  auto typed_still = parse("name: x\nflag: 'true'\n", yaml::Scalars::AsText);
  ASSERT_FALSE(typed_still);
  EXPECT_EQ(typed_still.error().message, "invalid type: string \"true\", expected a boolean");
}

// read_tag finds the tag key wherever it sits in the mapping and returns its index in kinds, so
// SQL gives 1. The match is case-sensitive, and a non-string tag value is reported by its text as
// an unknown variant.
TEST(YamlRead, ReadsTagsAnywhereInTheMapping) {
  static constexpr std::string_view kinds[] = {"Freshness", "SQL", "Command"};
  auto tag = [&](const std::string& text) {
    auto doc = yaml::load_single(text);
    EXPECT_TRUE(doc);
    return yaml::read_tag(*doc, "type", "internally tagged enum DesiredCondition", kinds);
  };
  auto ok = tag("name: a\ntype: SQL\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1u);
  EXPECT_EQ(tag("name: a\n").error().message, "missing field `type`");
  EXPECT_EQ(tag("type: SQL\ntype: SQL\n").error().message, "duplicate field `type`");
  EXPECT_EQ(tag("type: sql\n").error().message,
            "unknown variant `sql`, expected one of `Freshness`, `SQL`, `Command`");
  EXPECT_EQ(tag("type: 5\n").error().message,
            "unknown variant `5`, expected one of `Freshness`, `SQL`, `Command`");
  EXPECT_EQ(tag("just text\n").error().message,
            "invalid type: string \"just text\", expected internally tagged enum DesiredCondition");
}

TEST(YamlRead, DisplaysPathAndPosition) {
  auto r = parse("name: x\ntags:\n  - a\n  - 7\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "tags[1]: invalid type: integer `7`, expected a string at line 4 column 5");
  static constexpr std::string_view one[] = {"Command"};
  EXPECT_EQ(yaml::one_of(one), "`Command`");
}

TEST(YamlRead, UnquotedDisplaysSayWhereAndWhatButNoValueOfTheText) {
  // SECRET and the long numbers stand for what a profiles or credentials
  // file holds.
  struct Case {
    std::string text;
    std::string unquoted;
  };
  const Case cases[] = {
      {"SECRET", "invalid type: string, expected struct Sample at line 1 column 1"},
      {"name: 1234567890", "name: invalid type: integer, expected a string at line 1 column 7"},
      {"name: x\ncount: SECRET", "count: invalid type: string, expected u32 at line 2 column 8"},
      {"name: x\ncount: 12345678901234", "count: invalid value: integer, expected u32 at line 2 column 8"},
      {"name: x\nflag: 1234567890.5", "flag: invalid type: floating point, expected a boolean at line 2 column 7"},
      {"name: x\nmode: SECRET", "mode: unknown variant, expected `fast` or `slow` at line 2 column 7"},
      {"name: x\nmode: fast\nmode: SECRET", "duplicate field `mode` at line 3 column 1"},
      {"name: \"SECRET\\UDEADBEEF\"", "invalid unicode at line 1 column 24"},
      {"name: \"SECRET\\q\"", "unknown escape character at line 1 column 16"},
      {"%YAML SECRET\n---\nname: x", "bad YAML version at line 1 column 1"},
  };
  // The full display goes into the failure output, while the checked unquoted form must hold no
  // trace of the input's values.
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display_unquoted(), c.unquoted) << r.error().display();
    EXPECT_EQ(r.error().display_unquoted().find("SECRET"), std::string::npos);
  }
  // A message of a reader's own says nothing it may not.
  auto custom = yaml::custom_error(yaml::Node::null(), "bad SECRET");
  custom.under_key("key");
  EXPECT_EQ(custom.display_unquoted(), "key: invalid content");
}

}  // namespace

}  // namespace platform_yaml_read_test
