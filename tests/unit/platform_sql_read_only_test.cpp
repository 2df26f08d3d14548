/*
 * Tests check_single_query, which takes SQL text and a dialect and either accepts it as exactly
 * one read-only query or fails with a SqlError. verdict turns each result into one string:
 * "accept", or the error message behind a "syntax: " prefix when the code is Syntax and a
 * "refused: " prefix for any other code. run_table compares that prefix with each case's Want, so
 * most tests are tables of text and expected outcome. The cases probe where quotes, comments,
 * numbers, parameters and line ends begin and end in each dialect, because that decides how many
 * statements an engine would see in the same bytes.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "runtime/platform/sql/lexer.hpp"
#include "runtime/platform/sql/read_only.hpp"

namespace platform_sql_read_only_test {

using tarv::platform::sql::check_single_query;
using tarv::platform::sql::Dialect;
using tarv::platform::sql::SqlError;

namespace {

// Accept means the text passes. NotQuery means any error whose code is not Syntax. Syntax means an
// error with that code, used when the text cannot be split into tokens with certainty.
enum class Want { Accept, NotQuery, Syntax };

struct Case {
  std::string sql;
  Want want;
};

// A literal's bytes, NUL characters included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the literal's terminating NUL, so only N - 1 bytes are kept. Building from a pointer
  // and a length keeps embedded NULs that a plain const char* constructor would stop at. For
  // "SELECT \0", N is 9 and the result holds 8 bytes, the last one a NUL.
  return std::string(literal, N - 1);
}

// Keeping the message after the prefix means an EXPECT_EQ failure shows why the check refused the
// text, not just that it did.
std::string verdict(Dialect d, const std::string& sql) {
  auto r = check_single_query(sql, d);
  if (r) return "accept";
  return (r.error().code == SqlError::Code::Syntax ? "syntax: " : "refused: ") + r.error().message;
}

// Only accepted cases are compared in full. The others check the prefix alone, so message wording
// can change without touching these tables. Each failure streams the SQL so the failing row can be
// found.
void run_table(Dialect d, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    std::string got = verdict(d, c.sql);
    switch (c.want) {
      case Want::Accept:
        EXPECT_EQ(got, "accept") << c.sql;
        break;
      case Want::NotQuery:
        // rfind with start position 0 can only match at index 0, so it returns 0 exactly when got
        // begins with the prefix.
        EXPECT_EQ(got.rfind("refused: ", 0), 0u) << c.sql << " -> " << got;
        break;
      case Want::Syntax:
        EXPECT_EQ(got.rfind("syntax: ", 0), 0u) << c.sql << " -> " << got;
        break;
    }
  }
}

// Shapes every dialect reads alike.
const std::initializer_list<Case> kCommon = {
    {"SELECT 1", Want::Accept},
    {"select 1;", Want::Accept},
    {";;SELECT 1;;", Want::Accept},
    {"  -- leading comment\nSELECT 1 -- trailing ; comment", Want::Accept},
    {"/* a ; b */ SELECT 1 /* ; DELETE FROM t */", Want::Accept},
    {"SELECT 'a;b', 'DELETE FROM t'", Want::Accept},
    {"WITH a AS (SELECT 1 AS x), b AS (SELECT x FROM a) SELECT * FROM b", Want::Accept},
    {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT max(n) FROM r", Want::Accept},
    {"SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3", Want::Accept},
    {"(SELECT 1) UNION (SELECT 2)", Want::Accept},
    {"((SELECT count(*) > 0 FROM t))", Want::Accept},
    {"SELECT * FROM (WITH a AS (SELECT 1) SELECT * FROM a) s", Want::Accept},
    {"SELECT EXISTS (SELECT 1 FROM t WHERE updated_at > current_date)", Want::Accept},
    {"VALUES (1), (2)", Want::Accept},
    {"SELECT CAST(x AS TIMESTAMP WITH TIME ZONE) FROM t", Want::Accept},
    {"SELECT a.\"into\" FROM t a", Want::Accept},
    {"", Want::NotQuery},
    {"   ", Want::NotQuery},
    {";", Want::NotQuery},
    {"-- only a comment", Want::NotQuery},
    {"SELECT 1; SELECT 2", Want::NotQuery},
    {"SELECT 1; DELETE FROM t", Want::NotQuery},
    {"DELETE FROM t", Want::NotQuery},
    {"delete from t where true;", Want::NotQuery},
    {"INSERT INTO t SELECT 1", Want::NotQuery},
    {"UPDATE t SET a = 1", Want::NotQuery},
    {"MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE", Want::NotQuery},
    {"CREATE TABLE t AS SELECT 1", Want::NotQuery},
    {"DROP TABLE t", Want::NotQuery},
    {"TRUNCATE TABLE t", Want::NotQuery},
    {"GRANT SELECT ON t TO r", Want::NotQuery},
    {"EXPLAIN SELECT 1", Want::NotQuery},
    {"CALL p()", Want::NotQuery},
    {"SELECT * INTO t2 FROM t", Want::NotQuery},
    {"SELECT a FROM t INTO t2", Want::NotQuery},
    {"(SELECT * INTO t2 FROM t)", Want::NotQuery},
    {"WITH a AS (SELECT 1) DELETE FROM t", Want::NotQuery},
    {"WITH a AS (SELECT 1) INSERT INTO t SELECT * FROM a", Want::NotQuery},
    {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", Want::NotQuery},
    {"WITH a AS (SELECT 1), d AS (UPDATE t SET x = 1 RETURNING x) SELECT 1", Want::NotQuery},
    {"SELECT * FROM (WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d) s", Want::NotQuery},
    {"SELECT 1 UNION (WITH d AS (DELETE FROM t RETURNING *) SELECT 1)", Want::NotQuery},
    {"WITH a AS (SELECT 1)", Want::NotQuery},
    {"WITH SELECT 1", Want::NotQuery},
    {"SELECT 'unterminated", Want::Syntax},
    {"SELECT 1 /* unterminated", Want::Syntax},
    {"SELECT (1", Want::Syntax},
    {"SELECT 1)", Want::Syntax},
    {"SELECT (1]", Want::Syntax},
    {"SELECT (1; DELETE FROM t)", Want::Syntax},
};

}  // namespace

