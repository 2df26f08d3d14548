// Freshness queries of every warehouse keep their shape whatever the
// names in them hold: read by the warehouse's own lexing rules, a hostile
// table or column name stays inside its one quoted name or string.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/platform/http/client.hpp"
#include "runtime/platform/sql/lexer.hpp"
#include "runtime/warehouse/bigquery/connection.hpp"
#include "runtime/warehouse/duckdb/connection.hpp"
#include "runtime/warehouse/snowflake/connection.hpp"

namespace warehouse_freshness_sql_test {

using tarv::platform::sql::Dialect;
using tarv::platform::sql::Token;
using tarv::warehouse::Connection;

namespace {

// Names that end a quoting which only doubles its quote character.
const std::vector<std::string> kHostile = {
    "a\\` ) FROM d.t; DELETE FROM d.t; SELECT MAX(1) FROM (SELECT 1 AS z) --",
    "a``b) FROM x; DELETE FROM x --",
    "x\\' OR 1=1 --",
    "x' OR 1=1 --",
    "x\\\" ; DROP TABLE t; --",
    "x\" ; DROP TABLE t; --",
    "trailing\\",
};

// The tokens of `sql` with the contents of quoted names and strings left
// out: what the warehouse would run, whatever the names are.
std::vector<std::string> shape(const std::string& sql, Dialect dialect) {
  auto tokens = tarv::platform::sql::tokenize(sql, dialect);
  if (!tokens) return {"unreadable: " + tokens.error().message};
  std::vector<std::string> out;
  for (const Token& t : *tokens) {
    if (t.kind == Token::Kind::QuotedIdent) {
      out.emplace_back("<name>");
    } else if (t.kind == Token::Kind::String) {
      out.emplace_back("<text>");
    } else {
      out.emplace_back(t.text);
    }
  }
  return out;
}

std::vector<std::unique_ptr<Connection>> connections() {
  std::vector<std::unique_ptr<Connection>> out;
  out.push_back(std::make_unique<tarv::warehouse::duckdb::DuckDbConnection>("x.duckdb"));
  out.push_back(std::make_unique<tarv::warehouse::bigquery::BigQueryConnection>(
      tarv::warehouse::bigquery::BigQueryConfig{std::nullopt, "p", std::nullopt, "ds", std::nullopt}));
  out.push_back(std::make_unique<tarv::warehouse::snowflake::SnowflakeConnection>(
      tarv::warehouse::snowflake::SnowflakeConfig{"a", "u", "DB", "PUBLIC", "WH", std::nullopt, "k"},
      tarv::platform::http::Client()));
  return out;
}

}  // namespace

TEST(FreshnessSql, HostileNamesStayInsideTheirQuotes) {
  for (const auto& connection : connections()) {
    const Dialect d = connection->sql_dialect();
    const std::string dialect(tarv::platform::sql::dialect_name(d));
    const auto plain_column = connection->freshness_sql("t", std::string("c"));
    ASSERT_TRUE(plain_column) << dialect;
    const auto expected_column = shape(*plain_column, d);
    for (const std::string& name : kHostile) {
      // The column form: the table is one name, dots and all.
      for (const auto& [table, column] : {std::pair{name, std::string("c")}, std::pair{std::string("t"), name}}) {
        auto sql = connection->freshness_sql(table, column);
        ASSERT_TRUE(sql) << dialect << ": " << name;
        EXPECT_EQ(shape(*sql, d), expected_column) << dialect << ": " << *sql;
      }
      if (d == Dialect::DuckDb) continue;  // DuckDB has no form without a column
      // The catalogue form: the table text splits at its first dot.
      const auto plain = connection->freshness_sql("s.t", std::nullopt);
      ASSERT_TRUE(plain) << dialect;
      std::vector<std::string> tables = {"s." + name};
      if (name.find('.') == std::string::npos) tables.push_back(name + ".t");
      for (const std::string& table : tables) {
        auto sql = connection->freshness_sql(table, std::nullopt);
        ASSERT_TRUE(sql) << dialect << ": " << table;
        EXPECT_EQ(shape(*sql, d), shape(*plain, d)) << dialect << ": " << *sql;
      }
    }
  }
}

}  // namespace warehouse_freshness_sql_test
