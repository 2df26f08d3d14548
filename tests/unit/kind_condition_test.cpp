/*
 * Tests the Conditions kind. A ConditionsSpec is a YAML sequence of DesiredCondition values, each
 * tagged by `type` as Freshness, SQL or Command. The tests cover reading, exact read errors,
 * validate()'s first-problem rule, writing back to YAML, and writing flattened JSON entries.
 * read_one throws when a read fails, so a broken fixture stops a test loudly. validation_message
 * folds reading and validating into one string for table-driven comparison.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/kind/condition.hpp"
#include "support/yaml_records.hpp"

namespace kind_condition_test {

using namespace tarv::kind;
using tarv::test::read_error;
using tarv::test::read_yaml;
namespace yaml = tarv::platform::yaml;

namespace {

// Throwing with the read error lets the writing tests use read_one inline with no check of their
// own.
DesiredCondition read_one(const std::string& text) {
  auto condition = read_yaml<DesiredCondition>(text);
  if (!condition) throw std::runtime_error(condition.error());
  return std::move(condition).value();
}

// Returns "" when the spec is valid and the validation display text otherwise. A fixture that
// fails to read gets a "read failed: " prefix, so it cannot pass for a validation result.
std::string validation_message(const std::string& text) {
  auto spec = read_yaml<ConditionsSpec>(text);
  if (!spec) return "read failed: " + spec.error();
  auto result = spec->validate();
  return result ? std::string() : result.error().display();
}

}  // namespace

// The Freshness entry carries `query`, which does not belong to that variant and is ignored. The
// Command entry repeats env key A.
TEST(ConditionRead, ReadsEachVariantWithItsOptionalFields) {
  auto spec = read_yaml<ConditionsSpec>(R"(
- name: fresh
  type: Freshness
  maxAge: 1h 30m
  interval: 5m
  checkAt: "@Daily"
  column: updated_at
  evaluateCacheTtl: 2m
  query: ignored
- type: SQL
  name: positive
  query: select count(*) > 0 from t
- type: Command
  name: check
  run: [test, -f, "{{ asset.name }}"]
  interval: 90min
  env: {A: "1", A: "2", B: x}
)");
  ASSERT_TRUE(spec) << spec.error();
  ASSERT_EQ(spec->conditions.size(), 3u);

  const FreshnessCondition* f = spec->conditions[0].freshness();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "fresh");
  EXPECT_EQ(f->max_age.text(), "1h 30m");
  // "1h 30m" keeps its text and resolves to 3600 + 1800 = 5400 seconds.
  EXPECT_EQ(f->max_age.length().seconds, 5400u);
  EXPECT_EQ(f->interval.text(), "5m");
  ASSERT_TRUE(f->check_at);
  EXPECT_EQ(f->check_at->text(), "@Daily");
  EXPECT_EQ(f->column, "updated_at");
  EXPECT_EQ(f->evaluate_cache_ttl->text(), "2m");

  const SqlCondition* s = spec->conditions[1].sql();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->query, "select count(*) > 0 from t");
  EXPECT_FALSE(s->interval);
  EXPECT_FALSE(s->evaluate_cache_ttl);
  EXPECT_EQ(spec->conditions[1].type_text(), "SQL");

  const CommandCondition* c = spec->conditions[2].command();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->run, (std::vector<std::string>{"test", "-f", "{{ asset.name }}"}));
  EXPECT_EQ(c->interval->text(), "90min");
  // The repeated env key A keeps its last value, "2".
  EXPECT_EQ(c->env, (std::unordered_map<std::string, std::string>{{"A", "2"}, {"B", "x"}}));
  EXPECT_EQ(spec->conditions[2].interval()->text(), "90min");
}

// A null or ~ value reads the same as a left-out key, and env defaults to an empty map.
TEST(ConditionRead, NullAndAbsentOptionalsAreTheSame) {
  EXPECT_EQ(read_one("{type: Freshness, name: n, maxAge: 1h, interval: 1m, column: null, checkAt: ~}"),
            read_one("{type: Freshness, name: n, maxAge: 1h, interval: 1m}"));
  EXPECT_TRUE(read_one("{type: Command, name: n, run: [x]}").command()->env.empty());
}

// The top level must be a sequence, so a single mapping fails. The `type` tag is required, may
// appear once, and is case-sensitive. Field names are case-sensitive too, so `maxage` leaves
// maxAge missing. The required interval cannot be null. checkAt is checked as a 5-to-7-field cron
// pattern while reading, and durations need a known unit.
TEST(ConditionRead, RefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{type: Freshness, name: n, maxAge: 1h, interval: 1m}",
       "invalid type: map, expected a sequence"},
      {"[a]", "invalid type: string \"a\", expected internally tagged enum DesiredCondition"},
      {"[{name: n, query: q}]", "missing field `type`"},
      {"[{type: SQL, type: SQL, name: n, query: q}]", "duplicate field `type`"},
      {"[{type: sql, name: n, query: q}]",
       "unknown variant `sql`, expected one of `Freshness`, `SQL`, `Command`"},
      {"[{type: Freshness, name: n, maxAge: 1h}]", "missing field `interval`"},
      {"[{type: Freshness, interval: 1m}]", "missing field `name`"},
      {"[{type: Freshness, name: n, maxage: 1h, interval: 1m}]", "missing field `maxAge`"},
      {"[{type: SQL, name: n}]", "missing field `query`"},
      {"[{type: Command, name: n}]", "missing field `run`"},
      {"[{type: SQL, name: n, query: q, name: m}]", "duplicate field `name`"},
      {"[{type: SQL, name: 42, query: q}]", "invalid type: integer `42`, expected a string"},
      {"[{type: SQL, name: n, query: 1}]", "invalid type: integer `1`, expected a string"},
      {"[{type: SQL, name: n, query: null}]", "invalid type: unit value, expected a string"},
      {"[{type: Command, name: n, run: echo}]",
       "invalid type: string \"echo\", expected a sequence"},
      {"[{type: Command, name: n, run: [echo, 5]}]",
       "invalid type: integer `5`, expected a string"},
      {"[{type: Command, name: n, run: [x], env: }]", "invalid type: unit value, expected a map"},
      {"[{type: Command, name: n, run: [x], env: {A: true}}]",
       "invalid type: boolean `true`, expected a string"},
      {"[{type: Freshness, name: n, maxAge: 30, interval: 1m}]",
       "invalid type: integer `30`, expected a string"},
      {"[{type: Freshness, name: n, maxAge: '30', interval: 1m}]",
       "time unit needed, for example 30sec or 30ms"},
      {"[{type: Freshness, name: n, maxAge: 1h, interval: null}]",
       "invalid type: unit value, expected a string"},
      {"[{type: Freshness, name: n, maxAge: 1h, interval: 1m, checkAt: '* * * *'}]",
       "Invalid pattern: Pattern must be between 5 and 7 fields."},
      {"[{type: SQL, name: n, query: q, interval: 5x}]",
       "unknown time unit \"x\", supported units: ns, us/µs, ms, sec, min, hours, days, weeks, "
       "months, years (and few variations)"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<ConditionsSpec>(c.text), c.message) << c.text;
}

// The cases show the order of checks. The name is checked before the variant's own field, and only
// empty strings are refused, so whitespace passes. Command.run checks only element 0 for
// emptiness. Repeated names pass here. With several bad conditions the first is reported: m's
// empty query wins over the later empty name.
TEST(ConditionValidate, FirstProblemOfTheFirstBadCondition) {
  struct Case {
    const char* text;
    const char* message;  // "" when valid
  };
  const Case cases[] = {
      {"[]", "spec must contain at least one condition"},
      {"[{type: SQL, name: '', query: ''}]", "condition name must not be empty"},
      {"[{type: Command, name: '', run: []}]", "condition name must not be empty"},
      {"[{type: SQL, name: n, query: ''}]", "SQL.query must not be empty"},
      {"[{type: SQL, name: n, query: '   '}]", ""},
      {"[{type: Command, name: n, run: []}]", "Command.run must not be empty"},
      {"[{type: Command, name: n, run: ['']}]", "Command.run[0] must not be empty"},
      {"[{type: Command, name: n, run: [x, '']}]", ""},
      {"[{type: Freshness, name: ' ', maxAge: 1h, interval: 1m}]", ""},
      {"[{type: SQL, name: n, query: q}, {type: SQL, name: n, query: q}]", ""},
      {"[{type: SQL, name: n, query: q}, {type: SQL, name: m, query: ''}, {type: SQL, name: '', query: q}]",
       "SQL.query must not be empty"},
  };
  for (const Case& c : cases) {
    // Adds the kind prefix only to non-empty messages, matching validation_message's "" for a
    // valid spec.
    std::string expected = *c.message ? std::string("invalid spec for kind Conditions: ") + c.message : "";
    EXPECT_EQ(validation_message(c.text), expected) << c.text;
  }
}

// A condition name is printed in results and log lines: control
// characters are refused. It has no bound of length (dbt names a generic
// test after its arguments; the condition cache makes a file name fit).
TEST(ConditionValidate, NamesWithControlCharactersAreRefusedAndAnyLengthPasses) {
  // The prefix and control-character message are built here so each case below can assemble its
  // full expected text.
  const std::string prefix = "invalid spec for kind Conditions: ";
  const std::string control = "condition name must not contain control characters: ";
  // name is raw YAML text, so a double-quoted \n, \e or \x7f becomes the real character before
  // validation.
  struct Case {
    std::string name;  // YAML text
    std::string message;  // "" when valid
  };
  const Case cases[] = {
      {"\"a\\nINFO forged\"", prefix + control + "'a\\nINFO forged'"},
      {"\"a\\e[2J\"", prefix + control + "'a\\u001b[2J'"},
      {"\"a\\x7f\"", prefix + control + "'a\\u007f'"},
      {"\"a\\x9b\"", prefix + control + "'a\\u009b'"},
      {std::string(250, 'c'), ""},
      {std::string(251, 'c'), ""},
      {std::string(4000, 'c'), ""},
      {"\"caf\u00e9 \u00a0x\"", ""},
  };
  for (const Case& c : cases) {
    // Each name is tried with every variant, which shows the name check is shared by all three.
    for (const std::string type : {"SQL, query: q", "Command, run: [x]", "Freshness, maxAge: 1h, interval: 1m"}) {
      const std::string text = "[{name: " + c.name + ", type: " + type + "}]";
      EXPECT_EQ(validation_message(text), c.message) << text;
    }
  }
}

// Keys come out in declaration order, with type, then name, then the variant's fields, even though
// the SQL input had query before name. Absent optionals are written as null and an empty env as
// {}. The double space in the interval text is kept as given, and the name '42' is quoted so it
// stays a string.
TEST(ConditionWrite, YamlKeysInDeclarationOrderWithNulls) {
  EXPECT_EQ(yaml::write(to_yaml(read_one("{type: Freshness, name: fresh, maxAge: 90m, interval: '1h  30m'}"))),
            "type: Freshness\n"
            "name: fresh\n"
            "maxAge: 90m\n"
            "interval: 1h  30m\n"
            "checkAt: null\n"
            "column: null\n"
            "evaluateCacheTtl: null\n");
  EXPECT_EQ(yaml::write(to_yaml(read_one("{type: SQL, query: select 1, name: positive}"))),
            "type: SQL\n"
            "name: positive\n"
            "query: select 1\n"
            "interval: null\n"
            "evaluateCacheTtl: null\n");
  EXPECT_EQ(yaml::write(to_yaml(read_one("{type: Command, name: '42', run: ['true', x], evaluateCacheTtl: 1s}"))),
            "type: Command\n"
            "name: '42'\n"
            "run:\n"
            "- 'true'\n"
            "- x\n"
            "interval: null\n"
            "env: {}\n"
            "evaluateCacheTtl: 1s\n");
}

// The values are chosen to trip a writer: names 'null' and 'yes', a query holding ': ' and '#',
// padded, empty and multi-line arguments, and env values '~' and ''. Each written text must read
// back equal to the original.
TEST(ConditionWrite, YamlReadsBackAsTheSameCondition) {
  const char* texts[] = {
      "{type: Freshness, name: fresh, maxAge: 1h 30m, interval: 5m}",
      "{type: Freshness, name: 'null', maxAge: 1d, interval: '0', checkAt: '0 0 * * MON-FRI', "
      "column: '12', evaluateCacheTtl: 1.5h}",
      "{type: SQL, name: 'yes', query: \"select 'a: b' # not a comment\"}",
      "{type: SQL, name: n, query: '  padded ', interval: 30s, evaluateCacheTtl: 10m}",
      "{type: Command, name: n, run: ['-x', '', 'a\nb', '{{ sync.mode }}']}",
      "{type: Command, name: n, run: [sh], interval: 1m, env: {'1': 'true', B: '~', C: ''}, "
      "evaluateCacheTtl: 2m}",
  };
  for (const char* text : texts) {
    DesiredCondition original = read_one(text);
    std::string written = yaml::write(to_yaml(original));
    // Reading under both scalar modes shows the writer quotes whatever could otherwise read as a
    // non-string.
    for (auto scalars : {yaml::Scalars::Typed, yaml::Scalars::AsText}) {
      auto back = read_yaml<DesiredCondition>(written, scalars);
      ASSERT_TRUE(back) << back.error() << "\n" << written;
      EXPECT_EQ(*back, original) << written;
    }
  }
}

TEST(ConditionWrite, FlattenedJsonEntries) {
  // write_json_entries appends into a caller-given ordered_json object. Because ordered_json keeps
  // insertion order, the dumped text also checks key order.
  auto flat = [](const std::string& text) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    write_json_entries(read_one(text), object);
    return object.dump();
  };
  EXPECT_EQ(flat("{type: Freshness, name: n, maxAge: 90m, interval: 1m, column: ts}"),
            R"({"type":"Freshness","name":"n","maxAge":"90m","interval":"1m","checkAt":null,)"
            R"("column":"ts","evaluateCacheTtl":null})");
  EXPECT_EQ(flat("{type: SQL, name: n, query: select 1, interval: 1h}"),
            R"({"type":"SQL","name":"n","query":"select 1","interval":"1h","evaluateCacheTtl":null})");
  EXPECT_EQ(flat("{type: Command, name: n, run: [a, b], env: {K: v}}"),
            R"({"type":"Command","name":"n","run":["a","b"],"interval":null,"env":{"K":"v"},)"
            R"("evaluateCacheTtl":null})");
}

// The caller's "name" key keeps its first position and appears only once. type and the rest of the
// keys follow it.
TEST(ConditionWrite, FlattenedJsonAfterTheCallersOwnName) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["name"] = "n";
  write_json_entries(read_one("{type: SQL, name: n, query: q}"), object);
  EXPECT_EQ(object.dump(),
            R"({"name":"n","type":"SQL","query":"q","interval":null,"evaluateCacheTtl":null})");
}

}  // namespace kind_condition_test
