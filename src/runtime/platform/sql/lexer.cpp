#include "runtime/platform/sql/lexer.hpp"

#include <optional>
#include <string>

#include "runtime/util/outside_text.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::platform::sql {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The white space of a dialect: what its engine skips between tokens.
// DuckDB's engine also takes a form feed (but not a vertical tab); for the
// engines that cannot be tried here only what every SQL engine skips.
bool is_space(char c, Dialect d) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || (c == '\f' && d == Dialect::DuckDb);
}

using util::is_control;

// Spaces outside ASCII. DuckDB's engine skips some of them as white space
// and reads others as letters of a word; other engines may differ again.
bool is_unicode_space(char32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x2060 || cp == 0x3000 || cp == 0xFEFF;
}

using util::code_point_name;

class Lexer {
 public:
  Lexer(std::string_view text, Dialect dialect) : s_(text), d_(dialect) {}

  Expected<std::vector<Token>, SqlError> run() {
    if (auto r = valid_utf8(); !r) return fail(std::move(r).error());
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (is_space(c, d_)) {
        ++i_;
      } else if (auto r = refuse_unread(i_, "outside quotes and comments"); !r) {
        return fail(std::move(r).error());
      } else if (starts("--") || (d_ == Dialect::Snowflake && starts("//")) || (d_ == Dialect::BigQuery && c == '#')) {
        if (auto r = line_comment(); !r) return fail(std::move(r).error());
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
        if (auto r = number(); !r) return fail(std::move(r).error());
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
    bool continued = false;   // goes on in a quote on a later line (see continuation)
  };

  Rules quote_rules(char q, bool escape_string) const {
    switch (d_) {
      case Dialect::Snowflake:
        // '...' knows both escapes; "..." identifiers only doubling.
        return Rules{q == '\'', true, false};
      case Dialect::BigQuery:
        return Rules{true, false, starts(std::string(3, q))};
      case Dialect::DuckDb:
        return Rules{escape_string, true, false, escape_string};
    }
    return Rules{};
  }

  bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }

  void push(Token::Kind k, std::size_t from, std::size_t to) { out_.push_back(Token{k, s_.substr(from, to - from), from}); }

  SqlError error(std::string what, std::size_t at) const {
    return SqlError{SqlError::Code::Syntax, what + " " + position_text(s_, at)};
  }

  // The engines take their text as UTF-8; a decoder that reads an
  // ill-formed sequence otherwise than this check could swallow a quote.
  Expected<void, SqlError> valid_utf8() const {
    if (util::is_valid_utf8(s_)) return {};
    for (std::size_t i = 0; i < s_.size();) {
      auto cp = util::decode_utf8_at(s_, i);
      if (!cp.valid) return fail(error("invalid UTF-8", i));
      i += cp.size;
    }
    return {};
  }

  // The code point at `at` when it is a control character or a space
  // outside ASCII, else nothing.
  std::optional<char32_t> unread_at(std::size_t at) const {
    auto c = static_cast<unsigned char>(s_[at]);
    if (c >= 0x20 && c < 0x7F) return std::nullopt;
    char32_t cp = c < 0x80 ? c : util::decode_utf8_at(s_, at).value;
    if (is_control(cp) || is_unicode_space(cp)) return cp;
    return std::nullopt;
  }

  bool ordinary_at(std::size_t at) const { return !unread_at(at); }

  // Outside string literals, a control character other than the dialect's
  // white space is refused, and so is a space outside ASCII where it could
  // part two words (`where` says which places those are).
  Expected<void, SqlError> refuse_unread(std::size_t at, const char* where) const {
    auto cp = unread_at(at);
    if (!cp || (*cp < 0x80 && is_space(static_cast<char>(*cp), d_))) return {};
    if (is_control(*cp)) return fail(error("control character " + code_point_name(*cp) + " outside a string literal", at));
    if (where == nullptr) return {};
    return fail(error("space character " + code_point_name(*cp) + " " + where, at));
  }

