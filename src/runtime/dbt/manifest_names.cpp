#include "runtime/dbt/manifest_names.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include "runtime/util/utf8.hpp"

namespace tarv::dbt {

namespace {

constexpr std::string_view kRule =
    "a name from a dbt project must not begin with '-' nor hold spaces, control, format or invisible characters, "
    "unassigned or private-use code points, or ASCII other than letters, digits, '_', '-' and '.'";

bool allowed_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool is_joiner(char32_t cp) { return cp == 0x200C || cp == 0x200D; }

// The variation selectors: U+FE00-U+FE0F, the supplement U+E0100-U+E01EF
// and the Mongolian free variation selectors.
bool is_variation_selector(char32_t cp) {
  return (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF) || (cp >= 0x180B && cp <= 0x180D) ||
         cp == 0x180F;
}

// Seen characters beyond ASCII: letters, marks, numbers, punctuation and
// symbols. Separators (Z*) and the other categories (Cc, Cf, Cn, Co, Cs)
// are kept out, and so is what is drawn as nothing whatever its category:
// every default-ignorable code point (the combining grapheme joiner,
// Hangul fillers, tags) and the braille blank U+2800.
bool seen_beyond_ascii(char32_t cp) {
  constexpr std::uint32_t kKeptOut = U_GC_Z_MASK | U_GC_C_MASK;
  const auto c = static_cast<UChar32>(cp);
  return (U_GET_GC_MASK(c) & kKeptOut) == 0 && !u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) &&
         cp != 0x2800;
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

std::string refused(const util::CodePoint& c, std::string_view why = {}) {
  return std::string(kRule) + "; it holds " + named(c) + std::string(why);
}

constexpr std::string_view kJoinerPlace =
    ", which may stand only between two seen characters beyond ASCII or right after a virama";
constexpr std::string_view kSelectorPlace = ", which may stand only right after a seen character beyond ASCII";

// A virama (canonical combining class 9: Devanagari U+094D, Malayalam
// U+0D4D, Sinhala U+0DCA and their kin). A joiner right after one is not
// invisible: it chooses the form of the consonant before it (Malayalam
// writes a chillu as consonant, virama, ZWJ, and ends a word on a visible
// virama with ZWNJ), whatever follows.
bool is_virama(char32_t cp) { return u_getCombiningClass(static_cast<UChar32>(cp)) == 9; }

// What a character of a name is to the rule. A joiner after a virama
// (JoinerAfterVirama) asks nothing of what follows it; any other joiner
// must be followed by a seen character beyond ASCII.
enum class Kind { Refused, Ascii, Seen, Virama, Selector, Joiner, JoinerAfterVirama };

Kind kind_of(const util::CodePoint& c) {
  if (!c.valid) return Kind::Refused;
  if (c.value < 0x80) return allowed_ascii(static_cast<char>(c.value)) ? Kind::Ascii : Kind::Refused;
  if (is_joiner(c.value)) return Kind::Joiner;
  if (is_variation_selector(c.value)) return Kind::Selector;
  if (!seen_beyond_ascii(c.value)) return Kind::Refused;
  return is_virama(c.value) ? Kind::Virama : Kind::Seen;
}

bool is_seen(std::optional<Kind> k) { return k == Kind::Seen || k == Kind::Virama; }

}  // namespace

std::optional<std::string> manifest_name_problem(std::string_view name) {
  if (name.empty()) return "a name from a dbt project must not be empty";
  if (name.front() == '-') return std::string(kRule) + "; it begins with '-'";
  std::optional<Kind> before;
  util::CodePoint joiner{};  // the last joiner, while before is Kind::Joiner
  for (std::size_t i = 0; i < name.size();) {
    const util::CodePoint c = util::decode_utf8_at(name, i);
    const Kind now = kind_of(c);
    if (now == Kind::Refused) return refused(c);
    if (before == Kind::Joiner && !is_seen(now)) return refused(joiner, kJoinerPlace);
    Kind kept = now;
    switch (now) {
      case Kind::Joiner:
        if (before == Kind::Virama) {
          kept = Kind::JoinerAfterVirama;
          break;
        }
        if (!is_seen(before) && before != Kind::Selector) return refused(c, kJoinerPlace);
        joiner = c;
        break;
      case Kind::Selector:
        if (!is_seen(before)) return refused(c, kSelectorPlace);
        break;
      case Kind::Refused:
      case Kind::Ascii:
      case Kind::Seen:
      case Kind::Virama:
      case Kind::JoinerAfterVirama: break;
    }
    before = kept;
    i += c.size;
  }
  if (before == Kind::Joiner) return refused(joiner, kJoinerPlace);
  return std::nullopt;
}

}  // namespace tarv::dbt
