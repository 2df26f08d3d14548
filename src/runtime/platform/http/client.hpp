// The one HTTP client of the engine, over libcurl.
//
// Every request has a connect time-out and a total time-out (so no
// request can hang), certificates are always verified (against the
// system store, or the CA file named by SSL_CERT_FILE when that variable
// is set and not empty), redirects are not followed, and only http and
// https URLs are accepted. Every answer's body has a size limit, counted
// after content decoding (a small compressed answer can expand to
// gigabytes): the transfer stops as soon as the body passes it.
//
// Requests of one process reuse each other's connections (with their TLS
// sessions and CA store) where libcurl finds one made for the same host,
// port, connect-to target and TLS settings; a bounded number stay open
// between requests (handle_pool.hpp). A request that found its kept
// connection closed by the server before any answer is sent again on a
// new one, unless it was marked send_once().
//
// Asynchronous requests run on a process-wide pool of threads reserved
// for transfers, never on a runtime worker; the awaiting coroutine
// resumes on its own executor. Cancelling the awaiting operation aborts
// the transfer.
//
// Test hook: the environment variable TARV_HTTP_CONNECT_TO holds
// comma-separated entries "HOST:PORT:CONNECT-HOST:CONNECT-PORT". A
// request for HOST:PORT then connects to CONNECT-HOST:CONNECT-PORT while
// keeping the URL, the Host header and the certificate check of HOST.
// It exists only so that tests can point production URLs at local fakes
// (tests/fakes/); it has no other use.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::platform::http {

struct HttpError {
  enum class Code {
    InvalidUrl,  // the URL does not parse, or names another scheme than http/https
    Transport,   // name resolution, connection, TLS or transfer failure
    Timeout,     // the connect or total time-out ran out
    Cancelled,   // the awaiting operation was cancelled
    Decode,      // the answer's body is not what the caller expected
    InvalidHeader,  // a header name or value that would break the request's head
    TooLarge,    // the answer's body, decoded, passed the request's size limit
  };
  Code code;
  std::string message;
  std::string display() const { return message; }
};

enum class Method { Get, Head, Post, Put, Patch, Delete };

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;
  std::string content_type;
  std::optional<std::string> filename;  // no filename parameter when absent
  // When set, the part's content is this file's, read while the request
  // is sent (never whole into memory) in place of `data`.
  std::optional<std::filesystem::path> file;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  Request(Method method, std::string url) : method_(method), url_(std::move(url)) {}
  static Request get(std::string url) { return Request(Method::Get, std::move(url)); }
  static Request head(std::string url) { return Request(Method::Head, std::move(url)); }
  static Request post(std::string url) { return Request(Method::Post, std::move(url)); }
  static Request put(std::string url) { return Request(Method::Put, std::move(url)); }
  static Request patch(std::string url) { return Request(Method::Patch, std::move(url)); }
  static Request del(std::string url) { return Request(Method::Delete, std::move(url)); }

  // Adds a header (several with one name are all sent, in order). A name
  // that is empty or holds a colon, CR, LF or NUL, or a value that holds
  // CR, LF or NUL, makes sending fail with InvalidHeader before anything is
  // sent; the error names the header but never shows its value.
  Request& header(std::string name, std::string value);
  // "Authorization: Bearer {token}".
  Request& bearer(std::string_view token);
  // Raw body with its content type (empty content type: none sent).
  Request& body(std::string bytes, std::string content_type);
  // Compact JSON body, "application/json".
  Request& json(const nlohmann::json& value);
  Request& json(const nlohmann::ordered_json& value);
  // application/x-www-form-urlencoded body, fields in the given order.
  Request& form(const std::vector<std::pair<std::string, std::string>>& fields);
  // multipart/form-data body with a generated boundary.
  Request& multipart(std::vector<FormPart> parts);
  // Per-request time-outs in place of the client's.
  Request& timeout(std::chrono::milliseconds total);
  Request& connect_timeout(std::chrono::milliseconds connect);
  // The size limit of the answer's decoded body in place of the client's.
  Request& max_body(std::size_t bytes);
  // Sent at most once: on a connection of its own, closed after the
  // answer. A request on a kept connection that the server ends before
  // answering is otherwise sent again on a new one, so a request that
  // must not be repeated (a post of a message) fails instead.
  Request& send_once();

  Method method() const { return method_; }
  const std::string& url() const { return url_; }
  const Headers& headers() const { return headers_; }
  const std::string& body_bytes() const { return body_; }
  const std::optional<std::vector<FormPart>>& parts() const { return parts_; }
  std::optional<std::chrono::milliseconds> total_timeout() const { return timeout_; }
  std::optional<std::chrono::milliseconds> connect_timeout_value() const { return connect_timeout_; }
  std::optional<std::size_t> max_body_value() const { return max_body_; }
  bool sent_once() const { return send_once_; }

 private:
  Method method_;
  std::string url_;
  Headers headers_;
  std::string body_;
  std::optional<std::vector<FormPart>> parts_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::chrono::milliseconds> connect_timeout_;
  std::optional<std::size_t> max_body_;
  bool send_once_ = false;
};

struct Response {
  long status = 0;
  Headers headers;  // as received, names as the server wrote them
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The body as one JSON value; a key given twice in an object, invalid
  // JSON or trailing text is a Decode error.
  Expected<nlohmann::json, HttpError> json() const;
  // "404 Not Found": the status number and its standard reason phrase.
  std::string status_line() const;
};

// A Decode error in the client's wording, for callers that check a
// decoded body further (a required field missing, a wrong type).
HttpError decode_error(std::string_view detail);

// The standard reason phrase of an HTTP status ("" when unknown).
std::string_view reason_phrase(long status);

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  std::string user_agent = "tarv";
  // Enough for the API answers, tokens and records the engine reads; uses
  // with larger answers (query results, job lists) set their own.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  const ClientOptions& options() const { return options_; }

  // Performs the request on the calling thread. Only for threads that may
  // block (the blocking pool, a plain caller thread), never a runtime worker.
  // Under a stop check of the calling thread (async/stop_check.hpp) the
  // request ends within about a second of the check saying stop, with
  // Cancelled.
  Expected<Response, HttpError> send_blocking(const Request& request) const;

  // Performs the request on the transfer pool and resumes the caller on
  // its executor.
  async::Task<Expected<Response, HttpError>> send(Request request) const;

 private:
  ClientOptions options_;
};

}  // namespace tarv::platform::http
