/*
 * Validates cron expressions without computing any times from them. validate works on an
 * upper-cased, trimmed copy: it expands a whole-text macro, swaps weekday and month names for
 * numbers, and pads the fields to seven (second through year). It then checks each character
 * against its field, and each comma-separated item against the field's bounds and syntax. The
 * first failure becomes a CronError, and CronSchedule::parse keeps the caller's text only when
 * validation passes.
 */
#include "runtime/cron/cron.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "runtime/util/unicode.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::cron {

namespace {

// Listed in column order: validate indexes its field vector by casting these values, so reordering
// them would check the wrong columns.
enum class Field { Second, Minute, Hour, DayOfMonth, Month, Weekday, Year };

struct Bounds {
  std::uint64_t min;
  std::uint64_t max;
};

Bounds bounds_of(Field f) {
  switch (f) {
    case Field::Second: return {0, 59};
    case Field::Minute: return {0, 59};
    case Field::Hour: return {0, 23};
    case Field::DayOfMonth: return {1, 31};
    case Field::Month: return {1, 12};
    case Field::Weekday: return {0, 7};  // 7 is Sunday, like 0
    case Field::Year: return {1, 5000};
  }
  return {0, 0};
}

// Matched only against the whole trimmed expression; any other text holding '@' keeps the sign and
// so fails validation later.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMacros = {{
    {"@YEARLY", "0 0 1 1 *"},
    {"@ANNUALLY", "0 0 1 1 *"},
    {"@MONTHLY", "0 0 1 * *"},
    {"@WEEKLY", "0 0 * * 0"},
    {"@DAILY", "0 0 * * *"},
    {"@HOURLY", "0 * * * *"},
}};

// Applied in this order over the whole (upper-cased) text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kNames = {{
    {"-SUN", "-7"}, {"SUN", "0"}, {"MON", "1"}, {"TUE", "2"}, {"WED", "3"},
    {"THU", "4"},   {"FRI", "5"}, {"SAT", "6"}, {"JAN", "1"}, {"FEB", "2"},
    {"MAR", "3"},   {"APR", "4"}, {"MAY", "5"}, {"JUN", "6"}, {"JUL", "7"},
    {"AUG", "8"},   {"SEP", "9"}, {"OCT", "10"}, {"NOV", "11"}, {"DEC", "12"},
}};

// Matches do not overlap, since the search resumes after each replaced span; pos still being 0
// after the loop means nothing matched, and s is left untouched.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

std::string replace_char(std::string_view s, char from, char to) {
  std::string out(s);
  for (auto& c : out)
    if (c == from) c = to;
  return out;
}

// Keeps empty pieces: "1,,2" gives three parts and "" gives one empty part, so callers decide what
// an empty piece means.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// A decimal number: one or more ASCII digits that fit 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rejects before v * 10 + d could pass 2^64 - 1, so an over-long number fails instead of
    // wrapping; leading zeros pass.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool allowed(Field f, char32_t c) {
  if ((c >= '0' && c <= '9') || c == '*' || c == '/' || c == ',' || c == '-') return true;
  if (f == Field::DayOfMonth) return c == 'L' || c == 'W' || c == '?';
  if (f == Field::Weekday) return c == '#' || c == 'L' || c == '?';
  return false;
}

using FieldError = const char*;  // null when the item is fine

// The messages of a range "a-b", alone or as the start of a stepped item.
struct RangeMessages {
  FieldError syntax;
  FieldError start;
  FieldError end;
  FieldError bounds;
};

constexpr RangeMessages kPlainRange{"Invalid range syntax.", "Invalid start of range.", "Invalid end of range.",
                                    "Range out of bounds."};
constexpr RangeMessages kSteppedRange{"Invalid range syntax in stepping.", "Invalid range start.",
                                      "Invalid range end.", "Range is out of bounds in stepping."};

