// OAuth2 access tokens for BigQuery: from a service-account key file, or
// from the application-default credentials file (an authorized user's
// refresh token, or a service-account key), over the shared Google token
// requests. Every call reads its files anew and asks the token endpoint
// for a new token; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/platform/google/oauth.hpp"
#include "runtime/platform/http/client.hpp"
#include "runtime/warehouse/connection.hpp"

namespace tarv::warehouse::bigquery {

using platform::google::AdcFile;
using platform::google::adc_path;
using platform::google::AuthorizedUser;
using platform::google::Credentials;
using platform::google::kGoogleTokenUrl;
using platform::google::read_adc_file;
using platform::google::read_credentials;

// The scope asked for in service-account assertions.
inline constexpr std::string_view kBigQueryScope = "https://www.googleapis.com/auth/bigquery";

// The assertion's claims for the BigQuery scope.
inline std::string jwt_claims(const Credentials& credentials, std::uint64_t now) {
  return platform::google::jwt_claims(credentials, now, kBigQueryScope);
}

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

}  // namespace tarv::warehouse::bigquery
