/*
 * Checks the YAML reader: how scalars after a key resolve to types, that integers keep their full
 * 64-bit magnitude, how a DocumentStream hands out documents one by one and ends after an error,
 * and how broken text, alias expansion and deep nesting are refused with a position. The load
 * helper wraps load_single so that each test can treat a parse failure as a recorded test failure.
 */
#include <gtest/gtest.h>

#include "runtime/platform/yaml/stream.hpp"

namespace platform_yaml_stream_test {

namespace yaml = tarv::platform::yaml;
using yaml::Type;

namespace {

// A failed parse records a non-fatal failure showing the text and its error, then returns a
// default-constructed Node, so the caller's next assertion fails instead of dereferencing an
// error.
yaml::Node load(const std::string& text) {
  auto r = yaml::load_single(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().display());
  return r ? *r : yaml::Node();
}

// For quoted or tagged input the expected node text is the content alone, without quotes or tag,
// as in "'12'" giving "12".
struct ScalarCase {
  std::string text;  // the value after "v: "
  Type type;
  std::string value;  // text of the node
};

// The rows pin the resolution rules. null, true and false count only in all-lower, capitalised or
// all-upper spelling, so "nULL" and "tRUE" stay strings. yes, on and y stay strings, and so do 0b
// and underscore forms, while 0x and 0o are ints. Quotes force String, a tag overrides the text,
// and an integer too large for 64 bits resolves as Float.
TEST(YamlStream, ResolvesScalarsByTheCoreSchema) {
  const ScalarCase cases[] = {
      {"", Type::Null, ""},          {"~", Type::Null, "~"},
      {"null", Type::Null, "null"},  {"Null", Type::Null, "Null"},
      {"NULL", Type::Null, "NULL"},  {"nULL", Type::String, "nULL"},
      {"true", Type::Bool, "true"},  {"False", Type::Bool, "False"},
      {"TRUE", Type::Bool, "TRUE"},  {"tRUE", Type::String, "tRUE"},
      {"yes", Type::String, "yes"},  {"no", Type::String, "no"},
      {"on", Type::String, "on"},    {"off", Type::String, "off"},
      {"y", Type::String, "y"},      {"12", Type::Int, "12"},
      {"-5", Type::Int, "-5"},       {"+7", Type::Int, "+7"},
      {"012", Type::Int, "012"},     {"0x1F", Type::Int, "0x1F"},
      {"0o17", Type::Int, "0o17"},   {"0b11", Type::String, "0b11"},
      {"1_000", Type::String, "1_000"}, {"1.5", Type::Float, "1.5"},
      {".5", Type::Float, ".5"},     {"1.", Type::Float, "1."},
      {"1e3", Type::Float, "1e3"},   {"-1.5E-3", Type::Float, "-1.5E-3"},
      {".inf", Type::Float, ".inf"}, {"-.Inf", Type::Float, "-.Inf"},
      {".NaN", Type::Float, ".NaN"}, {"1.2.3", Type::String, "1.2.3"},
      {"30m", Type::String, "30m"},  {"'12'", Type::String, "12"},
      {"\"true\"", Type::String, "true"}, {"''", Type::String, ""},
      {"'null'", Type::String, "null"}, {"!!str 12", Type::String, "12"},
      {"!!int '12'", Type::Int, "12"}, {"!!str", Type::String, ""},
      {"99999999999999999999999", Type::Float, "99999999999999999999999"},
  };
  // Each scalar is wrapped as the value of key v. entries().at(0) throws rather than reading past
  // an empty mapping.
  for (const auto& c : cases) {
    yaml::Node doc = load("v: " + c.text + "\n");
    ASSERT_TRUE(doc.is_mapping()) << c.text;
    const yaml::Node& v = doc.entries().at(0).value;
    EXPECT_EQ(v.type(), c.type) << c.text;
    EXPECT_EQ(v.text(), c.value) << c.text;
  }
}

// magnitude carries the value and negative the sign: 0x1F gives 31 and 0o17 gives 15.
// -9223372036854775808 keeps magnitude 2^63 with negative set, and 18446744073709551615 is the
// largest unsigned 64-bit value, so both ends of the range survive.
TEST(YamlStream, NumbersKeepTheirValues) {
  yaml::Node doc = load("a: 0x1F\nb: -9223372036854775808\nc: 18446744073709551615\nd: 0o17\ne: 1.5\n");
  const auto& e = doc.entries();
  EXPECT_EQ(e[0].value.magnitude(), 31u);
  EXPECT_TRUE(e[1].value.negative());
  EXPECT_EQ(e[1].value.magnitude(), 9223372036854775808u);
  EXPECT_EQ(e[2].value.magnitude(), 18446744073709551615u);
  EXPECT_EQ(e[3].value.magnitude(), 15u);
  EXPECT_DOUBLE_EQ(e[4].value.float_value(), 1.5);
}

TEST(YamlStream, ReadsDocumentsOneAtATime) {
  yaml::DocumentStream stream("a: 1\n---\nb: [\n");
  auto first = stream.next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->entries().at(0).key.text(), "a");
  auto second = stream.next();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("at line 4 column 1"), std::string::npos)
      << second.error().message;
  // Once an error has been returned the stream is finished: next() succeeds and holds no document
  // rather than repeating the error.
  auto after = stream.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

// Empty or comment-only text has no documents. A bare "---" makes one Null document, and a
// trailing "---" adds one. "..." closes a document without opening another.
TEST(YamlStream, CountsDocumentsAsYamlSplitsThem) {
  struct Case {
    std::string text;
    std::vector<Type> docs;
  };
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n", {}},
      {"---\n", {Type::Null}},
      {"---\na: 1\n...\n", {Type::Mapping}},
      {"a: 1\n---\n", {Type::Mapping, Type::Null}},
      {"---\n---\na: 1\n", {Type::Null, Type::Mapping}},
      {"a: 1\n---\n- x\n---\nplain\n", {Type::Mapping, Type::Sequence, Type::String}},
  };
  for (const auto& c : cases) {
    yaml::DocumentStream stream(c.text);
    std::vector<Type> got;
    // An empty optional marks the end of the stream; any error fails the case at once.
    while (true) {
      auto d = stream.next();
      ASSERT_TRUE(d) << c.text << ": " << d.error().display();
      if (!d->has_value()) break;
      got.push_back((*d)->type());
    }
    EXPECT_EQ(got, c.docs) << c.text;
  }
}

