#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <chrono>

#include "runtime/async/runtime.hpp"
#include "runtime/platform/http/client.hpp"
#include "runtime/platform/http/url.hpp"
#include "support/https_fake.hpp"

namespace platform_http_test {

using namespace tarv::platform::http;
using tarv::test::HttpsFake;
using nlohmann::json;
using tarv::Expected;
namespace asio = boost::asio;

namespace {

constexpr const char* kHost = "api.example.test";

json route(const std::string& method, const std::string& path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}

// block_on needs a default-constructible result: wrap the Expected.
tarv::async::Task<std::optional<Expected<Response, HttpError>>> send_async(Client client, Request req) {
  auto r = co_await client.send(std::move(req));
  co_return r;
}

tarv::async::Task<bool> wait_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
  co_return true;
}

// Races a request against a short timer; reports whether the request won.
tarv::async::Task<bool> request_wins_race(Client client, Request req) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (send_async(client, std::move(req)) || wait_ms(100));
  co_return winner.index() == 0;
}

}  // namespace

TEST(HttpClient, PostsJsonWithBearerAndReadsTheAnswer) {
  HttpsFake fake({kHost});
  fake.script({route("POST", "/v1/things",
                     {{{"status", 201}, {"json", {{"ok", true}}}, {"headers", {{"X-Trace", "abc"}}}}})});
  Client client;
  auto r = client.send_blocking(
      Request::post("https://api.example.test/v1/things?x=1").bearer("tok").json(json{{"a", 1}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 201);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->header("x-trace"), "abc");
  EXPECT_EQ(r->json().value(), (json{{"ok", true}}));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["host"], kHost);
  EXPECT_EQ(reqs[0]["path"], "/v1/things?x=1");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["body"], R"({"a":1})");
}

TEST(HttpClient, FormFieldsKeepOrderAndAreEncoded) {
  HttpsFake fake({kHost});
  Client client;
  auto r = client.send_blocking(Request::post("https://api.example.test/token")
                                    .form({{"z", "a b&c=d"}, {"a", "ü/+"}, {"m", ""}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);  // no route: the fake's own answer
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0]["form"], (json::array({{"z", "a b&c=d"}, {"a", "ü/+"}, {"m", ""}})));
}

TEST(HttpClient, MultipartPartsInOrderWithTheirTypes) {
  HttpsFake fake({kHost});
  Client client;
  std::string data = "{\"a\":1}\n{\"a\":2}\n";
  auto r = client.send_blocking(Request::post("https://api.example.test/upload")
                                    .multipart({{"metadata", R"({"k":"v"})", "application/json", std::nullopt},
                                                {"data", data, "application/octet-stream", std::nullopt}}));
  ASSERT_TRUE(r);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["content-type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u);
  auto parts = reqs[0]["multipart"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["name"], "metadata");
  EXPECT_EQ(parts[0]["content_type"], "application/json");
  EXPECT_EQ(parts[0]["data"], R"({"k":"v"})");
  EXPECT_TRUE(parts[0]["filename"].is_null());
  EXPECT_EQ(parts[1]["name"], "data");
  EXPECT_EQ(parts[1]["content_type"], "application/octet-stream");
  EXPECT_EQ(parts[1]["data"], data);
}

// A file part whose file cannot be read fails unsent, naming the file
// with its bidi control escaped.
TEST(HttpClient, AnUnreadableFilePartFailsNamingTheFile) {
  HttpsFake fake({kHost});
  Client client;
  const std::filesystem::path missing = "/nonexistent/ab\u202ecd.jsonl";
  auto r = client.send_blocking(Request::post("https://api.example.test/upload")
                                    .multipart({{"data", "", "application/octet-stream", "x.jsonl", missing}}));
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  EXPECT_NE(text.find("cannot read /nonexistent/ab\\u202ecd.jsonl"), std::string::npos) << text;
  EXPECT_EQ(text.find("\u202e"), std::string::npos) << text;
  EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpClient, ErrorStatusIsAnAnswerAndBodiesDecodeStrictly) {
  HttpsFake fake({kHost});
  fake.script({route("GET", "/text", {{{"status", 500}, {"body", "broken"}}}),
               route("GET", "/dup", {{{"status", 200}, {"body", R"({"a":1,"a":2})"}}})});
  Client client;
  auto text = client.send_blocking(Request::get("https://api.example.test/text"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 500);
  EXPECT_EQ(text->status_line(), "500 Internal Server Error");
  EXPECT_EQ(text->body, "broken");
  auto not_json = text->json();
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().code, HttpError::Code::Decode);
  EXPECT_EQ(not_json.error().display().rfind("error decoding response body: ", 0), 0u);
  auto dup = client.send_blocking(Request::get("https://api.example.test/dup"))->json();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display().rfind("error decoding response body: duplicate field `a`", 0), 0u);
}

