#include "runtime/platform/sql/lexer.hpp"

#include <string>

namespace tarv::platform::sql {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

class Lexer {
 public:
  Lexer(std::string_view text, Dialect dialect) : s_(text), d_(dialect) {}

  Expected<std::vector<Token>, SqlError> run() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (is_space(c)) {
        ++i_;
      } else if (starts("--") || (d_ == Dialect::Snowflake && starts("//")) || (d_ == Dialect::BigQuery && c == '#')) {
        skip_line();
      } else if (starts("/*")) {
        if (auto r = block_comment(); !r) return fail(std::move(r).error());
      } else if (c == '\'') {
        if (auto r = quoted(Token::Kind::String, '\'', quote_rules('\'', false)); !r) return fail(std::move(r).error());
      } else if (c == '"') {
        auto kind = d_ == Dialect::BigQuery ? Token::Kind::String : Token::Kind::QuotedIdent;
        if (auto r = quoted(kind, '"', quote_rules('"', false)); !r) return fail(std::move(r).error());
      } else if (c == '`' && d_ == Dialect::BigQuery) {
        if (auto r = quoted(Token::Kind::QuotedIdent, '`', Rules{true, false, false}); !r) return fail(std::move(r).error());
      } else if (c == '$' && d_ != Dialect::BigQuery) {
        if (auto r = dollar(); !r) return fail(std::move(r).error());
      } else if (is_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) {
        number();
      } else if (is_ident_start(c)) {
        if (auto r = word(); !r) return fail(std::move(r).error());
      } else if (c == '?') {
        push(Token::Kind::Param, i_, i_ + 1);
        ++i_;
      } else if (d_ == Dialect::Snowflake && starts("->>")) {
        // Snowflake's flow operator chains whole statements.
        push(Token::Kind::Symbol, i_, i_ + 3);
        i_ += 3;
      } else {
        push(Token::Kind::Symbol, i_, i_ + 1);
        ++i_;
      }
    }
    return std::move(out_);
  }

 private:
  struct Rules {
    bool backslash = false;   // a backslash takes the next character with it
    bool doubled = false;     // two quote characters stand for one
    bool triple = false;      // opened by three quote characters, closed by three
  };

  Rules quote_rules(char q, bool escape_string) const {
    switch (d_) {
      case Dialect::Snowflake:
        // '...' knows both escapes; "..." identifiers only doubling.
        return Rules{q == '\'', true, false};
      case Dialect::BigQuery:
        return Rules{true, false, starts(std::string(3, q))};
      case Dialect::DuckDb:
        return Rules{escape_string, true, false};
    }
    return Rules{};
  }

  bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }

  void push(Token::Kind k, std::size_t from, std::size_t to) { out_.push_back(Token{k, s_.substr(from, to - from), from}); }

  SqlError error(std::string what, std::size_t at) const {
    return SqlError{SqlError::Code::Syntax, what + " " + position_text(s_, at)};
  }

  void skip_line() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  Expected<void, SqlError> block_comment() {
    std::size_t start = i_;
    i_ += 2;
    int depth = 1;
    while (i_ < s_.size()) {
      if (starts("*/")) {
        i_ += 2;
        if (--depth == 0) return {};
      } else if (starts("/*")) {
        // DuckDB nests block comments; the other two do not, and reading
        // one the other way round could hide or reveal statements.
        if (d_ != Dialect::DuckDb) return fail(error("nested block comment", i_));
        i_ += 2;
        ++depth;
      } else {
        ++i_;
      }
    }
    return fail(error("unterminated block comment starting", start));
  }

  Expected<void, SqlError> quoted(Token::Kind kind, char q, Rules r) {
    std::size_t start = i_;
    std::size_t open = r.triple ? 3 : 1;
    i_ += open;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (r.backslash && c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == q) {
        if (r.triple) {
          if (starts(std::string(3, q))) {
            i_ += 3;
            push(kind, start, i_);
            return {};
          }
          ++i_;
          continue;
        }
        if (r.doubled && i_ + 1 < s_.size() && s_[i_ + 1] == q) {
          i_ += 2;
          continue;
        }
        ++i_;
        push(kind, start, i_);
        return {};
      }
      ++i_;
    }
    return fail(error(kind == Token::Kind::String ? "unterminated string literal starting"
                                                  : "unterminated quoted identifier starting",
                      start));
  }

  // "$$...$$" (both dialects), "$tag$...$tag$" (DuckDB), or a
  // placeholder such as $1 or $name.
  Expected<void, SqlError> dollar() {
    std::size_t start = i_;
    std::size_t j = i_ + 1;
    if (d_ == Dialect::DuckDb && j < s_.size() && is_ident_start(s_[j])) {
      while (j < s_.size() && is_ident_char(s_[j])) ++j;
    }
    if (j < s_.size() && s_[j] == '$') {
      std::string_view tag = s_.substr(start, j + 1 - start);
      std::size_t close = s_.find(tag, j + 1);
      if (close == std::string_view::npos) return fail(error("unterminated dollar-quoted string starting", start));
      i_ = close + tag.size();
      push(Token::Kind::String, start, i_);
      return {};
    }
    j = i_ + 1;
    while (j < s_.size() && (is_ident_char(s_[j]) || s_[j] == '$')) ++j;
    push(j > i_ + 1 ? Token::Kind::Param : Token::Kind::Symbol, start, j);
    i_ = j;
    return {};
  }

  void number() {
    std::size_t start = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (is_ident_char(c) || c == '.') {
        ++i_;
      } else if ((c == '+' || c == '-') && (upper(s_[i_ - 1]) == 'E') && i_ + 1 < s_.size() && is_digit(s_[i_ + 1])) {
        ++i_;
      } else {
        break;
      }
    }
    push(Token::Kind::Number, start, i_);
  }

  Expected<void, SqlError> word() {
    std::size_t start = i_;
    bool dollar_in_words = d_ != Dialect::BigQuery;
    while (i_ < s_.size() && (is_ident_char(s_[i_]) || (dollar_in_words && s_[i_] == '$'))) ++i_;
    // DuckDB's escape strings E'...' take backslash escapes.
    if (d_ == Dialect::DuckDb && i_ - start == 1 && upper(s_[start]) == 'E' && i_ < s_.size() && s_[i_] == '\'') {
      i_ = start + 1;
      auto r = quoted(Token::Kind::String, '\'', quote_rules('\'', true));
      if (r) out_.back() = Token{Token::Kind::String, s_.substr(start, i_ - start), start};
      return r;
    }
    push(Token::Kind::Word, start, i_);
    return {};
  }

  std::string_view s_;
  Dialect d_;
  std::size_t i_ = 0;
  std::vector<Token> out_;
};

}  // namespace

bool Token::is_word(std::string_view upper_keyword) const {
  if (kind != Kind::Word || text.size() != upper_keyword.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (upper(text[i]) != upper_keyword[i]) return false;
  }
  return true;
}

Expected<std::vector<Token>, SqlError> tokenize(std::string_view text, Dialect dialect) {
  return Lexer(text, dialect).run();
}

std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "at line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace tarv::platform::sql