TEST(YamlStream, KeepsDuplicateKeysInOrderAndPositions) {
  yaml::Node doc = load("a: 1\nb:\n  c: x\na: 2\n");
  ASSERT_EQ(doc.entries().size(), 3u);
  EXPECT_EQ(doc.entries()[2].key.text(), "a");
  EXPECT_EQ(doc.entries()[2].value.text(), "2");
  const yaml::Node& c = doc.entries()[1].value.entries()[0].value;
  EXPECT_EQ(c.mark().line, 3u);
  EXPECT_EQ(c.mark().column, 6u);
  EXPECT_EQ(doc.entries()[2].key.mark().line, 4u);
}

TEST(YamlStream, RefusesBrokenText) {
  const std::string cases[] = {
      "a: \"abc\n",      // double quote cut off by the end of the text
      "a: 'abc",         // single quote cut off
      "a: b: c\n",       // mapping value where none may stand
      "a: [1, 2\n",      // unclosed flow sequence
      "a: *nowhere\n",   // unknown alias
      "a: !!int abc\n",  // explicit tag that the text cannot be
  };
  // Every broken text must fail, and its message must carry a " at line " position.
  for (const auto& text : cases) {
    auto r = yaml::load_single(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
    }
  }
}

TEST(YamlStream, ExpandsAliasesWithinABudget) {
  // An alias reproduces the anchored node, so b's mapping also holds the two-item list.
  yaml::Node doc = load("a: &x {k: [1, 2]}\nb: *x\n");
  EXPECT_EQ(doc.entries()[1].value.entries()[0].value.items().size(), 2u);

  // The bomb chains ten anchors, each listing the previous one ten times, so j would expand to
  // 10^10 scalars. The load must stop with the repetition limit instead.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + "]\n";
  }
  auto r = yaml::load_single(bomb);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("repetition limit exceeded"), std::string::npos);
}

// Nesting past the parser's limit says so, and where, in flow and block
// style alike.
TEST(YamlStream, NestingTooDeepSaysSoAndWhere) {
  const std::string flow = "# a\n# b\n# c\nv: " + std::string(100'000, '[') + std::string(100'000, ']') + "\n";
  std::string block;
  for (int depth = 0; depth < 3'000; ++depth) block += std::string(depth, ' ') + "k:\n";
  for (const std::string& text : {flow, block}) {
    auto r = yaml::load_single(text);
    ASSERT_FALSE(r);
    const std::string said = r.error().display();
    // rfind(prefix, 0) == 0 tests that the message starts with the prefix. display_unquoted must
    // equal display, so nothing in this message gets quoted.
    EXPECT_EQ(said.rfind("nesting too deep at line ", 0), 0u) << said;
    EXPECT_EQ(r.error().display_unquoted(), said);
  }
  auto r = yaml::load_single(flow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("nesting too deep at line 4 column ", 0), 0u) << r.error().display();
}

// load_single needs exactly one document: none fails with an EOF message, two fail as not
// supported, and a lone "---" yields an empty plain scalar.
TEST(YamlStream, SingleDocumentRules) {
  auto none = yaml::load_single("# nothing\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "EOF while parsing a value");
  auto two = yaml::load_single("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message,
            "deserializing from YAML containing more than one document is not supported");
  auto empty = yaml::load_single("---\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_empty_plain());
}

}  // namespace

}  // namespace platform_yaml_stream_test
