// Notifications to people about what the server did: an evaluation that
// failed, an asset that was suspended, a sync given up for its lock.
// Best effort: callers log a failure as a warning and carry on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "runtime/async/awaitable.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::notify {

struct EvaluationFailed {
  std::string asset;
  std::string error;  // the evaluation error's display text
};

struct Suspended {
  std::string asset;
  std::string reason;
};

struct LockSkipped {
  std::string asset;
  std::string ref;  // the sync lock that stayed taken (the asset's name)
};

using NotifyEvent = std::variant<EvaluationFailed, Suspended, LockSkipped>;

// The longest text of a notice, in bytes: well inside what Slack takes.
inline constexpr std::size_t kNoticeBytes = 3500;
// The most bytes of a notice an asset or lock name takes.
inline constexpr std::size_t kNoticeNameBytes = 300;

// The message text of an event, e.g. "[tarv] Asset `a` suspended: why".
// Every inserted value is escaped for Slack's markup ("&", "<" and ">" as
// entities), so no mention or link comes from a name or an error, and cut
// with a mark where it is too long: the text is at most kNoticeBytes.
std::string message_text(const NotifyEvent& event);

// The asset an event is about.
const std::string& event_asset(const NotifyEvent& event);

struct NotifyError {
  enum class Code {
    Http,              // "http error" (the transport's own text is kept, not shown)
    UnexpectedStatus,  // "unexpected status: {}"
    MissingToken,      // "SLACK_BOT_TOKEN environment variable not set"
    Api,               // "slack api error: {}"
    InvalidToken,      // "SLACK_BOT_TOKEN holds a line break, which cannot be sent in an HTTP header"
  };
  Code code = Code::Http;
  std::uint16_t status = 0;  // UnexpectedStatus
  std::string text;          // Api: the service's error code; Http: the transport's message

  static NotifyError http(std::string detail) { return {Code::Http, 0, std::move(detail)}; }
  static NotifyError unexpected_status(std::uint16_t s) { return {Code::UnexpectedStatus, s, {}}; }
  static NotifyError missing_token() { return {Code::MissingToken, 0, {}}; }
  static NotifyError api(std::string error) { return {Code::Api, 0, std::move(error)}; }
  static NotifyError invalid_token() { return {Code::InvalidToken, 0, {}}; }

  std::string display() const;
};

// The notification interface, shared (shared_ptr) between every task of
// a server run and called from several of them at once.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Sends one notification; the returned task owns everything it needs
  // (the event is taken by value).
  virtual async::Task<Expected<void, NotifyError>> notify(NotifyEvent event) = 0;
};

}  // namespace tarv::notify