  // A line comment runs to the dialect's end of line. DuckDB's engine
  // ends one at a line feed or a carriage return. For BigQuery and
  // Snowflake, which cannot be tried here, only a line feed is sure to end
  // one; a character that may end it there (a carriage return not followed
  // by a line feed, a Unicode line or paragraph separator) is refused, as
  // is any control character other than white space.
  Expected<void, SqlError> line_comment() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n' || (c == '\r' && d_ == Dialect::DuckDb)) return {};
      if (c == '\r' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '\n')) {
        return fail(error("carriage return without a line feed in a line comment", i_));
      }
      if (auto r = refuse_unread(i_, nullptr); !r) return r;
      auto cp = util::decode_utf8_at(s_, i_);
      if ((cp.value == 0x2028 || cp.value == 0x2029) && d_ != Dialect::DuckDb) {
        std::string what = cp.value == 0x2028 ? "line separator " : "paragraph separator ";
        return fail(error(what + code_point_name(cp.value) + " in a line comment", i_));
      }
      i_ += cp.size;
    }
    return {};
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
      } else if (auto r = refuse_unread(i_, nullptr); !r) {
        return r;
      } else {
        ++i_;
      }
    }
    return fail(error("unterminated block comment starting", start));
  }

  // A string literal takes any character; a quoted identifier no control
  // character but white space.
  Expected<void, SqlError> quoted(Token::Kind kind, char q, Rules r) {
    std::size_t start = i_;
    std::size_t open = r.triple ? 3 : 1;
    bool identifier = kind == Token::Kind::QuotedIdent;
    i_ += open;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (identifier) {
        if (auto refused = refuse_unread(i_, nullptr); !refused) return refused;
      }
      if (r.backslash && c == '\\') {
        if (identifier && i_ + 1 < s_.size()) {
          if (auto refused = refuse_unread(i_ + 1, nullptr); !refused) return refused;
        }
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
        if (r.continued) {
          auto next = continuation();
          if (!next) return fail(std::move(next).error());
          if (*next) {
            i_ = **next + 1;
            continue;
          }
        }
        push(kind, start, i_);
        return {};
      }
      ++i_;
    }
    return fail(error(kind == Token::Kind::String ? "unterminated string literal starting"
                                                  : "unterminated quoted identifier starting",
                      start));
  }

  // Where a DuckDB escape string goes on, i_ standing just after its
  // closing quote. DuckDB keeps PostgreSQL's rule: two quoted parts
  // parted only by white space and "--" comments, with at least one line
  // end among them, are one literal, and the later part is read by the
  // rules of the first (so E'a'<LF>'\'' is one string). The position of the
  // next part's opening quote, or nothing; i_ is left where it was.
  Expected<std::optional<std::size_t>, SqlError> continuation() {
    std::size_t saved = i_;
    bool line_end = false;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n' || c == '\r') {
        line_end = true;
        ++i_;
      } else if (is_space(c, d_)) {
        ++i_;
      } else if (starts("--")) {
        if (auto r = line_comment(); !r) return fail(std::move(r).error());
      } else {
        break;
      }
    }
    std::optional<std::size_t> next;
    if (line_end && i_ < s_.size() && s_[i_] == '\'') next = i_;
    i_ = saved;
    return next;
  }

  // "$$...$$" (both dialects), "$tag$...$tag$" (DuckDB), or a
  // placeholder.
  //
  // DuckDB reads "$" and digits as a parameter ("$1E'a'" is $1 and the
  // escape string E'a'); before anything else "$" stands alone ("$name"
  // is "$" and the word name, "$E'a'" is "$" and an escape string).
  //
  // Snowflake lets "$" into names: "$" and the letters, digits and "$"
  // after it make one parameter. Where "$$" falls inside one, nothing here
  // tells whether Snowflake reads on or begins a dollar-quoted string, so
  // such text is refused.
  Expected<void, SqlError> dollar() {
    std::size_t start = i_;
    std::size_t j = i_ + 1;
    if (d_ == Dialect::DuckDb && j < s_.size() && is_ident_start(s_[j]) && ordinary_at(j)) {
      while (j < s_.size() && is_ident_char(s_[j]) && ordinary_at(j)) ++j;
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
    if (d_ == Dialect::DuckDb) {
      j = digits_end(j);
    } else {
      while (j < s_.size() && (is_ident_char(s_[j]) || s_[j] == '$') && ordinary_at(j)) ++j;
    }
    push(j > i_ + 1 ? Token::Kind::Param : Token::Kind::Symbol, start, j);
    i_ = j;
    return refuse_double_dollar(start);
  }

  // Digits from `at`, and in DuckDB single underscores between digits
  // ("1_000"); where they end (`at` when there is no digit there).
  std::size_t digits_end(std::size_t at) const {
    std::size_t j = at;
    while (j < s_.size()) {
      if (is_digit(s_[j])) {
        ++j;
      } else if (d_ == Dialect::DuckDb && s_[j] == '_' && j > at && j + 1 < s_.size() && is_digit(s_[j + 1])) {
        j += 2;
      } else {
        break;
      }
    }
    return j;
  }

  // A numeric literal, ended where the engine ends it: digits, a fraction,
  // an exponent only when digits follow its E (and sign), in BigQuery also
  // 0x and hexadecimal digits. What follows is a token of its own: DuckDB
  // reads "1E'a'" as 1 and the escape string E'a', "1e5E'a'" and ".5E'a'"
  // alike, and "1abc" as 1 and the word abc. In Snowflake a "$" right after
  // a number is refused (see dollar).
  Expected<void, SqlError> number() {
    std::size_t start = i_;
    std::size_t j = i_;
    if (d_ == Dialect::BigQuery && (starts("0x") || starts("0X")) && j + 2 < s_.size() && is_hex_digit(s_[j + 2])) {
      j += 2;
      while (j < s_.size() && is_hex_digit(s_[j])) ++j;
    } else {
      j = digits_end(j);
      // "1..2" is 1 and two dots.
      if (j < s_.size() && s_[j] == '.' && !(j + 1 < s_.size() && s_[j + 1] == '.')) j = digits_end(j + 1);
      if (j < s_.size() && upper(s_[j]) == 'E') {
        std::size_t k = j + 1;
        if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
        if (k < s_.size() && is_digit(s_[k])) j = digits_end(k);
      }
    }
    push(Token::Kind::Number, start, j);
    i_ = j;
    if (d_ == Dialect::Snowflake && i_ < s_.size() && s_[i_] == '$') {
      return fail(error("'$' directly after a number", i_));
    }
    return {};
  }

  // Snowflake: "$$" inside the word or parameter [start, i_) (see dollar).
  Expected<void, SqlError> refuse_double_dollar(std::size_t start) const {
    if (d_ != Dialect::Snowflake) return {};
    std::size_t at = s_.substr(start, i_ - start).find("$$");
    if (at == std::string_view::npos) return {};
    return fail(error("'$$' in a word or parameter", start + at));
  }

  Expected<void, SqlError> word() {
    std::size_t start = i_;
    bool dollar_in_words = d_ != Dialect::BigQuery;
    while (i_ < s_.size() && (is_ident_char(s_[i_]) || (dollar_in_words && s_[i_] == '$')) && ordinary_at(i_)) ++i_;
    // DuckDB's escape strings E'...' take backslash escapes.
    if (d_ == Dialect::DuckDb && i_ - start == 1 && upper(s_[start]) == 'E' && i_ < s_.size() && s_[i_] == '\'') {
      i_ = start + 1;
      auto r = quoted(Token::Kind::String, '\'', quote_rules('\'', true));
      if (r) out_.back() = Token{Token::Kind::String, s_.substr(start, i_ - start), start};
      return r;
    }
    push(Token::Kind::Word, start, i_);
    return refuse_double_dollar(start);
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
