/*
 * Decides whether SQL text is exactly one read-only query. check_single_query tokenises the text
 * by the dialect and hands the tokens to Checker. pair_brackets then records in match_ the closer
 * of each opener and splits the tokens at top-level semicolons, and it must run before anything
 * that reads match_. The one statement allowed must begin, after any opening parentheses, with
 * SELECT, WITH, VALUES or (in DuckDB) FROM, and must contain no INTO word and, in Snowflake, no
 * ->> token. Each WITH that opens a list of common table expressions must have query bodies and be
 * followed by a query.
 */
#include "runtime/platform/sql/read_only.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "runtime/platform/sql/lexer.hpp"

namespace tarv::platform::sql {

namespace {

// Marks an opener with no recorded closer and a missing body; match_ slots of tokens that are not
// openers stay npos.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

SqlError not_query(std::string why) { return SqlError{SqlError::Code::NotQuery, std::move(why)}; }

bool is_open(const Token& t) { return t.is_symbol("(") || t.is_symbol("[") || t.is_symbol("{"); }
bool is_close(const Token& t) { return t.is_symbol(")") || t.is_symbol("]") || t.is_symbol("}"); }
// Only called on a token is_open accepted, so anything that is not '(' or '[' there is '{'.
char closer_of(const Token& t) { return t.text[0] == '(' ? ')' : t.text[0] == '[' ? ']' : '}'; }

class Checker {
 public:
  // match_ has one slot per token; pair_brackets sets the slot of each opener to the index of its
  // closer.
  Checker(std::string_view text, Dialect dialect, std::vector<Token> tokens)
      : text_(text), d_(dialect), t_(std::move(tokens)), match_(t_.size(), npos) {}

  Expected<void, SqlError> run() {
    std::vector<std::pair<std::size_t, std::size_t>> statements;
    if (auto r = pair_brackets(statements); !r) return r;
    // "SELECT 1;;" is one statement, since empty ones are dropped; "SELECT 1; SELECT 2" is two;
    // empty text or only semicolons is zero, and all but the first fail.
    if (statements.size() != 1) {
      return fail(not_query("expected exactly one statement, found " + std::to_string(statements.size())));
    }
    auto [b, e] = statements.front();
    if (!starts_query(b, e)) return fail(not_query("the statement is not a query"));
    // Every token of the statement is scanned, inside brackets too, so a nested INTO or ->> fails,
    // and CTE lists are checked at any depth.
    for (std::size_t i = b; i < e; ++i) {
      if (t_[i].is_word("INTO")) return fail(not_query("SELECT ... INTO writes data"));
      if (t_[i].is_symbol("->>") && d_ == Dialect::Snowflake) return fail(not_query("statements chained with ->>"));
      if (t_[i].is_word("WITH") && opens_cte_list(i, b)) {
        if (auto r = check_cte_list(i, e); !r) return r;
      }
    }
    return {};
  }

 private:
  SqlError syntax(std::string what, std::size_t token) const {
    return SqlError{SqlError::Code::Syntax, what + " " + position_text(text_, t_[token].offset)};
  }

  // Pairs every bracket and splits the tokens into statements at the
  // semicolons outside brackets; empty statements are dropped.
  Expected<void, SqlError> pair_brackets(std::vector<std::pair<std::size_t, std::size_t>>& statements) {
    std::vector<std::size_t> open;
    std::size_t start = 0;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      const Token& t = t_[i];
      if (is_open(t)) {
        open.push_back(i);
      } else if (is_close(t)) {
        // A closer must match the most recent opener, so "(]" fails at the ']'.
        if (open.empty() || closer_of(t_[open.back()]) != t.text[0]) {
          return fail(syntax("unbalanced '" + std::string(t.text) + "'", i));
        }
        match_[open.back()] = i;
        open.pop_back();
      } else if (t.is_symbol(";")) {
        if (!open.empty()) return fail(syntax("';' inside brackets", i));
        // i > start drops the empty statement between two adjacent semicolons.
        if (i > start) statements.emplace_back(start, i);
        start = i + 1;
      }
    }
    // The error names the innermost opener still open.
    if (!open.empty()) return fail(syntax("unclosed '" + std::string(t_[open.back()].text) + "'", open.back()));
    if (t_.size() > start) statements.emplace_back(start, t_.size());
    return {};
  }

