/*
 * Checks the YAML writer against the reader. Strings that look like numbers, booleans, nulls,
 * structure characters, control bytes or multibyte text are written into three places and must
 * read back as the same String, first from a fixed list and then as random mixes of pieces. Exact
 * block-style output is pinned, and plain_safe and double_quoted are checked directly.
 */
#include <gtest/gtest.h>

#include <random>

#include "runtime/platform/yaml/stream.hpp"
#include "runtime/platform/yaml/write.hpp"

namespace platform_yaml_write_test {

namespace yaml = tarv::platform::yaml;
using yaml::Node;

namespace {

// Writes the string as a mapping value, a sequence item and a key, reads the
// text back and checks that each place holds the same string.
void expect_round_trip(const std::string& s) {
  Node doc = Node::mapping();
  doc.add("value", Node::string(s));
  doc.add("items", Node::sequence().push(Node::string(s)).push(Node::string("after")));
  // Writing s as a key covers empty, multi-line and long keys. The three entries stay distinct
  // because duplicate keys are kept as separate entries anyway.
  doc.add(s, Node::string("as key"));
  std::string text = yaml::write(doc);
  auto back = yaml::load_single(text);
  // ASSERT failures here return only from this helper, so callers must check HasFailure
  // themselves.
  ASSERT_TRUE(back) << "string [" << s << "] written as\n" << text << back.error().display();
  const auto& e = back->entries();
  ASSERT_EQ(e.size(), 3u) << text;
  EXPECT_EQ(e[0].value.type(), yaml::Type::String) << text;
  EXPECT_EQ(e[0].value.text(), s) << text;
  ASSERT_EQ(e[1].value.items().size(), 2u) << text;
  EXPECT_EQ(e[1].value.items()[0].type(), yaml::Type::String) << text;
  EXPECT_EQ(e[1].value.items()[0].text(), s) << text;
  EXPECT_EQ(e[2].key.type(), yaml::Type::String) << text;
  EXPECT_EQ(e[2].key.text(), s) << text;
}

// The 1500-character string is longer than the 1024 characters YAML allows for an implicit key, so
// as a key it cannot be written in plain implicit form.
TEST(YamlWrite, TrickyStringsReadBackUnchanged) {
  const std::string cases[] = {
      "", " ", "12", "-1", "+1", "0x1F", "0o17", "1.5", ".5", "1e3", ".inf", "-.inf", ".nan",
      "1_000", "0b101", "1:30", "2001-12-14", "012", "true", "False", "TRUE", "null", "Null",
      "NULL", "~", "yes", "No", "on", "OFF", "y", "n", "=", "<<", " leading", "trailing ",
      "\ttab", "a\n", "a\n\n", "\n", "line\nbreak", "a\r\nb", "key: value", "a:", ":a", "a:b",
      "#comment", "a #b", "a#b", "'quoted'", "\"double\"", "it's", "back\\slash", "-", "- a",
      "--verbose", "---", "--- x", "...", "?", "? x", "!tag", "&anchor", "*alias", "|", ">",
      "%directive", "@at", "`tick`", "[a]", "{a: b}", "{{ sync.x }}", "a, b", "a]b", "é",
      "naïve café", "日本語", "emoji 😀", "\x01control", "del\x7f", "nel\xc2\x85", "ls\xe2\x80\xa8",
      "bom\xef\xbb\xbf", "nbsp\xc2\xa0", std::string("nul\0byte", 8), "30m", "1h30m",
      "SELECT 1 WHERE a = 'b'", "/path/to/file", "C:\\dir", "a  b", "  ", "$(echo hi)",
      std::string(1500, 'k'),
  };
  for (const auto& s : cases) expect_round_trip(s);
}

// Pieces are joined 1 to 6 at a time from a fixed seed, so any failing string comes back on every
// run.
TEST(YamlWrite, RandomStringsReadBackUnchanged) {
  const std::vector<std::string> pieces = {
      "a", "Z", "0", "1", "9", ".", "-", "+", "_", ":", " ", "  ", "#", "'", "\"", "\\", "\n",
      "\t", "\r", ",", "[", "]", "{", "}", "&", "*", "!", "|", ">", "%", "@", "`", "?", "e",
      "x", "o", "~", "é", "€", "😀", "true", "null", "yes", "---", "..."};
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> len(1, 6), pick(0, pieces.size() - 1);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (std::size_t n = len(rng); n > 0; --n) s += pieces[pick(rng)];
    expect_round_trip(s);
    // The loop stops at the first failure, because later round trips would only repeat the noise.
    if (HasFailure()) return;
  }
}

// The pinned text shows the rules. Strings that would read as another type, such as yes or 4, are
// single-quoted. Empty collections are written inline as [] and {}. Float 1.0 keeps ".0" so that
// it reads back as Float. Sequence items under a key sit at the key's own indent.
TEST(YamlWrite, WritesReadableBlockStyle) {
  Node step = Node::mapping();
  step.add("type", Node::string("Command"));
  step.add("args", Node::sequence().push(Node::string("dbt")).push(Node::string("4")));
  step.add("env", Node::mapping());
  Node doc = Node::mapping();
  doc.add("apiVersion", Node::string("tarv.dev/v1alpha1"));
  doc.add("tags", Node::sequence());
  doc.add("pre", Node::null());
  doc.add("run", step);
  doc.add("autoSync", Node::boolean(true));
  doc.add("timeoutSeconds", Node::unsigned_integer(30));
  doc.add("offset", Node::integer(-2));
  doc.add("ratio", Node::floating(1.0));
  doc.add("list", Node::sequence()
                      .push(Node::mapping().add("a", Node::string("yes")).add("b", Node::sequence().push(Node::string("x"))))
                      .push(Node::sequence().push(Node::string("p")).push(Node::string("q"))));
  EXPECT_EQ(yaml::write(doc),
            "apiVersion: tarv.dev/v1alpha1\n"
            "tags: []\n"
            "pre: null\n"
            "run:\n"
            "  type: Command\n"
            "  args:\n"
            "  - dbt\n"
            "  - '4'\n"
            "  env: {}\n"
            "autoSync: true\n"
            "timeoutSeconds: 30\n"
            "offset: -2\n"
            "ratio: 1.0\n"
            "list:\n"
            "- a: 'yes'\n"
            "  b:\n"
            "  - x\n"
            "- - p\n"
            "  - q\n");
  // Entries 5 and 7 are timeoutSeconds and ratio, checked after reading the output back.
  auto back = yaml::load_single(yaml::write(doc));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->entries()[5].value.magnitude(), 30u);
  EXPECT_EQ(back->entries()[7].value.type(), yaml::Type::Float);
  // A lone scalar document is written plain with a closing newline.
  EXPECT_EQ(yaml::write(Node::string("x")), "x\n");
}

// plain_safe refuses anything that would resolve to another type, empty text, a leading space or
// "#", a ": ", a lone "-" and "{{". A ":" or "#" inside a word passes.
TEST(YamlWrite, PlainOnlyWhereSafe) {
  for (const char* s : {"hello", "1h30m", "dbt", "--select", "a:b", "a#b", "tarv.dev/v1alpha1", "my_model"})
    EXPECT_TRUE(yaml::plain_safe(s)) << s;
  for (const char* s : {"yes", "12", "null", "", " x", "a: b", "#x", "-", "{{ x }}"})
    EXPECT_FALSE(yaml::plain_safe(s)) << s;
  // double_quoted escapes the quote, backslash, newline and tab, and writes other control bytes as
  // \x hex.
  EXPECT_EQ(yaml::double_quoted("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
}

}  // namespace

}  // namespace platform_yaml_write_test
