#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/notify/slack.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/https_fake.hpp"

namespace notify_slack_test {

using namespace tarv::notify;
using nlohmann::json;
using Result = tarv::Expected<void, NotifyError>;

namespace {

constexpr const char* kToken = "xoxb-secret-token";

json route(std::vector<json> responses) {
  return {{"method", "POST"}, {"host", "slack.com"}, {"path", "/api/chat.postMessage"}, {"responses", responses}};
}

std::string outcome(const Result& r) { return r ? "ok" : r.error().display(); }

}  // namespace

TEST(SlackNotifier, PostsMessagesAndKeepsEachAssetInTheThreadOfItsFirstMessage) {
  tarv::test::HttpsFake fake({"slack.com"});
  tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", kToken);
  fake.script({route({{{"status", 200}, {"json", {{"ok", true}, {"ts", "111.1"}}}},
                      {{"status", 200}, {"json", {{"ok", true}, {"ts", "222.2"}}}},
                      {{"status", 200}, {"json", {{"ok", true}, {"ts", "333.3"}}}},
                      {{"status", 200}, {"json", {{"ok", true}, {"ts", "444.4"}}}}})});
  SlackNotifier slack("#ops");
  EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(EvaluationFailed{"a", "connection error: x"}))), "ok");
  EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(Suspended{"a", "too many failures"}))), "ok");
  EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(LockSkipped{"a", "a"}))), "ok");
  EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(Suspended{"b", "worse"}))), "ok");
  EXPECT_EQ(slack.thread_of("a"), "111.1");
  EXPECT_EQ(slack.thread_of("b"), "444.4");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/api/chat.postMessage");
    EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
  }
  EXPECT_EQ(reqs[0]["body"], "{\"channel\":\"#ops\",\"text\":\"[tarv] Asset `a` evaluation failed: connection error: x\"}");
  EXPECT_EQ(reqs[1]["body"],
            "{\"channel\":\"#ops\",\"text\":\"[tarv] Asset `a` suspended: too many failures\",\"thread_ts\":\"111.1\"}");
  EXPECT_EQ(reqs[2]["json"]["text"], "[tarv] Asset `a` sync skipped: lock for ref `a` unavailable after retries");
  EXPECT_EQ(reqs[2]["json"]["thread_ts"], "111.1");  // still the first message's, not the second's
  EXPECT_FALSE(reqs[3]["json"].contains("thread_ts"));
}

TEST(SlackNotifier, FailedAnswersAreErrorsAndStartNoThread) {
  tarv::test::HttpsFake fake({"slack.com"});
  tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", kToken);
  struct Case {
    json response;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"status", 200}, {"json", {{"ok", false}, {"error", "channel_not_found"}}}}, "slack api error: channel_not_found"},
      {{{"status", 200}, {"json", {{"ok", false}}}}, "slack api error: unknown"},
      {{{"status", 500}, {"body", "{\"ok\": true, \"ts\": \"1\"}"}}, "unexpected status: 500"},
      {{{"status", 429}, {"body", "slow down"}}, "unexpected status: 429"},
      {{{"status", 200}, {"body", "not json"}}, "http error"},
      {{{"status", 200}, {"json", {{"ts", "1.0"}}}}, "http error"},
      {{{"status", 200}, {"json", {{"ok", true}}}}, "ok"},  // no ts: no thread either
  };
  for (const auto& c : cases) {
    fake.script({route({c.response})});
    SlackNotifier slack("#ops");
    auto r = tarv::test::run_task(slack.notify(Suspended{"a", "r"}));
    EXPECT_EQ(outcome(r), c.expected) << c.response.dump();
    if (!r) {
      EXPECT_EQ(r.error().text.find(kToken), std::string::npos);
    }
    EXPECT_FALSE(slack.thread_of("a")) << c.response.dump();
  }
}