// kCommon rows carry no dialect, so SCOPED_TRACE adds the dialect name to every failure raised
// inside the loop.
TEST(SqlReadOnly, CommonShapesInEveryDialect) {
  for (Dialect d : {Dialect::Snowflake, Dialect::BigQuery, Dialect::DuckDb}) {
    SCOPED_TRACE(std::string(tarv::platform::sql::dialect_name(d)));
    run_table(d, kCommon);
  }
}

TEST(SqlReadOnly, Snowflake) {
  run_table(Dialect::Snowflake, {
      {"SELECT $$a ; DELETE FROM t$$", Want::Accept},
      {"SELECT 'it\\'s; here'", Want::Accept},
      {"SELECT 'it''s; here'", Want::Accept},
      {"SELECT \"a;\"\"b\" FROM t", Want::Accept},
      {"SELECT 1 // line comment ; DELETE FROM t", Want::Accept},
      {"SELECT $1, a$b FROM t QUALIFY row_number() OVER (ORDER BY a) = 1", Want::Accept},
      {"SELECT v:a::string FROM t", Want::Accept},
      {"SELECT 1 ->> DELETE FROM t", Want::NotQuery},
      {"SHOW TABLES ->> SELECT * FROM $1", Want::NotQuery},
      {"WITH p AS PROCEDURE () RETURNS INT LANGUAGE SQL AS $$ BEGIN DELETE FROM t; RETURN 1; END $$ CALL p()",
       Want::NotQuery},
      {"EXECUTE IMMEDIATE $$DELETE FROM t$$", Want::NotQuery},
      {"SELECT 1 # ; DELETE FROM t", Want::NotQuery},
      {"SELECT `a;b` FROM t", Want::NotQuery},
      {"FROM t SELECT a", Want::NotQuery},
      {"SELECT $$ unterminated", Want::Syntax},
      {"SELECT 'a\\'", Want::Syntax},
      {"SELECT \"unterminated", Want::Syntax},
      {"/* /* */ DELETE FROM t; /* */ */ SELECT 1", Want::Syntax},
  });
}

