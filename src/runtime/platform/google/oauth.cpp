/*
 * Turns Google credential files into OAuth2 token requests and reads the token endpoint's answers.
 * The JSON record decoders parse text into Credentials, or into an AdcFile variant chosen by its
 * "type" member. token_request then builds one of two requests: a refresh-token form post to the
 * fixed Google endpoint, or a JWT-bearer post whose assertion is the claims signed RS256 with the
 * key's PEM private key. The caller sends the request and hands the response, or the transport
 * error, to read_token_answer. That function prefers any access_token in the body and otherwise
 * reports the status, adding at most a checked OAuth error code.
 */
#include "runtime/platform/google/oauth.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "runtime/platform/crypto/rsa.hpp"
#include "runtime/platform/home/home.hpp"
#include "runtime/platform/http/url.hpp"
#include "runtime/platform/json/record.hpp"
#include "runtime/platform/time/clock.hpp"

namespace tarv::platform::google {

// ---- records ---------------------------------------------------------------

json::Result<void> decode(const json::Node& n, Credentials& out) {
  // The string is the type name passed to decode_struct for its messages; each field binds one
  // JSON member to the matching member of out.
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
  // The expectation named in the error when n is not an object.
  constexpr std::string_view expected = "internally tagged enum AdcFile";
  if (!n.is_object()) return fail(json::invalid_type(n, expected));
  const json::Node::Member* tag = nullptr;
  // Every member is scanned, rather than stopping at the first "type", so that a second "type" is
  // refused as a duplicate at its key.
  for (const auto& m : n.members) {
    if (m.key != "type") continue;
    if (tag) return fail(json::duplicate_field("type", m.key_end));
    tag = &m;
  }
  // A missing tag is reported at the end position of the object.
  if (!tag) return fail(json::missing_field("type", n.end));
  if (!tag->value.is_string()) return fail(json::invalid_type(tag->value, "variant identifier"));
  const std::string& type = tag->value.text;
  if (type == "authorized_user") {
    AuthorizedUser user;
    // The whole object, "type" included, goes to the record's decoder; the tag only picks which
    // record is decoded.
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
  // Any other string is refused, listing both known variants and pointing at the tag's value.
  return fail(json::unknown_variant(type, {"authorized_user", "service_account"}, tag->value.pos));
}

AuthError auth_error(std::string text) { return AuthError{AuthError::Code::Auth, std::move(text)}; }
AuthError http_error(std::string text) { return AuthError{AuthError::Code::Http, std::move(text)}; }

}  // namespace

// The files hold a private key or a refresh token: their errors say where
// and what is wrong, never what was read.
Expected<Credentials, std::string> read_credentials(std::string_view text) {
  // display_unquoted leaves out what the reader would quote of the text, so neither a private key
  // nor a token can appear in the message.
  auto r = json::read_text<Credentials>(text);
  if (!r) return fail(r.error().display_unquoted());
  return std::move(r).value();
}

Expected<AdcFile, std::string> read_adc_file(std::string_view text) {
  // The text becomes a node first because the tag must pick the variant before any record decoder
  // runs.
  auto node = json::parse(text);
  if (!node) return fail(node.error().display_unquoted());
  auto r = decode_adc(*node);
  if (!r) return fail(r.error().display_unquoted());
  return std::move(r).value();
}

std::string jwt_claims(const Credentials& credentials, std::uint64_t now, std::string_view scope) {
  // ordered_json keeps insertion order, which gives the key order iss, scope, aud, exp, iat.
  nlohmann::ordered_json claims = nlohmann::ordered_json::object();
  claims["iss"] = credentials.client_email;
  claims["scope"] = scope;
  claims["aud"] = credentials.token_uri;
  // The assertion is valid for one hour from issue: with now = 1000, exp is 4600 and iat is 1000.
  claims["exp"] = now + 3600;
  claims["iat"] = now;
  // dump(-1) gives compact output; the replace handler substitutes invalid UTF-8 in the strings
  // instead of throwing.
  return claims.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::filesystem::path adc_path() {
  return home::home_dir_or_dot() / ".config/gcloud/application_default_credentials.json";
}

// ---- requests and answers --------------------------------------------------

http::Request refresh_request(const AuthorizedUser& user) {
  // The endpoint is the fixed Google URL, whatever the file holds; scope is not sent; form()
  // encodes the four fields and sets the form content type.
  return http::Request::post(std::string(kGoogleTokenUrl))
      .form({{"client_id", user.client_id},
             {"client_secret", user.client_secret},
             {"refresh_token", user.refresh_token},
             {"grant_type", "refresh_token"}});
}

Expected<http::Request, AuthError> assertion_request(const Credentials& credentials, std::string_view scope) {
  // epoch_seconds yields nothing for a time before the epoch, and exp and iat are unsigned.
  auto now = time::epoch_seconds(time::now());
  if (!now) return fail(auth_error("the system clock is set before 1970"));
  std::string claims = jwt_claims(credentials, *now, scope);
  // The key is parsed again on every call; PKCS#1 blocks are accepted as well as PKCS#8.
  auto key = crypto::RsaPrivateKey::from_pem(credentials.private_key, crypto::PemForms::Pkcs8OrPkcs1);
  if (!key) return fail(auth_error("invalid private key: " + key.error().display()));
  auto assertion = crypto::jwt_rs256(*key, claims);
  if (!assertion) return fail(auth_error("JWT encoding failed: " + assertion.error().display()));
  // A token_uri that does not parse fails as Http, as the request itself would; a scheme other
  // than https fails as Auth. The signed assertion is therefore only posted over https.
  auto scheme = http::url_scheme(credentials.token_uri);
  if (!scheme) return fail(http_error(scheme.error().display()));
  if (*scheme != "https")
    return fail(auth_error("token_uri must be an https URL: " + http::url_for_display(credentials.token_uri)));
  return http::Request::post(credentials.token_uri)
      .form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", std::move(assertion).value()}});
}

Expected<http::Request, AuthError> token_request(const AdcFile& source, std::string_view scope) {
  // An AdcFile that is not an AuthorizedUser holds Credentials, so std::get cannot throw here;
  // only the assertion path uses scope.
  if (const auto* user = std::get_if<AuthorizedUser>(&source)) return refresh_request(*user);
  return assertion_request(std::get<Credentials>(source), scope);
}

namespace {

// The OAuth "error" code of an error answer, when it is one: a plain
// word of letters, digits and "_" (as the codes are), at most 64 bytes.
std::optional<std::string> oauth_error_code(const std::string& body) {
  // With exceptions off, malformed text yields a discarded value, which the is_object test
  // rejects.
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  const auto error = answer.find("error");
  if (error == answer.end() || !error->is_string()) return std::nullopt;
  const std::string& code = error->get_ref<const std::string&>();
  // Example: "invalid_grant" passes; "bad grant" (it has a space), an empty string or a 65-byte
  // code yields nothing, and the caller then shows only the status.
  const bool plain = !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!plain) return std::nullopt;
  return code;
}

}  // namespace

Expected<Token, AuthError> read_token_answer(const Expected<http::Response, http::HttpError>& answer) {
  // A transport failure becomes Http with the client's own message.
  if (!answer) return fail(http_error(answer.error().display()));
  // The token is tried first, whatever the status, so a non-2xx answer that holds an access_token
  // still succeeds.
  auto token = json::read_text<TokenResponse>(answer->body);
  // Only when no token reads and the status is not a success is the status reported; for example,
  // 400 with {"error":"invalid_grant"} gives "token endpoint answered 400 Bad Request:
  // invalid_grant".
  if (!token && !answer->success()) {
    std::string text = "token endpoint answered " + answer->status_line();
    if (auto code = oauth_error_code(answer->body)) text += ": " + *code;
    return fail(http_error(std::move(text)));
  }
  // The answer may hold a token that does not read: its error quotes nothing of it.
  if (!token) return fail(http_error(http::decode_error(token.error().display_unquoted()).display()));
  // expires_in stays empty unless the lenient read below finds it.
  Token out{std::move(token->access_token), std::nullopt};
  // The lifetime is read leniently: an answer without a usable one still
  // gives its token.
  if (auto node = json::parse(answer->body)) {
    if (const auto* e = node->find("expires_in"); e && e->kind == json::Node::Kind::Unsigned)
      out.expires_in = e->unsigned_value;
  }
  return out;
}

}  // namespace tarv::platform::google