  // Whether tokens [b, e) begin a query, after any opening parentheses.
  bool starts_query(std::size_t b, std::size_t e) const {
    while (b < e && t_[b].is_symbol("(")) ++b;
    // Also reached for CTE bodies, where "()" leaves nothing and is not a query.
    if (b >= e) return false;
    const Token& t = t_[b];
    return t.is_word("SELECT") || t.is_word("WITH") || t.is_word("VALUES") ||
           (d_ == Dialect::DuckDb && t.is_word("FROM"));
  }

  // Skips a bracketed group starting at i, or nothing.
  std::size_t skip_group(std::size_t i) const { return i < t_.size() && is_open(t_[i]) ? match_[i] + 1 : i; }

  bool is_name(std::size_t i, std::size_t e) const {
    return i < e && (t_[i].kind == Token::Kind::Word || t_[i].kind == Token::Kind::QuotedIdent);
  }

  // After AS of a common table expression: [NOT] [MATERIALIZED] then the
  // position of the body's opening parenthesis, or npos.
  std::size_t body_start(std::size_t i, std::size_t e) const {
    if (i < e && t_[i].is_word("NOT")) ++i;
    if (i < e && t_[i].is_word("MATERIALIZED")) ++i;
    return i < e && t_[i].is_symbol("(") ? i : npos;
  }

  // Whether the WITH at i starts a list of common table expressions
  // rather than being part of WITH OFFSET, WITH TIME ZONE, BigQuery's
  // WITH(...) expression and the like. At the start of a query it always
  // does; elsewhere when it reads "WITH [RECURSIVE] name [(...)] AS (".
  bool opens_cte_list(std::size_t i, std::size_t b) const {
    // Only the first token of the statement counts here; a WITH after "(" is caught just below.
    if (i == b) return true;
    const Token& prev = t_[i - 1];
    if (prev.is_symbol("(") || prev.is_word("UNION") || prev.is_word("INTERSECT") || prev.is_word("EXCEPT") ||
        prev.is_word("MINUS") || prev.is_word("ALL") || prev.is_word("DISTINCT")) {
      return true;
    }
    // The lookahead may run past the statement, but a ';' is neither a name nor AS, so it stops
    // there.
    std::size_t e = t_.size();
    std::size_t j = i + 1;
    if (j < e && t_[j].is_word("RECURSIVE")) return true;
    if (!is_name(j, e)) return false;
    // Skips the optional column list, as in "WITH a(x) AS (".
    j = skip_group(j + 1);
    return j < e && t_[j].is_word("AS") && body_start(j + 1, e) != npos;
  }

  // Walks "name [(...)] AS [NOT] [MATERIALIZED] (query)" entries split by commas, e.g. "WITH a AS
  // (SELECT 1), b(x) AS (VALUES (2)) SELECT * FROM b" ends with j at the final SELECT.
  Expected<void, SqlError> check_cte_list(std::size_t i, std::size_t e) {
    std::size_t j = i + 1;
    if (j < e && t_[j].is_word("RECURSIVE")) ++j;
    while (true) {
      if (!is_name(j, e)) return fail(not_query("a WITH clause that does not name a query"));
      std::string name(t_[j].text);
      j = skip_group(j + 1);
      if (!(j < e && t_[j].is_word("AS"))) return fail(not_query("WITH entry '" + name + "' is not a query"));
      std::size_t open = body_start(j + 1, e);
      // match_[open] is set because pair_brackets paired every bracket before this runs.
      if (open == npos || !starts_query(open + 1, match_[open])) {
        return fail(not_query("WITH entry '" + name + "' is not a query"));
      }
      j = match_[open] + 1;
      if (j < e && t_[j].is_symbol(",")) {
        ++j;
        continue;
      }
      break;
    }
    // Checked first because starts_query alone would accept a second WITH.
    if (j < e && t_[j].is_word("WITH")) return fail(not_query("the statement after WITH is not a query"));
    if (!starts_query(j, e)) return fail(not_query("the statement after WITH is not a query"));
    return {};
  }

  std::string_view text_;
  Dialect d_;
  std::vector<Token> t_;
  std::vector<std::size_t> match_;
};

}  // namespace

Expected<void, SqlError> check_single_query(std::string_view text, Dialect dialect) {
  auto tokens = tokenize(text, dialect);
  // Tokeniser errors are returned as they are, before any checking.
  if (!tokens) return fail(std::move(tokens).error());
  return Checker(text, dialect, std::move(tokens).value()).run();
}

}  // namespace tarv::platform::sql
