/*
 * Tests reading, validating and writing a SyncSpec. read_yaml and read_error turn YAML text into a
 * SyncSpec or into its bare error message, under either the Typed or the AsText scalar mode.
 * validate() checks each stage's args. to_yaml followed by yaml::write gives the written text,
 * which the last test reads back in both modes and compares with the spec it came from.
 */
#include <gtest/gtest.h>

#include "runtime/kind/sync.hpp"
#include "support/yaml_records.hpp"

namespace kind_sync_test {

using namespace tarv::kind;
using tarv::test::read_error;
using tarv::test::read_yaml;
namespace yaml = tarv::platform::yaml;

namespace {

// Builds a SyncStep with only args set. Every other field keeps its default, so env is an empty
// map.
SyncStep step(std::vector<std::string> args) {
  SyncStep out;
  out.args = std::move(args);
  return out;
}

}  // namespace

// Several reading rules show here. pre given as ~ means no pre stage. A duplicate env key keeps
// the later value, so DBT_TARGET is read as "prod". The unknown top-level key retries is passed
// over without error. timeout is read but not checked here.
TEST(SyncSpecRead, ReadsStagesAndDefaults) {
  auto spec = read_yaml<SyncSpec>(R"(
pre: ~
run:
  type: Command
  args: [dbt, run, --select, "{{ sync.model }}"]
  env: {DBT_TARGET: dev, DBT_TARGET: prod, EMPTY: ""}
  timeout: 30
post:
  type: Command
  args: []
retries: [1, 2]
)");
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_FALSE(spec->pre);
  EXPECT_EQ(spec->run.args, (std::vector<std::string>{"dbt", "run", "--select", "{{ sync.model }}"}));
  EXPECT_EQ(spec->run.env,
            (std::unordered_map<std::string, std::string>{{"DBT_TARGET", "prod"}, {"EMPTY", ""}}));
  ASSERT_TRUE(spec->post);
  EXPECT_TRUE(spec->post->args.empty());
  EXPECT_TRUE(spec->post->env.empty());

  auto only_run = read_yaml<SyncSpec>("run: {type: Command, args: [x]}");
  ASSERT_TRUE(only_run) << only_run.error();
  EXPECT_FALSE(only_run->pre);
  EXPECT_FALSE(only_run->post);
  // pre: null and a post with no value both read as absent, giving the same spec as leaving those
  // keys out.
  EXPECT_EQ(*only_run, *read_yaml<SyncSpec>("{pre: null, run: {type: Command, args: [x]}, post: }"));
}

// Key names and the Command variant are case-sensitive, and "run:" with no value counts as a unit
// value just as null does. A duplicate field inside a struct is refused, unlike the duplicate env
// key above, which is accepted.
TEST(SyncSpecRead, RefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected struct SyncSpec"},
      {"pre: {type: Command, args: [x]}", "missing field `run`"},
      {"run: null", "invalid type: unit value, expected struct SyncStep"},
      {"run:", "invalid type: unit value, expected struct SyncStep"},
      {"run: dbt run", "invalid type: string \"dbt run\", expected struct SyncStep"},
      {"run: {}", "missing field `type`"},
      {"run: {timeout: 3}", "missing field `type`"},
      {"run: {type: Command}", "missing field `args`"},
      {"run: {type: command, args: [x]}", "unknown variant `command`, expected `Command`"},
      {"run: {type: COMMAND, args: [x]}", "unknown variant `COMMAND`, expected `Command`"},
      {"run: {type: Command, args: [x, 5]}", "invalid type: integer `5`, expected a string"},
      {"run: {type: Command, args: x}", "invalid type: string \"x\", expected a sequence"},
      {"run: {type: Command, args: [x], env: {N: 1}}", "invalid type: integer `1`, expected a string"},
      {"run: {type: Command, args: [x], env: }", "invalid type: unit value, expected a map"},
      {"run: {type: Command, args: [x], args: [y]}", "duplicate field `args`"},
      {"run: {type: Command, args: [x]}\nrun: {type: Command, args: [x]}", "duplicate field `run`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<SyncSpec>(c.text), c.message) << c.text;
}

// AsText reads numbers and booleans as their text, so 5 becomes "5" and true becomes "true". An
// empty run no longer fails as a unit value; it fails later, on the missing type field.
TEST(SyncSpecRead, CompiledFormTakesScalarsAsText) {
  auto spec = read_yaml<SyncSpec>("run: {type: Command, args: [x, 5, true], env: {N: 1}}",
                                  yaml::Scalars::AsText);
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->run.args, (std::vector<std::string>{"x", "5", "true"}));
  EXPECT_EQ(spec->run.env.at("N"), "1");
  EXPECT_EQ(read_error<SyncSpec>("run:", yaml::Scalars::AsText), "missing field `type`");
}

// Stages are checked in the order pre, run, post, and the message names only the first stage whose
// args list is empty. An empty string inside args still passes, because only the list's emptiness
// is checked.
TEST(SyncSpecValidate, NamesTheFirstStageWithoutArguments) {
  struct Case {
    std::optional<SyncStep> pre;
    SyncStep run;
    std::optional<SyncStep> post;
    const char* message;  // "" when valid
  };
  const Case cases[] = {
      {{}, step({"x"}), {}, ""},
      {{}, step({""}), {}, ""},
      {step({}), step({"x"}), {}, "pre.args must not be empty"},
      {step({}), step({}), step({}), "pre.args must not be empty"},
      {{}, step({}), step({}), "run.args must not be empty"},
      {step({"x"}), step({"x"}), step({}), "post.args must not be empty"},
  };
  for (const Case& c : cases) {
    auto result = SyncSpec{c.pre, c.run, c.post}.validate();
    // An empty message marks a case that must validate; testing the first character is enough to
    // tell.
    if (!*c.message) {
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result) << c.message;
      EXPECT_EQ(result.error().display(), std::string("invalid spec for kind Sync: ") + c.message);
    }
  }
}

