#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "runtime/platform/crypto/encoding.hpp"
#include "runtime/platform/crypto/rsa.hpp"
#include "support/rs256_verify.hpp"
#include "support/test_keys.hpp"

namespace platform_crypto_test {

using namespace tarv::platform::crypto;

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* std;
    const char* url;
  };
  const Case cases[] = {{"", "", ""},         {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.std) << c.in;
    EXPECT_EQ(base64url_encode(c.in), c.url) << c.in;
    EXPECT_EQ(base64_decode(c.std), c.in);
    EXPECT_EQ(base64url_decode(c.url), c.in);
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoLetters) {
  std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_"), bytes);
  EXPECT_FALSE(base64url_decode("+/+/"));
  EXPECT_FALSE(base64_decode("-_-_"));
}

TEST(Base64, RefusesMalformedText) {
  for (const char* bad : {"Z", "Zg=", "Zh==", "Zm9v!", "Zg===", "=Zg="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Digest, Sha256AndHmacMatchPublishedVectors) {
  EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256("", "x").size(), 32u);
}

TEST(RsaKey, SignsAndTheSignatureVerifiesWithThePublicKey) {
  auto key = RsaPrivateKey::from_pem(tarv::test::test_keys().rsa_pkcs8, PemForms::Pkcs8);
  ASSERT_TRUE(key) << key.error().display();
  auto sig = key->sign_rs256("payload");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 256u);
  auto der = key->public_key_der();
  ASSERT_TRUE(der);
  EXPECT_TRUE(tarv::test::rs256_verify(*der, "payload", *sig));
  EXPECT_FALSE(tarv::test::rs256_verify(*der, "payloaD", *sig));
  // A SHA-256 fingerprint of the DER key is 44 Base64 characters ending in "=".
  std::string fp = base64_encode(sha256(*der));
  EXPECT_EQ(fp.size(), 44u);
  EXPECT_EQ(fp.back(), '=');
}

TEST(RsaKey, Pkcs1IsAcceptedOnlyWhereAllowed) {
  const auto& keys = tarv::test::test_keys();
  auto strict = RsaPrivateKey::from_pem(keys.rsa_pkcs1, PemForms::Pkcs8);
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().display().find("RSA PRIVATE KEY"), std::string::npos);
  auto lenient = RsaPrivateKey::from_pem(keys.rsa_pkcs1, PemForms::Pkcs8OrPkcs1);
  ASSERT_TRUE(lenient) << lenient.error().display();
  // Same key as the PKCS#8 form.
  auto a = RsaPrivateKey::from_pem(keys.rsa_pkcs8, PemForms::Pkcs8)->public_key_der();
  EXPECT_EQ(*lenient->public_key_der(), *a);
}

TEST(RsaKey, RefusesWhatItCannotUseWithoutPrompting) {
  const auto& keys = tarv::test::test_keys();
  struct Case {
    std::string pem;
    std::string expect;
  };
  const Case cases[] = {
      {keys.rsa_encrypted, "encrypted private keys are not supported"},
      {keys.ec_pkcs8, "the key is not an RSA key"},
      {"not a key", "no PEM block found"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", ""},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "unexpected PEM block 'CERTIFICATE': expected"},
      // A label of any other kind may be part of a damaged key: it is not shown.
      {"-----BEGIN MIIEvSECRET-----\nAAAA\n-----END MIIEvSECRET-----\n", "unexpected PEM block: expected"},
  };
  for (const auto& c : cases) {
    for (auto forms : {PemForms::Pkcs8, PemForms::Pkcs8OrPkcs1}) {
      auto key = RsaPrivateKey::from_pem(c.pem, forms);
      ASSERT_FALSE(key) << c.pem;
      EXPECT_EQ(key.error().code, CryptoError::Code::InvalidKey);
      EXPECT_NE(key.error().display().find(c.expect), std::string::npos) << key.error().display();
      EXPECT_FALSE(key.error().display().empty());
      EXPECT_EQ(key.error().display().find("SECRET"), std::string::npos) << key.error().display();
    }
  }
}

TEST(Jwt, CompactTokenWithFixedHeaderAndVerifiableSignature) {
  auto key = RsaPrivateKey::from_pem(tarv::test::test_keys().rsa_pkcs8, PemForms::Pkcs8);
  ASSERT_TRUE(key);
  std::string claims = R"({"iss":"a","exp":2})";
  auto token = jwt_rs256(*key, claims);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->find('='), std::string::npos);
  auto decoded = tarv::test::decode_jwt(*token, *key->public_key_der());
  EXPECT_EQ(decoded.header, R"({"typ":"JWT","alg":"RS256"})");
  EXPECT_EQ(decoded.claims, claims);
  EXPECT_TRUE(decoded.signature_ok);
}

// The runtime's threads may still be hashing (or in a TLS transfer) when
// the process exits: OpenSSL must not be torn down under them. Checked in
// a fresh process, so that this test sets OpenSSL up first.
TEST(OpenSslDeathTest, AThreadStillHashingWhileTheProcessExitsLetsItExitCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> hashing{false};
        std::thread([] {
          for (;;) {
            if (sha256("abc").size() != 32 || hmac_sha256("key", "abc").size() != 32) std::_Exit(2);
            hashing = true;
          }
        }).detach();
        while (!hashing) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace platform_crypto_test
