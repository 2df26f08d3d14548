/*
 * Posts each notice to Slack's chat.postMessage and keeps later notices about an asset in one
 * thread. Each notify call reads the token, builds a JSON body of channel, message text and, when
 * one is recorded, the asset's thread_ts, then sends a single POST with the configured time-out.
 * The answer is checked strictly before its `ok`, `ts` and `error` are used, and the `ts` of the
 * first successful post per asset goes into threads_ under mu_, because several tasks call notify
 * at once. bot_token_note runs the same token checks to report a problem without sending anything.
 */
#include "runtime/notify/slack.hpp"

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/platform/http/client.hpp"
#include "runtime/platform/json/strict.hpp"
#include "runtime/util/env.hpp"
#include "runtime/util/outside_text.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::notify {

namespace http = platform::http;

namespace {

// The token without the line breaks it ends with when it was read from a
// file ("xoxb-...\n"): a token holds none, and none can be sent in a header.
Expected<std::string, NotifyError> bot_token() {
  const auto v = env_entry("SLACK_BOT_TOKEN");
  if (!v || !util::is_valid_utf8(*v)) return fail(NotifyError::missing_token());
  std::string_view token(*v);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.remove_suffix(1);
  if (token.find_first_of("\r\n") != std::string_view::npos) return fail(NotifyError::invalid_token());
  return std::string(token);
}

struct SlackAnswer {
  bool ok = false;
  std::optional<std::string> ts;
  std::optional<std::string> error;
};

// Absent, null and non-string values all give nullopt; read_answer has already refused a
// non-string `ts` or `error`, so here only absence or null reach that branch.
std::optional<std::string> optional_text(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Any answer that is not valid JSON, not an object or lacks a boolean `ok` is reported as an Http
// error with a short description, never as an Api error.
Expected<SlackAnswer, NotifyError> read_answer(const std::string& text) {
  auto body = platform::json::parse_strict(text);
  if (!body) return fail(NotifyError::http("invalid answer: " + body.error()));
  if (!body->is_object()) return fail(NotifyError::http("invalid answer: not an object"));
  auto ok = body->find("ok");
  if (ok == body->end() || !ok->is_boolean()) return fail(NotifyError::http("invalid answer: no boolean `ok`"));
  // Both optional keys are type-checked before the answer is built, so a malformed `ts` cannot end
  // up recorded as a thread.
  for (const char* key : {"ts", "error"}) {
    auto it = body->find(key);
    if (it != body->end() && !it->is_null() && !it->is_string()) {
      return fail(NotifyError::http(std::string("invalid answer: `") + key + "` is not a string"));
    }
  }
  return SlackAnswer{ok->get<bool>(), optional_text(*body, "ts"), optional_text(*body, "error")};
}

}  // namespace

// The unset and non-UTF-8 cases are checked first so each gets its own text; bot_token would
// report both as MissingToken, so the only failure left for it here is InvalidToken.
std::optional<BotTokenNote> bot_token_note() {
  const auto v = env_entry("SLACK_BOT_TOKEN");
  if (!v) return BotTokenNote{false, "SLACK_BOT_TOKEN is not set"};
  if (!util::is_valid_utf8(*v)) return BotTokenNote{false, "SLACK_BOT_TOKEN is not valid UTF-8"};
  auto token = bot_token();
  if (!token) return BotTokenNote{false, token.error().display()};
  // A value of only line breaks, such as "\n", also ends up empty here and is still posted.
  if (token->empty())
    return BotTokenNote{true, "SLACK_BOT_TOKEN is empty: every notice is posted with an empty bearer token, which "
                              "Slack refuses; each refusal is logged as \"notification failed\""};
  return std::nullopt;
}

std::optional<std::string> SlackNotifier::thread_of(const std::string& asset) const {
  std::lock_guard lock(mu_);
  auto it = threads_.find(asset);
  if (it == threads_.end()) return std::nullopt;
  return it->second;
}

async::Task<Expected<void, NotifyError>> SlackNotifier::notify(NotifyEvent event) {
  auto token = bot_token();
  if (!token) co_return fail(std::move(token).error());
  // Copied because event_asset returns a reference into `event`, and the name is needed again
  // after the answer arrives.
  const std::string asset = event_asset(event);
  nlohmann::ordered_json body;
  body["channel"] = channel_;
  body["text"] = message_text(event);
  // The thread is looked up before sending, so two first notices for one asset running together
  // can both post outside any thread; emplace below then keeps whichever answer is recorded first.
  if (auto ts = thread_of(asset)) body["thread_ts"] = *ts;

  http::Request request = http::Request::post(options_.api_url);
  request.bearer(*token);
  request.json(body);
  request.timeout(options_.timeout);
  request.connect_timeout(options_.timeout);
  // One attempt on a connection of its own, so a request whose connection drops is not sent a
  // second time.
  request.send_once();
  http::Client client;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(NotifyError::http(response.error().display()));
  // A non-success HTTP status is reported with just the status code; the body is not read.
  if (!response->success()) co_return fail(NotifyError::unexpected_status(static_cast<std::uint16_t>(response->status)));
  auto answer = read_answer(response->body);
  if (!answer) co_return fail(std::move(answer).error());
  // Slack's error code is quoted as data.
  if (!answer->ok) co_return fail(NotifyError::api(util::quote_answer(answer->error.value_or("unknown"), {*token})));
  if (answer->ts) {
    std::lock_guard lock(mu_);
    // emplace leaves an existing entry untouched, so an asset keeps the thread of its first
    // successful message.
    threads_.emplace(asset, *answer->ts);  // an existing thread is kept
  }
  co_return Expected<void, NotifyError>();
}

}  // namespace tarv::notify
