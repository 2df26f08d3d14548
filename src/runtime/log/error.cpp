/*
 * Sorts log store errors into busy and unwritable, turns them into display text, and cuts the date
 * out of a timestamp text for filing rows and stage files by day.
 */
#include "runtime/log/error.hpp"

namespace tarv::log {

// Only SQLite errors can count as busy; I/O, timestamp and asset name errors never do.
bool is_busy(const LogError& error) {
  return error.code == LogError::Code::Sqlite && platform::sqlite::is_busy(error.sqlite);
}

bool is_unwritable(const LogError& error) {
  return error.code == LogError::Code::Sqlite && platform::sqlite::is_unwritable(error.sqlite);
}

// Every code has a case; the final return covers a value outside the enum.
std::string LogError::display() const {
  switch (code) {
    case Code::Sqlite: return "sqlite error: " + sqlite.display();
    case Code::Io: return "I/O error: " + io.display();
    case Code::InvalidTimestamp: return "invalid timestamp format: " + text;
    case Code::InvalidAssetName: return "invalid asset name: " + text;
  }
  return "log error";
}

Expected<std::string, LogError> parse_date(std::string_view timestamp) {
  const auto invalid = [&] { return fail(LogError::invalid_timestamp(std::string(timestamp))); };
  // Fewer than ten bytes cannot hold "YYYY-MM-DD".
  if (timestamp.size() < 10) return invalid();
  // A continuation byte at position 10 means the cut would split a character.
  if (timestamp.size() > 10 && (static_cast<unsigned char>(timestamp[10]) & 0xC0) == 0x80) return invalid();
  const std::string_view date = timestamp.substr(0, 10);
  // Dashes are checked only at positions 4 and 7 and refused anywhere else, so "12345-6-789" fails
  // because position 4 holds '5'.
  if (date[4] != '-' || date[7] != '-') return invalid();
  for (size_t i = 0; i < date.size(); ++i) {
    if (i != 4 && i != 7 && date[i] == '-') return invalid();
  }
  return std::string(date);
}

// Slices by fixed offsets (0–4, 5–7, 8–10), relying on the ten-byte layout parse_date checked.
std::tuple<std::string, std::string, std::string> split_date(std::string_view date) {
  return {std::string(date.substr(0, 4)), std::string(date.substr(5, 2)), std::string(date.substr(8, 2))};
}

}  // namespace tarv::log
