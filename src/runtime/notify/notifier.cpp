#include "runtime/notify/notifier.hpp"

namespace tarv::notify {

namespace {

struct Text {
  std::string operator()(const EvaluationFailed& e) const {
    return "[tarv] Asset `" + e.asset + "` evaluation failed: " + e.error;
  }
  std::string operator()(const Suspended& e) const { return "[tarv] Asset `" + e.asset + "` suspended: " + e.reason; }
  std::string operator()(const LockSkipped& e) const {
    return "[tarv] Asset `" + e.asset + "` sync skipped: lock for ref `" + e.ref + "` unavailable after retries";
  }
};

}  // namespace

std::string message_text(const NotifyEvent& event) { return std::visit(Text{}, event); }

const std::string& event_asset(const NotifyEvent& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.asset; }, event);
}

std::string NotifyError::display() const {
  switch (code) {
    case Code::Http: return "http error";
    case Code::UnexpectedStatus: return "unexpected status: " + std::to_string(status);
    case Code::MissingToken: return "SLACK_BOT_TOKEN environment variable not set";
    case Code::Api: return "slack api error: " + text;
    case Code::InvalidToken: return "SLACK_BOT_TOKEN holds a line break, which cannot be sent in an HTTP header";
  }
  return "http error";
}

}  // namespace tarv::notify
