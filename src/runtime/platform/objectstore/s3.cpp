/*
 * Builds an S3 client over Signature V4 and a blocking HTTP client, and turns HTTP statuses into
 * ObjectResult values. create() checks the settings and chooses the addressing: a host of
 * "{bucket}.s3.{region}.amazonaws.com" with an empty base path, or the endpoint's host with
 * "/{bucket}" as base path. Each operation builds a signed request through request(), sends it
 * through send(), and maps the status. A non-success status becomes an ObjectError through
 * s3_failure(). list() follows continuation tokens page by page, collecting keys into
 * ListingPages.
 */
#include "runtime/platform/objectstore/s3.hpp"

#include <ctime>

#include "runtime/platform/crypto/encoding.hpp"
#include "runtime/platform/http/url.hpp"
#include "runtime/platform/objectstore/failure.hpp"
#include "runtime/platform/objectstore/listing.hpp"
#include "runtime/platform/objectstore/names.hpp"
#include "runtime/platform/objectstore/xml_text.hpp"
#include "runtime/util/env.hpp"

namespace tarv::platform::objectstore {

namespace {

// UTC time in the basic form "YYYYMMDDTHHMMSSZ", for example "20130524T000000Z": 16 characters,
// which fit the 32-byte buffer. The signer takes its first 8 characters as the scope date.
std::string amz_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Adds the <Code> and <Message> of an S3 error body as details when present. Callers pass NotFound
// or Changed where the status has that meaning.
ObjectError s3_failure(const http::Request& req, const http::Response& res, ObjectError::Code code = ObjectError::Code::Other) {
  std::vector<std::string> details;
  if (auto c = xml_first(res.body, "Code")) details.push_back(std::move(*c));
  if (auto m = xml_first(res.body, "Message")) details.push_back(std::move(*m));
  return request_failure("S3", req, res, details, code);
}

}  // namespace

S3Settings S3Settings::from_env() {
  S3Settings s;
  s.credentials.access_key_id = env_value("AWS_ACCESS_KEY_ID").value_or("");
  s.credentials.secret_access_key = env_value("AWS_SECRET_ACCESS_KEY").value_or("");
  s.credentials.session_token = env_value("AWS_SESSION_TOKEN").value_or("");
  // AWS_DEFAULT_REGION is read only when AWS_REGION gives no value.
  s.region = env_value("AWS_REGION").value_or(env_value("AWS_DEFAULT_REGION").value_or(""));
  s.endpoint = env_value("AWS_ENDPOINT_URL_S3");
  // The S3-specific endpoint variable wins over the generic one.
  if (!s.endpoint) s.endpoint = env_value("AWS_ENDPOINT_URL");
  return s;
}

Expected<std::shared_ptr<S3Client>, std::string> S3Client::create(S3Settings s) {
  // Checks run in order: credentials, region, bucket, then the bucket's naming rules. The first
  // failure is the message returned.
  if (s.credentials.access_key_id.empty() || s.credentials.secret_access_key.empty())
    return fail(std::string("no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"));
  if (s.region.empty()) return fail(std::string("no AWS region configured"));
  if (s.bucket.empty()) return fail(std::string("no S3 bucket configured"));
  TARV_TRY(check_s3_bucket(s.bucket));
  std::string host, base;
  if (s.endpoint) {
    std::string e = *s.endpoint;
    while (!e.empty() && e.back() == '/') e.pop_back();
    auto scheme_end = e.find("://");
    std::string scheme = scheme_end == std::string::npos ? "" : e.substr(0, scheme_end);
    if (scheme != "https" && scheme != "http") return fail("invalid S3 endpoint URL: " + *s.endpoint);
    host = e.substr(scheme_end + 3);
    if (host.empty() || host.find('/') != std::string::npos)
      return fail("invalid S3 endpoint URL (a path is not supported): " + *s.endpoint);
    // The normalized endpoint is stored, so request() builds "{endpoint}/{bucket}/{key}" with
    // single slashes.
    s.endpoint = e;
    base = "/" + aws_uri_encode(s.bucket, false);
  } else {
    // Only here is the region part of the host name; another endpoint may
    // name its regions as it likes.
    TARV_TRY(check_s3_region(s.region));
    // Both parts were checked, so nothing in them can change which host gets the signed request.
    // For example, bucket "logs" in "eu-west-1" gives "logs.s3.eu-west-1.amazonaws.com".
    host = s.bucket + ".s3." + s.region + ".amazonaws.com";
  }
  return std::make_shared<S3Client>(std::move(s), std::move(host), std::move(base));
}

http::Request S3Client::request(http::Method method, const std::string& key, const Query& query,
                                std::string body) const {
  SigningInput in;
  in.method = http::method_name(method);
  // The key is encoded segment by segment, keeping its slashes. For example, "a b/c" becomes
  // "/a%20b/c", or "/bucket/a%20b/c" path-style. The key "" gives "/", the bucket itself.
  in.canonical_uri = base_path_ + "/" + aws_uri_encode(key, true);
  in.query = query;
  // Callers pass "" for GET, HEAD and DELETE, so those requests sign the hash of the empty string.
  // The same hash is also sent as x-amz-content-sha256.
  in.payload_hash = crypto::hex_lower(crypto::sha256(body));
  in.amz_date = amz_date_now();
  in.region = settings_.region;
  in.headers = {{"host", host_}, {"x-amz-content-sha256", in.payload_hash}, {"x-amz-date", in.amz_date}};
  // A session token is signed only when one is set.
  if (!settings_.credentials.session_token.empty())
    in.headers.emplace_back("x-amz-security-token", settings_.credentials.session_token);

  std::string origin = settings_.endpoint ? *settings_.endpoint : "https://" + host_;
  std::string url = origin + in.canonical_uri;
  // The same canonical query string that is signed goes on the URL, so the sent query and the
  // signed query cannot differ.
  std::string q = canonical_query(query);
  if (!q.empty()) url += "?" + q;
  http::Request req(method, url);
  for (const auto& [k, v] : in.headers) {
    // host is part of the signature but is not set here as a header.
    if (k != "host") req.header(k, v);
  }
  // Headers that callers add after this point (If-None-Match, If-Match) are sent but not included
  // in the signature.
  req.header("Authorization", authorization(in, settings_.credentials));
  if (method == http::Method::Put) req.body(std::move(body), "application/octet-stream");
  return req;
}

// Only a transport failure is an error here. Every HTTP status, error statuses included, comes
// back as a response for the caller to judge.
ObjectResult<http::Response> S3Client::send(const http::Request& req) const {
  auto res = http_.send_blocking(req);
  if (!res) return fail(transport_failure("S3", res.error()));
  return std::move(*res);
}

ObjectResult<bool> S3Client::create(const std::string& key, const std::string& body) const {
  auto req = request(http::Method::Put, key, {}, body);
  // With "*", the store refuses the write when the key already exists. That refusal is the 409 or
  // 412 answer that returns false.
  req.header("If-None-Match", "*");
  auto res = TARV_TRY(send(req));
  if (res.success()) return true;
  if (res.status == 409 || res.status == 412) return false;
  return fail(s3_failure(req, res));
}

ObjectResult<void> S3Client::put(const std::string& key, const std::string& body) const {
  auto req = request(http::Method::Put, key, {}, body);
  auto res = TARV_TRY(send(req));
  if (res.success()) return {};
  return fail(s3_failure(req, res));
}

ObjectResult<Object> S3Client::get(const std::string& key) const {
  auto req = request(http::Method::Get, key, {}, "");
  auto res = TARV_TRY(send(req));
  if (res.status == 404) return fail(s3_failure(req, res, ObjectError::Code::NotFound));
  if (!res.success()) return fail(s3_failure(req, res));
  // The ETag header becomes the object's version ("" when absent). remove() sends it back as
  // If-Match.
  return Object{std::move(res.body), res.header("ETag").value_or("")};
}

ObjectResult<bool> S3Client::exists(const std::string& key) const {
  auto req = request(http::Method::Head, key, {}, "");
  auto res = TARV_TRY(send(req));
  // For HEAD, a 404 answer means absent, not a failure.
  if (res.status == 404) return false;
  if (!res.success()) return fail(s3_failure(req, res));
  return true;
}

ObjectResult<void> S3Client::remove(const std::string& key, const std::optional<std::string>& version) const {
  auto req = request(http::Method::Delete, key, {}, "");
  // With a version, the delete applies only while the object still has that ETag. Otherwise 412
  // gives Changed.
  if (version) req.header("If-Match", *version);
  auto res = TARV_TRY(send(req));
  if (res.success()) return {};
  if (res.status == 404) return fail(s3_failure(req, res, ObjectError::Code::NotFound));
  if (res.status == 412) return fail(s3_failure(req, res, ObjectError::Code::Changed));
  return fail(s3_failure(req, res));
}

ObjectResult<std::vector<std::string>> S3Client::list(const std::string& prefix) const {
  ListingPages pages("S3", "continuation token", settings_.bucket, prefix, settings_.list_bounds);
  std::optional<std::string> token;
  for (;;) {
    // ListObjectsV2 with delimiter "/". Keys below a further "/" are grouped into CommonPrefixes,
    // which are not read, so only keys directly under the prefix are returned.
    Query q = {{"list-type", "2"}, {"prefix", prefix}, {"delimiter", "/"}};
    if (token) q.emplace_back("continuation-token", *token);
    auto req = request(http::Method::Get, "", q, "");
    auto res = TARV_TRY(send(req));
    if (!res.success()) return fail(s3_failure(req, res));
    for (const auto& contents : xml_all(res.body, "Contents")) {
      // Contents arrives as raw inner XML, and each <Key> is decoded here. pages.add can end the
      // listing with a failure.
      if (auto k = xml_first(contents, "Key")) TARV_TRY(pages.add(std::move(*k)));
    }
    // A missing IsTruncated counts as "false" and ends the loop.
    if (xml_first(res.body, "IsTruncated").value_or("false") != "true") break;
    token = xml_first(res.body, "NextContinuationToken");
    // A truncated page without a token fails the listing instead of restarting it from the first
    // page.
    if (!token || token->empty())
      return fail(ObjectError{ObjectError::Code::Other, "S3 listing is truncated but has no continuation token"});
    TARV_TRY(pages.next_page(*token));
  }
  return std::move(pages).take();
}

}  // namespace tarv::platform::objectstore