// The limit counts the decoded body: a few kilobytes of gzip that expand
// to megabytes end the transfer with TooLarge once they pass it.
TEST(HttpClient, AnswersPastTheSizeLimitAfterDecodingFail) {
  HttpsFake fake({kHost});
  const int kRepeat = (4 << 20) / 16;  // 4 MiB of a 16-byte text
  fake.script({route("GET", "/zip", {{{"status", 200}, {"body", "0123456789abcdef"}, {"repeat", kRepeat}, {"gzip", true}}})});
  struct Case {
    std::optional<std::size_t> request_limit;
    std::size_t client_limit;
    bool fits;
  } cases[] = {
      {std::size_t{1} << 20, std::size_t{64} << 20, false},  // the request's own limit
      {std::nullopt, std::size_t{1} << 20, false},           // the client's
      {std::size_t{4} << 20, std::size_t{1} << 20, true},    // exactly the limit
  };
  for (const auto& c : cases) {
    Request req = Request::get("https://api.example.test/zip");
    if (c.request_limit) req.max_body(*c.request_limit);
    ClientOptions options;
    options.max_body_bytes = c.client_limit;
    auto r = Client(options).send_blocking(req);
    if (c.fits) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->body.size(), std::size_t{4} << 20);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, HttpError::Code::TooLarge);
    EXPECT_EQ(r.error().display(), "error reading response body for url (https://api.example.test/zip): "
                                   "the answer is larger than 1048576 bytes");
  }
  ASSERT_EQ(fake.requests().size(), 3u);
  EXPECT_NE(fake.requests()[0]["headers"].value("accept-encoding", "").find("gzip"), std::string::npos);
}