// Writing emits pre and post as null and env as {} even when they are unset or empty. It
// single-quotes "5", "yes" and "" so they read back as strings rather than as a number, a boolean
// or a null.
TEST(SyncSpecWrite, AllKeysInOrder) {
  SyncSpec spec{{}, step({"dbt", "run", "5", "yes", ""}), {}};
  EXPECT_EQ(yaml::write(to_yaml(spec)),
            "pre: null\n"
            "run:\n"
            "  type: Command\n"
            "  args:\n"
            "  - dbt\n"
            "  - run\n"
            "  - '5'\n"
            "  - 'yes'\n"
            "  - ''\n"
            "  env: {}\n"
            "post: null\n");
}

TEST(SyncSpecWrite, ReadsBackAsTheSameSpec) {
  // The args and env values look like comments, null, ~, list items, hex and floats, so each one
  // needs quoting to survive being written and read back.
  SyncStep with_env = step({"sh", "-c", "echo \"$A\" # done", "null"});
  with_env.env = {{"A", "1"}, {"B", "~"}, {"C", ""}, {"D", "two words"}, {"E", "- x"}};
  const SyncSpec specs[] = {
      {{}, step({"x"}), {}},
      {step({"pre"}), with_env, step({"post", "0x1F", "1.5"})},
  };
  for (const SyncSpec& spec : specs) {
    std::string written = yaml::write(to_yaml(spec));
    // The Typed mode would read an unquoted 0x1F or ~ as a non-string value. The round trip
    // passing in that mode therefore shows the writer quoted them.
    for (auto scalars : {yaml::Scalars::Typed, yaml::Scalars::AsText}) {
      auto back = read_yaml<SyncSpec>(written, scalars);
      ASSERT_TRUE(back) << back.error() << "\n" << written;
      EXPECT_EQ(*back, spec) << written;
    }
  }
}

}  // namespace kind_sync_test