// Needs exactly one hyphen with a number on each side, inside the field's bounds and not
// descending; for Hour, "5-3" gives the bounds message and "-5" the start message, since its first
// part is empty.
FieldError check_range(std::string_view text, Bounds b, const RangeMessages& m, std::uint64_t& from,
                       std::uint64_t& to) {
  auto range = split(text, '-');
  if (range.size() != 2) return m.syntax;
  auto a = number(range[0]);
  if (!a) return m.start;
  auto z = number(range[1]);
  if (!z) return m.end;
  if (*a < b.min || *z > b.max || *a > *z) return m.bounds;
  from = *a;
  to = *z;
  return nullptr;
}

FieldError check_stepped(std::string_view item, Field f) {
  const Bounds b = bounds_of(f);
  auto parts = split(item, '/');
  if (parts.size() != 2) return "Invalid stepped range syntax.";
  auto step = number(parts[1]);
  if (!step) return "Invalid step.";
  if (*step == 0) return "Step cannot be zero.";
  std::string_view start = parts[0];
  std::uint64_t from;
  std::uint64_t to;
  if (start == "*") {
    from = b.min;
    to = b.max;
  } else if (contains(start, '-')) {
    if (auto e = check_range(start, b, kSteppedRange, from, to)) return e;
  } else if (auto n = number(start)) {
    if (*n < b.min || *n > b.max) return "Range is out of bounds in stepping.";
    from = *n;
    to = b.max;
  } else {
    return "Invalid start.";
  }
  // The value after the last one taken must still be representable.
  const std::uint64_t last = from + (to - from) / *step * *step;
  // With field maxima of at most 5000, only a huge step trips this: "1/18446744073709551615" gives
  // last = 1 while max - step = 0.
  if (last > std::numeric_limits<std::uint64_t>::max() - *step) return "Value exceeded max after stepping.";
  return nullptr;
}

FieldError check_value(std::string_view text, Field f) {
  const Bounds b = bounds_of(f);
  auto n = number(text);
  if (!n) return "Invalid number.";
  if (*n < b.min || *n > b.max) return "Number out of bounds.";
  return nullptr;
}

// The tests run in a fixed order, so a mixed item is judged by its first marker among '/', '#',
// '-', 'W' and 'L'; weekday "1-5#2" is a '#' item whose "1-5" then fails as an invalid number.
FieldError check_item(std::string_view item, Field f) {
  const Bounds b = bounds_of(f);
  if (contains(item, '/')) return check_stepped(item, f);
  if (contains(item, '#')) {
    if (f != Field::Weekday) return "Nth specifier # not allowed in the current field.";
    const auto hash = item.find('#');
    if (auto e = check_value(item.substr(0, hash), f)) return e;
    auto k = number(item.substr(hash + 1));
    if (!k) return "Invalid nth specifier.";
    if (*k < 1 || *k > 5) return "Nth specifier out of bounds.";
    return nullptr;
  }
  if (contains(item, '-')) {
    std::uint64_t from;
    std::uint64_t to;
    return check_range(item, b, kPlainRange, from, to);
  }
  // Day of month only: "15W" needs 1-31 before the W, and "LW" fails because "L" is not a number.
  if (contains(item, 'W')) {
    if (f != Field::DayOfMonth) return "Invalid number.";
    auto day = number(item.back() == 'W' ? item.substr(0, item.size() - 1) : item);
    if (!day) return "Invalid day for closest weekday.";
    if (*day < 1 || *day > 31) return "Day for closest weekday out of bounds.";
    return nullptr;
  }
  // A bare "L" passes in day of month and weekday; a value with one trailing L, such as "5L",
  // passes only in weekday, where the value must be 0-7.
  if (contains(item, 'L')) {
    if (item == "L") {
      if (f == Field::DayOfMonth || f == Field::Weekday) return nullptr;
      return "L not allowed in the current field.";
    }
    const auto head = item.substr(0, item.size() - 1);
    if (item.back() == 'L' && !contains(head, 'L')) {
      if (f != Field::Weekday) return "Nth specifier # not allowed in the current field.";
      return check_value(head, f);
    }
    return "L not allowed in the current field.";
  }
  return check_value(item, f);
}

