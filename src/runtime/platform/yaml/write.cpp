/*
 * Turns a Node tree into block-style YAML text by recursion. write picks the root's form, and
 * write_mapping and write_sequence call each other: write_value decides what follows each "key:",
 * and the `continued` flag lets a collection inside a sequence start on the "- " line. Scalars
 * pass through scalar_token, and strings through scalar_text, which tries the plain, single-quoted
 * and double-quoted forms in that order. Every check of a string decodes it as UTF-8 first, so a
 * byte that is not valid UTF-8 always forces the double-quoted form.
 */
#include "runtime/platform/yaml/write.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

#include "runtime/util/internal_failure.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::platform::yaml {

namespace {

// An implicit key longer than this must be written as an explicit "? " key.
constexpr std::size_t kMaxImplicitKey = 1000;

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // cp is set even when the bytes are invalid, so callers must test the returned length before
  // they use it.
  const auto c = util::decode_utf8_at(s, i);
  cp = c.value;
  return c.valid ? c.size : 0;
}

// Characters that must never stand unescaped in a scalar.
bool needs_escape(char32_t cp) {
  // Covers the C0 controls (tab and newline among them), DEL, the C1 range, U+2028, U+2029, the
  // byte-order mark and U+FFFE and U+FFFF; callers exempt tab or newline where their form can hold
  // them.
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

// Only exact matches count, so a mixed-case spelling such as "yEs" is not caught here.
bool is_yaml11_word(std::string_view s) {
  static constexpr std::string_view words[] = {
      "y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",  "No", "NO",
      "on", "On", "ON",  "off", "Off", "OFF", "=",   "<<"};
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// Forms that a YAML 1.1 reader takes as a number or a time stamp
// (1_000, 0b101, 1:30, 2001-12-14, 0x1F, 1e3, ...): quoted to be safe.
bool looks_numeric(std::string_view s) {
  // After an optional sign the first character must be a digit or '.', and then every character
  // must come from `allowed`: "1:30" and "1e3" match, while "v1", "-" and "1y" do not.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i >= s.size()) return false;
  if (!((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) return false;
  static constexpr std::string_view allowed = "0123456789abcdefABCDEF_:.+-xXoOtTzZ ";
  for (char c : s)
    if (allowed.find(c) == std::string_view::npos) return false;
  return true;
}

void append_hex_escape(std::string& out, char prefix, unsigned width, std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*X", prefix, static_cast<int>(width), value);
  out += buf;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

}  // namespace

// A multi-line string as a literal block ("|" header line and the lines
// at `indent`), or nullopt when a block cannot hold it exactly.
std::optional<std::string> literal_block(std::string_view s, std::size_t indent);

namespace {

std::string scalar_token(const Node& n) {
  switch (n.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return n.bool_value() ? "true" : "false";
    case Type::Int:
      // The minus sign is written only for a nonzero magnitude, so a negative zero comes out as
      // "0".
      return (n.negative() && n.magnitude() ? "-" : "") + std::to_string(n.magnitude());
    case Type::Float: {
      double v = n.float_value();
      // Only NaN compares unequal to itself.
      if (v != v) return ".nan";
      if (v == std::numeric_limits<double>::infinity()) return ".inf";
      if (v == -std::numeric_limits<double>::infinity()) return "-.inf";
      return Node::floating(v).text();
    }
    case Type::String:
      return scalar_text(n.text());
    default:
      // Callers reach this only for non-empty collections, since inline_form sends empty ones to
      // "[]" or "{}" first.
      throw InternalFailure("yaml: a collection is not a scalar");
  }
}

bool inline_form(const Node& n) {
  return n.is_scalar() || (n.is_sequence() && n.items().empty()) ||
         (n.is_mapping() && n.entries().empty());
}

std::string inline_token(const Node& n) {
  if (n.is_sequence()) return "[]";
  if (n.is_mapping()) return "{}";
  return scalar_token(n);
}

void write_mapping(std::string& out, const Node& n, std::size_t indent, bool continued);
void write_sequence(std::string& out, const Node& n, std::size_t indent, bool continued);

// Writes what follows "key:" for a value of a mapping at `indent`.
void write_value(std::string& out, const Node& value, std::size_t indent, std::size_t seq_indent) {
  if (value.type() == Type::String) {
    if (auto block = literal_block(value.text(), indent + 2)) {
      out += " " + *block;
      return;
    }
  }
  if (inline_form(value)) {
    out += " " + inline_token(value) + "\n";
  } else if (value.is_mapping()) {
    out += "\n";
    write_mapping(out, value, indent + 2, false);
  } else {
    out += "\n";
    write_sequence(out, value, seq_indent, false);
  }
}

void write_mapping(std::string& out, const Node& n, std::size_t indent, bool continued) {
  bool first = true;
  for (const Entry& e : n.entries()) {
    // For the first entry of a mapping that continues a "- " line, the "- " already stands where
    // its indentation would go.
    if (!(first && continued)) out += spaces(indent);
    first = false;
    if (!e.key.is_scalar()) throw InternalFailure("yaml: only scalar keys are written");
    std::string key = scalar_token(e.key);
    if (key.size() > kMaxImplicitKey) {
      // A key over 1000 bytes is written as "? key", then a newline and ":" at the same
      // indentation, with the value following that colon.
      out += "? " + key + "\n" + spaces(indent) + ":";
      write_value(out, e.value, indent, indent + 2);
    } else {
      out += key + ":";
      write_value(out, e.value, indent, indent);
    }
  }
}

void write_sequence(std::string& out, const Node& n, std::size_t indent, bool continued) {
  bool first = true;
  for (const Node& item : n.items()) {
    if (!(first && continued)) out += spaces(indent);
    first = false;
    out += "-";
    if (inline_form(item)) {
      out += " " + inline_token(item) + "\n";
    } else if (item.is_mapping()) {
      out += " ";
      // The nested mapping's indentation is two spaces deeper, so its later keys line up under the
      // first key written after "- ".
      write_mapping(out, item, indent + 2, true);
    } else {
      out += " ";
      write_sequence(out, item, indent + 2, true);
    }
  }
}

}  // namespace

// Rejects, in turn: empty text, invalid UTF-8, controls and tabs, a leading indicator, a lone "-"
// or "- ", a trailing blank or colon, ": " or " #" inside, document markers, text the reader
// resolves as something other than a string, and YAML 1.1 words or number-like forms.
bool plain_safe(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = decode(s, i, cp);
    if (len == 0 || needs_escape(cp) || cp == '\t') return false;
    i += len;
  }
  static constexpr std::string_view leading = "?:,[]{}#&*!|>'\"%@` ";
  if (leading.find(s.front()) != std::string_view::npos) return false;
  // "-x" may stay plain, but "-" alone and "- x" would read as a sequence entry.
  if (s.front() == '-' && (s.size() == 1 || s[1] == ' ')) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos)
    return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (resolve_plain(s) != Type::String) return false;
  if (is_yaml11_word(s) || looks_numeric(s)) return false;
  return true;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = decode(s, i, cp);
    // Each byte that does not start valid UTF-8 becomes its own \x escape of that byte's value,
    // and decoding resumes at the next byte.
    if (len == 0) {
      // Not UTF-8: YAML text cannot hold the byte itself.
      append_hex_escape(out, 'x', 2, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x00: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (needs_escape(cp)) {
          if (cp < 0x100)
            append_hex_escape(out, 'x', 2, cp);
          else
            append_hex_escape(out, 'u', 4, cp);
        } else {
          // Printable characters are copied as their original bytes.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool single_quotable(std::string_view s) {
  // Single quotes hold any printable text on one line; only the quote
  // itself is doubled. Leading or trailing blanks are kept inside quotes.
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = decode(s, i, cp);
    // Line breaks fail here as well, since 0x0A is below 0x20.
    if (len == 0 || needs_escape(cp) || cp == '\t') return false;
    i += len;
  }
  return true;
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  // Works byte by byte: a quote byte never occurs inside a multibyte UTF-8 sequence, whose bytes
  // are all 0x80 or above. For example, it's becomes 'it''s'.
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string scalar_text(std::string_view text) {
  if (plain_safe(text)) return std::string(text);
  if (single_quotable(text)) return single_quoted(text);
  return double_quoted(text);
}

std::optional<std::string> literal_block(std::string_view s, std::size_t indent) {
  // Text with a line break may still hold tabs, but any other character that needs escaping, or
  // invalid UTF-8, sends it back to quoting.
  if (s.find('\n') == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = decode(s, i, cp);
    if (len == 0 || (needs_escape(cp) && cp != '\n' && cp != '\t')) return std::nullopt;
    i += len;
  }
  // For text made only of newlines find_last_not_of gives npos, so every byte counts as trailing
  // and the body is empty.
  std::size_t body_end = s.find_last_not_of('\n');
  std::size_t trailing = body_end == std::string_view::npos ? s.size() : s.size() - body_end - 1;
  std::string_view body = s.substr(0, s.size() - trailing);
  std::string header = "|";
  // An explicit indentation is needed when the first line with content
  // starts with a blank (the reader would take it for indentation).
  std::size_t first = body.find_first_not_of('\n');
  // The "2" indicator states that the content sits two spaces deeper than its key.
  if (first != std::string_view::npos && (body[first] == ' ' || body[first] == '\t')) header += "2";
  // The chomping indicator: keep ("+") for an all-newline body or two or more trailing newlines,
  // strip ("-") for none, and the default clip for exactly one. For example "a\n\n" gives "|+",
  // then "  a", then an empty line, which reads back as "a\n\n".
  if (body.empty() || trailing >= 2) {
    header += "+";
  } else if (trailing == 0) {
    header += "-";
  }
  std::string out = header + "\n";
  std::size_t pos = 0;
  // One trailing newline is dropped because the loop ends every line it writes with its own "\n".
  std::string_view lines = trailing == 0 ? s : s.substr(0, s.size() - 1);
  while (pos <= lines.size()) {
    std::size_t nl = lines.find('\n', pos);
    if (nl == std::string_view::npos) nl = lines.size();
    std::string_view line = lines.substr(pos, nl - pos);
    // Empty lines get no indentation, so no trailing blanks are written.
    if (!line.empty()) out += spaces(indent);
    out.append(line);
    out += "\n";
    pos = nl + 1;
    // The test pos <= size lets a final empty segment through; the break ends the loop after the
    // segment that reaches the end.
    if (nl == lines.size()) break;
  }
  return out;
}

std::string write(const Node& root) {
  std::string out;
  // A scalar or empty collection at the root becomes a single line; any other root is written as a
  // block starting at column 0.
  if (inline_form(root))
    out = inline_token(root) + "\n";
  else if (root.is_mapping())
    write_mapping(out, root, 0, false);
  else
    write_sequence(out, root, 0, false);
  return out;
}

}  // namespace tarv::platform::yaml
