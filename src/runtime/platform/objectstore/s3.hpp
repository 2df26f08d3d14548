// The S3 client: REST requests signed with Signature V4, addressed to
// "https://{bucket}.s3.{region}.amazonaws.com/{key}", or path-style to
// "{endpoint}/{bucket}/{key}" when a custom endpoint is set.
//
// Create-only puts send "If-None-Match: *" and version-bound deletes
// "If-Match: {etag}"; 409 and 412 answers of a create mean the object
// exists.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/platform/http/client.hpp"
#include "runtime/platform/objectstore/client.hpp"
#include "runtime/platform/objectstore/listing.hpp"
#include "runtime/platform/objectstore/sigv4.hpp"

namespace tarv::platform::objectstore {

struct S3Settings {
  AwsCredentials credentials;
  std::string region;
  std::string bucket;
  std::optional<std::string> endpoint;  // "https://host[:port]" for path-style addressing
  // How far a listing is followed (listing.hpp).
  ListBounds list_bounds;

  // From the standard variables: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
  // AWS_SESSION_TOKEN, AWS_REGION (or AWS_DEFAULT_REGION),
  // AWS_ENDPOINT_URL_S3 (or AWS_ENDPOINT_URL). Empty values count as unset.
  static S3Settings from_env();
};

class S3Client : public Client {
 public:
  // Fails with a message when credentials, region or bucket are missing,
  // the bucket (or, without a custom endpoint, the region) breaks the
  // service's naming rules (names.hpp) or the endpoint is not an http(s)
  // URL.
  static Expected<std::shared_ptr<S3Client>, std::string> create(S3Settings settings);

  ObjectResult<bool> create(const std::string& key, const std::string& body) const override;
  ObjectResult<void> put(const std::string& key, const std::string& body) const override;
  ObjectResult<Object> get(const std::string& key) const override;
  ObjectResult<bool> exists(const std::string& key) const override;
  ObjectResult<void> remove(const std::string& key, const std::optional<std::string>& version) const override;
  ObjectResult<std::vector<std::string>> list(const std::string& prefix) const override;

  explicit S3Client(S3Settings settings, std::string host, std::string base_path)
      : settings_(std::move(settings)), host_(std::move(host)), base_path_(std::move(base_path)) {}

 private:
  using Query = std::vector<std::pair<std::string, std::string>>;
  // A signed request for the object `key` ("" for the bucket itself).
  http::Request request(http::Method method, const std::string& key, const Query& query, std::string body) const;
  ObjectResult<http::Response> send(const http::Request& request) const;

  S3Settings settings_;
  std::string host_;       // as in the Host header: "name" or "name:port"
  std::string base_path_;  // "" (virtual-hosted) or "/{bucket}" (path-style)
  http::Client http_;
};

}  // namespace tarv::platform::objectstore
