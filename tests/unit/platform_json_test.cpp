#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/platform/json/record.hpp"
#include "runtime/platform/json/strict.hpp"

namespace platform_json_test {

namespace json = tarv::platform::json;

namespace sample {

struct Inner {
  std::string name;
  std::optional<std::string> note;
};

struct Outer {
  std::string id;
  std::uint64_t count = 0;
  bool flag = false;
  std::vector<Inner> inner;
};

json::Result<void> decode(const json::Node& n, Inner& out) {
  return json::decode_struct(n, "struct Inner", {json::field("name", out.name), json::field("note", out.note)});
}

json::Result<void> decode(const json::Node& n, Outer& out) {
  return json::decode_struct(n, "struct Outer",
                             {json::field("id", out.id), json::field("count", out.count),
                              json::field("flag", out.flag), json::field("inner", out.inner)});
}

}  // namespace sample

namespace {

std::string read_error(const std::string& text) {
  auto r = json::read_text<sample::Outer>(text);
  if (r) return "ok";
  return r.error().display();
}

TEST(JsonRead, AcceptsAnyKeyOrderUnknownKeysAndOptionalNull) {
  auto r = json::read_text<sample::Outer>(
      R"( { "inner": [{"note": null, "name": "a", "x": {"deep": [1, 2]}}, {"name": "b", "note": "n"}],
            "flag": true, "extra": 1.5, "count": 7, "id": "e1" } )");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->id, "e1");
  EXPECT_EQ(r->count, 7u);
  EXPECT_TRUE(r->flag);
  ASSERT_EQ(r->inner.size(), 2u);
  EXPECT_EQ(r->inner[0].name, "a");
  EXPECT_FALSE(r->inner[0].note);
  EXPECT_EQ(r->inner[1].note, "n");
}

TEST(JsonRead, AcceptsTheArrayForm) {
  auto r = json::read_text<sample::Outer>(R"(["e1", 3, false, [["a", null]]])");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->inner.at(0).name, "a");
}

