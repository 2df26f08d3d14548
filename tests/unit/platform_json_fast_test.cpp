// The fast reader against today's reader: both must agree on every text,
// the fast one may only hand a text over (refuse it) where the full reader
// then decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/platform/json/record.hpp"
#include "runtime/platform/json/strict.hpp"
#include "support/files.hpp"

namespace platform_json_fast_test {

namespace json = tarv::platform::json;

namespace fast_sample {

struct Item {
  std::string name;
  std::optional<std::int64_t> offset;
  bool operator==(const Item&) const = default;
};

struct Record {
  std::string id;
  std::uint64_t count = 0;
  std::optional<std::uint32_t> small;
  std::optional<double> ratio;
  bool flag = false;
  std::vector<Item> items;
  std::optional<std::map<std::string, std::int64_t>> totals;
  std::optional<nlohmann::json> extra;
  bool operator==(const Record&) const = default;
};

template <class V>
json::Result<void> decode(const V& n, Item& out) {
  return json::decode_struct(n, "struct Item", json::field("name", out.name), json::field("offset", out.offset));
}

template <class V>
json::Result<void> decode(const V& n, Record& out) {
  return json::decode_struct(n, "struct Record", json::field("id", out.id), json::field("count", out.count),
                             json::field("small", out.small), json::field("ratio", out.ratio),
                             json::field("flag", out.flag), json::field("items", out.items),
                             json::field("totals", out.totals), json::field("extra", out.extra));
}

}  // namespace fast_sample

namespace {

using fast_sample::Record;

// What today's reader makes of a text: the record or the message.
std::string slow_record(const std::string& text, Record* out) {
  auto node = json::parse(text);
  if (!node) return node.error().display();
  Record r;
  auto d = decode(*node, r);
  if (!d) return d.error().display();
  *out = r;
  return "ok";
}

// The fast reader alone: whether it read the text, and the record.
bool fast_record(const std::string& text, Record* out) {
  auto doc = json::Document::read(text);
  if (!doc) return false;
  Record r;
  if (!decode(doc->root(), r)) return false;
  *out = r;
  return true;
}

std::optional<nlohmann::json> slow_generic(const std::string& text) {
  auto node = json::parse(text);
  if (!node) return std::nullopt;
  auto g = json::to_generic(*node);
  if (!g) return std::nullopt;
  return *g;
}

std::optional<nlohmann::json> fast_generic(const std::string& text) {
  auto doc = json::Document::read(text);
  if (!doc) return std::nullopt;
  auto g = json::to_generic(doc->root());
  if (!g) return std::nullopt;
  return *g;
}

// A valid record with `fields` added; a default member stays out when
// `fields` gives it.
std::string record(const std::string& fields) {
  std::string text = "{\"flag\":true";
  for (const char* member : {R"("id":"e")", R"("count":1)", R"("items":[])"}) {
    const std::string key(member, std::string_view(member).find(':'));
    if (fields.find(key) == std::string::npos) text += std::string(",") + member;
  }
  return text + fields + "}";
}

struct Case {
  std::string text;
  bool fast_reads;  // the fast reader reads it without handing it over
};

// Texts that both readers must judge alike, as records and as generic values.
std::vector<Case> cases() {
  std::vector<Case> c = {
      {record(""), true},
      {R"( {"items":[{"name":"a","offset":-3},{"offset":null,"name":"b","x":[{"y":1}]}],"flag":false,"count":7,"id":"e"} )", true},
      {R"(["e", 3, 4, 0.5, false, [["a", 1]], {"k": -2}, {"z": [null]}])", true},
      // Repeated keys: a record's own key, an unknown key, a key deep in an
      // unknown value, a map key, a key in a generic value.
      {R"({"id":"e","count":1,"flag":true,"items":[],"id":"f"})", false},
      {record(R"(,"x":1,"x":2)"), true},
      {record(R"(,"x":{"y":{"z":1,"z":2}})"), true},
      {record(R"(,"items":[{"name":"a","name":"b"}])"), false},
      {record(R"(,"totals":{"a":1,"a":2})"), false},
      {record(R"(,"extra":[{"a":{"b":1,"b":1}}])"), false},
      {R"({"a":[{"b":{"c":1,"c":1}}]})", false},  // not a record; the generic value refuses
      // Numbers at the edges of 64 bits and of u32.
      {record(R"(,"count":18446744073709551615)"), true},
      {record(R"(,"count":18446744073709551616)"), false},
      {record(R"(,"count":9223372036854775808)"), true},
      {record(R"(,"count":0)"), true},
      {record(R"(,"count":-0)"), false},
      {record(R"(,"count":-1)"), false},
      {record(R"(,"count":1.0)"), false},
      {record(R"(,"count":1e2)"), false},
      {record(R"(,"small":4294967295)"), true},
      {record(R"(,"small":4294967296)"), false},
      {record(R"(,"items":[{"name":"a","offset":-9223372036854775808}])"), true},
      {record(R"(,"items":[{"name":"a","offset":-9223372036854775809}])"), false},
      {record(R"(,"items":[{"name":"a","offset":9223372036854775807}])"), true},
      {record(R"(,"items":[{"name":"a","offset":9223372036854775808}])"), false},
      {record(R"(,"items":[{"name":"a","offset":-0}])"), true},
      {record(R"(,"ratio":-0.0)"), true},
      {record(R"(,"ratio":1e308)"), true},
      {record(R"(,"ratio":1e309)"), false},
      {record(R"(,"ratio":1e-400)"), true},
      {record(R"(,"ratio":18446744073709551616)"), false},
      {record(R"(,"ratio":-12)"), true},
      {record(R"(,"ratio":0.1)"), true},
      {record(R"(,"x":-0)"), true},  // "-0" in the text only makes zeros ambiguous
      {record(R"(,"x":"-0")"), true},
      // Escapes, surrogate pairs, invalid UTF-8.
      {R"({"id":"\u00e9\ud83d\ude00\n\"\\\/\u0000","count":1,"flag":true,"items":[]})", true},
      {R"({"id":"\ud800","count":1,"flag":true,"items":[]})", false},
      {R"({"id":"\udc00x","count":1,"flag":true,"items":[]})", false},
      {R"({"id":"\ud800\u0041","count":1,"flag":true,"items":[]})", false},
      {"{\"id\":\"\xff\",\"count\":1,\"flag\":true,\"items\":[]}", false},
      {"{\"id\":\"\xc0\xaf\",\"count\":1,\"flag\":true,\"items\":[]}", false},
      {"{\"id\":\"\xed\xa0\x80\",\"count\":1,\"flag\":true,\"items\":[]}", false},
      {"{\"id\":\"\xe2\x82\",\"count\":1,\"flag\":true,\"items\":[]}", false},
      {"{\"id\":\"\xe2\x82\xac\",\"count\":1,\"flag\":true,\"items\":[]}", true},
      // Malformed texts and what follows the value.
      {record("") + " x", false},
      {record("") + std::string(1, '\0'), false},
      {std::string("123\0", 4), false},
      {"\xEF\xBB\xBF" + record(""), false},  // a BOM: today's reader skips it
      {record("") + " \n\t\r ", true},
      {R"({"id":"e",})", false},
      {R"({"id" "e"})", false},
      {"", false},
      {"  ", false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"tru", false},
      {"[\"a\tb\"]", false},
      {"{\"a\":1}/*c*/", false},
      // Records in the wrong shape.
      {R"(["e", 1])", false},
      {R"(["e", 1, null, null, true, [], null, null, 5])", false},
      {R"({"id":"e","count":1,"flag":true})", false},
      {R"({"id":7,"count":1,"flag":true,"items":[]})", false},
      {record(R"(,"flag":"yes")"), false},
      {record(R"(,"items":{})"), false},
      {record(R"(,"items":[3])"), false},
      {record(R"(,"totals":{"a":"1"})"), false},
      {"null", false},
      {R"("text")", false},
  };
  // Nesting at today's limit (128 open brackets) and one past it.
  for (int depth : {127, 128, 129, 200}) {
    std::string deep = record(",\"extra\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']'));
    c.push_back({deep, depth <= 128});
  }
  return c;
}

TEST(JsonFast, BothReadersAgreeOnRecords) {
  for (const auto& c : cases()) {
    Record slow, fast;
    const std::string verdict = slow_record(c.text, &slow);
    const bool fast_ok = fast_record(c.text, &fast);
    if (fast_ok) {
      EXPECT_EQ(verdict, "ok") << "the fast reader accepts what today's refuses: " << c.text;
      EXPECT_TRUE(fast == slow) << c.text;
    }
    EXPECT_EQ(fast_ok, c.fast_reads) << c.text << " (today: " << verdict << ")";
    // read_text gives today's verdict, message and value whichever reader decides.
    auto both = json::read_text<Record>(c.text);
    EXPECT_EQ(both ? std::string("ok") : both.error().display(), verdict) << c.text;
    if (both && verdict == "ok") {
      EXPECT_TRUE(*both == slow) << c.text;
    }
  }
}

TEST(JsonFast, BothReadersAgreeOnGenericValues) {
  for (const auto& c : cases()) {
    auto slow = slow_generic(c.text);
    auto fast = fast_generic(c.text);
    if (fast) {
      ASSERT_TRUE(slow) << "the fast reader accepts what today's refuses: " << c.text;
      EXPECT_EQ(*fast, *slow) << c.text;
      EXPECT_EQ(fast->dump(), slow->dump()) << c.text;
    }
    auto strict = json::parse_strict(c.text);
    EXPECT_EQ(strict.has_value(), slow.has_value()) << c.text;
    if (strict && slow) {
      EXPECT_EQ(strict->dump(), slow->dump()) << c.text;
    }
  }
}

TEST(JsonFast, NumberKindsMatchTodays) {
  // A zero keeps its kind unless a "-0" may stand in the text.
  for (const std::string text : {"[0, 1, -1, 18446744073709551615, -9223372036854775808, 0.0, 1e2]", "[0, \"-0\"]",
                                 "[-0, 0]"}) {
    auto node = json::parse(text);
    auto doc = json::Document::read(text);
    ASSERT_TRUE(node && doc) << text;
    std::size_t i = 0;
    for (json::Value v : doc->root().items()) {
      const auto& n = node->items.at(i++);
      if (v.kind() != n.kind) {
        // Only a zero may be taken for "-0", which only sends it to today's reader.
        EXPECT_EQ(v.kind(), json::Node::Kind::Integer) << text;
        EXPECT_EQ(v.integer(), 0) << text;
      }
    }
    EXPECT_EQ(i, node->items.size());
  }
  auto plain = json::Document::read("[0]");
  EXPECT_EQ((*plain->root().items().begin()).kind(), json::Node::Kind::Unsigned);
}

TEST(JsonFast, ValueViews) {
  auto doc = json::Document::read(R"({"a": [1, "x", {"b": null}], "a": true, "c": 2.5})");
  ASSERT_TRUE(doc);
  json::Value root = doc->root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.count(), 3u);
  std::vector<std::string> keys;
  for (const auto& m : root.members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a", "c"}));
  auto a = root.find("a");
  ASSERT_TRUE(a && a->is_array());
  std::vector<json::Node::Kind> kinds;
  for (json::Value v : a->items()) kinds.push_back(v.kind());
  EXPECT_EQ(kinds, (std::vector<json::Node::Kind>{json::Node::Kind::Unsigned, json::Node::Kind::String,
                                                  json::Node::Kind::Object}));
  EXPECT_EQ(root.find("c")->number(), 2.5);
  EXPECT_FALSE(root.find("d"));
  EXPECT_TRUE(json::Document::read("[]")->root().items().empty());
}

// A string with room for the reader's padding is read in place, whatever
// its spare capacity holds; one without that room is copied first. Both
// read as the text does.
TEST(JsonFast, WholeStringsReadInPlaceOrCopied) {
  const std::string text = R"({"id": "r", "count": 3, "items": [{"name": "a\u00e9", "offset": -1}], "flag": true})";
  auto expected = json::read_text<Record>(std::string_view(text));
  ASSERT_TRUE(expected);

  std::string padded;
  padded.reserve(text.size() + json::Document::kPadding);
  // Junk that would change the reading if the reader took it for text.
  padded.assign(text.size() + json::Document::kPadding, '"');
  padded.replace(text.size(), 4, "]}\\");
  padded.resize(text.size());
  padded.replace(0, text.size(), text);
  ASSERT_GE(padded.capacity() - padded.size(), json::Document::kPadding);

  std::string tight(text.begin(), text.end());
  tight.shrink_to_fit();
  for (const std::string* s : {&padded, &tight}) {
    auto doc = json::Document::read(*s);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().count(), 4u);
    auto r = json::read_text<Record>(*s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *expected);
  }
  // A text cut short inside a string: the padding must not complete it.
  std::string cut = R"({"id": "r)";
  cut.reserve(cut.size() + 2 * json::Document::kPadding);
  std::string tail = R"(", "count": 1})";
  cut.append(tail);
  cut.resize(cut.size() - tail.size());
  EXPECT_FALSE(json::Document::read(cut));
  EXPECT_FALSE(json::read_text<Record>(cut));
}