// A lone "*" passes at once; otherwise each item is trimmed, empty ones from doubled commas are
// skipped, and the first failing item's message is returned.
FieldError check_field(std::string_view text, Field f) {
  if (text == "*") return nullptr;
  for (auto item : split(text, ',')) {
    item = util::trim_white_space(item);
    if (item.empty()) continue;
    if (auto e = check_item(item, f)) return e;
  }
  return nullptr;
}

CronError error(CronError::Code code, std::string detail = {}) { return CronError{code, std::move(detail)}; }

}  // namespace

std::string CronError::display() const {
  switch (code) {
    case Code::Empty:
      return "CronPattern cannot be an empty string.";
    case Code::FieldCount:
      return "Invalid pattern: " + detail;
    case Code::IllegalCharacter:
      return "Pattern contains illegal characters: " + detail;
    case Code::Component:
      return "Component error: " + detail;
  }
  return "invalid cron expression";
}

Expected<void, CronError> validate(std::string_view text) {
  using Code = CronError::Code;

  // Upper-casing lets macros and names match in any case, and the caller's text is not changed.
  std::string pattern(util::trim_white_space(util::to_upper(text)));
  if (pattern.empty()) return fail(error(Code::Empty));

  if (contains(pattern, '@')) {
    pattern = std::string(util::trim_white_space(pattern));
    for (const auto& [macro, fields] : kMacros) {
      if (pattern == macro) {
        pattern = std::string(fields);
        break;
      }
    }
  }
  // Names are replaced as plain substrings across every field, in table order; "-SUN" comes first,
  // so "MON-SUN" becomes "MON-7" and then "1-7", where a lone SUN replacement would give the
  // descending "1-0".
  for (const auto& [name, value] : kNames) replace_all(pattern, name, value);

  auto parts = util::split_white_space(pattern);
  std::vector<std::string> fields;
  // Five fields get "0" seconds in front and "*" year after, while six get only the year; for
  // example, "30 9 * * 1" becomes "0 30 9 * * 1 *".
  switch (parts.size()) {
    case 5: fields.push_back("0"); [[fallthrough]];
    case 6: fields.insert(fields.end(), parts.begin(), parts.end()); fields.push_back("*"); break;
    case 7: fields.assign(parts.begin(), parts.end()); break;
    default: return fail(error(Code::FieldCount, "Pattern must be between 5 and 7 fields."));
  }

  constexpr std::array kOrder = {Field::Second,     Field::Minute, Field::Hour, Field::DayOfMonth,
                                 Field::Month,      Field::Weekday, Field::Year};
  auto& dom = fields[static_cast<std::size_t>(Field::DayOfMonth)];
  auto& dow = fields[static_cast<std::size_t>(Field::Weekday)];
  dom = replace_char(dom, '?', '*');
  dow = replace_char(dow, '?', '*');
  if (!dow.empty() && dow.front() == '+') dow.erase(0, 1);  // "both must match": same values

  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    const std::string& field = fields[i];
    for (std::size_t pos = 0; pos < field.size();) {
      auto c = util::decode_utf8_at(field, pos);
      if (!allowed(kOrder[i], c.value)) {
        std::string ch;
        util::append_utf8(ch, c.value);
        return fail(error(Code::IllegalCharacter,
                          "CronPattern contains illegal character '" + ch + "' in part '" + field + "'"));
      }
      pos += c.size;
    }
  }

  // Reached only when every character passed; fields are checked from second to year, and the
  // first failure becomes a Component error.
  for (std::size_t i = 0; i < kOrder.size(); ++i)
    if (auto e = check_field(fields[i], kOrder[i])) return fail(error(Code::Component, e));
  return {};
}

// The stored text is the argument as given, case and surrounding space included, so equal
// schedules need byte-equal text.
Expected<CronSchedule, CronError> CronSchedule::parse(std::string text) {
  auto ok = validate(text);
  if (!ok) return fail(std::move(ok).error());
  return CronSchedule(std::move(text));
}

}  // namespace tarv::cron
