#include "runtime/platform/sql/quote.hpp"

namespace tarv::platform::sql {

namespace {

// `text` between two `quote` characters, each `quote` inside doubled and,
// when `double_backslash`, each backslash too.
std::string doubling(std::string_view text, char quote, bool double_backslash) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    out += c;
    if (c == quote || (double_backslash && c == '\\')) out += c;
  }
  out += quote;
  return out;
}

// `text` between two `quote` characters as BigQuery reads an escaped
// text: a backslash before the quote and before a backslash, control
// characters (which would end the line inside the quotes) as \xhh.
std::string backslashed(std::string_view text, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string quoted_name(Dialect dialect, std::string_view name) {
  if (dialect == Dialect::BigQuery) return backslashed(name, '`');
  return doubling(name, '"', false);
}

std::string quoted_text(Dialect dialect, std::string_view text) {
  switch (dialect) {
    case Dialect::BigQuery:
      return backslashed(text, '\'');
    case Dialect::Snowflake:
      return doubling(text, '\'', true);
    case Dialect::DuckDb:
      break;
  }
  return doubling(text, '\'', false);
}

}  // namespace tarv::platform::sql
