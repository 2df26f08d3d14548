/*
 * Pins the display text of each EvaluateError kind, which is a fixed prefix per code followed by
 * its detail. Also checks that require_select_only accepts one SELECT and refuses anything else,
 * giving either the SQL text or the lexer's message as the detail.
 */
#include <gtest/gtest.h>

#include "runtime/evaluate/error.hpp"
#include "runtime/evaluate/select_only.hpp"

namespace evaluate_error_test {

using tarv::evaluate::EvaluateError;
using tarv::evaluate::require_select_only;
using tarv::warehouse::ConnectionError;
using tarv::platform::sql::Dialect;

TEST(EvaluateError, DisplayTexts) {
  struct Case {
    EvaluateError error;
    std::string text;
  };
  // The from_log text is built from LogError itself, so only its prefix is pinned here.
  const Case cases[] = {
      {EvaluateError::from_connection(ConnectionError::query("boom")), "connection error: query failed: boom"},
      {EvaluateError::unexpected_result("x"), "unexpected query result: x"},
      {EvaluateError::command("failed to spawn 'p': No such file or directory"),
       "command error: failed to spawn 'p': No such file or directory"},
      {EvaluateError::connection_required("fresh"),
       "condition 'fresh' requires a DB connection, but none is configured"},
      {EvaluateError::from_log(tarv::log::LogError::invalid_asset_name("a/b")),
       "log error: " + tarv::log::LogError::invalid_asset_name("a/b").display()},
      {EvaluateError::compile("graph.json missing"), "compile error: graph.json missing"},
      {EvaluateError::parse_compiled_asset("bad"), "failed to parse compiled asset: bad"},
      {EvaluateError::not_select_only("DELETE FROM t"),
       "SQL query must be a single SELECT statement (read-only direct access): DELETE FROM t"},
      {EvaluateError::cache("invalid filename: a/b"), "cache error: invalid filename: a/b"},
      {EvaluateError::serialization("bad"), "serialization error: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(RequireSelectOnly, RefusalsCarryTheSqlTextOrTheParserMessage) {
  const char* prefix = "SQL query must be a single SELECT statement (read-only direct access): ";
  // One statement with a trailing semicolon passes.
  EXPECT_TRUE(require_select_only("SELECT count(*) > 0 FROM t;", Dialect::DuckDb));
  // Two statements, empty text, a write and SELECT INTO are all refused under Snowflake, with the
  // text itself as the detail.
  for (const char* sql : {"SELECT 1; SELECT 2", "", "DELETE FROM t", "SELECT * INTO t2 FROM t"}) {
    auto r = require_select_only(sql, Dialect::Snowflake);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().code, EvaluateError::Code::NotSelectOnly);
    EXPECT_EQ(r.error().display(), std::string(prefix) + sql);
  }
  // A lexing failure gives a position instead of the text: the quote opens at column 8, after the
  // seven characters of "SELECT ".
  auto r = require_select_only("SELECT 'open", Dialect::BigQuery);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), std::string(prefix) + "unterminated string literal starting at line 1, column 8");
}

}  // namespace evaluate_error_test