TEST(JsonRead, ErrorMessagesAndPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"id":"e","count":1,"flag":true})", "missing field `inner` at line 1 column 32"},
      {R"({"id":"e","id":"f","count":1})", "duplicate field `id` at line 1 column 14"},
      {"{\"id\":\"e\",\n\"count\":-1}", "invalid value: integer `-1`, expected u64 at line 2 column 10"},
      {R"({"id":"e","count":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 21"},
      {R"({"id":"e","count":1e3})", "invalid type: floating point `1e3`, expected u64 at line 1 column 21"},
      {R"({"id":"e","count":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 21"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":"e","count":1,"flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 32"},
      {R"({"id":"e","count":1,"flag":true,"inner":{}})", "invalid type: map, expected a sequence at line 1 column 41"},
      {R"({"id":"e","count":1,"flag":true,"inner":[3]})", "invalid type: integer `3`, expected struct Inner at line 1 column 42"},
      {R"("text")", "invalid type: string \"text\", expected struct Outer at line 1 column 6"},
      {R"(null)", "invalid type: null, expected struct Outer at line 1 column 4"},
      {R"(["e", 1])", "invalid length 2, expected struct Outer with 4 elements at line 1 column 8"},
      {R"(["e", 1, true, [], 5])", "invalid length 5, expected struct Outer with 4 elements at line 1 column 21"},
      {R"({"id":"e","count":18446744073709551616})",
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 38"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(JsonRead, UnquotedErrorsSayWhereAndWhatButNothingOfTheText) {
  // SECRET and the long numbers stand for what a credential file holds.
  struct Case {
    std::string text;
    std::string unquoted;
  };
  const std::vector<Case> cases = {
      {R"({"id":"SECRET"}x)",
       "syntax error while parsing value - invalid literal; expected end of input at line 1 column 16"},
      {R"({"id":"SECRET)", "syntax error while parsing value - invalid string: missing closing quote at line 1 column 13"},
      {"{\"id\":\"SECRET\nX\"}",
       "syntax error while parsing value - invalid string: control character U+000A (LF) must be escaped to "
       "\\u000A or \\n at line 2 column 0"},
      {"{\"id\":\"SECRET\xff\"}", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 14"},
      {R"({"id":"SECRET\q"})",
       "syntax error while parsing value - invalid string: forbidden character after backslash at line 1 column 15"},
      {R"({"id":"e","count":1234567890123456789e99999})", "number overflow parsing at line 1 column 44"},
      {R"({"id":"e","count":"SECRET"})", "invalid type: string, expected u64 at line 1 column 26"},
      {R"({"id":"e","count":-1234567890})", "invalid value: integer, expected u64 at line 1 column 29"},
      {R"({"id":1234567890.5})", "invalid type: floating point, expected a string at line 1 column 18"},
      {R"("SECRET")", "invalid type: string, expected struct Outer at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<sample::Outer>(c.text);
    ASSERT_FALSE(r) << c.text;
    // The message for people who may see the text quotes it; this one does not.
    EXPECT_TRUE(r.error().display().find("SECRET") != std::string::npos ||
                r.error().display().find("1234567890") != std::string::npos)
        << r.error().display();
    EXPECT_EQ(r.error().display_unquoted(), c.unquoted) << c.text;
  }
  // A message that quotes nothing stays whole.
  for (const char* text : {R"({"id":"e",})", "[1 2]", "{\"a\" 1}", "{true: 1}"}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display_unquoted(), r.error().display());
  }
  EXPECT_EQ(json::unknown_variant("SECRET", {"a", "b"}, {1, 9}).display_unquoted(),
            "unknown variant, expected `a` or `b` at line 1 column 9");
  // A message of a reader's own says nothing it may not.
  EXPECT_EQ((json::Error{"bad value SECRET", {1, 2}}).display_unquoted(), "invalid content at line 1 column 2");
}

TEST(JsonRead, RepeatedUnknownKeyIsSkipped) {
  EXPECT_EQ(read_error(R"({"x":1,"x":2,"id":"e","count":1,"flag":true,"inner":[]})"), "ok");
}

TEST(JsonRead, MalformedTextFailsWithPosition) {
  for (const char* text : {"", "{", "{\"id\":}", "{} x", "{\"a\":1,}", "[1 2]", "\"\xff\""}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().display().find(" at line 1 column "), std::string::npos) << r.error().display();
  }
  auto trailing = json::parse("{}\n  x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().pos, (json::Pos{2, 3}));
}

TEST(JsonRead, RefusesDeepNesting) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_TRUE(json::parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonRead, NumberKindsAndRanges) {
  std::uint32_t small = 0;
  std::int64_t signed_value = 0;
  auto node = json::parse("4294967296");
  ASSERT_TRUE(node);
  EXPECT_EQ(json::decode(*node, small).error().message, "invalid value: integer `4294967296`, expected u32");
  auto neg = json::parse("-5");
  ASSERT_TRUE(json::decode(*neg, signed_value));
  EXPECT_EQ(signed_value, -5);
}

TEST(JsonRead, MapsRefuseRepeatedKeys) {
  std::map<std::string, bool> m;
  auto ok = json::parse(R"({"a": true, "b": false})");
  ASSERT_TRUE(json::decode(*ok, m));
  EXPECT_EQ(m.size(), 2u);
  auto dup = json::parse(R"({"a": true, "a": false})");
  EXPECT_EQ(json::decode(*dup, m).error().display(), "duplicate field `a` at line 1 column 15");
}

TEST(JsonRead, UnknownVariantWording) {
  EXPECT_EQ(json::unknown_variant("x", {"a", "b"}, {}).message, "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_variant("x", {"a"}, {}).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b", "c"}, {}).message, "unknown variant `x`, expected `a`, `b`, or `c`");
}

TEST(JsonStrict, GenericValueRefusesRepeatedKeysAtAnyDepth) {
  auto ok = json::parse_strict(R"({"b": [1, -2, 2.5, "s", null, true], "a": {}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->dump(), R"({"a":{},"b":[1,-2,2.5,"s",null,true]})");
  auto dup = json::parse_strict(R"({"a": [{"k": 1, "k": 2}]})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `k` at line 1 column 19");
}

TEST(JsonWrite, CompactAndTwoSpacePrettyForms) {
  json::Ordered o = json::Ordered::object();
  o["z"] = "q\"\\\n\x01é";
  o["a"] = json::Ordered::array();
  o["n"] = {{"k", 1}};
  EXPECT_EQ(*json::compact(o), "{\"z\":\"q\\\"\\\\\\n\\u0001é\",\"a\":[],\"n\":{\"k\":1}}");
  EXPECT_EQ(*json::pretty(o), "{\n  \"z\": \"q\\\"\\\\\\n\\u0001é\",\n  \"a\": [],\n  \"n\": {\n    \"k\": 1\n  }\n}");
}

TEST(JsonWrite, InvalidUtf8IsAnError) {
  json::Ordered o = json::Ordered::object();
  o["bad"] = std::string("\xff");
  auto r = json::compact(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("UTF-8"), std::string::npos) << r.error().message;
}

}  // namespace

}  // namespace platform_json_test
