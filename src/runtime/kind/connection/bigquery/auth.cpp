/*
 * Gets OAuth2 access tokens for BigQuery. Key files and application-default credentials files are
 * decoded into records. The code then either posts a refresh token to Google's fixed token
 * endpoint, or signs an RS256 JWT assertion with a service-account key and posts it to that key's
 * own token_uri. Both paths end in read_token_answer, which turns the HTTP result into the
 * access_token string or an Http error. File, key and signing failures become Auth errors whose
 * message says which step failed.
 */
#include "runtime/kind/connection/bigquery/auth.hpp"

#include <nlohmann/json.hpp>

#include "runtime/platform/crypto/rsa.hpp"
#include "runtime/platform/home/home.hpp"
#include "runtime/platform/http/url.hpp"
#include "runtime/platform/json/record.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/util/read_file.hpp"

namespace tarv::kind::connection::bigquery {

namespace json = platform::json;
namespace http = platform::http;

// ---- records ---------------------------------------------------------------

json::Result<void> decode(const json::Node& n, Credentials& out) {
  return json::decode_struct(n, "struct Credentials",
                             {json::field("client_email", out.client_email),
                              json::field("private_key", out.private_key),
                              json::field("token_uri", out.token_uri)});
}

json::Result<void> decode(const json::Node& n, AuthorizedUser& out) {
  return json::decode_struct(n, "struct AuthorizedUser",
                             {json::field("client_id", out.client_id),
                              json::field("client_secret", out.client_secret),
                              json::field("refresh_token", out.refresh_token)});
}

namespace {

struct TokenResponse {
  std::string access_token;
};

json::Result<void> decode(const json::Node& n, TokenResponse& out) {
  return json::decode_struct(n, "struct TokenResponse", {json::field("access_token", out.access_token)});
}

// The AdcFile tag: "type", anywhere in the object.
json::Result<AdcFile> decode_adc(const json::Node& n) {
  constexpr std::string_view expected = "internally tagged enum AdcFile";
  if (!n.is_object()) return fail(json::invalid_type(n, expected));
  // All members are scanned instead of stopping at the first match. The tag may sit anywhere in
  // the object, and a second "type" key is reported at that key's position.
  const json::Node::Member* tag = nullptr;
  for (const auto& m : n.members) {
    if (m.key != "type") continue;
    if (tag) return fail(json::duplicate_field("type", m.key_end));
    tag = &m;
  }
  if (!tag) return fail(json::missing_field("type", n.end));
  // The tag must be a JSON string; a number or object under "type" is an invalid type, not an
  // unknown variant.
  if (!tag->value.is_string()) return fail(json::invalid_type(tag->value, "variant identifier"));
  const std::string& type = tag->value.text;
  if (type == "authorized_user") {
    AuthorizedUser user;
    // Once the tag picks the variant, the whole object, "type" key included, is decoded again as
    // that record.
    auto r = decode(n, user);
    if (!r) return fail(std::move(r).error());
    return AdcFile(std::move(user));
  }
  if (type == "service_account") {
    Credentials credentials;
    auto r = decode(n, credentials);
    if (!r) return fail(std::move(r).error());
    return AdcFile(std::move(credentials));
  }
  // Any other tag text fails here, naming the two accepted values and pointing at the tag's value.
  return fail(json::unknown_variant(type, {"authorized_user", "service_account"}, tag->value.pos));
}

Expected<std::string, ConnectionError> read_token_answer(const Expected<http::Response, http::HttpError>& answer) {
  // A transport failure, with no answer at all, becomes an Http error carrying the client's
  // display text.
  if (!answer) return fail(ConnectionError::http(answer.error().display()));
  // The status is not looked at: any answer that holds a token gives it,
  // and any other (an error answer too) is a body that does not decode.
  auto token = json::read_text<TokenResponse>(answer->body);
  // A body without a readable access_token is first wrapped as an http decode error, then shown as
  // an Http connection error.
  if (!token) return fail(ConnectionError::http(http::decode_error(token.error().display()).display()));
  return std::move(token->access_token);
}

}  // namespace

Expected<Credentials, std::string> read_credentials(std::string_view text) {
  auto r = json::read_text<Credentials>(text);
  // The structured JSON error is flattened to its display text; the flows add the "cannot parse
  // keyfile" prefix.
  if (!r) return fail(r.error().display());
  return std::move(r).value();
}

Expected<AdcFile, std::string> read_adc_file(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return fail(node.error().display());
  auto r = decode_adc(*node);
  if (!r) return fail(r.error().display());
  return std::move(r).value();
}

// With now = 1700000000, iat is 1700000000 and exp is 1700003600, so the asked-for assertion lasts
// one hour. The replace handler in dump turns invalid UTF-8 in the strings into replacement
// characters instead of throwing.
std::string jwt_claims(const Credentials& credentials, std::uint64_t now) {
  nlohmann::ordered_json claims = nlohmann::ordered_json::object();
  claims["iss"] = credentials.client_email;
  claims["scope"] = kBigQueryScope;
  claims["aud"] = credentials.token_uri;
  claims["exp"] = now + 3600;
  claims["iat"] = now;
  return claims.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::filesystem::path adc_path() {
  // With no home directory found, this resolves relative to ".", the current directory.
  return platform::home::home_dir_or_dot() / ".config/gcloud/application_default_credentials.json";
}

// ---- flows -----------------------------------------------------------------

async::Task<Expected<std::string, ConnectionError>> token_from_keyfile(http::Client client, std::string path) {
  // The keyfile is read fresh on every call; a read or parse failure is an Auth error, and only a
  // good key reaches the network.
  auto text = read_file_utf8(path);
  if (!text) co_return fail(ConnectionError::auth("cannot read keyfile: " + text.error().display()));
  auto credentials = read_credentials(*text);
  if (!credentials) co_return fail(ConnectionError::auth("cannot parse keyfile: " + credentials.error()));
  co_return co_await service_account_token(std::move(client), std::move(credentials).value());
}

async::Task<Expected<std::string, ConnectionError>> token_from_adc(http::Client client) {
  co_return co_await token_from_adc_path(std::move(client), adc_path());
}

async::Task<Expected<std::string, ConnectionError>> token_from_adc_path(http::Client client,
                                                                        std::filesystem::path path) {
  auto text = read_file_utf8(path);
  if (!text) co_return fail(ConnectionError::auth("cannot read ADC file: " + text.error().display()));
  auto adc = read_adc_file(*text);
  if (!adc) co_return fail(ConnectionError::auth("cannot parse ADC file: " + adc.error()));
  // The variant has only two alternatives, so when it is not an AuthorizedUser, the std::get of
  // Credentials below always finds one.
  if (auto* user = std::get_if<AuthorizedUser>(&*adc)) {
    co_return co_await refresh_token_exchange(std::move(client), user->client_id, user->client_secret,
                                              user->refresh_token);
  }
  co_return co_await service_account_token(std::move(client), std::get<Credentials>(std::move(*adc)));
}

async::Task<Expected<std::string, ConnectionError>> refresh_token_exchange(http::Client client, std::string client_id,
                                                                           std::string client_secret,
                                                                           std::string refresh_token) {
  // The refresh grant always goes to kGoogleTokenUrl as a form post; no token_uri from any file is
  // used on this path.
  auto request = http::Request::post(std::string(kGoogleTokenUrl))
                     .form({{"client_id", std::move(client_id)},
                            {"client_secret", std::move(client_secret)},
                            {"refresh_token", std::move(refresh_token)},
                            {"grant_type", "refresh_token"}});
  auto answer = co_await client.send(std::move(request));
  co_return read_token_answer(answer);
}

async::Task<Expected<std::string, ConnectionError>> service_account_token(http::Client client,
                                                                          Credentials credentials) {
  // The clock is read once and used for both iat and exp. A time before 1970 is refused here
  // rather than passed on as an unsigned number.
  auto now = platform::time::epoch_seconds(platform::time::now());
  if (!now) co_return fail(ConnectionError::auth("the system clock is set before 1970"));
  std::string claims = jwt_claims(credentials, *now);
  // The PEM key is accepted in either PKCS#8 or PKCS#1 form.
  auto key = platform::crypto::RsaPrivateKey::from_pem(credentials.private_key,
                                                       platform::crypto::PemForms::Pkcs8OrPkcs1);
  if (!key) co_return fail(ConnectionError::auth("invalid private key: " + key.error().display()));
  auto assertion = platform::crypto::jwt_rs256(*key, claims);
  if (!assertion) co_return fail(ConnectionError::auth("JWT encoding failed: " + assertion.error().display()));
  // The assertion is a credential: it only ever travels over https. A
  // token_uri that does not parse fails as the request would.
  auto scheme = http::url_scheme(credentials.token_uri);
  // A token_uri that does not parse is an Http error, as sending to it would be. A parsed URL with
  // any scheme other than https is an Auth error, and only a display form of the URL goes into its
  // message.
  if (!scheme) co_return fail(ConnectionError::http(scheme.error().display()));
  if (*scheme != "https") {
    co_return fail(ConnectionError::auth("token_uri must be an https URL: " +
                                         http::url_for_display(credentials.token_uri)));
  }
  // The jwt-bearer grant posts the signed assertion to the key's own token_uri, not to
  // kGoogleTokenUrl.
  auto request = http::Request::post(credentials.token_uri)
                     .form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                            {"assertion", std::move(assertion).value()}});
  auto answer = co_await client.send(std::move(request));
  co_return read_token_answer(answer);
}

}  // namespace tarv::kind::connection::bigquery
