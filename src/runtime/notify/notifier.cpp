#include "runtime/notify/notifier.hpp"

#include <algorithm>

#include "runtime/util/outside_text.hpp"

namespace tarv::notify {

namespace {

// A value inserted into a notice, in Slack's markup: names are cut at
// kNoticeNameBytes, an error or reason gets what the notice has left.
std::string inserted(std::string_view value, std::size_t max) {
  return util::bounded_text(value, max, util::TextEscape::SlackMarkup);
}

std::string name_in_notice(std::string_view name) { return inserted(name, kNoticeNameBytes); }

// `head` followed by `detail`, cut so that the notice stays within kNoticeBytes.
std::string ending_with(std::string head, std::string_view detail) {
  head += inserted(detail, kNoticeBytes - std::min(head.size(), kNoticeBytes));
  return head;
}

struct Text {
  std::string operator()(const EvaluationFailed& e) const {
    return ending_with("[tarv] Asset `" + name_in_notice(e.asset) + "` evaluation failed: ", e.error);
  }
  std::string operator()(const Suspended& e) const {
    return ending_with("[tarv] Asset `" + name_in_notice(e.asset) + "` suspended: ", e.reason);
  }
  std::string operator()(const LockSkipped& e) const {
    return "[tarv] Asset `" + name_in_notice(e.asset) + "` sync skipped: lock for ref `" + name_in_notice(e.ref) +
           "` unavailable after retries";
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
