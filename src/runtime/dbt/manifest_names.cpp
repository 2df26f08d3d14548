#include "runtime/dbt/manifest_names.hpp"

#include <unicode/uchar.h>

#include "runtime/util/utf8.hpp"

namespace tarv::dbt {

namespace {

bool allowed(char32_t cp) {
  if (cp < 0x80) {
    const char c = static_cast<char>(cp);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  }
  return u_isalpha(static_cast<UChar32>(cp)) || u_isdigit(static_cast<UChar32>(cp));
}

}  // namespace

std::optional<std::string> manifest_name_problem(std::string_view name) {
  if (name.empty()) return "a name from a dbt project must not be empty";
  bool ok = name.front() != '-';
  for (std::size_t i = 0; ok && i < name.size();) {
    const util::CodePoint c = util::decode_utf8_at(name, i);
    ok = c.valid && allowed(c.value);
    i += c.size;
  }
  if (ok) return std::nullopt;
  return "a name from a dbt project may hold only letters, digits, '_', '-' and '.', and must not begin with '-'";
}

}  // namespace tarv::dbt