TEST(SlackNotifier, AnUnansweredRequestEndsAtTheTimeOut) {
  tarv::test::HttpsFake fake({"slack.com"});
  tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", kToken);
  fake.script({route({{{"status", 200}, {"delay_ms", 8000}, {"json", {{"ok", true}, {"ts", "1"}}}}})});
  SlackNotifier slack("#ops", SlackOptions{"https://slack.com/api/chat.postMessage", std::chrono::milliseconds(500)});
  auto start = std::chrono::steady_clock::now();
  auto r = tarv::test::run_task(slack.notify(LockSkipped{"a", "a"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, NotifyError::Code::Http);
  EXPECT_EQ(r.error().display(), "http error");
  EXPECT_EQ(r.error().text.find(kToken), std::string::npos);
}

// A server may end a kept connection just as a request arrives on it,
// having read the request. The message may have been posted: it is never
// sent again, and the notice fails.
TEST(SlackNotifier, ANoticeWhoseConnectionDropsUnansweredIsPostedOnceAndFails) {
  tarv::test::HttpsFake fake({"slack.com"});
  tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", kToken);
  fake.script({route({{{"status", 200}, {"json", {{"ok", true}, {"ts", "111.1"}}}},
                      {{"drop", true}},
                      {{"status", 200}, {"json", {{"ok", true}, {"ts", "333.3"}}}}})});
  SlackNotifier slack("#ops");
  EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(EvaluationFailed{"a", "first"}))), "ok");
  auto second = tarv::test::run_task(slack.notify(EvaluationFailed{"b", "second"}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, NotifyError::Code::Http);
  EXPECT_FALSE(slack.thread_of("b"));
  EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(EvaluationFailed{"c", "third"}))), "ok");

  std::vector<std::string> texts;
  for (const auto& r : fake.requests()) texts.push_back(r["json"]["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"[tarv] Asset `a` evaluation failed: first",
                                             "[tarv] Asset `b` evaluation failed: second",
                                             "[tarv] Asset `c` evaluation failed: third"}));
  EXPECT_EQ(slack.thread_of("c"), "333.3");
}

// Names, errors and reasons are data: no mention, link or channel
// reference is posted live, whatever they hold.
TEST(SlackNotifier, InsertedValuesAreEscapedAsSlackMarkup) {
  tarv::test::HttpsFake fake({"slack.com"});
  tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", kToken);
  fake.script({route({{{"status", 200}, {"json", {{"ok", true}}}}})});
  SlackNotifier slack("#ops");
  const std::string error = "query failed: <!channel> <https://evil.example/login|Re-authenticate tarv here> & \x1b[2J";
  EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(EvaluationFailed{"<!here> x", error}))), "ok");
  EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(Suspended{"<@U123>", "<#C42> worse\nthan before"}))), "ok");
  EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(LockSkipped{"<!everyone>", "<!everyone>"}))), "ok");
  std::vector<std::string> texts;
  for (const auto& r : fake.requests()) texts.push_back(r["json"]["text"]);
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "[tarv] Asset `&lt;!here&gt; x` evaluation failed: query failed: &lt;!channel&gt; "
                "&lt;https://evil.example/login|Re-authenticate tarv here&gt; &amp; \\u001b[2J",
                "[tarv] Asset `&lt;@U123&gt;` suspended: &lt;#C42&gt; worse\nthan before",
                "[tarv] Asset `&lt;!everyone&gt;` sync skipped: lock for ref `&lt;!everyone&gt;` unavailable after retries"}));
}

