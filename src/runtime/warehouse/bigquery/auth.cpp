/*
 * Gets OAuth2 access tokens for BigQuery from a service-account key file or an application-default
 * credentials file. Each flow reads its file, capped at kMaxCredentialsFileBytes, and parses it,
 * then sends one request to the token endpoint through the given HTTP client and keeps only the
 * answer's access_token. A failure to read or parse a file becomes an Auth error whose text says
 * which step failed. Failures of the token request or its answer go through to_connection_error.
 * The ADC flow picks the refresh-token exchange or the service-account assertion by what the file
 * holds.
 */
#include "runtime/warehouse/bigquery/auth.hpp"

#include "runtime/async/runtime.hpp"
#include "runtime/util/read_file.hpp"

namespace tarv::warehouse::bigquery {

namespace google = platform::google;
namespace http = platform::http;

namespace {

// Only the Auth code stays Auth; every other AuthError code becomes an Http error carrying the
// same message.
ConnectionError to_connection_error(const google::AuthError& e) {
  return e.code == google::AuthError::Code::Auth ? ConnectionError::auth(e.message) : ConnectionError::http(e.message);
}

// The answer's other fields are dropped; a transport failure or an unreadable answer comes back as
// the shared reader's AuthError, mapped here.
Expected<std::string, ConnectionError> read_token(const Expected<http::Response, http::HttpError>& answer) {
  auto token = google::read_token_answer(answer);
  if (!token) return fail(to_connection_error(token.error()));
  return std::move(token->access_token);
}

}  // namespace

async::Task<Expected<std::string, ConnectionError>> token_from_keyfile(http::Client client, std::string path) {
  auto text = read_regular_file_utf8_at(path, kMaxCredentialsFileBytes);
  if (!text) co_return fail(ConnectionError::auth("cannot read keyfile: " + text.error().display()));
  auto credentials = read_credentials(*text);
  if (!credentials) co_return fail(ConnectionError::auth("cannot parse keyfile: " + credentials.error()));
  // The parsed credentials are moved into the assertion flow, which builds the signed request
  // itself.
  co_return co_await service_account_token(std::move(client), std::move(credentials).value());
}

async::Task<Expected<std::string, ConnectionError>> token_from_adc(http::Client client) {
  // The same flow as token_from_adc_path, run on the file that adc_path() names.
  co_return co_await token_from_adc_path(std::move(client), adc_path());
}

async::Task<Expected<std::string, ConnectionError>> token_from_adc_path(http::Client client,
                                                                        std::filesystem::path path) {
  auto text = read_regular_file_utf8_at(path, kMaxCredentialsFileBytes);
  if (!text) co_return fail(ConnectionError::auth("cannot read ADC file: " + text.error().display()));
  auto adc = read_adc_file(*text);
  if (!adc) co_return fail(ConnectionError::auth("cannot parse ADC file: " + adc.error()));
  // An authorized user's file is exchanged through its refresh token; any other parsed file is
  // taken as a service-account key.
  if (auto* user = std::get_if<AuthorizedUser>(&*adc)) {
    co_return co_await refresh_token_exchange(std::move(client), user->client_id, user->client_secret,
                                              user->refresh_token);
  }
  co_return co_await service_account_token(std::move(client), std::get<Credentials>(std::move(*adc)));
}

async::Task<Expected<std::string, ConnectionError>> refresh_token_exchange(http::Client client, std::string client_id,
                                                                           std::string client_secret,
                                                                           std::string refresh_token) {
  auto request = google::refresh_request({std::move(client_id), std::move(client_secret), std::move(refresh_token)});
  auto answer = co_await client.send(std::move(request));
  co_return read_token(answer);
}

async::Task<Expected<std::string, ConnectionError>> service_account_token(http::Client client,
                                                                          Credentials credentials) {
  auto request = google::assertion_request(credentials, kBigQueryScope);
  // Building the assertion can fail before anything is sent, for example on an unusable key; that
  // failure is mapped like an answer's.
  if (!request) co_return fail(to_connection_error(request.error()));
  auto answer = co_await client.send(std::move(request).value());
  co_return read_token(answer);
}

}  // namespace tarv::warehouse::bigquery
