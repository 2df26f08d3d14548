// Requests of one process share connections: few connections for many
// requests, from one thread or several, a connection the server dropped
// replaced unseen, and a kept connection never used for a request it was
// not made for.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/http/client.hpp"
#include "support/env.hpp"
#include "support/https_fake.hpp"

namespace platform_http_reuse_test {

using namespace tarv::platform::http;
using tarv::test::HttpsFake;
using nlohmann::json;

namespace {

constexpr const char* kHost = "api.example.test";

json route(const std::string& method, const std::string& path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}

std::string body_of(const Client& client, const Request& request) {
  auto r = client.send_blocking(request);
  if (!r) return "error: " + r.error().display();
  return std::to_string(r->status) + " " + r->body;
}

}  // namespace

TEST(HttpConnectionReuse, RequestsOfEveryMethodShareOneConnection) {
  HttpsFake fake({kHost});
  fake.script({route("PUT", "/o", {{{"status", 200}}}), route("HEAD", "/o", {{{"status", 200}, {"body", "xyz"}}}),
               route("GET", "/o", {{{"status", 200}, {"body", "xyz"}}}),
               route("DELETE", "/o", {{{"status", 204}}}), route("GET", "/missing", {{{"status", 404}}})});
  Client client;
  const std::string url = "https://api.example.test/o";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(body_of(client, Request::put(url).body("v" + std::to_string(i), "text/plain")), "200 ");
    EXPECT_EQ(body_of(client, Request::head(url)), "200 ");
    EXPECT_EQ(body_of(client, Request::get(url)), "200 xyz");
    EXPECT_EQ(body_of(client, Request::get("https://api.example.test/missing")), "404 ");
    EXPECT_EQ(body_of(client, Request::del(url)), "204 ");
  }
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 50u);
  EXPECT_EQ(requests[45]["body"], "v9");  // each body arrived whole, on its own request
  EXPECT_EQ(fake.connections(), 1);
}

TEST(HttpConnectionReuse, ThreadsAtOnceGetTheirOwnAnswersOverFewConnections) {
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  HttpsFake fake({kHost});
  std::vector<json> routes;
  for (int t = 0; t < kThreads; ++t)
    routes.push_back(route("POST", "/t" + std::to_string(t), {{{"status", 200}, {"body", "answer " + std::to_string(t)}}}));
  fake.script(routes);
  Client client;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto request = Request::post("https://api.example.test/t" + std::to_string(t)).body("from " + std::to_string(t), "text/plain");
          got[t].push_back(body_of(client, request));
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(got[t], std::vector<std::string>(kEach, "200 answer " + std::to_string(t))) << "thread " << t;
  for (const auto& r : fake.requests()) EXPECT_EQ("/t" + r["body"].get<std::string>().substr(5), r["path"]);
  // At most one connection per thread at a time; far fewer than the 120
  // requests.
  EXPECT_LE(fake.connections(), kThreads);
}

// A server ends a kept connection when its keep-alive time runs out: after
// an answer, or just as the next request arrives on it. Either way the
// next request goes out on a new connection and succeeds.
TEST(HttpConnectionReuse, AConnectionTheServerEndedIsReplacedUnseen) {
  struct Case {
    const char* name;
    json responses;
    std::vector<std::string> answers;
    size_t received;
  };
  const std::vector<Case> cases = {
      {"closed after an answer",
       {{{"status", 200}, {"body", "1"}, {"close", true}}, {{"status", 200}, {"body", "2"}}},
       {"200 1", "200 2", "200 2"},
       3},
      {"closed on the next request, unanswered",
       {{{"status", 200}, {"body", "1"}}, {{"drop", true}}, {{"status", 200}, {"body", "3"}}},
       {"200 1", "200 3", "200 3"},
       4},
  };
  for (const auto& c : cases) {
    HttpsFake fake({kHost});
    fake.script({route("GET", "/k", c.responses)});
    Client client;
    std::vector<std::string> answers;
    for (size_t i = 0; i < c.answers.size(); ++i) answers.push_back(body_of(client, Request::get("https://api.example.test/k")));
    EXPECT_EQ(answers, c.answers) << c.name;
    EXPECT_EQ(fake.requests().size(), c.received) << c.name;
    EXPECT_EQ(fake.connections(), 2) << c.name;
  }
}

// A kept connection is used again only for the host, connect-to target
// and trusted CA it was made with.
TEST(HttpConnectionReuse, AKeptConnectionServesOnlyWhatItWasMadeFor) {
  HttpsFake first({kHost});
  first.script({route("GET", "/who", {{{"status", 200}, {"body", "first"}}})});
  Client client(ClientOptions{std::chrono::seconds(5), std::chrono::seconds(10)});
  const auto who = Request::get("https://api.example.test/who");
  EXPECT_EQ(body_of(client, who), "200 first");
  {
    // The same host sent elsewhere, trusting another CA.
    HttpsFake second({kHost});
    second.script({route("GET", "/who", {{{"status", 200}, {"body", "second"}}})});
    EXPECT_EQ(body_of(client, who), "200 second");
    EXPECT_EQ(second.requests().size(), 1u);
  }
  {
    // The CA that verified the open connection is no longer trusted.
    tarv::test::ScopedEnv no_ca("SSL_CERT_FILE", nullptr);
    auto r = client.send_blocking(who);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, HttpError::Code::Transport);
  }
  {
    // Another host name sent to the same place: its certificate does not
    // name that host.
    const std::string to = "other.example.test:443:127.0.0.1:" + std::to_string(first.port());
    tarv::test::ScopedEnv other("TARV_HTTP_CONNECT_TO", to.c_str());
    auto r = client.send_blocking(Request::get("https://other.example.test/who"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, HttpError::Code::Transport);
  }
  EXPECT_EQ(body_of(client, who), "200 first");
  const auto served = first.requests();
  ASSERT_EQ(served.size(), 2u);
  // The first connection, used again. (The fake counts the refused host's
  // connection too: its handshake succeeds before the client checks the
  // name in the certificate.)
  EXPECT_EQ(served[1]["connection"], 1);
}

// A process forked by a host (Python's multiprocessing) after requests
// must not write on the parent's connections: it makes its own.
TEST(HttpConnectionReuse, AForkedProcessLeavesItsParentsConnectionsAlone) {
  HttpsFake fake({kHost});
  fake.script({route("GET", "/k", {{{"status", 200}, {"body", "ok"}}})});
  Client client;
  const auto request = Request::get("https://api.example.test/k");
  ASSERT_EQ(body_of(client, request), "200 ok");
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body_of(client, request) == "200 ok" ? 0 : 1);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(body_of(client, request), "200 ok");
  std::vector<int> connections;
  for (const auto& r : fake.requests()) connections.push_back(r["connection"].get<int>());
  EXPECT_EQ(connections, (std::vector<int>{1, 2, 1}));
}

}  // namespace platform_http_reuse_test
