// OAuth2 access tokens for BigQuery: from a service-account key file, or
// from the application-default credentials file (an authorized user's
// refresh token, or a service-account key). Every call reads its files
// anew and asks the token endpoint for a new token; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/kind/connection/connection.hpp"
#include "runtime/platform/http/client.hpp"

namespace tarv::kind::connection::bigquery {

// Google's OAuth2 token endpoint (refresh-token grant).
inline constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
// The scope asked for in service-account assertions.
inline constexpr std::string_view kBigQueryScope = "https://www.googleapis.com/auth/bigquery";

// A service-account key (the fields used of a key file).
struct Credentials {
  std::string client_email;
  std::string private_key;
  std::string token_uri;
};

struct AuthorizedUser {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};

// The application-default credentials file, tagged by its "type".
using AdcFile = std::variant<AuthorizedUser, Credentials>;

// Readers of the two files; the error is the JSON reader's message.
Expected<Credentials, std::string> read_credentials(std::string_view text);
Expected<AdcFile, std::string> read_adc_file(std::string_view text);

// The assertion's claims, compact, keys in the order iss, scope, aud, exp, iat.
std::string jwt_claims(const Credentials& credentials, std::uint64_t now);

// home/.config/gcloud/application_default_credentials.json, with the
// home directory of the platform lookup ("." when there is none).
std::filesystem::path adc_path();

// The flows. Failures are Auth (files, key, assertion) or Http (the
// request, or an answer without a readable access_token, whatever its
// status).
async::Task<Expected<std::string, ConnectionError>> token_from_keyfile(platform::http::Client client, std::string path);
async::Task<Expected<std::string, ConnectionError>> token_from_adc(platform::http::Client client);
async::Task<Expected<std::string, ConnectionError>> token_from_adc_path(platform::http::Client client,
                                                                        std::filesystem::path path);
async::Task<Expected<std::string, ConnectionError>> refresh_token_exchange(platform::http::Client client,
                                                                           std::string client_id,
                                                                           std::string client_secret,
                                                                           std::string refresh_token);
async::Task<Expected<std::string, ConnectionError>> service_account_token(platform::http::Client client,
                                                                          Credentials credentials);

}  // namespace tarv::kind::connection::bigquery
