#include <gtest/gtest.h>

#include <string>

#include "runtime/util/pasteable.hpp"

namespace util_pasteable_test {

using tarv::util::python_str_literal;
using tarv::util::shell_word;

// Each form gives the text back when pasted (tests/python/test_export.py
// pastes both), stays on one line and shows no control or bidi character
// raw; every other character is kept as written.
TEST(Pasteable, PythonLiteralsAndShellWordsOfPaths) {
  struct Case {
    std::string text, python, shell;
  };
  const std::string persian = "\u0641\u0631\u0648\u0634\u200c\u0647\u0627";
  const Case cases[] = {
      {"/home/ana/.tarv", "'/home/ana/.tarv'", "'/home/ana/.tarv'"},
      {"", "''", "''"},
      {"it's", "'it\\'s'", "'it'\\''s'"},
      {"C:\\state\\", "'C:\\\\state\\\\'", "'C:\\state\\'"},
      {"my state $HOME `id` \"x\" ;&|*", "'my state $HOME `id` \"x\" ;&|*'", "'my state $HOME `id` \"x\" ;&|*'"},
      {"/srv/" + persian + "/\u2764\ufe0f", "'/srv/" + persian + "/\u2764\ufe0f'",
       "'/srv/" + persian + "/\u2764\ufe0f'"},
      {"a\nb\tc\rd", "'a\\nb\\tc\\rd'", "$'a\\012b\\011c\\015d'"},
      {"esc\x1b[2J del\x7f c1\u0085", "'esc\\x1b[2J del\\x7f c1\\x85'", "$'esc\\033[2J del\\177 c1\\302\\205'"},
      {"a\u202eb\u2066c\u200f", "'a\\u202eb\\u2066c\\u200f'", "$'a\\342\\200\\256b\\342\\201\\246c\\342\\200\\217'"},
      {"line\u2028end", "'line\\u2028end'", "$'line\\342\\200\\250end'"},
      {"it's\n\\", "'it\\'s\\n\\\\'", "$'it\\'s\\012\\\\'"},
      {"bad\xff\xc3", "'bad\\udcff\\udcc3'", "$'bad\\377\\303'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(python_str_literal(c.text), c.python) << c.text;
    EXPECT_EQ(shell_word(c.text), c.shell) << c.text;
  }
}

}  // namespace util_pasteable_test
