// The Slack notifier: posts each event to one channel with the Web API
// method chat.postMessage, and keeps later messages about an asset in the
// thread of the first one posted successfully during this run.
//
// The bot token is read from SLACK_BOT_TOKEN on every call (unset, or not
// valid UTF-8: MissingToken, nothing sent), without the line breaks it ends
// with (one left inside it: InvalidToken, nothing sent); it goes only into
// the Authorization header and never into a log line or an error text. Every
// request is bounded by a total time-out (10 s by default), so a caller
// that awaits a notification is never held longer. Nothing is retried,
// and a message is posted at most once: each request goes on a connection
// of its own, so a connection that drops after the request went out fails
// the notice rather than having it sent again on another.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/notify/notifier.hpp"

namespace tarv::notify {

// What can be told of SLACK_BOT_TOKEN without asking Slack when it is not
// a plain token: unset, not valid UTF-8 or holding a line break (notices
// are not sent), or empty (each notice is still posted, with an empty
// bearer token, which Slack refuses). Nothing for a plain token. Never
// holds the token itself.
struct BotTokenNote {
  bool still_posted = false;
  std::string text;  // "SLACK_BOT_TOKEN is not set", "... is empty", ...
};
std::optional<BotTokenNote> bot_token_note();

struct SlackOptions {
  std::string api_url = "https://slack.com/api/chat.postMessage";
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

class SlackNotifier : public Notifier {
 public:
  explicit SlackNotifier(std::string channel, SlackOptions options = {})
      : channel_(std::move(channel)), options_(std::move(options)) {}

  async::Task<Expected<void, NotifyError>> notify(NotifyEvent event) override;

  // The thread timestamp kept for an asset, if any.
  std::optional<std::string> thread_of(const std::string& asset) const;

 private:
  std::string channel_;
  SlackOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> threads_;  // asset -> ts of its first message
};

}  // namespace tarv::notify
