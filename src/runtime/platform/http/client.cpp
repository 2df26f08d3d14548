/*
 * Sends HTTP requests through libcurl, either blocking the calling thread or as awaitable tasks
 * run on a thread pool. Request is a builder; perform reads its settings to configure a pooled
 * easy handle, collects the headers and a size-capped body into a Response, and maps libcurl
 * failures to HttpError codes. Blocking sends pass the thread's stop check into perform.
 * Asynchronous sends wrap the request in a Transfer, register it with the execution context's
 * TransferService, and resume the coroutine on its executor with an Outcome. Both kinds of
 * cancellation reach libcurl through the progress callback, which aborts the transfer.
 */
#include "runtime/platform/http/client.hpp"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "runtime/async/runtime.hpp"
#include "runtime/async/stop_check.hpp"
#include "runtime/platform/http/handle_pool.hpp"
#include "runtime/platform/http/url.hpp"
#include "runtime/platform/json/strict.hpp"
#include "runtime/util/internal_failure.hpp"
#include "runtime/util/env.hpp"
#include "runtime/util/outside_text.hpp"

namespace tarv::platform::http {

namespace asio = boost::asio;

// The GET after the switch is reached only for a value outside the enumerators.
const char* method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

// ---- Request -------------------------------------------------------------

Request& Request::header(std::string name, std::string value) {
  // Headers are appended and never replaced, so a name set twice is sent twice.
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::bearer(std::string_view token) { return header("Authorization", "Bearer " + std::string(token)); }

// A body clears any multipart parts and removes every Content-Type header, matched without regard
// to case, so the last body call decides the type; an empty content_type leaves none.
Request& Request::body(std::string bytes, std::string content_type) {
  body_ = std::move(bytes);
  parts_.reset();
  std::erase_if(headers_, [](const auto& h) {
    std::string n = h.first;
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n == "content-type";
  });
  if (!content_type.empty()) header("Content-Type", std::move(content_type));
  return *this;
}

Request& Request::json(const nlohmann::json& value) {
  // The dump is compact, and invalid UTF-8 in strings is replaced instead of thrown.
  return body(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

Request& Request::json(const nlohmann::ordered_json& value) {
  return body(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json");
}

Request& Request::form(const std::vector<std::pair<std::string, std::string>>& fields) {
  return body(form_encode(fields), "application/x-www-form-urlencoded");
}

// Parts clear the plain body; perform gives parts precedence over body bytes.
Request& Request::multipart(std::vector<FormPart> parts) {
  body_.clear();
  parts_ = std::move(parts);
  return *this;
}

// These per-request values override the client's options in perform.
Request& Request::timeout(std::chrono::milliseconds total) {
  timeout_ = total;
  return *this;
}

Request& Request::connect_timeout(std::chrono::milliseconds connect) {
  connect_timeout_ = connect;
  return *this;
}

Request& Request::max_body(std::size_t bytes) {
  max_body_ = bytes;
  return *this;
}

// In perform this forces a new connection that is never reused.
Request& Request::send_once() {
  send_once_ = true;
  return *this;
}

// ---- Response ------------------------------------------------------------

namespace {

// Compares ASCII letters without regard to case, for header names.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Returns the first match in arrival order, so a repeated header gives only its first value.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

HttpError decode_error(std::string_view detail) {
  return HttpError{HttpError::Code::Decode, "error decoding response body: " + std::string(detail)};
}

Expected<nlohmann::json, HttpError> Response::json() const {
  // A strict-parse failure becomes a Decode error.
  auto parsed = json::parse_strict(body);
  if (!parsed) return fail(decode_error(parsed.error()));
  return std::move(parsed).value();
}

// For example, 404 gives "404 Not Found", and an unlisted 499 gives just "499".
std::string Response::status_line() const {
  std::string out = std::to_string(status);
  std::string_view reason = reason_phrase(status);
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// ---- Transfers -----------------------------------------------------------

namespace {

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void slist_append(Slist& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  // On failure curl_slist_append returns null and leaves the old list in place, still owned by
  // list.
  if (!next) throw InternalFailure("curl_slist_append failed");
  (void)list.release();
  list.reset(next);
}

// TARV_HTTP_CONNECT_TO, a test-only redirection (see client.hpp).
Slist connect_to_from_env() {
  // When the variable is unset, the list stays empty and perform skips the option.
  Slist list;
  const auto env = env_entry("TARV_HTTP_CONNECT_TO");
  if (!env) return list;
  std::string_view rest(*env);
  // Entries are split at commas and trimmed of blanks; for example "a, ,b" gives "a" and "b", and
  // empty entries are dropped.
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    entry.erase(0, entry.find_first_not_of(" \t"));
    // For an all-blank entry the first erase empties it; npos + 1 then wraps to 0, so this erase
    // removes nothing.
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (!entry.empty()) slist_append(list, entry);
  }
  return list;
}

// The decoded body so far and its limit.
struct BodySink {
  std::string* body;
  std::size_t limit;
  bool over = false;
};

// libcurl hands over decoded bytes in chunks. The subtraction cannot wrap because body never grows
// past limit. Example: with limit 10 and 8 bytes stored, a 3-byte chunk exceeds the remaining 2
// and sets over.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * n;
  if (bytes > sink->limit - sink->body->size()) {
    sink->over = true;
    return 0;  // a short count ends the transfer with a write error
  }
  sink->body->append(data, bytes);
  return bytes;
}

// Called for each header line, status lines included, of every answer in the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new status line: the headers of an interim answer are dropped
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// What ends a transfer early: the awaiting operation's cancellation, or
// the stop check of the thread a blocking request runs on (asked about
// every 100 ms; libcurl calls the progress function at least once a
// second, also while it waits for a connection or an answer).
struct Abort {
  std::atomic<bool>* cancelled = nullptr;
  const std::function<bool()>* stop_check = nullptr;
  std::chrono::steady_clock::time_point next_check{};
  bool stopped = false;

  // The atomic flag is read on every call, but the stop check at most once per 100 ms; once it has
  // said stop, the answer is kept without asking again.
  bool requested() {
    if (cancelled && cancelled->load()) return true;
    if (!stop_check || stopped) return stopped;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check) return false;
    next_check = now + std::chrono::milliseconds(100);
    stopped = (*stop_check)();
    return stopped;
  }
};

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Abort*>(user)->requested() ? 1 : 0;
}

// A header line is "name: value" ended by CR LF: a value holding a line
// break would end the line early and start another header of the
// sender's choosing, and libcurl stops a value at a NUL.
Expected<void, HttpError> check_headers(const Headers& headers) {
  // The explicit length keeps the NUL, which a plain string literal would end at.
  constexpr std::string_view kBreaks("\r\n\0", 3);
  for (const auto& [name, value] : headers) {
    // A colon in a name would move the split between name and value.
    if (name.empty() || name.find_first_of(kBreaks) != std::string::npos || name.find(':') != std::string::npos)
      return fail(HttpError{HttpError::Code::InvalidHeader, "invalid HTTP header name"});
    if (value.find_first_of(kBreaks) != std::string::npos)
      return fail(HttpError{HttpError::Code::InvalidHeader,
                            "invalid value of HTTP header '" + name + "': it holds a line break or NUL character"});
  }
  return {};
}

// Runs one transfer on the current thread. cancelled and stop_check may each be null; everything
// the handle's options point to lives in this frame until curl_easy_perform returns.
Expected<Response, HttpError> perform(const Request& req, const ClientOptions& opts, std::atomic<bool>* cancelled,
                                      const std::function<bool()>* stop_check) {
  // The headers are checked before a handle is taken or anything is sent.
  TARV_TRY(check_headers(req.headers()));
  // Outlives what its options point to below; the pool resets them when
  // it takes the handle back, before any other request uses it.
  PooledHandle easy;
  CURL* h = easy.get();
  // Messages use only this display form of the URL.
  const std::string shown = url_for_display(req.url());

  // libcurl writes its detail here; zero-filling makes an empty buffer mean there is no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response response;
  Slist headers;
  // The variable is read again for each request.
  Slist connect_to = connect_to_from_env();
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, &curl_mime_free);

  auto connect_ms = req.connect_timeout_value().value_or(opts.connect_timeout);
  auto total_ms = req.total_timeout().value_or(opts.timeout);
  // A zero time-out means "none" to libcurl: never hand it one.
  long connect_limit = std::max<long>(1, static_cast<long>(connect_ms.count()));
  long total_limit = std::max<long>(1, static_cast<long>(total_ms.count()));

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url().c_str());
  // Only http and https are allowed, and redirects are not followed, so a 3xx comes back as a
  // Response.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // No signals are used for time-outs, since transfers run on many threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kConnectionsPerHandle);
  if (req.sent_once()) {
    // libcurl sends a request again only after a kept connection failed
    // it; a new connection, never kept, is never one.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_limit);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_limit);
  // Checks both the peer's certificate chain and that the certificate matches the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // SSL_CERT_FILE, when set, replaces the default CA bundle.
  if (auto ca = env_value("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
  // An empty string asks for every encoding libcurl supports; the body limit counts decoded bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  // The request's limit, if any, otherwise the client's.
  BodySink sink{&response.body, req.max_body_value().value_or(opts.max_body_bytes)};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  // Progress reports must be on, or the abort function is never called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  Abort abort{cancelled, stop_check};
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abort);

  // Safe to join as name and value, because check_headers has already run.
  for (const auto& [name, value] : req.headers()) slist_append(headers, name + ": " + value);
  // An empty "Expect:" removes the header libcurl would add.
  slist_append(headers, "Expect:");  // no 100-continue round trip for large bodies

  // POST, PUT and PATCH count as having a body even when it is empty, so they send a zero-length
  // body.
  const bool has_body = req.parts().has_value() || !req.body_bytes().empty() || req.method() == Method::Post ||
                        req.method() == Method::Put || req.method() == Method::Patch;
  if (req.parts()) {
    mime.reset(curl_mime_init(h));
    for (const auto& p : *req.parts()) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      if (p.file) {
        // A part whose file libcurl refuses ends the request before anything is sent, showing the
        // path and not the contents.
        if (curl_mime_filedata(part, p.file->c_str()) != CURLE_OK) {
          return fail(HttpError{HttpError::Code::Transport,
                                "error sending request for url (" + shown + "): cannot read " + util::shown_path(*p.file)});
        }
      } else {
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      // A file's part would otherwise carry the file's base name.
      curl_mime_filename(part, p.filename ? p.filename->c_str() : nullptr);
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (has_body) {
    // The explicit size sends bytes after any NUL too. POSTFIELDS keeps the pointer, and req
    // outlives the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_bytes().size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body_bytes().c_str());
  }
  // HEAD uses NOBODY. A POST with a body is libcurl's default once POSTFIELDS is set. Other
  // methods get their name as a custom request. A GET with a body needs "GET" set explicitly,
  // because POSTFIELDS alone would make it a POST.
  if (req.method() == Method::Head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method() != Method::Get && !(req.method() == Method::Post && has_body)) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(req.method()));
  } else if (req.method() == Method::Get && has_body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // Blocks this thread until the transfer ends, fails or is aborted.
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    HttpError::Code code = HttpError::Code::Transport;
    std::string message;
    // The size check comes first, because libcurl reports an over-limit body only as a write
    // error.
    if (sink.over) {
      code = HttpError::Code::TooLarge;
      message = "error reading response body for url (" + shown + "): the answer is larger than " +
                std::to_string(sink.limit) + " bytes";
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && ((cancelled && cancelled->load()) || abort.stopped)) {
      code = HttpError::Code::Cancelled;
      message = "request for url (" + shown + ") was cancelled";
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      code = HttpError::Code::Timeout;
      message = "error sending request for url (" + shown + "): operation timed out: " + detail;
    } else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      code = HttpError::Code::InvalidUrl;
      message = "invalid URL '" + shown + "': " + detail;
    } else {
      message = "error sending request for url (" + shown + "): " + detail;
    }
    return fail(HttpError{code, std::move(message)});
  }
  // The status is read only for a completed transfer.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// One transfer handed to the pool: the request and its cancellation flag.
struct Transfer {
  // The Transfer owns its request and options, so they live as long as whichever of the pool job
  // and the handler keeps it.
  Request request;
  ClientOptions options;
  std::atomic<bool> cancelled{false};
  Transfer(Request r, ClientOptions o) : request(std::move(r)), options(std::move(o)) {}
};

// The transfer threads of one execution context. Owned by the context,
// so it is shut down (running transfers aborted and joined) before the
// context's scheduler goes away and no completion ever reaches a
// destroyed executor.
class TransferService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit TransferService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), pool_(std::make_shared<async::BlockingPool>(256)) {}

  // Registering under the lock before queueing means either shutdown sees the transfer and cancels
  // it, or submit sees stopped_ and returns false; the job removes itself from active_ when done.
  bool submit(std::shared_ptr<Transfer> t, async::BlockingPool::Job job) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      active_.insert(t);
    }
    return pool_->submit([this, t, job = std::move(job)] {
      job();
      std::lock_guard lock(mu_);
      active_.erase(t);
    });
  }

