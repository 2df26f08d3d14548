/*
 * Filters, formats and writes log events, and feeds test captures. init builds one State from
 * TARV_LOG_LEVEL and NO_COLOR and publishes it through an atomic pointer. Until then every target
 * filters as "info", and lines go to stderr uncoloured. emit checks the filter, copies the event
 * into the live capture buffer under its mutex, and writes a formatted line through the spdlog
 * logger or with fwrite. Nested captures share one buffer through a depth count, and a capture
 * with a level lowers an atomic floor.
 */
#include "runtime/trace/subscriber.hpp"

#include "runtime/platform/time/rfc3339.hpp"
#include "runtime/util/env.hpp"
#include "runtime/util/outside_text.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace tarv::log {
namespace {

// By default there is one bare "info" directive for every target. logger stays null when the
// spdlog setup throws.
struct State {
  std::vector<Directive> directives{{"", Level::Info}};
  bool colour = true;
  std::shared_ptr<spdlog::logger> logger;
};

// The pointer is null until init publishes the State, which is never freed, so a pointer from
// state() stays valid.
std::atomic<State*> g_state{nullptr};
std::once_flag g_once;

std::mutex g_capture_mutex;
std::vector<Event>* g_capture = nullptr;  // guarded by g_capture_mutex
// The depth counts live Captures and is only changed under g_capture_mutex.
int g_capture_depth = 0;
// The lowest level a live capture asks for beyond the filter; above Error
// when none does.
constexpr int kNoFloor = static_cast<int>(Level::Error) + 1;
std::atomic<int> g_capture_floor{kNoFloor};

// Reads a level name; `off` leaves `out` empty. Returns false when the
// text names no level.
bool parse_level(std::string_view s, std::optional<Level>& out) {
  std::string l;
  // Lowering the case lets "WARN" and "Warn" match; "warning" is an alias of warn.
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static const std::pair<const char*, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"warning", Level::Warn}, {"error", Level::Error}};
  for (const auto& [name, level] : names) {
    if (l == name) {
      out = level;
      return true;
    }
  }
  if (l == "off") {
    out.reset();
    return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    // Targets may hold letters, digits, '_', ':', '-' and '.', so "tarv::serve" is valid and "a b"
    // is not.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

const State* state() { return g_state.load(std::memory_order_acquire); }

std::optional<Level> level_for(const std::vector<Directive>& ds, std::string_view target) {
  // The directive with the longest matching target prefix wins; a bare
  // level directive matches every target.
  const Directive* best = nullptr;
  for (const auto& d : ds) {
    // A directive "tarv" matches "tarv" and "tarv::serve" but not "tarvx", because the match must
    // end at the target's end or at "::".
    bool match = d.target.empty() ||
                 (target.substr(0, d.target.size()) == d.target &&
                  (target.size() == d.target.size() || target.substr(d.target.size(), 2) == "::"));
    // With ">=", the later of two equally long matches wins. So "info,warn" gives warn, since bare
    // directives all have length 0.
    if (match && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // If a filter has only targeted directives, every target none of them matches is off.
  if (!best) return std::nullopt;  // no directive: off (the default is "info" below)
  return best->level;
}

// Six fractional digits and "Z": the width is fixed so lines sort by time.
std::string now_text() {
  return platform::time::format_rfc3339(platform::time::now(), {6, true});
}

}  // namespace

std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  size_t pos = 0;
  // Empty pieces are skipped, so ",,info," parses. An empty text yields no directive and fails
  // below.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      std::optional<Level> lvl;
      if (parse_level(part, lvl)) {
        out.push_back({"", lvl});
      } else if (valid_target(part)) {
        // A bare target such as "tarv::serve" lets every level of that target through.
        out.push_back({std::string(part), Level::Trace});
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = trim(part.substr(0, eq));
      std::optional<Level> lvl;
      // "target=off" gives a directive with no level, which turns that target off.
      if (!parse_level(trim(part.substr(eq + 1)), lvl) || !valid_target(target)) return std::nullopt;
      out.push_back({std::string(target), lvl});
    }
    if (comma == text.size()) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Every value is data: written with its control characters escaped, so an
// event is one line and no terminal sequence comes from it, and cut past
// kFieldBytes; the colours are the subscriber's own.
std::string format_line(const Event& e, std::string_view now, bool colour) {
  // The names are padded to five characters so the messages line up.
  static constexpr const char* names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  static constexpr const char* colours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
  const int i = static_cast<int>(e.level);
  std::string line;
  line.reserve(64 + e.message.size());
  if (colour) {
    line += "\x1b[2m";
    line += now;
    line += "\x1b[0m ";
    line += colours[i];
    line += names[i];
    line += "\x1b[0m ";
  } else {
    line += now;
    line += ' ';
    line += names[i];
    line += ' ';
  }
  // The message and the field values are cut at kFieldBytes. Field names are escaped but not cut.
  line += util::bounded_text(e.message, kFieldBytes, util::TextEscape::Controls);
  for (const auto& f : e.fields) {
    line += ' ';
    if (colour) {
      line += "\x1b[3m";
      line += util::escape_text(f.name, util::TextEscape::Controls);
      line += "\x1b[0m\x1b[2m=\x1b[0m";
    } else {
      line += util::escape_text(f.name, util::TextEscape::Controls);
      line += '=';
    }
    line += util::bounded_text(f.value, kFieldBytes, util::TextEscape::Controls);
  }
  return line;
}

namespace {

bool passes_filter(Level level, std::string_view target) {
  const State* s = state();
  // Before init, every target filters as info.
  std::optional<Level> max = s ? level_for(s->directives, target) : std::optional<Level>(Level::Info);
  // A nullopt level, whether from "off" or from no matching directive, refuses every level.
  return max && level >= *max;
}

bool captured_anyway(Level level) {
  // At kNoFloor no level reaches this test's threshold, so nothing is captured beyond the filter.
  return static_cast<int>(level) >= g_capture_floor.load(std::memory_order_acquire);
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  return passes_filter(level, target) || captured_anyway(level);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  const bool write = passes_filter(level, target);
  // The Event is built only when it will be written or captured.
  if (!write && !captured_anyway(level)) return;
  Event e{level, std::string(target), std::string(message), std::vector<Field>(fields)};
  {
    std::lock_guard lock(g_capture_mutex);
    // Capturing comes before writing, so events the filter refuses still reach the capture.
    if (g_capture) g_capture->push_back(e);
  }
  if (!write) return;
  const State* s = state();
  std::string line = format_line(e, now_text(), s ? s->colour : false);
  if (s && s->logger) {
    // The pattern "%v" writes the line as it is. The logger's level is trace and it flushes every
    // line, so the info call only carries the text.
    s->logger->info(line);
  } else {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

namespace subscriber {

void init() {
  // call_once makes later calls no-ops, and concurrent callers wait for the first one to finish.
  std::call_once(g_once, [] {
    auto* s = new State();  // lives for the whole process
    if (auto v = env_entry("TARV_LOG_LEVEL")) {
      // A set but empty TARV_LOG_LEVEL, or any value that fails to parse, keeps the default
      // "info".
      if (auto ds = parse_filter(*v)) s->directives = std::move(*ds);
    }
    s->colour = !env_value("NO_COLOR");
    try {
      auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      s->logger = std::make_shared<spdlog::logger>("tarv", sink);
      s->logger->set_pattern("%v");
      s->logger->set_level(spdlog::level::trace);
      s->logger->flush_on(spdlog::level::trace);
    } catch (...) {
      s->logger.reset();  // fall back to plain writes on stderr
    }
    // This release store pairs with the acquire in state(), so a reader that sees the pointer also
    // sees the filled fields.
    g_state.store(s, std::memory_order_release);
  });
}

}  // namespace subscriber

Capture::Capture() : previous_floor_(g_capture_floor.load()) {
  std::lock_guard lock(g_capture_mutex);
  // Only the outermost capture creates the buffer. Inner ones share it, so events() returns
  // everything since the outermost began.
  if (g_capture_depth++ == 0) g_capture = new std::vector<Event>();
}

Capture::Capture(Level capture_from) : Capture() {
  // std::min means a capture can only lower the floor; the destructor puts back the value seen at
  // construction.
  g_capture_floor.store(std::min(previous_floor_, static_cast<int>(capture_from)), std::memory_order_release);
}

Capture::~Capture() {
  g_capture_floor.store(previous_floor_, std::memory_order_release);
  std::lock_guard lock(g_capture_mutex);
  // The last capture frees the buffer; events() returns empty from then on.
  if (--g_capture_depth == 0) {
    delete g_capture;
    g_capture = nullptr;
  }
}

std::vector<Event> Capture::events() const {
  std::lock_guard lock(g_capture_mutex);
  // A copy is returned, so callers can read it without holding the lock.
  return g_capture ? *g_capture : std::vector<Event>{};
}

std::vector<Event> Capture::find(Level level, std::string_view message) const {
  std::vector<Event> out;
  for (auto& e : events())
    if (e.level == level && e.message == message) out.push_back(e);
  return out;
}

}  // namespace tarv::log