TEST(HttpClient, TotalTimeOutEndsASlowAnswer) {
  HttpsFake fake({kHost});
  fake.script({route("GET", "/slow", {{{"status", 200}, {"delay_ms", 3000}}})});
  Client client(ClientOptions{std::chrono::seconds(5), std::chrono::milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  auto r = client.send_blocking(Request::get("https://api.example.test/slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, HttpError::Code::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A per-request time-out overrides the client's.
  auto quick = Client().send_blocking(Request::get("https://api.example.test/slow").timeout(std::chrono::milliseconds(200)));
  ASSERT_FALSE(quick);
  EXPECT_EQ(quick.error().code, HttpError::Code::Timeout);
}

TEST(HttpClient, CertificatesAreCheckedAgainstTheConfiguredCa) {
  HttpsFake fake({kHost});
  Client client;
  {
    // The system store does not know the test CA.
    tarv::test::ScopedEnv no_ca("SSL_CERT_FILE", nullptr);
    auto r = client.send_blocking(Request::get("https://api.example.test/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, HttpError::Code::Transport);
  }
  {
    // A host name the certificate does not carry.
    tarv::test::ScopedEnv other("TARV_HTTP_CONNECT_TO", ("other.example.test:443:127.0.0.1:" + std::to_string(fake.port())).c_str());
    auto r = client.send_blocking(Request::get("https://other.example.test/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, HttpError::Code::Transport);
  }
  EXPECT_TRUE(client.send_blocking(Request::get("https://api.example.test/")));
}

TEST(HttpClient, BadUrlsAndRefusedConnections) {
  Client client(ClientOptions{std::chrono::seconds(2), std::chrono::seconds(2)});
  for (const char* url : {"not a url", "ftp://example.test/x", "file:///etc/passwd"}) {
    auto r = client.send_blocking(Request::get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().code, HttpError::Code::InvalidUrl) << url << ": " << r.error().display();
  }
  // Port 1 on the loopback refuses at once.
  tarv::test::ScopedEnv to("TARV_HTTP_CONNECT_TO", "down.example.test:443:127.0.0.1:1");
  auto r = client.send_blocking(Request::get("https://down.example.test/x?sig=secret"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, HttpError::Code::Transport);
  EXPECT_NE(r.error().display().find("https://down.example.test/x"), std::string::npos);
  EXPECT_EQ(r.error().display().find("secret"), std::string::npos);
}

// A line break in a header value would end the header early and let the
// rest of the value become a header of its own.
TEST(HttpClient, HeadersThatWouldBreakTheRequestHeadAreRefusedUnsent) {
  HttpsFake fake({kHost});
  fake.script({route("GET", "/x", {{{"status", 200}}})});
  Client client;
  struct Case {
    std::string name, value, message;
  };
  const std::string broken = "invalid value of HTTP header 'Authorization': it holds a line break or NUL character";
  const Case cases[] = {
      {"Authorization", "Token abc\r\nX-Injected: yes", broken},
      {"Authorization", "Token abc\nX-Injected: yes", broken},
      {"Authorization", "Token abc\rX-Injected: yes", broken},
      {"Authorization", std::string("Token abc\0X-Injected: yes", 25), broken},
      {"X-Injected: yes\r\nAuthorization", "t", "invalid HTTP header name"},
      {"X-A:B", "t", "invalid HTTP header name"},
      {"", "t", "invalid HTTP header name"},
  };
  for (const auto& c : cases) {
    for (bool async : {false, true}) {
      Request request = Request::get("https://api.example.test/x");
      request.header("Accept", "text/plain").header(c.name, c.value);
      Expected<Response, HttpError> r = async ? *tarv::async::Runtime(1).block_on(send_async(client, request))
                                              : client.send_blocking(request);
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().code, HttpError::Code::InvalidHeader);
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
  EXPECT_TRUE(fake.requests().empty());
  // Tabs and other bytes stay allowed in values.
  auto ok = client.send_blocking(Request::get("https://api.example.test/x").header("X-Tab", "a\tb c"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(fake.requests().at(0)["headers"]["x-tab"], "a\tb c");
}

TEST(HttpClient, AsyncRequestsRunOffTheWorkersAndCanBeCancelled) {
  HttpsFake fake({kHost});
  fake.script({route("GET", "/slow", {{{"status", 200}, {"body", "late"}, {"delay_ms", 400}}}),
               route("GET", "/hang", {{{"status", 200}, {"delay_ms", 5000}}})});
  auto rt = tarv::async::Runtime::create();
  ASSERT_TRUE(rt);
  auto& runtime = **rt;
  // The timer fires while a request waits: no worker is blocked by it.
  EXPECT_TRUE(runtime.block_on(request_wins_race(Client(), Request::get("https://api.example.test/slow"))) == false);
  auto r = runtime.block_on(send_async(Client(), Request::get("https://api.example.test/slow")));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->body, "late");
  // Cancellation aborts the transfer instead of waiting for the answer.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime.block_on(request_wins_race(Client(), Request::get("https://api.example.test/hang"))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(HttpClient, RuntimeShutdownAbortsRunningTransfers) {
  HttpsFake fake({kHost});
  fake.script({route("GET", "/hang", {{{"status", 200}, {"delay_ms", 8000}}})});
  auto start = std::chrono::steady_clock::now();
  {
    tarv::async::Runtime runtime(1);
    asio::co_spawn(runtime.executor(), send_async(Client(), Request::get("https://api.example.test/hang")),
                   asio::detached);
    while (fake.requests().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(fake.requests().size(), 1u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HttpUrl, PercentEncodingAndSchemes) {
  EXPECT_EQ(percent_encode("a-b.c_d~e"), "a-b.c_d~e");
  EXPECT_EQ(percent_encode("my project/x y?#%"), "my%20project%2Fx%20y%3F%23%25");
  EXPECT_EQ(percent_encode("é"), "%C3%A9");
  EXPECT_EQ(form_encode({{"a b", "c&d"}, {"e", "="}}), "a%20b=c%26d&e=%3D");
  EXPECT_EQ(url_scheme("HTTPS://oauth2.googleapis.com/token").value(), "https");
  EXPECT_EQ(url_scheme("http://x/token").value(), "http");
  EXPECT_FALSE(url_scheme("no url"));
  EXPECT_EQ(url_for_display("https://h/p?q=1#f"), "https://h/p");
}

}  // namespace platform_http_test