// Backticks quote identifiers, with backslash escapes. Triple quotes and the r and b prefixes are
// read as strings, and # starts a comment. $$ and // quote nothing, so the DELETE after them
// counts as a second statement. The |> pipe form is not accepted, and a nested block comment is a
// syntax error as in Snowflake.
TEST(SqlReadOnly, BigQuery) {
  run_table(Dialect::BigQuery, {
      {"SELECT max(ts) FROM `my-project.dataset.t;x`", Want::Accept},
      {"SELECT `a\\`;b` FROM t", Want::Accept},
      {"SELECT \"a;b\", 'c\\';d'", Want::Accept},
      {"SELECT '''a ' ; '' b''', \"\"\"x\"\" ; y\"\"\"", Want::Accept},
      {"SELECT r'a\\';b', b'x'", Want::Accept},
      {"SELECT 1 # hash comment ; DELETE FROM t", Want::Accept},
      {"SELECT x, off FROM UNNEST([1, 2]) AS x WITH OFFSET AS off", Want::Accept},
      {"SELECT WITH(a AS 1, a + 1)", Want::Accept},
      {"SELECT STRUCT<a INT64>(1).a", Want::Accept},
      {"SELECT $$a;b$$", Want::NotQuery},
      {"FROM t |> WHERE a", Want::NotQuery},
      {"SELECT 1 // 2 ; DELETE FROM t", Want::NotQuery},
      {"SELECT `unterminated", Want::Syntax},
      {"SELECT 'a\\'", Want::Syntax},
      {"SELECT '''a''", Want::Syntax},
      {"SELECT 1 /* a /* b */", Want::Syntax},
  });
}