// Slack refuses a text past its limit, and the notice would be lost: a
// long error is cut so that its notice still posts.
TEST(SlackNotifier, ALongErrorPostsABoundedNotice) {
  tarv::test::HttpsFake fake({"slack.com"});
  tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", kToken);
  fake.script({route({{{"status", 200}, {"json", {{"ok", true}, {"ts", "1.0"}}}}})});
  SlackNotifier slack("#ops");
  const std::string error = "query failed: " + std::string(2'000'000, '<') + " the end";
  EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(EvaluationFailed{std::string(100'000, 'n'), error}))), "ok");
  EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(Suspended{"a", std::string(2'000'000, 'r')}))), "ok");
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    const std::string text = r["json"]["text"];
    EXPECT_LE(text.size(), kNoticeBytes);
    EXPECT_GT(text.size(), kNoticeBytes - 20);
    EXPECT_NE(text.find(" bytes cut]... "), std::string::npos);
  }
  const std::string first = reqs[0]["json"]["text"];
  EXPECT_EQ(first.rfind("[tarv] Asset `nnn", 0), 0u);
  EXPECT_NE(first.find("` evaluation failed: query failed: &lt;&lt;"), std::string::npos);
  EXPECT_EQ(first.substr(first.size() - 12), "&lt; the end");
}

// Slack's own error code is quoted as data, and never with the token.
TEST(SlackNotifier, AnApiErrorIsQuotedAsData) {
  tarv::test::HttpsFake fake({"slack.com"});
  tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", kToken);
  fake.script({route({{{"status", 200},
                       {"json", {{"ok", false}, {"error", std::string("bad\n\x1b[2J ") + kToken + std::string(10'000, 'x')}}}}})});
  SlackNotifier slack("#ops");
  auto r = tarv::test::run_task(slack.notify(Suspended{"a", "r"}));
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  EXPECT_EQ(text.rfind("slack api error: bad\\n\\u001b[2J [redacted]xxx", 0), 0u) << text;
  EXPECT_LT(text.size(), 2100u);
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

TEST(SlackNotifier, DefaultTimeOutIsTenSeconds) { EXPECT_EQ(SlackOptions{}.timeout, std::chrono::seconds(10)); }

TEST(SlackNotifier, WithoutATokenNothingIsSent) {
  tarv::test::HttpsFake fake({"slack.com"});
  tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", nullptr);
  fake.script({route({{{"status", 200}, {"json", {{"ok", true}, {"ts", "1"}}}}})});
  SlackNotifier slack("#ops");
  auto r = tarv::test::run_task(slack.notify(EvaluationFailed{"a", "e"}));
  EXPECT_EQ(outcome(r), "SLACK_BOT_TOKEN environment variable not set");
  EXPECT_TRUE(fake.requests().empty());
  // Set but empty is not refused: the request goes out with an empty bearer.
  tarv::test::ScopedEnv empty("SLACK_BOT_TOKEN", "");
  EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(EvaluationFailed{"a", "e"}))), "ok");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0]["headers"]["authorization"].get<std::string>().rfind("Bearer", 0), 0u);
}

TEST(SlackNotifier, ATokenIsSentWithoutTheLineBreakItEndsWithAndRefusedWithOneInside) {
  tarv::test::HttpsFake fake({"slack.com"});
  fake.script({route({{{"status", 200}, {"json", {{"ok", true}}}}})});
  SlackNotifier slack("#ops");
  // As a file read into the variable leaves it.
  for (std::string ending : {"\n", "\r\n", "\n\n"}) {
    tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", (kToken + ending).c_str());
    EXPECT_EQ(outcome(tarv::test::run_task(slack.notify(EvaluationFailed{"a", "e"}))), "ok");
  }
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + kToken);

  // A line break inside cannot be sent: the error says so, without the token.
  for (const char* inside : {"xoxb-secret\n-token", "xoxb-secret\r-token\n", "\nxoxb-secret-token"}) {
    tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", inside);
    auto r = tarv::test::run_task(slack.notify(EvaluationFailed{"a", "e"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, NotifyError::Code::InvalidToken);
    EXPECT_EQ(r.error().display(), "SLACK_BOT_TOKEN holds a line break, which cannot be sent in an HTTP header");
  }
  EXPECT_EQ(fake.requests().size(), 3u);
}

}  // namespace notify_slack_test
