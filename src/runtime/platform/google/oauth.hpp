// Google OAuth2 access tokens: the credential files (a service-account
// key, or the application-default credentials file holding an authorized
// user's refresh token or a service-account key), the token requests of
// the refresh-token and JWT-bearer grants, and the reading of their
// answers. Callers send the requests with the HTTP client of their choice
// (asynchronously or blocking).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/platform/http/client.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::platform::google {

// Google's OAuth2 token endpoint (refresh-token grant).
inline constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";

struct AuthError {
  enum class Code {
    Auth,  // credentials, key or assertion
    Http,  // the request, or an answer without a readable access_token
  };
  Code code = Code::Auth;
  std::string message;
  std::string display() const { return message; }
};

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

// Readers of the two files; the error is the JSON reader's message
// without what it would quote of the file (display_unquoted).
Expected<Credentials, std::string> read_credentials(std::string_view text);
Expected<AdcFile, std::string> read_adc_file(std::string_view text);

// The assertion's claims, compact, keys in the order iss, scope, aud, exp, iat.
std::string jwt_claims(const Credentials& credentials, std::uint64_t now, std::string_view scope);

// home/.config/gcloud/application_default_credentials.json, with the
// home directory of the platform lookup ("." when there is none).
std::filesystem::path adc_path();

// The refresh-token grant to the Google token endpoint.
http::Request refresh_request(const AuthorizedUser& user);
// The JWT-bearer grant to the key's token_uri, with an assertion for
// `scope` signed by the key. The assertion is a credential: a token_uri
// that is not https is refused (Auth), one that does not parse fails as
// the request would (Http).
Expected<http::Request, AuthError> assertion_request(const Credentials& credentials, std::string_view scope);
// The request of either grant for an application-default credentials file.
Expected<http::Request, AuthError> token_request(const AdcFile& source, std::string_view scope);

struct Token {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;  // seconds, when the answer says
};

// The token of an answer. Any answer that holds a token gives it, whatever
// its status. An error status without one is Http "token endpoint
// answered {status}", followed by ": {error}" when the answer is a JSON
// object whose OAuth "error" is a plain code (letters, digits and "_", at
// most 64 of them); a success without one is a body that does not decode
// (Http). Nothing else of the answer is ever quoted: a description or a
// page may echo the refresh token, the client secret or the assertion, and
// is written by whoever answered.
Expected<Token, AuthError> read_token_answer(const Expected<http::Response, http::HttpError>& answer);

}  // namespace tarv::platform::google
