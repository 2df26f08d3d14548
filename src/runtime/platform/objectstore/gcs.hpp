// The Google Cloud Storage client: JSON API requests to
// "https://storage.googleapis.com/storage/v1/b/{bucket}/o/{name}" (uploads
// to "/upload/storage/v1/b/{bucket}/o?uploadType=media&name={name}"), with
// object names percent-encoded as one path segment or query value, and a
// bearer token from the Google credentials.
//
// Create-only uploads send "ifGenerationMatch=0" and version-bound
// deletes "ifGenerationMatch={generation}"; 409 and 412 answers of a
// create mean the object exists. The version of an object is its
// generation.
//
// Tokens come from the application-default credentials (an authorized
// user's refresh token or a service-account key), read once when the
// client is built. A token is kept until shortly before it expires; an
// answer 401 renews it once and repeats the request.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/platform/google/oauth.hpp"
#include "runtime/platform/http/client.hpp"
#include "runtime/platform/objectstore/client.hpp"
#include "runtime/platform/objectstore/listing.hpp"

namespace tarv::platform::objectstore {

// The scope asked for in service-account assertions.
inline constexpr std::string_view kGcsScope = "https://www.googleapis.com/auth/devstorage.read_write";

struct GcsSettings {
  std::string bucket;
  // The credentials file: GOOGLE_APPLICATION_CREDENTIALS when set, else
  // the application-default credentials file under the home directory.
  std::filesystem::path credentials_file;
  // How far a listing is followed (listing.hpp).
  ListBounds list_bounds;

  static GcsSettings defaults();
};

class GcsClient : public Client {
 public:
  // Fails with a message when the bucket is missing or breaks the
  // service's naming rules (names.hpp), or the credentials file cannot be
  // read or parsed.
  static Expected<std::shared_ptr<GcsClient>, std::string> create(GcsSettings settings);

  ObjectResult<bool> create(const std::string& key, const std::string& body) const override;
  ObjectResult<void> put(const std::string& key, const std::string& body) const override;
  ObjectResult<Object> get(const std::string& key) const override;
  ObjectResult<bool> exists(const std::string& key) const override;
  ObjectResult<void> remove(const std::string& key, const std::optional<std::string>& version) const override;
  ObjectResult<std::vector<std::string>> list(const std::string& prefix) const override;

  GcsClient(GcsSettings settings, google::AdcFile credentials)
      : settings_(std::move(settings)), credentials_(std::move(credentials)) {}

 private:
  using Query = std::vector<std::pair<std::string, std::string>>;
  // "https://storage.googleapis.com/storage/v1/b/{bucket}/o[/{key}]" with the query.
  std::string object_url(const std::optional<std::string>& key, const Query& query) const;
  http::Request upload(const std::string& key, const std::string& body, bool create_only) const;
  // Sends with a bearer token; a 401 answer renews the token once. On
  // return `request` carries the token it was last sent with, so that an
  // error about it can leave that token out of what it quotes.
  ObjectResult<http::Response> send(http::Request& request) const;
  // The kept token, or a new one when there is none, it expired, or it
  // is `rejected`.
  ObjectResult<std::string> token(const std::string& rejected) const;

  GcsSettings settings_;
  google::AdcFile credentials_;
  http::Client http_;
  mutable std::mutex token_mutex_;
  mutable std::string token_;
  mutable std::chrono::steady_clock::time_point token_expiry_;
};

}  // namespace tarv::platform::objectstore