// "123" followed by a NUL byte is not JSON: today's lexer took the NUL for
// the end of the text.
TEST(JsonFast, NulAfterTheValueIsRefused) {
  struct NulCase {
    std::string text;
    std::string error;
  };
  const std::vector<NulCase> nul_cases = {
      {std::string("123\0", 4),
       "syntax error while parsing value - invalid literal; last read: '123<U+0000>'; expected end of input at line 1 "
       "column 4"},
      {std::string("[1]\0x", 5),
       "syntax error while parsing value - invalid literal; last read: '1]<U+0000>'; expected end of input at line 1 "
       "column 4"},
      {std::string("{}\n \0", 5),
       "syntax error while parsing value - invalid literal; last read: '{}<U+000A> <U+0000>'; expected end of input at "
       "line 2 column 2"},
  };
  for (const auto& c : nul_cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_FALSE(json::Document::read(c.text));
    EXPECT_FALSE(json::parse_strict(c.text));
  }
  // A NUL inside a string keeps its own message.
  EXPECT_EQ(json::parse(std::string("[\"a\0\"]", 6)).error().message,
            "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to "
            "\\u0000; last read: '\"a<U+0000>'");
}

// The suite of JSON texts beside the source tree (CI places it there):
// y_ texts are JSON, n_ texts are not, i_ texts either, on both readers alike.
TEST(JsonFast, ConformanceSuite) {
  const std::filesystem::path dir =
      std::filesystem::path(TARV_SOURCE_DIR) / ".." / "shared" / "data" / "JSONTestSuite" / "test_parsing";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "JSONTestSuite not found at " << dir.string();
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::size_t yes = 0, no = 0;
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    const std::string text = tarv::test::read_file(f);
    auto slow = json::parse(text);
    auto fast = json::Document::read(text);
    if (fast) {
      EXPECT_TRUE(slow) << name << ": the fast reader accepts what today's refuses";
      auto fg = json::to_generic(fast->root());
      auto sg = slow ? json::to_generic(*slow) : json::Result<nlohmann::json>(nlohmann::json());
      EXPECT_EQ(fg.has_value(), sg.has_value()) << name;
      if (fg && sg) {
        EXPECT_EQ(*fg, *sg) << name;
      }
    }
    auto strict = json::parse_strict(text);
    if (slow) {
      if (json::to_generic(*slow)) {
        EXPECT_TRUE(strict) << name;
      }
    } else {
      EXPECT_FALSE(strict) << name;
    }
    if (name.rfind("y_", 0) == 0) {
      ++yes;
      EXPECT_TRUE(slow) << name << ": " << slow.error().display();
      EXPECT_TRUE(fast) << name;
    } else if (name.rfind("n_", 0) == 0) {
      ++no;
      ASSERT_FALSE(slow) << name;
      EXPECT_FALSE(fast) << name;
      const std::string& m = slow.error().message;
      EXPECT_TRUE(m.rfind("syntax error", 0) == 0 || m == "recursion limit exceeded") << name << ": " << m;
      EXPECT_NE(slow.error().pos.line, 0u) << name;
    }
  }
  EXPECT_EQ(yes, 95u);
  EXPECT_EQ(no, 188u);
}

}  // namespace

}  // namespace platform_json_fast_test
