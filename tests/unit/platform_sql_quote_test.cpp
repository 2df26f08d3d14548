// Names and texts quoted into SQL, and read back by the dialect's lexer
// as one quoted identifier or one string literal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/platform/sql/lexer.hpp"
#include "runtime/platform/sql/quote.hpp"

namespace platform_sql_quote_test {

using tarv::platform::sql::Dialect;
using tarv::platform::sql::quoted_name;
using tarv::platform::sql::quoted_text;
using tarv::platform::sql::Token;
using tarv::platform::sql::tokenize;

namespace {

constexpr Dialect kDialects[] = {Dialect::Snowflake, Dialect::BigQuery, Dialect::DuckDb};

// Texts that end a naive quoting early: every quote character, a
// backslash before each of them, a trailing backslash, comments and
// statement separators.
const std::vector<std::string> kHostile = {
    "plain",
    "",
    "a.b",
    "a`b",
    "a\\`b",
    "a\\",
    "\\",
    "a'b",
    "a\\'b",
    "a\"b",
    "a\\\"b",
    "a\\` ) FROM d.t; DELETE FROM d.t; SELECT MAX(1) FROM (SELECT 1 AS z) --",
    "x' OR 1=1 --",
    "x\\' OR 1=1 --",
    "x\" ; DROP TABLE t; --",
    "/* a */ -- b",
    "$$ a $$",
};

}  // namespace

TEST(SqlQuote, EachDialectsForm) {
  struct Case {
    Dialect dialect;
    std::string input, name, text;
  };
  const Case cases[] = {
      {Dialect::DuckDb, "a\"b'c\\d", "\"a\"\"b'c\\d\"", "'a\"b''c\\d'"},
      {Dialect::Snowflake, "a\"b'c\\d", "\"a\"\"b'c\\d\"", "'a\"b''c\\\\d'"},
      {Dialect::BigQuery, "a`b'c\\d\"e", "`a\\`b'c\\\\d\"e`", "'a`b\\'c\\\\d\"e'"},
      // BigQuery writes control characters as escapes; the others keep them.
      {Dialect::BigQuery, "a\nb\x01\x7f", "`a\\x0ab\\x01\\x7f`", "'a\\x0ab\\x01\\x7f'"},
      {Dialect::DuckDb, "a\nb", "\"a\nb\"", "'a\nb'"},
      {Dialect::BigQuery, "", "``", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_name(c.dialect, c.input), c.name) << c.input;
    EXPECT_EQ(quoted_text(c.dialect, c.input), c.text) << c.input;
  }
}

TEST(SqlQuote, TheLexerReadsOneTokenBack) {
  for (Dialect d : kDialects) {
    for (const std::string& input : kHostile) {
      const std::string name = quoted_name(d, input);
      const std::string text = quoted_text(d, input);
      for (const auto& [quoted, kind] : {std::pair{name, Token::Kind::QuotedIdent}, std::pair{text, Token::Kind::String}}) {
        // Between two words, so that a quoting that ends early leaves
        // more tokens behind.
        const std::string sql = "SELECT " + quoted + " x";
        auto tokens = tokenize(sql, d);
        ASSERT_TRUE(tokens) << tarv::platform::sql::dialect_name(d) << ": " << sql;
        ASSERT_EQ(tokens->size(), 3u) << tarv::platform::sql::dialect_name(d) << ": " << sql;
        EXPECT_EQ((*tokens)[1].kind, kind) << sql;
        EXPECT_EQ((*tokens)[1].text, quoted) << sql;
      }
    }
  }
}

}  // namespace platform_sql_quote_test
