#include <gtest/gtest.h>

#include "runtime/util/utf8.hpp"

namespace util_utf8_test {

using tarv::util::is_valid_utf8;
using tarv::util::lossy_utf8;

TEST(Utf8, ValidityAndLossyDecoding) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true, "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + R + "b"},
      {"\xC0\xAF", false, R + R},                        // overlong
      {"\xED\xA0\x80", false, R + R + R},                // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},        // above U+10FFFF
      {"\xE2\x82", false, R},                            // truncated at the end
      {"\xE2\x82x", false, R + "x"},                     // truncated in the middle
      {std::string("nul\0in", 6), true, std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
}

// Long ASCII runs are checked a word at a time: a bad or good multi-byte
// sequence must be judged wherever it falls against those words.
TEST(Utf8, SequencesAtEveryOffsetOfLongAsciiRuns) {
  const struct {
    std::string seq;
    bool valid;
  } seqs[] = {{"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false}, {"\xC3", false},
              {"\xED\xA0\x80", false}, {"\x80", false}};
  for (const auto& s : seqs) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text = std::string(at, 'a') + s.seq + std::string(19 - at, 'b');
      EXPECT_EQ(is_valid_utf8(text), s.valid) << at;
      EXPECT_EQ(is_valid_utf8(std::string(at, 'a') + s.seq), s.valid) << at;  // at the very end
    }
  }
}

TEST(Utf8, DecodesCodePointsAndReEncodesThem) {
  struct Case {
    std::string bytes;
    char32_t value;
    std::size_t size;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC2\xB5", U'\u00B5', 2},
      {"\xE3\x80\x80", U'\u3000', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xFF", U'\uFFFD', 1},
      {"\xE3\x80", U'\uFFFD', 2},          // truncated: the whole subpart
      {"\xC0\xAF", U'\uFFFD', 1},          // overlong
      {"\xED\xA0\x80", U'\uFFFD', 1},      // surrogate
  };
  for (const auto& c : cases) {
    auto cp = tarv::util::decode_utf8_at(c.bytes, 0);
    EXPECT_EQ(cp.value, c.value) << c.bytes;
    EXPECT_EQ(cp.size, c.size) << c.bytes;
    if (cp.value != U'\uFFFD') {
      std::string back;
      tarv::util::append_utf8(back, cp.value);
      EXPECT_EQ(back, c.bytes);
    }
  }
}

// Texts from outside are quoted in messages cut to a bounded length,
// never inside a character.
TEST(Utf8, ClippingKeepsHeadAndTailWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::string e = "\xc3\xa9";            // é, two bytes
  const std::string bad = "\xe2\x82";          // a cut three-byte sequence: one ill-formed part
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "ab...de"},
      {"abcdefghij", 5, "ab...hij"},
      {e + e + e + e, 4, e + e + e + e},  // 8 bytes but 4 characters
      {e + e + e + e + e, 4, e + e + "..." + e + e},
      {bad + "bcdef" + bad, 4, bad + "b..." + "f" + bad},
      {std::string(1'000'000, 'x') + "END", 10, "xxxxx...xxEND"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarv::util::clip_utf8(c.text, c.max), c.expected) << c.text.substr(0, 20);
}

}  // namespace util_utf8_test