 private:
  // The flags are set under the lock so no new transfer slips in; the pool is shut down outside
  // the lock because finishing jobs take mu_ to remove themselves.
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      for (const auto& t : active_) t->cancelled = true;
    }
    pool_->shutdown();
  }

  std::mutex mu_;
  std::set<std::shared_ptr<Transfer>> active_;
  bool stopped_ = false;
  std::shared_ptr<async::BlockingPool> pool_;
};

// The static id that use_service needs to find the service.
asio::execution_context::id TransferService::id;

struct Outcome {
  // run_transfer fills this in on every path before the handler runs.
  std::optional<Expected<Response, HttpError>> result;
};

struct CancelTransfer {
  std::shared_ptr<Transfer> transfer;
  // Any kind of cancellation sets the flag; perform notices it at its next progress call.
  void operator()(asio::cancellation_type type) {
    if (type != asio::cancellation_type::none) transfer->cancelled = true;
  }
};

// Starts the transfer on the service's pool and completes the awaiting coroutine with its Outcome.
// If the service refuses the job, it completes with a Cancelled error instead.
auto run_transfer(TransferService& service, std::shared_ptr<Transfer> transfer) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
      [&service](auto handler, std::shared_ptr<Transfer> t) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelTransfer>(CancelTransfer{t});
        // The handler moves into a shared_ptr so that the pool job and the fallback can each hold
        // it.
        auto h = std::make_shared<H>(std::move(handler));
        bool queued = service.submit(t, [h, t] {
          Outcome out;
          try {
            // No stop check is passed; only the flag set by cancellation or shutdown aborts this
            // transfer.
            out.result.emplace(perform(t->request, t->options, &t->cancelled, nullptr));
          } catch (const std::exception& e) {
            out.result.emplace(fail(HttpError{HttpError::Code::Transport, e.what()}));
          }
          auto ex = asio::get_associated_executor(*h);
          // The handler runs on its own executor, not on the pool thread.
          asio::post(ex, [h, out = std::move(out)]() mutable { (*h)(std::move(out)); });
        });
        // A refused job's completion is posted, not called inline, so the handler never runs
        // during initiation.
        if (!queued) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h]() mutable {
            Outcome out;
            out.result.emplace(fail(HttpError{HttpError::Code::Cancelled, "the runtime is shutting down"}));
            (*h)(std::move(out));
          });
        }
      },
      asio::use_awaitable, std::move(transfer));
}

}  // namespace

Expected<Response, HttpError> Client::send_blocking(const Request& request) const {
  // A blocking send has no cancellation flag; only this thread's stop check can abort it.
  return perform(request, options_, nullptr, async::this_thread_stop_check());
}

async::Task<Expected<Response, HttpError>> Client::send(Request request) const {
  auto ex = co_await asio::this_coro::executor;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // Each execution context has one service, created on first use.
  TransferService& service = asio::use_service<TransferService>(ctx);
  // Options are copied into the Transfer, so the transfer does not depend on how long the Client
  // lives.
  auto transfer = std::make_shared<Transfer>(std::move(request), options_);
  Outcome out = co_await run_transfer(service, std::move(transfer));
  co_return std::move(*out.result);
}

}  // namespace tarv::platform::http
