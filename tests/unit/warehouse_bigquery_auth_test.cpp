#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/platform/crypto/rsa.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/warehouse/bigquery/auth.hpp"
#include "support/bigquery_fixture.hpp"
#include "support/rs256_verify.hpp"

namespace warehouse_bigquery_auth_test {

using namespace tarv::warehouse;
using namespace tarv::warehouse::bigquery;
using tarv::test::answer;
using tarv::test::GoogleFake;
using tarv::test::route;
using tarv::test::run_task;
using tarv::test::ScopedEnv;
using nlohmann::json;
namespace http = tarv::platform::http;

namespace {

std::string public_der() {
  auto key = tarv::platform::crypto::RsaPrivateKey::from_pem(tarv::test::test_keys().rsa_pkcs8,
                                                             tarv::platform::crypto::PemForms::Pkcs8);
  return *key->public_key_der();
}

void write_adc(const tarv::test::TempDir& home, const json& adc) {
  tarv::test::write_file(home / ".config/gcloud/application_default_credentials.json", adc.dump());
}

}  // namespace

TEST(BigQueryAuth, KeyFileSignsAnAssertionForItsTokenUri) {
  GoogleFake g;
  g.fake().script({route("POST", "/token", {answer(200, {{"access_token", "sa-token"}})}, "tokens.example.test")});
  std::string key = g.write_keyfile("https://tokens.example.test/token");
  tarv::platform::time::FakeClock clock(tarv::platform::time::from_epoch_seconds(1700000000));
  auto token = run_task(token_from_keyfile(http::Client(), key));
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(*token, "sa-token");
  auto reqs = g.fake().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["host"], "tokens.example.test");
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  const auto& form = reqs[0]["form"];
  ASSERT_EQ(form.size(), 2u);
  EXPECT_EQ(form[0], json::array({"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}));
  EXPECT_EQ(form[1][0], "assertion");
  auto jwt = tarv::test::decode_jwt(form[1][1].get<std::string>(), public_der());
  EXPECT_TRUE(jwt.signature_ok);
  EXPECT_EQ(jwt.header, R"({"typ":"JWT","alg":"RS256"})");
  EXPECT_EQ(jwt.claims,
            R"({"iss":"sa@p.iam.gserviceaccount.com","scope":"https://www.googleapis.com/auth/bigquery",)"
            R"("aud":"https://tokens.example.test/token","exp":1700003600,"iat":1700000000})");
}

TEST(BigQueryAuth, AdcAuthorizedUserUsesTheRefreshGrantAtGoogle) {
  GoogleFake g;
  g.script({}, "user-token");
  tarv::test::TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  write_adc(home, {{"client_secret", "s e/cret"},
                   {"refresh_token", "1//r"},
                   {"type", "authorized_user"},
                   {"client_id", "id.apps"},
                   {"token_uri", "https://tokens.example.test/token"}});
  auto token = run_task(token_from_adc(http::Client()));
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(*token, "user-token");
  auto reqs = g.fake().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["host"], "oauth2.googleapis.com");
  EXPECT_EQ(reqs[0]["path"], "/token");
  EXPECT_EQ(reqs[0]["form"], json::parse(R"([["client_id","id.apps"],["client_secret","s e/cret"],)"
                                          R"(["refresh_token","1//r"],["grant_type","refresh_token"]])"));
}

TEST(BigQueryAuth, AdcServiceAccountIsUsedLikeAKeyFile) {
  GoogleFake g;
  g.fake().script({route("POST", "/token", {answer(200, {{"access_token", "adc-sa"}})}, "tokens.example.test")});
  tarv::test::TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  write_adc(home, {{"type", "service_account"},
                   {"client_email", "sa@x"},
                   {"private_key", tarv::test::test_keys().rsa_pkcs8},
                   {"token_uri", "https://tokens.example.test/token"}});
  auto token = run_task(token_from_adc(http::Client()));
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(*token, "adc-sa");
  auto reqs = g.fake().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(tarv::test::decode_jwt(reqs[0]["form"][1][1].get<std::string>(), public_der()).signature_ok);
}

TEST(BigQueryAuth, FileFailuresAreAuthErrors) {
  GoogleFake g;
  g.script({});
  tarv::test::TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  auto adc_file = home / ".config/gcloud/application_default_credentials.json";
  struct Case {
    std::string adc;  // text of the ADC file ("" = no file)
    std::string expect;
  };
  const Case cases[] = {
      {"", "authentication failed: cannot read ADC file: " + adc_file.string() +
               ": No such file or directory (os error 2)"},
      {R"({"type":"external_account","audience":"x"})",
       "authentication failed: cannot parse ADC file: unknown variant, expected "
       "`authorized_user` or `service_account` at line 1 column 26"},
      {R"({"client_id":"a","client_secret":"b","refresh_token":"c"})",
       "authentication failed: cannot parse ADC file: missing field `type`"},
      {R"({"type":"authorized_user","client_id":"a","client_secret":"b"})",
       "authentication failed: cannot parse ADC file: missing field `refresh_token`"},
      {R"({"type":"authorized_user","client_id":"a","client_id":"a","client_secret":"b","refresh_token":"c"})",
       "authentication failed: cannot parse ADC file: duplicate field `client_id`"},
      {"{not json", "authentication failed: cannot parse ADC file: "},
      {"\xff\xfe", "authentication failed: cannot read ADC file: " + adc_file.string() +
                       ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(adc_file);
    if (!c.adc.empty()) tarv::test::write_file(adc_file, c.adc);
    auto token = run_task(token_from_adc(http::Client()));
    ASSERT_FALSE(token) << c.adc;
    EXPECT_EQ(token.error().code, ConnectionError::Code::Auth);
    EXPECT_EQ(token.error().display().rfind(c.expect, 0), 0u) << token.error().display();
  }
  EXPECT_TRUE(g.fake().requests().empty());
}

TEST(BigQueryAuth, KeyFileFailuresNeverFallBackToAdc) {
  GoogleFake g;
  g.script({});
  tarv::test::TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  write_adc(home, {{"type", "authorized_user"}, {"client_id", "a"}, {"client_secret", "b"}, {"refresh_token", "c"}});
  auto missing = run_task(token_from_keyfile(http::Client(), (g.dir() / "absent.json").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "authentication failed: cannot read keyfile: " +
                                           (g.dir() / "absent.json").string() + ": No such file or directory (os error 2)");
  std::filesystem::create_directories(g.dir() / "dir.json");
  auto directory = run_task(token_from_keyfile(http::Client(), (g.dir() / "dir.json").string()));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().display(), "authentication failed: cannot read keyfile: " +
                                             (g.dir() / "dir.json").string() + ": Is a directory (os error 21)");

  tarv::test::write_file(g.dir() / "no_uri.json", json{{"client_email", "a"}, {"private_key", "k"}}.dump());
  auto no_uri = run_task(token_from_keyfile(http::Client(), (g.dir() / "no_uri.json").string()));
  ASSERT_FALSE(no_uri);
  EXPECT_EQ(no_uri.error().display().rfind("authentication failed: cannot parse keyfile: missing field `token_uri`", 0),
            0u);

  tarv::test::write_file(g.dir() / "bad_key.json",
                         json{{"client_email", "a"}, {"private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n"
                                                                     "-----END PRIVATE KEY-----\n"},
                              {"token_uri", "https://oauth2.googleapis.com/token"}}
                             .dump());
  auto bad_key = run_task(token_from_keyfile(http::Client(), (g.dir() / "bad_key.json").string()));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().display().rfind("authentication failed: invalid private key: ", 0), 0u);
  EXPECT_TRUE(g.fake().requests().empty());
}

TEST(BigQueryAuth, AssertionIsNeverSentInTheClear) {
  GoogleFake g;
  g.script({});
  auto plain = run_task(token_from_keyfile(http::Client(), g.write_keyfile("http://oauth2.googleapis.com/token")));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().display(),
            "authentication failed: token_uri must be an https URL: http://oauth2.googleapis.com/token");
  auto junk = run_task(token_from_keyfile(http::Client(), g.write_keyfile("not a url")));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().code, ConnectionError::Code::Http);
  EXPECT_TRUE(g.fake().requests().empty());
}

TEST(BigQueryAuth, TokenAnswersAreReadWhateverTheirStatus) {
  GoogleFake g;
  std::string key = g.write_keyfile();
  struct Case {
    json response;
    std::optional<std::string> token;  // else: the error's prefix
    std::string error;
  };
  const Case cases[] = {
      {answer(500, {{"access_token", "late"}}), "late", ""},
      // An error answer names its status and the OAuth error code, nothing else.
      {answer(400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}}),
       std::nullopt, "http error: token endpoint answered 400 Bad Request: invalid_grant"},
      {answer(500, {{"error", "internal_failure"}}), std::nullopt,
       "http error: token endpoint answered 500 Internal Server Error: internal_failure"},
      {answer(403, {{"error", {{"code", 403}, {"message", "IAM denied"}}}}), std::nullopt,
       "http error: token endpoint answered 403 Forbidden"},
      {json{{"status", 503}, {"body", "  <html>down</html>\n"}}, std::nullopt,
       "http error: token endpoint answered 503 Service Unavailable"},
      {json{{"status", 502}, {"body", ""}}, std::nullopt, "http error: token endpoint answered 502 Bad Gateway"},
      // A success without a token is a body that does not decode.
      {answer(200, {{"token_type", "Bearer"}}), std::nullopt,
       "http error: error decoding response body: missing field `access_token`"},
      {json{{"status", 200}, {"body", "<html>"}}, std::nullopt, "http error: error decoding response body: "},
      {answer(200, {{"access_token", 5}}), std::nullopt, "http error: error decoding response body: invalid type"},
      // An answer whose token does not read quotes nothing of it.
      {json{{"status", 200}, {"body", R"({"access_token":"ya29.SECRET)"}}, std::nullopt,
       "http error: error decoding response body: syntax error while parsing value - invalid string: missing "
       "closing quote at line 1 column 28"},
      {json{{"status", 502}, {"body", R"({"access_token":"ya29.SECRET)"}}, std::nullopt,
       "http error: token endpoint answered 502 Bad Gateway"},
      {json{{"status", 500}, {"body", R"({"access_token":"ya29.SECRET","access_token":"ya29.SECRET"})"}},
       std::nullopt, "http error: token endpoint answered 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    g.fake().script({route("POST", "/token", {c.response})});
    auto token = run_task(token_from_keyfile(http::Client(), key));
    if (c.token) {
      ASSERT_TRUE(token) << token.error().display();
      EXPECT_EQ(*token, *c.token);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().code, ConnectionError::Code::Http);
      EXPECT_EQ(token.error().display().rfind(c.error, 0), 0u) << token.error().display();
      EXPECT_EQ(token.error().display().find("ya29.SECRET"), std::string::npos) << token.error().display();
      if (c.error.find("token endpoint answered") != std::string::npos) {
        EXPECT_EQ(token.error().display(), c.error);
      }
    }
  }
}

// Whoever answers for the token endpoint (the endpoint, a proxy, a
// captive portal) writes its description and its pages: they may echo the
// refresh token or the client secret of the request, or carry Slack
// markup and terminal sequences. The error names the status and a plain
// OAuth error code only.
TEST(BigQueryAuth, ATokenErrorQuotesNothingOfTheAnswerButAPlainErrorCode) {
  GoogleFake g;
  const std::string secret = "MARKERSECRET1x9";
  struct Case {
    json response;
    std::string error;
  };
  const Case cases[] = {
      {answer(400, {{"error", "invalid_grant"},
                    {"error_description", "<!channel> token revoked, sign in again at "
                                          "<https://evil.example/|accounts.google.com>\x1b[2J\nERROR forged"}}),
       "http error: token endpoint answered 400 Bad Request: invalid_grant"},
      {json{{"status", 400}, {"body", "grant_type=refresh_token&refresh_token=1//" + secret + "&client_secret=" + secret}},
       "http error: token endpoint answered 400 Bad Request"},
      {answer(400, {{"error", "invalid_request"}, {"error_description", "refresh token 1//" + secret + " is malformed"}}),
       "http error: token endpoint answered 400 Bad Request: invalid_request"},
      {json{{"status", 502}, {"body", "<html><body>upstream refused client_secret=" + secret + "</body></html>"}},
       "http error: token endpoint answered 502 Bad Gateway"},
      {answer(400, {{"error", "<!channel>\x1b[2J"}}), "http error: token endpoint answered 400 Bad Request"},
      {answer(400, {{"error", "1//" + secret}}), "http error: token endpoint answered 400 Bad Request"},
      {answer(400, {{"error", std::string(65, 'e')}}), "http error: token endpoint answered 400 Bad Request"},
      {answer(400, {{"error", std::string(64, 'e')}}),
       "http error: token endpoint answered 400 Bad Request: " + std::string(64, 'e')},
  };
  const std::string key = g.write_keyfile();
  for (const auto& c : cases) {
    g.fake().script({route("POST", "/token", {c.response})});
    auto token = run_task(token_from_keyfile(http::Client(), key));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().display(), c.error) << c.response.dump();
  }
}

TEST(BigQueryAuth, UnreachableTokenEndpointIsAnHttpError) {
  GoogleFake g;
  std::string key = g.write_keyfile();
  ScopedEnv down("TARV_HTTP_CONNECT_TO", "oauth2.googleapis.com:443:127.0.0.1:1");
  auto token = run_task(token_from_keyfile(http::Client(), key));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, ConnectionError::Code::Http);
  EXPECT_EQ(token.error().display().rfind("http error: error sending request for url (https://oauth2.googleapis.com/token)", 0),
            0u);
}

TEST(BigQueryAuth, ClaimsKeepTheirOrder) {
  Credentials c{"a@b", "k", "https://t/token"};
  EXPECT_EQ(jwt_claims(c, 10),
            R"({"iss":"a@b","scope":"https://www.googleapis.com/auth/bigquery","aud":"https://t/token","exp":3610,"iat":10})");
  EXPECT_EQ(kBigQueryScope.size(), 40u);
}

}  // namespace warehouse_bigquery_auth_test
