#include "runtime/dbt/manifest_names.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include "runtime/util/utf8.hpp"

namespace tarv::dbt {

namespace {

constexpr std::string_view kRule =
    "a name from a dbt project must not begin with '-' nor hold spaces, control or format characters, "
    "unassigned or private-use code points, or ASCII other than letters, digits, '_', '-' and '.'";

bool allowed_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// Seen characters beyond ASCII: letters, marks, numbers, punctuation and
// symbols. Separators (Z*) and the other categories (Cc, Cf, Cn, Co, Cs)
// are kept out.
bool allowed_beyond_ascii(char32_t cp) {
  constexpr std::uint32_t kKeptOut = U_GC_Z_MASK | U_GC_C_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kKeptOut) == 0;
}

// The refused character as a message names it: "'$' (U+0024)", or the
// code point alone where the character would be invisible or act on a
// terminal.
std::string named(const util::CodePoint& c) {
  if (!c.valid) return "a byte that is not UTF-8";
  const std::string code = util::code_point_name(c.value);
  if (c.value > 0x20 && c.value < 0x7F) return "'" + std::string(1, static_cast<char>(c.value)) + "' (" + code + ")";
  return code;
}

}  // namespace

std::optional<std::string> manifest_name_problem(std::string_view name) {
  if (name.empty()) return "a name from a dbt project must not be empty";
  if (name.front() == '-') return std::string(kRule) + "; it begins with '-'";
  for (std::size_t i = 0; i < name.size();) {
    const util::CodePoint c = util::decode_utf8_at(name, i);
    const bool ok = c.valid && (c.value < 0x80 ? allowed_ascii(static_cast<char>(c.value))
                                               : allowed_beyond_ascii(c.value));
    if (!ok) return std::string(kRule) + "; it holds " + named(c);
    i += c.size;
  }
  return std::nullopt;
}

}  // namespace tarv::dbt
