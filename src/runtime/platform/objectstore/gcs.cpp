/*
 * Implements the object-store client over Google Cloud Storage's JSON API. Each operation builds a
 * request with object_url or upload and passes it through send. send signs the request with a
 * bearer token from token and repeats it once after a 401. The operation then maps the answer's
 * status to a result, or to an ObjectError from gcs_failure. The kept token and its expiry are
 * read and written only under token_mutex_, and list follows page tokens while ListingPages bounds
 * and gathers the names.
 */
#include "runtime/platform/objectstore/gcs.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "runtime/platform/http/url.hpp"
#include "runtime/platform/objectstore/failure.hpp"
#include "runtime/platform/objectstore/listing.hpp"
#include "runtime/platform/objectstore/names.hpp"
#include "runtime/util/env.hpp"
#include "runtime/util/read_file.hpp"
#include "runtime/util/outside_text.hpp"

namespace tarv::platform::objectstore {

namespace {

constexpr std::string_view kOrigin = "https://storage.googleapis.com";

std::string query_text(const std::vector<std::pair<std::string, std::string>>& query) {
  // An empty query adds nothing, so no bare "?" ends the URL.
  return query.empty() ? "" : "?" + http::form_encode(query);
}

ObjectError other(std::string text) { return ObjectError{ObjectError::Code::Other, std::move(text)}; }

// The text of an error answer: {"error": {"message": "..."}}.
std::optional<std::string> error_message(const std::string& body) {
  // Parsed without exceptions. A body that is not JSON, or that lacks an error.message string,
  // yields no message and so no detail in the failure.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto e = doc.find("error");
  if (e == doc.end() || !e->is_object()) return std::nullopt;
  auto m = e->find("message");
  if (m == e->end() || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

ObjectError gcs_failure(const http::Request& req, const http::Response& res, ObjectError::Code code = ObjectError::Code::Other) {
  std::vector<std::string> details;
  if (auto m = error_message(res.body)) details.push_back(std::move(*m));
  return request_failure("GCS", req, res, details, code);
}

// How long a token is kept: up to a minute before the end of the
// lifetime its answer gives, five minutes when it gives none.
std::chrono::seconds keep_for(const std::optional<std::uint64_t>& expires_in) {
  if (!expires_in) return std::chrono::minutes(5);
  // Over 120 seconds a minute is taken off; otherwise the lifetime is halved. The result is then
  // capped at a day: 3600 keeps 3540 seconds, 100 keeps 50, 0 keeps 0.
  std::uint64_t s = *expires_in > 120 ? *expires_in - 60 : *expires_in / 2;
  return std::chrono::seconds(std::min<std::uint64_t>(s, 24 * 3600));
}

}  // namespace

GcsSettings GcsSettings::defaults() {
  GcsSettings s;
  auto path = env_value("GOOGLE_APPLICATION_CREDENTIALS");
  // GOOGLE_APPLICATION_CREDENTIALS wins when set. The bucket stays empty, so create refuses these
  // settings until one is filled in.
  s.credentials_file = path ? std::filesystem::path(*path) : google::adc_path();
  return s;
}

Expected<std::shared_ptr<GcsClient>, std::string> GcsClient::create(GcsSettings settings) {
  if (settings.bucket.empty()) return fail(std::string("no GCS bucket configured"));
  TARV_TRY(check_gcs_bucket(settings.bucket));
  const auto& path = settings.credentials_file;
  auto text = read_regular_file_utf8(path, kMaxCredentialsFileBytes);
  if (!text) {
    return fail("cannot read Google credentials file " + util::shown_path(path) + ": " + text.error().display() +
                " (set GOOGLE_APPLICATION_CREDENTIALS or run `gcloud auth application-default login`)");
  }
  auto credentials = google::read_adc_file(*text);
  if (!credentials) return fail("cannot parse Google credentials file " + util::shown_path(path) + ": " + credentials.error());
  return std::make_shared<GcsClient>(std::move(settings), std::move(credentials).value());
}

std::string GcsClient::object_url(const std::optional<std::string>& key, const Query& query) const {
  // The bucket and the key are percent-encoded separately. With no key, the URL names the bucket's
  // object collection, which list uses.
  std::string url = std::string(kOrigin) + "/storage/v1/b/" + http::percent_encode(settings_.bucket) + "/o";
  if (key) url += "/" + http::percent_encode(*key);
  return url + query_text(query);
}

http::Request GcsClient::upload(const std::string& key, const std::string& body, bool create_only) const {
  Query q = {{"uploadType", "media"}, {"name", key}};
  // Generation 0 as a precondition lets the upload succeed only when no object exists. Otherwise
  // the store refuses, and create returns false.
  if (create_only) q.emplace_back("ifGenerationMatch", "0");
  std::string url =
      std::string(kOrigin) + "/upload/storage/v1/b/" + http::percent_encode(settings_.bucket) + "/o" + query_text(q);
  return std::move(http::Request::post(std::move(url)).body(body, "application/octet-stream"));
}

ObjectResult<std::string> GcsClient::token(const std::string& rejected) const {
  // Held across the token request, so callers that find an expired token wait for one fetch
  // instead of each fetching their own.
  std::lock_guard lock(token_mutex_);
  auto now = std::chrono::steady_clock::now();
  // A first attempt passes an empty rejected, so a valid kept token is reused. After a 401 that
  // same token is passed, and a new one is fetched.
  if (!token_.empty() && token_ != rejected && now < token_expiry_) return token_;
  auto request = google::token_request(credentials_, kGcsScope);
  if (!request) return fail(other("Google authentication failed: " + request.error().display()));
  auto answer = google::read_token_answer(http_.send_blocking(*request));
  if (!answer) return fail(other("Google authentication failed: " + answer.error().display()));
  token_ = std::move(answer->access_token);
  token_expiry_ = now + keep_for(answer->expires_in);
  return token_;
}

ObjectResult<http::Response> GcsClient::send(http::Request& request) const {
  std::string rejected;
  for (int attempt = 0;; ++attempt) {
    auto bearer = TARV_TRY(token(rejected));
    // Each attempt signs a fresh copy, so the retry starts from the unsigned request.
    http::Request signed_request = request;
    signed_request.bearer(bearer);
    auto res = http_.send_blocking(signed_request);
    if (!res) return fail(transport_failure("GCS", res.error()));
    // Only the first 401 is retried. A second one comes back as an ordinary answer, and each
    // caller then turns it into a failure.
    if (res->status == 401 && attempt == 0) {
      rejected = std::move(bearer);
      continue;
    }
    // The caller's request now carries the bearer last sent, so request_failure can withhold that
    // token from the details it quotes.
    request = std::move(signed_request);
    return std::move(*res);
  }
}

ObjectResult<bool> GcsClient::create(const std::string& key, const std::string& body) const {
  auto req = upload(key, body, true);
  auto res = TARV_TRY(send(req));
  if (res.success()) return true;
  // 409 and 412 both mean an object was already there, so they give false instead of an error.
  if (res.status == 409 || res.status == 412) return false;
  return fail(gcs_failure(req, res));
}

ObjectResult<void> GcsClient::put(const std::string& key, const std::string& body) const {
  auto req = upload(key, body, false);
  auto res = TARV_TRY(send(req));
  if (res.success()) return {};
  return fail(gcs_failure(req, res));
}

ObjectResult<Object> GcsClient::get(const std::string& key) const {
  auto req = http::Request::get(object_url(key, {{"alt", "media"}}));
  auto res = TARV_TRY(send(req));
  // alt=media asks for the content, not the metadata. The version is the x-goog-generation header,
  // and is empty when that header is absent.
  if (res.status == 404) return fail(gcs_failure(req, res, ObjectError::Code::NotFound));
  if (!res.success()) return fail(gcs_failure(req, res));
  return Object{std::move(res.body), res.header("x-goog-generation").value_or("")};
}

ObjectResult<bool> GcsClient::exists(const std::string& key) const {
  // fields=name keeps the metadata answer small. Only 404 gives false; any other refusal is an
  // error.
  auto req = http::Request::get(object_url(key, {{"fields", "name"}}));
  auto res = TARV_TRY(send(req));
  if (res.status == 404) return false;
  if (!res.success()) return fail(gcs_failure(req, res));
  return true;
}

ObjectResult<void> GcsClient::remove(const std::string& key, const std::optional<std::string>& version) const {
  Query q;
  // Without a version the delete is unconditional. With one, a 412 means another generation is
  // there, and it becomes Changed.
  if (version) q.emplace_back("ifGenerationMatch", *version);
  auto req = http::Request::del(object_url(key, q));
  auto res = TARV_TRY(send(req));
  if (res.success()) return {};
  if (res.status == 404) return fail(gcs_failure(req, res, ObjectError::Code::NotFound));
  if (res.status == 412) return fail(gcs_failure(req, res, ObjectError::Code::Changed));
  return fail(gcs_failure(req, res));
}

ObjectResult<std::vector<std::string>> GcsClient::list(const std::string& prefix) const {
  ListingPages pages("GCS", "page token", settings_.bucket, prefix, settings_.list_bounds);
  std::optional<std::string> page;
  for (;;) {
    // The "/" delimiter keeps deeper keys out of items, and fields trims each page to the names
    // and the next token.
    Query q = {{"prefix", prefix}, {"delimiter", "/"}, {"fields", "items(name),nextPageToken"}};
    if (page) q.emplace_back("pageToken", *page);
    auto req = http::Request::get(object_url(std::nullopt, q));
    auto res = TARV_TRY(send(req));
    if (!res.success()) return fail(gcs_failure(req, res));
    auto doc = res.json();
    if (!doc || !doc->is_object()) return fail(other("GCS listing of " + prefix + " is not a JSON object"));
    if (auto items = doc->find("items"); items != doc->end()) {
      if (!items->is_array()) return fail(other("GCS listing of " + prefix + " has no list of items"));
      for (const auto& item : *items) {
        auto name = item.find("name");  // end() when the item is no object
        if (name == item.end() || !name->is_string())
          return fail(other("GCS listing of " + prefix + " has an item without a name"));
        TARV_TRY(pages.add(name->get<std::string>()));
      }
    }
    auto next = doc->find("nextPageToken");
    if (next == doc->end() || next->is_null()) break;
    if (!next->is_string() || next->get<std::string>().empty())
      return fail(other("GCS listing of " + prefix + " has an invalid page token"));
    page = next->get<std::string>();
    // Checked before the next page is asked for: a repeated token, too many pages or too many
    // bytes ends the listing with an error.
    TARV_TRY(pages.next_page(*page));
  }
  return std::move(pages).take();
}

}  // namespace tarv::platform::objectstore