// A leading FROM is a query here. Dollar quotes may carry a tag, and a plain '...' string has no
// backslash escape, so 'a\' is complete while E'a\' is unterminated. Block comments nest, and //
// is division. Most rows end with the same tail: read as an escape string, '\'' closes after the
// escaped quote and exposes the DELETE.
TEST(SqlReadOnly, DuckDb) {
  run_table(Dialect::DuckDb, {
      {"FROM t", Want::Accept},
      {"FROM t SELECT a WHERE a > 1;", Want::Accept},
      {"SELECT $$a ; DELETE FROM t$$", Want::Accept},
      {"SELECT $tag$a $$ ; b$tag$", Want::Accept},
      {"SELECT 'a\\'", Want::Accept},
      {"SELECT E'a\\';b'", Want::Accept},
      {"SELECT 'it''s ; fine'", Want::Accept},
      {"SELECT 1 /* a /* nested ; */ still comment ; */", Want::Accept},
      {"SELECT 7 // 2", Want::Accept},
      {"SELECT $1, a$b, j->>'k' FROM t", Want::Accept},
      {"SELECT [1, 2][1], {'a': 1}.a", Want::Accept},
      {"WITH a AS MATERIALIZED (SELECT 1) SELECT * FROM a", Want::Accept},
      {"WITH a AS NOT MATERIALIZED (FROM t) FROM a", Want::Accept},
      {"SELECT x FROM range(3) t(x) WITH ORDINALITY", Want::Accept},
      {"SELECT `a;b` FROM t", Want::NotQuery},
      {"SELECT 1 # ; DELETE FROM t", Want::NotQuery},
      {"PIVOT t ON a USING sum(b)", Want::NotQuery},
      {"COPY t TO 'out.csv'", Want::NotQuery},
      {"ATTACH 'x.db'", Want::NotQuery},
      {"SELECT $tag$ unterminated $other$", Want::Syntax},
      {"SELECT E'a\\'", Want::Syntax},
      // A number ends where DuckDB ends it and an E after it begins an
      // escape string: each of these is three statements there.
      {"SELECT 1E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT 1e'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT .5E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT 1.E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT 1e5E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT 1.5e-3E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT 1_000E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT x.5E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT $1E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT $1_0E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT $E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT ?1E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      // ...and where the letters after a number make a word, that word
      // stands alone, as in DuckDB ("1abc" is 1 AS abc).
      {"SELECT 1into t2 FROM t", Want::NotQuery},
      {"SELECT 1e5, 1.5E-3, .5, 2., 1_000, 1.5_0, 1e1_0, 1abc, 1_e5 FROM t", Want::Accept},
      // Words keep their letters: a1E'...' is a word and a plain string.
      {"SELECT a1E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::Accept},
      {"SELECT $1_E'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::Accept},
      // "$" and digits make a parameter; "$name" is "$" and a word.
      {"SELECT $1$$ ' $$ ; DELETE FROM t; --'", Want::NotQuery},
      {"SELECT 1$$ ' $$ ; DELETE FROM t; --'", Want::NotQuery},
      {"SELECT a$$ ' $$ ; DELETE FROM t; --'", Want::Accept},
      {"SELECT $1$a$ ; $a$", Want::Accept},
      {"SELECT $name, $E$ ; $E$", Want::Accept},
      // An escape string goes on in a quote on a later line, after only
      // white space and "--" comments, and reads it by its own rules.
      {"SELECT E'a'\n'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT E'a'\r'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT E'a' \t\f\r\n \n\t'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT E'a' -- note\n'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT E'a'\n-- note\r\n  -- more\n'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT E'a'\n'b'\n''\n'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::NotQuery},
      {"SELECT E'a'\n'b\\''", Want::Accept},
      {"SELECT E'a' -- ' ; DELETE FROM t\n'b\\''", Want::Accept},
      // Without a line end, or across a block comment, the next quote
      // begins a plain string.
      {"SELECT E'a' '\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::Accept},
      {"SELECT E'a' /* c */\n'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::Accept},
      {"SELECT E'a'\n/* c */'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::Accept},
      {"SELECT 'a'\n'\\'' ; DELETE FROM t; SELECT true AS ok --'", Want::Accept},
      {"SELECT E'a'\n'b\\'", Want::Syntax},
      {"SELECT 1 /* a /* b */", Want::Syntax},
  });
}

// The same texts by each engine's rules. BigQuery and Snowflake read a
// quote the same whatever letters come before it, so the statements after
// the quoted part are seen there too. Snowflake lets "$" into words and
// parameters; where one meets a number, or two meet, it is not sure what
// its engine reads, and the text is refused.
TEST(SqlReadOnly, NumbersAndParametersEndAsInEachEngine) {
  // One text with its expected outcome under each of the three engines, for texts whose meaning
  // depends on the dialect.
  struct CrossCase {
    std::string sql;
    Want duckdb, bigquery, snowflake;
  };
  // Traced: in an escape string, ' \' ' is a complete string, so "; DELETE FROM t;" follows and
  // the trailing "--" comments out the last quote, which makes three statements. Read as a DuckDB
  // plain string, the backslash is ordinary and '' is a doubled quote, so the string runs on to
  // the final quote and the text is one query.
  const std::string tail = "'\\'' ; DELETE FROM t; SELECT true AS ok --'";
  const CrossCase cases[] = {
      {"SELECT 1E" + tail, Want::NotQuery, Want::NotQuery, Want::NotQuery},
      {"SELECT .5E" + tail, Want::NotQuery, Want::NotQuery, Want::NotQuery},
      {"SELECT 1e5E" + tail, Want::NotQuery, Want::NotQuery, Want::NotQuery},
      {"SELECT $E" + tail, Want::NotQuery, Want::NotQuery, Want::NotQuery},
      {"SELECT $1E" + tail, Want::NotQuery, Want::NotQuery, Want::NotQuery},
      // A plain string in DuckDB runs on to the last quote.
      {"SELECT 1" + tail, Want::Accept, Want::NotQuery, Want::NotQuery},
      {"SELECT 0x1F" + tail, Want::Accept, Want::NotQuery, Want::NotQuery},
      {"SELECT 1into t2 FROM t", Want::NotQuery, Want::NotQuery, Want::NotQuery},
      {"SELECT 1e5, 1.5E-3, .5, 2., 0x1F, $1 FROM t", Want::Accept, Want::Accept, Want::Accept},
      {"SELECT 1$$ ' $$ ; DELETE FROM t; --'", Want::NotQuery, Want::Accept, Want::Syntax},
      {"SELECT $1$$ ' $$ ; DELETE FROM t; --'", Want::NotQuery, Want::Accept, Want::Syntax},
      {"SELECT $a$$ ' $$ ; DELETE FROM t; --'", Want::Syntax, Want::Accept, Want::Syntax},
      {"SELECT a$$ ' $$ ; DELETE FROM t; --'", Want::Accept, Want::Accept, Want::Syntax},
      {"SELECT $1$ ' $$ ; DELETE FROM t; --'", Want::Accept, Want::Accept, Want::Accept},
      {"SELECT $a$b, a$b, a$ FROM t", Want::Syntax, Want::Accept, Want::Accept},
  };
  // Each dialect gets its own one-row table; SCOPED_TRACE tags any failure with the text, since
  // the same text runs three times.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    run_table(Dialect::DuckDb, {{c.sql, c.duckdb}});
    run_table(Dialect::BigQuery, {{c.sql, c.bigquery}});
    run_table(Dialect::Snowflake, {{c.sql, c.snowflake}});
  }
}

// Every text must fail with code Syntax and exactly this message. Lines and columns start at 1,
// and columns count characters rather than bytes: in "SELECT 'é', (1" the é takes two bytes, yet
// the '(' is reported at column 13, its place counted in characters. Invalid UTF-8 is reported
// even inside a string literal, as the 'caf...' row shows at column 17.
TEST(SqlReadOnly, SyntaxErrorsCarryThePosition) {
  struct PosCase {
    Dialect d;
    std::string sql;
    const char* message;
  };
  const PosCase cases[] = {
      {Dialect::DuckDb, "SELECT 1,\n  'abc", "unterminated string literal starting at line 2, column 3"},
      {Dialect::Snowflake, "SELECT \"x", "unterminated quoted identifier starting at line 1, column 8"},
      {Dialect::BigQuery, "SELECT 'é', (1", "unclosed '(' at line 1, column 13"},
      {Dialect::DuckDb, "SELECT 1)", "unbalanced ')' at line 1, column 9"},
      {Dialect::Snowflake, "SELECT 1 /* x", "unterminated block comment starting at line 1, column 10"},
      {Dialect::DuckDb, "SELECT $a$ x", "unterminated dollar-quoted string starting at line 1, column 8"},
      {Dialect::BigQuery, "SELECT /* /* */", "nested block comment at line 1, column 11"},
      {Dialect::Snowflake, "SELECT (1;)", "';' inside brackets at line 1, column 10"},
      // Characters the engines may read otherwise than the check.
      {Dialect::DuckDb, "SELECT 1,\n\v2", "control character U+000B outside a string literal at line 2, column 1"},
      {Dialect::BigQuery, "SELECT 1 # x\x01", "control character U+0001 outside a string literal at line 1, column 13"},
      {Dialect::Snowflake, "SELECT \"\xC2\x85\"", "control character U+0085 outside a string literal at line 1, column 9"},
      {Dialect::DuckDb, bytes("SELECT \0"), "control character U+0000 outside a string literal at line 1, column 8"},
      {Dialect::DuckDb, "SELECT\xC2\xA0" "1",
       "space character U+00A0 outside quotes and comments at line 1, column 7"},
      {Dialect::Snowflake, "SELECT 1 // a\r; DELETE FROM t",
       "carriage return without a line feed in a line comment at line 1, column 14"},
      {Dialect::BigQuery, "SELECT 1 -- \xE2\x80\xA9",
       "paragraph separator U+2029 in a line comment at line 1, column 13"},
      {Dialect::DuckDb, "SELECT 'caf\xC3\xA9', '\xE9'", "invalid UTF-8 at line 1, column 17"},
      {Dialect::Snowflake, "SELECT 1$$x$$", "'$' directly after a number at line 1, column 9"},
      {Dialect::Snowflake, "SELECT a, $ab$$x$$", "'$$' in a word or parameter at line 1, column 14"},
      {Dialect::DuckDb, "SELECT E'a'\n  'b\\'", "unterminated string literal starting at line 1, column 9"},
  };
  // ASSERT_FALSE ends the test at the first text that is unexpectedly accepted, because the
  // r.error() calls after it need a failed result.
  for (const auto& c : cases) {
    auto r = check_single_query(c.sql, c.d);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().code, SqlError::Code::Syntax) << c.sql;
    EXPECT_EQ(r.error().message, c.message) << c.sql;
  }
}

namespace {

struct LineEnd {
  const char* label;
  const char* text;
};

// Each label must be a key in the maps of the test below, since map::at throws on a missing key.
// NBSP and tab are included as characters that no dialect's map treats as ending a comment.
const LineEnd kLineEnds[] = {
    {"LF", "\n"},          {"CR LF", "\r\n"},          {"CR", "\r"},           {"VT", "\v"},
    {"FF", "\f"},          {"FS", "\x1c"},             {"NEL", "\xC2\x85"},    {"LS", "\xE2\x80\xA8"},
    {"PS", "\xE2\x80\xA9"}, {"NBSP", "\xC2\xA0"},      {"tab", "\t"},
};

// How each dialect reads `SELECT true AS ok {comment}{line end}; DELETE
// FROM t; SELECT true AS ok`: "3" when the line end ends the comment (three
// statements, refused), "1" when the comment runs on to the end of the
// text (one query), "refused" when the check cannot be sure. DuckDB's
// entries are what its engine does; BigQuery and Snowflake cannot be run,
// so only LF (alone or after CR) ends a line comment there and every other
// candidate line end is refused.
struct LineCommentCase {
  Dialect dialect;
  const char* comment;
  // Keyed by LineEnd label; each value is "3", "1" or "refused".
  std::map<std::string, std::string> by_line_end;
};

}  // namespace

TEST(SqlReadOnly, LineCommentsEndWhereTheEngineEndsThemOrTheTextIsRefused) {
  // Traced for "--" with LF: "SELECT true AS ok --\n; DELETE FROM t; SELECT true AS ok" splits
  // into three statements and is refused with "found 3". With FF, the comment swallows the rest of
  // the text, leaving one query that is accepted.
  const std::map<std::string, std::string> duckdb = {
      {"LF", "3"},  {"CR LF", "3"}, {"CR", "3"}, {"VT", "refused"}, {"FF", "1"},   {"FS", "refused"},
      {"NEL", "refused"}, {"LS", "1"}, {"PS", "1"}, {"NBSP", "1"},  {"tab", "1"},
  };
  // Shared by BigQuery and Snowflake. Only LF, alone or after CR, ends a comment; a lone CR and
  // every other candidate line end give a syntax error; NBSP and tab stay inside the comment.
  const std::map<std::string, std::string> unsure = {
      {"LF", "3"},        {"CR LF", "3"},    {"CR", "refused"}, {"VT", "refused"}, {"FF", "refused"}, {"FS", "refused"},
      {"NEL", "refused"}, {"LS", "refused"}, {"PS", "refused"}, {"NBSP", "1"},     {"tab", "1"},
  };
  const LineCommentCase cases[] = {
      {Dialect::DuckDb, "--", duckdb},        {Dialect::DuckDb, "-- note ", duckdb},
      {Dialect::BigQuery, "--", unsure},      {Dialect::BigQuery, "#", unsure},
      {Dialect::BigQuery, "# note ", unsure}, {Dialect::Snowflake, "--", unsure},
      {Dialect::Snowflake, "//", unsure},     {Dialect::Snowflake, "// note ", unsure},
  };
  for (const auto& c : cases) {
    for (const auto& end : kLineEnds) {
      // The comment marker and line end sit between a harmless query and a DELETE, so the verdict
      // shows whether the DELETE escaped the comment.
      std::string sql = std::string("SELECT true AS ok ") + c.comment + end.text + "; DELETE FROM t; SELECT true AS ok";
      std::string got = verdict(c.dialect, sql);
      std::string want = c.by_line_end.at(end.label);
      // Any other verdict, such as a refusal with a different count, is kept as its full text so
      // the mismatch prints it.
      std::string seen = got == "accept"                                          ? "1"
                         : got == "refused: expected exactly one statement, found 3" ? "3"
                         : got.rfind("syntax: ", 0) == 0                          ? "refused"
                                                                                  : got;
      EXPECT_EQ(seen, want) << tarv::platform::sql::dialect_name(c.dialect) << " " << c.comment << " + " << end.label
                            << " -> " << got;
    }
  }
}

// Outside literals, tab, CR, LF and space pass in every dialect, and DuckDB also takes FF. Other
// control characters and spaces outside ASCII are syntax errors, while letters outside ASCII such
// as é pass. Inside string literals and block comments, control characters other than ESC pass,
// and invalid UTF-8 is refused everywhere.
TEST(SqlReadOnly, ControlAndSpaceCharactersOutsideStringLiterals) {
  struct CharCase {
    std::string sql;
    Want duckdb, others;  // others: BigQuery and Snowflake
  };
  const CharCase cases[] = {
      // Between tokens: the white space every engine reads alike passes.
      {"SELECT\t1\r\nFROM\rt\n", Want::Accept, Want::Accept},
      {"SELECT\f1", Want::Accept, Want::Syntax},
      {"SELECT\v1", Want::Syntax, Want::Syntax},
      {"SELECT 1\x01", Want::Syntax, Want::Syntax},
      {"SELECT 1\x7f", Want::Syntax, Want::Syntax},
      {bytes("SELECT 1 AS a\0; DELETE FROM t"), Want::Syntax, Want::Syntax},
      // Spaces outside ASCII: DuckDB takes some as white space and others
      // as letters, other engines may differ again: none passes here.
      {"SELECT\xC2\xA0" "1", Want::Syntax, Want::Syntax},
      {"SELECT a\xE3\x80\x80INTO t", Want::Syntax, Want::Syntax},
      {"SELECT 1\xE2\x80\xA8", Want::Syntax, Want::Syntax},
      {"SELECT 1 AS a\xEF\xBB\xBF", Want::Syntax, Want::Syntax},
      {"SELECT 1 AS caf\xC3\xA9", Want::Accept, Want::Accept},
      // Inside string literals anything goes.
      {"SELECT 'a\vb\x01\xC2\x85\xE2\x80\xA8\xC2\xA0'", Want::Accept, Want::Accept},
      // Block comments end only at their closing mark.
      {"SELECT 1 /* \xE2\x80\xA8\xC2\xA0\t\n */", Want::Accept, Want::Accept},
      {"SELECT 1 /* \x1b */", Want::Syntax, Want::Syntax},
      // Text that is not UTF-8, in a string literal too.
      {"SELECT 'a\xFF'", Want::Syntax, Want::Syntax},
      {"SELECT 1 -- \xC0\x8A", Want::Syntax, Want::Syntax},
  };
  // Each row runs once per dialect; BigQuery and Snowflake both take the others column.
  for (const auto& c : cases) {
    run_table(Dialect::DuckDb, {{c.sql, c.duckdb}});
    run_table(Dialect::BigQuery, {{c.sql, c.others}});
    run_table(Dialect::Snowflake, {{c.sql, c.others}});
  }
  // Quoted identifiers: no control character but white space.
  run_table(Dialect::DuckDb, {{"SELECT 1 AS \"a\x01\"", Want::Syntax},
                              {"SELECT 1 AS \"a\tb\xC2\xA0\"", Want::Accept},
                              {"SELECT 1 AS \"a\"\"\x1b\"", Want::Syntax}});
  // A Snowflake double-quoted identifier refuses a control character as DuckDB's does.
  run_table(Dialect::Snowflake, {{"SELECT 1 AS \"a\x01\"", Want::Syntax}});
  // BigQuery backtick identifiers refuse a control character even after a backslash. A
  // double-quoted BigQuery text is a string literal, so the same byte passes there.
  run_table(Dialect::BigQuery, {{"SELECT 1 AS `a\x01`", Want::Syntax},
                                {"SELECT 1 AS `a\\\x01`", Want::Syntax},
                                {"SELECT \"a\x01\"", Want::Accept}});
}

// Refusals that are not syntax errors name the statement count, 0 for empty text, or the WITH
// entry that is not a query.
TEST(SqlReadOnly, RefusalsSayWhy) {
  EXPECT_EQ(check_single_query("SELECT 1; SELECT 2", Dialect::DuckDb).error().message,
            "expected exactly one statement, found 2");
  EXPECT_EQ(check_single_query("", Dialect::DuckDb).error().message, "expected exactly one statement, found 0");
  EXPECT_EQ(check_single_query("WITH d AS (DELETE FROM t) SELECT 1", Dialect::DuckDb).error().message,
            "WITH entry 'd' is not a query");
}

}  // namespace platform_sql_read_only_test
