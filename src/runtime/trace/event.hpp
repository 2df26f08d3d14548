// Structured log events: a level, a target, a fixed message and named
// fields. One process-wide subscriber (subscriber.hpp) writes them.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// True when an event of this level and target passes the filter, or a
// live Capture asks for events of that level.
bool enabled(Level level, std::string_view target);

// Emits one event (a no-op when the filter refuses it).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}

// Test hook: while a capture is alive, every event that passes the
// filter is also handed to it (in addition to standard error). A capture
// made with a level also takes the events of that level and above that
// the filter refuses (those are not written).
class Capture {
 public:
  Capture();
  explicit Capture(Level capture_from);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Event> events() const;
  // Events of the given level whose message equals `message`.
  std::vector<Event> find(Level level, std::string_view message) const;

 private:
  int previous_floor_;
};

}  // namespace tarv::log
